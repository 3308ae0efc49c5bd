// ICU collations. Values of up to 1024 bytes go to ICU whole; longer ones by
// their first 1024 bytes cut back to a character boundary, then by raw bytes
// (compare) or by a 0x01 separator and an encoding of the raw bytes that
// never writes 0x00 or 0x01 (keys) of the whole value, so keys still order
// as Compare does.
#include "utils/etc/icu_collation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/conv_streams.h"
#include "utils/streams/ut_stream.h"
#include "utils/unix/console_answers.h"

namespace {
// Compares, sorts, hashes and case-maps text through an ICU collator. The constructor opens it and
// Tailor sets it up; map_ is set for single-byte character sets and then picks the table-based ICU
// calls, while without it the bytes go to ICU as UTF-8. Long values go through ComparePrefix or
// KeyOf, which both depend on PrefixLength, so a change to how one treats them must be matched in
// the other or sorted keys and comparisons disagree. CharRanks caches a table for single
// characters, built on first use and shared by threads; Close frees it.
constexpr size_t kIcuPrefix = 1024;
// ICU attribute numbers and values.
enum : int32_t { kAttrFrench = 0, kAttrAlternate = 1, kAttrCaseFirst = 2, kAttrCaseLevel = 3 };
enum : int32_t {
    kValPrimary = 0,
    kValSecondary = 1,
    kValTertiary = 2,
    kValQuaternary = 3,
    kValOn = 17,
    kValShifted = 20,
    kValNonIgnorable = 21,
    kValLowerFirst = 24,
    kValUpperFirst = 25
};
constexpr int32_t kPropNumericType = 0x1009;  // decimal = 1

// Raw encoding: bytes below 253 as byte + 2, else 0xFF and the byte.
size_t raw_encode(uint8_t *buf, size_t at, size_t size, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n && at < size; ++i) {
        // The + 2 keeps 0x00 and 0x01 out of the output and the order intact: 0 becomes 2, 252
        // becomes 0xFE, 253 becomes 0xFF 0xFD. A pair that meets the buffer's end keeps just its
        // 0xFF.
        if (p[i] < 253) {
            buf[at++] = uint8_t(p[i] + 2);
        } else {
            buf[at++] = 0xFF;
            if (at < size) buf[at++] = p[i];
        }
    }
    return at;
}
}  // namespace

ICUCollation::ICUCollation(CharsetContext *ctx, const CollationDef *def, const CharsetDef *cs,
                           const CollationTailoring *t, int *result)
    : UTCollationImplementationBase(ctx, def, cs, nullptr, t), icu_(ctx->icu()) {
    IcuStatus s1 = 0, s2 = 0;
    collator_ = icu_->OVX_ucol_open(t ? t->LocaleText() : "", &s1, &s2);
    // A warning is not a failure: the collator is still usable, and fallback_ records that ICU
    // substituted a more general locale or its default.
    fallback_ = (s1 == kIcuUsingFallbackWarning || s1 == kIcuUsingDefaultWarning || s2 == kIcuUsingDefaultWarning);
    int r = collator_ ? Tailor() : 0;
    if (cs && cs->max_bytes == 1) map_ = ctx->Utf16Table(cs);
    if (result) *result = r;
}

void ICUCollation::Close() {
    // exchange hands the table to one caller, so it is freed once. Comparisons must have ended,
    // since CharRanks gives out the bare pointer.
    delete[] ranks_.exchange(nullptr);
    if (collator_) icu_->ucol_close(collator_);
    collator_ = nullptr;
}

