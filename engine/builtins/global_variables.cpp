// The global variables' table, look-up and description.
#include "engine/builtins/global_variables.h"

#include <string.h>

#include "engine/builtins/global_variables_gen.h"
#include "engine/request/conn_services.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/builtins/builtin_value_io.h"
#include "engine/ddl/options.h"
#include "engine/expr/dfe_meta.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_error.h"
#include "engine/server/server_object.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/err_table.h"

namespace {

// Turns a variable's name into a row number and that number into a type or a value. The row number
// is the key shared by the generated table, the GV_ constants and the switch in value_of, so these
// must stay in step. value_of computes each value from the connection, its database or the server,
// with a fallback where one of them is absent. It is reached directly for constants and through
// the read_variable callbacks for variables read at run time, whose overload rows are placed in
// the order of kRuntime.
enum : uint32_t { DOMAIN_VARCHAR = 15, VARCHAR_LENGTH = 128 };

}  // namespace

// Scans linearly up to the entry with a null name, so the generated table must end with one. The
// text after the two signs is compared under the rules of the connection's database; with no
// connection a null database is passed.
int global_variable_find(const char *text) {
    if (text == nullptr || text[0] != '@' || text[1] != '@') return -1;
    const Connection *c = conn_current();
    const Database *db = c != nullptr ? c->database : nullptr;
    for (uint32_t i = 0; blt_global_variables[i].name != nullptr; i++)
        if (db_compare_names(text + 2, blt_global_variables[i].name, db) == 0) return int(i);
    return -1;
}

uint32_t global_variable_name(uint32_t index, char *buffer, size_t size) {
    if (index >= BLT_GLOBAL_VARIABLE_COUNT || buffer == nullptr || size == 0) return 0;
    const char *name = blt_global_variables[index].name;
    size_t n = 2 + strlen(name);
    // One byte is kept for the terminator. With size 5, "@@error" (7 bytes) is cut to 4 and comes
    // out as "@@er", and 4 is returned.
    if (n > size - 1) n = size - 1;
    for (size_t i = 0; i < n; i++) buffer[i] = i < 2 ? '@' : name[i - 2];
    buffer[n] = '\0';
    return uint32_t(n);
}

// Leaves *out untouched when the text names no variable.
int global_variable_describe(const char *text, a_variable_domain *out) {
    const int row = global_variable_find(text);
    if (row < 0) return 0;
    const uint32_t domain = blt_global_variables[row].domain;
    out->code = domain;
    out->size = domain == DOMAIN_VARCHAR ? uint32_t(VARCHAR_LENGTH) : 0u;
    out->scale = 0;
    return 1;
}

void blt_install_global_variables() { conn_set_global_variable_describer(global_variable_describe); }

// ---- values ----

