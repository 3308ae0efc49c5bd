// Expressions of each kind the code generator compiles (arithmetic in the
// widths and signednesses SQL gives them, negation, casts, GREATER and
// LESSER, IF, pass-through nodes, comparisons, BETWEEN, IS NULL, NOT, AND,
// OR; LIKE with and without ESCAPE, procedure variables and row-variable
// columns), made by the expression builder over the columns of an input
// row: each compiles to its golden listing, and on random rows (NULLs
// included) gives the value a small python3 evaluator of the same tree
// computes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/dfe_scope.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_cond.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_structural.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/parser/parse_nodes.h"
#include "engine/procs/proc_variables.h"
#include "engine/request/request_error.h"
#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"
#include "utils/streams/ut_stream.h"

namespace {

// The listing with pointers blanked (they differ from run to run).
std::string listing(dfm_ByteMachine *m) {
    static char area[1 << 16];
    UTBufOStream out(area, sizeof area);
    dfm_CodeCursor c;
    c.Start(m->code);
    for (;;) {
        while (c.cur->instr.opcode == DFM_OP_pagepad) c.NextSlot();
        const uint16_t op = c.cur->instr.opcode;
        dfm_ByteMachine::dumpInstruction(&c, &out);
        if (op == DFM_OP_end) break;
        c.NextSlot();
    }
    return std::regex_replace(std::string(area, out.Length()), std::regex("0x[0-9a-fA-F]{8}"), "P");
}

// a int NOT NULL, b int NULL, d double NULL, e bigint NULL.
struct Fixture {
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    dfe_Base *a = nullptr, *bb = nullptr, *d = nullptr, *e = nullptr;

    Fixture() {
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, 4);
        a = scope_test::column(b.heap, 0);
        bb = scope_test::column(b.heap, 1);
        bb->flags |= DFE_FLAG_NULLABLE;
        d = scope_test::column(b.heap, 2);
        dfe_domain_init(&d->domain, 12, 0, 0, 0);
        d->flags |= DFE_FLAG_NULLABLE;
        e = scope_test::column(b.heap, 3);
        dfe_domain_init(&e->domain, 7, 0, 0, 0);
        e->flags |= DFE_FLAG_NULLABLE;
        a_dfe_row *cols = scope_test::row_of(b.heap, {a, bb, d, e});
        scope->BindToRow(input, cols, false);
        a_dfe_row::destroy(cols);
    }
    ~Fixture() { delete input; }

    dfe_Base *Int(int32_t x) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        return b.builder.BuildConstant(v);
    }
    dfe_Base *Nop(dfe_Base *child) {
        dfe_Base *n = dfe_BuiltinNop::Wrap(b.heap, child);
        b.heap->Adopt(n);
        return n;
    }
    dfe_Base *GreaterLesser(dfe_Base *l, dfe_Base *r, uint8_t mask) {
        auto *g = scope_test::fresh<dfe_GreaterLesser>(b.heap);
        g->children = a_dfe_row::create(g, 2);
        g->children->set_node(0, l);
        g->children->set_node(1, r);
        g->childCount = 2;
        g->cmpCode = mask;
        g->opcode = 217;
        if (l->IsNullable() || r->IsNullable()) g->flags |= DFE_FLAG_NULLABLE;
        b.heap->Adopt(g);
        return g;
    }
    dfe_Base *Cast(dfe_Base *x, int domain) {
        a_dfe_domain to;
        dfe_domain_init(&to, domain, 0, 0, 0);
        return b.builder.BuildTableCast(x, to, nullptr, 2);
    }
    dfe_Base *And(dfe_Base *l, dfe_Base *r) { return b.builder.BuildAnd(scope_test::row_of(b.heap, {l, r})); }
    dfe_Base *Or(dfe_Base *l, dfe_Base *r) { return b.builder.BuildOr(scope_test::row_of(b.heap, {l, r})); }

    // One row: b and d NULL when null_b / null_d.
    void Set(int32_t av, int32_t bv, bool null_b, double dv, bool null_d, int64_t ev, bool null_e) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, av);
        input->SetValue(0, v);
        if (null_b) {
            input->SetNullTyped(1, 5);
        } else {
            val_set_int32(v, 5, bv);
            input->SetValue(1, v);
        }
        if (null_d) {
            input->SetNullTyped(2, 12);
        } else {
            uint64_t bits;
            memcpy(&bits, &dv, 8);
            val_set_data(v, uintptr_t(uint32_t(bits)), uint32_t(bits >> 32), 12, false);
            input->SetValue(2, v);
        }
        if (null_e) {
            input->SetNullTyped(3, 7);
        } else {
            val_init(v);
            val_set_int64(v, 7, ev, b.heap);
            input->SetValue(3, v);
        }
    }
};

