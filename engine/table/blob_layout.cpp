// The long-value writer and its layouts. The writer owns every page it
// takes until the value is whole: pages join the extension arena only when
// the value is complete, so a write that fails gives back all of them and
// leaves nothing behind (no short chain behind a reference that names the
// full length).
#include "engine/table/blob_layout.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/request/request_error.h"
#include "engine/table/blob_compression.h"
#include "engine/table/blob_table.h"
#include "engine/table/piece_index.h"
#include "engine/table/row_ptr.h"
#include "engine/table/table_page.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"
#include "utils/messages/err_assertion.h"

// ---- allocators --------------------------------------------------------

BlobPageAllocator::BlobPageAllocator(BlobTable *table, uint32_t bytes, a_page_bit_map *bitmap)
    : table_(table), expected_(bytes), bitmap_(bitmap) {}

// Numbers from next_ up to count_ were taken from the file but not handed out, so they go back
// here. Pages already handed out are left alone; BlobTablePageLayout::Close decides what becomes
// of those.
BlobPageAllocator::~BlobPageAllocator() {
    IDatabaseFile *f = table_->File();
    for (uint32_t i = next_; i < count_; ++i) f->ReleasePageNumber(batch_[i], PAGE_USAGE_TABLE, table_->TableId());
}

// The batch follows the bytes still expected: with 4096-byte pages and 10000 bytes to go, n is
// 10000 / 4096 + 1 = 3, capped at BLOB_BATCH_MAX. It overwrites batch_ from the start, so it may
// run only when the old batch is used up.
bool BlobPageAllocator::refill() {
    IDatabaseFile *f = table_->File();
    const uint32_t ps = f->page_size();
    uint32_t n = expected_ / ps + 1;
    if (n > BLOB_BATCH_MAX) n = BLOB_BATCH_MAX;
    a_page_number got[BLOB_BATCH_MAX];
    if (f->AllocatePages(PAGE_USAGE_TABLE, nullptr, n, got, table_->TableId()) != n) return false;
    for (uint32_t i = 0; i < n; ++i) batch_[i] = page_number_index(got[i]);
    count_ = n;
    next_ = 0;
    return true;
}

// Formats a page image for the next number of the batch. expected_ falls by one page a call and
// stops at 0, so a value that outgrows the estimate still gets pages, one per refill. The page
// does not join the arena here; that waits for BlobTablePageLayout::Close.
CacheInfo *BlobPageAllocator::NewPage(uint8_t) {
    if (next_ == count_ && !refill()) return nullptr;
    IDatabaseFile *f = table_->File();
    const uint32_t index = batch_[next_++];
    const uint32_t ps = f->page_size();
    expected_ = expected_ > ps ? expected_ - ps : 0;
    CacheInfo *e = f->NewPageImage(index);
    if (!e) return nullptr;
    tpage_init(e->image, ps, table_->TableId(), true, false, true);
    // Never offered by the free-space search (a value's pages are its own).
    f->SetPageFillLevel(e->page, 4);
    // handed_ keeps the bare index within the dbspace, while the bitmap is given the full page
    // number.
    handed_.push_back(index);
    if (bitmap_) bitmap_->Set(page_number_make(table_->Dbspace(), index));
    return e;
}

void BlobPageAllocator::ReleasePage(CacheInfo *entry) {
    table_->File()->ReleasePage(entry, page_number_index(entry->page), PAGE_USAGE_TABLE, table_->TableId());
}

// Unlike the value's own pages, these join the arena at once, so a failed write has to take them
// out again. handed_ is filled whether or not a bitmap records the page, which lets
// free_extra_pages find them.
CacheInfo *TableExtPageAllocator::NewPage(uint8_t usage) {
    CacheInfo *e = table_->File()->AllocateFormattedPage(usage, table_->TableId(), 1);
    if (!e) return nullptr;
    const uint32_t index = page_number_index(e->page);
    handed_.push_back(index);
    table_->ArenaAdd(index);
    if (bitmap_) bitmap_->Set(e->page);
    return e;
}

void TableExtPageAllocator::ReleasePage(CacheInfo *entry) {
    const uint32_t index = page_number_index(entry->page);
    // The page leaves the arena before its number is given back, so the arena does not name a page
    // the file may already have handed to another use.
    table_->ArenaRemove(index);
    table_->File()->ReleasePage(entry, index, page_usage(entry->image), table_->TableId());
}

