// Row versions: which version each reader sees after updates, inserts and
// deletes (a table of cases), how repeated changes by one transaction are
// folded, what the purge keeps, and a threaded test in which readers with
// live snapshots keep reading while a writer commits new versions and a
// purger drops old ones: no reader may ever lose the version it needs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/txn/row_versions.h"
#include "tests/support/memory_hash_pages.h"

namespace {

const RowRef kRow{0x10000005u, 7};  // dbspace 1, page 5, slot 7
const RowRef kNoRow{};

// Index pages of every store in this program (2 KiB pages: 111 entries a
// bucket, so a row with a few hundred versions spans overflow pages).
MemoryHashPages g_pages(2048);

// Copies land on pages 900, 901, ... of the version table.
std::atomic<uint32_t> g_next_copy{900};
bool copy_to_version_table(void *, RowRef, RowRef *copy) {
    *copy = RowRef{g_next_copy.fetch_add(1), 1};
    return true;
}
bool no_version_table(void *, RowRef, RowRef *) { return false; }

struct Txns {
    std::vector<Transaction *> all;
    Transaction *Make() {
        all.push_back(new Transaction);
        return all.back();
    }
    ~Txns() {
        for (Transaction *t : all) delete t;
    }
};
void commit(Transaction *t, uint64_t end) {
    t->end_sequence = end;
    t->flags |= TXN_COMMITTED | TXN_FINISHED;
}
void roll_back(Transaction *t, uint64_t end) {
    t->end_sequence = end;
    t->flags |= TXN_ROLLED_BACK | TXN_FINISHED;
}

enum Change { UPDATE, INSERT, DELETE };
enum Outcome { ACTIVE, COMMITTED_AT_20, ROLLED_BACK_AT_20 };
enum Who { WRITER, SNAPSHOT_10, SNAPSHOT_30 };
enum Sees { ROW_ITSELF, COPY, NO_ROW };

struct Case {
    Change change;
    Outcome outcome;
    Who reader;
    Sees sees;
};

TEST(RowVersions, VisibilityTable) {
    const Case cases[] = {
        {UPDATE, ACTIVE, WRITER, ROW_ITSELF},
        {UPDATE, ACTIVE, SNAPSHOT_10, COPY},
        {UPDATE, ACTIVE, SNAPSHOT_30, COPY},
        {UPDATE, COMMITTED_AT_20, SNAPSHOT_10, COPY},
        {UPDATE, COMMITTED_AT_20, SNAPSHOT_30, ROW_ITSELF},
        {UPDATE, ROLLED_BACK_AT_20, SNAPSHOT_10, ROW_ITSELF},
        {INSERT, ACTIVE, WRITER, ROW_ITSELF},
        {INSERT, ACTIVE, SNAPSHOT_10, NO_ROW},
        {INSERT, COMMITTED_AT_20, SNAPSHOT_10, NO_ROW},
        {INSERT, COMMITTED_AT_20, SNAPSHOT_30, ROW_ITSELF},
        {DELETE, ACTIVE, WRITER, NO_ROW},
        {DELETE, ACTIVE, SNAPSHOT_10, ROW_ITSELF},
        {DELETE, COMMITTED_AT_20, SNAPSHOT_10, ROW_ITSELF},
        {DELETE, COMMITTED_AT_20, SNAPSHOT_30, NO_ROW},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n++);
        Txns txns;
        a_version_store *store = rvs_create(nullptr, copy_to_version_table, nullptr, &g_pages);
        Transaction *t = txns.Make();
        RowRef copy{g_next_copy.load(), 1};
        if (c.change == UPDATE) {
            ASSERT_TRUE(rvs_record_update(store, t, kRow));
        } else if (c.change == INSERT) {
            rvs_record_insert(store, t, kRow);
        } else {
            rvs_record_delete(store, t, kRow);
        }
        EXPECT_EQ(rvs_entry_count(store), 2u);
        if (c.outcome == COMMITTED_AT_20) commit(t, 20);
        if (c.outcome == ROLLED_BACK_AT_20) roll_back(t, 20);
        RowVersionReader reader;
        if (c.reader == WRITER) reader = {t, 15};
        if (c.reader == SNAPSHOT_10) reader = {txns.Make(), 10};
        if (c.reader == SNAPSHOT_30) reader = {txns.Make(), 30};
        RowRef where = kRow;
        bool chosen = rvs_find_visible(store, reader, &where);
        if (c.sees == ROW_ITSELF) {
            EXPECT_TRUE(!chosen || where == kRow);
        } else if (c.sees == COPY) {
            EXPECT_TRUE(chosen && where == copy);
        } else {
            EXPECT_TRUE(chosen && where.IsNone());
        }
        rvs_destroy(store);
    }
}

