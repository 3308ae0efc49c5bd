// Every ITable operation through the interface pointer on a real table:
// a table created through the catalog and opened by name (identity, kind,
// figures, table pages after inserts, columns and indexes, the access
// check), the foreign-key walks of either side through key descriptions,
// the constraint name before the list is read, the view lock, the articles
// walk with its expression locks, and the analytic-store record (getters
// without one, setters that refuse without one, values kept with one).
#include <gtest/gtest.h>

#include "engine/catalog/foreign_key.h"
#include "engine/catalog/itable.h"
#include "engine/catalog/table_interface.h"
#include "engine/store/page_bitmap.h"
#include "engine/values/engine_support.h"
#include "tests/engine/catalog_names/catalog_fixture.h"

namespace {

// The tests add no helpers of their own to the inherited ones. State is set on the TableDef
// directly where a test needs it, while the operation being tested is called through an ITable
// pointer to the same object.
class ITableSlots : public catalog_test::KeyedTables {};

// (foreign table, foreign index, primary table) of every key a walk gives.
using a_key_ids = std::vector<std::vector<uint32_t>>;
// Taking the operation as a member pointer lets one loop serve both NextForeignKey and
// NextReferencingKey. The key goes in and out: null starts the walk, the last key given asks for
// the next, and null comes back at the end. The limit of ten calls stops an endless walk, so a
// table here may have at most nine keys.
a_key_ids walk(ITable *t, int (ITable::*next)(SysFKey **)) {
    a_key_ids out;
    SysFKey *key = nullptr;
    for (int i = 0; i < 10; i++) {
        // The result is 1 on the ending call as well, so the end is told by the null key and not
        // by the return value.
        EXPECT_EQ((t->*next)(&key), 1);
        if (!key) break;
        out.push_back({key->ForeignTableId(), key->ForeignIndexId(), key->PrimaryTableId()});
    }
    EXPECT_EQ(key, nullptr) << "past the last key the walk ends";
    return out;
}

TEST_F(ITableSlots, IdentityColumnsIndexesAndAccessOfACreatedTable) {
    session([&](table_test::Session &s) {
        const uint32_t id = create(s, "SLOTS", 4);
        ASSERT_NE(id, 0u);
        // The list of creators to search ends with -1, so this one searches creator 4 alone.
        const int32_t four[] = {4, -1};
        int status = 0;
        TableDef *def = cat_find_table_by_name(four, "SLOTS", false, false, &status);
        ASSERT_NE(def, nullptr);
        ITable *t = def;

        // 0-2: the interface and the unknown interface add a reference.
        const int32_t refs = def->references();
        void *out = nullptr;
        EXPECT_EQ(t->QueryInterface(&kITableId, &out), 1);
        EXPECT_EQ(out, static_cast<void *>(t));
        EXPECT_EQ(t->QueryInterface(&kOVUnknownId, &out), 1);
        EXPECT_EQ(t->QueryInterface(&kIFKeyId, &out), 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(def->references(), refs + 2);
        EXPECT_EQ(t->Release(), refs + 1);
        EXPECT_EQ(t->AddRef(), refs + 2);
        t->Release();
        t->Release();

        // 3-16.
        EXPECT_EQ(t->TableId(), id);
        EXPECT_EQ(t->DbspaceId(), 0);
        EXPECT_STREQ(t->TableName(), "SLOTS");
        EXPECT_EQ(t->Creator(), 4);
        EXPECT_EQ(t->TableType(), TABLE_TYPE_BASE);
        EXPECT_EQ(t->ServerType(), SERVER_TYPE_LOCAL);
        EXPECT_FALSE(t->DeleteRowsOnCommit());
        // The flag is switched on the object itself to show that the getter reads it live, then
        // cleared so that the table goes on as it was created.
        def->flags_b |= TAB_B_DELETE_AT_COMMIT;
        EXPECT_TRUE(t->DeleteRowsOnCommit());
        def->flags_b &= uint8_t(~TAB_B_DELETE_AT_COMMIT);
        EXPECT_FALSE(t->RemoteObjectExists());
        EXPECT_EQ(t->RemoteLocation(), nullptr);
        EXPECT_EQ(t->RemoteServerId(), def->remote_server_id);
        EXPECT_EQ(t->FirstTablePage(), 0u) << "no table pages yet";
        EXPECT_EQ(t->LastTablePage(), 0u);

        // Columns for the slots below.
        catalog_test::add_columns(def, {{"id", 5, false, 0}, {"note", 15, true, 20}});
        EXPECT_EQ(t->ColumnCount(), 2u);

        // 39-45: columns by name (name collation), by id, in order.
        a_column_def *c = nullptr;
        EXPECT_EQ(t->FindColumnByName("NOTE", &c), 1);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->name(), "note");
        // A failed lookup also clears the pointer, which still held "note" from the lookup before.
        EXPECT_EQ(t->FindColumnByName("missing", &c), 0);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(t->FindColumnById(1, &c), 1);
        EXPECT_STREQ(c->name(), "id");
        EXPECT_EQ(t->FindColumnById(9, &c), 0);
        EXPECT_STREQ(t->NextColumn(nullptr)->name(), "id");
        EXPECT_STREQ(t->NextColumn(t->NextColumn(nullptr))->name(), "note");
        // Null asks for the first column and a column asks for the one after it, so three nested
        // calls step past the second and last column.
        EXPECT_EQ(t->NextColumn(t->NextColumn(t->NextColumn(nullptr))), nullptr);
        EXPECT_EQ(t->NextColumnById(nullptr)->column_id(), 1u);
        EXPECT_EQ(t->NextColumnById(t->NextColumnById(nullptr))->column_id(), 2u);
        EXPECT_EQ(t->NextColumnById(t->NextColumnById(t->NextColumnById(nullptr))), nullptr);
        EXPECT_EQ(t->IsDefinition(), 1);
        EXPECT_EQ(t->IsCatalogBacked(), 1);

        // 46: no join-index catalog table here.
        uint32_t joins = 7;
        EXPECT_EQ(t->JoinIndexCount(&joins), 0);
        EXPECT_EQ(joins, 0u);

        // 52: the access check keeps no reference and names the table.
        const int32_t before = def->references();
        EXPECT_EQ(t->CheckAccess("SLOTS"), 1);
        EXPECT_EQ(def->references(), before);
        // This table exists just as a local object with an id that was not created in the catalog,
        // so the access check has nothing to find. Its error is cleared to keep it out of the rest
        // of the session.
        TableDef gone(db, 4000);
        EXPECT_EQ(static_cast<ITable *>(&gone)->CheckAccess("GONE"), 0);
        EXPECT_EQ(err_current_index(), CAT_ST_NOT_FOUND);
        err_clear();

        // Gives back the reference taken by the lookup by name; t is the same object, so neither
        // pointer may be used after this.
        def->Release();
    });
}

TEST_F(ITableSlots, FiguresAndTablePagesOfAStoredTable) {
    ITable *t = table;  // the storage fixture's table
    EXPECT_EQ(t->FirstTablePage(), 0u) << "no table pages yet";
    EXPECT_EQ(t->LastTablePage(), 0u);
    session([&](table_test::Session &s) {
        // The notes alone come to about 400 * 200 = 80,000 bytes, enough that the first and last
        // table page must differ.
        for (int i = 0; i < 400; i++) s.insert(table_test::note_row(i, 200));
        s.commit();
    });
    EXPECT_EQ(t->RowCount(), 400u);
    const a_page_number first = t->FirstTablePage(), last = t->LastTablePage();
    EXPECT_NE(first, 0u);
    EXPECT_GT(last, first) << "400 rows of 200 bytes span pages";
    // The page bitmap has to agree with the two getters: both pages are set in it and nothing is
    // set outside them. Page 0 stands for "none" in the getters and in the searches alike.
    a_page_bit_map *pages = table->layout->main.pages;
    EXPECT_TRUE(pages->Test(first));
    EXPECT_TRUE(pages->Test(last));
    EXPECT_EQ(pages->FindNext(last), 0u) << "nothing after the last";
    EXPECT_EQ(pages->FindPrev(first), 0u) << "nothing before the first";
    EXPECT_EQ(cat_table_disk_reads(table), 0u) << "no cache counter entry";
}

TEST_F(ITableSlots, IndexesAndForeignKeysEachWalkTheirOwnSide) {
    // The ids are deliberately out of step with the order of creation: b, with 205, sorts before
    // a, with 210, though a gets its key to the parent first. The walks below can therefore tell
    // sorting by id from insertion order.
    TableDef *parent = table_with_key(200), *a = table_with_key(210), *b = table_with_key(205);
    foreign_key(a, parent, 2);
    foreign_key(b, parent, 1);
    foreign_key(a, b, 1);
    // A key from b to itself has to turn up in both walks of b, once as a key it holds and once as
    // a key that points at it.
    foreign_key(b, b, 3);
    // 41, 42, 47, 53.
    an_index *ix = nullptr;
    ITable *ta = a;
    // Index 2 of a is its foreign key to the parent, so the index found must name the parent as
    // its primary table.
    EXPECT_EQ(ta->FindIndexById(2, &ix), 1);
    EXPECT_EQ(ix->primary_table, parent);
    EXPECT_EQ(ta->FindIndexById(9, &ix), 0);
    EXPECT_EQ(ix, nullptr);
    EXPECT_EQ(ta->PrimaryKey(), a->indexes->first);
    // These indexes were built in memory by the test, so each table is marked as loaded by hand
    // before the load check and the walks.
    for (TableDef *t : {parent, a, b}) t->flags_a |= TAB_A_INDEXES_LOADED;
    EXPECT_TRUE(ta->EnsureIndexesLoaded());
    uint32_t next_id = 0;
    // Foreign keys already use ids 1 and 2 of a, so 3 is the next free one, given both as the
    // result and through the pointer.
    EXPECT_EQ(ta->NextFreeIndexId(&next_id), 3u);
    EXPECT_EQ(next_id, 3u);
    // 49, 51: the keys a table holds, and the keys that point at it.
    EXPECT_EQ(walk(parent, &ITable::NextForeignKey), a_key_ids{});
    // Keys held by a table come in order of index id: a made key 2 to table 200 before key 1 to
    // table 205, yet key 1 comes first.
    EXPECT_EQ(walk(a, &ITable::NextForeignKey), (a_key_ids{{210, 1, 205}, {210, 2, 200}}));
    EXPECT_EQ(walk(b, &ITable::NextForeignKey), (a_key_ids{{205, 1, 200}, {205, 3, 205}}));
    EXPECT_EQ(walk(parent, &ITable::NextReferencingKey), (a_key_ids{{205, 1, 200}, {210, 2, 200}}));
    EXPECT_EQ(walk(a, &ITable::NextReferencingKey), a_key_ids{});
    EXPECT_EQ(walk(b, &ITable::NextReferencingKey), (a_key_ids{{205, 3, 205}, {210, 1, 205}}));
    // 50: without the foreign-key catalog table the catalog walk cannot run.
    SysFKey *key = nullptr;
    EXPECT_EQ(ta->NextForeignKeyFromCatalog(nullptr, false, &key), 0);
    EXPECT_EQ(key, nullptr);
}

TEST_F(ITableSlots, ConstraintsViewAndArticles) {
    TableDef *t = table_with_key(220);
    ITable *it = t;
    // 17: nothing read yet, nothing answered.
    EXPECT_EQ(it->ConstraintName(1), nullptr);
    // 20-22: the view's compiled tree is locked while it is held.
    void *tree = &tree;
    EXPECT_EQ(it->ViewDefinition(&tree), 0);
    EXPECT_EQ(tree, nullptr);
    int root = 0;
    t->view = new a_view_holder;
    t->view->tree = &root;
    EXPECT_EQ(it->ViewDefinition(&tree), 1);
    EXPECT_EQ(tree, &root);
    // Each successful call takes a lock of its own, even for the same tree, so two calls need two
    // releases.
    EXPECT_EQ(it->ViewDefinition(&tree), 1);
    EXPECT_EQ(t->view->locks.load(), 2);
    it->ReleaseViewDefinition();
    it->ReleaseViewDefinition();
    it->ReleaseViewDefinition();  // one too many is ignored
    EXPECT_EQ(t->view->locks.load(), 0);
    a_heap_handle heap = 0;
    it->FreeCompiledTree(&heap);
    EXPECT_EQ(heap, 0u);

    // 23: no articles, then three: 7 with a WHERE, 8 with neither (never
    // answered), 9 with SUBSCRIBE BY.
    void *where = nullptr, *by = nullptr;
    // Starting from 5 shows that the call overwrites the id with -1 when there is no article,
    // while still answering 1.
    int32_t pub = 5;
    EXPECT_EQ(it->NextArticle(&where, &by, &pub), 1);
    EXPECT_EQ(pub, -1);
    int w7 = 0, s9 = 0;
    // The articles are built from last to first because each one takes its successor as its first
    // value, giving the chain 7, 8, 9.
    auto *a9 = new a_table_article{nullptr, 9, nullptr, new an_article_expr};
    a9->subscribe_by->tree = &s9;
    auto *a8 = new a_table_article{a9, 8, nullptr, nullptr};
    auto *a7 = new a_table_article{a8, 7, new an_article_expr, nullptr};
    a7->where->tree = &w7;
    t->articles = a7;
    // The id is both position and answer: -1 starts the walk, the last id given continues it, and
    // -1 comes back at the end.
    pub = -1;
    EXPECT_EQ(it->NextArticle(&where, &by, &pub), 1);
    EXPECT_EQ(pub, -1) << "articles not loaded yet";
    t->flags_a |= TAB_A_ARTICLES_LOADED;
    EXPECT_EQ(it->NextArticle(&where, &by, &pub), 1);
    EXPECT_EQ(pub, 7);
    EXPECT_EQ(where, &w7);
    EXPECT_EQ(by, nullptr);
    EXPECT_EQ(a7->where->locks.load(), 1);
    // Going on from 7 unlocks its WHERE, passes over 8, which has no expression, and locks the
    // SUBSCRIBE BY of 9.
    EXPECT_EQ(it->NextArticle(&where, &by, &pub), 1);
    EXPECT_EQ(pub, 9);
    EXPECT_EQ(where, nullptr);
    EXPECT_EQ(by, &s9);
    EXPECT_EQ(a7->where->locks.load(), 0) << "the previous article's expressions are let go";
    EXPECT_EQ(a9->subscribe_by->locks.load(), 1);
    // This ending call matters to the locks too, as it lets go of the expression still held for
    // article 9.
    EXPECT_EQ(it->NextArticle(&where, &by, &pub), 1);
    EXPECT_EQ(pub, -1);
    EXPECT_EQ(a9->subscribe_by->locks.load(), 0);
    // An id that is no article of the table: nothing locked or released.
    {
        pub = 44;
        // The lock is set by hand so that a wrong release for the unknown id 44 would show as a
        // count of 0.
        a7->where->locks.store(1);
        EXPECT_EQ(it->NextArticle(&where, &by, &pub), 1);
        EXPECT_EQ(pub, -1);
        EXPECT_EQ(a7->where->locks.load(), 1);
        EXPECT_EQ(a9->subscribe_by->locks.load(), 0);
    }
}

TEST_F(ITableSlots, AnalyticRecord) {
    session([&](table_test::Session &) {
        TableDef *t = table_with_key(230);
        ITable *it = t;
        // Both sizes start at 9 so that the zeros below can be seen to come from the getters.
        uint16_t n = 9;
        uint32_t size = 9;
        EXPECT_EQ(it->AnalyticCommitTxnId(), 0u);
        EXPECT_EQ(it->AnalyticTxnId(), 0u);
        EXPECT_EQ(it->AnalyticBlockMap(&n), nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(it->AnalyticVdo(&n), nullptr);
        EXPECT_EQ(it->AnalyticInfoLocation(&n, &size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(it->AnalyticCreateTime(), 0u);
        EXPECT_EQ(it->AnalyticUpdateTime(), 0u);
        EXPECT_EQ(it->AnalyticJoinId(), 0u);
        // Without a record a setter changes nothing and says so.
        EXPECT_FALSE(it->AnalyticSetJoinId(5));
        EXPECT_TRUE(err_pending());
        err_clear();
        EXPECT_FALSE(it->AnalyticSetTxnIdNow());
        err_clear();
        EXPECT_EQ(t->analytic, nullptr);
        EXPECT_EQ(t->flags_c & TAB_C_ANALYTIC_CHANGED, 0);

        t->analytic = new an_analytic_info;
        // This value is put in the record directly and must still be 77 after all the setters have
        // run.
        t->analytic->commit_txn_id = 77;
        const uint8_t map[] = {1, 2, 3}, vdo[] = {9}, where[] = {4, 5, 6, 7};
        EXPECT_TRUE(it->AnalyticSetBlockMap(map, 3));
        EXPECT_EQ(t->flags_c & TAB_C_ANALYTIC_CHANGED, TAB_C_ANALYTIC_CHANGED);
        EXPECT_TRUE(it->AnalyticSetVdo(vdo, 1));
        // The two numbers are kept apart: 4 is the count of bytes in the array and 6 a separate
        // size, and the getter returns each in its own argument.
        EXPECT_TRUE(it->AnalyticSetInfoLocation(where, 4, 6));
        // The halves of these 64-bit values differ, here 1 above and 2 below, so a lost or swapped
        // half would be noticed.
        EXPECT_TRUE(it->AnalyticSetCreateTime(0x100000002ull));
        EXPECT_TRUE(it->AnalyticSetUpdateTime(0x300000004ull));
        EXPECT_TRUE(it->AnalyticSetJoinId(12));
        ORVAEngineSupport support;
        // Taken before the id is set, because the upper 32 bits of that id are compared with these
        // minutes. The comparison allows a larger value since the minute may turn between the two
        // calls.
        const a_timestamp before = support.CurrentTimestamp();
        EXPECT_TRUE(it->AnalyticSetTxnIdNow());
        EXPECT_FALSE(err_pending());
        EXPECT_EQ(it->AnalyticCommitTxnId(), 77u);
        EXPECT_GE(it->AnalyticTxnId() >> 32, before.minutes);
        const uint8_t *p = it->AnalyticBlockMap(&n);
        // The length is asserted before the bytes are read, since it bounds the range taken from
        // the returned pointer.
        ASSERT_EQ(n, 3);
        EXPECT_EQ(std::vector<uint8_t>(p, p + n), std::vector<uint8_t>(map, map + 3));
        p = it->AnalyticVdo(&n);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(p[0], 9);
        p = it->AnalyticInfoLocation(&n, &size);
        ASSERT_EQ(n, 4);
        EXPECT_EQ(size, 6u);
        EXPECT_EQ(std::vector<uint8_t>(p, p + n), std::vector<uint8_t>(where, where + 4));
        EXPECT_EQ(it->AnalyticCreateTime(), 0x100000002ull);
        EXPECT_EQ(it->AnalyticUpdateTime(), 0x300000004ull);
        EXPECT_EQ(it->AnalyticJoinId(), 12u);
    });
}

TEST_F(ITableSlots, DestroyedThroughTheInterface) {
    // Counts are compared with this starting value because the fixture may hold live tables of its
    // own.
    const int32_t live = TableDef::live_count();
    ITable *t = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, false);
    // With both optional records attached, destruction has to cope with a table that is more than
    // an empty shell.
    static_cast<TableDef *>(t)->analytic = new an_analytic_info;
    static_cast<TableDef *>(t)->view = new a_view_holder;
    EXPECT_EQ(TableDef::live_count(), live + 1);
    t->DeleteThis();
    EXPECT_EQ(TableDef::live_count(), live);
    ITable *u = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, false);
    // Deleting through the interface pointer must reach the TableDef destructor, which the drop in
    // the live count shows.
    delete u;  // the destructor slot
    EXPECT_EQ(TableDef::live_count(), live);
}

}  // namespace
