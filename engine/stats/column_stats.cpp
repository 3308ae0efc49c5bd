// A column's statistics holder: its histogram loaded lazily from the
// ISYSCOLSTAT row, found for one use, written back and unloaded. The flags
// move: not consulted -> checked without a histogram (0x02) or loaded
// (0x02, 0x04, 0x08, 0x10 once used) -> unloaded by an idle pass without use
// (0x02, 0x04) -> loaded again on the next use. The pointer changes only
// under the holder's lock held exclusively; a use takes a reference under
// the shared lock, so an unloaded or dropped histogram is freed by its last
// user.
#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/request/request_error.h"
#include "engine/stats/freq_table.h"
#include "engine/stats/stats_exclusive.h"
#include "utils/tasking/rwlock.h"

namespace {

constexpr uint32_t kColstatTable = 50, kAttributeTable = 53;

bool memory_only(const IStatsColumn &c) { return c.TableKind() == 3 || c.TableKind() == 4; }

IHistogram *held(a_column_stats &s) { return static_cast<IHistogram *>(s.histogram); }

}  // namespace

bool stats_may_have_statistics(IStatsColumn &c) {
    a_column_stats &s = c.Holder();
    if (s.Flags() & STATS_RESIDENT) return true;
    return c.DomainAllowsStatistics() && !err_pending() && c.DatabaseStarted() && c.TableId() != kColstatTable &&
           c.TableId() != kAttributeTable;
}

a_catalog_cursor *stats_open_row(IStatsColumn &c, bool *found) {
    *found = false;
    a_catalog_cursor *cur = catcur_open(CATID_ISYSCOLSTAT);
    if (cur == nullptr) return nullptr;
    catcur_set_key(cur, SYSCOLSTAT_TABLE_ID, c.TableId());
    catcur_set_key(cur, SYSCOLSTAT_COLUMN_ID, c.ColumnId());
    *found = catcur_fetch_next(cur) == 1;
    return cur;
}

IHistogram *stats_make_histogram(a_catalog_cursor *cursor, IStatsColumn &c) {
    const int16_t format = catcur_get_short(cursor, SYSCOLSTAT_FORMAT_ID);
    BaseHistogram *h;
    if ((format & 7) == HIST_KIND_STRING)
        h = new StringHistogram(&c);
    else
        h = new NormalHistogram(&c);
    h->LoadFromCursor(cursor);
    return h;
}

int stats_load(IStatsColumn &c, int hint, bool lock_held) {
    if (!stats_may_have_statistics(c)) return 1;
    a_column_stats &s = c.Holder();
    const uint8_t f = s.Flags();
    if (f & STATS_RESIDENT) return (f & STATS_PRESENT) ? 1 : 0;
    if (((f & STATS_CHECKED) && !(f & STATS_PRESENT) && hint == 0) || memory_only(c))
        return (f & STATS_PRESENT) ? 1 : 0;
    // The row is read before the lock is taken (with the lock held, inside
    // the exclusive section): reading the catalog may step aside for an
    // exclusive access, and a worker stepped aside with a column's lock
    // would hold up every task waiting for that lock, and so the access.
    bool found = false;
    a_catalog_cursor *cur = stats_open_row(c, &found);
    IHistogram *read = found ? stats_make_histogram(cur, c) : nullptr;
    const bool opened = cur != nullptr;
    if (cur) catcur_free(cur);
    if (!lock_held) tsk_rwlock_exclusive(&s.lock);
    // Another task may have loaded it meanwhile: its object stays.
    if (!(s.Flags() & STATS_RESIDENT)) {
        if (read != nullptr) {
            if (s.histogram == nullptr) {
                __atomic_store_n(&s.histogram, static_cast<a_column_histogram *>(read), __ATOMIC_RELEASE);
                read = nullptr;
            }
            s.SetFlags(STATS_INSTALLED);
        } else if (opened) {
            // The row went (dropped meanwhile): no histogram to bring back.
            s.ClearFlags(STATS_PRESENT);
        }
        s.SetFlags(STATS_CHECKED);
    }
    const int present = (s.Flags() & STATS_PRESENT) ? 1 : 0;
    if (!lock_held) tsk_rwlock_release(&s.lock);
    if (read != nullptr) {
        read->Orphan();
        read->Unref();
    }
    return present;
}

