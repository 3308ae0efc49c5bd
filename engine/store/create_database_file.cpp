// The eleven fixed pages of a new main file, the decrypting and
// re-encrypting copies, and the collation information pages
// (create_database_file.h). Every page is built in one page-aligned buffer
// and written through page encoding; the header page passes the definition
// page check before it is written.
#include "engine/store/create_database_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "engine/crypto/crypto_error.h"
#include "engine/request/request_error.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/db_page.h"
#include "engine/store/header_page.h"
#include "engine/store/page_encoding.h"
#include "engine/values/datetime.h"
#include "utils/messages/err_assertion.h"

namespace {

// Builds a new main file page by page, copies an existing one with its encryption removed or
// replaced, and reads the collation records back. A HeaderSettings tells the page encoding how to
// treat each page, and the header image records the same for later opening, so a value held in
// both must be changed in both. Creation settles the stamp, the cipher and the capabilities, in
// that order, before it writes page 0. The copies open the source with its key, write an altered
// page 0, then pass the other pages through one buffer.
enum : uint32_t {
    STATE_NEW_FILE = 0x460,
    CAP0_NEW = 0xEDFF7FDDu,
    CAP1_BASE = 0x0D,
    CAP1_SECOND = 0x10,
    CAP1_FIXED = 0x40000,
    CAP1_LEGACY_SECOND = 0x80000,
};

// A page-aligned page buffer, freed on every way out.
struct PageBuffer {
    explicit PageBuffer(uint32_t size) : size(size) {
        // posix_memalign reports failure by its return code, so bytes is set to null here; that is
        // the only sign of failure the constructor gives.
        if (posix_memalign(reinterpret_cast<void **>(&bytes), 4096, size) != 0) bytes = nullptr;
        if (bytes) memset(bytes, 0, size);
    }
    ~PageBuffer() { free(bytes); }
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;
    uint8_t *bytes = nullptr;
    uint32_t size;
};

// The encrypters of the copies' two settings records, released once each.
struct Encrypters {
    OrvengBlockEncrypter *a = nullptr, *b = nullptr;
    ~Encrypters() {
        delete a;
        if (b != a) delete b;
    }
};

// The smallest exponent whose power of two holds page_size: 4096 gives 12, and 5000 would be
// rounded up to 13. The size must not exceed 2^31, the largest power the shift can reach.
uint32_t exponent_of(uint32_t page_size) {
    uint32_t e = 0;
    while ((1u << e) < page_size) ++e;
    return e;
}

void put_name(char (&field)[48], const char *name) {
    memset(field, 0, sizeof field);
    // At most 47 characters are copied, so the last byte stays zero and the name is terminated. A
    // null name leaves the field all zero.
    if (name) strncpy(field, name, sizeof field - 1);
}

// memcpy because the offsets need not be aligned: page 0 takes 32-bit values at 46 and 50. The
// bytes go in the machine's own order.
void put32(uint8_t *p, uint32_t off, uint32_t v) { memcpy(p + off, &v, 4); }
void put16(uint8_t *p, uint32_t off, uint16_t v) { memcpy(p + off, &v, 2); }

// The provider byte: implementation id << 4 | version, each at most 14.
bool provider_byte(uint8_t *out, uint32_t err_id, uint32_t err_version) {
    // An id of 3 gives 0x30. An id of 15 would still fit in the half byte but is refused, and then
    // out is left as it was.
    const uint32_t id = hdr_provider_id(), version = 0;
    if (id > 14) {
        err_assertion(0, err_id, "OVCI Implementation ID is too large");
        return false;
    }
    if (version > 14) {
        err_assertion(0, err_version, "OVCI Implementation version is too large");
        return false;
    }
    *out = uint8_t(id << 4 | (version & 0x0F));
    return true;
}

int algorithm_of(OrvengBlockEncrypter *e) { return e->IsSimple() == 1 ? ENCRYPTION_SIMPLE : ENCRYPTION_AES; }

// A provider failure to make a cipher: its message, else its code.
void raise_cipher_failure(const CryptoError &err) {
    if (crypto_code_number(err.code) == CRYPTO_NO_KEY) {
        err_raise(CREATE_ENTRY_KEY);
    } else if (err.messages && err.messages[0]) {
        err_raise(CREATE_ENTRY_PROVIDER_TEXT, err.messages[0]);
    } else {
        char code[24];
        snprintf(code, sizeof code, "%lu", static_cast<unsigned long>(err.code));
        err_raise(CREATE_ENTRY_PROVIDER_CODE, code);
    }
}

void collation_page(uint8_t *p, uint32_t page_size, uint32_t index, const CreationCollation &c,
                    const uint8_t *fallback_table) {
    memset(p, 0, page_size);
    page_format(p, page_size, index, PAGE_USAGE_COLLATION, true);
    p[20] = uint8_t(c.options.letters[0]);
    p[21] = uint8_t(c.options.letters[1]);
    // An untailored collation is stored with 'p', whatever its third letter says.
    p[22] = c.options.tailored ? uint8_t(c.options.letters[2]) : uint8_t('p');
    p[23] = uint8_t(c.kind);
    if (c.options.tailored) {
        p[24] = c.options.tailoring_value;
        if (c.options.tailoring_text) strncpy(reinterpret_cast<char *>(p + 152), c.options.tailoring_text, 127);
    }
    // A collation without a table of its own gets the caller's fallback; with neither, the area
    // stays zero.
    const uint8_t *table = c.table ? c.table : fallback_table;
    if (table) memcpy(p + 664, table, COLLATION_TABLE_SIZE);
}

bool write(OSFile *file, uint8_t *image, uint32_t index, const HeaderSettings *s) {
    // The image is not const, so callers build or read the buffer anew for each page instead of
    // relying on what a write leaves in it.
    return !osf_failed(hdr_write_page(file, image, index, s, false, false));
}

const char *last_component(const OSFile *f) {
    const char *name = f->name ? f->name : "";
    const char *slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// Steps shared by the copies: the source header read and opened with key,
// then page 0 decoded into buf. False (raised with entry) on failure.
bool open_source(OSFile *source, const char *key, int entry, HeaderSettings *ss, PageBuffer *&buf, PageBuffer &probe) {
    uint32_t done = 0;
    // The page size is not known yet, so only the first 2048 bytes are read, as they stand, for
    // hdr_open to learn it from.
    OSStatus st = osf_read_blocks(source, probe.bytes, 2048, 0, 2048, &done);
    if (osf_failed(st) || done < 2048) return false;
    const auto *h = reinterpret_cast<const DbFileHeader *>(probe.bytes);
    hdr_clear_settings(ss);
    int rc = hdr_open(ss, h, key);
    if (rc != 0) {
        if (rc == HDR_ERR_WRONG_KEY || rc == HDR_ERR_NO_KEY) {
            err_raise(CREATE_ENTRY_KEY);
        } else {
            std::string status = std::to_string(rc);
            err_raise2(entry, last_component(source), status.c_str());
        }
        return false;
    }
    // Allocated only now that the page size is known. The caller reads page 0 into it and deletes
    // it, also after a false answer.
    buf = new PageBuffer(ss->page_size);
    return buf->bytes != nullptr;
}

bool copy_pages(OSFile *source, OSFile *destination, uint8_t *image, const HeaderSettings *ss,
                const HeaderSettings *ds) {
    // Counted in pages: 40960 bytes of 4096-byte pages are 10 blocks, and pages 1 to 9 are copied.
    // Page 0 is left to the caller, as its header changes.
    uint32_t pages = osf_size_blocks(source, exponent_of(ss->page_size));
    for (uint32_t i = 1; i < pages; ++i) {
        if (osf_failed(hdr_read_page(source, image, i, ss, false, false))) return false;
        if (!write(destination, image, i, ds)) return false;
    }
    return true;
}

void copy_text(char *to, size_t room, const uint8_t *from, size_t most) {
    // The field may be full without a terminator, hence strnlen with its size. room must be at
    // least 1; with room for 10 bytes, a longer text is cut to 9.
    size_t n = strnlen(reinterpret_cast<const char *>(from), most);
    if (n > room - 1) n = room - 1;
    memcpy(to, from, n);
    to[n] = 0;
}

void parse_collation_page(const uint8_t *p, bool tailored, DatabaseCollationRecord *r) {
    copy_text(r->text408, sizeof r->text408, p + 408, 50);
    copy_text(r->text536, sizeof r->text536, p + 536, 50);
    copy_text(r->text280, sizeof r->text280, p + 280, 128);
    memcpy(r->table, p + 664, COLLATION_TABLE_SIZE);
    for (int i = 0; i < 4; ++i) r->letters[i] = p[20 + i];
    // strchr also finds the terminating zero, so a zero byte would pass as a valid letter without
    // its own test.
    if (!strchr("Ana", p[20]) || !p[20]) err_assertion(1, COLLATION_ERR_LETTER1, "Collation info page is corrupt");
    if (!strchr("nyf", p[21]) || !p[21]) err_assertion(1, COLLATION_ERR_LETTER2, "Collation info page is corrupt");
    if (!strchr("ipq", p[22]) || !p[22]) err_assertion(1, COLLATION_ERR_LETTER3, "Collation info page is corrupt");
    if (p[23] != 'L' && p[23] != 'I') err_assertion(1, COLLATION_ERR_KIND, "Collation info page is corrupt");
    r->tailoring_value = 0;
    r->tailoring_text[0] = 0;
    // tailored comes from a capability that is set when either collation is tailored. An
    // untailored one of the two has zeros here from collation_page, which read as value 0 and an
    // empty text.
    if (tailored) {
        r->tailoring_value = p[24];
        copy_text(r->tailoring_text, sizeof r->tailoring_text, p + 152, 128);
    }
}

}  // namespace

uint64_t hdr_new_identity() {
    uint64_t v = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, &v, sizeof v) != ssize_t(sizeof v)) v = 0;
        close(fd);
    }
    if (v == 0) {
        // No random source: time and process still differ between two
        // creations in one minute.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = (uint64_t(ts.tv_sec) << 32) ^ uint64_t(ts.tv_nsec) ^ (uint64_t(getpid()) << 16);
    }
    // Zero is kept out because CreateDatabaseFile takes an identity of 0 as not given.
    return v ? v : 1;
}