TEST(RowVersions, RowWithoutEntriesIsReadInPlace) {
    a_version_store *store = rvs_create(nullptr, copy_to_version_table, nullptr, &g_pages);
    RowRef where = kRow;
    EXPECT_FALSE(rvs_find_visible(store, RowVersionReader{nullptr, 5}, &where));
    EXPECT_TRUE(where == kRow);
    rvs_destroy(store);
}

TEST(RowVersions, KeyInterleavesPageAndSlotBytes) {
    EXPECT_EQ(rvs_row_key(RowRef{0x44332211u, 0x6655}), 0x334411552266ull);
}

TEST(RowVersions, RepeatedChangesByOneTransactionFold) {
    Txns txns;
    a_version_store *store = rvs_create(nullptr, copy_to_version_table, nullptr, &g_pages);
    Transaction *t = txns.Make();
    ASSERT_TRUE(rvs_record_update(store, t, kRow));
    uint32_t copies = g_next_copy.load();
    ASSERT_TRUE(rvs_record_update(store, t, kRow));
    EXPECT_EQ(g_next_copy.load(), copies) << "a second update must not copy the row again";
    rvs_record_delete(store, t, kRow);
    RowVersionEntry e[4];
    ASSERT_EQ(rvs_row_entries(store, kRow, e, 4), 2u);
    EXPECT_TRUE(e[1].creator == t && e[1].location.IsNone());
    rvs_record_insert(store, t, kRow);  // the slot is used again by the same transaction
    ASSERT_EQ(rvs_row_entries(store, kRow, e, 4), 2u);
    EXPECT_TRUE(e[0].creator == nullptr && !e[0].location.IsNone());
    EXPECT_TRUE(e[1].creator == t && e[1].location == kRow);
    rvs_destroy(store);
}

TEST(RowVersions, UpdateWithoutVersionTableRecordsNothing) {
    Txns txns;
    a_version_store *store = rvs_create(nullptr, no_version_table, nullptr, &g_pages);
    EXPECT_FALSE(rvs_record_update(store, txns.Make(), kRow));
    EXPECT_EQ(rvs_entry_count(store), 0u);
    rvs_destroy(store);
}

TEST(RowVersions, PurgeKeepsWhatUnmarkedCreatorsNeed) {
    Txns txns;
    a_version_store *store = rvs_create(nullptr, copy_to_version_table, nullptr, &g_pages);
    Transaction *t1 = txns.Make(), *t2 = txns.Make();
    RowRef c1{g_next_copy.load(), 1};
    ASSERT_TRUE(rvs_record_update(store, t1, kRow));
    commit(t1, 20);
    EXPECT_EQ(rvs_purge_store(store), 0u) << "nothing is marked yet";
    RowRef c2{g_next_copy.load(), 1};
    ASSERT_TRUE(rvs_record_update(store, t2, kRow));
    RowVersionEntry e[4];
    ASSERT_EQ(rvs_row_entries(store, kRow, e, 4), 3u);
    EXPECT_TRUE(e[0].location == c1 && e[1].location == c2 && e[2].location == kRow);

    t1->flags |= TXN_MARKED;
    EXPECT_EQ(rvs_purge_store(store), 1u);
    ASSERT_EQ(rvs_row_entries(store, kRow, e, 4), 2u);
    EXPECT_TRUE(e[0].creator == nullptr && e[0].location == c2) << "t1's version becomes the base";
    EXPECT_TRUE(e[1].creator == t2);
    RowRef where = kRow;
    ASSERT_TRUE(rvs_find_visible(store, RowVersionReader{nullptr, 25}, &where));
    EXPECT_TRUE(where == c2);

    commit(t2, 40);
    t2->flags |= TXN_MARKED;
    EXPECT_EQ(rvs_purge_store(store), 2u);
    EXPECT_EQ(rvs_entry_count(store), 0u);
    where = kRow;
    EXPECT_FALSE(rvs_find_visible(store, RowVersionReader{nullptr, 50}, &where));
    rvs_destroy(store);
}

