// StubPres: the character sets, converters and catalogs of a presentation.
#include "engine/protocol/stub_pres.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/converters.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_languages.h"
#include "utils/messages/msg_charset_converter.h"
#include "utils/messages/msg_output.h"

namespace {

// A catalog of the connection's own: the server catalog's files, its own
// converter (deleted with it).
struct OwnCatalog : msg_catalog {
    // Lives inside the catalog, so the pointer given to msg_catalog_init stays good until the
    // delete in free_catalog.
    MsgCharsetConverter converter{&cs_context()};
};

msg_catalog *make_catalog() {
    msg_catalog *shared = msg_server_catalog();
    OwnCatalog *own = new (std::nothrow) OwnCatalog;
    // Without memory the connection shares the server's catalog. Code that changes or frees a
    // catalog therefore compares it with msg_server_catalog() first, or it would alter the
    // messages of everyone using that one.
    if (own == nullptr) return shared;
    msg_catalog_init(own, &cs_context(), &own->converter);
    if (shared != nullptr) msg_catalog_set_files(own, shared->files, shared->file_count);
    return own;
}

void free_catalog(msg_catalog *c) {
    if (c == nullptr || c == msg_server_catalog()) return;
    // The destroy comes before the delete because the converter the catalog was set up with is a
    // member and must still exist. The cast holds because any catalog but the shared one was made
    // as an OwnCatalog.
    msg_catalog_destroy(c);
    delete static_cast<OwnCatalog *>(c);
}

Database *current_database() {
    Connection *c = conn_current();
    if (c == nullptr) return nullptr;
    return c->current_database ? c->current_database : c->database;
}

}  // namespace

StubPres::StubPres()
    : client_char_(nullptr),
      client_nchar_(nullptr),
      language_(0),
      client_messages_(nullptr),
      database_messages_(nullptr),
      nchar_explicit_(0),
      converters_(nullptr) {
    client_messages_ = make_catalog();
    database_messages_ = make_catalog();
}

StubPres::~StubPres() {
    if (converters_ != nullptr) {
        converters_->Close();
        delete converters_;
    }
    free_catalog(client_messages_);
    free_catalog(database_messages_);
}

CSConverter *StubPres::Converter(int index) {
    return converters_ != nullptr && index >= 0 && index < 8 ? converters_->holder(index) : nullptr;
}

bool StubPres::Converts(int index) {
    CSConverter *h = Converter(index);
    CharsetConverterBase *c = h ? h->converter() : nullptr;
    return c != nullptr && c->valid != 0 && !c->IsIdentity();
}

// Gives the number of bytes written, -1 when there is nothing to convert (no converter, an invalid
// one or an identity) and the caller may use its input as it is, or -2 when the conversion failed.
// Statuses up to and including kConvTruncated count as converted.
int32_t StubPres::ConvertWith(int index, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t room) {
    if (!Converts(index)) return -1;
    size_t written = 0;
    int r = Converter(index)->ConvertBuffer(out, room, &written, in, n);
    return r > kConvTruncated ? -2 : int32_t(written);
}

// Fills in only what is still unset: a client CHAR set once chosen or taken from a database
// outlives later calls. The NCHAR set follows the CHAR set until SetNcharCharSet marks it
// explicit; an explicit null then takes the database's NCHAR set.
void StubPres::ApplySets(Database *database) {
    if (database != nullptr && client_char_ == nullptr) client_char_ = database->CharCharset();
    if (!nchar_explicit_)
        client_nchar_ = client_char_;
    else if (client_nchar_ == nullptr && database != nullptr)
        client_nchar_ = database->NcharCharset();
}

void StubPres::RefreshCatalogs(Database *database) {
    // The catalogs of this connection take the files of its language (with
    // English behind them) from the process's registry; a language without a
    // file of its own, or no registry, leaves each catalog its files.
    msg_language_files *registry = msg_process_language_files();
    const LanguageDef *language = lang_by_index(language_);
    int status = 0;
    if (registry != nullptr && language != nullptr && registry->file_for(language, &status) != nullptr) {
        for (msg_catalog *c : {client_messages_, database_messages_})
            if (c != nullptr && c != msg_server_catalog()) registry->install(c, language, true);
    }
    // Must run before the client catalog is touched, since client_char_ becomes its output set
    // just below. Client messages go out in the client's set, database messages in the database's;
    // with a null database the latter keep the set they had.
    ApplySets(database);
    if (client_messages_ != msg_server_catalog() && client_messages_ != nullptr) {
        client_messages_->output_charset = client_char_;
        msg_catalog_update_converter(client_messages_);
    }
    if (database != nullptr && database_messages_ != msg_server_catalog() && database_messages_ != nullptr) {
        database_messages_->output_charset = database->CharCharset();
        msg_catalog_update_converter(database_messages_);
    }
}

