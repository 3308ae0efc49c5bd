/*
 * Reads and writes the catalog rows behind remote servers, their capabilities and external logins.
 * Lookups set key columns on a catalog cursor and fetch; a server or login object then takes the
 * cursor over and frees it in its destructor, while a capability copies the values so its cursor
 * can go at once. Objects start with one reference and delete themselves when Release drops the
 * last. Capability changes stay in memory until Save. The two store functions insert rows
 * directly, and a login's password passes through remote_password_seal going in and
 * remote_password_open coming out.
 */
#include "engine/catalog/remote_server.h"

#include <string.h>

#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/remote_password.h"
#include "engine/request/request_error.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"

namespace {


// Answers only the base id and the object's own id. A match adds a reference that the caller must
// release; otherwise out is set to null, so a failed query leaves no stale pointer.
template <class T>
int query(T *self, const void *id, const a_interface_id &own, void **out) {
    if (interface_id_equal(id, kOVUnknownId) || interface_id_equal(id, own)) {
        self->AddRef();
        *out = self;
        return 1;
    }
    *out = nullptr;
    return 0;
}

// Drops one reference; the last one deletes the object.
template <class T>
int32_t release(T *self, std::atomic<int32_t> *refs) {
    // fetch_sub gives each caller its own count, so only one sees zero and deletes. The return
    // uses the local n because the object may already be gone.
    const int32_t n = refs->fetch_sub(1) - 1;
    if (n == 0) self->DeleteThis();
    return n;
}

// The text of a string column of the cursor's row, or none when NULL.
const char *text_of(a_catalog_cursor *c, uint32_t n) {
    if (!c || catcur_is_null(c, n)) return nullptr;
    return catcur_get_cstring(c, n);
}

// A cursor over the catalog table positioned on its first row matching the
// keys set by keyer; none (cursor freed) when no row matches.
template <class F>
a_catalog_cursor *fetch_row(Database *db, uint32_t table_id, F keyer) {
    a_catalog_cursor *c = cat_catalog_cursor(db, table_id);
    if (!c) return nullptr;
    // The keys must be set before the first fetch, which searches by them. A cursor that finds a
    // row belongs to the caller from then on.
    keyer(c);
    if (catcur_fetch_next(c)) return c;
    catcur_free(c);
    return nullptr;
}

// Whether ISYSCAPABILITYNAME has the capability id.
bool capability_known(Database *db, int32_t id) {
    a_catalog_cursor *c = fetch_row(db, CATID_ISYSCAPABILITYNAME,
                                    [&](a_catalog_cursor *k) { catcur_set_key(k, SYSCAPNAME_CAPID, uint32_t(id)); });
    if (!c) return false;
    catcur_free(c);
    return true;
}

}  // namespace

const a_interface_id kIServerId = interface_id_make("5D1A7C40-2B8E-4F11-9A63-0C7E51B2D301", 1);
const a_interface_id kICapabilitiesId = interface_id_make("5D1A7C41-2B8E-4F11-9A63-0C7E51B2D301", 1);
const a_interface_id kIExternLoginId = interface_id_make("5D1A7C42-2B8E-4F11-9A63-0C7E51B2D301", 1);

// ---- Capabilities ----

Capabilities::Capabilities(Database *db, int32_t server_id) : db_(db), server_id_(server_id) {}

Capabilities::Capabilities(Database *db, a_catalog_cursor *row) : db_(db) {
    server_id_ = int32_t(catcur_get_int(row, SYSCAP_SRVID));
    capability_id_ = int32_t(catcur_get_int(row, SYSCAP_CAPID));
    // The text is copied into value_, so the caller may free the cursor once construction is done.
    SetValue(text_of(row, SYSCAP_CAPVALUE));
    // An id read from a stored row counts as known without a lookup, and a clear new_ lets Save
    // update that row if it is still there.
    known_ = true;
    new_ = false;
}

int Capabilities::QueryInterface(const void *id, void **out) { return query(this, id, kICapabilitiesId, out); }

int32_t Capabilities::Release() { return release(this, &refs_); }

int Capabilities::SetCapabilityId(int32_t id) {
    // The id is kept even when the lookup fails, but known_ is then false and Save writes nothing.
    capability_id_ = id;
    changed_ = true;
    known_ = capability_known(db_, id);
    return known_ ? 1 : 0;
}

void Capabilities::SetValue(const char *text) {
    has_value_ = text != nullptr;
    value_ = text ? text : "";
    changed_ = true;
}

