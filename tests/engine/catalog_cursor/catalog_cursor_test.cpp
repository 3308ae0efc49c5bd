// The catalog cursor over a catalog-like table (id int not null unique,
// grp int not null, name varchar, data varbinary(40), stamp timestamp) with
// three indexes: (id) unique, (grp, name) and (name). Random inserts,
// updates, deletes and update-alls through the cursor are applied to an
// SQLite table too; after every batch lookups by each index's leading
// columns and full scans through each index give the rows SQLite gives.
// update_all changes the same rows whether an index bounds its scan or not;
// a length that does not fit is refused; timestamps are truncated by table;
// the edge cases of search values, limits, positions and maxima.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/table/blink.h"
#include "engine/values/row.h"
#include "engine/values/value_convert.h"
#include "tests/engine/table_storage/table_fixture.h"

namespace {

// Zero-based column positions, used to index cols, the new values and the search values. They must
// keep the order in which build_columns pushes the columns; the ids given to make_new there count
// from 1 instead.
enum : uint32_t { COL_ID = 0, COL_GRP = 1, COL_NAME = 2, COL_DATA = 3, COL_STAMP = 4 };

// One row as both sides see it: the cursor fills it in read_all, SQLite in Oracle::rows. It has no
// data or stamp, so comparisons say nothing about those two columns.
struct a_crow {
    int32_t id = 0, grp = 0;
    bool has_name = false;
    std::string name;
    // The name counts only when both rows have one, so two null names are equal whatever is left
    // in the string, while null and an empty name differ.
    bool operator==(const a_crow &o) const {
        return id == o.id && grp == o.grp && has_name == o.has_name && (!has_name || name == o.name);
    }
};

// gtest finds this by argument-dependent lookup and uses it to show rows in failed assertions;
// without it they would print as raw bytes.
void PrintTo(const a_crow &r, std::ostream *os) {
    *os << "{" << r.id << ", " << r.grp << ", " << (r.has_name ? r.name : "null") << "}";
}

// Holds the expected state in an in-memory SQLite database that lives as long as the object. The
// test repeats each successful cursor change here as SQL and later compares the rows.
class Oracle {
public:
    Oracle() {
        sqlite3_open(":memory:", &db_);
        exec("CREATE TABLE t(id INTEGER NOT NULL UNIQUE, grp INTEGER NOT NULL, name TEXT, page INTEGER, slot INTEGER)");
    }
    ~Oracle() { sqlite3_close(db_); }
    // A failing statement is recorded but does not stop the test. SQLite allocates the message, so
    // it goes back through sqlite3_free, which accepts the null left by a success.
    void exec(const std::string &sql) {
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    // Gives a name as an SQL literal with no escaping, so a name must not contain a quote;
    // random_name yields only the letters a to d.
    static std::string text(const a_crow &r) { return r.has_name ? "'" + r.name + "'" : "NULL"; }
    // Both arguments are pasted into the SQL as they are: "1" as the condition selects every row,
    // and the default order by id matches what by_id_order produces.
    std::vector<a_crow> rows(const std::string &where, const std::string &order = "id") {
        std::vector<a_crow> out;
        sqlite3_stmt *st = nullptr;
        const std::string sql = "SELECT id, grp, name FROM t WHERE " + where + " ORDER BY " + order;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(st) == SQLITE_ROW) {
            a_crow r;
            r.id = sqlite3_column_int(st, 0);
            r.grp = sqlite3_column_int(st, 1);
            // The type is asked before the text is read, because sqlite3_column_text returns a
            // null pointer for NULL and a std::string cannot be assigned from that.
            r.has_name = sqlite3_column_type(st, 2) != SQLITE_NULL;
            // The text belongs to the statement and is valid only until the next step or the
            // finalize, so it is copied into the row here.
            if (r.has_name) r.name = reinterpret_cast<const char *>(sqlite3_column_text(st, 2));
            out.push_back(r);
        }
        // An unfinalized statement would make sqlite3_close in the destructor refuse to close the
        // database.
        sqlite3_finalize(st);
        return out;
    }
    int changes() { return sqlite3_changes(db_); }

private:
    sqlite3 *db_ = nullptr;
};

// Fixture that gives every test the same empty table with its three indexes. The helpers wrap the
// cursor calls so that a test states only the search, and the rows come back as plain values.
class CatalogCursor : public table_test::TableStorage {
protected:
    void SetUp() override {
        TableStorage::SetUp();
        // The columns come first, because add_index hands cols to the index builder and the column
        // positions refer to that vector.
        build_columns(table);
        by_id = add_index(table, {COL_ID}, true, 1);
        by_grp_name = add_index(table, {COL_GRP, COL_NAME}, false, 2);
        by_name = add_index(table, {COL_NAME}, false, 3);
    }
    // Fills cols in the order of the COL_ constants. The flag after the name says whether the
    // column takes NULL, and the last argument is its domain: the 27 of stamp is what the
    // timestamp test reads back from the value.
    void build_columns(TableDef *t) {
        cols.clear();
        cols.push_back(a_column_def::make_new(t, 1, "id", false, nullptr, 5));
        cols.push_back(a_column_def::make_new(t, 2, "grp", false, nullptr, 5));
        cols.push_back(a_column_def::make_new(t, 3, "name", true, nullptr, 15));
        cols.push_back(a_column_def::make_new(t, 4, "data", true, nullptr, 22));
        cols.push_back(a_column_def::make_new(t, 5, "stamp", true, nullptr, 27));
        // The limit for data; the length test tries 40, which fits, and 41, which does not.
        cols[COL_DATA]->domain.length = 40;
        t->NumberColumns();
        // Must agree with the flags above: name, data and stamp are nullable, id and grp are not.
        t->nullable_count = 3;
        t->column_count = 5;
    }
    an_index *add_index(TableDef *t, std::vector<uint32_t> columns, bool unique, int32_t id) {
        return table_test::add_blink_index(t, db, cols, columns, unique, id);
    }

