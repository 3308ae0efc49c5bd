// Expressions of each kind the code generator compiles (arithmetic in the
// widths and signednesses SQL gives them, negation, casts, GREATER and
// LESSER, IF, pass-through nodes, comparisons, BETWEEN, IS NULL, NOT, IS
// TRUE/FALSE/UNKNOWN, AND, OR; LIKE with and without ESCAPE, procedure
// variables and row-variable columns; built-in calls on the stack and
// through their frames, COALESCE, ARGN, IN lists, scalar subqueries,
// EXISTS, ANY, ALL, bloom filters and user-defined functions), made by the
// expression builder over the columns of an input row: each compiles to its
// golden listing, and on random rows (NULLs included) gives the value a
// small python3 evaluator of the same tree computes.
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
#include "engine/build/dfe_user_functions.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_cond.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred_assert.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_pred_subquery.h"
#include "engine/expr/dfe_structural.h"
#include "engine/expr/dfe_user_function.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/parser/parse_nodes.h"
#include "engine/optimizer/qog_block.h"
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
    // A static buffer of 65536 bytes, shared by all calls: each call writes its listing from the
    // start, and the returned string is a copy, so a later call does not disturb an earlier
    // listing.
    static char area[1 << 16];
    UTBufOStream out(area, sizeof area);
    dfm_CodeCursor c;
    c.Start(m->code);
    // Dumps one instruction a turn until the end instruction, which is dumped before the loop
    // stops; that is why each golden listing finishes with an end line. Slots that only pad a page
    // are skipped and never appear in a listing.
    for (;;) {
        while (c.cur->instr.opcode == DFM_OP_pagepad) c.NextSlot();
        // The opcode is read before the dump, because dumpInstruction gets the cursor by address
        // and may leave it on the operands of the instruction. In the goldens a mem_read_V4 at
        // 0000 is followed by slot 0002, though the loop itself steps only once.
        const uint16_t op = c.cur->instr.opcode;
        dfm_ByteMachine::dumpInstruction(&c, &out);
        if (op == DFM_OP_end) break;
        c.NextSlot();
    }
    // The pattern takes exactly eight hex digits after 0x, the width of a 32-bit address, so other
    // numbers in the listing, such as operands and slot addresses, stay and are compared.
    return std::regex_replace(std::string(area, out.Length()), std::regex("0x[0-9a-fA-F]{8}"), "P");
}

// a int NOT NULL, b int NULL, d double NULL, e bigint NULL.
struct Fixture {
    // Members are built in this order: the request comes first since the build takes its
    // connection, and the context is initialised from the build's manager in the constructor body.
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    // The input row the compiled code reads from. Set refills this same object for every random
    // row, so a machine compiled once sees new values without being bound again.
    dfv_RowValues *input = nullptr;
    dfe_Base *a = nullptr, *bb = nullptr, *d = nullptr, *e = nullptr;

    Fixture() {
        // Installed before anything is compiled, since the tests reach the code generator through
        // the context.
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, 4);
        a = scope_test::column(b.heap, 0);
        bb = scope_test::column(b.heap, 1);
        // Nullability changes the generated code, not just the data: a nullable column is read
        // with 8005 where a NOT NULL one has 0005, and null_pop and unset_null appear around the
        // operators that use it.
        bb->flags |= DFE_FLAG_NULLABLE;
        d = scope_test::column(b.heap, 2);
        // Domain 12 is the double here and 7 the bigint below; text_of and Set use the same
        // numbers, so the three places must agree.
        dfe_domain_init(&d->domain, 12, 0, 0, 0);
        d->flags |= DFE_FLAG_NULLABLE;
        e = scope_test::column(b.heap, 3);
        dfe_domain_init(&e->domain, 7, 0, 0, 0);
        e->flags |= DFE_FLAG_NULLABLE;
        // The order of this list is the column order of the input row: the node at position i is
        // bound to column i, matching the indexes given to scope_test::column and those Set
        // writes.
        a_dfe_row *cols = scope_test::row_of(b.heap, {a, bb, d, e});
        scope->BindToRow(input, cols, false);
        // Only the list is given up after binding. The column nodes themselves live on and are
        // used by the tests to build their trees.
        a_dfe_row::destroy(cols);
    }
    // The destructor body runs before the members are destroyed, so the row goes while the build
    // whose heap it was made with still exists.
    ~Fixture() { delete input; }

    dfe_Base *Int(int32_t x) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        return b.builder.BuildConstant(v);
    }
    // Wraps a node in one that passes its value through. The LESSER golden shows that it adds no
    // instruction: a is read with a plain mem_read_V4.
    dfe_Base *Nop(dfe_Base *child) {
        dfe_Base *n = dfe_BuiltinNop::Wrap(b.heap, child);
        b.heap->Adopt(n);
        return n;
    }
    // Builds the two-operand node by hand, so the child list, childCount and nullability must be
    // kept consistent here. A mask of 1 gives GREATER and 4 gives LESSER.
    dfe_Base *GreaterLesser(dfe_Base *l, dfe_Base *r, uint8_t mask) {
        auto *g = scope_test::fresh<dfe_GreaterLesser>(b.heap);
        g->children = a_dfe_row::create(g, 2);
        g->children->set_node(0, l);
        g->children->set_node(1, r);
        g->childCount = 2;
        // The mask comes out in the operand of pred_cmp_val, above the int domain 5: 1 * 65536 + 5
        // is the 65541 of the GREATER golden, and 4 * 65536 + 5 the 262149 of LESSER.
        g->cmpCode = mask;
        g->opcode = 217;
        // A NULL on either side makes the result NULL, so one nullable operand is enough. Without
        // the flag the result is written as 0005 and no unset_null follows, as in the LESSER
        // golden, where both operands are NOT NULL.
        if (l->IsNullable() || r->IsNullable()) g->flags |= DFE_FLAG_NULLABLE;
        b.heap->Adopt(g);
        return g;
    }
    // Converts to the given domain with every other domain property zero, which is enough for the
    // fixed-size types cast here (5 and 12).
    dfe_Base *Cast(dfe_Base *x, int domain) {
        a_dfe_domain to;
        dfe_domain_init(&to, domain, 0, 0, 0);
        return b.builder.BuildTableCast(x, to, nullptr, 2);
    }
    dfe_Base *And(dfe_Base *l, dfe_Base *r) { return b.builder.BuildAnd(scope_test::row_of(b.heap, {l, r})); }
    // IS TRUE, IS FALSE or IS UNKNOWN (by parse-node type) of a predicate.
    dfe_Base *Truth(int type, dfe_Base *p) {
        // The factory takes an array of four arguments; a truth test has just one operand, so the
        // rest stay null.
        dfe_Base *args[4] = {p, nullptr, nullptr, nullptr};
        // The parse-node type alone picks the factory, so the same code serves all three truth
        // tests.
        dfe_Factory *factory = dfe_factory_for(type);
        return factory->BuildFromArgs(&b.builder, factory->GetMeta(), nullptr, args);
    }
    dfe_Base *Or(dfe_Base *l, dfe_Base *r) { return b.builder.BuildOr(scope_test::row_of(b.heap, {l, r})); }

    // One row: b and d NULL when null_b / null_d.
    void Set(int32_t av, int32_t bv, bool null_b, double dv, bool null_d, int64_t ev, bool null_e) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, av);
        input->SetValue(0, v);
        if (null_b) {
            // A NULL is stored with its domain, so the column keeps its type even when it has no
            // value.
            input->SetNullTyped(1, 5);
        } else {
            val_set_int32(v, 5, bv);
            input->SetValue(1, v);
        }
        if (null_d) {
            input->SetNullTyped(2, 12);
        } else {
            // A double is stored as its bit pattern in two words, low half first. For 1.0, which
            // is 0x3FF0000000000000, word0 is 0 and word1 is 0x3FF00000; text_of joins them in the
            // same order.
            uint64_t bits;
            memcpy(&bits, &dv, 8);
            val_set_data(v, uintptr_t(uint32_t(bits)), uint32_t(bits >> 32), 12, false);
            input->SetValue(2, v);
        }
        if (null_e) {
            input->SetNullTyped(3, 7);
        } else {
            // The value may still hold the double set above, so it is initialised again before it
            // takes the bigint, whose setter also needs the heap.
            val_init(v);
            val_set_int64(v, 7, ev, b.heap);
            input->SetValue(3, v);
        }
    }
};

