// Message catalogs: text fetch through up to four files, conversion to the
// output character set, formatting by message id, OS error and status texts,
// message file names and the fixed texts used when no message file opens.
// Stack buffers only: 256 bytes per fetched message, 768 before conversion.
#include "utils/messages/msg_catalog.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "utils/locale/charset_tables.h"
#include "utils/messages/err_table.h"
#include "utils/messages/msg_format.h"

// A fetch asks the catalog's files in order, first non-empty text wins, and the text passes
// through the converter when the source and output sets differ. The formatting calls first fetch
// the pattern this way, so placeholders are filled after conversion and argument bytes are never
// converted. Error and status calls map a number to a message id and then take the same path. The
// file-name and open-status functions use no catalog, so they work before one has files. A catalog
// has to be initialised before use, and its file list set before texts can be found.
UTResFile::~UTResFile() = default;
int UTResFile::reserved_query_a() { return 0; }
int UTResFile::reserved_query_b() { return 0; }
MsgConverter::~MsgConverter() = default;

namespace {

// The larger size leaves room for source text that shrinks in conversion, such as three-byte UTF-8
// characters becoming two-byte Shift_JIS ones.
enum { kMessageBuffer = 256, kConvertBuffer = 768 };

// Size 0 means there is no byte to write, so the buffer is left alone.
void empty(char *buffer, size_t size) {
    if (size > 0) buffer[0] = '\0';
}

// A file that returns 0 hands the search to the next one, so an empty text counts as missing. With
// no files the loop is skipped and the result is empty.
size_t fetch_from_files(msg_catalog *c, uint32_t id, char *buffer, size_t size) {
    for (int i = 0; i < c->file_count; ++i) {
        size_t n = c->files[i]->get_text(id, buffer, size);
        if (n > 0) return n;
    }
    empty(buffer, size);
    return 0;
}

// Fetches message `id` into a 256-byte buffer; 0 when it is missing or empty.
size_t fetch_pattern(msg_catalog *c, uint32_t id, char (&pattern)[kMessageBuffer]) {
    return msg_get_text(c, id, pattern, sizeof pattern);
}

}  // namespace

void msg_catalog_init(msg_catalog *catalog, CharsetContext *owner, MsgConverter *converter) {
    catalog->owner = owner;
    catalog->converter = converter;
    catalog->file_count = 0;
    for (UTResFile *&f : catalog->files) f = nullptr;
    catalog->source_charset = nullptr;
    catalog->output_charset = nullptr;
    catalog->language = nullptr;
    pthread_mutex_init(&catalog->mutex, nullptr);
    // Clears whatever pair of sets the converter held before; the real pair is chosen once files
    // are set.
    if (converter) converter->select(nullptr, nullptr);
}

// Neither the converter nor the files are deleted, since the catalog owns neither. No other thread
// may still be fetching, because the mutex goes first.
void msg_catalog_destroy(msg_catalog *catalog) {
    pthread_mutex_destroy(&catalog->mutex);
    if (catalog->converter) catalog->converter->select(nullptr, nullptr);
    catalog->converter = nullptr;
}

void msg_catalog_set_files(msg_catalog *catalog, UTResFile *const *files, int n) {
    if (n < 0 || !files) n = 0;
    if (n > MSG_CATALOG_MAX_FILES) n = MSG_CATALOG_MAX_FILES;
    // Slots past n are cleared so that no pointer from an earlier, longer list remains. A call
    // with n = 6 keeps the first four.
    for (int i = 0; i < MSG_CATALOG_MAX_FILES; ++i) catalog->files[i] = i < n ? files[i] : nullptr;
    catalog->file_count = n;
    msg_catalog_update_converter(catalog);
}

// Has to be called again after output_charset changes or a listed file is opened, since the
// converter only learns of a new pair here.
void msg_catalog_update_converter(msg_catalog *catalog) {
    if (catalog->file_count == 0) {
        catalog->source_charset = nullptr;
        catalog->language = nullptr;
    } else {
        for (int i = 0; i < catalog->file_count; ++i) {
            UTResFile *f = catalog->files[i];
            // The first open file speaks for the whole list: texts from later files are converted
            // as if they were in its character set too.
            if (f && f->is_open == 1) {
                catalog->source_charset = f->charset;
                catalog->language = f->language;
                break;
            }
        }
    }
    if (catalog->converter) catalog->converter->select(catalog->source_charset, catalog->output_charset);
}

