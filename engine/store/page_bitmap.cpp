// Page bitmaps: segments of bits in scratch buffers, their chain of bitmap
// pages and their run-compressed stream form. Bit k of byte j of segment i
// stands for page index i x bits-per-segment + 8j + k. Invariants: a
// segment's bytes are valid only while `bits` is set; the hint never lies
// above the lowest set index (BITMAP_HINT_EMPTY only when no bit is set);
// searches, counts and merges never read past a segment's bytes.
#include "engine/store/page_bitmap.h"

#include "engine/request/request_context.h"
#include "engine/values/value_string.h"

#include "utils/messages/err_assertion.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kIndexSpan = 1u << 28;  // page indexes of one dbspace

// Holds the bitmap's lock for a scope.
class Shared {
public:
    explicit Shared(TaskRwLock *l) : l_(l) { tsk_rwlock_shared(l_); }
    ~Shared() { tsk_rwlock_release(l_); }
    // A copied guard would release the same lock a second time.
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;

private:
    TaskRwLock *l_;
};

class Exclusive {
public:
    explicit Exclusive(TaskRwLock *l) : l_(l) { tsk_rwlock_exclusive(l_); }
    ~Exclusive() { tsk_rwlock_release(l_); }
    Exclusive(const Exclusive &) = delete;
    Exclusive &operator=(const Exclusive &) = delete;

private:
    TaskRwLock *l_;
};

// The argument must not be 0, for which the builtins are undefined; callers test the value first.
// For v = 0x28 the lowest bit is 3 and the highest is 5.
inline uint32_t lowest_bit(uint32_t v) { return uint32_t(__builtin_ctz(v)); }
inline uint32_t highest_bit(uint32_t v) { return 31u - uint32_t(__builtin_clz(v)); }

// Copied through memcpy because p need not be aligned for a 32-bit read. The word keeps the host's
// byte order, so on a little-endian machine bit 8j + k of the word is bit k of byte j.
inline uint32_t load_word(const uint8_t *p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// A stored link: the index with the page's dbspace, 0 for none.
inline a_page_number link_page(uint32_t dbspace, uint32_t link) {
    link &= PAGE_INDEX_MASK;
    return link == 0 ? 0 : page_number_make(dbspace, link);
}

}  // namespace

// A null page provider gives a bitmap that lives in memory alone: its buffers come from malloc and
// its segments get no bitmap pages. A non-null provider is used until the end of the destructor,
// so it must outlive the bitmap. Flag 2 records that destruction also releases the bitmap pages.
// The group size is the number of pages in 64 KB, 16 for 4096-byte pages.
PageBitMap::PageBitMap(uint32_t page_size, uint16_t dbspace, uint16_t page_dbspace, bool release_on_destroy,
                       PageBitMapPages *pages)
    : page_dbspace_(page_dbspace),
      dbspace_(dbspace),
      bits_per_segment_(8 * (page_size - BITMAP_PAGE_RESERVE)),
      bytes_per_segment_(page_size - BITMAP_PAGE_RESERVE),
      page_size_(page_size),
      group_size_(65536 / page_size),
      flags_(release_on_destroy ? 2 : 0),
      pages_(pages) {
    tsk_rwlock_init(&lock_);
}

// With flag 2 set the pages are released along with the buffers, and the loop then finds nothing
// left to give back. Without it the buffers go back while the bitmap pages stay allocated in the
// file.
PageBitMap::~PageBitMap() {
    if (flags_ & 2) ReleaseAllPages();
    for (a_pgbitmap_segment &s : segments_) {
        GiveBack(s);
        s = a_pgbitmap_segment{};
    }
}

void PageBitMap::DeleteThis() { delete this; }

// Grows the table so that the segment number is a valid position; new entries have no buffer.
// Capacity is rounded up to a multiple of 16, so a need for 17 entries reserves 32. Growth may
// move the table, so references into segments_ must be taken after this call.
void PageBitMap::ExtendTo(uint32_t segment) {
    if (segment < segments_.size()) return;
    size_t want = size_t(segment) + 1;
    if (want > segments_.capacity()) segments_.reserve((want + 15) / 16 * 16);
    segments_.resize(want, a_pgbitmap_segment{});
}

// Returns a buffer to the source it came from, chosen by pages_ exactly as at allocation. The
// segment's page number and links are left alone. Calling it on a segment without a buffer does
// nothing.
void PageBitMap::GiveBack(a_pgbitmap_segment &s) {
    if (!s.bits) return;
    if (pages_)
        pages_->FreeHeapPage(s.bits, s.handle);
    else
        std::free(s.bits);
    s.bits = nullptr;
    s.handle = 0;
}

