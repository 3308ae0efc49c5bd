// Column definitions: the defaults that generate values (read under the
// database's collation for names), columns built from catalog rows, the
// column list of a table, and the limits of handing out autoincrement and
// global autoincrement values, with the warning near a partition's end.
#include <gtest/gtest.h>

#include <stdint.h>

#include <thread>
#include <vector>

#include "engine/catalog/table_def.h"
#include "engine/server/database.h"

namespace {

// One call of the global autoincrement hook: which table ran low and how many values its partition
// still had.
struct an_event {
    uint32_t table_id, remaining;
};
std::vector<an_event> g_events;
void record_event(Database *, uint32_t table_id, uint32_t remaining) { g_events.push_back({table_id, remaining}); }

// Builds the catalog row of one column c with id 1; a null text clears has_default and leaves the
// default text unset.
a_tabcol_row row_with_default(const char *text, uint32_t domain = DOM_INT) {
    a_tabcol_row r;
    r.column_id = 1;
    r.domain_id = domain;
    r.column_name = "c";
    r.has_default = text != nullptr;
    if (text) r.default_text = text;
    return r;
}

TEST(ColumnDefault, GeneratingDefaultsTable) {
    struct {
        const char *text;
        uint32_t domain;
        uint8_t flags_a, flags_b;  // the column's default bits
        uint8_t table_b, table_c;  // the table's bits the default sets
        int64_t partition;
    } cases[] = {
        {"autoincrement", DOM_INT, COL_A_AUTOINCREMENT, 0, TAB_B_AUTOINCREMENT, 0, 0},
        {"AutoIncrement", DOM_INT, COL_A_AUTOINCREMENT, 0, TAB_B_AUTOINCREMENT, 0, 0},
        {"global autoincrement", DOM_INT, COL_A_GLOBAL_AUTOINCREMENT, 0, TAB_B_AUTOINCREMENT, 0, 65536},
        {"global autoincrement", DOM_UNSIGNED_INT, COL_A_GLOBAL_AUTOINCREMENT, 0, TAB_B_AUTOINCREMENT, 0, 65536},
        {"global autoincrement", 7 /* bigint */, COL_A_GLOBAL_AUTOINCREMENT, 0, TAB_B_AUTOINCREMENT, 0, 4294967296LL},
        {"global autoincrement (1000)", DOM_SMALLINT, COL_A_GLOBAL_AUTOINCREMENT, 0, TAB_B_AUTOINCREMENT, 0, 1000},
        {"global autoincrement(250", DOM_INT, COL_A_GLOBAL_AUTOINCREMENT, 0, TAB_B_AUTOINCREMENT, 0, 250},
        {"timestamp", 27, COL_A_TIMESTAMP, 0, TAB_B_TIMESTAMP_DEFAULT, 0, 0},
        {"Timestamp", 27, COL_A_TIMESTAMP, 0, TAB_B_TIMESTAMP_DEFAULT, 0, 0},
        {"utc timestamp", 27, COL_A_UTC_TIMESTAMP, 0, TAB_B_TIMESTAMP_DEFAULT, 0, 0},
        {"last user", 15, COL_A_LAST_USER, 0, 0, TAB_C_LAST_USER, 0},
        {"row id", 7, 0, COL_B_ROW_ID_DEFAULT, 0, 0, 0},
        {"newid(*)", 24, 0, 0, TAB_B_GENERATED_ID, 0, 0},
        {"uuidtostr(newid(*))", 15, 0, 0, TAB_B_GENERATED_ID, 0, 0},
        {"current timestamp", 27, 0, 0, 0, 0, 0},
        {"'autoincrement'", 15, 0, 0, 0, 0, 0},
        {"42", DOM_INT, 0, 0, 0, 0, 0},
    };
    // A new table for each case, because parsing a default also sets bits on the table and one
    // case would colour the next.
    for (auto &c : cases) {
        TableDef t(nullptr, 100);
        a_column_def *col = a_column_def::from_row(&t, row_with_default(c.text, c.domain));
        ASSERT_NE(col, nullptr) << c.text;
        // 0xF8 keeps the five upper bits, where the kinds of default are, and leaves the lower
        // three out of the comparison.
        EXPECT_EQ(col->flags_a & 0xF8, c.flags_a) << c.text;
        EXPECT_EQ(col->flags_b & COL_B_ROW_ID_DEFAULT, c.flags_b) << c.text;
        EXPECT_EQ(t.flags_b, c.table_b) << c.text;
        // The has-defaults bit is masked here and tested by itself below, since each case sets it,
        // even a plain 42 or a quoted 'autoincrement' that generates nothing.
        EXPECT_EQ(t.flags_c & ~TAB_C_HAS_DEFAULTS, c.table_c) << c.text;
        EXPECT_EQ(t.flags_c & TAB_C_HAS_DEFAULTS, TAB_C_HAS_DEFAULTS) << c.text;
        // Without a size in the text the partition follows the domain: 65536 for the int types,
        // 4294967296 for bigint; a size in parentheses wins, and (250 without its closing one is
        // read as 250.
        EXPECT_EQ(col->partition_size, c.partition) << c.text;
        EXPECT_STREQ(col->default_text(), c.text);
        EXPECT_EQ(col->has_row_id_default(), c.flags_b != 0) << c.text;
    }
}

TEST(ColumnDefault, ParsingAgainKeepsTheIndexBitsAndClearsTheRest) {
    TableDef t(nullptr, 100);
    a_column_def *col = a_column_def::from_row(&t, row_with_default("autoincrement"));
    // Puts in two bits that do not come from the default, and a counter, so the second parse has
    // something to keep and something to reset.
    col->flags_a |= COL_A_UNIQUE_KEY | COL_A_KEPT;
    col->autoincrement = 77;
    col->parse_default();
    EXPECT_EQ(col->flags_a, COL_A_UNIQUE_KEY | COL_A_KEPT | COL_A_AUTOINCREMENT);
    EXPECT_EQ(col->autoincrement, 0);
}

TEST(ColumnDefault, ComputeTextIsNeverADefault) {
    TableDef t(nullptr, 100);
    a_tabcol_row r = row_with_default("autoincrement");
    // Type C turns the row's text into a compute expression, so the same word that makes an
    // autoincrement elsewhere sets no default bit on the column or the table.
    r.column_type = 'C';
    a_column_def *col = a_column_def::from_row(&t, r);
    ASSERT_NE(col, nullptr);
    EXPECT_EQ(col->flags_a, 0);
    EXPECT_EQ(col->flags_b & COL_B_COMPUTED, COL_B_COMPUTED);
    EXPECT_EQ(col->default_text(), nullptr);
    EXPECT_TRUE(col->has_compute());
    EXPECT_EQ(t.flags_b, 0);
    EXPECT_EQ(t.flags_c, 0);
}

TEST(ColumnList, OrderedByIdNumberedAndDuplicatesRefused) {
    TableDef t(nullptr, 100);
    // Ids arrive out of order, so the list can come out as 2, 3, 5, 9 only if the table sorts them
    // by id.
    const uint32_t ids[] = {5, 2, 9, 3};
    const char *names[] = {"e", "b", "i", "c"};
    for (int i = 0; i < 4; i++) {
        a_tabcol_row r;
        r.column_id = ids[i];
        r.column_name = names[i];
        r.nulls = i % 2 ? 'Y' : 'N';
        r.domain_id = 15;
        r.width = 40;
        ASSERT_NE(a_column_def::from_row(&t, r), nullptr);
    }
    a_tabcol_row dup;
    // A free id, so the refusal can come only from the name.
    dup.column_id = 11;
    dup.column_name = "B";  // names compare without case
    EXPECT_EQ(a_column_def::from_row(&t, dup), nullptr);
    t.NumberColumns();
    uint32_t expect_id[] = {2, 3, 5, 9}, n = 0;
    // Numbers follow the place in the list and not the id: id 9 gets number 3.
    for (a_column_def *c = t.columns; c; c = c->next, n++) {
        EXPECT_EQ(c->column_id(), expect_id[n]);
        EXPECT_EQ(c->column_number(), n);
        EXPECT_EQ(c->table_id(), 100u);
        EXPECT_EQ(c->width(), 40u);
        EXPECT_EQ(c->flags_c & COL_C_LOB_INDEX, COL_C_LOB_INDEX);  // string column, lob_index NULL
    }
    EXPECT_EQ(t.column_count, 4u);
    EXPECT_EQ(t.nullable_count, 2u);
    EXPECT_EQ(t.max_column_id, 9u);
    t.check_names = false;
    EXPECT_NE(a_column_def::from_row(&t, dup), nullptr);

    TableDef numeric(nullptr, 101);
    a_column_def *d = a_column_def::make_new(&numeric, 1, "amount", true, nullptr, DOM_DECIMAL);
    d->set_domain(DOM_DECIMAL, 12, 3, 0xFFFF);
    EXPECT_EQ(d->width(), 12u);
    EXPECT_EQ(d->scale(), 3u);
    EXPECT_EQ(d->object_id, COL_NO_OBJECT_ID);
    EXPECT_EQ(d->flags_b & (COL_B_CATALOG | COL_B_NEW), COL_B_CATALOG | COL_B_NEW);
}

int64_t next_value(TableDef &t, a_column_def *c, uint32_t count) { return t.NextAutoincrement(c, count); }

// An answer is the first value of a block of count, or 0 when the block is refused, and kept is
// the counter afterwards. A double at 2147483640 asked for 7 answers 2147483641 and keeps
// 2147483647; a tinyint at 254 asked for 2 would reach 256, so it answers 0 and stays at 254.
TEST(Autoincrement, DomainLimitsTable) {
    struct {
        uint32_t domain;
        int64_t value;
        uint32_t count;
        int64_t answer, kept;
    } cases[] = {
        {DOM_TINYINT, 255, 1, 0, 255},
        {DOM_TINYINT, 254, 2, 0, 254},
        {DOM_TINYINT, 254, 1, 255, 255},
        {DOM_SMALLINT, 32766, 1, 32767, 32767},
        {DOM_SMALLINT, 32767, 1, 0, 32767},
        {DOM_UNSIGNED_SMALLINT, 65534, 1, 65535, 65535},
        {DOM_INT, 2147483646, 1, 2147483647, 2147483647},
        {DOM_INT, 2147483647, 1, 0, 2147483647},
        {DOM_UNSIGNED_INT, 4294967294LL, 1, 4294967295LL, 4294967295LL},
        {DOM_FLOAT, 9999999, 1, 0, 9999999},
        {DOM_DOUBLE, 2147483640, 7, 2147483641, 2147483647},
        {7 /* bigint */, INT64_MAX - 1, 1, INT64_MAX, INT64_MAX},
        {7, INT64_MAX, 1, 0, INT64_MAX},  // no wrap past the largest value
        {7, INT64_MAX - 3, 10, 0, INT64_MAX - 3},
        {DOM_INT, -5, 3, 0, -5},  // not positive
        {DOM_INT, 0, 10, 1, 10},
    };
    for (auto &c : cases) {
        TableDef t(nullptr, 100);
        a_column_def *col = a_column_def::from_row(&t, row_with_default("autoincrement", c.domain));
        col->autoincrement = c.value;
        t.row_needs_saving = false;
        EXPECT_EQ(next_value(t, col, c.count), c.answer) << c.domain << " " << c.value;
        EXPECT_EQ(col->autoincrement, c.kept) << c.domain << " " << c.value;
        // The table's row needs saving just when the counter moved; a refused request must not
        // mark it.
        EXPECT_EQ(t.row_needs_saving, c.answer != 0) << c.domain << " " << c.value;
    }
}

TEST(Autoincrement, GlobalPartitionOfDatabaseThree) {
    Database *dbp = new Database("globals", "globals.db");
    Database &db = *dbp;
    // The partition of global id 3 runs from 3 * 65536 + 1 = 196609 to 4 * 65536 = 262144; the
    // counter starts one below its first value.
    db.global_id = 3;
    TableDef t(&db, 700);
    a_column_def *col = a_column_def::make_new(&t, 1, "id", false, "global autoincrement", DOM_INT);
    EXPECT_EQ(col->partition_size, 65536);
    EXPECT_EQ(col->autoincrement, 196608);  // size times the global id
    g_events.clear();
    cat_set_global_autoincrement_hook(record_event);
    EXPECT_EQ(t.NextAutoincrement(col, 1), 196609);
    EXPECT_TRUE(g_events.empty());
    // Two below the warning point: the next value, 261488, is handed out in silence and the one
    // after it calls the hook with 655 values left.
    col->autoincrement = 261487;
    EXPECT_EQ(t.NextAutoincrement(col, 1), 261488);  // 262144 - 655 = 261489 not yet reached
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(t.NextAutoincrement(col, 1), 261489);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].table_id, 700u);
    EXPECT_EQ(g_events[0].remaining, 262144u - 261489u);
    col->autoincrement = 262143;
    EXPECT_EQ(t.NextAutoincrement(col, 1), 262144);  // the partition's last value
    EXPECT_EQ(g_events.back().remaining, 0u);
    EXPECT_EQ(t.NextAutoincrement(col, 1), 0);
    EXPECT_EQ(col->autoincrement, 262144);
    // Four values remain, so a block of five would end at 262145; it is refused whole and the
    // counter stays.
    col->autoincrement = 262140;
    EXPECT_EQ(t.NextAutoincrement(col, 5), 0);  // a block running past the partition
    EXPECT_EQ(col->autoincrement, 262140);

    db.global_id = DB_NO_GLOBAL_ID;  // not set: never a value
    col->autoincrement = 0;
    EXPECT_EQ(t.NextAutoincrement(col, 1), 0);
    cat_set_global_autoincrement_hook(nullptr);
    db.Release();
}

