// Entries leaving the B-link tree and the whole-index operations, over a
// real database file and the page cache: random inserts and deletes
// checked against a std::set after every batch (entries, order, counters,
// validation), merges down to an empty tree and its regrowth on the freed
// pages, marks and purges on row-locked tables with and without snapshots,
// delete markers, the page cleaner, foreign-key restrictions, 8 tasks
// inserting and deleting at once (over spread values, and over a few
// hundred values whose groups keep emptying at page boundaries), builds from sorted and unsorted sources
// (with the restart in key order), truncate, reorganise, validation that
// catches damage and says when it was cancelled, estimates, a new
// constraint checked over the entries, long keys deleted in value order and
// reading copies of their deleted rows, and the referencing foreign keys a
// delete finds through the catalog's loader.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "engine/table/blink_build.h"
#include "engine/table/blink_delete.h"
#include "engine/table/blink_walk.h"
#include "engine/table/table_layout.h"
#include "engine/values/row.h"
#include "tests/engine/alloc_map/task_runner.h"
#include "tests/engine/blink/blink_fixture.h"
#include "tests/engine/blink/int_key.h"
#include "tests/engine/value_conversions/random_values.h"

namespace {

using namespace blink_test;
using Entry = std::pair<uint32_t, uint32_t>;  // value, row

uint32_t key_value(const a_blink_key &k) {
    return uint32_t(k.bytes[1]) << 24 | uint32_t(k.bytes[2]) << 16 | uint32_t(k.bytes[3]) << 8 | k.bytes[4];
}
uint32_t key_row(const a_blink_key &k) {
    const uint8_t *r = k.bytes + k.length - 7;
    const uint32_t page = uint32_t(r[1]) << 24 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 8 | r[4];
    return page << 8 | ((uint32_t(r[5]) << 8 | r[6]) >> 1);
}

// The live entries in key order, and the structural check.
std::vector<Entry> entries_of(BLink *t, a_blink_check *check) {
    std::vector<Entry> got;
    t->Validate(
        check,
        [](void *arg, const a_blink_key &k) {
            static_cast<std::vector<Entry> *>(arg)->emplace_back(key_value(k), key_row(k));
        },
        &got);
    return got;
}

// A layout that only keeps the row count validation compares with.
class CountLayout final : public a_table_layout {
public:
    void *CreateScanPosition(TableDef *, void *) override { return nullptr; }
    void FreeAllPages(TableDef *) override {}
    void Truncate(TableDef *) override {}
    void CountRows(TableDef *, uint64_t *rows, uint64_t *segments) override { *rows = *segments = 0; }
    void CleanPages(TableDef *) override {}
};

struct GrantAll : BLinkLocks {
    int LockRow(const a_row_id &, uint32_t) override { return BLINK_ST_OK; }
    int Wait() override { return BLINK_ST_OK; }
    bool TryIndexLock(uint32_t, uint32_t, uint32_t) override { return true; }
    int LockTable(uint32_t, uint32_t) override { return BLINK_ST_OK; }
};

struct Rules : BLinkPurgeRules {
    bool snapshots = false;
    std::set<uint32_t> uncommitted;  // rows whose delete is not committed
    bool SnapshotsActive() override { return snapshots; }
    bool DeleteCommitted(const a_row_id &row) override {
        return uncommitted.count(row.page_index << 8 | row.slot) == 0;
    }
};

// The table's rows as validation sees them.
struct RowSet : BLinkRowSet {
    std::set<uint32_t> rows;
    bool Has(const a_row_id &row) override { return rows.count(row.page_index << 8 | row.slot) != 0; }
};

class BLinkDelete : public BLinkFiles {
protected:
    int insert(BLink *t, IndexShape &s, uint32_t value, uint32_t row, a_blink_caller *c = nullptr) {
        a_blink_caller local;
        an_index_key k;
        blink_int_key(k, &s.ref, value, row);
        return t->InsertEntry(c ? *c : local, k, nullptr);
    }
    int erase(BLink *t, IndexShape &s, uint32_t value, uint32_t row, a_blink_caller *c = nullptr) {
        a_blink_caller local;
        an_index_key k;
        blink_int_key(k, &s.ref, value, row);
        return t->DeleteEntry(c ? *c : local, k, true, nullptr);
    }
    // Everything the tree promises after a batch: the entries of the
    // oracle in order, a clean structure, the counters recounted.
    void expect_equal(BLink *t, const std::set<Entry> &want, const char *when) {
        a_blink_check check;
        const std::vector<Entry> got = entries_of(t, &check);
        ASSERT_TRUE(check.ok) << when << ": " << check.problem;
        ASSERT_EQ(got.size(), want.size()) << when;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << when;
        std::set<uint32_t> values;
        for (const Entry &e : want) values.insert(e.first);
        ASSERT_EQ(uint32_t(t->current.key_value_count.load()), uint32_t(values.size())) << when;
    }
};

TEST_F(BLinkDelete, RandomInsertsAndDeletesMatchASet) {
    struct Case {
        uint8_t flags;
        int32_t kind;
        uint32_t values;  // few values: long groups of equal columns across pages
    } cases[] = {{INDEX_DEF_CREATED, INDEX_KIND_OTHER, 40},
                 {INDEX_DEF_CREATED, INDEX_KIND_OTHER, 100000},
                 {INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY, 0}};
    int32_t id = 1;
    for (const Case &c : cases) {
        IndexShape shape({5}, {true}, c.flags, c.kind);
        BLink *t = tree(shape, id++);
        std::mt19937 rng(11 + id);
        std::set<Entry> oracle;
        std::vector<Entry> live;
        uint32_t next_row = 1;
        for (int batch = 0; batch < 30; batch++) {
            // Growing batches first, shrinking ones later.
            const int inserts = batch < 15 ? 900 : 250, deletes = batch < 15 ? 400 : 900;
            for (int i = 0; i < inserts; i++) {
                const uint32_t row = next_row++;
                const uint32_t value = c.values ? rng() % c.values : row * 7919u % 1000003u;
                ASSERT_EQ(insert(t, shape, value, row), BLINK_ST_OK);
                oracle.emplace(value, row);
                live.emplace_back(value, row);
            }
            for (int i = 0; i < deletes && !live.empty(); i++) {
                const size_t at = rng() % live.size();
                const Entry e = live[at];
                live[at] = live.back();
                live.pop_back();
                ASSERT_EQ(erase(t, shape, e.first, e.second), BLINK_ST_OK);
                oracle.erase(e);
                ASSERT_EQ(erase(t, shape, e.first, e.second), BLINK_ST_DELETE_NOT_FOUND) << "deleted twice";
            }
            expect_equal(t, oracle, "after a batch");
        }
        EXPECT_GT(t->merges.load(), 0u);
        // The tree's own validation agrees, against the table's rows too.
        shape.table.layout = new CountLayout;
        shape.table.layout->SetRowCount(oracle.size());
        RowSet rows;
        for (const Entry &e : oracle) rows.rows.insert(e.second);
        a_blink_caller caller;
        a_blink_report report;
        EXPECT_EQ(t->ValidateIndex(caller, &rows, true, &report), 1);
        EXPECT_EQ(report.verdict, BLINK_VALID);
        EXPECT_EQ(report.live_entries, oracle.size());
    }
}

TEST_F(BLinkDelete, MergesDownToAnEmptyTreeAndRegrowsOnTheFreedPages) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    constexpr uint32_t kKeys = 40000;
    for (uint32_t i = 0; i < kKeys; i++) ASSERT_EQ(insert(t, shape, i, i), BLINK_ST_OK);
    a_blink_check full;
    entries_of(t, &full);
    ASSERT_TRUE(full.ok) << full.problem;
    ASSERT_GE(full.levels, 2u);
    const uint32_t file_pages = file_->page_count(), free_before = file_->CountFreePages();
    std::vector<uint32_t> order(kKeys);
    for (uint32_t i = 0; i < kKeys; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (uint32_t i : order) ASSERT_EQ(erase(t, shape, i, i), BLINK_ST_OK);
    const uint32_t free_after = file_->CountFreePages() + file_->DeferredFreeCount();
    a_blink_check empty;
    EXPECT_TRUE(entries_of(t, &empty).empty());
    ASSERT_TRUE(empty.ok) << empty.problem;
    EXPECT_EQ(empty.data_entries, 0u);
    EXPECT_EQ(empty.leaf_pages, 1u) << "the leaves merged into one";
    EXPECT_EQ(empty.pages, empty.levels) << "one page left on every level";
    EXPECT_EQ(t->current.key_value_count.load(), 0);
    EXPECT_EQ(t->current.leaf_page_count.load(), 1);
    EXPECT_GE(free_after, free_before + full.pages - empty.pages) << "the merged pages were given back";
    // Regrowth takes the freed pages: the file does not grow.
    file_->FreeDeferredPages();  // as the next checkpoint does
    std::set<Entry> oracle;
    for (uint32_t i = 0; i < kKeys; i++) {
        ASSERT_EQ(insert(t, shape, i, kKeys + i), BLINK_ST_OK);
        oracle.emplace(i, kKeys + i);
    }
    expect_equal(t, oracle, "regrown");
    EXPECT_LE(file_->page_count(), file_pages);
}

// A leaf that is its parent's last child is never merged with its right
// neighbour, which hangs under another parent: emptying it leaves the
// neighbour, its entries and its parent's entry for it as they were.
TEST_F(BLinkDelete, AParentsLastLeafIsNeverMergedIntoANeighbourUnderAnotherParent) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    constexpr uint32_t kKeys = 60000;
    for (uint32_t i = 0; i < kKeys; i++) {
        const uint32_t v = i * 7919u % kKeys;  // split pages half full: three levels
        ASSERT_EQ(insert(t, shape, v, v), BLINK_ST_OK);
    }
    // Down the first entries to the first page above the leaves; its last
    // child is the leaf, the leaf's right neighbour lies under the next
    // parent.
    uint32_t parent = t->root;
    for (;;) {
        CacheInfo *e = cache_get_page(parent, kDb, 1, 0, 0);
        const unsigned level = blink_level(e->image);
        const uint32_t child = blink_entry_child(blink_entries(e->image));
        cache_release_page(e);
        ASSERT_GE(level, 1u);
        if (level == 1) break;
        parent = child;
    }
    uint32_t leaf = 0;
    {
        CacheInfo *e = cache_get_page(parent, kDb, 1, 0, 0);
        ASSERT_NE(blink_right(e->image), 0u) << "a second parent at the leaves' level";
        BLinkEntryWalk w(e->image);
        while (w.next()) leaf = w.child();
        cache_release_page(e);
    }
    CacheInfo *e = cache_get_page(leaf, kDb, 1, 0, 0);
    const uint32_t right = blink_right(e->image);
    std::vector<uint32_t> values;
    {
        BLinkEntryWalk w(e->image);
        while (w.next())
            if (w.flags() & BLINK_ENTRY_DATA) values.push_back(key_value(w.key()));
    }
    cache_release_page(e);
    ASSERT_NE(right, 0u);
    ASSERT_GT(values.size(), 10u);
    e = cache_get_page(right, kDb, 1, 0, 0);
    const uint16_t right_count = blink_count(e->image);
    cache_release_page(e);

