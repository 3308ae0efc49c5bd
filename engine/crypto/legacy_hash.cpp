// Legacy password hash and packet scrambler (see legacy_hash.h).
#include "engine/crypto/legacy_hash.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// The hash's constants. Stored hashes depend on them: never change them.
constexpr uint8_t kFill = 0x5A;
// The mixing loop steps through all 13 entries in turn, so their order matters as much as their
// values.
constexpr uint32_t kMix[13] = {0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4,
                               0xAB1C5ED5, 0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74};

// The stride: the smallest number not below lead divisible by neither 5 nor 7.
uint32_t stride(uint8_t lead) {
    // Wider than a byte because the search can pass 255: lead 255 is divisible by 5 and gives 256.
    // Lead 0 gives 1.
    uint32_t d = lead;
    while (d % 5 == 0 || d % 7 == 0) ++d;
    return d;
}

std::string lowered(const char *s, size_t n, bool fold) {
    std::string r(s, n);
    if (fold)
        for (auto &c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

inline uint16_t ror16(uint16_t v, unsigned r) {
    r &= 15;
    return r ? uint16_t((v >> r) | (v << (16 - r))) : v;
}
inline uint16_t rol16(uint16_t v, unsigned r) {
    r &= 15;
    return r ? uint16_t((v << r) | (v >> (16 - r))) : v;
}
// e counts 16-bit words, not bytes; the low byte comes first whatever the host's byte order.
inline uint16_t get16(const uint8_t *b, uint32_t e) { return uint16_t(b[2 * e] | (b[2 * e + 1] << 8)); }
inline void put16(uint8_t *b, uint32_t e, uint16_t v) {
    b[2 * e] = uint8_t(v);
    b[2 * e + 1] = uint8_t(v >> 8);
}

}  // namespace

void legacy_password_hash(uint8_t out[36], uint32_t salt, const char *user, size_t user_length, const char *password,
                          size_t password_length, bool fold) {
    const std::string name = lowered(user ? user : "", user ? user_length : 0, true);
    const std::string pw = lowered(password ? password : "", password ? password_length : 0, fold);
    const size_t n = name.size(), m = pw.size();
    uint8_t s[4] = {uint8_t(salt), uint8_t(salt >> 8), uint8_t(salt >> 16), uint8_t(salt >> 24)};
    uint8_t w[32];
    std::memset(w, kFill, sizeof w);
    // A byte sum, modulo 256, of name, password and salt, each byte XORed with its position in the
    // joined sequence. With both strings empty and salt 0 it is 0x5A + 0 + 1 + 2 + 3 = 0x60.
    uint8_t b = kFill;
    for (size_t i = 0; i < n; ++i) b = uint8_t(b + (uint8_t(name[i]) ^ uint8_t(i)));
    for (size_t j = 0; j < m; ++j) b = uint8_t(b + (uint8_t(pw[j]) ^ uint8_t(n + j)));
    for (size_t j = 0; j < 4; ++j) b = uint8_t(b + (s[j] ^ uint8_t(n + m + j)));
    w[0] = b;

    // Filling starts behind the sum in w[0] and repeats name, password, salt until w[31] is
    // reached. The pass under way is always completed, so it can run on into w[0]: with empty
    // strings the eighth pass writes w[29], w[30], w[31] and then w[0]. The four salt bytes
    // guarantee progress when both strings are empty.
    unsigned p = 1;
    bool wrapped = false;
    auto step = [&](uint8_t v) {
        w[p] ^= v;
        if (p == 31) {
            p = 0;
            wrapped = true;
        } else {
            ++p;
        }
    };
    while (!wrapped) {
        for (size_t i = 0; i < n; ++i) step(uint8_t(uint8_t(name[i]) + i + 1));
        for (size_t j = 0; j < m; ++j) step(uint8_t(uint8_t(pw[j]) + j + 1));
        for (size_t j = 0; j < 4; ++j) step(s[j]);
    }

    uint32_t words[8];
    for (int k = 0; k < 8; ++k)
        words[k] = uint32_t(w[4 * k]) | (uint32_t(w[4 * k + 1]) << 8) | (uint32_t(w[4 * k + 2]) << 16) |
                   (uint32_t(w[4 * k + 3]) << 24);
    // a and t carry over from word to word and round to round. The operation is picked by a before
    // a is updated, and the word then uses the updated a.
    uint32_t a = salt;
    unsigned t = 0;
    for (int round = 0; round < 5; ++round)
        for (auto &word : words) {
            switch (a % 3) {
            case 0:
                a ^= kMix[t];
                word += a;
                break;
            case 1:
                a += kMix[t];
                word *= a;
                break;
            default:
                a *= kMix[t];
                word ^= a;
                break;
            }
            // Eight words per round against 13 constants: the second round starts at entry 8, not
            // 0.
            t = t == 12 ? 0 : t + 1;
        }
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 4; ++i) w[4 * k + i] = uint8_t(words[k] >> (8 * i));

    // Taken after mixing and stored unmoved in out[0], because verify needs it to find the stride
    // before it can locate the salt.
    const uint8_t lead = w[0];
    const uint32_t d = stride(lead);
    out[0] = lead;
    // The stride shares no factor with 35, so k from 1 to 35 fills each of the 35 slots once: 31
    // hash bytes, then four salt bytes. With lead 10 the stride is 11 and w[1] lands in out[12]; k
    // = 35 always lands in out[1].
    for (uint32_t k = 1; k <= 31; ++k) out[1 + (k * d) % 35] = w[k];
    for (uint32_t j = 0; j < 4; ++j) out[1 + ((32 + j) * d) % 35] = s[j];
}

