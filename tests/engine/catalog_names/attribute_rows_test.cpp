// Object attribute rows (ISYSATTRIBUTE with an index on object type, object
// id and attribute id): set, replace, set without replace, numbers read
// only from all-digit texts, texts cut to the buffer, walks over an
// object's attributes, sub-object keys, deletes of one and of all; a
// touch-only set that writes nothing.
#include <gtest/gtest.h>

#include "engine/catalog/attribute_rows.h"
#include "tests/engine/catalog_names/catalog_fixture.h"

namespace {

class AttributeRows : public catalog_test::CatalogDatabase {
protected:
    void SetUp() override {
        CatalogDatabase::SetUp();
        attrs = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
        attrs->table_id = CAT_TABLE_ATTRIBUTE;
        attrs->creator = 0;
        cat_table_set_name(attrs, "ISYSATTRIBUTE");
        catalog_test::add_columns(attrs, {{"object_type", 2, false, 0}, {"object_id", 6, false, 0},
                                          {"attribute_id", 6, false, 0}, {"sub_object_id1", 6, true, 0},
                                          {"sub_object_id2", 6, true, 0}, {"attribute_value", 15, true, 0}});
        catalog_test::add_index(attrs, {0, 1, 2}, false, 1);
        ASSERT_EQ(db->catalog.chains[CAT_TABLE_ATTRIBUTE & 63].Insert(attrs), attrs);
        cat_table_publish(attrs);
        attrs->Release();
    }
    TableDef *attrs = nullptr;
};

TEST_F(AttributeRows, SetGetWalkDelete) {
    session([&](table_test::Session &) {
        ASSERT_EQ(cat_attr_set(false, 3, 77, 1, "12", ATTR_ANY, ATTR_ANY), 1);
        ASSERT_EQ(cat_attr_set(false, 3, 77, 2, "12x", ATTR_ANY, ATTR_ANY), 1);
        ASSERT_EQ(cat_attr_set_uint(false, 3, 77, 3, 4000000000u, ATTR_ANY, ATTR_ANY), 1);
        ASSERT_EQ(cat_attr_set(false, 3, 78, 1, "other object", ATTR_ANY, ATTR_ANY), 1);
        ASSERT_EQ(cat_attr_set(false, 3, 77, 9, "on a sub object", 5, ATTR_ANY), 1);
        uint32_t v = 0;
        EXPECT_EQ(cat_attr_get_uint(3, 77, 1, &v, ATTR_ANY, ATTR_ANY), 1);
        EXPECT_EQ(v, 12u);
        EXPECT_EQ(cat_attr_get_uint(3, 77, 2, &v, ATTR_ANY, ATTR_ANY), 0) << "12x is no number";
        EXPECT_EQ(cat_attr_get_uint(3, 77, 3, &v, ATTR_ANY, ATTR_ANY), 1);
        EXPECT_EQ(v, 4000000000u);
        EXPECT_EQ(cat_attr_get_uint(3, 77, 4, &v, ATTR_ANY, ATTR_ANY), 0);

        // Without replace an existing row is left alone; with it, changed.
        EXPECT_EQ(cat_attr_set(false, 3, 77, 1, "13", ATTR_ANY, ATTR_ANY), 0);
        EXPECT_EQ(cat_attr_get_uint(3, 77, 1, &v, ATTR_ANY, ATTR_ANY), 1);
        EXPECT_EQ(v, 12u);
        EXPECT_EQ(cat_attr_set(true, 3, 77, 1, "14", ATTR_ANY, ATTR_ANY), 1);
        EXPECT_EQ(cat_attr_get_uint(3, 77, 1, &v, ATTR_ANY, ATTR_ANY), 1);
        EXPECT_EQ(v, 14u);

        // Texts are cut to the buffer, NUL-terminated.
        char small[6];
        EXPECT_EQ(cat_attr_get(3, 78, 1, small, sizeof small, ATTR_ANY, ATTR_ANY), 1);
        EXPECT_STREQ(small, "other");
        char text[64];
        EXPECT_EQ(cat_attr_get(3, 77, 9, text, sizeof text, 5, ATTR_ANY), 1);
        EXPECT_EQ(cat_attr_get(3, 77, 9, text, sizeof text, 6, ATTR_ANY), 0);

        // The object's attributes in turn.
        a_catalog_cursor *c = nullptr;
        uint32_t id = 0;
        std::vector<uint32_t> ids;
        while (cat_attr_next(&c, 3, 77, &id, text, sizeof text, ATTR_ANY, ATTR_ANY)) ids.push_back(id);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 9}));

        EXPECT_EQ(cat_attr_delete(false, 3, 77, 2, ATTR_ANY, ATTR_ANY), 1);
        EXPECT_EQ(cat_attr_get(3, 77, 2, text, sizeof text, ATTR_ANY, ATTR_ANY), 0);
        EXPECT_EQ(cat_attr_delete(true, 3, 77, ATTR_ANY, ATTR_ANY, ATTR_ANY), 1);
        EXPECT_EQ(cat_attr_delete(true, 3, 77, ATTR_ANY, ATTR_ANY, ATTR_ANY), 0) << "nothing left to delete";
        EXPECT_EQ(cat_attr_get(3, 78, 1, text, sizeof text, ATTR_ANY, ATTR_ANY), 1) << "another object's stays";
        EXPECT_FALSE(err_pending());
    });
}

TEST_F(AttributeRows, TouchOnlyWritesNothing) {
    session([&](table_test::Session &) {
        ASSERT_EQ(cat_attr_set(false, 4, 90, 1, "kept", ATTR_ANY, ATTR_ANY), 1);
        EXPECT_EQ(cat_attr_set(true, 4, 90, 1, "changed", ATTR_ANY, ATTR_ANY, true), 1);
        char text[32];
        EXPECT_EQ(cat_attr_get(4, 90, 1, text, sizeof text, ATTR_ANY, ATTR_ANY), 1);
        EXPECT_STREQ(text, "kept") << "the value stays";
        // A missing row is not inserted, and without replace nothing happens.
        EXPECT_EQ(cat_attr_set(true, 4, 90, 2, "new", ATTR_ANY, ATTR_ANY, true), 1);
        EXPECT_EQ(cat_attr_get(4, 90, 2, text, sizeof text, ATTR_ANY, ATTR_ANY), 0);
        EXPECT_EQ(cat_attr_set_uint(false, 4, 90, 1, 5, ATTR_ANY, ATTR_ANY, true), 0);
        EXPECT_FALSE(err_pending());
    });
}

}  // namespace
