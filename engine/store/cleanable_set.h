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
struct CleanableOps {
    // Table storage's cleaner of a table (usage 4) or index (5) page of the
    // owning table; the entry is latched shared and released by the pass.
    void (*clean_page)(void *user, CacheInfo *entry, uint8_t usage, uint32_t owner) = nullptr;
    bool (*requests_waiting)(void *user) = nullptr;
    bool (*older_than_oldest)(void *user, CacheInfo *entry) = nullptr;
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

    std::atomic<uint32_t> added{0};    // "CleanablePagesAdded"
    std::atomic<uint32_t> cleaned{0};  // "CleanablePagesCleaned"
    std::atomic<bool> changed{false};  // since the set was last saved
    uint32_t position = 0;             // the page after which the next pass resumes

private:
    void clean_one(uint32_t page_number);
    DbFileDatabase *db_;
    uint32_t dbspace_;
    CleanableOps ops_;
    PageBitMap *set_;
};
