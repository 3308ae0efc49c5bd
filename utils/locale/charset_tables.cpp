// Lookups over the generated character-set, language and collation tables.
// Row order matters everywhere: lookups return the first match, so the tables
// keep the order of the data files. Nothing here allocates except the copies a
// custom collation definition owns.
#include "utils/locale/charset_tables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "utils/containers/mem_alloc.h"
#include "utils/locale/charset_context.h"
#include "utils/messages/msg_catalog.h"
#include "utils/unix/console_answers.h"

#include "locale_tables.inc"

namespace {

// Folds A-Z by adding 32 and leaves other bytes alone, so the result does not depend on the C
// locale: 'Q' (81) becomes 'q' (113).
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool is_separator(char c) { return c == ' ' || c == '-' || c == '_'; }

// Orders two names by unsigned byte value after folding case. Equal bytes keep the loop going
// until the shared NUL, where 0 is returned; a name that is a prefix of the other sorts first.
// Separators count here, unlike in names_equal.
int ascii_casecmp(const char *a, const char *b) {
    for (;; ++a, ++b) {
        int ca = (unsigned char)ascii_lower(*a), cb = (unsigned char)ascii_lower(*b);
        if (ca != cb || ca == 0) return ca - cb;
    }
}

// Separator-blind, ASCII-case-blind equality of two names.
bool names_equal(const char *a, const char *b) {
    // Separators are skipped before each comparison, so "utf-8", "UTF8" and "utf_8 " are all
    // equal.
    for (;;) {
        while (is_separator(*a)) ++a;
        while (is_separator(*b)) ++b;
        // Trailing separators are already skipped here, so one text at its end means equality
        // exactly when the other has ended too.
        if (*a == 0 || *b == 0) return *a == *b;
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
        ++a;
        ++b;
    }
}

// Copies at most max bytes of src (stopping at its NUL) into a new block.
char *copy_text(const char *src, size_t max) {
    // A null result stands both for a null source and for a failed allocation, so callers that
    // must tell them apart replace a null source with "" first.
    if (src == nullptr) return nullptr;
    // The bound applies before the terminator is added: with max 51 a longer source is cut to 51
    // bytes and the block takes 52.
    size_t n = strnlen(src, max);
    char *p = static_cast<char *>(mem_try_alloc(uint32_t(n + 1)));
    if (p == nullptr) return nullptr;
    memcpy(p, src, n);
    p[n] = 0;
    return p;
}

}  // namespace

// ---- character sets ----

int cs_count() { return 55; }

// A row number is a table position, not an id: the ids run to 55 with 26 unused, while the rows
// run from 0 to 54.
const CharsetDef *cs_row(int n) { return (n >= 0 && n < 55) ? &kCharsets[n] : nullptr; }

// Compares the stored id instead of indexing, because the gap in the ids keeps them from matching
// row positions.
const CharsetDef *cs_by_id(int id) {
    for (const CharsetDef &d : kCharsets)
        if (d.id == id) return &d;
    return nullptr;
}

bool cs_name_matches(const CharsetDef *def, const char *name, int32_t mask) {
    if (def == nullptr || name == nullptr) return false;
    while (is_separator(*name)) ++name;
    for (const CharsetAlias *a = def->aliases; a->name != nullptr; ++a) {
        // An alias takes part when it shares at least one scheme bit with the mask. The mask -1
        // has every bit set, so it accepts an alias with any scheme bit.
        if ((a->schemes & mask) == 0) continue;
        // Quick reject on the first significant byte; both texts start with a
        // non-separator here, so this never changes the result.
        const char *an = a->name;
        while (is_separator(*an)) ++an;
        if ((*an | 0x20) != (*name | 0x20)) continue;
        if (names_equal(an, name)) return true;
    }
    return false;
}

// The first matching row wins, so a name that several sets carry under the given mask resolves to
// the earliest one. A narrower mask can therefore give a different row than kSchemeAny.
const CharsetDef *cs_find_charset(const char *name, int32_t mask) {
    if (name == nullptr) return nullptr;
    for (const CharsetDef &d : kCharsets)
        if (cs_name_matches(&d, name, mask)) return &d;
    return nullptr;
}

// Takes one scheme value, not a mask: a combination of bits reaches the default branch. Schemes
// without a preferred-name field, and sets that have no preferred name in the chosen scheme, fall
// back to the canonical name.
const char *cs_charset_name(const CharsetDef *def, int32_t scheme) {
    if (def == nullptr) return "unknown";
    const CharsetAlias *p = nullptr;
    switch (scheme) {
    case kSchemeIana:
        p = def->pref_iana;
        break;
    case kSchemeMime:
        p = def->pref_mime;
        break;
    case kSchemeJava:
        p = def->pref_java;
        break;
    case kSchemeIcu:
        p = def->pref_icu;
        break;
    case kSchemeZmt:
        p = def->pref_zmt;
        break;
    default:
        break;
    }
    return (p != nullptr && p->name != nullptr) ? p->name : def->canonical->name;
}