// Values handed out from many threads at once are all distinct and none is
// lost.
TEST(Autoincrement, ConcurrentHandOutsAreDistinct) {
    TableDef t(nullptr, 100);
    a_column_def *col = a_column_def::make_new(&t, 1, "id", false, "autoincrement", 7);
    const int threads = 4, per = 5000;
    // Each thread appends to its own vector, so the table and its counter are the only things the
    // threads contend for.
    std::vector<std::vector<int64_t>> got(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([&, i] {
            for (int k = 0; k < per; k++) got[i].push_back(t.NextAutoincrement(col, 3));
        });
    for (auto &th : pool) th.join();
    // One flag for each value up to 4 * 5000 * 3 = 60000, and one more so that a value can be its
    // own index.
    std::vector<bool> seen(threads * per * 3 + 1);
    for (auto &v : got)
        for (int64_t first : v) {
            ASSERT_GT(first, 0);
            // Blocks of three start at 1, 4, 7 and so on; another remainder would mean two blocks
            // overlap.
            ASSERT_EQ((first - 1) % 3, 0);
            ASSERT_FALSE(seen[size_t(first)]);
            seen[size_t(first)] = true;
        }
    EXPECT_EQ(col->autoincrement, int64_t(threads) * per * 3);
    t.SetAutoincrementAll(5);
    EXPECT_EQ(col->autoincrement_value(), 5);
}

}  // namespace
