// The order-preserving hashes built from SQL through their factory and
// through the build operations: the (value, flag) parity refused with
// -154, flags cast to int, calls of more than four arguments, the order of
// the hashes of random integer tuples as the tuples order (descending flags
// reversing a column), and the trailer byte of the build operations' row;
// sortkey and compare called from SQL (their domain and answers).
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/op_hash_builtins.h"
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_compile.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/build_support.h"

namespace {

class OpHashBuild {
public:
    OpHashBuild() {
        blt_registry_start();
        dfm_installCompiler();
    }
    // The call built without folding, compiled and run: its bytes ("E<row>"
    // for an error); the node's argument classes through *classes.
    std::string Run(const std::string &sql, std::vector<int> *classes = nullptr) {
        Build b(&rq.conn);
        b.heap->noFolding = true;
        Parsed p(sql);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        if (err_pending() || n == nullptr) return Failure();
        if (classes != nullptr)
            for (uint32_t i = 0; i < n->ChildCount(); ++i) classes->push_back(n->Child(i)->domain.storage_class());
        return Value(b, n);
    }
    // A build operation over integer constants (none for NULL).
    std::string Operation(dfe_Base *(*op)(dfe_ExprBuilder *, const std::vector<dfe_Base *> &, bool),
                          const std::vector<int> &values, bool trailer, int null_value = -999) {
        Build b(&rq.conn);
        b.heap->noFolding = true;
        std::vector<dfe_Base *> args;
        for (int x : values) {
            a_value v;
            val_init(v);
            if (x == null_value) {
                args.push_back(b.builder.BuildTypedNull(5));
            } else {
                val_set_int32(v, 5, x);
                args.push_back(b.builder.BuildConstant(v));
            }
        }
        dfe_Base *n = op(&b.builder, args, trailer);
        if (err_pending() || n == nullptr) return Failure();
        return Value(b, n);
    }

private:
    std::string Value(Build &b, dfe_Base *n) {
        a_value v;
        val_init(v);
        const bool ok = n->IsConstant() ? n->GetConstantValue(v) : dfm_evaluateNow(v, n, &b.manager, nullptr, nullptr);
        std::string t;
        if (err_pending() || !ok) {
            t = Failure();
        } else if (v.null) {
            t = "NULL";
        } else if (a_string *s = val_string(v)) {
            t.assign(s->length, '\0');
            dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&t[0]), s->length);
        } else {
            // An unsigned bigint as 16 hexadecimal digits, so text order is
            // number order.
            char hex[17];
            snprintf(hex, sizeof hex, "%08x%08x", unsigned(v.word1), unsigned(v.word0));
            t = hex;
        }
        val_release(v);
        return t;
    }
    std::string Failure() {
        std::string t = "E" + std::to_string(rq.entry());
        rq.clear();
        return t;
    }
    OnRequest rq;
};

TEST(OpHashFactory, ParityCastsAndLongCalls) {
    OpHashBuild c;
    struct Bad {
        const char *sql;
    } bad[] = {{"ov_order_preserving_hash(1)"},
               {"ov_order_preserving_hash(1, 0, 2)"},
               {"ov_order_preserving_hash_big(1, 0, 2)"},
               {"ov_order_preserving_hash_prefix(8, 1)"},
               {"ov_order_preserving_hash_prefix(8, 1, 0, 2)"}};
    for (const Bad &k : bad) EXPECT_EQ(c.Run(k.sql), "E636") << k.sql;
    // Flags (and the prefix length) become ints; values keep their class.
    std::vector<int> classes;
    EXPECT_NE(c.Run("ov_order_preserving_hash('x', '1', 2.5, 0)", &classes).substr(0, 1), "E");
    EXPECT_EQ(classes, (std::vector<int>{12, 5, 9, 5}));
    classes.clear();
    EXPECT_NE(c.Run("ov_order_preserving_hash_prefix('6', 'x', '0')", &classes).substr(0, 1), "E");
    EXPECT_EQ(classes, (std::vector<int>{5, 12, 5}));
    // More than four arguments reach the callback whole: the third pair
    // decides.
    const std::string a = c.Run("ov_order_preserving_hash(1, 0, 2, 0, 3, 0)");
    const std::string b = c.Run("ov_order_preserving_hash(1, 0, 2, 0, 4, 0)");
    ASSERT_NE(a.substr(0, 1), "E");
    EXPECT_LT(a, b);
    EXPECT_EQ(c.Run("ov_order_preserving_hash_prefix(2, 1, 0, 2, 0, 3, 0)"), a.substr(0, 2));
    // A flag '1' given as text is descending as 1 is.
    EXPECT_EQ(c.Run("ov_order_preserving_hash(5, '1')"), c.Run("ov_order_preserving_hash(5, 1)"));
}

