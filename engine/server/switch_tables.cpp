// Server switch rows, their parse into SrvSettings, the usage text and the
// pre-scan of the daemon switches.
#include "engine/server/switch_tables.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/server/command_line.h"
#include "engine/server/debug_flags.h"
#include "utils/messages/msg_output.h"

// Longer names first where one name begins with another ("ha" before "h",
// "oe" before "o").
const switch_row srv_server_switches[] = {
    {"gn", "WorkerCount", SWITCH_NUMBER, 0, "20"},
    {"gt", "ProcessorsInUse", SWITCH_NUMBER, 0, "0"},
    {"ha", "FatalAction", SWITCH_TEXT, 0, ""},
    {"h", "Help", SWITCH_BOOL, 0, "false"},
    {"n", "ServerName", SWITCH_TEXT, 0, ""},
    {"oe", "FatalErrorLog", SWITCH_TEXT, 0, ""},
    {"o", "MessageLogFile", SWITCH_TEXT, 0, ""},
    {"tm", "ThreadMode", SWITCH_BOOL, 0, "false"},
    {"ud", "Daemon", SWITCH_BOOL, 0, "false"},
    {"up", "DaemonStatusPipe", SWITCH_NUMBER, 0, ""},
    {"zt", "LockWaitTiming", SWITCH_BOOL, 0, "false"},
    // The page cache and the page store ("c" last of the "c" rows).
    {"ca", "CacheAutoResize", SWITCH_BOOL, 0, "true"},
    {"ch", "CacheMaxSize", SWITCH_SIZE, 0, ""},
    {"cl", "CacheMinSize", SWITCH_SIZE, 0, ""},
    {"cs", "CacheSizingStatistics", SWITCH_BOOL, 0, "false"},
    {"c", "CacheSize", SWITCH_SIZE, 0, ""},
    {"gp", "PageSize", SWITCH_NUMBER, 0, "4096"},
    {"gb", "CheckpointLogBuffer", SWITCH_SIZE, 0, ""},
    {"zd", "DebugFlags", SWITCH_TEXT, 0, ""},
    // Client links and connections.
    // Mirroring: the arbiter's parameters hold authentication texts.
    {"xa", "ArbiterOptions", SWITCH_TEXT, SWITCH_ROW_SECRET, ""},
    {"xf", "MirrorStateFile", SWITCH_TEXT, 0, ""},
    {"x", "Links", SWITCH_TEXT, 0, ""},
    {"ti", "IdleTimeout", SWITCH_NUMBER, 0, "0"},
    {"tl", "LivenessTimeout", SWITCH_NUMBER, 0, "120"},
    {"gk", "EngineStopLevel", SWITCH_TEXT, 0, "dba"},
    {"dp", "DbaDefaultPassword", SWITCH_TEXT, SWITCH_ROW_SECRET, ""},
    // The encryption levels client links may use; a TLS level's parameters
    // may name a certificate password, so the value is never shown.
    {"ec", "Encryption", SWITCH_TEXT, SWITCH_ROW_SECRET, "none"},
    // Kerberos logins (off unless -kr names the service).
    {"kl", "KerberosLibrary", SWITCH_TEXT, 0, ""},
    {"kr", "KerberosService", SWITCH_TEXT, 0, ""},
    {nullptr, nullptr, 0, 0, nullptr},
};

// Rows for the switches that stand after a database file. DbRow indexes them in this order, and
// the row with a null name ends the loops over the table. "n" is also a server switch, so a name
// alone does not tell which table a row belongs to.
const switch_row srv_database_switches[] = {
    {"n", "DatabaseName", SWITCH_TEXT, 0, ""},
    {"r", "ReadOnly", SWITCH_BOOL, 0, "false"},
    // The mirroring parameters hold the authentication text.
    {"xp", "MirrorOptions", SWITCH_TEXT, SWITCH_ROW_SECRET, ""},
    {nullptr, nullptr, 0, 0, nullptr},
};