// Pass a real code page, since -1 is what rows without one store and it is compared like any other
// value. Sets that share a code page resolve to the earliest row.
const CharsetDef *cs_find_by_codepage(int32_t code_page) {
    for (const CharsetDef &d : kCharsets)
        if (d.code_page == code_page) return &d;
    return nullptr;
}

const CharsetDef *cs_find_by_legacy_number(int32_t number) {
    for (const CharsetDef &d : kCharsets)
        if (d.legacy_number == number) return &d;
    return nullptr;
}

// A null pointer and four placeholder words, in any case, count as unset. An empty string does
// not, and separators are not skipped, so "un-known" counts as a name.
bool cs_name_is_unset(const char *text) {
    if (text == nullptr) return true;
    for (const char *w : {"none", "null", "unspecified", "unknown"})
        if (ascii_casecmp(text, w) == 0) return true;
    return false;
}

// ---- languages ----

const LanguageDef *lang_find(const char *name) {
    if (name == nullptr) return nullptr;
    for (int i = 0; i < 26; ++i) {
        const LanguageDef &l = kLanguages[i];
        // The three spellings are tried row by row, so an earlier row's code beats a later row's
        // full name. The alternative name may be null and is tested before it is compared.
        if (ascii_casecmp(l.name, name) == 0 || (l.alt_name && ascii_casecmp(l.alt_name, name) == 0) ||
            ascii_casecmp(l.code, name) == 0)
            return &l;
    }
    return nullptr;
}

const LanguageDef *lang_by_index(int n) { return (n >= 0 && n <= 25) ? &kLanguages[n] : nullptr; }

// The inverse of lang_by_index, by pointer arithmetic: kLanguages + 3 gives 3. It needs a pointer
// to the table's own row; a copy of a row lies outside the range and gives -1.
int lang_index(const LanguageDef *lang) {
    if (lang == nullptr || lang < kLanguages || lang >= kLanguages + 26) return -1;
    return int(lang - kLanguages);
}

const char *lang_name(const LanguageDef *lang, int32_t scheme) {
    if (lang == nullptr) return "unknown";
    return scheme == kSchemeMime ? lang->code : lang->name;
}

// Writes the codes of the languages whose bits are set, highest row first. On false the buffer
// still holds a NUL-ended list, cut after the last piece that fitted, which may be a separator.
bool lang_list_names(uint32_t mask, char *buf, size_t size, const char *separator) {
    if (buf == nullptr || size == 0) return false;
    buf[0] = 0;
    size_t used = 0;
    bool first = true;
    auto append = [&](const char *s) {
        size_t n = strlen(s);
        // The extra 1 keeps room for the NUL: two two-letter codes with a one-character separator
        // need size 6, and with size 5 the second code is refused.
        if (used + n + 1 > size) return false;
        memcpy(buf + used, s, n + 1);
        used += n;
        return true;
    };
    for (int i = 25; i >= 0; --i) {
        if ((mask & (1u << i)) == 0) continue;
        if (!first && separator != nullptr && !append(separator)) return false;
        if (!append(kLanguages[i].code)) return false;
        first = false;
    }
    return true;
}

// ---- collations ----

CollationDef::~CollationDef() {
    // Built-in rows point at constant table data that must not be freed. The custom flag marks a
    // definition whose strings and tables are heap copies.
    if (!custom) return;
    mem_free(const_cast<char *>(name));
    mem_free(const_cast<char *>(cs_order));
    mem_free(const_cast<char *>(ci_order));
    mem_free(definition_text);
    mem_free(tables);
}

const uint8_t *CollationDef::Tables() const {
    if (!custom) {
        // Only custom definitions carry tables; a caller asking a built-in row has
        // lost track of what it holds, and continuing would read nothing sensible.
        assert_fail("Illegal function call for non-custom collation.", "utils/locale/utlocale", 519);
    }
    return tables;
}

size_t CollationDef::Description(msg_catalog *catalog, char *buf, size_t size) const {
    if (buf == nullptr || size == 0) return 0;
    // A custom definition that took over a built-in's message number is described from the
    // catalog, like the built-in itself. The stored text serves custom definitions whose message
    // is 0.
    if (!custom || message != 0) return msg_get_text(catalog, uint32_t(message), buf, size);
    const char *text = definition_text ? definition_text : "";
    // One byte is held back for the NUL, so size 10 yields at most 9 bytes of text.
    size_t n = strnlen(text, size - 1);
    memcpy(buf, text, n);
    buf[n] = 0;
    return n;
}

