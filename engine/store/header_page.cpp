// Header pages and header texts (see header_page.h). Page reads and writes
// here bypass the cache: they serve files that are not running (changing a
// file's texts) and the header pages of running ones. A damaged page or a
// short file is an error answered to the caller, never a stop of the
// server, and a failed read is never reported as success.
#include "engine/store/header_page.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "engine/request/request_error.h"
#include "engine/store/db_page.h"
#include "engine/store/page_encoding.h"
#include "engine/txn/invalid_page_dump.h"
#include "utils/messages/err_assertion.h"

namespace {

OSStatus file_status(int code) { return OSStatus{OSF_KIND_FILE, code}; }

// Rounds up to the next power of two: 4096 gives 12, and 5000 would give 13. The result is
// compared with the exponent byte stored in a header page.
uint32_t exponent_of(uint32_t page_size) {
    uint32_t e = 0;
    while ((1u << e) < page_size) ++e;
    return e;
}

// The bytes [20, page size - 4) of the text page.
uint8_t *area_end_of(uint8_t *page, uint32_t page_size) { return page + HDR_TEXT_AREA_START + (page_size - 24); }

// A page-aligned buffer of one page (the image's own memory when aligned).
struct AlignedPage {
    void *data = nullptr;
    bool own = false;
    AlignedPage(void *image, uint32_t page_size) {
        // The mask test needs a power-of-two page size; with 4096 an address passes when its low
        // 12 bits are 0.
        if ((uintptr_t(image) & (page_size - 1)) == 0) {
            data = image;
        } else if (posix_memalign(&data, page_size, page_size) == 0) {
            // Besides making the destructor free the buffer, this tells hdr_write_page to copy the
            // image in first and to skip the decoding afterwards.
            own = true;
        } else {
            // posix_memalign need not leave a usable pointer when it fails, so null is set here
            // for hdr_write_page to test.
            data = nullptr;
        }
    }
    ~AlignedPage() {
        if (own) free(data);
    }
};

}  // namespace

uint32_t hdr_text_limit(uint32_t page_size) {
    // Half the area less one byte for the NUL, so two texts at the limit fill it exactly: a
    // 4096-byte page gives 2035, and 2 x 2036 = 4072 = 4096 - 24. A 16384-byte page would give
    // 8179 and is capped at 4095.
    const uint32_t half = (page_size - 24) / 2 - 1;
    return half < 4095 ? half : 4095;
}

int hdr_find_texts(uint8_t *page, uint32_t page_size, char **first, char **second, uint8_t **end) {
    uint8_t *const start = page + HDR_TEXT_AREA_START;
    uint8_t *const limit = area_end_of(page, page_size);
    // Both searches stop at the area's end, so a page without terminators cannot lead the scan
    // into the trailer. An area of zeros is valid: two empty texts, with end at start + 2.
    auto *nul1 = static_cast<uint8_t *>(memchr(start, 0, size_t(limit - start)));
    if (nul1 == nullptr) return HDR_ERR_TEXTS_DAMAGED;
    auto *nul2 = static_cast<uint8_t *>(memchr(nul1 + 1, 0, size_t(limit - nul1 - 1)));
    if (nul2 == nullptr) return HDR_ERR_TEXTS_DAMAGED;
    *first = reinterpret_cast<char *>(start);
    *second = reinterpret_cast<char *>(nul1 + 1);
    *end = nul2 + 1;
    return 0;
}

// Checks everything before the first byte moves, so a refusal leaves the page as it was. With
// "abc" and "xy" stored, replacing the first by "q" gives old_len 3, new_len 1 and tail 3; "xy"
// and its NUL move to offset 2, and the 2 bytes from offset 5 are cleared. The new text must lie
// outside the area, because the move comes before the copy.
int hdr_replace_text(char *start, const char *text, uint8_t *texts_end, uint8_t *area_end) {
    auto *at = reinterpret_cast<uint8_t *>(start);
    if (at >= area_end || at >= texts_end) return HDR_ERR_TEXT_TOO_LONG;
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(at, 0, size_t(texts_end - at)));
    if (nul == nullptr) return HDR_ERR_TEXT_TOO_LONG;
    const size_t old_len = size_t(nul - at);
    const size_t new_len = text ? strlen(text) : 0;
    const size_t tail = size_t(texts_end - (nul + 1));  // the texts after this one
    if (new_len + 1 + tail > size_t(area_end - at)) return HDR_ERR_TEXT_TOO_LONG;
    // The tail has to move before the new text is copied, or a longer text would overwrite it; the
    // two ranges can overlap, hence memmove.
    memmove(at + new_len + 1, nul + 1, tail);
    if (new_len) memcpy(at, text, new_len);
    at[new_len] = 0;
    uint8_t *new_end = at + new_len + 1 + tail;
    // A shorter text leaves bytes of the old tail past the new end; a longer or equal one leaves
    // nothing to clear.
    if (new_len < old_len) memset(new_end, 0, old_len - new_len);
    return 0;
}

