// Population counts: one per word, and a carry-save adder tree that needs one
// population count per eight words.
#include "utils/unix/bits.h"

uint32_t bits_count32(uint32_t w) {
    w = w - ((w >> 1) & 0x55555555u);
    w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
    w = (w + (w >> 4)) & 0x0F0F0F0Fu;
    return (w * 0x01010101u) >> 24;
}

namespace {

// Full adder on 32 bit lanes: sum and carry of a + b + c.
inline void csa(uint32_t &carry, uint32_t &sum, uint32_t a, uint32_t b, uint32_t c) {
    uint32_t u = a ^ b;
    carry = (a & b) | (u & c);
    sum = u ^ c;
}

}  // namespace

uint32_t bits_count_array(const uint32_t *w, uint32_t count) {
    uint32_t total = 0;
    uint32_t ones = 0, twos = 0, fours = 0;
    uint32_t twos_a, twos_b, fours_a, fours_b, eights;
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        csa(twos_a, ones, ones, w[i], w[i + 1]);
        csa(twos_b, ones, ones, w[i + 2], w[i + 3]);
        csa(fours_a, twos, twos, twos_a, twos_b);
        csa(twos_a, ones, ones, w[i + 4], w[i + 5]);
        csa(twos_b, ones, ones, w[i + 6], w[i + 7]);
        csa(fours_b, twos, twos, twos_a, twos_b);
        csa(eights, fours, fours, fours_a, fours_b);
        total += bits_count32(eights);
    }
    total = 8 * total + 4 * bits_count32(fours) + 2 * bits_count32(twos) + bits_count32(ones);
    for (; i < count; ++i) total += bits_count32(w[i]);
    return total;
}

uint32_t bits_first_set(const uint32_t *words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (words[i] != 0) return i * 32 + uint32_t(__builtin_ctz(words[i]));
    return count * 32;
}
