// Temporary strings on temporary pages: the page chain a spilled value
// continues in, and the two streams that read and write a temporary
// string's storage.
//
// Layout: byte p of the value lies inline when p < capacity; otherwise in the
// chain, whose first page holds offsets capacity .. capacity + D - 1, the next
// the following D bytes, and so on (D = page size - 24 - 4). A chain page is
// a page of the temporary file with usage 17: the common header, the next
// page's index at bytes 20-23 (0 = last; same file), the data from byte 24.
//
// Invariants:
//  - Chain pages are written only through a DbTempOStream on a string that
//    holds the chain alone: opening the stream (or truncating) on a string
//    whose chain another string shares first gives it a private copy, so no
//    sharer's bytes ever change.
//  - The string's length changes only when its output stream closes; the
//    hint always names a chain page with the offset its data begins at.
//  - The chain's position index describes the chain as it was for
//    indexed_length bytes; it is used only by a string of that length whose
//    index flag (0x4) is set.
//  - At most one page is latched per stream, shared to read, exclusive to
//    write; while it is latched the stream's yield action is on its
//    connection's list.
#pragma once

#include <stdint.h>

#include "engine/values/value_string.h"

struct CacheInfo;
struct DbFileDatabase;
class PositionIndex;
class a_page_bit_map;

enum : uint16_t { TEMP_CHAIN_HEAP_TAG = 1 };
enum : uint32_t {
    TEMP_PAGE_OFF_NEXT = 20,
    TEMP_PAGE_OFF_DATA = 24,
    TEMP_STRING_INDEX_THRESHOLD = 65536,  // longer strings build a position index
    ERR_TEMP_SPACE_LIMIT = 139,           // SQLCODE -1000
    TEMP_ERR_PAGE_LOST = 102701,          // internal error: a stream's page not had again after a yield
};

// Hands out and takes back temporary pages of one database.
struct TempPageAllocator {
    DbFileDatabase *database = nullptr;
    CacheInfo *NewPage();
    void ReleasePage(uint32_t page);
};

struct TempPageChain {
    DbFileDatabase *database;
    a_page_bit_map *bitmap;  // every page the chain took
    PositionIndex *index;
    uint32_t index_collation;  // 0 = bytes
    TempPageAllocator allocator;
    uint32_t inline_chars;  // characters beginning inline, counted with the index
    uint32_t first_page;
    uint32_t refs;            // strings sharing the chain; atomic
    uint32_t indexed_length;  // string length the index describes
    uint32_t pages;           // pages taken (temporary-space accounting)
};

TempPageChain *temp_chain_create(DbFileDatabase *db, uint32_t first_page);
void temp_chain_add_ref(TempPageChain *chain);
// Drops one reference; the last one frees every page and the index.
void temp_chain_release(TempPageChain *chain);
bool temp_chain_shared(const TempPageChain *chain);

// Data bytes per chain page for the current cache.
uint32_t temp_page_data_bytes();

// 1 when the connection may take another temporary page; else the
// temporary-space error is raised and the answer is 0.
int dbtemp_space_check(Connection *c);

// Builds (or rebuilds) the string's position index for the collation (none:
// bytes) and answers it.
PositionIndex *dbtemp_build_position_index(DbTempString *s, const UTCollationImplementationBase *c);

class DbTempIStream final : public IDbIStream {
public:
    // Positioned at the byte offset of the stored bytes (for a compressed
    // string, its raw compressed bytes).
    DbTempIStream(DbTempString *s, uint32_t offset, Connection *c);
    ~DbTempIStream() override;
    void Fill() override;
    bool has_position_index(const UTCollationImplementationBase *c) override;
    bool has_pinned_page() override { return entry_ != nullptr; }
    void unpin_page() override;
    void pin_page(const a_yield_page_record *rec) override;
    int seek_char(uint32_t position, const UTCollationImplementationBase *c) override;
    uint8_t *release_for_yield(a_yield_page_record *rec) override;
    void reacquire_after_yield(const a_yield_page_record *rec, uint8_t *saved_end) override;

private:
    DbTempString *temp() const { return static_cast<DbTempString *>(string); }
    void end_stream();
    void set_inline(uint32_t at);
    // Latches the page (read) and makes its data from the page's first byte
    // (string offset `offset`) the window, at `at`.
    bool take_page(uint32_t page, uint32_t offset, uint32_t at);
    int seek_byte(uint32_t at);
    void drop_page();

    uint32_t stored_ = 0;  // stored length
    uint32_t offset_ = 0;  // string offset of the window's first page byte (0 inline)
    CacheInfo *entry_ = nullptr;
};

class DbTempOStream final : public IDbOStream {
public:
    DbTempOStream(DbTempString *s, Connection *c);
    ~DbTempOStream() override;
    void Drain() override;
    void SetError() override;
    uint8_t *release_for_yield(a_yield_page_record *rec) override;
    void reacquire_after_yield(const a_yield_page_record *rec, uint8_t *saved_end) override;

private:
    DbTempString *temp() const { return static_cast<DbTempString *>(string); }
    uint32_t position() const { return end_offset_ - uint32_t(end_ptr_ - cur_); }
    void fail();
    bool latch_for_write(uint32_t page);
    DbFileDatabase *database() const;

    uint32_t end_offset_ = 0;  // string offset of the window's end
    uint32_t final_ = 0;       // the length when the stream failed
    uint8_t *saved_image_ = nullptr;
    CacheInfo *entry_ = nullptr;
};

static_assert(sizeof(void *) != 4 || sizeof(DbTempIStream) <= DBSTR_STREAM_BYTES, "stream fits its piece");
static_assert(sizeof(void *) != 4 || sizeof(DbTempOStream) <= DBSTR_STREAM_BYTES, "stream fits its piece");
