// The link-status rule, the operations Pres itself defines (choosing a
// character set by name, the fatal-error report, the fixed-value send) and
// the out-of-line defaults of IStubPres.
#include "engine/protocol/pres.h"
#include "engine/protocol/stub_pres.h"

#include <stdlib.h>
#include <string.h>

#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/server.h"
#include "engine/store/heap.h"
#include "utils/config/cfg_params.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/converters.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/err_table.h"

namespace {
// Supplies shared presentation behaviour: turning link statuses into results, allocating texts,
// switching character sets by name, reporting fatal errors and parsing connection strings. The
// Pres methods work through virtual operations such as ReadTextInto, SendValue and SetCharSet, so
// the concrete presentation decides what reaches the link. Both set-by-name methods look a set up,
// install it, test the resulting converters and put the previous set back if these cannot be used.
enum : int { ERR_UNKNOWN_CHARSET = 261, ERR_NCHAR_REFUSED = 260, ERR_NO_CONVERTER = 259, ERR_CONNSTR_REFUSED = 692 };
// A text item read whole: 250 bytes and room for a wide terminator.
constexpr size_t PRES_TEXT_BUFFER = 256;

Database *current_database() {
    Connection *c = conn_current();
    if (c == nullptr) return nullptr;
    return c->current_database ? c->current_database : c->database;
}

// A converter object can exist and still be marked invalid, so both are tested.
bool usable(ConnectionConverterSet *set, int index) {
    if (set == nullptr) return false;
    CharsetConverterBase *c = set->holder(index)->converter();
    return c != nullptr && c->valid != 0;
}
}  // namespace

int LinkResult(int status) {
    if (status == PRES_LINK_OK) return 1;
    // A dropped link also gives 0, but without raising an error.
    if (status != PRES_LINK_DROPPED) err_raise(ERR_COMM_ERROR);
    return 0;
}

// A size of zero still asks for one byte.
char *pres_text_new(size_t n) { return static_cast<char *>(heap_alloc(nullptr, HEAP_TAG_MISC, n ? n : 1)); }

void pres_text_free(const void *text) {
    if (text) heap_free(const_cast<void *>(text));
}

int Pres::ReadLongText(char *&out, uint32_t &length, uint32_t limit) {
    out = nullptr;
    length = 0;
    char buffer[PRES_TEXT_BUFFER];
    char *read = nullptr;
    if (!ReadTextInto(read, buffer, sizeof buffer)) return 0;
    // No text is a success, told from an empty one by out staying null.
    if (read == nullptr) return 1;
    size_t n = strlen(read);
    // The limit leaves out the terminator: with a limit of 10, ten characters pass and take 11
    // bytes.
    if (n > limit) {
        err_raise(PRES_ERR_TEXT_TOO_LONG);
        return 0;
    }
    // This copy comes from malloc, not from the heap that pres_text_new and pres_text_free use.
    out = static_cast<char *>(malloc(n + 1));
    if (out == nullptr) {
        err_raise(ERR_NO_MEMORY);
        return 0;
    }
    memcpy(out, read, n + 1);
    length = uint32_t(n);
    return 1;
}

int Pres::SendFixedValue(uint32_t wire_type, const uint8_t *data, uint32_t length) {
    return SendValue(int(wire_type), data, length, length, nullptr, 0);
}

void Pres::SetCharSetByName(const char *name) {
    Database *db = current_database();
    if (db == nullptr) return;
    const CharsetDef *set;
    if (name == nullptr || name[0] == '\0' || cs_name_is_unset(name)) {
        set = db->CharCharset();
    } else {
        set = cs_find_charset(name, kSchemeAny);
        // An empty set makes AttachDatabase take the database's set.
        if (set == nullptr) err_raise1(ERR_UNKNOWN_CHARSET, name);
    }
    // Remembered before the switch, since the converters can be judged only once the new set is
    // installed.
    const CharsetDef *before = CharSet();
    SetCharSet(set);
    if (usable(Converters(), PRES_CONV_TO_CLIENT_CHAR)) return;
    const CharsetDef *dbset = db->CharCharset();
    err_raise2(ERR_NO_CONVERTER, name ? name : "", dbset ? cs_charset_name(dbset, kSchemeOwn) : "");
    SetCharSet(before);
}

