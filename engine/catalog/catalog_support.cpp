/*
 * Answers catalog questions for one database: dbspaces, tables, procedures, servers, logins, users
 * and user types, from system-table scans, delegated lookups or caller-supplied hooks. One support
 * object hangs off each database; it is made on first request, published atomically and deleted at
 * stop. Dbspace cursors it finds are kept on a lock-guarded list and handed out with a reference
 * that the caller must release. Name lookups for dbspaces and servers first convert the name to
 * the database charset. Separate functions at the end add up file pages and check page checksums
 * and allocation, raising an error at the first file that fails.
 */
#include "engine/catalog/catalog_support.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_user_types.h"
#include "engine/catalog/catalog_users.h"
#include "engine/catalog/row_services.h"
#include "engine/parser/parser.h"
#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/stored_parse.h"
#include "engine/request/statement_front.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/converters.h"
#include "utils/streams/ut_stream.h"
#include "engine/catalog/remote_password.h"
#include "engine/catalog/remote_server.h"
#include "engine/catalog/sysfile_cursor.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/store/alloc_check.h"
#include "engine/store/database_file.h"
#include "engine/txn/worker_context.h"
#include "utils/messages/msg_output.h"
#include "utils/unix/os_file.h"

namespace {
constexpr uint32_t kSharedSchemaLock = 0x20000;
constexpr uint8_t kPerServerFileNames = 0x80;  // bit 7 of the database's flag byte
constexpr uint32_t kMsgBadPage = 13887, kMsgBadChecksums = 13885, kMsgBadAllocation = 15398;
constexpr uint32_t kMaxReportedPages = 10;

// A null on either side is a mismatch, even null against null, so a nameless row or cursor can't
// answer a lookup made without a name.
bool same_name(Database *db, const char *a, const char *b) {
    if (!a || !b) return false;
    return db_compare_names(a, b, db) == 0;
}
}  // namespace

// Returns false for a null name or a failed conversion, with out left empty. With no converter in
// force, or with a valid identity converter, the bytes are copied as they are and the answer is
// true.
bool cat_name_to_database_charset(const char *name, std::string *out) {
    out->clear();
    if (!name) return false;
    const size_t length = strlen(name);
    Connection *c = conn_current();
    // The converter is reached only when the connection exists, has conversion switched on and
    // carries a charset. If any of these is missing, holder is null and the plain copy below is
    // taken.
    CSConverter *holder = c && c->converts_charsets && c->charset ? c->charset->converters.holder(0) : nullptr;
    CharsetConverterBase *conv = holder ? holder->converter() : nullptr;
    if (!conv || (conv->IsIdentity() && conv->valid)) {
        out->assign(name, length);
        return true;
    }
    // Reached only with a converter that isn't a valid identity, so an invalid one of either sort
    // ends here before ConvertBuffer can use it.
    if (!conv->valid) return false;
    // A character takes at most four bytes in any database character set.
    std::vector<uint8_t> converted(4 * length + 4);
    // ConvertBuffer reports the bytes written in got, and only those are copied out. A 3-byte name
    // gets a 16-byte buffer; the extra 4 keep the buffer non-empty even for an empty name.
    size_t got = 0;
    const int r = holder->ConvertBuffer(converted.data(), converted.size(), &got,
                                        reinterpret_cast<const uint8_t *>(name), length);
    if (r != 0) return false;
    out->assign(reinterpret_cast<const char *>(converted.data()), got);
    return true;
}

ORVACatalogSupport::ORVACatalogSupport(Database *db) : db_(db) {}

// No other worker may still be using the object. The list gives up its own references here; a
// dbspace cursor that a caller still holds keeps that caller's reference.
ORVACatalogSupport::~ORVACatalogSupport() {
    ReleaseDbspaces();
    delete user_types_.exchange(nullptr);
    delete users_.exchange(nullptr);
}