int hdr_edit_text(uint8_t *text_page, const char *text, const HeaderSettings *s, bool second) {
    char *first_text = nullptr, *second_text = nullptr;
    uint8_t *end = nullptr;
    // The texts are located afresh on every call, because replacing the first one shifts where the
    // second begins.
    int rc = hdr_find_texts(text_page, s->page_size, &first_text, &second_text, &end);
    if (rc != 0) return rc;
    return hdr_replace_text(second ? second_text : first_text, text ? text : "", end,
                            area_end_of(text_page, s->page_size));
}

int hdr_set_text(uint8_t *page, const char *text, bool first, const HeaderSettings *s) {
    const char *t = text ? text : "";
    // The limit is tested before the page is touched, so one text cannot use up the other's half.
    // Row 476 is raised for a damaged page as well as for a long text.
    int rc = strlen(t) > hdr_text_limit(s->page_size) ? HDR_ERR_TEXT_TOO_LONG : hdr_edit_text(page, t, s, !first);
    if (rc != 0) err_raise(HDR_ENTRY_TEXT_FAILED, "");
    return rc;
}

int hdr_set_texts(DbFileHeader *h, const HeaderSettings *s, const char *first, const char *second, uint8_t *text_page) {
    // The first text may already be replaced in the image when the second fails, so a caller that
    // gets a nonzero answer must not write the page.
    if (h->state & HDR_STATE_TEXTS_ON_PAGE) {
        int rc = 0;
        if (first) rc = hdr_edit_text(text_page, first, s, false);
        if (rc == 0 && second) rc = hdr_edit_text(text_page, second, s, true);
        return rc;
    }
    // The header field has room for the first text alone; a second text is left out here and the
    // answer is still 0.
    if (!first) return 0;
    const size_t n = strlen(first);
    if (n >= sizeof h->first_text) return HDR_ERR_TEXT_TOO_LONG;
    // Clearing the whole field also supplies the terminating NUL, since the copy below leaves it
    // out.
    memset(h->first_text, 0, sizeof h->first_text);
    memcpy(h->first_text, first, n);
    return 0;
}

bool hdr_check_definition_page(const HeaderSettings *s, const void *image, const char *file_name) {
    const auto *h = static_cast<const DbFileHeader *>(image);
    const uint8_t flags = page_flags(image);
    // The image is judged in its plain form, before encoding, so the checksum flag must already be
    // set in it. Only the index part of the page number is compared, not the dbspace.
    const bool ok = page_number_index(page_stored_number(image)) == 0 && page_usage(image) == PAGE_USAGE_HEADER &&
                    h->page_size_exponent == exponent_of(s->page_size) && !(flags & PAGE_FLAG_TABLE_ENCRYPTED) &&
                    (flags & PAGE_FLAG_CHECKSUM) && (h->stamp == s->stamp || (s->state & HDR_STATE_STAMP_CHANGING));
    if (ok) return true;
    if (file_name)
        db_dump_invalid_page(file_name, image, s->page_size, page_stored_number(image), s->encrypter != nullptr);
    err_assertion(0, HDR_ERR_INVALID_DEFINITION_PAGE, "Attempt to write an invalid definition page");
    return false;
}

OSStatus hdr_read_page(OSFile *file, void *buffer, uint32_t page_index, const HeaderSettings *s, bool check_table,
                       bool force_decryption) {
    uint32_t done = 0;
    OSStatus st = osf_read_blocks(file, buffer, s->page_size, page_index, s->page_size, &done);
    // A read that ends early, say 1000 of 4096 bytes, may still report success, so the byte count
    // decides; the status set here then takes the failure path below.
    if (!osf_failed(st) && done < s->page_size) st = file_status(HDR_ERR_UNREADABLE);  // a short page is no page
    if (osf_failed(st)) {
        err_raise(HDR_ENTRY_TEXT_FAILED, "");
        return st;
    }
    PageEncodingSettings enc = s->encoding();
    // Decoding works in the caller's buffer, so its contents are not to be used after a failure.
    if (!page_decode(&enc, buffer, page_index, check_table, force_decryption, true, false)) {
        err_assertion(0, PAGE_ERR_CHECKSUM, "Page %d of %s could not be decoded", int(page_index),
                      file->name ? file->name : "");
        return file_status(HDR_ERR_UNREADABLE);
    }
    return osf_ok();
}

