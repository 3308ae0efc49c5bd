// Collations: how text of one character set compares, sorts, hashes, changes
// case and classifies characters. UTCollationImplementationBase is the
// interface every comparison, index key, LIKE, UPPER and LOWER goes
// through; LegacyCollation implements it with four 256-entry byte tables.
// Collations are built in caller-owned storage (CollationStorage) by
// coll_construct and are immutable afterwards, so many threads may use one
// at once. Owners Close a collation before rebuilding or dropping its
// storage (destroying does not release what Close releases).
// A character's length always comes from bits 0-1 of the class byte of its
// first byte, never from the character set.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utils/etc/collation_tailoring.h"

struct CharsetDef;
struct CollationDef;
struct CharsetContext;
class UTBufferedIStream;
class UTIStream;
class UTOStream;

// Class byte bits.
enum : uint8_t {
    kCollTrailMask = 0x03,
    kCollLeadAlpha = 0x04,
    kCollLeadDigit = 0x08,
    kCollLeadSpace = 0x10,
    kCollAlpha = 0x20,
    kCollDigit = 0x40,
    kCollSpace = 0x80,
};
enum : uint16_t { kCollNoRank = 0xFFFF };
// A rank table (CharRanks): 256 ranks, then the count of bytes from 0 up
// that all have ranks, then from kCollRankMasks 256 bytes of rank masks
// (coll_rank_mask).
enum : size_t { kCollRankedBelow = 256, kCollRankMasks = 257, kCollRankTableSize = 257 + 128 };
// Offsets in a 1280-byte collation table.
enum : size_t {
    kCollCaseWeights = 0,
    kCollNoCaseWeights = 256,
    kCollLowerMap = 512,
    kCollUpperMap = 768,
    kCollClasses = 1024
};

class UTCollationImplementationBase {
public:
    UTCollationImplementationBase(CharsetContext *ctx, const CollationDef *def, const CharsetDef *charset,
                                  const uint8_t *class_table, const CollationTailoring *tailoring);
    virtual ~UTCollationImplementationBase() = default;
    UTCollationImplementationBase(const UTCollationImplementationBase &) = delete;
    UTCollationImplementationBase &operator=(const UTCollationImplementationBase &) = delete;

