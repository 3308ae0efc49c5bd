// A database on disk for the file set and store facade tests: a main file
// of a given size whose header records its pages as checkpointed, a page
// cache, the current task adopted, and the database record. Optionally the
// database is AES-encrypted under a key.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/store/cache_create.h"
#include "engine/store/cache_flush.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "engine/store/fileset.h"
#include "engine/store/header_settings.h"
#include "engine/store/page_cache.h"
#include "engine/store/tarrow_store.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "tests/support/test_files.h"
#include "utils/tasking/task.h"

constexpr uint32_t kStorePageSize = 4096;

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tsk_current_or_adopt();
        // Flushes run inside exclusive access of a worker.
        if (!wrk_current()) wrk_context_create(tsk_current());
        crypto_error_init(&err);
        ASSERT_EQ(providers.start(false, "OV Server", nullptr, &err), 0);
        dir = scratch_dir_in("store", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        reset_settings(&settings);
        test_db_record(&db, &settings, 7, dir);
        main_path = dir + "/main.odb";
    }
    void TearDown() override {
        if (g_cache) cache_destroy();
        delete settings.encrypter;
        settings.encrypter = nullptr;
        providers.shutdown();
    }

    static void reset_settings(HeaderSettings *s) { test_db_settings(s, 0x5a5a0, kStorePageSize); }

    // Turns the database into an AES-encrypted one under key.
    void encrypt(const char *key) { ASSERT_NE(test_db_encrypt(&settings, key, &err, &providers), nullptr); }

    // A closed file of `pages` pages for a dbspace, every page formatted
    // and its header counting them all as of the last checkpoint; page 5 of
    // the system file is an empty checkpoint log's information page. The
    // callback may rewrite page images before they are written.
    template <typename Fill>
    std::string make_file(uint32_t dbspace, const std::string &name, uint32_t pages, Fill fill) {
        DatabaseFile f(&db, dbspace);
        OSStatus st = f.Open(name.c_str(), O_RDWR | O_CREAT, dir.c_str(), nullptr);
        EXPECT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
        if (pages > 1) {
            EXPECT_TRUE(f.Grow(pages - 1, true));
        }
        std::vector<uint8_t> page(kStorePageSize);
        EXPECT_TRUE(f.ReadPage(0, page.data(), false));
        DbFileHeader *h = reinterpret_cast<DbFileHeader *>(page.data());
        h->checkpoint_pages = f.page_count();
        fill(0u, page.data());
        EXPECT_TRUE(f.WritePage(0, page.data()));
        for (uint32_t i = 1; i < f.page_count(); ++i) {
            if (dbspace == 0 && i == CKPT_INFO_PAGE)
                ckpt_format_new_info_page(page.data(), kStorePageSize);
            else
                page_format(page.data(), kStorePageSize, page_number_make(dbspace, i), PAGE_USAGE_HEAP, true);
            fill(i, page.data());
            EXPECT_TRUE(f.WritePage(i, page.data()));
        }
        EXPECT_TRUE(f.FlushAll());
        std::string path = f.name();
        f.Close(false);
        return path;
    }
    std::string make_file(uint32_t dbspace, const std::string &name, uint32_t pages) {
        return make_file(dbspace, name, pages, [](uint32_t, uint8_t *) {});
    }

    // Changes page index of dbspace 0 as a writer does: the word at offset
    // becomes value.
    void change_page_word(uint32_t index, uint32_t offset, uint32_t value) {
        CacheInfo *e = cache_get_page(page_number_make(0, index), db.database_number, 0, 0, 0);
        ASSERT_NE(e, nullptr);
        cache_note_page_change(e);
        page_put32(e->image, offset, value);
        cache_release_page(e);
    }

    // Writes every changed page of the database (as a checkpoint does).
    void flush_pages() {
        WorkerContext *w = wrk_current();
        wrk_begin_exclusive(w, 0);
        FlushCache(db.database_number, 0);
        wrk_end_exclusive(w);
    }

    // The end of recovery writes the database's cached pages: inside
    // exclusive access too.
    static void finish_recovery(DbFileDatabase *d) {
        WorkerContext *w = wrk_current();
        wrk_begin_exclusive(w, 0);
        d->checkpoint_log->FinishRecovery();
        wrk_end_exclusive(w);
    }

    void make_cache(uint32_t entries = 64) { ASSERT_NE(cache_create(kStorePageSize, entries), nullptr); }

    // A cache, then the main file at main_path opened through the facade
    // with its recovery ended.
    void open_main(uint32_t cache_entries) {
        make_cache(cache_entries);
        ASSERT_FALSE(osf_failed(tarrow_store()->OpenMainFiles(&db, main_path.c_str())));
        finish_recovery(&db);
    }
    // Closes and deletes every file of the database (unclean closes allowed).
    void drop_files() {
        db.unclean_close_allowed = true;
        fileset_delete_all(&db);
        fileset_free_all(&db);
    }

    CryptoProviderSet providers{false};
    CryptoError err;
    HeaderSettings settings;
    DbFileDatabase db;
    std::string dir, main_path;
};
