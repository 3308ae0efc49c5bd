// Lock-mode conflicts and combination over the generated rule table.
#include "engine/txn/lock_modes.h"

namespace {
// LOCK_INDEX_ALL meets every field, while LOCK_INDEX_NONE is an ordinary value here: 3 meets 3 and
// 0x1fff, but not 0x1ffe.
bool index_fields_meet(uint32_t a, uint32_t b) {
    uint32_t fa = a & LOCK_INDEX_FIELD, fb = b & LOCK_INDEX_FIELD;
    return fa == fb || fa == LOCK_INDEX_ALL || fb == LOCK_INDEX_ALL;
}

// One-sided: x must carry the rule's own bit and y one of its opposing bits, so callers test both
// orders.
bool rule_holds(const LockConflictRule &r, uint32_t x, uint32_t y) {
    if (!(x & r.one) || !(y & r.other_any)) return false;
    return !r.by_index || index_fields_meet(x, y);
}
}  // namespace

bool lock_modes_conflict(uint32_t a, uint32_t b) {
    for (const LockConflictRule &r : kLockConflictRules)
        if (rule_holds(r, a, b) || rule_holds(r, b, a)) return true;
    return false;
}

uint32_t lock_modes_combine(uint32_t a, uint32_t b) {
    uint32_t m = a | b;
    // Or-ing two different index numbers would name a third index: 3 | 5 is 7. Widening to every
    // index keeps both covered.
    if ((a & LOCK_POSITION) && (b & LOCK_POSITION) && (a & LOCK_INDEX_FIELD) != (b & LOCK_INDEX_FIELD))
        m |= LOCK_INDEX_ALL;
    return m;
}

bool lock_mode_covers(uint32_t held, uint32_t wanted) {
    uint32_t bits = ~LOCK_INDEX_FIELD;
    if ((held & wanted & bits) != (wanted & bits)) return false;
    if (!(wanted & LOCK_POSITION)) return true;
    uint32_t fh = held & LOCK_INDEX_FIELD, fw = wanted & LOCK_INDEX_FIELD;
    // A lock held on one index never covers a request for every index; the reverse holds.
    return fh == fw || fh == LOCK_INDEX_ALL;
}
