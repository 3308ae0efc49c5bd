// Page tracking of the current task (page_tracking.h).
#include "engine/store/page_tracking.h"

#include "engine/store/database_file.h"
#include "engine/txn/worker_services.h"

namespace {
// Its word would wrap to 0, the value for nothing tracked, so this id can't name a tracked table.
constexpr uint32_t kNoOwner = 0xFFFFFFFFu;
}  // namespace

bool page_tracking_on(DbFileDatabase *db, uint32_t dbspace, uint32_t owner) {
    if (!db || !db->page_tracker || owner == kNoOwner || dbspace == DBFILE_DBSPACE_TEMP) return false;
    const uint32_t word = wrk_store_word();
    return word != 0 && word == page_tracking_word(owner);
}

bool page_tracking_report(DbFileDatabase *db, uint32_t dbspace, uint32_t owner, const uint32_t *pages, uint32_t n,
                          bool freed) {
    // An empty list never reaches the hook; page_tracking_on also guarantees that db and its
    // page_tracker are non-null for the call below.
    if (n == 0 || !page_tracking_on(db, dbspace, owner)) return false;
    return db->page_tracker(db, pages, n, freed);
}
