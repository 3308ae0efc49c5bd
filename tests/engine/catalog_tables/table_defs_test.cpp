// Table definitions and their chains: publishing in sorted shared chains and
// newest-first private ones, concurrent opens that share one published
// definition, the last close racing finds (threads), the layout that only a
// definition with no live sharer loads, pinning, temporary ids, the shadow
// copy, and the two walks over a database's definitions, the approximate
// one passing closed definitions without skipping the rest of their chain.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/catalog/index_def.h"
#include "engine/catalog/table_chain.h"
#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/store/page_bitmap.h"
#include "engine/table/table_layout.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/index_defs/state_index.h"
#include "utils/tasking/light_lock.h"
#include "utils/tasking/task.h"

namespace {

std::atomic<int> g_pages_freed{0};

// A layout over memory: page sets without pages; counts the frees.
class a_memory_layout final : public a_table_layout {
public:
    void *CreateScanPosition(TableDef *, void *) override { return nullptr; }
    void FreeAllPages(TableDef *) override { g_pages_freed++; }
    void Truncate(TableDef *) override { g_pages_freed++; }
    void CountRows(TableDef *, uint64_t *rows, uint64_t *segments) override { *rows = *segments = 0; }
    void CleanPages(TableDef *) override {}
    a_page_bit_map *NewPageSet(Database *db, uint16_t dbspace) override {
        return new PageBitMap(db->page_size, dbspace, dbspace, false, nullptr);
    }
    // The page store's sets of catalog table 1: the extension set holds
    // page 3, the table-page set page 4.
    bool LoadCatalogPageSet(Database *, a_page_bit_map *set, bool extension) override {
        set->Set(page_number_make(0, extension ? 3 : 4));
        return true;
    }
    static std::atomic<int> live;
    a_memory_layout() { live++; }
    ~a_memory_layout() override { live--; }
};
std::atomic<int> a_memory_layout::live{0};

a_table_layout *make_memory_layout(TableDef *) { return new a_memory_layout(); }
bool every_dbspace_open(Database *, uint16_t) { return true; }

// The loader of uncached tables: makes the definition from values and
// publishes it after a pause, so racing openers meet it unpublished.
std::atomic<int> g_loads{0};
TableDef *slow_loader(Database *db, uint32_t id, bool, int *status) {
    g_loads++;
    a_table_values v;
    v.name = "racer";
    v.table_id = id;
    v.creator = 101;
    int made;
    TableDef *d = cat_table_make(db, v, &made);
    if (!d) {
        *status = CAT_ST_NOT_FOUND;
        return nullptr;
    }
    if (made == 0) {
        tsk_sleep_ms(20);
        cat_table_publish(d);
    }
    *status = CAT_ST_OK;  // ours, or the other task's published one
    return d;
}

const a_catalog_seams kSeams = {make_memory_layout, slow_loader, every_dbspace_open};

struct DbFixture : testing::Test {
    void SetUp() override {
        db = new Database("tables", "tables.db");
        db->page_size = 2048;
        cat_set_seams(db, &kSeams);
        live_defs = TableDef::live_count();
        live_layouts = a_memory_layout::live.load();
    }
    void TearDown() override {
        cat_table_unpin_all(db);
        EXPECT_EQ(TableDef::live_count(), live_defs);
        EXPECT_EQ(a_memory_layout::live.load(), live_layouts);
        EXPECT_EQ(nametab_count(db->names), 0u);
        db->Release();
    }
    TableDef *make(uint32_t id, const char *name = "t", int32_t creator = 101, uint64_t rows = 0) {
        a_table_values v;
        v.name = name;
        v.table_id = id;
        v.creator = creator;
        v.row_count = rows;
        int status = -1;
        TableDef *d = cat_table_make(db, v, &status);
        EXPECT_EQ(status, 0);
        if (d) cat_table_publish(d);
        return d;
    }
    std::vector<uint32_t> chain_ids(uint32_t n) {
        std::vector<uint32_t> ids;
        for (TableDef *d = db->catalog.chains[n].head; d; d = d->next_in_chain) ids.push_back(d->table_id);
        return ids;
    }
    Database *db = nullptr;
    int32_t live_defs = 0;
    int live_layouts = 0;
};

using SharedChains = DbFixture;

TEST_F(SharedChains, SortedByIdWhateverTheInsertOrderAndOneEntryPerId) {
    uint32_t orders[][3] = {{5, 69, 133}, {133, 5, 69}, {69, 133, 5}};
    for (auto &order : orders) {
        TableDef *made[3];
        for (int i = 0; i < 3; i++) made[i] = make(order[i]);
        EXPECT_EQ(chain_ids(5), (std::vector<uint32_t>{5, 69, 133}));
        // Inserting a present id answers the present definition with one
        // more reference and leaves the chain as it was.
        TableDef *other = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, false);
        other->table_id = 69;
        TableDef *present = db->catalog.chains[5].Insert(other);
        EXPECT_NE(present, other);
        EXPECT_EQ(present->table_id, 69u);
        EXPECT_EQ(present->references(), 3);  // chain, maker, this insert
        present->Release();
        other->DeleteThis();
        EXPECT_EQ(chain_ids(5), (std::vector<uint32_t>{5, 69, 133}));
        for (TableDef *d : made) {
            cat_table_close(d);
            EXPECT_EQ(d->references(), 1);
            EXPECT_TRUE(d->IsClosed());
            d->Release();
        }
        EXPECT_TRUE(chain_ids(5).empty());
    }
}

