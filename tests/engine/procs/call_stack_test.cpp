// The connection's procedure call stack: nested invocations and blocks
// pushed and popped as the interpreter enters and leaves them, slots reused
// and grown by 5 (and refused with 552 on a short stack), the error-context
// text an uncaught error leaves as it unwinds, by the request's exception
// through the guards or by the error state frame by frame, each statement
// once and innermost first, a new error starting a new text only after the
// earlier one was handled, and the traceback answering it.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/builtins/misc_builtins.h"
#include "engine/parser/definitions.h"
#include "engine/parser/procedural_builders.h"
#include "engine/parser/statement_kinds.h"
#include "engine/procs/proc_frames.h"
#include "engine/request/statement_front.h"
#include "engine/store/heap.h"
#include "tests/engine/misc_builtins/misc_call.h"
#include "tests/engine/statement_front/front_request.h"
#include "tests/engine/store/request_heap.h"
#include "tests/support/current_request.h"

namespace {

enum : int { ERR_DIVISION_BY_ZERO = 493, ERR_NO_CALL_SLOT = 552, PROCEDURE_BODY = 4 };

class CallStack : public ::testing::Test {
protected:
    void SetUp() override {
        saved_heap_ = heap_current();
        heap_set_current(heap_.h);
        stack_ = proc_call_stack(&r_.conn);
        ASSERT_NE(stack_, nullptr);
    }
    void TearDown() override {
        for (a_parsed_statement *p : parsed_) ps_parse_free(p);
        heap_set_current(saved_heap_);
    }
    const pa_Statement *parse(const char *text, int mode = 0) {
        pa_ParseStatus st;
        a_parsed_statement *p =
            ps_parse_statement_ex(&r_.conn, text, strlen(text), mode, nullptr, PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st);
        EXPECT_NE(p, nullptr) << text;
        if (p == nullptr) return nullptr;
        parsed_.push_back(p);
        return p->root;
    }
    // The statement list of a procedure body of that text.
    const pa_Statement *body_of(const char *text) {
        const pa_Statement *unit = parse(text, PROCEDURE_BODY);
        if (unit == nullptr) return nullptr;
        EXPECT_EQ(unit->kind, PA_KIND_PROCEDURE_UNIT);
        return static_cast<const pa_RoutineDefinition *>(unit->record)->body;
    }
    std::string traceback() {
        std::string t;
        return proc_traceback_text(&r_.conn, &t) ? t : "<none>";
    }

