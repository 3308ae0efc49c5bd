// The accumulator and ranking opcodes run as the grouping and window
// operators will run them: one aggregate program per input row over a
// result row whose columns hold the running values. Random groups with
// NULLs against SQLite (COUNT, SUM, MIN, MAX, group_concat, the first and
// last non-NULL values), ranking over 10, 20, 20, 30 and random partitions
// against SQLite's window functions, moving frames whose inverse steps must
// give what recomputing the frame gives, the null-eliminated warning, and
// the range errors.
#include <gtest/gtest.h>
#include <math.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_value_location.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"
#include "tests/support/current_request.h"

namespace {

using machine_test::Instr;
using machine_test::Program;

constexpr uint16_t kNullOk = 0x8000;
// The operand words built by dfm_words are 32 bits wide, so an address goes into a program as its
// low 32 bits. Whatever it names must stay where it is for as long as the program runs.
uint32_t addr(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
// Builds an operand read of one column of a row. The row's address is fixed in the instruction, so
// new input is given by changing the row's columns between runs, never by replacing the row.
Instr read(uint16_t op, const dfv_Row *row, uint32_t column) {
    return {dfm_slot(op, kNullOk, dfe_ValueLocation::Code(DFE_LOC_ROW_COLUMN, column)), dfm_words(addr(row), 0)};
}
// Like read, for a single value: the instruction holds the address of v, and tests change v in
// place before each run.
Instr read_value(uint16_t op, const a_value *v) {
    return {dfm_slot(op, kNullOk, dfe_ValueLocation::Code(DFE_LOC_VALUE, 0)), dfm_words(addr(v), 0)};
}
Instr one(uint16_t op, uint32_t column, uint16_t aux = 0) { return {dfm_slot(op, aux, column)}; }
Instr two(uint16_t op, uint32_t column, uint16_t aux, uint32_t w0, uint32_t w1) {
    return {dfm_slot(op, aux, column), dfm_words(w0, w1)};
}

a_string *text(const void *owner, const std::string &s) {
    return dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(s.data()), uint32_t(s.size()), owner);
}
// Expects a non-NULL string value whose word0 points to its a_string; callers check null first.
std::string string_of(const a_value &v) {
    auto *s = reinterpret_cast<a_string *>(v.word0);
    std::string out(s->length, '\0');
    // The result is cut to what dbstr_read delivered, so a short read shows up as a mismatch and
    // not as trailing zero bytes.
    if (s->length != 0) out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length));
    return out;
}
// Puts a double together from its two halves, low in word0 and high in word1: 1.0 has the bits
// 0x3FF0000000000000, so word1 is 0x3FF00000 and word0 is 0. The writers in these tests split
// their doubles the same way.
double double_of(const a_value &v) {
    const uint64_t b = uint64_t(v.word1) << 32 | uint32_t(v.word0);
    double d;
    memcpy(&d, &b, 8);
    return d;
}
// A decimal accumulator's value in hundredths.
long long cents_of(const a_value &v) {
    char t[300];
    const int n = dec_to_text(reinterpret_cast<a_numeric_buffer *>(v.word0)->payload, t, 299);
    // A length of zero or less leaves an empty text, which strtold reads as 0.
    t[n > 0 ? n : 0] = 0;
    // Rounding is needed because most hundredths have no exact binary form: 0.29 times 100 may
    // land just beside 29, and cutting it off could give 28.
    return llroundl(strtold(t, nullptr) * 100);
}

// Gives v a new numeric buffer holding cents / 100, the form cents_of reads back. The assertion
// inside returns from this function only; the caller goes on with v as it was.
void set_decimal(a_value &v, const void *heap, long long cents) {
    uint8_t d[40];
    char t[40];
    snprintf(t, sizeof t, "%lld.%02lld", cents / 100, llabs(cents % 100));
    // Between -99 and -1 the whole part is 0 and carries no sign: -5 would come out as 0.05, so
    // the minus is written here, giving -0.05. From -100 down the first form is right: -250 gives
    // -2 and 50, so -2.50.
    if (cents < 0 && cents > -100) snprintf(t, sizeof t, "-0.%02lld", -cents);
    size_t used = 0;
    ASSERT_TRUE(dec_from_text_digits(t, strlen(t), d, 30, &used)) << t;
    // The first byte of the decimal determines its size: d[0] + 2 bytes are in use, and the
    // allocation and the copy below must agree on that.
    a_numeric_buffer *b = eval_new_numeric_buffer(heap, d[0] + 2);
    memcpy(b->payload, d, size_t(d[0]) + 2);
    val_set_buffer(v, b, 9, uint16_t(20 | 2 << 8));
}

