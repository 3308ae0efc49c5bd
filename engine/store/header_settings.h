// What a running database keeps from its main file's header, and the checks
// a header passes when a file is opened: signature and version, page number
// and stamp, the capability bit, the encryption key (an encrypter is made
// for the key and, for a real cipher, verified against the header's block),
// and for the transaction log the log offset against the database's record.
// All checks answer 0 or a negative file status code; none stops the server.
#pragma once

#include <stdint.h>

#include "engine/store/file_header.h"
#include "engine/store/page_encoding.h"

class CryptoProviderSet;

// File status codes of the header checks.
enum : int {
    HDR_ERR_UNREADABLE = -30000,
    HDR_ERR_CAPABILITY = -29998,
    HDR_ERR_NOT_OPENABLE = -29997,
    HDR_ERR_OTHER_DATABASE = -29995,
    HDR_ERR_LOG_BEFORE_START = -29988,
    HDR_ERR_LOG_AFTER_END = -29987,
    HDR_ERR_LOG_INSIDE = -29986,
    HDR_ERR_WRONG_KEY = -29975,
    HDR_ERR_NO_KEY = -29974,
    HDR_ERR_PROVIDER_REFUSED = -29973,
    HDR_ERR_PROVIDER_LOAD = -29972,
    HDR_ERR_PROVIDER_OTHER = -29969,
};

enum : uint32_t { HDR_LOG_PAGE_NUMBER = 0xD0000000u, HDR_SETTINGS_TAG = 41 };

struct HeaderSettings {
    uint32_t stamp;
    uint32_t page_size;
    uint32_t usable_bytes;
    uint16_t record_tag;
    uint32_t state;
    uint16_t zero_value;
    uint16_t setting_c;
    uint32_t setting_a, setting_b;
    uint64_t setting_d;
    uint64_t log_start;
    uint64_t log_end;
    uint64_t setting_e, setting_f;
    uint32_t capabilities[4];
    uint8_t encryption_algorithm;
    OrvengBlockEncrypter *encrypter;  // owned by the record's user; none until a key is set up
    uint64_t setting_g, setting_h, setting_i;
    uint32_t trailer_reserve;
    uint32_t checksums_on;
    uint8_t encryption_kind;
    uint64_t identity;  // header byte 328; 0 for files made before it was kept

    // The part page encoding reads.
    PageEncodingSettings encoding() const;
};

// Everything 0 except the trailer reserve (4). The encrypter is not freed.
void hdr_clear_settings(HeaderSettings *s);
int hdr_check_signature(const DbFileHeader *h, bool creating);
int hdr_load_settings(HeaderSettings *s, const DbFileHeader *h);
// key: NUL-terminated key text or null. providers null = the process-wide set.
// An encrypter made here stays in the record only when the key was accepted;
// the record's user deletes it when done.
int hdr_setup_key(HeaderSettings *s, const DbFileHeader *h, const char *key, CryptoProviderSet *providers = nullptr);
int hdr_verify_key(const HeaderSettings *s, const DbFileHeader *h);
int hdr_open(HeaderSettings *s, const DbFileHeader *h, const char *key, CryptoProviderSet *providers = nullptr);
// settings may be null (no key and no log offset check then).
int hdr_check_file(const HeaderSettings *s, const DbFileHeader *h, uint32_t expected_page_number, bool creating);
int hdr_check_log(HeaderSettings *s, const DbFileHeader *h, const char *key, uint32_t stamp,
                  CryptoProviderSet *providers = nullptr);

// The minute stamp alone cannot tell two databases made in the same minute
// apart: a file of the database also carries its random identity. A file
// (or database) that recorded none (0) passes on the stamp alone.
inline bool hdr_same_identity(const DbFileHeader *h, const HeaderSettings *s) {
    return h->identity == 0 || s->identity == 0 || h->identity == s->identity;
}

// The implementation id of the crypto provider the server uses (compared
// with the high half of header byte 239). The built-in provider is 0.
void hdr_set_provider_id(uint8_t id);
uint8_t hdr_provider_id();
