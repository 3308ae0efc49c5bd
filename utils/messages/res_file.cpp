// Reading message resource files: the directory (types, resources and
// languages with the offset and length of each resource's data) is read
// once per open file; a string fetch is one seek and a few reads of at
// most 128 bytes into a stack buffer. What must stay true: no read goes
// past what the file holds, a name never exceeds 65535 bytes, every node
// comes from and goes back to the hooks' allocator, and a fetch returns
// exactly the wanted string of its 16-string block.
#include "utils/messages/res_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Loads the directory of a message resource file into a tree of linked lists and fetches single
// strings through it. res_open stores the descriptor in the holder; res_dir_read looks at the
// first 8 bytes to choose read_tres or read_rc, and both build the same type, resource and
// language nodes. res_load_string loads the directory on first use, finds the string's block with
// res_find and scans it from the stored offset. Reads move the descriptor's single file position,
// so two threads must not use one holder at the same time. res_close frees the tree and closes the
// descriptor.
int hook_open(const char *path, int flags, int mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int hook_close(int fd) {
    int r;
    do {
        r = ::close(fd);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t hook_write(int fd, const void *bytes, size_t count) {
    ssize_t r;
    do {
        r = ::write(fd, bytes, count);
    } while (r < 0 && errno == EINTR);
    return r;
}

// May return fewer bytes than asked for, and 0 at the end of the file; callers that need a full
// record go through read_exact.
ssize_t hook_read(int fd, void *buffer, size_t count) {
    ssize_t r;
    do {
        r = ::read(fd, buffer, count);
    } while (r < 0 && errno == EINTR);
    return r;
}

off_t hook_seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
off_t hook_tell(int fd) { return ::lseek(fd, 0, SEEK_CUR); }
void *hook_allocate(size_t size) { return std::malloc(size); }
void hook_free(void *block) { std::free(block); }

// Reads exactly count bytes (short reads of the descriptor are joined).
bool read_exact(int fd, void *buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t r = res_hooks.read(fd, static_cast<char *>(buffer) + got, count - got);
        // End of file and a read error are treated alike: the record is incomplete, and the bytes
        // already stored are not to be used.
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// Built byte by byte, so the result does not depend on the host's byte order or on alignment: 0x34
// 0x12 gives 0x1234.
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) {
    // Each byte is widened to 32 bits unsigned before the shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// "TARROWRC" with bit 7 set on each byte, as two little-endian words.
constexpr uint8_t kMagic[8] = {'T' | 0x80, 'A' | 0x80, 'R' | 0x80, 'R' | 0x80,
                               'O' | 0x80, 'W' | 0x80, 'R' | 0x80, 'C' | 0x80};
// Put together with the same le32 that decodes the file's bytes, so the comparison holds on any
// host.
const uint32_t kMagic1 = le32(kMagic);
const uint32_t kMagic2 = le32(kMagic + 4);

// The largest length a 16-bit count can hold; it is also the size of the name buffers, so a name
// with such a count fits.
constexpr size_t kNameMax = 65535;

// A name buffer from the hooks' allocator, held for one directory read.
struct name_buffer {
    // May be null when the allocation fails; users test p before reading names.
    char *p = static_cast<char *>(res_hooks.allocate(kNameMax));
    ~name_buffer() {
        if (p) res_hooks.free(p);
    }
    name_buffer() = default;
    name_buffer(const name_buffer &) = delete;
    name_buffer &operator=(const name_buffer &) = delete;
};

// A node with room for name characters after it.
template <class Node>
Node *new_node(const res_id &id) {
    // Node and name characters share one block, so freeing the node frees its name too. The
    // characters are copied because id.chars usually points into a buffer that the next entry
    // overwrites.
    size_t extra = id.is_name ? id.length : 0;
    void *block = res_hooks.allocate(sizeof(Node) + extra);
    if (!block) return nullptr;
    Node *node = new (block) Node{};
    node->id = id;
    if (id.is_name) {
        char *chars = reinterpret_cast<char *>(node + 1);
        if (id.length) std::memcpy(chars, id.chars, id.length);
        node->id.chars = chars;
    }
    return node;
}

// Appends a node to a list kept by its first and last nodes.
template <class Node>
void append(Node **first, Node **last, Node *node) {
    // Keeps file order, which matters because res_find returns the first match.
    if (*last)
        (*last)->next = node;
    else
        *first = node;
    *last = node;
}

res_type_node *add_type(res_dir *dir, const res_id &id) {
    res_type_node *t = new_node<res_type_node>(id);
    if (t) append(&dir->first_type, &dir->last_type, t);
    return t;
}

res_node *add_res(res_type_node *type, const res_id &id) {
    res_node *r = new_node<res_node>(id);
    if (r) append(&type->first_res, &type->last_res, r);
    return r;
}

res_lang_node *add_lang(res_node *res, uint16_t language, uint8_t sublanguage, uint16_t flags, uint32_t offset,
                        uint32_t length, int tag) {
    auto *l = static_cast<res_lang_node *>(res_hooks.allocate(sizeof(res_lang_node)));
    if (!l) return nullptr;
    *l = res_lang_node{nullptr, language, sublanguage, flags, offset, length, tag};
    append(&res->first_lang, &res->last_lang, l);
    return l;
}

// Reads the identifier of a Tres entry: `fixed` is the entry's fixed part,
// at the given offsets; the remaining name characters follow in the file.
bool read_tres_id(int fd, bool is_name, uint16_t number, uint16_t count, uint8_t first, char *name_buf, res_id *out) {
    // A numeric identifier lies wholly in the fixed part, so nothing more is read. For a name, the
    // first character is in the fixed part and count - 1 more follow: a name of 5 characters reads
    // 4 bytes. A count of 0 gives an empty name and reads nothing.
    if (!is_name) {
        *out = res_id_number(number);
        return true;
    }
    if (count > 0) {
        name_buf[0] = char(first);
        if (count > 1 && !read_exact(fd, name_buf + 1, size_t(count) - 1)) return false;
    }
    *out = res_id_name(name_buf, count);
    return true;
}

// Reads a Tres directory entry that opens a list (a type with its
// resources, or a resource with its languages): the list's length and the
// entry's identifier. The fixed part is 6 bytes, 8 in version 3.
bool read_tres_list_entry(int fd, uint16_t version, char *name_buf, uint16_t *length, res_id *id) {
    uint8_t e[8];
    if (!read_exact(fd, e, version == 3 ? 8 : 6)) return false;
    *length = le16(e);
    // Version 3 has a 16-bit name count and the first character at byte 6; the older layouts have
    // an 8-bit count at byte 4 and the character at byte 5. For a numeric identifier the number is
    // at byte 4 in both.
    uint16_t count = version == 3 ? le16(e + 4) : e[4];
    uint8_t first = version == 3 ? e[6] : e[5];
    return read_tres_id(fd, e[2] != 0, le16(e + 4), count, first, name_buf, id);
}

// Returns 0 when the whole directory was read, else 1. After a failure the nodes added so far stay
// in the directory, while its counts may already show the header's totals.
int read_tres(int fd, res_dir *dir, int file_tag) {
    uint8_t header[20];
    if (!read_exact(fd, header, sizeof header)) return 1;
    if (res_hooks.seek(fd, 0, SEEK_SET) < 0) return 1;
    if (le32(header) != kMagic1 || le32(header + 4) != kMagic2) return 1;
    uint32_t dir_offset = le32(header + 8);
    uint16_t num_resources = le16(header + 12);
    uint16_t num_types = le16(header + 14);
    uint16_t version = le16(header + 16);
    // Refused before anything is stored in the directory, as the layout of the entries depends on
    // the version.
    if (version > 3) return 1;
    uint16_t target_os = 1;
    // Version 0 has no extended header after the first 20 bytes, so the target stays 1.
    if (version != 0) {
        uint8_t ext[10];
        if (res_hooks.seek(fd, 20, SEEK_SET) < 0 || !read_exact(fd, ext, sizeof ext)) return 1;
        target_os = le16(ext);
    }
    dir->num_resources = num_resources;
    dir->num_types = num_types;
    dir->target_os = target_os;
    if (res_hooks.seek(fd, off_t(dir_offset), SEEK_SET) < 0) return 1;

    name_buffer names;
    if (!names.p) return 1;
    // One buffer serves types and resources alike, because add_type and add_res copy the name into
    // the node before the next identifier is read.
    char *name_buf = names.p;
    for (unsigned t = 0; t < num_types; ++t) {
        uint16_t n_res;
        res_id tid;
        if (!read_tres_list_entry(fd, version, name_buf, &n_res, &tid)) return 1;
        res_type_node *type = add_type(dir, tid);
        if (!type) return 1;
        type->num_resources = n_res;
        for (unsigned r = 0; r < n_res; ++r) {
            // Versions 0 and 1 have no language lists: one 16-byte record holds flags, offset,
            // length and identifier. It is filed under language 0/0, the key res_load_string looks
            // for.
            if (version <= 1) {
                uint8_t re[16];
                if (!read_exact(fd, re, sizeof re)) return 1;
                res_id rid;
                // Bytes 14 and 15 are either the number or the name's count and first character;
                // the byte at 12 tells which.
                if (!read_tres_id(fd, re[12] != 0, le16(re + 14), re[14], re[15], name_buf, &rid)) return 1;
                res_node *res = add_res(type, rid);
                if (!res) return 1;
                res->num_languages = 1;
                if (!add_lang(res, 0, 0, le16(re), le32(re + 4), le32(re + 8), file_tag)) return 1;
                continue;
            }
            uint16_t n_lang;
            res_id rid;
            if (!read_tres_list_entry(fd, version, name_buf, &n_lang, &rid)) return 1;
            res_node *res = add_res(type, rid);
            if (!res) return 1;
            res->num_languages = n_lang;
            for (unsigned l = 0; l < n_lang; ++l) {
                uint8_t le[16];
                if (!read_exact(fd, le, sizeof le)) return 1;
                if (!add_lang(res, le16(le), le[2], le16(le + 4), le32(le + 8), le32(le + 12), file_tag)) return 1;
            }
        }
    }
    return 0;
}

// Identifier of a resource-compiler entry. Returns false when the file ends
// (or a name grows past 65535 bytes) before the identifier is complete.
bool read_rc_id(int fd, bool wide, char *name_buf, res_id *out) {
    if (!wide) {
        uint8_t b;
        if (!read_exact(fd, &b, 1)) return false;
        // A leading 0xFF marks a number in the next two bytes; other values are already the first
        // character of a zero-terminated name, or its end if zero.
        if (b == 0xFF) {
            uint8_t n[2];
            if (!read_exact(fd, n, 2)) return false;
            *out = res_id_number(le16(n));
            return true;
        }
        size_t len = 0;
        while (b != 0) {
            // A name of exactly 65535 bytes passes if its terminator comes next; one more
            // character would overrun the buffer and the 16-bit length.
            if (len == kNameMax) return false;
            name_buf[len++] = char(b);
            if (!read_exact(fd, &b, 1)) return false;
        }
        *out = res_id_name(name_buf, uint16_t(len));
        return true;
    }
    uint8_t c[2];
    if (!read_exact(fd, c, 2)) return false;
    // The wide form of the same rule: 0xFFFF announces a number, 0 ends a name.
    if (le16(c) == 0xFFFF) {
        if (!read_exact(fd, c, 2)) return false;
        *out = res_id_number(le16(c));
        return true;
    }
    size_t len = 0;
    while (le16(c) != 0) {
        if (len == kNameMax) return false;
        name_buf[len++] = char(c[0]);  // only the low byte is kept
        if (!read_exact(fd, c, 2)) return false;
    }
    *out = res_id_name(name_buf, uint16_t(len));
    return true;
}

// Moves the file position up to the next multiple of 4: from 10 it skips 2 bytes, from 12 none.
bool align4(int fd) {
    off_t pos = res_hooks.tell(fd);
    if (pos < 0) return false;
    off_t pad = (4 - (pos & 3)) & 3;
    return pad == 0 || res_hooks.seek(fd, pos + pad, SEEK_SET) >= 0;
}

// The names in type and name point into the caller's buffers and hold only until the next header
// is read.
struct rc_entry {
    res_id type;
    res_id name;
    uint16_t memory_flags;
    uint32_t size;
};

// One entry header; false when no further complete header can be read.
bool read_rc_header(int fd, bool wide, char *type_buf, char *name_buf, rc_entry *e) {
    // The narrow form has no padding: both identifiers, then 2 bytes of flags and 4 bytes of data
    // size.
    if (!wide) {
        if (!read_rc_id(fd, false, type_buf, &e->type) || !read_rc_id(fd, false, name_buf, &e->name)) return false;
        uint8_t tail[6];
        if (!read_exact(fd, tail, sizeof tail)) return false;
        e->memory_flags = le16(tail);
        e->size = le32(tail + 2);
        return true;
    }
    // In the wide form the data size comes before the identifiers. Padding can follow the previous
    // entry's data and the identifiers, hence the two alignments.
    if (!align4(fd)) return false;
    uint8_t sizes[8];
    if (!read_exact(fd, sizes, sizeof sizes)) return false;
    e->size = le32(sizes);
    if (!read_rc_id(fd, true, type_buf, &e->type) || !read_rc_id(fd, true, name_buf, &e->name)) return false;
    if (!align4(fd)) return false;
    uint8_t tail[16];
    if (!read_exact(fd, tail, sizeof tail)) return false;
    e->memory_flags = le16(tail + 4);
    return true;
}

// Walks the entries one after another, since these files have no directory of their own, and
// counts types, resources and languages as it adds them. A header that cannot be read in full ends
// the walk with 0; failed seeks and allocations return 1.
int read_rc(int fd, res_dir *dir, bool wide, int *duplicate_flag_out, int file_tag) {
    // Two buffers, because the type and the name of an entry are both needed until res_find and
    // the add functions are done.
    name_buffer types, names;
    if (!types.p || !names.p) return 1;
    char *type_buf = types.p;
    char *name_buf = names.p;
    dir->target_os = wide ? 2 : 1;
    rc_entry e;
    if (wide) {
        // The empty leading entry these files begin with.
        if (!read_rc_header(fd, true, type_buf, name_buf, &e)) return 0;
        if (res_hooks.seek(fd, off_t(e.size), SEEK_CUR) < 0) return 1;
    }
    for (;;) {
        if (!read_rc_header(fd, wide, type_buf, name_buf, &e)) return 0;
        // The position right after the header is where the data begins; it is kept both for the
        // language node and for the jump to the next entry.
        off_t data_at = res_hooks.tell(fd);
        if (data_at < 0) return 1;
        if (e.type.is_name || e.type.number != RES_TYPE_SKIPPED) {
            // Entries are all filed under language 0/0, so a second one with the same type and
            // name is a duplicate: the first is kept and the flag is set.
            res_lang_key lang0{0, 0};
            res_found f = res_find(dir, e.type, e.name, &lang0);
            if (f.lang) {
                if (duplicate_flag_out) *duplicate_flag_out = 1;
            } else {
                // res_find also reports how far it got, so just the missing levels are added. A
                // new resource of a known type gets a resource node and a language node.
                if (!f.type) {
                    f.type = add_type(dir, e.type);
                    if (!f.type) return 1;
                    dir->num_types++;
                }
                if (!f.res) {
                    f.res = add_res(f.type, e.name);
                    if (!f.res) return 1;
                    f.type->num_resources++;
                    dir->num_resources++;
                }
                if (!add_lang(f.res, 0, 0, e.memory_flags, uint32_t(data_at), e.size, file_tag)) return 1;
                f.res->num_languages++;
            }
        }
        // Counted from the start of the data: data at 100 with size 5 leads to 105, and in a wide
        // file the next header's alignment moves on to 108.
        if (res_hooks.seek(fd, data_at + off_t(e.size), SEEK_SET) < 0) return 1;
    }
}

}  // namespace

// Filled by position, so the order must match the fields of res_io_hooks. Nodes are allocated and
// freed through this one table.
const res_io_hooks res_hooks = {hook_open, hook_close, hook_write,    hook_read,
                                hook_seek, hook_tell,  hook_allocate, hook_free};

res_id res_id_number(uint16_t n) {
    res_id id;
    id.number = n;
    return id;
}

res_id res_id_name(const char *chars, uint16_t length) {
    res_id id;
    id.is_name = true;
    id.length = length;
    id.chars = chars;
    return id;
}

// Numbers and names never match each other. Names compare without regard to case, byte by byte, so
// they may contain zero bytes and need no terminator.
bool res_id_equal(const res_id &a, const res_id &b) {
    if (a.is_name != b.is_name) return false;
    if (!a.is_name) return a.number == b.number;
    if (a.length != b.length) return false;
    for (unsigned i = 0; i < a.length; ++i)
        if (std::toupper(static_cast<unsigned char>(a.chars[i])) !=
            std::toupper(static_cast<unsigned char>(b.chars[i])))
            return false;
    return true;
}

int res_open(res_holder *holder) {
    if (!holder || !holder->path) return -1;
    // Opened without blocking, and kept only when it is a regular file: a
    // FIFO would wait for a writer and a device (such as /dev/zero) never
    // ends, so either is refused at once.
    int fd = res_hooks.open(holder->path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return -1;
    struct stat st;
    // The check is made on the open descriptor, so it concerns the very file that will be read,
    // even if the path changes meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which could change errno itself.
        errno = EINVAL;
        return -1;
    }
    int r;
    do {
        // Keeps the descriptor from being inherited by programs the process starts; a failure here
        // does not fail the open.
        r = ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    holder->fd = fd;
    return fd;
}

res_dir *res_dir_new() {
    auto *dir = static_cast<res_dir *>(res_hooks.allocate(sizeof(res_dir)));
    if (!dir) return nullptr;
    *dir = res_dir{0, 0, 1, nullptr, nullptr};
    return dir;
}

// Returns null only when the directory cannot be allocated. If reading fails the directory is
// still returned, with what was read so far, and the status is 1; the caller frees it.
res_dir *res_dir_load(res_holder *holder, int *status) {
    res_dir *dir = res_dir_new();
    if (!dir) {
        if (status) *status = -1;
        return nullptr;
    }
    int r = res_dir_read(holder->fd, dir, nullptr, 0);
    if (status) *status = r;
    return dir;
}

int res_dir_read(int fd, res_dir *dir, int *duplicate_flag_out, int file_tag) {
    if (duplicate_flag_out) *duplicate_flag_out = 0;
    // Old nodes go first, so that loading again does not mix two files or leak the earlier tree.
    if (dir->first_type) res_dir_empty(dir);
    if (fd < 0 || res_hooks.seek(fd, 0, SEEK_SET) < 0) return 1;
    uint8_t words[8];
    if (!read_exact(fd, words, sizeof words)) return 1;
    if (res_hooks.seek(fd, 0, SEEK_SET) < 0) return 1;
    uint32_t w1 = le32(words), w2 = le32(words + 4);
    if (w1 == kMagic1 && w2 == kMagic2) return read_tres(fd, dir, file_tag);
    // A first word of zero marks the wide form: its empty leading entry starts with a data size of
    // 0.
    return read_rc(fd, dir, w1 == 0, duplicate_flag_out, file_tag);
}

// Descends type, resource, language and stops at the first level without a match, leaving the
// deeper pointers null. A null language accepts the resource's first one.
res_found res_find(const res_dir *dir, const res_id &type, const res_id &name, const res_lang_key *language) {
    res_found f{nullptr, nullptr, nullptr};
    if (!dir) return f;
    for (res_type_node *t = dir->first_type; t; t = t->next)
        if (res_id_equal(t->id, type)) {
            f.type = t;
            break;
        }
    if (!f.type) return f;
    for (res_node *r = f.type->first_res; r; r = r->next)
        if (res_id_equal(r->id, name)) {
            f.res = r;
            break;
        }
    if (!f.res) return f;
    for (res_lang_node *l = f.res->first_lang; l; l = l->next)
        if (!language || (l->language == language->language && l->sublanguage == language->sublanguage)) {
            f.lang = l;
            break;
        }
    return f;
}

// Returns 0 with the string, cut to size - 1 bytes and terminated, or -1. The directory stays in
// *dir_slot for later fetches.
int res_load_string(res_dir **dir_slot, res_holder *holder, uint32_t id, char *buffer, size_t size) {
    if (!dir_slot || !holder || !buffer || size == 0) return -1;
    buffer[0] = '\0';
    if (!*dir_slot) {
        int status = 0;
        *dir_slot = res_dir_load(holder, &status);
        if (!*dir_slot) return -1;
    }
    // Blocks are numbered from 1 and hold 16 strings each: id 5050 is in block 316 (5050 / 16 =
    // 315) at slot 10.
    uint32_t block = id / 16 + 1;
    if (block > 0xFFFF) return -1;  // no block number can name it
    res_lang_key lang0{0, 0};
    res_found f = res_find(*dir_slot, res_id_number(RES_TYPE_STRING_TABLE), res_id_number(uint16_t(block)), &lang0);
    if (!f.lang) return -1;
    if (res_hooks.seek(holder->fd, off_t(f.lang->offset), SEEK_SET) < 0) return -1;

    int slot = int(id % 16);
    uint32_t remaining = f.lang->length;
    size_t copied = 0;
    // Bytes still to come of the current string. This and slot outlive a chunk, so a string may
    // cross the 128-byte border and short reads do no harm.
    unsigned left = 0;
    uint8_t chunk[128];
    while (remaining > 0) {
        size_t want = remaining < sizeof chunk ? remaining : sizeof chunk;
        ssize_t got = res_hooks.read(holder->fd, chunk, want);
        if (got <= 0) return -1;
        remaining -= uint32_t(got);
        for (ssize_t i = 0; i < got; ++i) {
            uint8_t b = chunk[i];
            // With nothing left, this byte is the next string's count. Each count lowers slot, so
            // for slot 10 the eleventh count makes it -1 and copying begins.
            if (left == 0) {
                left = b;
                --slot;
            } else {
                // Bytes beyond the buffer are passed over but still counted, so a long string is
                // cut and the scan ends at its true end.
                if (slot < 0 && copied < size - 1) buffer[copied++] = char(b);
                --left;
            }
            // The wanted string is complete as soon as its last byte (or its
            // zero count) has passed; nothing after it may be appended.
            if (slot < 0 && left == 0) {
                buffer[copied] = '\0';
                return 0;
            }
        }
    }
    // The block ended before the wanted string was complete, so a partial copy is discarded.
    buffer[0] = '\0';
    return -1;
}

// Leaves the directory itself usable for another res_dir_read. Each next pointer is fetched before
// its node is freed, and names go with their nodes.
void res_dir_empty(res_dir *dir) {
    if (!dir) return;
    res_type_node *t = dir->first_type;
    while (t) {
        res_node *r = t->first_res;
        while (r) {
            res_lang_node *l = r->first_lang;
            while (l) {
                res_lang_node *ln = l->next;
                res_hooks.free(l);
                l = ln;
            }
            res_node *rn = r->next;
            res_hooks.free(r);
            r = rn;
        }
        res_type_node *tn = t->next;
        res_hooks.free(t);
        t = tn;
    }
    dir->first_type = dir->last_type = nullptr;
    dir->num_types = dir->num_resources = 0;
}

void res_dir_free(res_dir *dir) {
    if (!dir) return;
    res_dir_empty(dir);
    res_hooks.free(dir);
}

// Clears the slot and sets the descriptor to -1, so a second call does nothing. Either argument
// may be null.
void res_close(res_dir **dir_slot, res_holder *holder) {
    if (dir_slot && *dir_slot) {
        res_dir_free(*dir_slot);
        *dir_slot = nullptr;
    }
    if (holder && holder->fd >= 0) {
        res_hooks.close(holder->fd);
        holder->fd = -1;
    }
}