// One input row: id, group, a (int), d (double), s (string), n (cents).
struct Input {
    // id is the order of arrival and g the group; Grouping::Add looks at neither, so its caller
    // picks the rows and keeps them in id order.
    int id, g;
    // A set flag wins over the value beside it: Add then stores a typed NULL and ignores a, d, s
    // or n.
    bool a_null, d_null, s_null, n_null;
    int a;
    double d;
    std::string s;
    long long n;
};

// The result-row columns of the aggregate program below.
enum Col : uint32_t {
    // The order is relied on twice: the domains table in Start is indexed by it, and each column
    // answers the query column one higher in the SQLite test. C_COLUMNS stays last because it
    // sizes the row.
    C_ROWS, C_COUNT_A, C_FIRST_A, C_SUM_A, C_MIN_A, C_MAX_A, C_LAST_A, C_SUM_D, C_MIN_D, C_MAX_D, C_COUNT_S, C_LIST_S,
    C_MIN_S, C_MAX_S, C_LAST_S, C_SUM_N, C_MIN_N, C_MAX_N, C_COLUMNS
};

// Holds one program with an aggregate per Col column, the input row it reads and the result row it
// accumulates into. Call Start once per group, then Add for each of the group's rows; the answers
// stand in acc after every Add.
struct Grouping {
    Program p;
    dfv_RowValues *in = nullptr;
    dfv_RowValues *acc = nullptr;
    // The LIST separator. The program holds the address of this member, so a copied or moved
    // Grouping would still read the original's separator.
    a_value comma;
    Grouping() {
        in = dfv_RowValues::New(p.heap.owner(), 4);
        acc = dfv_RowValues::New(p.heap.owner(), C_COLUMNS);
        val_init(comma);
        val_set_string(comma, text(p.heap.owner(), ","), 15);
        const uint16_t k_str = 15;
        // The row count has no argument and so no NULL step: it goes up on every run, as count(*)
        // does.
        p.emit({one(DFM_OP_count, C_ROWS)});
        // a
        p.emit({one(DFM_OP_unset_null, 0), read(DFM_OP_mem_read_V4, in, 0), one(DFM_OP_null_agg_arg, C_COUNT_A),
                one(DFM_OP_count_fix, C_COUNT_A)});
        // Every aggregate reads its argument afresh, and null_agg_arg names the same column as the
        // accumulating opcode after it. A NULL argument must leave that column as it was.
        for (auto [op, col] : {std::pair{DFM_OP_first_value_V4, C_FIRST_A}, {DFM_OP_sum_int32, C_SUM_A},
                               {DFM_OP_min_int32, C_MIN_A}, {DFM_OP_max_int32, C_MAX_A}, {DFM_OP_last_value_V4, C_LAST_A}})
            p.emit({one(DFM_OP_unset_null, 0), read(DFM_OP_mem_read_V4, in, 0), one(DFM_OP_null_agg_arg, col), one(op, col)});
        // d
        for (auto [op, col] : {std::pair{DFM_OP_sum_d, C_SUM_D}, {DFM_OP_min_d, C_MIN_D}, {DFM_OP_max_d, C_MAX_D}})
            p.emit({one(DFM_OP_unset_null, 0), read(DFM_OP_mem_read_V8, in, 1), one(DFM_OP_null_agg_arg, col), one(op, col)});
        // s
        p.emit({one(DFM_OP_unset_null, 0), read(DFM_OP_mem_read_str, in, 2), one(DFM_OP_count_str, C_COUNT_S)});
        // LIST takes two operands, the value first and then the separator.
        p.emit({one(DFM_OP_unset_null, 0), read(DFM_OP_mem_read_str, in, 2), read_value(DFM_OP_mem_read_str, &comma),
                two(DFM_OP_list, C_LIST_S, 16, 0, 0)});
        // The last word chooses the direction: 4 goes with the MIN columns and 1 with the MAX
        // columns, here and in minmax_num below.
        p.emit({one(DFM_OP_unset_null, 0), read(DFM_OP_mem_read_str, in, 2), two(DFM_OP_minmax_str, C_MIN_S, k_str, 0, 4)});
        p.emit({one(DFM_OP_unset_null, 0), read(DFM_OP_mem_read_str, in, 2), two(DFM_OP_minmax_str, C_MAX_S, k_str, 0, 1)});
        p.emit({one(DFM_OP_unset_null, 0), read(DFM_OP_mem_read_str, in, 2),
                one(DFM_OP_last_nonnull_value_str, C_LAST_S, k_str)});
        // n
        p.emit({one(DFM_OP_unset_null, 0), read(DFM_OP_mem_read_num, in, 3), two(DFM_OP_sum_num, C_SUM_N, 0, 30, 0)});
        p.emit({one(DFM_OP_unset_null, 0), read(DFM_OP_mem_read_num, in, 3),
                two(DFM_OP_minmax_num, C_MIN_N, 0, 30 | 2 << 8, 4)});
        p.emit({one(DFM_OP_unset_null, 0), read(DFM_OP_mem_read_num, in, 3),
                two(DFM_OP_minmax_num, C_MAX_N, 0, 30 | 2 << 8, 1)});
        p.finish(8);
        // The opcodes name their accumulators by column number only and find the row through
        // resultRow, so this must be set before the first run.
        p.m->resultRow = acc;
    }
    // The machine lets go of the result row before it is deleted. Member p is destroyed after this
    // body, so the heap that the rows and the separator came from outlives them.
    ~Grouping() {
        p.m->resultRow = nullptr;
        val_release(comma);
        delete acc;
        delete in;
    }
    // The start values of a group.
    void Start() {
        // One domain per Col entry, in the same order: seven integers for the rows and a, three
        // doubles, the count of s, the list, three strings, three decimals. A column added to Col
        // without an entry here would silently get domain 0.
        const int domains[C_COLUMNS] = {5, 5, 5, 5, 5, 5, 5, 12, 12, 12, 5, 16, 15, 15, 15, 9, 9, 9};
        // Starting from NULL lets a group without values end with NULL sums, minima and maxima, as
        // in SQL; the counts are then set to 0, their answer for no values.
        for (uint32_t i = 0; i < C_COLUMNS; ++i) acc->SetNullTyped(i, domains[i]);
        for (uint32_t i : {C_ROWS, C_COUNT_A, C_COUNT_S}) acc->SetInt32(i, 0);
        a_value empty;
        val_init(empty);
        val_set_string(empty, text(p.heap.owner(), ""), 16);
        // LIST starts from an empty string and not from NULL, so a group whose s is always NULL
        // ends with an empty list.
        acc->SetValue(C_LIST_S, empty);
        val_release(empty);
    }
    // Fills the four input columns from r and runs the program once. Since the accumulators carry
    // over from the previous call, the order of calls decides the first, last and list columns.
    void Add(const Input &r) {
        a_value v;
        val_init(v);
        if (r.a_null) in->SetNullTyped(0, 5); else in->SetInt32(0, uint32_t(r.a));
        in->ValuePtr(0)->domain = 5;
        if (r.d_null) {
            in->SetNullTyped(1, 12);
        } else {
            // The bits are split into low and high halves, the layout double_of puts together
            // again.
            uint64_t b;
            memcpy(&b, &r.d, 8);
            in->SetData(1, uint32_t(b), uint32_t(b >> 32));
            in->ValuePtr(1)->domain = 12;
        }
        if (r.s_null) {
            in->SetNullTyped(2, 15);
        } else {
            val_set_string(v, text(p.heap.owner(), r.s), 15);
            in->SetValue(2, v);
        }
        if (r.n_null) {
            in->SetNullTyped(3, 9);
        } else {
            set_decimal(v, p.heap.owner(), r.n);
            in->SetValue(3, v);
        }
        val_release(v);
        p.run();
    }
};

