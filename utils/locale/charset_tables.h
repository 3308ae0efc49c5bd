// The constant tables of the 55 character sets, 26 message languages and 67
// built-in collations, and the rules that match a name to a row. A character
// set is identified by the address of its CharsetDef row: two sets are the same
// exactly when the pointers are equal. The rows are generated at build time
// from utils/locale/data; every lookup is a bounded linear scan with no
// allocation and is safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Naming schemes of a character-set name (bit mask; -1 accepts every scheme).
enum CharsetScheme : int32_t {
    kSchemeOwn = 1,
    kSchemeIana = 2,
    kSchemeMime = 4,
    kSchemeJava = 8,
    kSchemeWindows = 16,
    kSchemeUtr22 = 32,
    kSchemeIbm = 64,
    kSchemeIcu = 128,
    kSchemeZmt = 256,
    kSchemeAny = -1,
};

struct CharsetAlias {
    const char *name;  // null in the entry that ends a list
    int32_t schemes;
};

// Class-table layout: five 256-byte blocks indexed by byte value.
enum : size_t {
    kClassCaseWeights = 0,
    kClassNoCaseWeights = 256,
    kClassLower = 512,
    kClassUpper = 768,
    kClassBits = 1024,
    kClassTableSize = 1280,
};
// Bits of the class block: 0-1 trailing bytes after a lead byte.
enum : uint8_t { kClassTrailMask = 0x03, kClassAlpha = 0x20, kClassDigit = 0x40, kClassSpace = 0x80 };

struct CharsetDef {
    const CharsetAlias *canonical;
    const CharsetAlias *pref_iana;
    const CharsetAlias *pref_mime;
    const CharsetAlias *pref_icu;
    const CharsetAlias *pref_java;
    const CharsetAlias *pref_zmt;
    const CharsetAlias *aliases;
    const uint16_t *byte_map;  // UTF-16 of bytes 0x80-0xFF, single-byte sets only
    int32_t legacy_number;
    int32_t code_page;  // -1 when none
    uint8_t min_bytes;
    uint8_t max_bytes;  // 1 = single-byte set
    uint8_t id;         // 0-55, 54 UTF-8, 55 UTF-16
    uint8_t subst_len;
    uint8_t subst[4];
    const uint8_t *class_table;  // kClassTableSize bytes; null for UTF-16

    const char *name() const { return canonical->name; }
    bool single_byte() const { return max_bytes == 1; }
};

enum : uint8_t { kCharsetIdUtf8 = 54, kCharsetIdUtf16 = 55 };

struct LanguageDef {
    int32_t reserved;  // -1 in every row
    const char *name;
    const char *alt_name;  // null when none
    const char *code;      // two letters
};

struct msg_catalog;

struct CollationDef {
    const char *name;
    const CharsetDef *charset;  // null for the ICU collation serving every set
    const char *cs_order;       // case-sensitive sort-order name
    const char *ci_order;       // case-insensitive sort-order name
    uint32_t languages;         // bit n = language row n
    uint32_t default_for;       // languages for which this is the set's default
    int32_t message;            // description message number
    uint8_t list_flag;
    char kind;              // 'L' table collation, 'I' ICU collation
    uint8_t custom;         // 1 only for definitions built from a stored record
    char *definition_text;  // custom only, owned
    uint8_t *tables;        // custom only, owned 1280-byte copy

    ~CollationDef();
    // The tables of a custom definition; asking a built-in row is an internal
    // error that stops the process.
    const uint8_t *Tables() const;
    // The description text: the definition text of a custom collation
    // without a message number, else the text of `message` in the catalog.
    // Returns the length written (bounded, NUL ended).
    size_t Description(msg_catalog *catalog, char *buf, size_t size) const;
};

// Character sets.
int cs_count();
const CharsetDef *cs_by_id(int id);  // null for 26 and out of range
const CharsetDef *cs_find_charset(const char *name, int32_t mask);
bool cs_name_matches(const CharsetDef *def, const char *name, int32_t mask);
const char *cs_charset_name(const CharsetDef *def, int32_t scheme);
const CharsetDef *cs_find_by_codepage(int32_t code_page);
const CharsetDef *cs_find_by_legacy_number(int32_t number);
bool cs_name_is_unset(const char *text);
const CharsetDef *cs_row(int n);  // row n in table order, 0-54

// Languages.
const LanguageDef *lang_find(const char *name);
const LanguageDef *lang_by_index(int n);
int lang_index(const LanguageDef *lang);  // -1 for null
const char *lang_name(const LanguageDef *lang, int32_t scheme);
bool lang_list_names(uint32_t mask, char *buf, size_t size, const char *separator);

// Collations.
int coll_count();
const CollationDef *coll_row(int n);
const CollationDef *coll_find(const char *name);
const CollationDef *coll_fallback();
const CollationDef *coll_default_for_exact(const CharsetDef *charset, const LanguageDef *language);
const CollationDef *coll_default_for(const CharsetDef *charset, const LanguageDef *language);
const CollationDef *coll_process_default();
int coll_order(const CollationDef *a, const CollationDef *b);

// What the name-with-tailoring lookups need of a tailoring record; the
// tailoring code implements it over its own record.
struct CollationTailoringSink {
    // Reads a tailoring text (legacy mode for table collations); false when
    // the text is refused.
    virtual bool Parse(const char *text, bool legacy) = 0;
    // Leaves the record with an empty tailoring.
    virtual void SetEmpty() = 0;
    // Sets the case code ('A' upper first) and the accent code ('y' respect).
    virtual void SetCaseAndAccent(char case_code, char accent_code) = 0;

protected:
    ~CollationTailoringSink() = default;
};

// `text` is a collation name optionally followed by a tailoring in
// parentheses or braces: 1252LATIN1(CaseSensitivity=Ignore), UCA{...}.
const CollationDef *coll_find_with_tailoring(const char *text, CollationTailoringSink *tailoring);
// The name part of `text` only; an ICU collation gets upper-first case and
// respected accents when the process language is japanese or the
// operating-system character set is a Shift_JIS or EUC-JP one.
const CollationDef *coll_find_for_locale(const char *text, CollationTailoringSink *tailoring);

// The fields of a stored collation record that a definition is built from.
struct StoredCollationFields {
    const char *name;   // at most 51 bytes are taken
    const char *label;  // character-set label, at most 51 bytes
    const char *cs_order;
    const char *ci_order;
    const char *definition_text;  // at most 129 bytes
    char kind;                    // 'I' for ICU, anything else legacy
    const uint8_t *tables;        // kClassTableSize bytes
};
// Fills a caller-provided definition (which must be zero-initialised or
// previously destroyed) from a stored record. Returns false only when memory
// ran out (the definition then owns what was built so far).
bool coll_from_stored_definition(CollationDef *def, const StoredCollationFields &record);