namespace {

enum : uint32_t {
    GV_CLIENT_CSID = 1, GV_CLIENT_CSNAME = 2, GV_CONNECTIONS = 3, GV_DBTS = 5, GV_ERROR = 6, GV_FETCH_STATUS = 7,
    GV_IDENTITY = 8, GV_ISOLATION = 11, GV_LANGID = 12, GV_LANGUAGE = 13, GV_MAXCHARLEN = 14,
    GV_MAX_CONNECTIONS = 15, GV_NCHARSIZE = 16, GV_NESTLEVEL = 17, GV_PROCID = 21, GV_ROWCOUNT = 22,
    GV_SERVERNAME = 23, GV_SPID = 24, GV_SQLSTATUS = 25, GV_TEXTSIZE = 26, GV_TRANCHAINED = 32, GV_TRANCOUNT = 33,
    GV_TRANSTATE = 34, GV_VERSION = 35,
};
enum : int { DOM_SMALLINT = 3, DOM_INT = 5, DOM_UINT = 6, DOM_UBIGINT = 8, DOM_TIMESTAMP = 27 };

// The variables read when the statement runs, in the order of their rows.
const uint32_t kRuntime[] = {GV_DBTS,  GV_ERROR,   GV_FETCH_STATUS, GV_IDENTITY,   GV_ISOLATION,  GV_LANGID,
                             GV_LANGUAGE, GV_PROCID, GV_ROWCOUNT,   GV_SQLSTATUS, GV_TRANCHAINED, GV_TRANCOUNT};

// The position returned also selects the entry of kRows, so it is more than a membership test.
int runtime_row(uint32_t index) {
    for (uint32_t i = 0; i < sizeof kRuntime / sizeof kRuntime[0]; ++i)
        if (kRuntime[i] == index) return int(i);
    return -1;
}

// Passes the number as its low and high 32-bit halves: -1 becomes 0xFFFFFFFF twice, which keeps
// the sign for a 64-bit reader.
void set_integer(a_value &v, int64_t x, int domain) {
    val_init(v);
    val_set_integer(v, uint32_t(x), uint32_t(uint64_t(x) >> 32), domain);
    v.null = 0;
}

// On a failed allocation v has been initialised but holds no string, so the caller may still
// release it.
bool set_text(a_value &v, const char *text, const void *anchor) {
    val_init(v);
    a_string *s = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text), uint32_t(strlen(text)), anchor);
    if (s == nullptr) return false;
    val_set_string(v, s, DOMAIN_VARCHAR);
    v.null = 0;
    return true;
}

// The database now in use wins over the one in the connection's database field; null when there is
// no connection.
const Database *database_of(const Connection *c) {
    return c == nullptr ? nullptr : c->current_database != nullptr ? c->current_database : c->database;
}

uint8_t max_char_bytes(const CharsetDef *cs) { return cs != nullptr ? cs->max_bytes : 1; }

