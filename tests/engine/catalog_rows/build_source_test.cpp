// The index build row source over a table (id int not null with
// duplicates, note varchar(20) nullable, in random order): a tree built
// from the rows in table order and one built from the sorted rows hold the
// same entries, every row's once, and both validate (an integer key over a
// million rows, a short string key under "UCA" over a hundred thousand);
// the key-order plan carries the encoded key exactly for short string keys
// under the "UCA" collation; reopening in key order starts again from
// the first row; a unique build over duplicates is refused either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "engine/catalog/index_build_source.h"
#include "tests/engine/catalog_names/catalog_fixture.h"

namespace {

constexpr uint32_t kRows = 1000000;

class BuildSource : public catalog_test::DescribedTable {
protected:
    void fill(table_test::Session &s, uint32_t rows, uint32_t distinct) {
        s.begin();
        std::mt19937 rng(7);
        for (uint32_t i = 0; i < rows; i++) {
            table_test::a_test_row r;
            r.id = int32_t(rng() % distinct);
            r.has_note = i % 7 != 0;
            if (r.has_note) r.note = std::string(1 + rng() % 12, char('a' + rng() % 26)) + std::to_string(rng() % 97);
            table_test::TestImage image(r);
            a_row_id rid{0, 0, ROW_NO_SLOT};
            ASSERT_EQ(row_insert(table, &image, nullptr, nullptr, &rid), 715);
            rids.insert(uint64_t(row_page_id(rid)) << 16 | rid.slot);
        }
    }
    // Every live entry of the tree in key order, after a validation.
    static std::vector<std::string> entries(BLink *tree) {
        a_blink_check check;
        std::vector<std::string> out;
        tree->Validate(&check, [](void *arg, const a_blink_key &k) {
            static_cast<std::vector<std::string> *>(arg)->emplace_back(reinterpret_cast<const char *>(k.bytes), k.length);
        }, &out);
        EXPECT_TRUE(check.ok) << check.problem;
        EXPECT_EQ(check.data_entries, out.size());
        return out;
    }
    // The row id a short data key ends with.
    static uint64_t rid_of(const std::string &key) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(key.data()) + key.size() - KEY_ROWID_BYTES;
        const uint32_t page = uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4];
        const uint32_t slot = (uint32_t(p[5]) << 8 | p[6]) >> 1;
        return uint64_t(page) << 16 | slot;
    }
    void build_both(an_index *index, bool encoded, uint32_t rows);
    std::set<uint64_t> rids;
};

// A tree built from the rows in table order and one built from the
// sorted rows: the same entries in the same order, every row once, both
// valid.
void BuildSource::build_both(an_index *index, bool encoded, uint32_t rows) {
    an_index_ref *ref = index->ref;
    BLink *scanned = dynamic_cast<BLink *>(ref->physical);
    ASSERT_NE(scanned, nullptr);
    a_blink_caller caller;
    an_index_build_source by_scan(ref, table);
    ASSERT_EQ(scanned->Build(caller, by_scan, false), BLINK_ST_OK) << err_current_index();
    EXPECT_EQ(by_scan.mode(), BLINK_BUILD_TABLE_ORDER);
    EXPECT_EQ(by_scan.rows_read(), rows);

    BLink sorted_tree(ref, table, db, 0, 90);
    ASSERT_EQ(sorted_tree.Open(), BLINK_ST_OK);
    an_index_build_source by_sort(ref, table);
    by_sort.PreferKeyOrder(true);
    ASSERT_EQ(sorted_tree.Build(caller, by_sort, false), BLINK_ST_OK) << err_current_index();
    EXPECT_EQ(by_sort.mode(), BLINK_BUILD_KEY_ORDER);
    EXPECT_EQ(by_sort.plan().encoded, encoded);
    EXPECT_EQ(by_sort.plan().rows_wanted, !encoded);

    const std::vector<std::string> a = entries(scanned), b = entries(&sorted_tree);
    ASSERT_EQ(a.size(), size_t(rows));
    EXPECT_TRUE(a == b) << "the same entries in the same order";
    std::set<uint64_t> seen;
    for (const std::string &k : a) seen.insert(rid_of(k));
    EXPECT_TRUE(seen == rids) << "every row once";
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    sorted_tree.Truncate();
}

TEST_F(BuildSource, AMillionRowsByScanAndBySortGiveTheSameTree) {
    session([&](table_test::Session &s) {
        fill(s, kRows, kRows / 4);
        build_both(catalog_test::add_index(table, {0}, false, 11), false, kRows);
    });
}

TEST_F(BuildSource, ShortStringKeysUnderUcaAreSortedEncoded) {
    session([&](table_test::Session &s) {
        fill(s, kRows / 10, kRows / 40);
        build_both(catalog_test::add_index(table, {1}, false, 12), true, kRows / 10);
    });
}

