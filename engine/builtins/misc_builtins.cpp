// The miscellaneous built-ins' callbacks (see misc_builtins.h).
#include "engine/builtins/misc_builtins.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "engine/builtins/builtin_value_io.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/catalog_users.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/crypto/crypto_error.h"
#include "engine/crypto/crypto_objects.h"
#include "engine/crypto/provider_set.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/conn_services.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/server_files.h"
#include "engine/server/database.h"
#include "engine/values/user_def.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/messages/err_table.h"
#include "utils/messages/inst_search.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

namespace {

enum : int { ERR_PARAMETER_TEXT = 164 };  // SQLCODE -973: no text can be had from the parameter
// IDENTITY_NAME_MAX limits the owner and the table name of a get_identity text separately, in
// bytes; a longer part is cut to it, not refused.
enum : uint32_t { MSG_PERMISSION_INSERT = 8291, IDENTITY_NAME_MAX = 128 };

// The value is handed over as its low and high 32-bit halves: 4294967298 goes in as low 2, high 1,
// and -1 as two words of all ones.
void set_int(dfm_CallFrame *f, int64_t x) {
    val_set_integer(f->result, uint32_t(x), uint32_t(uint64_t(x) >> 32), blt_result_domain(f));
    f->result.null = 0;
}

// The length comes from strlen, so text must be non-null and zero-terminated; callers whose name
// may be missing test it first.
int set_text(dfm_CallFrame *f, const char *text) {
    return blt_result_bytes(f, reinterpret_cast<const uint8_t *>(text), uint32_t(strlen(text)));
}

// Has no check of its own: callers run arg_null on the same index first, which covers both a
// missing argument and a NULL one.
int64_t int_arg(dfm_CallFrame *f, uint32_t i) { return val_get_int64(*f->GetArg(i)); }

// An argument that was not passed counts as NULL. The index test must stay first, as it keeps
// GetArg from being asked for an argument beyond the count.
bool arg_null(dfm_CallFrame *f, uint32_t i) { return i >= f->ArgCount() || f->GetArg(i)->null; }

// The error row the call reports on: the current request's, else the one the
// connection kept.
int current_error_row(dfm_CallFrame *f) {
    if (req_current() != nullptr) return err_current_index();
    const Connection *c = blt_current_connection(f);
    const int row = c != nullptr ? c->error_entry : ERR_ROW_SUCCESS;
    // Callers index err_table with the answer unchecked, so a kept row outside the table is
    // replaced by the success row.
    return row >= 0 && row < ERR_TABLE_ROWS ? row : ERR_ROW_SUCCESS;
}

msg_catalog *messages_of(dfm_CallFrame *f) {
    const Connection *c = blt_current_connection(f);
    msg_catalog *m = c != nullptr ? conn_message_list(c) : nullptr;
    return m != nullptr ? m : msg_server_catalog();
}

// Whether the connection's user may reserve identity values of the table,
// as it may insert into it: an internal connection; a DBA for every table
// but the system user's; the table's owner; a user holding INSERT on it
// (through its groups as the permission layer answers). A refusal raises
// the permission error an INSERT into the table raises.
bool may_reserve_identity(const Connection *c, const TableDef *t) {
    // Refusal is the starting point: a system table on a non-internal connection, or a connection
    // with no authority user, reaches the end with ok still false.
    bool ok = false;
    if (c->IsInternal()) {
        ok = true;
    } else if (!cat_is_system_table_id(t->table_id)) {
        UserDef *u = nullptr;
        if (c->GetAuthorityUser(&u) && u != nullptr) {
            // The grants are tried in order, so the permission look-up runs only when the first
            // two fail. The sign test on creator precedes the cast because -1 would otherwise turn
            // into user id 4294967295 and could match.
            ok = (u->HasAuthority(USER_AUTH_DBA) && t->creator != 0) ||
                 (t->creator >= 0 && uint32_t(t->creator) == u->UserId()) ||
                 u->CheckObjectPermission(CAT_OBJECT_KIND_TABLE, t->table_id, CAT_PRIV_INSERT);
            u->Release();
        }
    }
    // Since the error is raised here, a caller has only to give up its table reference and return.
    if (!ok) err_raise_permission(MSG_PERMISSION_INSERT, t->NameText());
    return ok;
}

// The table a get_identity text names ("owner.table", or a table the
// current user or its groups own), with a reference; none when it is not
// found (the look-up's error raised) or the user may not reserve its values.
TableDef *identity_table(Connection *c, const std::string &text) {
    if (c == nullptr || c->database == nullptr) return nullptr;
    // The first dot splits the text: "a.b.c" means owner "a" and table "b.c". Quotes get no
    // special treatment.
    const size_t dot = text.find('.');
    std::string owner = dot == std::string::npos ? std::string() : text.substr(0, dot);
    std::string name = dot == std::string::npos ? text : text.substr(dot + 1);
    if (owner.size() > IDENTITY_NAME_MAX) owner.resize(IDENTITY_NAME_MAX);
    if (name.size() > IDENTITY_NAME_MAX) name.resize(IDENTITY_NAME_MAX);
    TableDef *t = nullptr;
    // An empty owner is passed as null, so ".t" is looked up just as "t" is.
    cat_catalog_services(c->database)
        ->FindTableByName(owner.empty() ? nullptr : owner.c_str(), name.c_str(), &t, true, true);
    if (t == nullptr) return nullptr;
    // The look-up's reference is still held here, so a refusal has to release it; on success it
    // passes to the caller, who must release it.
    if (!may_reserve_identity(c, t)) {
        t->Release();
        return nullptr;
    }
    return t;
}

}  // namespace

