// Encryption levels: the parse of a level word with its parameters, and the
// check that turns an Encryption parameter into its normal form.
#include "utils/config/encrypt_level.h"
#include "utils/config/cfg_params.h"
#include "utils/config/cfg_text.h"
#include "utils/config/cs_list.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Turns a protection word and the text of its brackets into a level number plus an owned copy of
// the parameters, and checks whole Encryption values. parse_value splits a comma list and passes
// its first element to parse, which resolves tls through its own parameters to one of the concrete
// levels. enc_check_value walks the same kind of list but needs no level object. An object
// remembers its list in owner, so append and the destructor can both take it out through unlink.
c_encrypt_level::c_encrypt_level(int lvl, const char *params) : level(lvl) { param_text = cfg_strdup(params); }

c_encrypt_level::c_encrypt_level(const char *word, const char *params) { parse(word, params); }

// The copy gets its own parameter text, since both destructors free theirs. error_text, next and
// owner are not taken over: the copy starts outside any list.
c_encrypt_level::c_encrypt_level(const c_encrypt_level &other) : level(other.level) {
    param_text = cfg_strdup(other.param_text);
}

c_encrypt_level &c_encrypt_level::operator=(const c_encrypt_level &other) {
    if (this != &other) {
        level = other.level;
        set_param_text(other.param_text);
    }
    return *this;
}

c_encrypt_level::~c_encrypt_level() {
    if (param_text) cfg_wipe(param_text);  // may name a certificate password
    free(param_text);
    free(error_text);
    if (owner) owner->unlink(this);
}

const char *c_encrypt_level::name_of() const {
    // The names stand in the order of the level numbers, so a new level needs its name at the same
    // index.
    static const char *const names[] = {"none", "simple", "ecc_tls", "rsa_tls", "rsa_tls_fips"};
    return level >= 0 && level <= 4 ? names[level] : nullptr;
}

bool c_encrypt_level::set_param_text(const char *text) {
    char *copy = nullptr;
    // The new copy is made before the old text goes, so on lack of memory the old text stays. Null
    // clears the text.
    if (text && !(copy = cfg_strdup(text))) return false;
    if (param_text) cfg_wipe(param_text);
    free(param_text);
    param_text = copy;
    return true;
}

// Always returns false so that parse can record the word and fail in one statement. The old text
// is freed first, so text must not point into slot.
static bool set_error(char *&slot, const char *text) {
    free(slot);
    slot = cfg_strdup(text);
    return false;
}

bool c_encrypt_level::parse(const char *word, const char *params) {
    if (!word) word = "";
    if (!strcasecmp(word, "simple")) {
        level = SIMPLE;
        return true;
    }
    if (!strcasecmp(word, "none")) {
        level = NONE;
        return true;
    }
    int chosen;
    if (!strcasecmp(word, "ecc_tls") || !strcasecmp(word, "certicom"))
        chosen = ECC_TLS;
    else if (!strcasecmp(word, "rsa_tls"))
        chosen = RSA_TLS;
    else if (!strcasecmp(word, "rsa_tls_fips"))
        chosen = RSA_TLS_FIPS;
    else if (!strcasecmp(word, "tls")) {
        cfg_params set;
        if (!cfg_params_init(&set, cfg_tls_table.count)) return false;
        int code = cfg_params_parse(params, &set, cfg_tls_table.rows, false, false, true);
        if (code) {
            cfg_params_free(&set);
            return false;
        }
        // 7 and 6 are positions in cfg_tls_table and must follow its order. A missing type counts
        // as rsa: with fips YES that gives level 4, without it 3. Type ecc gives 2 whatever fips
        // says.
        const char *fips = cfg_params_value(&set, 7);
        const char *type = cfg_params_value(&set, 6);
        bool on = fips && !strcasecmp(fips, "YES");
        if (!type || !strcasecmp(type, "rsa"))
            chosen = on ? RSA_TLS_FIPS : RSA_TLS;
        else if (!strcasecmp(type, "ecc"))
            chosen = ECC_TLS;
        else {
            // Copied before set is freed, in case type points into it. The level stays as it was
            // here, while an unknown word below resets it to NONE.
            set_error(error_text, type);
            cfg_params_free(&set);
            return false;
        }
        cfg_params_free(&set);
    } else {
        level = NONE;
        return set_error(error_text, word);
    }
    level = chosen;
    if (params) return set_param_text(params);
    return true;
}

bool c_encrypt_level::parse_value(const char *text) {
    if (!text) return true;
    a_cs_list_element_list list;
    if (cs_list_parse(text, &list, nullptr)) return true;
    // A text of blanks only names no level: it changes nothing.
    if (!list.first) return true;
    // Only the first element counts: "simple,tls" gives SIMPLE.
    return parse(list.first->name, list.first->arguments);
}

int enc_check_value(const char *text, char **normalised) {
    static const char *const words[] = {"none",     "simple",  "tls",          "ecc_tls",
                                        "certicom", "rsa_tls", "rsa_tls_fips", "all"};
    if (normalised) *normalised = nullptr;
    a_cs_list_element_list list;
    int code = cs_list_parse(text, &list, nullptr);
    if (code) return code;
    for (a_cs_list_element *e = list.first; e; e = e->next) {
        bool known = false;
        for (const char *w : words) known = known || !strcasecmp(e->name, w);
        if (!known) return CFG_BAD_VALUE;
    }
    if (normalised) {
        // cs_list_to_text gives null for an empty list, which would look like lack of memory
        // below, so an empty text is made here.
        if (!list.first) {
            *normalised = cfg_strdup("");
        } else {
            *normalised = cs_list_to_text(&list);
        }
        if (!*normalised) return CFG_NO_MEMORY;
    }
    return 0;
}

void c_encrypt_level_list::append(c_encrypt_level *e) {
    // An element has one next pointer and so can be in one list only; it leaves the old list
    // before joining this one.
    if (e->owner) e->owner->unlink(e);
    e->next = nullptr;
    e->owner = this;
    if (last)
        last->next = e;
    else
        first = e;
    last = e;
}

void c_encrypt_level_list::unlink(c_encrypt_level *e) {
    c_encrypt_level *prev = nullptr;
    for (c_encrypt_level *c = first; c; prev = c, c = c->next) {
        if (c != e) continue;
        if (prev)
            prev->next = c->next;
        else
            first = c->next;
        // Removing the tail moves last back; if e was the only member, prev is null and both ends
        // become null.
        if (last == c) last = prev;
        break;
    }
    e->next = nullptr;
    e->owner = nullptr;
}

c_encrypt_level_list::~c_encrypt_level_list() {
    while (first) delete first;  // each destructor unlinks itself
}
