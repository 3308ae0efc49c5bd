// User-mode fibers switched by Boost.Context's fcontext (registers and stack
// pointer only, no system call), each with its own mapped stack whose lowest
// page is an inaccessible guard page, so running past the stack faults
// instead of overwriting memory. A fiber is switched only by the thread that
// currently runs it; a thread becomes a fiber of its own with
// fiber_from_thread before it switches to any other fiber. The signal mask
// belongs to the thread: a switch leaves it as it is, so a fiber runs under
// the mask of whichever thread runs it (every scheduler thread blocks the
// same signals), and a fiber must not change the mask for itself alone.
// Also: the kernel version reader and a bounded text appender.
#pragma once
#include <stddef.h>
#include <stdint.h>

class FiberTask;

// States of a fiber control block.
enum FiberState : int {
    FIBER_NEW = 0,       // made, context not yet prepared
    FIBER_READY = 1,     // prepared, never run
    FIBER_RUNNING = 2,   // the current fiber of some thread
    FIBER_SWITCHED = 3,  // saved by a switch, may be resumed
    FIBER_FINISHED = 4,  // its routine returned; never resumed again
};

typedef void (*FiberRoutine)(FiberTask *task);

// The control block. A created fiber keeps it in the last bytes of its own
// region (above the stack); a thread's fiber keeps it on the heap.
struct Fiber {
    Fiber *next;    // link in the fiber list (newest first)
    void *context;  // saved fcontext while not running (null while running)
    FiberRoutine routine;
    FiberTask *task;       // the task the fiber runs, or null
    int state;             // FiberState
    Fiber **list_head;     // the fiber list this block is on
    void *region;          // start of the mapped region (null for a thread's fiber)
    uint32_t region_size;  // bytes mapped
    uint32_t stack_size;   // usable stack bytes (0 for a thread's fiber)
};

// Default stack when a size of 0 is asked for.
constexpr uint32_t FIBER_DEFAULT_STACK = 16384;

// 1 when fibers can be used on this system (kernel 2.6 or later); 0 otherwise.
int fiber_probe();

// Bytes mapped for a fiber with the given stack size (0 = default).
uint32_t fiber_region_size(uint32_t stack_size);

// A fiber that will run routine(task) on its own stack; null on failure.
Fiber *fiber_create(uint32_t stack_size, FiberRoutine routine, FiberTask *task);

// Turns the calling thread into a fiber (state running) and makes it the
// thread's current fiber; null when its block cannot be had.
Fiber *fiber_from_thread(FiberTask *task);

// The calling thread's current fiber, or null.
Fiber *fiber_current();

// Saves the current fiber and resumes target. A thread without a current
// fiber, or a null target, is an internal error (abort). A finished target
// is left alone and the call returns at once.
void fiber_switch(Fiber *target);

// Unmaps a created fiber that is not running anywhere (or frees a thread's
// block). Takes it off the fiber list.
void fiber_destroy(Fiber *fiber);

// Usable stack bytes of a created fiber: from above the guard page up to the
// control block.
uint32_t fiber_stack_bytes(const Fiber *fiber);

// uname's release as "%d.%d.%d": 1 and the numbers (null pointers skipped),
// 0 when uname or the parse fails.
int os_kernel_version(int *major, int *minor, int *patch);
// The same parse on a given release text (used by the probe and tests).
int os_kernel_version_parse(const char *release, int *major, int *minor, int *patch);
// 1 when a release of that version can run fibers (2.6 and later).
int fiber_kernel_ok(int major, int minor);

// Appends text at position without passing size - 1 bytes, terminates the
// buffer and returns the new position. A null text or a full buffer leaves
// the position unchanged.
size_t buf_append(char *buffer, size_t size, size_t position, const char *text);