int fcn_lang_message(dfm_CallFrame *frame) {
    if (arg_null(frame, 0)) return blt_result_null(frame);
    int64_t n = int_arg(frame, 0);
    // Negative codes name messages through a table of (code, message id)
    // pairs; a code not in it is used as it stands.
    static const int32_t kNegative[][2] = {{-1, 10279}, {0, 0}};
    // The pair with code 0 ends the table, so 0 cannot be a key. -1 becomes message 10279; any
    // other negative code stays negative and fails the range test below.
    if (n < 0)
        for (int i = 0; kNegative[i][0] != 0; ++i)
            if (kNegative[i][0] == n) n = kNegative[i][1];
    // Starting empty makes a number out of range, or a missing catalogue, answer an empty text;
    // NULL is kept for a NULL argument.
    char text[256] = "";
    msg_catalog *m = messages_of(frame);
    // The upper bound is tested before the cast, which would otherwise turn 4294967296 into
    // message 0.
    if (m != nullptr && n >= 0 && n <= int64_t(UINT32_MAX)) msg_get_text(m, uint32_t(n), text, sizeof text);
    return set_text(frame, text);
}

int fcn_sqlcode(dfm_CallFrame *frame) {
    set_int(frame, err_table[current_error_row(frame)].sqlcode);
    return 0;
}

int fcn_sqlstate(dfm_CallFrame *frame) {
    char state[6];
    sqlstate_unpack(err_table[current_error_row(frame)].sqlstate, state);
    // A SQLSTATE is five characters, so the length is fixed and the buffer's sixth byte stays out
    // of the result.
    return blt_result_bytes(frame, reinterpret_cast<const uint8_t *>(state), 5);
}

int fcn_user_name(dfm_CallFrame *frame) {
    // No argument at all asks for the connection's own user, while an explicit NULL answers NULL;
    // the argument count tells the two apart.
    if (frame->ArgCount() == 0) {
        const Connection *c = blt_current_connection(frame);
        const char *name = c != nullptr ? c->UserName() : nullptr;
        return name != nullptr ? set_text(frame, name) : blt_result_null(frame);
    }
    if (arg_null(frame, 0)) return blt_result_null(frame);
    const int64_t id = int_arg(frame, 0);
    // Without this test the cast below would wrap 4294967297 to 1 and answer another user's name.
    if (id < 0 || id > int64_t(UINT32_MAX)) return blt_result_null(frame);
    UserDef *u = user_find_by_id(uint32_t(id));
    if (u == nullptr) return blt_result_null(frame);
    const char *name = u->UserName();
    // The name was obtained from u, so the result is built before the reference is released.
    const int r = name != nullptr ? set_text(frame, name) : blt_result_null(frame);
    u->Release();
    return r;
}

int fcn_user_id(dfm_CallFrame *frame) {
    if (frame->ArgCount() == 0) {
        const Connection *c = blt_current_connection(frame);
        set_int(frame, c != nullptr ? c->UserId() : -1);
        return 0;
    }
    std::string name;
    // Text that cannot be had and a name matching no user both answer NULL, with no error raised
    // here.
    if (!blt_arg_text(frame, 0, &name)) return blt_result_null(frame);
    UserDef *u = user_find_by_name(name.c_str());
    if (u == nullptr) return blt_result_null(frame);
    set_int(frame, u->UserId());
    u->Release();
    return 0;
}

