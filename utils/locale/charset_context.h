// The process-wide character-set context: the character sets and language
// chosen from the environment and locale, the well-known rows, two lazily
// filled caches of byte maps shared by every converter, and the ICU entry
// table. Every converter holder points to a context; the engine uses the one
// returned by cs_context(), built on first use and never torn down before
// process exit. Cache entries only grow and are never freed before Clear, so a
// pointer read without the lock stays valid once it is non-zero.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "tasks/os_mutex.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/icu_entries.h"

struct ByteMapCacheEntry {
    ByteMapCacheEntry *prev;
    ByteMapCacheEntry *next;
    const CharsetDef *source;
    const CharsetDef *target;
    uint8_t *map;  // 256 bytes, or null: no map exists for the pair
};

class UTBufferedIStream;
class UTBufferedOStream;

struct CharsetContext {
public:
    CharsetContext();
    // Tests: `icu_path` names the ICU library to load instead of searching for
    // it ("" = no library), `map_file` the converter-map file (null = search).
    CharsetContext(const char *icu_path, const char *map_file);
    ~CharsetContext();
    CharsetContext(const CharsetContext &) = delete;
    CharsetContext &operator=(const CharsetContext &) = delete;

    void Init();
    void Clear();

    const uint16_t *Utf16Table(const CharsetDef *charset);
    ByteMapCacheEntry *ByteMap(const CharsetDef *target, const CharsetDef *source, bool use_file,
                               bool use_second_source);
    bool ByteMapFromFile(uint8_t *map, const CharsetDef *target, const CharsetDef *source);
    bool SingleByteToUtf16(uint16_t *units, const CharsetDef *charset);
    bool IcuSingleByteToUtf16(uint16_t *units, const CharsetDef *charset);
    bool IcuByteMap(uint8_t *map, const CharsetDef *target, const CharsetDef *source);
    bool IcuAvailable() const;
    // Copies in to out, replacing HTML character references (named, decimal
    // and hexadecimal) by the bytes of their character in `charset`, the set
    // of both streams; a reference that cannot be decoded (among them every
    // reference to character 0) is copied unchanged. Returns the bytes written.
    // In decode_entities.cpp.
    size_t DecodeEntities(UTBufferedIStream *in, UTBufferedOStream *out, const CharsetDef *charset);
    bool IcuIncomplete() const;

    const CharsetDef *default_charset() const { return default_charset_; }
    const CharsetDef *os_charset() const { return os_charset_; }
    const CharsetDef *us_ascii() const { return us_ascii_; }
    const CharsetDef *utf16() const { return utf16_; }
    const CharsetDef *utf8() const { return utf8_; }
    const LanguageDef *default_language() const { return default_language_; }
    const LanguageDef *english() const { return english_; }
    const IcuEntryTable *icu() const { return icu_; }

private:
    struct Lock;
    SafeMutex mutex_ = nullptr;
    const CharsetDef *default_charset_ = nullptr;
    const CharsetDef *os_charset_ = nullptr;
    const CharsetDef *us_ascii_ = nullptr;
    const CharsetDef *utf16_ = nullptr;
    const CharsetDef *utf8_ = nullptr;
    const LanguageDef *default_language_ = nullptr;
    const LanguageDef *english_ = nullptr;
    ByteMapCacheEntry *buckets_[32] = {};
    // Slots by charset id: 0 not built, kNoTable cannot be built, else a table.
    uintptr_t *volatile utf16_slots_ = nullptr;
    IcuEntryTable *icu_ = nullptr;
    const char *icu_path_ = nullptr;
    const char *map_file_ = nullptr;
};

// The engine's context.
CharsetContext &cs_context();

// The process character set: OVCHARSET when allowed and set, else the part
// after the '.' of the locale name; unknown names give ISO_8859-1:1987.
const CharsetDef *cs_default_charset(bool allow_override);
// The process message language: OVLANG when allowed and set, else the
// locale's two-letter code; unknown gives english.
const LanguageDef *lang_default(bool allow_override);
// The locale name: the first of LC_ALL, LC_MESSAGES, LC_CTYPE, LANG that is
// set, mapped through the locale alias table, or null.
const char *locale_env_name();
