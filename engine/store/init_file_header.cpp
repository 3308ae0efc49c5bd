// Formats the header page of a new dbspace or transaction log file from the
// running database's header settings record.
#include "engine/store/init_file_header.h"

#include <string.h>

#include <string>

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "utils/messages/err_assertion.h"

namespace {

// Names longer than 47 bytes are cut: a 60-byte name keeps its first 47, and the zero fill leaves
// the last byte as terminator, so a reader can treat the field as a C string.
void put_name(char (&field)[48], const std::string &name) {
    memset(field, 0, sizeof field);
    memcpy(field, name.data(), name.size() < sizeof field - 1 ? name.size() : sizeof field - 1);
}

}  // namespace

// Reads db->settings at once, so the settings record must exist before the call. On a false return
// the image is already partly filled.
bool InitFileHeader(void *image, DbFileDatabase *db, uint32_t page_number) {
    const HeaderSettings *s = db->settings;
    memset(image, 0, s->page_size);
    page_format(image, s->page_size, page_number, PAGE_USAGE_HEADER, true);
    uint8_t *bytes = static_cast<uint8_t *>(image);
    bytes[PAGE_OFF_FLAGS] = 0x09;
    DbFileHeader *h = static_cast<DbFileHeader *>(image);
    h->signature = HDR_SIGNATURE;
    h->checkpoint_pages = 1;
    // Finds the smallest power of two that is not below the page size: 4096 gives 12.
    uint32_t exponent = 0;
    while ((1u << exponent) < s->page_size) ++exponent;
    h->page_size_exponent = uint16_t(exponent);
    h->stamp = s->stamp;
    h->identity = s->identity;
    h->state = s->state;
    h->encryption_algorithm = s->encryption_algorithm;
    h->encryption_kind = s->encryption_kind;
    h->format_version = HDR_FORMAT_VERSION;
    h->fixed_word = HDR_FIXED_WORD;
    h->setting_e = 0;
    h->setting_g = ~uint64_t(0);
    h->setting_h = ~uint64_t(0);
    // Only the log's header page takes the log end; the second field keeps its low 32 bits, so
    // 0x100000010 is stored there as 0x10.
    if (page_number == HDR_LOG_PAGE_NUMBER) {
        h->log_offset = s->log_end;
        h->log_offset_low = uint32_t(s->log_end);
    }

    // Provider byte: implementation id << 4 | version (the built-in provider
    // has version 0).
    const uint32_t id = hdr_provider_id(), version = 0;
    if (id > 14) {
        err_assertion(0, INIT_HDR_ERR_PROVIDER_ID, "OVCI Implementation ID is too large");
        return false;
    }
    if (version > 14) {
        err_assertion(0, INIT_HDR_ERR_PROVIDER_VERSION, "OVCI Implementation version is too large");
        return false;
    }
    // Each half gets four bits, which is why larger values are refused above: id 3 with version 0
    // gives 0x30.
    h->crypto_provider = uint8_t(id << 4 | version);

    // With no encrypter, or one whose IsSimple() answers 1, no verification block is made and the
    // header is still accepted.
    if (s->encrypter && s->encrypter->IsSimple() != 1 && !encrypter_make_verification(s->encrypter, h->key_check)) {
        err_assertion(0, INIT_HDR_ERR_VERIFICATION, "Encryption of verification string failed");
        return false;
    }
    memcpy(h->capabilities, s->capabilities, sizeof h->capabilities);
    // Must follow the copy of s->state, which would otherwise overwrite this bit.
    h->state |= HDR_STATE_PAGE_COUNT_VALID;
    h->page_count = 1;
    put_name(h->collation, db->collation);
    put_name(h->charset, db->charset);
    put_name(h->collation2, db->collation2);
    put_name(h->charset2, db->charset2);
    memcpy(h->marker_front, kHdrMarkerFront, sizeof h->marker_front);
    memcpy(h->marker_back, kHdrMarkerBack, sizeof h->marker_back);
    return true;
}
