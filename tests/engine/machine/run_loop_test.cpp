// The run loop and the control, stack and truth-value opcodes: a table of
// hand-written programs with the stack, pred, nullFlag and accept each one
// must leave; branches and rejects for every predicate value; jump tables;
// NUMBER; assertions; reference counts of strings and buffers through copies,
// drops, picks and a run that fails with both on the stack.
#include <gtest/gtest.h>

#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"
#include "utils/containers/a_base_vector.h"

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Instr;
using machine_test::Program;

// Sets pred to v through the stack (push v, pop_ret_32).
std::vector<Instr> pred_is(int32_t v) { return {I(DFM_OP_push_32, uint32_t(v)), I(DFM_OP_pop_ret_32)}; }

// One row of the opcode table: the program to run and the state it must leave. The stack is listed
// bottom first, so push 1, push 2 is written {1, 2}, and swap_fix turns it into {2, 1}.
struct Case {
    const char *name;
    std::vector<Instr> program;
    std::vector<uint32_t> stack;
    int32_t pred, nullFlag;
    bool accept;
};

// The first list is taken by value, so it can be extended and returned without touching the
// caller's; the rows use this to put pred_is in front of the opcodes under test.
std::vector<Instr> cat(std::vector<Instr> a, const std::vector<Instr> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RunLoop, ControlAndStackOpcodes) {
    // Truth values as pred holds them. A row that never sets pred expects 0, the value a run
    // starts with, so such a row cannot tell "left alone" from "set to FALSE".
    const int32_t T = 1, F = 0, U = -1;
    // The prsv_null rows work as a bracket. With a NULL set, prsv_null pushes 1 and clears the
    // flag; after push 7 the stack is {1, 7}; unprsv_null takes the saved 1 from under the 7 and
    // ORs it into nullFlag, leaving {7} and 1. A NULL raised inside the bracket survives in the
    // same way. pop_ret_32 stores the popped word unchanged, which is why 9 ends up in pred.
    const Case cases[] = {
        {"oob and nop do nothing", {I(DFM_OP_oob), I(DFM_OP_nop)}, {}, 0, 0, true},
        {"pred_is_true on TRUE", cat(pred_is(T), {I(DFM_OP_pred_is_true)}), {}, 1, 0, true},
        {"pred_is_true on UNKNOWN", cat(pred_is(U), {I(DFM_OP_pred_is_true)}), {}, 0, 0, true},
        {"pred_is_false on FALSE", cat(pred_is(F), {I(DFM_OP_pred_is_false)}), {}, 1, 0, true},
        {"pred_is_false on UNKNOWN", cat(pred_is(U), {I(DFM_OP_pred_is_false)}), {}, 0, 0, true},
        {"pred_is_unknown on UNKNOWN", cat(pred_is(U), {I(DFM_OP_pred_is_unknown)}), {}, 1, 0, true},
        {"pred_is_unknown on TRUE", cat(pred_is(T), {I(DFM_OP_pred_is_unknown)}), {}, 0, 0, true},
        {"pred_is_unknown on FALSE", cat(pred_is(F), {I(DFM_OP_pred_is_unknown)}), {}, 0, 0, true},
        {"pred_not on TRUE", cat(pred_is(T), {I(DFM_OP_pred_not)}), {}, 0, 0, true},
        {"pred_not on FALSE", cat(pred_is(F), {I(DFM_OP_pred_not)}), {}, 1, 0, true},
        {"pred_not keeps UNKNOWN", cat(pred_is(U), {I(DFM_OP_pred_not)}), {}, -1, 0, true},
        {"set_null", {I(DFM_OP_set_null)}, {}, 0, 1, true},
        {"unset_null", {I(DFM_OP_set_null), I(DFM_OP_unset_null)}, {}, 0, 0, true},
        {"prsv_null saves and clears", {I(DFM_OP_set_null), I(DFM_OP_prsv_null)}, {1}, 0, 0, true},
        {"unprsv_null merges a saved NULL",
         {I(DFM_OP_set_null), I(DFM_OP_prsv_null), I(DFM_OP_push_32, 7), I(DFM_OP_unprsv_null)}, {7}, 0, 1, true},
        {"unprsv_null merges an inner NULL",
         {I(DFM_OP_prsv_null), I(DFM_OP_push_32, 7), I(DFM_OP_set_null), I(DFM_OP_unprsv_null)}, {7}, 0, 1, true},
        {"unprsv_null without NULL", {I(DFM_OP_prsv_null), I(DFM_OP_push_32, 7), I(DFM_OP_unprsv_null)}, {7}, 0, 0, true},
        {"push_32 and pop_32", {I(DFM_OP_push_32, 5), I(DFM_OP_push_32, 6), I(DFM_OP_pop_32)}, {5}, 0, 0, true},
        {"pop_ret_32 sets pred", {I(DFM_OP_push_32, 9), I(DFM_OP_pop_ret_32)}, {}, 9, 0, true},
        {"unpad", {I(DFM_OP_push_32, 1), I(DFM_OP_push_32, 2), I(DFM_OP_unpad)}, {2}, 0, 0, true},
        {"swap_fix", {I(DFM_OP_push_32, 1), I(DFM_OP_push_32, 2), I(DFM_OP_swap_fix)}, {2, 1}, 0, 0, true},
        {"dup_fix", {I(DFM_OP_push_32, 3), I(DFM_OP_dup_fix)}, {3, 3}, 0, 0, true},
        {"dup2_fix", {I(DFM_OP_push_32, 1), I(DFM_OP_push_32, 2), I(DFM_OP_dup2_fix)}, {1, 2, 1, 2}, 0, 0, true},
        {"drop_fix", {I(DFM_OP_push_32, 1), I(DFM_OP_push_32, 2), I(DFM_OP_drop_fix)}, {1}, 0, 0, true},
        {"pick_fix on FALSE takes b", cat(pred_is(F), {I(DFM_OP_push_32, 1), I(DFM_OP_push_32, 2), I(DFM_OP_pick_fix)}),
         {2}, 0, 0, true},
        {"pick_fix on TRUE takes a", cat(pred_is(T), {I(DFM_OP_push_32, 1), I(DFM_OP_push_32, 2), I(DFM_OP_pick_fix)}),
         {1}, 1, 0, true},
        {"pick_fix on UNKNOWN keeps a",
         cat(pred_is(U), {I(DFM_OP_push_32, 1), I(DFM_OP_push_32, 2), I(DFM_OP_pick_fix)}), {1}, -1, 0, true},
        {"reject", {I(DFM_OP_reject), I(DFM_OP_push_32, 1)}, {}, 0, 0, false},
        {"exit stops the main program", {I(DFM_OP_exit), I(DFM_OP_push_32, 1)}, {}, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh program for each row keeps pred, nullFlag and the stack of one row out of the
        // next.
        Program p;
        for (const Instr &in : c.program) p.emit(in);
        p.finish();
        dfm_RunState s = p.run();
        EXPECT_EQ(p.stack(), c.stack);
        EXPECT_EQ(s.pred, c.pred);
        EXPECT_EQ(s.nullFlag, c.nullFlag);
        // The parentheses matter, since != binds tighter than &. Accept is compared as a bool
        // because the flag word also carries RF_DONE.
        EXPECT_EQ((s.runFlags & RF_ACCEPT) != 0, c.accept);
        // RF_DONE is expected for rejected and exited programs too: it says that the run ended,
        // not how.
        EXPECT_NE(s.runFlags & RF_DONE, 0);
        p.clear_stack();
    }
}

TEST(RunLoop, PushSixtyFourKeepsBothWords) {
    Program p;
    // Two words with no byte in common, so swapped or truncated halves would show. The first data
    // operand must land in w0 and the second in w1.
    p.emit(I2(DFM_OP_push_64, 0, 0xDEADBEEF, 0x01234567));
    p.finish();
    p.run();
    // The cell is read in place on the stack, so the checks have to come before clear_stack.
    a_stack_cell *c = p.m->valueStack->Top();
    EXPECT_EQ(c->w0, 0xDEADBEEFu);
    EXPECT_EQ(c->w1, 0x01234567u);
    p.clear_stack();
}

// Each branch and reject for TRUE, FALSE and UNKNOWN.
TEST(RunLoop, BranchesAndRejectsByPredicate) {
    // A branch and a reject share a row because they test the same condition: where the branch is
    // taken, the reject must fire.
    struct Row {
        uint16_t br, rj;
        // Indexed by the same k as preds below, so the two orders must stay in step.
        bool on[3];  // TRUE, FALSE, UNKNOWN
    } rows[] = {
        {DFM_OP_br_if_true, DFM_OP_rj_if_true, {true, false, false}},
        {DFM_OP_br_if_false, DFM_OP_rj_if_false, {false, true, false}},
        {DFM_OP_br_if_not_true, DFM_OP_rj_if_not_true, {false, true, true}},
        {DFM_OP_br_if_not_false, DFM_OP_rj_if_not_false, {true, false, true}},
        {DFM_OP_br_if_unknown, DFM_OP_rj_if_unknown, {false, false, true}},
    };
    const int32_t preds[3] = {1, 0, -1};
    for (const Row &r : rows) {
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(std::string(dfm_opcodeName(r.br)) + " pred " + std::to_string(preds[k]));
            {
                Program p;
                for (const Instr &in : pred_is(preds[k])) p.emit(in);
                // The target is created before its place is known, which is what lets the jump go
                // forward over push 1. A taken branch leaves {2}, a branch that falls through
                // leaves {1, 2}.
                uint32_t t = p.e->NewTarget();
                p.e->EmitJump(dfm_slot(r.br), t);
                p.emit(I(DFM_OP_push_32, 1));
                p.e->PlaceTarget(t);
                p.emit(I(DFM_OP_push_32, 2));
                p.finish();
                dfm_RunState s = p.run();
                EXPECT_EQ(p.stack(), (r.on[k] ? std::vector<uint32_t>{2} : std::vector<uint32_t>{1, 2}));
                // Testing the condition must not consume or change pred.
                EXPECT_EQ(s.pred, preds[k]);
                p.clear_stack();
            }
            {
                // The same condition as a reject, run through Evaluate so that the counters and
                // the returned answer are checked together.
                Program p;
                auto *counts = ::new (heap_alloc(p.heap.owner(), HEAP_TAG_MACHINE_VECTOR, sizeof(a_uint64_vector)))
                    a_uint64_vector(2);
                (*counts)[0] = (*counts)[1] = 0;
                p.m->rejectCounts = counts;
                for (const Instr &in : pred_is(preds[k])) p.emit(in);
                // note_post_passed moves postIndex from 0 to 1 before the reject runs, so a
                // rejection has to be counted in slot 1 while slot 0 stays at zero.
                p.emit({I(DFM_OP_note_post_passed), I(r.rj)});
                p.finish();
                // Evaluate returns the accept answer, so it is the opposite of the reject
                // condition.
                EXPECT_EQ(p.m->Evaluate(nullptr), !r.on[k]);
                EXPECT_EQ(p.m->postIndex, 1u);
                EXPECT_EQ((*counts)[1], r.on[k] ? 1u : 0u);
                EXPECT_EQ((*counts)[0], 0u);
            }
        }
    }
}

