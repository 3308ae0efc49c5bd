// A physical index's state saved to and loaded from its ISYSPHYSIDX row
// through the catalog cursor: a tree grown, saved, and loaded into a new
// object that finds every key and holds the same statistics, root and page
// sets; a save that only marks the row's page leaves the row as it was; a
// state that did not change writes nothing; a temporary table keeps no row.
#include <gtest/gtest.h>

#include <memory>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/physidx_row.h"
#include "engine/catalog/physidx_state.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/table/blink.h"
#include "tests/engine/blink/int_key.h"
#include "tests/engine/table_storage/table_fixture.h"

namespace {

// Runs B-link trees through physidx_save_state and physidx_load_state against a hand-built catalog
// table, then compares the reloaded object with the live one. SetUp makes the indexed table's key
// definition and the catalog table with its own unique index. Each test then inserts keys into a
// tree, saves it and loads the row into a second BLink built with the same index id, 7. The trees
// share the member ref, whose physical pointer is raw and is moved from tree to tree by hand. A
// load comes before the first insert, because it also gives a new tree its page sets.
class PhysIdxState : public table_test::TableStorage {
protected:
    void SetUp() override {
        // The base fixture goes first: table, db and make_table come from it.
        TableStorage::SetUp();
        // The indexed table: one int column.
        a_column_def *k = a_column_def::make_new(table, 1, "k", false, nullptr, 5);
        table->NumberColumns();
        table->nullable_count = 0;
        table->column_count = 1;
        def.columns.push_back(an_index_column{k, {0, 0, 0}, 1});
        def.table = table;
        def.flags = INDEX_DEF_CREATED;
        cat_index_attach(&ref, &def);
        // Catalog table 4 as the catalog describes it, keyed by its first
        // two columns.
        physidx = make_table(4);
        const uint32_t domains[12] = {6, 6, 6, 5, 5, 3, 5, 5, 5, 5, 23, 23};
        const char *names[12] = {"table_id", "phys_index_id", "root", "key_value_count", "leaf_page_count", "depth",
                                 "max_key_distance", "seq_transitions", "rand_transitions", "rand_distance",
                                 "allocation_bitmap", "long_value_bitmap"};
        std::vector<a_column_def *> cols;
        // Column ids count from 1 while the arrays count from 0. Only i = 10 and 11, the two page
        // sets, are nullable, which must agree with the nullable_count of 2 set below.
        for (uint32_t i = 0; i < 12; i++)
            cols.push_back(a_column_def::make_new(physidx, i + 1, names[i], i >= 10, nullptr, domains[i]));
        physidx->NumberColumns();
        physidx->nullable_count = 2;
        physidx->column_count = 12;
        key_def = new an_index;
        key_ref = new an_index_ref;
        for (uint32_t i = 0; i < 2; i++) key_def->columns.push_back(an_index_column{cols[i], {0, 0, 0}, 1});
        key_def->table = physidx;
        // Unique over the first two columns, so one table and index id pair has at most one row.
        key_def->flags = INDEX_DEF_CREATED | INDEX_DEF_UNIQUE;
        cat_index_attach(key_ref, key_def);
        physidx->indexes = key_ref;
        key_ref->physical = new BLink(key_ref, physidx, db, 0, 1);
    }
    void TearDown() override {
        drop_table(physidx);
        // The tests own their trees through unique_ptr, and a failed ASSERT leaves the lambda
        // before its own reset of this pointer. Clearing it here keeps the base teardown from
        // meeting a destroyed tree.
        ref.physical = nullptr;
        TableStorage::TearDown();
    }
    // The caller owns the tree while ref keeps only a raw pointer to it, so ref.physical must be
    // reset or redirected before the tree goes away.
    std::unique_ptr<BLink> new_tree() {
        std::unique_ptr<BLink> t(new BLink(&ref, table, db, 0, 7));
        ref.physical = t.get();
        return t;
    }
    // Equal counts plus every page of a found in b make the sets equal, so b needs no walk of its
    // own. For {3, 6} and {3, 9} the counts agree but Test(6) fails. FindNext returns 0 at the
    // end, so 0 serves as both start and stop value.
    static bool same_set(a_page_bit_map *a, a_page_bit_map *b) {
        if (a->CountSet() != b->CountSet()) return false;
        for (a_page_number p = a->FindNext(0); p != 0; p = a->FindNext(p))
            if (!b->Test(p)) return false;
        return true;
    }