// Spells SQL NULL as the word NULL, the same word ours_int and ours_str use. No generated string
// can be mistaken for it, because they are all lower-case letters.
std::string sqlite_text(sqlite3_stmt *st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return "NULL";
    const unsigned char *t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char *>(t) : "";
}

TEST(AggregateOps, RandomGroupsWithNullsAgainstSqlite) {
    std::mt19937 rng(80);
    std::vector<Input> rows;
    for (int id = 0; id < 3000; ++id) {
        Input r;
        r.id = id;
        // 3000 rows over 37 groups make about 81 rows each, so a group's sum of a, at most about
        // 81 million in size, stays well inside the 32 bits the integer sum holds.
        r.g = int(rng() % 37);
        r.a_null = rng() % 5 == 0;
        r.d_null = rng() % 6 == 0;
        r.s_null = rng() % 4 == 0;
        r.n_null = rng() % 7 == 0;
        r.a = int(rng() % 2000001) - 1000000;
        // Multiples of 1/1024 within about 2.1 million either way: doubles hold these, and sums of
        // 3000 of them, exactly.
        r.d = (double(rng()) - 2147483648.0) / 1024.0;
        r.s.clear();
        // One to six letters, never empty and never with a comma, so the joined lists compare
        // unambiguously.
        for (int k = 1 + int(rng() % 6); k > 0; --k) r.s += char('a' + rng() % 26);
        r.n = (long long)(rng() % 20000001) - 10000000;
        rows.push_back(r);
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The value columns have no declared type, so SQLite keeps each value as bound. Decimals go in
    // as whole cents and are therefore summed exactly.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, g, a, d, s, n)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt *ins = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,?,?)", -1, &ins, nullptr), SQLITE_OK);
    for (const Input &r : rows) {
        sqlite3_bind_int(ins, 1, r.id);
        sqlite3_bind_int(ins, 2, r.g);
        if (r.a_null) sqlite3_bind_null(ins, 3); else sqlite3_bind_int(ins, 3, r.a);
        if (r.d_null) sqlite3_bind_null(ins, 4); else sqlite3_bind_double(ins, 4, r.d);
        if (r.s_null) sqlite3_bind_null(ins, 5); else sqlite3_bind_text(ins, 5, r.s.c_str(), -1, SQLITE_TRANSIENT);
        if (r.n_null) sqlite3_bind_null(ins, 6); else sqlite3_bind_int64(ins, 6, r.n);
        ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
        // A reset keeps the old bindings, so each pass has to bind all six parameters, NULLs
        // included.
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // Rows within an SQL group have no order of their own, so the first, last and joined values
    // come from subqueries ordered by id, the order in which Add sees the rows.
    const char *q =
        "SELECT g, count(*), count(a), "
        "(SELECT a FROM t u WHERE u.g = t.g AND a IS NOT NULL ORDER BY id LIMIT 1), sum(a), min(a), max(a), "
        "(SELECT a FROM t u WHERE u.g = t.g AND a IS NOT NULL ORDER BY id DESC LIMIT 1), sum(d), min(d), max(d), "
        "count(s), (SELECT group_concat(s, ',') FROM (SELECT s FROM t u WHERE u.g = t.g ORDER BY id)), min(s), max(s), "
        "(SELECT s FROM t u WHERE u.g = t.g AND s IS NOT NULL ORDER BY id DESC LIMIT 1), sum(n), min(n), max(n) "
        "FROM t GROUP BY g ORDER BY g";
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, q, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // One Grouping serves all the groups, so this also checks that Start leaves nothing of the
    // previous group behind.
    Grouping agg;
    int groups = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const int g = sqlite3_column_int(st, 0);
        agg.Start();
        for (const Input &r : rows)
            if (r.g == g) agg.Add(r);
        ASSERT_FALSE(err_pending());
        dfv_RowValues *acc = agg.acc;
        // The detour through uint32_t and int32_t takes the low 32 bits of word0 and gives them
        // their sign back.
        auto ours_int = [&](uint32_t c) {
            const a_value &v = *acc->ValuePtr(c);
            return v.null ? std::string("NULL") : std::to_string(int32_t(uint32_t(v.word0)));
        };
        auto ours_str = [&](uint32_t c) {
            const a_value &v = *acc->ValuePtr(c);
            return v.null ? std::string("NULL") : string_of(v);
        };
        const int int_cols[][2] = {{1, C_ROWS}, {2, C_COUNT_A}, {3, C_FIRST_A}, {4, C_SUM_A}, {5, C_MIN_A},
                                   {6, C_MAX_A}, {7, C_LAST_A}, {11, C_COUNT_S}};
        for (auto [lite, ours] : int_cols) EXPECT_EQ(ours_int(uint32_t(ours)), sqlite_text(st, lite)) << "group " << g << " column " << lite;
        for (auto [lite, ours] : {std::pair{8, C_SUM_D}, {9, C_MIN_D}, {10, C_MAX_D}}) {
            const a_value &v = *acc->ValuePtr(ours);
            ASSERT_EQ(v.null != 0, sqlite3_column_type(st, lite) == SQLITE_NULL);
            if (v.null) continue;
            const double want = sqlite3_column_double(st, lite), got = double_of(v);
            // The tolerance is relative for results above 1 in size and a flat 1e-12 below that,
            // so a sum that nearly cancels out is not held to an ever smaller bound.
            EXPECT_LE(fabs(got - want), 1e-12 * fmax(1.0, fabs(want))) << "group " << g << " column " << lite;
        }
        for (auto [lite, ours] : {std::pair{12, C_LIST_S}, {13, C_MIN_S}, {14, C_MAX_S}, {15, C_LAST_S}}) {
            std::string want = sqlite_text(st, lite);
            if (lite == 12 && want == "NULL") want = "";  // LIST of no values is empty
            EXPECT_EQ(ours_str(ours), want) << "group " << g << " column " << lite;
        }
        for (auto [lite, ours] : {std::pair{16, C_SUM_N}, {17, C_MIN_N}, {18, C_MAX_N}}) {
            const a_value &v = *acc->ValuePtr(ours);
            // The NULLs must agree before the value is read, because cents_of follows word0 as a
            // pointer.
            ASSERT_EQ(v.null != 0, sqlite3_column_type(st, lite) == SQLITE_NULL);
            if (!v.null) {
                EXPECT_EQ(cents_of(v), sqlite3_column_int64(st, lite)) << "group " << g << " column " << lite;
            }
        }
        ++groups;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Guards against a loop that ended early, for instance on an SQLite error, and so compared too
    // little.
    EXPECT_EQ(groups, 37);
}

// LIST over 'a', '', NULL, 'b' is 'a,b'; under ansinull the NULL notes
// warning 724, which never replaces an error; without ansinull nothing.
TEST(AggregateOps, NullEliminatedWarningAndList) {
    OnRequest rq;
    for (int ansinull = 0; ansinull < 2; ++ansinull) {
        Grouping agg;
        agg.p.m->SetAnsiNull(uint32_t(ansinull));
        agg.Start();
        // Cleared after Start, so that whatever is found later was recorded by the Add calls.
        rq.clear();
        for (const char *s : std::initializer_list<const char *>{"a", "", nullptr, "b"}) {
            // Only s varies; a, d and n are NULL in every row.
            Input r{};
            r.a_null = r.d_null = r.n_null = true;
            r.s_null = s == nullptr;
            r.s = s != nullptr ? s : "";
            agg.Add(r);
        }
        EXPECT_EQ(string_of(*agg.acc->ValuePtr(C_LIST_S)), "a,b");
        // 715 is what entry answers here when neither a warning nor an error has been recorded.
        EXPECT_EQ(rq.entry(), ansinull ? 724u : 715u);
        // An error recorded first stays.
        rq.clear();
        err_raise(ERR_VALUE_OUT_OF_RANGE, "x");
        Input r{};
        r.a_null = r.d_null = r.s_null = r.n_null = true;
        agg.Add(r);
        EXPECT_EQ(rq.entry(), uint32_t(ERR_VALUE_OUT_OF_RANGE));
        rq.clear();
    }
}

// Sums and counts that leave the 32-bit range raise 632 and keep the
// accumulator; MIN over NaN keeps a held NaN and never takes one.
TEST(AggregateOps, RangeErrorsAndNaNs) {
    OnRequest rq;
    Program p;
    dfv_RowValues *acc = dfv_RowValues::New(p.heap.owner(), 4);
    p.m->resultRow = acc;
    // Pushes 1 and adds it to column 1, then counts one row in column 2. Both start at 2147483647,
    // so both results would be 2147483648, one past the largest 32-bit integer.
    p.emit({Instr{dfm_slot(DFM_OP_push_32, 0, 1)}, one(DFM_OP_sum_int32, 1), one(DFM_OP_count, 2)});
    p.finish(4);
    // SetNullTyped is called for the domain it gives the column; the number itself follows.
    acc->SetNullTyped(1, 5);
    acc->SetInt32(1, 2147483647);
    acc->SetInt32(2, 2147483647);
    p.run();
    EXPECT_EQ(rq.entry(), uint32_t(ERR_VALUE_OUT_OF_RANGE));
    EXPECT_EQ(int32_t(acc->GetInt32(1)), 2147483647);
    EXPECT_EQ(int32_t(acc->GetInt32(2)), 2147483647);
    rq.clear();
    p.m->resultRow = nullptr;
    delete acc;

    Program q;
    dfv_RowValues *m = dfv_RowValues::New(q.heap.owner(), 1);
    q.m->resultRow = m;
    a_value x;
    val_init(x);
    // The program keeps the address of x, so run below feeds each value by overwriting x.
    q.emit({read_value(DFM_OP_mem_read_V8, &x), one(DFM_OP_min_d, 0)});
    q.finish(4);
    auto run = [&](std::initializer_list<double> values) {
        m->SetNullTyped(0, 12);
        for (double d : values) {
            uint64_t b;
            memcpy(&b, &d, 8);
            val_set_data(x, uint32_t(b), uint32_t(b >> 32), 12, false);
            q.run();
        }
        return double_of(*m->ValuePtr(0));
    };
    // 3.0 is taken first, the NaN is passed over, and 1.0 is smaller than 3.0.
    EXPECT_EQ(run({3.0, NAN, 1.0}), 1.0);
    // An empty accumulator takes the first value even if it is a NaN, and 1.0 does not displace
    // it.
    EXPECT_TRUE(isnan(run({NAN, 1.0})));
    q.m->resultRow = nullptr;
    delete m;
}

// A decimal accumulator shared with another holder: the inverse sum
// subtracts into a copy of its own, so the other holder's value stays.
TEST(AggregateOps, InverseDecimalSumLeavesASharedBufferAlone) {
    OnRequest rq;
    Program p;
    dfv_RowValues *acc = dfv_RowValues::New(p.heap.owner(), 2);
    p.m->resultRow = acc;
    a_value x, other;
    val_init(x);
    val_init(other);
    set_decimal(x, p.heap.owner(), 250);
    set_decimal(other, p.heap.owner(), 1000);
    p.emit({read_value(DFM_OP_mem_read_num, &x), two(DFM_OP_inv_sum_num, 1, 0, 30, 0)});
    p.finish(4);
    // The companion count stands in the column before the sum. This program has no inverse count
    // step, so it stays at 3: values remain, and the sum must stay a number.
    acc->SetInt32(0, 3);
    acc->SetValue(1, other);  // shares other's buffer
    p.run();
    EXPECT_EQ(cents_of(*acc->ValuePtr(1)), 750);
    // 10.00 less 2.50 is 7.50 in the accumulator only; a subtraction made in the shared buffer
    // would show 750 here too.
    EXPECT_EQ(cents_of(other), 1000);
    EXPECT_FALSE(err_pending());
    p.m->resultRow = nullptr;
    val_release(x);
    val_release(other);
    delete acc;
}

// Moving frames of every width over random values with NULLs: the inverse
// steps for the rows that leave give the sum and count that adding up the
// frame again gives (and a NULL sum once no value is left).
TEST(AggregateOps, MovingFrameInverseStepsEqualRecomputing) {
    OnRequest rq;
    // Two programs over one result row: add takes in the row that enters the frame, drop takes out
    // the one that leaves.
    Program add, drop;
    dfv_RowValues *acc = dfv_RowValues::New(add.heap.owner(), 4);
    a_value x, xd;
    val_init(x);
    val_init(xd);
    // Column 0 counts the non-NULL values, 1 sums them as int, 3 as double
    // (2 is the double sum's companion count).
    for (Program *p : {&add, &drop}) {
        const bool inv = p == &drop;
        // The count step runs before its sum in both programs. When the last value leaves, column
        // 0 has already gone from 1 to 0 by the time the inverse sum has to turn column 1 into
        // NULL.
        p->emit({one(DFM_OP_unset_null, 0), read_value(DFM_OP_mem_read_V4, &x), one(DFM_OP_null_agg_arg, 0),
                 one(inv ? DFM_OP_inv_count_fix : DFM_OP_count_fix, 0)});
        p->emit({one(DFM_OP_unset_null, 0), read_value(DFM_OP_mem_read_V4, &x), one(DFM_OP_null_agg_arg, 1),
                 one(inv ? DFM_OP_inv_sum_int32 : DFM_OP_sum_int32, 1)});
        p->emit({one(DFM_OP_unset_null, 0), read_value(DFM_OP_mem_read_V8, &xd), one(DFM_OP_null_agg_arg, 2),
                 one(inv ? DFM_OP_inv_count_fix : DFM_OP_count_fix, 2)});
        p->emit({one(DFM_OP_unset_null, 0), read_value(DFM_OP_mem_read_V8, &xd), one(DFM_OP_null_agg_arg, 3),
                 one(inv ? DFM_OP_inv_sum_d : DFM_OP_sum_d, 3)});
        p->finish(4);
        p->m->resultRow = acc;
    }
    std::mt19937 rng(27);
    std::vector<std::pair<bool, int>> values;
    for (int i = 0; i < 400; ++i) values.push_back({rng() % 3 == 0, int(rng() % 2001) - 1000});
    auto feed = [&](Program &p, const std::pair<bool, int> &v) {
        if (v.first) {
            val_release_to_null(x);
            val_release_to_null(xd);
        } else {
            val_set_data(x, uint32_t(v.second), 0, 5, false);
            // Eighths of small integers are exact in a double, as are their sums, so the double
            // sum can be compared for equality below.
            const double d = v.second / 8.0;
            uint64_t b;
            memcpy(&b, &d, 8);
            val_set_data(xd, uint32_t(b), uint32_t(b >> 32), 12, false);
        }
        p.run();
    };
    int checked = 0;
    for (int width : {1, 2, 3, 5, 17}) {
        acc->SetNullTyped(1, 5);
        acc->SetNullTyped(3, 12);
        acc->SetInt32(0, 0);
        acc->SetInt32(2, 0);
        for (size_t end = 0; end < values.size(); ++end) {
            // The entering row is added before the leaving one is taken out. With width 1 and the
            // values 5 then 7, the sum goes 5, 12, 7.
            feed(add, values[end]);
            if (end >= size_t(width)) feed(drop, values[end - width]);
            // The frame's first row once the oldest is gone: with width 3 and end 5, row 2 was
            // dropped and rows 3 to 5 remain. While end is below the width the frame still starts
            // at row 0.
            const size_t first = end >= size_t(width) ? end - width + 1 : 0;
            int count = 0;
            long long sum = 0;
            for (size_t k = first; k <= end; ++k)
                if (!values[k].first) {
                    ++count;
                    sum += values[k].second;
                }
            ASSERT_EQ(int32_t(acc->GetInt32(0)), count) << width << " " << end;
            if (count == 0) {
                ASSERT_TRUE(acc->IsNull(1)) << width << " " << end;
                ASSERT_TRUE(acc->IsNull(3)) << width << " " << end;
            } else {
                ASSERT_EQ(int32_t(acc->GetInt32(1)), sum) << width << " " << end;
                ASSERT_EQ(double_of(*acc->ValuePtr(3)), sum / 8.0) << width << " " << end;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 5 * 400);
    // Both machines point at the same row, so both let go of it before it is deleted.
    add.m->resultRow = nullptr;
    drop.m->resultRow = nullptr;
    delete acc;
}

// Ranking: the window operator's part (row counts, peer groups and the
// CUME_DIST companion) done here, the opcodes' part by the program; the
// answers equal SQLite's window functions.
struct Ranking {
    Program p;
    dfv_RowValues *acc = nullptr;
    // 0 row_number (rank's companion), 1 rank (percent_rank's), 2
    // percent_rank, 3 dense_rank, 4 the last peer's position (cume_dist's
    // companion, the operator's part), 5 cume_dist.
    Ranking() {
        acc = dfv_RowValues::New(p.heap.owner(), 6);
        // Each opcode follows the one that fills its companion in the column before it:
        // row_number, then rank, then percent_rank. Column 4 is written by no opcode, so Run must
        // set it before each evaluation.
        p.emit({one(DFM_OP_row_number, 0), one(DFM_OP_rank, 1), one(DFM_OP_percent_rank, 2), one(DFM_OP_dense_rank, 3),
                one(DFM_OP_cume_dist, 5)});
        p.finish(2);
        p.m->resultRow = acc;
    }
    ~Ranking() {
        p.m->resultRow = nullptr;
        delete acc;
    }
    // The rows of one partition in window order: per row "rn rank dense
    // percent cume".
    std::vector<std::string> Run(const std::vector<int> &keys) {
        // Clears what the previous partition left, so one Ranking can run many partitions.
        for (uint32_t i = 0; i < 6; ++i) acc->SetInt32(i, 0);
        acc->SetNullTyped(2, 12);
        acc->SetNullTyped(5, 12);
        std::vector<std::string> out;
        const int32_t n = int32_t(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            // Peers are found by comparing neighbours, so the keys must come in sorted.
            const bool first = i == 0 || keys[i] != keys[i - 1];
            size_t last = i;
            while (last + 1 < keys.size() && keys[last + 1] == keys[i]) ++last;
            // Positions count from 1. For 10, 20, 20, 30 both rows with 20 get 3, and cume_dist is
            // 3 of 4 rows, 0.75.
            acc->SetInt32(4, uint32_t(last + 1));
            // The second argument is 1 on the first row of a peer group only. The second 20 gets
            // 0, so its row number moves on to 3 while its rank stays 2 and its dense rank 2.
            p.m->EvaluateWindow(n, first ? 1 : 0);
            char t[120];
            // The field order and the twelve decimals must match sqlite_ranking, since the rows
            // are compared as text.
            snprintf(t, sizeof t, "%d %d %d %.12f %.12f", int32_t(acc->GetInt32(0)), int32_t(acc->GetInt32(1)),
                     int32_t(acc->GetInt32(3)), double_of(*acc->ValuePtr(2)), double_of(*acc->ValuePtr(5)));
            out.push_back(t);
        }
        return out;
    }
};

std::vector<std::string> sqlite_ranking(sqlite3 *db, const std::vector<int> &keys) {
    sqlite3_exec(db, "DROP TABLE IF EXISTS w; CREATE TABLE w(id INTEGER PRIMARY KEY, k)", nullptr, nullptr, nullptr);
    std::string ins = "INSERT INTO w(k) VALUES ";
    // At least one key is needed: without any, the statement would end after VALUES and SQLite
    // would reject it.
    for (size_t i = 0; i < keys.size(); ++i) ins += (i ? ",(" : "(") + std::to_string(keys[i]) + ")";
    EXPECT_EQ(sqlite3_exec(db, ins.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    // Only row_number orders by id as well, which settles the order among equal keys. The others
    // order by k alone, because with id in the ordering no two rows would be peers.
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT row_number() OVER (ORDER BY k, id), rank() OVER (ORDER BY k), "
                                 "dense_rank() OVER (ORDER BY k), percent_rank() OVER (ORDER BY k), "
                                 "cume_dist() OVER (ORDER BY k) FROM w ORDER BY k, id",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        char t[120];
        snprintf(t, sizeof t, "%d %d %d %.12f %.12f", sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                 sqlite3_column_int(st, 2), sqlite3_column_double(st, 3), sqlite3_column_double(st, 4));
        out.push_back(t);
    }
    sqlite3_finalize(st);
    return out;
}

TEST(WindowRankingOps, PartitionsAgainstSqliteWindowFunctions) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    Ranking r;
    EXPECT_EQ(r.Run({10, 20, 20, 30}), sqlite_ranking(db, {10, 20, 20, 30}));
    // The literal answers pin the values themselves: percent_rank is (rank - 1) / (rows - 1), so
    // rank 2 of 4 rows gives 1/3.
    EXPECT_EQ(r.Run({10, 20, 20, 30}),
              (std::vector<std::string>{"1 1 1 0.000000000000 0.250000000000", "2 2 2 0.333333333333 0.750000000000",
                                        "3 2 2 0.333333333333 0.750000000000", "4 4 3 1.000000000000 1.000000000000"}));
    // With a single row, rows - 1 is 0, and percent_rank must still be 0 as SQLite gives it.
    EXPECT_EQ(r.Run({7}), sqlite_ranking(db, {7}));
    std::mt19937 rng(85);
    for (int t = 0; t < 60; ++t) {
        std::vector<int> keys(1 + rng() % 40);
        // The number of possible keys cycles from 1 to 9 with t, so partitions range from one
        // where all rows are peers to ones with few ties.
        for (int &k : keys) k = int(rng() % (1 + t % 9));
        std::sort(keys.begin(), keys.end());
        ASSERT_EQ(r.Run(keys), sqlite_ranking(db, keys)) << "partition " << t;
    }
    sqlite3_close(db);
}

}  // namespace