// The text of a result value of the expression's class.
std::string text_of(const a_value &v, int domain) {
    // NULL is tested first and printed as Python's None, whatever the domain, since the words of a
    // NULL value carry no result.
    if (v.null) return "None";
    char buf[64];
    if (domain == 12) {
        // The low word is narrowed to 32 unsigned bits before the halves are joined; a negative
        // low half would otherwise be able to spread its sign into the high one.
        const uint64_t bits = uint64_t(v.word1) << 32 | uint32_t(v.word0);
        double x;
        memcpy(&x, &bits, 8);
        // Seventeen significant digits identify a double exactly, and the evaluator formats its
        // own result with the same .17g, so comparing the texts compares the values bit for bit,
        // zero signs included.
        snprintf(buf, sizeof buf, "%.17g", x);
        return buf;
    }
    // A bigint is joined from its two words like the double but read as a signed integer; any
    // domain other than 12 and 7 falls through to the 32-bit reading below.
    if (domain == 7) return std::to_string(int64_t(uint64_t(v.word1) << 32 | uint32_t(v.word0)));
    return std::to_string(int32_t(v.word0));
}

// Run by python3 with an input and an output file. Each input line is an expression, a row and the
// engine's answer, split at '|', so none of the three may contain that character. The row is
// evaluated into the names the expression uses, and one output line is written for each input
// line: ok, or a description of the mismatch. In show, bool is tested apart from numbers because
// Python's True would otherwise print as True, not 1.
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

// One expression in three forms that must mean the same: the tree the engine compiles, the Python
// text the evaluator runs, and the listing expected from the compiler. When a tree is changed, the
// other two have to follow.
struct Kind {
    const char *name;
    // Built once when the table is set up. Trees in one table share the fixture's column nodes, so
    // a node can be a child in several kinds.
    dfe_Base *tree;
    std::string python;
    // Decides both how the tree is compiled and how the outcome is read: a predicate by whether
    // Evaluate accepts the row, a value from the result row.
    bool predicate;
    // Tells how to read the words of a value's result. Predicates never look at it and carry 0.
    int domain;  // of a value's result
    // Branch targets are printed as the slot just before the one reached. In the OR golden,
    // br_if_true shows 000b, the reject, but passing rows continue at 000c. In IF, br_if_false
    // shows 000b and lands on the push of -1 at 000c.
    std::string golden;
};

// The kind's tree compiled in a scope of its own under the input's (no
// output bound by an earlier machine is seen): a predicate into a machine
// that accepts the rows it is TRUE for, a value into column 0 of the result
// row. None when the compile failed.
dfm_ByteMachine *compile_kind(dfe_BuildContext &context, dfe_LocationScope *input, dfe_BuildHeap *heap,
                              const Kind &k) {
    a_dfe_row *roots = scope_test::row_of(heap, {k.tree});
    // A scope for this kind alone, below the one where the input columns are bound, so its column
    // reads are still resolved through the parent.
    dfe_LocationScope *own = context.NewScope(input);
    // A value needs no hand-made machine: CompileExprs builds one that computes the expressions
    // and stores them, and may also return null.
    if (!k.predicate) return context.CompileExprs(own, roots);
    dfm_Emitter *em = nullptr;
    dfm_ByteMachine *m = dfm_createMachine(&context, own, nullptr, nullptr, &em);
    em->Begin(-1);
    // The tail is asked for before the predicates, although in the listings the predicate's
    // instructions come first and end comes last. The && stops at the first failure, so predicates
    // are not compiled behind a tail that failed.
    bool ok = dfm_compileTail(&context, m, em, nullptr, 0) && dfm_compilePredicates(&context, m, em, roots, 0);
    // Finishing is tried only when both steps worked; its own failure is treated like theirs.
    if (ok) ok = m->FinishCompile();
    // The emitter is discarded on success and on failure alike, before the machine is handed over
    // or deleted.
    dfm_discardEmitter(em);
    // The caller owns the returned machine and deletes it once its rows have run.
    if (ok) return m;
    // A machine that was not finished is of no use to the caller, so it is deleted here and null
    // reports the failure.
    delete m;
    return nullptr;
}

