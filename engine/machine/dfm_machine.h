// The byte-code machine: runs a compiled program once per row (or group,
// window row, output row) for the operator that owns it.
//
// A run works on a dfm_RunState in the caller's frame: the cursor over the
// code, the predicate register (1 TRUE, 0 FALSE, -1 UNKNOWN), the null
// indicator, the stop word and run flags, the row-id register and the value
// destination. The run loop reads the opcode at pc, calls its handler through
// dfm_opHandlers, steps one slot, and tests stop after every instruction;
// "pagepad" stops with RF_RESUME and the loop goes on, "end", "exit" and the
// rejects stop with RF_DONE. No opcode is range-checked in the release build:
// the compiler emits opcodes 0..375 only and computes the stack depth.
//
// Invariants: after a successful run the value stack is as the run found it;
// after a run that stopped with an error pending every value left on it is
// released. One evaluation at a time per machine; the one nesting allowed is
// ComputeMemo inside a run of the same machine, which works above the outer
// run's cells and leaves them balanced.
#pragma once

#include <stdint.h>

#include "engine/machine/dfm_code.h"
#include "engine/store/heap.h"
#include "engine/values/operand_stack.h"

struct a_value;
class a_ptr_vector;
class a_uint64_vector;
class dfv_Row;
class dfe_Base;
class dfm_ByteMachine;

enum : uint16_t { HEAP_TAG_BYTE_MACHINE = 463 };

enum : uint8_t {
    RF_RESUME = 0x01,
    RF_DONE = 0x02,
    RF_ACCEPT = 0x04,
    RF_NEW_PEER_GROUP = 0x08,
    RF_ROW_ERROR = 0x10,
};
enum : uint8_t { MF_ANSINULL = 0x01, MF_TRIVIAL = 0x02 };

// The value stack: the operand-stack chunks plus the depth the checked build
// keeps (the release build leaves both counters alone).
struct dfm_ValueStack {
    a_operand_stack chunks;
    uint32_t depth;  // cells in use (checked build)
    uint32_t limit;  // cells the program may use (checked build)
    uint32_t peak;   // most cells in use at once so far (checked build)

    bool Empty() const { return stack_empty(&chunks); }
    void Push(uint32_t w0, uint32_t w1, uint8_t tag);
    void Push32(uint32_t v) { Push(v, 0, STACK_TAG_PLAIN); }
    a_stack_cell *Pop(uint8_t *tag = nullptr);
    // Pops a cell of one kind: plain for STACK_TAG_PLAIN, else that owner
    // kind or a plain null (the checked build refuses anything else).
    a_stack_cell *PopKind(uint8_t kind);
    a_stack_cell *Top(uint8_t **tag = nullptr);
    // The value's data words with one new reference and its owner's tag; the
    // caller keeps its own reference. Answers the value's null byte.
    uint8_t PushValue(const a_value &v);
    // Pops the top cell into v as a value of the domain (v's reference
    // released first): NULL when isNull (a string or buffer in the cell is
    // given back), else the cell's words with its reference.
    void PopToValue(a_value &v, int domain, bool isNull);
    void ReleaseAll();
    // Rows of cells in use counted from the bottom (tests and the audit).
    uint32_t Depth() const;
};

// Stops the process with a message: a check of the checked build failed.
[[noreturn]] void dfm_checkFailed(const char *what, uint32_t a, uint32_t b);

struct dfm_RowIdRegister {
    uint32_t page;
    uint16_t file;
    uint16_t slot;
    int32_t table;
    uint32_t key;
};

struct dfm_RunState {
    dfm_ByteMachine *machine;
    dfm_CodeCursor cursor;
    dfm_Slot *pc;
    dfm_RowIdRegister rowId;
    int32_t pred;
    int32_t nullFlag;
    int32_t stop;
    uint8_t runFlags;
    int32_t windowRows;
    a_value *dest;
};

typedef void (*dfm_OpHandler)(dfm_RunState *state);
struct dfm_HandlerTable {
    dfm_OpHandler h[DFM_OPCODE_COUNT];
};
extern const dfm_HandlerTable dfm_opHandlers;

// The on-demand expression record: entry names its first instruction.
struct dfm_MemoEntry {
    dfm_CodePos entry;
    uint8_t done;
    uint8_t cacheable;
} __attribute__((packed));
static_assert(sizeof(dfm_MemoEntry) == 6, "memo entries are 6 bytes");

// What the "number" opcode asks the objects the compiler registered.
class dfm_RowNumberSource {
public:
    virtual int32_t CurrentRowNumber() = 0;

protected:
    ~dfm_RowNumberSource() = default;
};

