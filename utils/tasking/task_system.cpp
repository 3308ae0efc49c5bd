// Mode selection, tsk_run_server and the soak threads. In fiber mode each
// soak thread is a scheduler: it takes deferrals from the foreground ready
// queue and posts them (a fiber wake-up runs the fiber on this thread until
// it waits or yields). The tick word makes one soak thread at a time wait
// with a time-out and scan for fiber time-outs every 100 ms.
#include "utils/tasking/task_system.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "engine/server/server_startup.h"
#include "utils/tasking/atimer.h"
#include "utils/tasking/cpu_topology.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/fiber.h"
#include "utils/tasking/task_clock.h"

namespace {

std::atomic<int> g_mode{-1};  // -1 until selected
pthread_once_t g_mode_once = PTHREAD_ONCE_INIT;
int g_force_thread = 0;

pthread_key_t g_sched_key;
pthread_once_t g_sched_once = PTHREAD_ONCE_INIT;
void make_sched_key() { pthread_key_create(&g_sched_key, nullptr); }

std::atomic<int> g_tick{100};
std::atomic<uint64_t> g_last_scan{0};
int g_pairs_started = 0;

void select_once() {
    tsk_current();  // creates the current-task key
    g_mode.store(g_force_thread || !fiber_probe() ? TSK_MODE_THREAD : TSK_MODE_FIBER);
}

struct MainArgs {
    TaskEntry main;
    uintptr_t argument;
};

void trampoline(uintptr_t p) {
    MainArgs *a = reinterpret_cast<MainArgs *>(p);
    tsk_timer_start();
    a->main(a->argument);
}

void bind_processors(int processors) {
    uint32_t mask = cpu_affinity_mask(os_cpu_count(), processors);
    if (!mask) return;  // nothing usable (a restricted processor set): stay as we are
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 32; ++i)
        if (mask & (1u << i)) CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
}

int take_remaining(int v) {
    if (v == -1) return -1;
    uint64_t now = tsk_clock_ms();
    int64_t elapsed = static_cast<int64_t>(now - g_last_scan.load());
    int64_t left = v - elapsed;
    g_last_scan.store(now);
    return left < 0 ? 0 : static_cast<int>(left);
}

void scan_one(Task *t, void *now_p) {
    if (t->thread_task) return;
    uint64_t now = *static_cast<uint64_t *>(now_p);
    if ((t->Awaited() & TSK_REASON_TIMEOUT) && tsk_clock_diff(t->deadline.load(), now) <= 0)
        t->Wake(TSK_REASON_TIMEOUT);
}

bool debug_output_on() {
    SrvTaskSettings &s = srv_task_settings();
    return s.debug_output[0] || s.debug_output[1];
}

void report_long_deferral(const char *name, uint64_t start) {
    int e = tsk_long_deferral_seconds(tsk_clock_ms() - start);
    if (e < 0) return;
    // The text of message 10310.
    char text[256];
    snprintf(text, sizeof text, "A scheduled job (%s) has been running for %d seconds", name ? name : "?", e);
    srv_console_message(text);
}

}  // namespace

int tsk_select_mode(int force_thread_mode) {
    if (force_thread_mode) g_force_thread = 1;
    pthread_once(&g_mode_once, select_once);
    return g_mode.load();
}

int tsk_thread_mode() { return g_mode.load() != TSK_MODE_FIBER; }

Fiber *tsk_scheduler_fiber() {
    pthread_once(&g_sched_once, make_sched_key);
    return static_cast<Fiber *>(pthread_getspecific(g_sched_key));
}

int tsk_soak_pairs_started() { return g_pairs_started; }

int tsk_long_deferral_seconds(uint64_t elapsed_ms) {
    uint64_t e = elapsed_ms / 1000;
    return e >= 10 && e <= 82799 ? static_cast<int>(e) : -1;
}

void tsk_scan_timeouts(uint64_t now) { tsk_for_each_task(scan_one, &now); }

void tsk_soak_thread(uintptr_t) {
    pthread_once(&g_sched_once, make_sched_key);
    pthread_setspecific(g_sched_key, fiber_from_thread(nullptr));
    ReadyQueue *q = tsk_foreground_queue();
    for (;;) {
        int v = g_tick.exchange(-1);
        int remaining = take_remaining(v);
        Deferral *d = q->TimedTake(remaining);
        if (v != -1) {
            remaining = take_remaining(remaining);
            if (remaining == 0) {
                tsk_scan_timeouts(g_last_scan.load());
                remaining = 100;
            }
            g_tick.store(remaining);  // releases the tick
        }
        if (d) {
            // The name is taken before the post: a posted deferral may be gone
            // (its waiter returned, its owner freed it) by the time Post returns.
            uint64_t start = tsk_clock_ms();
            const char *name = debug_output_on() ? d->Name() : nullptr;
            d->Post();
            if (name) report_long_deferral(name, start);
        }
    }
}

void tsk_bg_soak_thread(uintptr_t) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    pthread_once(&g_sched_once, make_sched_key);
    pthread_setspecific(g_sched_key, fiber_from_thread(nullptr));
    ReadyQueue *q = tsk_background_queue();
    for (;;) q->Take()->Post();
}

void tsk_run_server(TaskEntry main, uintptr_t argument, uint32_t stack_size) {
    tsk_select_mode(0);
    SrvTaskSettings &s = srv_task_settings();
    int processors = s.processors_in_use > 0 ? s.processors_in_use : os_cpu_count();
    int pairs = s.soak_pairs > 0 ? s.soak_pairs : processors + 1;
    bind_processors(processors);
    tsk_clock_update();
    tsk_create_thread_task(tsk_time_keeper, 0, 0, "Time keeper thread");
    MainArgs args = {main, argument};
    if (tsk_thread_mode()) {
        new ThrTask(stack_size, "main");
        srv_version_checked_call(trampoline, reinterpret_cast<uintptr_t>(&args), SRV_ENGINE_VERSION);
        return;
    }
    g_tick.store(100);
    g_last_scan.store(tsk_clock_ms());
    pthread_once(&g_sched_once, make_sched_key);
    tsk_make_ready_queues();
    for (int i = 0; i < pairs; ++i) {
        tsk_create_thread_task(tsk_soak_thread, static_cast<uintptr_t>(i), 0, "soak_thread");
        tsk_create_thread_task(tsk_bg_soak_thread, static_cast<uintptr_t>(i), 0, "bg_soak_thread");
    }
    g_pairs_started = pairs;
    new ThrTask(0, "main");
    trampoline(reinterpret_cast<uintptr_t>(&args));
}
