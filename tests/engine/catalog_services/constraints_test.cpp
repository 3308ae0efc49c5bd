// Foreign keys and CHECK constraints: stored in the catalog rows, loaded
// back and bound to their tables. Foreign keys read from ISYSFKEY with
// their ISYSIDX rows (as child, as parent, by name) and from a loaded
// definition's foreign-key index agree; a table's CHECK constraints load
// once, newest first, leave out a check whose text row is missing, and
// parse afresh on every walk; expression lists keep their order and refuse
// duplicates.
#include <string.h>

#include <set>
#include <vector>

#include "engine/catalog/check_constraints.h"
#include "engine/catalog/expr_list.h"
#include "engine/catalog/foreign_key.h"
#include "engine/expr/dfe_structural.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/store/heap.h"
#include "tests/engine/catalog_services/catalog_fixture.h"

namespace {

using catalog_test::CatalogTables;
using catalog_test::D_INT;

class Constraints : public CatalogTables {
protected:
    // Writes one key as two rows joined by child table and index number. The commit and nulls
    // flags go into ISYSFKEY, while the name and the not-enforced flag go into ISYSIDX, so a
    // reader needs both rows.
    void store_fkey(uint32_t child, uint32_t index, uint32_t parent, const char *name, const char *on_commit,
                    const char *nulls, const char *not_enforced) {
        insert(CATID_ISYSFKEY, {I(child), I(index), I(parent), I(1), I(0), S(on_commit), S(nulls)});
        insert(CATID_ISYSIDX, {I(child), I(index), B(7000 + index), I(index), I(0), I(2), I(0), S(name),
                               S(not_enforced)});
    }
    // The child's foreign-key index number 2 over the given columns,
    // referencing the parent, attached after the child's primary key.
    an_index *attach_foreign_key(TableDef *child, TableDef *parent, const char *name,
                                 const std::vector<an_index_column> &columns, uint32_t fkey_flags) {
        // Neither object is deleted here: once linked, both are reached through the child table.
        auto *fk = new an_index;
        auto *ref = new an_index_ref;
        fk->columns = columns;
        fk->table = child;
        fk->kind = INDEX_KIND_FOREIGN;
        fk->index_number = 2;
        fk->primary_table = parent;
        fk->fkey_flags = uint8_t(fkey_flags);
        // Interning gives this function a reference of its own. It is released only after the
        // index has been given the name.
        InternedName *n = nametab_intern(db->names, name, strlen(name));
        cat_index_set_name(fk, n);
        nametab_release(n);
        cat_index_attach(ref, fk);
        // Writes straight into the first entry's link, so the child must already have its primary
        // key, and an index already in second place would be dropped from the chain.
        child->indexes->next = ref;
        return fk;
    }
    // A null name is stored as a null value, but a null text leaves out the ISYSCHECK row
    // altogether. The second case is how a constraint with a lost text is made.
    void store_check(uint32_t id, const char *type, uint64_t object, const char *name, const char *text) {
        insert(CATID_ISYSCONSTRAINT,
               {I(id), S(type), B(int64_t(object)), B(int64_t(object)), name ? S(name) : N()});
        if (text) insert(CATID_ISYSCHECK, {I(id), S(text)});
    }
};

TEST_F(Constraints, ForeignKeysFromTheCatalogAndFromTheLoadedTableAgree) {
    // Both tables have a primary key on their first column, and attach_foreign_key relies on the
    // child's.
    TableDef *parent = make_published(400, "P", {{"id", D_INT, 0, false}}, {{0}});
    TableDef *child = make_published(401, "C", {{"id", D_INT, 0, false}, {"pid", D_INT, 0, true}}, {{0}});
    // The child's foreign-key index (number 2) on pid, referencing the parent.
    an_index_column ic;
    // The second column, pid, is the one that refers to the parent.
    ic.column = child->columns->next;
    an_index *fk = attach_foreign_key(child, parent, "fk_parent", {ic}, FKEY_AT_COMMIT);

    session([&](table_test::Session &s) {
        s.begin();
        // Key 401/2 and key 402/1 both refer to table 400, while 402/5 refers to 403. Each lookup
        // below must therefore leave something out. The "Y" flags of the first row match the
        // loaded index, which has FKEY_AT_COMMIT.
        store_fkey(401, 2, 400, "fk_parent", "Y", "Y", "Y");
        store_fkey(402, 1, 400, "fk_other", "N", "N", "N");
        store_fkey(402, 5, 403, "fk_third", "N", "Y", "N");
        s.commit();

        // The flag says whether the id is the parent's, and the last argument narrows the result
        // to one name; null accepts each key.
        std::vector<SysFKey *> as_child = cat_fkeys_from_catalog(db, 401, false, nullptr);
        ASSERT_EQ(as_child.size(), 1u);
        SysFKey *k = as_child[0];
        EXPECT_EQ(k->ForeignTableId(), 401u);
        EXPECT_EQ(k->ForeignIndexId(), 2u);
        EXPECT_EQ(k->PrimaryTableId(), 400u);
        EXPECT_STREQ(k->Name(), "fk_parent");
        EXPECT_EQ(k->CheckOnCommit(), 1);
        EXPECT_EQ(k->NullsFlag(), 1);
        EXPECT_EQ(k->NotEnforced(), 1);
        EXPECT_EQ(k->index(), nullptr) << "read from the catalog: no index reference";

        // Works from the definition's index chain, so the primary key that comes first there must
        // be passed over.
        std::vector<SysFKey *> loaded = cat_fkeys_from_table(child);
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded[0]->index(), fk);
        EXPECT_EQ(loaded[0]->ForeignTableId(), k->ForeignTableId());
        EXPECT_EQ(loaded[0]->ForeignIndexId(), k->ForeignIndexId());
        EXPECT_EQ(loaded[0]->PrimaryTableId(), k->PrimaryTableId());
        EXPECT_STREQ(loaded[0]->Name(), k->Name());
        EXPECT_EQ(loaded[0]->CheckOnCommit(), 1);

        std::vector<SysFKey *> as_parent = cat_fkeys_from_catalog(db, 400, true, nullptr);
        ASSERT_EQ(as_parent.size(), 2u);
        // Collected in a set because the order of the keys is not part of what is checked.
        std::set<std::string> names;
        for (SysFKey *p : as_parent) {
            names.insert(p->Name());
            EXPECT_EQ(p->PrimaryTableId(), 400u);
        }
        EXPECT_EQ(names, (std::set<std::string>{"fk_parent", "fk_other"}));
        // Table 402 has two foreign keys, so one result shows that the name was applied. Its "Y"
        // for nulls and "N" for commit also show that the flags are not mixed up.
        std::vector<SysFKey *> by_name = cat_fkeys_from_catalog(db, 402, false, "fk_third");
        ASSERT_EQ(by_name.size(), 1u);
        EXPECT_EQ(by_name[0]->ForeignIndexId(), 5u);
        EXPECT_EQ(by_name[0]->NullsFlag(), 1);
        EXPECT_EQ(by_name[0]->CheckOnCommit(), 0);
        // A name or table without a match gives an empty list, with no error to handle.
        EXPECT_TRUE(cat_fkeys_from_catalog(db, 402, false, "fk_none").empty());
        EXPECT_TRUE(cat_fkeys_from_catalog(db, 499, false, nullptr).empty());

        // The interface: the unknown and own ids answer with a reference.
        void *out = nullptr;
        // A successful query adds a reference for out, which makes 2. The Release that follows
        // brings it back to 1 and leaves the last one for the loop below.
        EXPECT_EQ(k->QueryInterface(&kIFKeyId, &out), 1);
        EXPECT_EQ(out, k);
        EXPECT_EQ(k->Release(), 1);
        // The lists hold plain pointers, so the caller releases each key. Reaching 0 shows that
        // nothing is shared: fk_parent is in three of the lists as three separate objects.
        for (auto *v : {&as_child, &loaded, &as_parent, &by_name})
            for (SysFKey *p : *v) EXPECT_EQ(p->Release(), 0);
    });
}

