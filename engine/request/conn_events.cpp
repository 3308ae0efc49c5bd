// The hooks of conn_events.h: one table, installed before the links start
// and read by every login and disconnect.
#include "engine/request/conn_events.h"

#include <mutex>

#include "engine/ddl/user_login.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"

namespace {

std::mutex g_mutex;
ConnEventHooks g_hooks;

// Returns a copy so that hooks run with the mutex free: a slow hook holds up no other login, and
// one that calls conn_set_event_hooks does not deadlock.
ConnEventHooks current() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_hooks;
}

}  // namespace

void conn_set_event_hooks(const ConnEventHooks *hooks) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_hooks = hooks ? *hooks : ConnEventHooks{};
}

bool conn_run_login_procedure(Connection *c) {
    ConnEventHooks h = current();
    if (!h.login_procedure || h.login_procedure(c)) return true;
    // An error the procedure raised itself is kept; the general one only fills the gap.
    if (!err_pending()) err_raise(USR_ERR_INVALID_LOGIN);
    return false;
}

void conn_fire_connect(Connection *c) {
    ConnEventHooks h = current();
    if (h.connect) h.connect(c);
    if (h.debug_start) h.debug_start(c);
    // Set even with no hook installed: it records that this moment was passed, which
    // conn_fire_disconnect requires.
    c->connect_fired = true;
}

void conn_fire_connect_failed(Database *db, const char *user, const char *app_info) {
    ConnEventHooks h = current();
    if (db && h.connect_failed) h.connect_failed(db, user, app_info);
}

void conn_fire_disconnect(Connection *c, int reason) {
    if (!c->connect_fired) return;
    // Cleared before the hooks run, so a second call for the connection fires nothing.
    c->connect_fired = false;
    ConnEventHooks h = current();
    if (h.disconnect) h.disconnect(c, reason);
    if (h.debug_end) h.debug_end(c);
}
