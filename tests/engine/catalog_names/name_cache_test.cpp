// Tables created through their ISYSTAB rows and found by name through the
// table-name cache: the user's own table before a group's, one group's
// table, two groups' tables ambiguous (276), nothing (649); names equal
// under the collation for names; a creation invalidating a complete entry;
// many tasks looking up the same new names at once (one catalog read per
// name); the id rules of creation and the counter restored on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "tests/engine/catalog_names/catalog_fixture.h"

namespace {

using catalog_test::CatalogDatabase;

class NameCache : public CatalogDatabase {};

TEST_F(NameCache, UserBeforeGroupsAndTwoGroupsAreAmbiguous) {
    session([&](table_test::Session &s) {
        const uint32_t mine = create(s, "T1", 5);
        const uint32_t group7 = create(s, "T1", 7);
        const uint32_t group9 = create(s, "T2", 9);
        const uint32_t group5 = create(s, "T2", 5);
        ASSERT_TRUE(mine && group7 && group9 && group5) << err_current_index();
        EXPECT_EQ(group7, mine + 1) << "ids follow the counter";
        struct Case {
            std::vector<int32_t> users;
            const char *name;
            int status;
            uint32_t id;
        } cases[] = {
            {{5, 7, 9, -1}, "T1", CAT_ST_OK, mine},     // the user's own table first
            {{6, 7, 9, -1}, "T1", CAT_ST_OK, group7},   // one group's table
            {{6, 9, 7, -1}, "t1", CAT_ST_OK, group7},   // any letter case
            {{6, 7, 5, -1}, "T1", CAT_ST_AMBIGUOUS, 0}, // groups 7 and 5 both own one
            {{6, 9, 5, -1}, "T2", CAT_ST_AMBIGUOUS, 0},
            {{9, 5, -1}, "T2", CAT_ST_OK, group9},
            {{6, 8, -1}, "T1", CAT_ST_NOT_FOUND, 0},
            {{6, -1}, "NOSUCH", CAT_ST_NOT_FOUND, 0},
        };
        for (const Case &c : cases) {
            int status = 0;
            TableDef *t = cat_find_table_by_name(c.users.data(), c.name, false, false, &status);
            EXPECT_EQ(status, c.status) << c.name << " for user " << c.users[0];
            if (c.id) {
                ASSERT_NE(t, nullptr) << c.name;
                EXPECT_EQ(t->table_id, c.id) << c.name << " for user " << c.users[0];
                t->Release();
            } else {
                EXPECT_EQ(t, nullptr);
            }
            err_clear();
        }
        // A name nobody owns leaves no entry behind.
        InternedName *none = intern("NOSUCH");
        EXPECT_EQ(cat_name_cache_owner_count(db, none), -1);
        nametab_release(none);
        std::string name;
        ASSERT_TRUE(cat_table_name_by_id(db, group9, &name));
        EXPECT_EQ(name, "T2");
        EXPECT_FALSE(cat_table_name_by_id(db, 999999, &name));
        const int32_t five[] = {5, -1}, six[] = {6, -1};
        EXPECT_EQ(cat_table_name_exists(five, "T1"), 1);
        EXPECT_EQ(cat_table_name_exists(six, "T1"), 0);
    });
}

TEST_F(NameCache, CreationInvalidatesACompleteEntry) {
    session([&](table_test::Session &s) {
        ASSERT_TRUE(create(s, "SHARED_NAME", 4));
        InternedName *n = intern("SHARED_NAME");
        const uint64_t fills = cat_name_cache_fills(db);
        EXPECT_EQ(cat_name_cache_lookup(db, 3, n), -1);
        EXPECT_EQ(cat_name_cache_fills(db), fills + 1);
        uint8_t flags = 0;
        EXPECT_EQ(cat_name_cache_owner_count(db, n, &flags), 1);
        EXPECT_EQ(flags, NAME_ENTRY_COMPLETE);
        // Complete: another unknown creator is answered without a read.
        EXPECT_EQ(cat_name_cache_lookup(db, 2, n), -1);
        EXPECT_EQ(cat_name_cache_fills(db), fills + 1);
        // Creator 3 creates one: the entry is read again and finds it.
        const uint32_t id = create(s, "SHARED_NAME", 3);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(cat_name_cache_lookup(db, 3, n), int64_t(id));
        EXPECT_EQ(cat_name_cache_fills(db), fills + 2);
        EXPECT_EQ(cat_name_cache_owner_count(db, n), 2);
        // The discard of a dropped table forgets its owner.
        TableDef *t = cat_find_table(db, id, NAME_LOCK_SHARED, false, false);
        ASSERT_NE(t, nullptr);
        cat_table_discard(t, false);
        t->Release();
        EXPECT_EQ(cat_name_cache_owner_count(db, n), 1);
        nametab_release(n);
    });
}

TEST_F(NameCache, TasksLookingUpTheSameNewNamesReadTheCatalogOncePerName) {
    constexpr int kNames = 40, kTasks = 8;
    std::vector<uint32_t> ids(kNames);
    session([&](table_test::Session &s) {
        for (int i = 0; i < kNames; i++) {
            ids[size_t(i)] = create(s, ("N" + std::to_string(i)).c_str(), 10 + i % 3);
            ASSERT_NE(ids[size_t(i)], 0u);
        }
    });
    const uint64_t fills = cat_name_cache_fills(db);
    std::atomic<int> wrong{0};
    std::vector<std::function<void(table_test::Session &)>> fns;
    for (int t = 0; t < kTasks; t++)
        fns.push_back([&, t](table_test::Session &) {
            std::vector<int> order(kNames);
            for (int i = 0; i < kNames; i++) order[size_t(i)] = i;
            std::shuffle(order.begin(), order.end(), std::mt19937(uint32_t(t)));
            for (int round = 0; round < 5; round++)
                for (int i : order) {
                    InternedName *n = intern(("N" + std::to_string(i)).c_str());
                    const int32_t owner = 10 + i % 3;
                    if (cat_name_cache_lookup(db, owner, n) != int64_t(ids[size_t(i)])) wrong++;
                    if (cat_name_cache_lookup(db, owner + 1 + (i + round) % 2, n) != -1) wrong++;
                    nametab_release(n);
                }
        });
    sessions(fns);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cat_name_cache_fills(db), fills + kNames) << "one catalog read per name";
}

