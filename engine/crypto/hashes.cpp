// MD5, SHA-1 and SHA-256 as published. The round constants are derived at
// first use from their definitions (sines for MD5, cube roots of primes for
// SHA-256), not typed in.
#include "engine/crypto/hashes.h"

#include <cmath>
#include <cstring>

namespace {

inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t ror(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }
inline uint32_t load_be(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint32_t load_le(const uint8_t *p) {
  return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
inline void store_be(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void store_le(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

struct Md5Consts {
  uint32_t k[64];
  Md5Consts() {
    for (int i = 0; i < 64; ++i) k[i] = uint32_t(std::floor(std::fabs(std::sin(double(i + 1))) * 4294967296.0));
  }
};

struct Sha256Consts {
  uint32_t k[64];
  uint32_t h0[8];
  // The fractional part of the root, scaled by 2^32. long double keeps 64
  // mantissa bits, far more than the 32 needed below the point.
  static uint32_t frac_root(uint32_t p, int degree) {
    long double r = degree == 3 ? cbrtl((long double)p) : sqrtl((long double)p);
    r -= floorl(r);
    return uint32_t(r * 4294967296.0L);
  }
  Sha256Consts() {
    uint32_t primes[64];
    int n = 0;
    for (uint32_t c = 2; n < 64; ++c) {
      bool prime = true;
      for (uint32_t d = 2; d * d <= c; ++d)
        if (c % d == 0) { prime = false; break; }
      if (prime) primes[n++] = c;
    }
    for (int i = 0; i < 64; ++i) k[i] = frac_root(primes[i], 3);
    for (int i = 0; i < 8; ++i) h0[i] = frac_root(primes[i], 2);
  }
};

const Md5Consts &md5_consts() { static const Md5Consts c; return c; }
const Sha256Consts &sha256_consts() { static const Sha256Consts c; return c; }

const int md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void md5_compress(uint32_t st[4], const uint8_t blk[64]) {
  const Md5Consts &K = md5_consts();
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le(blk + 4 * i);
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) & 15; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
      default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rol(a + f + K.k[i] + m[g], md5_shift[i / 16][i & 3]);
    a = t;
  }
  st[0] += a; st[1] += b; st[2] += c; st[3] += d;
}

void sha1_compress(uint32_t st[5], const uint8_t blk[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = load_be(blk + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
    else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
    else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
    else { f = b ^ c ^ d; k = 0xCA62C1D6; }
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d; d = c; c = rol(b, 30); b = a; a = t;
  }
  st[0] += a; st[1] += b; st[2] += c; st[3] += d; st[4] += e;
}

void sha256_compress(uint32_t st[8], const uint8_t blk[64]) {
  const Sha256Consts &K = sha256_consts();
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be(blk + 4 * i);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K.k[i] + w[i];
    uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
  }
  st[0] += a; st[1] += b; st[2] += c; st[3] += d; st[4] += e; st[5] += f; st[6] += g; st[7] += h;
}

}  // namespace

void md5_init(Md5Context *c) {
  c->bit_count = 0;
  c->state[0] = 0x67452301; c->state[1] = 0xEFCDAB89; c->state[2] = 0x98BADCFE; c->state[3] = 0x10325476;
}

void md5_update(Md5Context *c, const void *data, long length) {
  if (length <= 0) return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t have = size_t((c->bit_count >> 3) & 63);
  c->bit_count += uint64_t(length) << 3;
  size_t n = size_t(length);
  while (n) {
    size_t take = 64 - have < n ? 64 - have : n;
    std::memcpy(c->block + have, p, take);
    have += take; p += take; n -= take;
    if (have == 64) { md5_compress(c->state, c->block); have = 0; }
  }
}

void md5_final(Md5Context *c, uint8_t out[16]) {
  uint64_t bits = c->bit_count;
  uint8_t pad[72] = {0x80};
  size_t have = size_t((bits >> 3) & 63);
  size_t padlen = have < 56 ? 56 - have : 120 - have;
  md5_update(c, pad, long(padlen));
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (8 * i));
  md5_update(c, len, 8);
  for (int i = 0; i < 4; ++i) store_le(out + 4 * i, c->state[i]);
}

void sha1_init(Sha1Context *c) {
  c->buffered = 0;
  c->block_count = 0;
  c->state[0] = 0x67452301; c->state[1] = 0xEFCDAB89; c->state[2] = 0x98BADCFE;
  c->state[3] = 0x10325476; c->state[4] = 0xC3D2E1F0;
}

void sha1_update(Sha1Context *c, const void *data, size_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (length) {
    size_t take = 64 - c->buffered < length ? 64 - c->buffered : length;
    std::memcpy(c->block + c->buffered, p, take);
    c->buffered += uint32_t(take); p += take; length -= take;
    if (c->buffered == 64) { sha1_compress(c->state, c->block); c->buffered = 0; ++c->block_count; }
  }
}

void sha1_final(Sha1Context *c, uint8_t out[20]) {
  uint64_t bits = (c->block_count * 64 + c->buffered) * 8;
  uint8_t pad[72] = {0x80};
  size_t padlen = c->buffered < 56 ? 56 - c->buffered : 120 - c->buffered;
  sha1_update(c, pad, padlen);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
  sha1_update(c, len, 8);
  for (int i = 0; i < 5; ++i) store_be(out + 4 * i, c->state[i]);
}

void sha256_init(Sha256Context *c) {
  c->total = 0;
  c->buffered = 0;
  std::memcpy(c->state, sha256_consts().h0, sizeof c->state);
}

void sha256_update(Sha256Context *c, const void *data, size_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  c->total += length;
  while (length) {
    size_t take = 64 - c->buffered < length ? 64 - c->buffered : length;
    std::memcpy(c->block + c->buffered, p, take);
    c->buffered += uint32_t(take); p += take; length -= take;
    if (c->buffered == 64) { sha256_compress(c->state, c->block); c->buffered = 0; }
  }
}

void sha256_final(Sha256Context *c, uint8_t out[32]) {
  uint64_t bits = c->total * 8;
  uint8_t pad[72] = {0x80};
  size_t padlen = c->buffered < 56 ? 56 - c->buffered : 120 - c->buffered;
  sha256_update(c, pad, padlen);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
  sha256_update(c, len, 8);
  for (int i = 0; i < 8; ++i) store_be(out + 4 * i, c->state[i]);
}
