// AES over libcrypto's EVP interface. Each direction keeps its own CBC
// context with the key set up once; a call only sets the IV and runs one
// update over the whole blocks, in place. One block alone is CBC with a
// zero IV, which is the plain block transform.
#include "engine/crypto/aes.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace {

const EVP_CIPHER *cbc_cipher(int key_bits) {
  switch (key_bits) {
    case 128: return EVP_aes_128_cbc();
    case 192: return EVP_aes_192_cbc();
    case 256: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

EVP_CIPHER_CTX *keyed_context(const EVP_CIPHER *cipher, const uint8_t *key, int encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt) != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Runs ctx over the whole blocks of buf with a fresh IV.
int cbc_run(EVP_CIPHER_CTX *ctx, const uint8_t iv[16], uint8_t *buf, size_t length) {
  size_t whole = length & ~size_t(15);
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) return 0;
  while (whole > 0) {
    int step = whole > size_t(INT_MAX) ? INT_MAX & ~15 : int(whole);
    int out = 0;
    if (EVP_CipherUpdate(ctx, buf, &out, buf, step) != 1 || out != step) return 0;
    buf += step;
    whole -= size_t(step);
  }
  return 1;
}

void one_block(EVP_CIPHER_CTX *ctx, const uint8_t in[16], uint8_t out[16]) {
  static const uint8_t zero_iv[16] = {};
  uint8_t blk[16];
  std::memcpy(blk, in, 16);
  if (cbc_run(ctx, zero_iv, blk, 16)) std::memcpy(out, blk, 16);
  std::memset(blk, 0, sizeof blk);
}

}  // namespace

AesSchedule::~AesSchedule() { aes_wipe(this); }

void aes_wipe(AesSchedule *s) {
  EVP_CIPHER_CTX_free(s->encrypt);  // frees and cleanses the key schedule
  EVP_CIPHER_CTX_free(s->decrypt);
  s->encrypt = nullptr;
  s->decrypt = nullptr;
  s->rounds = 0;
}

int aes_set_key(AesSchedule *s, const uint8_t *key, int key_bits) {
  aes_wipe(s);
  const EVP_CIPHER *cipher = cbc_cipher(key_bits);
  if (cipher == nullptr) return 0;
  s->encrypt = keyed_context(cipher, key, 1);
  s->decrypt = keyed_context(cipher, key, 0);
  if (s->encrypt == nullptr || s->decrypt == nullptr) {
    aes_wipe(s);
    return 0;
  }
  s->rounds = key_bits / 32 + 6;
  return 1;
}

void aes_encrypt_block(const AesSchedule *s, const uint8_t in[16], uint8_t out[16]) {
  if (s->rounds != 0) one_block(s->encrypt, in, out);
}

void aes_decrypt_block(const AesSchedule *s, const uint8_t in[16], uint8_t out[16]) {
  if (s->rounds != 0) one_block(s->decrypt, in, out);
}

int aes_cbc_encrypt(const AesSchedule *s, const uint8_t iv[16], uint8_t *buf, size_t length) {
  return s->rounds != 0 && cbc_run(s->encrypt, iv, buf, length);
}

int aes_cbc_decrypt(const AesSchedule *s, const uint8_t iv[16], uint8_t *buf, size_t length) {
  return s->rounds != 0 && cbc_run(s->decrypt, iv, buf, length);
}
