// The catalog cursor's opens by table number, its narrow setters and
// getters (each domain written and read back, the _or defaults on NULL,
// texts cut or refused), search strings compared under the name collation,
// the identity save of a column row, the copy writer's conversion to the
// target's columns (SQLite's casts as the oracle), long values written and
// read whole (SQLite as the oracle), numerics and statement texts, and the
// table layout's scan position.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_chain.h"
#include "engine/exec/dml_writer.h"
#include "engine/store/heap.h"
#include "engine/table/blink_scan.h"
#include "engine/table/scan_position.h"
#include "engine/table/table_validate.h"
#include "engine/txn/version_manager.h"
#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "engine/values/value_convert.h"
#include "engine/parser/unparser.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/table_storage/table_fixture.h"
#include "utils/containers/mem_alloc.h"
#include "utils/etc/collation.h"

namespace {

// One column of a test table; a length of 0 is given for domains whose size the tests do not set.
struct a_col_spec {
    const char *name;
    uint32_t domain;
    uint16_t length;
};

// Fixture that makes whole tables for the cursor to open by number or by definition, and takes
// them down again; made lists what TearDown has to remove.
class CatalogCursorColumns : public table_test::TableStorage {
protected:
    // A published table of nullable columns of the given domains.
    TableDef *published(uint32_t id, const std::vector<a_col_spec> &column_list) {
        TableDef *t = make_table(id);
        uint32_t n = 1;
        for (const a_col_spec &s : column_list) {
            // Column ids start at 1 in list order, while the cursor calls in the tests count
            // columns from 0, so id 1 is cursor column 0.
            a_column_def *c = a_column_def::make_new(t, n++, s.name, true, nullptr, s.domain);
            c->domain.length = s.length;
        }
        t->NumberColumns();
        t->nullable_count = uint32_t(column_list.size());
        t->column_count = uint32_t(column_list.size());
        // The tests open tables by number through the catalog, so the table has to be in its chain
        // and published before it is handed back.
        cat_chain_for(db, t->table_id, t->table_type, false)->Insert(t);
        cat_table_publish(t);
        made.push_back(t);
        return t;
    }
    void TearDown() override {
        for (TableDef *t : made) {
            // The chain's reference is released only when Remove really took the table out, so it
            // is not given up twice; the base fixture goes last because the chains belong to its
            // database.
            if (t->chain && t->chain->Remove(t)) t->Release();
            drop_table(t);
        }
        TableStorage::TearDown();
    }
    std::vector<TableDef *> made;
};

// Column numbers of kNarrow as the cursor counts them, from 0; the order here and in that list
// must stay the same.
enum : uint32_t {
    C_BIT, C_BYTE, C_SHORT, C_USHORT, C_UINT, C_UBIG, C_FLOAT, C_DOUBLE, C_DATE, C_TIME, C_STAMP, C_TEXT, C_INT,
};

// Domain numbers are given bare; only the text column has a length, 8, which leaves room for the
// Yes stored in it.
const std::vector<a_col_spec> kNarrow = {
    {"b", 1, 0},  {"t", 2, 0},  {"s", 3, 0},  {"us", 4, 0},  {"u", 6, 0},   {"ub", 8, 0},    {"f", 11, 0},
    {"d", 12, 0}, {"dt", 26, 0}, {"tm", 25, 0}, {"ts", 27, 0}, {"txt", 15, 8}, {"i", 5, 0},
};

TEST_F(CatalogCursorColumns, OpensByNumberReopenAndPositioned) {
    published(101, {{"id", 5, 0}, {"name", 15, 20}});
    session([&](table_test::Session &s) {
        s.begin();
        std::vector<a_row_id> rids;
        for (int32_t i = 0; i < 5; i++) {
            a_catalog_cursor *c = catcur_open(101);
            ASSERT_NE(c, nullptr) << err_current_index();
            catcur_set_column_int(c, 0, i);
            catcur_set_column_string(c, 1, "r");
            ASSERT_TRUE(catcur_insert_row(c, 1, 1)) << err_current_index();
            // Read while the inserting cursor is still open, since it is the one that knows where
            // the row went.
            rids.push_back(catcur_current_rowid(c));
            catcur_free(c);
        }
        a_catalog_cursor *c = catcur_open(101);
        int n = 0;
        while (catcur_fetch_next(c)) n++;
        EXPECT_EQ(n, 5);
        // The drained cursor is handed over and replaced by the one returned, which can be
        // searched afresh.
        c = catcur_reopen(c, 101);
        ASSERT_NE(c, nullptr);
        catcur_set_key(c, 0, 3);
        ASSERT_EQ(catcur_fetch_next(c), 1);
        EXPECT_EQ(catcur_get_int(c, 0), 3u);
        EXPECT_EQ(catcur_fetch_next(c), 0);
        catcur_free(c);
        // Opens straight on the third row by its row id: the values can be read without a fetch,
        // and the id column says 2 because ids were given from 0.
        c = catcur_open_positioned(101, rids[2], 1, 1, 1);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(catcur_get_int(c, 0), 2u);
        EXPECT_EQ(catcur_current_rowid(c).slot, rids[2].slot);
        ASSERT_TRUE(catcur_delete_row(c, 1, 1));
        catcur_free(c);
        EXPECT_EQ(catcur_open_positioned(101, rids[2], 1, 1, 1), nullptr) << "a deleted row is not there";
        // A table the catalog does not have: none, the open's error pending.
        EXPECT_EQ(catcur_open(4000), nullptr);
        EXPECT_TRUE(err_pending());
        err_clear();
        // With no old cursor a reopen acts as an open, here with the same failure.
        EXPECT_EQ(catcur_reopen(nullptr, 4000), nullptr);
        err_clear();
        EXPECT_EQ(catcur_cached_lookup(101), nullptr);
        s.end(false);
    });
}

TEST_F(CatalogCursorColumns, NarrowSettersAndGettersRoundTrip) {
    TableDef *t = published(102, kNarrow);
    session([&](table_test::Session &s) {
        s.begin();
        a_catalog_cursor *c = catcur_open_table(t);
        // The setters get more bits than their domains hold, to show what is kept: 0x101 reads
        // back as 1, 0x1FE as 0xFE and 0x1FFFF as 0xFFFF in the unsigned short.
        catcur_set_column_bit(c, C_BIT, 0x101);
        catcur_set_column_byte(c, C_BYTE, 0x1FE);
        catcur_set_column_short(c, C_SHORT, 0x1FFFF);  // low 16 bits, sign-extended: -1
        catcur_set_column_ushort(c, C_USHORT, 0x1FFFF);
        catcur_set_column_uint(c, C_UINT, 0xFFFFFFF0u);
        // Low word first, then the high one: 5 and 0x80000000 make 0x8000000000000005.
        catcur_set_column_int64(c, C_UBIG, 5, 0x80000000u);
        float f = 2.5f;
        // The float setter takes the raw bits, so they are copied out with memcpy rather than
        // converted by a cast.
        uint32_t fbits;
        memcpy(&fbits, &f, 4);
        catcur_set_column_float(c, C_FLOAT, fbits);
        catcur_set_column_double(c, C_DOUBLE, -1e300);
        catcur_set_column_date(c, C_DATE, 1000);
        ASSERT_EQ(catcur_set_column_time_text(c, C_TIME, "2020-01-02 12:34:56.789"), 1);
        ASSERT_EQ(catcur_set_column_timestamp_text(c, C_STAMP, "2020-01-02 12:34:56.789"), 1);
        // At most 3 bytes are taken, so this row's text is Yes, which the search further down
        // relies on.
        catcur_set_column_string_max(c, C_TEXT, "Yes-longer", 3);
        ASSERT_EQ(catcur_set_column_string_cast(c, C_INT, "  42"), 1) << err_current_index();
        ASSERT_TRUE(catcur_insert_row(c, 1, 1)) << err_current_index();
        catcur_free(c);
        // A second row of NULLs (cast from a varchar into the smallint).
        c = catcur_open_table(t);
        a_value v;
        val_init(v);
        // Domain 15 is the varchar; the length of 3 is passed apart from the text, so no closing
        // zero is counted.
        val_set_bytes(v, 15, nullptr, reinterpret_cast<const uint8_t *>("-17"), 3);
        ASSERT_EQ(catcur_set_column_cast(c, C_SHORT, v), 1);
        val_release(v);
        // The refused cast leaves its column NULL and an error pending, which has to be cleared
        // before the insert; the NULL is read back below with the default -3.
        EXPECT_EQ(catcur_set_column_string_cast(c, C_INT, "x1"), 0) << "a text that is no number is refused";
        EXPECT_TRUE(err_pending());
        err_clear();
        ASSERT_TRUE(catcur_insert_row(c, 1, 1)) << err_current_index();
        catcur_free(c);

        c = catcur_open_table(t);
        // Both rows have a smallint, -1 and -17, so a search for NULL must come back empty.
        catcur_set_key_null(c, C_SHORT);
        ASSERT_EQ(catcur_fetch_next(c), 0) << "no row has a NULL smallint";
        catcur_free(c);
        c = catcur_open_table(t);
        // Only the second row has no text, so this search singles it out.
        catcur_set_key_null(c, C_TEXT);
        ASSERT_EQ(catcur_fetch_next(c), 1);
        EXPECT_EQ(catcur_get_short(c, C_SHORT), -17);
        // Each _or getter returns the caller's default for a NULL; the defaults differ from 0 so
        // that a zeroed value cannot pass for one.
        EXPECT_EQ(catcur_get_byte_or(c, C_BYTE, 9), 9);
        EXPECT_EQ(catcur_get_short_or(c, C_INT, -3), -3);
        EXPECT_EQ(catcur_get_ushort_or(c, C_USHORT, 7), 7);
        EXPECT_EQ(catcur_get_word_or(c, C_UINT, 11u), 11u);
        EXPECT_EQ(catcur_get_float_or(c, C_FLOAT, 0.5f), 0.5f);
        EXPECT_EQ(catcur_get_double_or(c, C_DOUBLE, 4.0), 4.0);
        EXPECT_EQ(catcur_get_int64_conv_or(c, C_UBIG, 12), 12);
        EXPECT_EQ(catcur_get_pair_or(c, C_TIME, a_catcur_pair{1, 2}).second, 2u);
        EXPECT_EQ(catcur_get_string(c, C_TEXT), nullptr);
        EXPECT_EQ(catcur_get_flag(c, C_TEXT), 0);
        EXPECT_EQ(catcur_get_text_ptr(c, C_TEXT), nullptr);
        catcur_free(c);

        c = catcur_open_table(t);
        catcur_set_key_string(c, C_TEXT, "Yes");
        ASSERT_EQ(catcur_fetch_next(c), 1);
        EXPECT_EQ(catcur_get_byte(c, C_BIT), 1);
        EXPECT_EQ(catcur_get_byte(c, C_BYTE), 0xFE);
        EXPECT_EQ(catcur_get_short(c, C_SHORT), -1);
        EXPECT_EQ(catcur_get_ushort(c, C_USHORT), 0xFFFF);
        EXPECT_EQ(catcur_get_int(c, C_UINT), 0xFFFFFFF0u);
        EXPECT_EQ(uint64_t(catcur_get_int64(c, C_UBIG)), 0x8000000000000005ull);
        EXPECT_EQ(catcur_get_int64_conv_or(c, C_UBIG, 0), INT64_MAX) << "above 2^63 - 1 does not convert";
        EXPECT_EQ(catcur_get_float(c, C_FLOAT), 2.5f);
        EXPECT_EQ(catcur_get_double(c, C_DOUBLE), -1e300);
        EXPECT_EQ(catcur_get_int(c, C_DATE), 1000u);
        // A pair for a time holds minutes and then the rest: 12 * 60 + 34 = 754, while the seconds
        // 56.789 of the text are gone from a time column and the second part is 0.
        const a_catcur_pair tm = catcur_get_pair(c, C_TIME);
        EXPECT_EQ(tm.first, 754u) << "12:34 is minute 754 of the day";
        EXPECT_EQ(tm.second, 0u);
        const a_catcur_pair ts = catcur_get_pair(c, C_STAMP);
        // A timestamp's first part counts minutes over many days, so the remainder by 1440 leaves
        // the minute of the day; 56.789 seconds are 56789000 microseconds in the second part.
        EXPECT_EQ(ts.first % 1440, 754u);
        EXPECT_EQ(ts.second, 56789000u) << "a user table keeps microseconds unless the options truncate";
        EXPECT_EQ(catcur_get_int(c, C_INT), 42u);
        EXPECT_EQ(catcur_get_flag(c, C_TEXT), 'Y');
        EXPECT_EQ(catcur_equals_nocase(c, C_TEXT, "yES", 3), 1);
        // The length belongs to the comparison: two matching letters do not equal a stored text of
        // three.
        EXPECT_EQ(catcur_equals_nocase(c, C_TEXT, "ye", 2), 0);
        EXPECT_EQ(catcur_equals(c, C_TEXT, "yES", 3), 0);
        // This text comes from the heap and goes back with heap_free; the one from
        // catcur_get_text_malloc below goes back with mem_free, and the two must not be mixed.
        char *p = catcur_get_text_ptr(c, C_TEXT);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, "Yes");
        heap_free(p);
        char *m = catcur_get_text_malloc(c, C_TEXT);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m, "Yes");
        mem_free(m);
        EXPECT_STREQ(catcur_get_cstring_private(c, C_TEXT), "Yes");
        ASSERT_NE(catcur_get_string(c, C_TEXT), nullptr);
        // Clears the row held by the cursor, after which a column that had a value reads as NULL.
        catcur_clear_row(c);
        EXPECT_EQ(catcur_is_null(c, C_UINT), 1);
        catcur_free(c);

        // Row utilities: a text longer than its limit is refused, not cut.
        dfv_RowValues *row = dfv_RowValues::NewCleared(nullptr, 2);
        // Four characters against a limit of 3: the setter answers 0, leaves an error and stores
        // nothing, so the column is still NULL or undefined.
        EXPECT_EQ(row_set_string_limited(row, 0, "abcd", 3), 0);
        EXPECT_EQ(err_current_index(), int(CATCUR_ST_VALUE_TOO_LONG));
        err_clear();
        EXPECT_TRUE(row->IsNull(0) || !row->IsDefined(0));
        EXPECT_EQ(row_set_string_limited(row, 0, "abc", 3), 1);
        EXPECT_EQ(row->ColumnStringLength(0), 3u);
        row_set_data_word(row, 1, 77);
        EXPECT_EQ(row_get_data(row, 1).first, 77u);
        EXPECT_EQ(row_get_data(row, 1).second, 0u);
        delete row;
        s.end(false);
    });
}