namespace {

// ---- row segments --------------------------------------------------------

// A chain of row segments in the extension arena holding bytes the caller
// has whole (a short value, or a small compressed one).
class BlobRowSegmentLayout {
public:
    explicit BlobRowSegmentLayout(BlobTable *t) : t_(t), pages_(t->Pages()) {}
    // False (nothing left behind) when a segment cannot be placed.
    bool Write(const uint8_t *p, uint32_t n);
    a_row_id FirstRowId() const { return first_; }

private:
    void Remove(const std::vector<a_row_id> &segments);
    BlobTable *t_;
    TablePages *pages_;
    a_row_id first_{0, 0, ROW_NO_SLOT};
};

// Cuts the bytes into segments of at most m bytes and links each to the one before once its place
// is known. With m = 4000 and n = 9000 the segments hold 4000, 4000 and 1000 bytes, the first two
// flagged as continued. The loop runs at least once, so an empty value still gets one segment and
// a row id.
bool BlobRowSegmentLayout::Write(const uint8_t *p, uint32_t n) {
    const uint32_t m = pages_->MaxSegment();
    std::vector<a_row_id> placed;
    uint32_t done = 0;
    do {
        const uint32_t len = std::min(m, n - done);
        // Whether a segment continues has to be settled before it is placed, because a continued
        // one has a larger header and so a different stored size. The link itself stays 0 until
        // the next segment exists.
        const bool continued = n - done > len;
        a_segment_header h{uint16_t(segment_stored_size(len, continued)), uint8_t(continued ? SEG_CONTINUED : 0), 0,
                           0};
        a_row_id rid;
        if (!pages_->InsertSegment(h, true, &rid)) {
            Remove(placed);
            return false;
        }
        a_row_cursor c;
        if (!c.open(pages_, rid, a_row_cursor::WRITE)) {
            Remove(placed);
            return false;
        }
        memcpy(c.segment + segment_header_size(h.flags), p + done, len);
        // Released before the previous segment is opened: that one may lie on the same page, and
        // only one page is held at a time.
        c.release(pages_);
        if (!placed.empty()) {
            a_row_cursor prev;
            if (!prev.open(pages_, placed.back(), a_row_cursor::WRITE)) {
                // The new segment is not in the list yet; without this it would stay behind when
                // the others are removed.
                placed.push_back(rid);
                Remove(placed);
                return false;
            }
            a_segment_header ph = prev.header();
            ph.next_page = rid.page_index;
            ph.next_slot = rid.slot;
            segment_write_header(prev.segment, ph);
            prev.release(pages_);
        }
        placed.push_back(rid);
        done += len;
    } while (done < n);
    first_ = placed.front();
    return true;
}

// Undoes a partial write segment by segment. A page that cannot be fetched is skipped, so the
// remaining segments are still removed.
void BlobRowSegmentLayout::Remove(const std::vector<a_row_id> &segments) {
    for (const a_row_id &rid : segments) {
        CacheInfo *e = pages_->Fetch(row_page_id(rid), false);
        if (!e) continue;
        pages_->PrepareForChange(e);
        tpage_remove_segment(e->image, pages_->PageSize(), rid.slot);
        pages_->Release(e);
    }
}

// ---- a value's own pages -------------------------------------------------

class BlobTablePageLayout {
public:
    // bytes caps what the areas can hold in total, so it must be no smaller than what will be
    // written; for compressed data the caller passes an upper bound.
    BlobTablePageLayout(BlobTable *t, uint32_t bytes, a_page_bit_map *bitmap)
        : t_(t), pages_(t->Pages()), ps_(t->File()->page_size()), m_(t->Pages()->MaxSegment()), remaining_(bytes),
          alloc_(t, bytes, bitmap) {}
    // Any exit before Close(true) gives back the pages taken. alloc_ is a member and is destroyed
    // after this body, so its list of pages can still be walked here.
    ~BlobTablePageLayout() { Drop(); }
    // The header segment (n bytes, flag 0x10) at the start of a new page.
    uint8_t *ReserveHeader(uint32_t n);
    // The next data area: a new segment of at most limit data bytes on the
    // current page (a new one when less than 100 bytes would be left). Its
    // row id and whether it opened a new page are reported.
    uint8_t *NextArea(uint32_t limit, uint32_t *n, a_row_id *where, bool *new_page);
    // w of the area's n bytes were written; fewer shrink the segment.
    void Commit(uint32_t n, uint32_t w);
    bool IsExhausted() const {
        return !page_ || tpage_free_space(page_->image) < BLOB_PAGE_MIN_ROOM + BLOB_PAGE_RESERVE;
    }
    // Ends the chain (the last segment continues nowhere) and releases the
    // page. keep: the pages join the table's extension arena; otherwise
    // every page taken goes back to the file.
    void Close(bool keep);
    a_row_id HeaderRowId() const { return header_; }
    uint32_t PageCount() const { return uint32_t(alloc_.handed_out().size()); }
    const std::vector<uint32_t> &Pages() const { return alloc_.handed_out(); }

private:
    bool TakePage();
    void Drop();
    void Rewrite(uint16_t slot, uint32_t data, bool continued);
    BlobTable *t_;
    TablePages *pages_;
    uint32_t ps_, m_;
    uint32_t remaining_;
    BlobPageAllocator alloc_;
    CacheInfo *page_ = nullptr;
    uint32_t page_index_ = 0;
    int32_t last_slot_ = -1;  // the newest segment, on the current page
    a_row_id header_{0, 0, ROW_NO_SLOT};
    bool closed_ = false;
};

// The new page is obtained first, so a failure leaves the current page and its last segment as
// they were. Only then is the old segment pointed at the new page and the old page released.
bool BlobTablePageLayout::TakePage() {
    CacheInfo *e = alloc_.NewPage(PAGE_USAGE_TABLE);
    if (!e) return false;
    const uint32_t index = page_number_index(e->page);
    if (page_) {
        // The newest segment continues in slot 0 of the new page.
        uint8_t *seg = page_->image + TPAGE_HEADER + tpage_slot_offset(page_->image, uint32_t(last_slot_));
        a_segment_header h = segment_read_header(seg);
        h.next_page = index;
        h.next_slot = 0;
        segment_write_header(seg, h);
        cache_release_page(page_);
    }
    page_ = e;
    page_index_ = index;
    // Tells NextArea that no segment on this page needs linking: the link across pages has just
    // been written.
    last_slot_ = -1;
    return true;
}

// The header takes slot 0 of the first page and is marked as continued from the start, since data
// segments follow it. Later readers of the header count on that larger segment header size.
uint8_t *BlobTablePageLayout::ReserveHeader(uint32_t n) {
    if (!TakePage()) return nullptr;
    a_segment_header h{uint16_t(segment_stored_size(n, true)), uint8_t(SEG_CONTINUED | SEG_LONG_VALUE), 0, 0};
    uint8_t *seg = tpage_place_segment(page_->image, ps_, 0, h);
    last_slot_ = 0;
    header_ = a_row_id{page_index_, t_->Dbspace(), 0};
    return seg + SEG_HEADER_CONTINUED;
}

// Places and links a segment before its bytes are known, and returns the address to write them to.
// The page stays held, so the pointer is good until the next NextArea, shrinking Commit or Close.
uint8_t *BlobTablePageLayout::NextArea(uint32_t limit, uint32_t *n, a_row_id *where, bool *new_page) {
    *new_page = false;
    if (IsExhausted()) {
        if (!TakePage()) return nullptr;
        *new_page = true;
    }
    uint8_t *img = page_->image;
    const uint16_t slot = tpage_next_free_slot(img);
    uint32_t data = std::min<uint32_t>(tpage_free_space(img) - BLOB_PAGE_RESERVE, m_);
    data = std::min(data, limit);
    // With 3000 bytes remaining and room for 2000, the segment takes 2000 and is continued,
    // leaving 1000. With 500 remaining it takes exactly 500 and ends the chain.
    const bool continued = remaining_ > data;
    if (!continued) data = remaining_;
    a_segment_header h{uint16_t(segment_stored_size(data, continued)), uint8_t(continued ? SEG_CONTINUED : 0), 0, 0};
    uint8_t *seg = tpage_place_segment(img, ps_, slot, h);
    // Only a predecessor on the same page is linked here; after TakePage last_slot_ is -1.
    if (last_slot_ >= 0) {
        uint8_t *prev = img + TPAGE_HEADER + tpage_slot_offset(img, uint32_t(last_slot_));
        a_segment_header ph = segment_read_header(prev);
        ph.next_page = page_index_;
        ph.next_slot = slot;
        segment_write_header(prev, ph);
    }
    last_slot_ = slot;
    *where = a_row_id{page_index_, t_->Dbspace(), slot};
    *n = data;
    remaining_ -= data;
    return seg + segment_header_size(h.flags);
}

// Places the segment again in the same slot with a new size or without its link. The data is
// copied out first because the old segment is removed before the new one is placed. Dropping the
// link also shortens the segment header, so the bytes go back at an offset computed from the new
// flags. Flags other than SEG_CONTINUED survive.
void BlobTablePageLayout::Rewrite(uint16_t slot, uint32_t data, bool continued) {
    uint8_t *img = page_->image;
    uint8_t *seg = img + TPAGE_HEADER + tpage_slot_offset(img, slot);
    const a_segment_header old = segment_read_header(seg);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[data + 1]);
    memcpy(copy.get(), seg + segment_header_size(old.flags), data);
    tpage_remove_segment(img, ps_, slot);
    a_segment_header h{uint16_t(segment_stored_size(data, continued)),
                       uint8_t((old.flags & ~SEG_CONTINUED) | (continued ? SEG_CONTINUED : 0)), old.next_page,
                       old.next_slot};
    seg = tpage_place_segment(img, ps_, slot, h);
    if (continued) segment_write_header(seg, h);
    memcpy(seg + segment_header_size(h.flags), copy.get(), data);
}