TEST_F(SharedChains, MakingAPublishedIdAgainAnswersThePublishedOne) {
    TableDef *first = make(200, "orders");
    a_table_values v;
    v.name = "orders";
    v.table_id = 200;
    v.creator = 101;
    int status = -1;
    int32_t before = TableDef::live_count();
    TableDef *again = cat_table_make(db, v, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(again, first);
    EXPECT_EQ(TableDef::live_count(), before);  // the new one was deleted
    EXPECT_EQ(first->references(), 3);
    again->Release();
    cat_table_close(first);
    first->Release();
}

TEST_F(SharedChains, ConcurrentOpensShareOnePublishedDefinition) {
    for (int round = 0; round < 5; round++) {
        uint32_t id = 300 + uint32_t(round);
        g_loads = 0;
        constexpr int kThreads = 6;
        TableDef *got[kThreads] = {};
        int status[kThreads] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back([&, i] { got[i] = cat_open_table(db, &status[i], id, 0x20000, false, false); });
        for (auto &t : threads) t.join();
        for (int i = 0; i < kThreads; i++) {
            EXPECT_EQ(status[i], CAT_ST_OK);
            EXPECT_EQ(got[i], got[0]);
        }
        ASSERT_NE(got[0], nullptr);
        EXPECT_TRUE(got[0]->IsPublished());
        EXPECT_EQ(got[0]->references(), kThreads + 1);  // the openers and the chain
        EXPECT_EQ(chain_ids(id & 63), std::vector<uint32_t>{id});
        EXPECT_GE(g_loads.load(), 1);
        for (TableDef *d : got) d->Release();
        TableDef *d = cat_table_find_loaded(db, id);
        cat_table_close(d);
        d->Release();
    }
}

// A finder waits for the publish; a definition closed unpublished (a load
// that failed) wakes it with no answer instead of leaving it asleep.
TEST_F(SharedChains, FindersWaitForThePublishOrTheClose) {
    for (bool publish : {true, false}) {
        a_table_values v;
        v.name = "pending";
        v.table_id = 1500;
        int status = -1;
        TableDef *def = cat_table_make(db, v, &status);
        ASSERT_EQ(status, 0);
        std::atomic<int> answered{0};
        TableDef *got = nullptr;
        std::thread finder([&] {
            got = cat_table_find_loaded(db, 1500);
            answered = 1;
        });
        tsk_sleep_ms(30);
        EXPECT_EQ(answered.load(), 0);  // waiting for the publish
        if (publish)
            cat_table_publish(def);
        else
            cat_table_close(def);
        finder.join();
        EXPECT_EQ(got, publish ? def : nullptr);
        if (got) got->Release();
        if (publish) cat_table_close(def);
        def->Release();
    }
}

// Finders racing the last close either get a reference to the definition
// (which then stays whole until they let it go) or none; the definition is
// freed exactly once, after the last holder.
TEST_F(SharedChains, LastCloseRacingFindsFreesOnce) {
    constexpr int kThreads = 4;
    for (int round = 0; round < 40; round++) {
        uint32_t id = 1000 + 64 * uint32_t(round) + 7;
        TableDef *def = make(id, "hot");
        std::atomic<bool> go{false};
        std::atomic<int> found{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                for (;;) {
                    TableDef *d = cat_table_find_loaded(db, id);
                    if (!d) return;
                    found++;
                    EXPECT_EQ(d, def);
                    EXPECT_EQ(d->table_id, id);
                    EXPECT_GE(d->references(), 1);
                    d->Release();
                }
            });
        go = true;
        std::this_thread::yield();
        cat_table_close(def);  // the chain's reference
        def->Release();        // the maker's
        for (auto &t : threads) t.join();
        EXPECT_EQ(TableDef::live_count(), live_defs) << round;
        EXPECT_TRUE(chain_ids(id & 63).empty());
    }
}

// The count drops to 0 while the definition is still linked: a find that
// takes a reference in that window keeps it alive; the releaser's recheck
// under the chain lock sees the count and stops.
TEST_F(SharedChains, ReleaseToZeroWhileLinkedUnlinksBeforeFreeing) {
    TableDef *def = make(77);
    def->Release();  // the maker's: only the chain's is left
    SharedTableChain &chain = db->catalog.chains[77 & 63];
    chain.LockShared();  // a finder in the window: holds the chain shared
    std::thread releaser([&] { def->Release(); });
    tsk_sleep_ms(20);
    def->AddRef();  // the finder's reference, taken under the shared lock
    chain.Unlock();
    releaser.join();
    EXPECT_EQ(def->references(), 1);
    EXPECT_EQ(chain_ids(77 & 63), std::vector<uint32_t>{77});
    def->Release();  // the last: unlinked, then freed
    EXPECT_TRUE(chain_ids(77 & 63).empty());
}

