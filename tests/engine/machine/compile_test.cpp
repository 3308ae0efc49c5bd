// The compile driver and the code generator end to end: expression trees of
// the builder's node classes, bound to an input row through a value-location
// scope, compiled by the build context's compile operations into one
// program and run; on-demand outputs of one machine read by another; the
// stack policy's slots, flags and depth; failed compiles that leave no
// machine behind.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_compile_set.h"
#include "engine/build/dfe_scope.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_cond.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_instr_records.h"
#include "engine/machine/dfm_machine.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "utils/messages/err_assertion.h"

namespace {

using scope_test::column;
using scope_test::over;
using scope_test::row_of;

std::string text_of(const a_value &v) {
    if (v.null) return "NULL";
    if (v.owner == VAL_OWNER_STRING) {
        auto *s = reinterpret_cast<a_string *>(v.word0);
        std::string out(s->length + 8, '\0');
        out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), uint32_t(out.size())));
        return "'" + out + "'";
    }
    if (v.word1 != 0) return std::to_string(uint64_t(v.word1) << 32 | uint32_t(v.word0));
    return std::to_string(int32_t(v.word0));
}

a_string *temp_string(const void *owner, const std::string &text) {
    return dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()), owner);
}

// A build heap with a build context, a scope and an input row of three
// columns (int, varchar, nullable int) bound to three column nodes.
struct Fixture {
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    dfe_Base *c0 = nullptr, *c1 = nullptr, *c2 = nullptr;

    Fixture() {
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, 3);
        c0 = column(b.heap, 0);
        c1 = column(b.heap, 1);
        dfe_domain_init(&c1->domain, 15, 40, 0, 0);  // varchar(40)
        c2 = column(b.heap, 2);
        c2->flags |= DFE_FLAG_NULLABLE;
        a_dfe_row *cols = row_of(b.heap, {c0, c1, c2});
        scope->BindToRow(input, cols, false);
        a_dfe_row::destroy(cols);
        SetInput(10, "abc", -1);
    }
    // Every machine made here is gone with all it allocated, and no node
    // keeps a compile extra.
    ~Fixture() {
        delete input;
        for (uint16_t tag : {uint16_t(HEAP_TAG_BYTE_MACHINE), uint16_t(HEAP_TAG_CODE), uint16_t(HEAP_TAG_CODE_PAGE),
                             uint16_t(HEAP_TAG_OPERAND_STACK), uint16_t(HEAP_TAG_STACK_CELLS),
                             uint16_t(HEAP_TAG_STACK_TAGS), uint16_t(HEAP_TAG_DFE_COMP_EXTRA)})
            EXPECT_EQ(value_test::pieces_tagged(b.owner.owner(), tag), 0) << "tag " << tag;
    }

    // Column 2 NULL for a negative value.
    void SetInput(int32_t a, const std::string &s, int32_t c) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, a);
        input->SetValue(0, v);
        val_set_string(v, temp_string(b.heap, s), 15);
        input->SetValue(1, v);
        val_release(v);
        val_init(v);
        if (c >= 0) {
            val_set_int32(v, 5, c);
            input->SetValue(2, v);
        } else {
            input->SetNullTyped(2, 5);
        }
    }
    dfe_Base *Nop(dfe_Base *child) {
        dfe_Base *n = dfe_BuiltinNop::Wrap(b.heap, child);
        b.heap->Adopt(n);
        return n;
    }
    dfe_Base *Int(int32_t x, int code = 5) {
        a_value v;
        val_init(v);
        val_set_int32(v, code, x);
        return b.builder.BuildConstant(v);
    }
    dfe_Base *Str(const std::string &s) {
        a_value v;
        val_init(v);
        val_set_string(v, temp_string(b.heap, s), 15);
        dfe_Base *k = b.builder.BuildConstant(v);
        val_release(v);
        return k;
    }
    // GREATER (mask 1) or LESSER (4) of two integer operands.
    dfe_Base *GreaterLesser(dfe_Base *l, dfe_Base *r, uint8_t mask) {
        auto *g = scope_test::fresh<dfe_GreaterLesser>(b.heap);
        g->children = a_dfe_row::create(g, 2);
        g->children->set_node(0, l);
        g->children->set_node(1, r);
        g->childCount = 2;
        g->cmpCode = mask;
        g->opcode = 217;  // the generic value compare
        if (l->IsNullable() || r->IsNullable()) g->flags |= DFE_FLAG_NULLABLE;
        b.heap->Adopt(g);
        return g;
    }
    std::vector<std::string> Results(dfm_ByteMachine *m) {
        std::vector<std::string> out;
        for (unsigned i = 0; i < m->resultRow->ColumnCount(); ++i) out.push_back(text_of(*m->resultRow->ValuePtr(i)));
        return out;
    }
};