    FrontRequest r_;
    RequestHeap heap_;
    a_heap_handle saved_heap_ = 0;
    proc_CallStack *stack_ = nullptr;
    std::vector<a_parsed_statement *> parsed_;
};

// What the interpreter would run: an outer procedure whose body calls the
// inner one, whose body has an IF whose branch fails.
struct Bodies {
    const pa_Statement *outer_call;  // CALL inner_one(1), in the outer body
    const pa_Statement *inner_if;    // IF ... END IF, in the inner body
    const pa_Statement *branch;      // the IF's branch: the failing UPDATE
};

struct Unwound {
    proc_CallStack *stack;
    Bodies b;
    std::vector<uint32_t> depths;  // the inner slot's frames at the failure
    std::vector<int32_t> slots;
};

void fail_inside_nested_calls(void *arg) {
    Unwound *u = static_cast<Unwound *>(arg);
    ProcCallGuard outer(u->stack, u->b.outer_call);
    u->slots.push_back(outer.slot());
    proc_CallStack::SetCurrent(u->stack->Top(outer.slot()), u->b.outer_call);
    {
        ProcCallGuard inner(u->stack, u->b.inner_if);
        u->slots.push_back(inner.slot());
        proc_CallStack::SetCurrent(u->stack->Top(inner.slot()), u->b.inner_if);
        ProcFrameGuard branch(u->stack, inner.slot(), u->b.branch);
        proc_CallStack::SetCurrent(branch.frame(), u->b.branch);
        u->depths.push_back(u->stack->Depth(inner.slot()));
        u->depths.push_back(u->stack->Depth(outer.slot()));
        err_raise(ERR_DIVISION_BY_ZERO);
        req_unwind(ERR_DIVISION_BY_ZERO);
    }
}

TEST_F(CallStack, TheRequestErrorUnwindingNestedCallsLeavesTheirStatementsInnermostFirst) {
    // The bodies as the parser gives them: the inner one's first statement
    // is the IF, whose branch holds the UPDATE.
    const pa_Statement *inner_if = body_of("IF 1 = 1 THEN UPDATE t SET a = a / 0 END IF");
    ASSERT_NE(inner_if, nullptr);
    ASSERT_EQ(inner_if->kind, PA_KIND_IF);
    Bodies b{body_of("CALL inner_one(1)"), inner_if,
             static_cast<const pa_IfRecord *>(inner_if->record)->then_statements};
    ASSERT_TRUE(b.outer_call && b.branch);
    proc_install_traceback_service();
    EXPECT_EQ(traceback(), "<none>");
    EXPECT_TRUE(misc_call(&r_.conn, fcn_traceback, D_LONG_VARCHAR, {}).null) << "no error unwound yet";

    Unwound u{stack_, b, {}, {}};
    EXPECT_EQ(req_run_under_frame(fail_inside_nested_calls, &u), ERR_DIVISION_BY_ZERO);
    ASSERT_EQ(u.slots.size(), 2u);
    EXPECT_EQ(u.slots[0], 0);
    EXPECT_EQ(u.slots[1], 1);
    EXPECT_EQ(u.depths, (std::vector<uint32_t>{2, 1}));
    for (int32_t s : u.slots) EXPECT_EQ(stack_->Top(s), nullptr) << "slot " << s << " popped";
    EXPECT_EQ(r_.req.error.entry, uint32_t(ERR_DIVISION_BY_ZERO)) << "the statement's error stands";

    // The failing statement, the IF around it as the printer lays it out,
    // the caller's CALL: each followed by a newline.
    const std::string want = "update t set a = a/0\nif 1 = 1 then update t set a = a/0\nend if\ncall inner_one(1)\n";
    EXPECT_EQ(traceback(), want);
    const MiscOutcome o = misc_call(&r_.conn, fcn_traceback, D_LONG_VARCHAR, {});
    EXPECT_FALSE(o.null);
    EXPECT_EQ(o.text, want);
    err_clear();

    // The slots are reused: the next call takes slot 0 again.
    ProcCallGuard again(stack_, b.outer_call);
    EXPECT_EQ(again.slot(), 0);
    EXPECT_EQ(stack_->SlotCount(), 5u);
}

// The interpreter's own path: a statement fails, no handler catches it,
// and the run loop notes the frame's statement (once, however often it
// looks) and ends the block; a handler that catches makes the next error
// start a new text, while an error still unwinding keeps adding to its own.
TEST_F(CallStack, FramesEndedWithAnErrorPendingNoteEachStatementOnce) {
    const pa_Statement *select = parse("SELECT 1 / 0");
    const pa_Statement *message = body_of("MESSAGE 'x'");
    const pa_Statement *call = parse("CALL p()");
    ASSERT_TRUE(select && message && call);
    const int32_t slot = stack_->SlotAllocate(call);
    ASSERT_EQ(slot, 0);
    proc_Frame *body = stack_->Top(slot);
    EXPECT_TRUE(body->starts_invocation);
    proc_CallStack::SetCurrent(body, call);
    proc_Frame *block = stack_->FramePush(slot, select, 7, false);
    EXPECT_EQ(block->older, body);
    EXPECT_EQ(block->data, 7u);
    proc_CallStack::SetCurrent(block, select);
    EXPECT_TRUE(stack_->NoteError(block));
    EXPECT_TRUE(stack_->NoteError(block));
    EXPECT_EQ(stack_->FramePop(slot), body);
    EXPECT_TRUE(stack_->NoteError(body));
    EXPECT_EQ(traceback(), "select 1/0\ncall p()\n");

    // Caught: the text stays for the handler to read; the next error's
    // first note starts a new one.
    stack_->ErrorHandled();
    EXPECT_EQ(traceback(), "select 1/0\ncall p()\n");
    block = stack_->FramePush(slot, message, 0, false);
    proc_CallStack::SetCurrent(block, message);
    EXPECT_TRUE(stack_->NoteError(block));
    proc_CallStack::SetCurrent(block, select);
    EXPECT_TRUE(stack_->NoteError(block)) << "another statement of the same frame";
    EXPECT_EQ(traceback(), "message 'x' to console\nselect 1/0\n");
    proc_CallStack::SetCurrent(block, nullptr);
    EXPECT_TRUE(stack_->NoteError(block)) << "between statements nothing is noted";
    EXPECT_EQ(traceback(), "message 'x' to console\nselect 1/0\n");
    stack_->SlotFree(slot);
    EXPECT_EQ(stack_->Top(slot), nullptr);
    EXPECT_EQ(stack_->Depth(slot), 0u);
}

// The sixth nested invocation grows the slots from 5 to 10; with less than
// 32 KB of stack left a full set of slots cannot grow: 552 and no slot.
TEST_F(CallStack, SlotsGrowByFiveAndAShortStackRefusesTheSixth) {
    const pa_Statement *call = parse("CALL p()");
    ASSERT_NE(call, nullptr);
    std::vector<int32_t> slots;
    for (int i = 0; i < 5; ++i) slots.push_back(stack_->SlotAllocate(call));
    EXPECT_EQ(slots, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(stack_->SlotCount(), 5u);
    {
        ShortStack short_stack(16 * 1024);
        EXPECT_EQ(stack_->SlotAllocate(call), -1);
        EXPECT_EQ(r_.req.error.entry, uint32_t(ERR_NO_CALL_SLOT));
        err_clear();
    }
    EXPECT_EQ(stack_->SlotCount(), 5u);
    EXPECT_EQ(stack_->SlotAllocate(call), 5);
    EXPECT_EQ(stack_->SlotCount(), 10u);
    stack_->SlotFree(2);
    EXPECT_EQ(stack_->SlotAllocate(call), 2) << "the first empty slot";
    for (int32_t s = 0; s < 6; ++s) stack_->SlotFree(s);
    EXPECT_FALSE(err_pending());
}

// Connections on their own threads unwind their own nested calls at the
// same time; each traceback holds its own statements only.
TEST(CallStacks, ConnectionsOnThreadsKeepTheirOwnStacks) {
    std::atomic<int> wrong{0}, runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong, &runs] {
            FrontRequest r;
            RequestHeap heap;
            heap_set_current(heap.h);
            const std::string call_text = "CALL p" + std::to_string(t) + "()";
            const std::string fail_text = "SELECT " + std::to_string(t) + " / 0";
            pa_ParseStatus st;
            a_parsed_statement *call = ps_parse_statement_ex(&r.conn, call_text.c_str(), call_text.size(), 0, nullptr,
                                                             PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st);
            a_parsed_statement *fail = ps_parse_statement_ex(&r.conn, fail_text.c_str(), fail_text.size(), 0, nullptr,
                                                             PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st);
            if (call == nullptr || fail == nullptr) {
                ++wrong;
                return;
            }
            proc_CallStack *stack = proc_call_stack(&r.conn);
            const std::string want = "select " + std::to_string(t) + "/0\ncall p" + std::to_string(t) + "()\n";
            for (int round = 0; round < 50; ++round) {
                struct Run {
                    proc_CallStack *stack;
                    const pa_Statement *call, *fail;
                } run{stack, call->root, fail->root};
                stack->ErrorHandled();
                const int status = req_run_under_frame(
                    [](void *arg) {
                        Run *u = static_cast<Run *>(arg);
                        ProcCallGuard outer(u->stack, u->call);
                        proc_CallStack::SetCurrent(u->stack->Top(outer.slot()), u->call);
                        ProcCallGuard inner(u->stack, u->fail);
                        proc_CallStack::SetCurrent(u->stack->Top(inner.slot()), u->fail);
                        err_raise(ERR_DIVISION_BY_ZERO);
                        req_unwind(ERR_DIVISION_BY_ZERO);
                    },
                    &run);
                std::string text;
                if (status != ERR_DIVISION_BY_ZERO || !proc_traceback_text(&r.conn, &text) || text != want ||
                    stack->Top(0) != nullptr || stack->Top(1) != nullptr)
                    ++wrong;
                err_clear();
                ++runs;
            }
            ps_parse_free(call);
            ps_parse_free(fail);
            heap_set_current(0);
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(runs.load(), 4 * 50);
}

}  // namespace
