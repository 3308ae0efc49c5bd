// The database life cycle through db_start and Database::Stop on files made
// by the database file creation: a created database started, stopped and
// started again with its history rows read back from the file; names in
// use; missing and damaged files refused with nothing left running; the
// disconnect request sent to connections in use on other workers; and a
// start after the process that ran the database was killed.
//
// Until the catalog reads ISYSTAB, the test plays the catalog's part for
// the history table (life_support.h).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/catalog/catalog_support.h"
#include "engine/catalog/db_history.h"
#include "engine/catalog/remote_password.h"
#include "engine/catalog/table_def.h"
#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/request/connection.h"
#include "engine/request/internal_item.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server_object.h"
#include "engine/store/alloc_check.h"
#include "engine/store/alloc_map.h"
#include "engine/store/create_database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "engine/store/page_bitmap.h"
#include "engine/table/table_layout_pages.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "tests/support/test_files.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/tasks/eventually.h"
#include "utils/unix/os_file.h"

// After the engine headers: with _GNU_SOURCE it defines names the lock modes use.
#include <fcntl.h>

extern char **environ;

namespace {

using namespace life_test;

// The history rows of a running database.
std::vector<a_history_row> history_of(Database *db) {
    std::vector<a_history_row> out;
    on_worker([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        TableDef *t = cat_find_table(db, HISTORY_TABLE_ID, 0x20000, false, false);
        ASSERT_NE(t, nullptr);
        HistoryRows rows(t);
        EXPECT_TRUE(rows.Load());
        for (auto &e : rows.rows) out.push_back(e.row);
        t->Release();
        wrk_detach_database();
    });
    return out;
}

int count_kind(const std::vector<a_history_row> &rows, const char *kind) {
    int n = 0;
    for (auto &r : rows) n += r.operation == kind;
    return n;
}

uint32_t databases_listed() {
    uint32_t n = 0;
    for (Database *d = dblist_next(nullptr); d; d = dblist_next(d)) ++n;
    return n;
}

class Life : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_crypto_providers();
        db_set_catalog_seams(&kSeams);
    }
    void SetUp() override {
        db_set_catalog_seams(&kSeams);
        dir = scratch_dir_in("life", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = dir + "/demo db.odb";
    }
    std::string dir, path;
    DbStartSwitches sw;
};

// ISYSTABCOL's first page (page 3) held by another task, as a page write
// or a cleaner holds it, again and again while databases are created: the
// rows the catalog writes of ISYSTAB and ISYSTABCOL still lie on that page,
// so each database starts again (a start reads them before any page set of
// the table is known). An insert that passed over the held page put a row
// on a new page, and the start refused the catalog ("ISYSTABCOL has no row
// for column n of table t").
TEST_F(Life, ACreationWhileAnotherTaskHoldsTheCatalogsFirstPageStartsAgain) {
    constexpr uint32_t kTabcolFirstPage = 3;
    std::atomic<int> stop{0};
    std::atomic<uint32_t> holds{0};
    Work holder([&] {
        while (!stop.load()) {
            for (uint32_t database = 0; database < 8; ++database) {
                CacheInfo *e = cache_lookup_entry(kTabcolFirstPage, database);
                if (!e || !cache_latch_entry(e, kTabcolFirstPage, database, 1)) continue;
                ++holds;
                tsk_sleep_ms(2);
                cache_release_page(e);
            }
            tsk_sleep_ms(1);
        }
    });
    tsk_queue_deferred_call(&holder);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink(path.c_str());
        create_file(path);
        Database *db = nullptr;
        ASSERT_EQ(db_start("demo", path.c_str(), sw, "NO", DB_RUN_CREATE, &db), 715);
        EXPECT_EQ(db->Stop(0, 0), 715);
        db->Release();
        std::string why;
        EXPECT_EQ(db_start("demo", path.c_str(), sw, "NO", DB_RUN_NORMAL, &db, &why), 715) << why;
        if (db) {
            EXPECT_EQ(db->Stop(0, 0), 715);
            db->Release();
        }
    }
    stop = 1;
    ASSERT_TRUE(tasks_test::eventually([&] { return holder.done.load() == 1; }));
    EXPECT_GT(holds.load(), 0u) << "the page was held while the databases were made";
}

