// Page encoding and the page encrypters (see page_encoding.h). The stored
// format rules kept here: the checksum is zlib's crc32 (computed by
// page_crc32, the same function) over all but the last 4 bytes, stored
// little-endian in them; the header swap covers [8, 24);
// "simple" scrambles [8, page size - 4) with key page number + stamp; a
// provider cipher gets [12, page size - 4) for 16-byte blocks with the page
// number as its tweak. Bytes 0-7 (page number, flags) are never encrypted or
// swapped, so a disk image always tells its number and checksum flag.
#include "engine/store/page_encoding.h"

#include <strings.h>
#include <atomic>
#include <cstring>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/crypto_objects.h"
#include "engine/crypto/provider_set.h"
#include "engine/store/db_page.h"
#include "engine/store/page_crc.h"
#include "utils/messages/err_assertion.h"

namespace {

std::atomic<bool> g_certified_only{false};

// The verification text. Changing it makes existing encrypted files unopenable.
const uint8_t kVerificationText[16] = {'O', 'r', 'v', ' ', 'k', 'e', 'y', ' ', 'c', 'h', 'e', 'c', 'k', ' ', '1', '6'};

bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The scrambler proper. m is the key's magnitude; reverse walks the cycle the
// other way with the key bytes in reverse order, undoing a forward walk.
void scramble(uint8_t *buf, uint32_t length, uint32_t start, uint32_t tail, uint32_t m, bool reverse) {
    const uint32_t last = length - 1 - tail;
    uint8_t k = uint8_t(m & 0xFF);
    const uint8_t d = uint8_t(((m >> 8) & 0xFF) | 1);
    int16_t s = int16_t((((m & 0xFF) + (m >> 16)) & 0xFFFF) | 1);
    if (reverse) {
        s = int16_t(-s);
        const uint32_t n = length - start - tail;
        const uint32_t c = 1u - n;
        k = uint8_t(c * d - k);
    }
    // Steps are taken modulo the power-of-two length.
    const uint32_t mask = length - 1;
    const uint32_t step = uint32_t(int32_t(s)) & mask;
    uint32_t cur = start;
    const uint8_t saved = buf[start];
    for (;;) {
        uint32_t next = (cur + step) & mask;
        while (next < start || next > last) next = (next + step) & mask;
        if (next == start) {
            buf[cur] = uint8_t(saved + k);
            return;
        }
        buf[cur] = uint8_t(buf[next] + k);
        k = uint8_t(k + d);
        cur = next;
    }
}

// Encrypt direction: the sign of the key. Decrypt takes the other direction
// with the same magnitude. For the one key whose negation is itself
// (0x80000000) a literal negation would scramble twice the same way and
// never give the page back, so the direction is flipped explicitly.
bool key_reverse(uint32_t key) { return int32_t(key) < 0; }
uint32_t key_magnitude(uint32_t key) { return int32_t(key) < 0 ? 0u - key : key; }

void set_error(CryptoError *err, uint32_t code) {
    if (err) err->code = OVCI_FLAG | code;
}

bool database_encrypted(const PageEncodingSettings *s) { return (s->stamp & 1) != 0; }

// The keyless ("simple") transform of a page or block: [head, size - tail)
// scrambled with key page number + seed; decrypting walks the cycle back.
// 1 when the size is no power of two or leaves nothing between the skips.
int scramble_page(void *page, uint32_t size, uint32_t head, uint32_t tail, uint32_t key, bool decrypt) {
    if (!is_power_of_two(size) || size <= head + tail) return 1;
    if (key) scramble(static_cast<uint8_t *>(page), size, head, tail, key_magnitude(key), key_reverse(key) != decrypt);
    return 0;
}

}  // namespace

bool simple_scramble(uint8_t *buffer, uint32_t length, uint32_t start, uint32_t tail, int32_t key) {
    if (!is_power_of_two(length) || uint64_t(start) + tail >= length) return false;
    if (key == 0) return true;
    const uint32_t k = uint32_t(key);
    scramble(buffer, length, start, tail, key_magnitude(k), key_reverse(k));
    return true;
}

// ---- encrypters ----

OrvengBlockEncrypterImpl::~OrvengBlockEncrypterImpl() { delete cipher_; }

int OrvengBlockEncrypterImpl::EncryptBlock(void *data, uint32_t length, uint32_t page_number) {
    if (cipher_) return cipher_->encrypt(data, length, page_number);
    return scramble_page(data, length, 0, 0, page_number + seed_, false);
}

int OrvengBlockEncrypterImpl::DecryptBlock(void *data, uint32_t length, uint32_t page_number) {
    if (cipher_) return cipher_->decrypt(data, length, page_number);
    return scramble_page(data, length, 0, 0, page_number + seed_, true);
}