    std::set<Entry> oracle;
    for (uint32_t i = 0; i < kKeys; i++) oracle.emplace(i, i);
    for (uint32_t v : values) {
        ASSERT_EQ(erase(t, shape, v, v), BLINK_ST_OK);
        oracle.erase(Entry(v, v));
    }
    e = cache_get_page(right, kDb, 1, 0, 0);
    EXPECT_EQ(page_usage(e->image), PAGE_USAGE_INDEX) << "the neighbour is still an index page";
    EXPECT_EQ(blink_count(e->image), right_count) << "no entry of the emptied leaf moved in, none left";
    cache_release_page(e);
    e = cache_get_page(leaf, kDb, 1, 0, 0);
    EXPECT_EQ(blink_right(e->image), right) << "the emptied leaf still leads to its neighbour";
    cache_release_page(e);
    expect_equal(t, oracle, "after emptying the parent's last leaf");
}

TEST_F(BLinkDelete, TheLastEntryOfAPageStaysAsItsHighKey) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    for (uint32_t i = 0; i < 2000; i++) ASSERT_EQ(insert(t, shape, i, i), BLINK_ST_OK);
    // The high key of the leftmost leaf.
    const uint32_t page = leftmost_leaf(t);
    CacheInfo *e = cache_get_page(page, kDb, 1, 0, 0);
    a_blink_key high{};
    BLinkEntryWalk w(e->image);
    while (w.next()) high = w.key();
    const uint16_t count = blink_count(e->image);
    cache_release_page(e);
    const uint32_t value = key_value(high), row = key_row(high);
    ASSERT_EQ(erase(t, shape, value, row), BLINK_ST_OK);
    e = cache_get_page(page, kDb, 1, 0, 0);
    EXPECT_EQ(blink_count(e->image), count) << "the high key stays";
    BLinkEntryWalk w2(e->image);
    a_blink_key last{};
    uint8_t flags = 0;
    while (w2.next()) {
        last = w2.key();
        flags = w2.flags();
    }
    cache_release_page(e);
    EXPECT_EQ(flags & BLINK_ENTRY_DATA, 0) << "as a boundary entry";
    EXPECT_EQ(key_value(last), value);
    an_index_key k;
    blink_int_key(k, &shape.ref, value, row);
    EXPECT_FALSE(t->EntryExists(k));
    a_row_id rid;
    an_index_key cols;
    blink_columns_key(k, cols);
    EXPECT_FALSE(t->FindRowId(cols, &rid));
    // Inserting the row again makes the boundary entry a data entry again.
    ASSERT_EQ(insert(t, shape, value, row), BLINK_ST_OK);
    std::set<Entry> oracle;
    for (uint32_t i = 0; i < 2000; i++) oracle.emplace(i, i);
    expect_equal(t, oracle, "re-inserted");
}