TEST_F(Life, CreatedDatabaseStartsStopsAndStartsAgainWithItsHistory) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("demo", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->State(), DB_STATE_RUNNING);
    EXPECT_TRUE(db->history_written);
    EXPECT_NE(db->catalog.pinned[1], nullptr);
    EXPECT_NE(db->catalog.pinned[2], nullptr);
    std::vector<a_history_row> first = history_of(db);
    EXPECT_EQ(count_kind(first, "INIT"), 1);
    EXPECT_EQ(count_kind(first, "START"), 1);
    EXPECT_EQ(count_kind(first, "LAST_START"), 1);
    EXPECT_EQ(first.size(), 3u);
    for (auto &r : first) {
        EXPECT_EQ(r.version, "10.0.1.3715");
        EXPECT_FALSE(r.has_object_id);
        EXPECT_LE(r.platform.size(), 50u);
    }
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
    EXPECT_EQ(dblist_find("demo"), nullptr);

    // The second start finds the file complete and stopped cleanly; its
    // start leaves one START and one LAST_START row for this server.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(db_start("demo", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715) << round;
        EXPECT_TRUE(db->clean_shutdown);
        std::vector<a_history_row> again = history_of(db);
        EXPECT_EQ(count_kind(again, "INIT"), 1);
        EXPECT_EQ(count_kind(again, "START"), 1);
        EXPECT_EQ(count_kind(again, "LAST_START"), 1);
        EXPECT_EQ(again.size(), 3u);
        EXPECT_EQ(db->Stop(0, 0), 715);
        db->Release();
    }
}