bool OrvengBlockEncrypterImpl::cipher_range(uint32_t page_size, uint32_t *start, uint32_t *length) {
    if (page_size < head_skip_ + spare_head_ + spare_tail_ + tail_skip_) return false;
    const uint32_t n = page_size - head_skip_ - tail_skip_;
    const uint32_t b = cipher_->block_size();
    if (b == 0) {
        *start = head_skip_;
        *length = n;
        return true;
    }
    const uint32_t m = n - (spare_head_ + spare_tail_);
    const uint32_t r = m % b;
    if (r == 0) {
        *start = head_skip_ + spare_head_;
        *length = m;
        return true;
    }
    if (b - r > spare_head_) return false;
    *start = head_skip_ + spare_head_ - (b - r);
    *length = m + (b - r);
    return true;
}

int OrvengBlockEncrypterImpl::EncryptPage(void *page, uint32_t page_size, uint32_t page_number) {
    if (!cipher_) return scramble_page(page, page_size, head_skip_, tail_skip_, page_number + seed_, false);
    uint32_t start, length;
    if (!cipher_range(page_size, &start, &length)) return 1;
    return cipher_->encrypt(static_cast<uint8_t *>(page) + start, length, page_number);
}

int OrvengBlockEncrypterImpl::DecryptPage(void *page, uint32_t page_size, uint32_t page_number) {
    if (!cipher_) return scramble_page(page, page_size, head_skip_, tail_skip_, page_number + seed_, true);
    uint32_t start, length;
    if (!cipher_range(page_size, &start, &length)) return 1;
    return cipher_->decrypt(static_cast<uint8_t *>(page) + start, length, page_number);
}

void OrvengBlockEncrypterImpl::ProviderInfo(uint8_t out[8]) {
    std::memset(out, 0, 8);
    if (!cipher_) return;
    OVCIVersion v = cipher_->version();
    static_assert(sizeof v == 8, "the provider description is eight bytes");
    std::memcpy(out, &v, 8);
}

// The built-in provider's ciphers are real ciphers: their keys are checked.
int OrvengBlockEncrypterImpl::IsSimple() { return cipher_ ? 0 : 1; }

void encrypter_set_certified_only(bool on) { g_certified_only.store(on); }
bool encrypter_certified_only() { return g_certified_only.load(); }

OrvengBlockEncrypter *encrypter_create_simple(uint32_t seed, CryptoError *err) {
    if (encrypter_certified_only()) {
        set_error(err, CRYPTO_NOT_SUPPORTED);
        return nullptr;
    }
    return new OrvengBlockEncrypterImpl(nullptr, seed);
}

OrvengBlockEncrypter *encrypter_create_by_name(const char *name, const void *key, uint32_t key_length, CryptoError *err,
                                               uint32_t seed, CryptoProviderSet *providers) {
    if (name && strcasecmp(name, "simple") == 0) return encrypter_create_simple(seed, err);
    CryptoProviderSet &set = providers ? *providers : crypto_providers();
    CryptoBlockEncrypter *c = set.block_encrypter(name ? name : "AES", key, key_length, 0, err);
    if (!c) return nullptr;
    return new OrvengBlockEncrypterImpl(c, seed);
}

OrvengBlockEncrypter *encrypter_create(int algorithm, const void *key, uint32_t key_length, CryptoError *err,
                                       uint32_t seed, CryptoProviderSet *providers) {
    if (algorithm == ENCRYPTION_SIMPLE) return encrypter_create_simple(seed, err);
    CryptoProviderSet &set = providers ? *providers : crypto_providers();
    CryptoBlockEncrypter *c = set.block_encrypter_by_type(algorithm, key, key_length, 0, err);
    if (!c) return nullptr;
    return new OrvengBlockEncrypterImpl(c, seed);
}

bool encrypter_make_verification(OrvengBlockEncrypter *encrypter, uint8_t out[16]) {
    std::memcpy(out, kVerificationText, 16);
    if (encrypter->EncryptBlock(out, 16, 0) != 0) return false;
    return std::memcmp(out, kVerificationText, 16) != 0;
}

int encrypter_verify(OrvengBlockEncrypter *encrypter, const uint8_t block[16]) {
    if (encrypter->IsSimple() == 1) return 0;
    uint8_t mine[16];
    std::memcpy(mine, kVerificationText, 16);
    const int rc = encrypter->EncryptBlock(mine, 16, 0);
    const bool same = rc == 0 && std::memcmp(mine, block, 16) == 0;
    return same ? 0 : -29975;
}

// ---- checksums and the header swap ----

