// Page bitmaps: a set of page numbers of one dbspace, one bit per page.
// Bits live in segments, one per bitmap page's worth of bits, each in a
// page-sized scratch buffer; a segment exists only once it holds bits. The
// set can be written to and loaded from a doubly linked chain of bitmap
// pages (usage code 12), or saved to and loaded from a run-compressed byte
// stream. Page numbers in and out are full numbers (dbspace << 28 | index);
// the bitmap answers with its own dbspace in the top 4 bits. The bitmap
// gives no meaning to a set bit.
#pragma once

#include "engine/store/db_page.h"
#include "engine/store/heap.h"
#include "utils/tasking/rwlock.h"

#include <stdint.h>
#include <atomic>
#include <vector>

class UTIStream;
class a_string;
class UTBufferedOStream;

enum : uint32_t {
    BITMAP_PAGE_HEADER = 32,   // segment bytes start here
    BITMAP_PAGE_RESERVE = 36,  // header plus the page trailer rounded up to 4
    BITMAP_OFF_SEGMENT = 22,   // 16-bit segment index
    BITMAP_OFF_NEXT = 24,      // 28-bit index of the next chain page, 0 = last
    BITMAP_OFF_PREV = 28,      // 28-bit index of the previous chain page, 0 = first
    BITMAP_HINT_EMPTY = 0xFFFFFFFFu,
    HEAP_TAG_PAGE_BITMAP = 606,
    ASSERT_BITMAP_BAD_PAGE = 202100,
    ASSERT_BITMAP_BAD_LINKS = 202101,
};

// What a bitmap needs from the page store: scratch buffers and the bitmap
// pages of its chain. The cache and the file set supply it; a bitmap made
// without one lives in memory only (buffers from process memory, no pages).
class PageBitMapPages {
public:
    virtual ~PageBitMapPages() = default;
    // A page-sized scratch buffer (a pinned page image) and its handle.
    virtual uint8_t *AllocHeapPage(uint32_t *handle) = 0;
    virtual void FreeHeapPage(uint8_t *image, uint32_t handle) = 0;
    // A new page from the file of `dbspace`, formatted with usage code 12
    // and owner -1 (body not cleared); 0 when none can be had.
    virtual a_page_number AllocateBitmapPage(uint16_t dbspace) = 0;
    // Latches a page shared / exclusive; the exclusive latch marks the page
    // changed (its pre-image goes to the checkpoint log). Null when the page
    // cannot be read.
    virtual const uint8_t *LatchShared(a_page_number pn) = 0;
    virtual uint8_t *LatchForChange(a_page_number pn) = 0;
    virtual void Unlatch(a_page_number pn) = 0;
    // Gives a bitmap page back to its file (usage code 0, owner -1).
    virtual void ReleasePage(a_page_number pn) = 0;
};

// One segment record: six 32-bit words on the 32-bit target.
struct a_pgbitmap_segment {
    uint8_t *bits;       // scratch buffer with the segment's bytes; null: no bits
    a_page_number page;  // bitmap page storing this segment; 0: none
    uint32_t handle;     // the buffer's cache handle
    uint32_t dirty;      // bits or page changed since the last write
    a_page_number prev;  // previous link written at the last write
    a_page_number next;  // next link written at the last write
};

