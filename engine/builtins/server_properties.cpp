// Server property values (see server_properties.h).
#include "engine/builtins/server_properties.h"

#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/builtin_support.h"
#include "engine/crypto/provider_set.h"
#include "engine/request/client_conn.h"
#include "engine/request/request_log.h"
#include "engine/server/client_links.h"
#include "engine/server/server.h"
#include "engine/values/datetime.h"
#include "utils/locale/charset_context.h"
#include "utils/unix/clock.h"
#include "engine/request/connection.h"
#include "engine/request/properties.h"
#include "engine/request/request_context.h"
#include "engine/server/collations.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/expr/dfe_meta.h"
#include "engine/request/conn_services.h"
#include "engine/request/conn_settings.h"
#include "utils/messages/msg_catalog.h"
#include "engine/values/user_def.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/msg_list.h"
#include "utils/messages/msg_output.h"
#include "utils/unix/path_names.h"

namespace {

// Answers one server property, chosen by number, as text in an a_prop_value. Control enters at
// server_property_value, which empties the output, checks the number and its scope, and then
// switches: short values are written in place, longer ones by the helpers of the unnamed
// namespace, and the remaining numbers go on to srv_get_property. A false return means there is no
// value or the caller may not see it. The one piece of state held here is the request-logging word
// below, atomic so that its setter and readers need no lock.
std::atomic<uint32_t> g_request_logging{0};

// The property numbers that the switch in server_property_value answers itself. A number added
// here without a case there would still go to srv_get_property.
enum : int {
    P_PLATFORM_VER = 172,
    P_MAX_MESSAGE = 174,
    P_MESSAGE = 175,
    P_MESSAGE_TEXT = 176,
    P_MESSAGE_TIME = 177,
    P_COMPANY_NAME = 181,
    P_LEGAL_COPYRIGHT = 182,
    P_LEGAL_TRADEMARKS = 183,
    P_QUITTING_TIME = 184,
    P_REQUEST_LOGGING = 186,
    P_REQUEST_LOG_FILE = 187,
    P_REQUEST_LOG_NUM_FILES = 188,
    P_REQUEST_LOG_MAX_SIZE = 189,
    P_LIVENESS_TIMEOUT = 192,
    P_CHAR_SET = 197,
    P_LANGUAGE = 200,
    P_DEFAULT_NCHAR_COLLATION = 205,
    P_PHYSICAL = 215,
    P_PHYSICAL_USED = 216,
    P_LOGICAL = 217,
    P_LOGICAL_USED = 218,
    P_MACHINE_NAME = 227,
    P_COMPACT_PLATFORM_VER = 229,
    P_COMMAND_LINE = 230,
    P_PROCESS_CPU = 234,
    P_PROCESS_CPU_USER = 235,
    P_PROCESS_CPU_SYSTEM = 236,
    P_FUNCTION_NAME = 256,
    P_FUNCTION_MIN_PARMS = 257,
    P_FUNCTION_MAX_PARMS = 258,
    P_KESTRO_IDENTIFIER = 259,
    P_IDLE_TIMEOUT = 260,
    P_PROCESSOR_ARCHITECTURE = 261,
    P_NATIVE_PROCESSOR_ARCHITECTURE = 262,
    P_TEMP_DIR = 263,
    P_MULTI_PROGRAMMING_LEVEL = 267,
    P_CONSOLE_LOG_FILE = 270,
    P_HTTP_PORTS = 277,
    P_HTTPS_PORTS = 278,
    P_CONSOLE_LOG_MAX_SIZE = 313,
    P_WEB_CLIENT_LOGGING = 315,
    P_WEB_CLIENT_LOG_FILE = 316,
    P_IS_RSA_AVAILABLE = 319,
    P_IS_ECC_AVAILABLE = 320,
};

// The command line and the server's file names: DBA authority only.
bool caller_is_dba() {
    const Connection *c = conn_current();
    // Without a current connection there is nobody whose authority could be checked, so the answer
    // is no.
    return c != nullptr && c->HasAuthority(USER_AUTH_DBA);
}

// The machine's own type: a 32-bit process is told a 32-bit machine type
// by uname on a 64-bit kernel, so the kernel's record comes first.
std::string machine_type(const struct utsname &u) {
    if (FILE *f = fopen("/proc/sys/kernel/arch", "re")) {
        char text[64] = "";
        const bool got = fgets(text, sizeof text, f) != nullptr;
        fclose(f);
        // The kernel ends the record with a newline. It has to go, because the caller compares the
        // result with exact words such as "x86_64".
        std::string t = got ? text : "";
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        if (!t.empty()) return t;
    }
    // Reached when the record can't be opened, can't be read or is blank.
    return u.machine;
}

bool uname_text(bool with_machine, a_prop_value *out) {
    struct utsname u;
    if (uname(&u) != 0) return false;
    std::string t = std::string(u.sysname) + " " + u.release + " " + u.version;
    if (with_machine) t += " " + machine_type(u);
    prop_value_set(out, t.c_str());
    return true;
}

// The descriptor of built-in a as the function properties show it.
const a_dfe_meta *function_of(int32_t a) {
    // The range check comes first, so a negative or too large id from the caller never reaches the
    // lookups by id.
    if (a < 0 || a > BLT_LAST_SQL_BUILTIN) return nullptr;
    const a_dfe_meta *m = blt_find_by_id(a);
    if (m == nullptr) return nullptr;
    // Some built-ins are shown only while the server runs with the analytic store flag. With no
    // current server the flag counts as off, so they stay hidden then too.
    if ((blt_builtin_property_word(a) & BLT_PROP_HIDDEN_UNLESS_ENABLED) != 0 &&
        (srv_current() == nullptr || (srv_current()->server_flags & SRV_FLAG_ANALYTIC_STORE) == 0))
        return nullptr;
    return m;
}

// The naming scheme of the CharSet property's extra text; 0 for an unknown one.
int32_t charset_scheme(const char *extra) {
    // No extra text selects the server's own naming, which is different from the 0 returned for a
    // word that is not in the table.
    if (extra == nullptr) return kSchemeOwn;
    static const struct {
        const char *word;
        int32_t scheme;
    } kSchemes[] = {{"ZMT", kSchemeZmt},         {"IANA", kSchemeIana}, {"MIME", kSchemeMime},
                    {"JAVA", kSchemeJava},       {"WINDOWS", kSchemeWindows}, {"UTR22", kSchemeUtr22},
                    {"IBM", kSchemeIbm},         {"ICU", kSchemeIcu}};
    const Connection *c = conn_current();
    // The words are compared by the current database's rules for names. Without a connection db
    // stays null and is passed on as such.
    const Database *db = c != nullptr ? c->current_database : nullptr;
    for (const auto &s : kSchemes)
        if (db_compare_names(extra, s.word, db) == 0) return s.scheme;
    return 0;
}

// Serves the four message properties. P_MAX_MESSAGE ignores a and gives the highest line number,
// while the other three take a as the line to fetch and differ only in which part of it they show.
bool message_line(int n, int32_t a, a_prop_value *out) {
    DBMsgList *list = msg_server_list();
    if (list == nullptr) return false;
    if (n == P_MAX_MESSAGE) {
        // Lines are numbered from 0; the entry being filled is not a line yet.
        list->lock();
        const uint32_t total = list->lines_total;
        list->unlock();
        // With no lines there is no highest number, and total - 1 would wrap around in unsigned
        // arithmetic. With 5 lines the answer is 4.
        if (total == 0) return false;
        prop_value_set_u64(out, total - 1);
        return true;
    }
    // Must precede the cast to uint32_t below, which would turn -1 into 4294967295.
    if (a < 0) return false;
    char text[PROP_VALUE_MAX + 1];
    a_timestamp time{};
    if (!msg_list_line(list, uint32_t(a), text, sizeof text, &time)) return false;
    char when[64] = "";
    if (n == P_MESSAGE_TEXT) {
        prop_value_set(out, text);
    } else if (n == P_MESSAGE) {
        // P_MESSAGE puts the time in front of the text, in the message list's own format.
        // P_MESSAGE_TIME below uses the connection's timestamp format instead.
        msg_list_format_time(list, time, when, sizeof when);
        prop_value_set(out, (std::string(when) + text).c_str());
    } else {
        connection_timestamp_text(conn_current(), time, when, sizeof when);
        prop_value_set(out, when);
    }
    return true;
}

// Whether the server has finished its start (the values that need it
// running answer nothing before).
bool server_running() {
    const Server *s = srv_current();
    return s != nullptr && s->startup_finished.load() != 0;
}

// The time the server is set to stop at, as timestamp text; "none" when no
// stop time is armed.
bool quitting_time(a_prop_value *out) {
    if (!server_running()) return false;
    // A clock value in milliseconds, not a date; 0 means that no stop is armed.
    const uint64_t at = env_notifier_quitting_clock();
    if (at == 0) {
        prop_value_set(out, "none");
        return true;
    }
    // The clock counts milliseconds from an origin of its own: the stop time
    // is now plus what is left of the wait.
    const uint64_t now_ms = clock_read_ms();
    // A stop time already passed leaves 0, so the answer is the present moment and the unsigned
    // subtraction can't wrap.
    const uint64_t left_ms = at > now_ms ? at - now_ms : 0;
    a_timestamp when;
    dt_now_timestamp(&when);
    // A timestamp holds whole minutes plus microseconds within the minute, so the wait is split
    // the same way and the overflow carried. With 90500 ms left and 45000000 micros now, the sum
    // is 45000000 + 30500000 = 75500000; minutes grow by 1 + 1 and micros become 15500000.
    const uint64_t micros = uint64_t(when.micros) + (left_ms % 60000) * 1000;
    when.minutes += uint32_t(left_ms / 60000 + micros / DT_MICROS_PER_MINUTE);
    when.micros = uint32_t(micros % DT_MICROS_PER_MINUTE);
    char text[PROP_VALUE_MAX + 1];
    connection_timestamp_text(conn_current(), when, text, sizeof text);
    prop_value_set(out, text);
    return true;
}

// The client links' liveness (120 seconds when unset) or idle time-out.
bool link_timeout(bool liveness, a_prop_value *out) {
    if (!server_running()) return false;
    int16_t live = -1, idle = 0;
    conn_login_timeouts(&live, &idle);
    // Only a negative liveness counts as unset and becomes 120; a liveness of 0 is reported as 0.
    prop_value_set_i64(out, liveness ? (live < 0 ? 120 : live) : idle);
    return true;
}

// The message log's file name and size limit.
bool message_log(bool name, a_prop_value *out) {
    DBMsgList *list = msg_server_list();
    if (name) {
        char text[PROP_VALUE_MAX + 1] = "";
        // Without a message list the name stays empty and the property still answers true, unlike
        // message_line, which answers false.
        if (list != nullptr) msg_list_log_path(list, text, sizeof text);
        prop_value_set(out, text);
        return true;
    }
    uint64_t limit = 0;
    if (list != nullptr) {
        // The limit is read under the list's lock, as lines_total is in message_line.
        list->lock();
        limit = list->max_log_size;
        list->unlock();
    }
    prop_value_set_u64(out, limit);
    return true;
}

bool message_text(uint32_t id, a_prop_value *out) {
    const Connection *c = conn_current();
    // The connection's own catalog is preferred, so the text follows that connection's messages;
    // the server's catalog serves calls made without a connection.
    msg_catalog *m = c != nullptr ? conn_message_list(c) : msg_server_catalog();
    if (m == nullptr) return false;
    char text[PROP_VALUE_MAX + 1];
    // A result of 0 means the catalog has no text for the id, and the property then has no value.
    if (msg_get_text(m, id, text, sizeof text) == 0) return false;
    prop_value_set(out, text);
    return true;
}

}  // namespace