int coll_count() { return 67; }

const CollationDef *coll_row(int n) { return (n >= 0 && n < 67) ? &kCollations[n] : nullptr; }

// Matches the whole name without regard to case, but separators count, unlike in character-set
// lookups.
const CollationDef *coll_find(const char *name) {
    if (name == nullptr) return nullptr;
    for (const CollationDef &c : kCollations)
        if (ascii_casecmp(c.name, name) == 0) return &c;
    return nullptr;
}

const CollationDef *coll_fallback() { return coll_find("ISO_BINENG"); }

// Finds the row that serves this set and has the language's bit in default_for. There is no
// fallback to another language here; coll_default_for adds that.
const CollationDef *coll_default_for_exact(const CharsetDef *charset, const LanguageDef *language) {
    if (charset == nullptr) return nullptr;
    static const CharsetDef *const gb18030 = cs_find_charset("GB18030", kSchemeOwn);
    // Sets are compared by row address, so GB18030 is swapped for the GBK row before the scan and
    // gets GBK's default collations. The GB18030 row is looked up once, on first use.
    if (charset == gb18030) charset = cs_find_charset("GBK", kSchemeOwn);
    int row = lang_index(language);
    // A null or foreign language uses bit 0, the language in row 0. Row 3 would give the bit value
    // 8.
    uint32_t bit = 1u << (row < 0 ? 0 : row);
    for (const CollationDef &c : kCollations)
        if (c.charset == charset && (c.default_for & bit) != 0) return &c;
    return nullptr;
}

const CollationDef *coll_default_for(const CharsetDef *charset, const LanguageDef *language) {
    if (charset == nullptr) charset = cs_default_charset(true);
    if (language == nullptr) language = lang_default(true);
    const CollationDef *c = coll_default_for_exact(charset, language);
    // The second try passes a null language, which stands for language row 0, so a set without a
    // default for the requested language still gets that row's default.
    return c ? c : coll_default_for_exact(charset, nullptr);
}

const CollationDef *coll_process_default() {
    const CharsetDef *cs = cs_default_charset(true);
    const LanguageDef *english = lang_find("english");
    // Candidates run from most to least specific: the process set with the process language, the
    // same set with English, ISO 8859-1 with English, then a fixed name.
    if (const CollationDef *c = coll_default_for(cs, lang_default(true))) return c;
    if (const CollationDef *c = coll_default_for(cs, english)) return c;
    if (const CollationDef *c = coll_default_for(cs_find_charset("ISO_8859-1:1987", kSchemeOwn), english)) return c;
    return coll_find("1252LATIN1");
}

// Three-way comparison for sorting a list: list_flag first, then names that start with a digit
// before the rest, then the leading number, then the text without regard to case. Neither pointer
// may be null.
int coll_order(const CollationDef *a, const CollationDef *b) {
    if (a->list_flag != b->list_flag) return int(a->list_flag) - int(b->list_flag);
    bool da = a->name[0] >= '0' && a->name[0] <= '9';
    bool db = b->name[0] >= '0' && b->name[0] <= '9';
    if (da != db) return da ? -1 : 1;
    if (da) {
        // Comparing numbers puts a name starting with 850 ahead of one starting with 1252; a text
        // comparison would put '1' before '8'.
        long na = strtol(a->name, nullptr, 10), nb = strtol(b->name, nullptr, 10);
        if (na != nb) return na < nb ? -1 : 1;
    }
    return ascii_casecmp(a->name, b->name);
}

namespace {

// Step shared by both lookups: the name before the first '(' (or, without
// one, before the first '{'), at most 32 bytes. Sets *bracket to the bracket
// found, or null.
const CollationDef *coll_name_part(const char *text, const char **bracket) {
    *bracket = nullptr;
    if (text == nullptr) return nullptr;
    const char *b = strchr(text, '(');
    if (b == nullptr) b = strchr(text, '{');
    size_t n = b ? size_t(b - text) : strlen(text);
    // The limit keeps the copy and its NUL inside the 33-byte array. *bracket is still null on
    // this path, so the caller sees a plain failed lookup.
    if (n > 32) return nullptr;
    char name[33];
    memcpy(name, text, n);
    name[n] = 0;
    *bracket = b;
    return coll_find(name);
}

}  // namespace