TEST(RunLoop, RejectWithoutCountersAndTrivialPrograms) {
    {
        // rejectCounts is left unset here: a reject must work without any counters to write to.
        Program p;
        p.emit(I(DFM_OP_reject));
        p.finish();
        EXPECT_FALSE(p.m->Evaluate(nullptr));
        EXPECT_FALSE(p.m->EvaluateNoRow());
        // Two evaluations were made, but EvaluateNoRow does not add to evalCount.
        EXPECT_EQ(p.m->evalCount, 1u);
    }
    {
        // "end" alone: answered TRUE without running, and still counted.
        Program p;
        // Nothing is emitted before finish, which is what makes the program trivial.
        p.finish(0);
        EXPECT_TRUE(p.m->trivial());
        EXPECT_TRUE(p.m->Evaluate(nullptr));
        EXPECT_TRUE(p.m->Evaluate(nullptr));
        EXPECT_TRUE(p.m->EvaluateNoRow());
        // The two Evaluate calls are counted even though nothing ran; the EvaluateNoRow call again
        // is not.
        EXPECT_EQ(p.m->evalCount, 2u);
    }
}

// jmptbl k with n = 4 entries: 1..3 select, anything else takes entry 0;
// a table crossing a page selects the same as one that does not.
TEST(RunLoop, JumpTables) {
    for (int pad = 0; pad < 2; ++pad) {
        for (int32_t k : {-1, 0, 1, 2, 3, 4, 100}) {
            SCOPED_TRACE("k " + std::to_string(k) + (pad ? " across a page" : ""));
            Program p(16, 16);  // pages of 16 slots, chained at once
            // Fill so that the table starts two slots before the page end.
            if (pad) {
                // Twelve nops, the push and the jmptbl take 14 of the 16 slots, so the four table
                // entries are split between two pages.
                for (int i = 0; i < 12; ++i) p.emit(I(DFM_OP_nop));
            }
            p.emit(I(DFM_OP_push_32, uint32_t(k)));
            p.emit(I(DFM_OP_jmptbl, 4));
            uint32_t t[4];
            // All targets are created first because the table, which refers to them, is emitted
            // ahead of the code they lead to.
            for (uint32_t &x : t) x = p.e->NewTarget();
            // The entries must follow jmptbl directly, since it selects among the slots after it.
            // They are oob slots that carry a jump target.
            for (uint32_t x : t) p.e->EmitJump(dfm_slot(DFM_OP_oob), x);
            uint32_t done = p.e->NewTarget();
            for (uint32_t i = 0; i < 4; ++i) {
                p.e->PlaceTarget(t[i]);
                p.emit(I(DFM_OP_push_32, 10 + i));
                // Without this jump an arm would run on into the next ones and leave more than one
                // value on the stack.
                p.e->EmitJump(dfm_slot(DFM_OP_jmp), done);
            }
            p.e->PlaceTarget(done);
            if (pad) {
                // Guards the test itself: if slot sizes changed and the table no longer reached a
                // second page, the padded pass would prove nothing new.
                EXPECT_GT(p.e->pageNo, 0);
            }
            p.finish();
            p.run();
            // k = 3 gives 13; -1, 0, 4 and 100 all give 10, the value pushed by entry 0.
            uint32_t want = k > 0 && k < 4 ? 10 + uint32_t(k) : 10;
            EXPECT_EQ(p.stack(), std::vector<uint32_t>{want});
            p.clear_stack();
        }
    }
}

