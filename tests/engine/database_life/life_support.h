// What the life-cycle tests share: a new database file as the database file
// creation makes it, work run on a worker, and the catalog's part for the
// history table played by the tests until the catalog reads ISYSTAB: a
// loader that makes the definition of table 55 from the page list the test
// keeps, as the table's ISYSTAB row would give it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/catalog/db_history.h"
#include "engine/catalog/table_def.h"
#include "engine/store/create_database_file.h"
#include "engine/table/table_layout_pages.h"
#include "tests/engine/database/running_database.h"
#include "tests/tasks/eventually.h"
#include "utils/unix/os_file.h"

// After the engine headers: with _GNU_SOURCE it defines names the lock modes use.
#include <fcntl.h>

namespace life_test {

// The page list of table 55 the loader hands out (empty: a new table).
inline std::mutex g_list_lock;
inline std::vector<uint8_t> g_history_pages;

inline TableDef *load_history_table(Database *db, uint32_t table_id, bool, int *status) {
    *status = CAT_ST_NOT_FOUND;
    if (table_id != HISTORY_TABLE_ID) return nullptr;
    std::vector<uint8_t> list;
    {
        std::lock_guard<std::mutex> hold(g_list_lock);
        list = g_history_pages;
    }
    a_table_values v;
    v.name = "ISYSHISTORY";
    v.table_id = HISTORY_TABLE_ID;
    v.creator = 0;
    v.tab_page_list = list.empty() ? nullptr : list.data();
    v.tab_page_list_length = uint32_t(list.size());
    int st = 1;
    TableDef *def = cat_table_make(db, v, &st);
    if (!def) return nullptr;
    if (st == 0) {
        def->nullable_count = 1;
        def->column_count = 8;
        cat_table_publish(def);
    }
    *status = CAT_ST_OK;
    return def;
}

inline const a_catalog_seams kSeams{table_layout_make, load_history_table, nullptr};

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
