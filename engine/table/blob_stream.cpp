/*
 * Streams the bytes of a long value by exposing one window at a time, between cur_ and end_ptr_,
 * and refilling it when it is used up. A window lies in a row's or string's leading bytes, in the
 * entry's cached copy, or in a segment on a latched page. Segment windows follow the chain through
 * advance, which asks for later pages ahead of need. While a page is held a yield action is
 * registered, so the page can be let go and taken again; the two must be added and removed
 * together.
 */
#include "engine/table/blob_stream.h"

#include <string.h>

#include "engine/store/cache_io.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/store/page_cache.h"
#include "engine/table/blob_string.h"
#include "engine/table/blob_table.h"
#include "engine/table/piece_index.h"
#include "engine/table/table_pages.h"
#include "utils/etc/collation.h"
#include "utils/messages/err_assertion.h"

// Checked only where pointers are 4 bytes, the target on which the stream objects must fit
// DBSTR_STREAM_BYTES.
static_assert(sizeof(void *) != 4 || sizeof(BlobIStreamForBlobString) <= DBSTR_STREAM_BYTES, "stream fits");
static_assert(sizeof(void *) != 4 || sizeof(BlobIStreamForPhysString) <= DBSTR_STREAM_BYTES, "stream fits");

BlobIStreamBase::~BlobIStreamBase() {
    seg_.release(table_->Pages());
    remove_yield_action();
    SetEnd();
}

// With no page held, the next advance finds no segment and ends the stream, so reading on needs a
// new seek.
void BlobIStreamBase::unpin_page() {
    seg_.release(table_->Pages());
    remove_yield_action();
}

// Answers the old window end, from which the window is moved once the page is back; null means
// that no page was held. seg_.rid is needed again to reopen the segment.
uint8_t *BlobIStreamBase::release_for_yield(a_yield_page_record *rec) {
    if (!seg_.entry) return nullptr;
    rec->page_index = seg_.rid.page_index & ROW_PAGE_INDEX_MASK;
    rec->dbspace = seg_.rid.dbspace;
    seg_.release(table_->Pages());
    return end_ptr_;
}

void BlobIStreamBase::reacquire_after_yield(const a_yield_page_record *, uint8_t *saved_end) {
    if (!seg_.open(table_->Pages(), seg_.rid, a_row_cursor::READ)) {
        cur_ = end_ptr_ = nullptr;
        SetEnd();
        remove_yield_action();
        return;
    }
    const a_segment_header h = seg_.header();
    const uint32_t length = string->length;
    uint32_t avail = seg_offset_ < length ? length - seg_offset_ : 0;
    if (avail > uint32_t(h.length - segment_header_size(h.flags))) avail = h.length - segment_header_size(h.flags);
    // The page may return at another address. The window's end is worked out as expose does it,
    // and its distance from the saved end is the shift, so the reader keeps its place within the
    // segment.
    shift_window(seg_.segment + segment_header_size(h.flags) + avail - saved_end);
}

// The window is cut at the value's length while seg_data_ keeps the segment's full data size. With
// length 1000, seg_offset_ 900 and 400 data bytes, 100 are exposed, and advance then sees 1300 >=
// 1000 and ends.
void BlobIStreamBase::expose() {
    const a_segment_header h = seg_.header();
    const uint32_t hs = segment_header_size(h.flags);
    seg_data_ = h.length - hs;
    const uint32_t length = string->length;
    uint32_t avail = seg_offset_ < length ? length - seg_offset_ : 0;
    if (avail > seg_data_) avail = seg_data_;
    cur_ = seg_.segment + hs;
    end_ptr_ = cur_ + avail;
}

// value_offset must be the position in the value of the segment's first data byte, since every
// later offset is counted from it. The yield action is added only if no page was held before, and
// removed if a held page is lost to a failed open.
bool BlobIStreamBase::seek_segment(const a_row_id &rid, uint32_t value_offset) {
    const bool had = seg_.entry != nullptr;
    seg_.release(table_->Pages());
    end_ = 0;
    if (!seg_.open(table_->Pages(), rid, a_row_cursor::READ)) {
        cur_ = end_ptr_ = nullptr;
        SetEnd();
        if (had) remove_yield_action();
        return false;
    }
    if (!had) add_yield_action();
    seg_offset_ = value_offset;
    expose();
    return true;
}

