// Tailoring options, their texts, and the collation record's forms. The
// option text goes through the shared keyword=value parser with a table of
// five keys whose value checks keep the canonical name in place of the text
// given; codes are taken from the canonical names afterwards.
#include "utils/etc/collation_tailoring.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/config/cfg_params.h"
#include "utils/config/cfg_text.h"

namespace {

// Keeps a collation's tailoring options as small codes, rebuilds the texts that describe them, and
// packs the result into a fixed byte record. Parse checks and merges the given options, and
// BuildTexts then derives the three texts from the codes, so changing a code directly leaves the
// texts stale until they are rebuilt. coll_record_fill copies the locale text and codes into a
// record, which leaves as a file or as hex and comes back from a file or a blob. coll_record_init
// goes first, since the fill functions leave some fields untouched.
const char *const kRespectWords[] = {"respect", "yes", "on", "1", "true", nullptr};
const char *const kIgnoreWords[] = {"ignore", "no", "off", "0", "false", nullptr};
const char *const kFrenchWords[] = {"French", "f", nullptr};
// The position is the sort type's code, so entry 0 is null and the search starts at 1. Reordering
// the list would change what a code means.
const char *const kSortTypes[] = {nullptr,  "phonebook", "traditional", "standard", "pinyin",
                                  "stroke", "direct",    "posix",       "big5han",  "gb2312han"};

bool in_list(const char *text, const char *const *words) {
    for (; *words; ++words)
        if (strcasecmp(text, *words) == 0) return true;
    return false;
}

// Turns a parser into a value check: null refuses the value, otherwise the caller gets a fresh
// copy of the canonical name, so yes for CaseSensitivity is kept as Respect.
template <int (*Parse)(const char *, const char **)>
char *check_value(const char *value) {
    const char *name = nullptr;
    if (Parse(value, &name) == 0) return nullptr;
    return cfg_strdup(name);
}

// Rows stand in CollOption order because coll_option_name and Parse index by that enum; the null
// row ends the table. Locale has no check and is taken as given.
const cfg_keyword kTailoringKeys[] = {
    {"Locale", nullptr, nullptr, nullptr, false, false},
    {"CaseSensitivity", "Case", "CaseSensitive", check_value<coll_parse_case>, false, false},
    {"AccentSensitivity", "Accent", "AccentSensitive", check_value<coll_parse_accent>, false, false},
    {"PunctuationSensitivity", "Punct", "PunctuationSensitive", check_value<coll_parse_punct>, false, false},
    {"SortType", nullptr, nullptr, check_value<coll_parse_sort_type>, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// Joins a null-terminated list of strings into one malloc'ed text. A null ends the list, so
// callers pass an empty string for an absent piece.
char *concat(const char *const *parts) {
    size_t n = 1;
    for (const char *const *p = parts; *p; ++p) n += strlen(*p);
    char *out = static_cast<char *>(malloc(n));
    if (out == nullptr) return nullptr;
    out[0] = 0;
    for (const char *const *p = parts; *p; ++p) strcat(out, *p);
    return out;
}

// Writes the low byte first by shifting, independent of host order: 0x12345678 is stored as 78 56
// 34 12.
void put32(uint8_t field[4], int32_t v) {
    uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i) field[i] = uint8_t(u >> (8 * i));
}

// Copies text into a field of `size` bytes, cut to fit, NUL-terminated.
void put_text(char *field, size_t size, const char *text) {
    memset(field, 0, size);
    if (text == nullptr) return;
    size_t n = strlen(text);
    // One byte stays free for the NUL, so a 51-byte field keeps at most 50 bytes of text.
    if (n > size - 1) n = size - 1;
    memcpy(field, text, n);
}

}  // namespace

int coll_parse_case(const char *text, const char **name) {
    if (text == nullptr) return 0;
    int code = 0;
    // Aa and aA differ only by case, so these two need strcmp; the longer words ignore case.
    if (strcmp(text, "Aa") == 0 || strcasecmp(text, "CapsFirst") == 0 || strcasecmp(text, "UpperFirst") == 0) {
        code = 'A';
        *name = "UpperFirst";
    } else if (strcmp(text, "aA") == 0 || strcasecmp(text, "LowerFirst") == 0) {
        code = 'a';
        *name = "LowerFirst";
    } else if (in_list(text, kRespectWords)) {
        // Respect shares its code with UpperFirst; only the name tells them apart, and Parse
        // relies on that in table mode.
        code = 'A';
        *name = "Respect";
    } else if (in_list(text, kIgnoreWords)) {
        code = 'n';
        *name = "Ignore";
    }
    return code;
}

int coll_parse_accent(const char *text, const char **name) {
    if (text == nullptr) return 0;
    if (in_list(text, kFrenchWords)) {
        *name = "French";
        return 'f';
    }
    if (in_list(text, kRespectWords)) {
        *name = "Respect";
        return 'y';
    }
    if (in_list(text, kIgnoreWords)) {
        *name = "Ignore";
        return 'n';
    }
    return 0;
}

// Unlike case and accent, punctuation has no respect words, so yes or on is refused with 0 and
// name stays unset.
int coll_parse_punct(const char *text, const char **name) {
    if (text == nullptr) return 0;
    if (in_list(text, kIgnoreWords)) {
        *name = "Ignore";
        return 'i';
    }
    if (strcasecmp(text, "Primary") == 0) {
        *name = "Primary";
        return 'p';
    }
    if (strcasecmp(text, "Quaternary") == 0) {
        *name = "Quaternary";
        return 'q';
    }
    return 0;
}

int coll_parse_sort_type(const char *text, const char **name) {
    if (text == nullptr) return 0;
    for (int i = 1; i <= 9; ++i)
        if (strcasecmp(text, kSortTypes[i]) == 0) {
            *name = kSortTypes[i];
            return i;
        }
    return 0;
}

const char *coll_case_name(int code, bool table_mode) {
    if (code == 'A') return table_mode ? "Respect" : "UpperFirst";
    if (code == 'a') return table_mode ? "Respect" : "LowerFirst";
    return "Ignore";
}
const char *coll_accent_name(int code) { return code == 'f' ? "French" : code == 'y' ? "Respect" : "Ignore"; }
const char *coll_punct_name(int code) { return code == 'p' ? "Primary" : code == 'q' ? "Quaternary" : "Ignore"; }
const char *coll_sort_type_name(int n) { return n >= 1 && n <= 9 ? kSortTypes[n] : nullptr; }

const char *coll_option_name(CollOption option, bool full) {
    const cfg_keyword &k = kTailoringKeys[option];
    return !full && k.short_name ? k.short_name : k.long_name;
}

CollationTailoring::~CollationTailoring() {
    free(locale);
    free(locale_text);
    free(short_text);
    free(full_text);
}

// Frees whatever the four pointers hold, so they must be null or malloc'ed on entry; the
// constructor nulls them before calling here.
void CollationTailoring::Reset() {
    case_option = 'n';
    accent_option = 'n';
    punct_option = 'p';
    sort_type = 0;
    flags = 0;
    // The texts are owned: dropping them without freeing would leak.
    free(locale);
    free(locale_text);
    free(short_text);
    free(full_text);
    locale = locale_text = short_text = full_text = nullptr;
}

void CollationTailoring::Init(int case_code, int accent_code, int punct_code) {
    Reset();
    case_option = case_code;
    accent_option = accent_code;
    punct_option = punct_code;
}

void CollationTailoring::InitCase(int case_code) {
    Reset();
    case_option = case_code;
    accent_option = case_code == 'n' ? 'n' : 'y';
}

// Parse alone merges into the current options; the reset makes unnamed ones fall back to their
// defaults.
int CollationTailoring::ResetAndParse(const char *text) {
    Reset();
    return Parse(text, 0);
}

int CollationTailoring::SetSortType(int n) {
    sort_type = n;
    return BuildTexts();
}

int CollationTailoring::Parse(const char *text, int table_mode) {
    // The built flag is dropped first and set again only at the end, so a failed call leaves it
    // clear. The table mode flag stays on until Reset.
    flags = uint8_t((flags | kTailoringParsed) & ~kTailoringTextsBuilt);
    if (table_mode) flags |= kTailoringTableMode;
    if (text != nullptr && *text != 0) {
        cfg_params set;
        if (!cfg_params_init(&set, 5)) return 0;
        int rc = cfg_params_parse(text, &set, kTailoringKeys, false, false, false);
        if (rc != CFG_OK) {
            cfg_params_free(&set);
            return 0;
        }
        const char *loc = cfg_params_value(&set, kCollOptLocale);
        const char *cs = cfg_params_value(&set, kCollOptCase);
        const char *ac = cfg_params_value(&set, kCollOptAccent);
        const char *pu = cfg_params_value(&set, kCollOptPunct);
        const char *st = cfg_params_value(&set, kCollOptSortType);
        const char *ignored;
        bool ok = true;
        // Values are canonical names by now, so exact comparison works: yes arrives as Respect and
        // passes in table mode, while Aa arrives as UpperFirst and is refused.
        if (table_mode && (loc || ac || pu || st || (cs && strcmp(cs, "Respect") != 0 && strcmp(cs, "Ignore") != 0)))
            ok = false;
        if (ok && loc) {
            char *copy = cfg_strdup(loc);
            if (copy == nullptr)
                ok = false;
            else {
                free(locale);
                locale = copy;
            }
        }
        if (ok && cs) case_option = coll_parse_case(cs, &ignored);
        if (ok && ac) accent_option = coll_parse_accent(ac, &ignored);
        if (ok && pu) {
            punct_option = coll_parse_punct(pu, &ignored);
            // Runs after case and accent are stored, so it judges the merged options: Quaternary
            // alone on a freshly reset object fails because both are still 'n'.
            if (punct_option == 'q' && (case_option == 'n' || accent_option == 'n')) ok = false;
        }
        if (ok && st) sort_type = coll_parse_sort_type(st, &ignored);
        cfg_params_free(&set);
        if (!ok) return 0;
    }
    if (!BuildTexts()) return 0;
    flags |= kTailoringTextsBuilt;
    return 1;
}

// With locale de_DE and sort type 1 the locale text is de_DE@collation=phonebook and the short
// text Locale=de_DE; with no locale and sort type 4 it is @collation=pinyin and the short text
// stays null.
int CollationTailoring::BuildTexts() {
    free(locale_text);
    free(short_text);
    locale_text = short_text = nullptr;
    const char *st = coll_sort_type_name(sort_type);
    if (locale || st) {
        const char *parts[] = {locale ? locale : "", st ? "@" : "", st ? "collation" : "",
                               st ? "=" : "",        st ? st : "",  nullptr};
        if ((locale_text = concat(parts)) == nullptr) return 0;
    }
    if (locale) {
        const char *parts[] = {"Locale", "=", locale, nullptr};
        if ((short_text = concat(parts)) == nullptr) return 0;
    }
    bool table = (flags & kTailoringTableMode) != 0;
    const char *parts[] = {locale ? "Locale=" : "",
                           locale ? locale : "",
                           locale ? ";" : "",
                           "CaseSensitivity=",
                           coll_case_name(case_option, table),
                           ";AccentSensitivity=",
                           coll_accent_name(accent_option),
                           ";PunctuationSensitivity=",
                           coll_punct_name(punct_option),
                           st ? ";SortType=" : "",
                           st ? st : "",
                           nullptr};
    char *full = concat(parts);
    if (full == nullptr) return 0;
    free(full_text);
    full_text = full;
    return 1;
}

// ---- the collation record ---------------------------------------------------

void coll_record_init(CollationRecord *r) {
    // Zeroing covers the padding and the table as well, so no stray memory reaches a file or hex
    // text.
    memset(r, 0, sizeof *r);
    put32(r->case_code, 'n');
    put32(r->accent_code, 'n');
    put32(r->punct_code, 'p');
    put32(r->sort_type, 0);
}

int32_t coll_record_get32(const uint8_t f[4]) {
    return int32_t(uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24);
}

void coll_record_fill(CollationRecord *r, const CollRecordSource *def, const char *charset_name, const uint8_t *table,
                      const CollationTailoring *t) {
    put_text(r->name, sizeof r->name, def->name);
    put_text(r->charset_label, sizeof r->charset_label, charset_name);
    put_text(r->sort_order_cs, sizeof r->sort_order_cs, def->sort_order_cs);
    put_text(r->sort_order_ci, sizeof r->sort_order_ci, def->sort_order_ci);
    put_text(r->definition_text, sizeof r->definition_text, "");
    if (table) memcpy(r->table, table, kCollTableSize);
    put_text(r->tailoring, sizeof r->tailoring, t->LocaleText());
    put32(r->case_code, t->case_option);
    put32(r->accent_code, t->accent_option);
    put32(r->punct_code, t->punct_option);
    r->kind = def->kind;
}

void coll_record_fill_table(CollationRecord *r, const char *name, const char *charset_name, const char *definition_text,
                            const uint8_t *table) {
    put_text(r->name, sizeof r->name, name);
    put_text(r->charset_label, sizeof r->charset_label, charset_name);
    put_text(r->definition_text, sizeof r->definition_text, definition_text);
    if (table) memcpy(r->table, table, kCollTableSize);
    r->kind = 'L';
}

int coll_record_write_file(const char *path, const CollationRecord *r) {
    FILE *f = fopen(path, "wb");
    if (f == nullptr) return 0;
    bool ok = fwrite(r, 1, kCollRecordSize, f) == kCollRecordSize;
    // A record that did not reach the file completely is a failure.
    if (fclose(f) != 0) ok = false;
    return ok ? 1 : 0;
}

int coll_record_read_file(const char *path, CollationRecord *r) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return 0;
    // The bytes land directly in the caller's record, so after a 0 return its contents may be
    // partly overwritten.
    size_t got = fread(r, 1, kCollRecordSize, f);
    fclose(f);
    // A short file would leave part of the record stale: refuse it.
    return got == kCollRecordSize ? 1 : 0;
}