const uint16_t *ICUCollation::CharRanks() const {
    uint16_t *ranks = ranks_.load(std::memory_order_acquire);
    if (ranks != nullptr || collator_ == nullptr) return ranks;
    // The sort key of every one-byte character, then ranks in key order.
    struct Keyed {
        std::vector<uint8_t> key;
        int byte;
    };
    std::vector<Keyed> keyed;
    // Without a map, bytes from 0x80 up are parts of longer UTF-8 characters, so they get no key
    // here and CompareChar takes its longer route for them.
    int bytes = map_ ? 256 : 0x80;
    for (int b = 0; b < bytes; ++b) {
        uint8_t c = uint8_t(b), buf[64];
        IcuStatus st = 0;
        int32_t n = map_ ? icu_->ucol_getSortKeyPrefixSBCS(collator_, reinterpret_cast<const char *>(&c), 1, buf,
                                                           int32_t(sizeof buf), map_, 1, &st)
                         : icu_->ucol_getSortKeyPrefixUTF8(collator_, reinterpret_cast<const char *>(&c), 1, buf,
                                                           int32_t(sizeof buf), 1, &st);
        // A key that filled the buffer may have been cut: that byte keeps no rank.
        if (st > 0 || n < 0 || n >= int32_t(sizeof buf)) continue;
        keyed.push_back({std::vector<uint8_t>(buf, buf + n), b});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &x, const Keyed &y) { return x.key < y.key; });
    auto *table = new uint16_t[kCollRankTableSize];
    std::fill(table, table + 256, kCollNoRank);
    uint16_t rank = 0;
    for (size_t i = 0; i < keyed.size(); ++i) {
        // Bytes with equal keys share a rank, so they compare equal: keys K, K, L get ranks 0, 0,
        // 1.
        if (i > 0 && keyed[i].key != keyed[i - 1].key) ++rank;
        table[keyed[i].byte] = rank;
    }
    coll_rank_finish(table);
    uint16_t *expected = nullptr;
    // Threads may build the table at the same time without a lock; the first exchange wins, and a
    // loser gets the winner's pointer in expected.
    if (!ranks_.compare_exchange_strong(expected, table, std::memory_order_acq_rel)) {
        delete[] table;  // another thread published the same table first
        return expected;
    }
    return table;
}

int ICUCollation::Tailor() {
    int c = case_option, a = accent_option, p = punct_option;
    int result = 1;
    IcuStatus st = 0;
    if (p == 'p') {
        icu_->ucol_setAttribute(collator_, kAttrAlternate, kValNonIgnorable, &st);
    } else {
        // Quaternary needs the case and accent levels below it. With both 'n', the local copies
        // become 'A' and 'y', the collator is still set up that way, and the 0 result reports that
        // the request was altered.
        if (p == 'q') {
            if (c == 'n') {
                c = 'A';
                result = 0;
            }
            if (a == 'n') {
                a = 'y';
                result = 0;
            }
        }
        // Shifted punctuation is ignored up to the third level and counts only at quaternary
        // strength, so 'i' and 'q' share this setting and differ in the strength chosen below.
        icu_->ucol_setAttribute(collator_, kAttrAlternate, kValShifted, &st);
    }
    if (a == 'n') {
        // Primary strength drops accents and case together; the case level, when wanted, brings
        // case back alone.
        icu_->ucol_setStrength(collator_, kValPrimary);
        if (c == 'n') return result;
        icu_->ucol_setAttribute(collator_, kAttrCaseLevel, kValOn, &st);
    } else {
        icu_->ucol_setStrength(collator_, p == 'q' ? kValQuaternary : c == 'n' ? kValSecondary : kValTertiary);
        if (a == 'f') icu_->ucol_setAttribute(collator_, kAttrFrench, kValOn, &st);
    }
    if (c == 'A') icu_->ucol_setAttribute(collator_, kAttrCaseFirst, kValUpperFirst, &st);
    if (c == 'a') icu_->ucol_setAttribute(collator_, kAttrCaseFirst, kValLowerFirst, &st);
    return result;
}

bool ICUCollation::Decode(const uint8_t *p, size_t len, int32_t *cp) const {
    if (len == 0) return false;
    if (p[0] < 0x80) {
        *cp = p[0];
        return true;
    }
    if (map_) {
        *cp = map_[p[0]];
        return true;
    }
    // The lead byte gives the length; 0x80 to 0xC1 and 0xF8 up are refused, as is a character cut
    // short by len.
    size_t n = p[0] >= 0xC2 && p[0] <= 0xDF   ? 2
               : p[0] >= 0xE0 && p[0] <= 0xEF ? 3
               : p[0] >= 0xF0 && p[0] <= 0xF7 ? 4
                                              : 0;
    if (n == 0 || len < n) return false;
    // 0x7F >> n keeps the lead byte's payload bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    int32_t v = p[0] & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) v = (v << 6) | (p[i] & 0x3F);
    *cp = v;
    return true;
}

bool ICUCollation::IsAlpha(const uint8_t *p, size_t len) const {
    int32_t cp;
    return Decode(p, len, &cp) && icu_->u_isUAlphabetic(cp);
}
bool ICUCollation::IsDigit(const uint8_t *p, size_t len) const {
    int32_t cp;
    return Decode(p, len, &cp) && icu_->u_getIntPropertyValue(cp, kPropNumericType) == 1;
}
bool ICUCollation::IsSpace(const uint8_t *p, size_t len) const {
    int32_t cp;
    return Decode(p, len, &cp) && icu_->u_isUWhiteSpace(cp);
}