// Stores the whole word at once, so a reader sees either the old set of flags or the new one,
// never a mixture.
void srv_set_request_logging(uint32_t flags) { g_request_logging.store(flags); }
uint32_t srv_request_logging() { return g_request_logging.load(); }

// Builds the text in three steps: NONE, ALL or a list, then the replace word. For example 0x45
// gives "SQL+hostvars+replace", 0x81 gives "SQL+blocks" and 0xFF gives "ALL+replace".
void request_logging_words(uint32_t flags, char *buffer, size_t size) {
    std::string t;
    // Bits above the low byte have no word and do not count, so 0x100 is also NONE.
    if ((flags & 0xFF) == 0) {
        // The mask 0xBF is every flag but replace (0x40), which is added separately below and so
        // does not decide whether the text is ALL.
        t = "NONE";
    } else if ((flags & 0xBF) == 0xBF) {
        t = "ALL";
    } else {
        // The words of the inner table refine SQL logging and are added only when the SQL bit is
        // set.
        if (flags & 0x01) {
            t = "SQL";
            static const struct {
                uint32_t bit;
                const char *word;
            } kWords[] = {{0x02, "+other"}, {0x04, "+hostvars"}, {0x08, "+plan"}, {0x10, "+procedures"},
                          {0x20, "+triggers"}};
            for (const auto &w : kWords)
                if (flags & w.bit) t += w.word;
        }
        if (flags & 0x80) t += "+blocks";
    }
    if (flags & 0x40) t += "+replace";
    // Text longer than the caller's buffer is cut, and the result is still terminated when size is
    // not 0.
    snprintf(buffer, size, "%s", t.c_str());
}