TEST_F(SharedChains, ClosingTwiceAndUnchainedDefinitions) {
    cat_table_close(nullptr);
    // Unchained with an id: deleted at once.
    int32_t before = TableDef::live_count();
    TableDef *loose = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
    loose->table_id = 5000;
    EXPECT_EQ(loose->layout->use_count, 1);
    cat_table_close(loose);
    EXPECT_EQ(TableDef::live_count(), before);
    // Unchained without an id: released, so a holder keeps the shell.
    TableDef *nameless = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, false);
    nameless->AddRef();
    cat_table_close(nameless);
    EXPECT_TRUE(nameless->IsClosed());
    cat_table_close(nameless);  // harmless
    EXPECT_EQ(nameless->references(), 1);
    nameless->Release();
    EXPECT_EQ(TableDef::live_count(), before);
}

TEST_F(SharedChains, MakeFlagsFromCatalogValues) {
    InternedName *dummy_name = nametab_intern(db->names, "DUMMY", 5);
    struct {
        uint32_t id, type;
        int32_t creator;
        bool shared;
        const char *name;
        uint8_t a, b, d;
    } cases[] = {
        {400, TABLE_TYPE_BASE, 101, false, "t1", TAB_A_ROW_LOCKS | TAB_A_STAMP_PAGES, 0, 0},
        {401, TABLE_TYPE_BASE, 0, false, "t2", 0, 0, 0},
        {14, TABLE_TYPE_BASE, 0, false, "ISYSPROCEDURE", TAB_A_STAMP_PAGES, 0, 0},
        {402, TABLE_TYPE_GLOBAL_TEMPORARY, 101, true, "g", TAB_A_ROW_LOCKS | TAB_A_STAMP_PAGES,
         TAB_B_SHARED_GLOBAL_TEMP, 0},
        {TABLE_ID_DUMMY, TABLE_TYPE_BASE, 0, false, "dummy", 0, 0, TAB_D_DUMMY},
    };
    for (auto &c : cases) {
        a_table_values v;
        v.name = c.name;
        v.table_id = c.id;
        v.table_type = c.type;
        v.creator = c.creator;
        v.shared = c.shared;
        v.dbspace = 3;
        int status = -1;
        TableDef *d = cat_table_make(db, v, &status);
        ASSERT_NE(d, nullptr) << c.id;
        EXPECT_EQ(d->flags_a, c.a) << c.id;
        EXPECT_EQ(d->flags_b, c.b) << c.id;
        EXPECT_EQ(d->flags_d, c.d) << c.id;
        EXPECT_EQ(d->remote_server_id, REMOTE_SERVER_LOCAL) << c.id;
        EXPECT_EQ(d->dbspace, c.type == TABLE_TYPE_GLOBAL_TEMPORARY ? 15 : 3) << c.id;
        EXPECT_EQ(d->layout->atomic_counters, 1) << c.id;  // shared temporary: atomic too
        cat_table_close(d);
        d->Release();
    }
    EXPECT_NE(db->catalog.state_bits & CAT_STATE_USER_TABLES, 0u);
    nametab_release(dummy_name);
}

TEST_F(SharedChains, ATableWhoseDbspaceIsNotOpenCannotBeMade) {
    static const a_catalog_seams closed = {make_memory_layout, nullptr, [](Database *, uint16_t) { return false; }};
    cat_set_seams(db, &closed);
    a_table_values v;
    v.name = "far";
    v.table_id = 900;
    int status = -1;
    EXPECT_EQ(cat_table_make(db, v, &status), nullptr);
    EXPECT_EQ(status, 1);
    v.server_type = SERVER_TYPE_PROXY;  // no local storage: no dbspace needed
    TableDef *proxy = cat_table_make(db, v, &status);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->layout, nullptr);
    cat_table_close(proxy);
    proxy->Release();
    // A page list that does not read: the table cannot be used.
    cat_set_seams(db, &kSeams);
    static const uint8_t bad[] = {0xFF, 0xFF, 0xFF, 0x7F, 0x00};
    v.server_type = SERVER_TYPE_LOCAL;
    v.tab_page_list = bad;
    v.tab_page_list_length = sizeof bad;
    EXPECT_EQ(cat_table_make(db, v, &status), nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(chain_ids(900 & 63).empty());
}

TEST_F(SharedChains, OpeningIdsThatAreNotThere) {
    g_loads = 0;
    int status = 0;
    // A temporary id the connection does not have: 649 without loading.
    EXPECT_EQ(cat_open_table(db, &status, 0xFFF00010u, 0x20000, false, false), nullptr);
    EXPECT_EQ(status, CAT_ST_NOT_FOUND);
    EXPECT_EQ(g_loads.load(), 0);
    // Without a loader nothing else is found either.
    static const a_catalog_seams no_loader = {make_memory_layout, nullptr, every_dbspace_open};
    cat_set_seams(db, &no_loader);
    EXPECT_EQ(cat_open_table(db, &status, 4242, 0x20000, false, false), nullptr);
    EXPECT_EQ(status, CAT_ST_NOT_FOUND);
    EXPECT_EQ(cat_find_table(db, 4242, 0x20000, false, true), nullptr);
}