TEST(CompileDriver, ConstantsAndValueLocationsWriteTheResultRow) {
    Fixture f;
    a_dfe_row *targets =
        row_of(f.b.heap, {f.Nop(f.c0), f.Nop(f.c1), f.Nop(f.c2), f.Int(7), f.Str("lit"), f.b.builder.BuildTypedNull(5),
                          f.GreaterLesser(f.c0, f.Int(12), 1), f.GreaterLesser(f.c0, f.c2, 4)});
    dfm_ByteMachine *m = f.context.CompileExprs(f.scope, targets);
    ASSERT_NE(m, nullptr) << f.rq.entry();
    EXPECT_FALSE(err_pending());
    EXPECT_FALSE(m->trivial());
    const struct {
        int32_t a;
        const char *s;
        int32_t c;
        std::vector<std::string> want;
    } rows[] = {
        {10, "abc", -1, {"10", "'abc'", "NULL", "7", "'lit'", "NULL", "12", "NULL"}},
        {20, "xy", 3, {"20", "'xy'", "3", "7", "'lit'", "NULL", "20", "3"}},
        {-5, "", 40, {"-5", "''", "40", "7", "'lit'", "NULL", "12", "-5"}},
        {10, "abc", -1, {"10", "'abc'", "NULL", "7", "'lit'", "NULL", "12", "NULL"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.a));
        f.SetInput(r.a, r.s, r.c);
        EXPECT_TRUE(m->Evaluate(nullptr));
        EXPECT_EQ(f.Results(m), r.want);
        EXPECT_TRUE(m->valueStack->Empty());
        EXPECT_FALSE(err_pending());
    }
    EXPECT_EQ(m->evalCount, 4u);
    // The input's string is held by the input row and by the output column
    // it was copied to, and by nothing else.
    auto *held = reinterpret_cast<a_string *>(f.input->ValuePtr(1)->word0);
    EXPECT_EQ(held->refs, 2u);
    // Every output's location is now marked computed in the scope: a later
    // program reads it instead of computing it again.
    for (uint32_t i = 0; i < targets->get_count(); ++i) EXPECT_TRUE(f.scope->IsUsed(targets->node(i))) << i;
    delete m;  // with its targets and result row
    EXPECT_EQ(held->refs, 1u);
}

// The instructions of a program, one line each: name, aux and operand in
// hex (objects are addresses and are left out).
std::string listing(dfm_Code *code) {
    std::string out;
    dfm_CodeCursor c;
    c.Start(code);
    for (;; c.NextSlot()) {
        const dfm_Slot &in = *c.cur;
        if (in.instr.opcode == DFM_OP_pagepad) continue;
        char line[80];
        snprintf(line, sizeof line, "%s %04x %08x\n", dfm_opcodeName(in.instr.opcode), in.instr.aux, in.instr.operand);
        out += line;
        if (in.instr.opcode == DFM_OP_end) return out;
        for (uint32_t k = dfm_slotCount(in.instr.opcode); k > 1; --k) c.NextSlot();
    }
}