// The value of variable index for connection c (none: the current one).
bool value_of(const Connection *c, uint32_t index, a_value &out, const void *anchor) {
    // Server, database and connection may each be null here, so the cases below test the one they
    // use and fall back to a fixed value.
    const Server *server = srv_current();
    const Database *db = database_of(c);
    switch (index) {
    case GV_CLIENT_CSID:
    case GV_NESTLEVEL:
    case GV_TRANSTATE: set_integer(out, -1, DOM_SMALLINT); return true;
    case GV_CLIENT_CSNAME:
        val_init(out);
        // Only the domain is set: unlike the other cases, this one does not clear the null mark
        // after val_init.
        out.domain = DOMAIN_VARCHAR;
        return true;
    case GV_CONNECTIONS:
        set_integer(out, server != nullptr ? server->connection_count.load() : 0, DOM_INT);
        return true;
    case GV_DBTS: {
        val_init(out);
        a_timestamp ts = db != nullptr ? db->last_default_ts[0] : a_timestamp{0, 0};
        val_set_datetime(out, ts.minutes, ts.micros, DOM_TIMESTAMP);
        out.null = 0;
        return true;
    }
    case GV_ERROR: {
        int32_t sqlcode = 0;
        // While a request is current its error index picks the code from the message table; the
        // code stored on the connection is used only outside a request.
        if (req_current() != nullptr)
            sqlcode = err_table[err_current_index()].sqlcode;
        else if (c != nullptr)
            c->CurrentError(&sqlcode, nullptr);
        set_integer(out, sqlcode, DOM_INT);
        return true;
    }
    case GV_FETCH_STATUS: set_integer(out, 0, DOM_INT); return true;
    case GV_SQLSTATUS: set_integer(out, 0, DOM_SMALLINT); return true;
    case GV_IDENTITY: set_integer(out, c != nullptr ? c->last_identity : 0, DOM_UBIGINT); return true;
    case GV_ISOLATION:
        set_integer(out, c != nullptr ? int32_t(opt_get(&c->options, OPT_ISOLATION_LEVEL)) : 0, DOM_SMALLINT);
        return true;
    case GV_LANGID: {
        // Connections speak the server's language until they choose one.
        const int position = lang_index(lang_default(false));
        // A language that is not in the table has a negative position, which is reported as 0.
        set_integer(out, position >= 0 ? position : 0, DOM_INT);
        return true;
    }
    case GV_LANGUAGE: {
        const LanguageDef *l = lang_default(false);
        return set_text(out, l != nullptr && l->name != nullptr ? l->name : "us_english", anchor);
    }
    case GV_MAXCHARLEN:
        // Without a database the answer is 1 here but 4 for GV_NCHARSIZE below; a database whose
        // charset is null gives 1 in both cases.
        set_integer(out, db != nullptr ? max_char_bytes(db->CharCharset()) : 1, DOM_SMALLINT);
        return true;
    case GV_MAX_CONNECTIONS:
        set_integer(out, server != nullptr ? int32_t(server->connection_limit) : 0, DOM_SMALLINT);
        return true;
    case GV_NCHARSIZE:
        set_integer(out, db != nullptr ? max_char_bytes(db->NcharCharset()) : 4, DOM_SMALLINT);
        return true;
    case GV_PROCID: set_integer(out, 0, DOM_UINT); return true;
    case GV_ROWCOUNT: set_integer(out, 0, DOM_INT); return true;
    case GV_SERVERNAME: return set_text(out, server != nullptr ? server->name.c_str() : "", anchor);
    case GV_SPID: set_integer(out, c != nullptr ? c->GetNumber() : 0, DOM_INT); return true;
    case GV_TEXTSIZE: set_integer(out, int32_t(c != nullptr ? c->TextSizeLimit() : CONN_TEXT_SIZE_DEFAULT), DOM_INT); return true;
    case GV_TRANCHAINED:
        // Whatever nonzero value the option holds is reported as 1.
        set_integer(out, c != nullptr && opt_get(&c->options, OPT_CHAINED) != 0 ? 1 : 0, DOM_SMALLINT);
        return true;
    // Tells only whether a transaction exists, so the result is 0 or 1 and not a nesting depth.
    case GV_TRANCOUNT: set_integer(out, c != nullptr && c->transaction != nullptr ? 1 : 0, DOM_SMALLINT); return true;
    case GV_VERSION: return set_text(out, "10.0.1.3715", anchor);
    default:
        // A row of the table without a case of its own reads as smallint 0. An index beyond the
        // table fails and leaves out untouched.
        if (index >= BLT_GLOBAL_VARIABLE_COUNT) return false;
        set_integer(out, 0, DOM_SMALLINT);
        return true;
    }
}

// The GLOBAL_VARIABLE rows' callbacks: one per variable read at run time.
template <uint32_t Index>
int read_variable(dfm_CallFrame *frame) {
    // No val_init is needed here: for the indexes this template is instantiated with, value_of
    // initialises v before it returns.
    a_value v;
    Connection *c = blt_current_connection(frame);
    if (!value_of(c, Index, v, blt_heap(frame))) {
        frame->SetResultNull();
        return 0;
    }
    val_move(frame->result, v);
    // The move brings along the domain value_of chose; the call's declared result domain replaces
    // it so the result matches what the expression was built with.
    frame->result.domain = uint8_t(blt_result_domain(frame));
    return 0;
}