// Unwritten bytes return to remaining_ and their room to the page: for an area of 2000 with 1500
// written, 500 are added back and the segment is rewritten at 1500. A full area needs nothing.
// After a shrink the caller's area pointer must not be used again.
void BlobTablePageLayout::Commit(uint32_t n, uint32_t w) {
    if (w >= n) return;
    remaining_ += n - w;
    uint8_t *seg = page_->image + TPAGE_HEADER + tpage_slot_offset(page_->image, uint32_t(last_slot_));
    Rewrite(uint16_t(last_slot_), w, (segment_read_header(seg).flags & SEG_CONTINUED) != 0);
}

void BlobTablePageLayout::Close(bool keep) {
    if (closed_) return;
    // Set before the work, so the destructor's Drop does nothing after an explicit Close.
    closed_ = true;
    if (page_) {
        uint8_t *img = page_->image;
        uint8_t *seg = img + TPAGE_HEADER + tpage_slot_offset(img, uint32_t(last_slot_));
        const a_segment_header h = segment_read_header(seg);
        // The segment was marked as continued when placed, because more bytes were expected than
        // came. Its data length is the stored length less the larger header, and it is rewritten
        // without the link.
        if (h.flags & SEG_CONTINUED) Rewrite(uint16_t(last_slot_), h.length - SEG_HEADER_CONTINUED, false);
        cache_release_page(page_);
        page_ = nullptr;
    }
    if (keep) {
        for (uint32_t index : alloc_.handed_out()) t_->ArenaAdd(index);
        return;
    }
    // The page held has been released above, so no page is given back while this layout still
    // holds it.
    for (uint32_t index : alloc_.handed_out()) t_->File()->ReleasePageNumber(index, PAGE_USAGE_TABLE, t_->TableId());
}

