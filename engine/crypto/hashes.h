// MD5 (RFC 1321), SHA-1 and SHA-256 (FIPS 180-4) over the system's
// libcrypto. Every update continues the same message: the digest is that of
// all bytes passed since init, whatever the split into calls. A context
// owns one digest context of the library, made by the first init and freed
// by the destructor (or hash_context_free for a record whose storage was
// zeroed instead of constructed). init answers false when the library
// cannot start a digest; update then does nothing and final answers false
// with a zero digest. final ends the message: until the next init, update
// does nothing and final answers false again.
#pragma once
#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

struct HashContext {
    evp_md_ctx_st *ctx = nullptr;
    bool ready = false;  // init succeeded and final has not run yet

    HashContext() = default;
    ~HashContext();
    HashContext(const HashContext &) = delete;
    HashContext &operator=(const HashContext &) = delete;
};
void hash_context_free(HashContext *c);

struct Md5Context : HashContext {};
bool md5_init(Md5Context *c);
void md5_update(Md5Context *c, const void *data, long length);  // length <= 0: nothing
bool md5_final(Md5Context *c, uint8_t out[16]);

struct Sha1Context : HashContext {};
bool sha1_init(Sha1Context *c);
void sha1_update(Sha1Context *c, const void *data, size_t length);
bool sha1_final(Sha1Context *c, uint8_t out[20]);

struct Sha256Context : HashContext {};
bool sha256_init(Sha256Context *c);
void sha256_update(Sha256Context *c, const void *data, size_t length);
bool sha256_final(Sha256Context *c, uint8_t out[32]);
