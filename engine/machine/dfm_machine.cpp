// Machine lifecycle, entry points, the run loop and the value stack (see
// dfm_machine.h).
#include "engine/machine/dfm_machine.h"

#include "engine/machine/dfm_call_frame.h"

#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/containers/a_base_vector.h"

// Runs compiled byte code for a row, a window row or no row at all, and keeps the operand stack
// that code works on. Create makes the machine and its code object, and FinishCompile must succeed
// before a program that uses the value stack can run. Each entry point fills a fresh dfm_RunState,
// hands it to run, and reads the verdict from the run flags. Cursor and registers live in that
// state, while the value stack, current row, result row and memo records belong to the machine and
// are shared by nested runs.
dfm_MachineHooks dfm_machineHooks = {nullptr, nullptr, nullptr};

void dfm_checkFailed(const char *what, uint32_t a, uint32_t b) {
    fprintf(stderr, "byte-code machine check failed: %s (%u, %u)\n", what, a, b);
    // abort need not flush open streams, so the message is pushed out first.
    fflush(stderr);
    abort();
}

// --- value stack ---------------------------------------------------------

void dfm_ValueStack::Push(uint32_t w0, uint32_t w1, uint8_t tag) {
#if ORV_MACHINE_CHECKED
    // Tested before the increment, so exactly limit cells fit: with limit 3 the third push sees
    // depth 2 and passes, the fourth sees 3 and stops.
    if (depth >= limit) dfm_checkFailed("value stack overflow", depth, limit);
    if (++depth > peak) peak = depth;
#endif
    stack_push(&chunks, w0, w1, tag);
}

a_stack_cell *dfm_ValueStack::Pop(uint8_t *tag) {
#if ORV_MACHINE_CHECKED
    if (depth == 0) dfm_checkFailed("value stack underflow", 0, limit);
    --depth;
#endif
    return stack_pop(&chunks, tag);
}

a_stack_cell *dfm_ValueStack::PopKind(uint8_t kind) {
    uint8_t tag;
    a_stack_cell *c = Pop(&tag);
#if ORV_MACHINE_CHECKED
    // A plain cell with a zero first word passes for any kind, because NULL strings and buffers
    // are pushed that way.
    if (tag != kind && !(tag == STACK_TAG_PLAIN && c->w0 == 0)) dfm_checkFailed("value stack tag", tag, kind);
#endif
    return c;
}

a_stack_cell *dfm_ValueStack::Top(uint8_t **tag) {
#if ORV_MACHINE_CHECKED
    if (depth == 0) dfm_checkFailed("top of an empty value stack", 0, limit);
#endif
    return stack_top(&chunks, tag);
}

// The new reference is taken before the push, so the cell and the caller each own one. A NULL
// value keeps the plain tag, so a later release finds no owner in its cell.
uint8_t dfm_ValueStack::PushValue(const a_value &v) {
    uint8_t tag = STACK_TAG_PLAIN;
    if (!v.null && v.owner == VAL_OWNER_STRING) {
        tag = STACK_TAG_STRING;
        dbstr_ref(reinterpret_cast<a_string *>(v.word0));
    } else if (!v.null && v.owner == VAL_OWNER_BUFFER) {
        tag = STACK_TAG_BUFFER;
        if (v.word0 != 0) ++reinterpret_cast<a_numeric_buffer *>(v.word0)->refs;
    }
    Push(uint32_t(v.word0), v.word1, tag);
    return v.null;
}

void dfm_ValueStack::ReleaseAll() {
    stack_release_all(&chunks);
    depth = 0;
}

// Counts from the chunks, not from depth, which only the checked build maintains. With 100 cells
// per chunk and 7 used in the third chunk, the answer is 7 + 100 + 100 = 207.
uint32_t dfm_ValueStack::Depth() const {
    if (chunks.cells == nullptr) return 0;
    uint32_t n = chunks.top;
    for (a_stack_chunk *c = chunks.cells; c != chunks.current; c = c->next) n += chunks.cells_per_chunk;
    return n;
}

// --- machine -------------------------------------------------------------

dfm_Machine::dfm_Machine(void *build) : heap(build), baseHeap(build) {}

dfm_Machine::~dfm_Machine() {
    if (targetExprs != nullptr) delete targetExprs;
    if (resultRow != nullptr) delete resultRow;
    if (rejectCounts != nullptr) delete rejectCounts;
}

void dfm_Machine::SetHeap(const void *h) {
    // The comparison has to come before heap is overwritten; a baseHeap that already differs stays
    // as it is.
    if (baseHeap == heap) baseHeap = h;
    heap = h;
}

dfm_ByteMachine::dfm_ByteMachine(void *build, bool ansinull) : dfm_Machine(build), buildHeap(build) {
    machineFlags = ansinull ? MF_ANSINULL : 0;
}

