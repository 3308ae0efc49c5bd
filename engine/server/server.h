// The server's process-wide state: its lifecycle word, the shutdown reason
// (the first one recorded stands), the fatal status, the worker tasks, and
// the services that raise the file error or stop the server after a fatal
// error. One server per process; the start-up writes the settings before
// tsk_run_server and the server routine is the only writer of the state word.
#pragma once
#include <stdint.h>

enum SrvState : int {
    SRV_STATE_NONE = 0,  // no server object yet
    SRV_STATE_RUNNING = 1,
    SRV_STATE_STOPPING = 2,
    SRV_STATE_STOPPED = 3,
};

enum SrvShutdownReason : int {
    SRV_SHUTDOWN_REQUEST = 0,  // a request to stop the server (console quit, STOP ENGINE)
    SRV_SHUTDOWN_SIGINT = 1,
    SRV_SHUTDOWN_SIGHUP = 2,
    SRV_SHUTDOWN_SIGQUIT = 3,
    SRV_SHUTDOWN_SIGTERM = 4,
    SRV_SHUTDOWN_FATAL = 5,
    SRV_SHUTDOWN_QUITTING_TIME = 6,
    SRV_SHUTDOWN_NONE = 15,
};

// Start statuses of the server routine: 0 started, 1 failure, 253 nothing
// to do (for example after the usage text); 253 ends the process with 0.
enum : int { SRV_START_OK = 0, SRV_START_FAILED = 1, SRV_START_NOTHING_TO_DO = 253 };
// real_main's status after a fatal error (the orderly stop is skipped).
enum : int { SRV_EXIT_FATAL = 17 };

int srv_state();
void srv_set_state(int state);
// Records reason unless one is recorded already; 1 when this call recorded it.
int srv_set_shutdown_reason(int reason);
int srv_shutdown_reason();  // SRV_SHUTDOWN_NONE while none is recorded
// The reason a shutdown signal records.
int srv_reason_of_signal(int sig);
// The first fatal error's row of the SQL error table; 715 while none.
uint32_t srv_fatal_status();

// Raises row 682 on the current request: the text of the operating-system
// error number with the file name, formatted through the server catalog.
void srv_set_file_error(int os_error, const char *file_name);

// After a fatal error: records the current connection, records the fatal
// shutdown reason and asks the server to stop (no link to close yet, so the
// flag only says whether the caller is the fatal path).
void srv_fatal_shutdown(int from_fatal_path);

// Worker tasks: every one runs wrk_worker_main. srv_start_workers answers the
// number created (stops at the first failure) once every live worker has its
// context in the worker list, so no worker joins the list (an engine-wide
// exclusive access) after the start has answered; srv_stop_workers queues
// one ending call per worker and waits until every worker has left its loop
// and the list.
// The stack of a worker task: a database start, a checkpoint or a catalog
// load runs on it, far deeper than a plain fiber's default stack.
enum : uint32_t { SRV_WORKER_STACK = 262144 };
int srv_start_workers(int count);
void srv_stop_workers();
int srv_live_workers();

// The setting dba_default_password: the DBA password a new database gets
// when it is given none, and the one whose use a database start reports.
// No password is built in: unset (empty) until the switch gives one. Set
// before the workers start, read afterwards.
void srv_set_dba_default_password(const char *password);
const char *srv_dba_default_password();
