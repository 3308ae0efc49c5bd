// AES over libcrypto's EVP interface. Each direction keeps a CBC context
// with the key set up once; a call runs on a spare copy of it (an IV and one
// update over the whole blocks, in place), since a context holds its IV and
// calls may come from many threads. One block alone is CBC with a zero IV,
// which is the plain block transform.
#include "engine/crypto/aes.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace {

const EVP_CIPHER *cbc_cipher(int key_bits) {
    switch (key_bits) {
    case 128:
        return EVP_aes_128_cbc();
    case 192:
        return EVP_aes_192_cbc();
    case 256:
        return EVP_aes_256_cbc();
    default:
        return nullptr;
    }
}

EVP_CIPHER_CTX *keyed_context(const EVP_CIPHER *cipher, const uint8_t *key, int encrypt) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return nullptr;
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void free_all(std::vector<EVP_CIPHER_CTX *> *contexts) {
    for (EVP_CIPHER_CTX *ctx : *contexts) EVP_CIPHER_CTX_free(ctx);
    contexts->clear();
}

// A context of one direction for one call: a spare, or a new copy of the
// keyed context; null when none can be had.
EVP_CIPHER_CTX *take_context(const AesSchedule *s, bool encrypt) {
    {
        std::lock_guard<std::mutex> g(s->spare_lock);
        auto &spares = encrypt ? s->spare_encrypt : s->spare_decrypt;
        if (!spares.empty()) {
            EVP_CIPHER_CTX *ctx = spares.back();
            spares.pop_back();
            return ctx;
        }
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx != nullptr && EVP_CIPHER_CTX_copy(ctx, encrypt ? s->encrypt : s->decrypt) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        ctx = nullptr;
    }
    return ctx;
}

void give_context(const AesSchedule *s, bool encrypt, EVP_CIPHER_CTX *ctx) {
    std::lock_guard<std::mutex> g(s->spare_lock);
    (encrypt ? s->spare_encrypt : s->spare_decrypt).push_back(ctx);
}

// Runs one direction over the whole blocks of buf with a fresh IV.
int cbc_run(const AesSchedule *s, bool encrypt, const uint8_t iv[16], uint8_t *buf, size_t length) {
    if (s->rounds == 0) return 0;
    EVP_CIPHER_CTX *ctx = take_context(s, encrypt);
    if (ctx == nullptr) return 0;
    size_t whole = length & ~size_t(15);
    bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1;
    while (ok && whole > 0) {
        int step = whole > size_t(INT_MAX) ? INT_MAX & ~15 : int(whole);
        int out = 0;
        ok = EVP_CipherUpdate(ctx, buf, &out, buf, step) == 1 && out == step;
        buf += step;
        whole -= size_t(step);
    }
    give_context(s, encrypt, ctx);
    return ok ? 1 : 0;
}

void one_block(const AesSchedule *s, bool encrypt, const uint8_t in[16], uint8_t out[16]) {
    static const uint8_t zero_iv[16] = {};
    uint8_t blk[16];
    std::memcpy(blk, in, 16);
    if (cbc_run(s, encrypt, zero_iv, blk, 16)) std::memcpy(out, blk, 16);
    std::memset(blk, 0, sizeof blk);
}

}  // namespace

AesSchedule::~AesSchedule() { aes_wipe(this); }

void aes_wipe(AesSchedule *s) {
    {
        std::lock_guard<std::mutex> g(s->spare_lock);
        free_all(&s->spare_encrypt);  // freeing a context cleanses its key schedule
        free_all(&s->spare_decrypt);
    }
    EVP_CIPHER_CTX_free(s->encrypt);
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

void aes_encrypt_block(const AesSchedule *s, const uint8_t in[16], uint8_t out[16]) { one_block(s, true, in, out); }

void aes_decrypt_block(const AesSchedule *s, const uint8_t in[16], uint8_t out[16]) { one_block(s, false, in, out); }

int aes_cbc_encrypt(const AesSchedule *s, const uint8_t iv[16], uint8_t *buf, size_t length) {
    return cbc_run(s, true, iv, buf, length);
}

int aes_cbc_decrypt(const AesSchedule *s, const uint8_t iv[16], uint8_t *buf, size_t length) {
    return cbc_run(s, false, iv, buf, length);
}
