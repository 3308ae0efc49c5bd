// The catalog start through db_start on files made by the database file
// creation: a created database's ISYSTAB and ISYSTABCOL definitions come
// from boottabs.sql, are written as their own catalog rows, and after a
// stop with its final checkpoint every later start reads them back from
// those rows equal to what was created (after a killed run: the life-cycle
// tests); the script's "GO" forms and "--" lines; a boottabs.sql with another statement, or without one of
// the two tables, refuses the creation; a column id above the bootstrap's
// table refuses the start instead of being written past it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server_object.h"
#include "engine/store/tarrow_store.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/catalog_start/catalog_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/support/test_files.h"
#include "utils/messages/inst_search.h"

namespace {

using namespace life_test;

struct a_column_shape {
    uint32_t domain, width;
    bool nullable;
    std::string name;
    bool operator==(const a_column_shape &o) const {
        return domain == o.domain && width == o.width && nullable == o.nullable;
    }
};
void PrintTo(const a_column_shape &c, std::ostream *os) {
    *os << "{" << c.domain << ", " << c.width << ", " << (c.nullable ? "null" : "not null") << ", " << c.name << "}";
}

std::vector<a_column_shape> shape_of(const TableDef *def) {
    std::vector<a_column_shape> out;
    for (const a_column_def *c = def->columns; c; c = c->next)
        out.push_back({c->domain_code(), c->width(), c->allows_null(), c->name()});
    return out;
}

// What boottabs.sql declares, in order (domain code, stored width, NULL).
const std::vector<a_column_shape> kTab = {
    {6, 4, false, ""},  {3, 2, false, ""},  {8, 8, false, ""},      {6, 4, false, ""},     {5, 4, false, ""},
    {5, 4, false, ""},  {5, 4, false, ""},  {5, 4, false, ""},      {8, 8, false, ""},     {27, 8, true, ""},
    {14, 128, false, ""}, {2, 1, false, ""}, {14, 1, true, ""},      {2, 1, false, ""},     {22, 32767, true, ""},
    {22, 32767, true, ""}, {6, 4, true, ""}, {6, 4, true, ""},       {14, 1, false, ""}};
const std::vector<a_column_shape> kTabcol = {
    {6, 4, false, ""}, {6, 4, false, ""},  {3, 2, false, ""},  {14, 1, false, ""},     {6, 4, false, ""},
    {3, 2, false, ""}, {8, 8, false, ""},  {7, 8, true, ""},   {14, 128, false, ""},   {15, 32767, true, ""},
    {4, 2, true, ""},  {14, 1, false, ""}, {2, 1, false, ""},  {2, 1, false, ""},      {3, 2, true, ""},
    {3, 2, true, ""},  {1, 1, true, ""}};

class CatalogStart : public ::testing::Test {
protected:
    void SetUp() override {
        db_set_catalog_seams(nullptr);
        dir = scratch_dir_in("catst", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = dir + "/new db.odb";
    }
    void TearDown() override {
        if (!cwd.empty()) {
            EXPECT_EQ(chdir(cwd.c_str()), 0);
        }
    }
    // boottabs.sql is searched in the current directory first.
    void use_boottabs(const std::string &text) {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        if (cwd.empty()) cwd = here;
        std::string d = dir + "/script dir";
        make_dirs(d);
        write_file(d + "/boottabs.sql", text);
        ASSERT_EQ(chdir(d.c_str()), 0);
    }
    // The two definitions of a running database, found by id.
    std::vector<std::vector<a_column_shape>> loaded(Database *db) {
        std::vector<std::vector<a_column_shape>> out(3);
        on_worker([&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            for (uint32_t id = 1; id <= 2; ++id) {
                TableDef *t = cat_find_table(db, id, 0x20000, false, false);
                ASSERT_NE(t, nullptr) << id;
                EXPECT_TRUE(t->IsPublished());
                EXPECT_EQ(t, db->catalog.pinned[id]);
                EXPECT_STREQ(t->NameText(), cat_system_table_name(id));
                EXPECT_TRUE(t->flags_a & TAB_A_INDEXES_LOADED);
                out[id] = shape_of(t);
                t->Release();
            }
            wrk_detach_database();
        });
        return out;
    }
    // Gives ISYSTAB's last ISYSTABCOL row (column 19) the column id. The row
    // is changed in place, on the first page of ISYSTABCOL, where the
    // bootstrap reads the columns of the catalog's first tables (the pages
    // after it hold the new catalog's other tables).
    void renumber_last_tabcol_row(Database *db, uint32_t column_id) {
        in_transaction(db, [&](Connection *) {
            a_catalog_cursor *cur = catcur_create(db->catalog.pinned[2], 0);
            catcur_set_key(cur, 0, 1);
            catcur_set_key(cur, 1, 19);
            EXPECT_EQ(catcur_fetch_next(cur), 1);
            catcur_set_column_data(cur, 1, column_id);
            EXPECT_EQ(catcur_update_row(cur, 1, 0), 1);
            catcur_free(cur);
        });
    }
    std::string dir, path, cwd;
    DbStartSwitches sw;
};

TEST_F(CatalogStart, ACreatedCatalogIsReadBackFromItsOwnRows) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("fresh", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    ASSERT_NE(db->catalog.pinned[1], nullptr);
    EXPECT_EQ(shape_of(db->catalog.pinned[1]), kTab);
    EXPECT_EQ(shape_of(db->catalog.pinned[2]), kTabcol);
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();

    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(db_start("fresh", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715) << round;
        EXPECT_TRUE(db->catalog.state_bits & CAT_STATE_CATALOG_OPEN);
        EXPECT_TRUE(db->catalog.state_bits & CAT_STATE_FIRST_ROWS);
        EXPECT_TRUE(db->catalog.state_bits & CAT_STATE_CATALOG_READY);
        auto defs = loaded(db);
        EXPECT_EQ(defs[1], kTab);
        EXPECT_EQ(defs[2], kTabcol);
        // The loaded columns carry the dictionary's names.
        for (uint32_t id = 1; id <= 2; ++id)
            for (size_t i = 0; i < defs[id].size(); ++i)
                EXPECT_EQ(defs[id][i].name, cat_logical_column_name(id, uint32_t(i))) << id << " " << i;
        // A table the catalog has no row of is not found.
        on_worker([&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            int status = 0;
            EXPECT_EQ(cat_table_load(db, 4242, false, &status), nullptr);
            EXPECT_EQ(status, CAT_ST_NOT_FOUND);
            wrk_detach_database();
        });
        EXPECT_EQ(db->Stop(0, 0), 715);
        db->Release();
    }
}

TEST_F(CatalogStart, BoottabsEdgeCasesStillDefineBothTables) {
    // The two statements of the shipped script, without its comments.
    char shipped[INST_PATH_MAX + 1];
    ASSERT_GT(inst_find_file("boottabs.sql", shipped, sizeof shipped), 0u);
    std::string text = read_file(shipped), body_tab, body_tabcol, *into = &body_tab;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("--", 0) == 0) continue;
        if (line == "go") {
            into = &body_tabcol;
            continue;
        }
        *into += line + "\n";
    }
    ASSERT_NE(body_tab.find("ISYSTAB ("), std::string::npos);
    ASSERT_NE(body_tabcol.find("ISYSTABCOL ("), std::string::npos);
    // A comment line in the middle of a statement.
    body_tab.insert(body_tab.find('\n') + 1, "-- a comment inside the statement\n");
    struct Case {
        std::string text;
    } cases[] = {
        {"-- first\n" + body_tab + "GO\n" + body_tabcol},
        {body_tab + "Go   \n\n" + body_tabcol + "  go  \n-- trailing comment\n"},
        {body_tabcol + "\tgO\n" + body_tab},
    };
    int n = 0;
    for (const Case &k : cases) {
        use_boottabs(k.text);
        std::string file = dir + "/edge " + std::to_string(n++) + ".odb";
        create_file(file);
        Database *db = nullptr;
        ASSERT_EQ(db_start("edge", file.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715) << k.text;
        EXPECT_EQ(shape_of(db->catalog.pinned[1]), kTab);
        EXPECT_EQ(shape_of(db->catalog.pinned[2]), kTabcol);
        EXPECT_EQ(db->Stop(0, 0), 715);
        db->Release();
        ASSERT_EQ(db_start("edge", file.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
        auto defs = loaded(db);
        EXPECT_EQ(defs[1], kTab);
        EXPECT_EQ(defs[2], kTabcol);
        EXPECT_EQ(db->Stop(0, 0), 715);
        db->Release();
    }
}

TEST_F(CatalogStart, ABoottabsWithAnotherStatementRefusesTheCreation) {
    const char *tab = "CREATE TABLE SYS.ISYSTAB (a UNSIGNED INT NOT NULL)\ngo\n";
    const char *tabcol = "CREATE TABLE SYS.ISYSTABCOL (a UNSIGNED INT NOT NULL)\ngo\n";
    const std::string cases[] = {
        std::string(tab) + tabcol + "CREATE TABLE SYS.ISYSUSER (a INT)\ngo\n",
        std::string(tab) + tabcol + "DROP TABLE SYS.ISYSTAB\ngo\n",
        std::string("CREATE TABLE DBA.ISYSTAB (a INT)\ngo\n") + tabcol,
        std::string("CREATE TABLE ISYSTAB (a INT)\ngo\n") + tabcol,
        std::string(tab) + "CREATE GLOBAL TEMPORARY TABLE SYS.ISYSTABCOL (a INT)\ngo\n",
        std::string(tab) + tab + tabcol,
        std::string(tab) + "CREATE TABLE SYS.ISYSTABCOL (a INT\ngo\n",
        std::string(tab),
        std::string(tab) + "import no-such-file.sql\n" + tabcol,
        std::string(""),
    };
    int n = 0;
    for (const std::string &text : cases) {
        use_boottabs(text);
        std::string file = dir + "/bad " + std::to_string(n++) + ".odb";
        create_file(file);
        EXPECT_NE(db_start("bad", file.c_str(), sw, "YES", DB_RUN_CREATE), 715) << text;
        EXPECT_EQ(dblist_find("bad"), nullptr) << text;
    }
}

// A file that records no root of ISYSTABCOL's key: the start scans
// ISYSTABCOL and takes the columns of the catalog's own tables until it has
// as many as the bootstrap counted, so the bootstrap must count every column
// the table records, the highest-numbered too; the start then builds the key
// again and records its root.
TEST_F(CatalogStart, AStartWithoutTheCatalogKeyReadsEveryColumnOfTheCatalogTables) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("keyless", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(db_start("keyless", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
        on_worker([&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            EXPECT_NE(tarrow_store()->CatalogIndexRoot(db), 0u);
            tarrow_store()->SetCatalogIndexRoot(db, 0);
            wrk_detach_database();
        });
        EXPECT_EQ(db->Stop(0, 0), 715);
        db->Release();
        ASSERT_EQ(db_start("keyless", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
        auto defs = loaded(db);
        EXPECT_EQ(defs[1], kTab);
        EXPECT_EQ(defs[2], kTabcol);
        EXPECT_EQ(db->Stop(0, 0), 715);
        db->Release();
    }
}

TEST_F(CatalogStart, AColumnIdAboveTheBootstrapTableRefusesTheStart) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("mend", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    renumber_last_tabcol_row(db, CAT_BOOTSTRAP_MAX_COLUMN_ID + 1);
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
    EXPECT_EQ(db_start("mend", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), DB_START_FAILED);
    EXPECT_EQ(dblist_find("mend"), nullptr);

    // Column id 30 is the last one the table holds: it starts, and the
    // columns between are asked for (a gap is refused too).
    std::string other = dir + "/gap.odb";
    create_file(other);
    ASSERT_EQ(db_start("gap", other.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    renumber_last_tabcol_row(db, CAT_BOOTSTRAP_MAX_COLUMN_ID);
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
    EXPECT_EQ(db_start("gap", other.c_str(), sw, "YES", DB_RUN_NORMAL, &db), DB_START_FAILED);
}

}  // namespace
