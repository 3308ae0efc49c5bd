// The connection's procedure call stack (see proc_frames.h).
#include "engine/procs/proc_frames.h"

#include <exception>

#include "engine/builtins/misc_builtins.h"
#include "engine/parser/parser.h"
#include "engine/parser/unparser.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/store/heap.h"
#include "engine/values/value_string.h"
#include "utils/tasking/task.h"

namespace {

// Keeps each running invocation as a linked stack of frames on a slot, and collects the text of
// the statements an error unwinds through. ProcCallGuard takes the slot with its first frame,
// ProcFrameGuard pushes further frames on it, and both detect an error by comparing exception
// counts. They note frames before popping them, since the text is printed from the frame's current
// statement. The collected text stays on the connection's stack object, where proc_traceback_text
// reads it after the frames are gone.
enum : int { ERR_NO_CALL_SLOT = 552 };
enum : uint32_t { SLOT_STEP = 5, STACK_NEEDED = 32767 };

// Without a task, or with a task whose stack size is 0, there is nothing to measure and the answer
// is yes. Otherwise more than 32767 must remain; exactly 32767 is refused.
bool stack_has_room() {
    Task *task = tsk_current();
    return task == nullptr || task->stack_size == 0 || tsk_stack_remaining(task) > STACK_NEEDED;
}

// The statement alone as the unparser prints it (not the statements after
// it, nor the comments of its list), without the line breaks around it.
bool print_statement(const pa_Statement *statement, std::string *out) {
    // A shallow copy lets the links to the following statements and line records be cut without
    // touching the shared parse tree.
    pa_Statement alone = *statement;
    alone.next = nullptr;
    alone.line_records = nullptr;
    a_string *s = ps_unparse_to_string(conn_current(), &alone, PA_UNPARSE_STATEMENTS, false);
    if (s == nullptr) return false;
    std::string text(s->length, '\0');
    const uint32_t n = dbstr_read(s, 0, reinterpret_cast<uint8_t *>(text.data()), s->length);
    // The string is released only after its bytes are copied out; text is then cut to the n bytes
    // really read.
    dbstr_release(s);
    text.resize(n);
    const size_t first = text.find_first_not_of(" \r\n");
    const size_t last = text.find_last_not_of(" \r\n");
    *out = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    return true;
}

struct NoteCall {
    proc_CallStack *stack;
    proc_Frame *frame;
};

// Has the plain function and argument shape req_run_under_frame takes, so the destructors can pack
// stack and frame into one NoteCall.
void note_under_frame(void *arg) {
    NoteCall *c = static_cast<NoteCall *>(arg);
    c->stack->NoteError(c->frame);
}

}  // namespace

proc_CallStack::proc_CallStack() : slots_(SLOT_STEP, nullptr) {}

proc_CallStack::~proc_CallStack() {
    // Popping moves the frames to free_frames_, so the loop after it deletes standing and spare
    // frames alike, each once.
    for (size_t slot = 0; slot < slots_.size(); ++slot) FramePopAll(int32_t(slot));
    for (proc_Frame *f : free_frames_) delete f;
}

int32_t proc_CallStack::SlotAllocate(const pa_Statement *statements) {
    size_t slot = 0;
    while (slot < slots_.size() && slots_[slot] != nullptr) ++slot;
    if (slot == slots_.size()) {
        // From 5 full slots, grown is (5 + 5) * 4 = 40, so a nonzero largest piece below 40
        // refuses the growth. The checks come before the resize, so a refusal leaves the slots as
        // they were.
        const size_t grown = (slots_.size() + SLOT_STEP) * 4;
        const size_t piece = heap_db_max_piece();
        if (!stack_has_room() || (piece != 0 && grown > piece)) {
            err_raise(ERR_NO_CALL_SLOT);
            return -1;
        }
        slots_.resize(slots_.size() + SLOT_STEP, nullptr);
    }
    // A slot counts as taken only while its head is set, so this first frame is what reserves it.
    FramePush(int32_t(slot), statements, 0, true);
    return int32_t(slot);
}

void proc_CallStack::SlotFree(int32_t slot) { FramePopAll(slot); }

// The slot must be a valid index, as it is not checked here. A reused frame is reset first, or it
// would carry the current statement and noted mark of its last use.
proc_Frame *proc_CallStack::FramePush(int32_t slot, const pa_Statement *statements, uintptr_t data,
                                      bool starts_invocation) {
    proc_Frame *f;
    if (!free_frames_.empty()) {
        f = free_frames_.back();
        free_frames_.pop_back();
        *f = proc_Frame();
    } else {
        f = new proc_Frame();
    }
    f->older = slots_[size_t(slot)];
    f->statements = statements;
    f->data = data;
    f->starts_invocation = starts_invocation;
    slots_[size_t(slot)] = f;
    return f;
}