int coll_record_from_blob(const uint8_t *bytes, size_t length, CollationRecord *r) {
    if (bytes == nullptr || length < 2 || bytes[1] != 0) return 0;
    size_t header = bytes[0];
    // The first byte gives the header's own length, and the header is skipped whole: a value of 4
    // needs a blob of 4 + 1828 = 1832 bytes.
    if (header < 2 || length != header + kCollRecordSize) return 0;
    memcpy(r, bytes + header, kCollRecordSize);
    return 1;
}

size_t coll_hex_digits(char *text, size_t room, const uint8_t *bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    size_t done = 0;
    // Each byte needs two digits plus a NUL that the next pair overwrites. A room of 5 converts
    // two bytes: 5, then 3, then 1 stops the loop.
    while (done < n && room >= 3) {
        text[0] = kDigits[bytes[done] >> 4];
        text[1] = kDigits[bytes[done] & 15];
        text[2] = 0;
        text += 2;
        room -= 2;
        ++done;
    }
    return done;
}

char *coll_record_to_hex(const CollationRecord *r) {
    const size_t size = 2 + 2 * (kCollBlobHeader + kCollRecordSize) + 1;  // 3663
    char *text = static_cast<char *>(malloc(size));
    if (text == nullptr) return nullptr;
    text[0] = '0';
    text[1] = 'x';
    const uint8_t header[2] = {2, 0};
    coll_hex_digits(text + 2, size - 2, header, 2);
    // The header took positions 2 to 5, giving 0x0200, so the record starts at 6 and overwrites
    // the NUL left there.
    coll_hex_digits(text + 6, size - 6, reinterpret_cast<const uint8_t *>(r), kCollRecordSize);
    return text;
}
