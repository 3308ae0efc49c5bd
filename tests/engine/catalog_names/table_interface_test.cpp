// What the engine asks of a definition: the foreign-key walks from either
// side (a parent with two children, one child that also references itself:
// each walk answers only its own side, each key once, in order), the access
// check (its open's reference given back; a table that cannot be opened
// raises its status), the next free index id, the user-data predicates by
// type and flags, and the page-change counters.
#include <gtest/gtest.h>

#include "engine/catalog/table_interface.h"
#include "tests/engine/catalog_names/catalog_fixture.h"

namespace {

class TableInterface : public catalog_test::KeyedTables {};

std::vector<an_index *> walk(TableDef *t, an_index *(*next)(TableDef *, const an_index *)) {
    std::vector<an_index *> out;
    for (an_index *k = next(t, nullptr); k != nullptr && out.size() < 10; k = next(t, k)) out.push_back(k);
    return out;
}

TEST_F(TableInterface, ForeignKeyWalksAnswerTheirOwnSide) {
    TableDef *parent = table_with_key(200), *a = table_with_key(210), *b = table_with_key(205);
    an_index *a_to_parent = foreign_key(a, parent, 2);
    an_index *b_to_parent = foreign_key(b, parent, 1);
    an_index *a_to_b = foreign_key(a, b, 1);
    an_index *b_to_self = foreign_key(b, b, 3);
    // The keys each table holds.
    EXPECT_EQ(walk(parent, cat_table_next_foreign_key), std::vector<an_index *>{});
    EXPECT_EQ(walk(a, cat_table_next_foreign_key), (std::vector<an_index *>{a_to_b, a_to_parent}));
    EXPECT_EQ(walk(b, cat_table_next_foreign_key), (std::vector<an_index *>{b_to_parent, b_to_self}));
    // The keys that point at each table, by table id then index id.
    EXPECT_EQ(walk(parent, cat_table_next_referencing_key), (std::vector<an_index *>{b_to_parent, a_to_parent}));
    EXPECT_EQ(walk(a, cat_table_next_referencing_key), std::vector<an_index *>{});
    EXPECT_EQ(walk(b, cat_table_next_referencing_key), (std::vector<an_index *>{b_to_self, a_to_b}));
    EXPECT_EQ(cat_table_next_free_index_id(a), 3u);
    EXPECT_EQ(cat_table_next_free_index_id(parent), 1u);
}

TEST_F(TableInterface, CheckAccessGivesItsReferenceBack) {
    session([&](table_test::Session &s) {
        ASSERT_NE(create(s, "OPENED", 4), 0u);
        const int32_t four[] = {4, -1};
        int status = 0;
        TableDef *t = cat_find_table_by_name(four, "OPENED", false, false, &status);
        ASSERT_NE(t, nullptr);
        const int32_t refs = t->references();
        for (int i = 0; i < 5; i++) EXPECT_EQ(cat_table_check_access(t), 1);
        EXPECT_EQ(t->references(), refs) << "every open's reference released";
        EXPECT_FALSE(err_pending());
        // A table the catalog does not have: 0 and its status raised.
        TableDef gone(db, 4000);
        cat_table_set_name(&gone, "GONE");
        EXPECT_EQ(cat_table_check_access(&gone), 0);
        EXPECT_EQ(err_current_index(), CAT_ST_NOT_FOUND);
        err_clear();
        t->Release();
    });
}

TEST_F(TableInterface, PredicatesAndPageChangeCounters) {
    struct Case {
        uint32_t type;
        int32_t creator;
        uint8_t flags_b, flags_d, flags_f;
        bool user_data, counts, shared, shared_or_mv;
    } cases[] = {
        {TABLE_TYPE_BASE, 3, 0, 0, 0, true, true, true, true},
        {TABLE_TYPE_BASE, 0, 0, 0, 0, false, false, false, false},  // a system table
        {TABLE_TYPE_BASE, 3, 0, TAB_D_DUMMY, 0, false, false, false, false},
        {TABLE_TYPE_BASE, 3, 0, 0, TAB_F_VERSION_COPY, false, false, false, false},
        {TABLE_TYPE_MATERIALIZED_VIEW, 3, 0, 0, 0, true, true, false, true},
        {TABLE_TYPE_LOCAL_TEMPORARY, 0, 0, 0, 0, true, false, false, false},
        {TABLE_TYPE_LOCAL_TEMPORARY, 3, 0, 0, 0, true, true, false, false},
        {TABLE_TYPE_GLOBAL_TEMPORARY, 3, TAB_B_COMMIT_ACTION_3, 0, 0, true, false, false, false},
        {TABLE_TYPE_GLOBAL_TEMPORARY, 3, TAB_B_SHARED_GLOBAL_TEMP, 0, 0, true, true, true, true},
        {TABLE_TYPE_GLOBAL_TEMPORARY, 3, TAB_B_SHARED_GLOBAL_TEMP | TAB_B_COMMIT_ACTION_3, 0, 0, true, false, false,
         false},
    };
    for (const Case &c : cases) {
        TableDef t(db, 300);
        t.table_type = c.type;
        t.creator = c.creator;
        t.flags_b = c.flags_b;
        t.flags_d = c.flags_d;
        t.flags_f = c.flags_f;
        SCOPED_TRACE(testing::Message() << "type " << c.type << " creator " << c.creator << " B " << int(c.flags_b));
        EXPECT_EQ(cat_table_is_user_data(&t), c.user_data);
        EXPECT_EQ(cat_table_counts_changes(&t), c.counts);
        EXPECT_EQ(cat_table_is_shared_user_table(&t), c.shared);
        EXPECT_EQ(cat_table_is_shared_user_table_or_mv(&t), c.shared_or_mv);
        // Only changes to pages others can see are counted.
        const a_row_id rid{0x1234 + c.type, 0, 3};
        const uint32_t before = db->change_counters[rid.page_index & 127].load();
        cat_table_count_page_change(&t, rid);
        const bool private_temp = (c.type == TABLE_TYPE_LOCAL_TEMPORARY || c.type == TABLE_TYPE_GLOBAL_TEMPORARY) &&
                                  !(c.flags_b & TAB_B_SHARED_GLOBAL_TEMP);
        const bool counted = !private_temp && !(c.flags_f & TAB_F_VERSION_COPY);
        EXPECT_EQ(db->change_counters[rid.page_index & 127].load(), before + (counted ? 1 : 0));
    }
}

}  // namespace