// The start makes the catalog services and hands an encrypted database's
// key to the remote-password sealing; the stop takes both away again, so
// nothing can be sealed or opened under the stopped database's key.
TEST_F(Life, TheStartHandsTheServicesAndTheKeyAndTheStopTakesThemBack) {
    remote_password_set_server_key(nullptr, 0);
    const std::string plain_path = dir + "/plain.odb";
    for (const char *key : {"a long enough database key", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(key ? "encrypted" : "not encrypted");
        const std::string file = key ? path : plain_path;
        create_file(file, 4096, key);
        DbStartSwitches with_key;
        if (key) with_key.key = key;
        Database *db = nullptr;
        ASSERT_EQ(db_start("sealed", file.c_str(), with_key, "YES", DB_RUN_CREATE, &db), 715);
        ASSERT_NE(db->CatalogServices(), nullptr);
        EXPECT_EQ(db->CatalogServices(), static_cast<void *>(cat_catalog_services(db)));
        const uint8_t secret[] = "remote secret";
        std::vector<uint8_t> sealed;
        EXPECT_EQ(remote_password_seal(db, secret, sizeof secret - 1, &sealed), key != nullptr)
            << "only the database's own key seals, with no server key set";
        if (key) {
            std::string opened;
            EXPECT_TRUE(remote_password_open(db, sealed.data(), sealed.size(), &opened));
            EXPECT_EQ(opened, "remote secret");
            remote_password_wipe(&opened);
        }
        EXPECT_EQ(db->Stop(0, 0), 715);
        EXPECT_EQ(db->CatalogServices(), nullptr);
        std::vector<uint8_t> after;
        EXPECT_FALSE(remote_password_seal(db, secret, sizeof secret - 1, &after)) << "the key left with the stop";
        std::string opened;
        if (key) {
            EXPECT_FALSE(remote_password_open(db, sealed.data(), sealed.size(), &opened));
        }
        db->Release();
    }
}

// The allocation check of a created database reads its cached map pages:
// the new file checks out; each kind of damage made in its first map page
// is found, and the database's check answers 534.
TEST_F(Life, TheAllocationCheckFindsDamagedMapPages) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("alloc", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    IDatabaseFile *f = fileset_find(db, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_GT(f->page_count(), 16u);
    const uint32_t d = map_pages_per_map(f->page_size());
    std::vector<uint8_t> original(f->page_size());
    // Runs fn attached to the database, with the cached first map page.
    auto with_map = [&](const std::function<void(uint8_t *)> &fn) {
        on_worker([&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            CacheInfo *e = cache_get_page((f->dbspace() << 28) | 1, db->database_number, 0, 0, 0);
            ASSERT_NE(e, nullptr);
            fn(e->image);
            cache_release_page(e);
            wrk_detach_database();
        });
    };
    auto check = [&](an_alloc_check_fault *fault, int *whole, int *error) {
        on_worker([&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            dbfile_check_allocation(f, db->database_number, 0, fault);
            *whole = db_check_file_allocation(db, 0);
            *error = err_pending() ? err_current_index() : 0;
            err_clear();
            wrk_detach_database();
        });
    };
    with_map([&](uint8_t *im) { memcpy(original.data(), im, original.size()); });
    an_alloc_check_fault fault;
    int whole = -1, error = -1;
    check(&fault, &whole, &error);
    EXPECT_EQ(whole, 1) << fault.page << " " << fault.what;
    EXPECT_EQ(error, 0);

    struct a_case {
        const char *what;
        void (*damage)(uint8_t *image, uint32_t d);
        uint32_t page;
    } cases[] = {
        {"map page free", [](uint8_t *im, uint32_t dd) { map_give(im, dd, 0); }, 1},
        {"fill bits", [](uint8_t *im, uint32_t dd) {
             map_take(im, dd, 15 - 1);
             map_set(im, dd, MAP_BIT_FILL_FIRST + 1, 15 - 1, false);  // a gap in the level
         }, 15},
        {"not a map page", [](uint8_t *im, uint32_t) { im[PAGE_OFF_USAGE] = PAGE_USAGE_TABLE; }, 1},
    };
    for (const a_case &c : cases) {
        SCOPED_TRACE(c.what);
        with_map([&](uint8_t *im) { c.damage(im, d); });
        an_alloc_check_fault found;
        check(&found, &whole, &error);
        EXPECT_EQ(found.page, c.page) << found.what;
        EXPECT_EQ(whole, 0);
        EXPECT_EQ(error, CATSUP_ST_VALIDATION);
        with_map([&](uint8_t *im) { memcpy(im, original.data(), original.size()); });
    }
    check(&fault, &whole, &error);
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

TEST_F(Life, ANameOrFileInUseAnswers710) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("demo", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    std::string other = dir + "/other.odb";
    create_file(other);
    EXPECT_EQ(db_start("DEMO", other.c_str(), sw, "YES", DB_RUN_CREATE), 710);
    EXPECT_EQ(db_start("second", path.c_str(), sw, "YES", DB_RUN_NORMAL), 710);
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

TEST_F(Life, MissingOrDamagedFilesAreRefusedAndNothingStaysRunning) {
    const uint32_t before = databases_listed();
    // Missing.
    EXPECT_EQ(db_start("gone", (dir + "/no such file.odb").c_str(), sw, "YES", DB_RUN_NORMAL), 682);
    // Not a database file.
    std::string junk = dir + "/junk.odb";
    {
        std::ofstream o(junk, std::ios::binary);
        for (int i = 0; i < 9000; ++i) o.put(char(i * 7));
    }
    EXPECT_EQ(db_start("junk", junk.c_str(), sw, "YES", DB_RUN_NORMAL), 682);
    // Too short for a header.
    std::string tiny = dir + "/tiny.odb";
    { std::ofstream(tiny) << "x"; }
    EXPECT_EQ(db_start("tiny", tiny.c_str(), sw, "YES", DB_RUN_NORMAL), 682);
    // A created file whose creation was never completed is no database to
    // start normally.
    create_file(path);
    EXPECT_EQ(db_start("half", path.c_str(), sw, "YES", DB_RUN_NORMAL), 682);
    // A damaged header page of a started and stopped database.
    Database *db = nullptr;
    ASSERT_EQ(db_start("demo", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
    {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        char garbage[64];
        memset(garbage, 0xA5, sizeof garbage);
        ASSERT_EQ(pwrite(fd, garbage, sizeof garbage, 20), ssize_t(sizeof garbage));
        close(fd);
    }
    EXPECT_EQ(db_start("demo", path.c_str(), sw, "YES", DB_RUN_NORMAL), 682);
    EXPECT_EQ(databases_listed(), before);
    EXPECT_EQ(dblist_find("demo"), nullptr);
    // The refusals left no file open: the name can be used again at once.
    std::string fresh = dir + "/fresh.odb";
    create_file(fresh);
    ASSERT_EQ(db_start("demo", fresh.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

TEST_F(Life, DisconnectOthersReachesConnectionsInUseOnOtherWorkers) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("demo", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    constexpr int kConnections = 8;
    std::vector<uint16_t> numbers(kConnections);
    // Eight connections of the database (not internal), made on a worker.
    on_worker([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        for (int i = 0; i < kConnections; ++i) {
            Connection *c = conn_for_recovery(uint16_t(300 + i));
            ASSERT_NE(c, nullptr);
            numbers[i] = c->number;
            wrk_bind_connection(wrk_current(), nullptr);
        }
        wrk_detach_database();
    });
    EXPECT_EQ(connlist_of_db(db, false).size(), size_t(kConnections));
    // Each is used in a loop by a worker of its own: bound, a little work,
    // let go; the request comes while some are in use and some are not.
    std::atomic<bool> stop{false};
    std::atomic<int> ended{0};
    std::vector<std::unique_ptr<Work>> users;
    for (int i = 0; i < kConnections; ++i) {
        uint16_t number = numbers[i];
        users.push_back(std::make_unique<Work>([&, number] {
            if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) return;
            while (!stop.load()) {
                Connection *c = conn_bind_by_number(number);
                if (!c) break;  // disconnected: its number is free
                std::this_thread::yield();
                conn_unbind(c);
            }
            ended.fetch_add(1);
            wrk_detach_database();
        }));
    }
    for (auto &u : users) tsk_queue_deferred_call(u.get());
    usleep(20000);
    on_worker([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        EXPECT_EQ(db->DisconnectOthers(nullptr), uint32_t(kConnections));
        wrk_detach_database();
    });
    EXPECT_TRUE(tasks_test::eventually([&] { return connlist_of_db(db, false).empty(); }));
    EXPECT_TRUE(tasks_test::eventually([&] { return ended.load() == kConnections; }));
    stop.store(true);
    for (auto &u : users) ASSERT_TRUE(tasks_test::eventually([&] { return u->done.load() == 1; }));
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

// ---- a start after the process that ran the database was killed ----

// The child: started by the parent as this program with the child test
// selected; starts the database, writes a history entry and takes a
// checkpoint (the start's own), reports a ready byte on
// the descriptor it was given, then changes a page and waits to be killed.
TEST(LifeChild, RunUntilKilled) {
    const char *file = getenv("ORV_LIFE_CHILD_FILE");
    const char *fd_text = getenv("ORV_LIFE_CHILD_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the crash test only";
    db_set_catalog_seams(&kSeams);
    int fd = atoi(fd_text);
    DbStartSwitches sw;
    Database *db = nullptr;
    if (db_start("demo", file, sw, "YES", DB_RUN_CREATE, &db) != 715) _exit(3);
    if (history_of(db).size() != 3) _exit(4);
    // A change after the checkpoint: a second start entry rewrites the
    // LAST_START row in the cache, never checkpointed.
    on_worker([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(5);
        Connection *c = conn_create_internal(2);
        wrk_bind_connection(wrk_current(), c);
        c->transaction = vm_begin_transaction(db->version_manager, c->number);
        cat_add_history(HIST_UPGRADE, -1, "never durable");
        vm_commit_transaction(db->version_manager, c->transaction);
        c->transaction = nullptr;
        wrk_bind_connection(wrk_current(), nullptr);
        Connection::Drop(c);
        wrk_detach_database();
    });
    if (write(fd, "R", 1) != 1) _exit(6);
    for (;;) pause();
}

TEST_F(Life, StartAfterAKilledRunSucceedsAndReportsTheUncleanStop) {
    create_file(path);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string fd_env = "ORV_LIFE_CHILD_FD=" + std::to_string(fds[1]);
    std::string file_env = "ORV_LIFE_CHILD_FILE=" + path;
    std::vector<std::string> env_strings{fd_env, file_env};
    for (char **e = environ; *e; ++e) env_strings.push_back(*e);
    std::vector<char *> envp;
    for (auto &s : env_strings) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=LifeChild.RunUntilKilled";
    char *argv[] = {&self[0], &filter[0], nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    close(fds[1]);
    char ready = 0;
    ASSERT_EQ(read(fds[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'R');
    kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus));
    close(fds[0]);

    Database *db = nullptr;
    ASSERT_EQ(db_start("demo", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    EXPECT_FALSE(db->clean_shutdown) << "the killed run left the file open";
    // The catalog the killed run created is read back from its own rows.
    for (uint32_t id = 1; id <= 2; ++id) {
        ASSERT_NE(db->catalog.pinned[id], nullptr) << id;
        EXPECT_STREQ(db->catalog.pinned[id]->NameText(), cat_system_table_name(id));
        EXPECT_EQ(db->catalog.pinned[id]->column_count, id == 1 ? 19u : 17u);
    }
    std::vector<a_history_row> rows = history_of(db);
    // The checkpointed rows are there; the entry made after the checkpoint
    // was not durable and is gone, and the new start merged into its rows.
    EXPECT_EQ(count_kind(rows, "INIT"), 1);
    EXPECT_EQ(count_kind(rows, "START"), 1);
    EXPECT_EQ(count_kind(rows, "LAST_START"), 1);
    EXPECT_EQ(count_kind(rows, "UPGRADE"), 0);
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
    ASSERT_EQ(db_start("demo", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    EXPECT_TRUE(db->clean_shutdown);
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

}  // namespace