// Only a definition that finds no live definition on the layout loads the
// catalog values into it: a second one must not overwrite live counters and
// page sets (here the catalog table 1, whose layout the database keeps).
TEST_F(SharedChains, OnlyTheFirstLiveDefinitionLoadsASharedLayout) {
    // The text form of page set {5}: bit count 32, one literal word, bit 5.
    static const uint8_t five[] = {32, 0, 0, 0, 1, 0, 0, 0, 0x20, 0, 0, 0};
    static const uint8_t nine[] = {32, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x02, 0, 0};
    auto make_table1 = [&](uint64_t rows, const uint8_t *list, uint32_t pages) {
        a_table_values v;
        v.table_id = 1;
        v.creator = 0;
        v.row_count = rows;
        v.table_pages = pages;
        v.tab_page_list = list;
        v.tab_page_list_length = sizeof five;
        int status = -1;
        TableDef *d = cat_table_make(db, v, &status);  // nameless: unchained
        EXPECT_EQ(status, 0);
        return d;
    };
    TableDef *first = make_table1(10, five, 1);
    ASSERT_NE(first, nullptr);
    a_table_layout *l = db->catalog.layouts[1];
    ASSERT_EQ(first->layout, l);
    EXPECT_EQ(l->RowCount(), 10u);
    l->SetRowCount(12);  // live state after the load
    TableDef *second = make_table1(99, nine, 2), *third = make_table1(7, nine, 3);
    EXPECT_EQ(second->layout, l);
    EXPECT_EQ(third->layout, l);
    EXPECT_EQ(l->use_count, 3);
    EXPECT_EQ(l->RowCount(), 12u);
    EXPECT_EQ(l->main.page_count, 1u);
    EXPECT_TRUE(l->main.pages->Test(page_number_make(0, 5)));
    EXPECT_FALSE(l->main.pages->Test(page_number_make(0, 9)));
    EXPECT_FALSE(l->main.pages->Test(page_number_make(0, 4)));      // the list given wins
    EXPECT_TRUE(l->extension.pages->Test(page_number_make(0, 3)));  // the store's set
    cat_table_pin_catalog(first);
    EXPECT_EQ(db->catalog.pinned[1], first);
    EXPECT_NE(first->flags_c & TAB_C_PINNED, 0);
    first->Release();  // the maker's: the pin keeps it
    // The page store names the latest definition still holding the layout,
    // never a closed one (the first, made for the bootstrap, may go first).
    EXPECT_EQ(l->LatestUser(), third);
    cat_table_close(second);
    EXPECT_EQ(l->LatestUser(), third);
    cat_table_close(third);
    EXPECT_EQ(l->use_count, 1);
    EXPECT_EQ(l->LatestUser(), first);
    // Unpinning at the stop closes the pinned definition; the layout goes
    // with its last definition and the database's slot no longer names it.
    int32_t live = TableDef::live_count();
    cat_table_unpin_all(db);
    EXPECT_EQ(db->catalog.pinned[1], nullptr);
    EXPECT_EQ(db->catalog.layouts[1], nullptr);
    EXPECT_EQ(TableDef::live_count(), live - 1);
}

TEST_F(SharedChains, CatalogTableNamesById) {
    struct {
        uint32_t id;
        const char *name;
    } cases[] = {{1, "ISYSTAB"},      {2, "ISYSTABCOL"}, {7, "ISYSFILE"},          {14, "ISYSPROCEDURE"},
                 {50, "ISYSCOLSTAT"}, {58, "ISYSVIEW"},  {60, "ISYSOBJECT"},       {67, "ISYSPROXYTAB"},
                 {0, nullptr},        {68, nullptr},     {TABLE_ID_DUMMY, nullptr}};
    for (auto &c : cases) {
        EXPECT_STREQ(cat_system_table_name(c.id), c.name) << c.id;
        if (c.name) {
            EXPECT_EQ(cat_system_table_id(db, c.name), c.id);
        }
    }
    EXPECT_EQ(cat_system_table_id(db, "isysTab"), 1u);  // names compare without case here
    EXPECT_EQ(cat_system_table_id(db, "ISYSTABS"), 0u);
    EXPECT_EQ(cat_system_table_id(db, nullptr), 0u);
}

TEST_F(SharedChains, ReserveRules) {
    struct {
        uint32_t page_size, page_reserve;
        int32_t percent;
        uint16_t expected;
    } cases[] = {
        {2048, 0, -1, 100},   {4096, 0, -1, 200},  {4096, 0, 10, 409},
        {4096, 0, 100, 4067}, {8192, 4, 50, 4096}, {2048, 4, 99, 2015},
    };
    for (auto &c : cases) {
        db->page_size = c.page_size;
        db->page_reserve = c.page_reserve;
        a_memory_layout l;
        l.ResetReserve(db);
        l.SetReservePercent(db, c.percent);
        EXPECT_EQ(l.Reserve(), c.expected) << c.page_size << " " << c.percent;
    }
    db->page_size = 2048;
}

// A physical index that counts its truncations.
std::atomic<int> g_index_truncations{0};
struct CountingIndex : a_state_index {
    using a_state_index::a_state_index;
    int32_t Truncate() override {
        g_index_truncations++;
        return 0;
    }
};