TEST_F(BLinkDelete, MarkedEntriesArePurgedOnlyWhenTheirDeleteMayGo) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    GrantAll locks;
    a_blink_caller caller;
    caller.locks = &locks;
    for (uint32_t i = 0; i < 500; i++) ASSERT_EQ(insert(t, shape, i, i, &caller), BLINK_ST_OK);
    Rules rules;
    an_index_key k, cols;
    blink_int_key(k, &shape.ref, 7, 7);
    blink_columns_key(k, cols);
    a_row_id rid;
    EXPECT_EQ(t->PurgeDeletedEntry(k, rules), BLINK_ST_NOT_FOUND) << "a live entry is never purged";
    ASSERT_TRUE(t->FindRowId(cols, &rid));

    // A delete on a row-locked table marks the entry: finds skip it, the
    // entry stays.
    ASSERT_EQ(erase(t, shape, 7, 7, &caller), BLINK_ST_OK);
    EXPECT_FALSE(t->FindRowId(cols, &rid));
    EXPECT_TRUE(t->EntryExists(k)) << "still there, marked";
    EXPECT_EQ(erase(t, shape, 7, 7, &caller), BLINK_ST_DELETE_NOT_FOUND);
    // Deleting and inserting the same key again reuses the marked entry.
    const uint64_t before = t->removals.load();
    ASSERT_EQ(insert(t, shape, 7, 7, &caller), BLINK_ST_OK);
    EXPECT_TRUE(t->FindRowId(cols, &rid));
    a_blink_check check;
    EXPECT_EQ(entries_of(t, &check).size(), 500u);
    EXPECT_EQ(check.data_entries, 500u) << "no second entry";

    // Purge: not while the delete may still be rolled back.
    ASSERT_EQ(erase(t, shape, 9, 9, &caller), BLINK_ST_OK);
    rules.uncommitted.insert(9);
    EXPECT_EQ(t->PurgeDeletedEntry(k, rules), BLINK_ST_NOT_FOUND);
    an_index_key k9;
    blink_int_key(k9, &shape.ref, 9, 9);
    EXPECT_EQ(t->PurgeDeletedEntry(k9, rules), BLINK_ST_NOT_FOUND);
    EXPECT_TRUE(t->EntryExists(k9));
    rules.uncommitted.clear();
    EXPECT_EQ(t->PurgeDeletedEntry(k9, rules), BLINK_ST_OK);
    EXPECT_FALSE(t->EntryExists(k9));
    EXPECT_EQ(t->removals.load(), before + 1);

    // Marked while a snapshot may read the row: kept while snapshots last.
    caller.snapshot_readers = true;
    ASSERT_EQ(erase(t, shape, 11, 11, &caller), BLINK_ST_OK);
    an_index_key k11;
    blink_int_key(k11, &shape.ref, 11, 11);
    rules.snapshots = true;
    EXPECT_EQ(t->PurgeDeletedEntry(k11, rules), BLINK_ST_NOT_FOUND);
    EXPECT_TRUE(t->EntryExists(k11));
    rules.snapshots = false;
    EXPECT_EQ(t->PurgeDeletedEntry(k11, rules), BLINK_ST_OK);
    std::set<Entry> oracle;
    for (uint32_t i = 0; i < 500; i++)
        if (i != 9 && i != 11) oracle.emplace(i, i);
    expect_equal(t, oracle, "purged");
}

TEST_F(BLinkDelete, DeleteMarkersOfAUniqueIndexLastAsLongAsSnapshots) {
    IndexShape shape({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY);
    BLink *t = tree(shape);
    GrantAll locks;
    a_blink_caller caller;
    caller.locks = &locks;
    for (uint32_t i = 0; i < 300; i++) ASSERT_EQ(insert(t, shape, i, i, &caller), BLINK_ST_OK);
    caller.snapshot_readers = true;
    ASSERT_EQ(erase(t, shape, 50, 50, &caller), BLINK_ST_OK);
    // The marker: the key's columns, 0xA0 and the deleted row id.
    an_index_key marker;
    blink_int_key(marker, &shape.ref, 50, 50);
    marker.bytes[marker.length - 7] = BLINK_MARK_DELETE_MARKER;
    marker.flags = 0;
    EXPECT_TRUE(t->CountEqual(marker, 10, true) == 1) << "the marked entry";
    a_blink_check check;
    entries_of(t, &check);
    ASSERT_TRUE(check.ok) << check.problem;
    // The row comes back under another row id: the entry is revived for it
    // and the marker (naming the old row) stays for the snapshot.
    ASSERT_EQ(insert(t, shape, 50, 1050, &caller), BLINK_ST_OK);
    Rules rules;
    rules.snapshots = true;
    EXPECT_EQ(t->PurgeDeletedEntry(marker, rules), BLINK_ST_NOT_FOUND) << "a snapshot may still need it";
    rules.snapshots = false;
    EXPECT_EQ(t->PurgeDeletedEntry(marker, rules), BLINK_ST_OK);
    EXPECT_EQ(t->PurgeDeletedEntry(marker, rules), BLINK_ST_NOT_FOUND) << "gone";
    // A revive for the same row removes the marker at once.
    ASSERT_EQ(erase(t, shape, 60, 60, &caller), BLINK_ST_OK);
    ASSERT_EQ(insert(t, shape, 60, 60, &caller), BLINK_ST_OK);
    an_index_key m60;
    blink_int_key(m60, &shape.ref, 60, 60);
    m60.bytes[m60.length - 7] = BLINK_MARK_DELETE_MARKER;
    m60.flags = 0;
    EXPECT_EQ(t->PurgeDeletedEntry(m60, rules), BLINK_ST_NOT_FOUND) << "the revive took it";
    std::set<Entry> oracle;
    for (uint32_t i = 0; i < 300; i++) oracle.emplace(i, i == 50 ? 1050 : i);
    expect_equal(t, oracle, "markers");
    EXPECT_EQ(insert(t, shape, 60, 2000, &caller), BLINK_ST_DUPLICATE_PRIMARY);
}

TEST_F(BLinkDelete, ThePageCleanerRemovesCommittedDeletesAndMerges) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    shape.def.phys_index_id = 1;
    BLink *t = tree(shape, 1);
    struct Unlink {
        TableDef &table;
        ~Unlink() { table.indexes = nullptr; }
    } unlink{shape.table};
    shape.table.indexes = &shape.ref;
    GrantAll locks;
    a_blink_caller caller;
    caller.locks = &locks;
    constexpr uint32_t kKeys = 3000;
    for (uint32_t i = 0; i < kKeys; i++) ASSERT_EQ(insert(t, shape, i, i, &caller), BLINK_ST_OK);
    // Mark nearly every entry of the first leaves; some deletes are not
    // committed yet.
    Rules rules;
    std::set<Entry> oracle;
    for (uint32_t i = 0; i < kKeys; i++) {
        if (i < 2000 && i % 200 != 0) {
            ASSERT_EQ(erase(t, shape, i, i, &caller), BLINK_ST_OK);
            if (i % 97 == 0) {
                rules.uncommitted.insert(i);
                oracle.emplace(i, i);  // still an entry (marked)
            }
        } else {
            oracle.emplace(i, i);
        }
    }
    // A pending split left behind: the cleaner completes it.
    const uint32_t first_leaf = leftmost_leaf(t);
    uint32_t leaves = 0;
    {
        CacheInfo *e = cache_get_page(first_leaf, kDb, 0, 0, 0);
        e->image[BLINK_OFF_BITS] |= BLINK_SPLIT_PENDING;
        cache_release_page(e);
    }
    // Along the chain, twice (a page merges only with a right sibling the
    // cleaner emptied already): a page the cleaner merged its right
    // sibling into stays, the sibling leaves the chain.
    for (int pass = 0; pass < 2; pass++)
        for (uint32_t page = first_leaf; page != 0; leaves++) {
            CacheInfo *kept = blink_page_cleanup(&shape.table, cache_get_page(page, kDb, 0, 0, 0), rules);
            if (kept) cache_release_page(kept);
            CacheInfo *e = cache_get_page(page, kDb, 1, 0, 0);
            page = blink_right(e->image);
            cache_release_page(e);
        }
    {
        CacheInfo *e = cache_get_page(first_leaf, kDb, 1, 0, 0);
        EXPECT_EQ(e->image[BLINK_OFF_BITS] & BLINK_SPLIT_PENDING, 0);
        cache_release_page(e);
    }
    EXPECT_GT(t->merges.load(), 0u);
    a_blink_check check;
    std::vector<Entry> got;
    t->Validate(
        &check,
        [](void *arg, const a_blink_key &k) {
            static_cast<std::vector<Entry> *>(arg)->emplace_back(key_value(k), key_row(k));
        },
        &got);
    ASSERT_TRUE(check.ok) << check.problem;
    // Every entry left is either live or a delete still uncommitted.
    EXPECT_EQ(check.data_entries, oracle.size());
    EXPECT_LT(check.leaf_pages, 3000u / 300u) << leaves;
}