const CollationDef *coll_find_with_tailoring(const char *text, CollationTailoringSink *tailoring) {
    const char *bracket = nullptr;
    const CollationDef *row = coll_name_part(text, &bracket);
    // Without a bracket the row is returned as found and the sink is not touched, so the caller
    // must have set its tailoring beforehand.
    if (row == nullptr || bracket == nullptr) return row;
    char closing = *bracket == '{' ? '}' : ')';
    const char *body = bracket + 1;
    size_t n = strlen(body);
    while (n > 0 && body[n - 1] == ' ') --n;
    // The closing character must match the opening one and end the text, apart from trailing
    // spaces. Otherwise the sink is emptied and the lookup fails even though the name was known.
    if (n == 0 || body[n - 1] != closing) {
        if (tailoring != nullptr) tailoring->SetEmpty();
        return nullptr;
    }
    --n;  // the closing character
    // Parse takes a NUL-ended text, so the body is copied without its closing character. For
    // 1252LATIN1(CaseSensitivity=Ignore) the body is 23 bytes, n drops to 22 and the block takes
    // 23.
    char *copy = static_cast<char *>(mem_try_alloc(uint32_t(n + 1)));
    if (copy == nullptr) return nullptr;
    memcpy(copy, body, n);
    copy[n] = 0;
    // A bracketed text needs a sink: with a null one the lookup fails instead of dropping the
    // tailoring. The second argument selects legacy mode for table collations.
    bool ok = tailoring != nullptr && tailoring->Parse(copy, row->kind == 'L');
    mem_free(copy);
    return ok ? row : nullptr;
}

// Text after the bracket is neither parsed nor checked here; it just ends the name. The sink is
// changed for ICU rows under a Japanese setting and otherwise left as it was.
const CollationDef *coll_find_for_locale(const char *text, CollationTailoringSink *tailoring) {
    const char *bracket = nullptr;
    const CollationDef *row = coll_name_part(text, &bracket);
    if (row == nullptr || row->kind != 'I' || tailoring == nullptr) return row;
    const LanguageDef *lang = lang_default(true);
    const CharsetDef *os = cs_default_charset(false);
    bool japanese = lang != nullptr && strcmp(lang->name, "japanese") == 0;
    if (japanese || cs_name_matches(os, "sjis", kSchemeAny) || cs_name_matches(os, "EUC-JP", kSchemeAny))
        tailoring->SetCaseAndAccent('A', 'y');
    return row;
}

bool coll_from_stored_definition(CollationDef *def, const StoredCollationFields &rec) {
    *def = CollationDef{};
    // The assignment above overwrites the old pointers without freeing them, which is why def must
    // come in zeroed or already destroyed. Setting the flag before the first copy lets the
    // destructor clean up after an early failure.
    def->custom = 1;  // from here on the destructor frees whatever was copied
    def->name = copy_text(rec.name ? rec.name : "", 51);
    const CollationDef *builtin = coll_find(def->name);
    // 'I' is an ICU collation; any other stored byte reads as a table collation.
    def->kind = rec.kind == 'I' ? 'I' : 'L';
    if (rec.kind != 'I' && rec.label != nullptr) {
        char label[52];
        size_t n = strnlen(rec.label, 51);
        memcpy(label, rec.label, n);
        label[n] = 0;
        // The own-scheme names are tried across all rows first, so an alias from another scheme in
        // an earlier row cannot win over them. An unknown label leaves charset null.
        def->charset = cs_find_charset(label, kSchemeOwn);
        if (def->charset == nullptr) def->charset = cs_find_charset(label, kSchemeAny);
    }
    auto nonempty = [](const char *s) { return s != nullptr && s[0] != 0; };
    if (builtin != nullptr) {
        // A stored name that equals a built-in's inherits that row's order names where the
        // record's are null or empty, plus its languages, defaults, message and list flag. Strings
        // are copied, never shared, because the destructor frees them.
        def->cs_order = copy_text(nonempty(rec.cs_order) ? rec.cs_order : builtin->cs_order, 51);
        def->ci_order = copy_text(nonempty(rec.ci_order) ? rec.ci_order : builtin->ci_order, 51);
        def->languages = builtin->languages;
        def->default_for = builtin->default_for;
        def->message = builtin->message;
        def->list_flag = builtin->list_flag;
    } else {
        def->cs_order = copy_text(rec.cs_order ? rec.cs_order : "", 51);
        def->ci_order = copy_text(rec.ci_order ? rec.ci_order : "", 51);
        def->definition_text = copy_text(rec.definition_text ? rec.definition_text : "", 129);
    }
    // The table block is allocated even when the record has none, and is then zeroed, so a
    // definition built successfully has kClassTableSize readable bytes behind Tables().
    def->tables = static_cast<uint8_t *>(mem_try_alloc(kClassTableSize));
    if (def->tables == nullptr || def->name == nullptr) return false;
    if (rec.tables != nullptr)
        memcpy(def->tables, rec.tables, kClassTableSize);
    else
        memset(def->tables, 0, kClassTableSize);
    return true;
}
