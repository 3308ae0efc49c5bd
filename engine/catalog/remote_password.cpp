/*
 * Seals and opens remote passwords with keys derived afresh on each call from material held in one
 * process-wide store. Two setters fill that store, with an entry for each Database pointer plus
 * one for the server, and a mutex guards it. Seal and open both go through keys_for, which copies
 * the material out and hashes it under two labels. Seal encrypts and then authenticates; open
 * checks the tag before it decrypts. Key material must be set before either call, and replacing it
 * leaves earlier sealed values unreadable.
 */
#include "engine/catalog/remote_password.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <map>
#include <mutex>

#include "engine/crypto/aes.h"
#include "engine/crypto/hashes.h"

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kIv = 16, kTag = 16, kBlock = 16;

struct a_key_store {
    std::mutex lock;
    std::map<const Database *, std::vector<uint8_t>> databases;
    std::vector<uint8_t> server;
};
a_key_store &keys() {
    static a_key_store *k = new a_key_store;
    return *k;
}

void wipe(std::vector<uint8_t> &v) {
    // Writing through volatile keeps the compiler from dropping stores to memory that is not read
    // again.
    volatile uint8_t *p = v.data();
    for (size_t i = 0; i < v.size(); i++) p[i] = 0;
    v.clear();
}
void wipe_bytes(uint8_t *p, size_t n) {
    volatile uint8_t *q = p;
    for (size_t i = 0; i < n; i++) q[i] = 0;
}

// The key material for the database, or false when neither key is set.
bool material_for(const Database *db, std::vector<uint8_t> *out) {
    a_key_store &k = keys();
    // The material is copied under the lock, so another thread may replace the key while this
    // caller hashes its own copy.
    std::lock_guard<std::mutex> g(k.lock);
    auto it = k.databases.find(db);
    if (it != k.databases.end() && !it->second.empty()) {
        *out = it->second;
        return true;
    }
    if (k.server.empty()) return false;
    *out = k.server;
    return true;
}

bool derive(const std::vector<uint8_t> &material, const char *label, uint8_t out[32]) {
    Sha256Context c;
    if (!sha256_init(&c)) return false;
    // The label's terminating zero is hashed too, marking where the label ends and the material
    // begins.
    sha256_update(&c, label, strlen(label) + 1);
    sha256_update(&c, material.data(), material.size());
    return sha256_final(&c, out);
}

bool hmac(const uint8_t key[32], const uint8_t *data, size_t length, uint8_t out[32]) {
    uint8_t pad[64];
    uint8_t inner[32];
    memset(pad, 0x36, sizeof pad);
    // The key fills half of the 64-byte SHA-256 block; the rest counts as zero, so bytes 32 to 63
    // stay plain 0x36.
    for (int i = 0; i < 32; i++) pad[i] ^= key[i];
    Sha256Context a;
    if (!sha256_init(&a)) return false;
    sha256_update(&a, pad, sizeof pad);
    sha256_update(&a, data, length);
    if (!sha256_final(&a, inner)) return false;
    memset(pad, 0x5c, sizeof pad);
    for (int i = 0; i < 32; i++) pad[i] ^= key[i];
    Sha256Context b;
    if (!sha256_init(&b)) return false;
    sha256_update(&b, pad, sizeof pad);
    sha256_update(&b, inner, sizeof inner);
    const bool ok = sha256_final(&b, out);
    wipe_bytes(pad, sizeof pad);
    return ok;
}

bool random_bytes(uint8_t *p, size_t n) {
    size_t got = 0;
    while (got < n) {
        // getrandom may return fewer bytes than asked for, so each turn continues behind those
        // already drawn.
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += size_t(r);
    }
    return true;
}

// The two keys of the database; false without key material.
bool keys_for(const Database *db, uint8_t enc[32], uint8_t mac[32]) {
    std::vector<uint8_t> material;
    if (!material_for(db, &material)) return false;
    const bool ok = derive(material, "remote password cipher", enc) && derive(material, "remote password mac", mac);
    wipe(material);
    return ok;
}

}  // namespace