// Answers false at the first failure. Refusals over the cipher or the provider come before the
// first write; a failed write leaves the pages written so far in the file for the caller to deal
// with.
bool CreateDatabaseFile(const DatabaseCreation &c, OSFile *file) {
    const uint32_t ps = c.page_size;
    PageBuffer page(ps);
    if (!page.bytes) return false;
    uint8_t *p = page.bytes;
    HeaderSettings s;
    hdr_clear_settings(&s);
    s.page_size = ps;
    s.usable_bytes = ps - PAGE_HEADER_SIZE - PAGE_TRAILER_SIZE;
    uint8_t kind = c.encrypt_database   ? HDR_ENCRYPT_DATABASE
                   : c.table_encryption ? HDR_ENCRYPT_TABLES
                                        : HDR_ENCRYPT_NONE;
    uint32_t stamp = c.stamp ? c.stamp : dt_now_minutes();
    // The lowest bit marks a wholly encrypted database: 1000 becomes 1001 for one, and 1001
    // becomes 1000 otherwise, also with table encryption. It is settled before the cipher is made,
    // as the cipher takes the stamp.
    stamp = c.encrypt_database ? (stamp | 1) : (stamp & ~1u);
    s.stamp = stamp;
    s.identity = c.identity ? c.identity : hdr_new_identity();

    // 2. The header page up to the names.
    page_format(p, ps, 0, PAGE_USAGE_HEADER, true);
    auto *h = reinterpret_cast<DbFileHeader *>(p);
    h->signature = HDR_SIGNATURE_CREATING;
    h->format_version = HDR_FORMAT_VERSION;
    h->page_size_exponent = uint16_t(exponent_of(ps));
    h->checkpoint_pages = CREATE_PAGE_COUNT;
    h->stamp = stamp;
    h->identity = s.identity;
    put32(p, 46, HDR_TEXT_PAGE);
    put32(p, 50, HDR_TEXT_PAGE);
    h->state = STATE_NEW_FILE | (c.state_bit0 ? 1u : 0u);
    h->fixed_word = HDR_FIXED_WORD;
    h->setting_a = 0xFFFFFFFFu;
    h->setting_b = 0xFFFFFFFFu;
    h->setting_c = 0;
    h->setting_d = ~uint64_t(0);
    h->log_offset = 0;
    h->setting_e = 0;
    h->setting_f = ~uint64_t(0);
    h->setting_i = ~uint64_t(0);
    h->encryption_kind = kind;
    // Page encoding is given s as well as the image, so the values just stored are mirrored there.
    s.state = h->state;
    s.setting_a = h->setting_a;
    s.setting_b = h->setting_b;
    s.setting_d = h->setting_d;
    s.setting_f = h->setting_f;
    s.setting_i = h->setting_i;
    s.encryption_kind = kind;

    // 3. The encrypter.
    Encrypters owned;
    if (kind != HDR_ENCRYPT_NONE) {
        CryptoError err;
        crypto_error_init(&err);
        // Simple when named so in any letter case, even with a key, which is then unused, or when
        // neither algorithm nor key is given. A key alone goes to encrypter_create_by_name with a
        // null name.
        const bool simple = (c.algorithm && strcasecmp(c.algorithm, "simple") == 0) || (!c.algorithm && !c.key);
        if (simple) {
            if (encrypter_certified_only()) {
                err_raise(CREATE_ENTRY_SIMPLE_REFUSED, "simple");
                return false;
            }
            owned.a = encrypter_create_simple(stamp, &err);
        } else {
            const char *key = c.key ? c.key : "";
            owned.a = encrypter_create_by_name(c.algorithm, key, uint32_t(strlen(key)), &err, stamp);
        }
        if (!owned.a) {
            raise_cipher_failure(err);
            crypto_error_free_messages(&err);
            return false;
        }
        crypto_error_free_messages(&err);
        s.encrypter = owned.a;
        s.encryption_algorithm = uint8_t(algorithm_of(owned.a));
        h->encryption_algorithm = s.encryption_algorithm;
        // The verification string goes into the header, so it has to be made before page 0 is
        // written. The simple cipher gets none.
        if (owned.a->IsSimple() != 1 && !encrypter_make_verification(owned.a, h->key_check)) {
            err_assertion(1, CREATE_ERR_VERIFICATION, "Encryption of verification string failed");
            return false;
        }
    }
    // 4. The provider byte.
    if (!provider_byte(&h->crypto_provider, CREATE_ERR_PROVIDER_ID, CREATE_ERR_PROVIDER_VERSION)) return false;
    // 5. Capabilities, fill, names, markers.
    uint32_t cap1 = uint32_t(CAP1_BASE) | uint32_t(HDR_CAP1_REQUIRED) | uint32_t(CAP1_FIXED);
    if (c.second_capability) cap1 |= CAP1_SECOND;
    if (c.checksum_all_pages) cap1 |= HDR_CAP1_CHECKSUMS;
    if (c.collation.options.tailored || c.collation2.options.tailored) cap1 |= HDR_CAP1_TAILORED;
    if (c.collation2.kind == 'L') cap1 |= CAP1_LEGACY_SECOND;
    uint32_t caps[4] = {CAP0_NEW, cap1, 0, 0};
    memcpy(h->capabilities, caps, sizeof caps);
    memcpy(s.capabilities, caps, sizeof caps);
    s.checksums_on = c.checksum_all_pages ? 1 : 0;
    hdr_fill_pattern(p, HDR_SIZE, ps);
    h->dbspace_open[0] = 0;
    memset(h->opaque_360, 0, sizeof h->opaque_360);
    put_name(h->collation, c.collation.name);
    put_name(h->charset, c.charset);
    put_name(h->collation2, c.collation2.name);
    put_name(h->charset2, c.charset2);
    p[PAGE_OFF_FLAGS] |= PAGE_FLAG_CHECKSUM;
    memcpy(h->marker_front, kHdrMarkerFront, sizeof h->marker_front);
    memcpy(h->marker_back, kHdrMarkerBack, sizeof h->marker_back);

    // 6. Page 0, then pages 1 to 10.
    if (!write(file, p, 0, &s)) return false;
    // A cleared page of the usage, with its flags byte.
    auto fresh = [&](uint32_t index, uint8_t usage, uint8_t flags) {
        memset(p, 0, ps);
        page_format(p, ps, index, usage, true);
        p[PAGE_OFF_FLAGS] = flags;
    };
    // 1: the first allocation map page.
    fresh(1, PAGE_USAGE_ALLOC_MAP, 0x09);
    if (!write(file, p, 1, &s)) return false;
    // 2 and 3: the empty table pages of tables 1 and 2.
    for (uint32_t index = 2; index <= 3; ++index) {
        fresh(index, PAGE_USAGE_TABLE, 0x01);
        put16(p, 20, uint16_t(ps - 32));
        // The owning table: page 2 belongs to table 1, page 3 to table 2. CleanableSet reads the
        // owner at this same offset.
        put32(p, 24, index - 1);
        hdr_fill_pattern(p, 28, ps - PAGE_TRAILER_SIZE);
        if (!write(file, p, index, &s)) return false;
    }
    // 4: the header texts.
    fresh(HDR_TEXT_PAGE, PAGE_USAGE_TEXT, PAGE_FLAG_FORMATTED);
    if (hdr_set_text(p, c.first_text, true, &s) != 0 || hdr_set_text(p, c.second_text, false, &s) != 0) return false;
    if (!write(file, p, HDR_TEXT_PAGE, &s)) return false;
    // 5: the checkpoint log information page.
    fresh(CKPT_INFO_PAGE, PAGE_USAGE_CHECKPOINT_INFO, PAGE_FLAG_FORMATTED);
    put32(p, 20, CKPT_INFO_MAGIC);
    if (!write(file, p, CKPT_INFO_PAGE, &s)) return false;
    // 6 and 7: the collation information pages.
    collation_page(p, ps, 6, c.collation, c.charset_table);
    if (!write(file, p, 6, &s)) return false;
    collation_page(p, ps, 7, c.collation2, c.default_table);
    if (!write(file, p, 7, &s)) return false;
    // 8: the undo-page list; 9 and 10: empty raw page streams.
    fresh(8, PAGE_USAGE_PAGE_LIST, 0x08);
    if (!write(file, p, 8, &s)) return false;
    for (uint32_t index = 9; index <= 10; ++index) {
        fresh(index, PAGE_USAGE_RAW_STREAM, 0x08);
        put16(p, 18, 24);
        if (!write(file, p, index, &s)) return false;
    }
    return true;
}