// Made on first use without a lock. Two workers may both build one, but the exchange lets a single
// pointer in; the loser deletes its copy and returns the winner's, which the failed exchange has
// stored in t. The object stays owned by this class, so callers must not delete it.
a_catalog_user_types *ORVACatalogSupport::UserTypes() {
    a_catalog_user_types *t = user_types_.load(std::memory_order_acquire);
    if (t != nullptr) return t;
    auto *made = new a_catalog_user_types(db_);
    if (user_types_.compare_exchange_strong(t, made, std::memory_order_acq_rel)) return made;
    delete made;
    return t;
}

// Follows the same publish-or-discard steps as UserTypes, and the result is likewise owned here.
a_catalog_users *ORVACatalogSupport::Users() {
    a_catalog_users *u = users_.load(std::memory_order_acquire);
    if (u != nullptr) return u;
    auto *made = new a_catalog_users(db_);
    if (users_.compare_exchange_strong(u, made, std::memory_order_acq_rel)) return made;
    delete made;
    return u;
}

// The caller must hold lock_, since the list is walked and a reference is taken on the match. When
// file_id is given it alone picks the entry and name is ignored.
SysfileCursor *ORVACatalogSupport::FindListed(const char *name, const uint16_t *file_id, const char *second) {
    const bool per_server = (db_->Flags() & kPerServerFileNames) != 0;
    for (SysfileCursor *f = dbspaces_; f; f = f->next) {
        const bool match = file_id ? f->FileId() == *file_id : same_name(db_, f->DbspaceName(), name);
        if (!match) continue;
        // With the per-server flag set, an id or name match isn't enough: the entry's short text
        // must equal second exactly, byte for byte. A null on either side rejects the entry and
        // the walk goes on.
        if (per_server) {
            const char *text = f->ExtensionShortText();
            if (!second || !text || strcmp(text, second) != 0) continue;
        }
        // The reference is taken while the lock is still held. Otherwise ReleaseDbspaces could
        // drop the list's reference, perhaps the last, before the caller had its own.
        f->AddRef();
        return f;
    }
    return nullptr;
}

// Takes over the cursor made by the caller. It is built before the lock is taken, so constructing
// it doesn't hold up other workers. Returns 0 if the cursor found no row, otherwise 1 with a
// referenced object in out.
int ORVACatalogSupport::Answer(SysfileCursor *made, const char *name, const uint16_t *file_id, const char *second,
                               IFile **out) {
    if (!made->found()) {
        made->DeleteThis();
        return 0;
    }
    // The search is repeated under the same lock hold that does the insertion. Unlocking between
    // the two would let two workers list the same dbspace twice.
    tsk_lock(&lock_);
    // Another worker may have listed the same dbspace meanwhile.
    if (SysfileCursor *f = FindListed(name, file_id, second)) {
        tsk_unlock(&lock_);
        // The listed cursor wins and already carries a reference for the caller from FindListed;
        // the new one was never listed, so its single reference is dropped.
        made->Release();
        *out = f;
        return 1;
    }
    // A newly listed cursor ends up with two references: the one it was created with passes to the
    // caller through out, and this one belongs to the list until ReleaseDbspaces.
    made->AddRef();  // the list's
    made->next = dbspaces_;
    dbspaces_ = made;
    tsk_unlock(&lock_);
    *out = made;
    return 1;
}

// Looks in the list first and builds a cursor only on a miss. A name that can't be converted
// counts as not found, with out null and no error raised here.
int ORVACatalogSupport::FindDbspaceByName(const char *given, const char *second, IFile **out) {
    *out = nullptr;
    std::string converted;
    if (!cat_name_to_database_charset(given, &converted)) return 0;
    // Points into converted, which therefore has to outlive both the list search and the Answer
    // call.
    const char *name = converted.c_str();
    tsk_lock(&lock_);
    SysfileCursor *f = FindListed(name, nullptr, second);
    tsk_unlock(&lock_);
    if (f) {
        *out = f;
        return 1;
    }
    return Answer(new SysfileCursor(db_, name), name, nullptr, second, out);
}

