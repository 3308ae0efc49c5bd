// Connection request resolution and the typed connection settings.
#include "utils/config/conn_resolve.h"
#include "utils/config/cfg_text.h"
#include "utils/config/encrypt_level.h"
#include "utils/config/inifile.h"
#include "utils/messages/inst_search.h"

#include <strings.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Turns a connection text into a filled slot set, then into typed values. cfg_params_resolve
// parses the text, then lets SQLCONNECT and last the data source fill slots still empty, so an
// earlier source wins, except that credentials move as a group. Values pass between sets by
// pointer through take, which leaves the source slot null so that each text has one owner.
// cfg_conn_settings keeps booleans and numbers beside the slot texts; its setters write both and
// drop the cached text.
void take(cfg_params *target, cfg_params *source, unsigned i) {
    cfg_params_set_value(target, i, nullptr);  // wipes the old value
    target->slots[i] = source->slots[i];
    source->slots[i] = nullptr;
}

const cfg_typed_row *typed_row(unsigned index) {
    for (unsigned i = 0; i < cfg_conn_typed_count; ++i)
        if (cfg_conn_typed[i].index == index) return &cfg_conn_typed[i];
    return nullptr;
}

}  // namespace

int cfg_params_parse_connect(const char *text, cfg_params *set) {
    if (!cfg_params_init(set, CFG_CONNECTION_COUNT)) return CFG_NO_MEMORY;
    // A single '=' or '#' anywhere selects the keyword form, so no positional item, a password
    // included, can contain either. A null text also goes to the keyword parser.
    if (!text || strpbrk(text, "=#")) return cfg_params_parse(text, set, cfg_connection_table.rows, true, false, false);

    set->positional = 1;
    static const unsigned targets[] = {CFG_UID, CFG_PWD, CFG_DBF, CFG_CON};
    const char *p = text;
    // The item == 0 test lets an empty text enter once and leave through the missing comma. For
    // "ann,pw,/d/x.db,c1" the items go to CFG_UID, CFG_PWD, CFG_DBF and CFG_CON in turn; an empty
    // item leaves its slot unset.
    for (unsigned item = 0; *p || item == 0; ++item) {
        const char *comma = strchr(p, ',');
        if (item == 4) {
            // A fifth item: the failing text starts at the fourth ','.
            cfg_params_set_error(set, p - 1);
            return CFG_BAD_VALUE;
        }
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        if (n) {
            char *v = cfg_strndup(p, n);
            if (!v) return CFG_NO_MEMORY;
            bool ok = cfg_params_set_value(set, targets[item], v);
            // The scratch copy may be the password, so it is wiped before its memory goes back to
            // the heap.
            cfg_wipe(v);
            ::free(v);
            if (!ok) return CFG_NO_MEMORY;
            if (targets[item] == CFG_DBF) {
                const char *f = set->slots[CFG_DBF];
                // Derives CFG_ENG from the file name: the part after the last separator, up to its
                // first dot. "/d/sales.v2.db" gives "sales"; "/d/.db" gives nothing and leaves the
                // slot unset.
                const char *base = f;
                for (const char *c = f; *c; ++c)
                    if (*c == '\\' || *c == '/' || *c == ':' || *c == '@') base = c + 1;
                size_t len = strcspn(base, ".");
                if (len > 254) len = 254;
                if (len) {
                    char *eng = cfg_strndup(base, len);
                    if (!eng || !cfg_params_set_value(set, CFG_ENG, eng)) {
                        ::free(eng);
                        return CFG_NO_MEMORY;
                    }
                    ::free(eng);
                }
            }
        }
        if (!comma) break;
        p = comma + 1;
    }
    return CFG_OK;
}

