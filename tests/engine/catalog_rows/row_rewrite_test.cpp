// The rewrite of a table's rows after a column alteration: the rules that
// say whether rows must be rewritten (a table of cases over definitions
// sharing a layout that holds rows), a narrowing whose stored values fit
// (rows rewritten, read back through the new definition with the same
// values), a narrowing that a stored value does not fit (refused with the
// truncation error and nothing changed), and a NOT NULL column added
// without a source (refused with 606).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/catalog/row_rewrite.h"
#include "engine/store/heap.h"
#include "engine/values/row.h"
#include "tests/engine/catalog_names/catalog_fixture.h"

namespace {

struct a_shape_column {
    uint32_t domain;
    bool nullable;
    uint16_t length;
    uint32_t source;  // REWRITE_NO_SOURCE: none
};

class RowRewrite : public catalog_test::DescribedTable {
protected:
    // A definition of the table over its layout (not owned), with the
    // columns given; numbers are the sources.
    TableDef *shape(const std::vector<a_shape_column> &cols, uint32_t server_type = SERVER_TYPE_LOCAL,
                    bool with_rows = true) {
        auto *t = new TableDef(db, table->table_id);
        t->server_type = server_type;
        t->check_names = false;
        if (with_rows) t->layout = table->layout;
        uint32_t id = 1;
        for (const a_shape_column &c : cols) {
            a_column_def *col = a_column_def::make_new(t, id, ("c" + std::to_string(id)).c_str(), c.nullable,
                                                       nullptr, c.domain);
            id++;
            col->domain.length = c.length;
            col->column_number_ = c.source;
        }
        made.push_back(t);
        return t;
    }
    void TearDown() override {
        for (TableDef *t : made) {
            t->layout = nullptr;
            delete t;
        }
        DescribedTable::TearDown();
    }
    // Every row through a catalog cursor on the definition: id -> note.
    static std::map<int32_t, std::string> read(TableDef *t) {
        std::map<int32_t, std::string> out;
        a_catalog_cursor *c = catcur_open_table(t);
        while (catcur_fetch_next(c))
            out[int32_t(catcur_get_int(c, 0))] = catcur_is_null(c, 1) ? "<null>" : catcur_get_cstring(c, 1);
        EXPECT_FALSE(err_pending()) << err_current_index();
        catcur_free(c);
        return out;
    }
    std::vector<TableDef *> made;
};

TEST_F(RowRewrite, RulesSayWhenRowsMustBeRewritten) {
    session([&](table_test::Session &s) {
        s.insert(table_test::note_row(1, 5));
        const uint32_t N = REWRITE_NO_SOURCE;
        auto nullable = [](uint32_t n, uint32_t extra_source) {
            std::vector<a_shape_column> v;
            for (uint32_t i = 0; i < n; i++) v.push_back({5, true, 0, i});
            if (extra_source != 0) v.push_back({5, true, 0, extra_source});
            return v;
        };
        const std::vector<a_shape_column> base = {{5, false, 0, 0}, {15, true, 20, 1}};
        struct Case {
            const char *what;
            std::vector<a_shape_column> before, after;
            bool needed;
        } cases[] = {
            {"unchanged", base, base, false},
            {"null bitmap grows (8 to 9 nullable)", nullable(8, 0), nullable(8, N), true},
            {"same bitmap (3 to 4 nullable) at the end", nullable(3, 0), nullable(3, N), false},
            {"a nullable column in the middle", nullable(3, 0), {{5, true, 0, 0}, {5, true, 0, N}, {5, true, 0, 1},
                                                                 {5, true, 0, 2}}, true},
            {"a NOT NULL column at the end", base, {{5, false, 0, 0}, {15, true, 20, 1}, {5, false, 0, N}}, true},
            {"widened 20 to 30", base, {{5, false, 0, 0}, {15, true, 30, 1}}, true},
            {"narrowed 20 to 10", base, {{5, false, 0, 0}, {15, true, 10, 1}}, true},
            {"type changed", base, {{5, false, 0, 0}, {22, true, 20, 1}}, true},
            {"nullability changed", base, {{5, false, 0, 0}, {15, false, 20, 1}}, true},
            {"last column dropped", {{5, false, 0, 0}, {15, true, 20, 1}, {5, false, 0, 2}}, base, false},
            {"the only nullable column dropped (bitmap gone)", base, {{5, false, 0, 0}}, true},
        };
        for (const Case &c : cases) {
            TableDef *o = shape(c.before), *n = shape(c.after);
            EXPECT_EQ(cat_rewrite_needed(o, n), c.needed) << c.what;
        }
        // A proxy table and a table without rows are never rewritten.
        EXPECT_FALSE(cat_rewrite_needed(shape(base), shape({{5, false, 0, 0}}, SERVER_TYPE_PROXY)));
        EXPECT_FALSE(cat_rewrite_needed(shape(base, SERVER_TYPE_LOCAL, false),
                                        shape({{5, false, 0, 0}, {15, true, 10, 1}}, SERVER_TYPE_LOCAL, false)));
    });
}

TEST_F(RowRewrite, NarrowingRewritesOrRefusesWithTheTruncationError) {
    session([&](table_test::Session &s) {
        std::mt19937 rng(5);
        std::map<int32_t, std::string> expected;
        for (int32_t i = 0; i < 3000; i++) {
            const size_t len = i % 9 == 0 ? 0 : 1 + rng() % 10;
            s.insert(table_test::note_row(i, len));
            expected[i] = len ? std::string(len, char('a' + i % 26)) : "<null>";
        }
        s.commit();
        ASSERT_EQ(read(table), expected);
        // Every note fits 10: the rows are rewritten and read back the same
        // through the new definition.
        TableDef *narrow = shape({{5, false, 0, 0}, {15, true, 10, 1}});
        ASSERT_TRUE(cat_rewrite_needed(table, narrow));
        EXPECT_EQ(cat_rewrite_rows(table, narrow), REWRITE_ST_OK);
        EXPECT_FALSE(err_pending());
        EXPECT_EQ(narrow->columns->column_number(), 0u);
        EXPECT_EQ(narrow->columns->next->column_number(), 1u);
        EXPECT_EQ(read(narrow), expected);

        // One note of 15 bytes: narrowing to 10 is refused and no row
        // changes.
        s.insert(table_test::note_row(5000, 15));
        s.commit();
        expected[5000] = std::string(15, char('a' + 5000 % 26));
        TableDef *narrower = shape({{5, false, 0, 0}, {15, true, 10, 1}});
        EXPECT_EQ(cat_rewrite_rows(table, narrower), REWRITE_ST_TRUNCATED);
        EXPECT_EQ(err_current_index(), REWRITE_ST_TRUNCATED);
        err_clear();
        EXPECT_EQ(read(table), expected);

        // An added NOT NULL column without a source: 606, nothing changed.
        TableDef *not_null = shape({{5, false, 0, 0}, {15, true, 20, 1}, {5, false, 0, REWRITE_NO_SOURCE}});
        EXPECT_EQ(cat_rewrite_rows(table, not_null), REWRITE_ST_NOT_NULL);
        err_clear();
        EXPECT_EQ(read(table), expected);

        // A nullable column added in front: every row rewritten, the new
        // column NULL, the others where their sources were.
        TableDef *front = shape({{5, true, 0, REWRITE_NO_SOURCE}, {5, false, 0, 0}, {15, true, 20, 1}});
        EXPECT_EQ(cat_rewrite_rows(table, front), REWRITE_ST_OK);
        a_catalog_cursor *c = catcur_open_table(front);
        std::map<int32_t, std::string> got;
        while (catcur_fetch_next(c)) {
            EXPECT_TRUE(catcur_is_null(c, 0));
            got[int32_t(catcur_get_int(c, 1))] = catcur_is_null(c, 2) ? "<null>" : catcur_get_cstring(c, 2);
        }
        catcur_free(c);
        EXPECT_EQ(got, expected);
    });
}

// Step nodes of a table change: a node made for the table owns a row of
// values typed from its column list (every column NULL of its domain) and
// goes to the end of the list; init leaves only the kind; freeing the list
// frees every node with its row and empties the list.
TEST_F(RowRewrite, StepNodesOwnARowTypedFromTheColumnsAndJoinTheListsEnd) {
    session([&](table_test::Session &) {
        a_heap_handle heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        const void *owner = reinterpret_cast<const void *>(heap);
        a_ddl_step_node *list = nullptr;
        a_ddl_step_node *first = ddl_step_node_add(&list, owner, table, 7);
        a_ddl_step_node *second = ddl_step_node_add(&list, owner, table, 9);
        EXPECT_EQ(list, first);
        EXPECT_EQ(first->next, second);
        EXPECT_EQ(second->next, nullptr);
        EXPECT_EQ(first->kind, 7u);
        EXPECT_EQ(second->kind, 9u);
        EXPECT_EQ(second->value, 0);
        EXPECT_EQ(heap_piece_tag(second), DDL_STEP_NODE_HEAP_TAG);
        for (a_ddl_step_node *node : {first, second}) {
            EXPECT_EQ(node->owns_object, 1u);
            ASSERT_NE(node->object, nullptr);
            unsigned i = 0;
            for (a_column_def *c = table->columns; c != nullptr; c = c->next, ++i) {
                EXPECT_TRUE(node->object->IsNull(i)) << i;
                EXPECT_EQ(node->object->ColumnDomain(i), int(c->domain.code)) << i;
            }
            EXPECT_EQ(node->object->ColumnCount(), i);
            EXPECT_GT(i, 0u);
        }
        a_ddl_step_node local{1, first->object, second, 3, 5};
        ddl_step_node_init(&local);
        EXPECT_EQ(local.owns_object, 0u);
        EXPECT_EQ(local.object, nullptr);
        EXPECT_EQ(local.next, nullptr);
        EXPECT_EQ(local.value, 0);
        EXPECT_EQ(local.kind, 3u);
        ddl_step_list_free(&list);
        EXPECT_EQ(list, nullptr);
        heap_destroy(&heap);
    });
}

}  // namespace