TEST_F(BuildSource, KeyPlansReopenAndUniqueRefusal) {
    session([&](table_test::Session &s) {
        fill(s, 3000, 1000);
        an_index *by_id = catalog_test::add_index(table, {0}, true, 21);
        // Reopening in key order after some rows of table order starts
        // from the first row again.
        an_index_build_source src(by_id->ref, table);
        ASSERT_TRUE(src.Open(BLINK_BUILD_TABLE_ORDER));
        an_index_key k;
        int status = 0;
        for (int i = 0; i < 10; i++) ASSERT_TRUE(src.Next(k, &status));
        ASSERT_TRUE(src.Open(BLINK_BUILD_KEY_ORDER));
        uint32_t n = 0;
        std::string last;
        while (src.Next(k, &status)) {
            const std::string now(reinterpret_cast<const char *>(k.bytes), k.length);
            EXPECT_LT(last, now);
            last = now;
            n++;
        }
        EXPECT_EQ(status, BLINK_ST_OK);
        EXPECT_EQ(n, 3000u);
        src.Close();
        // Duplicate ids refuse a unique build in either order.
        for (bool sorted : {false, true}) {
            BLink tree(by_id->ref, table, db, 0, sorted ? 31 : 32);
            ASSERT_EQ(tree.Open(), BLINK_ST_OK);
            an_index_build_source source(by_id->ref, table);
            source.PreferKeyOrder(sorted);
            a_blink_caller caller;
            EXPECT_EQ(tree.Build(caller, source, false), BLINK_ST_DUPLICATE);
            tree.Truncate();
            err_clear();
        }
    });
    // The encoded-key plan by key shape (varchar under "UCA").
    TableDef *t = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, false);
    catalog_test::add_columns(t, {{"a", 5, false, 0}, {"s", 15, true, 20}, {"w", 15, true, 60}, {"l", 16, true, 0}});
    struct Case {
        std::vector<uint32_t> columns;
        bool encoded;
    } cases[] = {{{0}, false}, {{1}, true}, {{0, 1}, true}, {{2}, false}, {{1, 3}, false}};
    int32_t id = 50;
    for (const Case &c : cases) {
        an_index *def = catalog_test::add_index(t, c.columns, false, id++);
        EXPECT_EQ(cat_build_source_key_plan(def->ref, db).encoded, c.encoded) << c.columns.size();
    }
    cat_build_source_set_hash_sort(false);
    EXPECT_FALSE(cat_build_source_key_plan(t->indexes->next, db).encoded);
    cat_build_source_set_hash_sort(true);
    db->collation = "1252LATIN1";
    EXPECT_FALSE(cat_build_source_key_plan(t->indexes->next, db).encoded);
    db->collation = "UCA";
    t->DeleteThis();
}

// The entry points over the source: in table order every row once, its
// key built with its row id and its row the scan's (whose id column the
// key leads with); reopened in key order the same keys again, ascending,
// with their row ids; after close nothing is read.
TEST_F(BuildSource, TheEntryPointsYieldEveryRowWithItsKeyRowAndRowId) {
    session([&](table_test::Session &s) {
        fill(s, 2000, 500);
        an_index *by_id = catalog_test::add_index(table, {0}, false, 41);
        an_index_build_source src(by_id->ref, table);
        ASSERT_TRUE(cat_build_source_open(&src, by_id->ref, BLINK_BUILD_TABLE_ORDER));
        std::multiset<std::string> keys;
        std::set<uint64_t> seen;
        while (cat_build_source_next(&src)) {
            const an_index_key *k = cat_build_source_key(&src);
            const a_row_id rid = cat_build_source_row_id(&src);
            const std::string key(reinterpret_cast<const char *>(k->bytes), k->length);
            EXPECT_EQ(rid_of(key), uint64_t(row_page_id(rid)) << 16 | rid.slot);
            dfv_RowValues *row = cat_build_source_row(&src);
            ASSERT_NE(row, nullptr);
            an_index_key again;
            again.init(by_id->ref);
            again.build_from_row(*row, false, &rid);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(again.bytes), again.length), key);
            again.free_values();
            keys.insert(key);
            EXPECT_TRUE(seen.insert(uint64_t(row_page_id(rid)) << 16 | rid.slot).second);
        }
        EXPECT_TRUE(seen == rids);
        EXPECT_EQ(cat_build_source_row(&src), nullptr) << "no row after the end";
        ASSERT_TRUE(cat_build_source_reopen(&src, BLINK_BUILD_KEY_ORDER));
        std::vector<std::string> sorted;
        while (cat_build_source_next(&src)) {
            const an_index_key *k = cat_build_source_key(&src);
            sorted.emplace_back(reinterpret_cast<const char *>(k->bytes), k->length);
            const a_row_id rid = cat_build_source_row_id(&src);
            EXPECT_EQ(rid_of(sorted.back()), uint64_t(row_page_id(rid)) << 16 | rid.slot);
        }
        EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
        EXPECT_TRUE(std::multiset<std::string>(sorted.begin(), sorted.end()) == keys);
        cat_build_source_close(&src);
        EXPECT_EQ(cat_build_source_next(&src), 0);
        EXPECT_FALSE(err_pending());
    });
}

}  // namespace