// Staying on the same page keeps its latch and saves a release and reopen. The slot and segment
// bounds are checked first, and a slot that does not pass goes through the ordinary open. The
// yield action is left alone, so on failure the caller removes it.
bool BlobIStreamBase::step_to(const a_row_id &next) {
    TablePages *pages = table_->Pages();
    if (next.page_index == seg_.rid.page_index) {
        // The next segment on the page already latched.
        const uint8_t *img = seg_.entry->image;
        const uint32_t ps = pages->PageSize();
        const uint16_t off = next.slot < tpage_slot_count(img) ? tpage_slot_offset(img, next.slot) : 0;
        if (off != 0 && off >= tpage_data_start(img) && off + SEG_HEADER <= ps - TPAGE_OVERHEAD) {
            uint8_t *seg = seg_.entry->image + TPAGE_HEADER + off;
            const a_segment_header h = segment_read_header(seg);
            if (h.length >= segment_header_size(h.flags) && off + h.length <= ps - TPAGE_OVERHEAD) {
                seg_.rid = next;
                seg_.segment = seg;
                return true;
            }
        }
    }
    seg_.release(pages);
    return seg_.open(pages, next, a_row_cursor::READ);
}

// Loops because a segment may hold no data: it returns only with a non-empty window or at the end.
void BlobIStreamBase::advance() {
    TablePages *pages = table_->Pages();
    const uint32_t length = string->length;
    for (;;) {
        if (!seg_.entry) {
            SetEnd();
            return;
        }
        const uint32_t next_offset = seg_offset_ + seg_data_;
        const a_segment_header h = seg_.header();
        // The length is tested before the continuation flag, so a chain is at fault only if it
        // stops before the value is complete.
        if (next_offset >= length) {
            seg_.release(pages);
            remove_yield_action();
            SetEnd();
            return;
        }
        if (!(h.flags & SEG_CONTINUED)) {
            // The row id is copied before the release because the message below still needs it.
            const a_row_id at = seg_.rid;
            seg_.release(pages);
            remove_yield_action();
            SetEnd();
            err_assertion(1, BLOB_ERR_BAD_CONTINUATION, "Invalid string continuation at row id 0x%x:0x%x",
                          unsigned(row_page_id(at)), unsigned(at.slot));
            return;
        }
        const a_row_id next{h.next_page, seg_.rid.dbspace, h.next_slot};
        if (!step_to(next)) {
            remove_yield_action();
            SetEnd();
            return;
        }
        seg_offset_ = next_offset;
        expose();
        const a_segment_header nh = seg_.header();
        if ((nh.flags & SEG_CONTINUED) && nh.next_page != seg_.rid.page_index) read_ahead(nh.next_page);
        if (cur_ != end_ptr_) return;
    }
}

void BlobIStreamBase::read_ahead(uint32_t page_index) {
    const uint32_t index = page_index & ROW_PAGE_INDEX_MASK;
    const uint32_t here = seg_.rid.page_index;
    // True if an earlier group already covers the page; a step backwards in the file never counts
    // as asked.
    const bool asked = index > here && index <= ahead_to_;
    const uint32_t dbno = table_->Database();
    // A chain running up the file (a value on pages of its own, allocated
    // in ascending batches) has its pages read ahead a group of 64 KB at a
    // time: one transfer, and the reader finds the pages there instead of
    // waiting for one read per page. Once fewer than kRefillBelow groups'
    // pages are asked for ahead of the reader, groups are asked for one
    // after another until kLeadGroups groups are: the transfers run while
    // the reader works on the pages before them, and one wake-up of an idle
    // I/O worker serves several groups (a wake-up costs about what reading
    // a group's pages does). A group asks for no more pages than the rest
    // of the value fills (the bytes after the current segment, at most a
    // segment per page); near the file's end the cache refuses a group and
    // the page alone is asked for.
    constexpr uint32_t kRefillBelow = 2, kLeadGroups = 6;
    if (index == here + 1) {
        IDatabaseFile *file = cache_file_of(dbno, seg_.rid.dbspace);
        const uint32_t end = seg_offset_ + seg_data_, length = string->length;
        const uint32_t most = table_->Pages()->MaxSegment();
        // Rounded up to whole segments: 10000 bytes left with a largest segment of 4000 make 3
        // pages. It is at least 1, so last is never before index.
        const uint32_t left = end < length && most ? (length - end + most - 1) / most : 1;
        uint32_t group = file ? 65536 / file->page_size() : 1;
        if (group > CACHE_GROUP_MAX_PAGES) group = CACHE_GROUP_MAX_PAGES;
        if (asked && ahead_to_ - here > kRefillBelow * group) return;
        const uint32_t last = here + left;  // the last page the rest can be on
        uint32_t from = asked ? ahead_to_ + 1 : index;
        bool grouped = false;
        // With groups of 16, here = 100, nothing asked and 40 pages left, this asks for 101-116,
        // 117-132 and 133-140. The next look for more comes at page 108, when only 32 pages remain
        // ahead.
        while (file && from <= last && from - here <= kLeadGroups * group) {
            uint32_t pages = last - from + 1;
            if (pages > group) pages = group;
            // A single page is not worth a group. The mask has one bit per page, and 32 pages are
            // handled apart because shifting a 32-bit value by 32 is undefined.
            if (pages < 2 ||
                cache_read_page_group(file, from, pages >= 32 ? 0xFFFFFFFFu : (1u << pages) - 1) == 0)
                break;
            ahead_to_ = from + pages - 1;
            from = ahead_to_ + 1;
            grouped = true;
        }
        if (grouped || asked) return;
    } else if (asked) {
        return;
    }
    cache_prefetch_page(uint32_t(seg_.rid.dbspace) << 28 | index, dbno, 0);
}