// Search strings set for names compare under the name collation, whatever
// the character comparison says.
TEST_F(CatalogCursorColumns, NameSearchStringsFilterUnderTheNameCollation) {
    TableDef *t = published(103, {{"id", 5, 0}, {"name", 15, 20}});
    // The storages hold collation objects built in place, so they are closed and destroyed by hand
    // at the end, after the connection has stopped pointing at them.
    CollationStorage exact, names_ci;
    ASSERT_EQ(coll_init_default(&exact, nullptr), 1);
    ASSERT_EQ(coll_reset_c_case(&exact, 'A'), 1);  // case respected
    // Shows that this collation does tell a from A; otherwise the results below could not say
    // which collation had been used.
    ASSERT_NE(exact.get()->CompareSized(reinterpret_cast<const uint8_t *>("a"), 1,
                                        reinterpret_cast<const uint8_t *>("A"), 1), 0);
    ASSERT_EQ(coll_init_default(&names_ci, nullptr), 1);
    ASSERT_EQ(coll_reset_c_case(&names_ci, 'n'), 1);  // without case
    session([&](table_test::Session &s) {
        s.begin();
        const char *names[] = {"abc", "ABC", "Abd", "xyz", nullptr};
        for (int32_t i = 0; i < 5; i++) {
            a_catalog_cursor *c = catcur_open_table(t);
            catcur_set_column_int(c, 0, i);
            if (names[i])
                catcur_set_column_string(c, 1, names[i]);
            else
                catcur_set_column_null(c, 1);
            ASSERT_TRUE(catcur_insert_row(c, 1, 1));
            catcur_free(c);
        }
        // Names compare exactly, characters without case: the name
        // collation decides for the search strings set for names.
        s.conn->text_collation = names_ci.get();
        // The two collations are set to opposite rules, so each result shows which one decided:
        // ABC finds only id 1 under the name collation, and ids 0 and 1 under the text one.
        s.conn->name_collation = exact.get();
        // Runs one search and gathers the ids found; conv picks the setter for names, without it
        // the one for plain characters.
        auto ids = [&](const char *text, bool conv) {
            std::vector<uint32_t> out;
            a_catalog_cursor *c = catcur_open_table(t);
            if (conv)
                catcur_set_key_string_conv(c, 1, text);
            else
                catcur_set_key_string(c, 1, text);
            while (catcur_fetch_next(c)) out.push_back(catcur_get_int(c, 0));
            catcur_free(c);
            return out;
        };
        EXPECT_EQ(ids("ABC", true), (std::vector<uint32_t>{1}));
        EXPECT_EQ(ids("xyz", true), (std::vector<uint32_t>{3}));
        EXPECT_TRUE(ids("AB", true).empty()) << "a prefix is not equal";
        EXPECT_EQ(ids("ABC", false), (std::vector<uint32_t>{0, 1})) << "characters compare without case";
        // Names without case: every case of the word.
        s.conn->name_collation = names_ci.get();
        // Swapped round, so the name search now has to ignore case: aBc finds abc and ABC.
        s.conn->text_collation = exact.get();
        EXPECT_EQ(ids("aBc", true), (std::vector<uint32_t>{0, 1}));
        // The connection must let go of the collations before they are destroyed below.
        s.conn->name_collation = nullptr;
        s.conn->text_collation = nullptr;
        s.end(false);
    });
    for (CollationStorage *st : {&exact, &names_ci}) {
        coll_close(st->get());
        st->get()->~UTCollationImplementationBase();
    }
}

