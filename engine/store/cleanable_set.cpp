// Cleanable-page sets and their timed cleaning pass (cleanable_set.h).
#include "engine/store/cleanable_set.h"

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/fileset.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "utils/tasking/task_clock.h"

namespace {

enum : uint32_t { YIELD_CHECK_MS = 500, HIGHEST_TABLE = 0xFFEFFFFFu };

}  // namespace

CleanableSet::CleanableSet(DbFileDatabase *db, uint32_t dbspace, const CleanableOps &ops)
    : db_(db), dbspace_(dbspace), ops_(ops),
      set_(new PageBitMap(db->settings->page_size, uint16_t(dbspace), uint16_t(dbspace), false)) {}

CleanableSet::~CleanableSet() { set_->DeleteThis(); }

void CleanableSet::SetPageCleanable(uint32_t page_number, bool add, bool undo) {
    if (set_->Test(page_number) == add) return;
    changed.store(true);
    if (add) {
        set_->Set(page_number);
        added.fetch_add(1);
    } else {
        set_->Clear(page_number);
        if (undo)
            added.fetch_sub(1);
        else
            cleaned.fetch_add(1);
    }
}

bool CleanableSet::Contains(uint32_t page_number) { return set_->Test(page_number); }
uint32_t CleanableSet::Count() { return set_->CountSet(); }

void CleanableSet::clean_one(uint32_t pn) {
    // Latched shared, never waiting for a read: a page not in the cache
    // stays in the set for a later pass.
    CacheInfo *e = g_cache->FindCachedPage(pn, db_->database_number);
    if (!e) return;
    bool keep = !set_->Test(pn) || (ops_.older_than_oldest && !ops_.older_than_oldest(ops_.user, e));
    if (!keep) {
        SetPageCleanable(pn, false, false);
        uint8_t usage = page_usage(e->image);
        uint32_t owner = page_get32(e->image, 24);
        if ((usage == PAGE_USAGE_TABLE || usage == PAGE_USAGE_INDEX) && owner <= HIGHEST_TABLE && ops_.clean_page)
            ops_.clean_page(ops_.user, e, usage, owner);
    }
    cache_release_page(e);
}

bool CleanableSet::CleanPagesFor(uint64_t started_ms, uint32_t budget_ms, bool forced) {
    bool waiting = ops_.requests_waiting && ops_.requests_waiting(ops_.user);
    uint32_t n = Count();
    if (n == 0) return true;
    IDatabaseFile *file = fileset_find(db_, dbspace_);
    uint32_t pages = file ? file->page_count() : 0;
    // Fewer than 2 percent cleanable: not worth taking a worker from requests.
    if (!forced && waiting && pages && uint64_t(n) * 100 / pages < 2) return true;
    uint32_t at = forced ? 0 : position;
    uint64_t checked = tsk_clock_ms();
    bool done = true;
    for (uint32_t i = 0; i < n; ++i) {
        if (tsk_clock_diff(tsk_clock_ms(), started_ms) >= int32_t(budget_ms)) {
            done = false;
            break;
        }
        uint32_t next = set_->FindNext(at);
        if (next == 0) break;
        if (!forced && tsk_clock_diff(tsk_clock_ms(), checked) >= int32_t(YIELD_CHECK_MS)) {
            if (ops_.requests_waiting && ops_.requests_waiting(ops_.user)) {
                done = false;
                break;
            }
            checked = tsk_clock_ms();
        }
        at = next;
        clean_one(next);
    }
    if (done) at = 0;
    if (!forced) position = at;
    return done;
}