// Builds all trees first, then takes the kinds one at a time: compile, compare the listing, run 60
// rows. The answers are only collected in that loop and judged by Python at the end.
TEST(ExpressionKinds, GoldenListingsAndPythonAgreeOnRandomRows) {
    Fixture f;
    auto &B = f.b.builder;
    // The generated operand order may differ from the tree's. For a > b the golden reads b, then
    // a, and tests pred_lt_Int32, which is b < a; for a > 5 it reads a, pushes 5 and uses
    // pred_gt_Int32.
    auto cmp = [&B](dfe_Base *l, dfe_Base *r, uint8_t op) { return B.BuildCompare(l, r, op); };
    // The goldens show how NULLs are handled. null_pop follows once an operand may be NULL and
    // lets the operator be skipped, and unset_null clears the state before the next expression.
    // Trees over NOT NULL input alone, such as the negation, have neither.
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
        // Only UNKNOWN passes: both truths reject.
        {"IS UNKNOWN", f.Truth(E_IS_UNKNOWN, cmp(f.a, f.bb, DFE_CMP_LT)), "cmp(a, '<', b) is None", true, 0,
         "\n[0000:0000] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0086 0000: null_pop, 2"
         "\n[0000:0005] 00ac 0000: pred_gt_Int32"
         "\n[0000:0006] 004d 0000: unset_null"
         "\n[0000:0007] 0102 0000: rj_if_true"
         "\n[0000:0008] 0103 0000: rj_if_false"
         "\n[0000:0009] 0107 0000: note_post_passed"
         "\n[0000:000a] 0116 0000: end"},
        {"IS FALSE under OR", f.Or(f.Truth(E_IS_FALSE, cmp(f.a, f.bb, DFE_CMP_LT)), cmp(f.a, f.Int(5), DFE_CMP_GT)),
         "or_(cmp(a, '<', b) is False, cmp(a, '>', 5))", true, 0,
         "\n[0000:0000] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0086 0000: null_pop, 2"
         "\n[0000:0005] 00ac 0000: pred_gt_Int32"
         "\n[0000:0006] 004d 0000: unset_null"
         "\n[0000:0007] 00fe 0000: br_if_false, [0000:000d]"
         "\n[0000:0008] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:000a] 0095 0000: push_32, 5"
         "\n[0000:000b] 00ac 0000: pred_gt_Int32"
         "\n[0000:000c] 00fd 0000: br_if_true, [0000:000d]"
         "\n[0000:000d] 0118 0000: reject"
         "\n[0000:000e] 0107 0000: note_post_passed"
         "\n[0000:000f] 0116 0000: end"},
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
    // A fixed seed makes the rows the same in every run, so a failure can be reproduced. Adding or
    // removing a draw, or moving a kind, changes all rows that follow.
    std::mt19937 rng(79);
    std::vector<std::string> lines;
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_NE(k.tree, nullptr);
        dfm_ByteMachine *m = compile_kind(f.context, f.scope, f.b.heap, k);
        // A compile failure ends the test here, with the request's error entry in the message,
        // because there would be no machine to run.
        ASSERT_NE(m, nullptr) << f.rq.entry();
        // A differing listing is reported but does not stop the test, so the rows still tell
        // whether the changed code computes the right values.
        EXPECT_EQ(listing(m), k.golden);
        for (int r = 0; r < 60; ++r) {
            // The remainder is made signed before 10 is taken away; in unsigned arithmetic a small
            // remainder would wrap instead of giving a negative number. The result lies in -10 to
            // 10.
            const int32_t av = int32_t(rng() % 21) - 10;
            int32_t bv = int32_t(rng() % 19) - 9;
            // The division kind divides by b, and Python raises an error for a zero divisor, so 0
            // is replaced by 7. The other values run from -9 to 9.
            if (bv == 0) bv = 7;
            // Each nullable column is NULL in about a quarter of the rows, independently, so
            // one-sided and two-sided NULLs both turn up. The values are drawn even when they will
            // not be used.
            const bool nb = rng() % 4 == 0, nd = rng() % 4 == 0, ne = rng() % 4 == 0;
            // Multiples of an eighth from -125 to 125, which a double holds exactly. Most have a
            // fraction, so the cast to int has something to cut off: -3.875 becomes -3 both in the
            // engine and with Python's int().
            const double dv = double(int32_t(rng() % 2001) - 1000) / 8.0;
            // Steps of three million from -3000000000000 to 3000000000000. Nearly all of them need
            // more than 32 bits, so an operation on the low word alone would give a wrong answer.
            const int64_t ev = int64_t(rng() % 2000001) * 3000000 - 3000000000000LL;
            f.Set(av, bv, nb, dv, nd, ev, ne);
            // For a value machine the return value plays no part; its answer is read from the
            // result row further down.
            const bool accepted = m->Evaluate(nullptr);
            // Checked after every row, so that an error is reported at the row that raised it. The
            // parameter text may be null and is replaced by an empty string, since a null char
            // pointer must not be streamed.
            ASSERT_FALSE(err_pending()) << f.rq.entry() << " " << (req_error_param(&f.rq.req.error, 0) ? req_error_param(&f.rq.req.error, 0) : "");
            char dtext[40];
            // A whole number such as 12 is printed without a decimal point, and Python reads it as
            // an int. The double kinds still compute in floating point, because their other
            // operand goes through dbl.
            snprintf(dtext, sizeof dtext, "%.17g", dv);
            // A Python tuple in the order a, b, d, e in which the evaluator unpacks it, for
            // example (3, None, 12.5, 9000000).
            const std::string row = "(" + std::to_string(av) + ", " + (nb ? "None" : std::to_string(bv)) + ", " +
                                    (nd ? std::string("None") : std::string(dtext)) + ", " +
                                    (ne ? std::string("None") : std::to_string(ev)) + ")";
            std::string got;
            if (k.predicate) {
                // The machine accepts a row exactly when the predicate is
                // TRUE: the evaluator's FALSE and UNKNOWN both reject.
                got = accepted ? "1" : "0";
                // The wrapper folds the evaluator's three truth values into two: only True stays
                // True, while False and None both become False and print as 0.
                lines.push_back("(lambda p: p is True)(" + k.python + ")|" + row + "|" + got);
                continue;
            }
            // A value kind has a single root, so its result is in column 0 of the machine's own
            // result row. It is turned into text before the next Evaluate overwrites it.
            got = text_of(*m->resultRow->ValuePtr(0), k.domain);
            lines.push_back(k.python + "|" + row + "|" + got);
        }
        // One machine at a time: it is deleted before the next kind is compiled over the same
        // input scope.
        delete m;
    }
    // Called once with the lines of every kind, 20 kinds of 60 rows making 1200, after all
    // machines are gone.
    expect_oracle_agrees(kEvaluator, lines);
}

}  // namespace

