// The legacy 36-byte salted password hash (verified, never made for new
// users) and the packet scrambler of the "simple" communication level.
// The scrambler hides nothing from anyone who has this code: it is kept for
// peers that speak it and must never be described as encryption.
// Both are stored or wire formats: their constants and steps stay as they are.
#pragma once
#include <cstddef>
#include <cstdint>

// out: 36 bytes. The user name is always lower-cased, the password when fold.
void legacy_password_hash(uint8_t out[36], uint32_t salt, const char *user, size_t user_length, const char *password,
                          size_t password_length, bool fold);
// 1 when stored is the hash of the NUL-terminated user and password.
int legacy_password_verify(const uint8_t stored[36], const char *user, const char *password, bool fold);

// The smallest number not below start that shares no factor with the word
// count (length + 1) / 2.
uint32_t scrambler_step(uint32_t start, uint16_t length);
// Scrambles length bytes in place; returns the final key word. Bodies
// shorter than 3 bytes are left as they are (the walk needs two words).
uint16_t packet_scramble(uint16_t key, uint32_t step, uint16_t length, uint8_t *buffer);
// Restores what packet_scramble made with the same key and step; returns a
// 16-bit check value.
uint16_t packet_unscramble(uint16_t key, uint32_t step, uint16_t length, uint8_t *buffer);
