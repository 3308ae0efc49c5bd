// AES block cipher (FIPS 197) and CBC mode (SP 800-38A, no padding) over the
// system's libcrypto. The schedule owns one keyed cipher context per
// direction, never run itself, and spare copies of it: a call takes a spare
// (or copies a new one), sets the IV, runs and hands it back, so many
// threads may use one schedule at once. The destructor (or aes_wipe) frees
// every context, which wipes the round keys.
// aes_set_key refuses key sizes other than 128/192/256 bits and then leaves
// the schedule marked unusable (rounds 0), so a later encrypt is a no-op
// rather than a use of stale keys.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct evp_cipher_ctx_st;

struct AesSchedule {
    int rounds = 0;                        // 10, 12 or 14; 0 = not set up
    evp_cipher_ctx_st *encrypt = nullptr;  // CBC, padding off
    evp_cipher_ctx_st *decrypt = nullptr;
    mutable std::mutex spare_lock;  // guards the spares
    mutable std::vector<evp_cipher_ctx_st *> spare_encrypt, spare_decrypt;

    AesSchedule() = default;
    ~AesSchedule();
    AesSchedule(const AesSchedule &) = delete;
    AesSchedule &operator=(const AesSchedule &) = delete;
};

// Returns 1, or 0 when key_bits is not 128, 192 or 256 or the library
// cannot set the key up (the schedule is then unusable and holds no key).
int aes_set_key(AesSchedule *s, const uint8_t *key, int key_bits);
// Frees the contexts (wiping the keys); the schedule is unusable afterwards.
// Not while a call on the schedule runs.
void aes_wipe(AesSchedule *s);
// in and out may be the same 16 bytes.
void aes_encrypt_block(const AesSchedule *s, const uint8_t in[16], uint8_t out[16]);
void aes_decrypt_block(const AesSchedule *s, const uint8_t in[16], uint8_t out[16]);

// In place over length/16 whole blocks; a shorter tail is left untouched.
// Return 1, or 0 when the schedule is unusable or the library fails (the
// buffer is then not to be used).
int aes_cbc_encrypt(const AesSchedule *s, const uint8_t iv[16], uint8_t *buf, size_t length);
int aes_cbc_decrypt(const AesSchedule *s, const uint8_t iv[16], uint8_t *buf, size_t length);