void remote_password_set_database_key(Database *db, const uint8_t *key, size_t length) {
    a_key_store &k = keys();
    std::lock_guard<std::mutex> g(k.lock);
    auto it = k.databases.find(db);
    if (it != k.databases.end()) {
        // The old bytes are overwritten first, because erase would free them as they are.
        wipe(it->second);
        k.databases.erase(it);
    }
    if (key && length) k.databases[db].assign(key, key + length);
}

void remote_password_set_server_key(const uint8_t *key, size_t length) {
    a_key_store &k = keys();
    std::lock_guard<std::mutex> g(k.lock);
    wipe(k.server);
    if (key && length) k.server.assign(key, key + length);
}

bool remote_password_seal(Database *db, const uint8_t *password, size_t length, std::vector<uint8_t> *out) {
    out->clear();
    if (length > REMOTE_PASSWORD_MAX) return false;
    uint8_t enc[32], mac[32];
    if (!keys_for(db, enc, mac)) return false;
    // Two length bytes plus the password, rounded up to whole blocks: 14 bytes give 16, 15 give 32
    // and 255 give 272.
    const size_t body = (2 + length + kBlock - 1) / kBlock * kBlock;
    std::vector<uint8_t> bytes(1 + kIv + body + kTag, 0);
    bytes[0] = kVersion;
    bool ok = random_bytes(&bytes[1], kIv);
    uint8_t *text = &bytes[1 + kIv];
    text[0] = uint8_t(length);
    text[1] = uint8_t(length >> 8);
    if (length) memcpy(text + 2, password, length);
    AesSchedule s;
    // The text is encrypted in place. A failure only clears ok, so control still reaches the wipes
    // below.
    ok = ok && aes_set_key(&s, enc, 256) && aes_cbc_encrypt(&s, &bytes[1], text, body);
    uint8_t tag[32];
    ok = ok && hmac(mac, bytes.data(), 1 + kIv + body, tag);
    if (ok) memcpy(&bytes[1 + kIv + body], tag, kTag);
    wipe_bytes(enc, sizeof enc);
    wipe_bytes(mac, sizeof mac);
    if (!ok) {
        // After a failure the buffer may still hold the password in clear.
        wipe(bytes);
        return false;
    }
    *out = std::move(bytes);
    return true;
}

bool remote_password_open(Database *db, const uint8_t *stored, size_t length, std::string *out) {
    out->clear();
    // The shortest accepted value is 1 + 16 + 16 + 16 = 49 bytes, which also keeps the subtraction
    // below from wrapping.
    if (!stored || length < 1 + kIv + kBlock + kTag || stored[0] != kVersion) return false;
    const size_t body = length - 1 - kIv - kTag;
    if (body % kBlock != 0) return false;
    uint8_t enc[32], mac[32];
    if (!keys_for(db, enc, mac)) return false;
    uint8_t tag[32];
    bool ok = hmac(mac, stored, 1 + kIv + body, tag);
    // Compared in constant time: a mismatch tells nothing of where.
    uint8_t diff = 0;
    for (size_t i = 0; i < kTag; i++) diff |= uint8_t(tag[i] ^ stored[1 + kIv + body + i]);
    ok = ok && diff == 0;
    std::vector<uint8_t> text(stored + 1 + kIv, stored + 1 + kIv + body);
    AesSchedule s;
    // The short circuit on ok means a value with a wrong tag is not decrypted.
    ok = ok && aes_set_key(&s, enc, 256) && aes_cbc_decrypt(&s, stored + 1, text.data(), body);
    wipe_bytes(enc, sizeof enc);
    wipe_bytes(mac, sizeof mac);
    const size_t n = ok ? size_t(text[0]) | size_t(text[1]) << 8 : 0;
    // The decrypted length must fit its body: with 16 bytes, n may be at most 14.
    ok = ok && n + 2 <= body;
    if (ok) out->assign(reinterpret_cast<const char *>(text.data() + 2), n);
    wipe(text);
    return ok;
}

void remote_password_wipe(std::string *text) {
    // Only size() bytes are overwritten, so wipe the text before shortening it.
    if (!text->empty()) wipe_bytes(reinterpret_cast<uint8_t *>(&(*text)[0]), text->size());
    text->clear();
}
