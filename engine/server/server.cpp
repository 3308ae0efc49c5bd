// Server state, shutdown reasons, the file error and the fatal shutdown, and
// the worker tasks of the engine.
#include "engine/server/server.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <string>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/worker_entry.h"
#include "engine/server/server_startup.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/task.h"

namespace {

std::atomic<int> g_state{SRV_STATE_NONE};
std::atomic<int> g_reason{SRV_SHUTDOWN_NONE};
std::atomic<Connection *> g_fatal_connection{nullptr};

// Worker bookkeeping: live count under its mutex, signalled as workers end.
pthread_mutex_t g_workers_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_workers_cond = PTHREAD_COND_INITIALIZER;
int g_live_workers = 0;
int g_started_workers = 0;
// Workers whose context is in the worker list (counted up as each links).
int g_ready_workers = 0;

// Ends the loop of the worker that runs it.
struct EndWorkerCall : DeferredCall {
    int Run(WorkerContext *) override { return 0; }
};

// Called by a new worker once its context is linked.
void worker_ready() {
    pthread_mutex_lock(&g_workers_mutex);
    ++g_ready_workers;
    pthread_cond_broadcast(&g_workers_cond);
    pthread_mutex_unlock(&g_workers_mutex);
}

void worker_body(uintptr_t) {
    wrk_worker_main(reinterpret_cast<uintptr_t>(&worker_ready));
    pthread_mutex_lock(&g_workers_mutex);
    --g_live_workers;
    --g_ready_workers;
    pthread_cond_broadcast(&g_workers_cond);
    pthread_mutex_unlock(&g_workers_mutex);
}

}  // namespace

int srv_state() { return g_state.load(); }
void srv_set_state(int state) { g_state.store(state); }

int srv_set_shutdown_reason(int reason) {
    int expected = SRV_SHUTDOWN_NONE;
    return g_reason.compare_exchange_strong(expected, reason) ? 1 : 0;
}

int srv_shutdown_reason() { return g_reason.load(); }

int srv_reason_of_signal(int sig) {
    switch (sig) {
    case SIGINT:
        return SRV_SHUTDOWN_SIGINT;
    case SIGHUP:
        return SRV_SHUTDOWN_SIGHUP;
    case SIGQUIT:
        return SRV_SHUTDOWN_SIGQUIT;
    case SIGTERM:
        return SRV_SHUTDOWN_SIGTERM;
    default:
        return SRV_SHUTDOWN_REQUEST;
    }
}

uint32_t srv_fatal_status() { return err_fatal_index(); }

void srv_set_file_error(int os_error, const char *file_name) {
    char os_text[MSG_TEXT_SIZE];
    os_text[0] = '\0';
    if (msg_catalog *c = msg_server_catalog()) msg_os_error_text(c, os_error, os_text, sizeof os_text);
    if (!os_text[0]) strncpy(os_text, strerror(os_error), sizeof os_text - 1), os_text[sizeof os_text - 1] = '\0';
    char text[MSG_TEXT_SIZE];
    msg_format_server(text, sizeof text, 19116, "%1!s!: %2!s!", file_name != nullptr ? file_name : "", os_text);
    err_raise1(ERR_CANNOT_OPEN_FILE, text);
}

void srv_fatal_shutdown(int from_fatal_path) {
    (void)from_fatal_path;  // there is no client link to close yet
    g_fatal_connection.store(conn_current());
    srv_set_shutdown_reason(SRV_SHUTDOWN_FATAL);
    srv_request_shutdown();
}

int srv_start_workers(int count) {
    int made = 0;
    for (int i = 0; i < count; ++i) {
        pthread_mutex_lock(&g_workers_mutex);
        ++g_live_workers;
        pthread_mutex_unlock(&g_workers_mutex);
        if (tsk_create_task(worker_body, 0, SRV_WORKER_STACK, "Worker") == nullptr) {
            pthread_mutex_lock(&g_workers_mutex);
            --g_live_workers;
            pthread_mutex_unlock(&g_workers_mutex);
            break;
        }
        ++made;
    }
    g_started_workers += made;
    // A worker links its context into the worker list inside an engine-wide
    // exclusive access, which ends every lock wait asleep at that moment
    // (521) and waits for every attached worker's activity lock. Answering
    // only once all are linked keeps that access out of the work that
    // follows the start: on a loaded machine a worker thread may first run
    // long after it was made.
    pthread_mutex_lock(&g_workers_mutex);
    while (g_ready_workers < g_live_workers) pthread_cond_wait(&g_workers_cond, &g_workers_mutex);
    pthread_mutex_unlock(&g_workers_mutex);
    return made;
}

void srv_stop_workers() {
    pthread_mutex_lock(&g_workers_mutex);
    int n = g_live_workers;
    pthread_mutex_unlock(&g_workers_mutex);
    // One ending call per worker; each worker leaves after taking one.
    EndWorkerCall *calls = new EndWorkerCall[n > 0 ? n : 1];
    for (int i = 0; i < n; ++i) tsk_queue_deferred_call(&calls[i]);
    pthread_mutex_lock(&g_workers_mutex);
    while (g_live_workers > 0) pthread_cond_wait(&g_workers_cond, &g_workers_mutex);
    pthread_mutex_unlock(&g_workers_mutex);
    delete[] calls;
}

int srv_live_workers() {
    pthread_mutex_lock(&g_workers_mutex);
    int n = g_live_workers;
    pthread_mutex_unlock(&g_workers_mutex);
    return n;
}

namespace {
std::string g_dba_default_password;
}

void srv_set_dba_default_password(const char *password) {
    explicit_bzero(g_dba_default_password.data(), g_dba_default_password.size());
    g_dba_default_password = password ? password : "";
}

const char *srv_dba_default_password() { return g_dba_default_password.c_str(); }