    // Every row the cursor returns, in its order.
    std::vector<a_crow> read_all(a_catalog_cursor *c) {
        std::vector<a_crow> out;
        // Fetching moves the cursor first and then reports whether it stands on a row, so a
        // freshly opened cursor needs no separate positioning.
        while (catcur_fetch_next(c)) {
            a_crow r;
            r.id = int32_t(catcur_get_int(c, COL_ID));
            r.grp = int32_t(catcur_get_int(c, COL_GRP));
            r.has_name = !catcur_is_null(c, COL_NAME);
            if (r.has_name) {
                uint32_t n = 0;
                const uint8_t *b = catcur_get_bytes(c, COL_NAME, &n);
                // The length comes with the bytes, so the copy does not depend on a terminator.
                r.name.assign(reinterpret_cast<const char *>(b), n);
            }
            out.push_back(r);
        }
        // A fetch that failed would end the loop just as the last row does, so a pending error is
        // looked for before the rows are believed.
        EXPECT_FALSE(err_pending()) << err_current_index();
        return out;
    }
    // Runs one complete search on a cursor of its own. The setup function adds keys, an index or a
    // limit before the first fetch; an empty one leaves a scan of the whole table.
    std::vector<a_crow> lookup(std::function<void(a_catalog_cursor *)> setup) {
        a_catalog_cursor *c = catcur_open_table(table);
        setup(c);
        std::vector<a_crow> out = read_all(c);
        catcur_free(c);
        return out;
    }
    // Takes a copy and sorts it. Ids are unique, so the result has exactly one possible order and
    // can be compared directly with SQLite's rows ordered by id.
    static std::vector<a_crow> by_id_order(std::vector<a_crow> v) {
        std::sort(v.begin(), v.end(), [](const a_crow &a, const a_crow &b) { return a.id < b.id; });
        return v;
    }
    // Sets the new values for id, grp and name without writing anything; the caller inserts
    // afterwards. Data and stamp stay unset, which an insert accepts because both are nullable.
    void set_row(a_catalog_cursor *c, const a_crow &r) {
        catcur_set_column_int(c, COL_ID, r.id);
        catcur_set_column_int(c, COL_GRP, r.grp);
        if (r.has_name)
            catcur_set_column_string(c, COL_NAME, r.name.c_str());
        else
            catcur_set_column_null(c, COL_NAME);
    }