void BlobTablePageLayout::Drop() {
    if (!closed_) Close(false);
}

// ---- the writer ----------------------------------------------------------

// The piece being written: where it began and what it holds so far.
struct a_piece_state {
    // Set only by boundary and cleared by end_piece; without a piece index it stays false.
    bool open = false;
    a_row_id start{0, 0, ROW_NO_SLOT};
    uint32_t carry = 0, bytes = 0, chars = 0;
};

struct a_value_writer {
    BlobTable *t = nullptr;
    a_blob_column *column = nullptr;
    // boundary and end_piece return nothing, so an index error is kept here. Callers must test it
    // after using them and before settling the value.
    bool failed = false;
    // The order of these three members matters: ext holds a pointer to the bitmap, and the piece
    // builder a pointer to ext. Destruction runs in reverse, so each goes before what it points
    // to.
    std::unique_ptr<PageBitMap> bitmap;
    std::unique_ptr<TableExtPageAllocator> ext;
    std::unique_ptr<a_piece_builder> pieces;
    a_piece_state piece;
    uint32_t header_size = BLOBHDR_SHORT;

    // Starts a piece at a segment when the slot can be named (0-3); the
    // piece before it ends there.
    void boundary(const a_row_id &where, uint32_t carry) {
        // When the slot is refused, the open piece goes on and covers this segment as well.
        if (!pieces || where.slot > 3) return;
        end_piece();
        piece.open = true;
        piece.start = where;
        piece.carry = carry;
    }
    void end_piece() {
        if (!pieces || !piece.open) return;
        if (!piece_add(pieces.get(), piece.start, piece.carry, piece.bytes, piece.chars)) failed = true;
        // The reset clears the counts too, so the next piece starts from 0 bytes and 0 characters.
        piece = a_piece_state{};
    }
};

