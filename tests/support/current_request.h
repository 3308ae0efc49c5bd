// Test helpers for code that raises errors on the current request or
// checks the current task's stack: a request on a connection of its own made
// current for a scope, and a short stack for the current task.
#pragma once

#include <stdint.h>

#include <string>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "utils/tasking/task.h"

// A current request on a connection, so raised rows can be read (the
// previous context comes back at the end of the scope).
struct OnRequest {
    Connection conn;
    a_request req;
    a_request_context ctx{&req, &conn};
    a_request_context *previous = ctx_current();
    OnRequest() { ctx_set_current(&ctx); }
    ~OnRequest() { ctx_set_current(previous); }
    OnRequest(const OnRequest &) = delete;
    OnRequest &operator=(const OnRequest &) = delete;
    uint32_t entry() const { return req.error.entry; }
    void clear() { req_clear_error(&req.error); }
    // The pending error as "E<entry>", cleared.
    std::string take_failure() {
        std::string t = "E" + std::to_string(entry());
        clear();
        return t;
    }
};

// For its lifetime the current task has only `bytes` of stack, counted
// from where it was made.
struct ShortStack {
    Task *task = tsk_current_or_adopt();
    uint32_t saved_size = task->stack_size;
    uintptr_t saved_entry = task->entry_stack;
    explicit ShortStack(uint32_t bytes) {
        char here;
        task->entry_stack = reinterpret_cast<uintptr_t>(&here);
        task->stack_size = bytes;
    }
    ~ShortStack() {
        task->stack_size = saved_size;
        task->entry_stack = saved_entry;
    }
    ShortStack(const ShortStack &) = delete;
    ShortStack &operator=(const ShortStack &) = delete;
};