// Gives segment i a zeroed buffer and, where possible, a bitmap page. The entry must already exist
// (ExtendTo) and hold no buffer, since the old pointer is overwritten. The page is the one passed
// in, else the one the segment already has, else a newly allocated one. If allocation yields 0 the
// segment still works in memory, and Write tries again to get it a page.
void PageBitMap::MakeSegment(uint32_t i, a_page_number bitmap_page) {
    a_pgbitmap_segment &s = segments_[i];
    uint32_t handle = 0;
    uint8_t *buf = pages_ ? pages_->AllocHeapPage(&handle) : static_cast<uint8_t *>(std::malloc(page_size_));
    if (!buf) err_fatal_exit("no scratch buffer for a page bitmap segment");
    std::memset(buf, 0, bytes_per_segment_);
    s.bits = buf;
    s.handle = handle;
    if (bitmap_page == 0 && s.page != 0) bitmap_page = s.page;  // keeps the page it already has
    if (bitmap_page == 0 && pages_) {
        bitmap_page = pages_->AllocateBitmapPage(page_dbspace_);
        if (bitmap_page) {
            // A newly allocated page is marked with its segment number and empty links at once;
            // the bits and the real links reach it in Write. A page passed in by the caller is not
            // touched here.
            if (uint8_t *img = pages_->LatchForChange(bitmap_page)) {
                img[PAGE_OFF_FLAGS] |= 1;
                page_put16(img, BITMAP_OFF_SEGMENT, uint16_t(i));
                page_put32(img, BITMAP_OFF_NEXT, 0);
                page_put32(img, BITMAP_OFF_PREV, 0);
                pages_->Unlatch(bitmap_page);
            }
        }
    }
    s.page = bitmap_page;
    // Marked dirty with empty links so that the next Write stores the segment even if no bit in it
    // changes before then.
    s.dirty = 1;
    s.prev = 0;
    s.next = 0;
}

// Called after bits were added, to keep the hint at or below the lowest set index. It can lower
// the hint but not raise it. The load and the store are separate steps, so callers need exclusive
// use of the bitmap.
void PageBitMap::LowerHint(uint32_t index) {
    uint32_t h = hint_.load(std::memory_order_relaxed);
    if (index < h) hint_.store(index, std::memory_order_relaxed);
}

// Page 0 means "no page" and is ignored. A segment is created the first time one of its bits is
// set, which may allocate a bitmap page while the exclusive lock is held.
void PageBitMap::Set(a_page_number page) {
    if (page == 0) return;
    uint32_t index = page_number_index(page);
    uint32_t i = index / bits_per_segment_, b = index % bits_per_segment_;
    Exclusive g(&lock_);
    ExtendTo(i);
    a_pgbitmap_segment &s = segments_[i];
    if (!s.bits) MakeSegment(i, 0);
    s.dirty = 1;
    s.bits[b / 8] |= uint8_t(1u << (b % 8));
    LowerHint(index);
}

// Returns 1 if the bit was set and 0 if it was clear or its segment has no buffer. The change
// count goes up in either case, so it counts calls rather than bits that changed.
int PageBitMap::Clear(a_page_number page) {
    uint32_t index = page_number_index(page);
    uint32_t i = index / bits_per_segment_, b = index % bits_per_segment_;
    Exclusive g(&lock_);
    __atomic_add_fetch(&change_count_, 1, __ATOMIC_RELAXED);
    if (i >= segments_.size() || !segments_[i].bits) return 0;
    a_pgbitmap_segment &s = segments_[i];
    s.dirty = 1;
    uint8_t mask = uint8_t(1u << (b % 8));
    int was = (s.bits[b / 8] & mask) ? 1 : 0;
    s.bits[b / 8] &= uint8_t(~mask);
    // Nothing is set below the hint, so once the bit at the hint is cleared the hint may move one
    // up. With bits 10 and 40 set and hint 10, clearing 10 leaves hint 11; a later FindNext(0)
    // finds 40 and stores that as the hint.
    if (hint_.load(std::memory_order_relaxed) == index) hint_.store(index + 1, std::memory_order_relaxed);
    return was;
}

bool PageBitMap::Test(a_page_number page) {
    uint32_t index = page_number_index(page);
    uint32_t i = index / bits_per_segment_, b = index % bits_per_segment_;
    Shared g(&lock_);
    if (i >= segments_.size() || !segments_[i].bits) return false;
    return (segments_[i].bits[b / 8] >> (b % 8)) & 1;
}

// Finds the lowest set index at or above c, or BITMAP_HINT_EMPTY. The caller holds the lock. The
// first byte is masked to drop bits below the start: for start 13 that is byte 1 with mask 0xE0,
// leaving indexes 13 to 15. Later bytes are tested whole.
uint32_t PageBitMap::FindNextIndex(uint32_t c) const {
    uint32_t h = hint_.load(std::memory_order_relaxed);
    if (h == BITMAP_HINT_EMPTY) return BITMAP_HINT_EMPTY;
    uint32_t start = c < h ? h : c;  // nothing lies below the hint
    uint32_t i = start / bits_per_segment_;
    if (i >= segments_.size()) return BITMAP_HINT_EMPTY;
    uint32_t off = start % bits_per_segment_;
    uint32_t j = off / 8;
    const a_pgbitmap_segment *s = &segments_[i];
    if (s->bits) {
        uint32_t v = s->bits[j] & (0xFFu << (off % 8)) & 0xFFu;
        if (v) return i * bits_per_segment_ + 8 * j + lowest_bit(v);
        ++j;
    } else {
        // Places j at the end of the segment, so the loop below moves straight on to the next one.
        j = bytes_per_segment_;
    }
    for (;;) {
        if (s->bits) {
            for (; j < bytes_per_segment_; ++j)
                if (s->bits[j]) return i * bits_per_segment_ + 8 * j + lowest_bit(s->bits[j]);
        }
        if (++i >= segments_.size()) return BITMAP_HINT_EMPTY;
        s = &segments_[i];
        j = 0;
    }
}

