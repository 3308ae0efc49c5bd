// The property built-ins (see property_builtins.h).
#include "engine/builtins/property_builtins.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/builtins/builtin_value_io.h"
#include "engine/builtins/server_properties.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/connection.h"
#include "engine/request/properties.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/values/user_def.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "utils/tasking/light_lock.h"

namespace {

// Answers SQL calls about properties, databases and connections. Each fcn_ function reads its
// arguments from the call frame, applies range and authority checks, asks the property or server
// layer, and writes the result back through set_int or answer, with SQL NULL as the reply to a
// failed check or lookup. Property numbers go through property_arg, and a database left out
// generally means the caller's current one. The two connection property functions share
// connection_call, which tests visibility before it reads a value.
enum : int { P_NAME = 153, P_MESSAGE = 175, P_MESSAGE_TEXT = 176, P_MESSAGE_TIME = 177, P_FUNCTION_NAME = 256 };
enum : uint32_t { ANY_DATABASE = 255 };

bool arg_null(dfm_CallFrame *f, uint32_t i) { return i >= f->ArgCount() || f->GetArg(i)->null; }
int64_t int_arg(dfm_CallFrame *f, uint32_t i) { return val_get_int64(*f->GetArg(i)); }

// The value is handed over as two 32-bit halves, low word first: 5 goes as 5 and 0, while -1 sets
// all bits in both.
void set_int(dfm_CallFrame *f, int64_t x) {
    val_set_integer(f->result, uint32_t(x), uint32_t(uint64_t(x) >> 32), blt_result_domain(f));
    f->result.null = 0;
}

// v is taken by reference and read only when ok is true. Callers fill v in the same argument list
// that passes it, so a by-value parameter could be copied before it is filled.
int answer(dfm_CallFrame *f, bool ok, const a_prop_value &v) {
    if (!ok) return blt_result_null(f);
    return blt_result_bytes(f, reinterpret_cast<const uint8_t *>(v.text), uint32_t(v.length));
}

// A number outside 0 to INT32_MAX becomes -1 instead of being cut to 32 bits, where it could turn
// into another property's number.
int property_arg(dfm_CallFrame *f) {
    const int64_t n = int_arg(f, 0);
    return n >= 0 && n <= INT32_MAX ? int(n) : -1;
}

const Connection *caller(dfm_CallFrame *f) { return blt_current_connection(f); }

// The connection's current_database wins over its database; with neither, or with no connection,
// the result is ANY_DATABASE, which callers must treat as "no particular database".
uint32_t current_database_number(dfm_CallFrame *f) {
    const Connection *c = caller(f);
    const Database *db = c != nullptr ? (c->current_database != nullptr ? c->current_database : c->database) : nullptr;
    return db != nullptr ? db->Number() : ANY_DATABASE;
}

bool caller_is_dba(dfm_CallFrame *f) {
    const Connection *c = caller(f);
    return c != nullptr && c->HasAuthority(USER_AUTH_DBA);
}

// A missing argument succeeds with *given false, whereas a NULL one or a failed text read returns
// false, which lets callers answer NULL only in the latter cases.
bool optional_text(dfm_CallFrame *f, uint32_t i, std::string *text, bool *given) {
    *given = false;
    if (i >= f->ArgCount()) return true;
    if (f->GetArg(i)->null) return false;
    *given = blt_arg_text(f, i, text);
    return *given;
}

}  // namespace

bool conn_property_visible(unsigned number, int n) {
    const Connection *c = conn_current();
    // The own-connection test comes first, so a caller without DBA authority can still read its
    // own private properties.
    if (c != nullptr && c->GetNumber() == number) return true;
    if (!prop_is_private(n)) return true;
    return c != nullptr && c->HasAuthority(USER_AUTH_DBA);
}

int fcn_db_id(dfm_CallFrame *frame) {
    if (frame->ArgCount() == 0) {
        const uint32_t n = current_database_number(frame);
        if (n == ANY_DATABASE) return blt_result_null(frame);
        set_int(frame, n);
        return 0;
    }
    std::string name;
    if (!blt_arg_text(frame, 0, &name)) return blt_result_null(frame);
    Database *db = dblist_find(name.c_str());
    if (db == nullptr) return blt_result_null(frame);
    // State and number are read before Release, since the database must not be touched once the
    // reference is given up. A database that is not running answers NULL even though its name was
    // found.
    const bool running = db->State() == DB_STATE_RUNNING;
    const uint32_t n = db->Number();
    db->Release();
    if (!running) return blt_result_null(frame);
    set_int(frame, n);
    return 0;
}