// An error already pending is kept, as it is closer to the cause, for instance a failed read of
// the source. The answer is false in either case, so callers can return it directly.
bool raise_short(uint32_t want, uint32_t got) {
    if (!err_pending())
        err_assertion_request(BLOB_ERR_SHORT_VALUE, "value of %u bytes ended after %u", unsigned(want), unsigned(got));
    return false;
}

// Header bytes, the piece index root and the bitmap's raw pages, written
// once the value is whole.
bool finish_header(a_value_writer &w, const a_row_id &header_rid) {
    TablePages *pages = w.t->Pages();
    uint32_t first_raw = 0;
    if (w.bitmap) {
        // The raw pages that hold the bitmap come from w.ext as well. Recording ends first, or the
        // bitmap would change while it is being saved.
        w.ext->StopRecording();
        RawPageOStream out(w.t->FileDatabase(), PAGE_USAGE_RAW_STREAM, w.ext.get());
        w.bitmap->SaveToStream(&out);
        const bool ok = !out.Failed();
        out.Close();
        if (!ok) return false;
        first_raw = page_number_index(out.FirstPage());
    }
    // Without a piece index or a saved bitmap, the zeroed header is already right.
    if (!w.pieces && !first_raw) return true;
    a_row_cursor c;
    if (!c.open(pages, header_rid, a_row_cursor::WRITE)) return false;
    // The header segment is followed by data, so its bytes start after the continued form of the
    // segment header.
    uint8_t *hdr = c.segment + SEG_HEADER_CONTINUED;
    if (w.pieces) w.pieces->finish(hdr);
    page_put32(hdr, BLOBHDR_OFF_BITMAP, first_raw);
    c.release(pages);
    return true;
}

// The value is whole: its pages join the arena, the header gets the
// index root and the bitmap's first raw page, and the value is named.
bool settle(a_value_writer &w, BlobTablePageLayout &layout, a_row_id *rid, bool *separate) {
    BlobTable *t = w.t;
    // Close comes first because it releases the last page, and finish_header opens the header's
    // page again through a cursor.
    layout.Close(true);
    const a_row_id h = layout.HeaderRowId();
    if (!finish_header(w, h)) {
        // The value's pages are in the arena now: take them out again.
        for (uint32_t index : layout.Pages()) {
            // The layout is closed, so its destructor will not give these pages back; this loop
            // has to.
            t->ArenaRemove(index);
            t->File()->ReleasePageNumber(index, PAGE_USAGE_TABLE, t->TableId());
        }
        return false;
    }
    *rid = a_row_id{h.page_index, h.dbspace, uint16_t(h.slot + 1)};
    *separate = true;
    // The reference names the first data segment, the slot after the header: a header in slot 0
    // gives a reference to slot 1. blob_read_header goes the other way with blob_header_row_id.
    return true;
}

// For failed writes only: takes back the index and raw pages, which joined the arena as they were
// allocated. Values too small for a bitmap have no ext and nothing to undo.
void free_extra_pages(a_value_writer &w) {
    if (!w.ext) return;
    for (uint32_t index : w.ext->handed_out()) {
        w.t->ArenaRemove(index);
        w.t->File()->ReleasePageNumber(index, PAGE_USAGE_OTHER, w.t->TableId());
    }
}

uint8_t *start_header(a_value_writer &w, BlobTablePageLayout &layout) {
    uint8_t *hdr = layout.ReserveHeader(w.header_size);
    if (!hdr) return nullptr;
    // Zero stands for "no bitmap" in the field finish_header fills last, and blob_load_bitmap
    // reads it that way.
    memset(hdr, 0, w.header_size);
    hdr[0] = w.pieces ? uint8_t(BLOBHDR_LEAF_ROOT | BLOBHDR_PIECES |
                                (w.column->collation && w.column->collation->multibyte ? BLOBHDR_CHARS : 0))
                      : 0;
    // The one stored reference is that of the row this value is being written for.
    page_put16(hdr, BLOBHDR_OFF_REFS, 1);
    return hdr;
}

