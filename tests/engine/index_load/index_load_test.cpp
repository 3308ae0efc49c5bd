// Index lists read from the catalog: ISYSIDX rows with their ISYSIDXCOL key
// columns and ISYSFKEY rows become the definitions of a table's references,
// the primary key's reference first and, within a reference, by rank; the
// implied flags; foreign keys bound lazily from either side (the column
// correspondence recorded when the columns come in another order); the
// lookups; a list that cannot be read is never marked as loaded and is
// read whole by a later request; concurrent first users get one list.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/catalog/catalog_load.h"
#include "engine/catalog/index_load.h"
#include "engine/catalog/physical_index.h"
#include "engine/table/blink.h"
#include "tests/engine/catalog_services/catalog_fixture.h"

namespace {

using catalog_test::CatalogTables;
using catalog_test::D_INT;
using catalog_test::D_VARCHAR;

enum : uint32_t { PARENT = 2001, CHILD = 2002 };

class IndexLoad : public CatalogTables {
protected:
    void SetUp() override {
        CatalogTables::SetUp();
        // ISYSIDX, ISYSIDXCOL and ISYSFKEY come with the catalog tables.
        db->catalog.state_bits |= CAT_STATE_CATALOG_READY;
        cat_index_loading_install();
    }
    void TearDown() override {
        db->catalog.state_bits &= ~uint32_t(CAT_STATE_CATALOG_READY);
        CatalogTables::TearDown();
    }

    // One index: its ISYSIDX row and, per key column, (column id, order,
    // referenced column id or 0).
    struct a_key_column {
        uint32_t column_id;
        const char *order;
        uint32_t primary_column_id;
    };
    void store_index(uint32_t table, uint32_t index, int32_t phys, uint32_t category, uint32_t unique,
                     const char *name, const std::vector<a_key_column> &cols) {
        insert(CATID_ISYSIDX, {I(table), I(index), B(int64_t(table) * 100 + index), phys < 0 ? N() : I(phys), I(0),
                               I(category), I(unique), S(name), S("N")});
        for (uint32_t i = 0; i < cols.size(); ++i)
            insert(5, {I(table), I(index), I(i), I(cols[i].column_id), S(cols[i].order),
                       cols[i].primary_column_id ? I(cols[i].primary_column_id) : N()});
    }
    void store_fkey(uint32_t child, uint32_t index, uint32_t parent, uint32_t parent_index, const char *nulls,
                    const char *at_commit) {
        insert(CATID_ISYSFKEY, {I(child), I(index), I(parent), I(parent_index), I(0), S(at_commit), S(nulls)});
    }

    // The parent: key (p1, p2), a nullable text column; its primary key (0),
    // a non-unique index on p2 (1), a unique index on the nullable column (2).
    TableDef *make_parent() {
        return make_published(PARENT, "parent",
                              {{"p1", D_INT, 0, false}, {"p2", D_INT, 0, false}, {"note", D_VARCHAR, 20, true}}, {});
    }
    void store_parent_indexes() {
        store_index(PARENT, 0, 1, INDEX_KIND_PRIMARY, 0, "parent_pk", {{1, "A", 0}, {2, "A", 0}});
        store_index(PARENT, 1, 2, INDEX_KIND_OTHER, 4, "parent_p2", {{2, "D", 0}});
        store_index(PARENT, 2, 3, INDEX_KIND_OTHER, 1, "parent_note", {{3, "A", 0}});
    }
    // The child: (c1, a, b); its primary key (3), a unique constraint (2)
    // and a foreign key (1), all on (a, b) and sharing physical index 7; a
    // second foreign key (4) on (b, a), whose columns come in another order
    // than the referenced key's.
    TableDef *make_child() {
        return make_published(CHILD, "child",
                              {{"c1", D_INT, 0, false}, {"a", D_INT, 0, true}, {"b", D_INT, 0, true}}, {});
    }
    void store_child_indexes() {
        store_index(CHILD, 1, 7, INDEX_KIND_FOREIGN, 0, "child_fk", {{2, "A", 1}, {3, "A", 2}});
        store_fkey(CHILD, 1, PARENT, 0, "Y", "N");
        store_index(CHILD, 2, 7, INDEX_KIND_OTHER, 2, "child_ab", {{2, "A", 0}, {3, "A", 0}});
        store_index(CHILD, 3, 7, INDEX_KIND_PRIMARY, 0, "child_pk", {{2, "A", 0}, {3, "A", 0}});
        store_index(CHILD, 4, 8, INDEX_KIND_FOREIGN, 0, "child_fk_swapped", {{3, "A", 2}, {2, "A", 1}});
        store_fkey(CHILD, 4, PARENT, 0, "N", "Y");
    }