TEST_F(SharedChains, DiscardFreesTheTemporaryTablesPages) {
    struct {
        uint32_t type, id;
        int freed;
    } cases[] = {{TABLE_TYPE_BASE, 600, 0}, {TABLE_TYPE_GLOBAL_TEMPORARY, 601, 1}, {TABLE_TYPE_LOCAL_TEMPORARY, 602, 1}};
    for (auto &c : cases) {
        a_table_values v;
        v.name = "counted";
        v.table_id = c.id;
        v.table_type = c.type;
        v.shared = true;
        int status;
        TableDef *d = cat_table_make(db, v, &status);
        ASSERT_NE(d, nullptr);
        cat_table_publish(d);
        // Two indexes: a temporary table's are emptied with its rows (their
        // pages are the table's), a base table's stay.
        for (int i = 0; i < 2; ++i) {
            auto *ref = new an_index_ref;
            ref->physical = new CountingIndex(ref, d, 0, uint32_t(i + 1));
            ref->next = d->indexes;
            d->indexes = ref;
        }
        int before = g_pages_freed.load(), truncations = g_index_truncations.load();
        cat_table_discard(d, true);
        EXPECT_TRUE(d->IsClosed());
        EXPECT_EQ(g_pages_freed.load() - before, c.freed);
        EXPECT_EQ(g_index_truncations.load() - truncations, 2 * c.freed) << c.type;
        EXPECT_EQ(cat_table_find_loaded(db, c.id), nullptr);
        d->Release();
    }
}

TEST_F(SharedChains, ShadowCopyAndCopyBack) {
    TableDef *shared = make(700, "wide");
    a_column_def::make_new(shared, 1, "a", false, nullptr, DOM_INT);
    a_column_def::make_new(shared, 2, "b", true, "autoincrement", DOM_INT);
    shared->column_order = {shared->columns->next, shared->columns};
    a_table_layout *layout = shared->layout;
    // A discarded copy leaves the shared definition whole.
    TableDef *shadow = cat_table_shadow_copy(shared);
    EXPECT_EQ(shadow->references(), 1);
    EXPECT_EQ(shadow->chain, nullptr);
    EXPECT_EQ(shadow->column_count, 2u);
    EXPECT_NE(shadow->columns, shared->columns);
    EXPECT_EQ(shadow->columns->table, shadow);
    ASSERT_EQ(shadow->column_order.size(), 2u);
    EXPECT_EQ(shadow->column_order[0], shadow->columns->next);
    EXPECT_EQ(layout->use_count, 2);
    EXPECT_EQ(layout->LatestUser(), shadow);
    cat_table_close(shadow);
    EXPECT_EQ(layout->use_count, 1);
    EXPECT_EQ(layout->LatestUser(), shared);
    EXPECT_STREQ(shared->NameText(), "wide");
    EXPECT_EQ(shared->column_count, 2u);
    // A copy changed and copied back; the row width is estimated again for
    // the columns it now has.
    cat_table_renumber_columns(shared);
    EXPECT_EQ(shared->row_width, 9 + 2 * 4);
    shadow = cat_table_shadow_copy(shared);
    a_column_def::make_new(shadow, 3, "c", true, nullptr, DOM_INT);
    cat_table_set_name(shadow, "wider");
    int32_t refs = shared->references();
    cat_table_copy_back(shared, shadow);
    EXPECT_EQ(shared->references(), refs);
    EXPECT_EQ(shared->column_count, 3u);
    EXPECT_EQ(shared->nullable_count, 2u);
    EXPECT_EQ(shared->row_width, 9 + 3 * 4);
    for (a_column_def *c = shared->columns; c; c = c->next) EXPECT_EQ(c->table, shared);
    EXPECT_STREQ(shared->NameText(), "wider");
    EXPECT_EQ(shared->layout, layout);
    EXPECT_EQ(layout->use_count, 1);
    EXPECT_EQ(layout->LatestUser(), shared);
    TableDef *found = cat_table_find_loaded(db, 700);
    EXPECT_EQ(found, shared);
    found->Release();
    cat_table_close(shared);
    shared->Release();
}