namespace {

// Indexes into srv_server_switches: the parse passes them to the parser, and last_given and
// number_in_range index the table with them directly. The order must match the table row for row,
// so kWorkers is 0 ("gn") and kKerberosService is 28 ("kr"). A row added or moved in one place
// alone makes later settings read another switch's value.
enum Row {
    kWorkers,
    kProcessors,
    kFatalAction,
    kHelp,
    kName,
    kFatalLog,
    kMessageLog,
    kThreadMode,
    kDaemon,
    kStatusPipe,
    kLockWait,
    kCacheAuto,
    kCacheMax,
    kCacheMin,
    kCacheStats,
    kCacheSize,
    kPageSize,
    kCheckpointBuffer,
    kDebugFlags,
    kArbiter,
    kStateFile,
    kLinks,
    kIdle,
    kLiveness,
    kStopLevel,
    kDbaPassword,
    kEncryption,
    kKerberosLibrary,
    kKerberosService
};
// Indexes into srv_database_switches, under the same rule as Row: "n" is 0, "r" is 1, "xp" is 2.
// They go with a database's index as the second argument of value_of, while Row values go with -1.
enum DbRow { kDbName, kDbReadOnly, kDbMirror };

// What -h says of each switch beyond its row: the value it takes, its
// range or words, and what it does. A row without an entry here is listed
// with its label.
struct SwitchHelp {
    const char *name;
    const char *value;  // placeholder of the value (null: a flag)
    // Both ends are allowed values. The pair 1, 0 marks a row without a range: number_in_range
    // skips its check and print_rows prints no limits.
    long min, max;      // the range of a number (min > max: none)
    const char *text;
};
// The ranges here are enforced as well as printed: number_in_range reads them for -gn, -gt, -up,
// -ti and -tl, so changing one changes what the server accepts. The words of -ha and -gk and the
// limits of -gp are plain text here; the parse code tests those itself and has to be kept in step.
const SwitchHelp kHelpRows[] = {
    {"gn", "<number>", 1, 1000, "request workers"},
    {"gt", "<number>", 0, 1024, "processors in use (0: every online processor)"},
    {"ha", "abort|defunct", 1, 0, "what a fatal error does after its report: abort or leave the process defunct"},
    {"h", nullptr, 1, 0, "list the switches and stop (also --help; --version prints the version)"},
    {"n", "<name>", 1, 0, "server name, at most 31 characters without '/' (default: the program's name)"},
    {"oe", "<file>", 1, 0, "fatal error log; it must be writable at start"},
    {"o", "<file>", 1, 0, "message log: every line the server prints is appended to it"},
    {"tm", nullptr, 1, 0, "run tasks as threads instead of fibers"},
    {"ud", nullptr, 1, 0, "run as a daemon (the starting process ends at once with status 0)"},
    {"up", "<descriptor>", 3, 65535, "an open descriptor that receives the start status (with -ud)"},
    {"zt", nullptr, 1, 0, "time lock waits"},
    {"ca", nullptr, 1, 0, "resize the page cache automatically between its minimum and maximum"},
    {"ch", "<size>", 1, 0, "maximum page cache size (bytes, or with K, M or G)"},
    {"cl", "<size>", 1, 0, "minimum page cache size (bytes, or with K, M or G)"},
    {"cs", nullptr, 1, 0, "print the page cache's sizing statistics"},
    {"c", "<size>", 1, 0, "initial page cache size (bytes, or with K, M or G)"},
    {"gp", "<bytes>", 1, 0, "largest database page size: a power of two from 512 to 65536"},
    {"gb", "<size>", 1, 0, "checkpoint-log buffer size (bytes, or with K, M or G)"},
    {"zd", "<flags>", 1, 0, "debug flags, a comma-separated list of flag names"},
    {"xa", "<parameters>", 1, 0,
     "act as the arbiter of mirrored databases: DBN=name;AUTH=text pairs, and LogFile (the value is never shown)"},
    {"xf", "<file>", 1, 0, "the mirror state file (default: the server name and \".mirror_state\" in the current folder)"},
    {"x", "<links>", 1, 0, "client links, e.g. tcpip(MyIP=127.0.0.1;ServerPort=2638) (none: no client links)"},
    {"ti", "<minutes>", 0, 32767, "idle time-out of client connections (0: none)"},
    {"tl", "<seconds>", 0, 32767, "liveness time-out of client connections (0: none)"},
    {"gk", "all|dba|none", 1, 0, "who may stop the server with STOP ENGINE"},
    {"dp", "<password>", 1, 0, "the DBA password a new database gets when given none (no default)"},
    {"kl", "<library>", 1, 0, "the GSS-API library of Kerberos logins (default: libgssapi_krb5.so.2)"},
    {"kr", "<service>[@<host>]", 1, 0,
     "allow Kerberos logins, accepted for this service principal (none: Kerberos logins are off)"},
};

// Finds an entry by the exact switch name, without its dash. Null is a normal answer that callers
// have to handle; "ec", for one, has no entry.
const SwitchHelp *help_of(const char *name) {
    for (const SwitchHelp &h : kHelpRows)
        if (!strcmp(h.name, name)) return &h;
    return nullptr;
}

// Cuts the text to size - 1 characters and always ends it with a zero byte; null is stored as an
// empty string. It gives no sign of a cut, so callers that must refuse a long text compare its
// length themselves.
void copy_text(char *out, size_t size, const char *text) { snprintf(out, size, "%s", text != nullptr ? text : ""); }

// The row an item names, by the parser's rule (the first row whose name
// starts the item after its dash or two dashes); -1 for none.
int row_of(const char *item, const char **rest) {
    const char *s = item + (item[1] == '-' ? 2 : 1);
    for (int k = 0; srv_server_switches[k].name; ++k) {
        size_t n = strlen(srv_server_switches[k].name);
        if (!strncmp(s, srv_server_switches[k].name, n)) {
            *rest = s + n;
            return k;
        }
    }
    return -1;
}

// The last place argv gives the row's switch: its position and the value
// as typed (the rest of the item, or the next item).
bool last_given(int argc, char **argv, int row, int *position, const char **value) {
    bool found = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] != '-') continue;
        const char *rest = nullptr;
        int k = row_of(a, &rest);
        if (k < 0) continue;
        bool flag = srv_server_switches[k].type == SWITCH_BOOL;
        const char *v = rest;
        // Keeps the index of the switch itself, since taking a separate value below moves i on to
        // the value.
        int at = i;
        // Stepping over the value keeps it from being read as a switch: in "-gn -1" the "-1" is
        // the number of -gn. A flag never takes the next item, and an attached value such as
        // "-gn5" leaves the next item alone.
        if (!flag && !*rest && i + 1 < argc) v = argv[++i];
        if (k == row) {
            // No early return here: a later match overwrites this one, so "-gn 5 -gn 9" gives "9",
            // in line with the parser keeping the latest value.
            found = true;
            *position = at;
            *value = v;
        }
    }
    return found;
}