    static std::vector<std::string> names_of(const an_index_ref *r) {
        std::vector<std::string> out;
        for (const an_index *d = r->first; d; d = d->next) out.push_back(cat_index_def_name(d));
        return out;
    }
    static std::vector<std::vector<std::string>> list_of(const TableDef *t) {
        std::vector<std::vector<std::string>> out;
        for (const an_index_ref *r = t->indexes; r; r = r->next) out.push_back(names_of(r));
        return out;
    }
};

TEST_F(IndexLoad, ReferencesAndRanksFollowTheCatalogRows) {
    TableDef *parent = make_parent();
    TableDef *child = make_child();
    session([&](table_test::Session &s) {
        s.begin();
        store_parent_indexes();
        store_child_indexes();
        s.commit();

        // The child first: its parent is loaded (published, its list not
        // read yet), so its foreign keys are bound at once.
        ASSERT_EQ(cat_table_load_indexes(child), IXLOAD_ST_OK);
        EXPECT_TRUE(child->flags_a & TAB_A_INDEXES_LOADED);
        // One reference for the three definitions of physical index 7, by
        // rank: primary key, unique constraint, foreign key; then index 8.
        EXPECT_EQ(list_of(child), (std::vector<std::vector<std::string>>{
                                      {"child_pk", "child_ab", "child_fk"}, {"child_fk_swapped"}}));
        const an_index_ref *first = child->indexes;
        EXPECT_TRUE(first->is_primary());
        EXPECT_EQ(first->physical->phys_index_id, 7);
        EXPECT_EQ(first->physical->ref, first);
        std::vector<uint32_t> ranks;
        for (const an_index *d = first->first; d; d = d->next) ranks.push_back(d->rank);
        EXPECT_EQ(ranks, (std::vector<uint32_t>{1, 2, 4}));

        an_index *pk = cat_table_primary_key(child);
        ASSERT_NE(pk, nullptr);
        EXPECT_STREQ(cat_index_def_name(pk), "child_pk");
        EXPECT_EQ(cat_table_find_unique_index(child), pk);
        EXPECT_EQ(cat_table_index_by_name(child, "CHILD_AB"), first->first->next);
        EXPECT_EQ(cat_table_fkey_by_name(child, "child_ab"), nullptr);
        EXPECT_EQ(cat_table_index_by_id(child, 4), child->indexes->next->first);
        EXPECT_EQ(cat_table_index_by_object_id(child, uint64_t(CHILD) * 100 + 2), first->first->next);
        EXPECT_EQ(cat_table_physical_by_id(child, 8, 0), child->indexes->next->physical);
        EXPECT_EQ(cat_table_physical_by_id(child, 8, 1), nullptr);
        EXPECT_TRUE(cat_table_owns_reference(child, child->indexes->next));
        EXPECT_FALSE(cat_table_owns_reference(child, parent->indexes));

        // The foreign keys: flags from ISYSFKEY, bound to the parent's key.
        an_index *fk = cat_table_fkey_by_id(child, 1);
        an_index *swapped = cat_table_fkey_by_id(child, 4);
        ASSERT_NE(fk, nullptr);
        ASSERT_NE(swapped, nullptr);
        EXPECT_EQ(fk->primary_table_id, uint32_t(PARENT));
        EXPECT_EQ(fk->fkey_flags & 0x30, 0x10);
        EXPECT_EQ(swapped->fkey_flags & 0x30, 0x20);
        an_index *parent_pk = cat_table_primary_key(parent);
        ASSERT_NE(parent_pk, nullptr);
        EXPECT_EQ(fk->primary_def, parent_pk);
        EXPECT_EQ(swapped->primary_def, parent_pk);
        EXPECT_TRUE(fk->flags & INDEX_DEF_PARENT_RESOLVED);
        EXPECT_EQ(fk->fkey_flags & 0x04, 0) << "columns in the key's order";
        EXPECT_EQ(swapped->fkey_flags & 0x04, 0x04) << "columns in another order";
        // b (referencing p2) is at the key's position 1, a (p1) at 0.
        EXPECT_EQ(swapped->columns[0].words[1], 1u);
        EXPECT_EQ(swapped->columns[1].words[1], 0u);
        auto *tree = dynamic_cast<BLink *>(parent_pk->ref->physical);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->referencing.size(), 2u);

        // The parent's list: primary key, then the others as attached; the
        // unique index on a nullable column allows NULLs and is not chosen.
        EXPECT_EQ(list_of(parent),
                  (std::vector<std::vector<std::string>>{{"parent_pk"}, {"parent_p2"}, {"parent_note"}}));
        an_index *note = cat_table_index_by_name(parent, "parent_note");
        ASSERT_NE(note, nullptr);
        EXPECT_TRUE(note->flags & INDEX_DEF_NULLS);
        an_index *p2 = cat_table_index_by_id(parent, 1);
        EXPECT_FALSE(p2->is_unique());
        EXPECT_FALSE(p2->columns[0].ascending());
        EXPECT_FALSE(p2->flags & INDEX_DEF_UNIQUE_IN_EFFECT);
        EXPECT_EQ(cat_table_find_unique_index(parent), parent_pk);
    });
}