dfm_ByteMachine *dfm_ByteMachine::Create(void *build, bool ansinull) {
    void *p = heap_alloc(build, HEAP_TAG_BYTE_MACHINE, sizeof(dfm_ByteMachine));
    auto *m = ::new (p) dfm_ByteMachine(build, ansinull);
    m->code = static_cast<dfm_Code *>(heap_alloc(build, HEAP_TAG_CODE, sizeof(dfm_Code)));
    m->code->Init(m->code);
    return m;
}

dfm_ByteMachine::~dfm_ByteMachine() {
    if (valueStack != nullptr) {
        // Cells still on the stack may own strings or buffers, so they are released while the
        // chunks holding them exist.
        stack_release_all(&valueStack->chunks);
        stack_chunks_free(&valueStack->chunks);
        heap_free(valueStack);
        valueStack = nullptr;
    }
    if (code != nullptr) {
        code->Destroy();
        heap_free(code);
        code = nullptr;
    }
    // Only the list goes; the registered objects are not destroyed here.
    if (roots != nullptr) delete roots;
    if (callFrames != nullptr) {
        // The vector holds bare pointers, so each frame is destroyed before the list that names
        // it.
        for (uint32_t i = 0; i < callFrames->get_count(); ++i)
            dfm_CallFrame::Destroy(static_cast<dfm_CallFrame *>(callFrames->get(i)));
        delete callFrames;
    }
    if (memoSlots != nullptr) delete memoSlots;
}

void dfm_ByteMachine::AdoptCallFrame(void *frame) {
    if (callFrames == nullptr)
        callFrames = ::new (heap_alloc(this, HEAP_TAG_MACHINE_VECTOR, sizeof(a_ptr_vector))) a_ptr_vector(0);
    callFrames->append(frame);
}

bool dfm_ByteMachine::StackTooDeep(const void *owner, uint32_t depth) {
    uint32_t piece = stack_max_piece_for(owner);
    // Integer division makes this a step limit: with a piece of 400, depth 39999 gives 100 < 100
    // and fits, while depth 40000 gives 100 < 101 and is too deep.
    return piece / 4 < depth / piece + 1;
}

bool dfm_ByteMachine::FinishCompile() {
    // Tested before anything changes, so a refusal leaves an existing stack untouched.
    if (StackTooDeep(this, stackDepth)) return false;
    if (valueStack != nullptr) {
        stack_chunks_free(&valueStack->chunks);
    } else {
        valueStack = static_cast<dfm_ValueStack *>(heap_alloc(this, HEAP_TAG_OPERAND_STACK, sizeof(dfm_ValueStack)));
    }
    stack_chunks_init(&valueStack->chunks, stackDepth * 8);
    valueStack->depth = 0;
    valueStack->limit = stackDepth;
    valueStack->peak = 0;
    return true;
}

void dfm_countReject(dfm_ByteMachine *m) {
    // postIndex is checked against the vector, so a reject outside the counted range is dropped.
    if (m->rejectCounts != nullptr && m->postIndex < m->rejectCounts->get_count()) ++(*m->rejectCounts)[m->postIndex];
}

void dfm_ByteMachine::InitRunState(dfm_RunState *s) {
    s->machine = this;
    s->cursor.Start(code);
    s->pc = s->cursor.cur;
    s->rowId = dfm_RowIdRegister{0, 0, 0, -1, 0};
    s->pred = 0;
    s->nullFlag = 0;
    s->stop = 0;
    s->runFlags = 0;
    s->windowRows = 0;
    s->dest = nullptr;
}

int32_t dfm_ByteMachine::run(dfm_RunState *s) {
    for (;;) {
        while (s->stop == 0) {
            dfm_opHandlers.h[s->pc->instr.opcode](s);
            // Handlers leave the cursor on their instruction's last slot, so one step reaches the
            // next instruction. A jump therefore names the slot before its target.
            ++s->cursor.cur;
            s->pc = s->cursor.cur;
        }
        if (s->runFlags & RF_DONE) break;
        s->stop = 0;
        // Only the resume bit is cleared; the other flags, such as the new peer group mark,
        // survive a page change.
        s->runFlags &= uint8_t(~RF_RESUME);
    }
    if (valueStack != nullptr && !valueStack->Empty() && err_pending()) valueStack->ReleaseAll();
    return s->runFlags;
}

bool dfm_ByteMachine::Evaluate(void *row) {
    ++evalCount;
    // A trivial program accepts without running any code, yet the evaluation has already been
    // counted.
    if (trivial()) return true;
    dfm_RunState s;
    InitRunState(&s);
    postIndex = 0;
    currentRow = row;
    s.dest = resultRow != nullptr ? resultRow->ValuePtr(0) : nullptr;
    run(&s);
    currentRow = nullptr;
    return (s.runFlags & RF_ACCEPT) != 0;
}

// Answers the raw run flags, and has neither the trivial shortcut nor a destination value.
int32_t dfm_ByteMachine::Execute(void *row) {
    dfm_RunState s;
    InitRunState(&s);
    currentRow = row;
    int32_t r = run(&s);
    currentRow = nullptr;
    return r;
}