    an_index def;
    an_index_ref ref;
    TableDef *physidx = nullptr;
    an_index *key_def = nullptr;
    an_index_ref *key_ref = nullptr;
};

TEST_F(PhysIdxState, ATreeSavedIsLoadedWhole) {
    session([&](table_test::Session &s) {
        s.begin();
        std::unique_ptr<BLink> t = new_tree();
        EXPECT_EQ(physidx_load_state(t.get(), table, 7, physidx), PHYSIDX_ST_NO_ROW) << "a new index has no row";
        a_blink_caller caller;
        an_index_key k;
        for (uint32_t i = 0; i < 4000; i++) {
            // 13 and 4000 share no factor, so i * 13 % 4000 gives each key from 0 to 3999 once,
            // out of order: i = 307 gives 3991 and i = 308 gives 4.
            blink_int_key(k, &ref, i * 13 % 4000, i);
            ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
        }
        ASSERT_EQ(physidx_save_state(t.get(), PHYSIDX_SAVE_WRITE, physidx), PHYSIDX_ST_OK) << err_current_index();
        EXPECT_EQ(t->dirty.load(), 0);
        EXPECT_EQ(t->saved_root, t->root);
        EXPECT_EQ(t->saved.key_value_count.load(), 4000);
        s.end(true);

        s.begin();
        std::unique_ptr<BLink> loaded(new BLink(&ref, table, db, 0, 7));
        ASSERT_EQ(physidx_load_state(loaded.get(), table, 7, physidx), PHYSIDX_ST_OK);
        EXPECT_EQ(loaded->root, t->root);
        EXPECT_EQ(loaded->current.key_value_count.load(), 4000);
        EXPECT_EQ(loaded->current.leaf_page_count.load(), t->current.leaf_page_count.load());
        EXPECT_EQ(loaded->current.depth.load(), t->current.depth.load());
        EXPECT_EQ(loaded->current.seq_transitions.load(), t->current.seq_transitions.load());
        EXPECT_EQ(loaded->current.rand_distance.load(), t->current.rand_distance.load());
        EXPECT_EQ(loaded->saved.leaf_page_count.load(), t->current.leaf_page_count.load());
        ASSERT_NE(loaded->allocation_bitmap, nullptr);
        EXPECT_TRUE(same_set(loaded->allocation_bitmap, t->allocation_bitmap));
        // Strictly greater, since the set also holds pages that are not leaves, such as those
        // above the leaf level.
        EXPECT_GT(loaded->allocation_bitmap->CountSet(), uint32_t(loaded->current.leaf_page_count.load()));
        // Until here ref still points at t; the lookups and inserts that follow are meant for the
        // loaded tree.
        ref.physical = loaded.get();
        for (uint32_t v = 0; v < 4000; v += 97) {
            // The same formula as the inserts, so key and row number pair up again: v = 97 looks
            // for key 1261 with row 97.
            blink_int_key(k, &ref, v * 13 % 4000, v);
            EXPECT_TRUE(loaded->EntryExists(k)) << v;
        }
        a_blink_check check;
        loaded->Validate(&check);
        EXPECT_TRUE(check.ok) << check.problem;
        // Counted by walking the tree, so it checks the entries independently of the statistic
        // read from the row.
        EXPECT_EQ(check.data_entries, 4000u);

        // More keys: a save that only marks the page keeps the row as it
        // was; the next full save writes it.
        for (uint32_t i = 4000; i < 4500; i++) {
            blink_int_key(k, &ref, i, i);
            ASSERT_EQ(loaded->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
        }
        EXPECT_NE(loaded->dirty.load(), 0);
        // Both counters are read while the page is held, and it is released before the save so
        // that the test holds no page during it.
        CacheInfo *e = cache_get_page(row_page_id(loaded->catalog_row), db->database_number, 1, 0, 0);
        const uint64_t counter = e->change_counter, mods = cache_page_mod_counter(e);
        cache_release_page(e);
        ASSERT_EQ(physidx_save_state(loaded.get(), PHYSIDX_SAVE_MARK, physidx), PHYSIDX_ST_OK);
        e = cache_get_page(row_page_id(loaded->catalog_row), db->database_number, 1, 0, 0);
        // Either counter may record the change, so one of them moving is enough.
        EXPECT_TRUE(e->change_counter != counter || cache_page_mod_counter(e) != mods)
            << "the row's page is marked changed";
        cache_release_page(e);
        std::unique_ptr<BLink> again(new BLink(&ref, table, db, 0, 7));
        ASSERT_EQ(physidx_load_state(again.get(), table, 7, physidx), PHYSIDX_ST_OK);
        // The tree in memory has 4500 keys by now; 4000 shows that the row still has the earlier
        // state.
        EXPECT_EQ(again->current.key_value_count.load(), 4000);
        // The marking save must leave the change pending, or this call would find nothing to write
        // and the next load would still give 4000.
        ASSERT_EQ(physidx_save_state(loaded.get(), PHYSIDX_SAVE_WRITE, physidx), PHYSIDX_ST_OK);
        // Loads into an object that already holds a state, which must be replaced rather than
        // added to.
        ASSERT_EQ(physidx_load_state(again.get(), table, 7, physidx), PHYSIDX_ST_OK);
        EXPECT_EQ(again->current.key_value_count.load(), 4500);
        EXPECT_TRUE(same_set(again->allocation_bitmap, loaded->allocation_bitmap));
        // Unchanged: nothing is written.
        const a_row_id row = loaded->catalog_row;
        EXPECT_EQ(physidx_save_state(loaded.get(), PHYSIDX_SAVE_WRITE, physidx), PHYSIDX_ST_OK);
        EXPECT_EQ(loaded->catalog_row.page_index, row.page_index);
        s.end(true);
        ref.physical = nullptr;
    });
}

// A page set whose text form is longer than a row segment is stored out of
// the row and loaded whole, also after a save that replaced it.
TEST_F(PhysIdxState, APageSetLongerThanTheRowIsSavedAndLoadedWhole) {
    session([&](table_test::Session &s) {
        s.begin();
        std::unique_ptr<BLink> t = new_tree();
        EXPECT_EQ(physidx_load_state(t.get(), table, 7, physidx), PHYSIDX_ST_NO_ROW) << "its page sets are made";
        a_blink_caller caller;
        an_index_key k;
        for (uint32_t i = 0; i < 50; i++) {
            blink_int_key(k, &ref, i, i);
            ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
        }
        ASSERT_NE(t->allocation_bitmap, nullptr);
        // Scattered pages: no run to shorten the text.
        a_physidx_row row;
        uint32_t p = 20000;
        for (int round = 0; round < 64; round++) {
            // Steps of 3 (20000, 20003, 20006) leave no two pages adjacent. The bits go straight
            // into the set; no such pages are allocated.
            for (int i = 0; i < 500; i++, p += 3) t->allocation_bitmap->Set(p);
            // Builds the row in memory only, to measure the text; the loop stops once it exceeds
            // two pages.
            ASSERT_TRUE(physidx_row_from_state(*t, &row));
            if (row.allocation_bitmap.size() > 2 * g_cache->page_size) break;
        }
        // Fails if the 64 rounds ran out before the text was long enough, since the rest would
        // then not test a long value.
        ASSERT_GT(row.allocation_bitmap.size(), 2 * g_cache->page_size) << "longer than any row segment";
        t->dirty = 1;
        ASSERT_EQ(physidx_save_state(t.get(), PHYSIDX_SAVE_WRITE, physidx), PHYSIDX_ST_OK) << err_current_index();
        s.end(true);

        s.begin();
        std::unique_ptr<BLink> loaded(new BLink(&ref, table, db, 0, 7));
        ASSERT_EQ(physidx_load_state(loaded.get(), table, 7, physidx), PHYSIDX_ST_OK) << err_current_index();
        ASSERT_NE(loaded->allocation_bitmap, nullptr);
        EXPECT_TRUE(same_set(loaded->allocation_bitmap, t->allocation_bitmap));
        // Saved again with more pages: the row's long value is replaced.
        for (int i = 0; i < 300; i++, p += 5) t->allocation_bitmap->Set(p);
        // The previous save cleared the flag and setting bits directly does not raise it; without
        // this the save would take the state as unchanged.
        t->dirty = 1;
        ASSERT_EQ(physidx_save_state(t.get(), PHYSIDX_SAVE_WRITE, physidx), PHYSIDX_ST_OK) << err_current_index();
        std::unique_ptr<BLink> again(new BLink(&ref, table, db, 0, 7));
        ASSERT_EQ(physidx_load_state(again.get(), table, 7, physidx), PHYSIDX_ST_OK) << err_current_index();
        EXPECT_TRUE(same_set(again->allocation_bitmap, t->allocation_bitmap));
        // The object loaded earlier has its own copy of the set and lacks the 300 pages, which
        // proves that the second load read the replaced value.
        EXPECT_FALSE(same_set(again->allocation_bitmap, loaded->allocation_bitmap));
        s.end(true);
        ref.physical = nullptr;
    });
}

TEST_F(PhysIdxState, TemporaryTablesKeepNoRow) {
    session([&](table_test::Session &s) {
        s.begin();
        // Set before the load, which for this type returns OK instead of PHYSIDX_ST_NO_ROW though
        // no row exists.
        table->table_type = TABLE_TYPE_LOCAL_TEMPORARY;
        std::unique_ptr<BLink> t = new_tree();
        ASSERT_EQ(physidx_load_state(t.get(), table, 7, physidx), PHYSIDX_ST_OK);
        a_blink_caller caller;
        an_index_key k;
        blink_int_key(k, &ref, 1, 1);
        // Gives the tree a changed state, so the save has something it could write.
        ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
        ASSERT_EQ(physidx_save_state(t.get(), PHYSIDX_SAVE_WRITE, physidx), PHYSIDX_ST_OK);
        a_catalog_cursor *c = catcur_open_table(physidx);
        // No key is set on the cursor, so a row for any index would be found.
        EXPECT_EQ(catcur_fetch_next(c), 0) << "no row was written";
        catcur_free(c);
        // The table belongs to the base fixture, so its type is put back before the session ends
        // and teardown runs.
        table->table_type = TABLE_TYPE_BASE;
        s.end(true);
        ref.physical = nullptr;
    });
}

}  // namespace
