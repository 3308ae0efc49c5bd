// The page sets of a rollback log (undo_log.h): while the store works for
// a tracked operation of the connection (a table's pages allocated or freed
// in bulk), it reports each page to the connection's log, which keeps three
// bitmaps per dbspace (FileBitmaps): the pages allocated, and the pages
// freed in two deferred sets. A rollback frees the allocated pages again;
// a commit hands the first deferred set to the file (each page given up by
// the file's own rule: at once, or after the next checkpoint when its
// checkpoint image is still needed) and the second to free at the next
// checkpoint. Either walk then frees the sets.
//
// One connection at a time owns the tracking of a database (the database
// keeps its number); ending the tracking is a no-op for any other. The task
// that began the tracking carries the table in its page-store word, so the
// files know which of their allocations and frees are tracked
// (engine/store/page_tracking.h); the pages go to the rollback log of the
// connection that task works for (the owner's, found by its number, for a
// task that works for none).
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/store/db_page.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_tracking.h"
#include "engine/txn/file_bitmaps.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_services.h"

namespace {
constexpr uint32_t kDbspaces = 16;

bool track_in(UndoLog *log, const uint32_t *pages, uint32_t n, bool freed) {
    if (!log) return false;
    return freed ? log->TrackFreedPage(pages[0], true) : log->TrackAllocatedPages(pages, n);
}

// The database's page_tracker hook (installed by BeginPageTracking).
bool track_pages(DbFileDatabase *file_db, const uint32_t *pages, uint32_t n, bool freed) {
    Database *db = static_cast<Database *>(file_db);
    WorkerContext *w = wrk_current();
    if (w && w->connection) {
        Connection *c = w->connection;
        return c->database == db && track_in(c->undo_log, pages, n, freed);
    }
    const uint32_t owner = db->logs.page_tracking_owner;
    Connection *c = owner ? conn_find_slot_locked(uint16_t(owner)) : nullptr;
    if (!c) return false;
    const bool taken = c->database == db && track_in(c->undo_log, pages, n, freed);
    conn_slot_unlock(c);
    return taken;
}

}  // namespace

FileBitmaps *UndoLog::SetsOf(uint16_t dbspace) {
    if (dbspace >= kDbspaces || !page_set_database_) return nullptr;
    if (!page_sets_) page_sets_ = new FileBitmaps *[kDbspaces]();
    FileBitmaps *&sets = page_sets_[dbspace];
    if (!sets) {
        sets = new FileBitmaps;
        file_bitmaps_init(sets, page_set_database_, dbspace);
    }
    return sets;
}

void UndoLog::CreatePageSets(Database *db, uint16_t dbspace) {
    if (db) page_set_database_ = db;
    SetsOf(dbspace);
}

const FileBitmaps *UndoLog::page_set(uint16_t dbspace) const {
    return page_sets_ && dbspace < kDbspaces ? page_sets_[dbspace] : nullptr;
}

void UndoLog::FreePageSets() {
    if (!page_sets_) return;
    for (uint32_t d = 0; d < kDbspaces; ++d) {
        if (!page_sets_[d]) continue;
        file_bitmaps_free(page_sets_[d]);
        delete page_sets_[d];
    }
    delete[] page_sets_;
    page_sets_ = nullptr;
}

void UndoLog::BeginPageTracking(Database *db, uint32_t table_id, uint16_t dbspace) {
    if (!db) return;
    db->logs.page_tracking_owner = connection_;
    db->logs.page_tracking_table = table_id;
    CreatePageSets(db, dbspace);
    db->page_tracker = track_pages;
    wrk_store_set_word(page_tracking_word(table_id));
}

void UndoLog::EndPageTracking() {
    Database *db = page_set_database_;
    if (!db || db->logs.page_tracking_owner != connection_) return;
    db->logs.page_tracking_owner = 0;
    db->logs.page_tracking_table = 0;
    wrk_store_set_word(0);
}

bool UndoLog::TrackFreedPage(uint32_t page_id, bool first_set) {
    FileBitmaps *sets = SetsOf(uint16_t(page_number_dbspace(page_id)));
    a_page_bit_map *set = sets ? sets->maps[first_set ? 1 : 2] : nullptr;
    if (!set) return false;
    set->Set(page_id);
    return true;
}

bool UndoLog::TrackAllocatedPages(const uint32_t *page_ids, uint32_t count) {
    if (count == 0) return true;
    FileBitmaps *sets = SetsOf(uint16_t(page_number_dbspace(page_ids[0])));
    if (!sets || !sets->maps[0]) return false;
    for (uint32_t i = 0; i < count; ++i) sets->maps[0]->Set(page_ids[i]);
    return true;
}

void UndoLog::FreeAllocatedPagesAgain() {
    EndPageTracking();
    if (page_sets_)
        for (uint32_t d = 0; d < kDbspaces; ++d)
            if (page_sets_[d]) file_bitmaps_apply(page_sets_[d]);
    FreePageSets();
}

void UndoLog::HandOverPageSets() {
    // The tracking ends first: the pages handed back are given up for good.
    EndPageTracking();
    if (page_sets_)
        for (uint32_t d = 0; d < kDbspaces; ++d)
            if (page_sets_[d]) file_bitmaps_hand_over(page_sets_[d]);
    FreePageSets();
}