// Returns the next set page after the given one, 0 when there is none. Passing 0 starts at index
// 0, so a walk begins with FindNext(0) and passes back each answer until it gets 0.
a_page_number PageBitMap::FindNext(a_page_number page) {
    if (page == 0xFFFFFFFFu) return 0;
    uint32_t c = page == 0 ? 0 : page_number_index(page) + 1;
    Shared g(&lock_);
    uint32_t found = c >= kIndexSpan ? BITMAP_HINT_EMPTY : FindNextIndex(c);
    // If the search began at or below the hint, its result is the lowest set index of the whole
    // bitmap and becomes the new hint. A search that began above the hint may have skipped lower
    // bits and must not store its result. Several readers may do this at once under the shared
    // lock, which is why the hint is atomic; setters are kept out by the exclusive lock.
    if (c <= hint_.load(std::memory_order_relaxed)) hint_.store(found, std::memory_order_relaxed);
    return found == BITMAP_HINT_EMPTY ? 0 : Answer(found);
}

// Returns the nearest set page below the given one, or 0. Passing 0 starts from the highest index
// held, so FindPrev(0) yields the last set page. The hint is not used, as it says nothing about
// the upper end.
a_page_number PageBitMap::FindPrev(a_page_number page) {
    Shared g(&lock_);
    if (segments_.empty()) return 0;
    uint32_t last = uint32_t(segments_.size()) * bits_per_segment_ - 1;
    uint32_t start;
    if (page == 0) {
        start = last;
    } else {
        uint32_t index = page_number_index(page);
        if (index == 0) return 0;
        // A start past the last segment searches from the last bit held: the
        // bits below it are still before the page.
        start = index - 1 > last ? last : index - 1;
    }
    int32_t i = int32_t(start / bits_per_segment_);
    uint32_t off = start % bits_per_segment_;
    int32_t j = int32_t(off / 8);
    // Keeps the bits up to and including the start. For page index 21 the start is 20: byte 2,
    // mask 0xFF >> 3 = 0x1F, which covers indexes 16 to 20. The mask returns to 0xFF as soon as
    // the search leaves this byte or this segment.
    uint32_t mask = 0xFFu >> (7 - off % 8);
    for (; i >= 0; --i, j = int32_t(bytes_per_segment_) - 1, mask = 0xFF) {
        const a_pgbitmap_segment &s = segments_[i];
        if (!s.bits) continue;
        for (; j >= 0; --j, mask = 0xFF) {
            uint32_t v = s.bits[j] & mask;
            if (v) return Answer(uint32_t(i) * bits_per_segment_ + 8 * uint32_t(j) + highest_bit(v));
        }
    }
    return 0;
}

// Takes n steps forward and returns 0 if the set pages run out first; n = 0 returns the page
// itself. Each step locks separately, so bits may change between steps.
a_page_number PageBitMap::FindNextNth(a_page_number page, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
        page = FindNext(page);
        // Stops here because 0 passed to the next step would restart the search at the beginning.
        if (page == 0) break;
    }
    return page;
}

a_page_number PageBitMap::FindPrevNth(a_page_number page, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
        page = FindPrev(page);
        if (page == 0) break;
    }
    return page;
}

// The mask works because the group size is a power of two. With groups of 16, page 0x35 belongs to
// the group starting at 0x30. The dbspace part of the number lies above the mask and is kept.
a_page_number PageBitMap::GroupStart(a_page_number page) { return page & (0u - group_size_); }

// Groups are read as whole bytes that never straddle a segment's end: a
// group of 8, 16 or 32 bits (page sizes 8192, 4096, 2048) divides the
// segment's bits. Other page sizes have no group searches.
bool PageBitMap::GroupsUsable() const {
    return group_size_ >= 8 && group_size_ <= 32 && bits_per_segment_ % group_size_ == 0;
}

// Joins the group's bytes lowest first, so bit k of the result stands for the page k places after
// the group's start, whatever the host's byte order.
uint32_t PageBitMap::GroupValue(const uint8_t *bits, uint32_t byte) const {
    uint32_t v = 0;
    for (uint32_t k = 0; k < group_size_ / 8; ++k) v |= uint32_t(bits[byte + k]) << (8 * k);
    return v;
}

