// File names of the engine's own files: path pieces that step over
// multibyte characters, absolute names, default extensions, temporary files
// in the engine temporary directory, the readable-file check, and renaming a
// transaction log (and its mirror) to the next free archive name.
// Contract: buffers are bounded and always NUL-ended; a result that does not
// fit is null or false. A log is archived without ever replacing an existing
// file, even one created between the free-name check and the rename.
#pragma once
#include <stddef.h>
#include <stdint.h>

// A status pair: kind 0 with an errno value (0 = success), kind 1 with an
// engine file status code (-30000 to -29949). Same layout as the file
// layer's status.
struct PathStatus {
    int32_t kind;
    int32_t code;
};

enum : int32_t { PATH_STATUS_NO_ARCHIVE_NAME = -29965 };

// The lead-byte table: (table[b] & 3) trail bytes follow lead byte b; null
// means single-byte text.
typedef const uint8_t *LeadByteTable;

// Separator kinds: 0 and 1 accept '/', 2 accepts '\\', '/' and ':'.
const char *path_last_sep(LeadByteTable t, const char *path, int kind);
const char *path_first_sep(LeadByteTable t, const char *path, int kind);
const char *path_basename(LeadByteTable t, const char *path, int kind);
bool path_basename_copy(LeadByteTable t, const char *path, char *buffer, size_t size);
void path_dirname_inplace(LeadByteTable t, char *path);
bool path_add_slash(LeadByteTable t, char *buffer, size_t size);
// The '.' that starts the extension of the final component, or null.
const char *path_ext_dot(LeadByteTable t, const char *path);
bool path_replace_ext(LeadByteTable t, char *buffer, size_t size, const char *ext);
bool path_add_default_ext(LeadByteTable t, char *buffer, size_t size, const char *ext);
bool path_stem_copy(LeadByteTable t, const char *path, char *buffer, size_t size);
bool path_is_absolute(const char *path);
// Null without a '/'; the last '/' when the first separator of kind 2 is that
// same '/'; else the character after the first separator of kind 2.
const char *path_split_after_first_sep(LeadByteTable t, const char *path);
// Directory (through the last '/'), stem and extension (from the last '.' of
// the final component); the drive part is always empty. Any buffer may be
// null; false when a part does not fit.
bool path_split(LeadByteTable t, const char *path, char *drive, size_t drive_size, char *dir, size_t dir_size,
                char *stem, size_t stem_size, char *ext, size_t ext_size);
// directory + separator (a final '/' of the directory becomes `separator`) +
// stem + extension ('.' added unless it starts with one); false when the
// buffer is too small.
bool path_compose(char *buffer, size_t size, const char *directory, const char *stem, const char *extension,
                  char separator);
// The name unchanged for file kinds 0 and 15 or without a directory, else the
// directory, '/' and the name's final component; false when it does not fit.
bool path_in_dir(int file_kind, const char *name, const char *directory, char *buffer, size_t size);

// Absolute name of `name` from the current directory, "./" and "../"
// resolved, with the default extension added when the name has none.
char *path_absolute(char *buffer, size_t size, const char *name, const char *default_ext);
// ENAMETOOLONG, the errno of a failed open/access/stat, EISDIR for a
// directory, 0 for a readable file; the absolute path is left in the buffer.
PathStatus path_check_readable(char *buffer, size_t size, const char *name, const char *default_ext);
// `name` resolved beside `base_file` as a new engine-heap text (path tag).
char *path_resolve_beside(const char *base_file, const char *name, const char *default_ext);

// Temporary files.
size_t tmp_dir_from_env(char *buffer, size_t size);
void tmp_dir_get(char *buffer, size_t size);
bool tmp_dir_set_and_check(const char *directory);
// Creates a file from a path ending in "XXXXXX" (mode 0600, exclusive);
// the descriptor or -1 (EINVAL for a bad template).
int tmp_name_fill(char *path);
// A new temporary file in the temporary directory; its name as an engine-heap
// text, the descriptor in *fd when keep is set (else closed). Null on failure.
char *tmp_file_create(bool keep, int *fd);
// A temporary file name (not created) in the temporary directory ("/tmp"
// when none is set): prefix ("_T" for null), the process id and six letters
// of the counter, cut to the buffer.
void tmp_name_in_dir(char *buffer, size_t size, const char *prefix);
// Sets the counter that tmp_name_fill turns into letters (tests).
void tmp_name_counter_set(uint32_t value);

// Log renaming. Dated names are on by default.
extern int logname_dated;
// The local date used for dated names; replaceable (tests, start-up).
struct LogDate {
    int year, month, day;  // month 1-12
};
extern void (*logname_date_hook)(LogDate *out);
// Called with each log's new name once it is archived; set by the server
// to record it among the database's archived logs.
extern void (*log_archived_hook)(const char *new_name);

char *logname_base(const char *name, bool dated);
bool logname_next_free(const char *name, char *out, size_t out_size, const char *mirror, char *mirror_out,
                       size_t mirror_size);
PathStatus log_rename(const char *name, char *out, size_t out_size, const char *mirror, char *mirror_out,
                      size_t mirror_size, bool read_only, uint64_t count, unsigned shift);
PathStatus log_truncate_read_only(const char *name, uint64_t count, unsigned shift);
// Renames without ever replacing an existing target (EEXIST then).
int path_rename_noreplace(const char *from, const char *to);