TEST(RowVersions, RolledBackMarkedCreatorIsDroppedWithoutBecomingBase) {
    Txns txns;
    a_version_store *store = rvs_create(nullptr, copy_to_version_table, nullptr, &g_pages);
    Transaction *t1 = txns.Make(), *t2 = txns.Make();
    RowRef c1{g_next_copy.load(), 1};
    ASSERT_TRUE(rvs_record_update(store, t1, kRow));
    roll_back(t1, 20);
    ASSERT_TRUE(rvs_record_update(store, t2, kRow));
    t1->flags |= TXN_MARKED;
    rvs_purge_store(store);
    RowVersionEntry e[4];
    ASSERT_EQ(rvs_row_entries(store, kRow, e, 4), 2u);
    EXPECT_TRUE(e[0].creator == nullptr && e[0].location == c1) << "the rolled-back version is never the base";
    EXPECT_TRUE(e[1].creator == t2);
    rvs_destroy(store);
}

// One row updated by 300 transactions in turn while old snapshots live:
// its entries outgrow a bucket page and continue on overflow pages. Every
// snapshot still reads the version it must, and a purge of the older half
// keeps the answers of the newer snapshots.
TEST(RowVersions, RowWithManyVersionsSpansOverflowPages) {
    Txns txns;
    a_version_store *store = rvs_create(nullptr, copy_to_version_table, nullptr, &g_pages);
    const uint32_t n = 300;
    std::vector<Transaction *> t(n + 1);
    std::vector<RowRef> copy(n + 2);
    for (uint32_t i = 1; i <= n; ++i) {
        t[i] = txns.Make();
        copy[i] = RowRef{g_next_copy.load(), 1};
        ASSERT_TRUE(rvs_record_update(store, t[i], kRow));
        commit(t[i], 20 + 2 * i);
    }
    copy[n + 1] = kRow;
    // Other rows around it keep their own entries.
    for (uint16_t slot = 100; slot < 300; ++slot)
        ASSERT_TRUE(rvs_record_update(store, t[1], RowRef{0x10000005u, slot}));
    EXPECT_GT(g_pages.Live(), 3);
    auto sees = [&](uint64_t snapshot) {
        RowRef where = kRow;
        bool chosen = rvs_find_visible(store, RowVersionReader{nullptr, snapshot}, &where);
        return chosen ? where : kRow;
    };
    for (uint32_t j = 0; j <= n; ++j) ASSERT_TRUE(sees(21 + 2 * j) == copy[j + 1]) << j;
    for (uint32_t i = 1; i <= n / 2; ++i) t[i]->flags |= TXN_MARKED;
    rvs_purge_store(store);
    RowVersionEntry e[400];
    ASSERT_EQ(rvs_row_entries(store, kRow, e, 400), n - n / 2 + 1);
    EXPECT_TRUE(e[0].creator == nullptr && e[0].location == copy[n / 2 + 1]) << "the newest purged version is the base";
    for (uint32_t j = n / 2; j <= n; ++j) ASSERT_TRUE(sees(21 + 2 * j) == copy[j + 1]) << j;
    for (uint32_t i = n / 2 + 1; i <= n; ++i) t[i]->flags |= TXN_MARKED;
    rvs_purge_store(store);
    EXPECT_EQ(rvs_entry_count(store), 0u);
    EXPECT_TRUE(sees(1000) == kRow);
    rvs_destroy(store);
    EXPECT_EQ(g_pages.Faults(), 0);
}