// Finds the first group after the page's own group that has a set bit, and returns its first page
// with the group's bits in *bits. Page 0 starts with the group that holds the hint. Callers must
// expect two answers for nothing found: 0 when the bitmap is known to be empty or the page is
// 0xFFFFFFFF, and -1 when the walk reaches the end or groups cannot be used.
int32_t PageBitMap::FindNextGroup(a_page_number page, uint32_t *bits) {
    if (!GroupsUsable()) return -1;
    *bits = 0;
    if (page == 0xFFFFFFFFu) return 0;
    Shared g(&lock_);
    // Hint 0 is what a load or a release leaves when the lowest bit is not known. It is worked out
    // once here so that a search from page 0 need not walk the empty start again.
    if (hint_.load(std::memory_order_relaxed) == 0) hint_.store(FindNextIndex(0), std::memory_order_relaxed);
    uint32_t h = hint_.load(std::memory_order_relaxed);
    if (h == BITMAP_HINT_EMPTY) return 0;
    // With groups of 16, page index 0x35 gives 0x30 + 0x10 = 0x40, which is byte 8 of segment 0.
    uint32_t start =
        page != 0 ? (page_number_index(page) & (0u - group_size_)) + group_size_ : (h & (0u - group_size_));
    uint32_t step = group_size_ / 8;
    uint32_t i = start / bits_per_segment_;
    uint32_t j = (start % bits_per_segment_) / 8;
    for (; i < segments_.size(); ++i, j = 0) {
        const a_pgbitmap_segment &s = segments_[i];
        if (!s.bits) continue;
        for (; j < bytes_per_segment_; j += step) {
            uint32_t v = GroupValue(s.bits, j);
            if (v) {
                *bits = v;
                return int32_t(Answer(i * bits_per_segment_ + 8 * j));
            }
        }
    }
    return -1;
}

// The mirror of FindNextGroup: finds the last group before the page's own group that has a set
// bit. Here 0xFFFFFFFF means start from the last group held, and -1 is the one answer for nothing
// found.
int32_t PageBitMap::FindPrevGroup(a_page_number page, uint32_t *bits) {
    if (!GroupsUsable()) return -1;
    *bits = 0;
    Shared g(&lock_);
    if (segments_.empty()) return -1;
    uint32_t last = uint32_t(segments_.size()) * bits_per_segment_ - group_size_;
    uint32_t start;
    if (page == 0xFFFFFFFFu) {
        start = last;
    } else {
        uint32_t index = page_number_index(page) & (0u - group_size_);
        // The page lies in the first group, so no group comes before it; the subtraction below
        // would wrap around.
        if (index < group_size_) return -1;
        start = index - group_size_ > last ? last : index - group_size_;
    }
    uint32_t step = group_size_ / 8;
    int32_t i = int32_t(start / bits_per_segment_);
    int32_t j = int32_t((start % bits_per_segment_) / 8);
    for (; i >= 0; --i, j = int32_t(bytes_per_segment_ - step)) {
        const a_pgbitmap_segment &s = segments_[i];
        if (!s.bits) continue;
        for (; j >= 0; j -= int32_t(step)) {
            uint32_t v = GroupValue(s.bits, uint32_t(j));
            if (v) {
                *bits = v;
                return int32_t(Answer(uint32_t(i) * bits_per_segment_ + 8 * uint32_t(j)));
            }
        }
    }
    return -1;
}

// Gives the head of the chain as Write links it. A segment read from a stream has page 0 until
// Write has given it one, so call this after Write.
a_page_number PageBitMap::FirstBitmapPage() {
    Shared g(&lock_);
    for (const a_pgbitmap_segment &s : segments_)
        if (s.bits) return s.page;
    return 0;
}

// Reads a chain of bitmap pages into buffers of its own, holding one page latched at a time. Each
// page names its segment, whose earlier buffer is replaced; segments the chain does not name keep
// what they held. A false result can come after some segments were already replaced, so the
// contents should then not be relied on.
bool PageBitMap::Load(a_page_number first) {
    Exclusive g(&lock_);
    first_bitmap_page_ = first;
    if (!pages_) return first == 0;
    a_page_number prev = 0;
    a_page_number pn = first;
    // A chain cannot loop: revisiting a page means arriving from a page other
    // than its recorded previous one, which the link check refuses.
    while (pn != 0) {
        const uint8_t *img = pages_->LatchShared(pn);
        if (!img) {
            err_assertion_request(ASSERT_BITMAP_BAD_PAGE, "Invalid bitmap page at page 0x%x", unsigned(pn));
            return false;
        }
        if (page_usage(img) != PAGE_USAGE_BITMAP) {
            pages_->Unlatch(pn);
            err_assertion_request(ASSERT_BITMAP_BAD_PAGE, "Invalid bitmap page at page 0x%x", unsigned(pn));
            return false;
        }
        uint32_t ds = page_number_dbspace(pn);
        a_page_number plink = link_page(ds, page_get32(img, BITMAP_OFF_PREV));
        a_page_number nlink = link_page(ds, page_get32(img, BITMAP_OFF_NEXT));
        uint32_t seg = page_get16(img, BITMAP_OFF_SEGMENT);
        // Each page must point back to the page it was reached from, and the first page must have
        // no previous one.
        if (plink != prev) {
            pages_->Unlatch(pn);
            err_assertion_request(ASSERT_BITMAP_BAD_LINKS, "Invalid bitmap links on page 0x%x", unsigned(pn));
            return false;
        }
        ExtendTo(seg);
        a_pgbitmap_segment &s = segments_[seg];
        GiveBack(s);
        uint32_t handle = 0;
        uint8_t *buf = pages_->AllocHeapPage(&handle);
        if (!buf) err_fatal_exit("no scratch buffer for a page bitmap segment");
        std::memcpy(buf, img + BITMAP_PAGE_HEADER, bytes_per_segment_);
        s.bits = buf;
        s.handle = handle;
        s.page = pn;
        s.dirty = 0;
        s.prev = plink;
        s.next = nlink;
        pages_->Unlatch(pn);
        prev = pn;
        pn = nlink;
    }
    hint_.store(0, std::memory_order_relaxed);  // the loaded bits may lie anywhere
    return true;
}