// The shared definition keeps its index list through a copy back: its
// definitions belong to it and their key columns (and a virtual index's)
// name the columns copied back, found by id, never the ones it freed; a
// key column the copy no longer has names none.
TEST_F(SharedChains, CopyBackPointsTheIndexesAtTheColumnsCopiedBack) {
    TableDef *shared = make(701, "keyed");
    a_column_def::make_new(shared, 1, "a", false, nullptr, DOM_INT);
    a_column_def::make_new(shared, 2, "b", false, nullptr, DOM_INT);
    a_column_def::make_new(shared, 3, "c", true, nullptr, DOM_INT);
    cat_table_renumber_columns(shared);
    auto column = [](TableDef *t, uint32_t id) {
        a_column_def *c = t->columns;
        while (c && c->column_id() != id) c = c->next;
        return c;
    };
    auto *ref = new an_index_ref;
    auto *key = new an_index;
    key->table = shared;
    for (uint32_t id : {2u, 3u}) {
        an_index_column k;
        k.column = column(shared, id);
        k.words[0] = id;
        key->columns.push_back(k);
    }
    cat_index_attach(ref, key);
    auto *hypothetical = new an_index_ref;
    hypothetical->flags = INDEX_REF_VIRTUAL;
    hypothetical->virtual_index = new a_virtual_index;
    hypothetical->virtual_index->columns[0] = column(shared, 1);
    ref->next = hypothetical;
    shared->indexes = ref;

    TableDef *shadow = cat_table_shadow_copy(shared);
    EXPECT_EQ(shadow->indexes, nullptr);
    // The change drops column c.
    a_column_def **at = &shadow->columns;
    while ((*at)->column_id() != 3) at = &(*at)->next;
    a_column_def *dropped = *at;
    *at = dropped->next;
    delete dropped;
    shadow->column_order.clear();
    cat_table_renumber_columns(shadow);
    shadow->column_count = 2;
    shadow->nullable_count = 0;
    a_column_def *new_a = column(shadow, 1), *new_b = column(shadow, 2);
    cat_table_copy_back(shared, shadow);

    ASSERT_EQ(shared->indexes, ref);
    EXPECT_EQ(key->table, shared);
    ASSERT_EQ(key->columns.size(), 2u);
    EXPECT_EQ(key->columns[0].column, new_b);
    EXPECT_EQ(key->columns[0].column->table, shared);
    EXPECT_EQ(key->columns[1].column, nullptr) << "column c is gone";
    EXPECT_EQ(hypothetical->virtual_index->columns[0], new_a);
    delete hypothetical->virtual_index;
    hypothetical->virtual_index = nullptr;
    cat_table_close(shared);
    shared->Release();
}

// The null bitmap of a row must fit a page: a nullable column past that is
// refused with 388 and leaves the counts unchanged.
TEST_F(SharedChains, NullBitmapLimitRefusesTheColumnAndKeepsTheCounts) {
    db->page_size = 1;  // one bitmap byte: eight nullable columns
    TableDef *t = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, false);
    for (uint32_t i = 1; i <= 8; i++)
        ASSERT_NE(a_column_def::make_new(t, i, ("n" + std::to_string(i)).c_str(), true, nullptr, DOM_INT), nullptr);
    {
        a_request req;
        RequestScope scope(&req);
        EXPECT_EQ(a_column_def::make_new(t, 9, "n9", true, nullptr, DOM_INT), nullptr);
        EXPECT_EQ(err_current_index(), int(CAT_ST_NULL_BITMAP));
    }
    EXPECT_EQ(t->nullable_count, 8u);
    EXPECT_EQ(t->column_count, 8u);
    EXPECT_NE(a_column_def::make_new(t, 9, "n9", false, nullptr, DOM_INT), nullptr);  // not nullable: fits
    EXPECT_EQ(t->column_count, 9u);
    cat_table_renumber_columns(t);
    EXPECT_EQ(t->max_column_id, 9u);
    EXPECT_EQ(t->row_width, 9 + 9 * 4) << "renumbering estimates the row width again";
    cat_table_close(t);
    db->page_size = 2048;
}

TEST_F(SharedChains, SchemaVersions) {
    TableDef *t = make(800);
    cat_table_stamp_version(t);
    uint64_t v1 = t->schema_version;
    cat_table_stamp_version(t);
    EXPECT_GT(t->schema_version, v1);
    EXPECT_TRUE(cat_table_version_older(t, v1));
    EXPECT_FALSE(cat_table_version_older(t, t->schema_version));
    cat_table_close(t);
    t->Release();
}

// Connection-private definitions: a private chain, temporary ids, lookups
// by name at scope levels, and the close when the connection ends.
struct ConnFixture : DbFixture {
    void SetUp() override {
        DbFixture::SetUp();
        conn = new Connection();
        conn->database = nullptr;
        req.connection = conn;
        scope = new RequestScope(&req);
    }
    void TearDown() override {
        delete scope;
        delete conn;  // closes its private definitions
        DbFixture::TearDown();
    }
    TableDef *make_temp(uint32_t id, const char *name, uint16_t level = 0) {
        a_table_values v;
        v.name = name;
        v.table_id = id;
        v.table_type = TABLE_TYPE_LOCAL_TEMPORARY;
        v.creator = 101;
        int status = -1;
        TableDef *d = cat_table_make(db, v, &status);
        EXPECT_EQ(status, 0);
        d->scope_level = level;
        cat_table_publish(d);
        return d;
    }
    Connection *conn = nullptr;
    a_request req;
    RequestScope *scope = nullptr;
};

using PrivateChains = ConnFixture;

TEST_F(PrivateChains, NewestFirstAndOneEntryPerId) {
    TableDef *a = make_temp(0xFFF00001u, "a");
    TableDef *b = make_temp(0xFFF00002u, "b");
    EXPECT_EQ(conn->temp_tables.head, b);
    EXPECT_EQ(a->dbspace, DBSPACE_TEMPORARY);
    EXPECT_EQ(a->layout->atomic_counters, 0);  // a private table's counters
    TableDef *again = conn->temp_tables.Insert(a);
    EXPECT_EQ(again, a);
    EXPECT_EQ(conn->temp_tables.head, a);  // moved to the front
    EXPECT_EQ(a->next_in_chain, b);
    EXPECT_EQ(b->next_in_chain, nullptr);
    again->Release();
    TableDef *found = cat_table_find_loaded(db, 0xFFF00002u);
    EXPECT_EQ(found, b);
    found->Release();
    a->Release();
    b->Release();  // the makers' references: the chain keeps them
}