    virtual void Close() = 0;
    virtual bool IsAlpha(const uint8_t *p, size_t len) const = 0;
    virtual bool IsDigit(const uint8_t *p, size_t len) const = 0;
    virtual bool IsAlnum(const uint8_t *p, size_t len) const = 0;
    virtual bool IsSpace(const uint8_t *p, size_t len) const = 0;
    // Start of the last character beginning before end; end when p >= end.
    virtual const uint8_t *LastCharStart(const uint8_t *p, const uint8_t *end) const;
    virtual int Compare(const char *a, const char *b) const = 0;
    virtual int CompareStreams(UTBufferedIStream *a, UTBufferedIStream *b) const = 0;
    virtual int CompareStreamsSized(UTBufferedIStream *a, uint32_t alen, UTBufferedIStream *b, uint32_t blen) const = 0;
    virtual int CompareSized(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) const = 0;
    virtual int CompareLimited(const char *a, const char *b, size_t n) const = 0;
    virtual size_t LowerChar(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const = 0;
    virtual size_t UpperChar(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const = 0;
    virtual size_t LowerText(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const = 0;
    virtual size_t UpperText(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const = 0;
    virtual size_t LowerStream(UTOStream *out, UTIStream *in) const = 0;
    virtual size_t UpperStream(UTOStream *out, UTIStream *in) const = 0;
    virtual int CompareChar(const uint8_t *p, const uint8_t *pend, const uint8_t **pnext, const uint8_t *q,
                            const uint8_t *qend, const uint8_t **qnext) const = 0;
    virtual bool MatchPrefix(const uint8_t *p, const uint8_t *pend, const uint8_t *q, const uint8_t *qend,
                             const uint8_t **stop) const = 0;
    // A rank for every byte that is a whole character, kCollNoRank for the
    // others, such that CompareChar on two ranked characters answers the order
    // of their ranks; null when the collation keeps no such table. Entry 256
    // (kCollRankedBelow) counts the bytes from 0 up that all have ranks; the
    // rank masks follow (kCollRankTableSize entries in all, coll_rank_finish).
    virtual const uint16_t *CharRanks() const { return nullptr; }
    virtual bool IsTableCaseless() const = 0;
    virtual double SortValue(const uint8_t *p, size_t len, int unused, size_t n) const = 0;
    virtual void SortValueText(double value, int unused, char *buf, size_t n) const = 0;
    virtual uint32_t Hash(const uint8_t *p, size_t len) const = 0;
    virtual uint32_t ScaleKeyLength(uint32_t n) const = 0;
    // The key and a terminating 0x00 when room remains (counted).
    virtual size_t SortKey(uint8_t *buf, size_t bufsize, const uint8_t *p, size_t len) const = 0;
    virtual size_t SortKeyStream(uint8_t *buf, size_t bufsize, UTIStream *in) const = 0;
    virtual size_t SortKeyStreamSized(uint8_t *buf, size_t bufsize, UTIStream *in, uint32_t total) const = 0;
    // kind 1 appends 0xFF 0xFF as an upper bound; cut to dstsize.
    virtual size_t KeyBound(int kind, uint8_t *dst, size_t dstsize, const uint8_t *key, size_t keylen) const = 0;
    virtual bool IsFallback() const = 0;

    unsigned Trail(uint8_t first) const { return classes[first] & kCollTrailMask; }
    // Compare and CompareLimited for implementations that order by explicit
    // lengths: the NUL-terminated (at most n bytes) strings go to CompareSized.
    int CompareTerminated(const char *a, const char *b) const;
    int CompareTerminatedLimited(const char *a, const char *b, size_t n) const;

    const CharsetDef *charset;
    const CollationDef *definition;
    CharsetContext *context;
    int32_t multibyte;
    uint8_t classes[256];
    int32_t case_option, accent_option, punct_option, sort_type;
};

class LegacyCollation final : public UTCollationImplementationBase {
public:
    // `table` is a 1280-byte collation table.
    LegacyCollation(CharsetContext *ctx, const CollationDef *def, const CharsetDef *charset, const uint8_t *table,
                    const CollationTailoring *tailoring);
    void Close() override {}
    bool IsAlpha(const uint8_t *p, size_t len) const override { return len && (classes[p[0]] & kCollAlpha); }
    bool IsDigit(const uint8_t *p, size_t len) const override { return len && (classes[p[0]] & kCollDigit); }
    bool IsAlnum(const uint8_t *p, size_t len) const override {
        return len && (classes[p[0]] & (kCollAlpha | kCollDigit));
    }
    bool IsSpace(const uint8_t *p, size_t len) const override { return len && (classes[p[0]] & kCollSpace); }
    int Compare(const char *a, const char *b) const override;
    int CompareStreams(UTBufferedIStream *a, UTBufferedIStream *b) const override;
    int CompareStreamsSized(UTBufferedIStream *a, uint32_t, UTBufferedIStream *b, uint32_t) const override {
        return CompareStreams(a, b);
    }
    int CompareSized(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) const override;
    int CompareLimited(const char *a, const char *b, size_t n) const override;
    size_t LowerChar(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const override {
        return MapChar(lower_, dst, dstsize, src, srclen);
    }
    size_t UpperChar(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const override {
        return MapChar(upper_, dst, dstsize, src, srclen);
    }
    size_t LowerText(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const override {
        return MapText(lower_, dst, dstsize, src, srclen);
    }
    size_t UpperText(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const override {
        return MapText(upper_, dst, dstsize, src, srclen);
    }
    size_t LowerStream(UTOStream *out, UTIStream *in) const override { return MapStream(lower_, out, in); }
    size_t UpperStream(UTOStream *out, UTIStream *in) const override { return MapStream(upper_, out, in); }
    int CompareChar(const uint8_t *p, const uint8_t *pend, const uint8_t **pnext, const uint8_t *q, const uint8_t *qend,
                    const uint8_t **qnext) const override;
    bool MatchPrefix(const uint8_t *p, const uint8_t *pend, const uint8_t *q, const uint8_t *qend,
                     const uint8_t **stop) const override;
    bool IsTableCaseless() const override { return caseless_ != 0; }
    double SortValue(const uint8_t *p, size_t len, int, size_t n) const override;
    void SortValueText(double value, int, char *buf, size_t n) const override;
    uint32_t Hash(const uint8_t *p, size_t len) const override;
    uint32_t ScaleKeyLength(uint32_t n) const override { return n; }
    size_t SortKey(uint8_t *buf, size_t bufsize, const uint8_t *p, size_t len) const override;
    size_t SortKeyStream(uint8_t *buf, size_t bufsize, UTIStream *in) const override;
    size_t SortKeyStreamSized(uint8_t *buf, size_t bufsize, UTIStream *in, uint32_t) const override {
        return SortKeyStream(buf, bufsize, in);
    }
    size_t KeyBound(int kind, uint8_t *dst, size_t dstsize, const uint8_t *key, size_t keylen) const override;
    bool IsFallback() const override { return false; }
    // The weights of the one-byte characters.
    const uint16_t *CharRanks() const override { return ranks_; }

    const uint8_t *weights() const { return weights_; }

private:
    size_t MapChar(const uint8_t *map, uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const;
    size_t MapText(const uint8_t *map, uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const;
    size_t MapStream(const uint8_t *map, UTOStream *out, UTIStream *in) const;

    uint8_t upper_[256];
    uint8_t lower_[256];
    uint8_t weights_[256];
    uint16_t ranks_[kCollRankTableSize];
    int32_t caseless_;
};

// Room for any collation object.
struct CollationStorage {
    alignas(8) unsigned char bytes[2048];
    UTCollationImplementationBase *get() { return reinterpret_cast<UTCollationImplementationBase *>(bytes); }
};

// Builds a collation in `storage` (null: only checks). Table definitions:
// 0 when `charset` is not the definition's set (storage untouched), else 1.
// ICU definitions: the ICU constructor's result; 0 without storage.
int coll_construct(CollationStorage *storage, bool close_first, CharsetContext *ctx, const CollationDef *def,
                   const CharsetDef *charset, const uint8_t *table, const CollationTailoring *tailoring);
void coll_close(UTCollationImplementationBase *c);
// The process default (with a context) or "C" (without), default tailoring.
int coll_init_default(CollationStorage *storage, CharsetContext *ctx);
int coll_reset_default(CollationStorage *storage, const CollationTailoring *tailoring);
int coll_reset_c(CollationStorage *storage, const CollationTailoring *tailoring);
int coll_reset_c_case(CollationStorage *storage, int case_code);
int coll_reset_c_tailored(CollationStorage *storage, int case_code, int accent_code);
int coll_reset_default_case(CollationStorage *storage, int case_code);
int coll_reset_default_tailored(CollationStorage *storage, int case_code, int accent_code);

// Completes a rank table whose 256 ranks are set: the ranked-below count
// and the rank masks.
void coll_rank_finish(uint16_t *table);
// The rank mask of a byte b below 0x80: its low 7 bits are 0 when no other
// byte below 0x80 has b's rank, or the single bit m when b ^ m is the one
// other such byte (a byte x below 0x80 then has b's rank exactly when
// (x | m) == (b | m)); bit 7 is set when bytes from 0x80 have that rank too.
// 0xFF for the other bytes below 0x80 (more of them share the rank), for
// unranked bytes and for every byte from 0x80.
inline uint8_t coll_rank_mask(const uint16_t *table, uint8_t b) {
    return reinterpret_cast<const uint8_t *>(table + kCollRankMasks)[b];
}

size_t coll_char_count(const UTCollationImplementationBase *c, const uint8_t *p, size_t len);
// KeyBound over the first keylen bytes of a key: copied and cut to dstsize;
// kind 1 then ends them with 0xFF 0xFF (cutting the copy to make room).
size_t coll_key_bound_bytes(int kind, uint8_t *dst, size_t dstsize, const uint8_t *key, size_t keylen);
size_t coll_copy_char(const UTCollationImplementationBase *c, uint8_t *dst, size_t dstsize, const uint8_t *p,
                      const uint8_t *end);

// Case change of a character record read by UTBufferedIStream::ReadChar:
// the first character of the mapped form replaces the record's bytes.
void coll_char_upper(const UTCollationImplementationBase *c, void *record);
void coll_char_lower(const UTCollationImplementationBase *c, void *record);

// The built-in tables by name (letter case ignored); 1 found, 0 not.
int coll_table_by_name(const char *name, uint8_t dst[1280]);
int coll_nchar_table(uint8_t dst[1280]);
// A custom definition's own table, else the built-in table of its name.
int coll_get_table(const CollationDef *def, uint8_t dst[1280]);