// Hooks the higher layers fill in: the failure of an assertion node found by
// number among the nodes of a build heap (answers nothing: the node raises),
// and the clearing of a builtin call frame on Rebind.
struct dfm_MachineHooks {
    void (*raiseAssertion)(void *buildHeap, uint32_t number);
    void (*clearCallFrame)(void *frame);
    void (*rebindRow)(dfv_Row *row, void *connection);
};
extern dfm_MachineHooks dfm_machineHooks;

class dfm_Machine : public HeapObject {
public:
    explicit dfm_Machine(void *buildHeap);
    ~dfm_Machine() override;
    virtual bool Evaluate(void *row) = 0;
    virtual int32_t Execute(void *row) = 0;
    virtual bool EvaluateNoRow() = 0;
    virtual void Reset() = 0;
    virtual void Rebind(void *connection) = 0;
    virtual void SetAnsiNull(uint32_t on) = 0;
    virtual bool HasLocation(dfe_Base *expr) = 0;
    virtual bool EvaluateWindow(int32_t rows, uint32_t newPeerGroup) = 0;
    virtual a_value *ComputeMemo(uint32_t i, dfm_RunState *outer) = 0;

    // Allocator part: the heap strings and buffers the program makes go to.
    const void *heap;
    const void *baseHeap;
    void *scope = nullptr;
    a_ptr_vector *targetExprs = nullptr;
    dfv_Row *resultRow = nullptr;
    a_uint64_vector *rejectCounts = nullptr;
    uint64_t evalCount = 0;

    // Replaces heap (and baseHeap when the two were equal).
    void SetHeap(const void *h);
};

class dfm_ByteMachine : public dfm_Machine {
public:
    // ansinull: option ansinull of the statement's snapshot.
    dfm_ByteMachine(void *buildHeap, bool ansinull);
    ~dfm_ByteMachine() override;
    static void operator delete(void *p) { heap_delete(p); }
    // The machine, its code object and nothing else, in the heap of buildHeap.
    static dfm_ByteMachine *Create(void *buildHeap, bool ansinull);

    bool Evaluate(void *row) override;
    int32_t Execute(void *row) override;
    bool EvaluateNoRow() override;
    void Reset() override;
    void Rebind(void *connection) override;
    void SetAnsiNull(uint32_t on) override { machineFlags = uint8_t((machineFlags & ~MF_ANSINULL) | (on & 1)); }
    // Whether the scope binds a value location to the expression (dfm_compile.cpp).
    bool HasLocation(dfe_Base *expr) override;
    bool EvaluateWindow(int32_t rows, uint32_t newPeerGroup) override;
    a_value *ComputeMemo(uint32_t i, dfm_RunState *outer) override;

    // Runs a row program with the stored row being written as the current
    // row (its writer started at the row's first segment); false when a
    // write check failed and the run rejected (the writer gives the row up).
    bool WriteRow(void *row);
    uint32_t RegisterRoot(void *object);
    // The machine owns the frame from now on.
    void AdoptCallFrame(void *frame);
    bool IsTargetExpr(dfe_Base *expr) const;
    uint32_t TargetIndex(dfe_Base *expr) const;
    // Creates the value stack for stackDepth; false when the stack does not
    // fit the machine's heap (piece / 4 < depth / piece + 1).
    bool FinishCompile();
    void AfterCompile() {}
    static bool StackTooDeep(const void *owner, uint32_t depth);
    int32_t run(dfm_RunState *state);
    void InitRunState(dfm_RunState *state);
    bool trivial() const { return (machineFlags & MF_TRIVIAL) != 0; }

    // Prints the instruction at the cursor as one line (dfm_dump.cpp) and
    // leaves the cursor on its last slot.
    static void dumpInstruction(dfm_CodeCursor *cursor, class UTBufferedOStream *out);

    void *buildHeap;
    void *options = nullptr;
    class a_struct_vector *memoSlots = nullptr;
    dfm_ValueStack *valueStack = nullptr;
    uint32_t stackDepth = 0;
    dfm_Code *code = nullptr;
    void *currentRow = nullptr;
    a_ptr_vector *roots = nullptr;
    // The call frames the code's call sites name (dfm_CallFrame), made by
    // the code generator and destroyed with the machine.
    a_ptr_vector *callFrames = nullptr;
    uint8_t machineFlags = 0;
    uint32_t postIndex = 0;
};

// Run-state operations shared by the handlers.
inline void dfm_finishAccept(dfm_RunState *s) {
    s->stop = 1;
    s->runFlags |= RF_DONE | RF_ACCEPT;
}
inline void dfm_finishReject(dfm_RunState *s) {
    s->stop = 1;
    s->runFlags = uint8_t((s->runFlags & ~(RF_DONE | RF_ACCEPT)) | RF_DONE);
}
void dfm_countReject(dfm_ByteMachine *machine);
// A jump: the instruction after the named slot runs next.
inline void dfm_jump(dfm_RunState *s, dfm_CodePos pos) {
    s->cursor.Seek(pos);
    s->pc = s->cursor.cur;
}
