// Parse and text form of keyword=value; parameter sets. The set owns a heap
// copy of every value; values are wiped with zero bytes before they are
// released (replaced, cleared or freed), because any of them may be a secret.
#include "utils/config/cfg_params.h"
#include "utils/config/cfg_fixed.h"
#include "utils/config/cfg_text.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>

namespace {

// Parses "keyword=value;..." text into a parameter set and writes a set back as text. A row number
// in the keyword table is also the slot number in the set, and one extra slot after the values
// holds the error text. A set must be initialised before it is parsed into, and its message must
// be built before it is freed, because the message takes its detail from that slot. The remaining
// functions check or convert single values: booleans, numbers and hex-coded passwords.
void release(char *&value) {
    if (value) {
        cfg_wipe(value);
        free(value);
        value = nullptr;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Records the stored index, keeping room for the closing -1.
struct order_writer {
    int *out;
    unsigned cap;
    unsigned n = 0;
    void add(int index) {
        // With cap 3 at most two indexes are stored and the third place is left for -1. Further
        // indexes are dropped without an error.
        if (out && n + 1 < cap) out[n++] = index;
    }
    void end() {
        if (out && cap) out[n < cap ? n : cap - 1] = -1;
    }
};

bool is_start_switch(const char *p, const char **after) {
    // -x, -xs and -ec (any case) take one argument that may hold groups.
    if (p[0] != '-') return false;
    // The tests run left to right, so a later character is read only after the earlier one
    // matched, and the scan cannot step past the terminating NUL. *after is set only when the
    // result is true.
    if (p[1] == 'x' || p[1] == 'X') {
        const char *q = p + 2;
        if (*q == 's' || *q == 'S') ++q;
        *after = q;
        return true;
    }
    if ((p[1] == 'e' || p[1] == 'E') && (p[2] == 'c' || p[2] == 'C')) {
        *after = p + 3;
        return true;
    }
    return false;
}

// Start-line value: ends at ';' or the end, except inside a group of a
// switch argument. Returns the end, or null for an unclosed group.
const char *scan_start_line(const char *p) {
    while (*p && *p != ';') {
        const char *q;
        if (is_start_switch(p, &q)) {
            while (*q == ' ') ++q;
            while (*q && *q != ' ' && *q != ';') {
                if (*q == '(' || *q == '{') {
                    // The first closer of the right kind ends the group, since nesting is not
                    // counted here. In "-x(a;b) -m;" the ';' inside the parentheses is skipped and
                    // the value ends at the last one.
                    const char *close = strchr(q + 1, *q == '(' ? ')' : '}');
                    if (!close) return nullptr;
                    q = close + 1;
                } else {
                    ++q;
                }
            }
            p = q;
            continue;
        }
        ++p;
    }
    return p;
}

// Bracketed value: ends at a ';' outside groups; openers of the group's own
// kind nest. Returns the end, or null for an unclosed group.
const char *scan_bracketed(const char *p) {
    // Only the kind of bracket that opened the group is counted. In "(a;(b));c" the depth goes 1,
    // 2, 1, 0 and the value ends at the second ';'. A '{' inside a '(' group, or a closer outside
    // any group, is ordinary text.
    char open = 0, close = 0;
    int depth = 0;
    for (; *p; ++p) {
        if (depth == 0) {
            if (*p == ';') return p;
            if (*p == '(' || *p == '{') {
                open = *p;
                close = *p == '(' ? ')' : '}';
                depth = 1;
            }
        } else if (*p == open) {
            ++depth;
        } else if (*p == close) {
            --depth;
        }
    }
    return depth ? nullptr : p;
}

}  // namespace

// Allocates count value slots plus the error slot. The fields are cleared first, so a set whose
// initialisation failed can still be passed to cfg_params_free. Earlier contents are overwritten
// without being released, so a set in use must be freed before it comes here.
bool cfg_params_init(cfg_params *set, unsigned count) {
    set->count = 0;
    set->slots = nullptr;
    set->positional = 0;
    // The count is kept in 16 bits, and a larger one would be cut when stored.
    if (count > 0xFFFF) return false;
    char **slots = static_cast<char **>(calloc(count + 1, sizeof(char *)));
    if (!slots) return false;
    slots[count] = static_cast<char *>(calloc(CFG_ERROR_SIZE, 1));
    if (!slots[count]) {
        free(slots);
        return false;
    }
    set->count = (uint16_t)count;
    set->slots = slots;
    return true;
}

// May be called again on the same set, because slots becomes null and the first test then returns.
void cfg_params_free(cfg_params *set) {
    if (!set || !set->slots) return;
    for (unsigned i = set->count; i-- > 0;) release(set->slots[i]);
    char *err = set->slots[set->count];
    if (err) {
        // The error text can quote a rejected value. The volatile writes keep the compiler from
        // dropping a wipe of memory that is about to be freed.
        volatile char *p = err;
        for (size_t i = 0; i < CFG_ERROR_SIZE; ++i) p[i] = 0;
        free(err);
    }
    free(set->slots);
    set->slots = nullptr;
    set->count = 0;
    set->positional = 0;
}

const char *cfg_params_value(const cfg_params *set, unsigned index) {
    // An index equal to count is refused too, as that slot is the error text. The returned pointer
    // belongs to the set and lasts until the slot is replaced or the set is freed.
    if (!set || !set->slots || index >= set->count) return nullptr;
    return set->slots[index];
}

bool cfg_params_set_value(cfg_params *set, unsigned index, const char *text) {
    if (!set || !set->slots || index >= set->count) return false;
    char *copy = nullptr;
    // The copy is made before the old value is released, so text may point into that same slot,
    // and when memory runs out the old value stays. A null text clears the slot.
    if (text && !(copy = cfg_strdup(text))) return false;
    release(set->slots[index]);
    set->slots[index] = copy;
    return true;
}

const char *cfg_params_error(const cfg_params *set) {
    if (!set || !set->slots) return "";
    return set->slots[set->count];
}

void cfg_params_set_error(cfg_params *set, const char *text) {
    if (set && set->slots) cfg_copy_cut(set->slots[set->count], CFG_ERROR_SIZE, text);
}

// Three passes give long names priority over short names and short names over aliases, whatever
// the row order. A short name in row 0 therefore loses to an equal long name in row 5.
int cfg_keyword_find(const cfg_keyword *keywords, const char *name) {
    for (int i = 0; keywords[i].long_name; ++i)
        if (!strcasecmp(keywords[i].long_name, name)) return i;
    for (int i = 0; keywords[i].long_name; ++i)
        if (keywords[i].short_name && !strcasecmp(keywords[i].short_name, name)) return i;
    for (int i = 0; keywords[i].long_name; ++i)
        if (keywords[i].alias && !strcasecmp(keywords[i].alias, name)) return i;
    return -1;
}

// The set must have a slot for each row of keywords, because the row found is used as an index
// without a check. Pairs stored before a failing one stay in the set.
int cfg_params_parse(const char *text, cfg_params *set, const cfg_keyword *keywords, bool start_aware, bool keep_first,
                     bool ignore_unknown, int *order_out, unsigned order_cap) {
    order_writer order{order_out, order_cap};
    if (!text) {
        // The list is closed on the early returns as well, so a caller can read up to -1 whatever
        // the result.
        order.end();
        return CFG_OK;
    }
    // Parsing cuts words by writing NULs and closes up doubled quotes in place, so it works on a
    // private copy.
    char *copy = cfg_strdup(text);
    if (!copy) {
        order.end();
        return CFG_NO_MEMORY;
    }
    size_t len = strlen(copy);
    while (len && is_blank(copy[len - 1])) copy[--len] = 0;

    int code = CFG_OK;
    const char *failing = nullptr;
    char *p = copy;
    for (;;) {
        while (cfg_is_space(*p) || *p == ';') ++p;
        if (!*p) break;

        char *kw = p;
        char *sep = p + strcspn(p, "=#");
        if (!*sep) {
            code = CFG_NO_EQUALS;
            failing = kw;
            break;
        }
        char *kw_end = sep;
        while (kw_end > kw && is_blank(kw_end[-1])) --kw_end;
        *kw_end = 0;
        // Taken from sep, not from the text at that place, because the NUL after the keyword may
        // have overwritten the separator.
        p = sep + 1;

        int row = cfg_keyword_find(keywords, kw);
        if (row < 0 && !ignore_unknown) {
            code = CFG_UNKNOWN_KEYWORD;
            failing = kw;
            break;
        }
        // Null for an unknown keyword that is ignored. Its value is still scanned so that p
        // reaches the next pair.
        const cfg_keyword *k = row >= 0 ? &keywords[row] : nullptr;

        while (cfg_is_space(*p)) ++p;
        char *value = p;
        char *value_end;
        bool quoted = false;
        if (k && (*p == '"' || *p == '\'')) {
            // Quoted: a doubled quote stands for one; the text is kept as is.
            char q = *p;
            char *r = p + 1;
            // Writing starts on the opening quote and stays behind reading, so the text can shrink
            // in place: 'a''b' becomes a'b.
            char *w = p;
            value = p;
            for (;;) {
                if (!*r) break;
                if (*r == q) {
                    if (r[1] == q) {
                        *w++ = q;
                        r += 2;
                        continue;
                    }
                    break;
                }
                *w++ = *r++;
            }
            if (!*r) {
                code = CFG_OPEN_QUOTE;
                failing = kw;
                break;
            }
            value_end = w;
            ++r;
            while (cfg_is_space(*r)) ++r;
            // After the closing quote only white space may come before ';' or the end, so 'a'b is
            // refused.
            if (*r && *r != ';') {
                code = CFG_BAD_VALUE;
                failing = kw;
                break;
            }
            p = *r ? r + 1 : r;
            *value_end = 0;
            quoted = true;
        } else {
            // The keyword decides what ends the value. For "(a;b)" a bracketed keyword keeps the
            // whole text, while a plain one stops after "(a".
            const char *end;
            if (k && start_aware && k->short_name && !strcmp(k->short_name, "START"))
                end = scan_start_line(p);
            else if (k && k->bracketed)
                end = scan_bracketed(p);
            else
                end = p + strcspn(p, ";");
            if (!end) {
                code = CFG_OPEN_GROUP;
                failing = value;
                break;
            }
            value_end = const_cast<char *>(end);
            // p must move on before the NUL is written. Afterwards *value_end would read as the
            // end of the text and the remaining pairs would be lost.
            p = *value_end ? value_end + 1 : value_end;
            *value_end = 0;
        }
        // Quoted values skip this trim, which is how a value can keep spaces at its end.
        if (!quoted)
            while (value_end > value && cfg_is_space(value_end[-1])) *--value_end = 0;
        if (!k) continue;  // unknown and ignored

        char *stored;
        if (k->normaliser) {
            // The normaliser returns a new heap string that the set takes over, or null to reject
            // the value.
            stored = k->normaliser(value);
            if (!stored) {
                code = CFG_BAD_VALUE;
                failing = value;
                break;
            }
        } else {
            stored = cfg_strdup(value);
            if (!stored) {
                code = CFG_NO_MEMORY;
                break;
            }
        }
        // An earlier value stays in place and no index is recorded. The normaliser has already
        // run, so one that rejects empty text, as cfg_normalise_bool does, fails before this
        // point.
        if (!*stored) {  // an empty value changes nothing
            free(stored);
            continue;
        }
        if (start_aware && k->short_name && !strcmp(k->short_name, "ENG") && strlen(stored) > 250) stored[250] = 0;
        char *&slot = set->slots[row];
        // With keep_first a value already in the slot wins, even one stored before this call.
        // Otherwise the last one wins, and "A=1;A=2" records the row twice in the order list.
        if (slot && keep_first) {
            release(stored);
            continue;
        }
        release(slot);
        slot = stored;
        order.add(row);
    }
    // failing points into the working copy, so its text must be saved before the copy is wiped.
    if (code > CFG_NO_MEMORY && failing) cfg_params_set_error(set, failing);
    order.end();
    // The working copy holds secrets and was cut by NULs: wipe all of it.
    volatile char *w = copy;
    for (size_t i = 0; i < len; ++i) w[i] = 0;
    free(copy);
    return code;
}

// Returns a heap string that the caller frees, or null when memory runs out. Slots without a value
// are left out, and a set with no values gives an empty string.
char *cfg_params_to_text(const cfg_params *set, const cfg_keyword *keywords, char separator, bool mask) {
    static const char masked[] = "********";
    auto needs_quotes = [](const char *v) { return strpbrk(v, "'\";,= \f\n\r\t") != nullptr; };
    // First pass: the exact length; second pass: the text.
    size_t total = 0;
    for (int pass = 0; pass < 2; ++pass) {
        char *out = nullptr;
        if (pass == 1) {
            out = static_cast<char *>(malloc(total + 1));
            if (!out) return nullptr;
        }
        size_t n = 0;
        auto put = [&](const char *s, size_t len) {
            // In the first pass out is null and only the length is counted. Both passes run the
            // same code, so the allocated size matches what is written.
            if (out) memcpy(out + n, s, len);
            n += len;
        };
        for (unsigned i = 0; i < set->count && keywords[i].long_name; ++i) {
            const char *v = set->slots[i];
            if (!v) continue;
            if (n) put(&separator, 1);
            const char *name = keywords[i].short_name ? keywords[i].short_name : keywords[i].long_name;
            put(name, strlen(name));
            put("=", 1);
            // The mask has a fixed length, so it does not reveal how long the secret is.
            if (mask && keywords[i].secret) v = masked;
            if (needs_quotes(v)) {
                put("'", 1);
                for (const char *c = v; *c; ++c) {
                    // An inner quote is doubled, so a'b is written as 'a''b', the form that
                    // cfg_params_parse reads back.
                    if (*c == '\'') put("'", 1);
                    put(c, 1);
                }
                put("'", 1);
            } else {
                put(v, strlen(v));
            }
        }
        if (pass == 0) {
            total = n;
        } else {
            out[n] = 0;
            return out;
        }
    }
    return nullptr;
}

// Initialises the set itself. When parsing fails the set stays allocated with its error text, so
// the caller builds the message from it and then frees it.
int cfg_params_parse_table(const cfg_keyword_table &table, const char *text, cfg_params *set, bool ignore_unknown) {
    if (!cfg_params_init(set, table.count)) return CFG_NO_MEMORY;
    // Tables are recognised by the address of their rows, so a copy of a table would not get the
    // special treatment.
    bool start_aware = table.rows == cfg_connection_table.rows || table.rows == cfg_odbc_source_table.rows;
    if (table.rows == cfg_client_info_table.rows) ignore_unknown = true;
    return cfg_params_parse(text, set, table.rows, start_aware, false, ignore_unknown);
}

char *cfg_params_display_text(const cfg_keyword_table &table, const cfg_params *set) {
    return cfg_params_to_text(set, table.rows, table.separator, true);
}

bool cfg_keyword_describe(unsigned index, const char **long_name, const char **short_name, const char **alias) {
    // Returning false past the last row lets a caller list the keywords by counting up from 0.
    // Each out pointer may be null, and the strings belong to the table.
    if (index >= cfg_odbc_source_table.count) return false;
    const cfg_keyword &k = cfg_odbc_source_table.rows[index];
    if (long_name) *long_name = k.long_name;
    if (short_name) *short_name = k.short_name;
    if (alias) *alias = k.alias;
    return true;
}

bool cfg_remote_keyword_describe(unsigned index, const char **long_name, const char **short_name, const char **alias) {
    if (index >= cfg_remote_source_table.count) return false;
    const cfg_keyword &k = cfg_remote_source_table.rows[index];
    if (long_name) *long_name = k.long_name;
    if (short_name) *short_name = k.short_name;
    if (alias) *alias = k.alias;
    return true;
}

bool cfg_bool_parse(const char *text, bool *value, bool exact) {
    static const char *const true_words[] = {"yes", "on", "1", "true", "y", "t"};
    static const char *const false_words[] = {"no", "off", "0", "false", "n", "f"};
    if (!text) return false;
    for (int sense = 1; sense >= 0; --sense) {
        const char *const *words = sense ? true_words : false_words;
        for (int i = 0; i < 6; ++i) {
            // Without exact a matching beginning is enough, so "none" counts as false through
            // "no". When no word matches, *value is left untouched.
            bool hit = exact ? !strcasecmp(text, words[i]) : !strncasecmp(text, words[i], strlen(words[i]));
            if (hit) {
                if (value) *value = sense != 0;
                return true;
            }
        }
    }
    return false;
}

char *cfg_normalise_bool(const char *value) {
    bool v;
    if (!cfg_bool_parse(value, &v, true)) return nullptr;
    return cfg_strdup(v ? "YES" : "NO");
}

char *cfg_normalise_number(const char *value) {
    uint32_t v;
    if (!cfg_parse_size(value, true, &v)) return nullptr;
    // The parsed number serves only as a check; the text is stored as it was written.
    return cfg_strdup(value);
}

// Call this before cfg_params_free, since a freed set yields an empty detail. A null set is
// accepted for the same reason.
void cfg_params_message(int code, const cfg_params *set, char *buffer, size_t size) {
    unsigned id;
    const char *arg = cfg_params_error(set);
    switch (code) {
    case 1:
        id = 7941;
        arg = "";
        break;
    case 2:
        id = 7942;
        break;
    case 3:
        id = 7943;
        break;
    case 5:
        id = 7944;
        break;
    case 6:
        id = 7945;
        break;
    case 8:
        id = 9371;
        break;
    case 9:
        id = 9372;
        break;
    case 10:
        id = 8340;
        // The detail here is a stored value and not the error text. It is null when that slot is
        // empty, which the last line turns into "".
        arg = cfg_params_value(set, CFG_DSN);
        break;
    default:
        id = 7946;
        break;
    }
    cfg_msg_format(id, buffer, size, arg ? arg : "");
}

bool cfg_decode_encrypted_password(const char *hex, unsigned char *out, size_t out_size, size_t *out_len) {
    if (!hex) return false;
    size_t n = strlen(hex);
    // Two digits make one byte, so an odd length is refused, as is a result larger than out,
    // before anything is written.
    if (n % 2 || n / 2 > out_size) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    unsigned char prev = 0;
    for (size_t i = 0; i < n / 2; ++i) {
        int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // Clears the bytes decoded so far, so that no part of a password is left behind on
            // failure.
            memset(out, 0, i);
            return false;
        }
        unsigned char raw = (unsigned char)(hi * 16 + lo);
        // Each byte is mixed with a table byte and the previous undecoded byte. For "0A0B" the
        // second result is 0x0B ^ 0x0A = 0x01, combined with table byte 1. The output gets no
        // terminator, so the caller needs *out_len.
        out[i] = raw ^ cfg_password_mixing[i % 14] ^ prev;
        prev = raw;
    }
    if (out_len) *out_len = n / 2;
    return true;
}