// The text of a result value of the expression's class.
std::string text_of(const a_value &v, int domain) {
    if (v.null) return "None";
    char buf[64];
    if (domain == 12) {
        const uint64_t bits = uint64_t(v.word1) << 32 | uint32_t(v.word0);
        double x;
        memcpy(&x, &bits, 8);
        snprintf(buf, sizeof buf, "%.17g", x);
        return buf;
    }
    if (domain == 7) return std::to_string(int64_t(uint64_t(v.word1) << 32 | uint32_t(v.word0)));
    return std::to_string(int32_t(v.word0));
}

const char *const kEvaluator = R"PY(
import sys
# SQL's NULL is None; truth values are True, False and None (UNKNOWN).
def add(x, y): return None if x is None or y is None else x + y
def sub(x, y): return None if x is None or y is None else x - y
def mul(x, y): return None if x is None or y is None else x * y
def neg(x): return None if x is None else -x
def fdiv(x, y): return None if x is None or y is None else x / y
def dbl(x): return None if x is None else float(x)
def toint(x): return None if x is None else int(x)
def great(x, y): return None if x is None or y is None else max(x, y)
def less(x, y): return None if x is None or y is None else min(x, y)
def cmp(x, op, y):
    if x is None or y is None: return None
    return {'<': x < y, '<=': x <= y, '=': x == y, '<>': x != y, '>': x > y, '>=': x >= y}[op]
def between(x, lo, hi): return and_(cmp(x, '>=', lo), cmp(x, '<=', hi))
def isnull(x): return x is None
def not_(p): return None if p is None else not p
def and_(p, q):
    if p is False or q is False: return False
    if p is None or q is None: return None
    return True
def or_(p, q):
    if p is True or q is True: return True
    if p is None or q is None: return None
    return False
# IF: an UNKNOWN condition gives NULL (CASE takes the ELSE).
def iff(c, t, e): return None if c is None else t if c else e
def show(x):
    if x is None: return 'None'
    if isinstance(x, bool): return '1' if x else '0'
    if isinstance(x, float): return format(x, '.17g')
    return str(x)
lines = open(sys.argv[1]).read().splitlines()
out = open(sys.argv[2], 'w')
for line in lines:
    expr, row, got = line.split('|')
    a, b, d, e = eval(row)
    want = eval(expr)
    out.write('ok\n' if show(want) == got else 'want %s got %s for %s at %s\n' % (show(want), got, expr, row))
)PY";

struct Kind {
    const char *name;
    dfe_Base *tree;
    std::string python;
    bool predicate;
    int domain;  // of a value's result
    std::string golden;
};

