// Collation tailoring and the stored collation record. A tailoring holds the
// options that refine a named collation (ICU locale, case, accent and
// punctuation sensitivity, ICU sort type), parsed from keyword=value text
// and turned into three texts: the ICU locale identifier, the short text and
// the full text of every option. The collation record is the fixed 1828-byte
// form kept in databases and exchanged as a file, a blob (2-byte header) or
// hexadecimal text. Records are little-endian whatever the host.
#pragma once
#include <cstddef>
#include <cstdint>

struct CollationDef;
struct CharsetDef;

enum : uint8_t {
    kTailoringParsed = 1,      // a text was parsed into the record
    kTailoringTextsBuilt = 2,  // its texts were built successfully
    kTailoringTableMode = 4,   // serves a table collation: both case orders read "Respect"
};

enum CollOption : int { kCollOptLocale = 0, kCollOptCase, kCollOptAccent, kCollOptPunct, kCollOptSortType };

struct CollationTailoring {
    int32_t case_option;    // 'n' ignore, 'A' upper first, 'a' lower first
    int32_t accent_option;  // 'n' ignore, 'y' respect, 'f' French
    int32_t punct_option;   // 'p' primary, 'i' ignore, 'q' quaternary
    int32_t sort_type;      // 0 none, else 1-9
    uint8_t flags;
    char *locale;
    char *locale_text;
    char *short_text;
    char *full_text;

    CollationTailoring() : locale(nullptr), locale_text(nullptr), short_text(nullptr), full_text(nullptr) { Reset(); }
    ~CollationTailoring();
    CollationTailoring(const CollationTailoring &) = delete;
    CollationTailoring &operator=(const CollationTailoring &) = delete;

    // Defaults, no texts (the owned texts are freed).
    void Reset();
    void Init(int case_code, int accent_code, int punct_code);
    void InitCase(int case_code);
    // 1 on success; 0 for an unknown key, a refused value, a table-mode
    // violation or Quaternary without case and accent sensitivity.
    int Parse(const char *text, int table_mode);
    int ResetAndParse(const char *text);
    int SetSortType(int n);
    const char *LocaleText() const { return locale_text ? locale_text : ""; }
    const char *ShortText() const { return short_text ? short_text : ""; }
    const char *FullText() const { return full_text ? full_text : ""; }

private:
    int BuildTexts();
};

// Value text -> code, with the canonical name through *name; 0 when refused.
int coll_parse_case(const char *text, const char **name);
int coll_parse_accent(const char *text, const char **name);
int coll_parse_punct(const char *text, const char **name);
int coll_parse_sort_type(const char *text, const char **name);
// Code -> name. The case name is "Respect" for both orders in table mode.
const char *coll_case_name(int code, bool table_mode);
const char *coll_accent_name(int code);
const char *coll_punct_name(int code);
const char *coll_sort_type_name(int n);  // null for 0 and unknown numbers
const char *coll_option_name(CollOption option, bool full);

enum : size_t { kCollRecordSize = 1828, kCollTableSize = 1280, kCollBlobHeader = 2 };

// The stored record; all fields are bytes so its layout is exact.
struct CollationRecord {
    char name[51];
    char charset_label[51];
    char sort_order_cs[51];
    char sort_order_ci[51];
    char definition_text[129];
    char tailoring[193];
    uint8_t zero1[2];
    uint8_t case_code[4];
    uint8_t accent_code[4];
    uint8_t punct_code[4];
    uint8_t kind;  // 'L' table collation, 'I' ICU collation
    uint8_t zero2[3];
    uint8_t sort_type[4];
    uint8_t table[kCollTableSize];
};
static_assert(sizeof(CollationRecord) == kCollRecordSize, "collation record is 1828 bytes");

// What coll_record_fill needs from a collation's definition.
struct CollRecordSource {
    const char *name;
    const char *sort_order_cs;
    const char *sort_order_ci;
    uint8_t kind;
};

void coll_record_init(CollationRecord *r);
void coll_record_fill(CollationRecord *r, const CollRecordSource *def, const char *charset_name, const uint8_t *table,
                      const CollationTailoring *tailoring);
void coll_record_fill_table(CollationRecord *r, const char *name, const char *charset_name, const char *definition_text,
                            const uint8_t *table);
int32_t coll_record_get32(const uint8_t field[4]);
int coll_record_write_file(const char *path, const CollationRecord *r);
int coll_record_read_file(const char *path, CollationRecord *r);
int coll_record_from_blob(const uint8_t *bytes, size_t length, CollationRecord *r);
// "0x" + hex of the blob header and the record, NUL-terminated; free() it.
char *coll_record_to_hex(const CollationRecord *r);
// Writes the hex digits of n bytes into text while room remains (2 digits
// and a NUL per byte); returns the bytes converted.
size_t coll_hex_digits(char *text, size_t room, const uint8_t *bytes, size_t n);
