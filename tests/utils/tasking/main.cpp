// Runs every test inside the task system: the tests are the server's main
// routine, on the main thread task. Before the tests it notes whether the
// timer task was already in the worker list; after them the timer service
// is stopped and must stop cleanly; timers armed afterwards never fire.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string.h>

#include "engine/server/server_startup.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "tasking_helpers.h"
#include "utils/tasking/atimer.h"

int g_timer_listed_at_start = -1;

namespace {

int g_result = 1;

// 1 when a context of the "ATimer" task is in the worker list.
int timer_task_listed() {
    int found = 0;
    wrk_for_each_worker(
        [](WorkerContext *w, void *found) {
            if (!w->task || !w->task->name || strcmp(w->task->name, "ATimer") != 0) return true;
            *static_cast<int *>(found) = 1;
            return false;
        },
        &found);
    return found;
}

struct LateTimer : ATimer {
    std::atomic<int> fired{0};
    void OnExpire() override { fired.store(1); }
    ~LateTimer() override { Cancel(); }
};

void server_main(uintptr_t) {
    g_timer_listed_at_start = timer_task_listed();
    g_result = RUN_ALL_TESTS();
    tsk_timer_stop();
    bool stopped = tsk_timer_stopped() != 0;
    LateTimer late;
    late.Arm(0);
    tsk_sleep_ms(300);
    bool quiet = late.fired.load() == 0;
    printf("timer service stop: %s\n", stopped && quiet ? "clean" : "FAILED");
    if (!stopped || !quiet) g_result = 1;
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
#ifdef ORV_TEST_FIBER_MODE
    // As the switch parser would: four processors in use, one more soak pair.
    srv_task_settings().processors_in_use = 4;
    tsk_select_mode(0);
#else
    tsk_select_mode(1);
#endif
    tsk_run_server(server_main, 0, 0);
    return g_result;
}