size_t msg_get_text(msg_catalog *catalog, uint32_t id, char *buffer, size_t size) {
    MsgConverter *cv = catalog->converter;
    // Without conversion the files write straight into the caller's buffer and the catalog mutex
    // is not taken.
    if (!cv || cv->is_identity()) return fetch_from_files(catalog, id, buffer, size);
    // Keeps size - 1 below from wrapping round to a huge length.
    if (size == 0) return 0;
    buffer[0] = '\0';
    char raw[kConvertBuffer];
    // The fetch comes before the lock, so the catalog mutex is not held while a file is being
    // read.
    size_t n = fetch_from_files(catalog, id, raw, sizeof raw);
    if (n == 0) return 0;
    pthread_mutex_lock(&catalog->mutex);
    size_t out = cv->convert(raw, n, buffer, size - 1);
    pthread_mutex_unlock(&catalog->mutex);
    // Guards the terminator's position against a converter that reports more bytes than it was
    // allowed.
    if (out > size - 1) out = size - 1;
    buffer[out] = '\0';
    return out;
}

// The 256-byte limit applies to the pattern alone; inserted values may make the result longer, up
// to size - 1. The arguments must match the placeholder types in the message, taken in
// placeholder-number order.
size_t msg_vformat(msg_catalog *catalog, uint32_t id, char *buffer, size_t size, va_list args) {
    char pattern[kMessageBuffer];
    if (fetch_pattern(catalog, id, pattern) == 0) {
        empty(buffer, size);
        return 0;
    }
    return msg_vformat_text(buffer, size, pattern, args);
}

size_t msg_format(msg_catalog *catalog, uint32_t id, char *buffer, size_t size, ...) {
    va_list ap;
    va_start(ap, size);
    size_t n = msg_vformat(catalog, id, buffer, size, ap);
    va_end(ap);
    return n;
}

size_t msg_format_argv(msg_catalog *catalog, uint32_t id, char *buffer, size_t size, const char *const *texts) {
    char pattern[kMessageBuffer];
    if (fetch_pattern(catalog, id, pattern) == 0) {
        empty(buffer, size);
        return 0;
    }
    return msg_format_text_argv(buffer, size, pattern, texts);
}

// The block holds NUL-ended strings back to back: the four bytes "a", NUL, "b", NUL give %1 = a
// and %2 = b. A last piece without its NUL is ignored.
size_t msg_format_strings(msg_catalog *catalog, uint32_t id, char *buffer, size_t size, const char *block,
                          size_t block_length) {
    char pattern[kMessageBuffer];
    if (fetch_pattern(catalog, id, pattern) == 0) {
        empty(buffer, size);
        return 0;
    }
    return msg_format_text_strings(buffer, size, pattern, block, block_length);
}

uint32_t msg_os_error_id(int error_number) {
    static const struct {
        int err;
        uint32_t id;
    } rows[] = {
        {0, 5017},       {ENOENT, 5031}, {EIO, 5026},    {E2BIG, 5018},   {ENOEXEC, 5032},       {EBADF, 5020},
        {ENOMEM, 5033},  {EACCES, 5019}, {EBUSY, 5021},  {EEXIST, 5024},  {EXDEV, 5038},         {ENODEV, 5030},
        {ENOTDIR, 5035}, {EISDIR, 5027}, {EINVAL, 5025}, {ENFILE, 5029},  {EMFILE, 5028},        {ENOSPC, 5034},
        {EROFS, 5037},   {EDOM, 5023},   {ERANGE, 5036}, {EDEADLK, 5022}, {ENAMETOOLONG, 18185},
    };
    for (auto &r : rows)
        if (r.err == error_number) return r.id;
    // Numbers without a row, EPERM for one, share this id.
    return 5039;
}

char *msg_os_error_text(msg_catalog *catalog, int error_number, char *buffer, size_t size) {
    // The number is passed as a 32-bit integer, so the message's %1 needs a numeric suffix such as
    // !d!.
    msg_format(catalog, msg_os_error_id(error_number), buffer, size, int32_t(error_number));
    return buffer;
}

uint32_t msg_status_id(int32_t code) {
    int32_t id;
    if (status_message_id(code, &id)) return uint32_t(id);
    return msg_os_error_id(code);
}

