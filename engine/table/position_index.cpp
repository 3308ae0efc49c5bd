// The character-position index: one entry per page in a growing heap array,
// searched by halving.
#include "engine/table/position_index.h"

#include "utils/containers/mem_alloc.h"
#include "utils/etc/collation.h"

PositionIndex::PositionIndex(const UTCollationImplementationBase *collation)
    : collation_(collation && collation->multibyte ? collation : nullptr) {}

PositionIndex::~PositionIndex() {
    mem_free(entries_);
}

uint32_t PositionIndex::count(const uint8_t *p, uint32_t n, uint32_t *lead) {
    uint32_t i = 0;
    uint32_t skip = pending_ < n ? pending_ : n;
    pending_ -= skip;
    i = skip;
    *lead = skip;
    if (collation_ == nullptr) {
        return n - i;
    }
    uint32_t chars = 0;
    while (i < n) {
        uint32_t take = 1 + collation_->Trail(p[i]);
        ++chars;
        if (i + take > n) {
            pending_ = i + take - n;
            break;
        }
        i += take;
    }
    return chars;
}

uint32_t PositionIndex::FeedLeading(const uint8_t *p, uint32_t n) {
    uint32_t lead;
    return count(p, n, &lead);
}

void PositionIndex::AddPage(uint32_t page, const uint8_t *p, uint32_t n) {
    if (count_ == room_) {
        room_ = room_ ? room_ * 2 : 16;
        // Process memory: a value of 2 GB has half a million pages.
        entries_ = static_cast<Entry *>(mem_realloc(entries_, room_ * uint32_t(sizeof(Entry))));
    }
    Entry &e = entries_[count_++];
    e.page = page;
    e.byte_start = bytes_;
    e.first_char = chars_;
    e.chars = count(p, n, &e.lead_skip);
    chars_ += e.chars;
    bytes_ += n;
}

bool PositionIndex::LookupChar(uint32_t position, a_position_lookup *out) const {
    if (position >= chars_ || count_ == 0)
        return false;
    // The last entry whose first character is at or before the position and
    // that has a character beginning in it.
    uint32_t lo = 0, hi = count_;
    while (hi - lo > 1) {
        uint32_t mid = (lo + hi) / 2;
        if (entries_[mid].first_char <= position)
            lo = mid;
        else
            hi = mid;
    }
    while (lo > 0 && entries_[lo].chars == 0)
        --lo;
    const Entry &e = entries_[lo];
    out->page = e.page;
    out->page_offset = e.byte_start;
    out->skip_bytes = e.lead_skip;
    out->skip_chars = position - e.first_char;
    return true;
}

bool PositionIndex::LookupByte(uint32_t position, a_position_lookup *out) const {
    if (position >= bytes_ || count_ == 0)
        return false;
    uint32_t lo = 0, hi = count_;
    while (hi - lo > 1) {
        uint32_t mid = (lo + hi) / 2;
        if (entries_[mid].byte_start <= position)
            lo = mid;
        else
            hi = mid;
    }
    const Entry &e = entries_[lo];
    out->page = e.page;
    out->page_offset = e.byte_start;
    out->skip_bytes = position - e.byte_start;
    out->skip_chars = 0;
    return true;
}