int ORVACatalogSupport::FindDbspaceById(uint16_t file_id, const char *second, IFile **out) {
    *out = nullptr;
    tsk_lock(&lock_);
    SysfileCursor *f = FindListed(nullptr, &file_id, second);
    tsk_unlock(&lock_);
    if (f) {
        *out = f;
        return 1;
    }
    return Answer(new SysfileCursor(db_, file_id), nullptr, &file_id, second, out);
}

// Detaches the whole list under the lock and releases the cursors after it, so Release never runs
// with lock_ held. Lookups that come in meanwhile see an empty list and start a new one.
void ORVACatalogSupport::ReleaseDbspaces() {
    tsk_lock(&lock_);
    SysfileCursor *f = dbspaces_;
    dbspaces_ = nullptr;
    tsk_unlock(&lock_);
    while (f) {
        // The link is read before Release, which may destroy the cursor.
        SysfileCursor *next = f->next;
        f->next = nullptr;
        f->Release();
        f = next;
    }
}

// The count is exact only while the lock is held; another worker may change the list before the
// caller uses the number.
uint32_t ORVACatalogSupport::ListedDbspaces() {
    tsk_lock(&lock_);
    uint32_t n = 0;
    for (SysfileCursor *f = dbspaces_; f; f = f->next) n++;
    tsk_unlock(&lock_);
    return n;
}

// Hands the lookup to the resolve_table hook and turns a miss into a raised error. On success the
// table in out carries the hook's reference, which passes to the caller.
int ORVACatalogSupport::FindTableByName(const char *owner, const char *name, TableDef **out, bool ensure_loaded,
                                        bool no_view) {
    (void)ensure_loaded;  // tables of server type 2 load fully with the loader
    *out = nullptr;
    int status = CAT_ST_NOT_FOUND;
    TableDef *t = hooks_.resolve_table ? hooks_.resolve_table(owner, name, &status) : nullptr;
    // A view in this state is refused only when the caller asks for no_view. Its name goes into
    // the error before Release, because the table may be gone afterwards.
    if (t && no_view && t->table_type == TABLE_TYPE_VIEW && t->object_status == 3) {
        err_raise1(CATSUP_ST_VIEW_BEING_DEFINED, t->NameText());
        t->Release();
        return 0;
    }
    if (t) {
        *out = t;
        return 1;
    }
    // An error the hook has already raised is kept. Otherwise status picks the message: no table
    // together with CAT_ST_OK is reported as a missing owner, and any other status is raised with
    // the table name. With no hook set, the initial "not found" status is used.
    if (!err_pending()) {
        if (status == CAT_ST_OK)
            err_raise1(CATSUP_ST_NO_OWNER, owner ? owner : "");
        else
            err_raise1(status, name ? name : "");
    }
    return 0;
}

// ---- procedures ----

a_stored_procedure::~a_stored_procedure() {
    if (heap_) heap_destroy(&heap_);
}

// The count that fetch_sub returned, less one, decides the deletion, so exactly one caller sees 0.
// Only heap-allocated objects may go through here; the ones that lookups below keep as local
// variables end with their scope.
int32_t a_stored_procedure::Release() {
    const int32_t n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
}

// The definition must not be null, as its length is measured here. The heap is created on the
// first call, reused by later ones and destroyed with the object. On failure root keeps its
// earlier value and the code goes to status if the caller passed one.
bool a_stored_procedure::Parse(const char *definition, int *status) {
    if (!heap_) heap_create(&heap_, HEAP_KIND_PLAIN);
    // A kept definition reads with the fixed options of stored definitions.
    pa_ParseStatus st;
    pa_Statement *parsed = ps_parse_stored_definition(reinterpret_cast<const void *>(heap_), conn_current(), definition,
                                                      strlen(definition), 0, &st, PS_PARSE_NO_RAISE);
    if (status) *status = st.code;
    if (st.code != PA_STATUS_SUCCESS || !parsed) return false;
    root = parsed;
    return true;
}