bool server_property_value(int n, int32_t a, const char *extra, a_prop_value *out) {
    // Emptying the output first is what lets each later return of false leave no value behind.
    prop_value_set(out, nullptr);
    // The scope table is asked only about 153 to 355. The counters 100 to 152 skip this test and
    // reach the default case, and numbers outside 100 to 355 are refused on the next line.
    if (n >= 153 && n <= 355 && (prop_scope(n) & PROP_SCOPE_SERVER) == 0) return false;
    if (n < 100 || n > 355) return false;
    char text[PROP_VALUE_MAX + 1];
    switch (n) {
    case P_PLATFORM_VER: return uname_text(false, out);
    case P_COMPACT_PLATFORM_VER: return uname_text(true, out);
    case P_MAX_MESSAGE:
    case P_MESSAGE:
    case P_MESSAGE_TEXT:
    case P_MESSAGE_TIME: return message_line(n, a, out);
    case P_COMPANY_NAME: return message_text(13368, out);
    case P_LEGAL_COPYRIGHT: return message_text(5015, out);
    case P_LEGAL_TRADEMARKS: return message_text(5016, out);
    case P_QUITTING_TIME: return quitting_time(out);
    case P_REQUEST_LOG_NUM_FILES:
    case P_REQUEST_LOG_MAX_SIZE:
        // The request log is one file without a size limit.
        prop_value_set_u64(out, 0);
        return true;
    case P_LIVENESS_TIMEOUT: return link_timeout(true, out);
    case P_IDLE_TIMEOUT: return link_timeout(false, out);
    case P_LANGUAGE: {
        const LanguageDef *l = lang_default(false);
        // A missing default language, or one without a name, still gives a value rather than
        // false.
        prop_value_set(out, l != nullptr && l->name != nullptr ? l->name : "unknown");
        return true;
    }
    case P_DEFAULT_NCHAR_COLLATION: prop_value_set(out, cs_context().IcuAvailable() ? "UCA" : "UTF8BIN"); return true;
    case P_KESTRO_IDENTIFIER:
        db_identity_text_copy(text, sizeof text);
        prop_value_set(out, text);
        return true;
    case P_MULTI_PROGRAMMING_LEVEL: prop_value_set_u64(out, uint64_t(srv_live_workers())); return true;
    case P_HTTP_PORTS:
    case P_HTTPS_PORTS:
        // The server runs no HTTP listeners.
        prop_value_set(out, "");
        return true;
    case P_CONSOLE_LOG_MAX_SIZE: return message_log(false, out);
    case P_WEB_CLIENT_LOGGING: prop_value_set_yes_no(out, false); return true;
    case P_IS_RSA_AVAILABLE: prop_value_set_yes_no(out, crypto_providers().rsa_available()); return true;
    case P_IS_ECC_AVAILABLE: prop_value_set_yes_no(out, crypto_providers().ecc_available()); return true;
    case P_REQUEST_LOGGING:
        request_logging_words(srv_request_logging(), text, sizeof text);
        prop_value_set(out, text);
        return true;
    case P_CHAR_SET: {
        const int32_t scheme = charset_scheme(extra);
        // Scheme 0 means the extra text named no known scheme. That, and a scheme without a label
        // for the character set, both answer false.
        const char *label = scheme != 0 ? charset_label_text(scheme) : nullptr;
        if (label == nullptr) return false;
        prop_value_set(out, label);
        return true;
    }
    case P_PHYSICAL:
    case P_PHYSICAL_USED:
    case P_LOGICAL:
    case P_LOGICAL_USED: {
        // The four properties share one answer, the number of processors online at this moment.
        // sysconf returns -1 on failure, which must not be cast to an unsigned count.
        const long count = sysconf(_SC_NPROCESSORS_ONLN);
        if (count <= 0) return false;
        prop_value_set_u64(out, uint64_t(count));
        return true;
    }
    case P_MACHINE_NAME: {
        char host[64] = "";
        // The array starts as zeros and the call is given one byte less than its size, so the last
        // byte stays zero and the name is terminated even when it fills the rest.
        if (gethostname(host, sizeof host - 1) != 0) return false;
        host[63] = '\0';
        prop_value_set(out, host);
        return true;
    }
    case P_COMMAND_LINE:
        if (!caller_is_dba()) return false;
        server_command_line_text(text, sizeof text);
        prop_value_set(out, text);
        return true;
    case P_PROCESS_CPU:
    case P_PROCESS_CPU_USER:
    case P_PROCESS_CPU_SYSTEM: {
        // cpu_time_text takes 0 for user time, 1 for system time and 2 for the total.
        const int kind = n == P_PROCESS_CPU ? 2 : n == P_PROCESS_CPU_USER ? 0 : 1;
        prop_value_set(out, cpu_time_text(kind, text, sizeof text));
        return true;
    }
    case P_FUNCTION_NAME:
    case P_FUNCTION_MIN_PARMS:
    case P_FUNCTION_MAX_PARMS: {
        const a_dfe_meta *m = function_of(a);
        if (m == nullptr) return false;
        const uint32_t word = blt_builtin_property_word(a);
        if (n == P_FUNCTION_NAME)
            prop_value_set(out, blt_builtin_name(a));
        else
            prop_value_set_u64(out, n == P_FUNCTION_MIN_PARMS ? (word & 0xFF) : ((word >> 8) & 0xFF));
        return true;
    }
    case P_PROCESSOR_ARCHITECTURE: prop_value_set(out, "X86"); return true;
    case P_NATIVE_PROCESSOR_ARCHITECTURE: {
        struct utsname u;
        if (uname(&u) != 0) return false;
        // The switch asks for the machine type and not u.machine, since a 32-bit process would
        // otherwise be told the 32-bit name.
        const std::string m = machine_type(u);
        const char *word = m == "x86_64" ? "X86_64" : m == "ia64" ? "IA64" : "X86";
        prop_value_set(out, word);
        return true;
    }
    case P_TEMP_DIR:
        if (!caller_is_dba()) return false;
        tmp_dir_get(text, sizeof text);
        // With no temporary directory set, the current directory is reported. getcwd leaves the
        // buffer undefined when it fails, so it is emptied again before use.
        if (text[0] == '\0' && getcwd(text, sizeof text) == nullptr) text[0] = '\0';
        prop_value_set(out, text);
        return true;
    case P_REQUEST_LOG_FILE:
    case P_CONSOLE_LOG_FILE:
    case P_WEB_CLIENT_LOG_FILE:
        // The server's own file names are shown to a DBA only.
        if (!caller_is_dba()) return false;
        if (n == P_CONSOLE_LOG_FILE) return message_log(true, out);
        // text is uninitialized up to here and must be a valid empty string when no name is
        // written below.
        text[0] = '\0';
        // The web-client log: the server runs no web client, so none.
        if (n == P_REQUEST_LOG_FILE) reqlog_file_name(text, sizeof text);
        prop_value_set(out, text);
        return true;
    // Values kept by the server object or in its counters. The number has already passed the range
    // and scope tests above.
    default: return srv_get_property(n, out);
    }
}
