// Stored password hashes: the form kept in the catalog for every user
// password, and the check of a password against it.
//
// Current form, L = D + 5 bytes (D = the provider password hasher's digest
// size): byte 0 the format 1, byte 1 the first digest byte, bytes 2..L-1 the
// other D - 1 digest bytes and the 4 salt bytes (least significant first)
// spread by a stride chosen from byte 1. The digest is over the user name
// lower-cased byte by byte, the password in UTF-8 and the salt in decimal.
// A stored form of exactly 36 bytes is the legacy form, checked by the
// crypto layer's legacy hash.
// Salts come from the kernel's random source; digests are compared in
// constant time; the converted password and the digest input are wiped
// before their buffers are released.
#pragma once

#include <stdint.h>

struct CharsetDef;

enum : uint32_t { PWD_FORMAT_CURRENT = 1, PWD_LEGACY_LENGTH = 36 };

// The stored length L (0 while no password hasher can be had).
uint32_t pwd_hash_length();
// max(L, 36): the buffer a caller of pwd_hash provides.
uint32_t pwd_hash_buffer_size();
// True for 36 and for L.
bool pwd_is_hash_length(uint32_t n);

// Writes the stored form of a new hash with a fresh salt into out and
// answers L; 0 when out is smaller than pwd_hash_buffer_size(), when no
// password hasher or random salt can be had, or when the password cannot be
// converted. password is in the character set `source` (null: UTF-8).
uint32_t pwd_hash(uint8_t *out, uint32_t out_size, const char *user, uint32_t user_length, const char *password,
                  uint32_t password_length, const CharsetDef *source = nullptr);
// Same, with the salt given (for a stored form that must be reproduced).
uint32_t pwd_hash_with_salt(uint8_t *out, uint32_t out_size, const char *user, uint32_t user_length,
                            const char *password, uint32_t password_length, uint32_t salt,
                            const CharsetDef *source = nullptr);

// True when the NUL-terminated password matches the stored form. A
// converter that cannot be built raises the bad-converter error (when a
// request is running) and answers false.
bool pwd_verify(const uint8_t *stored, uint32_t stored_length, const char *user, const char *password,
                const CharsetDef *source = nullptr);

// Stride placement, shared by both directions: the step h is the smallest
// number not below the first digest byte b that shares no factor with
// N = D + 3; the k-th carried byte (k = 1..N) sits at 2 + (k * h mod N).
uint32_t pwd_stride_step(uint32_t b, uint32_t n);
uint32_t pwd_gcd(uint32_t a, uint32_t b);