// Scans the procedure table for the first row that matches by name and, if given, by owner. out
// and definition are written only on a match; a null definition column gives an empty string.
// Nothing is parsed here, so callers that need just the ids avoid that cost.
bool ORVACatalogSupport::FindProcedureRow(const char *name, a_stored_procedure *out, std::string *definition) {
    if (!name || !*name) return false;
    // An owner given first must be the procedure's creator.
    std::string owner, bare = name;
    bool has_owner = false;
    int32_t owner_id = 0;
    // The split is at the first dot: "a.b" gives owner "a" and procedure "b", while "a.b.c" gives
    // owner "a" and procedure "b.c". An unknown owner ends the search before a cursor is opened.
    if (const char *dot = strchr(name, '.')) {
        owner.assign(name, size_t(dot - name));
        bare = dot + 1;
        has_owner = true;
        if (!FindUserByName(owner.c_str(), &owner_id)) return false;
    }
    a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSPROCEDURE);
    if (!c) return false;
    bool found = false;
    while (!found && catcur_fetch_next(c)) {
        if (catcur_is_null(c, SYSPROC_PROC_NAME)) continue;
        if (!same_name(db_, catcur_get_cstring(c, SYSPROC_PROC_NAME), bare.c_str())) continue;
        const int32_t creator = int32_t(catcur_get_int(c, SYSPROC_CREATOR));
        // Names may repeat under different creators, so a wrong owner skips the row rather than
        // ending the scan. Without an owner the first row with the name wins.
        if (has_owner && creator != owner_id) continue;
        found = true;
        out->proc_id = catcur_get_int(c, SYSPROC_PROC_ID);
        out->creator = creator;
        out->object_id = uint64_t(catcur_get_int64(c, SYSPROC_OBJECT_ID));
        out->name = catcur_get_cstring(c, SYSPROC_PROC_NAME);
        if (definition) *definition = catcur_is_null(c, SYSPROC_PROC_DEFN) ? "" : catcur_get_cstring(c, SYSPROC_PROC_DEFN);
    }
    catcur_free(c);
    return found;
}

bool ORVACatalogSupport::FindProcedureIdentity(const char *name, uint32_t *proc_id, int32_t *creator) {
    a_stored_procedure row;
    if (!FindProcedureRow(name, &row, nullptr)) return false;
    *proc_id = row.proc_id;
    *creator = row.creator;
    return true;
}

// Fills ref with the procedure's ids and its result columns, and raises an error if the procedure
// or its columns can't be found. The column list is cleared first, so nothing from an earlier call
// survives a failure.
int ORVACatalogSupport::GetProcedureResultColumns(a_procedure_reference *ref) {
    ref->columns.clear();
    a_stored_procedure row;
    if (!FindProcedureRow(ref->name.c_str(), &row, nullptr)) {
        if (!err_pending()) err_raise1(CATSUP_ST_NO_PROCEDURE, ref->name.c_str());
        return 0;
    }
    ref->resolved = true;
    ref->proc_id = row.proc_id;
    ref->creator = row.creator;
    // Columns listed in the reference itself take the place of the catalog's, and the parameter
    // table isn't read at all.
    if (!ref->listed.empty()) {
        ref->columns = ref->listed;
    } else if (a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSPROCPARM)) {
        // The result-set columns in parameter order (the rows may come in
        // any order).
        std::vector<std::pair<uint32_t, a_procedure_result_column>> found;
        // Narrows the scan to this procedure's parameters; the loop then drops those that aren't
        // result columns.
        catcur_set_key(c, SYSPROCPARM_PROC_ID, row.proc_id);
        while (catcur_fetch_next(c)) {
            if (catcur_get_int(c, SYSPROCPARM_PARM_TYPE) != PROCPARM_KIND_RESULT_COLUMN) continue;
            a_procedure_result_column col;
            col.name = catcur_is_null(c, SYSPROCPARM_PARM_NAME) ? "" : catcur_get_cstring(c, SYSPROCPARM_PARM_NAME);
            col.domain = cat_domain_of_catalog_id(int(catcur_get_int(c, SYSPROCPARM_DOMAIN_ID)));
            col.width = catcur_get_int_or(c, SYSPROCPARM_WIDTH, 0);
            col.scale = catcur_get_int_or(c, SYSPROCPARM_SCALE, 0);
            found.push_back({catcur_get_int(c, SYSPROCPARM_PARM_ID), col});
        }
        catcur_free(c);
        // Each column was stored with its parameter id, so rows met as 3, 1, 2 come out as 1, 2,
        // 3. Equal ids keep the order of the scan.
        std::stable_sort(found.begin(), found.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &f : found) ref->columns.push_back(std::move(f.second));
    }
    if (ref->columns.empty()) {
        err_raise1(CATSUP_ST_NO_RESULT_COLUMNS, ref->name.c_str());
        return 0;
    }
    return 1;
}