// Names longer than one heap piece holds are compared whole, the stored
// one and the one searched for.
TEST_F(CatalogCursorColumns, NameSearchesCompareNamesLongerThanAHeapPiece) {
    TableDef *t = published(104, {{"id", 5, 0}, {"name", 15, 9000}});
    // The two long names differ in their last byte alone, so a comparison that stopped after the
    // first piece would find both for either search.
    const std::string long_a(6000, 'a'), long_b = std::string(5999, 'a') + "b";
    session([&](table_test::Session &s) {
        s.begin();
        const std::string names[] = {"short", long_a, long_b};
        for (int32_t i = 0; i < 3; i++) {
            a_catalog_cursor *c = catcur_open_table(t);
            catcur_set_column_int(c, 0, i);
            catcur_set_column_string(c, 1, names[i].c_str());
            ASSERT_TRUE(catcur_insert_row(c, 1, 1));
            catcur_free(c);
        }
        auto ids = [&](const std::string &text) {
            std::vector<uint32_t> out;
            a_catalog_cursor *c = catcur_open_table(t);
            catcur_set_key_string_conv(c, 1, text.c_str());
            while (catcur_fetch_next(c)) out.push_back(catcur_get_int(c, 0));
            catcur_free(c);
            return out;
        };
        EXPECT_EQ(ids(long_a), (std::vector<uint32_t>{1}));
        EXPECT_EQ(ids(long_b), (std::vector<uint32_t>{2}));
        EXPECT_EQ(ids("short"), (std::vector<uint32_t>{0}));
        // 7000 letters begin with all 6000 of long_a; being longer has to be enough to make them
        // unequal.
        EXPECT_TRUE(ids(std::string(7000, 'a')).empty());
        s.end(false);
    });
}