int fcn_varexists(dfm_CallFrame *frame) {
    if (arg_null(frame, 0)) return blt_result_null(frame);
    std::string name;
    if (!blt_arg_text(frame, 0, &name)) {
        err_raise1(ERR_PARAMETER_TEXT, "Parameter 1");
        return blt_result_null(frame);
    }
    const Connection *c = blt_current_connection(frame);
    // An empty name, or a call without a connection, answers 0 without a search. The search uses
    // the connection's name collation, so that decides which spellings match.
    const bool found = !name.empty() && c != nullptr &&
                       c->variables.Find(c->name_collation, name.c_str(), nullptr) != nullptr;
    set_int(frame, found ? 1 : 0);
    return 0;
}

namespace {
// Atomic because the source can be installed while calls are reading it.
std::atomic<blt_traceback_source> g_traceback_source{nullptr};
}  // namespace

void blt_set_traceback_source(blt_traceback_source source) { g_traceback_source.store(source); }

int fcn_traceback(dfm_CallFrame *frame) {
    // Loaded once into a local, so the pointer tested for null below is the one called even if
    // another source is installed meanwhile.
    const blt_traceback_source source = g_traceback_source.load();
    Connection *c = blt_current_connection(frame);
    std::string text;
    if (source == nullptr || c == nullptr || !source(c, &text)) return blt_result_null(frame);
    return blt_result_bytes(frame, reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()));
}

// The value's owner tag decides where the length is found, so it must be tested before word0 is
// read as a pointer. A string or buffer value with no storage behind it counts as 0.
int fcn_datalength(dfm_CallFrame *frame) {
    if (arg_null(frame, 0)) return blt_result_null(frame);
    const a_value &v = *frame->GetArg(0);
    uint32_t n = 0;
    if (v.owner == VAL_OWNER_STRING) {
        const a_string *s = val_string(v);
        n = s != nullptr ? s->length : 0;
    } else if (v.owner == VAL_OWNER_BUFFER) {
        const a_numeric_buffer *b = reinterpret_cast<const a_numeric_buffer *>(v.word0);
        // The first payload element plus 2: an element of 5 answers 7.
        n = b != nullptr ? uint32_t(b->payload[0]) + 2 : 0;
    } else {
        // Here the size depends on the domain alone, so 1 and 1000000 of one integer type answer
        // the same.
        n = uint32_t(dtype_fixed_size(v.domain));
    }
    set_int(frame, n);
    return 0;
}

int fcn_get_identity(dfm_CallFrame *frame) {
    if (arg_null(frame, 0) || arg_null(frame, 1)) return blt_result_null(frame);
    std::string text;
    if (!blt_arg_text(frame, 0, &text)) {
        err_raise1(ERR_PARAMETER_TEXT, "Parameter 1");
        return blt_result_null(frame);
    }
    // A count of none reserves nothing, so there is no first value to answer.
    const int64_t count = int_arg(frame, 1);
    // Tested before the table is looked up, so a bad count raises no look-up error, and before the
    // cast, which would turn 4294967296 into 0.
    if (count <= 0 || count > int64_t(UINT32_MAX)) return blt_result_null(frame);
    TableDef *t = identity_table(blt_current_connection(frame), text);
    if (t == nullptr) return blt_result_null(frame);
    a_column_def *column = t->columns;
    // Stops at the first column in list order that carries either autoincrement flag; with none,
    // column ends as null.
    while (column != nullptr && (column->flags_a & (COL_A_AUTOINCREMENT | COL_A_GLOBAL_AUTOINCREMENT)) == 0)
        column = column->next;
    // 0 stands for "no value", both for a table without such a column and for an answer of 0 from
    // NextAutoincrement; either becomes NULL below.
    const int64_t first = column != nullptr ? t->NextAutoincrement(column, uint32_t(count)) : 0;
    // Released before the result is tested so that both outcomes drop the reference; column
    // belongs to the table and must not be used after this.
    t->Release();
    if (first == 0) return blt_result_null(frame);
    val_set_integer(frame->result, uint32_t(first), uint32_t(uint64_t(first) >> 32), blt_result_domain(frame));
    frame->result.null = 0;
    return 0;
}

