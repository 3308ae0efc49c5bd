// The constraint catalog rows (ISYSCONSTRAINT with a unique index on the
// id and one on table object and name, ISYSCHECK): ids from 1, default
// names, a duplicate name refused with 677 and no check row, check rows
// only for checks, lookups by type, name and object, renames, deletes;
// nothing for catalog and temporary tables.
#include <gtest/gtest.h>

#include "engine/catalog/constraint_rows.h"
#include "tests/engine/catalog_names/catalog_fixture.h"

namespace {

class ConstraintRows : public catalog_test::CatalogDatabase {
protected:
    void SetUp() override {
        CatalogDatabase::SetUp();
        cons = publish(CAT_TABLE_CONSTRAINT, "ISYSCONSTRAINT",
                       {{"constraint_id", 6, false, 0}, {"constraint_type", 15, false, 1}, {"ref_object_id", 8, false, 0},
                        {"table_object_id", 8, false, 0}, {"constraint_name", 15, false, 128}});
        catalog_test::add_index(cons, {0}, true, 1);
        catalog_test::add_index(cons, {3, 4}, true, 2);
        checks = publish(CAT_TABLE_CHECK, "ISYSCHECK", {{"check_id", 6, false, 0}, {"check_defn", 15, true, 0}});
        catalog_test::add_index(checks, {0}, true, 1);
        user = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, false);
        user->table_id = 700;
        user->object_id = 9000;
    }
    void TearDown() override {
        user->DeleteThis();
        CatalogDatabase::TearDown();
    }
    TableDef *publish(uint32_t id, const char *name, const std::vector<catalog_test::a_column_shape> &cols) {
        TableDef *t = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
        t->table_id = id;
        t->creator = 0;
        cat_table_set_name(t, name);
        catalog_test::add_columns(t, cols);
        EXPECT_EQ(db->catalog.chains[id & 63].Insert(t), t);
        cat_table_publish(t);
        t->Release();
        return t;
    }
    int rows_of(TableDef *t) {
        a_catalog_cursor *c = catcur_open_table(t);
        int n = 0;
        while (catcur_fetch_next(c)) n++;
        catcur_free(c);
        return n;
    }
    TableDef *cons = nullptr, *checks = nullptr, *user = nullptr;
};

TEST_F(ConstraintRows, InsertFindRenameDelete) {
    session([&](table_test::Session &) {
        uint32_t first = 0, pk = 0, check = 0, fk = 0;
        ASSERT_TRUE(cat_constraint_insert(CONSTRAINT_TABLE_CHECK, nullptr, "a > 0", user, 9000, 9000, &first));
        EXPECT_EQ(first, 1u);
        ASSERT_TRUE(cat_constraint_insert(CONSTRAINT_PRIMARY_KEY, "pk_user", nullptr, user, 9000, 9000, &pk));
        ASSERT_TRUE(cat_constraint_insert(CONSTRAINT_COLUMN_CHECK, nullptr, "b < 5", user, 9000, 9001, &check));
        ASSERT_TRUE(cat_constraint_insert(CONSTRAINT_FOREIGN_KEY, "fk_other", nullptr, user, 9000, 9500, &fk));
        EXPECT_EQ(pk, 2u);
        EXPECT_EQ(fk, 4u);
        EXPECT_EQ(rows_of(cons), 4);
        EXPECT_EQ(rows_of(checks), 2) << "only the checks have a check row";

        // A used name: 677 with the name, no rows written.
        EXPECT_FALSE(cat_constraint_insert(CONSTRAINT_TABLE_CHECK, "pk_user", "c = 1", user, 9000, 9000));
        EXPECT_EQ(err_current_index(), CONSTRAINT_ST_NOT_WRITTEN);
        err_clear();
        EXPECT_EQ(rows_of(cons), 4);
        EXPECT_EQ(rows_of(checks), 2);

        std::string text;
        ASSERT_TRUE(cat_constraint_check_text(first, &text)) << err_current_index();
        EXPECT_EQ(text, "a > 0");
        EXPECT_FALSE(cat_constraint_check_text(pk, &text));
        uint64_t ref = 0;
        EXPECT_EQ(cat_constraint_type_by_name(user, "OVX1", &ref), CONSTRAINT_TABLE_CHECK);
        EXPECT_EQ(cat_constraint_type_by_name(user, "fk_other", &ref), CONSTRAINT_FOREIGN_KEY);
        EXPECT_EQ(ref, 9500u);
        EXPECT_EQ(cat_constraint_type_by_name(user, "nothing", &ref), CONSTRAINT_ANY);
        uint32_t id = 0;
        EXPECT_TRUE(cat_constraint_id_by_table(CONSTRAINT_PRIMARY_KEY, user, "pk_user", &id));
        EXPECT_EQ(id, pk);
        EXPECT_TRUE(cat_constraint_id_by_ref(CONSTRAINT_COLUMN_CHECK, 9001, "OVX3", &id));
        EXPECT_EQ(id, check);

        // Default names in any letter case are not "named".
        EXPECT_FALSE(cat_constraint_has_named(CONSTRAINT_TABLE_CHECK, 9000));
        ASSERT_TRUE(cat_constraint_rename(first, "ovx1"));
        EXPECT_FALSE(cat_constraint_has_named(CONSTRAINT_TABLE_CHECK, 9000));
        EXPECT_TRUE(cat_constraint_has_named(CONSTRAINT_PRIMARY_KEY, 9000));
        ASSERT_TRUE(cat_constraint_rename(first, "positive_a"));
        EXPECT_TRUE(cat_constraint_has_named(CONSTRAINT_TABLE_CHECK, 9000));
        ASSERT_TRUE(cat_constraint_set_check_text(first, "a >= 1"));
        ASSERT_TRUE(cat_constraint_check_text(first, &text));
        EXPECT_EQ(text, "a >= 1");

        // Walking the constraints of a type on an object.
        a_catalog_cursor *walk = nullptr;
        std::string name;
        std::vector<uint32_t> seen;
        while (cat_constraint_next_of_type(&walk, CONSTRAINT_ANY, 9000, &id, &name)) seen.push_back(id);
        EXPECT_EQ(seen, (std::vector<uint32_t>{first, pk}));

        // Deleting: a key takes only its own row, a check its check row too.
        ASSERT_TRUE(cat_constraint_delete_by_id(pk));
        EXPECT_EQ(rows_of(cons), 3);
        EXPECT_EQ(rows_of(checks), 2);
        ASSERT_TRUE(cat_constraint_delete_matching(true, CONSTRAINT_ANY, user, 9000, CONSTRAINT_NO_OBJECT));
        EXPECT_EQ(rows_of(cons), 0);
        EXPECT_EQ(rows_of(checks), 0);
        // The next id follows the largest left (none: 1 again).
        ASSERT_TRUE(cat_constraint_insert(CONSTRAINT_UNIQUE, nullptr, nullptr, user, 9000, 9000, &id));
        EXPECT_EQ(id, 1u);

        // Catalog and temporary tables have no rows.
        TableDef temp(db, TABLE_ID_TEMP_FIRST);
        EXPECT_TRUE(cat_constraint_insert(CONSTRAINT_TABLE_CHECK, nullptr, "x", &temp, 1, 1));
        EXPECT_EQ(cat_constraint_type_by_name(&temp, "OVX2", &ref), CONSTRAINT_ANY);
        EXPECT_EQ(rows_of(cons), 1);
        EXPECT_FALSE(err_pending());
    });
}

}  // namespace
