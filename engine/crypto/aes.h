// AES block cipher (FIPS 197) and CBC mode (SP 800-38A, no padding).
// The schedule is a plain record the caller embeds; nothing allocates.
// aes_set_key refuses key sizes other than 128/192/256 bits and then leaves
// the schedule marked unusable (rounds 0), so a later encrypt is a no-op
// rather than a read of garbage round keys.
#pragma once
#include <cstddef>
#include <cstdint>

struct AesSchedule {
  int rounds;               // 10, 12 or 14; 0 = not set up
  uint8_t enc_keys[15][16]; // round keys in encryption order
  uint8_t dec_keys[15][16]; // the same keys in decryption order
};

// Returns 1, or 0 when key_bits is not 128, 192 or 256.
int aes_set_key(AesSchedule *s, const uint8_t *key, int key_bits);
// in and out may be the same 16 bytes.
void aes_encrypt_block(const AesSchedule *s, const uint8_t in[16], uint8_t out[16]);
void aes_decrypt_block(const AesSchedule *s, const uint8_t in[16], uint8_t out[16]);

// In place over length/16 whole blocks; a shorter tail is left untouched.
// Both return 1.
int aes_cbc_encrypt(const AesSchedule *s, const uint8_t iv[16], uint8_t *buf, size_t length);
int aes_cbc_decrypt(const AesSchedule *s, const uint8_t iv[16], uint8_t *buf, size_t length);