// Stores the segments in ascending order as one doubly linked chain of pages. With prepare_only
// the same pages are latched for change and let go unaltered; the dirty marks and remembered links
// also stay, so a later full Write visits them again.
void PageBitMap::Write(bool prepare_only) {
    Exclusive g(&lock_);
    if (!pages_) return;
    // Segments loaded from a stream have bits but no page yet: they get one
    // here, so that no bits are left out of the chain.
    for (uint32_t i = 0; i < segments_.size(); ++i) {
        a_pgbitmap_segment &s = segments_[i];
        if (s.bits && s.page == 0) {
            // MakeSegment zeroes a new buffer, so the real bits are set aside, the segment gets
            // its page, and the spare buffer is given back before the bits return. The segment
            // comes out dirty and is therefore written below.
            uint8_t *bits = s.bits;
            uint32_t handle = s.handle;
            s.bits = nullptr;
            MakeSegment(i, 0);  // takes a fresh zeroed buffer
            GiveBack(s);
            s.bits = bits;
            s.handle = handle;
        }
    }
    // Returns the next segment that has both bits and a page, or the table size when there is
    // none. Segments without a page are left out of the chain.
    auto next_with_page = [&](uint32_t from) -> uint32_t {
        while (from < segments_.size() && !(segments_[from].bits && segments_[from].page)) ++from;
        return from;
    };
    a_page_number p = 0;
    for (uint32_t i = next_with_page(0); i < segments_.size();) {
        uint32_t k = next_with_page(i + 1);
        a_pgbitmap_segment &s = segments_[i];
        a_page_number n = k < segments_.size() ? segments_[k].page : 0;
        // A clean segment is rewritten too when a neighbour changed. If segments 0, 2 and 5 are
        // chained and segment 3 gains a page, the next link of 2 and the previous link of 5 must
        // change although their bits did not.
        if (s.dirty || s.prev != p || s.next != n) {
            uint8_t *img = pages_->LatchForChange(s.page);
            if (img) {
                if (!prepare_only) {
                    page_put16(img, BITMAP_OFF_SEGMENT, uint16_t(i));
                    std::memcpy(img + BITMAP_PAGE_HEADER, s.bits, bytes_per_segment_);
                    img[PAGE_OFF_FLAGS] |= 1;
                    img[PAGE_OFF_USAGE] = uint8_t(PAGE_USAGE_BITMAP);
                    // Links are stored as indexes without the dbspace, which Load adds back from
                    // the page's own number.
                    page_put32(img, BITMAP_OFF_PREV, p & PAGE_INDEX_MASK);
                    page_put32(img, BITMAP_OFF_NEXT, n & PAGE_INDEX_MASK);
                    // Cleared only once the page holds the new contents. If the page could not be
                    // latched, the old state remains and the next Write tries again.
                    s.dirty = 0;
                    s.prev = p;
                    s.next = n;
                }
                pages_->Unlatch(s.page);
            }
        }
        p = s.page;
        i = k;
    }
}