// The column pairs of a key: by the smallest child column id above the one
// given, from the bound index's entries or from the ISYSIDXCOL rows, 0 and
// 0 past the last.
TEST_F(Constraints, ColumnPairsWalkTheKeyByChildColumnId) {
    TableDef *parent = make_published(420, "P2", {{"a", D_INT, 0, false}, {"b", D_INT, 0, false}}, {{0, 1}});
    TableDef *child = make_published(
        421, "C2", {{"id", D_INT, 0, false}, {"x", D_INT, 0, true}, {"y", D_INT, 0, true}}, {{0}});
    // Key order y, x: entry values are the parent's column ids.
    std::vector<an_index_column> key;
    // Pairs y with the parent's column 1 and x with its column 2. The first element spells out its
    // type so that the whole list has one. As the third and second columns, y and x have the ids 3
    // and 2.
    for (auto [col, parent_col] : {std::pair<a_column_def *, uint32_t>{child->columns->next->next, 1},
                                   {child->columns->next, 2}}) {
        an_index_column ic;
        ic.column = col;
        // The first word of a foreign-key entry holds the parent's column id, which the walk
        // returns as the pair's second number.
        ic.words[0] = parent_col;
        key.push_back(ic);
    }
    attach_foreign_key(child, parent, "fk_pairs", key, 0);

    session([&](table_test::Session &s) {
        s.begin();
        store_fkey(421, 2, 420, "fk_pairs", "N", "Y", "N");
        // Stored out of column order, with another index's row between.
        insert(CATID_ISYSIDXCOL, {I(421), I(2), I(0), I(3), S("A"), I(1)});
        // A row of the primary key, index 1, with no parent column. The walk has to filter by
        // index number as well as by table, or child column 1 would show up as a pair.
        insert(CATID_ISYSIDXCOL, {I(421), I(1), I(0), I(1), S("A"), N()});
        insert(CATID_ISYSIDXCOL, {I(421), I(2), I(1), I(2), S("A"), I(2)});
        s.commit();

        std::vector<SysFKey *> from_catalog = cat_fkeys_from_catalog(db, 421, false, nullptr);
        std::vector<SysFKey *> from_table = cat_fkeys_from_table(child);
        ASSERT_EQ(from_catalog.size(), 1u);
        ASSERT_EQ(from_table.size(), 1u);
        // The two sources must give identical pairs, so the same checks run on both.
        for (SysFKey *k : {from_catalog[0], from_table[0]}) {
            SCOPED_TRACE(k->index() ? "bound to its index" : "read from the catalog");
            std::vector<std::pair<uint32_t, uint32_t>> pairs;
            // Column 0 lies below the ids in this key and so starts the walk. The value starts at
            // 99 to show that the end really writes 0.
            uint32_t column = 0, value = 99;
            while (k->NextColumnPair(&column, &value) == 1) pairs.push_back({column, value});
            // The key order is y, x, but the walk goes by child column id: 0 leads to (2, 2), then
            // to (3, 1), then to the end.
            EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2}, {3, 1}}));
            EXPECT_EQ(column, 0u);
            EXPECT_EQ(value, 0u);
            // The position lives in the caller's variable and not in the key, so a walk can start
            // anywhere. Nothing lies above 3.
            column = 3;
            EXPECT_EQ(k->NextColumnPair(&column, &value), 0) << "nothing after the last pair";
            EXPECT_EQ(k->Release(), 0);
        }
    });
}