// The client's sets are settled first because the converters are bound to them. An existing
// converter set is rebound in place, so a change of database or character set comes through here
// again.
void StubPres::AttachDatabase(Database *database) {
    ApplySets(database);
    const CharsetDef *db_char = database ? database->CharCharset() : nullptr;
    const CharsetDef *db_nchar = database ? database->NcharCharset() : nullptr;
    if (converters_ != nullptr) {
        converters_->Rebind(db_char, db_nchar, client_char_, client_nchar_);
    } else {
        converters_ = new (std::nothrow) ConnectionConverterSet;
        if (converters_ != nullptr) converters_->Init(db_char, db_nchar, client_char_, client_nchar_);
    }
    RefreshCatalogs(database);
}

void StubPres::SetCharSet(const CharsetDef *charset) {
    client_char_ = charset;
    // With no current database the set is only remembered, and the next AttachDatabase binds the
    // converters to it.
    if (Database *db = current_database()) AttachDatabase(db);
}

void StubPres::SetNcharCharSet(const CharsetDef *charset) {
    client_nchar_ = charset;
    nchar_explicit_ = 1;
    if (Database *db = current_database()) AttachDatabase(db);
}

void StubPres::SetLanguage(int32_t language) {
    language_ = language;
    // RefreshCatalogs looks the language up through language_, so the field is stored first.
    // Afterwards it is read back from the client catalog, so a language that could not be
    // installed does not stay recorded when the catalog names another.
    RefreshCatalogs(nullptr);
    if (client_messages_ != nullptr && client_messages_->language != nullptr)
        language_ = lang_index(client_messages_->language);
}

int StubPres::ReadTwoTexts(PresItem &first, PresItem &second) {
    PresItem *views[2] = {&first, &second};
    int status = PRES_LINK_OK;
    for (PresItem *v : views) {
        *v = PresItem{};
        if (status != PRES_LINK_OK) continue;  // the first read failed: the second is emptied only
        uint8_t type = 0;
        int32_t length = 0;
        PresItem raw;
        status = ReadRawItem(type, length, raw);
        if (status != PRES_LINK_OK) continue;
        // An item of another type ends the reading with a link error, which LinkResult raises as
        // the communication error.
        if (type != 134) {
            status = PRES_LINK_ERROR;
            continue;
        }
        v->type = type;
        if (length > 250) {
            // A text sent as a long value is no text: its pieces are dropped.
            uint32_t total = 0;
            // Both calls raise their own error on failure, so 0 is returned directly and
            // LinkResult is not asked to raise another.
            if (!ReadLongValueHeader(total) || !SkipLongValue()) return 0;
            continue;
        }
        if (raw.data == nullptr || length <= 0) continue;
        uint8_t converted[2048];
        const uint8_t *text = raw.data;
        int32_t n = ConvertWith(PRES_CONV_TO_DB_CHAR, raw.data, uint32_t(length), converted, sizeof converted);
        if (n == -2) {
            // A text that does not convert is refused, never cut or sent raw.
            err_raise(ERR_CHARSET_CONVERSION_FAILED);
            status = PRES_LINK_DROPPED;  // raised already: fail without a second error
            continue;
        }
        if (n >= 0) {
            text = converted;
        } else {
            n = length;
        }
        // The bound is checked again because conversion can change the length: 200 bytes sent that
        // become 300 are dropped without an error, leaving the item with its type but no data.
        if (n < 1 || n > 250) continue;
        // One byte more than the length recorded, for the terminating zero. The text belongs to
        // the caller, and one copied for `first` stays there even if reading `second` fails.
        char *copy = pres_text_new(size_t(n) + 1);
        memcpy(copy, text, size_t(n));
        copy[n] = '\0';
        v->data = reinterpret_cast<const uint8_t *>(copy);
        v->length = uint16_t(n);
    }
    return LinkResult(status);
}
