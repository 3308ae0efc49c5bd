// The message resource file reader: loads a resource file's directory into
// memory and fetches one string by number. Reads the server's own format
// (magic "TARROWRC" with bit 7 set on every byte, versions 0 to 3) and the
// two binary formats of 16-bit and 32-bit Windows resource compilers.
// Contract: no global state; the caller owns the directory and the open
// descriptor and serialises their use (one caller at a time per file).
// Failures are result values only: 1 from res_dir_read, -1 from res_open
// and res_load_string. A file that is not a resource file gives a failed or
// empty directory, and every lookup in it fails.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

// A resource identifier: a 16-bit number, or a name of 1 to 65535 bytes.
struct res_id {
    bool is_name = false;
    uint16_t number = 0;
    uint16_t length = 0;          // name characters
    const char *chars = nullptr;  // name characters (not terminated)
};

// Equal when both are numbers with the same value, or both names of the
// same length equal after toupper on each byte.
bool res_id_equal(const res_id &a, const res_id &b);
res_id res_id_number(uint16_t n);
res_id res_id_name(const char *chars, uint16_t length);

struct res_lang_node {
    res_lang_node *next;
    uint16_t language;
    uint8_t sublanguage;
    uint16_t memory_flags;
    uint32_t offset;
    uint32_t length;
    int file_tag;
};

struct res_node {
    res_node *next;
    res_id id;  // name characters live inline after the node
    uint16_t num_languages;
    res_lang_node *first_lang;
    res_lang_node *last_lang;
};

struct res_type_node {
    res_type_node *next;
    res_id id;
    uint16_t num_resources;
    res_node *first_res;
    res_node *last_res;
};

struct res_dir {
    uint16_t num_resources;
    uint16_t num_types;
    uint16_t target_os;
    res_type_node *first_type;
    res_type_node *last_type;
};

// The open file: descriptor (-1 while closed) and its path.
struct res_holder {
    int fd;
    const char *path;
};

// The eight I/O and memory operations the reader works through.
struct res_io_hooks {
    int (*open)(const char *path, int flags, int mode);
    int (*close)(int fd);
    ssize_t (*write)(int fd, const void *bytes, size_t count);
    ssize_t (*read)(int fd, void *buffer, size_t count);
    off_t (*seek)(int fd, off_t offset, int whence);
    off_t (*tell)(int fd);
    void *(*allocate)(size_t size);
    void (*free)(void *block);
};
extern const res_io_hooks res_hooks;

// Numbers of the resource kinds the reader knows.
enum : uint16_t { RES_TYPE_STRING_TABLE = 6, RES_TYPE_SKIPPED = 15 };

int res_open(res_holder *holder);
res_dir *res_dir_new();
// Status 0 on success, -1 when the directory could not be allocated, else
// the nonzero result of res_dir_read. The directory is returned either way
// (null only when it could not be allocated); the caller frees it.
res_dir *res_dir_load(res_holder *holder, int *status);
int res_dir_read(int fd, res_dir *dir, int *duplicate_flag_out, int file_tag);
// language null: the first language node of the resource.
struct res_lang_key {
    uint16_t language;
    uint8_t sublanguage;
};
struct res_found {
    res_type_node *type;
    res_node *res;
    res_lang_node *lang;
};
res_found res_find(const res_dir *dir, const res_id &type, const res_id &name, const res_lang_key *language);
// Fetches string `id` into buffer (cut to size - 1 bytes, NUL-terminated).
// Loads *dir_slot with res_dir_load first when it is empty.
int res_load_string(res_dir **dir_slot, res_holder *holder, uint32_t id, char *buffer, size_t size);
void res_dir_empty(res_dir *dir);
void res_dir_free(res_dir *dir);
// Frees *dir_slot (set to null) and closes the holder's descriptor.
void res_close(res_dir **dir_slot, res_holder *holder);
