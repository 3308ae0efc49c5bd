// Sound-alike codes and the similarity percentage (see soundex.h).
#include "engine/values/soundex.h"

#include "utils/etc/collation.h"

namespace {

// Digits of 'a'..'z': b f p v 1; c g j k q s x z 2; d t 3; l 4; m n 5; r 6.
const uint8_t kLetterDigit[26] = {0, 1, 2, 3, 0, 1, 2, 0, 0, 2, 2, 4, 5, 5, 0, 1, 2, 6, 2, 3, 0, 1, 0, 2, 0, 2};

// Length of the character at p (at least 1, never past end).
uint32_t char_length(const UTCollationImplementationBase *c, const uint8_t *p, const uint8_t *end) {
    // The byte count implied by the first byte is cut to what is left, so a character truncated at
    // the end of the text cannot lead past it. Needs p < end.
    uint32_t n = 1 + c->Trail(*p);
    uint32_t left = uint32_t(end - p);
    return n < left ? n : left;
}

// end(i) reads offsets[i + 1], which for the last character is the closing offset
// text_char_index_init adds.
struct Indexed {
    a_text_char_index index;
    const uint8_t *at(uint32_t i) const { return index.bytes + index.offsets[i]; }
    const uint8_t *end(uint32_t i) const { return index.bytes + index.offsets[i + 1]; }
};

bool same_char(const UTCollationImplementationBase *c, const Indexed &x, uint32_t i, const Indexed &y, uint32_t j) {
    const uint8_t *pn;
    const uint8_t *qn;
    return c->CompareChar(x.at(i), x.end(i), &pn, y.at(j), y.end(j), &qn) == 0;
}

bool is_separator(const UTCollationImplementationBase *c, const Indexed &x, uint32_t i) {
    // The first byte's class settles the plain case. A byte that merely may begin a space needs
    // the whole character checked by IsSpace.
    uint8_t cls = c->classes[*x.at(i)];
    if (cls & kCollSpace) return true;
    return (cls & kCollLeadSpace) && c->IsSpace(x.at(i), size_t(x.end(i) - x.at(i)));
}

}  // namespace

// Characters of 1, 2 and 1 bytes give offsets 0, 1, 3, 4 and count 3. Offsets are stored as single
// bytes, so SX_INDEX_MAX_BYTES must not exceed 255. The text is borrowed, not copied.
void text_char_index_init(a_text_char_index *index, const UTCollationImplementationBase *collation,
                          const uint8_t *bytes, uint32_t length) {
    if (length > SX_INDEX_MAX_BYTES) length = SX_INDEX_MAX_BYTES;
    index->bytes = bytes;
    index->count = 0;
    const uint8_t *end = bytes + length;
    const uint8_t *p = bytes;
    while (p < end) {
        index->offsets[index->count++] = uint8_t(p - bytes);
        p += char_length(collation, p, end);
    }
    index->offsets[index->count] = uint8_t(length);
}

// Packs the first letter into bits 0 to 6 and up to three digits above it, 3 bits each. "robert"
// gives r, 1, 6, 3, that is 114 + 128 + 6144 + 24576 = 30962. Empty text gives 0.
uint16_t sx_code(const uint8_t *bytes, uint32_t length, const UTCollationImplementationBase *collation) {
    const uint8_t *p = bytes;
    const uint8_t *end = bytes + length;
    uint32_t first = 0;
    uint32_t prev = 0;
    bool found = false;
    uint32_t digits[3] = {0, 0, 0};
    int have = 0;
    while (p < end && have < 3) {
        uint32_t n = char_length(collation, p, end);
        uint8_t lower[8];
        size_t ln = collation->LowerChar(lower, sizeof lower, p, n);
        p += n;
        if (ln == 0) {
            lower[0] = p[-1];
            ln = n;
        }
        bool letter = n == 1 && ln == 1 && lower[0] >= 'a' && lower[0] <= 'z';
        if (!found) {
            first = lower[ln - 1];  // the last byte read stands when no letter comes
            if (!letter) continue;
            found = true;
            // The first letter's digit is not stored, but it still suppresses an equal digit right
            // after it: in "pf" the f adds nothing.
            prev = kLetterDigit[lower[0] - 'a'];
            continue;
        }
        if (!letter) continue;
        uint32_t d = kLetterDigit[lower[0] - 'a'];
        if (d != 0 && d != prev) digits[have++] = d;
        // A letter with digit 0 resets prev, so equal digits on both sides of a vowel both count.
        // Non-letters are skipped earlier and do not reset it.
        prev = d;
    }
    return uint16_t((first & 0x7F) | (digits[0] << 7) | (digits[1] << 10) | (digits[2] << 13));
}

