// Folding through the builder against Python: random SQL expressions over
// int, bigint, double and numeric operands (each literal cast to its type,
// so every operand's type is the one written), with + - * /, unary minus and
// casts between the types, parsed and built. A numeric operation's
// operands are literals or casts, and its value is fitted to its type
// before it is compared. What folds is compared with
// the folding oracle (integers exactly, wrapping as two's complement with
// ansi_integer_overflow off and 632 with it on, decimals rounded half up to
// the precision and scale options, five pairs of them from narrower than
// the defaults to wider, 493 for a division by zero under
// divide_by_zero_error). A tree that does not fold (a division by zero with
// the option off stays in the plan) is compiled and run, and its NULL is
// compared the same way; nearly every tree folds.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_eval_kernels.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/ddl/options.h"
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_compile.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/compiled_run.h"
#include "tests/engine/build_kernels/fold_oracle.h"
#include "tests/support/python_oracle.h"

namespace {

enum Kind { K_INT, K_BIGINT, K_DOUBLE, K_NUMERIC };

struct Gen {
    std::mt19937 rng;
    int max_p = 30;  // the precision option: no numeric type is wider
    int pick(int n) { return int(rng() % uint32_t(n)); }

    // A literal of the kind: its SQL text (cast to the kind) and its tree.
    std::string literal(Kind k, std::string *tree) {
        switch (k) {
        case K_INT: {
            static const int64_t edges[] = {0, 1, -1, 2, 7, -7, 100, 46341, 65536, 2147483647, -2147483648ll};
            const int64_t x = pick(3) == 0 ? edges[pick(11)] : int64_t(rng() % 20001) - 10000;
            *tree = "i:" + std::to_string(x);
            return "CAST(" + std::to_string(x) + " AS int)";
        }
        case K_BIGINT: {
            static const int64_t edges[] = {INT64_MAX, INT64_MIN, 4294967296ll, -4294967296ll, 3037000500ll, 0};
            const int64_t x = pick(3) == 0 ? edges[pick(6)] : int64_t(rng() % 2000001) - 1000000;
            *tree = "b:" + std::to_string(x);
            // The smallest bigint's magnitude is no bigint: written as the
            // negation of a numeric literal.
            return "CAST(" + std::to_string(x) + " AS bigint)";
        }
        case K_DOUBLE: {
            static const double edges[] = {0.0, 1.0, 0.5, 1e308, -1e308, 2147483647.5, 9.2233720368547758e18, -3.75};
            const double d = pick(3) == 0 ? edges[pick(8)]
                                          : double(int64_t(rng() % 2000001) - 1000000) / double(1 + pick(1000));
            uint64_t bits;
            memcpy(&bits, &d, 8);
            char t[40];
            snprintf(t, sizeof t, "d:%016llx", (unsigned long long)bits);
            *tree = t;
            char text[40];
            snprintf(text, sizeof text, "%.17g", d);
            return std::string("CAST('") + text + "' AS double)";
        }
        case K_NUMERIC: {
            const int int_digits = pick(9), scale = pick(7);
            std::string s = pick(2) ? "-" : "";
            s += int_digits == 0 ? "0" : std::to_string(1 + pick(9));
            for (int i = 1; i < int_digits; i++) s += char('0' + pick(10));
            if (scale > 0) {
                s += ".";
                for (int i = 0; i < scale; i++) s += char('0' + pick(10));
            }
            int p = int_digits + scale;
            if (p == 0) p = 1;
            *tree = "n:" + s;
            return "CAST(" + s + " AS numeric(" + std::to_string(p) + "," + std::to_string(scale) + "))";
        }
        }
        return "";
    }

