// The shared long values of an engine work table. Rows copied into a work
// table may name the long values of the tables they came from without
// raising the values' stored counts; instead the work table's BlobRefIndex
// (a paged hash index, one entry per value) counts how many of its rows
// name each value and holds that many references on the value's entry, so
// the value stays readable as long as the work table uses it.
//
// Entry (14 bytes on the 32-bit target): a 6-byte key from the value's
// first-data-segment row id (c = dbspace << 28 | page index, s = slot:
// s >> 8, c bits 8-15, s & 0xFF, c bits 0-7, c bits 24-31, c bits 16-23),
// the entry's address, a u32 count.
#pragma once

#include <stdint.h>

#include "engine/txn/hash_index.h"

class BlobTable;
class a_blob_store;
struct a_blob_entry;

// The index's pages, made before the index that uses them.
struct a_blobref_pages {
    explicit a_blobref_pages(DbFileDatabase *db) : ref_pages(db) {}
    TempFileHashPages ref_pages;
};

class BlobRefIndex : private a_blobref_pages, public HashIndex {
public:
    BlobRefIndex(DbFileDatabase *db, a_blob_store *store);
    // Gives back every reference the index holds.
    ~BlobRefIndex() override;
    int Compare(const uint8_t *a, const uint8_t *b) override;
    // Drops n recorded references of the value; answers the count left.
    uint32_t Release(a_blob_entry *e, uint32_t n);
    // The count recorded for the value (0 when none).
    uint32_t CountOf(a_blob_entry *e);
    void Add(a_blob_entry *e);
    a_blob_store *store() const { return store_; }

    static uint64_t KeyOf(const a_blob_entry *e);

private:
    void make_entry(uint8_t *out, a_blob_entry *e, uint32_t count);
    a_blob_store *store_;
};

enum : uint16_t { BLOBREF_ENTRY_SIZE = 10 + sizeof(void *) };

// Records one more reference of a work table's row to the value of e (the
// index made on first use and kept by the table). False when the table
// keeps no index.
bool blobref_add(a_blob_store *store, BlobTable *work_table, a_blob_entry *e);
