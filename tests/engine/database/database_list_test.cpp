// The database list: numbers are slots, lookups by slot, name and file hand
// out references, and a database is freed only once it has left the list
// and the last reference is dropped, while threads take and drop slot
// references all the time. Counters saturate; the version sequence is the
// modification counter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/database.h"
#include "engine/server/server_object.h"

namespace {

// Counts destructor runs of CountedDatabase across all threads. It is shared by the whole process,
// so each test that reads it first sets it to 0.
std::atomic<int> g_freed{0};

// Makes the moment of freeing visible. Code that knows only a Database pointer still ends up in
// this destructor, because it overrides a virtual one, so a Release made anywhere that drops the
// last reference raises g_freed by one.
class CountedDatabase : public Database {
public:
    using Database::Database;
    ~CountedDatabase() override { g_freed.fetch_add(1); }
};

// A new database starts with one reference, which AddDatabase passes to the list. Each successful
// lookup adds another that the caller must drop, so the count reads 2 while got is held and 1
// after its Release.
TEST(DatabaseList, NumbersAreSlotsAndLookupsHandOutReferences) {
    Server *server = srv_current();
    ASSERT_NE(server, nullptr);
    Database *a = new Database("alpha", "/nonexistent/dir/alpha.odb");
    Database *b = new Database("Beta", "relative-beta.odb");
    ASSERT_TRUE(server->AddDatabase(a));
    ASSERT_TRUE(server->AddDatabase(b));
    EXPECT_NE(a->Number(), b->Number());
    a->SetState(DB_STATE_RUNNING);
    b->SetState(DB_STATE_RUNNING);

    Database *got = dblist_get(a->Number());
    EXPECT_EQ(got, a);
    EXPECT_EQ(a->references(), 2);
    got->Release();
    EXPECT_EQ(a->references(), 1);
    // A number with no database behind it gives null, and so there is nothing to release.
    EXPECT_EQ(dblist_get(200), nullptr);
    EXPECT_EQ(dblist_get(999), nullptr);

    // Names match without regard to case: the database was created as "Beta".
    Database *named = dblist_find("BETA");
    EXPECT_EQ(named, b);
    named->Release();
    EXPECT_EQ(dblist_find("gamma"), nullptr);
    Database *by_file = dblist_find_by_file("/nonexistent/dir/alpha.odb");
    EXPECT_EQ(by_file, a);
    by_file->Release();
    EXPECT_EQ(dblist_find_by_file("/nonexistent/dir/other.odb"), nullptr);

    Database *first = dblist_default();
    // With no default chosen, the lowest number wins. The test compares the two numbers instead of
    // assuming which slot each database was given.
    EXPECT_EQ(first, a->Number() < b->Number() ? a : b);
    first->Release();
    server->default_database = b->Number();
    Database *chosen = dblist_default();
    EXPECT_EQ(chosen, b);
    chosen->Release();
    // The server object outlives this test, so the setting is put back for whatever runs next.
    server->default_database = SRV_DEFAULT_FIRST;

    int seen = 0;
    // Null starts the walk and a null result ends it.
    for (Database *d = dblist_next(nullptr); d; d = dblist_next(d)) ++seen;
    EXPECT_EQ(seen, 2);

    // A database being dropped is no longer handed out.
    b->SetState(DB_STATE_DROPPING);
    // The state alone hides the database from lookups by slot and by name; it still has to be
    // removed from the list below.
    EXPECT_EQ(dblist_get(b->Number()), nullptr);
    EXPECT_EQ(dblist_find("Beta"), nullptr);
    // Removal also drops the list's reference, so neither a nor b gets a Release of its own here.
    server->RemoveDatabase(a);
    server->RemoveDatabase(b);
    EXPECT_EQ(server->DatabaseCount(), 0u);
}

TEST(DatabaseList, ADatabaseIsNotFreedWhileASlotReferenceIsHeld) {
    Server *server = srv_current();
    g_freed.store(0);
    Database *db = new CountedDatabase("slotdb", "slot.odb");
    ASSERT_TRUE(server->AddDatabase(db));
    db->SetState(DB_STATE_RUNNING);
    // Copied out up front so that the readers look the database up by number and never go through
    // the raw db pointer, which carries no reference of theirs.
    const uint32_t slot = db->Number();

    std::atomic<bool> stop{false};
    std::atomic<int> seen_freed{0};
    std::atomic<long> gets{0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 4; ++k)
        readers.emplace_back([&] {
            while (!stop.load()) {
                Database *d = dblist_get(slot);
                // After the removal every lookup gives null, and the readers keep spinning here
                // until stop is set.
                if (!d) continue;
                // While the reference is held the object stays.
                if (g_freed.load() != 0) seen_freed.fetch_add(1);
                // Reads the object's own memory through the reference, which is valid only if the
                // database has not been freed yet. Failures are added up here and checked once the
                // threads are joined.
                if (std::string(d->Name()) != "slotdb") seen_freed.fetch_add(1);
                gets.fetch_add(1);
                d->Release();
            }
        });
    while (gets.load() < 2000) usleep(1000);

    // One holder keeps its reference across the removal.
    Database *held = dblist_get(slot);
    ASSERT_EQ(held, db);
    server->RemoveDatabase(db);
    EXPECT_EQ(dblist_get(slot), nullptr);
    // Gives the readers time to drop references they took before the removal. After that, held
    // alone should be keeping the object alive.
    usleep(20000);
    EXPECT_EQ(g_freed.load(), 0) << "freed while a reference was held";
    EXPECT_STREQ(held->Name(), "slotdb");
    stop.store(true);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(seen_freed.load(), 0);
    EXPECT_EQ(g_freed.load(), 0);
    // With the readers joined and the list's reference gone, this is the last one, so the
    // destructor runs inside this call and the count is exactly 1. Neither held nor db may be used
    // afterwards.
    held->Release();
    EXPECT_EQ(g_freed.load(), 1);
}

// Four threads each do 200 rounds of add, look up and remove, so 4 x 200 = 800 databases must be
// both accepted and freed. They all name the same file, which must not make AddDatabase refuse
// them.
TEST(DatabaseList, AddAndRemoveFromManyThreadsKeepsEverySlotConsistent) {
    Server *server = srv_current();
    g_freed.store(0);
    std::vector<std::thread> threads;
    std::atomic<int> added{0};
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            for (int i = 0; i < 200; ++i) {
                Database *d = new CountedDatabase(("db" + std::to_string(k)).c_str(), "f.odb");
                if (!server->AddDatabase(d)) {
                    // A refused database still belongs to the caller, who has to drop the first
                    // reference.
                    d->Release();
                    continue;
                }
                added.fetch_add(1);
                d->SetState(DB_STATE_RUNNING);
                // Between its add and its remove the slot belongs to d alone, so another pointer
                // here would mean two threads were given the same slot.
                Database *again = dblist_get(d->Number());
                if (again != d) ADD_FAILURE() << "slot " << d->Number() << " holds another database";
                if (again) again->Release();
                server->RemoveDatabase(d);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(added.load(), 800);
    EXPECT_EQ(g_freed.load(), 800);
    EXPECT_EQ(server->DatabaseCount(), 0u);
}

TEST(DatabaseObject, CountersSaturateAndTheVersionSequenceIsTheModificationCounter) {
    Database *db = new Database("c", "c.odb");
    db->AddToCounter(DBC_LOCKS, 5);
    // 5 - 9 would be -4, and the unsigned counter stops at 0 instead of wrapping.
    db->AddToCounter(DBC_LOCKS, -9);
    EXPECT_EQ(db->GetCounter(DBC_LOCKS), 0u);
    db->SetCounter(DBC_LOCKS, 0xFFFFFFF0u);
    // 0xFFFFFFF0 is 15 below the largest value, so adding 100 stops at 0xFFFFFFFF.
    db->AddToCounter(DBC_LOCKS, 100);
    EXPECT_EQ(db->GetCounter(DBC_LOCKS), 0xFFFFFFFFu);
    EXPECT_EQ(db->GetCounter(93), 0u);
    EXPECT_EQ(db->modification_counter.load(), 2u);
    // Starting from 2, the numbers handed out are 3, 5 and 7, in steps of two. Both callers draw
    // on the same counter, so neither repeats a number the other has used.
    EXPECT_EQ(db->NextVersionSequence(), 3u);
    EXPECT_EQ(db->NextVersionSequence(), 5u);
    EXPECT_EQ(vm_next_sequence(&db->versions), 7u) << "transactions number from the same counter";
    db->RaiseModCounter(100);
    // Raising only moves the counter up: 50 is below 100 and changes nothing.
    db->RaiseModCounter(50);
    EXPECT_EQ(db->modification_counter.load(), 100u);
    db->SetPageSize(4096, true);
    // 4096 is 2 to the power 12. The usable size is 4 bytes less, 4092, which makes the largest
    // segment 4092 - 39 = 4053, while the prefix limit comes from the full page: 4096 - 68 = 4028.
    EXPECT_EQ(db->page_size_log2, 12u);
    EXPECT_EQ(db->usable_page_size, 4092u);
    EXPECT_EQ(db->max_segment, 4092u - 39);
    EXPECT_EQ(db->string_prefix_limit, 4096u - 68);
    db->SetReadOnly(true);
    EXPECT_TRUE(db->IsReadOnly());
    EXPECT_TRUE(db->read_only) << "the store's view follows the flags word";
    db->Release();
}

}  // namespace

namespace {

TEST(DatabaseObject, PerTableCacheCountersOnlyForLocalTablesAndPurgedWhenUnused) {
    Database *db = new Database("cc", "cc.odb");
    struct Case {
        int server_type, table_type;
        // Only the first case is counted. Each of the others differs from it in a single field, so
        // each shows that this field alone is enough to rule a table out.
        bool catalog, counted;
    } cases[] = {
        {1, 1, false, true}, {2, 1, false, false}, {1, 3, false, false}, {1, 4, false, false}, {1, 1, true, false}};
    uint32_t id = 100;
    for (const Case &k : cases) {
        // The id goes up before use, giving 101 to 105, so no case can find an entry left by an
        // earlier one.
        DbCacheCounterSubject s{++id, k.server_type, k.table_type, k.catalog, nullptr};
        db_cache_counter_attach(db, &s);
        EXPECT_EQ(s.counter != nullptr, k.counted) << id;
        // The flag marks a read and counts once, whatever the page delta: 3 - 1 leaves 2 pages
        // cached and 1 read. For a table that isn't counted, these calls must not create an entry.
        db_cache_counter_add(db, id, 3, true);
        db_cache_counter_add(db, id, -1, false);
        if (k.counted) {
            EXPECT_EQ(s.counter->pages_cached.load(), 2u);
            EXPECT_EQ(s.counter->pages_read.load(), 1u);
            // A second definition of the table shares the entry.
            DbCacheCounterSubject again{id, 1, 1, false, nullptr};
            db_cache_counter_attach(db, &again);
            EXPECT_EQ(again.counter, s.counter);
            db_cache_counter_detach(db, &again);
            db_cache_counter_add(db, id, -5, false);
            EXPECT_EQ(s.counter->pages_cached.load(), 0u) << "never below 0";
            // Purging drops only entries that no definition is attached to. The first purge keeps
            // this one because s still holds it; after the detach the second removes it, and
            // s.counter must not be followed any more.
            db_purge_cached_entries(db);
            EXPECT_NE(db_cache_counter_find(db, id), nullptr) << "still held by a definition";
            db_cache_counter_detach(db, &s);
            db_purge_cached_entries(db);
            EXPECT_EQ(db_cache_counter_find(db, id), nullptr);
        } else {
            EXPECT_EQ(db_cache_counter_find(db, id), nullptr);
        }
    }
    db->Release();
}

TEST(ServerObject, RequestPeaksCountersAndNotices) {
    Server *s = srv_current();
    // The server object is shared between tests, so both figures are reset before the exact values
    // are checked.
    s->requests_active = 0;
    s->requests_peak = 0;
    srv_requests_active_add(1);
    srv_requests_active_add(1);
    srv_requests_active_add(-1);
    EXPECT_EQ(s->requests_active.load(), 1);
    EXPECT_EQ(s->requests_peak.load(), 2);
    // Rotating saves the peak of 2 as the previous one and restarts the peak from the requests
    // still active, here 1, not from 0.
    srv_requests_rotate_peak();
    EXPECT_EQ(s->requests_previous_peak.load(), 2);
    EXPECT_EQ(s->requests_peak.load(), 1);
    srv_requests_active_add(-1);

    prop_server_counter_add(102, 5);
    prop_server_counter_add(102, -10);
    EXPECT_EQ(prop_server_counter(102), 0u);
    prop_server_counter_set(152, 7);
    EXPECT_EQ(prop_server_counter(152), 7u);
    prop_server_counter_set(153, 7);  // no such counter
    EXPECT_EQ(prop_server_counter(153), 0u);
    // With statistics off an add is ignored, so 152 keeps its 7. The flag is set again afterwards.
    s->server_flags &= ~uint32_t(SRV_FLAG_COLLECT_STATISTICS);
    prop_server_counter_add(152, 1);
    EXPECT_EQ(prop_server_counter(152), 7u) << "counting is off";
    s->server_flags |= SRV_FLAG_COLLECT_STATISTICS;

    EXPECT_TRUE(srv_feature_disabled(0, false) == false);
    s->disabled_features = SRV_FEATURE_BACKUP;
    EXPECT_TRUE(srv_feature_disabled(SRV_FEATURE_BACKUP, false));
    EXPECT_FALSE(srv_feature_disabled(SRV_FEATURE_BACKUP, true)) << "an exempt connection";
    // Disabled features are separate bits, so turning off backup leaves restore available.
    EXPECT_FALSE(srv_feature_disabled(SRV_FEATURE_RESTORE, false));
    s->disabled_features = 0;

    EXPECT_TRUE(log_print_table_notice(nullptr, 1, "orders", "demo", nullptr));
    EXPECT_FALSE(log_print_table_notice(nullptr, 7, "orders", "demo", nullptr));
    EXPECT_FALSE(db_print_table_message(nullptr, 4, "orders", "a", "b"));
    s->server_flags |= SRV_FLAG_MESSAGES_SUPPRESSED;
    EXPECT_FALSE(db_print_table_message(nullptr, 5, "orders", "id", "demo"));
    // Cleared before the last call, which is expected to succeed.
    s->server_flags &= ~uint32_t(SRV_FLAG_MESSAGES_SUPPRESSED);
    EXPECT_TRUE(db_print_table_message(nullptr, 6, "v", "demo", nullptr));
}

}  // namespace