void textptr_bytes(uint32_t table_id, uint32_t r0, uint32_t r1, uint8_t out[16]) {
    // The first three words carry the full values; the fourth mixes bits of all three. With r0 1,
    // r1 0x00020003 and table 5 it is 0x00010502. Larger values overlap under the OR, so the parts
    // cannot be read back from it.
    const uint32_t words[4] = {r0, r1, table_id, (r0 << 16) | (table_id << 8) | (r1 >> 16)};
    // Bytes are taken by shifting, low byte first, so the layout is the same on any host:
    // 0x00010502 is written as 02 05 01 00.
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) out[4 * w + b] = uint8_t(words[w] >> (8 * b));
}

int fcn_textptr_ex(dfm_CallFrame *frame) {
    const a_value &table = *frame->GetArg(0);
    const a_value &rid = *frame->GetArg(1);
    uint8_t bytes[16];
    // The row id goes in as its two raw words, word0 cut to 32 bits, while the table id is
    // converted as an integer.
    textptr_bytes(uint32_t(val_get_int64(table)), uint32_t(rid.word0), rid.word1, bytes);
    return blt_result_bytes(frame, bytes, sizeof bytes);
}

// The position is the condition's number, from 0 for ConnectionID to 13 for DBSize, so reordering
// entries changes what SQL callers get.
const char *const event_condition_names[EVENT_CONDITION_COUNT] = {
    "ConnectionID", "User",    "EventName", "ScheduleName", "Executions",       "LastExecuted", "TimeFired",
    "TableName",    "ExternalAction", "NumActive", "AppInfo", "DisconnectReason", "MirrorServerName", "DBSize",
};

int fcn_event_condition_name(dfm_CallFrame *frame) {
    if (arg_null(frame, 0)) return blt_result_null(frame);
    const int64_t n = int_arg(frame, 0);
    const char *name = n >= 0 && n < EVENT_CONDITION_COUNT ? event_condition_names[n] : nullptr;
    return name != nullptr ? set_text(frame, name) : blt_result_null(frame);
}

bool script_hash_text(const char *name, char hex[65]) {
    // Emptied first, and digits are written only after every check has passed, so a false return
    // leaves an empty text.
    hex[0] = '\0';
    // Only a plain name, found among the installation's own files, and only
    // for a user who may read server files: a name from SQL must not probe
    // which other files the server can read, nor their contents.
    char path[INST_PATH_MAX];
    if (name == nullptr || inst_find_installed_file(name, path, sizeof path) == 0) return false;
    if (!perm_server_file_read_allowed()) return false;
    FILE *file = fopen(path, "rbe");
    if (file == nullptr) return false;
    CryptoError err;
    crypto_error_init(&err);
    CryptoBlockHasher *h = crypto_providers().block_hasher("SHA256", &err);
    // The messages are dropped at once because a null hasher is the sole sign of failure used
    // here.
    crypto_error_free_messages(&err);
    if (h == nullptr) {
        fclose(file);
        return false;
    }
    const uint32_t block = h->size_answer();
    uint32_t piece = 4096;
    // Rounds the read size down to whole hash blocks: a block of 64 keeps 4096, one of 48 gives
    // 4080. The zero test must come first, since it guards the remainder.
    if (block != 0 && block <= piece) piece -= piece % block;
    std::string buffer(piece, '\0');
    h->reset();
    bool ok = true;
    for (;;) {
        const size_t n = fread(&buffer[0], 1, piece, file);
        if (n > 0) h->update(buffer.data(), uint32_t(n));
        // A short read means end of file or an error, and ferror tells which. A file of exactly
        // 4096 bytes, read in pieces of 4096, takes a second read that returns 0.
        if (n < piece) {
            ok = ferror(file) == 0;
            break;
        }
    }
    fclose(file);
    uint8_t digest[32];
    // The digest length is compared before final writes into the 32-byte array, and a failed read
    // skips final altogether.
    ok = ok && h->digest_length() == sizeof digest && h->final(digest, sizeof digest) == 0;
    delete h;
    if (!ok) return false;
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        // High half first, so byte 0xA7 becomes "a7".
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    hex[64] = '\0';
    return true;
}

int fcn_script_hash(dfm_CallFrame *frame) {
    std::string name;
    // The length comparison turns away a name with a zero byte inside, which would otherwise be
    // looked up by the part before it.
    if (!blt_arg_text(frame, 0, &name) || name.empty() || name.size() != strlen(name.c_str()))
        return blt_result_null(frame);
    char hex[65];
    if (!script_hash_text(name.c_str(), hex)) return blt_result_null(frame);
    return blt_result_bytes(frame, reinterpret_cast<const uint8_t *>(hex), 64);
}
