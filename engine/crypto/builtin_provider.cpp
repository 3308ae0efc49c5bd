// The built-in provider's tables (see builtin_provider.h).
// Stored-format rules that page encryption relies on, kept as they are:
// the key text is read up to its first NUL (the length is not used), the IV
// is the caller's 32-bit word stored four times, and a tail shorter than one
// block is left as it is. Changing any of them would make existing
// encrypted databases unreadable.
#include "engine/crypto/builtin_provider.h"

#include <strings.h>
#include <cstring>
#include <new>

#include "engine/crypto/aes.h"
#include "engine/crypto/crypto_error.h"
#include "engine/crypto/hashes.h"
#include "engine/crypto/option_list.h"

namespace {

// What the provider's objects share: the host's callbacks, through which their memory is taken and
// given back. Encrypters and hashers keep a pointer to it, so it must be destroyed after them.
struct Env {
    const OVCIHostCallbacks *host;
    void *host_user;
    const char *name;
    unsigned char fips;
};

// Lives in zeroed host memory, not in memory from new. The schedule has a mutex and vectors, so it
// is constructed in place at creation and destroyed by hand before the block is released.
struct Encrypter {
    Env *env;
    int type;
    AesSchedule schedule;
    CryptoError err;
};

// One hasher holds the contexts of all three algorithms; type chooses the one that reset, update
// and final work on.
struct Hasher {
    Env *env;
    int type;
    CryptoError err;
    struct State {
        Md5Context md5;
        Sha1Context sha1;
        Sha256Context sha256;
    } state;  // constructed in the block by hash_create_by_type, destroyed by hash_destroy
};

// A thin layer over a SHA-256 Hasher that it owns. It has no error record of its own and reports
// the inner hasher's.
struct PasswordHasher {
    Env *env;
    Hasher *inner;
};

// The zero fill matters: members that are not constructed in place, such as err, start out as all
// zeros.
void *alloc(Env *env, size_t n) {
    void *p = env->host->allocate(env->host_user, n);
    if (p) std::memset(p, 0, n);
    return p;
}
void release(Env *env, void *p) { env->host->free(env->host_user, p); }

// Each code carries OVCI_FLAG, and the detail of an earlier failure is cleared. A caller may pass
// no error record.
void set(CryptoError *err, uint32_t code) {
    if (err) {
        err->code = OVCI_FLAG | code;
        err->detail = 0;
    }
}

// ---- Env ----

void *env_create(const OVCIHostCallbacks *host, void *host_user, CryptoOption *options, const char *name,
                 CryptoError *err) {
    // Taken straight from the host, as alloc needs an Env to work with. The block is not zeroed
    // here, so every field has to be set below.
    auto *env = static_cast<Env *>(host->allocate(host_user, sizeof(Env)));
    if (!env) {
        set(err, CRYPTO_NO_MEMORY);
        return nullptr;
    }
    // Host table, host user and name are kept as pointers, not copied, so they must outlive the
    // environment.
    env->host = host;
    env->host_user = host_user;
    env->name = name;
    // A missing option and any value other than YES, in any case, give 0.
    const char *fips = crypto_option_find(options, "FIPS");
    // The flag is kept for the record; this provider has one implementation only.
    env->fips = fips && strcasecmp(fips, "YES") == 0 ? 1 : 0;
    return env;
}

void env_destroy(void *env) {
    auto *e = static_cast<Env *>(env);
    if (e) e->host->free(e->host_user, e);
}

unsigned char cipher_supported(void *, const char *name) { return name && strcasecmp(name, "AES") == 0; }
unsigned char cipher_type_supported(void *, int type) { return type == OVCI_CIPHER_AES; }
unsigned char hash_supported(void *, const char *name) {
    static const char *const names[] = {"SHA1", "SHA_1", "SHA256", "SHA_256"};
    if (!name) return 0;
    for (const char *n : names)
        if (strcasecmp(name, n) == 0) return 1;
    return 0;
}
unsigned char hash_type_supported(void *, int type) {
    return type == OVCI_HASH_SHA256 || type == OVCI_HASH_SHA1 || type == OVCI_HASH_MD5;
}

// The messages are handed back through this environment's host callbacks, so the error must come
// from an object of the same host.
void error_free_messages(void *env, CryptoError *err) {
    auto *e = static_cast<Env *>(env);
    if (e && err) crypto_error_free_host_messages(err, e->host, e->host_user);
}

// ---- block encrypter ----

// Key text -> AES-128 key: fold 16-byte chunks of the text through AES.
bool derive_key(const char *text, uint8_t key[16]) {
    // The running value starts at zero. Each chunk is XORed into it and then serves as the AES key
    // that encrypts it. A 20-character text makes two rounds: characters 0 to 15, then 16 to 19
    // followed by twelve zero bytes.
    uint8_t h[16] = {0};
    size_t n = std::strlen(text);
    for (size_t off = 0; off < n; off += 16) {
        uint8_t chunk[16] = {0};
        std::memcpy(chunk, text + off, n - off < 16 ? n - off : 16);
        for (int i = 0; i < 16; ++i) h[i] ^= chunk[i];
        AesSchedule s;  // wiped when it goes out of scope
        bool ok = aes_set_key(&s, chunk, 128);
        // Without a usable schedule the block call would leave h as it was, so the failure is
        // passed on instead of a wrong key. The chunk is key text and is cleared on both paths.
        if (ok) aes_encrypt_block(&s, h, h);
        std::memset(chunk, 0, sizeof chunk);
        if (!ok) return false;
    }
    std::memcpy(key, h, 16);
    return true;
}

// Turns the key text into a 16-byte key and sets up the schedule with it. The two unnamed numbers,
// key length and flags, are ignored. On failure it returns null with the reason in err, and
// nothing stays allocated.
void *enc_create_by_type(void *env, int type, const void *key, uint32_t, uint32_t, CryptoError *err) {
    auto *e = static_cast<Env *>(env);
    if (!key) {
        set(err, CRYPTO_NO_KEY);
        return nullptr;
    }
    if (type != OVCI_CIPHER_AES) {
        set(err, CRYPTO_NOT_SUPPORTED);
        return nullptr;
    }
    auto *o = static_cast<Encrypter *>(alloc(e, sizeof(Encrypter)));
    if (!o) {
        set(err, CRYPTO_NO_MEMORY);
        return nullptr;
    }
    o->env = e;
    o->type = OVCI_CIPHER_AES;
    // Must come before the first use: zeroed bytes are not a constructed mutex or vector.
    new (&o->schedule) AesSchedule;
    uint8_t k[16];
    // The key setup runs only when the derivation succeeded. The temporary key is cleared whatever
    // the outcome, as the schedule holds what it needs.
    bool ok = derive_key(static_cast<const char *>(key), k) && aes_set_key(&o->schedule, k, 128);
    std::memset(k, 0, sizeof k);
    if (!ok) {
        // A failed setup leaves the schedule without a key but still constructed, so its
        // destructor has to run before the block goes back to the host.
        o->schedule.~AesSchedule();
        release(e, o);
        set(err, CRYPTO_KEY_SETUP);
        return nullptr;
    }
    return o;
}

void *enc_create_by_name(void *env, const char *name, const void *key, uint32_t len, uint32_t flags, CryptoError *err) {
    // A missing name is accepted and means AES.
    if (name && strcasecmp(name, "AES") != 0) {
        set(err, CRYPTO_NOT_SUPPORTED);
        return nullptr;
    }
    return enc_create_by_type(env, OVCI_CIPHER_AES, key, len, flags, err);
}

int enc_type(void *h) { return static_cast<Encrypter *>(h)->type; }

// Spreads the word low byte first by shifts, so the IV is the same on hosts of either byte order.
// The word 0x01020304 gives 04 03 02 01, four times over.
void make_iv(uint32_t w, uint8_t iv[16]) {
    for (int i = 0; i < 4; ++i) {
        iv[4 * i] = uint8_t(w);
        iv[4 * i + 1] = uint8_t(w >> 8);
        iv[4 * i + 2] = uint8_t(w >> 16);
        iv[4 * i + 3] = uint8_t(w >> 24);
    }
}

// A buffer shorter than one block would come back unchanged: that is a
// failure, not a success.
int enc_encrypt(void *h, void *buf, uint32_t len, uint32_t iv_word) {
    // Works in place. With a length of 40 the first 32 bytes are encrypted and the last 8 keep
    // their content, still with answer 0. After an answer of 1 the reason is in the object's error
    // record.
    auto *o = static_cast<Encrypter *>(h);
    if (!buf || len < 16 || o->schedule.rounds == 0) {
        set(&o->err, CRYPTO_FAILED);
        return 1;
    }
    uint8_t iv[16];
    make_iv(iv_word, iv);
    if (!aes_cbc_encrypt(&o->schedule, iv, static_cast<uint8_t *>(buf), len)) {
        set(&o->err, CRYPTO_FAILED);
        return 1;
    }
    return 0;
}

// Mirrors enc_encrypt: the same word and length must be given as for encrypting, since the word
// makes the IV and the length decides which bytes are whole blocks.
int enc_decrypt(void *h, void *buf, uint32_t len, uint32_t iv_word) {
    auto *o = static_cast<Encrypter *>(h);
    if (!buf || len < 16 || o->schedule.rounds == 0) {
        set(&o->err, CRYPTO_FAILED);
        return 1;
    }
    uint8_t iv[16];
    make_iv(iv_word, iv);
    if (!aes_cbc_decrypt(&o->schedule, iv, static_cast<uint8_t *>(buf), len)) {
        set(&o->err, CRYPTO_FAILED);
        return 1;
    }
    return 0;
}

uint32_t enc_block_size(void *) { return 16; }
CryptoError *enc_last_error(void *h) { return &static_cast<Encrypter *>(h)->err; }
void enc_destroy(void *h) {
    auto *o = static_cast<Encrypter *>(h);
    if (!o) return;
    // The environment is fetched first because the block that points to it is given up last.
    // Messages are freed before that too, as the error record lies inside the block.
    Env *e = o->env;
    crypto_error_free_host_messages(&o->err, e->host, e->host_user);
    o->schedule.~AesSchedule();  // frees and wipes the keys: they do not outlive the object
    release(e, o);
}

// ---- block hasher ----

void hash_reset(void *h);

void *hash_create_by_type(void *env, int type, CryptoError *err) {
    auto *e = static_cast<Env *>(env);
    // Unknown types are turned away here, which is what lets the later switches treat their
    // default case as SHA-256.
    if (type != OVCI_HASH_SHA256 && type != OVCI_HASH_SHA1 && type != OVCI_HASH_MD5) {
        set(err, CRYPTO_HASH_NOT_SUPPORTED);
        return nullptr;
    }
    auto *o = static_cast<Hasher *>(alloc(e, sizeof(Hasher)));
    if (!o) {
        set(err, CRYPTO_NO_MEMORY);
        return nullptr;
    }
    o->env = e;
    o->type = type;
    // The contexts are constructed before hash_reset initializes one of them, and type must be set
    // by then because the reset switches on it.
    new (&o->state) Hasher::State;
    hash_reset(o);
    return o;
}

void *hash_create_by_name(void *env, const char *name, CryptoError *err) {
    int type;
    // A missing name chooses MD5. Names compare without case, and each SHA name is taken with or
    // without its hyphen.
    if (!name || strcasecmp(name, "MD5") == 0)
        type = OVCI_HASH_MD5;
    else if (strcasecmp(name, "SHA-256") == 0 || strcasecmp(name, "SHA256") == 0)
        type = OVCI_HASH_SHA256;
    else if (strcasecmp(name, "SHA-1") == 0 || strcasecmp(name, "SHA1") == 0)
        type = OVCI_HASH_SHA1;
    else {
        set(err, CRYPTO_HASH_NOT_SUPPORTED);
        return nullptr;
    }
    return hash_create_by_type(env, type, err);
}

int hash_type(void *h) { return static_cast<Hasher *>(h)->type; }
uint32_t hash_digest_length(void *h) {
    int t = static_cast<Hasher *>(h)->type;
    return t == OVCI_HASH_MD5 ? 16 : t == OVCI_HASH_SHA1 ? 20 : 32;
}
uint32_t hash_size_answer(void *h) { return static_cast<Hasher *>(h)->type == OVCI_HASH_SHA1 ? 64 : 0; }
// Starts a new message for the chosen algorithm. Creation calls it once, so a new hasher can take
// data at once; call it again before hashing another message with the same object.
void hash_reset(void *h) {
    auto *o = static_cast<Hasher *>(h);
    switch (o->type) {
    case OVCI_HASH_MD5:
        md5_init(&o->state.md5);
        break;
    case OVCI_HASH_SHA1:
        sha1_init(&o->state.sha1);
        break;
    default:
        sha256_init(&o->state.sha256);
        break;
    }
}
// May be called repeatedly; the pieces count as one message in the order they arrive.
void hash_update(void *h, const void *data, uint32_t len) {
    auto *o = static_cast<Hasher *>(h);
    switch (o->type) {
    case OVCI_HASH_MD5:
        md5_update(&o->state.md5, data, long(len));
        break;
    case OVCI_HASH_SHA1:
        sha1_update(&o->state.sha1, data, len);
        break;
    default:
        sha256_update(&o->state.sha256, data, len);
        break;
    }
}
int hash_final(void *h, void *out, uint32_t out_len) {
    auto *o = static_cast<Hasher *>(h);
    // A larger buffer is accepted, a smaller one refused before the state is touched: SHA-1 needs
    // 20 bytes, so 16 fails.
    if (!out || out_len < hash_digest_length(h)) {
        set(&o->err, CRYPTO_FAILED);
        return 1;
    }
    uint8_t *d = static_cast<uint8_t *>(out);
    bool ok;
    switch (o->type) {
    case OVCI_HASH_MD5:
        ok = md5_final(&o->state.md5, d);
        break;
    case OVCI_HASH_SHA1:
        ok = sha1_final(&o->state.sha1, d);
        break;
    default:
        ok = sha256_final(&o->state.sha256, d);
        break;
    }
    if (!ok) {
        set(&o->err, CRYPTO_FAILED);
        return 1;
    }
    return 0;
}
CryptoError *hash_last_error(void *h) { return &static_cast<Hasher *>(h)->err; }
void hash_destroy(void *h) {
    auto *o = static_cast<Hasher *>(h);
    if (!o) return;
    Env *e = o->env;
    crypto_error_free_host_messages(&o->err, e->host, e->host_user);
    // Ends the contexts constructed in place at creation; releasing the block alone would not run
    // their destructors.
    o->state.~State();
    release(e, o);
}

// ---- password hasher ----

void *ph_create(void *env, CryptoError *err) {
    auto *e = static_cast<Env *>(env);
    auto *o = static_cast<PasswordHasher *>(alloc(e, sizeof(PasswordHasher)));
    if (!o) {
        set(err, CRYPTO_NO_MEMORY);
        return nullptr;
    }
    o->env = e;
    // On failure the inner call has already put the reason in err, so only the outer block is left
    // to give back.
    o->inner = static_cast<Hasher *>(hash_create_by_type(env, OVCI_HASH_SHA256, err));
    if (!o->inner) {
        release(e, o);
        return nullptr;
    }
    return o;
}
void *ph_create_by_type(void *env, int type, CryptoError *err) {
    // SHA-256 is the one type a password hasher can have, since ph_create takes no type.
    if (type != OVCI_HASH_SHA256) {
        set(err, CRYPTO_HASH_NOT_SUPPORTED);
        return nullptr;
    }
    return ph_create(env, err);
}
int ph_type(void *h) { return static_cast<PasswordHasher *>(h)->inner->type; }
uint32_t ph_hash_length(void *) { return 32; }
int ph_hash(void *h, const void *data, uint32_t len, void *out, uint32_t out_len) {
    auto *o = static_cast<PasswordHasher *>(h);
    // The length must be exactly 32, unlike hash_final, which also takes more.
    if (out_len != 32) return 1;
    // The reset makes each call independent, so one object can hash many passwords in turn.
    hash_reset(o->inner);
    hash_update(o->inner, data, len);
    return hash_final(o->inner, out, out_len);
}
// Points into the inner hasher, so it is valid until ph_destroy.
CryptoError *ph_last_error(void *h) { return &static_cast<PasswordHasher *>(h)->inner->err; }
void ph_destroy(void *h) {
    auto *o = static_cast<PasswordHasher *>(h);
    if (!o) return;
    // The inner hasher is a block of its own and goes first, while the outer one still holds the
    // pointer to it.
    hash_destroy(o->inner);
    release(o->env, o);
}

}  // namespace

