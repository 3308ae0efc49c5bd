// Position estimates of a B-link tree (see blink_walk.h): where a key lies
// among the entries, as the fraction of entries before it, from one walk
// down with shared latches that stops one level above the leaves once the
// entry counts multiplied reach 1000.
#include "engine/table/blink_walk.h"

#include "engine/store/page_cache.h"
#include "engine/values/row.h"

double BLink::EstimateFromKey(const an_index_key &key, bool midpoint) {
    lookups++;
    tsk_rwlock_shared(&rw);
    const uint32_t r = root;
    if (r == 0 || !open_flag.load()) {
        tsk_rwlock_release(&rw);
        return 0;
    }
    CacheInfo *e = latch(r, true);
    tsk_rwlock_release(&rw);
    const unsigned levels = blink_level(e->image) + 1u;
    double c = 1, s = 0;
    bool above_leaves = false;
    for (;;) {
        a_blink_hit hit = blink_search(e->image, key, this);
        while (hit.ordinal >= blink_count(e->image) && blink_right(e->image) != 0) {
            CacheInfo *right = latch(blink_right(e->image), true);
            release(e);
            e = right;
            hit = blink_search(e->image, key, this);
        }
        const uint16_t n = blink_count(e->image);
        const uint16_t k = hit.ordinal < n ? hit.ordinal : uint16_t(n - 1);
        c *= n;
        s = s * n + k;
        const unsigned level = blink_level(e->image);
        if (level == 0) break;
        if (level == 1 && levels >= 3 && c >= BLINK_ESTIMATE_STOP) {
            above_leaves = true;
            break;
        }
        CacheInfo *child = latch(blink_entry_child(blink_entries(e->image) + hit.offset), true);
        release(e);
        e = child;
    }
    release(e);
    if (above_leaves && midpoint) {
        c *= 2;
        s = 2 * s + 1;
    }
    return c == 0 ? 0 : s / c;
}

double BLink::EstimateFromValues(const dfv_Row &values, bool midpoint) {
    if (Open() != BLINK_ST_OK) return 0;
    an_index_key key;
    key.init(ref);
    key.build_from_values(values, false);
    return EstimateFromKey(key, midpoint);
}
