// The tree as the catalog reaches it: every operation through the physical
// index's own interface, page sets made from the database and made again
// by a truncate, foreign keys found before a tree opens (a key whose parent
// cannot be found is refused, never let through unchecked), child keys
// waiting for their parent settled when it comes, the unique column marks,
// and the walker over the first key column's values: every walked storage
// class read back as the values inserted, in index order, both directions,
// within bounds, from the root's level or the one below.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/store/page_bitmap.h"
#include "engine/table/blink.h"
#include "engine/table/blink_scan.h"
#include "engine/table/blink_walk.h"
#include "engine/values/row.h"
#include "engine/values/value_key.h"
#include "tests/engine/blink/blink_fixture.h"
#include "tests/engine/blink/int_key.h"
#include "tests/engine/value_conversions/random_values.h"

namespace {

using namespace blink_test;
using value_test::RequestHeap;

TEST_F(BLinkFiles, EveryOperationAnswersThroughThePhysicalIndex) {
    IndexShape shape({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY);
    tree(shape, 3);
    a_physical_index *px = shape.ref.physical;
    a_blink_caller caller;
    an_index_key k;
    for (uint32_t i = 0; i < 2000; i++) {
        blink_int_key(k, &shape.ref, i * 7 % 2000, i);
        ASSERT_EQ(cat_index_call_insert(caller, &shape.ref, k, nullptr), BLINK_ST_OK);
    }
    blink_int_key(k, &shape.ref, 21, 3);
    EXPECT_TRUE(px->EntryExists(k));
    const an_index *failed = nullptr;
    an_index_key dup;
    blink_int_key(dup, &shape.ref, 21, 4000);
    EXPECT_EQ(px->InsertEntry(caller, dup, &failed), BLINK_ST_DUPLICATE_PRIMARY);
    EXPECT_EQ(failed, &shape.def);
    a_row_id row;
    an_index_key columns;
    blink_columns_key(k, columns);
    ASSERT_TRUE(px->FindRowId(columns, &row));
    EXPECT_EQ(row.slot, 3);
    EXPECT_EQ(px->RowPageOfKey(columns), 0u);
    EXPECT_EQ(px->DeleteEntry(caller, k, true, nullptr), BLINK_ST_OK);
    EXPECT_FALSE(px->EntryExists(k));
    EXPECT_FALSE(px->FindRowId(columns, &row));
    EXPECT_EQ(px->Constant(), 0u);
    double density = 0;
    uint32_t leaves = 0;
    EXPECT_GT(px->LeafDensity(&density, &leaves), 1u);
    EXPECT_GT(density, 0.4);
    an_index_key middle;
    blink_int_key(middle, &shape.ref, 1000, 0);
    EXPECT_NEAR(px->EstimateFromKey(middle, false), 0.5, 0.15);
    a_blink_report report;
    EXPECT_EQ(px->ValidateIndex(caller, nullptr, true, &report), 1);
    EXPECT_EQ(report.live_entries, 1999u);
    std::unique_ptr<BLinkScan> scan(px->OpenScan(0));
    EXPECT_NE(scan, nullptr);
    // The word accessors read the root page's header.
    CacheInfo *e = cache_get_page(static_cast<BLink *>(px)->root, kDb, 1, 0, 0);
    EXPECT_EQ(px->PageLimitWord(e->image) & 0xFFFF, blink_entry_limit(kPageSize));
    EXPECT_EQ(px->PageIndexIdWord(e->image), 3u);
    EXPECT_EQ(px->PageRightWord(e->image) & PAGE_INDEX_MASK, 0u);
    cache_release_page(e);
    EXPECT_EQ(px->Truncate(), 0);
    EXPECT_FALSE(px->EntryExists(k));
}

TEST_F(BLinkFiles, PageSetsComeFromTheDatabaseAndATruncateMakesThemAgain) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape, 4);
    EXPECT_EQ(t->DbspaceFile(), file_);
    t->Reopen(&shape.table);
    ASSERT_NE(t->allocation_bitmap, nullptr);
    ASSERT_NE(t->long_value_bitmap, nullptr);
    EXPECT_EQ(t->current.leaf_page_count.load(), -1) << "the statistics start unknown";
    a_blink_caller caller;
    an_index_key k;
    for (uint32_t i = 0; i < 3000; i++) {
        blink_int_key(k, &shape.ref, i, i);
        ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    }
    a_blink_check check;
    t->Validate(&check);
    ASSERT_TRUE(check.ok) << check.problem;
    // Every page of the tree is in its set, and nothing else.
    EXPECT_EQ(t->allocation_bitmap->CountSet(), check.pages);
    EXPECT_TRUE(t->allocation_bitmap->Test(page_number_make(0, t->root)));
    a_page_bit_map *before = t->allocation_bitmap;
    t->Truncate();
    EXPECT_NE(t->allocation_bitmap, nullptr);
    EXPECT_EQ(t->allocation_bitmap->CountSet(), 0u);
    EXPECT_EQ(t->long_value_bitmap->CountSet(), 0u);
    (void)before;
    // The tree grows again into the new sets.
    for (uint32_t i = 0; i < 500; i++) {
        blink_int_key(k, &shape.ref, i, i);
        ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    }
    t->Validate(&check);
    ASSERT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(t->allocation_bitmap->CountSet(), check.pages);
}