TEST_F(IndexLoad, AForeignKeyToATableNotLoadedIsBoundWhenItsKeyLoadsItsReferencingKeys) {
    TableDef *child = make_child();
    session([&](table_test::Session &s) {
        s.begin();
        store_parent_indexes();
        store_child_indexes();
        s.commit();
        // The parent is not loaded (and cannot be: no loader): the foreign
        // keys stay unbound, the list is loaded all the same.
        ASSERT_EQ(cat_table_load_indexes(child), IXLOAD_ST_OK);
        an_index *fk = cat_table_index_by_id(child, 1);
        ASSERT_NE(fk, nullptr);
        EXPECT_EQ(fk->primary_def, nullptr);
        EXPECT_FALSE(fk->flags & INDEX_DEF_PARENT_RESOLVED);
        an_index *primary = nullptr;
        EXPECT_EQ(cat_fkey_primary_index(fk, &primary), CAT_ST_NOT_FOUND);
        EXPECT_EQ(primary, nullptr);
        err_clear();
        EXPECT_EQ(cat_fkey_primary_index(child->indexes->first, &primary), IXLOAD_ST_NOT_FOREIGN);

        // Now the parent is loaded; its key loads the keys referencing it.
        TableDef *parent = make_parent();
        ASSERT_EQ(cat_table_load_indexes(parent), IXLOAD_ST_OK);
        an_index *parent_pk = cat_table_primary_key(parent);
        ASSERT_NE(parent_pk, nullptr);
        EXPECT_EQ(fk->primary_def, nullptr);
        EXPECT_EQ(cat_index_load_referencing_keys(parent_pk->ref), INDEX_ST_OK);
        EXPECT_EQ(fk->primary_def, parent_pk);
        EXPECT_EQ(cat_table_index_by_id(child, 4)->primary_def, parent_pk);
        EXPECT_TRUE(parent_pk->load_flags & 0x01);
        // Through the binder of index_def.h.
        EXPECT_EQ(cat_index_resolve_parent(fk, &primary), INDEX_ST_OK);
        EXPECT_EQ(primary, parent_pk);

        // The parent's list goes: the child's keys forget it.
        while (parent->indexes) delete cat_index_remove_first(parent);
        EXPECT_EQ(fk->primary_def, nullptr);
        EXPECT_FALSE(fk->flags & INDEX_DEF_PARENT_RESOLVED);
    });
}

