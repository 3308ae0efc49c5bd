// The estimate built-ins' build-time work: the operator texts (LIKE by any
// start of "like"), the errors (-1090 for an argument that does not fold,
// -156 for a bad or NULL operator), a missing value with a range operator
// (0), the source masks of each built-in (index_estimate NULL unless an
// index answered), the percentage rounded to single precision; then the
// server's estimator over column stand-ins: "Guess (bounded)", "Index",
// "Statistics", and percentages on generated columns within the
// histogram's error of the exact fraction python3 counts.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "engine/builtins/estimate_builtins.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/stats/estimate_service.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/cost_model/estimate_support.h"
#include "tests/support/python_oracle.h"

namespace {

using namespace estimate_test;

// A service answering a set record and remembering what it was asked.
struct FakeService final : IEstimateService {
    a_estimate_record answer;
    int calls = 0, like_calls = 0;
    uint8_t last_op = 0;
    bool had_value = false;
    void EstimateSelectivity(a_estimate_column *, uint8_t op, const a_value *value, a_estimate_record &r) override {
        ++calls;
        last_op = op;
        had_value = value != nullptr;
        r = answer;
    }
    void EstimateLikeSelectivity(a_estimate_column *, const a_value *value, a_estimate_record &r) override {
        ++like_calls;
        had_value = value != nullptr;
        r = answer;
    }
    const char *EstimateSourceName(const a_estimate_record &r) override {
        return r.source == 0x201 ? "Guess (bounded)" : r.source == 16 ? "Index" : nullptr;
    }
};

struct Values2 {
    a_value number, null, text, op;
    Values2() {
        val_init(number);
        val_init(null);
        val_init(text);
        val_init(op);
        val_set_int64(number, 5, 5, nullptr);
        val_set_cstring(text, nullptr, "ab%", 15);
    }
    ~Values2() {
        val_release(number);
        val_release(text);
        val_release(op);
    }
    const a_value *op_text(const char *t) {
        val_release(op);
        val_init(op);
        val_set_cstring(op, nullptr, t, 15);
        return &op;
    }
};

a_estimate_column *some_column() {
    static int column;
    return reinterpret_cast<a_estimate_column *>(&column);
}

}  // namespace