TEST_F(Constraints, TableChecksLoadOnceNewestFirstAndParseAfresh) {
    TableDef *t = make_published(410, "CK", {{"x", D_INT, 0, false}}, {});
    session([&](table_test::Session &s) {
        s.begin();
        store_check(1, "T", t->object_id, "positive", "check (x > 0)");
        // Carries the same object id as the table's checks, so only its type "C" keeps it out of
        // the table's list.
        store_check(2, "C", t->object_id, "column one", "check (x < 100)");
        store_check(3, "T", t->object_id, nullptr, "check (x <> 7)");
        store_check(4, "T", t->object_id, "lost", nullptr);  // its text row is missing
        // Has the right type but the next object id, so it belongs to another table.
        store_check(5, "T", t->object_id + 1, "other table", "check (x = 1)");
        s.commit();

        a_check_spec *list = cat_table_checks(t);
        ASSERT_NE(list, nullptr);
        // The flag records that loading has been done, so later calls return the stored list
        // instead of reading the rows again.
        EXPECT_TRUE(t->flags_d & TAB_D_CONSTRAINTS_READ);
        std::vector<uint32_t> ids;
        for (a_check_spec *c = list; c; c = c->next) ids.push_back(c->constraint_id);
        // Of the rows with type "T" and this object id, 1, 3 and 4 remain, and 4 has no text. Each
        // loaded check goes in front of the earlier ones, which gives 3, 1.
        EXPECT_EQ(ids, (std::vector<uint32_t>{3, 1})) << "reverse catalog order, the lost one left out";
        EXPECT_EQ(cat_check_name(list), nullptr);
        EXPECT_STREQ(cat_check_name(list->next), "positive");
        EXPECT_EQ(list->TextLength(), 14u);
        EXPECT_EQ(list->NextCheck(), list->next);

        // Loaded once: a later row is not seen by the same definition.
        store_check(6, "T", t->object_id, "late", "check (x > 1)");
        EXPECT_EQ(cat_table_checks(t), list);

        // Each walk parses every condition again.
        a_heap_handle heap = 0;
        // The parsed statements are built in this heap, so it has to outlive both walks and the
        // column's walk after them.
        heap_create(&heap, HEAP_KIND_PLAIN);
        const void *owner = reinterpret_cast<const void *>(heap);
        for (int walk = 0; walk < 2; walk++) {
            a_check_spec *cursor = nullptr;
            pa_Statement *parsed = nullptr;
            int status = 0, count = 0;
            // There are two ways to stop: false means a condition failed to parse, while true with
            // a null statement means the end of the list. Testing the return value alone would run
            // past the last check.
            while (cat_check_next_parsed(&cursor, &parsed, list, false, owner, &status) && parsed) {
                EXPECT_EQ(status, PA_STATUS_SUCCESS);
                // The root's record is the CHECK item, which names its
                // constraint.
                const pa_Node *item = static_cast<const pa_Node *>(parsed->record);
                ASSERT_NE(item, nullptr);
                ASSERT_EQ(item->type, uint32_t(E_CHECK_ITEM));
                EXPECT_EQ(static_cast<const pa_CheckItem *>(item)->constraint_id, cursor->constraint_id);
                EXPECT_NE(static_cast<const pa_CheckItem *>(item)->condition, nullptr);
                count++;
            }
            EXPECT_EQ(count, 2);
        }
        // A marked check is skipped by a column's walk; a broken text fails.
        list->mark = 1;
        cat_check_add_unnamed(&list, "check (x >");
        // A null text adds nothing: the walk below meets one broken check and then goes on to
        // check 1.
        cat_check_add_unnamed(&list, nullptr);
        // The new check became the head of the local list, so the table must be pointed at it.
        // Otherwise its list would still begin at check 3 and miss the new one.
        t->checks = list;
        a_check_spec *cursor = nullptr;
        pa_Statement *parsed = nullptr;
        int status = 0;
        // On failure the cursor stays on the check that failed, whose id is 0 because it has no
        // constraint row. The next call can therefore carry on behind it.
        EXPECT_FALSE(cat_check_next_parsed(&cursor, &parsed, list, true, owner, &status));
        EXPECT_EQ(status, PA_STATUS_SYNTAX_ERROR);
        EXPECT_EQ(cursor->constraint_id, 0u);
        ASSERT_TRUE(cat_check_next_parsed(&cursor, &parsed, list, true, owner, &status));
        EXPECT_EQ(cursor->constraint_id, 1u) << "the marked check 3 is skipped";
        ASSERT_TRUE(cat_check_next_parsed(&cursor, &parsed, list, true, owner, &status));
        EXPECT_EQ(parsed, nullptr);
        // Comes after the last use of a parsed statement, since the statements go with the heap.
        heap_destroy(&heap);

        // Column checks load by type "C".
        a_check_spec *column = nullptr;
        // Returns how many checks were loaded. This list is separate from the one the table keeps,
        // so the caller destroys it, which also sets the pointer to null.
        EXPECT_EQ(cat_check_load(db, &column, CONSTRAINT_COLUMN_CHECK, t->object_id), 1u);
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->text, "check (x < 100)");
        cat_check_destroy_list(&column);
        EXPECT_EQ(column, nullptr);
    });
}

