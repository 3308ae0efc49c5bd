// Merging a nearly empty B-link page with its right sibling, level by level
// up the search path that reached it.
//
// Latches: the page (exclusive, held by the caller), its right sibling
// (exclusive, left to right), then the parent without waiting and only when
// its change counter is the one the descent saw; anything else gives the
// merge up, and the page stays under-filled until a later delete or the
// cleaner tries again. The right sibling is freed only once the parent (when
// it knew it) routes its keys to the merged page: a descent, which latches a
// child before letting its parent go, can never reach a freed page through
// an unchanged parent, and every position remembered on the freed page fails
// its re-latch (the page leaves the cache with a new counter).
#include <string.h>

#include "engine/catalog/table_def.h"
#include "engine/store/database_file.h"
#include "engine/store/page_cache.h"
#include "engine/table/blink.h"
#include "engine/table/blink_delete.h"

CacheInfo *BLink::relatch(uint32_t index, uint64_t counter, bool no_wait) {
    CacheInfo *e = cache_get_page(page_id(index), db_->database_number, 0, no_wait ? 1 : 0, 0);
    if (e == nullptr) return nullptr;
    if (e->change_counter != counter || page_number_index(e->page) != index) {
        release(e);
        return nullptr;
    }
    return e;
}

void BLink::merge_up(a_blink_path &path, unsigned level) {
    for (unsigned lv = level; lv > 0; lv--) {
        a_blink_position &pos = path.at[lv];
        CacheInfo *l = pos.entry;
        if (l == nullptr) break;
        uint8_t *li = l->image;
        if (fill_percent(li) > 4) break;
        const uint32_t r_page = blink_right(li);
        if (r_page == 0) break;
        CacheInfo *r = latch(r_page, false);
        const uint8_t *ri = r->image;
        const bool leaf = blink_is_leaf(li);
        const unsigned low_size = blink_entry_size(blink_entries(ri), leaf);
        if (blink_level(ri) != blink_level(li) || blink_count(ri) == 0 ||
            unsigned(blink_limit(li) - blink_used(li)) + low_size < blink_used(ri)) {
            release(r);
            break;
        }
        a_blink_position &up = path.at[lv - 1];
        CacheInfo *pe = up.entry != nullptr ? up.entry : relatch(up.page, up.counter, true);
        if (pe == nullptr) {
            release(r);
            break;
        }
        up.entry = pe;
        // The parent's entry for this page, and whether the next one routes
        // to the sibling (else the sibling's split is still pending and the
        // parent does not know it).
        uint8_t *pi = pe->image;
        const uint32_t l_page = page_number_index(l->page);
        int mine = -1;
        uint16_t mine_offset = 0;
        bool knows_right = false, mine_last = false;
        {
            BLinkEntryWalk w(pi);
            while (w.next()) {
                if (mine >= 0) {
                    knows_right = w.child() == r_page;
                    break;
                }
                // A page's low key routes nowhere: its left neighbour lists
                // the child.
                if (w.ordinal() == 0 && !(pi[BLINK_OFF_BITS] & BLINK_LEFTMOST)) continue;
                if (w.child() == l_page) {
                    mine = w.ordinal();
                    mine_offset = w.offset();
                    mine_last = mine + 1 == blink_count(pi);
                }
            }
        }
        if (mine < 0 || mine_last) {
            release(r);
            break;
        }

        const a_blink_clustering before_l{page_get16(li, BLINK_OFF_SEQ), page_get16(li, BLINK_OFF_RAND),
                                          page_get16(li, BLINK_OFF_DISTANCE)};
        const a_blink_clustering before_r{page_get16(ri, BLINK_OFF_SEQ), page_get16(ri, BLINK_OFF_RAND),
                                          page_get16(ri, BLINK_OFF_DISTANCE)};
        const uint16_t old_count = blink_count(li);
        uint16_t last_offset = 0;
        uint8_t last_flags = 0;
        {
            BLinkEntryWalk w(li);
            while (w.next()) {
                last_offset = w.offset();
                last_flags = w.flags();
            }
        }
        note_change(l);
        if (!blink_append_page(li, ri)) {
            release(r);
            break;
        }
        if (knows_right) {
            // The next entry (with the sibling's high key) now covers the
            // merged page; this page's entry goes.
            note_change(pe);
            uint8_t *next = blink_entries(pi) + mine_offset + blink_entry_size(blink_entries(pi) + mine_offset, false);
            page_put32(next, 3u + next[2], l_page);
            blink_remove_at(pi, uint16_t(mine), mine_offset);
        }
        // The old high key of a leaf, when no row stands behind it, is no
        // longer needed in the middle of the page.
        if (leaf && !(last_flags & BLINK_ENTRY_DATA) && old_count < blink_count(li))
            blink_remove_at(li, uint16_t(old_count - 1), last_offset);
        page_put32(li, BLINK_OFF_RIGHT, blink_right(ri));
        if (ri[BLINK_OFF_BITS] & BLINK_SPLIT_PENDING) li[BLINK_OFF_BITS] |= BLINK_SPLIT_PENDING;
        if (leaf) {
            const a_blink_clustering c = blink_count_clustering(li);
            page_put16(li, BLINK_OFF_SEQ, uint16_t(c.seq));
            page_put16(li, BLINK_OFF_RAND, uint16_t(c.rand));
            page_put16(li, BLINK_OFF_DISTANCE, uint16_t(c.distance));
            add_clustering(c.seq - before_l.seq - before_r.seq, c.rand - before_l.rand - before_r.rand,
                           c.distance - before_l.distance - before_r.distance);
        }
        free_index_page(r);
        merges++;
        release(l);
        pos.entry = nullptr;
        up.counter = pe->change_counter;
        if (!knows_right) break;
    }
    release_path(path);
}