// Writes the bit count as 4 little-endian bytes, then the bits as compressed runs of 32-bit words.
// The count spans all segments, and those without a buffer are written as zero words so that later
// segments keep their position. Bitmap pages and dirty marks are not touched. Taking whole words
// relies on the segment size being a multiple of 4 bytes.
void PageBitMap::SaveToStream(UTBufferedOStream *out) {
    Exclusive g(&lock_);
    uint32_t words = bits_per_segment_ / 32;
    uint32_t count = words * uint32_t(segments_.size()) * 32;
    uint8_t le[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
    out->Write(le, 4);
    BitRunWriter w(out);
    for (const a_pgbitmap_segment &s : segments_) {
        if (!s.bits) {
            w.PutZeroWords(words);
            continue;
        }
        for (uint32_t k = 0; k < words; ++k) w.PutWord(load_word(s.bits + 4 * k));
    }
    w.Flush();
}

namespace {

// Counts what is written to it (the size of a saved bitmap).
class CountingOStream final : public UTOStream {
public:
    unsigned Write(const void *, unsigned n) override {
        bytes += n;
        return n;
    }
    uint64_t bytes = 0;
};

}  // namespace

// Runs SaveToStream twice, first to count and then to fill the string. Returns null if the result
// is too long, the string or its stream cannot be had, or the writing fails; the string is
// released on those later paths.
a_string *PageBitMap::SaveToString(const void *owner) {
    // Sized first, so that the string is made with room for all of it.
    CountingOStream counter;
    {
        // The inner scope destroys the sizing buffer before counter.bytes is read; the count is
        // not to be used earlier.
        uint8_t window[256];
        UTOStreamBuffer sizing(&counter, window, sizeof window);
        SaveToStream(&sizing);
    }
    if (counter.bytes > DBSTR_MAX_LENGTH) return nullptr;
    DbTempString *s = dbstr_new_temp(owner, uint32_t(counter.bytes), 1, nullptr, nullptr, false);
    if (!s) return nullptr;
    a_dbstr_stream_storage storage;
    IDbOStream *out = s->open_ostream(&storage, conn_current());
    if (!out) {
        dbstr_release(s);
        return nullptr;
    }
    SaveToStream(out);
    const bool ok = !out->Failed();
    // The stream was built inside the local storage, so it is destroyed in place and not deleted.
    // Failed() has to be read before this.
    out->~IDbOStream();
    // The lock is free between the two passes, so the bitmap may have changed and no longer match
    // the counted size. Such a string is refused.
    if (ok && s->length == counter.bytes) return s;
    dbstr_release(s);
    return nullptr;
}

// A null string loads nothing and counts as success, as does an empty string for which no stream
// can be opened.
bool PageBitMap::LoadFromString(a_string *s) {
    if (!s) return true;
    a_dbstr_stream_storage storage;
    IDbIStream *in = s->open_istream(&storage, 0, conn_current());
    if (!in) return s->length == 0;
    const bool ok = LoadFromStream(in);
    in->~IDbIStream();
    return ok;
}

// Adds the saved bits to those already held and clears none. Segments that read as all zero are
// not created. New segments have no bitmap page until Write. On short input the result is false,
// but the bits read so far stay in the bitmap.
bool PageBitMap::LoadFromStream(UTIStream *in) {
    Exclusive g(&lock_);
    uint8_t le[4];
    unsigned got = in->Read(le, 4);
    if (got == 0) return true;  // an ended stream holds an empty bitmap
    if (got < 4) return false;
    uint32_t count = uint32_t(le[0]) | uint32_t(le[1]) << 8 | uint32_t(le[2]) << 16 | uint32_t(le[3]) << 24;
    if (count == 0) return true;
    uint32_t W = bits_per_segment_ / 32;
    uint32_t max_segments = (kIndexSpan + bits_per_segment_ - 1) / bits_per_segment_;
    // A bit count beyond the dbspace's page indexes is not one we saved.
    if (count / bits_per_segment_ > max_segments) return false;
    // Rounded up to whole words: a count of 100 bits is read as 4 words.
    uint32_t words_left = (count + 31) / 32;
    BitRunReader r(in);
    r.Start(words_left);
    if (r.AtEnd()) return false;
    uint32_t handle = 0;
    uint8_t *buf = nullptr;
    bool ok = true;
    // Set before any bits are added, since they may lie below the present hint.
    hint_.store(0, std::memory_order_relaxed);
    for (uint32_t seg = 0; words_left > 0; ++seg) {
        uint32_t n = words_left < W ? words_left : W;
        if (!buf) {
            buf = pages_ ? pages_->AllocHeapPage(&handle) : static_cast<uint8_t *>(std::malloc(page_size_));
            if (!buf) err_fatal_exit("no scratch buffer for a page bitmap segment");
        }
        // The buffer is used again after a segment of zeros or one merged by OR, and a last
        // segment may fill just part of it, so it must be cleared each time.
        std::memset(buf, 0, bytes_per_segment_);
        uint32_t any = 0;
        for (uint32_t k = 0; k < n; ++k) {
            uint32_t word = r.NextWord();
            std::memcpy(buf + 4 * k, &word, 4);
            any |= word;
        }
        words_left -= n;
        bool ended = r.AtEnd();
        if (any) {
            ExtendTo(seg);
            a_pgbitmap_segment &s = segments_[seg];
            if (s.bits) {
                for (uint32_t k = 0; k < bytes_per_segment_; ++k) s.bits[k] |= buf[k];
                s.dirty = 1;
            } else {
                s = a_pgbitmap_segment{buf, 0, handle, 0, 0, 0};
                // The segment now owns the buffer; the next round allocates another, and the
                // cleanup below leaves this one alone.
                buf = nullptr;
            }
        }
        if (ended) {  // the input was short
            ok = false;
            break;
        }
    }
    if (buf) {
        a_pgbitmap_segment spare{buf, 0, handle, 0, 0, 0};
        GiveBack(spare);
    }
    return ok;
}

// Frees the buffers and the bitmap pages but keeps the table's length. The caller holds the
// exclusive lock. Page numbers are zeroed so that no later call releases the same page twice.
void PageBitMap::ReleaseAllLocked() {
    for (a_pgbitmap_segment &s : segments_) {
        GiveBack(s);
        if (s.page && pages_) pages_->ReleasePage(s.page);
        s.page = 0;
        s.dirty = 1;
    }
    __atomic_add_fetch(&change_count_, 1, __ATOMIC_RELAXED);
    hint_.store(0, std::memory_order_relaxed);
}

void PageBitMap::ReleaseAllPages() {
    Exclusive g(&lock_);
    ReleaseAllLocked();
}

// Unlike ReleaseAllLocked, this forgets the bitmap pages without releasing them: they stay
// allocated in the file, and the change count does not move. The caller holds the exclusive lock.
void PageBitMap::DropAllLocked() {
    for (a_pgbitmap_segment &s : segments_) {
        GiveBack(s);
        s = a_pgbitmap_segment{};
    }
    hint_.store(0, std::memory_order_relaxed);
}

void PageBitMap::DropBuffers() {
    Exclusive g(&lock_);
    DropAllLocked();
}

// Makes sure this bitmap has a segment for each bitmap page the other one uses. Were segments
// 32000 bits long, a bitmap page at index 70000 would need segment 2. Returns 1 when nothing had
// to be made, else 0. The other bitmap is read without its lock, and it must not be this one,
// since ExtendTo may move the table being walked.
int PageBitMap::CoverBitmapPagesOf(a_page_bit_map *other_map) {
    PageBitMap *other = static_cast<PageBitMap *>(other_map);
    Exclusive g(&lock_);
    int none_made = 1;
    for (const a_pgbitmap_segment &o : other->segments_) {
        if (!o.bits || !o.page) continue;
        uint32_t i = page_number_index(o.page) / bits_per_segment_;
        ExtendTo(i);
        if (!segments_[i].bits) {
            MakeSegment(i, 0);
            none_made = 0;
        }
    }
    return none_made;
}

// Offers bitmap_page for the segment covering page. A return of 0 for a non-zero offer means the
// segment already existed and the offered page was not used, so it is still the caller's. The new
// segment is dirty, so Write fills in the page.
a_page_number PageBitMap::EnsureSegment(a_page_number page, a_page_number bitmap_page) {
    uint32_t i = page_number_index(page) / bits_per_segment_;
    Exclusive g(&lock_);
    ExtendTo(i);
    if (segments_[i].bits) return 0;
    MakeSegment(i, bitmap_page);
    return bitmap_page;
}

// Moves the other bitmap's bits into this one and leaves the other without set bits. When the
// segment sizes match no lock is taken on either side, so the caller must keep other users away
// from both.
void PageBitMap::MergeFrom(a_page_bit_map *other_map) {
    PageBitMap *other = static_cast<PageBitMap *>(other_map);
    if (other == this) return;
    if (other->bits_per_segment_ != bits_per_segment_) {
        // Different geometry: the bits move one by one.
        for (a_page_number p = other->FindNext(0); p; p = other->FindNext(p))
            Set(page_number_make(dbspace_, page_number_index(p)));
        other->DropBuffers();
        return;
    }
    if (!other->segments_.empty()) ExtendTo(uint32_t(other->segments_.size()) - 1);
    for (uint32_t i = 0; i < other->segments_.size(); ++i) {
        a_pgbitmap_segment &o = other->segments_[i];
        if (!o.bits) continue;
        a_pgbitmap_segment &s = segments_[i];
        if (s.bits) {
            for (uint32_t k = 0; k < bytes_per_segment_; ++k) s.bits[k] |= o.bits[k];
            std::memset(o.bits, 0, bytes_per_segment_);
            s.dirty = 1;
        } else if (pages_ == other->pages_) {
            // Both share one page provider, so the whole segment changes hands with its buffer,
            // handle and bitmap page. Clearing the source entry keeps it from giving the same
            // buffer back again.
            s = o;
            o = a_pgbitmap_segment{};
        } else {
            // Buffers go back where they came from: copy rather than move.
            MakeSegment(i, 0);
            std::memcpy(s.bits, o.bits, bytes_per_segment_);
            std::memset(o.bits, 0, bytes_per_segment_);
        }
    }
    LowerHint(other->hint_.load(std::memory_order_relaxed));
}

// Merges under this bitmap's exclusive lock; the other's lock is not taken, so the caller must
// keep it still. Bits are copied and then zeroed at the source, which keeps its buffers and bitmap
// pages.
void PageBitMap::MergeFromLocked(a_page_bit_map *other_map) {
    PageBitMap *other = static_cast<PageBitMap *>(other_map);
    if (other == this) return;
    if (other->bits_per_segment_ != bits_per_segment_) {
        // Handed over before the lock is taken, because that path calls Set, which takes the same
        // lock for each bit.
        MergeFrom(other);
        return;
    }
    Exclusive g(&lock_);
    if (!other->segments_.empty()) ExtendTo(uint32_t(other->segments_.size()) - 1);
    for (uint32_t i = 0; i < other->segments_.size(); ++i) {
        a_pgbitmap_segment &o = other->segments_[i];
        if (!o.bits) continue;
        if (!segments_[i].bits) MakeSegment(i, 0);
        a_pgbitmap_segment &s = segments_[i];
        for (uint32_t k = 0; k < bytes_per_segment_; ++k) s.bits[k] |= o.bits[k];
        std::memset(o.bits, 0, bytes_per_segment_);
        s.dirty = 1;
    }
    LowerHint(other->hint_.load(std::memory_order_relaxed));
}

// Starts at the segment holding the hint, as no earlier segment has a set bit. Within that segment
// it counts from the start, which costs a little but needs no masking.
uint32_t PageBitMap::CountSet() {
    Exclusive g(&lock_);
    uint32_t h = hint_.load(std::memory_order_relaxed);
    if (h == BITMAP_HINT_EMPTY) return 0;
    uint32_t n = 0;
    for (uint32_t i = h / bits_per_segment_; i < segments_.size(); ++i) {
        const a_pgbitmap_segment &s = segments_[i];
        if (!s.bits) continue;
        for (uint32_t k = 0; k + 4 <= bytes_per_segment_; k += 4)
            n += uint32_t(__builtin_popcount(load_word(s.bits + k)));
    }
    return n;
}

// Key-indexed bitmap sets.

namespace {

constexpr uint32_t kKeyBlocks = 64, kKeysPerBlock = 64;

// Splits the 16-bit key at byte 6 of the row reference into a block and a slot: key 130 gives
// block 2, slot 2. The page number sits in the first 4 bytes.
bool key_of(const uint8_t *row_ref, uint32_t *block, uint32_t *slot) {
    uint32_t key = page_get16(row_ref, 6);
    // Keys beyond the set's 4096 slots have no bitmap (never a write past
    // the block table).
    if (key >= kKeyBlocks * kKeysPerBlock) return false;
    *block = key / kKeysPerBlock;
    *slot = key % kKeysPerBlock;
    return true;
}

}  // namespace

// Returns the bitmap of the row's key, or null if the key is out of range, the bitmap does not
// exist and create is false, or the set has no create function. Blocks of 64 slots are allocated
// on first use.
a_page_bit_map *GetKeyBitmap(KeyBitmapSet *set, const uint8_t *row_ref, bool create) {
    uint32_t b, k;
    if (!key_of(row_ref, &b, &k)) return nullptr;
    if (!set->blocks[b]) {
        if (!create) return nullptr;
        size_t size = kKeysPerBlock * sizeof(a_page_bit_map *);
        set->blocks[b] = static_cast<a_page_bit_map **>(heap_alloc(nullptr, HEAP_TAG_MISC, size));
        // A null slot means no bitmap yet, so a new block must start out zeroed.
        std::memset(set->blocks[b], 0, size);
    }
    a_page_bit_map *&m = set->blocks[b][k];
    if (!m && create && set->create) m = set->create(set->context);
    return m;
}

bool TestKeyPage(KeyBitmapSet *set, const uint8_t *row_ref) {
    a_page_bit_map *m = GetKeyBitmap(set, row_ref, false);
    return m && m->Test(page_get32(row_ref, 0) & PAGE_INDEX_MASK);
}

// Does nothing when no bitmap can be had for the key, so a later TestKeyPage for that row answers
// false.
void SetKeyPage(KeyBitmapSet *set, const uint8_t *row_ref) {
    if (a_page_bit_map *m = GetKeyBitmap(set, row_ref, true)) m->Set(page_get32(row_ref, 0) & PAGE_INDEX_MASK);
}

// Releases each bitmap's pages before deleting it, whatever its own release-on-destroy setting.
// The block pointers end up null, so the set can be filled again or freed twice without harm.
void FreeKeyBitmaps(KeyBitmapSet *set) {
    for (uint32_t b = 0; b < kKeyBlocks; ++b) {
        a_page_bit_map **block = set->blocks[b];
        if (!block) continue;
        for (uint32_t k = 0; k < kKeysPerBlock; ++k) {
            a_page_bit_map *m = block[k];
            block[k] = nullptr;
            if (m) {
                m->ReleaseAllPages();
                m->DeleteThis();
            }
        }
        heap_free(block);
        set->blocks[b] = nullptr;
    }
}

// Estimates the cache pages needed from the highest data page. With 4096-byte pages and highest
// index 100000, 100000 / 32768 = 3, so d = 3 x 255 + 255 = 1020. An unpinned count of 2040 passes
// at once; otherwise the cache is asked to provide 2040, and if it cannot, 1020 still suffice. An
// empty bitmap gives index 0 and d = 255.
bool HasRoomForKeyBitmaps(a_page_bit_map *data_pages, uint32_t page_size, const KeyBitmapCacheRoom &cache) {
    if (!data_pages) return true;
    uint32_t t = data_pages->FindPrev(0);
    uint32_t d = (page_number_index(t) / (8 * page_size)) * 255 + 255;
    if (cache.unpinned_page_count(cache.context) / 2 >= d) return true;
    if (cache.ensure_unpinned_pages(cache.context, 2 * d, true)) return true;
    return cache.unpinned_page_count(cache.context) >= d;
}