void stats_lock_loaded(IStatsColumn &c) {
    a_column_stats &s = c.Holder();
    // An idle pass may unload the histogram between the load and the lock:
    // then it is read again (a few times at most: an unreadable row leaves
    // the column without one).
    for (int attempt = 0;; ++attempt) {
        stats_load(c, 0, false);
        tsk_rwlock_exclusive(&s.lock);
        const uint8_t f = s.Flags();
        const bool settled = !(f & STATS_PRESENT) || (f & STATS_RESIDENT) || !stats_may_have_statistics(c) ||
                             memory_only(c);
        if (settled || attempt == 3) return;
        tsk_rwlock_release(&s.lock);
    }
}

a_hist_use stats_resolve(IStatsColumn &c, bool lock_held) {
    a_column_stats &s = c.Holder();
    if (!(s.Flags() & STATS_RESIDENT)) {
        if (!(s.Flags() & STATS_CHECKED)) stats_load(c, 0, lock_held);
        if (!(s.Flags() & STATS_PRESENT)) return a_hist_use();
        stats_load(c, 0, lock_held);
    }
    // The pointer is read, and referenced, under the lock: a drop or an
    // eviction detaches it only under the exclusive lock.
    if (!lock_held) tsk_rwlock_shared(&s.lock);
    IHistogram *h = held(s);
    if (h) {
        h->Ref();
        s.SetFlags(STATS_USED);
    }
    if (!lock_held) tsk_rwlock_release(&s.lock);
    return a_hist_use(h);
}

double stats_density(IStatsColumn &c) {
    a_hist_use h = stats_resolve(c, false);
    if (h) return h->ValueDensity();
    return c.Holder().density;
}

namespace {

// The flush with the holder's lock held exclusively: the write (when the
// histogram changed) and the eviction (an unused one unloaded); answers
// the histogram detached, which the caller lets go after the lock.
IHistogram *flush_held(a_column_stats &s, int ctx, bool evict, bool keep_changed, bool may_write) {
    IHistogram *h = held(s);
    if (h == nullptr) return nullptr;
    const auto *b = dynamic_cast<const BaseHistogram *>(h);
    const bool changed = (s.Flags() & STATS_CHANGED) != 0 || (b && b->counts_pending());
    if (changed && !may_write) return nullptr;
    if (changed) {
        if (!keep_changed) s.ClearFlags(STATS_CHANGED);
        h->Flush(ctx, keep_changed ? 1 : 0);
    }
    if (!evict) return nullptr;
    if (s.Flags() & STATS_USED) {
        s.ClearFlags(STATS_USED);
        return nullptr;
    }
    h->ForgetCatalogRow();
    h->Orphan();
    s.ClearFlags(STATS_RESIDENT);
    __atomic_store_n(&s.histogram, static_cast<a_column_histogram *>(nullptr), __ATOMIC_RELEASE);
    return h;
}

bool needs_write(a_column_stats &s) {
    const auto *b = dynamic_cast<const BaseHistogram *>(held(s));
    return b != nullptr && ((s.Flags() & STATS_CHANGED) != 0 || b->counts_pending());
}

}  // namespace

void stats_flush(IStatsColumn &c, int ctx, bool evict, bool keep_changed) {
    a_column_stats &s = c.Holder();
    // Read without the lock only to pass over a column holding none; the
    // histogram itself is taken under the lock below.
    if (__atomic_load_n(&s.histogram, __ATOMIC_ACQUIRE) == nullptr) return;
    if (c.DatabaseReadOnly()) {
        s.ClearFlags(STATS_CHANGED);
        return;
    }
    // Without a change there is nothing to write: the eviction alone.
    tsk_rwlock_exclusive(&s.lock);
    const bool write = needs_write(s);
    IHistogram *detached = write ? nullptr : flush_held(s, ctx, evict, keep_changed, false);
    tsk_rwlock_release(&s.lock);
    if (detached) detached->Unref();
    if (!write) return;
    // The row is written inside the exclusive section, entered before the
    // lock: writing may step aside for an exclusive access otherwise, with
    // the column's lock held.
    StatsExclusiveSection exclusive;
    tsk_rwlock_exclusive(&s.lock);
    detached = flush_held(s, ctx, evict, keep_changed, true);
    tsk_rwlock_release(&s.lock);
    if (detached) detached->Unref();
}