    std::vector<a_column_def *> cols;
    an_index *by_id = nullptr, *by_grp_name = nullptr, *by_name = nullptr;
};

// One to three copies of one letter from a to d, such as "bbb". That makes only 12 names, so
// duplicates are common and lookups often hit, and some names are prefixes of others, which the
// key order must handle.
std::string random_name(std::mt19937 &rng) { return std::string(1 + rng() % 3, char('a' + rng() % 4)); }

TEST_F(CatalogCursor, RandomChangesAgreeWithSqliteThroughEveryIndex) {
    session([&](table_test::Session &s) {
        Oracle oracle;
        // The fixed seed lets a failing batch be run again with the same choices.
        std::mt19937 rng(34);
        // Ids only go up and are not used again after a delete, so an insert here cannot meet a
        // duplicate.
        int32_t next_id = 1;
        // The ids of the rows now in the table; updates, deletes and lookups pick from it, so a
        // search for one of them must find a row.
        std::vector<int32_t> ids;
        for (int batch = 0; batch < 30; batch++) {
            s.begin();
            // The first three batches may have up to 200 operations to fill the table; later ones
            // have at most 30, so the comparisons run often.
            const int ops = 1 + int(rng() % (batch < 3 ? 200 : 30));
            for (int i = 0; i < ops; i++) {
                // Out of 12 draws, 0 to 5 insert, 6 to 8 update one row, 9 deletes, and 10 and 11
                // run update_all.
                const int what = int(rng() % 12);
                // An empty table forces an insert; the other branches would take a remainder by
                // ids.size(), which is zero then.
                if (what < 6 || ids.empty()) {
                    a_crow r{next_id++, int32_t(rng() % 6), rng() % 5 != 0, ""};
                    if (r.has_name) r.name = random_name(rng);
                    a_catalog_cursor *c = catcur_open_table(table);
                    set_row(c, r);
                    ASSERT_TRUE(catcur_insert_row(c, 1, 1)) << err_current_index();
                    catcur_free(c);
                    oracle.exec("INSERT INTO t(id, grp, name) VALUES(" + std::to_string(r.id) + ", " +
                                std::to_string(r.grp) + ", " + Oracle::text(r) + ")");
                    ids.push_back(r.id);
                } else if (what < 9) {
                    // Update one row found by id: a new group and name.
                    const int32_t id = ids[rng() % ids.size()];
                    a_crow r{id, int32_t(rng() % 6), rng() % 4 != 0, ""};
                    if (r.has_name) r.name = random_name(rng);
                    a_catalog_cursor *c = catcur_open_table(table);
                    catcur_set_key(c, COL_ID, uint32_t(id));
                    // The update applies to the row the cursor stands on, so the fetch has to
                    // succeed first.
                    ASSERT_TRUE(catcur_fetch_next(c));
                    catcur_set_column_int(c, COL_GRP, r.grp);
                    if (r.has_name)
                        catcur_set_column_string(c, COL_NAME, r.name.c_str());
                    else
                        catcur_set_column_null(c, COL_NAME);
                    ASSERT_TRUE(catcur_update_row(c, 1, 1)) << err_current_index();
                    catcur_free(c);
                    oracle.exec("UPDATE t SET grp = " + std::to_string(r.grp) + ", name = " + Oracle::text(r) +
                                " WHERE id = " + std::to_string(id));
                } else if (what < 10) {
                    const size_t at = rng() % ids.size();
                    a_catalog_cursor *c = catcur_open_table(table);
                    catcur_set_key(c, COL_ID, uint32_t(ids[at]));
                    ASSERT_TRUE(catcur_fetch_next(c));
                    ASSERT_TRUE(catcur_delete_row(c, 1, 1));
                    // The id is unique, so once its row is deleted the same search has nothing
                    // left to return.
                    EXPECT_FALSE(catcur_fetch_next(c));
                    catcur_free(c);
                    oracle.exec("DELETE FROM t WHERE id = " + std::to_string(ids[at]));
                    // The entry goes last, since ids[at] is still needed for the SQL above.
                    ids.erase(ids.begin() + long(at));
                } else {
                    // update_all over one group and an id range: through the
                    // index the group bounds, or through the name index that
                    // bounds nothing; the same rows change.
                    const int32_t g = int32_t(rng() % 6);
                    // hi may equal lo; the range is then empty and update_all must change nothing
                    // and still end normally.
                    const int32_t lo = int32_t(rng() % uint32_t(next_id)), hi = lo + int32_t(rng() % 60);
                    // The leading u sorts after every name random_name makes. A forward scan of
                    // the name index therefore has the changed entries moved ahead of it, where it
                    // could meet them again.
                    const std::string name = "u" + random_name(rng);
                    a_catalog_cursor *c = catcur_open_table(table);
                    catcur_set_key(c, COL_GRP, uint32_t(g));
                    // Forces the index whose own key is being changed. The group key still filters
                    // the rows, although it no longer bounds the scan.
                    if (what == 11) catcur_use_index(c, by_name, 0);
                    a_catcur_range range;
                    range.column = COL_ID;
                    val_init(range.low);
                    // The bounds carry domain 5, the one id was declared with.
                    val_set_data(range.low, uintptr_t(uint32_t(lo)), 0, 5, false);
                    val_init(range.high);
                    val_set_data(range.high, uintptr_t(uint32_t(hi)), 0, 5, false);
                    // Low is inclusive and high exclusive, like the >= and < in the SQL: lo 10 and
                    // hi 12 select ids 10 and 11.
                    range.low_mask = VAL_GREATER | VAL_EQUAL;
                    range.high_mask = VAL_LESS;
                    catcur_set_range(c, range);
                    catcur_set_column_string(c, COL_NAME, name.c_str());
                    EXPECT_EQ(catcur_update_all(c), SCAN_END);
                    catcur_free(c);
                    oracle.exec("UPDATE t SET name = '" + name + "' WHERE grp = " + std::to_string(g) +
                                " AND id >= " + std::to_string(lo) + " AND id < " + std::to_string(hi));
                }
            }
            s.end(true);
            // Checked before any comparison, so that a failed batch is reported as an error and
            // not as a puzzling difference in rows.
            ASSERT_FALSE(err_pending()) << "batch " << batch << " error " << err_current_index();

            // Full scans through each index, in its order.
            // A table scan goes in row id order, which is id order only for
            // rows never moved: a row that grew moves to wherever there is
            // room, and how much room a page has depends on when the purge
            // or the page cleaner took its deleted rows out.
            ASSERT_EQ(by_id_order(lookup([](a_catalog_cursor *) {})), by_id_order(oracle.rows("1")))
                << "table order aside, every row; batch " << batch;
            ASSERT_EQ(lookup([&](a_catalog_cursor *c) { catcur_use_index(c, by_id, 0); }), oracle.rows("1"));
            // The last argument 1 runs the index backwards, so the rows must come in descending id
            // order without sorting.
            ASSERT_EQ(lookup([&](a_catalog_cursor *c) { catcur_use_index(c, by_id, 1); }), oracle.rows("1", "id DESC"));
            // Ties of (grp, name) are in row id order, which follows insert
            // order here only for rows never moved; compare as sets in ties.
            std::vector<a_crow> through = lookup([&](a_catalog_cursor *c) { catcur_use_index(c, by_grp_name, 0); });
            // The middle term is 0 for NULL and 1 otherwise, so within a group the rows without a
            // name come first, as in the index: (2, null) before (2, "a").
            std::vector<a_crow> expected = oracle.rows("1", "grp, name IS NOT NULL, name");
            ASSERT_EQ(through.size(), expected.size());
            // The id is left out because rows with equal group and name may change places. Two
            // null names compare equal since both sides leave the string empty.
            for (size_t i = 0; i < through.size(); i++)
                ASSERT_TRUE(through[i].grp == expected[i].grp && through[i].has_name == expected[i].has_name &&
                            through[i].name == expected[i].name)
                    << "(grp, name) order at " << i << ", batch " << batch;
            // Lookups by each index's leading columns.
            for (int q = 0; q < 4; q++) {
                const int32_t g = int32_t(rng() % 6);
                const std::string name = random_name(rng);
                // The index that serves this search orders a group by name, so the rows are sorted
                // by id before they are compared.
                ASSERT_EQ(by_id_order(lookup([&](a_catalog_cursor *c) { catcur_set_key(c, COL_GRP, uint32_t(g)); })),
                          oracle.rows("grp = " + std::to_string(g)));
                ASSERT_EQ(by_id_order(lookup([&](a_catalog_cursor *c) {
                              catcur_set_key(c, COL_GRP, uint32_t(g));
                              catcur_set_key_string(c, COL_NAME, name.c_str());
                          })),
                          oracle.rows("grp = " + std::to_string(g) + " AND name = '" + name + "'"));
                ASSERT_EQ(by_id_order(lookup([&](a_catalog_cursor *c) { catcur_set_key_string(c, COL_NAME, name.c_str()); })),
                          oracle.rows("name = '" + name + "'"));
                ASSERT_EQ(by_id_order(lookup([&](a_catalog_cursor *c) { catcur_set_key_null(c, COL_NAME); })),
                          oracle.rows("name IS NULL"));
                if (!ids.empty()) {
                    const int32_t id = ids[rng() % ids.size()];
                    // No sorting is needed here, as a unique id gives a single row.
                    ASSERT_EQ(lookup([&](a_catalog_cursor *c) { catcur_set_key(c, COL_ID, uint32_t(id)); }),
                              oracle.rows("id = " + std::to_string(id)));
                }
            }
        }
        // Lookups can agree while a tree is damaged inside, so each index is also validated once
        // all batches are done. The cast relies on every index of this table being a BLink.
        for (an_index_ref *ref = table->indexes; ref != nullptr; ref = ref->next) {
            a_blink_check check;
            static_cast<BLink *>(ref->physical)->Validate(&check);
            EXPECT_TRUE(check.ok) << check.problem;
        }
    });
}

TEST_F(CatalogCursor, TheIndexChoiceFollowsTheLeadingSearchColumns) {
    session([&](table_test::Session &s) {
        s.begin();
        a_catalog_cursor *c = catcur_open_table(table);
        struct Case {
            std::vector<uint32_t> keys;
            an_index *chosen;
        } cases[] = {
            {{}, nullptr},
            {{COL_ID}, by_id},
            {{COL_GRP}, by_grp_name},
            {{COL_GRP, COL_NAME}, by_grp_name},
            {{COL_NAME}, by_name},
            {{COL_DATA}, nullptr},
            {{COL_ID, COL_GRP, COL_NAME}, by_grp_name},  // two leading columns beat one
        };
        for (const Case &k : cases) {
            a_catalog_cursor *q = catcur_open_table(table);
            for (uint32_t n : k.keys) {
                // The name needs a string: an integer key for it would become a NULL, and a NULL
                // does not steer the choice.
                if (n == COL_NAME)
                    catcur_set_key_string(q, n, "x");
                else
                    catcur_set_key(q, n, 1);
            }
            // Only the search values are set and nothing is fetched, so the choice is tested apart
            // from any scan.
            EXPECT_EQ(catcur_choose_index(table, *q->search), k.chosen) << k.keys.size() << " keys";
            catcur_free(q);
        }
        // A NULL search value steers nothing but matches only NULLs.
        catcur_set_key_null(c, COL_NAME);
        EXPECT_EQ(catcur_choose_index(table, *c->search), nullptr);
        catcur_free(c);
    });
}

TEST_F(CatalogCursor, UpdateAllChangesTheSameRowsWithOrWithoutABoundingIndex) {
    session([&](table_test::Session &s) {
        s.begin();
        for (int32_t i = 0; i < 200; i++) {
            a_catalog_cursor *c = catcur_open_table(table);
            // Groups 0 to 3 get 50 rows each, and every name starts as "n", so a later lookup by a
            // new name finds only changed rows.
            set_row(c, {i, i % 4, true, "n"});
            ASSERT_TRUE(catcur_insert_row(c, 1, 1));
            catcur_free(c);
        }
        // Each way writes a name of its own over the same group. A row missed in a later pass
        // would keep the earlier name and make the count fall short of 50.
        struct Way {
            const char *what;
            std::function<void(a_catalog_cursor *)> index;
            const char *name;
        } ways[] = {
            {"the group's index bounds the scan", [](a_catalog_cursor *) {}, "a"},
            {"the name index bounds nothing", [&](a_catalog_cursor *c) { catcur_use_index(c, by_name, 0); }, "b"},
            {"the id index backwards", [&](a_catalog_cursor *c) { catcur_use_index(c, by_id, 1); }, "c"},
        };
        for (const Way &w : ways) {
            a_catalog_cursor *c = catcur_open_table(table);
            catcur_set_key(c, COL_GRP, 2);
            w.index(c);
            catcur_set_column_string(c, COL_NAME, w.name);
            EXPECT_EQ(catcur_update_all(c), SCAN_END);
            catcur_free(c);
            const std::vector<a_crow> changed =
                lookup([&](a_catalog_cursor *q) { catcur_set_key_string(q, COL_NAME, w.name); });
            ASSERT_EQ(changed.size(), 50u) << w.what;
            for (const a_crow &r : changed) EXPECT_EQ(r.grp, 2) << w.what;
        }
        // The limit counts rows that pass the filter.
        a_catalog_cursor *c = catcur_open_table(table);
        catcur_set_key(c, COL_GRP, 1);
        catcur_use_index(c, by_id, 0);
        // Through the id index the scan meets all groups, but only rows of group 1 count. The
        // seven are ids 1, 5, 9 and so on to 25; counting every row read would stop after id 6
        // with just 1 and 5 changed.
        catcur_set_limit(c, 7, 0);
        catcur_set_column_string(c, COL_NAME, "limited");
        EXPECT_EQ(catcur_update_all(c), SCAN_END);
        catcur_free(c);
        const std::vector<a_crow> limited =
            lookup([&](a_catalog_cursor *q) { catcur_set_key_string(q, COL_NAME, "limited"); });
        ASSERT_EQ(limited.size(), 7u);
        // The result is not sorted first, so this also relies on rows with equal names coming back
        // in the order they were inserted.
        for (size_t i = 0; i < limited.size(); i++) EXPECT_EQ(limited[i].id, int32_t(1 + 4 * i));
        // Setting the key column itself through its own index meets no row
        // twice.
        c = catcur_open_table(table);
        catcur_use_index(c, by_grp_name, 0);
        catcur_set_key(c, COL_GRP, 3);
        // Moves each entry from group 3 to group 5, ahead of the scan in the very index it reads.
        // No row had group 5 before, so exactly 50 must be there afterwards.
        catcur_set_column_int(c, COL_GRP, 5);
        EXPECT_EQ(catcur_update_all(c), SCAN_END);
        catcur_free(c);
        EXPECT_EQ(lookup([&](a_catalog_cursor *q) { catcur_set_key(q, COL_GRP, 5); }).size(), 50u);
        EXPECT_TRUE(lookup([&](a_catalog_cursor *q) { catcur_set_key(q, COL_GRP, 3); }).empty());
    });
}

TEST_F(CatalogCursor, ALengthThatDoesNotFitIsRefusedNotCut) {
    session([&](table_test::Session &s) {
        s.begin();
        a_catalog_cursor *c = catcur_open_table(table);
        // As long as the longest length tried below, so every case reads within the buffer.
        std::vector<uint8_t> bytes(70000, 0x5A);
        // 40 and 41 stand on both sides of the limit of data. 65537 held in 16 bits would be 1 and
        // look short, so that case needs the full length to be checked. All cases share one
        // cursor, which lets the later checks see what the refusals left behind.
        struct Case {
            uint32_t column, length;
            bool fits;
        } cases[] = {{COL_DATA, 40, true}, {COL_DATA, 41, false}, {COL_NAME, 70000, false}, {COL_NAME, 65537, false},
                     {COL_NAME, 300, true}};
        for (const Case &k : cases) {
            EXPECT_EQ(catcur_set_column_bytes(c, k.column, bytes.data(), k.length), k.fits ? 1 : 0) << k.length;
            if (k.fits) {
                EXPECT_FALSE(err_pending());
                EXPECT_EQ(val_string_length(*c->new_values->ValuePtr(k.column)), k.length);
            } else {
                EXPECT_EQ(err_current_index(), CATCUR_ST_VALUE_TOO_LONG) << k.length;
                // The error stays pending until cleared; the next case that fits expects none.
                err_clear();
            }
        }
        // Nothing was cut: the refused sets left the earlier values.
        EXPECT_EQ(val_string_length(*c->new_values->ValuePtr(COL_DATA)), 40u);
        EXPECT_EQ(val_string_length(*c->new_values->ValuePtr(COL_NAME)), 300u);
        catcur_free(c);
        // NOT NULL: a row without its group is refused with 606.
        c = catcur_open_table(table);
        catcur_set_column_int(c, COL_ID, 1);
        EXPECT_EQ(catcur_insert_row(c, 1, 1), 0);
        EXPECT_EQ(err_current_index(), CATCUR_ST_NOT_NULL);
        err_clear();
        catcur_free(c);
        // A duplicate id is refused by the unique index and leaves nothing.
        c = catcur_open_table(table);
        set_row(c, {9, 1, true, "first"});
        ASSERT_TRUE(catcur_insert_row(c, 1, 1));
        catcur_free(c);
        c = catcur_open_table(table);
        // The same id but another group, so that an entry left behind by the refused insert would
        // show up in the lookup of group 2.
        set_row(c, {9, 2, true, "second"});
        EXPECT_EQ(catcur_insert_row(c, 1, 1), 0);
        EXPECT_EQ(err_current_index(), BLINK_ST_DUPLICATE);
        err_clear();
        catcur_free(c);
        // One row in all: neither the insert without a group nor the duplicate left anything in
        // the table.
        EXPECT_EQ(lookup([](a_catalog_cursor *) {}), (std::vector<a_crow>{{9, 1, true, "first"}}));
        EXPECT_TRUE(lookup([&](a_catalog_cursor *q) { catcur_set_key(q, COL_GRP, 2); }).empty());
    });
}

TEST_F(CatalogCursor, TimestampsAreTruncatedByTable) {
    session([&](table_test::Session &) {
        // For tables 2 and 67 the microseconds are cut down to a multiple of 1000000, so 12345678
        // becomes 12000000 and 999999 becomes 0. Tables 46 and 100 keep them unchanged.
        struct Case {
            uint32_t table_id;
            uint32_t micros_in, micros_out;
        } cases[] = {{2, 12345678, 12000000}, {67, 999999, 0}, {46, 12345678, 12345678}, {100, 12345678, 12345678}};
        for (const Case &k : cases) {
            const uint32_t saved = table->table_id;
            // Poses as another table by changing the id of the fixture's own one. It is set before
            // the cursor is opened and put back after the cursor is freed, so the rest of the
            // fixture sees the real id.
            table->table_id = k.table_id;
            a_catalog_cursor *c = catcur_open_table(table);
            catcur_set_column_timestamp(c, COL_STAMP, 1000, k.micros_in);
            const a_value *v = c->new_values->ValuePtr(COL_STAMP);
            EXPECT_EQ(v->domain, 27);
            // The first word holds the seconds, which stay as they were; the second holds the
            // microseconds.
            EXPECT_EQ(uint32_t(v->word0), 1000u);
            EXPECT_EQ(v->word1, k.micros_out) << "table " << k.table_id;
            catcur_free(c);
            table->table_id = saved;
        }
    });
}

TEST_F(CatalogCursor, LimitsLateSearchValuesPositionsAndMaxima) {
    session([&](table_test::Session &s) {
        s.begin();
        a_value out;
        val_init(out);
        int used = -1;
        a_catalog_cursor *c = catcur_open_table(table);
        EXPECT_EQ(catcur_max_value(c, COL_ID, out, &used), 0) << "an empty table has no maximum";
        EXPECT_TRUE(out.null);
        catcur_free(c);
        std::vector<a_row_id> rids;
        // Row i has id 3 * i, group i % 2, no name when i % 5 is 0, and the data byte i % 7. The
        // counts below follow from this: ids 0 to 117, 20 rows in each group, 8 rows without a
        // name, and 6 as the largest byte.
        for (int32_t i = 0; i < 40; i++) {
            c = catcur_open_table(table);
            set_row(c, {i * 3, i % 2, i % 5 != 0, "k"});
            const uint8_t b = uint8_t(i % 7);
            ASSERT_TRUE(catcur_set_column_bytes(c, COL_DATA, &b, 1));
            ASSERT_TRUE(catcur_insert_row(c, 1, 1));
            // After an insert the cursor stands on the new row, so its row id can be kept for the
            // positioned opens.
            rids.push_back(catcur_current_rowid(c));
            catcur_free(c);
        }
        // Row limit 1: the second fetch ends without reading on.
        c = catcur_open_table(table);
        catcur_set_limit(c, 1, 0);
        EXPECT_EQ(catcur_fetch_next(c), 1);
        EXPECT_EQ(catcur_fetch_next(c), 0);
        // Once a fetch finds no row the cursor has no current position, and the slot says so.
        EXPECT_EQ(catcur_current_rowid(c).slot, ROW_NO_SLOT);
        catcur_free(c);
        // A search value set after the first fetch filters what follows.
        c = catcur_open_table(table);
        catcur_use_index(c, by_id, 0);
        ASSERT_EQ(catcur_fetch_next(c), 1);
        EXPECT_EQ(catcur_get_int(c, COL_ID), 0u);
        // The row already fetched, id 0, belongs to group 0. The new key applies from the next
        // fetch on, which leaves the 20 rows of group 1.
        catcur_set_key(c, COL_GRP, 1);
        std::vector<a_crow> rest = read_all(c);
        ASSERT_EQ(rest.size(), 20u);
        for (const a_crow &r : rest) EXPECT_EQ(r.grp, 1);
        catcur_free(c);
        // An integer search value for a string column is a NULL of its
        // domain: it finds the rows without a name.
        EXPECT_EQ(lookup([&](a_catalog_cursor *q) { catcur_set_key(q, COL_NAME, 5); }).size(), 8u);
        // Maximum through an index leading on the column: one row read.
        c = catcur_open_table(table);
        // The id index leads on the column, so the largest key, 39 * 3 = 117, is found by reading
        // one row; used reports that an index served.
        EXPECT_EQ(catcur_max_value(c, COL_ID, out, &used), 1);
        EXPECT_EQ(uint32_t(out.word0), 117u);
        EXPECT_EQ(used, 1);
        EXPECT_EQ(c->returned, 1u);
        // The value is released before the next call writes into it again.
        val_release(out);
        catcur_free(c);
        // Without such an index every row is compared.
        c = catcur_open_table(table);
        // No index leads on data, so all 40 rows are read, and used is 0.
        EXPECT_EQ(catcur_max_value(c, COL_DATA, out, &used), 1);
        ASSERT_EQ(val_string_length(out), 1u);
        EXPECT_EQ(val_get_bytes(out)[0], 6);
        EXPECT_EQ(used, 0);
        EXPECT_EQ(c->returned, 40u);
        val_release(out);
        catcur_free(c);
        // Positioned opens: a live row stands there, a deleted one is none.
        c = catcur_open_table_positioned(table, rids[7], 1, 1, 1);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(catcur_current_rowid(c).slot, rids[7].slot);
        // rids[7] belongs to row i = 7, so id 21 in group 1. Deleting it leaves group 0 at its 20
        // rows for the update loop at the end.
        EXPECT_EQ(catcur_get_int(c, COL_ID), 21u);
        ASSERT_TRUE(catcur_delete_row(c, 1, 1));
        EXPECT_EQ(catcur_fetch_next(c), 0) << "a positioned cursor holds one row";
        EXPECT_EQ(catcur_current_rowid(c).slot, ROW_NO_SLOT);
        catcur_free(c);
        EXPECT_EQ(catcur_open_table_positioned(table, rids[7], 1, 1, 1), nullptr);
        // Backward through the id index, and back and forth.
        c = catcur_open_table(table);
        catcur_use_index(c, by_id, 0);
        ASSERT_EQ(catcur_fetch_next(c), 1);
        ASSERT_EQ(catcur_fetch_next(c), 1);
        EXPECT_EQ(catcur_get_int(c, COL_ID), 3u);
        ASSERT_EQ(catcur_fetch_prev(c), 1);
        EXPECT_EQ(catcur_get_int(c, COL_ID), 0u);
        // Going back from the first row gives 0, the same result as running off the end.
        EXPECT_EQ(catcur_fetch_prev(c), 0);
        catcur_free(c);
        // Setting a column, then updating several rows: each keeps its
        // other columns.
        c = catcur_open_table(table);
        catcur_set_key(c, COL_GRP, 0);
        // Set once before the first fetch; the new value stays in the cursor and each update_row
        // applies it to the row then current.
        catcur_set_column_string(c, COL_NAME, "same");
        int n = 0;
        // The group key picks the (grp, name) index, and "same" sorts after both null and "k", so
        // updated entries move ahead of the scan. The count of 20 shows that each row is met only
        // once.
        while (catcur_fetch_next(c)) {
            ASSERT_TRUE(catcur_update_row(c, 1, 1));
            n++;
        }
        catcur_free(c);
        EXPECT_EQ(n, 20);
        const std::vector<a_crow> same = lookup([&](a_catalog_cursor *q) { catcur_set_key_string(q, COL_NAME, "same"); });
        ASSERT_EQ(same.size(), 20u);
        // Group 0 holds the even i, so its ids are multiples of 6; this shows that the update
        // changed the name and left the id alone.
        for (const a_crow &r : same) EXPECT_EQ(r.id % 6, 0);
    });
}

}  // namespace

