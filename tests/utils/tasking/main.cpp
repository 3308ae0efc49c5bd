// Runs every test inside the task system: the tests are the server's main
// routine, on the main thread task. After the tests the timer service is
// stopped and must stop cleanly; timers armed afterwards never fire.
#include <gtest/gtest.h>
#include <stdio.h>

#include "engine/server/server_startup.h"
#include "tasking_helpers.h"
#include "utils/tasking/atimer.h"

namespace {

int g_result = 1;

struct LateTimer : ATimer {
    std::atomic<int> fired{0};
    void OnExpire() override { fired.store(1); }
    ~LateTimer() override { Cancel(); }
};

void server_main(uintptr_t) {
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