void BlobIStreamBase::Fill() { advance(); }

// Walks whole windows, then moves within the last one. With n = 300 and two segments of 200 bytes,
// the first is used up and cur_ stops 100 bytes into the second. If n ends exactly on a window's
// end, the next window is already loaded on return.
void BlobIStreamBase::pass_from_start(const a_row_id &first, uint32_t n) {
    if (!seek_segment(first, 0)) return;
    while (n > 0 && !end_) {
        const uint32_t in_window = uint32_t(end_ptr_ - cur_);
        if (n < in_window) {
            cur_ += n;
            n = 0;
        } else {
            n -= in_window;
            cur_ = end_ptr_;
            advance();
        }
    }
    if (cur_ == end_ptr_ && !end_) advance();
}

// ---- BlobString ------------------------------------------------------------

BlobIStreamForBlobString::BlobIStreamForBlobString(BlobString *s, uint32_t offset, Connection *c)
    : BlobIStreamBase(s->entry->table) {
    connection = c;
    string = s;
    const uint32_t length = s->length;
    cur_ = end_ptr_ = nullptr;
    if (offset >= length) {
        SetEnd();
        return;
    }
    a_blob_entry *e = s->entry;
    // Sources are tried from cheapest to dearest: the cached copy (mode_ 2), the prefix (mode_ 1),
    // then the segments (mode_ 0).
    if (e->flags & BLOBENT_CACHED) {
        mode_ = 2;
        cur_ = e->data + offset;
        end_ptr_ = e->data + length;
        return;
    }
    if (offset < s->prefix_length) {
        mode_ = 1;
        cur_ = s->prefix_bytes + offset;
        end_ptr_ = s->prefix_bytes + s->prefix_length;
        return;
    }
    const uint32_t ps = table_->Pages()->PageSize();
    const uint32_t m = table_->Pages()->MaxSegment();
    // Only a long value and an offset more than three segments in use the piece index; if that
    // fails, the chain is walked instead.
    if (s->separate() && length >= 8 * ps && offset > 3 * m && seek_through_pieces(offset, nullptr, true)) return;
    // On false the stream is already set on the cached copy at this offset, so nothing is left to
    // do.
    if (!s->separate() && !share_segment(offset)) return;
    uint32_t at = 0;
    a_row_id where = e->rid;
    // Chains run forward only, so a remembered segment helps only if it starts at or before the
    // offset. One remembered at 8000 serves offset 8100 with a skip of 100 bytes.
    if (s->read_segment.slot != ROW_NO_SLOT && s->read_offset >= s->prefix_length && s->read_offset <= offset) {
        at = s->read_offset;
        where = s->read_segment;
    }
    if (!seek_segment(where, at)) return;
    if (offset > at) Skip(offset - at);
}

BlobIStreamForBlobString::BlobIStreamForBlobString(BlobString *s, const a_row_id &segment, uint32_t value_offset,
                                                   Connection *c)
    : BlobIStreamBase(s->entry->table) {
    connection = c;
    string = s;
    cur_ = end_ptr_ = nullptr;
    seek_segment(segment, value_offset);
}

BlobIStreamForBlobString::~BlobIStreamForBlobString() {
    // The page goes before the entry stops counting this reader.
    seg_.release(table_->Pages());
    if (sharing_) a_blob_store::end_segment_read(static_cast<BlobString *>(string)->entry);
}

// Registers this stream as a reader of the entry's segment at most once, and the destructor undoes
// it only if it succeeded. When registration is refused, the window is set on the cached data from
// value offset at.
bool BlobIStreamForBlobString::share_segment(uint32_t at) {
    BlobString *s = static_cast<BlobString *>(string);
    if (sharing_) return true;
    if (a_blob_store::begin_segment_read(s->entry)) {
        sharing_ = true;
        return true;
    }
    mode_ = 2;
    cur_ = s->entry->data + at;
    end_ptr_ = s->entry->data + s->length;
    if (cur_ == end_ptr_) SetEnd();
    return false;
}