// The tables are filled by position, so the functions must stand in the order of the interface's
// members. The hash name and type checks appear twice because two pairs of members share them.
int builtin_get_env_iface(OVCIEnvIface *out) {
    *out = OVCIEnvIface{env_create,       env_destroy,           nullptr,        nullptr,
                        cipher_supported, cipher_type_supported, hash_supported, hash_type_supported,
                        hash_supported,   hash_type_supported};
    return 0;
}

int builtin_get_error_iface(OVCIErrorIface *out) {
    out->free_messages = error_free_messages;
    return 0;
}

int builtin_get_password_hasher_iface(OVCIPasswordHasherIface *out) {
    *out = OVCIPasswordHasherIface{ph_create, ph_create_by_type, ph_type,   ph_hash_length,
                                   ph_hash,   ph_last_error,     ph_destroy};
    return 0;
}

int builtin_get_block_hasher_iface(OVCIBlockHasherIface *out) {
    *out =
        OVCIBlockHasherIface{hash_create_by_name, hash_create_by_type, hash_type,  hash_digest_length, hash_size_answer,
                             hash_reset,          hash_update,         hash_final, hash_last_error,    hash_destroy};
    return 0;
}

// Each getter hands out plain functions; the object they work on travels as the untyped first
// argument, so a handle must go back only to the table that created it.
int builtin_get_block_encrypter_iface(OVCIBlockEncrypterIface *out) {
    *out = OVCIBlockEncrypterIface{enc_create_by_name, enc_create_by_type, enc_type,       enc_encrypt,
                                   enc_decrypt,        enc_block_size,     enc_last_error, enc_destroy};
    return 0;
}