TEST_F(CatalogCursorColumns, SaveColumnIdentityWritesTheColumnRow) {
    std::vector<a_col_spec> column_list;
    static const char *const names[] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "c12", "c13"};
    // Stands in for the catalog's column table: domain 5 throughout, except column 7 as a bigint
    // for the identity and column 13 as a single byte for the statistics flag.
    for (uint32_t i = 0; i < 14; i++) column_list.push_back({names[i], i == 7 ? 7u : i == 13 ? 2u : 5u, 0});
    TableDef *t = published(104, column_list);
    TableDef *owner = make_table(107);
    a_column_def *col = a_column_def::make_new(owner, 1, "x", true, nullptr, 5);
    // 2 to the 40th plus 3 = 1099511627779 does not fit in 32 bits, so losing the upper word would
    // show.
    col->autoincrement = int64_t(1) << 40 | 3;
    col->set_collect_stats(false);
    session([&](table_test::Session &s) {
        s.begin();
        for (int32_t i = 0; i < 3; i++) {
            a_catalog_cursor *c = catcur_open_table(t);
            catcur_set_column_int(c, 0, i);
            // Rows start with the flag at 1, so the 0 found later in row 1 must come from the
            // save.
            catcur_set_column_data(c, CATCUR_TABCOL_COLLECT_STATS, 1);
            ASSERT_TRUE(catcur_insert_row(c, 1, 1));
            catcur_free(c);
        }
        a_catalog_cursor *c = catcur_open_table(t);
        catcur_set_key(c, 0, 1);
        ASSERT_EQ(catcur_fetch_next(c), 1);
        ASSERT_EQ(catcur_save_column_identity(c, col), 1) << err_current_index();
        catcur_free(c);
        c = catcur_open_table(t);
        while (catcur_fetch_next(c)) {
            const uint32_t id = catcur_get_int(c, 0);
            if (id == 1) {
                EXPECT_EQ(catcur_get_int64(c, CATCUR_TABCOL_MAX_IDENTITY), int64_t(1) << 40 | 3);
                EXPECT_EQ(catcur_get_byte(c, CATCUR_TABCOL_COLLECT_STATS), 0);
            } else {
                // The other two rows prove that only the row the cursor stood on was written.
                EXPECT_EQ(catcur_is_null(c, CATCUR_TABCOL_MAX_IDENTITY), 1) << id;
                EXPECT_EQ(catcur_get_byte(c, CATCUR_TABCOL_COLLECT_STATS), 1) << id;
            }
        }
        catcur_free(c);
        s.end(false);
    });
    // This table was not published and is not in made, so the test has to delete it itself.
    owner->DeleteThis();
}