// The popped frame is kept for reuse, so a pointer to it must not be used after this: the next
// push may hand it out for another list. None is answered both for an empty slot and after popping
// the last frame.
proc_Frame *proc_CallStack::FramePop(int32_t slot) {
    proc_Frame *f = slots_[size_t(slot)];
    if (f == nullptr) return nullptr;
    slots_[size_t(slot)] = f->older;
    free_frames_.push_back(f);
    return slots_[size_t(slot)];
}

void proc_CallStack::FramePopAll(int32_t slot) {
    while (FramePop(slot) != nullptr) {
    }
}

// The frame is looked up before anything is popped, because popping towards a frame that is
// already gone would empty the slot.
void proc_CallStack::PopThrough(int32_t slot, const proc_Frame *frame) {
    bool on_slot = false;
    for (const proc_Frame *f = Top(slot); f != nullptr && !on_slot; f = f->older) on_slot = f == frame;
    if (!on_slot) return;
    while (Top(slot) != frame) FramePop(slot);
    FramePop(slot);
}

proc_Frame *proc_CallStack::Top(int32_t slot) const {
    return slot >= 0 && size_t(slot) < slots_.size() ? slots_[size_t(slot)] : nullptr;
}

uint32_t proc_CallStack::Depth(int32_t slot) const {
    uint32_t n = 0;
    for (const proc_Frame *f = Top(slot); f != nullptr; f = f->older) ++n;
    return n;
}

// Clearing the mark lets the new statement be noted even if an earlier one of the same frame was.
void proc_CallStack::SetCurrent(proc_Frame *frame, const pa_Statement *statement) {
    frame->current = statement;
    frame->noted = false;
}

bool proc_CallStack::NoteError(proc_Frame *frame) {
    if (frame == nullptr || frame->current == nullptr || frame->noted) return true;
    // Only the first note after ErrorHandled empties the text; later notes of the same unwinding
    // append, giving the inner statement first and its callers below.
    if (!unwinding_) {
        error_context_.clear();
        unwinding_ = true;
    }
    // Marked before printing, so a statement whose printing fails is not tried again by an outer
    // guard.
    frame->noted = true;
    std::string text;
    if (!print_statement(frame->current, &text)) return false;
    error_context_ += text;
    error_context_ += '\n';
    return true;
}

proc_CallStack *proc_call_stack(Connection *connection) {
    if (connection == nullptr) return nullptr;
    if (connection->procedure_calls == nullptr) connection->procedure_calls = std::make_unique<proc_CallStack>();
    return static_cast<proc_CallStack *>(connection->procedure_calls.get());
}

ProcFrameGuard::ProcFrameGuard(proc_CallStack *stack, int32_t slot, const pa_Statement *statements, uintptr_t data,
                               bool starts_invocation)
    : stack_(stack), slot_(slot), exceptions_(std::uncaught_exceptions()) {
    frame_ = stack_->FramePush(slot_, statements, data, starts_invocation);
}

ProcFrameGuard::~ProcFrameGuard() {
    // The count is compared with the one at construction, so a guard made while another exception
    // was already unwinding does not take that one for its own.
    if (std::uncaught_exceptions() > exceptions_) {
        // The printer may unwind as well; it stops here, under a frame of
        // its own, and the request's first error stands.
        NoteCall call{stack_, frame_};
        req_run_under_frame(note_under_frame, &call);
    }
    stack_->PopThrough(slot_, frame_);
}

ProcCallGuard::ProcCallGuard(proc_CallStack *stack, const pa_Statement *statements)
    : stack_(stack), exceptions_(std::uncaught_exceptions()) {
    slot_ = stack_->SlotAllocate(statements);
}

ProcCallGuard::~ProcCallGuard() {
    // Slot -1 means the allocation failed, so there are no frames to note or free.
    if (slot_ < 0) return;
    if (std::uncaught_exceptions() > exceptions_) {
        // Frames already noted by their own guard were popped there or are skipped by their mark,
        // so no statement is listed twice.
        for (proc_Frame *f = stack_->Top(slot_); f != nullptr; f = f->older) {
            NoteCall call{stack_, f};
            req_run_under_frame(note_under_frame, &call);
        }
    }
    stack_->SlotFree(slot_);
}

bool proc_traceback_text(Connection *connection, std::string *text) {
    if (connection == nullptr || connection->procedure_calls == nullptr) return false;
    const std::string &t = static_cast<const proc_CallStack *>(connection->procedure_calls.get())->ErrorContext();
    if (t.empty()) return false;
    *text = t;
    return true;
}

void proc_install_traceback_service() { blt_set_traceback_source(proc_traceback_text); }