// One window of compressed bytes as the compressing stream produced it.
struct a_window {
    std::vector<uint8_t> bytes;
    bool chunk = false;  // a whole chunk (else the value header)
    uint32_t ubytes = 0, uchars = 0, carry = 0;
};

// Writes compressed windows onto the value's pages. An area stays open
// across windows; a chunk that ends inside it ends its segment there, so
// every chunk starts a segment of its own.
struct a_area_filler {
    a_value_writer &w;
    BlobTablePageLayout &layout;
    uint8_t *area = nullptr;
    uint32_t size = 0, used = 0;

    // Copies one window, opening areas as they fill. With areas of 4000 bytes, a chunk of 5000
    // fills one and puts 1000 in the next, which is then shrunk to 1000 so the following chunk
    // starts a new segment. A value header window leaves its area open, so the first chunk follows
    // it in the same segment.
    bool put(const uint8_t *p, uint32_t n, bool chunk, uint32_t ubytes, uint32_t uchars, uint32_t carry) {
        bool chunk_start = chunk;
        while (n > 0) {
            if (!area || used == size) {
                if (area) layout.Commit(size, used);
                a_row_id where;
                bool new_page;
                area = layout.NextArea(0xFFFFFFFFu, &size, &where, &new_page);
                used = 0;
                if (!area) return false;
                // A chunk starting here may begin a piece (the value header
                // and the first chunk make the first one).
                if (!w.piece.open || (chunk_start && w.piece.bytes > 0)) w.boundary(where, chunk ? carry : 0);
                if (w.failed) return false;
            }
            // Only the first area opened for a chunk can begin a piece at it; later ones hold the
            // middle of the chunk.
            chunk_start = false;
            const uint32_t take = std::min(size - used, n);
            memcpy(area + used, p, take);
            used += take;
            p += take;
            n -= take;
        }
        // Counts are added once the whole chunk is placed, and they are the uncompressed sizes. A
        // piece with bytes above 0 therefore holds at least one complete chunk.
        if (chunk) {
            w.piece.bytes += ubytes;
            w.piece.chars += uchars;
            // The next chunk starts a segment.
            if (area && used < size) {
                layout.Commit(size, used);
                area = nullptr;
            }
        }
        return true;
    }
    void finish() {
        if (area) layout.Commit(size, used);
        area = nullptr;
    }
};

// The compressed size is known only at the end, so up to one page of output is gathered before
// choosing a layout. If the stream ends within that page, the bytes go into row segments;
// otherwise the gathered windows are replayed onto the value's own pages and the rest is written
// directly.
bool write_compressed(a_value_writer &w, DbChunkCompressionStream *in, uint32_t bound, a_row_id *rid,
                      bool *separate, uint32_t *stored) {
    BlobTable *t = w.t;
    const uint32_t ps = t->File()->page_size();
    const uint32_t room = ps - TPAGE_OVERHEAD - BLOB_PAGE_RESERVE;
    // Gather up to one page of output.
    std::vector<a_window> gathered;
    uint32_t total = 0;
    while (total <= room) {
        if (in->cur_ == in->end_ptr_) {
            if (in->AtEnd()) break;
            in->Fill();
            continue;
        }
        a_window win;
        // The window is copied because the next Fill replaces it.
        win.bytes.assign(in->cur_, in->end_ptr_);
        win.chunk = in->window_is_chunk();
        win.ubytes = in->window_bytes();
        win.uchars = in->window_chars();
        win.carry = in->window_carry();
        in->cur_ = in->end_ptr_;
        total += uint32_t(win.bytes.size());
        gathered.push_back(std::move(win));
    }
    // Tested before the stream's end is believed: a stream that failed may also look finished.
    if (in->failed()) return false;
    if (total <= room && in->AtEnd()) {
        if (in->consumed() != in->source_length()) return raise_short(in->source_length(), in->consumed());
        std::vector<uint8_t> all;
        for (const a_window &win : gathered) all.insert(all.end(), win.bytes.begin(), win.bytes.end());
        // The source lets go of its page before segments are placed, for the same reason as in
        // write_plain.
        in->unpin_page();
        BlobRowSegmentLayout rows(t);
        if (!rows.Write(all.data(), uint32_t(all.size()))) return false;
        *rid = rows.FirstRowId();
        *separate = false;
        *stored = total;
        return true;
    }
    // Its own pages: the header, what was gathered, then the rest.
    BlobTablePageLayout layout(t, bound, w.bitmap.get());
    const uint8_t *hdr_ok = start_header(w, layout);
    if (!hdr_ok) return false;
    a_area_filler filler{w, layout};
    for (const a_window &win : gathered)
        if (!filler.put(win.bytes.data(), uint32_t(win.bytes.size()), win.chunk, win.ubytes, win.uchars, win.carry))
            return false;
    gathered.clear();
    while (!w.failed) {
        if (in->cur_ == in->end_ptr_) {
            if (in->AtEnd()) break;
            in->Fill();
            continue;
        }
        const uint32_t n = uint32_t(in->end_ptr_ - in->cur_);
        if (!filler.put(in->cur_, n, in->window_is_chunk(), in->window_bytes(), in->window_chars(),
                        in->window_carry()))
            return false;
        total += n;
        in->cur_ = in->end_ptr_;
    }
    if (w.failed || in->failed()) return false;
    // Catches a source that ended early. Returning before settle lets the layout's destructor give
    // back every page of the value.
    if (in->consumed() != in->source_length()) return raise_short(in->source_length(), in->consumed());
    filler.finish();
    w.end_piece();
    if (w.failed) return false;
    *stored = total;
    return settle(w, layout, rid, separate);
}

