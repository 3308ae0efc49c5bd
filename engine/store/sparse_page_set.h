// Sparse page sets: the pages of one file changed since the last checkpoint
// (and a backup's pages per dbspace). A set covers page indexes below its
// limit (the file's checkpoint page count when it was sized) in 64-byte
// chunks of 512 bits, made on first use; chunk pointers sit in blocks of 100
// whose 101st word links the next block. Tests read without a lock (chunk
// pointers and bits are read atomically); adding takes the owner's lock
// only to make a chunk or set a bit, looking again after taking it so that
// two adders share one chunk. The set never shrinks until cleared.
#pragma once

#include <stdint.h>

#include <mutex>

#include "engine/store/db_page.h"

enum : uint32_t {
    PAGESET_CHUNK_BYTES = 64,
    PAGESET_CHUNK_BITS = 512,
    PAGESET_BLOCK_SLOTS = 100,
};

struct SparsePageSet {
    SparsePageSet() = default;
    SparsePageSet(const SparsePageSet &) = delete;
    SparsePageSet &operator=(const SparsePageSet &) = delete;
    ~SparsePageSet();

    uint32_t first_page = 0;       // the file's first page number (dbspace << 28)
    std::mutex *lock = nullptr;    // the database's page-set lock
    void **first_block = nullptr;  // 100 chunk pointers and the next block's address
    uint32_t limit = 0;            // page indexes at or beyond it are not in the set
};

// Sets the limit and allocates limit / 512 + 1 empty chunk slots (the set is
// emptied first).
void pageset_size(SparsePageSet *set, uint32_t limit);
// The page's bit; false at or beyond the limit or in a missing chunk.
bool pageset_test(const SparsePageSet *set, a_page_number page);
// Below the limit and not in the set: the page existed at the last
// checkpoint and has not been changed since.
bool pageset_is_new(const SparsePageSet *set, a_page_number page);
// True when the set has no blocks at all, when the page is at or beyond
// the limit, or when its bit is set.
bool pageset_covers(const SparsePageSet *set, a_page_number page);
// Adds the page (indexes at or beyond the limit are ignored).
void pageset_add(SparsePageSet *set, a_page_number page);
// Frees every chunk and block; limit 0.
void pageset_clear(SparsePageSet *set);
// Moves blocks and limit from source to target (target emptied first) and
// leaves source empty.
void pageset_move(SparsePageSet *target, SparsePageSet *source);
// Pages in the set (for tests and reports).
uint32_t pageset_count(const SparsePageSet *set);