// Records the refusal; the caller still has to return its own error code. Both texts are copied,
// so callers may pass local buffers.
void fail(SrvSwitchError *e, int fault, int position, const char *item, const char *reason) {
    e->fault = fault;
    e->position = position;
    copy_text(e->item, sizeof e->item, item);
    copy_text(e->reason, sizeof e->reason, reason);
}

// Why the parser stopped at position (the item argv[position]).
void explain_parser_fault(int argc, char **argv, int position, SrvSwitchError *e) {
    if (position >= argc) {
        // Past the end: the last switch lacks its value.
        fail(e, SRV_SWITCH_NO_VALUE, argc - 1, argv[argc - 1], "the value is missing");
        return;
    }
    const char *item = argv[position];
    // With position 1 the item before is the program's path, which is no switch, so an empty text
    // stands in for it.
    const char *previous = position > 1 ? argv[position - 1] : "";
    const char *rest = nullptr;
    // The item is the value of the switch before it when that one takes a
    // value and has none of its own.
    bool is_value = false;
    if (previous[0] == '-') {
        int k = row_of(previous, &rest);
        // The value is a separate item just when nothing follows the name in the previous one:
        // after "-gn" the next item is its value, after "-gn5" it is not.
        is_value = k >= 0 && srv_server_switches[k].type != SWITCH_BOOL && !*rest;
    }
    // The is_value test lets a value that begins with a dash, such as "-x" in "-gn -x", be
    // reported as a bad number of -gn and not as a switch of its own.
    if (item[0] == '-' && !is_value) {
        int k = row_of(item, &rest);
        if (k < 0) {
            fail(e, SRV_SWITCH_UNKNOWN, position, item, "unknown switch (-h lists them)");
            return;
        }
        const switch_row &r = srv_server_switches[k];
        // Prefix matching brings misspelled names here too: "-hello" matches the row "h" with
        // "ello" left over, so it is reported as a value given to the flag -h.
        if (r.type == SWITCH_BOOL) {
            char reason[128];
            snprintf(reason, sizeof reason, "-%s takes no value (write -%s, -%s+ or -%s-)", r.name, r.name, r.name,
                     r.name);
            fail(e, SRV_SWITCH_FLAG_VALUE, position, item, reason);
            return;
        }
        // A switch with its value attached, such as "-gnabc": the item already shows both, so it
        // is reported whole at its own position.
        fail(e, SRV_SWITCH_NOT_NUMBER, position, item, "not a number");
        return;
    }
    // A value item: the switch before it wanted a number.
    char both[256];
    snprintf(both, sizeof both, "%s %s", previous, item);
    // Reports the switch's index, not the value's: for "-gn abc" at 1 and 2 the parser stops at 2,
    // and the error says position 1 with the item "-gn abc".
    fail(e, SRV_SWITCH_NOT_NUMBER, position - 1, both, "not a number");
}