TEST(ExpressionLists, OrderDuplicatesCopiesAndUnlinks) {
    a_heap_handle heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    an_exprlist list;
    // The list takes its nodes from the heap named by its owner, so this is set before anything is
    // added.
    list.owner = reinterpret_cast<const void *>(heap);
    // The list operations used here store and compare expression pointers without following them,
    // so the addresses of five integers serve as five distinct expressions.
    int e[5];
    auto x = [&](int i) { return reinterpret_cast<dfe_Base *>(&e[i]); };
    EXPECT_EQ(exprlist_add_unique(&list, x(0)), 0);
    EXPECT_EQ(exprlist_add_unique(&list, x(0)), EXPRLIST_DUPLICATE);
    EXPECT_EQ(list.count, 1u);
    // Makes the larger kind of node, which carries two numbers beside the expression.
    exprlist_append_valued(&list, x(1), 10, 11);
    an_exprlist_node *third = exprlist_append(&list, x(3));
    // Placing x(2) before the node of x(3) gives the order 0, 1, 2, 3.
    exprlist_insert_before(&list, third, x(2));
    uint32_t walked = 0;
    // Positions count from 0. Past the end the answer is null and walked tells how many nodes were
    // passed, 4 in this list.
    EXPECT_EQ(exprlist_at(&list, 2, &walked)->expression, x(2));
    EXPECT_EQ(exprlist_at(&list, 9, &walked), nullptr);
    EXPECT_EQ(walked, 4u);
    EXPECT_EQ(exprlist_find(&list, x(3)), third);
    EXPECT_EQ(exprlist_find(&list, x(4)), nullptr);

    an_exprlist copy;
    copy.owner = list.owner;
    EXPECT_EQ(exprlist_copy(&copy, &list), 0);
    EXPECT_EQ(copy.count, 4u);
    // The cast is valid only because the copy keeps the kind of each node; position 1 was made
    // with values.
    auto *valued = static_cast<an_exprlist_valued_node *>(exprlist_at(&copy, 1, nullptr));
    EXPECT_EQ(valued->a, 10u);
    EXPECT_EQ(valued->b, 11u);
    // Both calls refuse a target that already has nodes and leave its 4 nodes as they were.
    EXPECT_EQ(exprlist_copy(&copy, &list), EXPRLIST_NOT_EMPTY);
    EXPECT_EQ(exprlist_append_list(&copy, &list), EXPRLIST_NOT_EMPTY);
    EXPECT_EQ(copy.count, 4u);

    // Removes x(0) at the front, then x(3) at the back, and then x(2), which is last by that time.
    // The remaining node must be first and last at once, with no neighbours.
    exprlist_unlink(&list, list.first);
    exprlist_unlink(&list, list.last);
    exprlist_unlink(&list, exprlist_find(&list, x(2)));
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.first, list.last);
    EXPECT_EQ(list.first->expression, x(1));
    EXPECT_EQ(list.first->prev, nullptr);
    EXPECT_EQ(list.first->next, nullptr);
    // A loose node is in no list, so clearing a list does not free it and it has to be freed by
    // itself.
    an_exprlist_loose_node *loose = exprlist_make_loose(list.owner, x(4));
    EXPECT_EQ(loose->word, 0u);
    EXPECT_EQ(loose->prev, nullptr);
    heap_free(loose);
    // The copy has nodes of its own, so both lists are cleared, and before the heap that holds the
    // nodes is destroyed.
    exprlist_clear(&list);
    exprlist_clear(&copy);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.first, nullptr);
    heap_destroy(&heap);
}