TEST_F(NameCache, CreationIdRules) {
    static uint32_t counter = 0;
    static const a_table_id_seams seams{[](Database *) { return counter; },
                                        [](Database *, uint32_t v) { counter = v; }, nullptr, nullptr};
    session([&](table_test::Session &s) {
        cat_set_table_id_seams(&seams);
        counter = 300;
        // A table of the system user named like a catalog table takes its
        // id; another creator's takes the next counter value.
        EXPECT_EQ(create(s, "ISYSCHECK", 0), 57u);
        EXPECT_EQ(counter, 300u);
        EXPECT_EQ(create(s, "ISYSCHECK", 5), 301u);
        // The first system view is numbered above 500.
        EXPECT_EQ(create(s, "V1", 0, nullptr, "select 1"), 501u);
        EXPECT_EQ(create(s, "V2", 7, nullptr, "select 2"), 502u);
        a_catalog_cursor *c = catcur_open_table(sysview);
        int views = 0;
        while (catcur_fetch_next(c)) views++;
        catcur_free(c);
        EXPECT_EQ(views, 2);
        // No id left: 677, the counter as it was.
        counter = TABLE_ID_LAST_SHARED;
        int status = 0;
        EXPECT_EQ(create(s, "FULL", 5, &status), 0u);
        EXPECT_EQ(status, CAT_ST_NO_ID);
        EXPECT_EQ(err_current_index(), CAT_ST_NO_ID);
        EXPECT_EQ(counter, TABLE_ID_LAST_SHARED);
        err_clear();
        cat_set_table_id_seams(nullptr);
        // Without a counter of its own the catalog's largest id is used.
        EXPECT_EQ(create(s, "AFTER", 5), 503u);
        // The free-space percentage: out of range changes nothing; a valid
        // one reaches the row.
        const int32_t five[] = {5, -1};
        TableDef *t = cat_find_table_by_name(five, "AFTER", false, false, &status);
        ASSERT_NE(t, nullptr);
        cat_table_set_pct_free(t, 101);
        EXPECT_EQ(t->pct_free, -1);
        cat_table_set_pct_free(t, 30);
        EXPECT_EQ(t->pct_free, 30);
        c = catcur_open_table(systab);
        catcur_set_key(c, SYSTAB_TABLE_ID, t->table_id);
        ASSERT_TRUE(catcur_fetch_next(c));
        EXPECT_EQ(catcur_get_int(c, SYSTAB_PCT_FREE), 30u);
        catcur_free(c);
        cat_table_reset_pct_free(t);
        EXPECT_EQ(t->pct_free, -1);
        c = catcur_open_table(systab);
        catcur_set_key(c, SYSTAB_TABLE_ID, t->table_id);
        ASSERT_TRUE(catcur_fetch_next(c));
        EXPECT_TRUE(catcur_is_null(c, SYSTAB_PCT_FREE));
        catcur_free(c);
        t->Release();
    });
}

}  // namespace