// Checks the number given for row against its range, as typed (a sign
// included: "-gn -1" is out of range, never 4294967295).
bool number_in_range(int argc, char **argv, int row, long *out, SrvSwitchError *e) {
    const SwitchHelp *h = help_of(srv_server_switches[row].name);
    int position = 0;
    const char *typed = nullptr;
    if (!last_given(argc, argv, row, &position, &typed)) return true;  // the default
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look out of range.
    errno = 0;
    long long n = strtoll(typed, &end, 10);
    char item[256], reason[96];
    snprintf(item, sizeof item, "-%s %s", srv_server_switches[row].name, typed);
    // The ERANGE test covers numbers too long for long long, which strtoll clamps. "-gn 1001"
    // fails on the upper limit and gives "out of range: 1 to 1000".
    if (h != nullptr && h->min <= h->max && (errno == ERANGE || n < h->min || n > h->max)) {
        snprintf(reason, sizeof reason, "out of range: %ld to %ld", h->min, h->max);
        fail(e, SRV_SWITCH_OUT_OF_RANGE, position, item, reason);
        return false;
    }
    *out = long(n);
    return true;
}

// The size switches that were given (0 when not).
uint64_t given_size(SwitchParser &parser, int row) {
    if (!parser.is_given(row, -1)) return 0;
    switch_value *v = nullptr;
    parser.value_of(row, -1, &v);
    return v->number;
}