constexpr uint8_t kNoArgs[8] = {22, 22, 22, 22, 22, 22, 22, 22};
// Entry i must read the variable kRuntime[i], since global_variable_row indexes this array with a
// position found in that one. GV_ERROR, for example, is at position 1 in both.
const dfe_Overload kRows[] = {
    dfe_Overload(&read_variable<GV_DBTS>, DOM_TIMESTAMP, 290, 0, 0, kNoArgs),
    dfe_Overload(&read_variable<GV_ERROR>, DOM_INT, 290, 0, 0, kNoArgs),
    dfe_Overload(&read_variable<GV_FETCH_STATUS>, DOM_INT, 290, 0, 0, kNoArgs),
    dfe_Overload(&read_variable<GV_IDENTITY>, DOM_UBIGINT, 290, 0, 0, kNoArgs),
    dfe_Overload(&read_variable<GV_ISOLATION>, DOM_SMALLINT, 290, 0, 0, kNoArgs),
    dfe_Overload(&read_variable<GV_LANGID>, DOM_INT, 290, 0, 0, kNoArgs),
    dfe_Overload(&read_variable<GV_LANGUAGE>, DOMAIN_VARCHAR, 290, 0, 0, kNoArgs),
    dfe_Overload(&read_variable<GV_PROCID>, DOM_UINT, 290, 0, 0, kNoArgs),
    dfe_Overload(&read_variable<GV_ROWCOUNT>, DOM_INT, 290, 0, 0, kNoArgs),
    dfe_Overload(&read_variable<GV_SQLSTATUS>, DOM_SMALLINT, 290, 0, 0, kNoArgs),
    dfe_Overload(&read_variable<GV_TRANCHAINED>, DOM_SMALLINT, 290, 0, 0, kNoArgs),
    dfe_Overload(&read_variable<GV_TRANCOUNT>, DOM_SMALLINT, 290, 0, 0, kNoArgs),
};
// Checks the number of entries only. Two rows in swapped order would still compile, and each
// variable would then return the other's value.
static_assert(sizeof kRows / sizeof kRows[0] == sizeof kRuntime / sizeof kRuntime[0], "one row per run-time variable");

// Two fewer than kRuntime: isolation and language are left out. So global_variable_is_runtime is
// false for them although global_variable_index_is_runtime is true for their indexes.
const char *const kRuntimeByName[] = {"dbts",     "error",     "fetch_status", "identity",    "langid",
                                      "procid",   "rowcount",  "sqlstatus",    "tranchained", "trancount"};

}  // namespace

bool global_variable_index_is_runtime(uint32_t index) { return runtime_row(index) >= 0; }

bool global_variable_value(uint32_t index, a_value &out, bool constant_only, const void *anchor) {
    if (index >= BLT_GLOBAL_VARIABLE_COUNT) return false;
    // This refusal keeps a changing value from being frozen into a built statement; the caller
    // then uses the variable's overload row instead.
    if (constant_only && global_variable_index_is_runtime(index)) return false;
    return value_of(conn_current(), index, out, anchor);
}

bool global_variable_eval(const char *text, a_value &out, bool constant_only, const void *anchor) {
    const int row = global_variable_find(text);
    return row >= 0 && global_variable_value(uint32_t(row), out, constant_only, anchor);
}

// The look-up has already settled letter case under the database's rules, so an exact strcmp
// against the table's own spelling is enough.
bool global_variable_is_runtime(const char *text) {
    const int row = global_variable_find(text);
    if (row < 0) return false;
    for (const char *name : kRuntimeByName)
        if (strcmp(blt_global_variables[row].name, name) == 0) return true;
    return false;
}

bool global_variable_runtime_value(Connection *connection, const char *text, a_value &out) {
    if (!global_variable_is_runtime(text)) return false;
    const uint32_t index = uint32_t(global_variable_find(text));
    // A null anchor is enough because none of the ten names admitted above has a string value;
    // language, which would need a heap, is not among them.
    if (!value_of(connection, index, out, nullptr)) return false;
    // value_of labels this one smallint, so the int promised to the caller is set here.
    if (index == GV_SQLSTATUS) out.domain = DOM_INT;
    return true;
}

const a_dfe_meta *global_variable_meta() {
    // Built on the first call and kept for the life of the process. It is handed the kRows array,
    // the same one global_variable_row points into, so a node's row and descriptor belong
    // together.
    static dfe_OverloadedMeta meta("GLOBAL_VARIABLE", nullptr, DFE_META_INTERNAL_ID, false, kRows,
                                   int(sizeof kRows / sizeof kRows[0]));
    return &meta;
}

const dfe_Overload *global_variable_row(uint32_t index) {
    const int row = runtime_row(index);
    return row >= 0 ? &kRows[row] : nullptr;
}