    // A cast to the kind. Numerics are cast from their own literals (to
    // any precision and scale: rounded half away from zero, 632 when too
    // large) or from integer expressions into a precision that holds
    // every integer of the source; integers from numeric literals.
    std::string cast_to(Kind to, std::string *tree, int depth) {
        static const Kind sources[4][3] = {{K_BIGINT, K_DOUBLE, K_NUMERIC},
                                           {K_INT, K_DOUBLE, K_NUMERIC},
                                           {K_INT, K_INT, K_INT},
                                           {K_INT, K_BIGINT, K_NUMERIC}};
        const Kind from = sources[to][pick(3)];
        std::string inner_tree;
        const std::string inner = from == K_NUMERIC ? literal(K_NUMERIC, &inner_tree) : expr(from, &inner_tree, depth - 1);
        int p = 0, s = 0;
        std::string type = to == K_INT ? "int" : to == K_BIGINT ? "bigint" : "double";
        if (to == K_NUMERIC) {
            if (from == K_NUMERIC) {
                p = 1 + pick(max_p);
                s = pick(p + 1);
            } else {
                const int digits = from == K_INT ? 10 : 19;
                s = pick(std::min(7, max_p - digits + 1));
                p = digits + s + pick(max_p - s - digits + 1);
            }
            type = "numeric(" + std::to_string(p) + "," + std::to_string(s) + ")";
        }
        char head[64];
        snprintf(head, sizeof head, "(cast:%c:1:%d:%d ", "ibdn"[to], p, s);
        *tree = head + inner_tree + ")";
        return "CAST(" + inner + " AS " + type + ")";
    }

    // A numeric operand: a literal or a cast, never an operation (an
    // operation's value keeps the digits its kernel computed, beyond the
    // node's scale; only the outermost one is fitted to its type).
    std::string numeric_operand(std::string *tree, int depth) {
        return pick(3) == 0 ? cast_to(K_NUMERIC, tree, depth) : literal(K_NUMERIC, tree);
    }