// The cache, page-store and debug-flag switches; 0, or -2 with the fault
// in e.
int parse_store_switches(int argc, char **argv, SwitchParser &parser, SrvSettings *s, SrvSwitchError *e) {
    switch_value *v = nullptr;
    int position = 0;
    const char *typed = nullptr;
    parser.value_of(kCacheAuto, -1, &v);
    s->cache_auto_resize = v->flag;
    parser.value_of(kCacheStats, -1, &v);
    s->cache_sizing_statistics = v->flag;
    s->cache_min_bytes = given_size(parser, kCacheMin);
    s->cache_max_bytes = given_size(parser, kCacheMax);
    s->cache_initial_bytes = given_size(parser, kCacheSize);
    parser.value_of(kPageSize, -1, &v);
    uint32_t page = v->number;
    // A power of two has a single bit set, so page & (page - 1) is 0: 4096 & 4095 is 0, while 6000
    // & 5999 is 5984 and is refused. Zero would pass the bit test, but the lower limit stops it
    // first.
    if (page < 512 || page > 65536 || (page & (page - 1))) {
        last_given(argc, argv, kPageSize, &position, &typed);
        char item[64];
        snprintf(item, sizeof item, "-gp %u", page);
        fail(e, SRV_SWITCH_OUT_OF_RANGE, position, item, "not a power of two from 512 to 65536");
        return -2;
    }
    s->page_size = page;
    s->checkpoint_log_buffer = uint32_t(given_size(parser, kCheckpointBuffer));
    // Client links.
    parser.value_of(kLinks, -1, &v);
    copy_text(s->links, sizeof s->links, v->text);
    // The limit counts the closing zero byte: 1023 characters fit in links, 1024 are refused. The
    // check reads the parser's text, since the copy made above may already be cut.
    if (strlen(v->text ? v->text : "") >= sizeof s->links) {
        last_given(argc, argv, kLinks, &position, &typed);
        fail(e, SRV_SWITCH_BAD_TEXT, position, "-x", "the link list is too long");
        return -2;
    }
    long n = 0;
    parser.value_of(kIdle, -1, &v);
    // Takes the parser's number first, which is the row's default when -ti is absent; the number
    // as typed replaces it after the range check. Liveness below works alike, with 120 as its
    // default.
    s->idle_minutes = int(v->number);
    if (!number_in_range(argc, argv, kIdle, &n, e)) return -2;
    if (parser.is_given(kIdle, -1)) s->idle_minutes = int(n);
    parser.value_of(kLiveness, -1, &v);
    s->liveness_seconds = int(v->number);
    if (!number_in_range(argc, argv, kLiveness, &n, e)) return -2;
    if (parser.is_given(kLiveness, -1)) s->liveness_seconds = int(n);
    parser.value_of(kStopLevel, -1, &v);
    const char *level = v->text ? v->text : "";
    // Turns the word into the number kept in the settings. The compare is exact and case matters.
    // Without -gk the row's default "dba" comes through here and gives 1, so no separate default
    // is needed.
    if (!strcmp(level, "all")) {
        s->engine_stop_level = 0;
    } else if (!strcmp(level, "dba")) {
        s->engine_stop_level = 1;
    } else if (!strcmp(level, "none")) {
        s->engine_stop_level = 2;
    } else {
        last_given(argc, argv, kStopLevel, &position, &typed);
        char item[96];
        snprintf(item, sizeof item, "-gk %.60s", level);
        fail(e, SRV_SWITCH_NOT_A_WORD, position, item, "not one of: all, dba, none");
        return -2;
    }
    parser.value_of(kDbaPassword, -1, &v);
    if (strlen(v->text ? v->text : "") >= sizeof s->dba_default_password) {
        last_given(argc, argv, kDbaPassword, &position, &typed);
        // The item is a fixed text with the value masked, because the error's item is meant to be
        // shown. The -ec, -xa and -xp refusals do the same; a new secret switch needs the same
        // care.
        fail(e, SRV_SWITCH_BAD_TEXT, position, "-dp ****", "the password is too long");
        return -2;
    }
    copy_text(s->dba_default_password, sizeof s->dba_default_password, v->text);
    parser.value_of(kEncryption, -1, &v);
    if (strlen(v->text ? v->text : "") >= sizeof s->encryption) {
        last_given(argc, argv, kEncryption, &position, &typed);
        fail(e, SRV_SWITCH_BAD_TEXT, position, "-ec ****", "the encryption list is too long");
        return -2;
    }
    copy_text(s->encryption, sizeof s->encryption, v->text);
    // Text switches copied into fixed fields; the label is what a refusal
    // shows (a secret one's value never).
    struct {
        int row;
        char *into;
        size_t size;
        const char *label;
    } texts[] = {{kKerberosLibrary, s->kerberos_library, sizeof s->kerberos_library, "-kl"},
                 {kKerberosService, s->kerberos_service, sizeof s->kerberos_service, "-kr"},
                 {kArbiter, s->arbiter_options, sizeof s->arbiter_options, "-xa ****"},
                 {kStateFile, s->mirror_state_file, sizeof s->mirror_state_file, "-xf"}};
    for (const auto &k : texts) {
        parser.value_of(k.row, -1, &v);
        // An absent switch gives its empty default, which passes and leaves the field empty.
        if (strlen(v->text ? v->text : "") >= k.size) {
            last_given(argc, argv, k.row, &position, &typed);
            fail(e, SRV_SWITCH_BAD_TEXT, position, k.label, "the text is too long");
            return -2;
        }
        copy_text(k.into, k.size, v->text);
    }
    parser.value_of(kDebugFlags, -1, &v);
    copy_text(s->debug_flags, sizeof s->debug_flags, v->text);
    char flag[64] = "";
    // Checks the list at parse time, so that a misspelled name stops the start. On failure the
    // name at fault is left in flag, and the error quotes that name instead of the whole list.
    if (srv_parse_debug_flags(s->debug_flags, flag, sizeof flag) != 0) {
        last_given(argc, argv, kDebugFlags, &position, &typed);
        char item[96], reason[128];
        snprintf(item, sizeof item, "-zd %s", flag);
        snprintf(reason, sizeof reason, "'%s' is not a debug flag", flag);
        fail(e, SRV_SWITCH_NOT_A_WORD, position, item, reason);
        return -2;
    }
    // Database files and the switches that follow each.
    for (int i = 0; i < parser.get_positional_count() && i < SRV_MAX_START_DATABASES; ++i) {
        SrvDatabaseArg &d = s->databases[i];
        copy_text(d.file, sizeof d.file, parser.positional_name(i));
        // The index i selects the switches that followed the i-th database file, so each file has
        // its own -n, -r and -xp values.
        parser.value_of(kDbName, i, &v);
        copy_text(d.name, sizeof d.name, v->text);
        parser.value_of(kDbReadOnly, i, &v);
        d.read_only = v->flag;
        parser.value_of(kDbMirror, i, &v);
        if (strlen(v->text ? v->text : "") >= sizeof d.mirror_options) {
            // Position 0 means not known: last_given searches by the server rows and cannot find a
            // database switch.
            fail(e, SRV_SWITCH_BAD_TEXT, 0, "-xp ****", "the mirroring parameters are too long");
            return -2;
        }
        copy_text(d.mirror_options, sizeof d.mirror_options, v->text);
    }
    return 0;
}

}  // namespace

