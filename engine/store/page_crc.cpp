// The page checksum's CRC-32 (see page_crc.h). The folding follows the
// published method for CRC over carry-less multiplication: four 128-bit
// lanes are folded forward by 512 bits a step with the constants
// x^(4*128+32) mod P and x^(4*128-32) mod P (bit-reflected), then folded
// into one lane (x^(128+32), x^(128-32)), reduced from 128 to 64 bits and
// from 64 to 32 (x^64 mod P), and Barrett-reduced to the CRC with P and
// its quotient x^64 / P. The constants are those of the reflected
// polynomial 0x1DB710641.
#include "engine/store/page_crc.h"

#include <emmintrin.h>
#include <wmmintrin.h>
#include <zlib.h>

namespace {

alignas(16) const uint64_t kFold4[2] = {0x0154442bd4ull, 0x01c6e41596ull};
alignas(16) const uint64_t kFold1[2] = {0x01751997d0ull, 0x00ccaa009eull};
alignas(16) const uint64_t kFold64[2] = {0x0163cd6124ull, 0};
alignas(16) const uint64_t kBarrett[2] = {0x01db710641ull, 0x01f7011641ull};

// The CRC register (not inverted) after the bytes; length is a multiple of
// 16 and at least 64.
__attribute__((target("pclmul,sse2"))) uint32_t fold(const uint8_t *p, size_t length, uint32_t crc) {
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(crc)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(kFold4));
    p += 64;
    length -= 64;
    while (length >= 64) {
        const __m128i l1 = _mm_clmulepi64_si128(x1, k, 0x00), l2 = _mm_clmulepi64_si128(x2, k, 0x00);
        const __m128i l3 = _mm_clmulepi64_si128(x3, k, 0x00), l4 = _mm_clmulepi64_si128(x4, k, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k, 0x11);
        x2 = _mm_clmulepi64_si128(x2, k, 0x11);
        x3 = _mm_clmulepi64_si128(x3, k, 0x11);
        x4 = _mm_clmulepi64_si128(x4, k, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, l1), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, l2), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, l3), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, l4), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)));
        p += 64;
        length -= 64;
    }
    // Four lanes into one, then the remaining 16-byte blocks.
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(kFold1));
    const __m128i lanes[3] = {x2, x3, x4};
    for (const __m128i &next : lanes) {
        const __m128i low = _mm_clmulepi64_si128(x1, k, 0x00);
        x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x11), next), low);
    }
    while (length >= 16) {
        const __m128i low = _mm_clmulepi64_si128(x1, k, 0x00);
        x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x11),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                           low);
        p += 16;
        length -= 16;
    }
    // 128 bits to 64, 64 to 32, Barrett reduction to the register.
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i t = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kFold64));
    t = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x00), t);
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(kBarrett));
    t = _mm_and_si128(x1, mask32);
    t = _mm_clmulepi64_si128(t, k, 0x10);
    t = _mm_and_si128(t, mask32);
    t = _mm_clmulepi64_si128(t, k, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

bool detect() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

}  // namespace

bool page_crc32_folds() {
    static const bool folds = detect();
    return folds;
}

uint32_t page_crc32(uint32_t crc, const void *data, size_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (length >= 64 && page_crc32_folds()) {
        const size_t blocks = length & ~size_t(15);
        crc = ~fold(p, blocks, ~crc);
        p += blocks;
        length -= blocks;
    }
    if (length > 0) crc = uint32_t(crc32(uLong(crc), p, uInt(length)));
    return crc;
}