// Answers 1 exactly when a table was opened. The status code stays local, so a caller learns of a
// failure from the 0 and the null in out.
int ORVACatalogSupport::OpenTableById(uint32_t table_id, TableDef **out, bool ensure_loaded) {
    int status = 0;
    *out = cat_open_table(db_, &status, table_id, kSharedSchemaLock, ensure_loaded, false);
    return *out ? 1 : 0;
}

int ORVACatalogSupport::FindServerByName(const char *name, IServer **out) {
    *out = nullptr;
    std::string converted;
    if (!cat_name_to_database_charset(name, &converted)) return 0;
    return cat_find_server_by_name(db_, converted.c_str(), out);
}
int ORVACatalogSupport::FindServerById(int32_t id, IServer **out) { return cat_find_server_by_id(db_, id, out); }

// Resolves both names to ids and leaves the search to FindExternLogin. If either name is unknown
// the answer is 0 and out stays null.
int ORVACatalogSupport::FindExternLoginByName(const char *user, const char *server, IExternLogin **out) {
    *out = nullptr;
    int32_t user_id = 0;
    if (!FindUserByName(user, &user_id)) return 0;
    IServer *s = nullptr;
    if (!FindServerByName(server, &s)) return 0;
    // The server is needed only for its id, which is copied before the reference is given back,
    // since Release may destroy the object.
    const int32_t server_id = s->ServerId();
    s->Release();
    return FindExternLogin(user_id, server_id, out);
}

int ORVACatalogSupport::FindExternLogin(int32_t user_id, int32_t server_id, IExternLogin **out) {
    return cat_find_extern_login(db_, user_id, server_id, out);
}

// Each output pointer may be null if the caller doesn't want that value, and none is written
// unless a row matches. The first matching row ends the scan.
int ORVACatalogSupport::FindUserTypeByName(const char *name, uint32_t *domain, uint32_t *width, uint32_t *scale,
                                           uint8_t *nulls, uint32_t *type_id) {
    if (!name) return 0;
    a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSUSERTYPE);
    if (!c) return 0;
    bool found = false;
    while (!found && catcur_fetch_next(c)) {
        if (catcur_is_null(c, SYSUSERTYPE_TYPE_NAME)) continue;
        if (!same_name(db_, catcur_get_cstring(c, SYSUSERTYPE_TYPE_NAME), name)) continue;
        found = true;
        if (domain) *domain = uint32_t(cat_domain_of_catalog_id(int(catcur_get_int(c, SYSUSERTYPE_DOMAIN_ID))));
        if (width) *width = catcur_get_int_or(c, SYSUSERTYPE_WIDTH, 0);
        if (scale) *scale = catcur_get_int_or(c, SYSUSERTYPE_SCALE, 0);
        if (nulls) {
            uint32_t length = 0;
            // Only the first byte of the column is used; a null or empty value gives 0.
            const uint8_t *b = catcur_is_null(c, SYSUSERTYPE_NULLS) ? nullptr : catcur_get_bytes(c, SYSUSERTYPE_NULLS, &length);
            *nulls = b && length ? b[0] : 0;
        }
        if (type_id) *type_id = catcur_get_int(c, SYSUSERTYPE_TYPE_ID);
    }
    catcur_free(c);
    return found ? 1 : 0;
}

