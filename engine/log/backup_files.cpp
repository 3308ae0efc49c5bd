// Byte layouts of the backup records. Each field is written and read at its
// offset; nothing is copied as a C++ struct, so the layout holds whatever
// the compiler's padding. Decoders check every text for its terminator and
// every number against what a database can have before anything is kept.
#include "engine/log/backup_files.h"

#include <string.h>

namespace {

// Turns the archive's header, plan, file and store records into fixed-size byte blocks and back,
// and builds the texts and target names that go with them. Encoders zero the whole block and then
// place each field through put_text, put32 or put64, so gaps between fields are zero on the
// medium. Decoders read the same offsets through get_text, get32 and get64 into a local record and
// assign it to the caller's only at the end, so a refused block leaves the caller's record
// unchanged. The functions share no changing state and can be called in any order.
constexpr char kMarker1[] = "Kelmar Begin/End-of-Store Record .......";
constexpr char kMarker2[] = "OVX archive store record marker ........";
// 41 counts the literal's terminator, which is not written; a marker of another length would break
// the 40-byte copies and compares below.
static_assert(sizeof(kMarker1) == 41 && sizeof(kMarker2) == 41, "store record markers are 40 bytes");

void put32(uint8_t *p, uint32_t v) {
    // Shifting makes the byte order independent of the machine: 0x00010203 is stored as 03 02 01
    // 00.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
// A NUL-terminated text padded to width (the source already fits).
void put_text(uint8_t *p, size_t width, const char *s) {
    memset(p, 0, width);
    // At most width - 1 bytes are copied, so the last byte stays zero and get_text finds a
    // terminator.
    size_t n = strnlen(s, width - 1);
    memcpy(p, s, n);
}
// False when the field holds no terminator.
bool get_text(const uint8_t *p, size_t width, char *out) {
    const void *nul = memchr(p, 0, width);
    if (!nul) return false;
    size_t n = size_t(static_cast<const uint8_t *>(nul) - p);
    memcpy(out, p, n);
    // Whatever followed the terminator in the input is dropped, so equal texts decode to equal
    // bytes.
    memset(out + n, 0, width - n);
    return true;
}
bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace

const char *backup_kind_text(uint8_t kind) {
    static const char *const texts[] = {"Full", "Incr", "InSF", "DBFO", "LGFO"};
    // The bound test keeps an unknown kind from indexing past the five texts.
    return kind <= BACKUP_KIND_LOG_ONLY ? texts[kind] : "DBFO";
}

uint8_t backup_kind_from_text(const char *text) {
    if (strcmp(text, "Full") == 0) return BACKUP_KIND_FULL;
    if (strcmp(text, "Incr") == 0) return BACKUP_KIND_INCREMENTAL;
    if (strcmp(text, "InSF") == 0) return BACKUP_KIND_SINCE_FULL;
    if (strcmp(text, "LGFO") == 0) return BACKUP_KIND_LOG_ONLY;
    // "DBFO" itself also ends here, so the kinds 0 to 4 survive a round trip through
    // backup_kind_text.
    return BACKUP_KIND_DBFILES;
}

const char *backup_media_text(uint8_t mode) {
    if (mode == BACKUP_MODE_IMAGE) return "Imag";
    if (mode == BACKUP_MODE_ARCHIVE) return "Arch";
    return "Othr";
}

void backup_set_text(char *field, size_t width, const char *s) {
    memset(field, 0, width);
    // A null s leaves the field empty, since the memset has already cleared it.
    if (s) memcpy(field, s, strnlen(s, width - 1));
}

void backup_header_init(BackupHeader *h, const char *db_name, bool kj, uint8_t kind, uint8_t mode) {
    *h = BackupHeader();
    BACKUP_SET(h->db_name, db_name);
    BACKUP_SET(h->tag, kj ? "KJST" : "OVXn");
    BACKUP_SET(h->version, "5");
    BACKUP_SET(h->kind, backup_kind_text(kind));
    BACKUP_SET(h->media, backup_media_text(mode));
}

void backup_header_encode(const BackupHeader &h, uint8_t out[BACKUP_HEADER_BYTES]) {
    memset(out, 0, BACKUP_HEADER_BYTES);
    put_text(out + 0, 32, h.db_name);
    put_text(out + 32, 8, h.tag);
    for (int i = 0; i < 6; ++i) put32(out + 40 + 4 * i, h.words[i]);
    put_text(out + 64, 32, h.timestamp);
    put_text(out + 96, 32, h.user);
    put32(out + 128, 1);
    put_text(out + 132, 8, h.kind);
    put_text(out + 140, 5, "Othr");
    put_text(out + 145, 3, h.version);
    put_text(out + 148, 8, h.media);
    put_text(out + 156, 1024, h.target);
}

bool backup_header_decode(const uint8_t in[BACKUP_HEADER_BYTES], BackupHeader *h) {
    BackupHeader r;
    // Receives the field at offset 140 only so that its terminator is checked; the text is then
    // discarded.
    char other[5];
    if (!get_text(in + 0, 32, r.db_name) || !get_text(in + 32, 8, r.tag) || !get_text(in + 64, 32, r.timestamp) ||
        !get_text(in + 96, 32, r.user) || !get_text(in + 132, 8, r.kind) || !get_text(in + 140, 5, other) ||
        !get_text(in + 145, 3, r.version) || !get_text(in + 148, 8, r.media) || !get_text(in + 156, 1024, r.target))
        return false;
    for (int i = 0; i < 6; ++i) r.words[i] = get32(in + 40 + 4 * i);
    // Refuses a version that is not decimal, and also "0", because both give 0.
    if (backup_header_version(r) == 0) return false;
    *h = r;
    return true;
}

uint32_t backup_header_version(const BackupHeader &h) {
    // An empty field must be told apart before the loop, which would otherwise return 0 and have
    // the header refused.
    if (!h.version[0]) return 1;
    uint32_t v = 0;
    for (const char *c = h.version; *c; ++c) {
        if (*c < '0' || *c > '9') return 0;
        // The three-byte field holds at most two digits, so the value cannot pass 99 and v cannot
        // overflow.
        v = v * 10 + uint32_t(*c - '0');
    }
    return v;
}

bool backup_header_is_kj(const BackupHeader &h) { return strcmp(h.tag, "KJST") == 0; }

void backup_plan_encode(const BackupPlan &p, uint8_t out[BACKUP_PLAN_BYTES]) {
    memset(out, 0, BACKUP_PLAN_BYTES);
    put_text(out, 32, p.db_name);
    put64(out + 64, p.page_size);
    put64(out + 72, p.total_pages);
    put32(out + 80, p.file_count);
}

bool backup_plan_decode(const uint8_t in[BACKUP_PLAN_BYTES], BackupPlan *p) {
    BackupPlan r;
    if (!get_text(in, 32, r.db_name)) return false;
    r.page_size = get64(in + 64);
    r.total_pages = get64(in + 72);
    r.file_count = get32(in + 80);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096 and is refused.
    if (r.page_size < 512 || r.page_size > 65536 || (r.page_size & (r.page_size - 1))) return false;
    if (r.file_count == 0 || r.file_count > BACKUP_MAX_FILES) return false;
    *p = r;
    return true;
}

void backup_file_encode(const BackupFileEntry &f, uint8_t out[BACKUP_FILE_BYTES]) {
    memset(out, 0, BACKUP_FILE_BYTES);
    put_text(out, 128, f.dbspace);
    put_text(out + 128, 1024, f.file_name);
    put64(out + 1168, f.pages);
    put32(out + 1176, f.index);
    put32(out + 1180, f.role);
    // The decoder refuses a role 1 entry whose subkind is not 0, so a stray value is not written
    // for other roles.
    put32(out + 1184, f.role == 2 ? f.subkind : 0);
}

bool backup_file_decode(const uint8_t *in, uint32_t bytes, BackupFileEntry *f) {
    // The length must be one of the two exact sizes. The shorter, 1188, ends right after subkind
    // at 1184, so the reads below stay inside either form.
    if (bytes != BACKUP_FILE_BYTES && bytes != BACKUP_FILE_BYTES_V1) return false;
    BackupFileEntry r;
    if (!get_text(in, 128, r.dbspace) || !get_text(in + 128, 1024, r.file_name)) return false;
    r.pages = get64(in + 1168);
    r.index = get32(in + 1176);
    r.role = get32(in + 1180);
    r.subkind = get32(in + 1184);
    if (r.role == 1) {
        // The log's index 13 is the highest a copied file may have; callers can use the index for
        // a 14-entry table.
        if (r.index > BACKUP_LOG_INDEX || r.subkind != 0 || !r.file_name[0]) return false;
        // A copied file's pages must be addressable within 32-bit page numbers.
        if (r.pages > 0xFFFFFFFFu) return false;
    } else if (r.role == 2) {
        if (r.subkind < 1 || r.subkind > 3) return false;
    } else {
        return false;
    }
    *f = r;
    return true;
}

void backup_store_encode(const BackupStoreRecord &s, uint8_t out[BACKUP_STORE_BYTES]) {
    memset(out, 0, BACKUP_STORE_BYTES);
    memcpy(out, kMarker1, 40);
    put_text(out + 40, 32, s.db_name);
    // Bytes 73 and 75 to 87 are left zero by the memset, and backup_store_decode insists on that.
    out[72] = s.end;
    out[74] = s.kind;
    memcpy(out + 88, kMarker2, 40);
}

bool backup_is_store_record(const uint8_t *block, uint32_t bytes) {
    // The length is tested first, so a short block is never read past its end. The second marker
    // fills bytes 88 to 127, the last of the 128.
    return bytes >= BACKUP_STORE_BYTES && memcmp(block, kMarker1, 40) == 0 && memcmp(block + 88, kMarker2, 40) == 0;
}

bool backup_store_decode(const uint8_t *block, uint32_t bytes, BackupStoreRecord *s) {
    if (!backup_is_store_record(block, bytes)) return false;
    BackupStoreRecord r;
    if (!get_text(block + 40, 32, r.db_name)) return false;
    r.end = block[72];
    r.kind = block[74];
    // The markers alone could also occur in page data, so the flag, the kind and the zero gaps
    // must fit as well.
    if (r.end > 1 || block[73] || !all_zero(block + 75, 13) || r.kind > BACKUP_KIND_LOG_ONLY) return false;
    *s = r;
    return true;
}

const char *backup_base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    // A path without a slash is its own base name, and one ending in a slash gives an empty text.
    // The result points into path and lives only as long as it does.
    return slash ? slash + 1 : path;
}

std::string backup_image_target(const char *directory, const char *source_path) {
    std::string t = directory;
    // The empty test comes first because back() on an empty string is undefined. "/bak" and
    // "/bak/" both turn "/data/a.db" into "/bak/a.db".
    if (t.empty() || t.back() != '/') t += '/';
    t += backup_base_name(source_path);
    return t;
}