// Counts agreeing parts, from 0 to 4. Unused digits are 0 and agree with each other, so "a" and
// "b" still score 3.
int sx_difference(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen,
                  const UTCollationImplementationBase *collation) {
    uint16_t x = sx_code(a, alen, collation);
    uint16_t y = sx_code(b, blen, collation);
    int same = (x & 0x7F) == (y & 0x7F);
    for (int shift = 7; shift <= 13; shift += 3) same += ((x >> shift) & 7) == ((y >> shift) & 7);
    return same;
}

int text_similarity(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen,
                    const UTCollationImplementationBase *collation) {
    Indexed X, Y;
    text_char_index_init(&X.index, collation, a, alen);
    text_char_index_init(&Y.index, collation, b, blen);
    const uint32_t n = X.index.count;
    const uint32_t m = Y.index.count;
    // Avoids a division by zero below; if just one text is empty, the result is 0.
    if (n + m == 0) return 100;
    // Starting w at 3 lets the very first match reach the full weight of 4, though it must still
    // be confirmed by the next pair.
    uint32_t xb = 0, yb = 0, score = 0, w = 3, c = 0, k = 0, x = 0;
    // A match at (i, j) continues the run; the weight rises, to 4 at once
    // after a separator, and the aligned prefix moves past the pair.
    auto take = [&](uint32_t i, uint32_t j) {
        w = is_separator(collation, X, i) ? 4 : w + 1;
        score += w < 4 ? w : 4;
        xb = i + 1;
        yb = j + 1;
        c = k = 0;
        x = xb;
    };
    // Outside a strong run the pair after a match must agree too.
    auto confirmed = [&](uint32_t i, uint32_t j) {
        return w == 4 || i + 1 >= n || j + 1 >= m || same_char(collation, X, i + 1, Y, j + 1);
    };
    for (;;) {
        uint32_t y = yb + k;
        if (x < n && y < m && same_char(collation, X, x, Y, y) && confirmed(x, y)) {
            take(x, y);
            continue;
        }
        uint32_t yc = yb + c;
        if (yc >= m) {
            // Both probes have run off their texts, and a larger distance cannot bring them back.
            if (x >= n) break;
        } else {
            uint32_t xs = xb + k;
            if (xs < n && same_char(collation, X, xs, Y, yc) && confirmed(xs, yc)) {
                take(xs, yc);
                continue;
            }
        }
        // At distance c, k runs from c down to 0. For c = 2 the offsets tried are (2,2), then
        // (2,1) and (1,2), then (2,0) and (0,2).
        if (k > 0) {
            --k;
            continue;
        }
        // Each failed distance costs one weight. From 4, failing distances 0 and 1 leaves 2, so a
        // match at distance 2 scores 3 unless it is a separator.
        if (w > 0) --w;
        ++c;
        k = c;
        x = xb + c;
    }
    // Two identical two-letter texts score 8, giving 1600 / 16 = 100; "ab" against "abcd" also
    // scores 8 but gives 1600 / 24, cut to 66.
    return int(score * 200 / (4 * (n + m)));
}