OSStatus hdr_write_page(OSFile *file, void *image, uint32_t page_index, const HeaderSettings *s, bool check_table,
                        bool force_encryption) {
    if (page_index == 0 && !hdr_check_definition_page(s, image, file->name)) return file_status(HDR_ERR_UNREADABLE);
    AlignedPage page(image, s->page_size);
    if (page.data == nullptr) return OSStatus{OSF_KIND_ERRNO, ENOMEM};
    // With a private copy the encoding never touches the caller's image, so no decoding back is
    // needed for it.
    if (page.own) memcpy(page.data, image, s->page_size);
    PageEncodingSettings enc = s->encoding();
    if (!page_encode(&enc, page.data, page_index, check_table, force_encryption)) {
        // Even after a failed encoding the image is decoded, to keep the promise that the caller
        // gets it back plain.
        if (!page.own) page_decode(&enc, image, page_index, check_table, force_encryption, true, true);
        return file_status(HDR_ERR_UNREADABLE);
    }
    uint32_t done = 0;
    OSStatus st = osf_write_blocks(file, page.data, s->page_size, page_index, s->page_size, &done);
    // A short write without an error is answered as a full disk, so it cannot pass for success.
    if (!osf_failed(st) && done < s->page_size) st = OSStatus{OSF_KIND_ERRNO, ENOSPC};
    // The caller's own image was encoded in place: make it plain again.
    if (!page.own) page_decode(&enc, image, page_index, check_table, force_encryption, true, true);
    if (osf_failed(st)) err_raise(HDR_ENTRY_TEXT_FAILED, "");
    return st;
}

// Two results run side by side: rc holds refusals by the checks and edits, st holds read and write
// errors. Each step runs only while rc is 0.
OSStatus hdr_set_file_texts(OSFile *file, const char *key, const char *first, const char *second) {
    HeaderSettings s;
    hdr_clear_settings(&s);
    DbFileHeader h;
    uint32_t done = 0;
    // Only the fixed header is read at first, because the page size needed for whole pages is
    // known once hdr_open has loaded the settings.
    OSStatus st = osf_read_blocks(file, &h, HDR_SIZE, 0, HDR_SIZE, &done);
    if (osf_failed(st)) return st;
    if (done < HDR_SIZE) return file_status(HDR_ERR_UNREADABLE);
    // Null settings leave out the key and log offset checks; the key is tried by hdr_open next.
    int rc = hdr_check_file(nullptr, &h, 0, false);
    if (rc == 0) rc = hdr_open(&s, &h, key);
    if (rc == 0 && !(h.state & HDR_STATE_TEXTS_ON_PAGE)) rc = HDR_ERR_TEXTS_FIXED;
    // This goes by the flag recorded in the header, so a file whose flag was left set is refused
    // even if no server has it open.
    if (rc == 0 && h.dbspace_open[0] != 0) {
        err_raise(HDR_ENTRY_FILE_IN_USE, file->name ? file->name : "");
        rc = HDR_ERR_TEXTS_FIXED;
    }
    if (rc == 0 && (first == nullptr || *first == 0) && (h.state & HDR_STATE_LOG_NAME_KEPT)) {
        err_raise_permission(HDR_MSG_TEXT_NOT_EMPTY, "");
        rc = HDR_ERR_TEXTS_FIXED;
    }
    if (rc == 0) {
        void *page = nullptr;
        if (posix_memalign(&page, s.page_size, s.page_size) != 0) {
            st = OSStatus{OSF_KIND_ERRNO, ENOMEM};
        } else {
            st = hdr_read_page(file, page, HDR_TEXT_PAGE, &s, true, false);
            if (!osf_failed(st)) {
                auto *p = static_cast<uint8_t *>(page);
                // Both edits are made in memory and the page is written only when both succeed, so
                // the file does not end up with one new text and one old one.
                rc = hdr_edit_text(p, first ? first : "", &s, false);
                if (rc == 0) rc = hdr_edit_text(p, second ? second : "", &s, true);
                if (rc == 0) st = hdr_write_page(file, page, HDR_TEXT_PAGE, &s, true, false);
            }
            free(page);
        }
    }
    // hdr_open may have made an encrypter even when a later check refused the change, so every
    // path after it comes through here; deleting null does nothing.
    delete s.encrypter;  // the key's encrypter is not kept
    // A nonzero rc means the page was not written; otherwise st carries the outcome of the read,
    // the write or the allocation.
    if (rc != 0) return file_status(rc);
    return st;
}