// Integers set into unsigned and 64-bit columns take the column's domain, so
// a search through the column's index (keys built in that domain) finds the
// rows; values past 2^31 and negative ones included.
TEST_F(CatalogCursor, IntegerSettersWriteTheColumnsOwnDomain) {
    // A table of its own beside the fixture's, since the columns here need other domains; the test
    // drops it itself at the end.
    TableDef *t = make_table(101);
    std::vector<a_column_def *> ucols;
    ucols.push_back(a_column_def::make_new(t, 1, "uid", false, nullptr, 6));
    ucols.push_back(a_column_def::make_new(t, 2, "big", false, nullptr, 7));
    t->NumberColumns();
    t->nullable_count = 0;
    t->column_count = 2;
    an_index *by_uid = table_test::add_blink_index(t, db, ucols, {0}, true, 1);
    an_index *by_big = table_test::add_blink_index(t, db, ucols, {1}, true, 2);
    ASSERT_NE(by_uid, nullptr);
    ASSERT_NE(by_big, nullptr);
    // Stored as unsigned 32-bit, -1 becomes 4294967295 and -2000000000 becomes 2294967296, both
    // past 2^31. All five stay distinct, as the unique indexes require.
    const int32_t ids[] = {1, 7, 0x7FFFFFFF, -1, -2000000000};
    session([&](table_test::Session &s) {
        s.begin();
        for (int32_t id : ids) {
            a_catalog_cursor *c = catcur_open_table(t);
            catcur_set_column_int(c, 0, id);
            catcur_set_column_int(c, 1, id);
            ASSERT_TRUE(catcur_insert_row(c, 1, 1)) << id;
            catcur_free(c);
        }
        for (int32_t id : ids) {
            for (uint32_t col : {0u, 1u}) {
                a_catalog_cursor *c = catcur_open_table(t);
                // The 64-bit key is given as a low and a high word. The high word repeats the
                // sign: for -1 both are 0xFFFFFFFF, for 7 they are 7 and 0. A zero high word for a
                // negative id would search for a large positive number.
                if (col == 0)
                    catcur_set_key(c, 0, uint32_t(id));
                else
                    catcur_set_key_len(c, 1, uint32_t(id), id < 0 ? 0xFFFFFFFFu : 0u);
                int found = 0;
                while (catcur_fetch_next(c)) found++;
                EXPECT_EQ(found, 1) << "id " << id << " through column " << col;
                catcur_free(c);
            }
        }
        // The work is committed inside the session, before the table is dropped.
        s.commit();
    });
    drop_table(t);
}
