// Table collations: every operation is a lookup in the weights, the two case
// maps and the class bytes. Multibyte characters are a weighted first byte
// followed by trailing bytes compared as raw values. Sort keys write each
// weight w as w + 1 (w <= 253) or 0xFF, (w + 2) mod 256, so key bytes keep
// the weight order and memcmp of keys agrees with Compare.
#include <cmath>
#include <cstring>

#include "utils/etc/collation.h"
#include "utils/streams/ut_stream.h"

// The table is one block holding the case maps, two weight sets and the class bytes at fixed
// offsets. The maps and the chosen weights are copied into the object, while the class bytes go to
// the base constructor by pointer. Case option 'n' picks the weights that ignore case.
LegacyCollation::LegacyCollation(CharsetContext *ctx, const CollationDef *def, const CharsetDef *cs,
                                 const uint8_t *table, const CollationTailoring *t)
    : UTCollationImplementationBase(ctx, def, cs, table + kCollClasses, t) {
    memcpy(upper_, table + kCollUpperMap, 256);
    memcpy(lower_, table + kCollLowerMap, 256);
    memcpy(weights_, table + (case_option == 'n' ? kCollNoCaseWeights : kCollCaseWeights), 256);
    // Stays 1 only if every byte weighs the same as both its lower and its upper form; a single
    // exception clears it.
    caseless_ = 1;
    for (int c = 0; c < 256; ++c)
        if (weights_[lower_[c]] != weights_[c] || weights_[upper_[c]] != weights_[c]) caseless_ = 0;
    // A one-byte character compares by its weight alone (CompareChar).
    for (int c = 0; c < 256; ++c) ranks_[c] = Trail(uint8_t(c)) == 0 ? uint16_t(weights_[c]) : uint16_t(kCollNoRank);
    coll_rank_finish(ranks_);
}

// The first difference decides and its sign is the result. Lengths are explicit, so zero bytes are
// ordinary data, and nothing is padded: "ab" against "ab " gives -1.
int LegacyCollation::CompareSized(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) const {
    size_t i = 0, j = 0;
    for (;;) {
        if (i >= alen) return j >= blen ? 0 : -1;
        if (j >= blen) return 1;
        uint8_t ca = a[i++], cb = b[j++];
        int d = int(weights_[ca]) - int(weights_[cb]);
        if (d != 0) return d;
        if (multibyte) {
            for (unsigned t = Trail(ca); t > 0; --t) {
                // A value may end inside a character; the side that runs out first sorts first, as
                // it does between characters.
                if (i >= alen) return j >= blen ? 0 : -1;
                if (j >= blen) return 1;
                d = int(a[i++]) - int(b[j++]);
                if (d != 0) return d;
            }
        }
    }
}

int LegacyCollation::Compare(const char *a, const char *b) const { return CompareTerminated(a, b); }

int LegacyCollation::CompareLimited(const char *a, const char *b, size_t n) const {
    return CompareTerminatedLimited(a, b, n);
}

// Gives the order of CompareSized while taking one byte from each stream per round, so trail must
// outlive the round to tell raw trailing bytes from weighted first bytes. The bytes read to find
// the difference or the end stay consumed.
int LegacyCollation::CompareStreams(UTBufferedIStream *a, UTBufferedIStream *b) const {
    uint8_t ca, cb;
    unsigned trail = 0;
    for (;;) {
        if (ut_read_inline(a, &ca, 1) != 1) return ut_read_inline(b, &cb, 1) == 1 ? -1 : 0;
        if (ut_read_inline(b, &cb, 1) != 1) return 1;
        int d;
        if (trail > 0) {
            d = int(ca) - int(cb);
            --trail;
        } else {
            d = int(weights_[ca]) - int(weights_[cb]);
            if (multibyte) trail = Trail(ca);
        }
        if (d != 0) return d;
    }
}