// Checks run in a fixed order and stop at the first failure, so e describes one fault even when
// argv holds several. The parser's own fault comes back as a positive argv index, and a value that
// breaks its switch's rule as -2. The database count is checked before parse_store_switches fills
// the per-database entries.
int srv_parse_switches_why(int argc, char **argv, SrvSettings *s, SrvSwitchError *e) {
    // Clearing gives the values that stand when nothing is stored later: empty texts, and
    // fatal_action 0 when -ha is absent.
    memset(s, 0, sizeof *s);
    memset(e, 0, sizeof *e);
    // Zero is a valid descriptor, so the cleared value could not mean "none".
    s->status_fd = -1;
    SwitchParser parser;
    // The parser counts the rows (and so answers defaults) only when it has an
    // item to parse: with no switches, parse an explicit "help off".
    char help_off[] = "-h-";
    // The parser takes an array of writable strings, hence the local char array instead of a
    // literal. With argc 0 there is no program name, and help_off fills that place as well.
    char *only_program[] = {argc > 0 ? argv[0] : help_off, help_off, nullptr};
    if (argc <= 1) {
        argc = 2;
        argv = only_program;
    }
    int r = parser.parse(argc, argv, srv_server_switches, srv_database_switches);
    // A positive answer is the index where parsing stopped, possibly argc itself when the last
    // switch lacks its value.
    if (r > 0) {
        explain_parser_fault(argc, argv, r, e);
        return r;
    }
    switch_value *v = nullptr;
    parser.value_of(kHelp, -1, &v);
    s->help = v->flag;
    long n = 0;
    parser.value_of(kWorkers, -1, &v);
    // The default 20 comes from the table row; the typed number replaces it below once it is known
    // to lie in 1 to 1000.
    s->worker_count = int(v->number);
    if (!number_in_range(argc, argv, kWorkers, &n, e)) return -2;
    if (parser.is_given(kWorkers, -1)) s->worker_count = int(n);
    parser.value_of(kProcessors, -1, &v);
    s->processors = int(v->number);
    if (!number_in_range(argc, argv, kProcessors, &n, e)) return -2;
    if (parser.is_given(kProcessors, -1)) s->processors = int(n);
    parser.value_of(kFatalAction, -1, &v);
    const char *action = v->text != nullptr ? v->text : "";
    int position = 0;
    const char *typed = nullptr;
    if (!strcmp(action, "abort")) {
        s->fatal_action = 1;
    } else if (!strcmp(action, "defunct")) {
        // Reached with a text that is neither word. An absent -ha has the empty default and passes
        // with fatal_action still 0; a given one is refused, as a missing value when empty and as
        // a wrong word otherwise.
        s->fatal_action = 2;
    } else if (parser.is_given(kFatalAction, -1)) {
        last_given(argc, argv, kFatalAction, &position, &typed);
        char item[256];
        snprintf(item, sizeof item, "-ha %s", action);
        fail(e, *action ? SRV_SWITCH_NOT_A_WORD : SRV_SWITCH_NO_VALUE, position, item,
             *action ? "not one of: abort, defunct" : "the value is missing: one of abort, defunct");
        return -2;
    }
    parser.value_of(kName, -1, &v);
    const char *name = v->text != nullptr ? v->text : "";
    // The rules apply to a given name alone. Without -n the name stays empty, which the settings
    // define as the program's name.
    if (parser.is_given(kName, -1)) {
        last_given(argc, argv, kName, &position, &typed);
        const char *why = nullptr;
        // Declared outside the branches because why may point into it until fail has copied the
        // text.
        char reason[96];
        if (!*name) {
            why = "the name is empty";
        } else if (strlen(name) > size_t(SRV_NAME_MAX)) {
            // A name of 40 characters gives "the name is 40 characters long; at most 31 are
            // allowed". The limit is SRV_NAME_MAX, not the 64 bytes of the field.
            snprintf(reason, sizeof reason, "the name is %zu characters long; at most %d are allowed", strlen(name),
                     int(SRV_NAME_MAX));
            why = reason;
        } else if (strchr(name, '/') != nullptr) {
            why = "a server name holds no '/'";
        }
        if (why != nullptr) {
            char item[256];
            // Shows at most 60 characters of the name, with "..." when it was cut, so a very long
            // name still leaves a readable message.
            snprintf(item, sizeof item, "-n %.60s%s", name, strlen(name) > 60 ? "..." : "");
            fail(e, *name ? SRV_SWITCH_BAD_TEXT : SRV_SWITCH_NO_VALUE, position, item, why);
            return -2;
        }
    }
    copy_text(s->server_name, sizeof s->server_name, name);
    struct TextRow {
        int row;
        char *out;
        size_t size;
    };
    const TextRow files[] = {{kFatalLog, s->fatal_log, sizeof s->fatal_log},
                             {kMessageLog, s->message_log, sizeof s->message_log}};
    for (const TextRow &t : files) {
        parser.value_of(t.row, -1, &v);
        const char *text = v->text != nullptr ? v->text : "";
        // Without the is_given test an absent log switch, whose default is empty, would be refused
        // as an empty file name.
        if (parser.is_given(t.row, -1) && (!*text || strlen(text) >= t.size)) {
            last_given(argc, argv, t.row, &position, &typed);
            char item[256], reason[96];
            snprintf(item, sizeof item, "-%s %.60s%s", srv_server_switches[t.row].name, text,
                     strlen(text) > 60 ? "..." : "");
            // The format for an empty name has no conversion, and C ignores the surplus argument.
            // For a long name t.size - 1 is 511, the longest text that fits with its zero byte.
            snprintf(reason, sizeof reason,
                     *text ? "the file name is longer than %zu characters" : "the file name is empty", t.size - 1);
            fail(e, *text ? SRV_SWITCH_BAD_TEXT : SRV_SWITCH_NO_VALUE, position, item, reason);
            return -2;
        }
        copy_text(t.out, t.size, text);
    }
    parser.value_of(kThreadMode, -1, &v);
    s->thread_mode = v->flag;
    parser.value_of(kDaemon, -1, &v);
    s->daemon = v->flag;
    // The row has no default number, so it is read just when given; otherwise status_fd keeps -1.
    // The range starts at 3 to keep standard input, output and error out.
    if (parser.is_given(kStatusPipe, -1)) {
        if (!number_in_range(argc, argv, kStatusPipe, &n, e)) return -2;
        s->status_fd = int(n);
    }
    parser.value_of(kLockWait, -1, &v);
    s->lock_wait_timing = v->flag;
    s->database_count = parser.get_positional_count();
    if (s->database_count > 0) copy_text(s->first_database, sizeof s->first_database, parser.positional_name(0));
    if (s->database_count > SRV_MAX_START_DATABASES) {
        char reason[96];
        snprintf(reason, sizeof reason, "at most %d database files can be started", int(SRV_MAX_START_DATABASES));
        // Index 32 is the 33rd file, the first one with no place in databases, so the message
        // names the file that went over the limit.
        fail(e, SRV_SWITCH_BAD_TEXT, 0, parser.positional_name(SRV_MAX_START_DATABASES), reason);
        return -2;
    }
    return parse_store_switches(argc, argv, parser, s, e);
}