// A row number source with a constant answer, so the result of NUMBER depends on n alone.
struct FixedRowNumber final : dfm_RowNumberSource {
    int32_t n;
    explicit FixedRowNumber(int32_t v) : n(v) {}
    int32_t CurrentRowNumber() override { return n; }
};

TEST(RunLoop, NumberPushesTheRowNumberMovedTowardZero) {
    // Positive numbers go down by one and negative ones up by one; 0 is handled like the positives
    // and gives -1. The first element names std::pair so that the type of the whole list can be
    // deduced.
    for (auto [n, want] : {std::pair{0, -1}, {5, 4}, {-3, -2}, {1, 0}}) {
        Program p;
        FixedRowNumber root(n);
        // The opcode finds its source through the index returned here, so the root is registered
        // before the instruction is emitted.
        uint32_t ix = p.m->RegisterRoot(&root);
        p.emit(I(DFM_OP_number, ix));
        p.finish();
        p.run();
        // Stack words are unsigned, so an expected -1 is compared as 0xFFFFFFFF.
        EXPECT_EQ(p.stack(), std::vector<uint32_t>{uint32_t(want)}) << n;
        p.clear_stack();
    }
}

// Stands in for the assertion handler. The hook is a plain function, so what it records and how it
// behaves are kept in static members that the test resets for each row.
struct AssertionHook {
    static inline int calls = 0;
    static inline uint32_t last = 0;
    static inline bool raise_error = false;
    static void raise(void *, uint32_t number) {
        // The call is recorded before the error is raised, so the count does not depend on what
        // raising does to the control flow.
        ++calls;
        last = number;
        if (raise_error) err_raise(632, "check");
    }
};