int fcn_db_name(dfm_CallFrame *frame) {
    uint32_t d = current_database_number(frame);
    if (frame->ArgCount() > 0) {
        if (arg_null(frame, 0)) return blt_result_null(frame);
        const int64_t n = int_arg(frame, 0);
        // The range is tested on the 64-bit value, before the narrowing cast could wrap a large
        // number into a valid slot.
        if (n < 0 || n >= int64_t(SRV_DATABASE_SLOTS)) return blt_result_null(frame);
        d = uint32_t(n);
    }
    a_prop_value v;
    return answer(frame, db_get_property(d, P_NAME, nullptr, &v), v);
}

int fcn_property_name(dfm_CallFrame *frame) {
    const char *name = prop_name(property_arg(frame));
    a_prop_value v;
    if (name != nullptr) prop_value_set(&v, name);
    return answer(frame, name != nullptr, v);
}

int fcn_property_description(dfm_CallFrame *frame) {
    char text[256];
    const bool ok = prop_description(property_arg(frame), text, sizeof text);
    a_prop_value v;
    if (ok) prop_value_set(&v, text);
    return answer(frame, ok, v);
}

int fcn_property_is_cumulative(dfm_CallFrame *frame) {
    set_int(frame, prop_is_cumulative(property_arg(frame)) ? 1 : 0);
    return 0;
}

int fcn_property_is_numeric(dfm_CallFrame *frame) {
    set_int(frame, prop_is_numeric(property_arg(frame)) ? 1 : 0);
    return 0;
}

int fcn_property_number(dfm_CallFrame *frame) {
    std::string text;
    if (!blt_arg_text(frame, 0, &text)) return blt_result_null(frame);
    // A decimal number (leading blanks and a sign allowed) is the number.
    const char *p = text.c_str();
    while (*p == ' ') ++p;
    const char *digits = p + ((*p == '+' || *p == '-') ? 1 : 0);
    int n = -1;
    // Fewer than ten digits keeps atoi within int, at most 999999999. " +12" gives 12, while "12 "
    // or a ten-digit string is looked up as a name, using the text with its leading blanks.
    if (*digits != '\0' && strspn(digits, "0123456789") == strlen(digits) && strlen(digits) < 10)
        n = atoi(p);
    else
        n = prop_number(text.c_str());
    // -1 marks an unknown name, so the text "-1" also answers NULL.
    if (n == -1) return blt_result_null(frame);
    set_int(frame, n);
    return 0;
}

// Returns the next connection number above the given one. A NULL or missing first argument starts
// the walk at 1, so passing each answer back in visits the matching connections in ascending order
// until NULL.
int fcn_next_connection(dfm_CallFrame *frame) {
    uint32_t after = 0;
    if (!arg_null(frame, 0)) {
        const int64_t c = int_arg(frame, 0);
        if (c < 0) return blt_result_null(frame);
        // Clamping before the cast keeps a huge number from wrapping; the loop then starts past
        // the last number and the answer is NULL.
        after = c > int64_t(Server::LastNumber()) ? Server::LastNumber() : uint32_t(c);
    }
    uint32_t d = frame->ArgCount() > 1 ? ANY_DATABASE : current_database_number(frame);
    // With one argument the walk is limited to the current database; an explicit NULL as the
    // second leaves ANY_DATABASE, which matches every connection, even one without a database.
    if (frame->ArgCount() > 1 && !arg_null(frame, 1)) d = uint32_t(int_arg(frame, 1)) & 0xFF;
    for (uint32_t n = after + 1; n <= Server::LastNumber(); ++n) {
        // A non-null result comes back with its slot locked, so the match is worked out before the
        // unlock and c is not used afterwards. The unlock must precede both the return and the
        // next round.
        Connection *c = conn_find_slot_locked(uint16_t(n));
        if (c == nullptr) continue;
        const Database *db = c->database;
        const bool match = d == ANY_DATABASE || (db != nullptr && db->Number() == d);
        // By the number looked up: a connection just put in its slot may not
        // carry its number yet (conn_slot_unlock would leave the slot locked).
        tsk_unlock(srv_current()->SlotLock(uint16_t(n)));
        if (match) {
            set_int(frame, n);
            return 0;
        }
    }
    return blt_result_null(frame);
}

int fcn_next_database(dfm_CallFrame *frame) {
    int64_t after = -1;
    if (!arg_null(frame, 0)) after = int_arg(frame, 0);
    // Starting from -1 makes slot 0 the first candidate. An argument below -1 fails the n >= 0
    // test at once and answers NULL, and 255 is kept out because it stands for any database.
    for (int64_t n = after + 1; n >= 0 && n < int64_t(SRV_DATABASE_SLOTS) && n < int64_t(ANY_DATABASE); ++n) {
        Database *db = dblist_get(uint32_t(n));
        if (db == nullptr) continue;
        // Only the slot's number is needed, so the reference is dropped at once; the database's
        // state is not checked here, unlike in fcn_db_id.
        db->Release();
        set_int(frame, n);
        return 0;
    }
    return blt_result_null(frame);
}