void cfg_params_fill_gaps(cfg_params *target, cfg_params *source, int *order_out, unsigned order_cap) {
    unsigned n = 0;
    auto note = [&](unsigned i) {
        // Keeps one entry free for the closing -1: with order_cap 3, at most two indexes are
        // noted.
        if (order_out && n + 1 < order_cap) order_out[n++] = (int)i;
    };
    // Credentials move only when source has a CFG_UID and target has none. All three slots are
    // then replaced, even by null, so a password already in target is never paired with the
    // CFG_UID of source.
    if (!cfg_params_value(target, CFG_UID) && cfg_params_value(source, CFG_UID)) {
        // Credentials travel together.
        for (unsigned i : {CFG_UID, CFG_PWD, CFG_ENP}) {
            bool had = source->slots[i] != nullptr;
            take(target, source, i);
            if (had) note(i);
        }
    }
    unsigned limit = target->count < source->count ? target->count : source->count;
    if (limit > CFG_CONNECTION_COUNT) limit = CFG_CONNECTION_COUNT;
    // Starts past CFG_UID and CFG_PWD and skips CFG_ENP, because those move only in the block
    // above; a password without a CFG_UID stays in source.
    for (unsigned i = 2; i < limit; ++i) {
        if (i == CFG_ENP || target->slots[i] || !source->slots[i]) continue;
        take(target, source, i);
        note(i);
    }
    if (order_out && order_cap) order_out[n] = -1;
}

int cfg_params_read_data_source(cfg_params *target, cfg_params *source_set, bool *found, bool remote) {
    if (found) *found = false;
    const cfg_keyword_table &table = remote ? cfg_remote_source_table : cfg_connection_table;
    if (!cfg_params_init(source_set, table.count)) return CFG_NO_MEMORY;
    const char *dsn = cfg_params_value(target, CFG_DSN);
    const char *file_dsn = dsn ? nullptr : cfg_params_value(target, CFG_FILEDSN);
    const char *name = dsn ? dsn : file_dsn;
    if (!name) return CFG_OK;
    // Set before the steps that can fail, so each failure below names the data source; success
    // clears it again.
    cfg_params_set_error(target, name);

    char path[INST_PATH_MAX];
    size_t n;
    // A readable file name that fits path is used as it stands; otherwise odbc_ini_locate looks
    // for it, as it does for .odbc.ini.
    if (dsn)
        n = odbc_ini_locate(".odbc.ini", path, sizeof path, true);
    else if (access(file_dsn, R_OK) == 0 && strlen(file_dsn) < sizeof path)
        n = strlen(strcpy(path, file_dsn));
    else
        n = odbc_ini_locate(file_dsn, path, sizeof path, true);
    if (!n) return CFG_SOURCE_FILE_MISSING;

    int code;
    c_cfg_section *section = odbc_ini_section(path, dsn ? dsn : "ODBC", &code);
    if (!section) return code == 9 ? CFG_SOURCE_FILE_UNREADABLE : CFG_SOURCE_UNKNOWN;

    int result = CFG_OK;
    for (unsigned i = 0; i < table.count; ++i) {
        // The keywords that led here are not read back, so a data source cannot redirect to
        // another one. The test is off for remote, whose table numbers its rows differently.
        if (!remote && (i == CFG_DSN || i == CFG_FILEDSN)) continue;
        const cfg_keyword &k = table.rows[i];
        const char *v = nullptr;
        // Tries the long name, then the short one, then the alias; an empty entry counts as absent
        // and lets the next name answer.
        for (const char *key : {k.long_name, k.short_name, k.alias}) {
            if (!key) continue;
            v = section->get_value(key);
            if (v && *v) break;
            v = nullptr;
        }
        if (!v) continue;
        if (!cfg_params_set_value(source_set, i, v)) {
            result = CFG_NO_MEMORY;
            break;
        }
        if (!remote && i == CFG_ENG && strlen(v) > 250) source_set->slots[i][250] = 0;
    }
    delete section;
    if (result == CFG_OK) {
        cfg_params_set_error(target, "");
        if (found) *found = true;
    }
    return result;
}

namespace {

// Reads the data source of target and fills its gaps; the error text names it.
int fill_from_data_source(cfg_params *target) {
    cfg_params source;
    bool found;
    int code = cfg_params_read_data_source(target, &source, &found);
    if (code == CFG_OK && found) cfg_params_fill_gaps(target, &source);
    cfg_params_free(&source);
    return code;
}

}  // namespace

