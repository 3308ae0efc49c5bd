// Header checks and the settings record (see header_settings.h). The page
// number of a header is read from its common page header; the log offset
// comparisons are unsigned 64-bit.
#include "engine/store/header_settings.h"

#include <atomic>
#include <cstring>

#include "engine/crypto/ovci.h"
#include "engine/store/db_page.h"

namespace {
std::atomic<uint8_t> g_provider_id{0};

bool capability_required_set(const DbFileHeader *h) {
    // The capability words count only when the state flag says they are present; hdr_load_settings
    // follows the same rule by zeroing them otherwise.
    return (h->state & HDR_STATE_CAPABILITIES) && (h->capabilities[1] & HDR_CAP1_REQUIRED);
}
}  // namespace

// Four bits are kept because the id is compared with the high half of a header byte: 0x12 is
// stored as 2.
void hdr_set_provider_id(uint8_t id) { g_provider_id.store(id & 0xF); }
uint8_t hdr_provider_id() { return g_provider_id.load(); }

// The encrypter pointer is shared, not handed over, so the result must not be used after the
// record's encrypter is deleted.
PageEncodingSettings HeaderSettings::encoding() const {
    PageEncodingSettings e;
    e.stamp = stamp;
    e.page_size = page_size;
    e.trailer_reserve = trailer_reserve;
    e.checksums_on = checksums_on;
    e.encrypter = encrypter;
    return e;
}

void hdr_clear_settings(HeaderSettings *s) {
    // A new record needs this before hdr_open or hdr_check_log: hdr_setup_key takes any non-null
    // encrypter pointer for a finished one and would use a stray value.
    std::memset(s, 0, sizeof *s);
    s->trailer_reserve = PAGE_TRAILER_SIZE;
}

int hdr_check_signature(const DbFileHeader *h, bool creating) {
    // A file still carrying the creating signature fails an ordinary open, and a finished one
    // fails when creating is set.
    if (h->signature != (creating ? HDR_SIGNATURE_CREATING : HDR_SIGNATURE)) return HDR_ERR_UNREADABLE;
    if (!capability_required_set(h)) return HDR_ERR_CAPABILITY;
    const uint16_t v = h->format_version;
    if (!(v == 200 || v == 201 || v > 66)) return HDR_ERR_CAPABILITY;
    return 0;
}

// Fields are filled as the checks go, so a failed call leaves the record partly set. The encrypter
// and log_end are not touched.
int hdr_load_settings(HeaderSettings *s, const DbFileHeader *h) {
    s->record_tag = HDR_SETTINGS_TAG;
    s->stamp = h->stamp;
    s->identity = h->identity;
    // Pages are 2048 to 32768 bytes: any other exponent is not a header
    // this server wrote.
    if (!hdr_page_exponent_valid(h->page_size_exponent)) return HDR_ERR_UNREADABLE;
    // Exponent 12 gives 4096; the usable bytes are that less the page header here and less the
    // trailer further down.
    s->page_size = 1u << h->page_size_exponent;
    s->usable_bytes = s->page_size - PAGE_HEADER_SIZE;
    s->setting_a = h->setting_a;
    s->setting_b = h->setting_b;
    s->zero_value = 0;
    s->setting_c = h->setting_c;
    s->setting_d = h->setting_d;
    s->setting_e = h->setting_e;
    s->setting_f = h->setting_f;
    s->log_start = h->log_offset;
    s->state = h->state;
    // Zeroing first makes a header without the capability flag fail the required-bit test below,
    // rather than pass on old contents of the record.
    std::memset(s->capabilities, 0, sizeof s->capabilities);
    if (h->state & HDR_STATE_CAPABILITIES) std::memcpy(s->capabilities, h->capabilities, sizeof s->capabilities);
    if (!(s->capabilities[1] & HDR_CAP1_REQUIRED)) return HDR_ERR_CAPABILITY;
    s->trailer_reserve = PAGE_TRAILER_SIZE;
    s->checksums_on = (s->capabilities[1] & HDR_CAP1_CHECKSUMS) ? 1 : 0;
    s->usable_bytes -= PAGE_TRAILER_SIZE;
    return 0;
}

