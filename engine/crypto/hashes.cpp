// MD5, SHA-1 and SHA-256 over libcrypto's EVP digests. The algorithm is
// fetched once per process; each context keeps its digest context across
// init calls, so a reset costs no allocation.
#include "engine/crypto/hashes.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

// Each algorithm's init, update and final go through the shared start, feed and finish, which
// differ only in the table entry and digest size passed in. The context's ready flag links them:
// start sets it, a failed update clears it, and finish reads and clears it, so an update error
// shows only at final. The enum values index the table below, so both must keep the same order.
enum Algorithm { ALG_MD5, ALG_SHA1, ALG_SHA256 };

const EVP_MD *algorithm(Algorithm a) {
    // A failed fetch is kept too: its entry stays null and start then fails for that algorithm
    // until the process ends.
    static EVP_MD *const fetched[3] = {EVP_MD_fetch(nullptr, "MD5", nullptr), EVP_MD_fetch(nullptr, "SHA1", nullptr),
                                       EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    return fetched[a];
}

bool start(HashContext *c, Algorithm a) {
    c->ready = false;
    const EVP_MD *md = algorithm(a);
    if (md == nullptr) return false;
    if (c->ctx == nullptr && (c->ctx = EVP_MD_CTX_new()) == nullptr) return false;
    c->ready = EVP_DigestInit_ex2(c->ctx, md, nullptr) == 1;
    return c->ready;
}

void feed(HashContext *c, const void *data, size_t length) {
    if (!c->ready || length == 0) return;
    if (EVP_DigestUpdate(c->ctx, data, length) != 1) c->ready = false;
}

bool finish(HashContext *c, uint8_t *out, unsigned size) {
    bool ok = c->ready;
    unsigned got = 0;
    // The library's digest length must equal the size the wrapper promised, or the result counts
    // as a failure and is zeroed.
    if (ok) ok = EVP_DigestFinal_ex(c->ctx, out, &got) == 1 && got == size;
    if (!ok) std::memset(out, 0, size);
    c->ready = false;
    return ok;
}

}  // namespace

HashContext::~HashContext() { hash_context_free(this); }

void hash_context_free(HashContext *c) {
    EVP_MD_CTX_free(c->ctx);
    c->ctx = nullptr;
    c->ready = false;
}

bool md5_init(Md5Context *c) { return start(c, ALG_MD5); }
void md5_update(Md5Context *c, const void *data, long length) {
    // Without this test a negative length would become a huge size_t.
    if (length > 0) feed(c, data, size_t(length));
}
bool md5_final(Md5Context *c, uint8_t out[16]) { return finish(c, out, 16); }

bool sha1_init(Sha1Context *c) { return start(c, ALG_SHA1); }
void sha1_update(Sha1Context *c, const void *data, size_t length) { feed(c, data, length); }
bool sha1_final(Sha1Context *c, uint8_t out[20]) { return finish(c, out, 20); }

bool sha256_init(Sha256Context *c) { return start(c, ALG_SHA256); }
void sha256_update(Sha256Context *c, const void *data, size_t length) { feed(c, data, length); }
bool sha256_final(Sha256Context *c, uint8_t out[32]) { return finish(c, out, 32); }