// Closing a definition that someone still holds takes its index list off at
// once: the keys of other tables bound to its primary key forget it, so
// that they bind to the definition loaded in its place.
TEST_F(IndexLoad, AClosedDefinitionLetsGoOfItsListAndTheKeysBoundToItForgetIt) {
    TableDef *parent = make_parent();
    TableDef *child = make_child();
    session([&](table_test::Session &s) {
        s.begin();
        store_parent_indexes();
        store_child_indexes();
        s.commit();
        ASSERT_EQ(cat_table_load_indexes(parent), IXLOAD_ST_OK);
        ASSERT_EQ(cat_table_load_indexes(child), IXLOAD_ST_OK);
        an_index *fk = cat_table_fkey_by_id(child, 1);
        an_index *swapped = cat_table_fkey_by_id(child, 4);
        ASSERT_NE(fk, nullptr);
        ASSERT_NE(swapped, nullptr);
        ASSERT_EQ(fk->primary_def, cat_table_primary_key(parent));
        ASSERT_EQ(swapped->primary_def, fk->primary_def);

        parent->layout->FreeAllPages(parent);
        made.erase(std::find(made.begin(), made.end(), parent));
        cat_table_close(parent);
        // The fixture's reference still holds the shell.
        EXPECT_TRUE(parent->IsClosed());
        EXPECT_EQ(parent->indexes, nullptr);
        for (an_index *key : {fk, swapped}) {
            EXPECT_EQ(key->primary_def, nullptr) << cat_index_def_name(key);
            EXPECT_EQ(key->primary_table, nullptr) << cat_index_def_name(key);
            EXPECT_FALSE(key->flags & INDEX_DEF_PARENT_RESOLVED) << cat_index_def_name(key);
        }
        parent->Release();
    });
}

TEST_F(IndexLoad, AListThatCannotBeReadIsNotMarkedLoadedAndIsReadWholeLater) {
    TableDef *child = make_child();
    session([&](table_test::Session &s) {
        s.begin();
        store_index(CHILD, 3, 7, INDEX_KIND_PRIMARY, 0, "child_pk", {{1, "A", 0}});
        // An index on a column the table does not have.
        store_index(CHILD, 5, 9, INDEX_KIND_OTHER, 4, "child_bad", {{9, "A", 0}});
        s.commit();
        EXPECT_EQ(cat_table_load_indexes(child), IXLOAD_ST_NOT_MADE);
        EXPECT_TRUE(err_pending());
        err_clear();
        EXPECT_FALSE(child->flags_a & TAB_A_INDEXES_LOADED);
        EXPECT_EQ(child->indexes, nullptr) << "nothing half read stays";
        EXPECT_FALSE(cat_table_ensure_indexes_loaded(child));
        err_clear();

        // The bad row goes: the next request reads the whole list.
        s.begin();
        TableDef *ixcol = cat_table_find_loaded(db, 5);
        a_catalog_cursor *c = catcur_open_table(ixcol);
        ixcol->Release();
        catcur_set_key(c, 0, CHILD);
        catcur_set_key(c, 1, 5);
        ASSERT_EQ(catcur_fetch_next(c), 1);
        catcur_set_column_data(c, 3, 2);
        EXPECT_TRUE(catcur_update_row(c, 1, 0));
        catcur_free(c);
        s.commit();
        EXPECT_TRUE(cat_table_ensure_indexes_loaded(child));
        EXPECT_EQ(list_of(child), (std::vector<std::vector<std::string>>{{"child_pk"}, {"child_bad"}}));
    });
}

TEST_F(IndexLoad, WithoutTheIndexTablesNothingIsMarkedLoaded) {
    TableDef *child = make_child();
    session([&](table_test::Session &s) {
        // ISYSIDXCOL taken away: no key columns can be read.
        TableDef *ixcol = cat_table_find_loaded(db, 5);
        ASSERT_NE(ixcol, nullptr);
        ASSERT_TRUE(db->catalog.chains[5].Remove(ixcol));
        EXPECT_EQ(cat_table_load_indexes(child), IXLOAD_ST_NOT_MADE);
        err_clear();
        EXPECT_FALSE(child->flags_a & TAB_A_INDEXES_LOADED);
        EXPECT_EQ(db->catalog.chains[5].Insert(ixcol), ixcol);
        ixcol->Release();
        ixcol->Release();
        (void)s;
        EXPECT_EQ(cat_table_load_indexes(child), IXLOAD_ST_OK);
        EXPECT_TRUE(child->flags_a & TAB_A_INDEXES_LOADED);
    });
}