TEST(RunLoop, AssertionsPassUnknownAndRejectOnError) {
    OnRequest request;
    // dfm_machineHooks is shared beyond this test, so the hook is taken out again at the end.
    dfm_machineHooks.raiseAssertion = AssertionHook::raise;
    struct Row {
        int32_t pred;
        bool error;
        bool accept;
        int32_t pred_after;
        int calls;
    } rows[] = {
        {1, true, true, 1, 0},   // TRUE passes
        {-1, true, true, 1, 0},  // UNKNOWN passes as TRUE
        {0, true, false, 0, 1},  // FALSE with an error: rejected
        {0, false, true, 0, 1},  // FALSE with a warning only: goes on with FALSE
    };
    for (const Row &r : rows) {
        // The third row leaves an error on the request; without the clear it could spoil the
        // fourth row, which must be accepted.
        request.clear();
        AssertionHook::calls = 0;
        AssertionHook::raise_error = r.error;
        Program p;
        for (const Instr &in : pred_is(r.pred)) p.emit(in);
        p.emit(I(DFM_OP_pred_assert, 42));
        p.finish();
        dfm_RunState s = p.run();
        EXPECT_EQ((s.runFlags & RF_ACCEPT) != 0, r.accept) << r.pred;
        // UNKNOWN goes in as -1 and must come out as 1, so code after the assertion sees TRUE.
        EXPECT_EQ(s.pred, r.pred_after);
        EXPECT_EQ(AssertionHook::calls, r.calls);
        if (r.calls) {
            // Checked just for rows that call the hook, because last keeps its value from earlier
            // rows. 42 is the operand of pred_assert.
            EXPECT_EQ(AssertionHook::last, 42u);
        }
    }
    dfm_machineHooks.raiseAssertion = nullptr;
    request.clear();
}

