// Entries leaving a B-link tree: the delete with its foreign-key checks
// (marked on tables whose rows are locked, removed at once otherwise), the
// removal of an entry with the repair of prefix compression, the purge of
// marked entries one key at a time, and the page cleaner's step for one
// index page (pending splits completed, marked entries removed, merge).
//
// What may go: a live entry only through a delete of its key; a marked
// entry only when the rules say its delete is committed, and an entry
// marked while a snapshot could read the row (0x04), or a delete marker,
// only when no snapshot is left. The last entry of a page never goes: it
// stays as a boundary entry holding the page's high key.
#pragma once

#include <stdint.h>

#include "engine/table/blink.h"

// What decides that a deleted entry may go (the transaction and snapshot
// layer answers).
class BLinkPurgeRules {
public:
    virtual ~BLinkPurgeRules() = default;
    // A snapshot may still read rows deleted so far.
    virtual bool SnapshotsActive() = 0;
    // The delete of the row is committed: no rollback will want its entry
    // back and no writer waits for it.
    virtual bool DeleteCommitted(const a_row_id &row) = 0;
};

// Removes the entry at (ordinal, offset) of a page that is not its last:
// the following entry takes over the key bytes it shared with the removed
// one, the gap closes, the change count moves, the hints go and the fill
// class is set again.
void blink_remove_at(uint8_t *image, uint16_t ordinal, uint16_t offset);
// Appends the entries of right after its first (its low key) to left,
// which has room for them; the first one appended is compressed against
// left's last key. Answers false (nothing changed) when they do not fit.
bool blink_append_page(uint8_t *left, const uint8_t *right);
// One step between the row pages of successive data entries added to
// (sign 1) or taken from (-1) clustering counts: nothing for the same page,
// an adjacent step for the next one, else a jump of its class.
void blink_count_step(a_blink_clustering &c, uint32_t from, uint32_t to, int sign);
// The clustering fields of a leaf recounted; the index totals take the
// difference.
void blink_recount_clustering(a_physical_index *index, uint8_t *image);

// The page cleaner's step for one latched index page of a table its caller
// has locked: finds the table's index that owns the page, completes the
// splits its parent still lacks, removes the data entries whose committed
// delete marked them, and merges a nearly empty leaf. Answers the page
// still latched, or null when it was let go.
CacheInfo *blink_page_cleanup(TableDef *table, CacheInfo *page, BLinkPurgeRules &rules);