int LegacyCollation::CompareChar(const uint8_t *p, const uint8_t *pend, const uint8_t **pnext, const uint8_t *q,
                                 const uint8_t *qend, const uint8_t **qnext) const {
    size_t plen = p < pend ? 1 + Trail(p[0]) : 0;
    size_t qlen = q < qend ? 1 + Trail(q[0]) : 0;
    // A character cut off by the end of its text counts only the bytes present, so neither the
    // comparison nor the next pointers pass the end.
    if (plen > size_t(pend - p)) plen = size_t(pend - p);
    if (qlen > size_t(qend - q)) qlen = size_t(qend - q);
    // Set before any comparison, so callers can step on after a mismatch too, as the LIKE set
    // matcher does when it walks the members.
    if (pnext) *pnext = p + plen;
    if (qnext) *qnext = q + qlen;
    // An empty side sorts first and two empty sides are equal; returning here also keeps p[0] and
    // q[0] from being read past the end.
    if (plen == 0 || qlen == 0) return int(plen) - int(qlen);
    int d = int(weights_[p[0]]) - int(weights_[q[0]]);
    if (d != 0) return d;
    size_t k = 1;
    for (; k < plen && k < qlen; ++k)
        if ((d = int(p[k]) - int(q[k])) != 0) return d;
    return int(plen - k) - int(qlen - k);
}

bool LegacyCollation::MatchPrefix(const uint8_t *p, const uint8_t *pend, const uint8_t *q, const uint8_t *qend,
                                  const uint8_t **stop) const {
    if (!multibyte) {
        while (p < pend && q < qend) {
            if (weights_[*p] != weights_[*q]) {
                if (stop) *stop = q;
                return false;
            }
            ++p;
            ++q;
        }
        if (stop) *stop = q;
        return true;
    }
    while (p < pend) {
        if (q >= qend) {
            if (stop) *stop = q;
            return false;
        }
        const uint8_t *pn, *qn;
        if (CompareChar(p, pend, &pn, q, qend, &qn) != 0) {
            if (stop) *stop = q;
            return false;
        }
        p = pn;
        q = qn;
    }
    if (stop) *stop = q;
    return true;
}

size_t LegacyCollation::MapChar(const uint8_t *map, uint8_t *dst, size_t dstsize, const uint8_t *src,
                                size_t srclen) const {
    // Only a one-byte character has a case mapping. Multibyte characters, empty input and a full
    // destination take the copying path.
    if (dstsize == 0 || srclen == 0 || (multibyte && Trail(src[0]) != 0))
        return coll_copy_char(this, dst, dstsize, src, src + srclen);
    dst[0] = map[src[0]];
    return 1;
}

size_t LegacyCollation::MapText(const uint8_t *map, uint8_t *dst, size_t dstsize, const uint8_t *src,
                                size_t srclen) const {
    size_t n = dstsize < srclen ? dstsize : srclen;
    if (!multibyte) {
        for (size_t i = 0; i < n; ++i) dst[i] = map[src[i]];
    } else {
        UTBufIStream in(src, unsigned(srclen));
        UTBufOStream out(dst, unsigned(dstsize));
        n = MapStream(map, &out, &in);
    }
    // The terminator is written only if room is left and is not counted: 6 source bytes into a
    // 4-byte buffer give 4 mapped bytes and no zero.
    if (n < dstsize) dst[n] = 0;
    return n;
}

size_t LegacyCollation::MapStream(const uint8_t *map, UTOStream *out, UTIStream *in) const {
    uint8_t piece[256];
    size_t total = 0;
    unsigned carry = 0;  // trailing bytes of a character split between pieces
    for (;;) {
        unsigned got = ut_read_inline(in, piece, sizeof piece);
        if (got == 0) break;
        for (unsigned i = 0; i < got; ++i) {
            // If a three-byte character starts on the last byte of a piece, carry is 2 and the
            // first two bytes of the next piece pass through unmapped.
            if (carry > 0) {
                --carry;
                continue;
            }
            unsigned t = multibyte ? Trail(piece[i]) : 0;
            if (t == 0) piece[i] = map[piece[i]];
            carry = t;
        }
        unsigned put = ut_write_inline(out, piece, got);
        total += put;
        // A short write ends the mapping, and the total counts only bytes the output accepted.
        if (put < got) break;
    }
    return total;
}

