// Default collations, the server character set's labels and the database's
// character sets and collations by the names its header gives.
#include "engine/server/collations.h"

#include <string.h>
#include <strings.h>

#include "engine/request/connection.h"
#include "engine/request/properties.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"

namespace {

// Null both when no default is configured and when the configured name is one coll_find does not
// know, so a misspelt name acts as if none were set. Both callers then go on to their own next
// choice.
const CollationDef *configured_collation() {
    Server *s = srv_current();
    return s != nullptr && !s->default_collation_name.empty() ? coll_find(s->default_collation_name.c_str())
                                                              : nullptr;
}

// The filter in front of cs_charset_name: a scheme that is not listed here makes
// charset_label_text answer null and charset_label 0.
bool known_scheme(int32_t scheme) {
    switch (scheme) {
    case kSchemeOwn:
    case kSchemeIana:
    case kSchemeMime:
    case kSchemeJava:
    case kSchemeWindows:
    case kSchemeUtr22:
    case kSchemeIbm:
    case kSchemeIcu:
    case kSchemeZmt: return true;
    default: return false;
    }
}

}  // namespace

const CollationDef *default_collation() {
    if (const CollationDef *c = configured_collation()) return c;
    Connection *c = conn_current();
    const Database *db = c != nullptr ? c->current_database : nullptr;
    // A worker without a connection, or a connection without a database, skips this step. So does
    // a database whose header names no CHAR collation or an unknown one, since CharCollation
    // answers null for both.
    if (db != nullptr)
        if (const CollationDef *own = db->CharCollation()) return own;
    return coll_fallback();
}

// Unlike default_collation this ignores the current connection's database, so a new database does
// not take over the collation of the one its creator is connected to.
const CollationDef *db_default_collation() {
    if (const CollationDef *c = configured_collation()) return c;
    return coll_process_default();
}

const CharsetDef *srv_charset() { return cs_default_charset(true); }

const char *charset_label_text(int32_t scheme) {
    if (!known_scheme(scheme)) return nullptr;
    return cs_charset_name(srv_charset(), scheme);
}

int charset_label(a_prop_value *holder, int32_t scheme) {
    const char *label = charset_label_text(scheme);
    if (label == nullptr) return 0;
    // With a null holder the caller learns only the length. When there is no label the holder is
    // left as it was, so 0 means that nothing was stored.
    if (holder != nullptr) prop_value_set(holder, label);
    return int(strlen(label));
}

const CharsetDef *Database::CharsetByName(const char *name) const {
    if (name == nullptr) return nullptr;
    // The reserved words are tested before the general lookup, so a character set can't be reached
    // here under one of these names. The answer may be null when the header's own name is empty or
    // unknown.
    if (strcasecmp(name, "db_charset") == 0 || strcasecmp(name, "char_charset") == 0) return CharCharset();
    if (strcasecmp(name, "nchar_charset") == 0) return NcharCharset();
    if (strcasecmp(name, "os_charset") == 0) return cs_default_charset(false);
    return cs_find_charset(name, kSchemeAny);
}

// An empty header name gives null without a lookup, the same answer as for an unknown name.
const CharsetDef *Database::CharCharset() const {
    return charset.empty() ? nullptr : cs_find_charset(charset.c_str(), kSchemeAny);
}

const CharsetDef *Database::NcharCharset() const {
    return charset2.empty() ? nullptr : cs_find_charset(charset2.c_str(), kSchemeAny);
}

const CollationDef *Database::CharCollation() const { return collation.empty() ? nullptr : coll_find(collation.c_str()); }

const CollationDef *Database::NcharCollation() const {
    return collation2.empty() ? nullptr : coll_find(collation2.c_str());
}
