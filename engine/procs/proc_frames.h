// The connection's procedure call stack: one call slot per running
// procedure invocation, each a stack of frames, one frame per statement list
// being run (the body, a compound statement, a loop or branch body),
// innermost on top; and the error-context text an error leaves while it
// unwinds them, which is the connection's traceback.
//
// The statement interpreter pushes a frame when it enters a statement list
// and pops it when the list ends; it makes each statement current before it
// runs it. While an error that no handler caught leaves a frame, the frame's
// current statement is printed once (the unparser's text) and a newline
// appended to the error-context text, so the text lists the failing
// statement first and then each enclosing statement and each caller's CALL.
// A new error starts a new text once an earlier one was caught or a new run
// from outside began; the text stays readable until then.
//
// Errors that unwind as the request's exception pass through ProcFrameGuard,
// which notes the frame's statement and pops the frame on the way out.
//
// Everything here runs on the connection's worker; the stack is never shared
// between connections.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "engine/request/connection.h"

struct pa_Statement;

// One statement list being run of one invocation.
struct proc_Frame {
    proc_Frame *older = nullptr;  // the frame below it on the same slot
    const pa_Statement *statements = nullptr;
    const pa_Statement *current = nullptr;  // the statement being run, or none
    uintptr_t data = 0;                     // the data word given at push
    bool starts_invocation = false;
    bool noted = false;  // the current statement is in the error-context text
};

class proc_CallStack final : public ConnectionExtension {
public:
    proc_CallStack();
    ~proc_CallStack() override;
    proc_CallStack(const proc_CallStack &) = delete;
    proc_CallStack &operator=(const proc_CallStack &) = delete;

    // A call slot for a new invocation with a first frame over its statement
    // list (marked as starting the invocation): the first empty slot; when
    // none is empty the slots grow by 5 while the worker's stack has room and
    // the slot array fits in the database's largest heap piece; else error
    // 552 and -1.
    int32_t SlotAllocate(const pa_Statement *statements);
    // Pops the slot's frames and frees the slot.
    void SlotFree(int32_t slot);
    uint32_t SlotCount() const { return uint32_t(slots_.size()); }

    proc_Frame *FramePush(int32_t slot, const pa_Statement *statements, uintptr_t data, bool starts_invocation);
    // Pops the top frame; answers the new top (none when the slot is empty).
    proc_Frame *FramePop(int32_t slot);
    void FramePopAll(int32_t slot);
    // Pops the frames above `frame` and the frame itself; nothing when it is
    // not on the slot.
    void PopThrough(int32_t slot, const proc_Frame *frame);
    proc_Frame *Top(int32_t slot) const;
    // The frames of the slot, innermost first.
    uint32_t Depth(int32_t slot) const;

    // The statement the frame runs now (none: between statements).
    static void SetCurrent(proc_Frame *frame, const pa_Statement *statement);
    // An error that no handler caught leaves the frame: its current
    // statement's text and a newline go into the error-context text once.
    // The first note of a new error empties the text first. False when the
    // statement could not be printed (the printer's error stands unless one
    // was already pending).
    bool NoteError(proc_Frame *frame);
    // A handler caught the error, or a run began from outside: the next
    // error starts a new text.
    void ErrorHandled() { unwinding_ = false; }
    const std::string &ErrorContext() const { return error_context_; }

private:
    std::vector<proc_Frame *> slots_;  // frame-stack heads; none: a free slot
    std::vector<proc_Frame *> free_frames_;
    std::string error_context_;
    bool unwinding_ = false;
};

// The connection's call stack, made on first use; none without a connection.
proc_CallStack *proc_call_stack(Connection *connection);

// Pushes a frame for a statement list and pops it when the guard goes. When
// the request's error unwinds through it, the frame's current statement is
// noted in the error-context text first.
class ProcFrameGuard {
public:
    ProcFrameGuard(proc_CallStack *stack, int32_t slot, const pa_Statement *statements, uintptr_t data = 0,
                   bool starts_invocation = false);
    ~ProcFrameGuard();
    ProcFrameGuard(const ProcFrameGuard &) = delete;
    ProcFrameGuard &operator=(const ProcFrameGuard &) = delete;
    proc_Frame *frame() const { return frame_; }

private:
    proc_CallStack *stack_;
    int32_t slot_;
    proc_Frame *frame_;
    int exceptions_;
};

// An invocation's call slot for its run: allocated with its first frame
// when the guard is made (slot -1 after error 552), freed with its frames
// when the guard goes. When the request's error unwinds through it, the
// slot's frames still standing are noted in the error-context text first,
// innermost first.
class ProcCallGuard {
public:
    ProcCallGuard(proc_CallStack *stack, const pa_Statement *statements);
    ~ProcCallGuard();
    ProcCallGuard(const ProcCallGuard &) = delete;
    ProcCallGuard &operator=(const ProcCallGuard &) = delete;
    int32_t slot() const { return slot_; }

private:
    proc_CallStack *stack_;
    int32_t slot_;
    int exceptions_;
};

// The text of the connection's current procedure call stack (its
// error-context text) into *text: false, *text untouched, when there is
// none. What the traceback built-in answers.
bool proc_traceback_text(Connection *connection, std::string *text);
// Gives the built-ins' traceback its source.
void proc_install_traceback_service();