// The interface of page bitmaps, in slot order.
class a_page_bit_map : public HeapObject {
public:
    ~a_page_bit_map() override = default;
    virtual void DeleteThis() = 0;
    virtual a_page_number FindNext(a_page_number page) = 0;
    virtual int32_t FindNextGroup(a_page_number page, uint32_t *bits) = 0;
    virtual a_page_number FindNextNth(a_page_number page, uint32_t n) = 0;
    virtual a_page_number FindPrev(a_page_number page) = 0;
    virtual int32_t FindPrevGroup(a_page_number page, uint32_t *bits) = 0;
    virtual a_page_number GroupStart(a_page_number page) = 0;
    virtual a_page_number FindPrevNth(a_page_number page, uint32_t n) = 0;
    virtual void Set(a_page_number page) = 0;
    virtual int Clear(a_page_number page) = 0;
    virtual bool Load(a_page_number first) = 0;
    virtual void Write(bool prepare_only) = 0;
    virtual void SaveToStream(UTBufferedOStream *out) = 0;
    // The bits saved as by SaveToStream into a new temporary string value of
    // owner's heap; none when it could not be made or filled.
    virtual a_string *SaveToString(const void *owner) = 0;
    virtual bool LoadFromStream(UTIStream *in) = 0;
    // LoadFromStream from the string's input stream (for the current
    // connection); nothing for no string.
    virtual bool LoadFromString(a_string *s) = 0;
    virtual a_page_number FirstBitmapPage() = 0;
    virtual bool Test(a_page_number page) = 0;
    virtual void ReleaseAllPages() = 0;
    virtual void Hold() = 0;
    virtual void Unhold() = 0;
    virtual void DropBuffers() = 0;
    virtual int CoverBitmapPagesOf(a_page_bit_map *other) = 0;
    virtual a_page_number EnsureSegment(a_page_number page, a_page_number bitmap_page) = 0;
    virtual void MergeFrom(a_page_bit_map *other) = 0;
    virtual void MergeFromLocked(a_page_bit_map *other) = 0;
    virtual uint32_t CountSet() = 0;
    virtual uint32_t GetChangeCount() = 0;
};

// Lock: a task read/write lock, recursive for its exclusive owner. Searches,
// Test and FirstBitmapPage hold it shared; changes, Load, Write, the stream
// form, CountSet and MergeFromLocked hold it exclusive; MergeFrom, Hold,
// Unhold, GetChangeCount and GroupStart take none (MergeFrom's caller holds
// both bitmaps privately). Bitmap pages are latched only while the lock is
// held; the lock is never taken while a page latch is held.
class PageBitMap final : public a_page_bit_map {
public:
    // pages null: a memory-only bitmap (buffers from process memory, no
    // bitmap pages; Load and Write do nothing).
    PageBitMap(uint32_t page_size, uint16_t dbspace, uint16_t page_dbspace, bool release_on_destroy,
               PageBitMapPages *pages = nullptr);
    ~PageBitMap() override;
    // The object is a heap piece with its own tag.
    static void *operator new(size_t size) { return heap_new(nullptr, HEAP_TAG_PAGE_BITMAP, size); }
    static void operator delete(void *p) { heap_delete(p); }

    void DeleteThis() override;
    a_page_number FindNext(a_page_number page) override;
    int32_t FindNextGroup(a_page_number page, uint32_t *bits) override;
    a_page_number FindNextNth(a_page_number page, uint32_t n) override;
    a_page_number FindPrev(a_page_number page) override;
    int32_t FindPrevGroup(a_page_number page, uint32_t *bits) override;
    a_page_number GroupStart(a_page_number page) override;
    a_page_number FindPrevNth(a_page_number page, uint32_t n) override;
    void Set(a_page_number page) override;
    int Clear(a_page_number page) override;
    // Reads the chain from `first`; false (after assertion 202100 or 202101
    // for the current request) when a page is not a bitmap page, its
    // previous link is wrong, or the chain loops or runs past the dbspace.
    bool Load(a_page_number first) override;
    void Write(bool prepare_only) override;
    void SaveToStream(UTBufferedOStream *out) override;
    a_string *SaveToString(const void *owner) override;
    bool LoadFromString(a_string *s) override;
    // Into an empty bitmap; false when the stream ended before its bit count
    // or named bits beyond the dbspace's 28-bit page indexes (the bits read
    // until then stay).
    bool LoadFromStream(UTIStream *in) override;
    a_page_number FirstBitmapPage() override;
    bool Test(a_page_number page) override;
    void ReleaseAllPages() override;
    void Hold() override { __atomic_add_fetch(&hold_count_, 1, __ATOMIC_RELAXED); }
    void Unhold() override { __atomic_sub_fetch(&hold_count_, 1, __ATOMIC_RELAXED); }
    void DropBuffers() override;
    int CoverBitmapPagesOf(a_page_bit_map *other) override;
    a_page_number EnsureSegment(a_page_number page, a_page_number bitmap_page) override;
    void MergeFrom(a_page_bit_map *other) override;
    void MergeFromLocked(a_page_bit_map *other) override;
    uint32_t CountSet() override;
    uint32_t GetChangeCount() override { return __atomic_load_n(&change_count_, __ATOMIC_RELAXED); }