// Wraps srv_parse_switches_why for callers that need the faulty item but not the reason. On
// success bad is left untouched, so it must not be read then.
int srv_parse_switches(int argc, char **argv, SrvSettings *s, char *bad, size_t bad_size) {
    SrvSwitchError e;
    int r = srv_parse_switches_why(argc, argv, s, &e);
    if (r != 0) copy_text(bad, bad_size, e.item);
    return r;
}

namespace {
void print_rows(const switch_row *rows) {
    for (const switch_row *r = rows; r->name; ++r) {
        // Help entries are looked up for the server table alone. The tables share the name "n",
        // and a lookup by name would describe the database's -n as the server name.
        const SwitchHelp *h = rows == srv_server_switches ? help_of(r->name) : nullptr;
        const char *kind = r->type == SWITCH_BOOL ? "" : r->type == SWITCH_TEXT ? " <text>" : " <number>";
        char sw[48];
        // Three forms come out of this: "-gn <number>" with a placeholder, "-tm" for a flag with a
        // help entry, and "-ec <text>" built from the row's type when there is no entry.
        if (h != nullptr && h->value != nullptr)
            snprintf(sw, sizeof sw, "-%s %s", r->name, h->value);
        else
            snprintf(sw, sizeof sw, "-%s%s", r->name, h != nullptr ? "" : kind);
        std::string text = h != nullptr ? h->text : r->label;
        // For -gn the parts add up to "request workers, 1 to 1000 (default 20)". Flags get no
        // default in the text, so -ca, which is on by default, is listed without one.
        if (h != nullptr && h->min <= h->max) text += ", " + std::to_string(h->min) + " to " + std::to_string(h->max);
        if (r->type != SWITCH_BOOL && r->default_text && *r->default_text)
            text += std::string(" (default ") + r->default_text + ")";
        printf("  %-22s %s\n", sw, text.c_str());
    }
}
}  // namespace