TEST_F(PrivateChains, ScopeLevelsOfDeclaredTemporaryTables) {
    TableDef *t = make_temp(0xFFF00005u, "scoped", 3);
    InternedName *name = nametab_intern(db->names, "SCOPED", 6);  // names compare without case
    struct {
        uint16_t level;
        bool found;
    } cases[] = {{2, false}, {3, true}, {4, true}};
    for (auto &c : cases) {
        conn->scope_level = c.level;
        TableDef *d = conn->temp_tables.FindByName(name, 101);
        EXPECT_EQ(d != nullptr, c.found) << c.level;
        if (d) d->Release();
    }
    EXPECT_EQ(conn->temp_tables.FindByName(name, 102), nullptr);  // another creator
    nametab_release(name);
    t->Release();
}

TEST_F(PrivateChains, TemporaryIds) {
    struct {
        uint32_t counter, next, after;
    } cases[] = {
        {0, 0xFFF00001u, 0xFFF00001u},
        {0xFFF00000u, 0xFFF00001u, 0xFFF00001u},
        {0xFFF00001u, 0xFFF00002u, 0xFFF00002u},
        {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFEu},
        {0xFFFFFFFEu, TABLE_ID_NONE, 0xFFFFFFFEu},
    };
    for (auto &c : cases) {
        req_clear_error(&req.error);
        conn->temp_table_id = c.counter;
        EXPECT_EQ(cat_temp_table_id_next(conn), c.next) << std::hex << c.counter;
        EXPECT_EQ(conn->temp_table_id, c.after);
        EXPECT_EQ(err_current_index(), c.next == TABLE_ID_NONE ? CAT_ST_TEMP_IDS_OUT : CAT_ST_OK);
    }
    req_clear_error(&req.error);
    cat_temp_table_id_reset(conn);
    EXPECT_EQ(conn->temp_table_id, 0u);
    TableDef *a = make_temp(0xFFF00007u, "a"), *b = make_temp(0xFFF00003u, "b");
    cat_temp_table_id_reset(conn);
    EXPECT_EQ(conn->temp_table_id, 0xFFF00007u);
    a->Release();
    b->Release();
}

TEST_F(PrivateChains, TheConnectionsEndClosesItsDefinitions) {
    int32_t before = TableDef::live_count();
    TableDef *kept = make_temp(0xFFF00009u, "kept");  // held past the end
    TableDef *plain = make_temp(0xFFF0000Au, "plain");
    plain->Release();
    cat_connection_close_tables(conn);
    EXPECT_EQ(conn->temp_tables.head, nullptr);
    EXPECT_TRUE(kept->IsClosed());
    EXPECT_EQ(kept->chain, nullptr);
    EXPECT_EQ(TableDef::live_count(), before + 1);
    kept->Release();
    EXPECT_EQ(TableDef::live_count(), before);
}

// Opening takes the schema lock first: only tried, a lock another
// connection holds fails with 591 and nothing is loaded; catalog tables and
// temporary ids are never locked.
TEST_F(PrivateChains, OpeningTakesTheSchemaLockFirst) {
    TableLockHash *hash = tablelock_hash_create();
    WrkLockOwner other_owner;
    other_owner.number = 2;
    ConnLockState other;
    lockstate_init(&other, &other_owner, hash);
    conn->lock_owner.number = 1;
    lockstate_init(&conn->lock_state, &conn->lock_owner, hash);
    ASSERT_EQ(lock_table(&other, 4000, 0x8000, 1), CAT_ST_OK);  // exclusive schema
    ASSERT_EQ(lock_table(&other, 6, 0x8000, 1), CAT_ST_OK);     // a catalog table: no lock

    g_loads = 0;
    int status = 0;
    EXPECT_EQ(cat_open_table(db, &status, 4000, 0x20000, false, true), nullptr);
    EXPECT_EQ(status, CAT_ST_NOT_GRANTED);
    EXPECT_EQ(g_loads.load(), 0);
    EXPECT_EQ(cat_open_table(db, &status, 0xFFF00100u, 0x8000, false, true), nullptr);
    EXPECT_EQ(status, CAT_ST_NOT_FOUND);
    TableDef *catalog = cat_open_table(db, &status, 6, 0x8000, false, true);
    EXPECT_EQ(status, CAT_ST_OK);
    ASSERT_NE(catalog, nullptr);
    EXPECT_EQ(tablelock_held(&conn->lock_state, WrkLockKey{6, TABLE_KEY_TABLE}), 0u);

    locks_release_all(&other);
    TableDef *d = cat_open_table(db, &status, 4000, 0x20000, false, true);
    EXPECT_EQ(status, CAT_ST_OK);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(g_loads.load(), 2);
    EXPECT_EQ(tablelock_held(&conn->lock_state, WrkLockKey{4000, TABLE_KEY_TABLE}), 0x20000u);
    for (TableDef *t : {d, catalog}) {
        t->Release();
        TableDef *f = cat_table_find_loaded(db, t->table_id);
        cat_table_close(f);
        f->Release();
    }
    lockstate_destroy(&conn->lock_state);
    lockstate_destroy(&other);
    tablelock_hash_destroy(hash);
}