// --- reference counts ------------------------------------------------------

struct Owners {
    // Two strings and two buffers, each created with one reference that belongs to the test.
    // Holding it keeps the objects alive, so their counts can still be read after the program has
    // been destroyed.
    a_string *s1, *s2;
    a_numeric_buffer *b1, *b2;
    explicit Owners(const void *heap) {
        s1 = eval_new_temp_string(heap, 4);
        s2 = eval_new_temp_string(heap, 4);
        b1 = eval_new_numeric_buffer(heap, 3);
        b2 = eval_new_numeric_buffer(heap, 3);
    }
    // Operands and stack cells carry a pointer as a 32-bit word; using the same conversion for
    // both lets the tests compare them directly.
    uint32_t w(const void *p) const { return uint32_t(uintptr_t(p)); }
    // Gives back the test's own references. Call it once, after the last look at refs and while
    // the heap still exists.
    void release() {
        dbstr_release(s1);
        dbstr_release(s2);
        stack_release_cell(w(b1), STACK_TAG_BUFFER);
        stack_release_cell(w(b2), STACK_TAG_BUFFER);
    }
};

TEST(RunLoop, ReferenceCountsThroughCopiesDropsAndPicks) {
    const int32_t preds[3] = {1, 0, -1};
    for (int32_t pred : preds) {
        SCOPED_TRACE("pred " + std::to_string(pred));
        Program p;
        Owners o(p.heap.owner());
        // The code holds one reference of each constant.
        dbstr_ref(o.s1), dbstr_ref(o.s2), ++o.b1->refs, ++o.b2->refs;
        // pred is set once, ahead of both picks: they read it without changing it, so the string
        // pick and the buffer pick choose the same side.
        for (const Instr &in : pred_is(pred)) p.emit(in);
        // The strings go {s1, s2}, then {s1, s2, s1, s2} after dup2_str, and back to {s1, s2}
        // after two drops. Each count rises from 2 to 4 and returns to 3 before pick_str releases
        // the side it does not keep.
        p.emit({I2(DFM_OP_push_str, 0, o.w(o.s1)), I2(DFM_OP_push_str, 0, o.w(o.s2)), I(DFM_OP_dup2_str),
                I(DFM_OP_drop_str), I(DFM_OP_drop_str), I(DFM_OP_pick_str)});
        // The buffers do the same above the string that was kept: b1 is copied and dropped, b2 is
        // pushed, and pick_num leaves one cell. The final stack is therefore one string cell and
        // one buffer cell.
        p.emit({I2(DFM_OP_push_num, 0, o.w(o.b1)), I(DFM_OP_dup_num), I(DFM_OP_drop_num), I2(DFM_OP_push_num, 0, o.w(o.b2)),
                I(DFM_OP_pick_num)});
        p.finish();
        p.run();
        std::vector<uint32_t> st = p.stack();
        // This check stops the test on failure because the next ones index st[0] and st[1].
        ASSERT_EQ(st.size(), 2u);
        // TRUE keeps a, FALSE keeps b, UNKNOWN keeps a null.
        uint32_t s_want = pred == 1 ? o.w(o.s1) : pred == 0 ? o.w(o.s2) : 0;
        // On UNKNOWN both candidates are released and a zero word takes their place, so neither
        // buffer keeps a stack reference.
        uint32_t b_want = pred == 1 ? o.w(o.b1) : pred == 0 ? o.w(o.b2) : 0;
        EXPECT_EQ(st[0], s_want);
        EXPECT_EQ(st[1], b_want);
        // Held: the test's 1 and the code's 1, plus the stack's when kept.
        EXPECT_EQ(o.s1->refs, 2u + (pred == 1));
        EXPECT_EQ(o.s2->refs, 2u + (pred == 0));
        EXPECT_EQ(o.b1->refs, 2u + (pred == 1));
        EXPECT_EQ(o.b2->refs, 2u + (pred == 0));
        p.clear_stack();
        EXPECT_EQ(o.s1->refs, 2u);
        EXPECT_EQ(o.b2->refs, 2u);
        // Destroying the program drops exactly the code's reference.
        delete p.m;
        // The machine was deleted by hand to observe the counts; clearing the pointer keeps p from
        // using it again.
        p.m = nullptr;
        EXPECT_EQ(o.s1->refs, 1u);
        EXPECT_EQ(o.s2->refs, 1u);
        EXPECT_EQ(o.b1->refs, 1u);
        EXPECT_EQ(o.b2->refs, 1u);
        o.release();
    }
}