size_t msg_status_text(msg_catalog *catalog, int32_t kind, int32_t code, char *buffer, size_t size, ...) {
    if (kind == 1) {
        int32_t id;
        // A code with no message of its own leaves this branch and is described as an OS error
        // number below; the further arguments are then unused.
        if (status_message_id(code, &id)) {
            va_list ap;
            va_start(ap, size);
            size_t n = msg_vformat(catalog, uint32_t(id), buffer, size, ap);
            va_end(ap);
            return n;
        }
    } else if (kind != 0) {
        empty(buffer, size);
        return 0;
    }
    msg_os_error_text(catalog, code, buffer, size);
    // With size 0 nothing was written, so the buffer must not be measured.
    return size ? strlen(buffer) : 0;
}

namespace {

// True when `name` names one of the listed sets: the same table row found
// by name, or (for names the tables do not know) the same text.
bool name_in(const char *name, const char *const *list) {
    // A null name matches no list, which makes msg_file_name fall back to "_utf8" for ja, zh and
    // de.
    if (!name) return false;
    const CharsetDef *def = cs_find_charset(name, kSchemeAny);
    for (; *list; ++list) {
        if (def && def == cs_find_charset(*list, kSchemeAny)) return true;
        if (strcasecmp(name, *list) == 0) return true;
    }
    return false;
}

// Names under which the process character sets that choose a message file
// variant are known.
const char *const kShiftJis[] = {"Shift_JIS", "SJIS", "Windows-31J", "cp932", nullptr};
const char *const kEucJp[] = {"EUC-JP", "eucjis", "EUC_JP", nullptr};
const char *const kGbk[] = {"GB18030", "GBK", "cp936", nullptr};
const char *const kGb2312[] = {"GB2312", "eucgb", "EUC-CN", nullptr};
const char *const kIso1[] = {"iso_1", "ISO-8859-1", "ISO_8859-1", "latin1", nullptr};

}  // namespace

// For "ja" with cp932 the result is "orvlgja10_sjis.res"; for "en", which has no variants,
// "orvlgen10.res". A null code gives "orvlg10.res".
void msg_file_name(char *buffer, const char *language_code, const char *process_charset) {
    const char *code = language_code ? language_code : "";
    const char *suffix = "";
    if (strcmp(code, "ja") == 0)
        suffix = name_in(process_charset, kShiftJis) ? "_sjis" : name_in(process_charset, kEucJp) ? "_eucjis" : "_utf8";
    else if (strcmp(code, "zh") == 0)
        suffix = name_in(process_charset, kGbk) ? "_cp936" : name_in(process_charset, kGb2312) ? "_eucgb" : "_utf8";
    else if (strcmp(code, "de") == 0)
        suffix = name_in(process_charset, kIso1) ? "_iso_1" : "_utf8";
    // Only the first two characters of the code are used, and code[1] is read only when code[0] is
    // not the terminator.
    char two[3] = {code[0], code[0] ? code[1] : '\0', '\0'};
    // Nothing here checks the buffer's size; the longest name, "orvlgja10_eucjis.res", takes 21
    // bytes with its NUL.
    strcpy(buffer, "orvlg");
    strcat(buffer, two);
    strcat(buffer, "10");
    strcat(buffer, suffix);
    strcat(buffer, ".res");
}

bool msg_file_version_ok(const char *version_text) {
    char *end = nullptr;
    long v = version_text ? strtol(version_text, &end, 10) : 0;
    // A missing text or one without a number counts as 0 and is accepted. "42" is refused, "100"
    // accepted.
    if (!version_text || end == version_text) v = 0;
    return !(v >= 1 && v <= 99);
}

size_t msg_file_status_text(int status, char *buffer, size_t size, const char *language_code,
                            const char *first_language_code, const char *process_charset) {
    static const char *const texts[] = {
        "An error occurred loading the language resource file (%1).",
        "Language resource file (%1) version mismatch.",
        nullptr,
        "Cannot find the language resource file (%1).",
        "An error occurred parsing the SQLLOCALE environment variable.",
        "Cannot find the language resource file (%1).",
        "An error occurred loading the language resource file (%1).",
    };
    if (status < 0 || status > 6 || !texts[status]) {
        empty(buffer, size);
        return 0;
    }
    const char *first = first_language_code ? first_language_code : "en";
    // With no language given both codes are equal, so a single name is listed.
    const char *code = language_code ? language_code : first;
    char names[2 * MSG_FILE_NAME_SIZE + 4];
    msg_file_name(names, code, process_charset);
    // For "de" with iso_1 and first language "en" the list reads "orvlgde10_iso_1.res,
    // orvlgen10.res".
    if (strcmp(code, first) != 0) {
        strcat(names, ", ");
        msg_file_name(names + strlen(names), first, process_charset);
    }
    return msg_format_text(buffer, size, texts[status], names);
}
