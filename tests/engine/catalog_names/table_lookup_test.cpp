// Lookups asked of a table found by name or by id: the creator's user name
// of a table found for a user and the user's groups, and a table's column
// by name.
#include <gtest/gtest.h>

#include <strings.h>

#include <map>

#include "engine/catalog/unparse_owners.h"
#include "engine/parser/unparser.h"
#include "engine/semantic/annotation_context.h"
#include "engine/semantic/tree_copy.h"
#include "engine/store/heap.h"
#include "engine/values/user_def.h"
#include "tests/engine/catalog_names/catalog_fixture.h"
#include "tests/engine/catalog_names/owner_print.h"
#include "tests/engine/catalog_names/known_users.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/semantic/semantic_support.h"
#include "utils/streams/ut_stream.h"

namespace {

using catalog_test::CatalogDatabase;

class TableLookups : public CatalogDatabase {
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
    KnownUsers users;
};

TEST_F(TableLookups, OwnerNameThroughTheUserAndTheGroups) {
    session([&](table_test::Session &s) {
        ASSERT_TRUE(create(s, "ORDERS", 5));
        ASSERT_TRUE(create(s, "ORDERS", 7));
        ASSERT_TRUE(create(s, "PRICES", 9));
        ASSERT_TRUE(create(s, "PRICES", 7));
        ASSERT_TRUE(create(s, "ORPHAN", 42));  // the creator is no known user
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        const void *owner = reinterpret_cast<const void *>(heap);
        struct Case {
            uint32_t user;
            const char *name;
            const char *owner;  // null: none
        } cases[] = {
            {5, "ORDERS", "alice"},  // the user's own table before the group's
            {6, "orders", "sales"},  // the group's table, any letter case
            {6, "PRICES", nullptr},  // two groups own one: ambiguous
            {4, "PRICES", "staff"},  // the one group of user 4
            {8, "ORDERS", nullptr},  // user 8 is in no group owning one
            {77, "ORDERS", nullptr}, // no such user
            {5, "NOSUCH", nullptr},
            {42, "ORPHAN", nullptr},
        };
        for (const Case &c : cases) {
            char *got = cat_table_owner_name(c.user, c.name, owner);
            if (c.owner) {
                ASSERT_NE(got, nullptr) << c.name << " for user " << c.user;
                EXPECT_STREQ(got, c.owner) << c.name << " for user " << c.user;
            } else {
                EXPECT_EQ(got, nullptr) << c.name << " for user " << c.user << ": " << (got ? got : "");
            }
            err_clear();
        }
        heap_destroy(&heap);
    });
}

// The unparser's owners come from the catalog: the creator of the table a
// name finds for the connection's user and groups, and the connection's
// user for what a definition creates.
TEST_F(TableLookups, UnparsedNamesGetTheirOwnersFromTheCatalog) {
    cat_install_owner_lookups();
    session([&](table_test::Session &s) {
        ASSERT_TRUE(create(s, "ORDERS", 7));
        ASSERT_TRUE(create(s, "PRICES", 9));
        ASSERT_TRUE(create(s, "PRICES", 7));
        const int32_t saved_user = s.conn->user_id;
        Database *saved_db = s.conn->database;
        s.conn->user_id = 6;  // bob, in the groups sales and staff
        if (s.conn->database == nullptr) s.conn->database = s.db;
        auto printed = [&](const char *text) {
            return print_with_owners(s.conn, text);
        };
        EXPECT_EQ(printed("DROP TABLE orders"), "drop table sales.orders");
        EXPECT_EQ(printed("DROP TABLE prices"), "drop table prices") << "ambiguous: no owner";
        EXPECT_EQ(printed("DROP TABLE nosuch"), "drop table nosuch");
        EXPECT_FALSE(err_pending()) << "a failed lookup leaves no error";
        EXPECT_EQ(printed("CREATE VIEW v AS SELECT 1"), "create view bob.v as select 1");
        s.conn->user_id = 77;  // no such user
        EXPECT_EQ(printed("CREATE VIEW v AS SELECT 1"), "create view v as select 1");
        s.conn->user_id = saved_user;
        s.conn->database = saved_db;
    });
    pa_set_owner_lookups(nullptr, nullptr);
}

// A tree copied for another user names the owner each table has for that
// user; a name that finds no table for the user fails the copy (394).
TEST_F(TableLookups, CopiesForAnotherUserResolveTheirTablesOwners) {
    session([&](table_test::Session &s) {
        ASSERT_TRUE(create(s, "ORDERS", 7));
        ASSERT_TRUE(create(s, "PRICES", 9));
        ASSERT_TRUE(create(s, "PRICES", 7));
        TreeBuilder b;
        AnnotationContext ctx;
        ctx.heap = b.heap.owner();
        auto table = [&](const char *name) {
            pa_TableName *t = b.make<pa_TableName>(E_TABLE_NAME);
            t->table_name = sem_copy_name(&ctx, name);
            return t;
        };
        // Without a user to copy for, nothing is looked up.
        pa_TableName *plain = CopyTableName(&ctx, table("orders"));
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(plain->owner, nullptr);
        ctx.ownerSource = 6;  // bob
        pa_TableName *copy = CopyTableName(&ctx, table("orders"));
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy->owner, "sales");
        EXPECT_EQ(copy->owner_resolved, 1);
        // A written owner stays.
        pa_TableName *owned = table("prices");
        owned->owner = sem_copy_name(&ctx, "staff");
        pa_TableName *kept = CopyTableName(&ctx, owned);
        ASSERT_NE(kept, nullptr);
        EXPECT_STREQ(kept->owner, "staff");
        for (const char *unresolved : {"prices", "nosuch"}) {
            EXPECT_EQ(CopyTableName(&ctx, table(unresolved)), nullptr) << unresolved;
            EXPECT_EQ(err_current_index(), 394) << unresolved;
            err_clear();
        }
    });
}

TEST_F(TableLookups, ColumnByName) {
    session([&](table_test::Session &) {
        // The published view table: view_object_id, view_def, mv_build_type, ...
        struct Case {
            const char *name;
            int number;  // -1: none
        } cases[] = {{"view_object_id", 0}, {"VIEW_DEF", 1}, {"Mv_Use_In_Optimization", 4}, {"view", -1}, {"", -1}};
        for (const Case &c : cases) {
            a_column_def *col = cat_table_column_by_name(CAT_TABLE_VIEW, c.name);
            if (c.number < 0) {
                EXPECT_EQ(col, nullptr) << c.name;
            } else {
                ASSERT_NE(col, nullptr) << c.name;
                EXPECT_EQ(int(col->column_number()), c.number) << c.name;
            }
        }
        EXPECT_EQ(cat_table_column_by_name(CAT_TABLE_VIEW, nullptr), nullptr);
        EXPECT_EQ(cat_table_column_by_name(999999, "id"), nullptr);
        err_clear();
    });
}

}  // namespace