// What the generator emits per output: a load (or a constant push) of
// what lives elsewhere, the node's own instructions, the store into the
// result row, and "unset_null" after a nullable output.
TEST(CompileDriver, ProgramListing) {
    Fixture f;
    dfe_Base *lit = f.Str("lit");
    auto *litString = reinterpret_cast<a_string *>(lit->CurrentValueAddress()->word0);
    const uint32_t litRefs = litString->refs;
    a_dfe_row *targets = row_of(f.b.heap, {f.Nop(f.c0), f.Nop(f.c2), f.Int(7), lit, f.b.builder.BuildTypedNull(5),
                                           f.GreaterLesser(f.c0, f.Int(12), 1)});
    dfm_ByteMachine *m = f.context.CompileExprs(f.scope, targets);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(litString->refs, litRefs + 1);  // the code holds its constant
    // Columns and outputs are bound as value records: location code words
    // of kind 0, index 0.
    EXPECT_EQ(listing(m->code),
              "mem_read_V4 0005 00000000\n"  // c0
              "mem_write_V4 0005 00000000\n"
              "mem_read_V4 8005 00000000\n"  // c2, nullable
              "mem_write_V4 8005 00000000\n"
              "unset_null 0000 00000000\n"
              "push_32 0000 00000007\n"  // 7
              "mem_write_V4 0005 00000000\n"
              "push_str 0000 00000000\n"  // 'lit'
              "mem_write_str 000f 00000000\n"
              "push_64 0000 00000000\n"  // NULL
              "set_null 0000 00000000\n"
              "mem_write_V4 8005 00000000\n"
              "unset_null 0000 00000000\n"
              "mem_read_V4 0005 00000000\n"  // GREATER(c0, 12)
              "push_32 0000 0000000c\n"
              "dup2_fix 0000 00000000\n"
              "pred_cmp_val 0000 00010005\n"
              "pick_fix 0000 00000000\n"
              "mem_write_V4 0005 00000000\n"
              "end 0000 00000000\n");
    EXPECT_EQ(m->stackDepth, 4u);
    EXPECT_TRUE(m->Evaluate(nullptr));
    EXPECT_EQ(litString->refs, litRefs + 2);  // and the result row a copy
    delete m;
    EXPECT_EQ(litString->refs, litRefs);
}

// The compile's records go with it, also below an output the compile
// stored (which a later walk sees as a value computed elsewhere): a record
// left on a node would steer the next compile of a tree that holds it.
TEST(CompileDriver, NoCompileRecordOutlivesTheCompile) {
    Fixture f;
    dfe_Base *inner = f.GreaterLesser(f.c0, f.Int(1), 1);
    dfe_Base *middle = f.GreaterLesser(inner, f.c2, 4);
    dfe_Base *outer = f.Nop(middle);
    a_dfe_row *targets = row_of(f.b.heap, {middle, outer});
    dfm_ByteMachine *m = f.context.CompileExprs(f.scope, targets);
    ASSERT_NE(m, nullptr);
    for (dfe_Base *n : {inner, middle, outer}) EXPECT_EQ(dfe_comp_extra(n), nullptr) << n->ClassName();
    f.SetInput(5, "x", 3);
    ASSERT_TRUE(m->Evaluate(nullptr));
    EXPECT_EQ(f.Results(m), (std::vector<std::string>{"3", "3"}));
    delete m;
}

