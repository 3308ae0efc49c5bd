// The placement hint of a clustered index: where a new row of a key should
// go so that rows of neighbouring keys share pages. The tree answers the
// row id of the entry next to where the key would go; the row store then
// tries that row's page first.
#include <string.h>

#include "engine/catalog/table_def.h"
#include "engine/table/blink.h"
#include "engine/store/page_cache.h"
#include "engine/table/blink_page.h"

namespace {

// An entry that stands for a row of the table: a data entry (live, or
// marked and still on its page) whose row id is not a pseudo row of a
// placeholder.
bool names_table_row(uint8_t flags, const a_row_id &row) {
    return (flags & BLINK_ENTRY_DATA) && row.slot < BLINK_PSEUDO_SLOT_FIRST;
}

}  // namespace

bool BLink::PlacementHint(const an_index_key &key, uint32_t page_count, a_row_id *row) {
    // A table without pages has no row a hint could name.
    if (page_count == 0 || key.length == 0) return false;
    if (Open() != BLINK_ST_OK) return false;
    a_blink_path path;
    descend(path, key, false);
    a_blink_position &leaf = path.leaf();
    CacheInfo *e = leaf.entry;
    const uint16_t at = leaf.hit.ordinal;
    // The entry of equal columns at the position is the best neighbour;
    // else the last row entry before the position; else the first one
    // after it, on this leaf or the next one (a leaf has no left link).
    bool have_before = false, found = false;
    a_row_id before{0, 0, ROW_NO_SLOT};
    unsigned leaves = 0;
    for (;;) {
        BLinkEntryWalk w(e->image);
        while (w.next()) {
            const a_blink_key &k = w.key();
            if (!(w.flags() & BLINK_ENTRY_DATA)) continue;
            a_row_id r;
            key_row_id(k.bytes, k.length, &r);
            if (!names_table_row(w.flags(), r)) continue;
            if (leaves > 0 || w.ordinal() >= at) {
                const bool equal_here = leaves == 0 && w.ordinal() == at && (leaf.hit.state & KEY_POS_COLUMNS_EQUAL);
                *row = have_before && !equal_here ? before : r;
                found = true;
                break;
            }
            before = r;
            have_before = true;
        }
        if (found) break;
        if (have_before) {
            *row = before;
            found = true;
            break;
        }
        // Nothing on this leaf: the next one decides (one step only, the
        // hint is worth no longer walk).
        const uint32_t right = blink_right(e->image);
        if (right == 0 || ++leaves > 1) break;
        CacheInfo *next = latch(right, true);
        release(e);
        e = next;
        leaf.entry = e;
    }
    release(e);
    leaf.entry = nullptr;
    release_path(path);
    return found;
}
