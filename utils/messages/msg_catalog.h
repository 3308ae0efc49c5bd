// Message files and message catalogs.
// A message file (UTResFile) answers texts by message id; a catalog searches
// up to four open files in turn and delivers texts in its output character
// set through a converter. The server has one global catalog built at
// start-up; output channels keep copies with another output character set.
// Contract: a missing message is an empty text and length 0 everywhere;
// results are cut to the caller's buffer and NUL-ended; formatting inserts
// argument values exactly as given. Fetches of one file are serialised by the
// file's mutex, conversions of one catalog by the catalog's mutex; the file
// list and output set change only while no other thread uses the catalog.
#pragma once
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

struct CharsetDef;
struct LanguageDef;
struct CharsetContext;

// Message ids with a fixed role.
enum : uint32_t {
    MSG_ID_FILE_VERSION = 5000,   // a number; 1 to 99 marks an outdated file
    MSG_ID_CHARSET_LABEL = 8643,  // 8-character label, set name, ";language=..."
};

// A message file. Slot order of the virtual operations is part of the
// contract with the other file kinds.
class UTResFile {
public:
    UTResFile() = default;
    UTResFile(const UTResFile &) = delete;
    UTResFile &operator=(const UTResFile &) = delete;
    virtual ~UTResFile();
    virtual int open(const char *path) = 0;  // 1 when open
    virtual void close() = 0;
    virtual int reserved_query_a();  // answers 0
    virtual int reserved_query_b();  // answers 0
    // Copies message `id` (cut to size - 1 bytes); 0 when the file lacks it.
    virtual size_t get_text(uint32_t id, char *buffer, size_t size) = 0;
    virtual size_t get_wide_text(uint32_t id, uint16_t *buffer, size_t size) = 0;
    virtual void make_file_name(char *buffer, const char *language_code) = 0;

    int is_open = 0;
    const CharsetDef *charset = nullptr;    // the file's own character set
    const LanguageDef *language = nullptr;  // the language it was opened for
};

// Converts message texts from the files' character set to the output set.
// The catalog holds one; none means texts are delivered unchanged.
class MsgConverter {
public:
    virtual ~MsgConverter();
    virtual void select(const CharsetDef *from, const CharsetDef *to) = 0;
    virtual bool is_identity() const = 0;
    // Converts n input bytes into at most out_size bytes; returns the count.
    virtual size_t convert(const char *in, size_t n, char *out, size_t out_size) = 0;
};

enum { MSG_CATALOG_MAX_FILES = 4 };

struct msg_catalog {
    CharsetContext *owner = nullptr;
    MsgConverter *converter = nullptr;  // not owned; none = identity
    int file_count = 0;
    UTResFile *files[MSG_CATALOG_MAX_FILES] = {};  // search order, not owned
    const CharsetDef *source_charset = nullptr;
    const CharsetDef *output_charset = nullptr;
    const LanguageDef *language = nullptr;
    pthread_mutex_t mutex;  // held around every conversion
};

void msg_catalog_init(msg_catalog *catalog, CharsetContext *owner, MsgConverter *converter = nullptr);
void msg_catalog_destroy(msg_catalog *catalog);
// Copies at most four file pointers (0 empties the list), then updates the
// converter.
void msg_catalog_set_files(msg_catalog *catalog, UTResFile *const *files, int n);
// Takes the source set and language from the first open file (kept when no
// file is open) and reselects the converter.
void msg_catalog_update_converter(msg_catalog *catalog);

size_t msg_get_text(msg_catalog *catalog, uint32_t id, char *buffer, size_t size);

// Fetch message `id` (at most 255 bytes) and format it; an empty or missing
// text gives an empty result and 0.
size_t msg_format(msg_catalog *catalog, uint32_t id, char *buffer, size_t size, ...);
size_t msg_vformat(msg_catalog *catalog, uint32_t id, char *buffer, size_t size, va_list args);
size_t msg_format_argv(msg_catalog *catalog, uint32_t id, char *buffer, size_t size, const char *const *texts);
size_t msg_format_strings(msg_catalog *catalog, uint32_t id, char *buffer, size_t size, const char *block,
                          size_t block_length);

// Message id describing a Linux error number.
uint32_t msg_os_error_id(int error_number);
// The message of msg_os_error_id(errno) with the number as its argument.
char *msg_os_error_text(msg_catalog *catalog, int error_number, char *buffer, size_t size);
// Message id of an internal status code, else that of an OS error number.
uint32_t msg_status_id(int32_t code);
// Text of a status pair: kind 0 an errno value, kind 1 an internal status
// code (its message formatted with the further arguments, or the OS text when
// it has none); any other kind an empty text and 0.
size_t msg_status_text(msg_catalog *catalog, int32_t kind, int32_t code, char *buffer, size_t size, ...);

// Open statuses of a message file and their fixed texts, shown when no
// message file could be opened.
enum MsgFileStatus : int {
    MSG_FILE_LOAD_ERROR = 0,
    MSG_FILE_VERSION_MISMATCH = 1,
    MSG_FILE_OPENED = 2,
    MSG_FILE_NOT_FOUND = 3,
    MSG_FILE_BAD_LOCALE = 4,
    MSG_FILE_NOT_FOUND_2 = 5,
    MSG_FILE_LOAD_ERROR_2 = 6,
};
// The fixed text of an open status with %1 = the file names tried: the file
// of `language_code` and, when that is not the first language of the table,
// ", " and the file of `first_language_code`. Returns the length; status 2
// and unknown statuses give an empty text.
size_t msg_file_status_text(int status, char *buffer, size_t size, const char *language_code,
                            const char *first_language_code, const char *process_charset);

// The message file name of a language: "orvlg" + code + "10" + a character
// set suffix for ja, zh and de chosen by the process character set + ".res".
// The buffer holds at least MSG_FILE_NAME_SIZE bytes.
enum { MSG_FILE_NAME_SIZE = 28 };
void msg_file_name(char *buffer, const char *language_code, const char *process_charset);
// Reads the version message text as the file-version check does: true when
// the file is acceptable (a number from 1 to 99 is not).
bool msg_file_version_ok(const char *version_text);