TEST_F(BLinkDelete, ForeignKeysRestrictTheDeleteOfAReferencedKey) {
    IndexShape parent({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY);
    IndexShape child({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_FOREIGN);
    BLink *p = tree(parent, 1);
    BLink *c = tree(child, 2);
    child.def.primary_def = &parent.def;
    child.ref.flags2 |= INDEX_REF2_RESTRICTING_CHILD;
    p->referencing.push_back(&child.def);
    for (uint32_t i = 0; i < 10; i++) ASSERT_EQ(insert(p, parent, i, i), BLINK_ST_OK);
    for (uint32_t i = 0; i < 3; i++) ASSERT_EQ(insert(c, child, 4, 100 + i), BLINK_ST_OK);
    a_blink_caller caller;
    an_index_key k;
    blink_int_key(k, &parent.ref, 4, 4);
    const an_index *failed = nullptr;
    EXPECT_EQ(p->DeleteEntry(caller, k, true, &failed), BLINK_ST_STILL_REFERENCED);
    EXPECT_EQ(failed, &child.def);
    EXPECT_TRUE(p->EntryExists(k)) << "nothing deleted";
    ASSERT_EQ(erase(p, parent, 5, 5), BLINK_ST_OK) << "a key without children goes";
    // Checked at commit: the delete goes through and the three orphans are
    // counted as unresolved references.
    child.def.fkey_flags = FKEY_AT_COMMIT;
    EXPECT_EQ(p->DeleteEntry(caller, k, true, &failed), BLINK_ST_OK);
    ASSERT_EQ(caller.unresolved.size(), 1u);
    EXPECT_EQ(caller.unresolved[0].second, 3);
}

// The referencing foreign keys are found by the delete itself, through the
// catalog's loader, once per index reference; a loader that fails refuses
// the delete and leaves the entry.
BLink *g_loading_parent = nullptr;
an_index *g_loading_child = nullptr;
int g_loads = 0, g_load_status = INDEX_ST_OK;
int bind_child(an_index *) {
    g_loads++;
    if (g_load_status != INDEX_ST_OK) return g_load_status;
    g_loading_parent->referencing.push_back(g_loading_child);
    return INDEX_ST_OK;
}

TEST_F(BLinkDelete, TheDeleteFindsTheForeignKeysThatReferenceTheKey) {
    IndexShape parent({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY);
    IndexShape child({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_FOREIGN);
    BLink *p = tree(parent, 1);
    BLink *c = tree(child, 2);
    child.def.primary_def = &parent.def;
    child.ref.flags2 |= INDEX_REF2_RESTRICTING_CHILD;
    for (uint32_t i = 0; i < 10; i++) ASSERT_EQ(insert(p, parent, i, i), BLINK_ST_OK);
    ASSERT_EQ(insert(c, child, 4, 100), BLINK_ST_OK);
    parent.ref.referencing_loaded = 0;  // left to the catalog's loader
    g_loading_parent = p;
    g_loading_child = &child.def;
    g_loads = 0;
    cat_set_referencing_loader(bind_child);
    a_blink_caller caller;
    an_index_key k;
    blink_int_key(k, &parent.ref, 4, 4);

    g_load_status = INDEX_ST_PARENT_UNKNOWN;
    EXPECT_EQ(p->DeleteEntry(caller, k, true, nullptr), INDEX_ST_PARENT_UNKNOWN) << "a failed load refuses";
    EXPECT_TRUE(p->EntryExists(k));
    g_load_status = INDEX_ST_OK;
    const an_index *failed = nullptr;
    EXPECT_EQ(p->DeleteEntry(caller, k, true, &failed), BLINK_ST_STILL_REFERENCED);
    EXPECT_EQ(failed, &child.def) << "the child found by the delete restricts it";
    EXPECT_TRUE(p->EntryExists(k));
    ASSERT_EQ(erase(p, parent, 5, 5), BLINK_ST_OK);
    EXPECT_EQ(g_loads, 2) << "loaded once per index reference";
    EXPECT_EQ(p->referencing.size(), 1u);
    // The undo of an insert loads nothing.
    parent.ref.referencing_loaded = 0;
    caller.rolling_back = true;
    ASSERT_EQ(erase(p, parent, 6, 6, &caller), BLINK_ST_OK);
    EXPECT_EQ(g_loads, 2);
    cat_set_referencing_loader(nullptr);
}

TEST_F(BLinkDelete, EightTasksInsertAndDeleteAtOnce) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    ASSERT_EQ(t->Open(), BLINK_ST_OK);
    constexpr uint32_t kTasks = 8, kEach = 6000;
    std::vector<std::set<Entry>> kept(kTasks);
    std::atomic<int> failures{0};
    std::vector<store_file_test::Runner> runners(kTasks);
    for (uint32_t w = 0; w < kTasks; w++)
        runners[w].fn = [&, w] {
            a_blink_caller caller;
            std::mt19937 rng(w);
            std::vector<Entry> live;
            for (uint32_t i = 0; i < kEach; i++) {
                // Each task's values interleave with the others' on the same pages.
                const uint32_t value = (rng() % 50000) * kTasks + w, row = w * kEach + i;
                an_index_key k;
                blink_int_key(k, &shape.ref, value, row);
                if (t->InsertEntry(caller, k, nullptr) != BLINK_ST_OK) failures++;
                live.emplace_back(value, row);
                if (i % 3 != 0) {
                    const size_t at = rng() % live.size();
                    blink_int_key(k, &shape.ref, live[at].first, live[at].second);
                    if (t->DeleteEntry(caller, k, true, nullptr) != BLINK_ST_OK) failures++;
                    live[at] = live.back();
                    live.pop_back();
                }
            }
            // Most of what is left goes too: pages empty and merge while
            // the others work on their neighbours.
            for (size_t j = 0; j < live.size();) {
                if (j % 20 == 0) {
                    j++;
                    continue;
                }
                an_index_key k;
                blink_int_key(k, &shape.ref, live[j].first, live[j].second);
                if (t->DeleteEntry(caller, k, true, nullptr) != BLINK_ST_OK) failures++;
                live[j] = live.back();
                live.pop_back();
            }
            kept[w].insert(live.begin(), live.end());
        };
    ASSERT_TRUE(store_file_test::run_task_bodies(runners, "blink delete", 4000000));
    EXPECT_EQ(failures.load(), 0);
    std::set<Entry> oracle;
    for (auto &s : kept) oracle.insert(s.begin(), s.end());
    expect_equal(t, oracle, "after the tasks");
    EXPECT_GT(t->merges.load(), 0u);
}

// Eight tasks inserting and deleting rows of a few hundred values, the
// groups small enough to keep emptying and filling again while their edges
// meet page boundaries, where whether a group is still there is settled
// after the latches go while the other tasks change the same group. After
// every round the distinct-key count must match the groups left.
TEST_F(BLinkDelete, EightTasksChangeTheSameFewKeysAcrossPages) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    ASSERT_EQ(t->Open(), BLINK_ST_OK);
    constexpr uint32_t kTasks = 8, kRounds = 40, kEach = 300, kValues = 200, kLive = 60;
    std::vector<std::vector<Entry>> live(kTasks);
    for (uint32_t round = 0; round < kRounds; round++) {
        std::atomic<int> failures{0};
        std::vector<store_file_test::Runner> runners(kTasks);
        for (uint32_t w = 0; w < kTasks; w++)
            runners[w].fn = [&, w] {
                a_blink_caller caller;
                std::mt19937 rng(round * kTasks + w);
                std::vector<Entry> &mine = live[w];
                for (uint32_t i = 0; i < kEach; i++) {
                    an_index_key k;
                    const uint32_t value = rng() % kValues, row = (rng() % 65536) * kTasks + w;
                    if (std::none_of(mine.begin(), mine.end(), [&](const Entry &e) { return e.second == row; })) {
                        blink_int_key(k, &shape.ref, value, row);
                        if (t->InsertEntry(caller, k, nullptr) != BLINK_ST_OK) failures++;
                        mine.emplace_back(value, row);
                    }
                    if (mine.size() > kLive || rng() % 2 == 0) {
                        const size_t at = rng() % mine.size();
                        blink_int_key(k, &shape.ref, mine[at].first, mine[at].second);
                        if (t->DeleteEntry(caller, k, true, nullptr) != BLINK_ST_OK) failures++;
                        mine[at] = mine.back();
                        mine.pop_back();
                    }
                }
            };
        ASSERT_TRUE(store_file_test::run_task_bodies(runners, "blink same keys", 4000000));
        ASSERT_EQ(failures.load(), 0);
        std::set<Entry> oracle;
        for (auto &m : live) oracle.insert(m.begin(), m.end());
        expect_equal(t, oracle, ("after round " + std::to_string(round)).c_str());
        if (HasFatalFailure()) return;
    }
}

// A row source over a vector of (value, row): in the vector's order for
// table order, sorted for key order; disk reads as the test says.
struct VectorSource : BLinkBuildSource {
    std::vector<Entry> rows;
    const an_index_ref *ref;
    int opened = -1, opens = 0;
    size_t at = 0;
    uint64_t reads = 0;
    bool reading = false;  // every insert in table order reads a page
    explicit VectorSource(const an_index_ref *r) : ref(r) {}
    bool Open(int mode) override {
        opened = mode;
        opens++;
        at = 0;
        if (mode == BLINK_BUILD_KEY_ORDER) std::sort(rows.begin(), rows.end());
        return true;
    }
    bool Next(an_index_key &key, int *status) override {
        *status = BLINK_ST_OK;
        if (at >= rows.size()) return false;
        blink_int_key(key, ref, rows[at].first, rows[at].second);
        at++;
        return true;
    }
    // Every insert in table order reads a page: the count moves between
    // the two looks around it.
    uint64_t DiskReads() override { return reading && opened == BLINK_BUILD_TABLE_ORDER ? ++reads : reads; }
};

TEST_F(BLinkDelete, BuildsFromSortedAndUnsortedSources) {
    struct Case {
        bool sorted, reading;
        uint8_t flags;
        int32_t kind;
    } cases[] = {{true, false, INDEX_DEF_CREATED, INDEX_KIND_OTHER},
                 {false, false, INDEX_DEF_CREATED, INDEX_KIND_OTHER},
                 {false, true, INDEX_DEF_CREATED, INDEX_KIND_OTHER},
                 {false, false, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY}};
    int32_t id = 1;
    for (const Case &c : cases) {
        IndexShape shape({5}, {true}, c.flags, c.kind);
        BLink *t = tree(shape, id++);
        VectorSource source(&shape.ref);
        std::mt19937 rng(id);
        std::set<Entry> oracle;
        for (uint32_t i = 0; i < 60000; i++) {
            const uint32_t value = c.kind == INDEX_KIND_PRIMARY ? i : rng() % 20000;
            source.rows.emplace_back(value, i);
            oracle.emplace(value, i);
        }
        if (c.sorted) std::sort(source.rows.begin(), source.rows.end());
        if (!c.sorted) std::shuffle(source.rows.begin(), source.rows.end(), rng);
        source.reading = c.reading;
        a_blink_caller caller;
        ASSERT_EQ(t->Build(caller, source, true), BLINK_ST_OK);
        EXPECT_EQ(source.opens, c.reading ? 2 : 1) << "restart in key order";
        expect_equal(t, oracle, "built");
    }
    // Duplicates refuse a unique build: 608 for the primary key, 605 else.
    for (int32_t kind : {INDEX_KIND_PRIMARY, INDEX_KIND_OTHER}) {
        IndexShape shape({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, kind);
        BLink *t = tree(shape, id++);
        VectorSource source(&shape.ref);
        for (uint32_t i = 0; i < 500; i++) source.rows.emplace_back(i == 400 ? 17 : i, i);
        a_blink_caller caller;
        EXPECT_EQ(t->Build(caller, source, false),
                  kind == INDEX_KIND_PRIMARY ? BLINK_ST_DUPLICATE_PRIMARY : BLINK_ST_DUPLICATE);
    }
    // A cancelled build stops with 535.
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape, id++);
    VectorSource source(&shape.ref);
    for (uint32_t i = 0; i < 1000; i++) source.rows.emplace_back(i, i);
    a_blink_caller caller;
    caller.cancelled = [](void *) { return true; };
    EXPECT_EQ(t->Build(caller, source, false), BLINK_ST_INTERRUPTED);
}

TEST_F(BLinkDelete, TruncateEmptiesTheIndexAndGivesItsPagesBack) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    // Without a root: the span value decides.
    struct Span {
        int32_t before, answer, after;
    } spans[] = {{-1, 0, -1}, {0, 0, 0}, {57, 57, 1}};
    for (const Span &s : spans) {
        t->current.max_key_distance = s.before;
        EXPECT_EQ(t->Truncate(), s.answer);
        EXPECT_EQ(t->current.max_key_distance.load(), s.after);
    }
    t->current.max_key_distance = 0;
    for (uint32_t i = 0; i < 20000; i++) ASSERT_EQ(insert(t, shape, i, i), BLINK_ST_OK);
    const uint32_t free_before = file_->CountFreePages();
    a_blink_check check;
    entries_of(t, &check);
    EXPECT_EQ(t->Truncate(), 0);
    EXPECT_EQ(t->root, 0u);
    EXPECT_GE(file_->CountFreePages(), free_before + check.pages) << "every page went back";
    an_index_key k;
    blink_int_key(k, &shape.ref, 5, 5);
    EXPECT_FALSE(t->EntryExists(k));
    // The index grows again from an empty root.
    std::set<Entry> oracle;
    for (uint32_t i = 0; i < 1000; i++) {
        ASSERT_EQ(insert(t, shape, i, i + 1), BLINK_ST_OK);
        oracle.emplace(i, i + 1);
    }
    expect_equal(t, oracle, "after truncate");
}

TEST_F(BLinkDelete, ReorganiseKeepsEveryEntryInFewerPages) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    std::mt19937 rng(3);
    std::set<Entry> oracle;
    for (uint32_t i = 0; i < 30000; i++) {
        const uint32_t v = rng() % 100000;
        ASSERT_EQ(insert(t, shape, v, i), BLINK_ST_OK);
        oracle.emplace(v, i);
    }
    // Random inserts leave pages about two thirds full.
    a_blink_check before;
    entries_of(t, &before);
    a_blink_caller caller;
    ASSERT_EQ(t->Reorganise(caller), BLINK_ST_OK);
    a_blink_check after;
    entries_of(t, &after);
    expect_equal(t, oracle, "reorganised");
    EXPECT_LT(after.leaf_pages, before.leaf_pages);
    EXPECT_EQ(uint32_t(t->current.leaf_page_count.load()), after.leaf_pages);
    double density;
    uint32_t leaves;
    EXPECT_EQ(t->LeafDensity(&density, &leaves), after.leaf_pages);
    EXPECT_GT(density, 0.9);
    // An empty table: the index is truncated.
    shape.table.layout = new CountLayout;
    shape.table.layout->SetRowCount(0);
    ASSERT_EQ(t->Reorganise(caller), BLINK_ST_OK);
    EXPECT_EQ(t->root, 0u);
}