namespace {

// The collations values compare under while a test runs.
struct UseCollation {
    // The resolver is a plain function returning an address, so the collations sit in static
    // storage. Being shared, they allow only one UseCollation to be in force at a time.
    static inline a_value_collations current{};
    static const a_value_collations *resolve() { return &current; }
    explicit UseCollation(const UTCollationImplementationBase *c) {
        // The same collation fills all three places, and it is stored before the resolver is
        // installed, so no lookup can find the previous contents.
        current = a_value_collations{c, c, c, false};
        val_set_collation_resolver(resolve);
    }
    // Removes the resolver again, so values compared after the fixture is gone do not look up a
    // collation that went with it.
    ~UseCollation() { val_set_collation_resolver(nullptr); }
};

// The same array is given to the variable node and to Declare, with level 1 in both calls, which
// ties the variable the code reads to the one the test assigns.
const char kVarX[] = "x";

// a int NOT NULL, b int NULL and two varchar(20) NULL columns of an input
// row, under the binary collation.
struct TextFixture {
    // The collation comes first and its installation second, ahead of everything that handles
    // strings. Destruction runs backwards, so the resolver is taken out before the collation it
    // points to is destroyed.
    value_test::Coll binary{"C", 'A'};
    UseCollation under{binary.get()};
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    // In input-row order: a, b and then the two strings. The array index is also the column number
    // passed to SetInt and SetText.
    dfe_Base *col[4] = {};

    TextFixture() {
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, 4);
        const int domains[4] = {5, 5, 15, 15};
        for (int c = 0; c < 4; ++c) {
            col[c] = scope_test::column(b.heap, c);
            // Domain 15 is the varchar, given its length of 20; the ints get 0. The length reaches
            // the generated code, where it determines the 42 bytes in the LIKE goldens.
            dfe_domain_init(&col[c]->domain, domains[c], c >= 2 ? 20 : 0, 0, 0);
            // Column 0 alone stays NOT NULL, so its reads carry 0005 while the other columns have
            // the 8000 bit set.
            if (c > 0) col[c]->flags |= DFE_FLAG_NULLABLE;
        }
        a_dfe_row *cols = scope_test::row_of(b.heap, {col[0], col[1], col[2], col[3]});
        scope->BindToRow(input, cols, false);
        a_dfe_row::destroy(cols);
    }
    ~TextFixture() { delete input; }

    // Takes the row as an argument because it also fills the row variable in the LIKE test, not
    // just the input.
    void SetInt(dfv_Row *row, unsigned column, int32_t value, bool null) {
        if (null) {
            row->SetNullTyped(column, 5);
            return;
        }
        a_value v;
        val_init(v);
        val_set_int32(v, 5, value);
        row->SetValue(column, v);
    }
    // Copies the bytes with an explicit length, so an empty string is stored as a string of length
    // 0 and stays distinct from NULL.
    void SetText(unsigned column, const std::string &t, bool null) {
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
        // The local value's hold on the string is released after the row has been set, so that
        // strings do not pile up from row to row.
        val_release(v);
    }
    // Makes a string constant node from zero-terminated text, used for the ESCAPE character. The
    // local value is released once the node has been built.
    dfe_Base *Text(const char *t) {
        a_value v;
        val_init(v);
        val_set_string(v, dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(t), uint32_t(strlen(t)), b.heap),
                       15);
        dfe_Base *n = b.builder.BuildConstant(v);
        val_release(v);
        return n;
    }
};

// Checks LIKE by translating the pattern to a regular expression anchored at both ends: % becomes
// .*, _ becomes a dot and all else is taken literally. With escape '!', the pattern a!%_ becomes
// an a, a literal % and any one character, so a%b matches and axb does not. Without the escape,
// the ! is an ordinary character and the % a wildcard.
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
    TextFixture f;
    // Without the collation the comparisons below would have nothing to run under, so the test
    // stops before building anything.
    ASSERT_TRUE(f.binary.ok);
    auto &rq = f.rq;
    auto &b = f.b;
    auto *col = f.col;
    b.heap->variablesVary = true;  // read as the code runs, with each run's values
    // Put in place before any machine runs, for the kinds that read x and the row variable's
    // column.
    proc_install_variable_services();
    auto &B = b.builder;
    // Operands in the order string, pattern, escape. A null third argument means there is no
    // ESCAPE clause, not an escape that is NULL.
    auto like = [&](dfe_Base *s, dfe_Base *p, dfe_Base *e) {
        dfe_Base *args[4] = {s, p, e, nullptr};
        return dfe_factory_for(E_LIKE)->BuildFromArgs(&B, nullptr, nullptr, args);
    };
    a_dfe_domain intDomain;
    dfe_domain_init(&intDomain, 5, 0, 0, 0);
    // The node takes a name and a level; level 1 shows up in the low half of var_read's first
    // operand, 4 * 65536 + 1 = 262145.
    dfe_Variable *x = dfe_Variable::Create(b.heap, kVarX, "x", 1, intDomain);
    b.heap->Adopt(x);
    // The numbers 9 and 1 must match those given to AddRowVariable below, and 0 is the column. In
    // the golden's last operand the 9 is in the upper 32 bits: 9 * 4294967296 = 38654705664.
    dfe_RowVarColumn *c = dfe_RowVarColumn::Create(b.heap, 9, 1, 0, intDomain);
    b.heap->Adopt(c);
    // The LIKE and LIKE ESCAPE listings are the same text, because push_str prints nothing visible
    // for either constant. Only the rows, where !% and !! mean different things to the two, show
    // that the escape is honoured.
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
        {"LIKE ESCAPE", like(col[2], col[3], f.Text("!")), "like(s, p, '!')", true, 0,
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
    // The pointer is kept so that each row can assign the variable directly, without looking it up
    // again.
    dfm_Variable *xv = ctx.variables.Declare(kVarX, 1, 5);
    // A row of one column for the row variable, separate from the input row and refilled for each
    // random row.
    dfv_RowValues *rowVar = dfv_RowValues::New(b.heap, 1);
    ctx.AddRowVariable(9, 1, rowVar);
    // Joins the variables to the request for the rest of the test, so every Evaluate below finds x
    // and the row variable.
    ProcContextScope current(&rq.req, &ctx);
    std::mt19937 rng(7977);
    std::vector<std::string> lines;
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_NE(k.tree, nullptr);
        dfm_ByteMachine *m = compile_kind(f.context, f.scope, b.heap, k);
        ASSERT_NE(m, nullptr) << rq.entry();
        EXPECT_EQ(listing(m), k.golden);
        for (int r = 0; r < 80; ++r) {
            // Each ! in these parts is followed by % or !, so a pattern never ends in a lone
            // escape character, for which the evaluator would read past the end of the pattern.
            static const char *const parts[] = {"a", "b", "%", "_", "!%", "!!", "ab"};
            std::string pv, sv;
            // The starting count is drawn once, giving zero to four parts and at most eight bytes,
            // well under the column's 20. Empty patterns occur, and match just the empty string.
            for (int i = int(rng() % 5); i > 0; --i) pv += parts[rng() % 7];
            // The string itself may contain %, _ and !, so that escaped characters in a pattern
            // have something literal to match.
            for (int i = int(rng() % 6); i > 0; --i) sv += "ab%_!"[rng() % 5];
            const int32_t av = int32_t(rng() % 21) - 10, bv = int32_t(rng() % 21) - 10, xn = int32_t(rng() % 99),
                          cn = int32_t(rng() % 999);
            const bool nb = rng() % 4 == 0, ns = rng() % 6 == 0, np = rng() % 6 == 0, nx = rng() % 4 == 0,
                       nc = rng() % 4 == 0;
            f.SetInt(f.input, 0, av, false);
            f.SetInt(f.input, 1, bv, nb);
            f.SetText(2, sv, ns);
            f.SetText(3, pv, np);
            f.SetInt(rowVar, 0, cn, nc);
            // Marked for NULL rows too: NULL is a value the column has been given, which is
            // different from never having been set.
            rowVar->ValuePtr(0)->defined = 1;
            // The variable persists between rows, so a NULL has to be set explicitly; otherwise
            // the number of an earlier row would remain.
            if (nx)
                val_release_to_null(xv->value);
            else
                val_set_int32(xv->value, 5, xn);
            const bool accepted = m->Evaluate(nullptr);
            ASSERT_FALSE(err_pending()) << rq.entry();
            auto lit = [](bool null, int32_t v) { return null ? std::string("None") : std::to_string(v); };
            // The text is put between quotes with nothing escaped. This works because the letters
            // drawn above include no quote, no backslash and no '|', which would break the tuple
            // or the splitting of the line.
            auto str = [](bool null, const std::string &t) { return null ? std::string("None") : "'" + t + "'"; };
            // Six fields in the order a, b, s, p, x, c that this evaluator unpacks; s and p are
            // input columns 2 and 3.
            const std::string row = "(" + std::to_string(av) + ", " + lit(nb, bv) + ", " + str(ns, sv) + ", " +
                                    str(np, pv) + ", " + lit(nx, xn) + ", " + lit(nc, cn) + ")";
            if (k.predicate) {
                // The answer is spelled True or False here, unlike the 1 and 0 of the first test,
                // since this evaluator's show uses str() on the truth value.
                lines.push_back("(lambda q: q is True)(" + k.python + ")|" + row + "|" + (accepted ? "True" : "False"));
                continue;
            }
            // Both value kinds in this table are ints, so the low word is read without looking at
            // the kind's domain.
            const a_value &v = *m->resultRow->ValuePtr(0);
            lines.push_back(k.python + "|" + row + "|" + (v.null ? std::string("None") : std::to_string(int32_t(v.word0))));
        }
        delete m;
    }
    // Deleted by the test only after the last machine that could read it has run.
    delete rowVar;
    expect_oracle_agrees(kStringEvaluator, lines);
}

}  // namespace