    std::string expr(Kind k, std::string *tree, int depth) {
        const int choice = depth <= 0 ? 0 : pick(10);
        if (choice <= 1) return literal(k, tree);
        if (choice == 2) return cast_to(k, tree, depth);
        std::string ta, tb;
        if (choice == 3) {
            const std::string a = k == K_NUMERIC ? numeric_operand(&ta, depth - 1) : expr(k, &ta, depth - 1);
            *tree = "(neg " + ta + ")";
            return "-(" + a + ")";
        }
        static const char *names[] = {"add", "sub", "mul", "div"};
        static const char ops[] = {'+', '-', '*', '/'};
        const int op = pick(4);
        const std::string a = k == K_NUMERIC ? numeric_operand(&ta, depth - 1) : expr(k, &ta, depth - 1);
        const std::string b = k == K_NUMERIC ? numeric_operand(&tb, depth - 1) : expr(k, &tb, depth - 1);
        *tree = std::string("(") + names[op] + " " + ta + " " + tb + ")";
        return "(" + a + " " + ops[op] + " " + b + ")";
    }
};

std::string answer_of(Kind k, const a_value &v) {
    if (v.null) return "NULL";
    switch (k) {
    case K_INT: return "i:" + std::to_string(int32_t(uint32_t(v.word0)));
    case K_BIGINT: return "b:" + std::to_string(int64_t((uint64_t(v.word1) << 32) | uint32_t(v.word0)));
    case K_DOUBLE: {
        char t[40];
        snprintf(t, sizeof t, "d:%08x%08x", unsigned(v.word1), unsigned(uint32_t(v.word0)));
        return t;
    }
    case K_NUMERIC: {
        char out[300];
        const uint8_t *d = reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload;
        return dec_to_text(d, out, 290) > 0 ? "n:" + std::string(out) : std::string("?");
    }
    }
    return "?";
}

// A numeric value fitted to its node's precision and scale (the decimal
// kernel, rounding half away from zero, 632 when too large), as a value
// of that type is presented.
std::string fitted_answer(OnRequest &rq, dfe_Base *node, const a_value &v, const void *anchor,
                          const a_option_snapshot *options) {
    if (v.null) return "NULL";
    a_value f;
    val_init(f);
    int result_null = 0;
    dfe_eval_context ctx;
    dfe_eval_context_init(&ctx, nullptr, anchor, options, &result_null);
    dfe_kernel_run(84, &v, &ctx, uint32_t(node->domain.length) | DFE_CONV_RAISE, nullptr, 9, node->domain.length, f);
    std::string t;
    if (err_pending()) {
        t = "E" + std::to_string(rq.entry());
        rq.clear();
    } else {
        t = answer_of(K_NUMERIC, f);
    }
    val_release(f);
    return t;
}

TEST(BuilderFolding, RandomExpressionsAgreeWithPython) {
    OnRequest rq;
    blt_registry_start();
    dfm_installCompiler();
    std::mt19937 seed_rng(20261218);
    std::vector<std::string> lines;
    int folded = 0, errors = 0, nulls = 0;
    const int kTrees = 1500;
    // The precision and scale options a numeric result is clamped to: the
    // defaults, narrower ones (a sum or product of two literals passes
    // them) and wider ones.
    static const int kPrecisionScale[][2] = {{30, 6}, {24, 4}, {20, 2}, {38, 10}, {26, 0}};
    for (int i = 0; i < kTrees; i++) {
        const bool ansi = (i & 1) != 0, dz = (i & 2) != 0;
        const int *ps = kPrecisionScale[(i >> 2) % 5];
        opt_set(&rq.conn.options, 2 * optsnap_option_row(OPTSNAP_ANSI_INTEGER_OVERFLOW), ansi ? 1 : 0);
        opt_set(&rq.conn.options, 2 * optsnap_option_row(OPTSNAP_DIVIDE_BY_ZERO_ERROR), dz ? 1 : 0);
        opt_set(&rq.conn.options, 2 * optsnap_option_row(OPTSNAP_PRECISION), uint32_t(ps[0]));
        opt_set(&rq.conn.options, 2 * optsnap_option_row(OPTSNAP_SCALE), uint32_t(ps[1]));
        Gen g{std::mt19937(seed_rng())};
        g.max_p = ps[0];
        const Kind k = Kind(g.pick(4));
        std::string tree;
        const std::string sql = g.expr(k, &tree, 1 + g.pick(4));
        std::string ours;
        {
            Build b(&rq.conn);
            Parsed p(sql);
            dfe_Base *n = b.builder.BuildExpr(p.node());
            a_value v;
            val_init(v);
            if (err_pending()) {
                ours = "E" + std::to_string(rq.entry());
                rq.clear();
            } else if (n->IsConstant()) {
                folded++;
                n->GetConstantValue(v);
                ours = k == K_NUMERIC ? fitted_answer(rq, n, v, b.heap, dfe_heap_options(b.heap)) : answer_of(k, v);
            } else {
                // Built again unfolded and run: what stayed in the plan.
                Build r(&rq.conn);
                r.heap->noFolding = true;
                dfe_Base *m = r.builder.BuildExpr(p.node());
                const bool ok = !err_pending() && compiled_value(v, m, &r.manager);
                if (err_pending()) {
                    ours = "E" + std::to_string(rq.entry());
                    rq.clear();
                } else {
                    ours = !ok ? "none" : k == K_NUMERIC ? fitted_answer(rq, m, v, r.heap, dfe_heap_options(r.heap))
                                                         : answer_of(k, v);
                }
            }
            val_release(v);
        }
        errors += ours[0] == 'E';
        nulls += ours == "NULL";
        lines.push_back(std::to_string(ansi) + "," + std::to_string(dz) + "," + std::to_string(ps[0]) + "," +
                        std::to_string(ps[1]) + " | " + tree + " | " + ours);
        if (getenv("ORV_FOLD_SAMPLE") != nullptr && i < 40) printf("%s\n  %s\n", sql.c_str(), lines.back().c_str());
    }
    // The sample reaches errors and NULLs as well as values, and the
    // builder folds nearly all of it.
    EXPECT_GT(errors, 30);
    EXPECT_GT(nulls, 10);
    EXPECT_GT(folded, kTrees * 8 / 10);
    expect_oracle_agrees(kFoldOracle, lines);
}

}  // namespace
