// Page images between their cache form and their disk form. In the cache a
// page is plain; on disk bytes [8, 24) of its header are exchanged with the
// 16 bytes before the trailer, the page may be encrypted, and the trailer may
// hold a CRC-32 of the rest. page_encode turns a cache image into its disk
// form before a write, page_decode does the reverse after a read; both work
// in place without allocating. A page whose checksum does not match is never
// handed back as good data: page_decode answers false (and, unless quiet,
// reports internal error 200502 fatally).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/crypto/ovci.h"

class CryptoBlockEncrypter;
class CryptoProviderSet;

// Internal error numbers reported by encoding and decoding.
enum : uint32_t {
    PAGE_ERR_WRITE_WITHOUT_KEY = 200500,
    PAGE_ERR_READ_WITHOUT_KEY = 200501,
    PAGE_ERR_CHECKSUM = 200502,
    PAGE_ERR_WRITE_TABLE_IN_ENCRYPTED_DB = 200504,
    PAGE_ERR_READ_TABLE_IN_ENCRYPTED_DB = 200505,
};

// Algorithm numbers kept in the file header.
enum : int { ENCRYPTION_SIMPLE = 1, ENCRYPTION_AES = 2 };

// Abstract page encrypter, shared by every request of a database. Its
// operations keep no state between calls, so concurrent calls with
// different page numbers are safe (the provider cipher must allow it).
class OrvengBlockEncrypter {
public:
    OrvengBlockEncrypter() = default;
    OrvengBlockEncrypter(const OrvengBlockEncrypter &) = delete;
    OrvengBlockEncrypter &operator=(const OrvengBlockEncrypter &) = delete;
    virtual ~OrvengBlockEncrypter() = default;
    // Whole buffer; answer 0 or the provider's status (nonzero = failure).
    virtual int EncryptBlock(void *data, uint32_t length, uint32_t page_number) = 0;
    virtual int DecryptBlock(void *data, uint32_t length, uint32_t page_number) = 0;
    // The encryptable range of a page of page_size bytes.
    virtual int EncryptPage(void *page, uint32_t page_size, uint32_t page_number) = 0;
    virtual int DecryptPage(void *page, uint32_t page_size, uint32_t page_number) = 0;
    virtual void *Reserved() = 0;
    // Eight bytes naming the cipher's provider; all zero for "simple".
    virtual void ProviderInfo(uint8_t out[8]) = 0;
    // 1 for the "simple" scrambler: such keys are not verified by the header.
    virtual int IsSimple() = 0;
};

class OrvengBlockEncrypterImpl final : public OrvengBlockEncrypter {
public:
    // cipher: owned; null for "simple".
    OrvengBlockEncrypterImpl(CryptoBlockEncrypter *cipher, uint32_t seed) : seed_(seed), cipher_(cipher) {}
    ~OrvengBlockEncrypterImpl() override;
    int EncryptBlock(void *data, uint32_t length, uint32_t page_number) override;
    int DecryptBlock(void *data, uint32_t length, uint32_t page_number) override;
    int EncryptPage(void *page, uint32_t page_size, uint32_t page_number) override;
    int DecryptPage(void *page, uint32_t page_size, uint32_t page_number) override;
    void *Reserved() override { return nullptr; }
    void ProviderInfo(uint8_t out[8]) override;
    int IsSimple() override;

private:
    // Start and length of the provider cipher's range; false when the block
    // size would need more than the spare head.
    bool cipher_range(uint32_t page_size, uint32_t *start, uint32_t *length);

    uint32_t head_skip_ = 8;
    uint32_t spare_head_ = 12;
    uint32_t tail_skip_ = 4;
    uint32_t spare_tail_ = 0;
    uint32_t seed_;
    CryptoBlockEncrypter *cipher_;
};

// "Simple" encryption and AES come from these. A null answer leaves the
// reason in err (provider code with bit 31 set). providers null means the
// process-wide provider set.
OrvengBlockEncrypter *encrypter_create_by_name(const char *name, const void *key, uint32_t key_length, CryptoError *err,
                                               uint32_t seed, CryptoProviderSet *providers = nullptr);
OrvengBlockEncrypter *encrypter_create(int algorithm, const void *key, uint32_t key_length, CryptoError *err,
                                       uint32_t seed, CryptoProviderSet *providers = nullptr);
OrvengBlockEncrypter *encrypter_create_simple(uint32_t seed, CryptoError *err);

// The server-wide restriction to the certified provider: while it is on,
// "simple" is refused with provider error 21.
void encrypter_set_certified_only(bool on);
bool encrypter_certified_only();

// The scrambler of "simple": positions [start, length - 1 - tail] of a
// buffer whose length is a power of two. key 0 changes nothing; a negative
// key walks backwards. Answers false (buffer untouched) for a length that is
// not a power of two or a range that does not fit.
bool simple_scramble(uint8_t *buffer, uint32_t length, uint32_t start, uint32_t tail, int32_t key);

// The database settings that drive encoding (kept in the header settings
// record while the database runs).
struct PageEncodingSettings {
    uint32_t stamp = 0;  // bit 0: the whole database is encrypted
    uint32_t page_size = 0;
    uint32_t trailer_reserve = 4;
    uint32_t checksums_on = 0;                  // every page carries a checksum
    OrvengBlockEncrypter *encrypter = nullptr;  // not owned
};

// CRC-32 (zlib's) of the first page_size - 4 bytes.
uint32_t page_checksum(const void *image, uint32_t page_size);
// True when no checksum is expected (database without checksums and flag
// 0x08 clear) or the trailer holds the right one.
bool page_checksum_ok(const PageEncodingSettings *settings, uint32_t page_size, const void *image);
// Stores the checksum when the database uses checksums or flag 0x08 is set.
void page_set_checksum(const PageEncodingSettings *settings, void *image);
// Exchanges bytes [8, 24) with [page_size - 20, page_size - 4); its own inverse.
void page_swap_header(void *image, uint32_t page_size);

// Cache form -> disk form. Page index 0 (a header page) is only checksummed.
// Answers false when the page needed encryption that could not be done (the
// image is then not fit to be written).
bool page_encode(const PageEncodingSettings *settings, void *image, uint32_t page_index, bool check_table,
                 bool force_encryption);
// Disk form -> cache form; true when the image is good. quiet: report
// nothing; tolerant: a checksum mismatch still decodes but answers false.
bool page_decode(const PageEncodingSettings *settings, void *image, uint32_t page_index, bool check_table,
                 bool force_decryption, bool quiet, bool tolerant);

// Key verification block: the fixed verification text encrypted under the
// database key (block operation over its 16 bytes, page number 0). Answers
// false when encryption failed or left the text unchanged.
bool encrypter_make_verification(OrvengBlockEncrypter *encrypter, uint8_t out[16]);
// 0 when the block matches the key; -29975 for a wrong key. A "simple"
// encrypter always answers 0 (its keys cannot be checked).
int encrypter_verify(OrvengBlockEncrypter *encrypter, const uint8_t block[16]);
