// ICU collations: the collation interface over a collator of the run-time
// loaded ICU library, reached only through the context's entry table. Text
// goes to ICU as UTF-8 or as single-byte text with a 256-unit map to UTF-16.
// Only the first 1024 bytes of a value (cut back to a character boundary)
// go through ICU; beyond that values compare and key by their raw bytes, so
// the work per comparison is bounded. The collator is read-only after
// construction and shared by every thread.
//
// Characters of one byte (ASCII under UTF-8, every byte of a single-byte
// set) also have a rank table, built on first use from their ICU sort keys:
// equal keys share a rank and ranks order as the keys do, which is the
// order ucol_strcoll gives them. CompareChar on two such characters (LIKE,
// prefix matching) is then a table lookup instead of a call into ICU.
#pragma once
#include <atomic>

#include "utils/etc/collation.h"
#include "utils/locale/icu_entries.h"

class ICUCollation final : public UTCollationImplementationBase {
public:
    // *result: 1 when the tailoring was applied as asked, 0 when it was changed.
    ICUCollation(CharsetContext *ctx, const CollationDef *def, const CharsetDef *charset,
                 const CollationTailoring *tailoring, int *result);
    void Close() override;
    bool IsAlpha(const uint8_t *p, size_t len) const override;
    bool IsDigit(const uint8_t *p, size_t len) const override;
    bool IsAlnum(const uint8_t *p, size_t len) const override { return IsAlpha(p, len) || IsDigit(p, len); }
    bool IsSpace(const uint8_t *p, size_t len) const override;
    int Compare(const char *a, const char *b) const override;
    int CompareStreams(UTBufferedIStream *a, UTBufferedIStream *b) const override;
    int CompareStreamsSized(UTBufferedIStream *a, uint32_t, UTBufferedIStream *b, uint32_t) const override {
        return CompareStreams(a, b);
    }
    int CompareSized(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) const override;
    int CompareLimited(const char *a, const char *b, size_t n) const override;
    size_t LowerChar(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const override;
    size_t UpperChar(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const override;
    size_t LowerText(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const override {
        return MapText(false, dst, dstsize, src, srclen);
    }
    size_t UpperText(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const override {
        return MapText(true, dst, dstsize, src, srclen);
    }
    size_t LowerStream(UTOStream *out, UTIStream *in) const override { return MapStream(false, out, in); }
    size_t UpperStream(UTOStream *out, UTIStream *in) const override { return MapStream(true, out, in); }
    int CompareChar(const uint8_t *p, const uint8_t *pend, const uint8_t **pnext, const uint8_t *q, const uint8_t *qend,
                    const uint8_t **qnext) const override;
    bool MatchPrefix(const uint8_t *p, const uint8_t *pend, const uint8_t *q, const uint8_t *qend,
                     const uint8_t **stop) const override;
    bool IsTableCaseless() const override { return false; }
    double SortValue(const uint8_t *p, size_t len, int, size_t n) const override;
    void SortValueText(double, int, char *buf, size_t) const override { buf[0] = 0; }
    uint32_t Hash(const uint8_t *p, size_t len) const override;
    uint32_t ScaleKeyLength(uint32_t n) const override { return 2 * n; }
    size_t SortKey(uint8_t *buf, size_t bufsize, const uint8_t *p, size_t len) const override;
    size_t SortKeyStream(uint8_t *buf, size_t bufsize, UTIStream *in) const override;
    size_t SortKeyStreamSized(uint8_t *buf, size_t bufsize, UTIStream *in, uint32_t) const override {
        return SortKeyStream(buf, bufsize, in);
    }
    size_t KeyBound(int kind, uint8_t *dst, size_t dstsize, const uint8_t *key, size_t keylen) const override;
    bool IsFallback() const override { return fallback_ != 0; }
    // Built on first use; null when ICU gives no collator.
    const uint16_t *CharRanks() const override;

    IcuCollator *collator() const { return collator_; }

private:
    int Tailor();
    bool Decode(const uint8_t *p, size_t len, int32_t *cp) const;
    size_t PrefixLength(const uint8_t *p, size_t len) const;
    int ComparePrefix(const uint8_t *a, size_t alen, bool a_long, const uint8_t *b, size_t blen, bool b_long) const;
    size_t KeyOf(uint8_t *buf, size_t bufsize, const uint8_t *p, size_t len) const;
    size_t MapText(bool upper, uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const;
    size_t MapStream(bool upper, UTOStream *out, UTIStream *in) const;

    const IcuEntryTable *icu_;
    IcuCollator *collator_ = nullptr;
    const uint16_t *map_ = nullptr;
    int32_t fallback_ = 0;
    mutable std::atomic<uint16_t *> ranks_{nullptr};  // kCollRankTableSize entries, published once
};
