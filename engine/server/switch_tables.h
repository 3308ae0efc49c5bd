// The server's command-line switch tables and the settings they fill.
//
// Rows are matched by prefix in table order, so a row whose name extends
// another row's name stands before it. Positional items are database files;
// the database table holds the switches that follow such an item. The
// parse keeps the latest value of a switch given more than once, so switches
// from OV_SERVER_SWITCHES (placed ahead of the command line) are overridden
// by the command line.
#pragma once
#include <stddef.h>

#include "utils/containers/switch_parser.h"

extern const switch_row srv_server_switches[];
extern const switch_row srv_database_switches[];

enum { SRV_MAX_START_DATABASES = 32 };

// A database file named on the command line with its switches.
struct SrvDatabaseArg {
    char file[512];
    char name[128];  // -n name (empty: the file's name without its directory and extension)
    int read_only;   // -r
    // -xp: the mirroring parameters of the database (empty: not mirrored).
    // They hold the authentication text, so the value is never shown.
    char mirror_options[2048];
};

struct SrvSettings {
    int help;               // -h: list the switches and stop
    int daemon;             // -ud: run as a daemon
    int status_fd;          // -up n: the daemon's status pipe (-1: none)
    int worker_count;       // -gn n: request workers
    int processors;         // -gt n: processors in use (0: every online one)
    int thread_mode;        // -tm: tasks are threads, not fibers
    int lock_wait_timing;   // -zt
    char server_name[64];   // -n name (empty: the program's name)
    char fatal_log[512];    // -oe file
    char message_log[512];  // -o file
    int fatal_action;       // -ha abort|defunct
    int database_count;     // positional items given
    char first_database[512];
    // The page cache (sizes in bytes, 0 = not given) and the page store.
    uint64_t cache_min_bytes;        // -cl
    uint64_t cache_max_bytes;        // -ch
    uint64_t cache_initial_bytes;    // -c
    int cache_auto_resize;           // -ca (on unless -ca-)
    int cache_sizing_statistics;     // -cs
    uint32_t page_size;              // -gp bytes, a power of two 512..65536
    uint32_t checkpoint_log_buffer;  // -gb bytes (used when in [16384, 33554432])
    char debug_flags[256];           // -zd list (srv_parse_debug_flags)
    // Client links and connections.
    char links[1024];               // -x link list (empty: no client links)
    int idle_minutes;               // -ti minutes (0: none)
    int liveness_seconds;           // -tl seconds (0: none)
    int engine_stop_level;          // -gk all (0), dba (1), none (2)
    char dba_default_password[128];  // -dp (empty: none)
    char encryption[1024];           // -ec the encryption levels of client links (srv_encryption_levels)
    // Kerberos logins: the GSS-API library (-kl; empty: the default) and
    // the service whose credential accepts them (-kr "service[@host]";
    // empty: Kerberos logins are off).
    char kerberos_library[512];
    char kerberos_service[256];
    // Mirroring: the arbiter's parameters (-xa, holding authentication
    // texts; empty: no arbiter) and the mirror state file (-xf; empty: the
    // server's name followed by ".mirror_state" in the current folder).
    char arbiter_options[2048];
    char mirror_state_file[512];
    SrvDatabaseArg databases[SRV_MAX_START_DATABASES];
};

// The longest server name (-n): every name the server makes from it holds
// it whole (the engine name, the link directory's entry).
enum : int { SRV_NAME_MAX = 31 };

// Which rule a refused switch broke.
enum SrvSwitchFault : int {
    SRV_SWITCH_OK = 0,
    SRV_SWITCH_UNKNOWN,       // no such switch
    SRV_SWITCH_NO_VALUE,      // the value is missing (or empty)
    SRV_SWITCH_NOT_NUMBER,    // a number was expected
    SRV_SWITCH_OUT_OF_RANGE,  // a number outside the switch's range
    SRV_SWITCH_NOT_A_WORD,    // not one of the switch's words
    SRV_SWITCH_FLAG_VALUE,    // a flag given a value other than + or -
    SRV_SWITCH_BAD_TEXT,      // a text value breaking its rule (too long, a '/')
};

struct SrvSwitchError {
    int fault;         // SrvSwitchFault
    int position;      // the item's index in argv (0: not known)
    char item[256];    // the faulty item as the user typed it, with its switch
    char reason[256];  // the rule, in words ("out of range: 1 to 1000")
};

// Parses argv (argv[0] is the program). 0 when it parses; otherwise the
// faulty item is copied into bad (cut to bad_size) and the answer is its
// position (>0), or -2 for a value that breaks the switch's rule.
int srv_parse_switches(int argc, char **argv, SrvSettings *settings, char *bad, size_t bad_size);
// The same, saying which rule failed and where.
int srv_parse_switches_why(int argc, char **argv, SrvSettings *settings, SrvSwitchError *error);

// Writes the usage text with every server switch (its value, range and
// default) and the switch sources to standard output.
void srv_print_usage(const char *program);

// The daemon's status pipe named on the command line, read before the
// switches are parsed (descriptors are closed before that): -1 when none.
int srv_prescan_status_fd(int argc, char **argv);
// Whether -ud is given (the same pre-scan).
int srv_prescan_daemon(int argc, char **argv);