void BlobIStreamForBlobString::remember() {
    BlobString *s = static_cast<BlobString *>(string);
    if ((s->flags & DBSTR_NEVER_FREED) || !seg_.entry) return;
    // The segment's start is kept, not the reader's place in it, because seek_segment needs an
    // offset that matches the first data byte.
    s->read_offset = seg_offset_;
    s->read_segment = seg_.rid;
}

void BlobIStreamForBlobString::Fill() {
    BlobString *s = static_cast<BlobString *>(string);
    if (end_) return;
    if (mode_ == 2) {
        SetEnd();
        return;
    }
    if (mode_ == 1) {
        mode_ = 0;
        // The value may have become cached while the prefix was being read, so this is tested
        // again before any page is opened.
        if (s->entry->flags & BLOBENT_CACHED) {
            mode_ = 2;
            cur_ = s->entry->data + s->prefix_length;
            end_ptr_ = s->entry->data + s->length;
            if (cur_ == end_ptr_) SetEnd();
            return;
        }
        if (!s->separate() && !share_segment(s->prefix_length)) return;
        // The prefix is also the long value's start.
        pass_from_start(s->entry->rid, s->prefix_length);
        remember();
        return;
    }
    advance();
    remember();
}

bool BlobIStreamForBlobString::has_position_index(const UTCollationImplementationBase *c) {
    return static_cast<BlobString *>(string)->position_index(c) != nullptr;
}

bool BlobIStreamForBlobString::seek_through_pieces(uint32_t position, const UTCollationImplementationBase *c,
                                                   bool byte_mode) {
    BlobString *s = static_cast<BlobString *>(string);
    uint8_t header[BLOBHDR_LONG];
    if (!s->read_header(header)) return false;
    a_piece_store store{table_->Database(), s->entry->rid.dbspace, table_->Pages()->PageSize(), nullptr};
    a_piece_hit hit;
    if (!piece_find(header, store, position, byte_mode, &hit)) return false;
    // Set before the seek, so that a later Fill follows the chain instead of treating the window
    // as prefix or cached data.
    mode_ = 0;
    if (!seek_segment(hit.segment, hit.piece_start)) return false;
    if (byte_mode) {
        if (hit.offset) Skip(hit.offset);
        return true;
    }
    // The carry bytes come before the first character to be counted. After them hit.offset counts
    // characters: an offset of 2 over a two-byte and then a one-byte character passes 3 bytes.
    if (hit.carry) Skip(hit.carry);
    for (uint32_t i = 0; i < hit.offset && !AtEnd(); ++i) {
        uint8_t lead;
        if (Read(&lead, 1) != 1) break;
        const unsigned trail = c->Trail(lead);
        if (trail) Skip(trail);
    }
    return true;
}

// Without a multibyte collation a character position equals a byte position, so the index is
// searched by bytes. The answer is 1 only if the stream was placed through the index.
int BlobIStreamForBlobString::seek_char(uint32_t position, const UTCollationImplementationBase *c) {
    BlobString *s = static_cast<BlobString *>(string);
    const bool chars = c && c->multibyte;
    if (!s->separate()) return 0;
    if (chars && !s->position_index(c)) return 0;
    return seek_through_pieces(position, c, !chars) ? 1 : 0;
}

// ---- PhysString ------------------------------------------------------------

BlobIStreamForPhysString::BlobIStreamForPhysString(PhysString *s, uint32_t offset, Connection *c)
    : BlobIStreamBase(s->table) {
    connection = c;
    string = s;
    cur_ = end_ptr_ = nullptr;
    if (offset >= s->length) {
        SetEnd();
        return;
    }
    if (s->in_row_count > 0) {
        mode_ = 1;
        cur_ = const_cast<uint8_t *>(s->in_row);
        end_ptr_ = cur_ + s->in_row_count;
        if (offset) Skip(offset);
        return;
    }
    // A non-empty value with no bytes in the row must have a reference, which is used here without
    // a test.
    if (!seek_segment(s->reference.rid, 0)) return;
    if (offset) Skip(offset);
}

void BlobIStreamForPhysString::Fill() {
    PhysString *s = static_cast<PhysString *>(string);
    if (end_) return;
    if (mode_ == 1) {
        mode_ = 0;
        if (!s->has_reference) {
            SetEnd();
            return;
        }
        // The long value repeats the in-row bytes at its start, so as many are passed over: after
        // 100 bytes from the row, reading goes on at byte 100.
        pass_from_start(s->reference.rid, s->in_row_count);
        return;
    }
    advance();
}