TEST_F(BLinkDelete, ValidationCatchesDamageAndSaysWhenItWasCancelled) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    RowSet rows;
    for (uint32_t i = 0; i < 5000; i++) {
        ASSERT_EQ(insert(t, shape, i, i), BLINK_ST_OK);
        rows.rows.insert(i);
    }
    shape.table.layout = new CountLayout;
    shape.table.layout->SetRowCount(5000);
    a_blink_caller caller;
    a_blink_report report;
    ASSERT_EQ(t->ValidateIndex(caller, &rows, true, &report), 1);

    // A missing entry (one row more than entries) and an extra one (one
    // row fewer) both fail.
    for (uint64_t count : {5001u, 4999u}) {
        shape.table.layout->SetRowCount(count);
        EXPECT_EQ(t->ValidateIndex(caller, &rows, false, &report), 0) << count;
        ASSERT_FALSE(report.messages.empty());
        EXPECT_EQ(report.messages[0].first, MSG_BLINK_INDEX_COUNT);
    }
    shape.table.layout->SetRowCount(5000);
    // An entry whose row the table does not have.
    rows.rows.erase(1234);
    EXPECT_EQ(t->ValidateIndex(caller, &rows, true, &report), 0);
    ASSERT_FALSE(report.messages.empty());
    EXPECT_EQ(report.messages[0].first, MSG_BLINK_BAD_ENTRY);
    rows.rows.insert(1234);

    // Cancelled: never valid.
    caller.cancelled = [](void *) { return true; };
    EXPECT_EQ(t->ValidateIndex(caller, &rows, true, &report), 0);
    EXPECT_EQ(report.verdict, BLINK_CANCELLED);
    caller.cancelled = nullptr;

    // A damaged leaf: an entry's prefix reaches past the key before it.
    const uint32_t page = leftmost_leaf(t);
    CacheInfo *e = cache_get_page(page, kDb, 0, 0, 0);
    std::vector<uint8_t> saved(e->image, e->image + kPageSize);
    BLinkEntryWalk w(e->image);
    w.next();
    w.next();
    w.next();
    e->image[BLINK_ENTRIES + w.offset() + 1] = 200;
    cache_release_page(e);
    EXPECT_EQ(t->ValidateIndex(caller, &rows, false, &report), 0);
    ASSERT_FALSE(report.messages.empty());
    EXPECT_EQ(report.messages[0].first, MSG_BLINK_INDEX_BAD);
    e = cache_get_page(page, kDb, 0, 0, 0);
    memcpy(e->image, saved.data(), kPageSize);
    cache_release_page(e);
    EXPECT_EQ(t->ValidateIndex(caller, &rows, false, &report), 1);
}