// A run that fails with strings and buffers on the stack releases them all,
// and the next run starts with an empty stack.
TEST(RunLoop, AFailedRunReleasesTheStack) {
    // The overflow is reported as a pending error on the request, so one must be in place before
    // the run.
    OnRequest request;
    Program p;
    Owners o(p.heap.owner());
    // b2 is not used by this program, so no reference is taken for the code and its count stays at
    // the test's 1.
    dbstr_ref(o.s1), dbstr_ref(o.s2), ++o.b1->refs;
    // At the failing add the stack holds s1, b1 twice and s2 twice beneath the integers, so single
    // and duplicated references both need releasing. 0x7FFFFFFF is the largest int32, and adding 1
    // overflows it.
    p.emit({I2(DFM_OP_push_str, 0, o.w(o.s1)), I2(DFM_OP_push_num, 0, o.w(o.b1)), I(DFM_OP_dup_num),
            I2(DFM_OP_push_str, 0, o.w(o.s2)), I(DFM_OP_dup_str), I(DFM_OP_push_32, 0x7FFFFFFF)});
    // A checked sum that overflows fails the request (632).
    p.emit({I(DFM_OP_push_32, 1), I(DFM_OP_cadd_int32)});
    p.finish();
    // Emitting takes no reference by itself: the 2 is the test's plus the one added by hand for
    // the code.
    EXPECT_EQ(o.s2->refs, 2u);
    EXPECT_FALSE(p.m->Evaluate(nullptr));
    // Evaluate also returns false for an ordinary reject; the pending error shows that this run
    // failed.
    EXPECT_TRUE(err_pending());
    EXPECT_TRUE(p.m->valueStack->Empty());
    EXPECT_EQ(p.m->valueStack->Depth(), 0u);
    // Back to 2, not 1: the cleanup drops what the stack held and leaves the code's references,
    // which the program needs to run again.
    EXPECT_EQ(o.s1->refs, 2u);
    EXPECT_EQ(o.s2->refs, 2u);
    EXPECT_EQ(o.b1->refs, 2u);
    request.clear();
    delete p.m;
    p.m = nullptr;
    EXPECT_EQ(o.s1->refs, 1u);
    EXPECT_EQ(o.b1->refs, 1u);
    o.release();
}

}  // namespace