TEST(ExpressionKinds, GoldenListingsAndPythonAgreeOnRandomRows) {
    Fixture f;
    auto &B = f.b.builder;
    auto cmp = [&B](dfe_Base *l, dfe_Base *r, uint8_t op) { return B.BuildCompare(l, r, op); };
    const std::vector<Kind> kinds = {
        {"int plus nullable int", B.BuildAdd(f.a, f.bb), "add(a, b)", false, 5,
         "\n[0000:0000] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0086 0000: null_pop, 1"
         "\n[0000:0005] 0009 0000: cadd_int32"
         "\n[0000:0006] 008c 8005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0008] 004d 0000: unset_null"
         "\n[0000:0009] 0116 0000: end"},
        {"product and difference", B.BuildSubtract(B.BuildMultiply(f.a, f.Int(3)), f.bb), "sub(mul(a, 3), b)", false,
         5,
         "\n[0000:0000] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0095 0000: push_32, 3"
         "\n[0000:0003] 0019 0000: cmul_int32"
         "\n[0000:0004] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0006] 0086 0000: null_pop, 1"
         "\n[0000:0007] 0011 0000: csub_int32"
         "\n[0000:0008] 008c 8005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:000a] 004d 0000: unset_null"
         "\n[0000:000b] 0116 0000: end"},
        {"negation", B.BuildNegate(f.a), "neg(a)", false, 5,
         "\n[0000:0000] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0026 0000: cneg_int32"
         "\n[0000:0003] 008c 0005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0005] 0116 0000: end"},
        {"bigint arithmetic", B.BuildSubtract(f.e, f.Int(5)), "sub(e, 5)", false, 7,
         "\n[0000:0000] 0089 8007: mem_read_V8, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0096 0000: push_64, 5"
         "\n[0000:0004] 0086 0000: null_pop, 1"
         "\n[0000:0005] 000c 0001: sub_int64"
         "\n[0000:0006] 008d 8007: mem_write_V8, ef:0000, ep:P ec[val-P]"
         "\n[0000:0008] 004d 0000: unset_null"
         "\n[0000:0009] 0116 0000: end"},
        {"cast to double", f.Cast(f.a, 12), "dbl(a)", false, 12,
         "\n[0000:0000] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0039 0000: int32_to_d, 196608"
         "\n[0000:0003] 008d 000c: mem_write_V8, ef:0000, ep:P ec[val-P]"
         "\n[0000:0005] 0116 0000: end"},
        {"cast to int", f.Cast(f.d, 5), "toint(d)", false, 5,
         "\n[0000:0000] 0089 800c: mem_read_V8, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0086 0000: null_pop, 0"
         "\n[0000:0003] 0035 0000: d_to_int32, 196608"
         "\n[0000:0004] 008c 8005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0006] 004d 0000: unset_null"
         "\n[0000:0007] 0116 0000: end"},
        {"double arithmetic", B.BuildMultiply(f.Cast(f.a, 12), f.d), "mul(dbl(a), d)", false, 12,
         "\n[0000:0000] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0039 0000: int32_to_d, 196608"
         "\n[0000:0003] 0089 800c: mem_read_V8, ef:0000, ep:P ec[val-P]"
         "\n[0000:0005] 0086 0000: null_pop, 1"
         "\n[0000:0006] 0017 0000: mul_d"
         "\n[0000:0007] 008d 800c: mem_write_V8, ef:0000, ep:P ec[val-P]"
         "\n[0000:0009] 004d 0000: unset_null"
         "\n[0000:000a] 0116 0000: end"},
        {"double division", B.BuildDivide(f.d, f.Cast(f.bb, 12)), "fdiv(d, dbl(b))", false, 12,
         "\n[0000:0000] 0089 800c: mem_read_V8, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0086 0000: null_pop, 0"
         "\n[0000:0005] 0039 0000: int32_to_d, 196608"
         "\n[0000:0006] 0086 0000: null_pop, 1"
         "\n[0000:0007] 001f 0000: div_d"
         "\n[0000:0008] 008d 800c: mem_write_V8, ef:0000, ep:P ec[val-P]"
         "\n[0000:000a] 004d 0000: unset_null"
         "\n[0000:000b] 0116 0000: end"},
        {"GREATER", f.GreaterLesser(f.a, f.bb, 1), "great(a, b)", false, 5,
         "\n[0000:0000] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 00a0 0000: dup2_fix"
         "\n[0000:0005] 00d3 0000: pred_cmp_val, 65541"
         "\n[0000:0006] 00a6 0000: pick_fix"
         "\n[0000:0007] 008c 8005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0009] 004d 0000: unset_null"
         "\n[0000:000a] 0116 0000: end"},
        {"LESSER of a pass-through", f.GreaterLesser(f.Nop(f.a), f.Int(5), 4), "less(a, 5)", false, 5,
         "\n[0000:0000] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0095 0000: push_32, 5"
         "\n[0000:0003] 00a0 0000: dup2_fix"
         "\n[0000:0004] 00d3 0000: pred_cmp_val, 262149"
         "\n[0000:0005] 00a6 0000: pick_fix"
         "\n[0000:0006] 008c 0005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0008] 0116 0000: end"},
        {"IF", B.BuildIf(cmp(f.a, f.bb, DFE_CMP_GT), f.a, f.Int(-1)), "iff(cmp(a, '>', b), a, -1)", false, 5,
         "\n[0000:0000] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0086 0000: null_pop, 2"
         "\n[0000:0005] 00ab 0000: pred_lt_Int32"
         "\n[0000:0006] 004d 0000: unset_null"
         "\n[0000:0007] 0101 0000: br_if_unknown, [0000:000d]"
         "\n[0000:0008] 00fe 0000: br_if_false, [0000:000b]"
         "\n[0000:0009] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:000b] 0112 0000: jmp, [0000:0010]"
         "\n[0000:000c] 0095 0000: push_32, 4294967295"
         "\n[0000:000d] 0112 0000: jmp, [0000:0010]"
         "\n[0000:000e] 0096 0000: push_64, 0"
         "\n[0000:0010] 004e 0000: set_null"
         "\n[0000:0011] 008c 8005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0013] 004d 0000: unset_null"
         "\n[0000:0014] 0116 0000: end"},
        {"comparison", cmp(f.a, f.bb, DFE_CMP_LE), "cmp(a, '<=', b)", true, 0,
         "\n[0000:0000] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0086 0000: null_pop, 2"
         "\n[0000:0005] 00ae 0000: pred_gte_Int32"
         "\n[0000:0006] 004d 0000: unset_null"
         "\n[0000:0007] 0104 0000: rj_if_not_true"
         "\n[0000:0008] 0107 0000: note_post_passed"
         "\n[0000:0009] 0116 0000: end"},
        {"BETWEEN", B.BuildBetween(f.a, f.bb, f.Int(5), false, false), "between(a, b, 5)", true, 0,
         "\n[0000:0000] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0086 0000: null_pop, 2"
         "\n[0000:0005] 00ae 0000: pred_gte_Int32"
         "\n[0000:0006] 004d 0000: unset_null"
         "\n[0000:0007] 00f7 0000: pred_store_result"
         "\n[0000:0008] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:000a] 0095 0000: push_32, 5"
         "\n[0000:000b] 00ad 0000: pred_lte_Int32"
         "\n[0000:000c] 00f8 0000: pred_and"
         "\n[0000:000d] 0104 0000: rj_if_not_true"
         "\n[0000:000e] 0107 0000: note_post_passed"
         "\n[0000:000f] 0116 0000: end"},
        {"IS NULL", B.BuildIsNull(f.bb, nullptr), "isnull(b)", true, 0,
         "\n[0000:0000] 00f6 0000: pred_null_opt, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0107 0000: note_post_passed"
         "\n[0000:0003] 0116 0000: end"},
        {"NOT", B.BuildNot(cmp(f.a, f.bb, DFE_CMP_EQ)), "not_(cmp(a, '=', b))", true, 0,
         "\n[0000:0000] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0086 0000: null_pop, 2"
         "\n[0000:0005] 00a9 0000: pred_eq_Int32"
         "\n[0000:0006] 004d 0000: unset_null"
         "\n[0000:0007] 0105 0000: rj_if_not_false"
         "\n[0000:0008] 0107 0000: note_post_passed"
         "\n[0000:0009] 0116 0000: end"},
        {"AND", f.And(cmp(f.a, f.Int(0), DFE_CMP_GT), cmp(f.bb, f.Int(3), DFE_CMP_LT)),
         "and_(cmp(a, '>', 0), cmp(b, '<', 3))", true, 0,
         "\n[0000:0000] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0095 0000: push_32, 0"
         "\n[0000:0003] 00ac 0000: pred_gt_Int32"
         "\n[0000:0004] 0103 0000: rj_if_false"
         "\n[0000:0005] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0007] 0095 0000: push_32, 3"
         "\n[0000:0008] 0086 0000: null_pop, 2"
         "\n[0000:0009] 00ab 0000: pred_lt_Int32"
         "\n[0000:000a] 004d 0000: unset_null"
         "\n[0000:000b] 0104 0000: rj_if_not_true"
         "\n[0000:000c] 0107 0000: note_post_passed"
         "\n[0000:000d] 0116 0000: end"},
        {"OR", f.Or(cmp(f.a, f.Int(0), DFE_CMP_LT), B.BuildIsNull(f.bb, nullptr)), "or_(cmp(a, '<', 0), isnull(b))",
         true, 0,
         "\n[0000:0000] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0095 0000: push_32, 0"
         "\n[0000:0003] 00ab 0000: pred_lt_Int32"
         "\n[0000:0004] 00fd 0000: br_if_true, [0000:000b]"
         "\n[0000:0005] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0007] 00f5 0000: pred_null"
         "\n[0000:0008] 00a3 0000: drop_fix"
         "\n[0000:0009] 004d 0000: unset_null"
         "\n[0000:000a] 00fd 0000: br_if_true, [0000:000b]"
         "\n[0000:000b] 0118 0000: reject"
         "\n[0000:000c] 0107 0000: note_post_passed"
         "\n[0000:000d] 0116 0000: end"},
        {"double comparison", cmp(f.d, f.Cast(f.a, 12), DFE_CMP_GE), "cmp(d, '>=', dbl(a))", true, 0,
         "\n[0000:0000] 0089 800c: mem_read_V8, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0039 0000: int32_to_d, 196608"
         "\n[0000:0005] 0086 0000: null_pop, 2"
         "\n[0000:0006] 00d1 0000: pred_gte_Double"
         "\n[0000:0007] 004d 0000: unset_null"
         "\n[0000:0008] 0104 0000: rj_if_not_true"
         "\n[0000:0009] 0107 0000: note_post_passed"
         "\n[0000:000a] 0116 0000: end"},
    };
    std::mt19937 rng(79);
    std::vector<std::string> lines;
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_NE(k.tree, nullptr);
        a_dfe_row *roots = scope_test::row_of(f.b.heap, {k.tree});
        // A scope of its own under the input's: no output bound by an
        // earlier machine of the table is seen.
        dfe_LocationScope *scope = f.context.NewScope(f.scope);
        dfm_ByteMachine *m = nullptr;
        dfm_Emitter *em = nullptr;
        if (k.predicate) {
            m = dfm_createMachine(&f.context, scope, nullptr, nullptr, &em);
            em->Begin(-1);
            bool ok = dfm_compileTail(&f.context, m, em, nullptr, 0) &&
                      dfm_compilePredicates(&f.context, m, em, roots, 0);
            if (ok) ok = m->FinishCompile();
            dfm_discardEmitter(em);
            if (!ok) {
                delete m;
                m = nullptr;
            }
        } else {
            m = f.context.CompileExprs(scope, roots);
        }
        ASSERT_NE(m, nullptr) << f.rq.entry();
        EXPECT_EQ(listing(m), k.golden);
        for (int r = 0; r < 60; ++r) {
            const int32_t av = int32_t(rng() % 21) - 10;
            int32_t bv = int32_t(rng() % 19) - 9;
            if (bv == 0) bv = 7;
            const bool nb = rng() % 4 == 0, nd = rng() % 4 == 0, ne = rng() % 4 == 0;
            const double dv = double(int32_t(rng() % 2001) - 1000) / 8.0;
            const int64_t ev = int64_t(rng() % 2000001) * 3000000 - 3000000000000LL;
            f.Set(av, bv, nb, dv, nd, ev, ne);
            const bool accepted = m->Evaluate(nullptr);
            ASSERT_FALSE(err_pending()) << f.rq.entry() << " " << (req_error_param(&f.rq.req.error, 0) ? req_error_param(&f.rq.req.error, 0) : "");
            char dtext[40];
            snprintf(dtext, sizeof dtext, "%.17g", dv);
            const std::string row = "(" + std::to_string(av) + ", " + (nb ? "None" : std::to_string(bv)) + ", " +
                                    (nd ? std::string("None") : std::string(dtext)) + ", " +
                                    (ne ? std::string("None") : std::to_string(ev)) + ")";
            std::string got;
            if (k.predicate) {
                // The machine accepts a row exactly when the predicate is
                // TRUE: the evaluator's FALSE and UNKNOWN both reject.
                got = accepted ? "1" : "0";
                lines.push_back("(lambda p: p is True)(" + k.python + ")|" + row + "|" + got);
                continue;
            }
            got = text_of(*m->resultRow->ValuePtr(0), k.domain);
            lines.push_back(k.python + "|" + row + "|" + got);
        }
        delete m;
    }
    expect_oracle_agrees(kEvaluator, lines);
}

}  // namespace