bool write_plain(a_value_writer &w, IDbIStream *in, uint32_t length, a_row_id *rid, bool *separate,
                 uint32_t *stored) {
    BlobTable *t = w.t;
    const uint32_t m = t->Pages()->MaxSegment();
    // A value that fits one segment is read whole into memory and stored as a single row segment;
    // length 0 skips the read and stores an empty one.
    if (length <= m) {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[length + 1]);
        const uint32_t got = length ? in->Read(buf.get(), length) : 0;
        if (got < length) return raise_short(length, got);
        // The source's page goes before a segment is placed: the new one may
        // go to that very page, and no two page latches are ever held here.
        in->unpin_page();
        BlobRowSegmentLayout rows(t);
        if (!rows.Write(buf.get(), length)) return false;
        *rid = rows.FirstRowId();
        *separate = false;
        *stored = length;
        return true;
    }
    BlobTablePageLayout layout(t, length, w.bitmap.get());
    if (!start_header(w, layout)) return false;
    a_piece_feeder feeder;
    if (w.pieces && w.column->collation && w.column->collation->multibyte) feeder.collation = w.column->collation;
    uint32_t written = 0;
    bool first = true;
    while (written < length) {
        uint32_t n;
        a_row_id where;
        bool new_page;
        uint8_t *area = layout.NextArea(length - written, &n, &where, &new_page);
        if (!area) return false;
        // Pieces begin only at the first data area or on a new page. Those areas sit in slot 1 and
        // slot 0, so boundary does not refuse them. The counts must be taken from the feeder
        // before next_piece starts the new piece, and boundary then files the old one.
        if (w.pieces && (first || new_page)) {
            if (w.piece.open) {
                w.piece.bytes = feeder.bytes;
                w.piece.chars = feeder.chars;
                feeder.next_piece();
            }
            w.boundary(where, feeder.carry);
            if (w.failed) return false;
        }
        first = false;
        const uint32_t got = w.pieces ? piece_feed_read(&feeder, in, area, n) : in->Read(area, n);
        // A short read shrinks the segment, but the write then fails and the layout drops the
        // pages.
        layout.Commit(n, got);
        written += got;
        if (got < n) return raise_short(length, written);
    }
    // The last piece has no boundary after it, so its counts are taken and filed here.
    if (w.pieces) {
        w.piece.bytes = feeder.bytes;
        w.piece.chars = feeder.chars;
        w.end_piece();
        if (w.failed) return false;
    }
    *stored = length;
    return settle(w, layout, rid, separate);
}

}  // namespace