bool CopyDecrypted(OSFile *source, const char *key, OSFile *destination) {
    PageBuffer probe(2048);
    PageBuffer *buf = nullptr;
    HeaderSettings ss, ds;
    hdr_clear_settings(&ss);
    hdr_clear_settings(&ds);
    Encrypters owned;
    bool ok = open_source(source, key, COPY_ENTRY_DECRYPT_FAILED, &ss, buf, probe);
    // Taken over even after a failed open, so that a cipher made by then is still freed.
    owned.a = ss.encrypter;
    if (ok) {
        const auto *h = reinterpret_cast<const DbFileHeader *>(probe.bytes);
        // Only a wholly encrypted source is accepted, not one with table encryption; the simple
        // cipher is refused as well. Both tests use the header as read from disk, before anything
        // goes to the destination.
        if (!(h->stamp & 1) || h->encryption_kind != HDR_ENCRYPT_DATABASE) {
            err_raise_with_message(COPY_ENTRY_DECRYPT_FAILED, last_component(source), COPY_MSG_NOT_ENCRYPTED,
                                   last_component(source));
            ok = false;
        } else if (h->encryption_algorithm == ENCRYPTION_SIMPLE) {
            err_raise_with_message(COPY_ENTRY_DECRYPT_FAILED, last_component(source), COPY_MSG_SIMPLE,
                                   last_component(source));
            ok = false;
        }
    }
    // buf is still null after an early failure, so ok has to be tested first.
    ok = ok && !osf_failed(hdr_read_page(source, buf->bytes, 0, &ss, false, false));
    if (ok) {
        ds = ss;
        ds.encrypter = nullptr;
        ds.stamp &= ~1u;
        ds.encryption_algorithm = 0;
        ds.encryption_kind = HDR_ENCRYPT_NONE;
        auto *h = reinterpret_cast<DbFileHeader *>(buf->bytes);
        // The key check, the algorithm, the kind and the low stamp bit all go, in step with ds, or
        // the header would still describe an encrypted file.
        memset(h->key_check, 0, sizeof h->key_check);
        h->encryption_algorithm = 0;
        h->encryption_kind = HDR_ENCRYPT_NONE;
        h->stamp &= ~1u;
        // Page 0 goes first, as copy_pages reuses the buffer that holds it.
        ok = write(destination, buf->bytes, 0, &ds) && copy_pages(source, destination, buf->bytes, &ss, &ds);
    }
    delete buf;
    return ok;
}