int cfg_params_resolve(const char *text, cfg_params *set) {
    int code = cfg_params_parse_connect(text, set);
    if (code) return code;

    const char *ignore = cfg_params_value(set, CFG_IGNORE_SQLCONNECT);
    if (!ignore || strcasecmp(ignore, "YES")) {
        const char *env = getenv("SQLCONNECT");
        if (env) {
            char value[255];
            cfg_copy_cut(value, sizeof value, env);
            cfg_params extra;
            if (!cfg_params_init(&extra, CFG_ODBC_SOURCE_COUNT)) return CFG_NO_MEMORY;
            code = cfg_params_parse(value, &extra, cfg_connection_table.rows, true, false, false);
            volatile char *w = value;
            // The stack copy can hold a password, so the whole array is cleared through a volatile
            // pointer before the parse result is looked at.
            for (size_t i = 0; i < sizeof value; ++i) w[i] = 0;
            if (code) {
                // extra is about to be freed, so its error text is handed to the set that the
                // caller sees.
                cfg_params_set_error(set, cfg_params_error(&extra));
                cfg_params_free(&extra);
                return code;
            }
            bool had_dsn = cfg_params_value(set, CFG_DSN) != nullptr;
            cfg_params_fill_gaps(set, &extra);
            cfg_params_free(&extra);
            if (!had_dsn && cfg_params_value(set, CFG_DSN)) {
                code = fill_from_data_source(set);
                if (code) return code;
            }
        }
    }

    if (cfg_params_value(set, CFG_DSN) || cfg_params_value(set, CFG_FILEDSN)) {
        code = fill_from_data_source(set);
        if (code) return code;
    }

    // Checked last, because the value may have come from any of the three sources.
    if (const char *enc = cfg_params_value(set, CFG_ENC)) {
        char *normalised = nullptr;
        code = enc_check_value(enc, &normalised);
        if (code) {
            cfg_params_set_error(set, enc);
            return code;
        }
        bool ok = cfg_params_set_value(set, CFG_ENC, normalised);
        ::free(normalised);
        if (!ok) return CFG_NO_MEMORY;
    }
    return CFG_OK;
}

// ---- typed settings ----

void cfg_conn_settings::drop_text() {
    ::free(text_cache);
    text_cache = nullptr;
}

void cfg_conn_settings::free() {
    if (parsed) cfg_params_free(&params);
    parsed = false;
    drop_text();
}

void cfg_conn_settings::reset() {
    free();
    for (unsigned i = 0; i < CFG_CONNECTION_COUNT; ++i) bools[i] = numbers[i] = 0;
    for (unsigned i = 0; i < cfg_conn_typed_count; ++i) {
        const cfg_typed_row &r = cfg_conn_typed[i];
        (r.is_bool ? bools : numbers)[r.index] = r.default_value;
    }
    // When this fails, parsed stays false, and the setters then return false and the text methods
    // null instead of touching the slots.
    parsed = cfg_params_init(&params, CFG_CONNECTION_COUNT);
}

int cfg_conn_settings::parse(const char *text, bool resolve) {
    if (parsed) cfg_params_free(&params);
    parsed = true;  // both parses initialise the set, also when they fail
    int code = resolve ? cfg_params_resolve(text, &params) : cfg_params_parse_connect(text, &params);
    if (code) return code;
    for (unsigned i = 0; i < cfg_conn_typed_count; ++i) {
        const cfg_typed_row &r = cfg_conn_typed[i];
        const char *v = params.slots[r.index];
        if (r.is_bool) {
            bool b;
            // Only a readable boolean changes the stored number; an unreadable one is no error and
            // leaves bools as it was.
            if (v && cfg_bool_parse(v, &b, true)) bools[r.index] = b;
            continue;
        }
        if (!v || !*v) continue;
        uint32_t raw;
        if (!cfg_parse_size(v, r.units, &raw)) {
            cfg_params_set_error(&params, v);
            return CFG_BAD_VALUE;
        }
        // Held in 64 bits, so 3000000000 compares as a large number instead of a negative one.
        int64_t n = raw;
        bool clamped = false;
        if (n > r.maximum) {
            n = r.maximum;
            clamped = true;
        }
        // With a minimum of 10, a written 5 becomes 10, while 0 stays 0 if zero_kept is set and
        // becomes 10 if not.
        if (!(n == 0 && r.zero_kept) && n < r.minimum) {
            n = r.minimum;
            clamped = true;
        }
        numbers[r.index] = (int32_t)n;
        // Where units are allowed, an unclamped 512k stays in the text while numbers holds 524288.
        // Once clamped, the text is rewritten in decimal so that both agree.
        if (r.index == CFG_PBUF && !clamped) continue;  // keeps its unit as written
        char dec[16];
        snprintf(dec, sizeof dec, "%ld", (long)n);
        if (!cfg_params_set_value(&params, r.index, dec)) return CFG_NO_MEMORY;
    }
    return CFG_OK;
}