namespace {

// The execution layer's stand-ins the call kinds below reach: the rows
// (k, v) of a subquery table t2, a scalar subquery's plan, a bloom filter's
// probe and a user-defined function.
struct T2Row {
    int32_t k;
    int32_t v;
    // When set, v has no meaning and both the hook and the Python table show a NULL.
    bool vNull;
};
// Global because the subquery hooks are plain functions that get no pointer to the test's data. It
// is filled before the machines run and emptied at the end.
std::vector<T2Row> g_t2;

// The state of one execution of the subquery: the matching values, collected when it is opened,
// and the index of the next one to return.
struct SubqueryRun {
    std::vector<a_value> values;
    size_t next = 0;
};

// SELECT v FROM t2 WHERE k = correlation 0.
void *open_t2(dfo_Base *, const a_value *correlations, uint32_t count) {
    auto *run = new SubqueryRun;
    // A NULL correlation gives an empty run, not a null pointer: k = NULL is never TRUE, so no row
    // qualifies, and the run must still be closed.
    if (count == 0 || correlations[0].null) return run;
    for (const T2Row &r : g_t2) {
        if (r.k != int32_t(correlations[0].word0)) continue;
        a_value v;
        val_init(v);
        if (r.vNull)
            val_set_data(v, 0, 0, 5, true);
        else
            val_set_int32(v, 5, r.v);
        run->values.push_back(v);
    }
    return run;
}
bool next_t2(void *run, a_value &value) {
    auto *r = static_cast<SubqueryRun *>(run);
    // At the end the value is left untouched and false is returned, so the caller must not use it
    // after that.
    if (r->next == r->values.size()) return false;
    value = r->values[r->next++];
    return true;
}
// Frees what open_t2 allocated; each open needs exactly one close.
void close_t2(void *run) { delete static_cast<SubqueryRun *>(run); }

// (SELECT b * b + 1): NULL for a NULL b.
bool square_plus_one(dfo_Base *, dfm_CallFrame *frame) {
    // A frame without arguments is treated like one whose argument is NULL.
    const a_value *b = frame->ArgCount() > 0 ? frame->GetArg(0) : nullptr;
    // The frame can still hold the result of an earlier row, so that is released before a new one
    // is written. For b = 7 the new result is 50, far from overflowing an int.
    val_release(frame->result);
    val_init(frame->result);
    if (b == nullptr || b->null)
        val_set_data(frame->result, 0, 0, 5, true);
    else
        val_set_int32(frame->result, 5, int32_t(b->word0) * int32_t(b->word0) + 1);
    return true;
}

// Every operator is a bloom filter; a key may be present unless it is
// NULL or a multiple of 3.
bool every_operator(dfo_Base *) { return true; }
// The remainder of a negative number has another sign in C++ than in Python (-4 % 3 is -1 here and
// 2 there), but it is zero for the same numbers, so both sides agree on which keys may be present.
bool probe_not_three(dfo_Base *, const a_value *keys, uint32_t count) {
    return count > 0 && !keys[0].null && int32_t(keys[0].word0) % 3 != 0;
}

// f(x, y) = 10 * x + y, or -1 - x for a NULL y; handle 77.
struct TenTimes final : dfe_UserFunctionServices {
    bool MayExecute(dfe_ExprBuilder *, const pa_Call *) override { return true; }
    // Binding is not used: the test creates the function node directly from its handle and sets
    // the domain itself, so these steps simply decline.
    bool Bind(dfe_ExprBuilder *, const pa_Call *, a_dfe_row *, dfe_UserFunctionBinding *) override { return false; }
    bool ResultDomain(dfe_ExprBuilder *, const pa_Call *, a_dfe_domain &) override { return false; }
    bool PrepareCall(dfe_ExprBuilder *, const pa_Call *, dfm_CallFrame *) override { return false; }
    void RunFunction(dfm_CallFrame *frame) override {
        // The handle given to dfe_UserFunction::Create has to arrive in the frame; it is how a
        // service would tell its functions apart.
        EXPECT_EQ(frame->procedure, 77u);
        const a_value &x = *frame->GetArg(0), &y = *frame->GetArg(1);
        val_release(frame->result);
        val_init(frame->result);
        // NULL arguments reach the function and are judged here; no null_pop precedes the call in
        // the golden. A NULL x wins over y. Otherwise x = 4 and y = -3 give 37, and x = 4 with a
        // NULL y gives -5.
        if (x.null)
            val_set_data(frame->result, 0, 0, 5, true);
        else
            val_set_int32(frame->result, 5,
                          y.null ? -1 - int32_t(x.word0) : 10 * int32_t(x.word0) + int32_t(y.word0));
    }
};

// The first input line is the table t2 as a Python list, and it gets an ok of its own so that
// output and input lines stay in step. any_ and all_ follow SQL's three truth values: ANY over
// NULL and FALSE is UNKNOWN, over NULL and TRUE it is TRUE; over no rows ANY is FALSE and ALL is
// TRUE. argn counts from 1, so an index of 2 in argn(2, a, 7, b) gives 7.
const char *const kCallEvaluator = R"PY(
import sys
def absv(x): return None if x is None else abs(x)
def string(x, y):
    if x is None and y is None: return None
    return (x or '') + (y or '')
def coalesce(*xs): return next((x for x in xs if x is not None), None)
def argn(i, *xs): return None if i is None or i <= 0 or i > len(xs) else xs[i - 1]
def in_list(x, xs): return None if x is None else x in xs
def square_plus_one(b): return None if b is None else b * b + 1
def cmp(x, op, y):
    if x is None or y is None: return None
    return {'<': x < y, '<=': x <= y, '=': x == y, '>': x > y}[op]
def rows(b): return [] if b is None else [v for k, v in T2 if k == b]
def exists(b): return len(rows(b)) > 0
def any_(x, op, vs):
    ts = [cmp(x, op, v) for v in vs]
    return True if True in ts else None if None in ts else False
def all_(x, op, vs):
    ts = [cmp(x, op, v) for v in vs]
    return False if False in ts else None if None in ts else True
def bloom(b): return b is not None and b % 3 != 0
def ten_times(x, y): return None if x is None else -1 - x if y is None else 10 * x + y
def show(x):
    if x is None: return 'None'
    if isinstance(x, bool): return '1' if x else '0'
    return repr(x) if isinstance(x, str) else str(x)
lines = open(sys.argv[1]).read().splitlines()
T2 = eval(lines[0])
out = open(sys.argv[2], 'w')
out.write('ok\n')  # the table's line
for line in lines[1:]:
    expr, row, got = line.split('|')
    a, b, s, t = eval(row)
    want = show(eval(expr))
    out.write('ok\n' if want == got else 'want %s got %s for %s at %s\n' % (want, got, expr, row))
)PY";

