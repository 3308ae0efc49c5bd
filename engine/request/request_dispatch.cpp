// The request dispatcher of client connections: login, logout, statement
// texts and the codes not served yet.
#include "engine/request/request_dispatch.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/ddl/user_login.h"
#include "engine/net/strm_sconn.h"
#include "engine/protocol/pres.h"
#include "engine/request/client_conn.h"
#include "engine/request/conn_events.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/request/stmt_dispatch.h"
#include "engine/server/database.h"
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/config/cfg_params.h"

namespace {

enum : int {
    ERR_DATABASE_NOT_RUNNING = 704,  // SQLCODE -83
    ERR_TOO_MANY_CONNECTIONS = 685,  // SQLCODE -102
    ERR_NOT_CONNECTED = 686,         // SQLCODE -101
};

// The longest statement text a request may carry, as sent and once
// converted into the database's set (a longer one is refused with -890
// before its bytes are taken).
constexpr uint32_t kStatementMax = REQ_STATEMENT_TEXT_MAX;

// The set of a login's connection parameters, freed (and its password
// wiped) on every way out.
struct Params {
    cfg_params set;
    ~Params() { cfg_params_free(&set); }
    const char *get(unsigned index) const {
        const char *v = cfg_params_value(&set, index);
        return v && *v ? v : nullptr;
    }
};

// The database a login names: DBN, else the stem of DBF, else the server's
// default; with a reference, or none with -83 raised.
Database *login_database(const Params &p) {
    std::string name;
    if (const char *dbn = p.get(CFG_DBN)) {
        name = dbn;
    } else if (const char *dbf = p.get(CFG_DBF)) {
        const char *slash = strrchr(dbf, '/');
        name = slash ? slash + 1 : dbf;
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0) name.erase(dot);
    }
    Database *db = name.empty() ? dblist_default() : dblist_find(name.c_str());
    if (db && db->State() != DB_STATE_RUNNING) {
        db->Release();
        db = nullptr;
    }
    if (!db) err_raise(ERR_DATABASE_NOT_RUNNING, name.empty() ? "(default)" : name.c_str());
    return db;
}

// Login: the connection string parsed with its bound, the database found,
// the user's password checked, the connection joined to the database.
void login(a_request_outcome *o) {
    Connection *c = o->connection;
    Pres *p = o->pres;
    PresItem item;
    if (!p->ReadItem(item)) return;
    if (item.type != 134 || (item.length > 0 && item.data == nullptr)) {
        err_raise(ERR_COMM_ERROR);
        return;
    }
    Params params;
    cfg_params_init(&params.set, CFG_CONNECTION_COUNT);
    if (!p->ParseConnectionParameters(reinterpret_cast<const char *>(item.data), item.length, &params.set)) return;
    if (o->logged_in) {
        // One login per connection.
        err_raise(ERR_COMM_ERROR);
        return;
    }
    Server *server = srv_current();
    if (conn_clients_refused() || !server || server->shutting_down.load() || srv_state() != SRV_STATE_RUNNING ||
        (server->connection_limit && server->connection_count.load() > server->connection_limit)) {
        err_raise(ERR_TOO_MANY_CONNECTIONS);
        o->end_reason = 5;
        return;
    }
    Database *db = login_database(params);
    if (!db) {
        o->end_reason = 5;
        return;
    }
    int32_t user_id = -1;
    std::string user;
    const char *app_info = params.get(CFG_APP);
    bool attached = wrk_attach_database(db, 1u << DB_STATE_RUNNING);
    bool ok = attached && usr_check_password(db, params.get(CFG_UID), params.get(CFG_PWD), &user_id, &user);
    if (!attached) err_raise(ERR_DATABASE_NOT_RUNNING, db->Name());
    if (!ok) {
        if (attached) conn_fire_connect_failed(db, params.get(CFG_UID), app_info);
        if (attached) wrk_detach_database();
        db->Release();
        o->end_reason = 5;  // counted as "connect failed"
        return;
    }
    conn_join_database(c, db, c->number);
    db->Release();  // the connection holds its own reference now
    c->user = user;
    c->user_id = user_id;
    c->app_info = app_info ? app_info : "";
    c->presentation = p;
    c->network_link = o->link;
    p->AttachDatabase(db);
    if (const char *cs = params.get(CFG_CS)) p->SetCharSetByName(cs);
    // The login procedure may refuse the login; then "Connect" and the
    // debugger's start, all before the link is prepared.
    if (!err_pending() && conn_run_login_procedure(c) && !err_pending()) conn_fire_connect(c);
    if (err_pending()) {
        conn_fire_connect_failed(db, params.get(CFG_UID), app_info);
        wrk_detach_database();
        o->end_reason = 5;
        return;
    }
    wrk_detach_database();
    p->PrepareLink(nullptr);
    o->logged_in = true;
}