TEST_F(BLinkDelete, EstimatesLieWithinAFactorOfTheTrueCounts) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    ASSERT_EQ(t->Open(), BLINK_ST_OK);
    // A single leaf of n entries (the end sentinel among them).
    for (uint32_t i = 1; i <= 9; i++) ASSERT_EQ(insert(t, shape, i * 10, i), BLINK_ST_OK);
    an_index_key low, high;
    blink_int_key(low, &shape.ref, 0, 0);
    blink_int_key(high, &shape.ref, 1000, 0);
    EXPECT_EQ(t->EstimateFromKey(low), 0.0);
    EXPECT_DOUBLE_EQ(t->EstimateFromKey(high), 9.0 / 10.0);

    IndexShape big({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *b = tree(big, 2);
    constexpr uint32_t kKeys = 200000;
    std::mt19937 rng(9);
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < kKeys; i++) {
        const uint32_t v = rng() % 1000000;
        values.push_back(v);
        ASSERT_EQ(insert(b, big, v, i), BLINK_ST_OK);
    }
    std::sort(values.begin(), values.end());
    for (uint32_t probe : {10000u, 100000u, 250000u, 500000u, 900000u}) {
        an_index_key k;
        blink_int_key(k, &big.ref, probe, 0);
        k.bytes[5] = KEY_ROWID_BEFORE;
        const double truth = double(std::lower_bound(values.begin(), values.end(), probe) - values.begin()) / kKeys;
        const double est = b->EstimateFromKey(k, true);
        EXPECT_GT(est, truth / 2) << probe;
        EXPECT_LT(est, truth * 2) << probe;
    }
    EXPECT_GT(b->lookups.load(), 0u);
}

}  // namespace

