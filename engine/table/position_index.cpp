// The character-position index: one entry per page in a growing heap array,
// searched by halving.
#include "engine/table/position_index.h"

#include "utils/containers/mem_alloc.h"
#include "utils/etc/collation.h"

PositionIndex::PositionIndex(const UTCollationImplementationBase *collation)
    : collation_(collation && collation->multibyte ? collation : nullptr) {}

PositionIndex::~PositionIndex() { mem_free(entries_); }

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

namespace {

// The last entry whose key is at or before the position (entries ascend).
template <typename Key>
uint32_t last_at_or_before(uint32_t count, uint32_t position, Key key) {
    uint32_t lo = 0, hi = count;
    while (hi - lo > 1) {
        uint32_t mid = (lo + hi) / 2;
        if (key(mid) <= position)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

bool PositionIndex::LookupChar(uint32_t position, a_position_lookup *out) const {
    if (position >= chars_ || count_ == 0) return false;
    // A page in which no character begins (all of it the rest of one long
    // character) is passed back to the page where that character began.
    uint32_t i = last_at_or_before(count_, position, [this](uint32_t k) { return entries_[k].first_char; });
    while (i > 0 && entries_[i].chars == 0) --i;
    const Entry &e = entries_[i];
    out->page = e.page;
    out->page_offset = e.byte_start;
    out->skip_bytes = e.lead_skip;
    out->skip_chars = position - e.first_char;
    return true;
}

bool PositionIndex::LookupByte(uint32_t position, a_position_lookup *out) const {
    if (position >= bytes_ || count_ == 0) return false;
    const Entry &e =
        entries_[last_at_or_before(count_, position, [this](uint32_t k) { return entries_[k].byte_start; })];
    out->page = e.page;
    out->page_offset = e.byte_start;
    out->skip_bytes = position - e.byte_start;
    out->skip_chars = 0;
    return true;
}
