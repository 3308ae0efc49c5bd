/*
 * Counts, for one work table, how many of its rows name each shared long value. One reference on
 * the value's entry is held per recorded count: adding takes one, releasing gives back what the
 * count loses, and destruction gives back the rest. Lookups build a probe with the key and the
 * entry's address, and the hash index finds its equal.
 */
#include "engine/table/blob_ref_index.h"

#include <string.h>

#include <vector>

#include "engine/store/db_page.h"
#include "engine/table/blob_entry.h"
#include "engine/table/blob_release.h"
#include "engine/table/blob_table.h"

namespace {
// The address begins at byte 6, after the key, and may be unaligned, so it is copied out instead
// of read through a cast pointer.
a_blob_entry *entry_of(const uint8_t *entry) {
    a_blob_entry *e;
    memcpy(&e, entry + 6, sizeof e);
    return e;
}
uint32_t count_of(const uint8_t *entry) { return page_get32(entry, 6 + uint32_t(sizeof(void *))); }
void set_count(uint8_t *entry, uint32_t n) { page_put32(entry, 6 + uint32_t(sizeof(void *)), n); }
}  // namespace

BlobRefIndex::BlobRefIndex(DbFileDatabase *db, a_blob_store *store)
    : a_blobref_pages(db), HashIndex(&ref_pages, BLOBREF_ENTRY_SIZE, true), store_(store) {}

BlobRefIndex::~BlobRefIndex() {
    // Every recorded reference goes back to its entry before the pages go.
    std::vector<std::pair<a_blob_entry *, uint32_t>> held;
    {
        HashPos pos(this);
        while (pos.NextInOrder()) {
            const uint8_t *entry = pos.Entry();
            if (count_of(entry)) held.emplace_back(entry_of(entry), count_of(entry));
        }
    }
    for (auto &h : held) blob_entry_release(store_, h.first, h.second);
}

// Dbspace 1, page index 0x2345678 and slot 3 give c = 0x12345678 and the 48-bit value
// 0x005603781234, which hash_key_from48 then turns into the key.
uint64_t BlobRefIndex::KeyOf(const a_blob_entry *e) {
    const uint32_t c = row_page_id(e->rid);
    const uint32_t s = e->rid.slot;
    const uint8_t b[6] = {uint8_t(s >> 8),  uint8_t(c >> 8),  uint8_t(s & 0xFF),
                          uint8_t(c & 0xFF), uint8_t(c >> 24), uint8_t(c >> 16)};
    uint64_t k = 0;
    for (uint8_t x : b) k = k << 8 | x;
    return hash_key_from48(k);
}

// Orders by row id, read through the stored addresses, so a recorded value's entry must stay alive
// as long as its record does.
int BlobRefIndex::Compare(const uint8_t *a, const uint8_t *b) {
    const a_blob_entry *ea = entry_of(a), *eb = entry_of(b);
    const uint32_t pa = row_page_id(ea->rid), pb = row_page_id(eb->rid);
    if (pa != pb) return pa > pb ? 1 : -1;
    if (ea->rid.slot != eb->rid.slot) return ea->rid.slot > eb->rid.slot ? 1 : -1;
    return 0;
}

void BlobRefIndex::make_entry(uint8_t *out, a_blob_entry *e, uint32_t count) {
    memset(out, 0, BLOBREF_ENTRY_SIZE);
    SetEntryKey(out, KeyOf(e));
    memcpy(out + 6, &e, sizeof e);
    set_count(out, count);
}

void BlobRefIndex::Add(a_blob_entry *e) {
    uint8_t entry[BLOBREF_ENTRY_SIZE];
    make_entry(entry, e, 1);
    // The index's reference on the entry, under the entry's bucket lock.
    tsk_lock(&e->bucket->lock);
    e->references++;
    tsk_unlock(&e->bucket->lock);
    HashPos pos(this);
    if (pos.FindEntry(entry)) {
        uint8_t *at = pos.Entry();
        set_count(at, count_of(at) + 1);
        pos.NoteChange();
        return;
    }
    pos.Insert(entry);
}

uint32_t BlobRefIndex::CountOf(a_blob_entry *e) {
    uint8_t entry[BLOBREF_ENTRY_SIZE];
    make_entry(entry, e, 0);
    HashPos pos(this);
    if (!pos.FindEntry(entry)) return 0;
    return count_of(pos.Entry());
}

uint32_t BlobRefIndex::Release(a_blob_entry *e, uint32_t n) {
    uint8_t entry[BLOBREF_ENTRY_SIZE];
    make_entry(entry, e, 0);
    uint32_t left = 0, dropped = 0;
    {
        HashPos pos(this);
        if (!pos.FindEntry(entry)) return 0;
        uint8_t *at = pos.Entry();
        const uint32_t c = count_of(at);
        // No more is dropped than was recorded: with a count of 3 and n = 5, three references go
        // back and the record is deleted.
        dropped = n < c ? n : c;
        left = c - dropped;
        if (left == 0) {
            pos.Delete();
        } else {
            set_count(at, left);
            pos.NoteChange();
        }
    }
    // The record is changed first and the position closed, so no record outlasts the references
    // that keep its entry alive.
    if (dropped) blob_entry_release(store_, e, dropped);
    return left;
}

bool blobref_add(a_blob_store *store, BlobTable *work_table, a_blob_entry *e) {
    BlobRefIndex **slot = work_table->RefIndexSlot();
    if (!slot) return false;
    if (!*slot) *slot = new BlobRefIndex(work_table->FileDatabase(), store);
    (*slot)->Add(e);
    return true;
}
