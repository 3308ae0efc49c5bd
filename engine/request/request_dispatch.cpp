// The request dispatcher of client connections: login, logout, statement
// texts and the codes not served yet.
#include "engine/request/request_dispatch.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ddl/user_login.h"
#include "engine/log/mirror_manager.h"
#include "engine/net/gss_wrap.h"
#include "engine/net/strm_sconn.h"
#include "engine/protocol/pres.h"
#include "engine/request/client_conn.h"
#include "engine/request/conn_events.h"
#include "engine/request/conn_settings.h"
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

// The connection string of a login request (a text item), parsed into
// params; false with the error raised.
bool read_connection_string(a_request_outcome *o, Params &params) {
    PresItem item;
    if (!o->pres->ReadItem(item)) return false;
    if (item.type != 134 || (item.length > 0 && item.data == nullptr)) {
        err_raise(ERR_COMM_ERROR);
        return false;
    }
    cfg_params_init(&params.set, CFG_CONNECTION_COUNT);
    return o->pres->ParseConnectionParameters(reinterpret_cast<const char *>(item.data), item.length, &params.set) != 0;
}

// Whether the server takes a login now; false with -102 raised and the
// connection to end.
bool login_admitted(a_request_outcome *o) {
    Server *server = srv_current();
    if (conn_clients_refused() || !server || server->shutting_down.load() || srv_state() != SRV_STATE_RUNNING ||
        (server->connection_limit && server->connection_count.load() > server->connection_limit)) {
        err_raise(ERR_TOO_MANY_CONNECTIONS);
        o->end_reason = 5;
        return false;
    }
    return true;
}

// The login's user checked on the database the parameters name (by its
// password, or, for an identity proved otherwise, by its name alone), and
// the connection joined to the database.
void login_as(a_request_outcome *o, const Params &params, const char *proved_user) {
    Connection *c = o->connection;
    Pres *p = o->pres;
    if (!login_admitted(o)) return;
    Database *db = login_database(params);
    if (!db) {
        o->end_reason = 5;
        return;
    }
    int32_t user_id = -1;
    std::string user;
    const char *app_info = params.get(CFG_APP);
    bool attached = wrk_attach_database(db, 1u << DB_STATE_RUNNING);
    // A mirrored database takes clients only while it is the primary and
    // not yielding (asked while attached: its manager stays meanwhile).
    if (attached && db->mirror_manager && db->mirror_manager->IsReadOnlyForClients()) {
        wrk_detach_database();
        attached = false;
    }
    bool ok = attached && (proved_user ? usr_check_external_login(db, proved_user, &user_id, &user)
                                       : usr_check_password(db, params.get(CFG_UID), params.get(CFG_PWD), &user_id,
                                                            &user));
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
    conn_apply_presentation_options(c);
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

// Login: the connection string parsed with its bound, the database found,
// the user's password checked, the connection joined to the database.
void login(a_request_outcome *o) {
    Params params;
    if (!read_connection_string(o, params)) return;
    if (o->logged_in) {
        // One login per connection.
        err_raise(ERR_COMM_ERROR);
        return;
    }
    login_as(o, params, nullptr);
}

// The longest security token a client may send.
constexpr uint32_t kTokenMax = 65535;

// The client's token: an item of type 18, or a long value of that type of
// at most kTokenMax bytes; false with the error raised.
bool read_token(a_request_outcome *o, std::vector<uint8_t> *out) {
    c_strm_sconn *link = o->link;
    uint8_t type = 0;
    uint32_t n = 0;
    const uint8_t *data = nullptr;
    if (!link || link->get_item(&type, &n, &data) != PRES_LINK_OK || type != REQ_ITEM_TOKEN) {
        err_raise(ERR_COMM_ERROR);
        return false;
    }
    if (n <= STRM_ITEM_MAX_DATA) {
        if (n && !data) {
            err_raise(ERR_COMM_ERROR);
            return false;
        }
        out->assign(data, data + n);
        return true;
    }
    uint32_t total = 0;
    if (link->get_long_begin(&total) != PRES_LINK_OK || total > kTokenMax) {
        err_raise(ERR_COMM_ERROR);
        return false;
    }
    out->resize(total);
    uint32_t at = 0;
    while (at < total) {
        uint32_t k = link->get_long_data(out->data() + at, total - at);
        if (k == 0) break;
        at += k;
    }
    if (at < total || link->get_long_end() != PRES_LINK_OK) {
        err_raise(ERR_COMM_ERROR);
        return false;
    }
    return true;
}

// The reply's token: the status item (u16 flags, bit 0 another client token
// is wanted; u16 the token's length), then the token in items of up to 250
// bytes.
bool send_token(a_request_outcome *o, bool more, const uint8_t *token, uint32_t length) {
    uint8_t status[4] = {uint8_t(more ? 1 : 0), 0, uint8_t(length), uint8_t(length >> 8)};
    uint32_t first = length < STRM_ITEM_MAX_DATA ? length : STRM_ITEM_MAX_DATA;
    if (!o->pres->SendRawData(status, token, first, nullptr, 0)) return false;
    for (uint32_t at = first; at < length;) {
        uint32_t k = length - at < STRM_ITEM_MAX_DATA ? length - at : STRM_ITEM_MAX_DATA;
        if (!o->pres->SendRawData(nullptr, token + at, k, nullptr, 0)) return false;
        at += k;
    }
    return true;
}

// The database user a Kerberos principal maps to: the principal without
// its realm ("jane@EXAMPLE.COM" is jane). A principal with an instance
// ("jane/admin@...") or an empty name maps to nobody.
std::string principal_user(const char *principal) {
    std::string p = principal ? principal : "";
    size_t at = p.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == p.size()) return std::string();
    std::string user = p.substr(0, at);
    if (user.find('/') != std::string::npos || user.find('@') != std::string::npos) return std::string();
    return user;
}