bool blob_write_value(BlobTable *t, a_blob_column *column, IDbIStream *in, uint32_t length, bool compressed,
                      a_row_id *rid, bool *separate, uint32_t *stored) {
    const uint32_t ps = t->File()->page_size();
    a_value_writer w;
    w.t = t;
    w.column = column;
    // The cast is unchecked: with compressed set, in must be a DbChunkCompressionStream, and
    // length is the size before compression.
    DbChunkCompressionStream *z = compressed ? static_cast<DbChunkCompressionStream *>(in) : nullptr;
    const uint32_t l = z ? compressed_size_bound(length, ps) : length;
    // With 4096-byte pages the bitmap and index start at 32768 bytes, provided the value is also
    // longer than one segment. For compressed data the upper bound is compared, so a value that
    // shrinks a lot may be prepared as big and still end up in row segments.
    const bool big = l >= 8 * ps && l > t->Pages()->MaxSegment();
    if (big) {
        w.bitmap.reset(new PageBitMap(ps, t->Dbspace(), t->Dbspace(), false));
        w.ext.reset(new TableExtPageAllocator(t, w.bitmap.get()));
        if (column->piece_index) {
            a_piece_store st{t->Database(), t->Dbspace(), ps, w.ext.get()};
            w.pieces.reset(new a_piece_builder(st, column->collation && column->collation->multibyte));
            w.header_size = BLOBHDR_LONG;
        }
    }
    *separate = false;
    *stored = 0;
    const bool ok = z ? write_compressed(w, z, l, rid, separate, stored) : write_plain(w, in, length, rid, separate, stored);
    if (!ok) {
        free_extra_pages(w);
        // Makes sure a false answer comes with an error raised, whichever step failed.
        if (!err_pending())
            err_assertion_request(BLOB_ERR_SHORT_VALUE, "long value of %u bytes not stored", unsigned(length));
        return false;
    }
    // Marked only after the write has succeeded, so a failed one leaves no mark. The mark is how
    // rebuild_pending finds the first pages of values when the file is opened again.
    if (*separate) t->File()->SetPageMark(page_number_make(t->Dbspace(), rid->page_index), true);
    return true;
}

// rid is the value's reference; the header is looked up from it. out must have room for
// BLOBHDR_LONG bytes: the tail beyond a shorter header is zeroed, so fields it lacks read as 0.
// False when the page cannot be read or the segment found is not a value header.
bool blob_read_header(BlobTable *t, const a_row_id &rid, uint8_t *out, uint32_t *length) {
    a_row_cursor c;
    if (!c.open(t->Pages(), blob_header_row_id(rid), a_row_cursor::READ)) return false;
    const a_segment_header h = c.header();
    bool ok = (h.flags & SEG_LONG_VALUE) != 0;
    if (ok) {
        const uint32_t data = h.length - segment_header_size(h.flags);
        *length = std::min<uint32_t>(data, BLOBHDR_LONG);
        memset(out, 0, BLOBHDR_LONG);
        memcpy(out, c.segment + segment_header_size(h.flags), *length);
    }
    c.release(t->Pages());
    return ok;
}

std::vector<uint32_t> blob_raw_chain(BlobTable *t, uint32_t first_raw_page) {
    std::vector<uint32_t> chain;
    uint32_t p = first_raw_page;
    // The limit of 1048576 pages ends the walk on a chain that loops. A page that cannot be read
    // or has another usage also ends it, and the pages found so far are returned.
    while (p != 0 && chain.size() < (1u << 20)) {
        CacheInfo *e = cache_get_page(page_number_make(t->Dbspace(), p), t->Database(), 1, 0, 0);
        if (!e || !e->image || page_usage(e->image) != PAGE_USAGE_RAW_STREAM) {
            if (e) cache_release_page(e);
            break;
        }
        chain.push_back(p);
        // The next number has to be read before the page is released.
        p = page_number_index(page_get32(e->image, RAWPAGE_OFF_NEXT));
        cache_release_page(e);
    }
    return chain;
}

// The caller owns the bitmap returned. A null answer means either that the value has none or that
// loading failed; the two are not told apart.
a_page_bit_map *blob_load_bitmap(BlobTable *t, uint32_t first_raw_page) {
    if (first_raw_page == 0) return nullptr;
    const uint32_t ps = t->File()->page_size();
    PageBitMap *bm = new PageBitMap(ps, t->Dbspace(), t->Dbspace(), false);
    RawPageIStream in(t->FileDatabase(), PAGE_USAGE_RAW_STREAM, page_number_make(t->Dbspace(), first_raw_page));
    if (!bm->LoadFromStream(&in)) {
        delete bm;
        return nullptr;
    }
    return bm;
}
