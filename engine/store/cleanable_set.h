// The cleanable-page set of one dbspace file: the pages table storage
// marked for a background clean (deleted rows and other leftovers), kept
// in a page bitmap, and the timed cleaning pass over them that the
// database's cleaner runs every 20 seconds (Database::Clean calls
// CleanPagesFor per file in turn). A pass takes each page of the set after
// the saved position, latched shared and without waiting for a read,
// skips (and keeps) a page that is not cached, no longer in the set or not
// older than the oldest active transaction, else takes it out of the set
// and hands a table or index page of a known table to the page cleaner.
// Nothing but the bitmap's own lock is taken; one page latch at a time.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/server/database.h"

struct CacheInfo;
struct DbFileDatabase;
class PageBitMap;

// What the pass needs of the rest of the engine. Null members: no page is
// cleaned (the pages still leave the set), no request ever waits, every
// page is older than the oldest transaction.
// Nothing of a cleanable set is saved while the process-wide no-save switch
// (a start-up switch) is on; off by default.
void cleanable_set_no_save(bool on);
bool cleanable_no_save();

struct CleanableOps {
    // Table storage's cleaner of a table (usage 4) or index (5) page of the
    // owning table; the entry comes latched shared. The answer is the entry
    // when the pass is to release it, null when the cleaner released it
    // itself (to latch the page for its change).
    CacheInfo *(*clean_page)(void *user, CacheInfo *entry, uint8_t usage, uint32_t owner) = nullptr;
    bool (*requests_waiting)(void *user) = nullptr;
    bool (*older_than_oldest)(void *user, CacheInfo *entry) = nullptr;
    // The database stops, or the running request was cancelled.
    bool (*stopping)(void *user) = nullptr;
    bool (*cancelled)(void *user) = nullptr;
    // The database's "CleanablePagesAdded" (added) or
    // "CleanablePagesCleaned" counter changes by delta.
    void (*count)(void *user, bool added, int32_t delta) = nullptr;
    void *user = nullptr;
};

class CleanableSet final : public DbFileCleaner {
public:
    CleanableSet(DbFileDatabase *db, uint32_t dbspace, const CleanableOps &ops);
    ~CleanableSet();
    CleanableSet(const CleanableSet &) = delete;
    CleanableSet &operator=(const CleanableSet &) = delete;

    // Adds or removes a page; nothing when the bit has the wanted value.
    // Removing with undo lowers the added count instead of raising the
    // cleaned one (a freed page).
    void SetPageCleanable(uint32_t page_number, bool add, bool undo);
    bool Contains(uint32_t page_number);
    uint32_t Count();
    // The timed pass: true when the set was walked to its end.
    bool CleanPagesFor(uint64_t started_ms, uint32_t budget_ms, bool forced) override;
    // The untimed pass: until the set is empty, a page is not cached, the
    // database stops, or (checked every 0.5 s) requests wait or the request
    // was cancelled; the position then steps back so the page is visited
    // again. 0 when it stopped for any of those reasons.
    int CleanPages();
    // Writes the set into its raw page chain (usage 21) whose first page
    // header byte 102 of the file names: the old chain is rewritten in
    // place, a first save makes a new one and records it. Nothing for a
    // read-only database or while the no-save switch is on (the answer is
    // then 1 or the switch). Clears the changed flag; answers the chain's
    // first page index.
    uint32_t Save();
    // Loads the saved set (if any) and counts its pages as added; false
    // when the chain could not be read.
    bool Load();
    uint32_t dbspace() const { return dbspace_; }

    std::atomic<uint32_t> added{0};    // "CleanablePagesAdded"
    std::atomic<uint32_t> cleaned{0};  // "CleanablePagesCleaned"
    std::atomic<bool> changed{false};  // since the set was last saved
    uint32_t position = 0;             // the page after which the next pass resumes

private:
    // Cleans one page of the set; false when it was not in the cache.
    bool clean_one(uint32_t page_number);
    void counted(bool added, int32_t delta);
    DbFileDatabase *db_;
    uint32_t dbspace_;
    CleanableOps ops_;
    PageBitMap *set_;
};

// The stream root of a file's saved set: dbspace << 28 | header byte 102.
uint32_t cleanable_stream_root(uint32_t dbspace, const void *header_image);
// Gives each open file other than the transaction log and the temporary
// file a cleanable set (none for a read-only database), installed in the
// database's cleaners, and loads the saved sets (cleanable_load_all).
// cleanable_save_all saves the sets that changed; cleanable_remove_all
// saves them and takes every set out of the cleaners.
void cleanable_install(Database *db, const CleanableOps &ops);
void cleanable_load_all(Database *db);
void cleanable_save_all(Database *db);
void cleanable_remove_all(Database *db);