// A reader with a version-read marker records the start of the last creator
// it passed when that creator had not ended or ended after the marker.
TEST(RowVersions, ReaderBookkeepingLowersEarliestCreatorStart) {
    struct Case {
        uint64_t marker, creator_end;
        bool lowered;
    } cases[] = {{0, 0, false}, {50, 0, true}, {50, 60, true}, {50, 40, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.marker * 1000 + c.creator_end);
        Txns txns;
        a_version_store *store = rvs_create(nullptr, copy_to_version_table, nullptr, &g_pages);
        Transaction *t = txns.Make();
        t->start_time = {100, 5};
        ASSERT_TRUE(rvs_record_update(store, t, kRow));
        if (c.creator_end) commit(t, c.creator_end);
        a_timestamp earliest = {200, 0};
        RowVersionReader reader{nullptr, 30};
        reader.version_read_marker = c.marker;
        reader.earliest_creator_start = &earliest;
        RowRef where = kRow;
        ASSERT_TRUE(rvs_find_visible(store, reader, &where));
        EXPECT_EQ(earliest.minutes, c.lowered ? 100u : 200u);
        rvs_destroy(store);
    }
}

// Through the version manager with synchronous purges: the purge hook walks
// the database's store list. A snapshot older than the commit keeps the copy
// readable; releasing it finishes the writer and purges its entries; a store
// whose table closed is removed by the next purge.
TEST(RowVersions, VersionManagerPurgesThroughTheStoreList) {
    VersionDatabase db;
    db.synchronous_version_purges = 1;
    a_version_store_list list;
    rvs_list_init(&list);
    db.version_stores = &list;
    db.purge_versions = rvs_purge_versions;
    a_version_manager *vm = vm_create(&db);
    vm_set_running(vm);
    vm_snapshots_on(vm);
    int table = 0, other_table = 0;
    a_version_store *slot = nullptr, *other_slot = nullptr;
    a_version_store *store = rvs_get_or_create(&list, &table, &slot, copy_to_version_table, vm, &g_pages);
    EXPECT_EQ(rvs_get_or_create(&list, &table, &slot, copy_to_version_table, vm, &g_pages), store);
    a_version_store *other = rvs_get_or_create(&list, &other_table, &other_slot, copy_to_version_table, vm, &g_pages);

    SnapshotHolder reader;
    reader.database = &db;
    int error = 0;
    Snapshot *snap = vm_get_snapshot(vm, &reader, &error);
    ASSERT_NE(snap, nullptr);
    Transaction *t = vm_begin_transaction(vm, 1);
    ASSERT_TRUE(t->flags & TXN_KEEPS_VERSIONS);
    RowRef copy{g_next_copy.load(), 1};
    ASSERT_TRUE(rvs_record_update(store, t, kRow));
    ASSERT_TRUE(rvs_record_update(other, t, kRow));
    vm_commit_transaction(vm, t);
    RowRef where = kRow;
    ASSERT_TRUE(rvs_find_visible(store, RowVersionReader{nullptr, snap->sequence}, &where));
    EXPECT_TRUE(where == copy) << "the older snapshot still reads the copy";
    EXPECT_EQ(rvs_entry_count(store), 2u);

    rvs_detach(other);  // its table closes
    vm_release_snapshot(vm, snap);
    EXPECT_EQ(rvs_entry_count(store), 0u) << "the writer's versions were purged";
    EXPECT_EQ(list.head, store) << "the detached store was removed";
    EXPECT_EQ(store->next, nullptr);
    where = kRow;
    EXPECT_FALSE(rvs_find_visible(store, RowVersionReader{nullptr, 1000}, &where));
    rvs_destroy_all(&list);
    vm_destroy(vm);
}

