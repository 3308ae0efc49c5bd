// Stored password hashes (see password_hash.h for the layout).
#include "engine/values/password_hash.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/legacy_hash.h"
#include "engine/crypto/provider_set.h"
#include "engine/request/request_error.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/converters.h"

namespace {

// Digest size of the provider's password hasher, found once; 0 until a
// hasher could be made (a later call tries again).
std::atomic<uint32_t> g_digest_size{0};
std::mutex g_init_mutex;

std::unique_ptr<CryptoPasswordHasher> make_hasher() {
    CryptoError err;
    crypto_error_init(&err);
    std::unique_ptr<CryptoPasswordHasher> h(crypto_providers().password_hasher(&err));
    return h;
}

// Once the size is known, the first load answers without the lock. The size is read again under
// the mutex because another thread may have stored it while this one waited.
uint32_t pwd_hash_init() {
    uint32_t d = g_digest_size.load(std::memory_order_acquire);
    if (d != 0) return d;
    std::lock_guard<std::mutex> guard(g_init_mutex);
    d = g_digest_size.load(std::memory_order_relaxed);
    if (d != 0) return d;
    std::unique_ptr<CryptoPasswordHasher> h = make_hasher();
    // A digest shorter than 2 bytes leaves nothing for the stride to spread.
    if (h == nullptr || h->hash_length() < 2 || h->hash_length() > 250) return 0;
    d = h->hash_length();
    g_digest_size.store(d, std::memory_order_release);
    return d;
}

// Zeroes memory the compiler may not drop as a dead store.
void wipe(void *p, size_t n) {
    volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
    while (n-- > 0) *b++ = 0;
}

// A byte buffer that is wiped before it is released.
struct SecretBytes {
    // The destructor wipes size() bytes, not the capacity. Code that fills the buffer must
    // therefore avoid a reallocation and wipe a tail before cutting it off.
    std::vector<uint8_t> bytes;
    ~SecretBytes() {
        if (!bytes.empty()) wipe(bytes.data(), bytes.size());
    }
};

bool is_utf8(const CharsetDef *cs) { return cs == nullptr || cs->id == kCharsetIdUtf8; }

// The password in UTF-8 into out. False when no converter can be built (the
// bad-converter error is raised) or the text cannot be converted.
bool password_to_utf8(SecretBytes *out, const char *password, uint32_t length, const CharsetDef *source) {
    if (is_utf8(source)) {
        out->bytes.assign(password, password + length);
        return true;
    }
    CharsetContext &ctx = cs_context();
    CSConverter conv;
    if (conv.Init(&ctx, ctx.utf8(), source) == 0 || conv.converter() == nullptr) {
        err_raise2(ERR_BAD_CONVERTER, source->name(), "UTF-8");
        return false;
    }
    // Every source character becomes at most 4 UTF-8 bytes.
    out->bytes.assign(size_t(length) * 4 + 1, 0);
    size_t written = 0;
    int r = conv.ConvertBuffer(out->bytes.data(), out->bytes.size(), &written,
                               reinterpret_cast<const uint8_t *>(password), length);
    conv.Close();
    if (r != kConvDone) return false;
    // The tail is wiped before the resize because the destructor no longer reaches it afterwards.
    wipe(out->bytes.data() + written, out->bytes.size() - written);
    out->bytes.resize(written);
    return true;
}

// digest = H(lower(user) || password || decimal(salt)). False on a hasher failure.
bool compute_digest(uint8_t *digest, uint32_t d, const char *user, uint32_t user_length, const SecretBytes &password,
                    uint32_t salt) {
    std::unique_ptr<CryptoPasswordHasher> h = make_hasher();
    if (h == nullptr || h->hash_length() != d) return false;
    // The largest salt, 4294967295, takes 10 digits and a terminator, which fit in 12 bytes.
    char salt_text[12];
    int salt_length = snprintf(salt_text, sizeof salt_text, "%u", salt);
    SecretBytes input;
    // Reserving the full size keeps the appends from reallocating, which would release a copy of
    // the password without wiping it.
    input.bytes.reserve(size_t(user_length) + password.bytes.size() + size_t(salt_length));
    for (uint32_t i = 0; i < user_length; ++i)
        input.bytes.push_back(uint8_t(tolower(static_cast<unsigned char>(user[i]))));
    input.bytes.insert(input.bytes.end(), password.bytes.begin(), password.bytes.end());
    input.bytes.insert(input.bytes.end(), salt_text, salt_text + salt_length);
    uint8_t empty = 0;
    const void *data = input.bytes.empty() ? &empty : input.bytes.data();
    return h->hash(data, uint32_t(input.bytes.size()), digest, d) == 0;
}

bool draw_salt(uint32_t *salt) {
    uint32_t s = 0;
    uint8_t *p = reinterpret_cast<uint8_t *>(&s);
    size_t got = 0;
    while (got < sizeof s) {
        // The kernel may hand out fewer bytes than asked for, or be interrupted by a signal; the
        // loop goes on behind the bytes already drawn.
        ssize_t n = getrandom(p + got, sizeof s - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += size_t(n);
    }
    *salt = s | 1u;  // stored salts are odd
    return true;
}

}  // namespace

uint32_t pwd_gcd(uint32_t a, uint32_t b) {
    while (b != 0) {
        uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// With n = 35 and b = 10 the common factor is 5, so the step becomes 11. A b of 0 has n itself as
// common factor and gives 1. The search ends because any n numbers in a row include one that is 1
// more than a multiple of n. Sharing no factor with n makes the n strides land on n different
// positions.
uint32_t pwd_stride_step(uint32_t b, uint32_t n) {
    uint32_t h = b;
    while (pwd_gcd(h, n) != 1) ++h;
    return h;
}

uint32_t pwd_hash_length() {
    uint32_t d = pwd_hash_init();
    return d == 0 ? 0 : d + 5;
}

uint32_t pwd_hash_buffer_size() {
    uint32_t l = pwd_hash_length();
    return l > PWD_LEGACY_LENGTH ? l : PWD_LEGACY_LENGTH;
}

// Length 36 is accepted even while no hasher can be had. An unknown current length is 0 and is not
// compared, so n = 0 does not match.
bool pwd_is_hash_length(uint32_t n) {
    if (n == PWD_LEGACY_LENGTH) return true;
    uint32_t l = pwd_hash_length();
    return l != 0 && n == l;
}

// If D is 32, n is 35 carried bytes: 31 from the digest and 4 from the salt. With a first digest
// byte of 10 the step is 11, so digest byte 1 goes to out[13], byte 2 to out[24], byte 3 to
// out[35] and byte 4, wrapping round, to out[11]. The salt's low byte is carried at k = 32 and
// lands in out[4]; its high byte at k = 35 lands in out[2]. The walk must stay in step with the
// one in pwd_verify, or stored hashes stop matching.
uint32_t pwd_hash_with_salt(uint8_t *out, uint32_t out_size, const char *user, uint32_t user_length,
                            const char *password, uint32_t password_length, uint32_t salt, const CharsetDef *source) {
    uint32_t d = pwd_hash_init();
    if (d == 0 || out == nullptr || out_size < pwd_hash_buffer_size()) return 0;
    SecretBytes utf8;
    if (!password_to_utf8(&utf8, password, password_length, source)) return 0;
    SecretBytes digest;
    digest.bytes.assign(d, 0);
    if (!compute_digest(digest.bytes.data(), d, user, user_length, utf8, salt)) return 0;
    const uint32_t n = d + 3;
    out[0] = uint8_t(PWD_FORMAT_CURRENT);
    out[1] = digest.bytes[0];
    const uint32_t h = pwd_stride_step(digest.bytes[0], n);
    uint32_t m = 0;
    for (uint32_t k = 1; k <= n; ++k) {
        m = (m + h) % n;
        out[2 + m] = k < d ? digest.bytes[k] : uint8_t(salt >> (8 * (k - d)));
    }
    return d + 5;
}

uint32_t pwd_hash(uint8_t *out, uint32_t out_size, const char *user, uint32_t user_length, const char *password,
                  uint32_t password_length, const CharsetDef *source) {
    uint32_t salt;
    if (!draw_salt(&salt)) return 0;
    return pwd_hash_with_salt(out, out_size, user, user_length, password, password_length, salt, source);
}

// The length alone selects the form: 36 bytes go to the legacy check, which is tried with both
// settings of its last argument and accepts just the answer 1. For the current form the digest and
// salt are gathered from the stored bytes, then the digest is computed again from the given user,
// password and that salt.
bool pwd_verify(const uint8_t *stored, uint32_t stored_length, const char *user, const char *password,
                const CharsetDef *source) {
    if (stored == nullptr || user == nullptr || password == nullptr) return false;
    if (stored_length == PWD_LEGACY_LENGTH)
        return legacy_password_verify(stored, user, password, true) == 1 ||
               legacy_password_verify(stored, user, password, false) == 1;
    uint32_t d = pwd_hash_init();
    if (d == 0 || stored_length != d + 5) return false;
    SecretBytes utf8;
    if (!password_to_utf8(&utf8, password, uint32_t(strlen(password)), source)) return false;
    if (stored[0] != PWD_FORMAT_CURRENT) return false;
    const uint32_t n = d + 3;
    SecretBytes want;
    want.bytes.assign(d, 0);
    want.bytes[0] = stored[1];
    uint32_t salt = 0;
    // Byte 1 sits at a fixed place, so the stride can be derived before the other bytes are read;
    // they then come back in the order they were written, with the salt in the last four steps.
    const uint32_t h = pwd_stride_step(stored[1], n);
    uint32_t m = 0;
    for (uint32_t k = 1; k <= n; ++k) {
        m = (m + h) % n;
        if (k < d)
            want.bytes[k] = stored[2 + m];
        else
            salt |= uint32_t(stored[2 + m]) << (8 * (k - d));
    }
    SecretBytes got;
    got.bytes.assign(d, 0);
    if (!compute_digest(got.bytes.data(), d, user, uint32_t(strlen(user)), utf8, salt)) return false;
    uint8_t diff = 0;
    for (uint32_t i = 0; i < d; ++i) diff |= uint8_t(want.bytes[i] ^ got.bytes[i]);
    return diff == 0;
}
