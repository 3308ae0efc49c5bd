// A started database for the tests of this folder: opened through the store
// facade with its store bound through the store entry point, a page cache,
// its transaction set-up (row-key indexes and the deadlock log's pages on
// the temporary file) and state running; and an internal request that runs
// a function on a worker.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "engine/request/internal_item.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/store/fileset.h"
#include "engine/txn/db_cleaner.h"
#include "tests/engine/fileset/store_fixture.h"
#include "tests/tasks/eventually.h"

// An internal request running a function on a worker.
class Work : public RQInternalBaseItem {
public:
    explicit Work(std::function<void()> fn) : fn_(std::move(fn)) {}
    void Execute() override { fn_(); }
    // The run's last touch: the item may go once done is seen.
    void Done() override { done.store(1); }
    std::atomic<int> done{0};

private:
    std::function<void()> fn_;
};

class RunningDatabase : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        main_path = make_file(0, "main.odb", 41);
        create_cache();
        db = new Database("demo", main_path.c_str());
        ASSERT_TRUE(srv_current()->AddDatabase(db));
        db->settings = &settings;
        db->collation = "UCA";
        db->charset = "UTF-8";
        db->temp_directory = dir;
        OSStatus st = fileset_open_main(db, main_path.c_str());
        ASSERT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
        ASSERT_TRUE(db->BindStore(0, 0));
        db->SetPageSize(kStorePageSize, true);
        db->SetUpTransactions();
        ASSERT_NE(db->locks, nullptr);
        ASSERT_NE(db->hash_indexes.upsert, nullptr) << "the row-key indexes are on temporary-file pages";
        db->SetState(DB_STATE_RUNNING);
    }
    void TearDown() override {
        db->SetState(DB_STATE_STOPPING);
        dbc_stop(db);
        db->TearDownTransactions();
        db->unclean_close_allowed = true;
        fileset_delete_all(db);
        fileset_free_all(db);
        srv_current()->RemoveDatabase(db);
        StoreFixture::TearDown();
    }

    // The page cache the database runs on.
    virtual void create_cache() { make_cache(cache_entries); }

    // Runs fn on a worker and waits for it. A call that does not end is a
    // failure that stops the program: returning would free the item and
    // the caller's frame while the worker still runs in them.
    static void on_worker(std::function<void()> fn) {
        Work w(std::move(fn));
        tsk_queue_deferred_call(&w);
        wait_or_stop(w);
    }
    static void wait_or_stop(Work &w) {
        if (tasks_test::eventually([&] { return w.done.load() == 1; })) return;
        ADD_FAILURE() << "a call on a worker did not end";
        fflush(nullptr);
        std::abort();
    }

    Database *db = nullptr;
    uint32_t cache_entries = 128;  // a subclass may ask for more before SetUp
};