size_t ICUCollation::PrefixLength(const uint8_t *p, size_t len) const {
    if (len <= kIcuPrefix) return len;
    if (map_ || p[kIcuPrefix - 1] < 0x80) return kIcuPrefix;
    // Cut back to the start of a character that would cross the boundary.
    size_t start = kIcuPrefix - 1;
    while (start > 0 && (p[start] & 0xC0) == 0x80 && kIcuPrefix - start < 4) --start;
    size_t n = p[start] >= 0xF0 ? 4 : p[start] >= 0xE0 ? 3 : p[start] >= 0xC0 ? 2 : 1;
    // A three-byte character at 1022 would end at 1025, so the cut is 1022; one at 1021 ends
    // exactly at 1024 and is kept.
    return start + n > kIcuPrefix ? start : kIcuPrefix;
}

int ICUCollation::ComparePrefix(const uint8_t *a, size_t alen, bool a_long, const uint8_t *b, size_t blen,
                                bool b_long) const {
    size_t ap = a_long ? PrefixLength(a, alen) : alen;
    size_t bp = b_long ? PrefixLength(b, blen) : blen;
    int r;
    if (map_) {
        r = icu_->ucol_strcoll_sbcs(collator_, map_, reinterpret_cast<const char *>(a), int32_t(ap),
                                    reinterpret_cast<const char *>(b), int32_t(bp));
    } else {
        IcuStatus st = 0;
        r = icu_->ucol_strcollUTF8(collator_, reinterpret_cast<const char *>(a), int32_t(ap),
                                   reinterpret_cast<const char *>(b), int32_t(bp), &st);
        if (st > 0) {
            assert_fail("strcollUTF8 failed", __FILE__, __LINE__);
            r = 0;
        }
    }
    if (r != 0) return r;
    // Equal prefixes rank a short value before a long one. SortKey agrees, ending a short key with
    // 0x00 where a long one goes on with 0x01.
    if (!a_long) return b_long ? -1 : 0;
    if (!b_long) return 1;
    // The raw comparison starts at byte 0, not after the prefix, since prefixes ICU finds equal
    // can still differ in bytes, and keys encode the whole value too.
    size_t n = alen < blen ? alen : blen;
    int d = memcmp(a, b, n);
    if (d != 0) return d;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

int ICUCollation::CompareSized(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) const {
    // The common case goes to ICU at once: UTF-8 values within the prefix.
    if (map_ == nullptr && alen <= kIcuPrefix && blen <= kIcuPrefix) {
        IcuStatus st = 0;
        int r = icu_->ucol_strcollUTF8(collator_, reinterpret_cast<const char *>(a), int32_t(alen),
                                       reinterpret_cast<const char *>(b), int32_t(blen), &st);
        if (st <= 0) return r;
    }
    return ComparePrefix(a, alen, alen > kIcuPrefix, b, blen, blen > kIcuPrefix);
}

int ICUCollation::Compare(const char *a, const char *b) const { return CompareTerminated(a, b); }

int ICUCollation::CompareLimited(const char *a, const char *b, size_t n) const {
    return CompareTerminatedLimited(a, b, n);
}

static unsigned read_full(UTIStream *in, uint8_t *buf, unsigned n) {
    unsigned got = 0;
    // A stream may hand over fewer bytes than asked, so reading goes on until the count is met or
    // a read gives 0. Callers rely on this: a short result means the end.
    while (got < n) {
        unsigned k = ut_read_inline(in, buf + got, n - got);
        if (k == 0) break;
        got += k;
    }
    return got;
}

int ICUCollation::CompareStreams(UTBufferedIStream *a, UTBufferedIStream *b) const {
    // The extra byte tells a value of exactly 1024 bytes from a longer one without reading
    // further.
    uint8_t ba[kIcuPrefix + 1], bb[kIcuPrefix + 1];
    unsigned na = read_full(a, ba, sizeof ba), nb = read_full(b, bb, sizeof bb);
    bool la = na > kIcuPrefix, lb = nb > kIcuPrefix;
    int r = ComparePrefix(ba, na, la, bb, nb, lb);
    if (r != 0 || !la || !lb) return r;
    // Both long with equal prefixes and equal first 1025 bytes: the rest raw.
    for (;;) {
        unsigned pa = read_full(a, ba, kIcuPrefix), pb = read_full(b, bb, kIcuPrefix);
        unsigned n = pa < pb ? pa : pb;
        for (unsigned i = 0; i < n; ++i)
            if (ba[i] != bb[i]) return ba[i] < bb[i] ? -1 : 1;
        // Blocks match as far as both go, so a shorter one means that stream ended first; two
        // empty blocks mean equal values.
        if (pa != pb || pa == 0) return int(pa) - int(pb);
    }
}

int ICUCollation::CompareChar(const uint8_t *p, const uint8_t *pend, const uint8_t **pnext, const uint8_t *q,
                              const uint8_t *qend, const uint8_t **qnext) const {
    if (p < pend && q < qend) {
        if (const uint16_t *ranks = CharRanks()) {
            uint16_t rp = ranks[p[0]], rq = ranks[q[0]];
            // Both characters need a rank; if either lacks one, both go through ICU, as there is
            // nothing to weigh the other's rank against.
            if (rp != kCollNoRank && rq != kCollNoRank) {
                if (pnext) *pnext = p + 1;
                if (qnext) *qnext = q + 1;
                return rp < rq ? -1 : rp > rq ? 1 : 0;
            }
        }
    }
    size_t plen = p < pend ? 1 + Trail(p[0]) : 0;
    size_t qlen = q < qend ? 1 + Trail(q[0]) : 0;
    if (plen > size_t(pend - p)) plen = size_t(pend - p);
    if (qlen > size_t(qend - q)) qlen = size_t(qend - q);
    if (pnext) *pnext = p + plen;
    if (qnext) *qnext = q + qlen;
    return ComparePrefix(p, plen, false, q, qlen, false);
}

bool ICUCollation::MatchPrefix(const uint8_t *p, const uint8_t *pend, const uint8_t *q, const uint8_t *qend,
                               const uint8_t **stop) const {
    while (p < pend && q < qend) {
        const uint8_t *pn, *qn;
        if (CompareChar(p, pend, &pn, q, qend, &qn) != 0) break;
        p = pn;
        q = qn;
    }
    // stop gets the place in q where matching ended, after a mismatch as well; an empty p matches
    // at once with stop at q.
    if (stop) *stop = q;
    return p >= pend;
}

size_t ICUCollation::KeyOf(uint8_t *buf, size_t bufsize, const uint8_t *p, size_t len) const {
    size_t pre = PrefixLength(p, len);
    IcuStatus st = 0;
    int32_t n = map_ ? icu_->ucol_getSortKeyPrefixSBCS(collator_, reinterpret_cast<const char *>(p), int32_t(pre), buf,
                                                       int32_t(bufsize), map_, 1, &st)
                     : icu_->ucol_getSortKeyPrefixUTF8(collator_, reinterpret_cast<const char *>(p), int32_t(pre), buf,
                                                       int32_t(bufsize), 1, &st);
    if (st > 0) {
        assert_fail("GetSortKeyPrefix failed", __FILE__, __LINE__);
        return 0;
    }
    size_t at = size_t(n) < bufsize ? size_t(n) : bufsize;
    // ICU ends its key with a 0x00 byte: the separator and raw part follow the
    // comparable bytes.
    while (at > 0 && buf[at - 1] == 0) --at;
    if (len > kIcuPrefix && at < bufsize) {
        buf[at++] = 0x01;
        // Every byte of the value, for UTF-8 too: keys of values that differ
        // only after the prefix must differ as their comparison does.
        at = raw_encode(buf, at, bufsize, p, len);
    }
    return at;
}

size_t ICUCollation::SortKey(uint8_t *buf, size_t bufsize, const uint8_t *p, size_t len) const {
    size_t at = KeyOf(buf, bufsize, p, len);
    if (at < bufsize) buf[at++] = 0;
    return at;
}

size_t ICUCollation::SortKeyStream(uint8_t *buf, size_t bufsize, UTIStream *in) const {
    uint8_t piece[kIcuPrefix + 1];
    unsigned n = read_full(in, piece, sizeof piece);
    // The piece holds up to 1025 bytes, and KeyOf already encodes all of them when the value is
    // long, so the loop adds only what follows.
    size_t at = KeyOf(buf, bufsize, piece, n);
    if (n > kIcuPrefix) {
        while (at < bufsize) {
            unsigned k = read_full(in, piece, sizeof piece);
            if (k == 0) break;
            at = raw_encode(buf, at, bufsize, piece, k);
        }
    }
    if (at < bufsize) buf[at++] = 0;
    return at;
}

double ICUCollation::SortValue(const uint8_t *p, size_t len, int, size_t n) const {
    if (len == 0) return 0;
    uint8_t key[8];
    size_t klen = KeyOf(key, sizeof key, p, len);
    // Takes the first n key bytes as a base-256 number and pads a shorter key with zeros on the
    // right: 2A 10 with n = 4 gives 0x2A100000.
    size_t k = klen < n ? klen : n;
    double v = 0;
    for (size_t i = 0; i < k; ++i) v = v * 256 + key[i];
    for (size_t i = k; i < n; ++i) v *= 256;
    return v;
}

uint32_t ICUCollation::Hash(const uint8_t *p, size_t len) const {
    uint8_t key[128];
    uint32_t n = uint32_t(SortKey(key, sizeof key, p, len));
    uint32_t m = (n + 1) / 2;
    if (m > 8) m = 8;
    uint32_t h = n;
    for (uint32_t i = 0; i < m; ++i) h = ((h * 31) ^ key[i]) * 31 ^ key[m - i];
    return h;
}

size_t ICUCollation::KeyBound(int kind, uint8_t *dst, size_t dstsize, const uint8_t *key, size_t keylen) const {
    // 0x01 also separates the comparison levels inside an ICU key, so the scan stops after the
    // primary weights, and accent or case weights stay out of the bound.
    size_t comparable = 0;
    while (comparable < keylen && key[comparable] != 0x01) ++comparable;
    return coll_key_bound_bytes(kind, dst, dstsize, key, comparable);
}

namespace {
// The count is in bytes, not UTF-16 units; filling the buffer keeps a two-byte unit from being
// split between calls.
int32_t read_units(void *stream, IcuUChar *buf, int32_t bytes) {
    return int32_t(read_full(static_cast<UTIStream *>(stream), reinterpret_cast<uint8_t *>(buf), unsigned(bytes)));
}
int32_t write_units(void *stream, const IcuUChar *buf, int32_t bytes) {
    return int32_t(ut_write_inline(static_cast<UTOStream *>(stream), buf, unsigned(bytes)));
}
}  // namespace

size_t ICUCollation::MapStream(bool upper, UTOStream *out, UTIStream *in) const {
    CSConverter to16, from16;
    // Init takes the target before the source: to16 feeds ICU with UTF-16, from16 turns its output
    // back into the collation's character set.
    to16.Init(context, context->utf16(), charset);
    from16.Init(context, charset, context->utf16());
    CSConvIStream units_in(&to16, in);
    size_t written;
    {
        CSConvOStream units_out(&from16, out);
        IcuStatus st = 0;
        (upper ? icu_->OVX_strToUpper : icu_->OVX_strToLower)(write_units, &units_out, read_units, &units_in, "", &st);
        // Flush comes first so that held-back output is counted; the inner scope ends units_out
        // before the converters it uses are closed.
        units_out.Flush(true);
        written = units_out.bytes_produced;
    }
    to16.Close();
    from16.Close();
    return written;
}

size_t ICUCollation::MapText(bool upper, uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const {
    UTBufIStream in(src, unsigned(srclen));
    UTBufOStream out(dst, unsigned(dstsize));
    size_t n = MapStream(upper, &out, &in);
    if (n < dstsize) dst[n] = 0;
    return n;
}

size_t ICUCollation::LowerChar(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const {
    if (srclen == 0 || srclen < 1 + Trail(src[0])) return 0;
    return MapText(false, dst, dstsize, src, 1 + Trail(src[0]));
}

size_t ICUCollation::UpperChar(uint8_t *dst, size_t dstsize, const uint8_t *src, size_t srclen) const {
    if (srclen == 0 || srclen < 1 + Trail(src[0])) return 0;
    return MapText(true, dst, dstsize, src, 1 + Trail(src[0]));
}

int coll_icu_construct(CollationStorage *storage, CharsetContext *ctx, const CollationDef *def,
                       const CharsetDef *charset, const CollationTailoring *tailoring) {
    static_assert(sizeof(ICUCollation) <= sizeof(CollationStorage), "collation storage too small");
    int result = 0;
    // Placement new builds the object in the caller's storage, so it must not be passed to delete.
    // result is 1 when the collator opened and took the options unchanged.
    new (storage->bytes) ICUCollation(ctx, def, charset, tailoring, &result);
    return result;
}