namespace {

// The collations values compare under while a test runs.
struct UseCollation {
    static inline a_value_collations current{};
    static const a_value_collations *resolve() { return &current; }
    explicit UseCollation(const UTCollationImplementationBase *c) {
        current = a_value_collations{c, c, c, false};
        val_set_collation_resolver(resolve);
    }
    ~UseCollation() { val_set_collation_resolver(nullptr); }
};

const char kVarX[] = "x";

const char *const kStringEvaluator = R"PY(
import sys, re
def like(s, p, esc=None):
    if s is None or p is None: return None
    out, i = [], 0
    while i < len(p):
        ch = p[i]
        if esc and ch == esc:
            out.append(re.escape(p[i + 1])); i += 2; continue
        out.append('.*' if ch == '%' else '.' if ch == '_' else re.escape(ch)); i += 1
    return re.match('^' + ''.join(out) + '$', s, re.DOTALL) is not None
def add(x, y): return None if x is None or y is None else x + y
def sub(x, y): return None if x is None or y is None else x - y
def or_(p, q):
    if p is True or q is True: return True
    if p is None or q is None: return None
    return False
def cmp(x, op, y):
    if x is None or y is None: return None
    return {'<': x < y, '>': x > y}[op]
def show(x): return 'None' if x is None else str(x)
lines = open(sys.argv[1]).read().splitlines()
out = open(sys.argv[2], 'w')
for line in lines:
    expr, row, got = line.split('|')
    a, b, s, p, x, c = eval(row)
    want = show(eval(expr))
    out.write('ok\n' if want == got else 'want %s got %s for %s at %s\n' % (want, got, expr, row))
)PY";