int Capabilities::Save() {
    // Returns 1 without touching the catalog when nothing changed or the id is not known, so 1
    // alone does not prove that a row was written.
    if (!changed_ || !known_) return 1;
    a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSCAPABILITY);
    if (!c) return 0;
    catcur_set_key(c, SYSCAP_SRVID, uint32_t(server_id_));
    catcur_set_key(c, SYSCAP_CAPID, uint32_t(capability_id_));
    const int found = catcur_fetch_next(c);
    WorkerContext *w = wrk_current();
    // There must be no early return between here and wrk_end_engine_exclusive, or exclusive access
    // would stay held. With no current worker the write goes ahead without it.
    if (w) wrk_begin_engine_exclusive(w);
    // A capability without a value is stored as the text "?" and not as NULL, so it reads back as
    // "?".
    catcur_set_column_string(c, SYSCAP_CAPVALUE, has_value_ ? value_.c_str() : "?");
    if (new_ || !found) {
        // The key columns are set only for an insert; a row that was found already carries both
        // values, since they were its search keys.
        catcur_set_column_data(c, SYSCAP_CAPID, uint32_t(capability_id_));
        catcur_set_column_data(c, SYSCAP_SRVID, uint32_t(server_id_));
        if (catcur_insert_row(c, 1, 0) && !err_pending()) new_ = false;
    } else {
        catcur_update_row(c, 1, 0);
    }
    if (w) wrk_end_engine_exclusive(w);
    catcur_free(c);
    // Failure is read from the pending error, not from the update's result, so an error pending
    // before the call also gives 0. changed_ stays set, and a later Save tries again.
    if (err_pending()) return 0;
    changed_ = false;
    return 1;
}

// ---- RemoteServer ----

RemoteServer::~RemoteServer() { catcur_free(row_); }

int RemoteServer::QueryInterface(const void *id, void **out) { return query(this, id, kIServerId, out); }

int32_t RemoteServer::Release() { return release(this, &refs_); }

int32_t RemoteServer::ServerId() { return int32_t(catcur_get_int(row_, SYSSERVER_SRVID)); }
const char *RemoteServer::ServerName() { return text_of(row_, SYSSERVER_SRVNAME); }
const char *RemoteServer::ServerClass() { return text_of(row_, SYSSERVER_SRVCLASS); }
const char *RemoteServer::ServerInfo() { return text_of(row_, SYSSERVER_SRVINFO); }
int RemoteServer::IsReadOnly() {
    const char *t = text_of(row_, SYSSERVER_SRVREADONLY);
    // Only the exact text "Y" counts as read-only; NULL or a lower-case "y" gives 0.
    return t && strcmp(t, "Y") == 0 ? 1 : 0;
}

// Turns the name into an id through ISYSCAPABILITYNAME, then leaves the search for this server's
// row to CapabilityById. A result of 0 can mean an unknown name, or a known one for which the
// server has no row.
int RemoteServer::CapabilityByName(const char *name, ICapabilities **out) {
    *out = nullptr;
    if (!name) return 0;
    a_catalog_cursor *c = fetch_row(db_, CATID_ISYSCAPABILITYNAME,
                                    [&](a_catalog_cursor *k) { catcur_set_key_string(k, SYSCAPNAME_CAPNAME, name); });
    if (!c) return 0;
    const int32_t id = int32_t(catcur_get_int(c, SYSCAPNAME_CAPID));
    catcur_free(c);
    return CapabilityById(id, out);
}

int RemoteServer::CapabilityById(int32_t id, ICapabilities **out) {
    *out = nullptr;
    // Zero is the id a capability holds before one is set, so it is refused without a search.
    if (id == 0) return 0;
    const int32_t srv = ServerId();
    a_catalog_cursor *c = fetch_row(db_, CATID_ISYSCAPABILITY, [&](a_catalog_cursor *k) {
        catcur_set_key(k, SYSCAP_SRVID, uint32_t(srv));
        catcur_set_key(k, SYSCAP_CAPID, uint32_t(id));
    });
    if (!c) return 0;
    *out = new Capabilities(db_, c);
    catcur_free(c);
    return 1;
}

// The new object has id 0 and is not known, so Save does nothing until SetCapabilityId has
// accepted an id.
int RemoteServer::NewCapability(ICapabilities **out) {
    *out = new Capabilities(db_, ServerId());
    return 1;
}

// ---- ExternLogin ----

ExternLogin::~ExternLogin() { catcur_free(row_); }

int ExternLogin::QueryInterface(const void *id, void **out) { return query(this, id, kIExternLoginId, out); }

int32_t ExternLogin::Release() { return release(this, &refs_); }

int32_t ExternLogin::UserId() {
    // A NULL user id is answered as 0, which a caller cannot tell from a stored 0.
    return catcur_is_null(row_, SYSEXTLOGIN_USER_ID) ? 0 : int32_t(catcur_get_int(row_, SYSEXTLOGIN_USER_ID));
}
int32_t ExternLogin::ServerId() { return int32_t(catcur_get_int(row_, SYSEXTLOGIN_SRVID)); }
const char *ExternLogin::RemoteLogin() { return text_of(row_, SYSEXTLOGIN_REMOTE_LOGIN); }

