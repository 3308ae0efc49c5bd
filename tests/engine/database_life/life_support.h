// What the life-cycle tests share: a new database file as the database file
// creation makes it, work run on a worker, and the catalog seams of the
// engine's own catalog (which gives a new database its history table).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/catalog/db_history.h"
#include "engine/catalog/catalog_load.h"
#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/catalog/table_def.h"
#include "engine/store/create_database_file.h"
#include "engine/table/table_layout_pages.h"
#include "tests/engine/database/running_database.h"
#include "tests/tasks/eventually.h"
#include "utils/unix/os_file.h"

// After the engine headers: with _GNU_SOURCE it defines names the lock modes use.
#include <fcntl.h>

namespace life_test {

// The engine's own catalog: the history table is a catalog table a new
// database is given.
inline const a_catalog_seams kSeams{table_layout_make, cat_table_load, nullptr};

// The crypto providers as the server starts them.
inline void start_crypto_providers() {
    CryptoError err;
    crypto_error_init(&err);
    crypto_providers().start(false, "OV Server", nullptr, &err);
    crypto_error_free_messages(&err);
}

// Runs fn on a worker and waits for it.
inline void on_worker(std::function<void()> fn) {
    Work w(std::move(fn));
    tsk_queue_deferred_call(&w);
    ASSERT_TRUE(tasks_test::eventually([&] { return w.done.load() == 1; }));
}

// A new database file as the database file creation makes it; with a key
// the whole database is encrypted, or with tables_only only the tables that
// ask for it may be.
inline void create_file(const std::string &path, uint32_t page_size = 4096, const char *key = nullptr,
                        bool tables_only = false) {
    static uint8_t table[1280];
    for (int i = 0; i < 1280; ++i) table[i] = uint8_t(i * 13);
    DatabaseCreation c;
    c.page_size = page_size;
    c.collation = CreationCollation{"1252LATIN1", 'L', table, {}};
    c.collation2 = CreationCollation{"UCA", 'I', nullptr, {}};
    c.charset = "windows-1252";
    c.charset2 = "UTF-8";
    c.default_table = table;
    c.key = key;
    c.encrypt_database = key != nullptr && !tables_only;
    c.table_encryption = key != nullptr && tables_only;
    OSFile f;
    osf_init_named(&f, path.c_str());
    ASSERT_FALSE(osf_failed(osf_open(&f, O_RDWR | O_CREAT, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr)));
    ASSERT_TRUE(CreateDatabaseFile(c, &f));
    osf_close(&f);
    osf_free(&f);
}

}  // namespace life_test