void srv_print_usage(const char *program) {
    char line[MSG_TEXT_SIZE];
    msg_format_server(line, sizeof line, 19113, "Usage: %1!s! [switches] [database-file [database-switches]] ...",
                      program);
    printf("%s\n", line);
    msg_format_server(line, sizeof line, 19114, "Server switches:");
    printf("%s\n", line);
    print_rows(srv_server_switches);
    msg_format_server(line, sizeof line, 19133, "Database switches:");
    printf("%s\n", line);
    print_rows(srv_database_switches);
    msg_format_server(line, sizeof line, 19121,
                      "Switches are read from OV_SERVER_SWITCHES first, then from the command line; an item "
                      "@name is replaced in place by the words of the variable or file name. When a switch is "
                      "given more than once, the last one counts.");
    printf("\n%s\n", line);
    // Standard output may be buffered when it is a pipe or a file; flushing hands the text over
    // before the caller goes on.
    fflush(stdout);
}

// A lenient scan that reports no errors: a missing or bad value is skipped and the full parse is
// left to refuse it. The last usable value wins, so "-up 7 -up 2" gives 7, since 2 is below the
// limit.
int srv_prescan_status_fd(int argc, char **argv) {
    int fd = -1;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strncmp(a, "-up", 3) != 0) continue;
        // Accepts both spellings: "-up7" has its value from the fourth character on, "-up 7" in
        // the next item.
        const char *value = a[3] ? a + 3 : (i + 1 < argc ? argv[i + 1] : nullptr);
        if (value == nullptr) continue;
        char *end = nullptr;
        long n = strtol(value, &end, 10);
        // Requires at least one digit and nothing after the number, so "7x" is ignored. The limits
        // repeat those of the "up" row in kHelpRows and have to change together with them.
        if (end != value && *end == '\0' && n >= 3 && n <= 65535) fd = int(n);
    }
    return fd;
}

// Knows the three spellings of the flag and ignores other items. The last one counts, as in the
// full parse: "-ud -ud-" gives 0, so a command line can switch off what came earlier in argv.
int srv_prescan_daemon(int argc, char **argv) {
    int on = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-ud") || !strcmp(argv[i], "-ud+"))
            on = 1;
        else if (!strcmp(argv[i], "-ud-"))
            on = 0;
    }
    return on;
}