// A find_user_by_name hook replaces the catalog scan entirely: its miss is final and isn't retried
// against the table. Owner prefixes of procedures and extern logins are resolved through here, so
// the hook governs them too.
int ORVACatalogSupport::FindUserByName(const char *name, int32_t *user_id) {
    if (!name) return 0;
    if (hooks_.find_user_by_name) return hooks_.find_user_by_name(name, user_id) ? 1 : 0;
    a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSUSER);
    if (!c) return 0;
    bool found = false;
    while (!found && catcur_fetch_next(c)) {
        if (catcur_is_null(c, SYSUSER_USER_NAME)) continue;
        if (!same_name(db_, catcur_get_cstring(c, SYSUSER_USER_NAME), name)) continue;
        found = true;
        if (user_id) *user_id = int32_t(catcur_get_int(c, SYSUSER_USER_ID));
    }
    catcur_free(c);
    return found ? 1 : 0;
}

int ORVACatalogSupport::FindUserById(int32_t user_id, std::string *name) {
    a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSUSER);
    if (!c) return 0;
    // The key is unsigned while ids are signed, so -1 is passed as 4294967295. The loop casts each
    // row's id back to signed and compares it again before accepting the row.
    catcur_set_key(c, SYSUSER_USER_ID, uint32_t(user_id));
    bool found = false;
    while (!found && catcur_fetch_next(c)) {
        if (int32_t(catcur_get_int(c, SYSUSER_USER_ID)) != user_id) continue;
        found = true;
        if (name) *name = catcur_is_null(c, SYSUSER_USER_NAME) ? "" : catcur_get_cstring(c, SYSUSER_USER_NAME);
    }
    catcur_free(c);
    return found ? 1 : 0;
}

// Steps through the tables in id order. Pass null to start, then the table from the previous call,
// whose reference is released here, so the caller must not use it again. The id is the only
// position kept between calls: each call opens its own cursor.
int ORVACatalogSupport::NextTable(TableDef **table, bool ensure_loaded) {
    uint32_t after = 0;
    bool have = false;
    if (*table) {
        // The id must be read before the release below. The separate have flag marks a first call,
        // so a table with id 0 isn't skipped as it would be if 0 in after meant "start".
        after = (*table)->table_id;
        have = true;
        (*table)->Release();
        *table = nullptr;
    }
    a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSTAB);
    if (!c) return 1;
    catcur_use_index_on1(c, SYSTAB_TABLE_ID, 1);
    if (have) {
        a_catcur_range r;
        r.column = SYSTAB_TABLE_ID;
        val_init(r.low);
        val_init(r.high);
        val_set_data(r.low, after, 0, 6 /* unsigned int */, false);
        val_set_data(r.high, 0xFFFFFFFFu, 0, 6, false);
        // The range excludes the previous id and runs up to and including the largest 32-bit
        // value: after table 5 it covers 6 to 4294967295.
        r.low_mask = VAL_GREATER;
        r.high_mask = VAL_EQUAL | VAL_LESS;
        catcur_set_range(c, r);
    }
    // The smallest id above the one passed (the walk does not rely on the
    // scan's order: it keeps the least it meets).
    bool found = false;
    uint32_t next = 0;
    while (catcur_fetch_next(c)) {
        const uint32_t id = catcur_get_int(c, SYSTAB_TABLE_ID);
        // Checked again on each row, so the result doesn't depend on the range being applied
        // exactly. With after at 5 and rows 9, 3, 7, the 3 is skipped, 9 is kept and then 7
        // replaces it.
        if (have && id <= after) continue;
        if (!found || id < next) next = id;
        found = true;
    }
    // The scan is closed before the table is opened, so no cursor on the table catalog is held
    // while it loads.
    catcur_free(c);
    if (!found) return 1;
    OpenTableById(next, table, ensure_loaded);
    return 1;
}