TEST(EstimateBuiltins, OperatorTexts) {
    struct Case {
        const char *text;
        int code;
    } cases[] = {
        {nullptr, 2}, {">", 1},  {"=", 2},    {">=", 3},   {"!<", 3},   {"~<", 3},  {"<", 4},    {"<>", 5},
        {"!=", 5},    {"~=", 5}, {"<=", 6},   {"!>", 6},   {"~>", 6},   {"", 128},  {"l", 128},  {"Li", 128},
        {"lik", 128}, {"LIKE", 128}, {"likes", -1}, {"lake", -1}, {"==", -1}, {"> ", -1}, {"between", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(blt_estimate_operator(c.text), c.code) << (c.text ? c.text : "none");
}

TEST(EstimateBuiltins, ArgumentsErrorsAndMasks) {
    FakeService service;
    IEstimateService *before = blt_estimate_service();
    blt_set_estimate_service(&service);
    a_request req;
    RequestScope scope(&req);
    Values2 v;
    a_estimate_call call;
    call.column = some_column();
    call.arguments = 3;
    call.value = &v.number;
    service.answer.selectivity = 0.123456789;
    service.answer.source = 0x201;
    // A plain estimate: the percentage, rounded to single precision.
    a_estimate_answer a = blt_estimate_build(BLT_ID_ESTIMATE, call);
    ASSERT_EQ(a.kind, a_estimate_answer::PERCENT);
    EXPECT_EQ(a.percent, static_cast<float>(0.123456789 * 100.0));
    EXPECT_EQ(service.last_op, 2);
    // estimate_source names the source with its bounded mark.
    a = blt_estimate_build(BLT_ID_ESTIMATE_SOURCE, call);
    ASSERT_EQ(a.kind, a_estimate_answer::TEXT);
    EXPECT_STREQ(a.text, "Guess (bounded)");
    // index_estimate: NULL unless an index answered; experience_estimate
    // keeps densities and statistics only.
    EXPECT_EQ(blt_estimate_build(BLT_ID_INDEX_ESTIMATE, call).kind, a_estimate_answer::NULL_CONSTANT);
    EXPECT_EQ(blt_estimate_build(BLT_ID_EXPERIENCE_ESTIMATE, call).kind, a_estimate_answer::NULL_CONSTANT);
    service.answer.source = 16;
    EXPECT_EQ(blt_estimate_build(BLT_ID_INDEX_ESTIMATE, call).kind, a_estimate_answer::PERCENT);
    a = blt_estimate_build(BLT_ID_ESTIMATE_SOURCE, call);
    EXPECT_STREQ(a.text, "Index");
    service.answer.source = 8;
    EXPECT_EQ(blt_estimate_build(BLT_ID_EXPERIENCE_ESTIMATE, call).kind, a_estimate_answer::PERCENT);
    EXPECT_EQ(blt_estimate_build(BLT_ID_INDEX_ESTIMATE, call).kind, a_estimate_answer::NULL_CONSTANT);
    EXPECT_FALSE(err_pending());
    // 'lik' is LIKE.
    call.op = v.op_text("lik");
    a = blt_estimate_build(BLT_ID_ESTIMATE, call);
    EXPECT_EQ(service.like_calls, 1);
    EXPECT_EQ(a.kind, a_estimate_answer::PERCENT);
    // A NULL value with '>': estimated as "=", then 0.
    call.value = &v.null;
    call.op = v.op_text(">");
    a = blt_estimate_build(BLT_ID_ESTIMATE, call);
    ASSERT_EQ(a.kind, a_estimate_answer::PERCENT);
    EXPECT_EQ(a.percent, 0.0f);
    EXPECT_EQ(service.last_op, 2);
    EXPECT_FALSE(service.had_value);
    // No value with "<>" is estimated as it stands.
    call.op = v.op_text("<>");
    blt_estimate_build(BLT_ID_ESTIMATE, call);
    EXPECT_EQ(service.last_op, 5);
    // A bad operator: -156 with its text, the NULL constant.
    call.value = &v.number;
    call.op = v.op_text("between");
    a = blt_estimate_build(BLT_ID_ESTIMATE, call);
    EXPECT_EQ(a.kind, a_estimate_answer::NULL_CONSTANT);
    EXPECT_EQ(err_current_index(), BLT_ERR_BAD_OPERATOR);
    EXPECT_STREQ(req_error_param(&req.error, 0), "between");
    err_clear();
    // A NULL operator: -156 with "NULL".
    call.op = &v.null;
    a = blt_estimate_build(BLT_ID_ESTIMATE, call);
    EXPECT_EQ(a.kind, a_estimate_answer::NULL_CONSTANT);
    EXPECT_EQ(err_current_index(), BLT_ERR_BAD_OPERATOR);
    EXPECT_STREQ(req_error_param(&req.error, 0), "NULL");
    err_clear();
    // A value or an operator that does not fold: -1090 naming the built-in
    // and the argument.
    call.op = nullptr;
    call.value_folded = false;
    a = blt_estimate_build(BLT_ID_INDEX_ESTIMATE, call);
    EXPECT_EQ(a.kind, a_estimate_answer::NONE);
    EXPECT_EQ(err_current_index(), BLT_ERR_NOT_CONSTANT);
    EXPECT_STREQ(req_error_param(&req.error, 0), "index_estimate");
    EXPECT_STREQ(req_error_param(&req.error, 1), "2");
    EXPECT_STREQ(req_error_param(&req.error, 2), "UNKNOWN");
    err_clear();
    call.value_folded = true;
    call.op = v.op_text("=");
    call.op_folded = false;
    blt_estimate_build(BLT_ID_ESTIMATE_SOURCE, call);
    EXPECT_EQ(err_current_index(), BLT_ERR_NOT_CONSTANT);
    EXPECT_STREQ(req_error_param(&req.error, 0), "estimate_source");
    EXPECT_STREQ(req_error_param(&req.error, 1), "3");
    err_clear();
    // No column reference, or a fourth argument: nothing is built.
    call.op_folded = true;
    call.arguments = 4;
    EXPECT_EQ(blt_estimate_build(BLT_ID_ESTIMATE, call).kind, a_estimate_answer::NONE);
    call.arguments = 2;
    call.column = nullptr;
    EXPECT_EQ(blt_estimate_build(BLT_ID_ESTIMATE, call).kind, a_estimate_answer::NONE);
    EXPECT_FALSE(err_pending());
    blt_set_estimate_service(before);
}

TEST(EstimateBuiltins, TheServersEstimatorOverColumns) {
    HistRandom rnd(8);
    BrenloFreqTable freq(nullptr, &rnd);
    StatsEstimateService service(&freq);
    IEstimateService *before = blt_estimate_service();
    blt_set_estimate_service(&service);
    a_request req;
    RequestScope scope(&req);
    // No statistics on 10 rows: "Guess (bounded)", 10 per cent.
    TestTable small;
    small.rows = 10;
    Col plain(&small, 0);
    plain.without_histogram();
    Values2 v;
    a_estimate_call call;
    call.column = StatsEstimateService::handle(&plain);
    call.arguments = 2;
    call.value = &v.number;
    a_estimate_answer a = blt_estimate_build(BLT_ID_ESTIMATE_SOURCE, call);
    ASSERT_EQ(a.kind, a_estimate_answer::TEXT);
    EXPECT_STREQ(a.text, "Guess (bounded)");
    a = blt_estimate_build(BLT_ID_ESTIMATE, call);
    EXPECT_FLOAT_EQ(a.percent, 10.0f);
    EXPECT_EQ(blt_estimate_build(BLT_ID_INDEX_ESTIMATE, call).kind, a_estimate_answer::NULL_CONSTANT);
    // An index leading with the column: "Index".
    TestTable indexed;
    indexed.rows = 200;
    Positions keys;
    for (int i = 0; i < 200; ++i) keys.keys.push_back(double(i / 4));
    keys.table_rows = 200;
    a_est_index ix;
    ix.key_columns = {0};
    ix.positions = &keys;
    indexed.indexes = {ix};
    Col by_index(&indexed, 0);
    by_index.nullable = false;
    by_index.without_histogram();
    call.column = StatsEstimateService::handle(&by_index);
    a = blt_estimate_build(BLT_ID_ESTIMATE_SOURCE, call);
    EXPECT_STREQ(a.text, "Index");
    a = blt_estimate_build(BLT_ID_INDEX_ESTIMATE, call);
    ASSERT_EQ(a.kind, a_estimate_answer::PERCENT);
    EXPECT_FLOAT_EQ(a.percent, 2.0f);  // 4 of 200 keys are 5
    // Generated columns with statistics: percentages against python3's
    // exact counts, within the histogram's error (0.08 of the rows for a
    // comparison, 0.02 for an equality).
    std::mt19937 g(99);
    std::uniform_int_distribution<int> u(0, 499);
    std::vector<std::string> lines;
    for (int set = 0; set < 2; ++set) {
        TestTable t;
        t.rows = 5000;
        Col c(&t, 0);
        Values values;
        std::string data;
        for (int i = 0; i < 5000; ++i) {
            const int x = set == 0 ? u(g) : int(500 * pow(u(g) / 500.0, 2));
            values.push_back(double(x));
            data += (data.empty() ? "" : ",") + std::to_string(x);
        }
        c.with_histogram(values);
        call.column = StatsEstimateService::handle(&c);
        for (int x : {10, 120, 250, 333, 480}) {
            for (const char *op : {"<", "<=", ">", ">=", "="}) {
                a_value val;
                val_init(val);
                val_set_int64(val, 5, x, nullptr);
                call.value = &val;
                call.op = v.op_text(op);
                a = blt_estimate_build(BLT_ID_ESTIMATE, call);
                ASSERT_EQ(a.kind, a_estimate_answer::PERCENT);
                a_estimate_answer s = blt_estimate_build(BLT_ID_ESTIMATE_SOURCE, call);
                EXPECT_STREQ(s.text, "Statistics") << op << " " << x;
                char line[64];
                snprintf(line, sizeof line, " %s %d %.9g", op, x, a.percent);
                lines.push_back(data + line);
                val_release(val);
            }
        }
    }
    expect_oracle_agrees(R"PY(
import sys
out = open(sys.argv[2], 'w')
ops = {'<': lambda a, b: a < b, '<=': lambda a, b: a <= b, '>': lambda a, b: a > b,
       '>=': lambda a, b: a >= b, '=': lambda a, b: a == b}
for line in open(sys.argv[1]):
    data, op, x, pct = line.split()
    values = [int(s) for s in data.split(',')]
    exact = sum(1 for v in values if ops[op](v, int(x))) / len(values)
    bound = 0.02 if op == '=' else 0.08
    got = float(pct) / 100
    out.write('ok\n' if abs(got - exact) <= bound else 'exact %.4f, estimate %.4f\n' % (exact, got))
)PY",
                         lines);
    blt_set_estimate_service(before);
}
