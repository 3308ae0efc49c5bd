// The three switches of the owner lookup by name: views, materialized views
// and temporary tables are found only when their switch is on, and a name
// that finds a kind switched off answers no owner. The unparser passes the
// switches by statement kind: statements that act on a table's rows find no
// views, those that drop or refresh a schema object find no temporary table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/catalog/unparse_owners.h"
#include "engine/parser/unparser.h"
#include "engine/store/heap.h"
#include "tests/engine/catalog_names/catalog_fixture.h"
#include "tests/engine/catalog_names/owner_print.h"
#include "tests/engine/catalog_names/known_users.h"
#include "tests/engine/parser/parse_support.h"
#include "utils/streams/ut_stream.h"

namespace {

using catalog_test::CatalogDatabase;

class LookupSwitches : public CatalogDatabase {
protected:
    void SetUp() override {
        CatalogDatabase::SetUp();
        known_users_sample(&users, "ghost_group");
        known_users_install(&users);
    }
    void TearDown() override {
        known_users_install(nullptr);
        CatalogDatabase::TearDown();
    }
    // The four kinds, each named after it and created by the group sales (7).
    void create_kinds(table_test::Session &s) {
        ASSERT_TRUE(create(s, "BASE_T", 7));
        ASSERT_TRUE(create(s, "VIEW_T", 7, nullptr, "select 1"));
        dfv_RowValues *row = new_table_row(systab, 7);
        a_mv_settings mv;
        ASSERT_EQ(cat_table_create(s.conn, "MV_T", *row, "select 1", &mv, nullptr, false), CAT_ST_OK);
        delete row;
        row = new_table_row(systab, 7, DBSPACE_TEMPORARY);
        ASSERT_EQ(cat_table_create(s.conn, "TEMP_T", *row, nullptr, nullptr, nullptr, true), CAT_ST_OK);
        delete row;
    }
    KnownUsers users;
};

TEST_F(LookupSwitches, EachSwitchLetsItsKindBeFound) {
    session([&](table_test::Session &s) {
        create_kinds(s);
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        const void *owner = reinterpret_cast<const void *>(heap);
        struct Case {
            bool views, materialized, temporary;
            bool base_found, view_found, mv_found, temp_found;
        } cases[] = {
            {true, true, true, true, true, true, true},       {false, true, true, true, false, true, true},
            {true, false, true, true, true, false, true},     {true, true, false, true, true, true, false},
            {false, false, false, true, false, false, false},
        };
        for (const Case &c : cases) {
            a_table_lookup_switches switches;
            switches.views = c.views;
            switches.materialized_views = c.materialized;
            switches.temporary_tables = c.temporary;
            const struct {
                const char *name;
                bool found;
            } names[] = {
                {"BASE_T", c.base_found}, {"VIEW_T", c.view_found}, {"MV_T", c.mv_found}, {"TEMP_T", c.temp_found}};
            for (const auto &n : names) {
                char *got = cat_table_owner_name(6, n.name, owner, switches);  // bob, in sales
                if (n.found) {
                    ASSERT_NE(got, nullptr) << n.name << " " << c.views << c.materialized << c.temporary;
                    EXPECT_STREQ(got, "sales");
                } else {
                    EXPECT_EQ(got, nullptr) << n.name << " " << c.views << c.materialized << c.temporary;
                }
                err_clear();
            }
        }
        // Without switches every kind is found.
        for (const char *name : {"BASE_T", "VIEW_T", "MV_T", "TEMP_T"})
            EXPECT_NE(cat_table_owner_name(6, name, owner), nullptr) << name;
        heap_destroy(&heap);
    });
}

TEST_F(LookupSwitches, StatementKindsChooseTheSwitches) {
    cat_install_owner_lookups();
    session([&](table_test::Session &s) {
        create_kinds(s);
        const int32_t saved_user = s.conn->user_id;
        Database *saved_db = s.conn->database;
        s.conn->user_id = 6;
        if (s.conn->database == nullptr) s.conn->database = s.db;
        auto printed = [&](const std::string &text) {
            return print_with_owners(s.conn, text);
        };
        struct Case {
            std::string statement;
            const char *name;
            bool owned;
        } cases[] = {
            // Drop and refresh: views and materialized views, no temporary table.
            {"DROP TABLE ", "base_t", true},
            {"DROP VIEW ", "view_t", true},
            {"DROP VIEW ", "mv_t", true},
            {"DROP TABLE ", "temp_t", false},
            {"REFRESH MATERIALIZED VIEW ", "mv_t", true},
            // Truncate and load: tables only, temporary ones too.
            {"TRUNCATE TABLE ", "base_t", true},
            {"TRUNCATE TABLE ", "temp_t", true},
            {"TRUNCATE TABLE ", "view_t", false},
            {"TRUNCATE TABLE ", "mv_t", false},
            {"LOAD TABLE ", "view_t", false},
            {"LOAD TABLE ", "temp_t", true},
            // Other statements find every kind.
            {"CREATE INDEX ix ON ", "view_t", true},
            {"CREATE INDEX ix ON ", "mv_t", true},
            {"CREATE INDEX ix ON ", "temp_t", true},
        };
        for (const Case &c : cases) {
            std::string text = c.statement + c.name;
            if (c.statement == "LOAD TABLE ") text += " FROM 'f.txt'";
            if (c.statement == "CREATE INDEX ix ON ") text += " (k)";
            std::string out = printed(text);
            EXPECT_EQ(out.find(std::string("sales.") + c.name) != std::string::npos, c.owned) << text << " -> " << out;
            EXPECT_NE(out.find(c.name), std::string::npos) << text << " -> " << out;
        }
        EXPECT_FALSE(err_pending()) << "a lookup switched off leaves no error";
        s.conn->user_id = saved_user;
        s.conn->database = saved_db;
    });
    pa_set_owner_lookups(nullptr, nullptr);
}

}  // namespace