// The call kinds over a int NOT NULL, b int NULL, s and t varchar NULL: a
// built-in on the stack (abs) and through its frame (string, which takes
// NULLs), COALESCE, ARGN, an IN list, a scalar subquery, EXISTS, ANY and
// ALL over a correlated subquery, a bloom filter and a user-defined
// function: golden listings, and on random rows python3's value.
TEST(ExpressionKinds, CallKindsGoldenListingsAndPythonAgree) {
    // Done before any built-in is built, since the builder is given only their numbers.
    blt_registry_start();
    TextFixture f;
    ASSERT_TRUE(f.binary.ok);
    auto &rq = f.rq;
    auto &b = f.b;
    auto *col = f.col;
    auto &B = b.builder;
    // Unused argument places stay null. There are four, which the ARGN kind fills completely: an
    // index and three choices.
    auto builtin = [&](int id, std::initializer_list<dfe_Base *> args) {
        dfe_Base *a[4] = {nullptr, nullptr, nullptr, nullptr};
        int i = 0;
        for (dfe_Base *x : args) a[i++] = x;
        return B.BuildBuiltin(a, id, nullptr);
    };
    auto constant = [&](int32_t x) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        return B.BuildConstantValue(v, nullptr);
    };
    // The address of this byte is all that is needed as a plan: the hooks installed by this test
    // leave their operator argument unread. It is static, so the address stays valid while the
    // nodes keep it.
    static char plan;
    dfo_Base *link = reinterpret_cast<dfo_Base *>(&plan);
    dfe_ValueSet *set = dfe_ValueSet::Open(b.heap, 5, 3);
    // The same three values are written out in the kind's Python text, so the two must be changed
    // together.
    for (int32_t x : {1, 3, 5}) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        set->Insert(v);
    }
    dfe_Base *inList = B.FinishNode(B.BuildInListNode(scope_test::row_of(b.heap, {col[1]}), set, nullptr));
    a_dfe_domain intDomain;
    dfe_domain_init(&intDomain, 5, -1, 0, 0);
    dfe_Subselect *sub = dfe_Subselect::Create(b.heap, nullptr, nullptr, scope_test::row_of(b.heap, {col[1]}), intDomain);
    // The plan link is set before the node is finished; EXISTS, ANY and ALL get theirs once the
    // builder has returned them. All have it before anything is compiled.
    sub->SetPlanLink(link);
    dfe_Base *subselect = B.FinishNode(sub);
    // The least a quantifier needs for the builder calls below: a kind and no owning block. The
    // object is local to the test and outlives the machines that run.
    struct Quant final : qog_Quantifier {
        int QuantifierKind() const override { return 3; }
        qog_DTB *OwningBlock() const override { return nullptr; }
    } q;
    // The list holds the correlations, here only b, which becomes argument 0 of the call and the
    // key open_t2 compares with k.
    dfe_Base *exists = B.BuildExists(&q, scope_test::row_of(b.heap, {col[1]}));
    exists->SetPlanLink(link);
    // The constant 0 does not get into the generated code: the golden passes just a and b, as
    // arguments 0 and 1. The values a is compared with come from next_t2 at run time.
    dfe_Base *any = B.BuildAnyAll(true, col[0], DFE_CMP_GT, constant(0), &q, scope_test::row_of(b.heap, {col[1]}));
    any->SetPlanLink(link);
    dfe_Base *all = B.BuildAnyAll(false, col[0], DFE_CMP_LE, constant(0), &q, scope_test::row_of(b.heap, {col[1]}));
    all->SetPlanLink(link);
    // Set before the bloom filter node is built, while the subquery and function hooks are only
    // set before the first run.
    dfe_bloomHooks = {every_operator, nullptr, probe_not_three};
    dfe_Base *bloom = B.BuildBloomFilter(link, scope_test::row_of(b.heap, {col[1]}));
    dfe_UserFunction *fn = dfe_UserFunction::Create(b.heap, scope_test::row_of(b.heap, {col[0], col[1]}), 77);
    // The node is initialised by hand with the count of its two arguments, its int domain and the
    // opcode for a call through a frame.
    dfe_BuildArgs fa{};
    fa.count = 2;
    fa.domain = 5;
    fa.opcode = DFE_OP_CALL_VARARGS;
    fa.meta = dfe_UserFunction::Meta();
    fn->Init(&B, fa);
    // The full domain is set after Init and before FinishNode, so the finished node is a plain
    // int.
    dfe_domain_init(&fn->domain, 5, 0, 0, 0);
    dfe_Base *user = B.FinishNode(fn);
    // The ARGN golden jumps through a table of four entries. The first leads to the NULL result
    // for an index that is NULL or out of range, the next three to a, to 7 and to b. EXISTS is
    // never UNKNOWN and so rejects with rj_if_false, where the other predicates here use
    // rj_if_not_true. The scalar subquery saves the null state around its call with prsv_null and
    // unprsv_null.
    const std::vector<Kind> kinds = {
        {"built-in on the stack", builtin(0, {col[1]}), "absv(b)", false, 5,
         "\n[0000:0000] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0086 0000: null_pop, 0"
         "\n[0000:0003] 010d 0000: fcn_call_stackargs, call P"
         "\n[0000:0005] 008c 8006: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0007] 004d 0000: unset_null"
         "\n[0000:0008] 0116 0000: end"},
        {"built-in through its frame", builtin(192, {col[2], col[3]}), "string(s, t)", false, 15,
         "\n[0000:0000] 0108 0000: fcn_arg_init, call P"
         "\n[0000:0002] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 010b 0000: fcn_arg_str, cix:0"
         "\n[0000:0005] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:0007] 010b 0000: fcn_arg_str, cix:1"
         "\n[0000:0008] 010e 0000: fcn_call_varargs, call P"
         "\n[0000:000a] 008e 800f: mem_write_str, ef:0000, ep:P ec[val-P]"
         "\n[0000:000c] 004d 0000: unset_null"
         "\n[0000:000d] 0116 0000: end"},
        {"COALESCE", builtin(22, {col[1], col[0]}), "coalesce(b, a)", false, 5,
         "\n[0000:0000] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 00f5 0000: pred_null"
         "\n[0000:0003] 00fe 0000: br_if_false, [0000:0007]"
         "\n[0000:0004] 00a3 0000: drop_fix"
         "\n[0000:0005] 004d 0000: unset_null"
         "\n[0000:0006] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0008] 008c 0005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:000a] 0116 0000: end"},
        {"ARGN", builtin(2, {col[1], col[0], constant(7), col[1]}), "argn(b, a, 7, b)", false, 5,
         "\n[0000:0000] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 0113 0000: jmptbl, 4"
         "\n[0000:0003] 0112 0000: jmp, [0000:0006]"
         "\n[0000:0004] 0112 0000: jmp, [0000:000a]"
         "\n[0000:0005] 0112 0000: jmp, [0000:000d]"
         "\n[0000:0006] 0112 0000: jmp, [0000:000f]"
         "\n[0000:0007] 0096 0000: push_64, 0"
         "\n[0000:0009] 004e 0000: set_null"
         "\n[0000:000a] 0112 0000: jmp, [0000:0011]"
         "\n[0000:000b] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:000d] 0112 0000: jmp, [0000:0011]"
         "\n[0000:000e] 0095 0000: push_32, 7"
         "\n[0000:000f] 0112 0000: jmp, [0000:0011]"
         "\n[0000:0010] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0012] 008c 8005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0014] 004d 0000: unset_null"
         "\n[0000:0015] 0116 0000: end"},
        {"IN list", inList, "in_list(b, (1, 3, 5))", true, 0,
         "\n[0000:0000] 0108 0000: fcn_arg_init, call P"
         "\n[0000:0002] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0109 0000: fcn_arg_V4, cix:0"
         "\n[0000:0005] 0110 0000: fcn_pred_var_args, call P"
         "\n[0000:0007] 004d 0000: unset_null"
         "\n[0000:0008] 0104 0000: rj_if_not_true"
         "\n[0000:0009] 0107 0000: note_post_passed"
         "\n[0000:000a] 0116 0000: end"},
        {"scalar subquery", B.BuildCompare(subselect, col[0], DFE_CMP_GT), "cmp(square_plus_one(b), '>', a)", true, 0,
         "\n[0000:0000] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0002] 004f 0000: prsv_null"
         "\n[0000:0003] 0108 0000: fcn_arg_init, call P"
         "\n[0000:0005] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0007] 0109 0000: fcn_arg_V4, cix:0"
         "\n[0000:0008] 010e 0000: fcn_call_varargs, call P"
         "\n[0000:000a] 0050 0000: unprsv_null"
         "\n[0000:000b] 0086 0000: null_pop, 2"
         "\n[0000:000c] 00ab 0000: pred_lt_Int32"
         "\n[0000:000d] 004d 0000: unset_null"
         "\n[0000:000e] 0104 0000: rj_if_not_true"
         "\n[0000:000f] 0107 0000: note_post_passed"
         "\n[0000:0010] 0116 0000: end"},
        {"EXISTS", exists, "exists(b)", true, 0,
         "\n[0000:0000] 0108 0000: fcn_arg_init, call P"
         "\n[0000:0002] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0109 0000: fcn_arg_V4, cix:0"
         "\n[0000:0005] 0110 0000: fcn_pred_var_args, call P"
         "\n[0000:0007] 004d 0000: unset_null"
         "\n[0000:0008] 0103 0000: rj_if_false"
         "\n[0000:0009] 0107 0000: note_post_passed"
         "\n[0000:000a] 0116 0000: end"},
        {"ANY", any, "any_(a, '>', rows(b))", true, 0,
         "\n[0000:0000] 0108 0000: fcn_arg_init, call P"
         "\n[0000:0002] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0109 0000: fcn_arg_V4, cix:0"
         "\n[0000:0005] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0007] 0109 0000: fcn_arg_V4, cix:1"
         "\n[0000:0008] 0110 0000: fcn_pred_var_args, call P"
         "\n[0000:000a] 004d 0000: unset_null"
         "\n[0000:000b] 0104 0000: rj_if_not_true"
         "\n[0000:000c] 0107 0000: note_post_passed"
         "\n[0000:000d] 0116 0000: end"},
        {"ALL", all, "all_(a, '<=', rows(b))", true, 0,
         "\n[0000:0000] 0108 0000: fcn_arg_init, call P"
         "\n[0000:0002] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0109 0000: fcn_arg_V4, cix:0"
         "\n[0000:0005] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0007] 0109 0000: fcn_arg_V4, cix:1"
         "\n[0000:0008] 0110 0000: fcn_pred_var_args, call P"
         "\n[0000:000a] 004d 0000: unset_null"
         "\n[0000:000b] 0104 0000: rj_if_not_true"
         "\n[0000:000c] 0107 0000: note_post_passed"
         "\n[0000:000d] 0116 0000: end"},
        {"bloom filter", bloom, "bloom(b)", true, 0,
         "\n[0000:0000] 0108 0000: fcn_arg_init, call P"
         "\n[0000:0002] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0109 0000: fcn_arg_V4, cix:0"
         "\n[0000:0005] 0110 0000: fcn_pred_var_args, call P"
         "\n[0000:0007] 004d 0000: unset_null"
         "\n[0000:0008] 0104 0000: rj_if_not_true"
         "\n[0000:0009] 0107 0000: note_post_passed"
         "\n[0000:000a] 0116 0000: end"},
        {"user function", user, "ten_times(a, b)", false, 5,
         "\n[0000:0000] 0108 0000: fcn_arg_init, call P"
         "\n[0000:0002] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0004] 0109 0000: fcn_arg_V4, cix:0"
         "\n[0000:0005] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:0007] 0109 0000: fcn_arg_V4, cix:1"
         "\n[0000:0008] 010e 0000: fcn_call_varargs, call P"
         "\n[0000:000a] 008c 8005: mem_write_V4, ef:0000, ep:P ec[val-P]"
         "\n[0000:000c] 004d 0000: unset_null"
         "\n[0000:000d] 0116 0000: end"},
    };
    std::mt19937 rng(7979);
    std::string t2 = "[";
    // Keys run from -6 to 6, so 24 rows must repeat some of them. b is drawn from -7 to 7 below,
    // and at both ends it finds no row, which covers the empty subquery. One v in five or so is
    // NULL.
    for (int i = 0; i < 24; ++i) {
        const T2Row r{int32_t(rng() % 13) - 6, int32_t(rng() % 21) - 10, rng() % 5 == 0};
        g_t2.push_back(r);
        // The Python text is written from the same row that goes into g_t2, so the hooks and the
        // evaluator see one table. Python accepts the comma after the last tuple.
        t2 += "(" + std::to_string(r.k) + ", " + (r.vNull ? std::string("None") : std::to_string(r.v)) + "),";
    }
    std::vector<std::string> lines{t2 + "]"};
    // Set before the first Evaluate, since the generated calls reach the subqueries through these
    // hooks.
    dfe_subqueryHooks = {open_t2, next_t2, close_t2};
    dfe_subselectHooks.evaluate = square_plus_one;
    // A local object whose address is registered, so it has to be unregistered before the test
    // returns.
    TenTimes services;
    dfe_set_user_function_services(&services);
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_NE(k.tree, nullptr) << rq.entry();
        dfm_ByteMachine *m = compile_kind(f.context, f.scope, b.heap, k);
        ASSERT_NE(m, nullptr) << rq.entry();
        EXPECT_EQ(listing(m), k.golden);
        int accepted_rows = 0;
        for (int r = 0; r < 80; ++r) {
            const int32_t av = int32_t(rng() % 21) - 10, bv = int32_t(rng() % 15) - 7;
            const bool nb = rng() % 5 == 0, ns = rng() % 4 == 0, nt = rng() % 4 == 0;
            std::string sv, tv;
            // The two strings use different letters, so a result shows which argument came first.
            // Either may be empty, which is not the same as NULL: string('', NULL) gives an empty
            // string, but NULL with NULL gives NULL.
            for (int i = int(rng() % 4); i > 0; --i) sv += "xy"[rng() % 2];
            for (int i = int(rng() % 4); i > 0; --i) tv += "zw"[rng() % 2];
            f.SetInt(f.input, 0, av, false);
            f.SetInt(f.input, 1, bv, nb);
            f.SetText(2, sv, ns);
            f.SetText(3, tv, nt);
            const bool accepted = m->Evaluate(nullptr);
            ASSERT_FALSE(err_pending()) << rq.entry();
            // Counts the accepted rows of this kind for the check after the loop; value kinds add
            // to it as well, but theirs is not looked at.
            accepted_rows += accepted;
            auto lit = [](bool null, int32_t v) { return null ? std::string("None") : std::to_string(v); };
            auto str = [](bool null, const std::string &t) { return null ? std::string("None") : "'" + t + "'"; };
            const std::string row =
                "(" + std::to_string(av) + ", " + lit(nb, bv) + ", " + str(ns, sv) + ", " + str(nt, tv) + ")";
            if (k.predicate) {
                lines.push_back("(lambda p: p is True)(" + k.python + ")|" + row + "|" + (accepted ? "1" : "0"));
                continue;
            }
            const a_value &v = *m->resultRow->ValuePtr(0);
            std::string got = "None";
            // The kind's domain only separates text from numbers here; every other result is read
            // as a 32-bit int from the low word.
            if (!v.null && k.domain == 15) {
                a_string *str_value = val_string(v);
                std::string bytes(str_value->length, '\0');
                // An empty string skips the read, as there are no bytes to fetch, and is reported
                // as two quotes, which is how Python's repr shows it.
                if (!bytes.empty()) dbstr_read(str_value, 0, reinterpret_cast<uint8_t *>(bytes.data()), str_value->length);
                got = "'" + bytes + "'";
            } else if (!v.null) {
                got = std::to_string(int32_t(v.word0));
            }
            lines.push_back(k.python + "|" + row + "|" + got);
        }
        // Guards against a predicate that passes for the wrong reason: more than 5 of the 80 rows
        // must be accepted, so the comparison with Python cannot consist of rejections alone.
        if (k.predicate) {
            EXPECT_GT(accepted_rows, 5);
        }
        delete m;
    }
    // The hooks and services are global to the process, so they are cleared before their objects
    // go and before another test could reach them.
    dfe_set_user_function_services(nullptr);
    dfe_subqueryHooks = {nullptr, nullptr, nullptr};
    dfe_subselectHooks.evaluate = nullptr;
    dfe_bloomHooks = {nullptr, nullptr, nullptr};
    g_t2.clear();
    // The table line is still the first element, which this evaluator relies on; behind it are 880
    // answers, from 11 kinds of 80 rows.
    expect_oracle_agrees(kCallEvaluator, lines);
}

}  // namespace