TEST(CompileDriver, EmptyProgramsAreTrivialAndTailAndPredicatesShareOneEnd) {
    Fixture f;
    {
        a_dfe_row *none = a_dfe_row::create(f.b.heap, 0);
        dfm_ByteMachine *m = f.context.CompileExprs(f.scope, none);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->trivial());
        EXPECT_EQ(m->stackDepth, 0u);
        EXPECT_TRUE(m->Evaluate(nullptr));
        EXPECT_TRUE(m->EvaluateNoRow());
        EXPECT_EQ(m->evalCount, 1u);
        delete m;
    }
    {
        // memoFrom equal to the count: entries exist, none is on demand.
        a_dfe_row *outs = row_of(f.b.heap, {f.Nop(f.c0)});
        dfm_ByteMachine *m = f.context.CompileWithLazyOutputs(f.scope, outs, nullptr);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(m->memoSlots, nullptr);
        EXPECT_EQ(m->memoSlots->get_count(), 1u);
        EXPECT_TRUE(m->Evaluate(nullptr));
        EXPECT_EQ(f.Results(m)[0], "10");
        delete m;
    }
    {
        // A tail then predicates on one emitter: one program, one "end".
        dfe_LocationScope *s = f.context.NewChildScope();
        a_dfe_row *outs = row_of(f.b.heap, {f.Nop(f.c0), f.GreaterLesser(f.c0, f.Int(3), 1)});
        dfv_Row *row = f.context.MakeResultRow(s, outs, false);
        dfm_Emitter *e = nullptr;
        dfm_ByteMachine *m = dfm_createMachine(&f.context, s, outs, row, &e);
        e->Begin(-1);
        ASSERT_TRUE(dfm_compileTail(&f.context, m, e, outs, 0));
        EXPECT_EQ(m->stackDepth, 4u);  // GREATER duplicates its operands
        ASSERT_TRUE(dfm_compilePredicates(&f.context, m, e, nullptr, 0));
        EXPECT_EQ(m->stackDepth, 4u);  // a later compile never lowers it
        ASSERT_TRUE(m->FinishCompile());
        dfm_discardEmitter(e);
        dfm_CodeCursor c;
        c.Start(m->code);
        int ends = 0, instrs = 0;
        for (;; c.NextSlot()) {
            const uint16_t op = c.cur->instr.opcode;
            ++instrs;
            if (op == DFM_OP_end) {
                ++ends;
                break;
            }
            for (uint32_t k = dfm_slotCount(op); k > 1; --k) c.NextSlot();
        }
        EXPECT_EQ(ends, 1);
        EXPECT_GT(instrs, 4);
        f.SetInput(2, "z", 1);
        EXPECT_TRUE(m->Evaluate(nullptr));
        EXPECT_EQ(f.Results(m), (std::vector<std::string>{"2", "3"}));
        delete m;
    }
}

TEST(CompileDriver, OnDemandOutputsRunOncePerRow) {
    Fixture f;
    // Machine A computes nothing itself and offers GREATER(c0, 0) on demand.
    dfe_Base *lazy = f.GreaterLesser(f.c0, f.Int(0), 1);
    a_dfe_row *mainOuts = a_dfe_row::create(f.b.heap, 0);
    dfm_ByteMachine *a = f.context.CompileWithLazyOutputs(f.scope, mainOuts, row_of(f.b.heap, {lazy}));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->memoSlots->get_count(), 1u);
    const auto *entry = static_cast<const dfm_MemoEntry *>(a->memoSlots->at(0));
    EXPECT_EQ(entry->cacheable, 1);
    EXPECT_EQ(f.scope->Location(lazy).Kind(), uint32_t(DFE_LOC_LAZY_OUTPUT));
    // A's main run stops at the "exit" before the on-demand code.
    EXPECT_TRUE(a->Evaluate(nullptr));
    // Machine B reads it twice.
    a_dfe_row *outs = row_of(f.b.heap, {f.Nop(lazy), f.GreaterLesser(lazy, f.Int(100), 4)});
    dfm_ByteMachine *m = f.context.CompileExprs(f.scope, outs);
    ASSERT_NE(m, nullptr) << f.rq.entry();
    f.SetInput(30, "a", 1);
    ASSERT_TRUE(m->Evaluate(nullptr));
    EXPECT_EQ(f.Results(m), (std::vector<std::string>{"30", "30"}));
    EXPECT_EQ(static_cast<const dfm_MemoEntry *>(a->memoSlots->at(0))->done, 1);
    // Without a Reset the value stays (the on-demand code ran once); after
    // one it is computed again for the new row.
    f.SetInput(-7, "a", 1);
    ASSERT_TRUE(m->Evaluate(nullptr));
    EXPECT_EQ(f.Results(m), (std::vector<std::string>{"30", "30"}));
    a->Reset();
    ASSERT_TRUE(m->Evaluate(nullptr));
    EXPECT_EQ(f.Results(m), (std::vector<std::string>{"0", "0"}));
    EXPECT_FALSE(err_pending());
    delete m;
    delete a;
}

