// Parameter sets of keyword=value; texts: connection strings, AppInfo texts,
// TLS options and the other option texts that share the notation.
// A parse fills one slot per keyword of the table it is given; the set owns
// heap copies of every value, wipes each with zero bytes when freed, and the
// texts made for display show every secret row as "********".
// Results are codes, never exceptions: 0 success, 1 out of memory, 2 keyword
// without '=', 3 unterminated quote, 5 unknown keyword, 6 unclosed group,
// 7 invalid value; 4, 8, 9, 10 come from connection resolution.
#pragma once
#include <cstddef>
#include <cstdint>

// A value normaliser returns a new heap text to store, or null to refuse it.
typedef char *(*cfg_normaliser)(const char *value);

struct cfg_keyword {
    const char *long_name;   // null ends a table
    const char *short_name;  // or null
    const char *alias;       // or null
    cfg_normaliser normaliser;
    bool bracketed;  // (...) and {...} groups hide ';'
    bool secret;     // wiped and masked
};

enum : int {
    CFG_OK = 0,
    CFG_NO_MEMORY = 1,
    CFG_NO_EQUALS = 2,
    CFG_OPEN_QUOTE = 3,
    CFG_TEXT_AFTER_GROUP = 4,
    CFG_UNKNOWN_KEYWORD = 5,
    CFG_OPEN_GROUP = 6,
    CFG_BAD_VALUE = 7,
    CFG_SOURCE_FILE_MISSING = 8,
    CFG_SOURCE_FILE_UNREADABLE = 9,
    CFG_SOURCE_UNKNOWN = 10,
};

constexpr size_t CFG_ERROR_SIZE = 256;

// Slot numbers of the connection keywords used by callers.
enum : unsigned {
    CFG_UID = 0,
    CFG_PWD = 1,
    CFG_DBN = 2,
    CFG_DBF = 3,
    CFG_DBS = 4,
    CFG_ENG = 5,
    CFG_UNC = 6,
    CFG_START = 7,
    CFG_CON = 8,
    CFG_ASTOP = 9,
    CFG_DSN = 10,
    CFG_INT = 11,
    CFG_FILEDSN = 12,
    CFG_ENP = 13,
    CFG_CBSIZE = 14,
    CFG_DBG = 15,
    CFG_ENC = 16,
    CFG_LTO = 17,
    CFG_LOG = 18,
    CFG_DMRF = 19,
    CFG_LINKS = 20,
    CFG_ASTART = 21,
    CFG_CS = 22,
    CFG_FORCE = 23,
    CFG_DUMP = 24,
    CFG_APP = 25,
    CFG_PROWS = 26,
    CFG_PBUF = 27,
    CFG_DBKEY = 28,
    CFG_COMP = 29,
    CFG_COMPTH = 30,
    CFG_IDLE = 31,
    CFG_LANG = 32,
    CFG_LCLOSE = 33,
    CFG_DTASK = 34,
    CFG_IGNORE_SQLCONNECT = 35,
    CFG_IGNORE_CACHE = 36,
    CFG_RETRY_TO = 37,
    CFG_KRB = 38,
    CFG_TRACE = 39,
    CFG_TLOG = 40,
    CFG_CONNECTION_COUNT = 41,
    CFG_ODBC_SOURCE_COUNT = 60,
};

struct cfg_params {
    uint16_t count = 0;
    char **slots = nullptr;       // count values, then the error buffer
    unsigned positional : 1 = 0;  // filled from the positional connection form
};

// A keyword table with the conventions of its text form.
struct cfg_keyword_table {
    const cfg_keyword *rows;
    unsigned count;
    char separator;  // ';' or ','
};

extern const cfg_keyword_table cfg_connection_table;     // 41 rows
extern const cfg_keyword_table cfg_odbc_source_table;    // 60 rows: connection + data-source extras
extern const cfg_keyword_table cfg_client_info_table;    // 10 rows
extern const cfg_keyword_table cfg_tls_table;            // 8 rows
extern const cfg_keyword_table cfg_remote_source_table;  // 7 rows
extern const cfg_keyword_table cfg_sync_table;           // 41 rows, ',' separator
extern const cfg_keyword_table cfg_notifier_table;       // 16 rows

bool cfg_params_init(cfg_params *set, unsigned count);
// order_out, when given, holds order_cap entries: the slot index of every value
// stored, in order of appearance, then -1 (entries past the capacity are dropped).
int cfg_params_parse(const char *text, cfg_params *set, const cfg_keyword *keywords, bool start_aware, bool keep_first,
                     bool ignore_unknown, int *order_out = nullptr, unsigned order_cap = 0);
void cfg_params_free(cfg_params *set);
const char *cfg_params_value(const cfg_params *set, unsigned index);
// Replaces a slot's value with a copy of text (null clears); the old value is wiped.
bool cfg_params_set_value(cfg_params *set, unsigned index, const char *text);
const char *cfg_params_error(const cfg_params *set);
void cfg_params_set_error(cfg_params *set, const char *text);
// Text form; mask writes "********" for every secret row. Free with free().
char *cfg_params_to_text(const cfg_params *set, const cfg_keyword *keywords, char separator, bool mask);

// Convenience: init with the table's row count and parse (last value wins).
// The connection table is read start-aware; the client information table
// ignores unknown keywords.
int cfg_params_parse_table(const cfg_keyword_table &table, const char *text, cfg_params *set,
                           bool ignore_unknown = false);
// Convenience text for display and logs: the table's separator, secrets masked.
char *cfg_params_display_text(const cfg_keyword_table &table, const cfg_params *set);

bool cfg_keyword_describe(unsigned index, const char **long_name, const char **short_name, const char **alias);
bool cfg_remote_keyword_describe(unsigned index, const char **long_name, const char **short_name, const char **alias);
// Index of the row named name (long, short or alias, letter case ignored), or -1.
int cfg_keyword_find(const cfg_keyword *keywords, const char *name);

bool cfg_bool_parse(const char *text, bool *value, bool exact);
char *cfg_normalise_bool(const char *value);
char *cfg_normalise_number(const char *value);

// The message for a parse result, cut to size and NUL-terminated.
void cfg_params_message(int code, const cfg_params *set, char *buffer, size_t size);

// Decodes an EncryptedPassword value (even-length hexadecimal) into out.
// False for odd length, a non-hex digit or a result that does not fit.
bool cfg_decode_encrypted_password(const char *hex, unsigned char *out, size_t out_size, size_t *out_len);