// Built on first use and owned by the settings: callers must not free it, and the pointer ends
// when a setter, reset or free drops the cache.
const char *cfg_conn_settings::text() {
    if (!text_cache && parsed) text_cache = cfg_params_to_text(&params, cfg_connection_table.rows, ';', false);
    return text_cache;
}

char *cfg_conn_settings::display_text() const {
    return parsed ? cfg_params_to_text(&params, cfg_connection_table.rows, ';', true) : nullptr;
}

bool cfg_conn_settings::is_set(unsigned index) const {
    const char *v = value(index);
    return v && *v;
}

int32_t cfg_conn_settings::bool_value(unsigned index) const {
    const cfg_typed_row *r = typed_row(index);
    return r && r->is_bool ? bools[index] : 0;
}

int32_t cfg_conn_settings::number_value(unsigned index) const {
    const cfg_typed_row *r = typed_row(index);
    return r && !r->is_bool ? numbers[index] : 0;
}

bool cfg_conn_settings::set_bool(unsigned index, bool v) {
    if (index >= CFG_CONNECTION_COUNT || !parsed) return false;
    drop_text();
    bools[index] = v;
    return cfg_params_set_value(&params, index, v ? "TRUE" : "FALSE");
}

// Stores v as given: the bounds of the typed row are applied in parse, not here.
bool cfg_conn_settings::set_number(unsigned index, int32_t v) {
    const cfg_typed_row *r = typed_row(index);
    if (!r || r->is_bool || !parsed) return false;
    drop_text();
    numbers[index] = v;
    char dec[16];
    snprintf(dec, sizeof dec, "%ld", (long)v);
    return cfg_params_set_value(&params, index, dec);
}

bool cfg_conn_settings::set_text(unsigned index, const char *t) {
    if (index >= CFG_CONNECTION_COUNT || !parsed) return false;
    drop_text();
    if (const cfg_typed_row *r = typed_row(index)) {
        if (r->is_bool) {
            bools[index] = 0;
            return cfg_params_set_value(&params, index, "FALSE");
        }
        numbers[index] = 0;
        return cfg_params_set_value(&params, index, "0");
    }
    return cfg_params_set_value(&params, index, t);
}

bool cfg_conn_settings::reset_to_default(unsigned index) {
    if (index >= CFG_CONNECTION_COUNT || !parsed) return false;
    drop_text();
    // A typed slot gets its default written out as text too, while a plain text slot is cleared.
    if (const cfg_typed_row *r = typed_row(index)) {
        if (r->is_bool) {
            bools[index] = r->default_value;
            return cfg_params_set_value(&params, index, r->default_value ? "TRUE" : "FALSE");
        }
        numbers[index] = r->default_value;
        char dec[16];
        snprintf(dec, sizeof dec, "%ld", (long)r->default_value);
        return cfg_params_set_value(&params, index, dec);
    }
    return cfg_params_set_value(&params, index, nullptr);
}

int cfg_params_get_encryption(const cfg_conn_settings &settings, c_encrypt_level *level) {
    const char *enc = settings.value(CFG_ENC);
    if (enc && *enc) return level->parse_value(enc) ? 0 : CFG_BAD_VALUE;
    level->level = c_encrypt_level::NONE;
    level->set_param_text(nullptr);
    return 0;
}