// A foreign key's binder for the tests: binds to one definition.
an_index *g_bind_to = nullptr;
int g_binds = 0;
int bind_to_test_parent(an_index *fk, an_index **primary) {
    (void)fk;
    g_binds++;
    if (g_bind_to == nullptr) return INDEX_ST_PARENT_UNKNOWN;
    *primary = g_bind_to;
    return INDEX_ST_OK;
}

TEST_F(BLinkFiles, ForeignKeysFindTheirParentBeforeATreeOpens) {
    IndexShape parent({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY);
    IndexShape child({5}, {true}, INDEX_DEF_NULLS, INDEX_KIND_FOREIGN);
    BLink *p = tree(parent, 1);
    BLink *c = tree(child, 2);
    a_blink_caller caller;
    an_index_key k;
    blink_int_key(k, &parent.ref, 7, 1);
    ASSERT_EQ(p->InsertEntry(caller, k, nullptr), BLINK_ST_OK);

    // Not bound and nothing to bind it: the tree does not open and the key
    // is refused.
    g_bind_to = nullptr;
    g_binds = 0;
    blink_int_key(k, &child.ref, 8, 10);
    EXPECT_EQ(c->Open(), INDEX_ST_PARENT_UNKNOWN);
    EXPECT_EQ(c->InsertEntry(caller, k, nullptr), INDEX_ST_PARENT_UNKNOWN);
    EXPECT_EQ(cat_index_resolve_parent(&parent.def, nullptr), INDEX_ST_NOT_FOREIGN);

    // With a binder the parent is found once, and the keys are checked.
    cat_set_fkey_binder(bind_to_test_parent);
    g_bind_to = &parent.def;
    EXPECT_EQ(c->Open(), BLINK_ST_OK);
    EXPECT_EQ(g_binds, 1);
    EXPECT_EQ(child.def.primary_def, &parent.def);
    EXPECT_TRUE(child.def.flags & INDEX_DEF_PARENT_RESOLVED);
    const an_index *failed = nullptr;
    EXPECT_EQ(c->InsertEntry(caller, k, &failed), BLINK_ST_PARENT_MISSING);
    EXPECT_EQ(failed, &child.def);
    blink_int_key(k, &child.ref, 7, 11);
    EXPECT_EQ(c->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    EXPECT_EQ(g_binds, 1);

    // A bound key that lost its parent index later is refused too, not let
    // through unchecked.
    an_index_ref *bound = parent.def.ref;
    parent.def.ref = nullptr;
    child.def.primary_def = nullptr;
    g_bind_to = nullptr;
    blink_int_key(k, &child.ref, 7, 12);
    EXPECT_EQ(c->InsertEntry(caller, k, &failed), INDEX_ST_PARENT_UNKNOWN);
    EXPECT_FALSE(child.def.flags & INDEX_DEF_PARENT_RESOLVED);
    parent.def.ref = bound;
    cat_set_fkey_binder(nullptr);
}

TEST_F(BLinkFiles, ChildrenWaitingForAParentAreSettledWhenItComes) {
    IndexShape parent({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY);
    IndexShape child({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_FOREIGN);
    IndexShape other({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_FOREIGN);
    BLink *p = tree(parent, 1);
    BLink *c = tree(child, 2);
    BLink *o = tree(other, 3);
    child.def.primary_def = &parent.def;
    other.def.primary_def = &parent.def;
    p->referencing = {&child.def, &other.def};
    a_blink_caller caller;
    caller.deferred_checks = true;
    an_index_key k;
    // Three children of 5 and one of 6 under the first key, two of 5 under
    // the second: all waiting.
    for (uint32_t i = 0; i < 3; i++) {
        blink_int_key(k, &child.ref, 5, 100 + i);
        ASSERT_EQ(c->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    }
    blink_int_key(k, &child.ref, 6, 200);
    ASSERT_EQ(c->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    for (uint32_t i = 0; i < 2; i++) {
        blink_int_key(k, &other.ref, 5, 300 + i);
        ASSERT_EQ(o->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    }
    auto waiting = [&](const an_index *fk) {
        for (auto &u : caller.unresolved)
            if (u.first == fk) return u.second;
        return 0;
    };
    EXPECT_EQ(waiting(&child.def), 4);
    EXPECT_EQ(waiting(&other.def), 2);
    // The parent 5 comes: its five children wait no more; 6's still does.
    blink_int_key(k, &parent.ref, 5, 1);
    ASSERT_EQ(p->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    EXPECT_EQ(waiting(&child.def), 1);
    EXPECT_EQ(waiting(&other.def), 0);
    EXPECT_EQ(caller.unresolved.size(), 1u) << "a record at 0 is dropped";
    blink_int_key(k, &parent.ref, 6, 2);
    ASSERT_EQ(p->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    EXPECT_TRUE(caller.unresolved.empty());
    // Another connection's insert of a parent settles nothing of this one.
    a_blink_caller second;
    blink_int_key(k, &parent.ref, 9, 3);
    ASSERT_EQ(p->InsertEntry(second, k, nullptr), BLINK_ST_OK);
    EXPECT_TRUE(second.unresolved.empty());
}

TEST(IndexColumnMarks, UniqueSingleColumnsAreMarkedAndUnmarked) {
    TableDef table(nullptr, 300);
    a_column_def *a = a_column_def::make_new(&table, 1, "a", false, nullptr, 5);
    a_column_def *b = a_column_def::make_new(&table, 2, "b", true, nullptr, 5);
    table.NumberColumns();
    struct Case {
        uint8_t flags;
        std::vector<a_column_def *> columns;
        bool marks;
    } cases[] = {
        {INDEX_DEF_UNIQUE, {a}, true},
        {INDEX_DEF_KEY | INDEX_DEF_UNIQUE, {b}, true},
        {INDEX_DEF_UNIQUE, {a, b}, false},  // two columns: neither alone is unique
        {INDEX_DEF_NULLS, {a}, false},      // not unique
    };
    for (const Case &c : cases) {
        an_index def;
        def.flags = c.flags;
        for (a_column_def *col : c.columns) {
            an_index_column ic;
            ic.column = col;
            def.columns.push_back(ic);
        }
        a->flags_a &= uint8_t(~COL_A_UNIQUE_KEY);
        b->flags_a &= uint8_t(~COL_A_UNIQUE_KEY);
        cat_index_mark_unique_column(&def);
        EXPECT_EQ((c.columns[0]->flags_a & COL_A_UNIQUE_KEY) != 0, c.marks);
        c.columns[0]->flags_a |= COL_A_UNIQUE_KEY;
        cat_index_unmark_unique_column(&def);
        EXPECT_EQ((c.columns[0]->flags_a & COL_A_UNIQUE_KEY) != 0, !c.marks);
        uint32_t at = 99;
        EXPECT_EQ(cat_index_any_column_flagged(&def, &at), (a->flags_a & COL_A_NULLS) || c.columns.back() == b);
        if (c.columns.back() == b) {
            EXPECT_EQ(at, uint32_t(c.columns.size() - 1));
        }
    }
}

// ---- the first-column walker ----

bool walked(int domain) {
    const int c = val_class_of_domain(domain);
    return (c >= 1 && c <= 11) || (c >= 16 && c <= 18);
}

TEST_F(BLinkFiles, TheFirstColumnWalkerReadsBackEveryValueInIndexOrder) {
    RequestHeap heap;
    value_test::Gen g(heap);
    int32_t id = 20;
    int domains_walked = 0;
    for (int domain : value_test::kDomains) {
        for (bool ascending : {true, false}) {
            IndexShape shape({domain}, {ascending}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
            BLink *t = tree(shape, id++);
            if (!walked(domain)) {
                EXPECT_EQ(t->OpenFirstColumnWalker(&shape.ref, 10, nullptr, nullptr), nullptr) << domain;
                continue;
            }
            domains_walked += ascending;
            a_blink_caller caller;
            // Enough values for a tree of two or three levels.
            const int n = 3000;
            std::vector<a_value> values;
            for (int i = 0; i < n; i++) {
                dfv_RowValues *r = dfv_RowValues::NewCleared(heap.owner(), 1);
                a_value v = g.make(domain);
                r->SetValue(0, v);
                values.push_back(v);
                const a_row_id rid{uint32_t(i / 50), 0, uint16_t(i % 50)};
                an_index_key key;
                key.init(&shape.ref);
                key.build_from_row(*r, false, &rid);
                ASSERT_EQ(t->InsertEntry(caller, key, nullptr), BLINK_ST_OK);
            }
            std::stable_sort(values.begin(), values.end(), [&](const a_value &x, const a_value &y) {
                const int c = val_compare(x, y);
                return ascending ? c == VAL_LESS : c == VAL_GREATER;
            });
            // The whole leaf level in one page's worth of samples: every
            // value read back equal to the inserted ones, in order.
            ASSERT_GE(t->root_level, 1) << domain;
            std::vector<a_value> got;
            a_first_column_walker *w = t->OpenFirstColumnWalker(&shape.ref, 1u << 30, nullptr, nullptr);
            ASSERT_NE(w, nullptr) << domain;
            if (t->root_level == 1) {
                EXPECT_TRUE(w->on_leaves);
            }
            a_value v;
            val_init(v);
            // Each value read owns what it holds: the record starts fresh
            // before every read.
            t->WalkerCurrent(w, &v);
            got.push_back(v);
            val_init(v);
            while (t->WalkerNext(w, &v)) {
                got.push_back(v);
                val_init(v);
            }
            t->WalkerClose(w);
            // The level below the root holds a sample of the keys in index
            // order; on the leaves it is every key.
            ASSERT_GT(got.size(), 1u) << domain;
            if (t->root_level == 1) {
                ASSERT_EQ(got.size(), values.size()) << domain;
            }
            size_t at = 0;
            int misses = 0;
            for (const a_value &x : got) {
                while (at < values.size() && val_compare(values[at], x) != VAL_EQUAL) at++;
                if (at == values.size() && misses++ < 3)
                    ADD_FAILURE() << "domain " << domain << (ascending ? " asc" : " desc")
                                  << ": a walked value is not one inserted, or out of order";
            }
            // Bounds: the walk starts at the first value inside them, from
            // the root's own level when it holds enough entries.
            const a_value &low = values[n / 3], &high = values[2 * n / 3];
            const a_value *lower = ascending ? &low : &high, *upper = ascending ? &high : &low;
            for (uint32_t sample : {1u, 1u << 30}) {
                w = t->OpenFirstColumnWalker(&shape.ref, sample, lower, upper);
                ASSERT_NE(w, nullptr);
                t->WalkerCurrent(w, &v);
                EXPECT_NE(val_compare(v, *lower), VAL_LESS) << domain;
                EXPECT_NE(val_compare(v, *upper), VAL_GREATER) << domain;
                if (sample == 1) {
                    EXPECT_EQ(w->on_leaves, t->root_level == 0);
                }
                val_release(v);
                t->WalkerClose(w);
            }
            for (a_value &x : got) val_release(x);
            for (a_value &x : values) val_release(x);
        }
    }
    EXPECT_GE(domains_walked, 10);
}

TEST_F(BLinkFiles, TheWalkerOfAnEmptyIndexOrAnEmptyRangeIsNone) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape, 5);
    EXPECT_EQ(t->OpenFirstColumnWalker(&shape.ref, 10, nullptr, nullptr), nullptr);
    a_blink_caller caller;
    an_index_key k;
    for (uint32_t i = 0; i < 100; i++) {
        blink_int_key(k, &shape.ref, 0x80000000u + i, i);  // the values 0..99 as stored ints
        ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    }
    a_value low, high, v;
    val_init(low);
    val_init(high);
    val_init(v);
    val_set_data(low, 40, 0, 5, false);
    val_set_data(high, 45, 0, 5, false);
    a_first_column_walker *w = t->OpenFirstColumnWalker(&shape.ref, 10, &low, &high);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->before, 40u);
    std::vector<int32_t> got;
    t->WalkerCurrent(w, &v);
    got.push_back(int32_t(v.word0));
    while (t->WalkerNext(w, &v)) got.push_back(int32_t(v.word0));
    t->WalkerClose(w);
    ASSERT_EQ(got.size(), 60u) << "the walk runs to the end; the caller stops at its bound";
    EXPECT_EQ(got.front(), 40);
    EXPECT_EQ(got.back(), 99);
    val_set_data(low, 200, 0, 5, false);
    val_set_data(high, 300, 0, 5, false);
    EXPECT_EQ(t->OpenFirstColumnWalker(&shape.ref, 10, &low, &high), nullptr);
}

}  // namespace