bool CopyEncrypted(OSFile *source, const char *new_key, const char *algorithm, const char *old_key,
                   OSFile *destination) {
    PageBuffer probe(2048);
    PageBuffer *buf = nullptr;
    HeaderSettings ss, ds;
    hdr_clear_settings(&ss);
    hdr_clear_settings(&ds);
    Encrypters owned;
    bool ok = open_source(source, old_key, COPY_ENTRY_ENCRYPT_FAILED, &ss, buf, probe);
    owned.a = ss.encrypter;
    ok = ok && !osf_failed(hdr_read_page(source, buf->bytes, 0, &ss, false, false));
    if (ok) {
        auto *h = reinterpret_cast<DbFileHeader *>(buf->bytes);
        ds = ss;
        // A plain source becomes wholly encrypted, a stamp of 1000 turning into 1001. One with
        // table encryption keeps its kind and stamp, and only the cipher changes.
        if (ds.encryption_kind == HDR_ENCRYPT_NONE) ds.encryption_kind = HDR_ENCRYPT_DATABASE;
        if (ds.encryption_kind == HDR_ENCRYPT_DATABASE) ds.stamp |= 1;
        if (!new_key || !*new_key) {
            err_raise(CREATE_ENTRY_KEY);
            ok = false;
        }
        if (ok) {
            CryptoError err;
            crypto_error_init(&err);
            // Made from the stamp the new header will carry, hence after the change of its low
            // bit.
            owned.b = encrypter_create_by_name(algorithm, new_key, uint32_t(strlen(new_key)), &err, ds.stamp);
            if (!owned.b) {
                raise_cipher_failure(err);
                ok = false;
            }
            crypto_error_free_messages(&err);
        }
        if (ok) {
            ds.encrypter = owned.b;
            ds.encryption_algorithm = uint8_t(algorithm_of(owned.b));
            h->encryption_algorithm = ds.encryption_algorithm;
            h->encryption_kind = ds.encryption_kind;
            ok = provider_byte(&h->crypto_provider, COPY_ERR_PROVIDER_ID, COPY_ERR_PROVIDER_VERSION);
        }
        if (ok) {
            h->stamp = ds.stamp;
            if (owned.b->IsSimple() != 1) encrypter_make_verification(owned.b, h->key_check);
            ok = write(destination, buf->bytes, 0, &ds) && copy_pages(source, destination, buf->bytes, &ss, &ds);
        }
    }
    delete buf;
    return ok;
}