void Pres::SetNcharCharSetByName(const char *name) {
    Database *db = current_database();
    if (db == nullptr) return;
    const CharsetDef *set;
    if (name == nullptr || name[0] == '\0' || cs_name_is_unset(name)) {
        set = db->NcharCharset();
    } else {
        set = cs_find_charset(name, kSchemeAny);
        if (set == nullptr) err_raise1(ERR_UNKNOWN_CHARSET, name);
    }
    // Refused before anything is switched, so there is nothing to restore. A set whose shortest
    // character takes two bytes fails here; a null set skips the test.
    if (set != nullptr && set->min_bytes > 1) {
        err_raise1(ERR_NCHAR_REFUSED, name ? name : "");
        return;
    }
    const CharsetDef *before = NcharCharSet();
    SetNcharCharSet(set);
    // Both directions are needed, to the client and to the database; one unusable converter undoes
    // the switch.
    if (usable(Converters(), PRES_CONV_NCHAR_TO_CLIENT) && usable(Converters(), PRES_CONV_NCHAR_TO_DB)) return;
    const CharsetDef *dbset = db->NcharCharset();
    err_raise2(ERR_NO_CONVERTER, name ? name : "", dbset ? cs_charset_name(dbset, kSchemeOwn) : "");
    SetNcharCharSet(before);
}

void Pres::ReportFatalError(const a_request_error_state *record) {
    BeginRequestInput(true);
    a_request *r = req_current();
    // The server's recorded fatal error, with the text recorded with it.
    if (r != nullptr && !err_entry_is_error(r->error.entry))
        req_set_error_str(int(srv_fatal_status()), err_fatal_text(), nullptr);
    SendError(record);
    // Flushed last, so that the error items just written do not wait in the link's buffer.
    Flush();
}

// The connection-parameter keyword table is not in the tree yet: the text
// is not parsed into the parameter set.
int IStubPres::ParseConnectionParameters(const char *text, uint32_t length, void *parameters) {
    cfg_params *set = static_cast<cfg_params *>(parameters);
    if (set == nullptr) return 0;
    // Tested first because copy has room for PRES_CONNSTR_MAX bytes and the terminator; a text of
    // exactly that length still fits.
    if (length > PRES_CONNSTR_MAX) {
        err_raise(ERR_CONNSTR_REFUSED, "the connection string is too long");
        return 0;
    }
    // The parser would stop at an embedded zero and silently ignore the rest.
    if (length > 0 && (text == nullptr || memchr(text, '\0', length) != nullptr)) {
        err_raise(ERR_CONNSTR_REFUSED, "the connection string holds a zero byte");
        return 0;
    }
    // The parser reads a NUL-terminated copy, wiped afterwards (it may hold
    // a password).
    char copy[PRES_CONNSTR_MAX + 1];
    if (length) memcpy(copy, text, length);
    copy[length] = '\0';
    int rc = cfg_params_parse_table(cfg_connection_table, copy, set);
    // An ordinary memset of a buffer that is not read again may be optimised away. Wiping before
    // rc is tested covers the failure path too.
    explicit_bzero(copy, sizeof copy);
    if (rc != CFG_OK) {
        char message[CFG_ERROR_SIZE];
        cfg_params_message(rc, set, message, sizeof message);
        err_raise(ERR_CONNSTR_REFUSED, message);
        return 0;
    }
    return 1;
}

int IStubPres::ReadEndOfValues(PresItem &out) {
    // The caller gets an emptied item, not stale contents, along with the communication error.
    out = PresItem{};
    err_raise(ERR_COMM_ERROR);
    return 0;
}