int fcn_property(dfm_CallFrame *frame) {
    const int n = property_arg(frame);
    int32_t a = 0;
    if (frame->ArgCount() > 1) {
        a = int32_t(int_arg(frame, 1));
        // A line or built-in number of 0 is asked only of the message and
        // function-name properties.
        if (a == 0 && n != P_MESSAGE && n != P_MESSAGE_TEXT && n != P_MESSAGE_TIME && n != P_FUNCTION_NAME)
            return blt_result_null(frame);
    }
    a_prop_value v;
    return answer(frame, server_property_value(n, a, nullptr, &v), v);
}

int fcn_extended_property(dfm_CallFrame *frame) {
    std::string text;
    bool given = false;
    if (!optional_text(frame, 1, &text, &given) && frame->ArgCount() > 1) return blt_result_null(frame);
    a_prop_value v;
    return answer(frame, server_property_value(property_arg(frame), 0, given ? text.c_str() : nullptr, &v), v);
}

namespace {

// number_arg and text_arg are the positions of the connection number and the text in the call.
// Without a number the caller's own connection is used, and a number outside 1 to LastNumber
// answers NULL.
int connection_call(dfm_CallFrame *frame, uint32_t number_arg, uint32_t text_arg) {
    const int n = property_arg(frame);
    uint32_t number = 0;
    const Connection *own = caller(frame);
    if (number_arg < frame->ArgCount()) {
        const int64_t c = int_arg(frame, number_arg);
        if (c <= 0 || c > int64_t(Server::LastNumber())) return blt_result_null(frame);
        number = uint32_t(c);
    } else {
        if (own == nullptr) return blt_result_null(frame);
        number = own->GetNumber();
    }
    std::string text;
    bool given = false;
    if (text_arg < frame->ArgCount() && !optional_text(frame, text_arg, &text, &given)) return blt_result_null(frame);
    // This has to follow the choice of number, because visibility depends on whose connection is
    // asked about, and precede the read of the value.
    if (!conn_property_visible(number, n)) return blt_result_null(frame);
    a_prop_value v;
    return answer(frame, conn_get_property(number, n, given ? text.c_str() : nullptr, &v), v);
}

}  // namespace

// Position 99 lies past the call's arguments, so connection_call finds no text and passes a null
// pointer for it.
int fcn_connection_property(dfm_CallFrame *frame) { return connection_call(frame, 1, 99); }

int fcn_connection_extended_property(dfm_CallFrame *frame) { return connection_call(frame, 2, 1); }

// A NULL database argument falls back to the current database here, while fcn_db_extended_property
// answers NULL for it. Private properties need DBA authority whichever database is named.
int fcn_db_property(dfm_CallFrame *frame) {
    const int n = property_arg(frame);
    const uint32_t d =
        frame->ArgCount() > 1 && !arg_null(frame, 1) ? uint32_t(int_arg(frame, 1)) & 0xFF : current_database_number(frame);
    if (prop_is_private(n) && !caller_is_dba(frame)) return blt_result_null(frame);
    a_prop_value v;
    return answer(frame, db_get_property(d, n, nullptr, &v), v);
}

int fcn_db_extended_property(dfm_CallFrame *frame) {
    const int n = property_arg(frame);
    std::string text;
    bool given = false;
    if (frame->ArgCount() > 1 && !optional_text(frame, 1, &text, &given)) return blt_result_null(frame);
    uint32_t d = current_database_number(frame);
    if (frame->ArgCount() > 2) {
        if (arg_null(frame, 2)) return blt_result_null(frame);
        d = uint32_t(int_arg(frame, 2)) & 0xFF;
    }
    if (prop_is_private(n) && !caller_is_dba(frame)) return blt_result_null(frame);
    a_prop_value v;
    return answer(frame, db_get_property(d, n, given ? text.c_str() : nullptr, &v), v);
}

int fcn_index_enabled(dfm_CallFrame *frame) {
    // No index consultant runs on a connection: every index is usable.
    set_int(frame, 1);
    return 0;
}

int fcn_event_parameter(dfm_CallFrame *frame) {
    // Only while the connection runs an event; no event context is kept on
    // connections yet, so there is none to read.
    return blt_result_null(frame);
}

int fcn_event_condition(dfm_CallFrame *frame) { return blt_result_null(frame); }