// Runs once per call record: a nonzero checked ends later calls at once. It is set to 1 before any
// test, so every exit leaves the record marked, and becomes 2 or 3 only when the declarations
// pass, 3 if the shape has direct_result.
int ORVACatalogSupport::CheckProcedureParameters(a_procedure_call_record *call, const char *name) {
    if (call->checked != 0) return 1;
    call->checked = 1;
    if (err_pending()) return 1;
    a_procedure_shape shape;
    void *handle = nullptr;
    // A missing hook takes the same path as a failed lookup; with no error pending that gives 0.
    if (!hooks_.resolve_procedure || !hooks_.resolve_procedure(name, &shape, &handle)) {
        if (err_pending() && err_current_index() != CAT_ST_NOT_FOUND) {
            // Any failure but "not found" is the call's own to report later.
            err_clear();
            return 1;
        }
        return 0;
    }
    int answer = 1;
    if (hooks_.may_execute && !hooks_.may_execute(handle)) {
        answer = 0;
    } else if (shape.count > 0 && shape.declarations[0].kind == 4) {
        // Starts at 1 because declaration 0 was tested in the condition above. The first
        // declaration that isn't kind 1 with mode 0 raises the error and ends the loop, so at most
        // one is reported.
        for (uint32_t i = 1; i < shape.count && answer; i++) {
            const a_procedure_declaration &d = shape.declarations[i];
            if (d.kind == 1 && d.mode == 0) continue;
            err_raise3(CATSUP_ST_OUT_PARAMETER, name, d.name ? d.name : "", d.mode == 1 ? "OUT" : "INOUT");
            answer = 0;
        }
        if (answer) call->checked = shape.direct_result ? 3 : 2;
    } else {
        err_raise1(CATSUP_ST_NO_RESULT, name);
        answer = 0;
    }
    // Shared by the outcomes after a successful resolve, including a refusal by may_execute, so
    // the handle is given back exactly once.
    if (hooks_.release_procedure) hooks_.release_procedure(handle);
    return answer;
}

// Finds the row and parses its definition; both must succeed for the object to reach the caller,
// who then owns its reference.
int ORVACatalogSupport::FindProcedureByName(const char *name, a_stored_procedure **out) {
    *out = nullptr;
    auto *p = new a_stored_procedure;
    std::string definition;
    if (!FindProcedureRow(name, p, &definition) || !p->Parse(definition.c_str(), nullptr)) {
        // Drops the only reference, which deletes the object along with any heap Parse had
        // created.
        p->Release();
        return 0;
    }
    *out = p;
    return 1;
}

CharsetContext *ORVACatalogSupport::GetCharsetContext() { return &cs_context(); }

uint32_t ORVACatalogSupport::ServerCharset() {
    Server *s = srv_current();
    return s ? s->charset : 0;
}

// Compares by device and inode rather than by path text, so a symbolic link, a hard link or
// another spelling of the path still matches the same open file. A null path or one that stat
// can't reach counts as not open.
int ORVACatalogSupport::IsFileOpen(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    return osf_listed_at(uint64_t(st.st_dev), uint64_t(st.st_ino)) ? 1 : 0;
}

// ---- the database's object ----