TEST_F(IndexLoad, ImpliedFlagsAndClusteredPrefixes) {
    TableDef *t = make_published(2003, "clustered",
                                 {{"x", D_INT, 0, false}, {"y", D_INT, 0, false}, {"z", D_INT, 0, false}}, {});
    t->clustered_index_id = 2;
    session([&](table_test::Session &s) {
        s.begin();
        // 1: unique on (x); 2: clustered on (x, y); 3: plain on (x); 4: on (y, z).
        store_index(2003, 1, 1, INDEX_KIND_OTHER, 1, "ux", {{1, "A", 0}});
        store_index(2003, 2, 2, INDEX_KIND_OTHER, 4, "cxy", {{1, "A", 0}, {2, "A", 0}});
        store_index(2003, 3, 3, INDEX_KIND_OTHER, 4, "px", {{1, "A", 0}});
        store_index(2003, 4, 4, INDEX_KIND_OTHER, 4, "yz", {{2, "A", 0}, {3, "A", 0}});
        s.commit();
        ASSERT_EQ(cat_table_load_indexes(t), IXLOAD_ST_OK);
        an_index *ux = cat_table_index_by_id(t, 1), *cxy = cat_table_index_by_id(t, 2);
        an_index *px = cat_table_index_by_id(t, 3), *yz = cat_table_index_by_id(t, 4);
        EXPECT_EQ(cxy->rank, 5u);
        EXPECT_EQ(ux->rank, 3u);
        EXPECT_EQ(cat_table_clustered_index(t, false), cxy);
        // Unique in effect: the unique one itself, and every index holding
        // all of its columns.
        EXPECT_TRUE(ux->flags & INDEX_DEF_UNIQUE_IN_EFFECT);
        EXPECT_TRUE(cxy->flags & INDEX_DEF_UNIQUE_IN_EFFECT);
        EXPECT_TRUE(px->flags & INDEX_DEF_UNIQUE_IN_EFFECT);
        EXPECT_FALSE(yz->flags & INDEX_DEF_UNIQUE_IN_EFFECT);
        // Prefixes of the clustered index in order and direction.
        EXPECT_TRUE(ux->flags2 & 0x02);
        EXPECT_TRUE(px->flags2 & 0x02);
        EXPECT_FALSE(yz->flags2 & 0x02);
        EXPECT_FALSE(cxy->flags2 & 0x02);
        EXPECT_TRUE(ux->ref->flags2 & INDEX_REF2_SOME_LOW_BITS);
        cat_table_clear_clustered_prefixes(t);
        EXPECT_FALSE(ux->flags2 & 0x02);
        EXPECT_FALSE(ux->ref->flags2 & INDEX_REF2_SOME_LOW_BITS);
    });
    // On a catalog table (creator 0) nothing is derived.
    TableDef *file = cat_table_find_loaded(db, CATID_ISYSFILE);
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> before;
    for (an_index_ref *r = file->indexes; r; r = r->next) before.push_back(r->first->flags);
    cat_table_derive_index_flags(file, true);
    std::vector<uint8_t> after;
    for (an_index_ref *r = file->indexes; r; r = r->next) after.push_back(r->first->flags);
    EXPECT_EQ(before, after);
    file->Release();
}

TEST_F(IndexLoad, ConcurrentFirstUsersGetOneList) {
    TableDef *parent = make_parent();
    session([&](table_test::Session &s) {
        s.begin();
        store_parent_indexes();
        s.commit();
    });
    std::atomic<int> ok{0};
    std::vector<std::function<void(table_test::Session &)>> users(
        6, [&](table_test::Session &) {
            if (cat_table_ensure_indexes_loaded(parent)) ok.fetch_add(1);
        });
    sessions(users);
    EXPECT_EQ(ok.load(), 6);
    EXPECT_EQ(list_of(parent),
              (std::vector<std::vector<std::string>>{{"parent_pk"}, {"parent_p2"}, {"parent_note"}}));
}

}  // namespace