// Reads the first n weights as digits of a base-256 number, padding short text with zero digits.
// With n = 3 and weights 5 and 7 the result is (5 * 256 + 7) * 256 = 329472. A double holds 53
// significant bits, so beyond six digits the low ones may be rounded.
double LegacyCollation::SortValue(const uint8_t *p, size_t len, int, size_t n) const {
    size_t k = len < n ? len : n;
    if (k == 0) return 0;
    double v = 0;
    for (size_t i = 0; i < k; ++i) v = v * 256 + weights_[p[i]];
    for (size_t i = k; i < n; ++i) v *= 256;
    return v;
}

// Peels off the digits of SortValue from the last to the first; buf needs n + 1 bytes. Several
// bytes may share a weight, so the lowest nonzero one stands for them and the original text is not
// always restored. Digit 0 gives a zero byte, and a weight no byte has gives '?'.
void LegacyCollation::SortValueText(double v, int, char *buf, size_t n) const {
    buf[n] = 0;
    for (size_t pos = n; pos-- > 0;) {
        int digit = int(std::fmod(v, 256.0));
        char c = '?';
        if (digit == 0) {
            c = 0;
        } else {
            for (int b = 1; b < 256; ++b)
                if (weights_[b] == digit) {
                    c = char(b);
                    break;
                }
        }
        buf[pos] = c;
        v = std::floor(v / 256);
    }
}

// Uses only the length and the weights of the end bytes, so texts that compare equal hash equal,
// while texts differing only in the middle collide. Length 2 with weights 5 and 7 gives 2 + 14 +
// 20 = 36.
uint32_t LegacyCollation::Hash(const uint8_t *p, size_t len) const {
    if (len == 0) return 0;
    return uint32_t(len) + 2u * weights_[p[len - 1]] + 4u * weights_[p[0]];
}

namespace {
// Appends the key of text bytes to buf; `trail` carries the trailing bytes
// still due from a character cut by the end of a piece.
size_t key_bytes(const LegacyCollation *c, const uint8_t *w, uint8_t *buf, size_t at, size_t size, const uint8_t *p,
                 size_t len, unsigned *trail) {
    for (size_t i = 0; i < len && at < size; ++i) {
        if (*trail > 0) {
            buf[at++] = p[i];
            --*trail;
            continue;
        }
        unsigned weight = w[p[i]];
        // Weight 0 becomes 1 and 253 becomes 0xFE; 254 becomes FF 00 and 255 becomes FF 01. No
        // weight's code starts with 0, which leaves 0 free to end the key.
        if (weight <= 253) {
            buf[at++] = uint8_t(weight + 1);
        } else {
            buf[at++] = 0xFF;
            if (at < size) buf[at++] = uint8_t((weight + 2) & 0xFF);
        }
        if (c->multibyte) *trail = c->Trail(p[i]);
    }
    return at;
}
}  // namespace

size_t LegacyCollation::SortKey(uint8_t *buf, size_t bufsize, const uint8_t *p, size_t len) const {
    unsigned trail = 0;
    size_t at = key_bytes(this, weights_, buf, 0, bufsize, p, len, &trail);
    // The closing 0 sorts a text before its own extensions. It is counted in the length, but left
    // out when the key fills the buffer.
    if (at < bufsize) buf[at++] = 0;
    return at;
}

size_t LegacyCollation::SortKeyStream(uint8_t *buf, size_t bufsize, UTIStream *in) const {
    uint8_t piece[256];
    unsigned trail = 0;
    size_t at = 0;
    while (at < bufsize) {
        unsigned got = ut_read_inline(in, piece, sizeof piece);
        if (got == 0) break;
        // Passing trail from piece to piece makes the key independent of where the stream is
        // split, so it matches SortKey for the same bytes.
        at = key_bytes(this, weights_, buf, at, bufsize, piece, got, &trail);
    }
    if (at < bufsize) buf[at++] = 0;
    return at;
}

size_t LegacyCollation::KeyBound(int kind, uint8_t *dst, size_t dstsize, const uint8_t *key, size_t keylen) const {
    return coll_key_bound_bytes(kind, dst, dstsize, key, keylen);
}