uint32_t page_checksum(const void *image, uint32_t page_size) {
    return page_crc32(0, image, page_size - PAGE_TRAILER_SIZE);
}

bool page_checksum_ok(const PageEncodingSettings *settings, uint32_t page_size, const void *image) {
    if (!settings->checksums_on && (page_flags(image) & PAGE_FLAG_CHECKSUM) == 0) return true;
    return page_get32(image, page_size - PAGE_TRAILER_SIZE) == page_checksum(image, page_size);
}

void page_set_checksum(const PageEncodingSettings *settings, void *image) {
    if (!settings->checksums_on && (page_flags(image) & PAGE_FLAG_CHECKSUM) == 0) return;
    const uint32_t ps = settings->page_size;
    page_put32(image, ps - PAGE_TRAILER_SIZE, page_checksum(image, ps));
}

void page_swap_header(void *image, uint32_t page_size) {
    uint8_t *p = static_cast<uint8_t *>(image);
    uint8_t tmp[16];
    std::memcpy(tmp, p + 8, 16);
    std::memcpy(p + 8, p + page_size - 20, 16);
    std::memcpy(p + page_size - 20, tmp, 16);
}

// ---- encode / decode ----

bool page_encode(const PageEncodingSettings *settings, void *image, uint32_t page_index, bool check_table,
                 bool force_encryption) {
    const uint32_t ps = settings->page_size;
    uint8_t *p = static_cast<uint8_t *>(image);
    if (check_table) page_check_table(image, ps, false, false);
    if (page_index == 0) {
        p[PAGE_OFF_FLAGS] |= PAGE_FLAG_CHECKSUM;
        page_set_checksum(settings, image);
        return true;
    }
    const bool table_encrypted = (page_flags(image) & PAGE_FLAG_TABLE_ENCRYPTED) != 0;
    if (force_encryption || database_encrypted(settings) || table_encrypted) {
        if (database_encrypted(settings) && table_encrypted)
            err_assertion(1, PAGE_ERR_WRITE_TABLE_IN_ENCRYPTED_DB,
                          "Encrypted table found in encrypted database (page %d)", int(page_index));
        const a_page_number pn = page_stored_number(image);
        if (!settings->encrypter) {
            err_assertion(1, PAGE_ERR_WRITE_WITHOUT_KEY,
                          "Attempt to write encrypted page %d without specifying encryption key", int(pn));
            return false;
        }
        // A page that could not be encrypted must not reach the disk in clear.
        if (settings->encrypter->EncryptPage(image, ps, pn) != 0) return false;
    }
    page_swap_header(image, ps);
    page_set_checksum(settings, image);
    return true;
}

bool page_decode(const PageEncodingSettings *settings, void *image, uint32_t page_index, bool check_table,
                 bool force_decryption, bool quiet, bool tolerant) {
    const uint32_t ps = settings->page_size;
    uint8_t *p = static_cast<uint8_t *>(image);
    bool ok = true;
    if (page_index == 0) {
        p[PAGE_OFF_FLAGS] |= PAGE_FLAG_CHECKSUM;
    } else {
        // The checkpoint log information page of the main file is rewritten
        // in place and may be torn; its own records are checked by its reader.
        const bool skip_checksum = page_index == 5 && page_number_dbspace(page_stored_number(image)) == DBSPACE_MAIN &&
                                   !database_encrypted(settings);
        if (!skip_checksum && !page_checksum_ok(settings, ps, image)) {
            ok = false;
            if (!tolerant) {
                if (!quiet) err_assertion(1, PAGE_ERR_CHECKSUM, "Checksum failure on page %d", int(page_index));
                return false;
            }
        }
        page_swap_header(image, ps);
        const bool table_encrypted = (page_flags(image) & PAGE_FLAG_TABLE_ENCRYPTED) != 0;
        if (force_decryption || database_encrypted(settings) || table_encrypted) {
            const a_page_number pn = page_stored_number(image);
            if (database_encrypted(settings) && table_encrypted) {
                if (!quiet)
                    err_assertion(1, PAGE_ERR_READ_TABLE_IN_ENCRYPTED_DB,
                                  "Encrypted table found in encrypted database (page %d)", int(page_index));
                return false;
            }
            if (!settings->encrypter) {
                if (!quiet)
                    err_assertion(1, PAGE_ERR_READ_WITHOUT_KEY,
                                  "Attempt to read encrypted page %d without specifying encryption key", int(pn));
                return false;
            }
            if (settings->encrypter->DecryptPage(image, ps, pn) != 0) return false;
        }
    }
    if (check_table && !page_check_table(image, ps, true, quiet || tolerant)) return false;
    if (ok) page_fix_counter_after_read(image);
    return ok;
}