// A parse root that is a CHECK item takes the check's constraint id; a
// plain condition's root is left as it is.
TEST(CheckParse, ACheckItemRootCarriesTheConstraintId) {
    a_check_spec check(42, nullptr, "x > 0");
    pa_CheckItem item;
    // Clears the constraint id too, so the 42 expected later can only come from the call.
    memset(&item, 0, sizeof item);
    item.type = E_CHECK_ITEM;
    pa_Node condition;
    memset(&condition, 0, sizeof condition);
    condition.type = E_TRUE;
    pa_Statement root;
    memset(&root, 0, sizeof root);
    root.record = &item;
    cat_check_mark_parsed(&root, &check);
    EXPECT_EQ(item.constraint_id, 42u);
    // The function goes by the type of the record. This one is a bare pa_Node with no constraint
    // id field, so writing an id would go past its end.
    root.record = &condition;
    cat_check_mark_parsed(&root, &check);  // nothing to store in
    EXPECT_EQ(condition.type, uint32_t(E_TRUE));
    // A root without a record is accepted and left alone.
    root.record = nullptr;
    cat_check_mark_parsed(&root, &check);
}

// Nodes for the all-qualify test: a plain expression, a window aggregate
// and aggregates with and without their qualifying flag.
class TestNode : public dfe_Leaf {
    DFE_NODE_KIND(Leaf)
public:
    TestNode(bool aggregate, bool window, uint32_t flags) : aggregate_(aggregate), window_(window), flags_(flags) {}
    // A window aggregate answers false here although it is an aggregate, which is how the window
    // node passes the qualify test whatever its flags.
    bool IsNonWindowAggregate() const override { return aggregate_ && !window_; }
    uint32_t AggregateFlags() const override { return aggregate_ ? flags_ : 0; }
    // The tests do not clone nodes; the override is there to complete the class.
    dfe_Base *CloneInto(dfe_BuildHeap *, int) override { return nullptr; }

private:
    bool aggregate_, window_;
    uint32_t flags_;
};

