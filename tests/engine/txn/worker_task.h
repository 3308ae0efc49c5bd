// A task of the mode under test with a worker context of its own, running
// a body that gets the context.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "engine/txn/worker_context.h"
#include "tests/utils/tasking/tasking_helpers.h"

struct WorkerTask {
    tasking_test::Body body;
    Task *task = nullptr;
    std::function<void(WorkerContext *)> fn;
    void start() {
        body.fn = [this] {
            Task *self = tsk_current();
            wrk_context_create(self);
            fn(static_cast<WorkerContext *>(self->task_data));
            wrk_context_destroy(self);
        };
        task = tasking_test::spawn(body, "worker");
        ASSERT_NE(task, nullptr);
    }
    bool join() { return tasking_test::finished(body, task); }
};