// Random tuples of three integers, with a random descending flag per
// column: the hashes sort bytewise as the tuples sort column by column.
TEST(OpHashFactory, RandomTuplesFromSqlSortAsTheTuples) {
    OpHashBuild c;
    std::mt19937 rng(118);
    for (int round = 0; round < 3; ++round) {
        bool desc[3];
        for (bool &d : desc) d = rng() % 2;
        struct Tuple {
            int v[3];
            std::string key;
        };
        std::vector<Tuple> tuples;
        for (int t = 0; t < 60; ++t) {
            Tuple x;
            std::string sql = "ov_order_preserving_hash(";
            for (int k = 0; k < 3; ++k) {
                x.v[k] = int(rng() % 7) - 3 + (k == 2 ? int(rng() % 100000) * 1000 : 0);
                sql += (k ? ", " : "") + std::to_string(x.v[k]) + ", " + (desc[k] ? "1" : "0");
            }
            x.key = c.Run(sql + ")");
            ASSERT_NE(x.key.substr(0, 1), "E") << sql;
            tuples.push_back(x);
        }
        for (const Tuple &x : tuples) {
            for (const Tuple &y : tuples) {
                int order = 0;
                for (int k = 0; k < 3 && order == 0; ++k) {
                    order = x.v[k] < y.v[k] ? -1 : x.v[k] > y.v[k] ? 1 : 0;
                    if (desc[k]) order = -order;
                }
                const int bytes = x.key < y.key ? -1 : x.key > y.key ? 1 : 0;
                ASSERT_EQ(bytes, order) << x.v[0] << "," << x.v[1] << "," << x.v[2] << " vs " << y.v[0] << ","
                                        << y.v[1] << "," << y.v[2];
            }
        }
    }
}

// The build operations: row 0 ends in the trailer byte (0 no NULL, 3 all
// NULL, 1 nothing encoded); row 1 has none and equals the SQL call.
TEST(OpHashFactory, BuildOperationsAndTheTrailer) {
    OpHashBuild c;
    const int N = -999;
    const std::string with = c.Operation(dfe_build_op_hash, {7, 0, 8, 1}, true);
    const std::string without = c.Operation(dfe_build_op_hash, {7, 0, 8, 1}, false);
    ASSERT_FALSE(with.empty());
    EXPECT_EQ(with.back(), '\0');
    EXPECT_EQ(with.substr(0, with.size() - 1), without);
    EXPECT_EQ(without, c.Run("ov_order_preserving_hash(CAST(7 AS INT), 0, CAST(8 AS INT), 1)"));
    const std::string all_null = c.Operation(dfe_build_op_hash, {N, 0, N, 0}, true);
    ASSERT_FALSE(all_null.empty());
    EXPECT_EQ(int(uint8_t(all_null.back())), 3);
    const std::string some_null = c.Operation(dfe_build_op_hash, {N, 0, 4, 0}, true);
    EXPECT_EQ(int(uint8_t(some_null.back())), 2);
    const std::string none = c.Operation(dfe_build_op_hash, {}, true);
    EXPECT_EQ(none, std::string(1, '\1'));
    EXPECT_EQ(c.Operation(dfe_build_op_hash_prefix, {3, 7, 0, 8, 1}, false), without.substr(0, 3));
    const std::string big = c.Operation(dfe_build_op_hash_big, {7, 0}, false);
    EXPECT_EQ(big, c.Run("ov_order_preserving_hash_big(CAST(7 AS INT), 0)"));
    EXPECT_LT(big, c.Operation(dfe_build_op_hash_big, {9, 0}, false));
}

}  // namespace

namespace {

// sortkey and compare called from SQL: sortkey's result is binary(1024),
// keys of equal texts under a caseless row are equal, compare answers by
// the keys; a collation no row names fails with -1090 (row 59).
TEST(SortKeyFromSql, DomainAndAnswers) {
    blt_registry_start();
    dfm_installCompiler();
    OnRequest rq;
    auto run = [&](const std::string &sql, a_dfe_domain *domain) {
        Build b(&rq.conn);
        b.heap->noFolding = true;
        Parsed p(sql);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        std::string t;
        if (n != nullptr && !err_pending()) {
            if (domain != nullptr) *domain = n->domain;
            a_value v;
            val_init(v);
            if (dfm_evaluateNow(v, n, &b.manager, nullptr, nullptr) && !err_pending()) {
                if (v.null) {
                    t = "NULL";
                } else if (a_string *s = val_string(v)) {
                    t.assign(s->length, '\0');
                    dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&t[0]), s->length);
                } else {
                    t = std::to_string(val_get_int64(v));
                }
            }
            val_release(v);
        }
        if (err_pending()) {
            t = "E" + std::to_string(rq.entry());
            rq.clear();
        }
        return t;
    };
    a_dfe_domain d;
    const std::string key = run("sortkey('abc', 'nocase')", &d);
    EXPECT_EQ(d.domain(), 21);
    EXPECT_EQ(int(d.length), 1024);
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(run("sortkey('ABC', 'nocase')", nullptr), key);
    EXPECT_NE(run("sortkey('ABC', 'dict')", nullptr), run("sortkey('abc', 'dict')", nullptr));
    EXPECT_EQ(run("sortkey('abc', 'binary')", nullptr), "abc");
    EXPECT_EQ(run("compare('a', 'B', 'nocase')", nullptr), "-1");
    EXPECT_EQ(run("compare('a', 'A', 52)", nullptr), "0");
    EXPECT_EQ(run("compare('ab', 'abc')", nullptr), "-1");
    EXPECT_EQ(run("sortkey('abc', 'no such collation')", nullptr), "E59");
}

}  // namespace
