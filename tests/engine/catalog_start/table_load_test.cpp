// What a loaded definition completes once asked, on started databases: its
// publication articles (loaded once, with others waiting), and the switch
// of its pages' encryption, seen in the database file itself.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/index_load.h"
#include "engine/catalog/itable.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/row_services.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/table_stats.h"
#include "engine/ddl/catalog_init.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server_object.h"
#include "engine/store/file_header.h"
#include "engine/table/blink.h"
#include "engine/table/blink_walk.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/catalog_start/catalog_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/support/test_files.h"

namespace {

using namespace life_test;

constexpr uint32_t kIntDomain = 5, kVarcharDomain = 15;
const char kMarker[] = "a-row-text-the-file-shows-in-plain";

// A user table (id, text) with rows whose text holds the marker.
uint32_t make_table_with_rows(Database *db, const char *name) {
    uint32_t id = 0;
    in_transaction(db, [&](Connection *c) {
        int status = 0;
        TableDef *def = ddl_create_table(c, name, 1, {{"id", kIntDomain, 4, false}, {"t", kVarcharDomain, 100, false}},
                                         &status);
        ASSERT_NE(def, nullptr) << status;
        id = def->table_id;
        for (uint32_t r = 0; r < 20; ++r) {
            a_catalog_cursor *cur = catcur_create(def, 0);
            catcur_set_column_data(cur, 0, r);
            catcur_set_column_string(cur, 1, (std::string(kMarker) + std::to_string(r)).c_str());
            EXPECT_EQ(catcur_insert_row(cur, 0, 0), 1);
            catcur_free(cur);
        }
        def->Release();
    });
    return id;
}

// Runs fn on the table's definition, opened in a transaction.
void with_table(Database *db, uint32_t id, const std::function<void(TableDef *)> &fn) {
    in_transaction(db, [&](Connection *) {
        TableDef *def = cat_find_table(db, id, 0x20000, true, false);
        ASSERT_NE(def, nullptr) << err_current_index();
        fn(def);
        def->Release();
    });
}

std::vector<std::string> row_texts(Database *db, uint32_t id) {
    std::vector<std::string> out;
    with_table(db, id, [&](TableDef *def) {
        a_catalog_cursor *cur = catcur_create(def, 0);
        while (catcur_fetch_next(cur) == 1) {
            uint32_t length = 0;
            const uint8_t *bytes = catcur_get_bytes(cur, 1, &length);
            out.emplace_back(reinterpret_cast<const char *>(bytes), length);
        }
        catcur_free(cur);
    });
    return out;
}

bool file_shows_marker(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(kMarker) != std::string::npos;
}

class TableLoad : public ::testing::Test {
protected:
    void SetUp() override {
        db_set_catalog_seams(nullptr);
        dir = scratch_dir_in("tabload", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // A database created in a new file of the scratch directory and started
    // (null when the start failed); started again after it was stopped.
    Database *start(const char *name, bool creating) {
        const std::string path = dir + "/" + name + ".odb";
        if (creating) create_file(path);
        Database *db = nullptr;
        DbStartSwitches sw;
        EXPECT_EQ(db_start(name, path.c_str(), sw, "YES", creating ? DB_RUN_CREATE : DB_RUN_NORMAL, &db), 715);
        return db;
    }
    static void stop(Database *db) {
        EXPECT_EQ(db->Stop(0, 0), 715);
        db->Release();
    }
    std::string dir;
};

// ---- articles ----

std::atomic<int> g_loads{0};
std::atomic<int> g_inside{0};
void slow_article_loader(TableDef *, a_table_article **list) {
    ++g_loads;
    ++g_inside;
    usleep(50000);  // the other tasks arrive while the list is read
    auto *a = new a_table_article;
    a->publication_id = 7;
    *list = a;
    --g_inside;
}

TEST_F(TableLoad, ArticlesAreLoadedOnceWhileOthersWaitAndOnlyOnceAPublicationExists) {
    const std::string path = dir + "/articles.odb";
    create_file(path);
    Database *db = nullptr;
    DbStartSwitches sw;
    ASSERT_EQ(db_start("articles", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    const uint32_t id = make_table_with_rows(db, "published_rows");
    cat_set_article_loader(slow_article_loader);
    g_loads = 0;

    // No publication yet: nothing is read and the list stays to be loaded;
    // catalog tables never have articles.
    db->catalog.id_counters.Set(ID_COUNTER_PUBLICATION, 0);
    with_table(db, id, [&](TableDef *def) {
        EXPECT_FALSE(cat_table_is_published(def));
        EXPECT_FALSE(def->flags_a & TAB_A_ARTICLES_LOADED);
    });
    db->catalog.id_counters.Set(ID_COUNTER_PUBLICATION, 1);
    with_table(db, 2, [&](TableDef *def) {
        EXPECT_FALSE(cat_table_is_published(def));
        EXPECT_FALSE(def->flags_a & TAB_A_ARTICLES_LOADED);
    });
    EXPECT_EQ(g_loads.load(), 0);

    // Several tasks ask at once: one reads, the others wait for its list.
    constexpr int kAsking = 4;
    std::vector<std::unique_ptr<Work>> works;
    std::atomic<int> published{0};
    for (int i = 0; i < kAsking; ++i) {
        works.emplace_back(new Work([&] {
            if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) return;
            if (TableDef *def = cat_table_find_loaded(db, id)) {
                if (cat_table_is_published(def)) ++published;
                def->Release();
            }
            wrk_detach_database();
        }));
        tsk_queue_deferred_call(works.back().get());
    }
    ASSERT_TRUE(tasks_test::eventually([&] {
        for (auto &w : works)
            if (w->done.load() != 1) return false;
        return true;
    }));
    EXPECT_EQ(g_loads.load(), 1);
    EXPECT_EQ(published.load(), kAsking);
    with_table(db, id, [&](TableDef *def) {
        EXPECT_TRUE(def->flags_a & TAB_A_ARTICLES_LOADED);
        EXPECT_FALSE(def->flags_a & TAB_A_ARTICLES_LOADING);
        ASSERT_NE(def->articles, nullptr);
        EXPECT_EQ(def->articles->publication_id, 7);
        EXPECT_EQ(def->articles->next, nullptr);
    });
    cat_set_article_loader(nullptr);
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

// ---- index lists ----

uint64_t row_count(Database *db, uint32_t id) {
    uint64_t n = 0;
    with_table(db, id, [&](TableDef *def) {
        a_catalog_cursor *cur = catcur_create(def, 0);
        while (catcur_fetch_next(cur) == 1) ++n;
        catcur_free(cur);
    });
    return n;
}

// A write through the catalog cursor reads the table's index list first:
// a list that reads keeps every index in step; one that cannot be read (a
// key column the table lacks) leaves the definition unmarked and refuses
// the write, so no index misses a row.
TEST_F(TableLoad, AWriterReadsTheIndexListFirstAndAListThatCannotBeReadRefusesTheWrite) {
    const std::string path = dir + "/lists.odb";
    create_file(path);
    DbStartSwitches sw;
    Database *db = nullptr;
    ASSERT_EQ(db_start("lists", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    const uint32_t good = make_table_with_rows(db, "keyed_rows");
    const uint32_t bad = make_table_with_rows(db, "broken_rows");
    for (uint32_t id : {good, bad})
        with_table(db, id, [&](TableDef *def) {
            a_new_index key;
            key.name = "pk";
            key.kind = INDEX_KIND_PRIMARY;
            key.columns.push_back({1, true, 0});
            ASSERT_NE(ddl_create_index(def, key), nullptr) << err_current_index();
        });
    // The broken table's key names a column it does not have.
    in_transaction(db, [&](Connection *) {
        a_catalog_cursor *cur = catcur_create(db->catalog.pinned[5], 0);
        catcur_set_key(cur, SYSIDXCOL_TABLE_ID, bad);
        ASSERT_EQ(catcur_fetch_next(cur), 1);
        catcur_set_column_data(cur, SYSIDXCOL_COLUMN_ID, 99);
        EXPECT_EQ(catcur_update_row(cur, 0, 0), 1);
        catcur_free(cur);
    });
    ASSERT_EQ(db->Stop(0, 0), 715);
    db->Release();

    ASSERT_EQ(db_start("lists", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    for (uint32_t id : {good, bad}) {
        with_table(db, id, [&](TableDef *def) {
            def->flags_a = uint8_t(def->flags_a & ~TAB_A_INDEXES_LOADED);
            while (def->indexes) delete cat_index_remove_first(def);
            a_catalog_cursor *cur = catcur_create(def, 0);
            catcur_set_column_data(cur, 0, 100);
            catcur_set_column_string(cur, 1, "one more row");
            const int inserted = catcur_insert_row(cur, 0, 0);
            catcur_free(cur);
            if (id == good) {
                EXPECT_EQ(inserted, 1) << err_current_index();
                EXPECT_TRUE(def->flags_a & TAB_A_INDEXES_LOADED);
                ASSERT_NE(cat_table_primary_key(def), nullptr);
                a_physical_index *tree = cat_table_primary_key(def)->ref->physical;
                a_blink_caller caller;
                a_blink_report report;
                EXPECT_EQ(tree->ValidateIndex(caller, nullptr, false, &report), 1);
                EXPECT_EQ(report.live_entries, 21u) << "the new row is in the key";
            } else {
                EXPECT_EQ(inserted, 0);
                EXPECT_EQ(err_current_index(), 307);
                EXPECT_FALSE(def->flags_a & TAB_A_INDEXES_LOADED);
                EXPECT_EQ(def->indexes, nullptr) << "nothing of a list half read stays";
            }
            err_clear();
        });
    }
    EXPECT_EQ(row_count(db, good), 21u);
    EXPECT_EQ(row_count(db, bad), 20u);
    ASSERT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

// ---- the long-value index bit ----

// A table with a column of the string class has its long values indexed
// (their lob_index is left NULL), so the database's long-value index
// service answers for it and flag A bit 7 is set, the same after the
// creation and when the definition is read again after a restart; other
// columns, long binary among them, are not asked about.
TEST_F(TableLoad, AStringColumnSetsTheLongValueIndexBitAfterCreateAndAfterARestart) {
    constexpr uint32_t kChar = 14, kLongVarchar = 16, kLongBinary = 23;
    const struct {
        const char *name;
        std::vector<a_new_column> columns;
        bool indexed;
    } cases[] = {
        {"only_ints", {{"a", kIntDomain, 4, false}, {"b", kIntDomain, 4, true}}, false},
        {"with_varchar", {{"id", kIntDomain, 4, false}, {"t", kVarcharDomain, 100, true}}, true},
        {"with_char", {{"c", kChar, 10, false}}, true},
        {"with_long_varchar", {{"id", kIntDomain, 4, false}, {"doc", kLongVarchar, 0, true}}, true},
        {"with_long_binary", {{"id", kIntDomain, 4, false}, {"img", kLongBinary, 0, true}}, false},
    };
    Database *db = start("lobs", true);
    ASSERT_NE(db, nullptr);
    std::vector<uint32_t> ids;
    for (const auto &k : cases)
        in_transaction(db, [&](Connection *c) {
            int status = 0;
            TableDef *def = ddl_create_table(c, k.name, 1, k.columns, &status);
            ASSERT_NE(def, nullptr) << k.name << " " << status;
            EXPECT_EQ((def->flags_a & TAB_A_LOB_INDEX) != 0, k.indexed) << k.name << " after create";
            ids.push_back(def->table_id);
            def->Release();
        });
    ASSERT_EQ(ids.size(), std::size(cases));
    stop(db);

    ASSERT_NE(db = start("lobs", false), nullptr);
    for (size_t i = 0; i < ids.size(); ++i)
        with_table(db, ids[i], [&](TableDef *def) {
            EXPECT_EQ((def->flags_a & TAB_A_LOB_INDEX) != 0, cases[i].indexed) << cases[i].name << " after a restart";
        });
    // ISYSTAB's names are of the string class too.
    ASSERT_NE(db->catalog.pinned[CATID_ISYSTAB], nullptr);
    EXPECT_TRUE(db->catalog.pinned[CATID_ISYSTAB]->flags_a & TAB_A_LOB_INDEX);
    stop(db);
}

// ---- discarding ----

// A definition discarded without keeping its counters writes them into its
// catalog row first: the definition loaded in its place counts the rows the
// old one counted, and has nothing left to save.
TEST_F(TableLoad, ADiscardedDefinitionWritesItsCountersForTheNextLoad) {
    Database *db = start("discard", true);
    ASSERT_NE(db, nullptr);
    const uint32_t id = make_table_with_rows(db, "counted");
    ASSERT_NE(id, 0u);
    with_table(db, id, [&](TableDef *def) {
        ASSERT_EQ(def->RowCount(), 20u);
        ASSERT_TRUE(cat_table_needs_saving(def, false)) << "no checkpoint has saved the rows' counts";
        cat_table_discard(def, false);
        EXPECT_TRUE(def->IsClosed());
        TableDef *again = cat_find_table(db, id, 0x20000, true, false);
        ASSERT_NE(again, nullptr) << err_current_index();
        EXPECT_NE(again, def);
        EXPECT_EQ(again->RowCount(), 20u);
        EXPECT_FALSE(cat_table_needs_saving(again, false));
        again->Release();
    });
    EXPECT_EQ(row_texts(db, id).size(), 20u);
    stop(db);
}

// ---- the capability words ----

// The words the database file's header holds are the database's from its
// start: marking the capabilities adds their bits to them, and the header
// the next start reads keeps every bit it had (the required one among
// them) with the new ones.
TEST_F(TableLoad, MarkingTheCapabilitiesKeepsTheHeadersWordsAcrossARestart) {
    Database *db = start("caps", true);
    ASSERT_NE(db, nullptr);
    uint32_t before[4];
    memcpy(before, db->header_settings.capabilities, sizeof before);
    ASSERT_TRUE(before[1] & HDR_CAP1_REQUIRED);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(db->capabilities[i], before[i]) << i;
    in_transaction(db, [&](Connection *) { ASSERT_TRUE(cat_db_mark_capabilities(db)); });
    stop(db);

    ASSERT_NE(db = start("caps", false), nullptr);
    EXPECT_EQ(db->header_settings.capabilities[0], before[0] | CAT_CAP0_OPTIONS);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(db->header_settings.capabilities[i], before[i]) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(db->capabilities[i], db->header_settings.capabilities[i]) << i;
    stop(db);
}

// ---- the encryption switch ----

TEST_F(TableLoad, EncryptingATableHidesItsRowsInTheFileUntilItIsDecrypted) {
    const std::string path = dir + "/tables.odb";
    const char *key = "a key for the tables";
    create_file(path, 4096, key, true);
    DbStartSwitches sw;
    sw.key = key;
    Database *db = nullptr;
    ASSERT_EQ(db_start("enc", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    const uint32_t id = make_table_with_rows(db, "secret_rows");
    const std::vector<std::string> rows = row_texts(db, id);
    ASSERT_EQ(rows.size(), 20u);
    ASSERT_EQ(db->Stop(0, 0), 715);
    db->Release();
    ASSERT_TRUE(file_shows_marker(path)) << "the rows are written in plain first";

    ASSERT_EQ(db_start("enc", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    with_table(db, id, [&](TableDef *def) {
        EXPECT_TRUE(cat_table_set_encrypted(def)) << err_current_index();
        EXPECT_TRUE(def->flags_e & TAB_E_ENCRYPTED);
        EXPECT_TRUE(cat_table_set_encrypted(def)) << "a second switch changes nothing";
    });
    ASSERT_EQ(db->Stop(0, 0), 715);
    db->Release();
    EXPECT_FALSE(file_shows_marker(path)) << "an encrypted table's pages are written encrypted";

    // Read back under the key: the row says encrypted, the rows are there.
    ASSERT_EQ(db_start("enc", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    with_table(db, id, [&](TableDef *def) { EXPECT_TRUE(def->flags_e & TAB_E_ENCRYPTED); });
    EXPECT_EQ(row_texts(db, id), rows);
    with_table(db, id, [&](TableDef *def) {
        EXPECT_TRUE(cat_table_clear_encrypted(def)) << err_current_index();
        EXPECT_FALSE(def->flags_e & TAB_E_ENCRYPTED);
    });
    ASSERT_EQ(db->Stop(0, 0), 715);
    db->Release();
    EXPECT_TRUE(file_shows_marker(path)) << "a decrypted table's pages are written in plain";
    ASSERT_EQ(db_start("enc", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    with_table(db, id, [&](TableDef *def) { EXPECT_FALSE(def->flags_e & TAB_E_ENCRYPTED); });
    EXPECT_EQ(row_texts(db, id), rows);
    ASSERT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

TEST_F(TableLoad, ADatabaseWithoutATableKeyRefusesToEncryptATable) {
    const std::string path = dir + "/plain.odb";
    create_file(path);
    DbStartSwitches sw;
    Database *db = nullptr;
    ASSERT_EQ(db_start("plain", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    const uint32_t id = make_table_with_rows(db, "plain_rows");
    with_table(db, id, [&](TableDef *def) {
        EXPECT_FALSE(cat_table_set_encrypted(def));
        EXPECT_EQ(err_current_index(), 95);
        EXPECT_FALSE(def->flags_e & TAB_E_ENCRYPTED);
        err_clear();
    });
    ASSERT_EQ(db->Stop(0, 0), 715);
    db->Release();
    EXPECT_TRUE(file_shows_marker(path));
}

}  // namespace