    // For the owner and tests.
    uint32_t BitsPerSegment() const { return bits_per_segment_; }
    uint32_t BytesPerSegment() const { return bytes_per_segment_; }
    uint32_t GroupSize() const { return group_size_; }
    uint32_t LowestSetHint() const { return hint_.load(std::memory_order_relaxed); }
    uint32_t SegmentCount() const { return uint32_t(segments_.size()); }
    const a_pgbitmap_segment &Segment(uint32_t i) const { return segments_[i]; }
    uint32_t HoldCount() const { return __atomic_load_n(&hold_count_, __ATOMIC_RELAXED); }

private:
    void ExtendTo(uint32_t segment);
    void MakeSegment(uint32_t i, a_page_number bitmap_page);
    void GiveBack(a_pgbitmap_segment &s);
    void LowerHint(uint32_t index);
    a_page_number Answer(uint32_t index) const { return page_number_make(dbspace_, index); }
    uint32_t FindNextIndex(uint32_t c) const;  // BITMAP_HINT_EMPTY for none
    uint32_t GroupValue(const uint8_t *bits, uint32_t byte) const;
    bool GroupsUsable() const;
    void ReleaseAllLocked();
    void DropAllLocked();

    TaskRwLock lock_;
    uint32_t hold_count_ = 0;
    uint32_t change_count_ = 0;
    uint16_t page_dbspace_;
    uint16_t dbspace_;
    a_page_number first_bitmap_page_ = 0;
    uint32_t bits_per_segment_;
    uint32_t bytes_per_segment_;
    uint32_t page_size_;
    uint32_t group_size_;
    uint8_t flags_;  // bit 1: release the bitmap pages on destruction
    // A lower bound of the lowest set index; BITMAP_HINT_EMPTY when the
    // bitmap is known empty. Shared-lock searches refresh it, so it is atomic.
    std::atomic<uint32_t> hint_{0};
    std::vector<a_pgbitmap_segment> segments_;
    PageBitMapPages *pages_;
};

// Bitmaps indexed by a 12-bit key (keys 0 to 4095) in 64 blocks of 64, made
// on demand; table validation keeps one set of visited pages per key. A row
// reference holds its page at byte 0 (32-bit) and its key at byte 6 (16-bit).
struct KeyBitmapSet {
    // Makes a bitmap for a new key (the database's file bitmap of dbspace 15).
    a_page_bit_map *(*create)(void *context) = nullptr;
    void *context = nullptr;
    a_page_bit_map **blocks[64] = {};
};
a_page_bit_map *GetKeyBitmap(KeyBitmapSet *set, const uint8_t *row_ref, bool create);
bool TestKeyPage(KeyBitmapSet *set, const uint8_t *row_ref);
void SetKeyPage(KeyBitmapSet *set, const uint8_t *row_ref);
void FreeKeyBitmaps(KeyBitmapSet *set);

// What HasRoomForKeyBitmaps asks of the cache.
struct KeyBitmapCacheRoom {
    uint32_t (*unpinned_page_count)(void *context);
    bool (*ensure_unpinned_pages)(void *context, uint32_t pages, bool grow);
    void *context;
};
// Whether the cache can hold the key bitmaps of a table whose data pages are
// `data_pages` (none: no data page set): d = (highest index / (8 x page
// size)) x 255 + 255 pages must be unpinned, half the cache sufficing at
// once, else after asking the cache for 2d.
bool HasRoomForKeyBitmaps(a_page_bit_map *data_pages, uint32_t page_size, const KeyBitmapCacheRoom &cache);
