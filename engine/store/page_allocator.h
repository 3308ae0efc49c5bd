// Page allocators and raw page streams: a stream of bytes carried in a chain
// of pages of one file, wherever the pages lie. A raw stream page holds the
// common header, its used end (16 bits at byte 18, 24 when empty), the next
// page's number (byte 20, 0 on the last page) and stream bytes from byte 24
// up to the used end, at most page size - 28 of them (never the trailer).
// An output stream holds one page latched exclusive at a time, an input
// stream one page latched shared (exclusive when it keeps its pages).
// Streams and allocators belong to one request. Objects are saved into the
// reserved pages 9 and 10 of dbspace 0 through such chains.
#pragma once

#include <stdint.h>

#include "engine/store/db_page.h"
#include "engine/store/heap.h"
#include "utils/streams/ut_stream.h"

struct CacheInfo;
class IDatabaseFile;
struct DbFileDatabase;
class a_page_bit_map;

enum : uint32_t {
    RAWPAGE_OFF_USED_END = 18,
    RAWPAGE_OFF_NEXT = 20,
    RAWPAGE_DATA = 24,
    RAWPAGE_RESERVED_ODD = 9,
    RAWPAGE_RESERVED_EVEN = 10,
};

// Formats an image as an empty raw stream page of number pn: usage 20, body
// cleared, next page 0, used end 24.
void rawpage_format(uint8_t *image, uint32_t page_size, a_page_number pn);

// Hands out new pages of one file, latched exclusive.
class PageAllocator : public HeapObject {
public:
    ~PageAllocator() override = default;
    // A new formatted page of the usage code; null when the file cannot grow.
    virtual CacheInfo *NewPage(uint8_t usage) = 0;
    // Gives a page back (the base keeps it).
    virtual void ReleasePage(CacheInfo *entry) { (void)entry; }
};

// One page at a time from the file's allocation map.
class DbPageAllocator : public PageAllocator {
public:
    explicit DbPageAllocator(IDatabaseFile *file) : file_(file) {}
    CacheInfo *NewPage(uint8_t usage) override;
    // The entry's page is released by its file (latch given up with it).
    void ReleasePage(CacheInfo *entry) override;

private:
    IDatabaseFile *file_;
};

// Pages allocated in blocks of block_size and handed out one by one; the
// pages of the last block not handed out go back to the file when the
// allocator is destroyed, so no allocated page is lost.
class DbPageBlockAllocator : public PageAllocator {
public:
    DbPageBlockAllocator(IDatabaseFile *file, uint32_t block_size, uint32_t owner, uint8_t usage);
    ~DbPageBlockAllocator() override;
    CacheInfo *NewPage(uint8_t usage) override;
    void ReleasePage(CacheInfo *entry) override;
    uint32_t handed_out() const { return total_; }

private:
    IDatabaseFile *file_;
    uint32_t block_size_;
    uint32_t owner_;
    uint8_t usage_;
    uint32_t count_ = 0;  // pages in the current block
    uint32_t next_ = 0;   // next page of the block to hand out
    uint32_t total_ = 0;
    uint32_t *pages_;
};

// Writes a byte stream into a chain of pages: the first Drain takes the
// first page (from the allocator, or the page given to Rewrite); later
// pages follow the chain being rewritten or come from the allocator. The
// chain is never cut: a shorter rewrite leaves later pages linked but unused.
class RawPageOStream : public UTBufferedOStream {
public:
    RawPageOStream(DbFileDatabase *db, uint8_t usage, PageAllocator *allocator);
    ~RawPageOStream() override;  // closes
    // Rewrites the chain that starts at first (latched exclusive by the
    // caller and marked changed): its used end becomes 24.
    void Rewrite(CacheInfo *first);
    void Drain() override;
    // Stores the current page's used end and releases it.
    void Close();
    // The first page of the chain written (0 before the first page).
    a_page_number FirstPage() const { return first_; }

private:
    void Take(CacheInfo *entry);
    DbFileDatabase *db_;
    uint8_t usage_;
    PageAllocator *allocator_;
    CacheInfo *current_ = nullptr;
    a_page_number first_ = 0;
};

// Takes the pages an input stream is done with when it keeps them.
class RawPageReceiver {
public:
    virtual ~RawPageReceiver() = default;
    virtual void TakePage(CacheInfo *entry) = 0;
};

// Reads the byte stream of a chain from its first page.
class RawPageIStream : public UTBufferedIStream {
public:
    // keep: pages are latched exclusive and handed to receiver instead of
    // being released. A first page that cannot be had ends the stream.
    RawPageIStream(DbFileDatabase *db, uint8_t usage, a_page_number first, bool keep = false,
                   RawPageReceiver *receiver = nullptr);
    ~RawPageIStream() override;
    void Fill() override;

private:
    void Show(CacheInfo *entry);
    void LetGo();
    DbFileDatabase *db_;
    uint8_t usage_;
    CacheInfo *current_ = nullptr;
    bool keep_;
    RawPageReceiver *receiver_;
};

// Saves a bitmap's state into reserved page 9 (which odd) or 10 (which even)
// of dbspace 0 and the chain that follows it, and loads it back. False when
// the main file or the page cannot be had or the stream failed.
bool rawpage_save_object(DbFileDatabase *db, uint32_t which, a_page_bit_map *object);
bool rawpage_load_object(DbFileDatabase *db, uint32_t which, a_page_bit_map *object);
// Makes every page of that chain ready for change (its pre-image saved
// when it is older than the checkpoint), as a save rewrites them: the
// checkpoint's pre-pass takes that work out of exclusive access. False
// when the reserved page cannot be had.
bool rawpage_touch_object(DbFileDatabase *db, uint32_t which);

// Compares two byte strings: the position of the first difference in the
// low 16 bits and the signed difference a - b in the high 16 bits; equal
// strings give (length, 0). bytes_compare2 takes different lengths: a
// string that is a prefix of the other compares as the greater one
// (difference +1 when a is shorter, -1 when b is).
void bytes_compare(uint32_t *result, const uint8_t *a, const uint8_t *b, uint16_t length);
void bytes_compare2(uint32_t *result, const uint8_t *a, uint16_t length_a, const uint8_t *b, uint16_t length_b);
// Copies a small inline byte record: its flags byte, its 16-bit length
// (little-endian) and that many bytes.
void byte_record_copy(uint8_t *target, const uint8_t *source);
