// The statement dispatcher and its table of kinds.
#include "engine/request/stmt_dispatch.h"

#include <atomic>

#include "engine/parser/parser.h"
#include "engine/parser/statement_kinds.h"
#include "engine/parser/utility_builders.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/request/stmt_kinds_gen.h"
#include "engine/server/database.h"
#include "engine/values/user_def.h"

namespace {

// Runs a chain of parsed statements by looking up each kind's family in a generated table and
// calling the executor for it. Nothing is returned: an outcome other than success is an error
// raised on the request, and that pending error is also what ends the chain. The stop level and
// the two stop hooks are process-wide atomics set from outside, which the STOP ENGINE path loads
// when it runs.
enum : uint32_t { MSG_NEEDS_DBA = 8311, MSG_NOT_ALLOWED = 8318 };

// Until a level is set, only the DBA user may stop the engine. Both hooks start null, and
// stop_engine checks each before calling it.
std::atomic<int> g_stop_level{STMT_STOP_LEVEL_DBA};
std::atomic<void (*)(int)> g_request_stop{nullptr};
std::atomic<uint32_t (*)()> g_client_count{nullptr};

void not_supported(int kind) { err_raise(STMT_ERR_NOT_SUPPORTED, stmt_kind_name(kind)); }

// The login user has DBA authority: the DBA user. (The whole authority
// check, with groups and granted authorities, is the users' layer's.)
bool has_dba(const Connection *c) { return c && c->user_id == int32_t(USER_ID_DBA); }

// Succeeds without doing anything when the name is the connected database's, compared under that
// database's own rules. Another name, a missing name or no database ends in the not-supported
// error.
void use_database(Connection *c, const pa_Statement *s) {
    const char *name = static_cast<const char *>(s->record);
    if (c->database && name && db_compare_names(name, c->database->Name(), c->database) == 0) return;
    not_supported(s->kind);
}

void stop_engine(Connection *c, const pa_Statement *s) {
    // The checks run from permission to state, and each refusal returns at once, so request_stop
    // is reached only after all of them pass.
    const int level = g_stop_level.load();
    if (level == STMT_STOP_LEVEL_NONE) {
        err_raise_permission(MSG_NOT_ALLOWED, "STOP ENGINE");
        return;
    }
    if (level == STMT_STOP_LEVEL_DBA && !has_dba(c)) {
        err_raise_permission(MSG_NEEDS_DBA, "STOP ENGINE");
        return;
    }
    const auto *d = static_cast<const pa_StopDatabase *>(s->record);
    // The hook is loaded once into a local, so the pointer tested is the pointer called even if
    // another thread installs hooks meanwhile.
    uint32_t (*count)() = g_client_count.load();
    if (!(d && d->unconditionally) && count && count() > 1) {
        err_raise(STMT_ERR_OTHERS_CONNECTED, "STOP ENGINE");
        return;
    }
    void (*request_stop)(int) = g_request_stop.load();
    if (!request_stop) {
        not_supported(s->kind);
        return;
    }
    request_stop(0);
}

}  // namespace

void stmt_set_engine_stop_level(int level) { g_stop_level.store(level); }
int stmt_engine_stop_level() { return g_stop_level.load(); }

void stmt_set_stop_hooks(void (*request_stop)(int), uint32_t (*client_count)()) {
    g_request_stop.store(request_stop);
    g_client_count.store(client_count);
}

// The result is never null: a negative kind, one past the table or a row without a name gives
// "statement", so error texts can use it directly.
const char *stmt_kind_name(int kind) {
    if (kind < 0 || kind >= int(sizeof stmt_kind_rows / sizeof stmt_kind_rows[0]) || !stmt_kind_rows[kind].name)
        return "statement";
    return stmt_kind_rows[kind].name;
}

void conn_dispatch_statement(Connection *c, const pa_Statement *s) {
    // An error stops the chain: after a USE that fails, a STOP ENGINE chained behind it does not
    // run. An error already pending on entry means that nothing runs.
    for (; s && !err_pending(); s = s->next) {
        const int kind = s->kind;
        // The range test comes before the table is indexed; a kind outside it gets
        // STMT_FAMILY_NONE and so the not-supported error.
        const a_stmt_family family = kind >= 0 && kind < int(sizeof stmt_kind_rows / sizeof stmt_kind_rows[0])
                                         ? stmt_kind_rows[kind].family
                                         : STMT_FAMILY_NONE;
        switch (family) {
        case STMT_FAMILY_USE:
            use_database(c, s);
            break;
        case STMT_FAMILY_STOP_ENGINE:
            stop_engine(c, s);
            break;
        default:
            // Every other family's executors come with their own subsystems.
            not_supported(kind);
            break;
        }
    }
}
