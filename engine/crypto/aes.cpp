// AES (FIPS 197), byte-oriented. The S-boxes are derived once from their
// definition (multiplicative inverse in GF(2^8) followed by the affine map)
// instead of being typed in, so there is no table to mistype.
#include "engine/crypto/aes.h"

#include <cstring>

namespace {

struct SBoxes {
  uint8_t fwd[256];
  uint8_t inv[256];
  SBoxes() {
    // p walks the field through powers of 3, q through powers of 3's inverse.
    uint8_t p = 1, q = 1;
    do {
      p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
      q ^= static_cast<uint8_t>(q << 1);
      q ^= static_cast<uint8_t>(q << 2);
      q ^= static_cast<uint8_t>(q << 4);
      if (q & 0x80) q ^= 0x09;
      uint8_t x = static_cast<uint8_t>(q ^ rotl(q, 1) ^ rotl(q, 2) ^ rotl(q, 3) ^ rotl(q, 4));
      fwd[p] = static_cast<uint8_t>(x ^ 0x63);
    } while (p != 1);
    fwd[0] = 0x63;
    for (int i = 0; i < 256; ++i) inv[fwd[i]] = static_cast<uint8_t>(i);
  }
  static uint8_t rotl(uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); }
};

const SBoxes &boxes() {
  static const SBoxes b;
  return b;
}

inline uint8_t xtime(uint8_t v) { return static_cast<uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1B : 0)); }

uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

void add_round_key(uint8_t st[16], const uint8_t k[16]) {
  for (int i = 0; i < 16; ++i) st[i] ^= k[i];
}

// State is column-major as in FIPS 197: byte r + 4c is row r of column c.
void shift_rows(uint8_t st[16]) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[r + 4 * c] = st[r + 4 * ((c + r) & 3)];
  std::memcpy(st, t, 16);
}

void inv_shift_rows(uint8_t st[16]) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[r + 4 * ((c + r) & 3)] = st[r + 4 * c];
  std::memcpy(st, t, 16);
}

void mix_columns(uint8_t st[16]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t *col = st + 4 * c;
    uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    uint8_t all = a0 ^ a1 ^ a2 ^ a3;
    col[0] ^= all ^ xtime(a0 ^ a1);
    col[1] ^= all ^ xtime(a1 ^ a2);
    col[2] ^= all ^ xtime(a2 ^ a3);
    col[3] ^= all ^ xtime(a3 ^ a0);
  }
}

void inv_mix_columns(uint8_t st[16]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t *col = st + 4 * c;
    uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
    col[1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
    col[2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
    col[3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
  }
}

}  // namespace

int aes_set_key(AesSchedule *s, const uint8_t *key, int key_bits) {
  s->rounds = 0;
  if (key_bits != 128 && key_bits != 192 && key_bits != 256) return 0;
  const SBoxes &b = boxes();
  const int nk = key_bits / 32;
  const int rounds = nk + 6;
  const int total = 4 * (rounds + 1);
  uint8_t w[60][4];
  std::memcpy(w, key, static_cast<size_t>(nk) * 4);
  uint8_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint8_t t[4] = {w[i - 1][0], w[i - 1][1], w[i - 1][2], w[i - 1][3]};
    if (i % nk == 0) {
      uint8_t t0 = t[0];
      t[0] = static_cast<uint8_t>(b.fwd[t[1]] ^ rcon);
      t[1] = b.fwd[t[2]];
      t[2] = b.fwd[t[3]];
      t[3] = b.fwd[t0];
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      for (int j = 0; j < 4; ++j) t[j] = b.fwd[t[j]];
    }
    for (int j = 0; j < 4; ++j) w[i][j] = w[i - nk][j] ^ t[j];
  }
  for (int r = 0; r <= rounds; ++r) {
    std::memcpy(s->enc_keys[r], w[4 * r], 16);
    std::memcpy(s->dec_keys[rounds - r], w[4 * r], 16);
  }
  s->rounds = rounds;
  return 1;
}

void aes_encrypt_block(const AesSchedule *s, const uint8_t in[16], uint8_t out[16]) {
  if (s->rounds == 0) return;
  const SBoxes &b = boxes();
  uint8_t st[16];
  std::memcpy(st, in, 16);
  add_round_key(st, s->enc_keys[0]);
  for (int r = 1; r <= s->rounds; ++r) {
    for (auto &v : st) v = b.fwd[v];
    shift_rows(st);
    if (r != s->rounds) mix_columns(st);
    add_round_key(st, s->enc_keys[r]);
  }
  std::memcpy(out, st, 16);
}

void aes_decrypt_block(const AesSchedule *s, const uint8_t in[16], uint8_t out[16]) {
  if (s->rounds == 0) return;
  const SBoxes &b = boxes();
  uint8_t st[16];
  std::memcpy(st, in, 16);
  add_round_key(st, s->dec_keys[0]);
  for (int r = 1; r <= s->rounds; ++r) {
    inv_shift_rows(st);
    for (auto &v : st) v = b.inv[v];
    add_round_key(st, s->dec_keys[r]);
    if (r != s->rounds) inv_mix_columns(st);
  }
  std::memcpy(out, st, 16);
}

int aes_cbc_encrypt(const AesSchedule *s, const uint8_t iv[16], uint8_t *buf, size_t length) {
  const uint8_t *prev = iv;
  for (size_t off = 0; off + 16 <= length; off += 16) {
    uint8_t *blk = buf + off;
    for (int i = 0; i < 16; ++i) blk[i] ^= prev[i];
    aes_encrypt_block(s, blk, blk);
    prev = blk;
  }
  return 1;
}

int aes_cbc_decrypt(const AesSchedule *s, const uint8_t iv[16], uint8_t *buf, size_t length) {
  size_t blocks = length / 16;
  // Last block first, so each block's predecessor is still ciphertext.
  for (size_t i = blocks; i-- > 0;) {
    uint8_t *blk = buf + i * 16;
    aes_decrypt_block(s, blk, blk);
    const uint8_t *prev = i ? blk - 16 : iv;
    for (int j = 0; j < 16; ++j) blk[j] ^= prev[j];
  }
  return 1;
}
