// The server program with test functions in the hooks of login and
// disconnect (engine/request/conn_events.h): each call prints one line
// "hook <what> ..." on standard error with what it was given, and the login
// procedure refuses a login whose application information is "refuse me"
// (with its own error, the statement-text error -134) or "refuse quietly"
// (with none: the login step raises -103). The program exits with
// real_main's status.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "engine/request/conn_events.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/request/stmt_dispatch.h"
#include "engine/server/database.h"
#include "engine/server/real_main.h"
#include "engine/server/server_startup.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"

namespace {

// The worker's bound connection and attached database, as the hooks see
// them: they must be the connection's own.
const char *bound(Connection *c) {
    WorkerContext *w = wrk_current();
    bool ok = w && w->connection == c && c->database && wrk_current_database() == c->database;
    return ok ? "bound" : "unbound";
}

bool login_procedure(Connection *c) {
    fprintf(stderr, "hook login_procedure conn=%u user=%s db=%s app=%s %s\n", unsigned(c->number), c->user.c_str(),
            c->database ? c->database->Name() : "-", c->app_info.c_str(), bound(c));
    if (c->app_info == "refuse me") {
        err_raise(STMT_ERR_NOT_SUPPORTED, "refused by the login procedure");
        return false;
    }
    return c->app_info != "refuse quietly";
}

void connect(Connection *c) {
    fprintf(stderr, "hook connect conn=%u user=%s %s\n", unsigned(c->number), c->user.c_str(), bound(c));
}

void connect_failed(Database *db, const char *user, const char *app) {
    fprintf(stderr, "hook connect_failed db=%s user=%s app=%s\n", db->Name(), user ? user : "-", app ? app : "-");
}

void disconnect(Connection *c, int reason) {
    fprintf(stderr, "hook disconnect conn=%u user=%s reason=%d %s\n", unsigned(c->number), c->user.c_str(), reason,
            bound(c));
}

void debug_start(Connection *c) { fprintf(stderr, "hook debug_start conn=%u\n", unsigned(c->number)); }

void debug_end(Connection *c) { fprintf(stderr, "hook debug_end conn=%u\n", unsigned(c->number)); }

}  // namespace

int main(int argc, char **argv) {
    ConnEventHooks hooks;
    hooks.login_procedure = login_procedure;
    hooks.connect = connect;
    hooks.connect_failed = connect_failed;
    hooks.disconnect = disconnect;
    hooks.debug_start = debug_start;
    hooks.debug_end = debug_end;
    conn_set_event_hooks(&hooks);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    return srv_real_main(argc, argv, SRV_UI_CONSOLE, SRV_ENGINE_VERSION);
}