// Rows copied into columns of other types are converted as SQLite's CASTs
// convert them; a value that does not convert ends the copy with an error
// and a text too long for its target column is refused, not cut.
TEST_F(CatalogCursorColumns, CopyWriterConvertsIntoTheTargetColumns) {
    TableDef *from = published(105, {{"id", 5, 0}, {"num", 15, 20}});
    TableDef *to = published(106, {{"id_text", 15, 12}, {"num_int", 5, 0}, {"id_big", 7, 0}, {"short_text", 15, 2}});
    sqlite3 *oracle = nullptr;
    sqlite3_open(":memory:", &oracle);
    const std::vector<std::pair<int32_t, std::string>> rows = {{0, "12"}, {-7, " 40"}, {123456, "-3"}, {2147483647, "0"}};
    session([&](table_test::Session &s) {
        s.begin();
        for (const auto &r : rows) {
            a_catalog_cursor *c = catcur_open_table(from);
            catcur_set_column_int(c, 0, r.first);
            catcur_set_column_string(c, 1, r.second.c_str());
            ASSERT_TRUE(catcur_insert_row(c, 1, 1));
            catcur_free(c);
        }
        a_catalog_cursor *c = catcur_open_table(from);
        // Entry i names the source column for target column i: the id feeds id_text and id_big,
        // num feeds num_int, and short_text has no source and stays NULL.
        DMLRowWriter *w = catcur_make_copy_writer(c, to, {0, 1, 0, CATCUR_NO_COLUMN});
        ASSERT_NE(w, nullptr) << err_current_index();
        int copied = 0;
        while (catcur_fetch_next(c)) {
            // Fetching has already converted the row into the writer, so the insert gets no
            // values; the row id starts with no slot because the row has no place yet.
            a_row_id at{0, 0, ROW_NO_SLOT};
            ASSERT_EQ(dml_insert(w, &at, 0, 1, 0, 0, nullptr, nullptr), 1) << err_current_index();
            copied++;
        }
        // A fetch answers 0 both at the end and on a failed conversion; the pending error tells
        // them apart.
        EXPECT_FALSE(err_pending()) << err_current_index();
        EXPECT_EQ(copied, 4);
        dml_writer_free(w);
        catcur_free(c);
        c = catcur_open_table(to);
        std::vector<std::string> got;
        while (catcur_fetch_next(c)) {
            uint32_t n = 0;
            const uint8_t *b = catcur_get_bytes(c, 0, &n);
            got.push_back(std::string(reinterpret_cast<const char *>(b), n) + "|" +
                          std::to_string(int32_t(catcur_get_int(c, 1))) + "|" + std::to_string(catcur_get_int64(c, 2)));
            EXPECT_EQ(catcur_is_null(c, 3), 1);
        }
        catcur_free(c);
        std::vector<std::string> want;
        for (const auto &r : rows) {
            // One text for each row in the shape built above: {-7, ' 40'} gives -7|40|-7, with the
            // leading space ignored by the cast.
            const std::string sql = "SELECT CAST(" + std::to_string(r.first) + " AS TEXT) || '|' || CAST('" + r.second +
                                    "' AS INTEGER) || '|' || CAST(" + std::to_string(r.first) + " AS INTEGER)";
            sqlite3_stmt *st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(oracle, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            want.push_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
        }
        // Sorted on both sides, so the order of the scan does not matter.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);

        // An id of six digits does not fit a two-byte text: refused.
        c = catcur_open_table(from);
        catcur_set_key(c, 0, 123456);
        w = catcur_make_copy_writer(c, to, {CATCUR_NO_COLUMN, CATCUR_NO_COLUMN, CATCUR_NO_COLUMN, 0});
        ASSERT_NE(w, nullptr);
        // The conversion happens inside the fetch, so the refusal shows here as no row with an
        // error pending, before an insert is tried.
        EXPECT_EQ(catcur_fetch_next(c), 0);
        EXPECT_TRUE(err_pending());
        err_clear();
        dml_writer_free(w);
        catcur_free(c);
        // A source column the table does not have is refused at once.
        c = catcur_open_table(from);
        // The source has columns 0 and 1, so 5 cannot be found and no writer is made.
        EXPECT_EQ(catcur_make_copy_writer(c, to, {5, CATCUR_NO_COLUMN, CATCUR_NO_COLUMN, CATCUR_NO_COLUMN}), nullptr);
        EXPECT_TRUE(err_pending());
        err_clear();
        catcur_free(c);
        s.end(false);
    });
    sqlite3_close(oracle);
}

// Values wider than a row segment go to the table's long-value storage
// when the cursor writes them and come back whole when it reads them, also
// after an update of another column rewrote the row and after the value
// itself was replaced; the same rows in SQLite are the oracle, and a full
// validation finds every stored value named by a row.
TEST_F(CatalogCursorColumns, LongValuesAreWrittenAndReadWhole) {
    vm_snapshots_off(db->version_manager);
    TableDef *t = published(3100, {{"id", 5, 0}, {"doc", 23, 0}, {"note", 16, 0}});
    sqlite3 *peer = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &peer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(peer, "CREATE TABLE t(id INTEGER PRIMARY KEY, doc BLOB, note BLOB)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Repeatable letters from a seed, without storing the values: the generator's upper bits are
    // used because its low bits repeat after few steps.
    auto bytes_of = [](size_t n, uint32_t seed) {
        std::vector<uint8_t> v(n);
        uint32_t x = seed * 2654435761u + 7;
        for (size_t i = 0; i < n; i++) {
            x = x * 1103515245u + 12345u;
            v[i] = uint8_t('a' + (x >> 16) % 26);
        }
        return v;
    };
    // Writes the row into SQLite as well (id changes through old_id).
    auto peer_put = [&](int32_t old_id, int32_t id, const std::vector<uint8_t> &doc, const std::vector<uint8_t> &note) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(peer, "INSERT OR REPLACE INTO t VALUES(?, ?, ?)", -1, &st, nullptr);
        // A changed id is a new key for SQLite, so the old row has to be deleted; with the same id
        // the insert replaces it.
        if (old_id != id) {
            sqlite3_stmt *del = nullptr;
            sqlite3_prepare_v2(peer, "DELETE FROM t WHERE id = ?", -1, &del, nullptr);
            sqlite3_bind_int(del, 1, old_id);
            sqlite3_step(del);
            sqlite3_finalize(del);
        }
        sqlite3_bind_int(st, 1, id);
        sqlite3_bind_blob(st, 2, doc.data(), int(doc.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 3, note.data(), int(note.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    };
    using Rows = std::map<int32_t, std::pair<std::string, std::string>>;
    auto peer_rows = [&]() {
        Rows out;
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(peer, "SELECT id, doc, note FROM t", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            auto text = [&](int i) {
                // SQLite returns a null pointer for an empty blob, which std::string may not be
                // given.
                return std::string(static_cast<const char *>(sqlite3_column_blob(st, i)) ?: "",
                                   size_t(sqlite3_column_bytes(st, i)));
            };
            out[sqlite3_column_int(st, 0)] = {text(1), text(2)};
        }
        sqlite3_finalize(st);
        return out;
    };
    // Reads the whole table through the cursor into a map by id, so scan order drops out of the
    // comparison, and a NULL becomes a marker text to stay apart from an empty value.
    auto our_rows = [&]() {
        Rows out;
        a_catalog_cursor *c = catcur_open_table(t);
        while (catcur_fetch_next(c)) {
            uint32_t n1 = 0, n2 = 0;
            const uint8_t *b1 = catcur_get_bytes(c, 1, &n1);
            const uint8_t *b2 = catcur_get_bytes(c, 2, &n2);
            EXPECT_EQ(catcur_get_length(c, 1), n1);
            auto text = [](const uint8_t *b, uint32_t n) {
                return b ? std::string(reinterpret_cast<const char *>(b), n) : std::string("<null>");
            };
            out[int32_t(catcur_get_int(c, 0))] = {text(b1, n1), text(b2, n2)};
        }
        EXPECT_FALSE(err_pending()) << err_current_index();
        catcur_free(c);
        return out;
    };
    session([&](table_test::Session &s) {
        const size_t sizes[] = {1, 12, 300, 3000, 5000, 20000, 40000, 65535};
        s.begin();
        for (int32_t i = 0; i < 8; i++) {
            // The note takes another size than the doc in each row: (i * 3 + 5) % 8 is 5, 0, 3, 6,
            // 1, 4, 7, 2 for i from 0 to 7. Doubled, the sizes reach 131070, beyond 16 bits.
            const std::vector<uint8_t> doc = bytes_of(sizes[i], uint32_t(i)),
                                       note = bytes_of(sizes[(i * 3 + 5) % 8] * 2, uint32_t(i + 50));
            a_catalog_cursor *c = catcur_open_table(t);
            catcur_set_column_int(c, 0, i);
            ASSERT_EQ(catcur_set_column_bytes(c, 1, doc.data(), uint32_t(doc.size())), 1) << doc.size();
            catcur_set_column_string_len(c, 2, note.data(), uint32_t(note.size()));
            ASSERT_TRUE(catcur_insert_row(c, 1, 1)) << err_current_index();
            catcur_free(c);
            peer_put(i, i, doc, note);
        }
        s.end(true);
        ASSERT_EQ(our_rows(), peer_rows()) << "inserted";

        // Another column changes: the row is rewritten with its long values
        // whole.
        s.begin();
        for (int32_t i = 0; i < 8; i += 2) {
            a_catalog_cursor *c = catcur_open_table(t);
            catcur_set_key(c, 0, uint32_t(i));
            ASSERT_TRUE(catcur_fetch_next(c));
            uint32_t n1 = 0, n2 = 0;
            const uint8_t *b1 = catcur_get_bytes(c, 1, &n1);
            const uint8_t *b2 = catcur_get_bytes(c, 2, &n2);
            // Copied before the row is changed and the cursor freed, as the pointers come from the
            // cursor's current row.
            const std::vector<uint8_t> doc(b1, b1 + n1), note(b2, b2 + n2);
            catcur_set_column_int(c, 0, i + 100);
            ASSERT_TRUE(catcur_update_row(c, 1, 1)) << err_current_index();
            catcur_free(c);
            peer_put(i, i + 100, doc, note);
        }
        s.end(true);
        ASSERT_EQ(our_rows(), peer_rows()) << "ids changed";

        // The long values themselves replaced, long by short and short by
        // long.
        s.begin();
        for (int32_t i = 1; i < 8; i += 2) {
            // Sizes taken from the other end: rows 1 and 3 grow from 12 to 40000 and from 3000 to
            // 5000, rows 5 and 7 shrink from 20000 to 300 and from 65535 to 1.
            const std::vector<uint8_t> doc = bytes_of(sizes[7 - i], uint32_t(i + 90));
            a_catalog_cursor *c = catcur_open_table(t);
            catcur_set_key(c, 0, uint32_t(i));
            ASSERT_TRUE(catcur_fetch_next(c));
            uint32_t n2 = 0;
            const uint8_t *b2 = catcur_get_bytes(c, 2, &n2);
            const std::vector<uint8_t> note(b2, b2 + n2);
            ASSERT_EQ(catcur_set_column_bytes(c, 1, doc.data(), uint32_t(doc.size())), 1);
            ASSERT_TRUE(catcur_update_row(c, 1, 1)) << err_current_index();
            catcur_free(c);
            peer_put(i, i, doc, note);
        }
        s.end(true);
        ASSERT_EQ(our_rows(), peer_rows()) << "values replaced";
        EXPECT_EQ(table_validate(t, true, nullptr, false, true), VAL_ST_VALID);
    });
    sqlite3_close(peer);
}

// A numeric from its packed decimal and a statement's SQL text.
TEST_F(CatalogCursorColumns, NumericsAndStatementTexts) {
    TableDef *t = published(3101, {{"n", 9, 0}, {"sql", 16, 0}});
    a_column_def *n = t->columns;
    // The fixture sets only lengths, so precision and scale are given here, before a cursor opens;
    // -1234.56 uses 6 of the 10 digits and both decimals.
    n->domain.precision = 10;
    n->domain.scale = 2;
    session([&](table_test::Session &s) {
        s.begin();
        a_catalog_cursor *c = catcur_open_table(t);
        uint8_t packed[40] = {};
        ASSERT_TRUE(ParseDecimal("-1234.56", 0, packed, 10, 2));
        catcur_set_column_numeric(c, 0, packed);
        ParseRun run("select a, b from t where a > 1");
        ASSERT_TRUE(run.ok()) << run.status.text;
        ASSERT_NE(run.root, nullptr);
        pa_ParseOptions options = default_parse_options();
        // The settings point at options, so options has to outlive the printing.
        pa_UnparseSettings settings{&options, PA_DIALECT_SERVER, false, false};
        ASSERT_EQ(catcur_set_column_statement_text(c, 1, run.root, PA_UNPARSE_STATEMENTS, &settings), 1)
            << err_current_index();
        ASSERT_TRUE(catcur_insert_row(c, 1, 1)) << err_current_index();
        catcur_free(c);
        c = catcur_open_table(t);
        ASSERT_TRUE(catcur_fetch_next(c));
        a_value got;
        catcur_get_value(c, 0, got);
        ASSERT_FALSE(got.null);
        const a_numeric_buffer *stored = reinterpret_cast<const a_numeric_buffer *>(got.word0);
        // The first byte gives the size in use: that many bytes plus 2 are compared, not the
        // unused rest of the 40.
        EXPECT_EQ(std::vector<uint8_t>(stored->payload, stored->payload + stored->payload[0] + 2),
                  std::vector<uint8_t>(packed, packed + packed[0] + 2));
        val_release(got);
        uint32_t len = 0;
        const uint8_t *sql = catcur_get_bytes(c, 1, &len);
        const std::string printed(reinterpret_cast<const char *>(sql), len);
        // Looks for keywords only, since the printed statement need not repeat the source's
        // spacing or quoting.
        EXPECT_NE(printed.find("select"), std::string::npos) << printed;
        EXPECT_NE(printed.find("where"), std::string::npos) << printed;
        EXPECT_NE(catcur_table_access(c), nullptr);
        catcur_free(c);
        s.end(true);
    });
}

TEST_F(CatalogCursorColumns, TheLayoutMakesAScanPositionForTheConnection) {
    session([&](table_test::Session &s) {
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        // The layout takes the heap handle as the owner, and the position is allocated there;
        // hence it is freed before the heap is destroyed.
        const void *owner = reinterpret_cast<const void *>(heap);
        auto *p = static_cast<a_table_scan_position *>(table->layout->CreateScanPosition(table, const_cast<void *>(owner)));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->table, table);
        // The new position stands on no row yet, so its slot is ROW_NO_SLOT.
        EXPECT_EQ(p->row.slot, ROW_NO_SLOT);
        EXPECT_EQ(heap_piece_tag(p), HEAP_TAG_SCAN_POSITION);
        ASSERT_NE(p->position, nullptr);
        EXPECT_EQ(heap_piece_tag(p->position), HEAP_TAG_CURSOR_POS);
        EXPECT_EQ(p->position->owner(), s.conn);
        EXPECT_FALSE(p->position->held());
        table_scan_position_free(p);
        heap_destroy(&heap);
    });
}

}  // namespace