// s must come from a header already opened, with its cipher if the file has one. A false answer
// may leave first filled and second only in part.
bool ReadCollationInfo(OSFile *main_file, const HeaderSettings *s, DatabaseCollationRecord *first,
                       DatabaseCollationRecord *second) {
    PageBuffer page(s->page_size);
    if (!page.bytes) return false;
    memset(first, 0, sizeof *first);
    memset(second, 0, sizeof *second);
    // A read that fails or comes back short is an error (raised 476 by the
    // read), never a half-filled page parsed as data.
    if (osf_failed(hdr_read_page(main_file, page.bytes, 0, s, false, false))) return false;
    const auto *h = reinterpret_cast<const DbFileHeader *>(page.bytes);
    // The names are taken out before page 6 is read into the same buffer.
    copy_text(first->name, sizeof first->name, reinterpret_cast<const uint8_t *>(h->collation), 48);
    copy_text(first->charset, sizeof first->charset, reinterpret_cast<const uint8_t *>(h->charset), 48);
    copy_text(second->name, sizeof second->name, reinterpret_cast<const uint8_t *>(h->collation2), 48);
    copy_text(second->charset, sizeof second->charset, reinterpret_cast<const uint8_t *>(h->charset2), 48);
    const bool tailored = (s->capabilities[1] & HDR_CAP1_TAILORED) != 0;
    if (osf_failed(hdr_read_page(main_file, page.bytes, 6, s, false, false))) return false;
    parse_collation_page(page.bytes, tailored, first);
    if (osf_failed(hdr_read_page(main_file, page.bytes, 7, s, false, false))) return false;
    parse_collation_page(page.bytes, tailored, second);
    return true;
}