// Generator errors fail the request and the compile: no machine, and the
// outputs are no longer bound to the result row that went with it.
TEST(CompileDriver, GeneratorErrorsLeaveNoMachine) {
    const struct {
        const char *name;
        int entry;
        const char *text;  // in the error's parameter
    } cases[] = {
        {"column read compiled here", 106104, "Field unexpected"},
        {"place holder compiled here", 106105, "dfe_PlaceHolder"},
        {"NUMBER(*) without its operator", 106103, "NUMBER(*) is not associated"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        dfe_Base *bad = nullptr;
        if (c.entry == 106104) {
            bad = column(f.b.heap, 7);  // bound nowhere
        } else if (std::string(c.text) == "dfe_PlaceHolder") {
            bad = f.b.builder.BuildPlaceHolder(f.c0->domain, false);
        } else {
            bad = dfe_Number::Create(f.b.heap);
            f.b.heap->Adopt(bad);
        }
        dfe_Base *good = f.Nop(f.c0);
        a_dfe_row *targets = row_of(f.b.heap, {good, f.Nop(bad)});
        EXPECT_EQ(f.context.CompileExprs(f.scope, targets), nullptr);
        EXPECT_EQ(f.rq.entry(), int(ERR_INDEX_REQUEST_ASSERTION));
        const std::string detail = error_text(f.rq);
        EXPECT_NE(detail.find(std::to_string(c.entry)), std::string::npos) << detail;
        EXPECT_NE(detail.find(c.text), std::string::npos) << detail;
        EXPECT_FALSE(f.scope->IsBound(targets->node(0)));
        EXPECT_FALSE(f.scope->IsBound(targets->node(1)));
        a_dfe_row::destroy(targets);
    }
}

// An output the result row was not bound to has no location to be stored
// at: rather than a program that leaves a value on the stack at every run,
// the compile fails.
TEST(CompileDriver, AnOutputWithoutALocationFailsTheCompile) {
    Fixture f;
    a_dfe_row *targets = row_of(f.b.heap, {f.Nop(f.c0)});
    dfv_Row *row = dfv_RowValues::New(f.b.heap, 1);
    EXPECT_EQ(f.context.CompileExprsInto(targets, row), nullptr);
    EXPECT_EQ(f.rq.entry(), int(ERR_INDEX_REQUEST_ASSERTION));
    EXPECT_NE(error_text(f.rq).find("dfe_BuiltinNop"), std::string::npos) << error_text(f.rq);
    a_dfe_row::destroy(targets);
}

// With an error already pending a compile makes no machine: a prepare walk
// refused then (by the stack guard or the node count) would raise nothing
// new and leave the trees half prepared.
TEST(CompileDriver, NothingIsCompiledWhileAnErrorIsPending) {
    Fixture f;
    err_assertion_request(106105, "Unexpected expression type %s while compiling", "earlier");
    a_dfe_row *targets = row_of(f.b.heap, {f.Nop(f.c0)});
    EXPECT_EQ(f.context.CompileExprs(f.scope, targets), nullptr);
    EXPECT_NE(error_text(f.rq).find("earlier"), std::string::npos);
    a_dfe_row::destroy(targets);
}

// The stack policy walked alone (with a pass-through policy before it and a
// recording policy after it) over trees of the edge cases: each node's slot
// and flags as the generate policy would see them, and the depth.
struct Recorder final : dfe_VisitorPolicy {
    std::string log;
    int EnterBase(dfe_Base *node, dfe_Base *) override {
        const a_dfe_comp_extra *e = dfe_comp_extra(node);
        if (e == nullptr) return 0;  // read from its location
        log += std::string(node->ClassName() + 4) + "@" + std::to_string(e->stackSlot);
        if (e->stackFlags & DFE_SF_PRESERVE_NULL) log += "P";
        if (e->stackFlags & DFE_SF_ARGS_TO_FRAME) log += "F";
        if (e->stackFlags & DFE_SF_HANDLES_NULL) log += "H";
        log += " ";
        return 1;
    }
    int BetweenBase(dfe_Base *, dfe_Base *, int) override { return 0; }
    int LeaveBase(dfe_Base *, dfe_Base *) override { return 0; }
};

TEST(StackPolicy, SlotsFlagsAndDepthOfTheEdgeCases) {
    Fixture f;
    // A NULL-taking overload row for a built-in call.
    static const uint8_t args[8] = {5, 5};
    static const dfe_Overload takesNull(nullptr, 5, 290, 2, DFE_OVERLOAD_NULL_ARGUMENTS, args);
    auto call = [&](std::initializer_list<dfe_Base *> args) {
        auto *n = over<dfe_BuiltinFunction>(f.b.heap, args);
        n->overload = &takesNull;
        return n;
    };
    auto plus = [&](dfe_Base *l, dfe_Base *r) { return scope_test::plus(f.b.heap, l, r); };
    const struct {
        const char *name;
        dfe_Base *tree;
        const char *log;
        uint32_t depth;
    } cases[] = {
        {"a column at the root", f.c0, "", 1},
        {"a + b + c", plus(plus(f.c0, f.c2), f.c0), "Add@0 Add@0 ", 2},
        {"COALESCE under +", plus(f.c0, over<dfe_Coalesce>(f.b.heap, {f.c2, f.c0})), "Add@0 Coalesce@2PH ", 3},
        {"COALESCE at the root", over<dfe_Coalesce>(f.b.heap, {f.c2, f.c0}), "Coalesce@0H ", 1},
        {"IF under +", plus(f.c0, over<dfe_If>(f.b.heap, {over<expr_test::TAnd>(f.b.heap, {f.c0}), f.c0, f.c2})),
         "Add@0 If@2PH PredAnd@2 ", 3},
        // Frame arguments are evaluated one at a time into the slot above
        // the call's, which holds the frame pointer meanwhile: two cells
        // (the checked machine's peak in CallFrame.CompiledCalls... shows
        // the run needs them).
        {"NULL-taking call, nullable argument", call({f.c0, f.c2}), "BuiltinFunction@0FH ", 2},
        {"NULL-taking call, no nullable argument", call({f.c0, f.c0}), "BuiltinFunction@0 ", 2},
        {"GREATER under +", plus(f.c0, f.GreaterLesser(f.c0, f.c2, 1)), "Add@0 GreaterLesser@1 ", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        a_dfe_row *targets = row_of(f.b.heap, {c.tree});
        dfm_ByteMachine *m = dfm_ByteMachine::Create(f.b.heap, false);
        m->scope = f.scope;
        struct PassThrough final : dfe_VisitorPolicy {
            int EnterBase(dfe_Base *, dfe_Base *) override { return 1; }
            int BetweenBase(dfe_Base *, dfe_Base *, int) override { return 0; }
            int LeaveBase(dfe_Base *, dfe_Base *) override { return 0; }
        } pred;
        dfe_StackPolicy stack(m);
        Recorder rec;
        dfe_CompileVisitorSet set;
        struct Region final : dfm_Region {
            dfm_ByteMachine *m;
            bool InRegion(dfe_Base *n) const override { return dfm_isCompiledHere(n, m); }
        } region;
        region.m = m;
        dfe_compile_visitors_init(&set, &f.context, m, &region, nullptr, dfe_CodeGenPolicies{&pred, &stack, &rec});
        dfe_compile_walk(&set.prepareWalker, c.tree);
        dfe_compile_walk(&set.generateWalker, c.tree);
        dfe_compile_walk(&set.completeWalker, c.tree);
        dfe_compile_visitors_fini(&set);
        EXPECT_EQ(rec.log, c.log);
        EXPECT_EQ(stack.maxDepth, c.depth);
        delete m;
        a_dfe_row::destroy(targets);
    }
}

TEST(InstructionRecords, ClassesReadWriteAndPassByTheirShapes) {
    const struct {
        int cls;
        uint16_t read, write, arg;
        uint16_t fieldRead, fieldSkip, fieldWrite, width;
    } cases[] = {
        {5, DFM_OP_mem_read_V4, DFM_OP_mem_write_V4, DFM_OP_fcn_arg_V4, DFM_OP_field_r_f4, DFM_OP_field_skip_f4,
         DFM_OP_field_w_f4, 4},
        {3, DFM_OP_mem_read_V4, DFM_OP_mem_write_V4, DFM_OP_fcn_arg_V4, DFM_OP_field_r_i16, DFM_OP_field_skip_f2,
         DFM_OP_field_w_f2, 2},
        {7, DFM_OP_mem_read_V8, DFM_OP_mem_write_V8, DFM_OP_fcn_arg_V8, DFM_OP_field_r_f8, DFM_OP_field_skip_f8,
         DFM_OP_field_w_f8, 8},
        {9, DFM_OP_mem_read_num, DFM_OP_mem_write_num, DFM_OP_fcn_arg_num, DFM_OP_field_r_apmath,
         DFM_OP_field_skip_apmath, DFM_OP_field_w_apmath, 0},
        {12, DFM_OP_mem_read_str, DFM_OP_mem_write_str, DFM_OP_fcn_arg_str, DFM_OP_field_r_str, DFM_OP_field_skip_str,
         DFM_OP_field_w_str, 0},
        {17, DFM_OP_mem_read_V4, DFM_OP_mem_write_V4, DFM_OP_fcn_arg_V4, DFM_OP_field_r_date, DFM_OP_field_skip_date,
         DFM_OP_field_w_date, 4},
        {18, DFM_OP_mem_read_V8, DFM_OP_mem_write_V8, DFM_OP_fcn_arg_V8, DFM_OP_field_r_timestamp,
         DFM_OP_field_skip_timestamp, DFM_OP_field_w_timestamp, 8},
        {19, DFM_OP_mem_read_V8, DFM_OP_mem_write_V8, DFM_OP_fcn_arg_V8, DFM_OP_field_r_rid, DFM_OP_field_skip_rid,
         DFM_OP_field_w_rid, 8},
        {1, DFM_OP_mem_read_V4, DFM_OP_mem_write_V4, DFM_OP_fcn_arg_V4, DFM_OP_field_r_f1, DFM_OP_field_skip_f1,
         DFM_OP_field_w_f1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cls);
        const dfm_ValueInstrRecord &v = dfm_valueInstrRecordOf(c.cls);
        EXPECT_EQ(dfm_operationOpcodes[v.readOp], c.read);
        EXPECT_EQ(dfm_operationOpcodes[v.writeOp], c.write);
        EXPECT_EQ(dfm_operationOpcodes[v.argOp], c.arg);
        EXPECT_EQ(v.isRef, c.cls == 9 || c.cls == 12 ? 1u : 0u);
        const dfm_FieldInstrRecord &r = dfm_fieldInstrRecordOf(c.cls);
        EXPECT_EQ(r.ops[DFM_FIELD_READ], c.fieldRead);
        EXPECT_EQ(r.ops[DFM_FIELD_SKIP], c.fieldSkip);
        EXPECT_EQ(r.ops[DFM_FIELD_WRITE], c.fieldWrite);
        EXPECT_EQ(r.width, c.width);
    }
}

}  // namespace

namespace {

// Evaluation at once: a value known while building, one the scope holds,
// and one computed by a throw-away machine that leaves no binding behind.
TEST(EvaluateNow, KnownHeldAndComputedValues) {
    Fixture f;
    f.SetInput(33, "q", 4);
    dfe_Base *nop = f.Nop(f.c0);
    dfe_Base *greater = f.GreaterLesser(f.c0, f.Int(40), 1);
    const struct {
        const char *name;
        dfe_Base *expr;
        std::string want;
    } cases[] = {
        {"a constant", f.Int(8), "8"},
        {"a column the scope binds", f.c2, "4"},
        {"a pass-through over a column", nop, "33"},
        {"GREATER over a column", greater, "40"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        a_value v;
        val_init(v);
        int32_t truth = -5;
        ASSERT_TRUE(dfm_evaluateNow(v, c.expr, &f.b.manager, &truth, f.scope));
        EXPECT_EQ(text_of(v), c.want);
        EXPECT_NE(truth, -5);
        val_release(v);
        EXPECT_FALSE(err_pending());
    }
    EXPECT_FALSE(f.scope->IsBound(nop));
    EXPECT_FALSE(f.scope->IsBound(greater));
    // With an error pending nothing is evaluated.
    err_assertion_request(106105, "Unexpected expression type %s while compiling", "x");
    a_value v;
    val_init(v);
    EXPECT_FALSE(dfm_evaluateNow(v, nop, &f.b.manager, nullptr, f.scope));
}

}  // namespace

#include <sqlite3.h>

#include <random>

namespace {

// Random trees of GREATER, LESSER and pass-through nodes over two integer
// columns (one nullable) and constants, several compiled into one program
// and run over random rows: every output agrees with SQLite's max(x, y),
// min(x, y) over the same rows, and in the checked build the deepest stack
// a run reaches is exactly the depth the stack policy computed.
struct RandomTrees {
    Fixture &f;
    std::mt19937 rng;
    RandomTrees(Fixture &fx, uint32_t seed) : f(fx), rng(seed) {}

    dfe_Base *Make(int depth, std::string *sql) {
        const uint32_t pick = depth <= 0 ? rng() % 3 : rng() % 7;
        switch (pick) {
        case 0:
            *sql = "a";
            return f.c0;
        case 1:
            *sql = "c";
            return f.c2;
        case 2: {
            const int32_t k = int32_t(rng() % 41) - 20;
            *sql = "(" + std::to_string(k) + ")";
            return f.Int(k);
        }
        case 3: {
            std::string inner;
            dfe_Base *child = Make(depth - 1, &inner);
            *sql = "(" + inner + ")";
            return f.Nop(child);
        }
        default: {
            std::string l, r;
            dfe_Base *left = Make(depth - 1, &l);
            dfe_Base *right = Make(depth - 1, &r);
            const bool greater = (pick & 1) != 0;
            *sql = std::string(greater ? "max(" : "min(") + l + ", " + r + ")";
            return f.GreaterLesser(left, right, greater ? 1 : 4);
        }
        }
    }
};

TEST(CompileDriver, RandomTreesAgreeWithSQLiteAndTheirDepth) {
    sqlite3 *lite = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lite, "CREATE TABLE r(n INTEGER PRIMARY KEY, a INTEGER NOT NULL, c INTEGER)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    std::mt19937 rows(7);
    std::vector<std::pair<int32_t, int32_t>> data;  // c < 0: NULL
    for (int i = 0; i < 40; ++i) {
        const int32_t a = int32_t(rows() % 61) - 30, c = rows() % 10 < 3 ? -1 : int32_t(rows() % 61);
        data.push_back({a, c});
        const std::string ins = "INSERT INTO r VALUES(" + std::to_string(i) + ", " + std::to_string(a) + ", " +
                                (c < 0 ? std::string("NULL") : std::to_string(c)) + ")";
        ASSERT_EQ(sqlite3_exec(lite, ins.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        Fixture f;
        RandomTrees trees(f, seed);
        std::vector<dfe_Base *> outs;
        std::string select = "SELECT ";
        const int n = 1 + int(seed % 3);
        for (int i = 0; i < n; ++i) {
            std::string sql;
            // The roots are computed here: a column or constant alone is
            // wrapped in a pass-through node, as the build context would.
            dfe_Base *t = trees.Make(1 + int(seed % 4), &sql);
            if (!t->IsKind(DFE_KIND_GreaterLesser) && !t->IsKind(DFE_KIND_BuiltinNop)) t = f.Nop(t);
            outs.push_back(t);
            select += (i > 0 ? ", " : "") + sql;
        }
        select += " FROM r ORDER BY n";
        a_dfe_row *targets = a_dfe_row::create(f.b.heap, uint32_t(outs.size()));
        for (uint32_t i = 0; i < outs.size(); ++i) targets->set_node(i, outs[i]);
        dfm_ByteMachine *m = f.context.CompileExprs(f.scope, targets);
        ASSERT_NE(m, nullptr) << select;
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(lite, select.c_str(), -1, &st, nullptr), SQLITE_OK) << select;
        for (const auto &row : data) {
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            f.SetInput(row.first, "s", row.second);
            ASSERT_TRUE(m->Evaluate(nullptr));
            ASSERT_FALSE(err_pending());
            ASSERT_TRUE(m->valueStack->Empty());
            for (int i = 0; i < n; ++i) {
                const std::string want =
                    sqlite3_column_type(st, i) == SQLITE_NULL ? "NULL" : std::to_string(sqlite3_column_int(st, i));
                EXPECT_EQ(text_of(*m->resultRow->ValuePtr(unsigned(i))), want)
                    << select << " a=" << row.first << " c=" << row.second;
            }
        }
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
#if ORV_MACHINE_CHECKED
        EXPECT_EQ(m->valueStack->peak, m->stackDepth) << select;
#endif
        delete m;
    }
    sqlite3_close(lite);
}

}  // namespace