// A statement text: parsed for the connection (a syntax error raised with
// its position), then dispatched by its kind.
void statement(a_request_outcome *o) {
    Connection *c = o->connection;
    if (!o->logged_in || !c->database) {
        err_raise(ERR_NOT_CONNECTED);
        return;
    }
    // The text: one item, or a long value sent over many packets.
    char *read = nullptr;
    uint32_t n = 0;
    if (!o->pres->ReadLongText(read, n, kStatementMax)) return;
    struct Text {
        char *p;
        ~Text() { free(p); }
    } owned{read};
    const char *t = read ? read : "";
    pa_ParseStatus status;
    a_parsed_statement *parsed = ps_parse_statement(t, n, 0, &status);
    if (parsed) {
        conn_dispatch_statement(c, parsed->root);
        ps_parse_free(parsed);
    } else if (!err_pending()) {
        err_raise(ERR_SYNTAX, "");
    }
}

}  // namespace

int req_dispatch(a_request_outcome *o, uint8_t code) {
    switch (code) {
    case REQ_LOGIN:
        login(o);
        return 0;
    case REQ_LOGOUT:
        o->end_reason = 1;
        return 0;
    case REQ_EXECUTE_TEXT:
        statement(o);
        return 0;
    case REQ_NOTHING:
        return 0;
    case REQ_SECURITY_TOKEN:
    case REQ_PREPARE:
    case REQ_DROP_STATEMENT:
    case REQ_EXECUTE:
    case REQ_DESCRIBE_INPUT:
    case REQ_DESCRIBE_OUTPUT:
    case REQ_OPEN_CURSOR:
    case REQ_CLOSE_CURSOR:
    case REQ_FETCH:
        err_raise(STMT_ERR_NOT_SUPPORTED, code == REQ_SECURITY_TOKEN ? "security token" : "prepared statements and cursors");
        return 0;
    default:
        err_raise(ERR_COMM_ERROR);
        return 0;
    }
}

namespace {

// The client cancelled the request: the cancel's answer (the packet that
// acknowledges it, ending whatever of the reply was under way) is the whole
// reply; the outcome is not sent. The link stays, its input at the next
// message.
void answer_cancel(a_request_outcome *o) {
    if (!o->pres->RespondToCancel()) {
        o->link_alive = false;
        return;
    }
    o->pres->FinishReply();
    if (o->replied) o->replied(o->replied_context);
}

}  // namespace

void req_serve_one(a_request_outcome *o) {
    PresItem header;
    int r = o->pres->ReadRequestHeader(header);
    if (r != PRES_LINK_OK) {
        // A cancel that came before the request was read took its input.
        if (r == PRES_LINK_DROPPED && o->pres->IsAttentionPending())
            answer_cancel(o);
        else
            o->link_alive = false;
        return;
    }
    if (!o->logged_in && header.type != REQ_LOGIN && header.type != REQ_NOTHING && header.type != REQ_LOGOUT)
        err_raise(ERR_NOT_CONNECTED);
    else
        req_dispatch(o, header.type);
    if (o->pres->IsAttentionPending()) {
        answer_cancel(o);
        return;
    }
    // Whatever the request left unread goes: the next request starts at a
    // message boundary. A TDS presentation reads the client's packets
    // itself and drops the rest of a message when its reply ends.
    if (o->link && o->link->protocol != c_strm_sconn::PROTO_TDS) o->link->resync(false);
    bool sent = o->pres->SendStatus(o->connection, true, true) != 0;
    if (sent) {
        o->pres->FinishReply();
        if (o->replied) o->replied(o->replied_context);
        sent = o->pres->Flush() != 0;
    }
    if (sent) return;
    // A cancel that came while the reply went out stops it (nothing more is
    // sent while one is pending): it is answered, and the link stays.
    if (o->pres->IsAttentionPending())
        answer_cancel(o);
    else
        o->link_alive = false;
}