namespace {

class TemporaryTables : public catalog_test::CatalogDatabase {
protected:
    // Rows (a int not null, b varchar(10) nullable) written to the table
    // through a catalog cursor and read back in table order.
    static std::vector<std::pair<int32_t, std::string>> write_and_read(TableDef *t, int rows) {
        for (int i = 0; i < rows; i++) {
            a_catalog_cursor *c = catcur_open_table(t);
            catcur_set_column_int(c, 0, i);
            catcur_set_column_string(c, 1, ("v" + std::to_string(i)).c_str());
            EXPECT_TRUE(catcur_insert_row(c, 1, 1)) << err_current_index();
            catcur_free(c);
        }
        std::vector<std::pair<int32_t, std::string>> out;
        a_catalog_cursor *c = catcur_open_table(t);
        while (catcur_fetch_next(c)) out.emplace_back(int32_t(catcur_get_int(c, 0)), catcur_get_cstring(c, 1));
        catcur_free(c);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(TemporaryTables, DeclaredFoundByNameAndCopied) {
    session([&](table_test::Session &s) {
        s.conn->user_id = 5;
        dfv_RowValues *row = new_table_row(systab, 5, DBSPACE_TEMPORARY);
        row->SetColumnCString(SYSTAB_TABLE_NAME, "TMP1");
        row->ValuePtr(SYSTAB_TABLE_NAME)->domain = 15;
        TableDef *decl = nullptr;
        ASSERT_EQ(cat_temp_table_declare(db, *row, &decl), CAT_ST_OK);
        delete row;
        ASSERT_NE(decl, nullptr);
        EXPECT_EQ(decl->dbspace, DBSPACE_TEMPORARY);
        EXPECT_EQ(decl->table_type, TABLE_TYPE_LOCAL_TEMPORARY);
        EXPECT_GE(decl->table_id, uint32_t(TABLE_ID_TEMP_FIRST));
        ASSERT_NE(cat_table_new_column_typed(decl, 1, "a", 5, 0, 0, false), nullptr);
        ASSERT_NE(cat_table_new_column_typed(decl, 2, "b", 15, 10, 0, true), nullptr);
        cat_table_renumber_columns(decl);
        EXPECT_EQ(decl->column_count, 2u);
        EXPECT_EQ(decl->nullable_count, 1u);

        // Found by name before any permanent table of that name, and only
        // for its owner.
        ASSERT_NE(create(s, "TMP1", 5), 0u);
        const int32_t five[] = {5, 7, -1}, six[] = {6, -1};
        int status = 0;
        TableDef *t = cat_find_table_by_name(five, "tmp1", false, false, &status);
        EXPECT_EQ(status, CAT_ST_OK);
        EXPECT_EQ(t, decl);
        if (t) t->Release();
        EXPECT_EQ(cat_find_table_by_name(six, "TMP1", false, false, &status), nullptr);
        EXPECT_EQ(status, CAT_ST_NOT_FOUND);
        err_clear();

        std::vector<std::pair<int32_t, std::string>> expected;
        for (int i = 0; i < 300; i++) expected.emplace_back(i, "v" + std::to_string(i));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(write_and_read(decl, 300), expected);

        // A private copy of the shape: a new id, the same columns, rows of
        // its own; kept in the connection's chain.
        TableDef *copy = cat_temp_table_copy(decl, false, &s.conn->temp_tables);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy->table_id, decl->table_id);
        EXPECT_EQ(copy->dbspace, DBSPACE_TEMPORARY);
        EXPECT_EQ(copy->column_count, 2u);
        EXPECT_EQ(copy->nullable_count, 1u);
        ASSERT_NE(copy->columns, nullptr);
        EXPECT_STREQ(copy->columns->name(), "a");
        EXPECT_EQ(copy->columns->next->domain.length, 10);
        EXPECT_NE(copy->chain, nullptr);
        EXPECT_EQ(write_and_read(copy, 300), expected);
        copy->Release();
        // A shared copy has no name and stays out of every chain.
        TableDef *shared = cat_temp_table_copy(decl, true, nullptr);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->chain, nullptr);
        EXPECT_EQ(shared->name, nullptr);
        shared->Release();

        // A global temporary table created through the catalog: stored with
        // file_id 0, loaded again in dbspace 15.
        dfv_RowValues *g = new_table_row(systab, 5, DBSPACE_TEMPORARY);
        ASSERT_EQ(cat_table_create(s.conn, "GTEMP", *g, nullptr, nullptr, nullptr, true), CAT_ST_OK);
        const uint32_t gid = g->GetInt32(SYSTAB_TABLE_ID);
        delete g;
        a_catalog_cursor *c = catcur_open_table(systab);
        catcur_set_key(c, SYSTAB_TABLE_ID, gid);
        ASSERT_TRUE(catcur_fetch_next(c));
        EXPECT_EQ(catcur_get_ushort(c, SYSTAB_FILE_ID), 0);
        EXPECT_EQ(catcur_get_int(c, SYSTAB_TABLE_TYPE), uint32_t(TABLE_TYPE_GLOBAL_TEMPORARY));
        catcur_free(c);
        TableDef *gt = cat_find_table(db, gid, NAME_LOCK_SHARED, false, false);
        ASSERT_NE(gt, nullptr);
        EXPECT_EQ(gt->dbspace, DBSPACE_TEMPORARY);
        gt->Release();
    });
}

}  // namespace
