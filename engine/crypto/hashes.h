// MD5 (RFC 1321), SHA-1 and SHA-256 (FIPS 180-4) as plain context records.
// Every update continues the same message: the digest is that of all bytes
// passed since init, whatever the split into calls. Nothing allocates.
#pragma once
#include <cstddef>
#include <cstdint>

struct Md5Context {
  uint64_t bit_count;
  uint32_t state[4];
  uint8_t block[64];
};
void md5_init(Md5Context *c);
void md5_update(Md5Context *c, const void *data, long length);  // length <= 0: nothing
void md5_final(Md5Context *c, uint8_t out[16]);

struct Sha1Context {
  uint32_t buffered;     // bytes waiting in block
  uint64_t block_count;  // whole blocks compressed so far
  uint8_t block[64];
  uint32_t state[5];
};
void sha1_init(Sha1Context *c);
void sha1_update(Sha1Context *c, const void *data, size_t length);
void sha1_final(Sha1Context *c, uint8_t out[20]);

struct Sha256Context {
  uint64_t total;
  uint32_t buffered;
  uint8_t block[64];
  uint32_t state[8];
};
void sha256_init(Sha256Context *c);
void sha256_update(Sha256Context *c, const void *data, size_t length);
void sha256_final(Sha256Context *c, uint8_t out[32]);