// LIKE (with and without ESCAPE, alone and under OR), a procedure variable
// and a row-variable column, over a int NOT NULL, b int NULL, s and p
// varchar NULL, the variable x and the row-variable column c (both NULL
// now and then): golden listings, and on random rows python3's value.
TEST(ExpressionKinds, LikeAndVariablesGoldenListingsAndPythonAgree) {
    value_test::Coll binary("C", 'A');
    ASSERT_TRUE(binary.ok);
    UseCollation under(binary.get());
    OnRequest rq;
    Build b{&rq.conn};
    b.heap->variablesVary = true;  // read as the code runs, with each run's values
    dfm_installCompiler();
    proc_install_variable_services();
    dfe_BuildContext context;
    context.Init(&b.manager);
    dfe_LocationScope *scope = context.NewChildScope();
    dfv_RowValues *input = dfv_RowValues::New(b.heap, 4);
    const int domains[4] = {5, 5, 15, 15};
    dfe_Base *col[4];
    for (int c = 0; c < 4; ++c) {
        col[c] = scope_test::column(b.heap, c);
        dfe_domain_init(&col[c]->domain, domains[c], c >= 2 ? 20 : 0, 0, 0);
        if (c > 0) col[c]->flags |= DFE_FLAG_NULLABLE;
    }
    a_dfe_row *cols = scope_test::row_of(b.heap, {col[0], col[1], col[2], col[3]});
    scope->BindToRow(input, cols, false);
    a_dfe_row::destroy(cols);
    auto &B = b.builder;
    auto like = [&](dfe_Base *s, dfe_Base *p, dfe_Base *e) {
        dfe_Base *args[4] = {s, p, e, nullptr};
        return dfe_factory_for(E_LIKE)->BuildFromArgs(&B, nullptr, nullptr, args);
    };
    auto text = [&](const char *t) {
        a_value v;
        val_init(v);
        val_set_string(v, dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(t), uint32_t(strlen(t)), b.heap),
                       15);
        dfe_Base *n = B.BuildConstant(v);
        val_release(v);
        return n;
    };
    a_dfe_domain intDomain;
    dfe_domain_init(&intDomain, 5, 0, 0, 0);
    dfe_Variable *x = dfe_Variable::Create(b.heap, kVarX, "x", 1, intDomain);
    b.heap->Adopt(x);
    dfe_RowVarColumn *c = dfe_RowVarColumn::Create(b.heap, 9, 1, 0, intDomain);
    b.heap->Adopt(c);
    const std::vector<Kind> kinds = {
        // s, p, p again for the compile, no escape (a null string), the
        // compile (42 bytes for a pattern of 20), the match.
        {"LIKE", like(col[2], col[3], nullptr), "like(s, p)", true, 0,
         "\n[0000:0000] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:0006] 0097 0000: push_str, "
         "\n[0000:0008] 004b 0000: pred_regexp_compile, 42, "
         "\n[0000:000a] 004a 0000: pred_like, "
         "\n[0000:000c] 004d 0000: unset_null"
         "\n[0000:000d] 0104 0000: rj_if_not_true"
         "\n[0000:000e] 0107 0000: note_post_passed"
         "\n[0000:000f] 0116 0000: end"},
        // The escape constant is pushed where the null one was.
        {"LIKE ESCAPE", like(col[2], col[3], text("!")), "like(s, p, '!')", true, 0,
         "\n[0000:0000] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:0006] 0097 0000: push_str, "
         "\n[0000:0008] 004b 0000: pred_regexp_compile, 42, "
         "\n[0000:000a] 004a 0000: pred_like, "
         "\n[0000:000c] 004d 0000: unset_null"
         "\n[0000:000d] 0104 0000: rj_if_not_true"
         "\n[0000:000e] 0107 0000: note_post_passed"
         "\n[0000:000f] 0116 0000: end"},
        {"LIKE under OR", B.BuildOr(scope_test::row_of(b.heap, {like(col[2], col[3], nullptr),
                                                                B.BuildCompare(col[0], col[1], DFE_CMP_GT)})),
         "or_(like(s, p), cmp(a, '>', b))", true, 0,
         "\n[0000:0000] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:0006] 0097 0000: push_str, "
         "\n[0000:0008] 004b 0000: pred_regexp_compile, 42, "
         "\n[0000:000a] 004a 0000: pred_like, "
         "\n[0000:000c] 004d 0000: unset_null"
         "\n[0000:000d] 00fd 0000: br_if_true, [0000:0016]"
         "\n[0000:000e] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0010] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0012] 0086 0000: null_pop, 2"
         "\n[0000:0013] 00ab 0000: pred_lt_Int32"
         "\n[0000:0014] 004d 0000: unset_null"
         "\n[0000:0015] 00fd 0000: br_if_true, [0000:0016]"
         "\n[0000:0016] 0118 0000: reject"
         "\n[0000:0017] 0107 0000: note_post_passed"
         "\n[0000:0018] 0116 0000: end"},
        // Level 1 under the length word 4.
        {"variable", B.BuildAdd(x, col[1]), "add(x, b)", false, 5,
         "\n[0000:0000] 0090 0000: var_read, 262145, "
         "\n[0000:0002] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0086 0000: null_pop, 1"
         "\n[0000:0005] 0009 0000: cadd_int32"
         "\n[0000:0006] 008c 8005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0008] 004d 0000: unset_null"
         "\n[0000:0009] 0116 0000: end"},
        // Slot 1 under the length word; column 0 of row variable 9.
        {"row-variable column", B.BuildSubtract(c, col[0]), "sub(c, a)", false, 5,
         "\n[0000:0000] 0091 0000: rowvarcol_read, 262145, 38654705664"
         "\n[0000:0002] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0086 0000: null_pop, 1"
         "\n[0000:0005] 0011 0000: csub_int32"
         "\n[0000:0006] 008c 8005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0008] 004d 0000: unset_null"
         "\n[0000:0009] 0116 0000: end"},
    };
    proc_Context ctx;
    dfm_Variable *xv = ctx.variables.Declare(kVarX, 1, 5);
    dfv_RowValues *rowVar = dfv_RowValues::New(b.heap, 1);
    ctx.AddRowVariable(9, 1, rowVar);
    ProcContextScope current(&rq.req, &ctx);
    std::mt19937 rng(7977);
    std::vector<std::string> lines;
    auto set_text = [&](unsigned column, const std::string &t, bool null) {
        if (null) {
            input->SetNullTyped(column, 15);
            return;
        }
        a_value v;
        val_init(v);
        val_set_string(v, dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()),
                                                     b.heap),
                       15);
        input->SetValue(column, v);
        val_release(v);
    };
    auto set_int = [](dfv_Row *row, unsigned column, int32_t value, bool null) {
        if (null) {
            row->SetNullTyped(column, 5);
            return;
        }
        a_value v;
        val_init(v);
        val_set_int32(v, 5, value);
        row->SetValue(column, v);
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_NE(k.tree, nullptr);
        a_dfe_row *roots = scope_test::row_of(b.heap, {k.tree});
        dfe_LocationScope *own = context.NewScope(scope);
        dfm_ByteMachine *m = nullptr;
        if (k.predicate) {
            dfm_Emitter *em = nullptr;
            m = dfm_createMachine(&context, own, nullptr, nullptr, &em);
            em->Begin(-1);
            bool ok = dfm_compileTail(&context, m, em, nullptr, 0) && dfm_compilePredicates(&context, m, em, roots, 0);
            if (ok) ok = m->FinishCompile();
            dfm_discardEmitter(em);
            if (!ok) {
                delete m;
                m = nullptr;
            }
        } else {
            m = context.CompileExprs(own, roots);
        }
        ASSERT_NE(m, nullptr) << rq.entry();
        EXPECT_EQ(listing(m), k.golden);
        for (int r = 0; r < 80; ++r) {
            static const char *const parts[] = {"a", "b", "%", "_", "!%", "!!", "ab"};
            std::string pv, sv;
            for (int i = int(rng() % 5); i > 0; --i) pv += parts[rng() % 7];
            for (int i = int(rng() % 6); i > 0; --i) sv += "ab%_!"[rng() % 5];
            const int32_t av = int32_t(rng() % 21) - 10, bv = int32_t(rng() % 21) - 10, xn = int32_t(rng() % 99),
                          cn = int32_t(rng() % 999);
            const bool nb = rng() % 4 == 0, ns = rng() % 6 == 0, np = rng() % 6 == 0, nx = rng() % 4 == 0,
                       nc = rng() % 4 == 0;
            set_int(input, 0, av, false);
            set_int(input, 1, bv, nb);
            set_text(2, sv, ns);
            set_text(3, pv, np);
            set_int(rowVar, 0, cn, nc);
            rowVar->ValuePtr(0)->defined = 1;
            if (nx)
                val_release_to_null(xv->value);
            else
                val_set_int32(xv->value, 5, xn);
            const bool accepted = m->Evaluate(nullptr);
            ASSERT_FALSE(err_pending()) << rq.entry();
            auto lit = [](bool null, int32_t v) { return null ? std::string("None") : std::to_string(v); };
            auto str = [](bool null, const std::string &t) { return null ? std::string("None") : "'" + t + "'"; };
            const std::string row = "(" + std::to_string(av) + ", " + lit(nb, bv) + ", " + str(ns, sv) + ", " +
                                    str(np, pv) + ", " + lit(nx, xn) + ", " + lit(nc, cn) + ")";
            if (k.predicate) {
                lines.push_back("(lambda q: q is True)(" + k.python + ")|" + row + "|" + (accepted ? "True" : "False"));
                continue;
            }
            const a_value &v = *m->resultRow->ValuePtr(0);
            lines.push_back(k.python + "|" + row + "|" + (v.null ? std::string("None") : std::to_string(int32_t(v.word0))));
        }
        delete m;
    }
    delete rowVar;
    delete input;
    expect_oracle_agrees(kStringEvaluator, lines);
}

}  // namespace