// Version v of the row is the image written by the v-th transaction;
// version 0 is the original. A copy made by transaction v holds version
// v - 1, so the copy's page tells the version it holds.
struct Shared {
    std::mutex m;
    uint64_t sequence = 1;
    uint32_t committed = 0;
    std::multiset<uint64_t> live;
    std::vector<Transaction *> done;
    std::atomic<uint32_t> row_version{0};
    std::atomic<int> stop{0};
};
Shared *g_shared = nullptr;
bool copy_current_version(void *, RowRef, RowRef *copy) {
    *copy = RowRef{5000 + g_shared->row_version.load(), 1};
    return true;
}

TEST(RowVersions, PurgeNeverDropsWhatALiveSnapshotNeeds) {
    Shared sh;
    g_shared = &sh;
    a_version_store *store = rvs_create(nullptr, copy_current_version, nullptr, &g_pages);
    std::atomic<int> failures{0};
    std::atomic<long> reads{0};
    const uint32_t kWrites = 4000;

    std::thread writer([&] {
        for (uint32_t k = 1; k <= kWrites; ++k) {
            Transaction *t = new Transaction;
            if (!rvs_record_update(store, t, kRow)) failures.fetch_add(1);
            sh.row_version.store(k);
            {
                std::lock_guard<std::mutex> g(sh.m);
                tsk_lock(&store->index_lock);
                commit(t, ++sh.sequence);
                tsk_unlock(&store->index_lock);
                ++sh.committed;
                sh.done.push_back(t);
            }
            // Every few commits wait for readers to make progress, so that
            // reads, commits and purges really interleave.
            if (k % 50 == 0) {
                long seen = reads.load();
                while (reads.load() < seen + 20) std::this_thread::yield();
            }
        }
        sh.stop.store(1);
    });
    std::thread purger([&] {
        size_t marked = 0;
        while (!sh.stop.load()) {
            {
                std::lock_guard<std::mutex> g(sh.m);
                uint64_t oldest = sh.live.empty() ? sh.sequence + 1 : *sh.live.begin();
                tsk_lock(&store->index_lock);
                while (marked < sh.done.size() && sh.done[marked]->end_sequence < oldest)
                    sh.done[marked++]->flags |= TXN_MARKED;
                tsk_unlock(&store->index_lock);
            }
            rvs_purge_store(store);
        }
    });
    // A long reader keeps one snapshot for many reads (entries pile up behind
    // it until it lets go); short readers take a new one for every read.
    auto reader = [&](bool keep_snapshot) {
        uint64_t s = 0;
        uint32_t expected = 0;
        for (uint32_t n = 0; !sh.stop.load(); ++n) {
            if (!keep_snapshot || s == 0 || n % 200 == 0) {
                std::lock_guard<std::mutex> g(sh.m);
                if (s) sh.live.erase(sh.live.find(s));
                s = ++sh.sequence;
                expected = sh.committed;
                sh.live.insert(s);
            }
            uint32_t committed_before;
            {
                std::lock_guard<std::mutex> g(sh.m);
                committed_before = sh.committed;
            }
            RowRef where = kRow;
            bool chosen = rvs_find_visible(store, RowVersionReader{nullptr, s}, &where);
            reads.fetch_add(1);
            if (chosen && !(where == kRow)) {
                if (where.page != 5000 + expected) failures.fetch_add(1);
            } else if (committed_before != expected) {
                failures.fetch_add(1);  // told to read the row, which holds a newer version
            }
        }
        std::lock_guard<std::mutex> g(sh.m);
        if (s) sh.live.erase(sh.live.find(s));
    };
    std::thread r1(reader, true), r2(reader, false), r3(reader, false);
    writer.join();
    purger.join();
    r1.join();
    r2.join();
    r3.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // With every transaction marked, one more purge leaves nothing behind.
    for (Transaction *t : sh.done) t->flags |= TXN_MARKED;
    rvs_purge_store(store);
    EXPECT_EQ(rvs_entry_count(store), 0u);
    rvs_destroy(store);
    for (Transaction *t : sh.done) delete t;
    g_shared = nullptr;
}

}  // namespace