int legacy_password_verify(const uint8_t stored[36], const char *user, const char *password, bool fold) {
    if (!stored || !user || !password) return 0;
    const uint32_t d = stride(stored[0]);
    uint32_t salt = 0;
    // Reads the salt back from the slots where the hash function put it, low byte first.
    for (uint32_t j = 0; j < 4; ++j) salt |= uint32_t(stored[1 + ((32 + j) * d) % 35]) << (8 * j);
    uint8_t again[36];
    legacy_password_hash(again, salt, user, std::strlen(user), password, std::strlen(password), fold);
    // Every byte is compared, whatever differs first.
    uint8_t diff = 0;
    for (int i = 0; i < 36; ++i) diff |= uint8_t(again[i] ^ stored[i]);
    return diff == 0 ? 1 : 0;
}

uint32_t scrambler_step(uint32_t start, uint16_t length) {
    const uint32_t w = (uint32_t(length) + 1) / 2;
    if (w <= 1) return start;  // every number shares no factor with 1; with 0 none qualifies
    // Tries each candidate with Euclid's algorithm. For length 12 there are 6 words, so start 2
    // passes over 2, 3 and 4 and returns 5.
    for (uint32_t s = start;; ++s) {
        uint32_t x = s, y = w;
        while (y) {
            uint32_t r = x % y;
            x = y;
            y = r;
        }
        if (x == 1) return s;
    }
}

uint16_t packet_scramble(uint16_t key, uint32_t step, uint16_t length, uint8_t *buffer) {
    if (length < 3 || !buffer) return key;
    const uint32_t w = (uint32_t(length) + 1) / 2;
    const bool odd = length & 1;
    // The walk reaches every word only if step shares no factor with w, which scrambler_step
    // ensures; otherwise it returns to word 0 early and leaves words unscrambled.
    const uint32_t f = step % w;
    uint16_t k = key;
    uint32_t e = 0;
    do {
        // The last word of an odd length has one byte, so only the low byte of k is stored and
        // nothing past the buffer is touched.
        if (odd && e == w - 1) {
            uint8_t g = buffer[2 * e];
            buffer[2 * e] = uint8_t(k);
            k = ror16(uint16_t(k ^ g), 1);
        } else {
            uint16_t g = get16(buffer, e);
            put16(buffer, e, k);
            k = ror16(uint16_t(k ^ g), 1);
        }
        e = (e + f) % w;
    } while (e != 0);
    // Word 0 held the starting key until now; the final key word replaces it, which gives
    // unscrambling its starting point. With key 0, step 1 and words 2, 4 the result is 0x8002, 1.
    put16(buffer, 0, k);
    return k;
}

uint16_t packet_unscramble(uint16_t key, uint32_t step, uint16_t length, uint8_t *buffer) {
    if (length < 3 || !buffer) return 0;
    const uint32_t w = (uint32_t(length) + 1) / 2;
    const bool odd = length & 1;
    // Walks the same cycle backwards: with 5 words and step 2 scrambling visits 0, 2, 4, 1, 3, and
    // going back by 3 visits 3, 1, 4, 2.
    const uint32_t back = w - (step % w);
    uint32_t e = back % w;
    unsigned r = 1;
    uint16_t g = get16(buffer, 0);
    uint16_t check = 0;
    while (e != 0) {
        uint16_t l = rol16(g, 1);
        uint16_t restored;
        if (odd && e == w - 1) {
            uint8_t o = buffer[2 * e];
            restored = uint8_t(o ^ uint8_t(l));
            buffer[2 * e] = uint8_t(restored);
            // Only the low byte was stored; the high byte of the earlier key word survives in l,
            // since the XOR with a single byte left it unchanged.
            g = uint16_t((l & 0xFF00) | o);
        } else {
            uint16_t v = get16(buffer, e);
            restored = uint16_t(l ^ v);
            put16(buffer, e, restored);
            g = v;
        }
        check ^= ror16(restored, r);
        e = (e + back) % w;
        // r stays put after the last step, because word 0's share below needs the same rotation.
        if (e != 0) r = (r + 1) % 16;
    }
    // Word 0 comes last, as it was scrambled first and is the only one that needs the key.
    // Continuing the example, 0x8002, 1 becomes 2, 4 again and the check value is 0x8002, the
    // value packet_scramble returned.
    put16(buffer, 0, uint16_t(key ^ rol16(g, 1)));
    return uint16_t(ror16(g, r) ^ check);
}