// A Kerberos login (request 18): the connection string, then the client's
// token. Each step runs the acceptance exchange; one that needs another
// token answers with the server's token and keeps the exchange on the
// connection; the completed one logs in as the principal's user, its last
// token in the reply. A refused token ends the exchange and, like a wrong
// password, the connection. Without a credential (Kerberos off, or the
// library not loaded) the request answers -134.
void security_token(a_request_outcome *o) {
    Connection *c = o->connection;
    gssw_server_cred *credential = conn_kerberos_credential();
    if (!credential) {
        err_raise(STMT_ERR_NOT_SUPPORTED, "Kerberos logins");
        return;
    }
    Params params;
    if (!read_connection_string(o, params)) return;
    std::vector<uint8_t> token;
    if (!read_token(o, &token)) return;
    if (o->logged_in) {
        err_raise(ERR_COMM_ERROR);
        return;
    }
    gssw_acceptor *record = gssw_accept(credential, c->security_negotiation, token.data(), uint32_t(token.size()));
    c->security_negotiation = record;
    if (!record) {
        err_raise(USR_ERR_INVALID_LOGIN);
        o->end_reason = 5;
        return;
    }
    if (record->continue_needed) {
        if (!send_token(o, true, record->output, record->output_length)) o->link_alive = false;
        return;
    }
    std::string user = principal_user(record->principal);
    std::vector<uint8_t> last(record->output, record->output + record->output_length);
    gssw_free_acceptor(record);
    c->security_negotiation = nullptr;
    if (user.empty()) {
        err_raise(USR_ERR_INVALID_LOGIN);
        o->end_reason = 5;
        return;
    }
    login_as(o, params, user.c_str());
    if (o->logged_in && !send_token(o, false, last.data(), uint32_t(last.size()))) o->link_alive = false;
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
        security_token(o);
        return 0;
    case REQ_PREPARE:
    case REQ_DROP_STATEMENT:
    case REQ_EXECUTE:
    case REQ_DESCRIBE_INPUT:
    case REQ_DESCRIBE_OUTPUT:
    case REQ_OPEN_CURSOR:
    case REQ_CLOSE_CURSOR:
    case REQ_FETCH:
        err_raise(STMT_ERR_NOT_SUPPORTED, "prepared statements and cursors");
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
    if (!o->logged_in && header.type != REQ_LOGIN && header.type != REQ_SECURITY_TOKEN && header.type != REQ_NOTHING &&
        header.type != REQ_LOGOUT)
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