// A database freed with definitions still loaded closes them first (their
// names, layouts and counters belong to it).
TEST(DatabaseEnd, ClosesTheDefinitionsStillLoaded) {
    int32_t defs = TableDef::live_count();
    int layouts = a_memory_layout::live.load();
    Database *db = new Database("ending", "ending.db");
    db->page_size = 2048;
    cat_set_seams(db, &kSeams);
    for (uint32_t id : {1u, 90u, 154u}) {
        a_table_values v;
        v.name = "left";
        v.table_id = id;
        int status;
        TableDef *d = cat_table_make(db, v, &status);
        ASSERT_NE(d, nullptr);
        cat_table_publish(d);
        if (id == 1) cat_table_pin_catalog(d);
        d->Release();  // only the chain (and the pin) hold them
    }
    EXPECT_EQ(TableDef::live_count(), defs + 3);
    db->Release();
    EXPECT_EQ(TableDef::live_count(), defs);
    EXPECT_EQ(a_memory_layout::live.load(), layouts);
}

using TableWalks = DbFixture;

TEST_F(TableWalks, NoLockWalkVisitsEveryChainInOrder) {
    TableIterNoLock none(db);
    EXPECT_EQ(none.First(), nullptr);
    std::vector<TableDef *> made;
    for (uint32_t id : {130u, 2u, 66u, 127u, 5000u}) made.push_back(make(id));
    std::vector<uint32_t> seen;
    TableIterNoLock walk(db);
    for (TableDef *d = walk.First(); d; d = walk.Next()) seen.push_back(d->table_id);
    EXPECT_EQ(seen, (std::vector<uint32_t>{2, 66, 130, 5000, 127}));  // chains 2, 2, 2, 8, 63
    TableIterNoLock one(&db->catalog.chains[2]);
    seen.clear();
    for (TableDef *d = one.First(); d; d = one.Next()) seen.push_back(d->table_id);
    EXPECT_EQ(seen, (std::vector<uint32_t>{2, 66, 130}));
    for (TableDef *d : made) {
        cat_table_close(d);
        d->Release();
    }
}

// A closed definition (found between its removal's start and its end) is
// passed over and the walk goes on within its chain: tables after it in the
// same chain are not missed, also in chain 63.
TEST_F(TableWalks, ApproximateWalkPassesClosedDefinitionsWithinTheChain) {
    {
        TableIterApproximate empty(db);
        EXPECT_EQ(empty.First(), nullptr);
        EXPECT_EQ(empty.Next(), nullptr);
    }
    std::vector<TableDef *> made;
    for (uint32_t id : {5u, 69u, 133u, 63u, 127u, 191u, 300u}) made.push_back(make(id));
    made[1]->flags_e |= TAB_E_CLOSED;  // 69, still linked
    made[3]->flags_e |= TAB_E_CLOSED;  // 63, first of chain 63
    bool own_context = wrk_current() == nullptr;
    if (own_context) wrk_context_create(tsk_current_or_adopt());
    std::vector<uint32_t> seen;
    {
        TableIterApproximate walk(db);
        for (TableDef *d = walk.First(); d; d = walk.Next()) {
            seen.push_back(d->table_id);
            EXPECT_EQ(wrk_current()->wait.no_block, 1);  // holding a table
            EXPECT_GE(d->references(), 3);
        }
        EXPECT_EQ(walk.Next(), nullptr);
        EXPECT_EQ(wrk_current()->wait.no_block, 0);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{5, 133, 300, 127, 191}));  // chains 5, 44, 63
    // A walk left in the middle gives its reference and bit back.
    {
        TableIterApproximate walk(db);
        TableDef *d = walk.First();
        EXPECT_EQ(d->references(), 3);
    }
    EXPECT_EQ(made[6]->references(), 2);
    EXPECT_EQ(wrk_current()->wait.no_block, 0);
    if (own_context) wrk_context_destroy(tsk_current());
    for (TableDef *d : made) {
        d->flags_e &= uint8_t(~TAB_E_CLOSED);
        cat_table_close(d);
        d->Release();
    }
}

// Definitions come and go while walks run: every definition that stays
// open the whole time is seen exactly once per walk.
TEST_F(TableWalks, ApproximateWalkUnderChurnSeesEveryStableDefinitionOnce) {
    std::vector<TableDef *> stable;
    for (uint32_t i = 0; i < 64; i++) stable.push_back(make(2000 + 3 * i, "stable"));
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        uint32_t n = 0;
        while (!stop.load()) {
            TableDef *d = make(2001 + 3 * (n++ % 64), "churn");
            cat_table_close(d);
            d->Release();
        }
    });
    for (int round = 0; round < 30; round++) {
        std::vector<int> seen(64, 0);
        TableIterApproximate walk(db);
        for (TableDef *d = walk.First(); d; d = walk.Next())
            if (d->table_id >= 2000 && (d->table_id - 2000) % 3 == 0) seen[(d->table_id - 2000) / 3]++;
        for (int i = 0; i < 64; i++) EXPECT_EQ(seen[i], 1) << round << " " << i;
    }
    stop = true;
    churn.join();
    for (TableDef *d : stable) {
        cat_table_close(d);
        d->Release();
    }
}

}  // namespace