TEST(ExpressionLists, AllQualifyAndTheExpressionRow) {
    a_heap_handle heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    TestNode plain(false, false, 0), window(true, true, 0), qualifying(true, false, DFE_AGGREGATE_QUALIFIES),
        other(true, false, 0x02);
    // An empty list qualifies. Plain expressions and window aggregates do not count against a
    // list, but one aggregate without the flag is enough to fail it, whether it comes last or
    // first.
    struct a_case {
        std::vector<dfe_Base *> nodes;
        int qualify;
    } cases[] = {
        {{}, 1},
        {{&plain, &window, &qualifying}, 1},
        {{&plain, &other}, 0},
        {{&other, &qualifying}, 0},
    };
    for (const a_case &c : cases) {
        an_exprlist list;
        list.owner = reinterpret_cast<const void *>(heap);
        for (dfe_Base *e : c.nodes) exprlist_append(&list, e);
        EXPECT_EQ(exprlist_all_qualify(&list), c.qualify) << c.nodes.size();
        // The row holds the same expression pointers in list order, and an empty list still gives
        // a row, with a count of 0.
        a_dfe_row *row = exprlist_to_row(&list);
        ASSERT_NE(row, nullptr);
        ASSERT_EQ(row->get_count(), c.nodes.size());
        for (uint32_t i = 0; i < c.nodes.size(); i++) EXPECT_EQ(row->node(i), c.nodes[i]) << i;
        EXPECT_EQ(heap_of(row), heap) << "the row lives in the list owner's heap";
        // Row and list are released on each pass, while the nodes stay: they are locals of the
        // test and appear again in later cases.
        a_dfe_row::destroy(row);
        exprlist_clear(&list);
    }
    heap_destroy(&heap);
}

}  // namespace