namespace {

TEST_F(BLinkDelete, ANewConstraintIsCheckedOverTheEntries) {
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    a_blink_caller caller;
    uint32_t out = 7;
    EXPECT_EQ(t->CheckConstraint(caller, &shape.def, &out), BLINK_ST_OK) << "no root: nothing to check";
    EXPECT_EQ(out, 0u);
    for (uint32_t i = 0; i < 3000; i++) ASSERT_EQ(insert(t, shape, i, i), BLINK_ST_OK);
    an_index unique, primary, not_null;
    unique.flags = INDEX_DEF_KEY | INDEX_DEF_UNIQUE;
    primary.flags = INDEX_DEF_KEY | INDEX_DEF_UNIQUE;
    primary.kind = INDEX_KIND_PRIMARY;
    not_null.flags = INDEX_DEF_KEY;
    EXPECT_EQ(t->CheckConstraint(caller, &unique, &out), BLINK_ST_OK);
    // A second row of value 1500 (deleted again: only live entries count).
    ASSERT_EQ(insert(t, shape, 1500, 9000), BLINK_ST_OK);
    EXPECT_EQ(t->CheckConstraint(caller, &unique, &out), BLINK_ST_DUPLICATE);
    EXPECT_EQ(t->CheckConstraint(caller, &primary, &out), BLINK_ST_DUPLICATE_PRIMARY);
    ASSERT_EQ(erase(t, shape, 1500, 9000), BLINK_ST_OK);
    EXPECT_EQ(t->CheckConstraint(caller, &primary, &out), BLINK_ST_OK);
    // A key holding a NULL.
    an_index_key k;
    blink_int_key(k, &shape.ref, 0, 9001);
    k.bytes[0] = 0x40;
    k.flags |= KEY_FLAG_HAS_NULL;
    ASSERT_EQ(t->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
    EXPECT_EQ(t->CheckConstraint(caller, &not_null, &out), BLINK_ST_NULL_NOT_ALLOWED);
    not_null.flags |= INDEX_DEF_NULLS;
    EXPECT_EQ(t->CheckConstraint(caller, &not_null, &out), BLINK_ST_OK);

    // A foreign key over the entries: every key needs its parent.
    IndexShape parent({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_PRIMARY);
    BLink *p = tree(parent, 2);
    for (uint32_t i = 0; i < 3000; i++) ASSERT_EQ(insert(p, parent, i, i), BLINK_ST_OK);
    an_index fk;
    fk.kind = INDEX_KIND_FOREIGN;
    fk.primary_def = &parent.def;
    EXPECT_EQ(t->CheckConstraint(caller, &fk, &out), BLINK_ST_OK);
    ASSERT_EQ(erase(p, parent, 2999, 2999), BLINK_ST_OK);
    EXPECT_EQ(t->CheckConstraint(caller, &fk, &out), BLINK_ST_PARENT_MISSING);
}

}  // namespace

namespace {

using value_test::bytes_value;
using value_test::RequestHeap;

// Rows of values found by row id, for the long keys' comparisons; counts
// the index-reference bits set and given back.
struct LongRows : BLinkRows {
    std::map<std::pair<uint32_t, uint16_t>, dfv_RowValues *> rows;
    int marked = 0, dropped = 0;
    bool LoadKeyValues(const a_row_id &row, an_index_key &key) override {
        auto it = rows.find({row.page_index, row.slot});
        if (it == rows.end()) return false;
        key.values = it->second;
        key.value_order = 1;
        return true;
    }
    void MarkIndexReference(const a_row_id &) override { marked++; }
    void DropIndexReference(const a_row_id &) override { dropped++; }
};

// Long keys tied in their first 237 bytes, inserted until splits gave
// their high keys shared map slots.
void insert_long_keys(BLink *t, IndexShape &shape, RequestHeap &heap, LongRows &rows, int count, std::mt19937 &rng,
                      std::vector<std::unique_ptr<an_index_key>> &keys, std::vector<a_row_id> &rids,
                      a_blink_caller &caller) {
    for (int i = 0; i < count; i++) {
        std::string s(size_t(250 + rng() % 10), 'q');
        for (size_t j = 237; j < s.size(); j++) s[j] = char('a' + rng() % 26);
        dfv_RowValues *r = dfv_RowValues::NewCleared(heap.owner(), 1);
        a_value v = bytes_value(heap, 21, s);
        r->SetValue(0, v);
        val_release(v);
        const a_row_id rid{uint32_t(i / 50 + 1), 0, uint16_t(i % 50)};
        rows.rows[{rid.page_index, rid.slot}] = r;
        rids.push_back(rid);
        keys.emplace_back(new an_index_key);
        keys.back()->init(&shape.ref);
        keys.back()->build_from_row(*r, false, &rid);
        ASSERT_TRUE(keys.back()->is_long());
        ASSERT_EQ(t->InsertEntry(caller, *keys.back(), nullptr), BLINK_ST_OK);
    }
}

// Long keys (more than 242 column bytes, tied in their first 237) deleted
// in a random order: splits made their high keys share long value map
// slots; every removal keeps the order by values and gives references back.
TEST_F(BLinkDelete, LongKeysLeaveInValueOrder) {
    RequestHeap heap;
    IndexShape shape({21}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    LongRows rows;
    t->rows = &rows;
    std::mt19937 rng(21);
    a_blink_caller caller;
    constexpr int kKeys = 700;
    std::vector<std::unique_ptr<an_index_key>> keys;
    std::vector<a_row_id> rids;
    insert_long_keys(t, shape, heap, rows, kKeys, rng, keys, rids, caller);
    if (HasFatalFailure()) return;
    ASSERT_GT(t->splits.load(), 2u);
    std::vector<int> order(kKeys);
    for (int i = 0; i < kKeys; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int n = 0; n < kKeys; n++) {
        ASSERT_EQ(t->DeleteEntry(caller, *keys[order[n]], true, nullptr), BLINK_ST_OK) << n;
        if (n % 100 != 99) continue;
        // The keys still there are found, the deleted ones are not.
        for (int m = 0; m < kKeys; m++) {
            const bool gone = std::find(order.begin(), order.begin() + n + 1, m) != order.begin() + n + 1;
            EXPECT_EQ(t->EntryExists(*keys[m]), !gone) << m;
        }
        a_blink_check check;
        t->Validate(&check);
        ASSERT_TRUE(check.ok) << check.problem;
        EXPECT_EQ(check.data_entries, uint64_t(kKeys - n - 1));
    }
    EXPECT_GT(rows.dropped, 0) << "the references of removed long keys went back";
}

// Rows whose values go with their delete, and the copies the tree makes of
// them: a read of a long key's values that finds no row is counted, and a
// copy lives until its index reference is given back.
struct CopyingRows : LongRows {
    std::set<std::pair<uint32_t, uint16_t>> live_copies;
    int copies = 0, unreadable = 0;
    bool LoadKeyValues(const a_row_id &row, an_index_key &key) override {
        if (LongRows::LoadKeyValues(row, key)) return true;
        unreadable++;
        return false;
    }
    bool CopyRow(const a_row_id &row, a_row_id *copy) override {
        auto it = rows.find({row.page_index, row.slot});
        if (it == rows.end()) return false;
        *copy = a_row_id{uint32_t(5000 + copies / 50), 0, uint16_t(copies % 50)};
        copies++;
        rows[{copy->page_index, copy->slot}] = it->second;
        live_copies.insert({copy->page_index, copy->slot});
        return true;
    }
    void DropIndexReference(const a_row_id &row) override {
        LongRows::DropIndexReference(row);
        if (live_copies.erase({row.page_index, row.slot})) rows.erase({row.page_index, row.slot});
    }
    // The row's delete: its values are gone.
    void remove(const a_row_id &row) { rows.erase({row.page_index, row.slot}); }
};

// A long key that stays in the tree after its row's delete (marked on a
// row-locked table, kept as a page's high key, or named through a slot
// other entries share) reads a copy of the row: no comparison ever meets a
// row that is gone, the tree stays in value order, and every copy goes
// back once the last entry naming it leaves.
TEST_F(BLinkDelete, LongKeysReadCopiesOfTheirDeletedRows) {
    for (const bool row_locked : {true, false}) {
        SCOPED_TRACE(row_locked ? "row-locked" : "removed at once");
        RequestHeap heap;
        IndexShape shape({21}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
        BLink *t = tree(shape, row_locked ? 3 : 4);
        CopyingRows rows;
        t->rows = &rows;
        GrantAll locks;
        a_blink_caller caller;
        if (row_locked) caller.locks = &locks;
        constexpr int kKeys = 600;
        std::vector<std::unique_ptr<an_index_key>> keys;
        std::vector<a_row_id> rids;
        std::mt19937 rng(34);
        insert_long_keys(t, shape, heap, rows, kKeys, rng, keys, rids, caller);
        if (HasFatalFailure()) return;
        ASSERT_GT(t->splits.load(), 2u);
        std::vector<int> order(kKeys);
        for (int i = 0; i < kKeys; i++) order[size_t(i)] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        const int deletes = row_locked ? kKeys / 2 : kKeys - 20;
        for (int n = 0; n < deletes; n++) {
            const int m = order[size_t(n)];
            ASSERT_EQ(t->DeleteEntry(caller, *keys[size_t(m)], true, nullptr), BLINK_ST_OK) << n;
            rows.remove(rids[size_t(m)]);
            if (n % 60 != 59) continue;
            for (int x = 0; x < kKeys; x++) {
                const bool gone = std::find(order.begin(), order.begin() + n + 1, x) != order.begin() + n + 1;
                EXPECT_EQ(t->EntryExists(*keys[size_t(x)]), row_locked || !gone) << x;
            }
            a_blink_check check;
            t->Validate(&check);
            ASSERT_TRUE(check.ok) << check.problem;
            ASSERT_EQ(rows.unreadable, 0) << "a long key read a row that is gone, after " << n + 1 << " deletes";
        }
        EXPECT_GT(rows.copies, 0) << "rows were copied";
        if (row_locked) {
            // The marked entries go: so do the copies they named.
            Rules rules;
            for (int n = 0; n < deletes; n++)
                ASSERT_EQ(t->PurgeDeletedEntry(*keys[size_t(order[size_t(n)])], rules), BLINK_ST_OK) << n;
        }
        a_blink_check check;
        t->Validate(&check);
        ASSERT_TRUE(check.ok) << check.problem;
        EXPECT_EQ(check.data_entries, uint64_t(kKeys - deletes));
        EXPECT_EQ(rows.unreadable, 0);
        for (int n = deletes; n < kKeys; n++) {
            const int m = order[size_t(n)];
            EXPECT_TRUE(t->EntryExists(*keys[size_t(m)])) << m;
        }
        if (row_locked) {
            EXPECT_LT(rows.live_copies.size(), size_t(rows.copies)) << "purged entries gave copies back";
        }
    }
}

}  // namespace

namespace {

using namespace blink_test;

// The rows of a table of n rows (row ids 0 .. n - 1), less the ones taken
// out.
struct CountedRows : BLinkRowSet {
    uint32_t n = 0;
    std::set<uint32_t> missing;
    bool Has(const a_row_id &row) override {
        const uint32_t r = row.page_index << 8 | row.slot;
        return r < n && missing.count(r) == 0;
    }
};

// A build over a million rows gives a tree that validates; validation then
// catches an entry taken out, an entry of no row and a damaged page, and
// passes again once each is put right.
TEST_F(BLinkDelete, AMillionRowsBuildAndValidationFindsPlantedDamage) {
    constexpr uint32_t kRows = 1000000;
    IndexShape shape({5}, {true}, INDEX_DEF_CREATED, INDEX_KIND_OTHER);
    BLink *t = tree(shape, 40);
    VectorSource source(&shape.ref);
    // Table order: values rise with the rows, but groups of eight rows hold
    // their values shuffled, so the build both appends and descends.
    source.rows.reserve(kRows);
    for (uint32_t i = 0; i < kRows; i++) source.rows.emplace_back((i & ~7u) | (7 - (i & 7)), i);
    a_blink_caller caller;
    ASSERT_EQ(t->Build(caller, source, true), BLINK_ST_OK);
    CountedRows rows;
    rows.n = kRows;
    shape.table.layout = new CountLayout;
    shape.table.layout->SetRowCount(kRows);
    a_blink_report report;
    ASSERT_EQ(t->ValidateIndex(caller, &rows, true, &report), 1);
    EXPECT_EQ(report.live_entries, uint64_t(kRows));
    a_blink_check check;
    t->Validate(&check);
    ASSERT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(check.data_entries, uint64_t(kRows));
    EXPECT_EQ(t->current.key_value_count.load(), int32_t(kRows));

    // An entry taken out: one row more than entries.
    ASSERT_EQ(erase(t, shape, 500003, 500004), BLINK_ST_OK);
    report = a_blink_report();
    EXPECT_EQ(t->ValidateIndex(caller, &rows, false, &report), 0);
    ASSERT_FALSE(report.messages.empty());
    EXPECT_EQ(report.messages[0].first, MSG_BLINK_INDEX_COUNT);
    ASSERT_EQ(insert(t, shape, 500003, 500004), BLINK_ST_OK);
    report = a_blink_report();
    EXPECT_EQ(t->ValidateIndex(caller, &rows, false, &report), 1);

    // An entry of a row the table does not have (and one entry too many).
    ASSERT_EQ(insert(t, shape, 777777, kRows + 5), BLINK_ST_OK);
    report = a_blink_report();
    EXPECT_EQ(t->ValidateIndex(caller, &rows, true, &report), 0);
    ASSERT_FALSE(report.messages.empty());
    EXPECT_EQ(report.messages[0].first, MSG_BLINK_BAD_ENTRY);
    ASSERT_EQ(erase(t, shape, 777777, kRows + 5), BLINK_ST_OK);

    // A damaged leaf in the middle of the chain.
    uint32_t page = leftmost_leaf(t);
    for (int i = 0; i < 600; i++) {
        CacheInfo *e = cache_get_page(page, kDb, 1, 0, 0);
        const uint32_t right = blink_right(e->image);
        cache_release_page(e);
        page = right;
    }
    CacheInfo *e = cache_get_page(page, kDb, 0, 0, 0);
    std::vector<uint8_t> saved(e->image, e->image + kPageSize);
    BLinkEntryWalk w(e->image);
    for (int i = 0; i < 10; i++) ASSERT_TRUE(w.next());
    // The entry's prefix now reaches past the key before it.
    e->image[BLINK_ENTRIES + w.offset() + 1] = 200;
    cache_release_page(e);
    report = a_blink_report();
    EXPECT_EQ(t->ValidateIndex(caller, &rows, false, &report), 0);
    ASSERT_FALSE(report.messages.empty());
    EXPECT_EQ(report.messages[0].first, MSG_BLINK_INDEX_BAD);
    e = cache_get_page(page, kDb, 0, 0, 0);
    memcpy(e->image, saved.data(), kPageSize);
    cache_release_page(e);
    report = a_blink_report();
    EXPECT_EQ(t->ValidateIndex(caller, &rows, false, &report), 1);
}

}  // namespace