ORVACatalogSupport *cat_catalog_services(Database *db) {
    // The acquire load pairs with the releasing exchange below, so a worker that sees the pointer
    // also sees a fully constructed object. If two workers race, the loser deletes its own and
    // returns the one stored in expected.
    void *p = __atomic_load_n(&db->catalog.services, __ATOMIC_ACQUIRE);
    if (p) return static_cast<ORVACatalogSupport *>(p);
    auto *made = new ORVACatalogSupport(db);
    void *expected = nullptr;
    if (__atomic_compare_exchange_n(&db->catalog.services, &expected, static_cast<void *>(made), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return made;
    delete made;
    return static_cast<ORVACatalogSupport *>(expected);
}

void cat_release_catalog_services(Database *db) {
    // Swapping in null means that two callers can't delete the same object. Pointers handed out
    // earlier are dead after this, and a later cat_catalog_services call would build a new object.
    void *p = __atomic_exchange_n(&db->catalog.services, nullptr, __ATOMIC_ACQ_REL);
    delete static_cast<ORVACatalogSupport *>(p);
}

// Sets the password key before the support object is created; cat_services_stop undoes the two
// steps in reverse order.
void cat_services_start(Database *db, const uint8_t *key, size_t key_length) {
    remote_password_set_database_key(db, key, key_length);
    cat_catalog_services(db);
}

void cat_services_stop(Database *db) {
    cat_release_catalog_services(db);
    remote_password_set_database_key(db, nullptr, 0);
}

// ---- whole-file figures and checks ----

uint64_t db_total_file_pages(Database *db) {
    // Summed in 64 bits, since up to 15 files add to it. Slots that are empty or not open count as
    // nothing.
    uint64_t total = 0;
    for (uint32_t n = 0; n < 16; n++) {
        if (n == 13) continue;
        IDatabaseFile *f = db->files[n];
        if (f && f->is_open()) total += f->page_count();
    }
    return total;
}

// Reads the pages of each open file in turn and prints a message for each bad one. Files after the
// first damaged one aren't read.
int db_check_page_checksums(Database *db) {
    // One buffer serves every file. It starts at the database's page size, or 4096 if that is 0,
    // and grows when a file has larger pages.
    std::vector<uint8_t> buffer(db->page_size ? db->page_size : 4096);
    uint32_t failures = 0;
    const char *failed_file = nullptr;
    bool stop = false;
    for (uint32_t n = 0; n < 15 && !stop; n++) {
        if (n == 13) continue;  // the transaction log keeps no database pages
        IDatabaseFile *f = db->files[n];
        if (!f || !f->is_open() || f->page_count() == 0) continue;
        if (f->page_size() > buffer.size()) buffer.resize(f->page_size());
        uint32_t in_file = 0;
        for (uint32_t page = 0; page < f->page_count(); page++) {
            // Cancellation is polled at pages 0, 64, 128 and so on, which keeps the cost low while
            // a long scan can still be interrupted.
            if (page % 64 == 0 && wrk_check_cancel(0)) {
                req_set_status(CATSUP_ST_INTERRUPTED);
                stop = true;
                break;
            }
            if (f->ReadPageVerifyChecksum(page, buffer.data())) continue;
            failures++;
            in_file++;
            failed_file = f->name();
            char number[16];
            snprintf(number, sizeof number, "%u", page);
            char text[512];
            msg_format_server(text, sizeof text, kMsgBadPage, "Page %1!s! of database file \"%2!s!\" is invalid",
                              number, f->name() ? f->name() : "");
            msg_print(text);
            // Ends the page loop at the tenth bad page, so a badly damaged file can't flood the
            // output.
            if (failures >= kMaxReportedPages) {
                stop = true;
                break;
            }
        }
        // Stopping after the first file with bad pages also means that failed_file names the file
        // to which all the printed pages belong.
        if (in_file) stop = true;
    }
    if (failures == 0) return 1;
    char text[512];
    msg_format_server(text, sizeof text, kMsgBadChecksums, "Database file \"%1!s!\" has pages that fail their checksum",
                      failed_file ? failed_file : "");
    err_raise1(CATSUP_ST_VALIDATION, text);
    return 0;
}

// Checks the open files in slot order and stops at the first that fails, raising one error that
// names it. Returns 1 if none fails; empty and closed slots are passed over.
int db_check_file_allocation(Database *db, int argument) {
    for (uint32_t n = 0; n < 16; n++) {
        if (n == 13 || n == 15) continue;  // the transaction log and the temporary file
        IDatabaseFile *f = db->files[n];
        if (!f || !f->is_open()) continue;
        an_alloc_check_fault fault;
        if (dbfile_check_allocation(f, db->database_number, argument, &fault)) continue;
        char text[512];
        msg_format_server(text, sizeof text, kMsgBadAllocation,
                          "Database file \"%1!s!\" has a page allocation that does not check out", f->name() ? f->name() : "");
        err_raise1(CATSUP_ST_VALIDATION, text);
        return 0;
    }
    return 1;
}