bool dfm_ByteMachine::EvaluateNoRow() {
    if (trivial()) return true;
    dfm_RunState s;
    InitRunState(&s);
    run(&s);
    return (s.runFlags & RF_ACCEPT) != 0;
}

bool dfm_ByteMachine::WriteRow(void *row) {
    dfm_RunState s;
    InitRunState(&s);
    currentRow = row;
    run(&s);
    currentRow = nullptr;
    return (s.runFlags & RF_ACCEPT) != 0;
}

bool dfm_ByteMachine::EvaluateWindow(int32_t rows, uint32_t newPeerGroup) {
    dfm_RunState s;
    InitRunState(&s);
    s.windowRows = rows;
    // Only bit 0 counts, and the flag must be set after InitRunState, which zeroes runFlags.
    if (newPeerGroup & 1) s.runFlags |= RF_NEW_PEER_GROUP;
    run(&s);
    return (s.runFlags & RF_ACCEPT) != 0;
}

a_value *dfm_ByteMachine::ComputeMemo(uint32_t i, dfm_RunState *outer) {
    auto *entry = static_cast<dfm_MemoEntry *>(memoSlots->at(i));
    if (entry->done == 0) {
        dfm_RunState s;
        InitRunState(&s);
        s.dest = resultRow != nullptr ? resultRow->ValuePtr(0) : nullptr;
        // The loop has not started yet, so the named slot itself runs first, unlike after a jump
        // inside a run.
        s.cursor.Seek(entry->entry);
        s.pc = s.cursor.cur;
        run(&s);
        // A reject in the nested run also rejects the outer one, which stops once its current
        // instruction returns.
        if (outer != nullptr && (s.runFlags & RF_ACCEPT) == 0) dfm_finishReject(outer);
        // An entry that is not cacheable stays undone and is computed again at every read.
        if (entry->cacheable) entry->done = 1;
    }
    return resultRow != nullptr ? resultRow->ValuePtr(i) : nullptr;
}

void dfm_ByteMachine::Reset() {
    if (resultRow != nullptr) resultRow->ClearRow(nullptr);
    if (memoSlots != nullptr) {
        // The done marks must fall together with the row, or ComputeMemo would hand out cleared
        // values as finished ones.
        for (uint32_t i = 0; i < memoSlots->get_count(); ++i) static_cast<dfm_MemoEntry *>(memoSlots->at(i))->done = 0;
    }
}

void dfm_ByteMachine::Rebind(void *connection) {
    Reset();
    if (resultRow != nullptr) {
        if (dfm_machineHooks.rebindRow != nullptr) dfm_machineHooks.rebindRow(resultRow, connection);
        // The heap anchor is read after the hook, so a change the hook makes to it is picked up.
        SetHeap(resultRow->heap_anchor);
    }
    if (code == nullptr || code->firstPage == nullptr || code->pageCap <= 0) return;
    dfm_CodeCursor c;
    c.Start(code);
    while (c.cur->instr.opcode != DFM_OP_end) {
        const dfm_OpDesc &d = dfm_opDesc(c.cur->instr.opcode);
        // Extra slots hold data, not opcodes, so the walk must move by whole instructions. For a
        // three-slot call, one step reaches the call site and the two left over reach the next
        // opcode.
        uint32_t n = dfm_OpDesc::SlotCount(d);
        // The call site is the extra slot's first word whichever operand
        // it is (fcn_agg_varargs has the result column first).
        if ((d.operandType[0] == DFM_OPT_CALL || d.operandType[1] == DFM_OPT_CALL) && n > 1) {
            c.NextSlot();
            if (dfm_machineHooks.clearCallFrame != nullptr)
                dfm_machineHooks.clearCallFrame(reinterpret_cast<void *>(uintptr_t(c.cur->w[0])));
            --n;
        }
        for (; n > 0; --n) c.NextSlot();
    }
}

uint32_t dfm_ByteMachine::RegisterRoot(void *object) {
    if (roots == nullptr) roots = ::new (heap_alloc(this, HEAP_TAG_MACHINE_VECTOR, sizeof(a_ptr_vector))) a_ptr_vector(0);
    return roots->append(object);
}

// The null test comes first because TargetIndex answers 0 without a list, which would look like a
// match.
bool dfm_ByteMachine::IsTargetExpr(dfe_Base *expr) const { return targetExprs != nullptr && TargetIndex(expr) < targetExprs->get_count(); }

uint32_t dfm_ByteMachine::TargetIndex(dfe_Base *expr) const {
    if (targetExprs == nullptr) return 0;
    uint32_t n = targetExprs->get_count();
    for (uint32_t i = 0; i < n; ++i) {
        if (targetExprs->get(i) == expr) return i;
    }
    // The count itself means not found, one past the last valid index.
    return n;
}