int hdr_setup_key(HeaderSettings *s, const DbFileHeader *h, const char *key, CryptoProviderSet *providers) {
    s->encryption_algorithm = h->encryption_algorithm;
    s->encryption_kind = h->encryption_kind;
    // This comes before any look at the key or encryption kind, so it applies to unencrypted files
    // too. A byte of 0x10 matches provider id 1.
    if ((h->crypto_provider >> 4) != hdr_provider_id()) return HDR_ERR_PROVIDER_REFUSED;
    bool created = false;
    // An encrypter already in the record is reused and the key argument is ignored; it is then
    // verified against this header.
    if (!s->encrypter) {
        if (s->encryption_kind == HDR_ENCRYPT_NONE) return 0;
        created = true;
        CryptoError err = {};
        s->encrypter =
            encrypter_create(s->encryption_algorithm, key, key ? uint32_t(strlen(key)) : 0, &err, s->stamp, providers);
        if (!s->encrypter) {
            switch (err.code & ~OVCI_FLAG) {
            case 29:
                return HDR_ERR_NO_KEY;
            case 21:
                return HDR_ERR_PROVIDER_REFUSED;
            case 26:
                return HDR_ERR_PROVIDER_LOAD;
            default:
                return HDR_ERR_PROVIDER_OTHER;
            }
        }
    }
    // The simple algorithm is not compared with the key block; hdr_verify_key makes the same
    // exception through IsSimple.
    if (s->encryption_algorithm == ENCRYPTION_SIMPLE) return 0;
    const int rc = encrypter_verify(s->encrypter, h->key_check);
    // The record holds an encrypter only for a verified key.
    if (rc != 0 && created) {
        // Only an encrypter made by this call is dropped; one that was there before stays with the
        // record.
        delete s->encrypter;
        s->encrypter = nullptr;
    }
    return rc;
}

int hdr_verify_key(const HeaderSettings *s, const DbFileHeader *h) {
    // Accepting null settings is what lets hdr_check_file run before any record exists.
    if (!s || !s->encrypter || s->encrypter->IsSimple() == 1) return 0;
    return encrypter_verify(s->encrypter, h->key_check);
}

int hdr_open(HeaderSettings *s, const DbFileHeader *h, const char *key, CryptoProviderSet *providers) {
    if (page_stored_number(h) == HDR_UNFINISHED_PAGE_WORD) return HDR_ERR_NOT_OPENABLE;
    int rc = hdr_load_settings(s, h);
    if (rc == 0) rc = hdr_setup_key(s, h, key, providers);
    if (rc != 0) return rc;
    s->setting_e = h->setting_e;
    s->setting_g = h->setting_g;
    s->setting_h = h->setting_h;
    s->setting_i = h->setting_i;
    return 0;
}

int hdr_check_file(const HeaderSettings *s, const DbFileHeader *h, uint32_t expected_page_number, bool creating) {
    int rc = hdr_check_signature(h, creating);
    if (rc != 0) return rc;
    const uint32_t pn = page_stored_number(h);
    if (pn == HDR_UNFINISHED_PAGE_WORD || pn != expected_page_number) return HDR_ERR_UNREADABLE;
    rc = hdr_verify_key(s, h);
    if (rc != 0) return rc;
    if (s && pn == HDR_LOG_PAGE_NUMBER) {
        // With start 1000 and end 5000, offsets 1000 and 5000 pass, 900 is before the start, 6000
        // is after the end and 3000 is inside. The equality test must come first, or a log
        // beginning exactly at either bound would be answered as inside.
        const uint64_t start = s->log_start, end = s->log_end, l = h->log_offset;
        if (l == start || l == end) return 0;
        if (l < start) return HDR_ERR_LOG_BEFORE_START;
        if (l > end) return HDR_ERR_LOG_AFTER_END;
        return HDR_ERR_LOG_INSIDE;
    }
    return 0;
}

int hdr_check_log(HeaderSettings *s, const DbFileHeader *h, const char *key, uint32_t stamp,
                  CryptoProviderSet *providers) {
    int rc = hdr_check_signature(h, false);
    if (rc != 0) return rc;
    if (page_stored_number(h) != HDR_LOG_PAGE_NUMBER) return HDR_ERR_UNREADABLE;
    // The stamp is compared with the caller's value before loading, because hdr_load_settings
    // overwrites the record's stamp with the file's. It also means a log of another database is
    // reported as such before the key is tried.
    if (h->stamp != stamp) return HDR_ERR_OTHER_DATABASE;
    rc = hdr_load_settings(s, h);
    if (rc == 0) rc = hdr_setup_key(s, h, key, providers);
    if (rc == 0) rc = hdr_verify_key(s, h);
    return rc;
}