const uint8_t *ExternLogin::RemotePassword(uint16_t *length) {
    uint32_t n = 0;
    const uint8_t *b = catcur_is_null(row_, SYSEXTLOGIN_REMOTE_PASSWORD)
                           ? nullptr
                           : catcur_get_bytes(row_, SYSEXTLOGIN_REMOTE_PASSWORD, &n);
    // The count is narrowed to 16 bits. The longest value remote_password_seal makes, for a
    // 255-byte password, is 1 + 16 + 272 + 16 = 305 bytes.
    if (length) *length = b ? uint16_t(n) : 0;
    return b;
}

// out is empty whenever this returns false, whether no password is stored, no key is set or the
// bytes do not open.
bool ExternLogin::OpenPassword(std::string *out) {
    uint16_t n = 0;
    const uint8_t *b = RemotePassword(&n);
    if (!b) {
        out->clear();
        return false;
    }
    return remote_password_open(db_, b, n, out);
}

// ---- lookups and writers ----

int cat_find_server_by_name(Database *db, const char *name, IServer **out) {
    *out = nullptr;
    if (!name) return 0;
    a_catalog_cursor *c = fetch_row(db, CATID_ISYSSERVER,
                                    [&](a_catalog_cursor *k) { catcur_set_key_string(k, SYSSERVER_SRVNAME, name); });
    if (!c) return 0;
    *out = new RemoteServer(db, c);
    return 1;
}

int cat_find_server_by_id(Database *db, int32_t server_id, IServer **out) {
    *out = nullptr;
    a_catalog_cursor *c = fetch_row(
        db, CATID_ISYSSERVER, [&](a_catalog_cursor *k) { catcur_set_key(k, SYSSERVER_SRVID, uint32_t(server_id)); });
    if (!c) return 0;
    *out = new RemoteServer(db, c);
    return 1;
}

int cat_find_extern_login(Database *db, int32_t user_id, int32_t server_id, IExternLogin **out) {
    *out = nullptr;
    a_catalog_cursor *c = fetch_row(db, CATID_ISYSEXTERNLOGIN, [&](a_catalog_cursor *k) {
        catcur_set_key(k, SYSEXTLOGIN_USER_ID, uint32_t(user_id));
        catcur_set_key(k, SYSEXTLOGIN_SRVID, uint32_t(server_id));
    });
    if (!c) return 0;
    *out = new ExternLogin(db, c);
    return 1;
}

int cat_store_server(Database *db, int32_t server_id, const char *name, const char *server_class,
                     const char *info, bool read_only) {
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSSERVER);
    if (!c) return 0;
    catcur_set_column_data(c, SYSSERVER_SRVID, uint32_t(server_id));
    catcur_set_column_string(c, SYSSERVER_SRVNAME, name);
    // A missing class is stored as empty text but missing info as NULL, so the two read back
    // differently.
    catcur_set_column_string(c, SYSSERVER_SRVCLASS, server_class ? server_class : "");
    if (info)
        catcur_set_column_string(c, SYSSERVER_SRVINFO, info);
    else
        catcur_set_column_null(c, SYSSERVER_SRVINFO);
    catcur_set_column_string(c, SYSSERVER_SRVREADONLY, read_only ? "Y" : "N");
    const int ok = catcur_insert_row(c, 1, 0);
    catcur_free(c);
    return ok;
}

int cat_store_extern_login(Database *db, int32_t user_id, int32_t server_id, const char *remote_login,
                           const char *password) {
    std::vector<uint8_t> sealed;
    // Sealing comes first, so a refusal returns before there is a cursor to free. An empty
    // password is still sealed, giving 49 bytes, while a null one is stored as NULL.
    if (password && !remote_password_seal(db, reinterpret_cast<const uint8_t *>(password), strlen(password), &sealed))
        return 0;
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSEXTERNLOGIN);
    if (!c) return 0;
    catcur_set_column_data(c, SYSEXTLOGIN_USER_ID, uint32_t(user_id));
    catcur_set_column_data(c, SYSEXTLOGIN_SRVID, uint32_t(server_id));
    if (remote_login)
        catcur_set_column_string(c, SYSEXTLOGIN_REMOTE_LOGIN, remote_login);
    else
        catcur_set_column_null(c, SYSEXTLOGIN_REMOTE_LOGIN);
    // Only a failure to set the sealed bytes clears ok before the insert; the row is then skipped
    // rather than stored without its password.
    int ok = 1;
    if (password)
        ok = catcur_set_column_bytes(c, SYSEXTLOGIN_REMOTE_PASSWORD, sealed.data(), uint32_t(sealed.size()));
    else
        catcur_set_column_null(c, SYSEXTLOGIN_REMOTE_PASSWORD);
    ok = ok && catcur_insert_row(c, 1, 0);
    catcur_free(c);
    return ok;
}
