// Path pieces, absolute names, temporary files and log renaming.
// Separator scans step over multibyte characters with the lead-byte table,
// so a trail byte equal to '/' or '.' is never taken for a separator.
// Archiving a log never replaces a file: the rename itself refuses an
// existing target (no-replace rename, or link then unlink where the file
// system lacks it), and a name taken meanwhile makes the search go on.
#include "utils/unix/path_names.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "engine/store/heap.h"

namespace {

// Length of the character starting at p (1 plus its trail bytes, never
// stepping over the terminating NUL).
size_t char_len(LeadByteTable t, const char *p) {
    if (!t) return 1;
    // Two bits of the entry give 0 to 3 trail bytes, so a character is 1 to 4 bytes. One cut short
    // by the end of the text stops at the NUL, where the callers' loops end.
    size_t n = 1 + (t[uint8_t(*p)] & 3);
    for (size_t i = 1; i < n; ++i)
        if (p[i] == '\0') return i;
    return n;
}

bool is_sep(char c, int kind) {
    if (kind == 2) return c == '/' || c == '\\' || c == ':';
    return c == '/';
}

// Cuts rather than refuses: size 4 and "abcdef" leave "abc" and answer false. Size 0 writes
// nothing.
bool copy_text(char *buffer, size_t size, const char *text) {
    if (size == 0) return false;
    size_t n = strlen(text);
    if (n >= size) {
        memcpy(buffer, text, size - 1);
        buffer[size - 1] = '\0';
        return false;
    }
    memcpy(buffer, text, n + 1);
    return true;
}

// The buffer must already hold a NUL-ended text. When the addition does not fit, the part that did
// fit stays appended.
bool append_text(char *buffer, size_t size, const char *text) {
    size_t have = strlen(buffer);
    if (have >= size) return false;
    return copy_text(buffer + have, size - have, text);
}

PathStatus status_errno(int e) { return PathStatus{0, e}; }

char *heap_text(const char *text) {
    size_t n = strlen(text);
    char *p = static_cast<char *>(heap_alloc(nullptr, HEAP_TAG_PATH, n + 1));
    memcpy(p, text, n + 1);
    return p;
}

}  // namespace

// Scans from the front, since only stepping from the start tells a trail byte from a separator.
const char *path_last_sep(LeadByteTable t, const char *path, int kind) {
    const char *last = nullptr;
    for (const char *p = path; *p; p += char_len(t, p))
        if (char_len(t, p) == 1 && is_sep(*p, kind)) last = p;
    return last;
}

const char *path_first_sep(LeadByteTable t, const char *path, int kind) {
    for (const char *p = path; *p; p += char_len(t, p))
        if (char_len(t, p) == 1 && is_sep(*p, kind)) return p;
    return nullptr;
}

const char *path_basename(LeadByteTable t, const char *path, int kind) {
    const char *s = path_last_sep(t, path, kind);
    return s ? s + 1 : path;
}

bool path_basename_copy(LeadByteTable t, const char *path, char *buffer, size_t size) {
    return copy_text(buffer, size, path_basename(t, path, 0));
}

// The '/' itself stays, so "/db/redo.log" becomes "/db/" and a new name can be appended directly,
// as logname_base and path_resolve_beside do.
void path_dirname_inplace(LeadByteTable t, char *path) {
    const char *s = path_last_sep(t, path, 0);
    if (s)
        path[s - path + 1] = '\0';
    else
        path[0] = '\0';
}

bool path_add_slash(LeadByteTable t, char *buffer, size_t size) {
    const char *s = path_last_sep(t, buffer, 0);
    size_t n = strlen(buffer);
    // For an empty buffer s is null, which keeps n - 1 from being used with n at 0; the buffer
    // then becomes "/".
    if (s && s == buffer + n - 1) return true;
    return append_text(buffer, size, "/");
}

// A '/' forgets the dots before it, so "v1.2/redo" has no extension. A leading dot counts: ".redo"
// is all extension.
const char *path_ext_dot(LeadByteTable t, const char *path) {
    const char *dot = nullptr;
    for (const char *p = path; *p; p += char_len(t, p)) {
        if (char_len(t, p) != 1) continue;
        if (*p == '/')
            dot = nullptr;
        else if (*p == '.')
            dot = p;
    }
    return dot;
}

// Room is checked before the extension goes in, so a false answer leaves the buffer as it was.
// "redo" and "log" need 4 + 1 + 3 bytes and the NUL: size 8 is refused, size 9 is enough.
static bool append_ext(char *buffer, size_t size, const char *ext) {
    if (ext[0] != '.') {
        size_t n = strlen(buffer);
        if (n + 1 + strlen(ext) >= size) return false;
        buffer[n] = '.';
        buffer[n + 1] = '\0';
    }
    if (strlen(buffer) + strlen(ext) >= size) {
        if (ext[0] != '.') buffer[strlen(buffer) - 1] = '\0';
        return false;
    }
    return append_text(buffer, size, ext);
}

bool path_replace_ext(LeadByteTable t, char *buffer, size_t size, const char *ext) {
    const char *dot = path_ext_dot(t, buffer);
    // The old extension is cut before the new one is checked, so it is gone even when the answer
    // is false.
    if (dot) buffer[dot - buffer] = '\0';
    return ext ? append_ext(buffer, size, ext) : true;
}

bool path_add_default_ext(LeadByteTable t, char *buffer, size_t size, const char *ext) {
    if (!ext || !*ext || path_ext_dot(t, buffer)) return true;
    return append_ext(buffer, size, ext);
}

// The answer covers the whole final component: "redo.log" with size 6 is cut to "redo.", leaves
// the full stem "redo" and still answers false.
bool path_stem_copy(LeadByteTable t, const char *path, char *buffer, size_t size) {
    bool ok = copy_text(buffer, size, path_basename(t, path, 0));
    const char *dot = path_ext_dot(t, buffer);
    if (dot) buffer[dot - buffer] = '\0';
    return ok;
}

bool path_is_absolute(const char *path) { return path && strlen(path) > 1 && path[0] == '/'; }

const char *path_split_after_first_sep(LeadByteTable t, const char *path) {
    const char *last = path_last_sep(t, path, 0);
    if (!last) return nullptr;
    const char *first = path_first_sep(t, path, 2);
    // "/var/log" gives "var/log", "C:/x" gives "/x" because the ':' comes first, and "/log" gives
    // "/log" because its only separator is both first and last.
    return first == last ? last : first + 1;
}

// A null buffer means the part is not wanted and counts as success. A part that is too long leaves
// an empty text, not a cut one.
static bool copy_part(char *buffer, size_t size, const char *from, size_t n) {
    if (!buffer) return true;
    if (size == 0) return false;
    if (n >= size) {
        buffer[0] = '\0';
        return false;
    }
    memcpy(buffer, from, n);
    buffer[n] = '\0';
    return true;
}

bool path_split(LeadByteTable t, const char *path, char *drive, size_t drive_size, char *dir, size_t dir_size,
                char *stem, size_t stem_size, char *ext, size_t ext_size) {
    const char *last = path_last_sep(t, path, 0);
    const char *base = last ? last + 1 : path;
    const char *dot = path_ext_dot(t, base);
    const char *end = path + strlen(path);
    bool ok = copy_part(drive, drive_size, path, 0);
    // The call stands before "&& ok" so that later parts are still filled after an earlier one
    // failed. "/var/redo.log" splits into "/var/", "redo" and ".log".
    ok = copy_part(dir, dir_size, path, size_t(base - path)) && ok;
    ok = copy_part(stem, stem_size, base, size_t((dot ? dot : end) - base)) && ok;
    ok = copy_part(ext, ext_size, dot ? dot : end, dot ? size_t(end - dot) : 0) && ok;
    return ok;
}

bool path_compose(char *buffer, size_t size, const char *directory, const char *stem, const char *extension,
                  char separator) {
    if (size == 0) return false;
    buffer[0] = '\0';
    if (directory && *directory) {
        if (!append_text(buffer, size, directory)) return false;
        size_t n = strlen(buffer);
        char sep[2] = {separator ? separator : '/', '\0'};
        // Only the joint takes the chosen separator; slashes inside the directory stay. The
        // directory is not empty here, so n is at least 1.
        if (buffer[n - 1] == '/')
            buffer[n - 1] = sep[0];
        else if (!append_text(buffer, size, sep))
            return false;
    }
    if (stem && !append_text(buffer, size, stem)) return false;
    if (extension && *extension) {
        if (extension[0] != '.' && !append_text(buffer, size, ".")) return false;
        if (!append_text(buffer, size, extension)) return false;
    }
    return true;
}

bool path_in_dir(int file_kind, const char *name, const char *directory, char *buffer, size_t size) {
    if (!name || !*name) return copy_text(buffer, size, "");
    if (file_kind == 0 || file_kind == 15 || !directory) return copy_text(buffer, size, name);
    if (!copy_text(buffer, size, directory)) return false;
    size_t n = strlen(buffer);
    // An empty directory also gets its '/', so "redo" becomes "/redo"; testing n first keeps the
    // index from going below 0.
    if ((n == 0 || buffer[n - 1] != '/') && !append_text(buffer, size, "/")) return false;
    return append_text(buffer, size, path_basename(nullptr, name, 0));
}

char *path_absolute(char *buffer, size_t size, const char *name, const char *default_ext) {
    if (size == 0) return nullptr;
    // A name that is already absolute is copied as it stands; "./" and "../" inside it are not
    // resolved.
    if (name[0] == '/') {
        if (!copy_text(buffer, size, name)) return nullptr;
        path_add_default_ext(nullptr, buffer, size, default_ext);
        return buffer;
    }
    // Without a current directory that fits the buffer, the name stays relative and the call still
    // succeeds.
    if (!getcwd(buffer, size)) {
        if (!copy_text(buffer, size, name)) return nullptr;
        path_add_default_ext(nullptr, buffer, size, default_ext);
        return buffer;
    }
    // Each component brings its own '/' in front, so the root has to start as an empty text or
    // names would begin with "//".
    if (strcmp(buffer, "/") == 0) buffer[0] = '\0';
    size_t len = strlen(buffer);
    const char *p = name;
    // From "/srv/db", the name "../log/a" first cuts the buffer to "/srv", then adds "/log" and
    // "/a", giving "/srv/log/a".
    while (*p) {
        if (p[0] == '.' && p[1] == '/') {
            p += 2;
            continue;
        }
        if (p[0] == '.' && p[1] == '.' && p[2] == '/') {
            char *s = strrchr(buffer, '/');
            if (!s) {
                // Above the root of what we have: keep the name as given.
                if (!copy_text(buffer, size, name)) return nullptr;
                path_add_default_ext(nullptr, buffer, size, default_ext);
                return buffer;
            }
            *s = '\0';
            // len is where the next component is written, so it has to follow the cut: "/srv/db"
            // cut to "/srv" sets it to 4.
            len = size_t(s - buffer);
            p += 3;
            continue;
        }
        // Any other component, '/' in front, then its bytes up to the next '/'.
        if (len + 1 >= size) break;
        buffer[len++] = '/';
        while (*p && *p != '/' && len + 1 < size) buffer[len++] = *p++;
        if (*p == '/')
            ++p;
        else if (*p)
            break;  // the buffer is full
    }
    buffer[len] = '\0';
    path_add_default_ext(nullptr, buffer, size, default_ext);
    return buffer;
}

PathStatus path_check_readable(char *buffer, size_t size, const char *name, const char *default_ext) {
    if (!path_absolute(buffer, size, name, default_ext)) return status_errno(ENAMETOOLONG);
    int fd = open(buffer, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return status_errno(errno);
    close(fd);
    // open judged the effective user and access judges the real one, so both must be allowed to
    // read when the two differ.
    if (access(buffer, R_OK) != 0) return status_errno(errno);
    struct stat st;
    if (stat(buffer, &st) != 0) return status_errno(errno);
    // Opening a directory read-only succeeds, so it has to be ruled out by its mode.
    if (S_ISDIR(st.st_mode)) return status_errno(EISDIR);
    return status_errno(0);
}

// With base "/db/main.db", name "redo" and extension "log" the result is "/db/redo.log". The
// caller releases it with heap_free.
char *path_resolve_beside(const char *base_file, const char *name, const char *default_ext) {
    char joined[4096], out[4096];
    if (path_is_absolute(name) || !base_file) {
        copy_text(joined, sizeof joined, name);
    } else {
        copy_text(joined, sizeof joined, base_file);
        path_dirname_inplace(nullptr, joined);
        append_text(joined, sizeof joined, name);
    }
    if (!path_absolute(out, sizeof out, joined, default_ext)) return nullptr;
    return heap_text(out);
}

// ---- temporary files ----------------------------------------------------

namespace {
// Null until a directory has passed tmp_dir_set_and_check; owned here and read without a lock.
char *g_tmp_setting = nullptr;
// Shared by tmp_name_fill and tmp_name_in_dir; the atomic step gives concurrent callers different
// values.
std::atomic<uint32_t> g_tmp_counter{0};
}  // namespace

void tmp_name_counter_set(uint32_t value) { g_tmp_counter = value; }

size_t tmp_dir_from_env(char *buffer, size_t size) {
    static const char *const names[] = {"OVTMP", "TMP", "TMPDIR", "TEMP"};
    for (const char *n : names) {
        const char *v = getenv(n);
        // The first variable that is set decides, even when it is empty; tmp_dir_get then falls
        // back to "/tmp" without trying the later ones.
        if (!v) continue;
        char copy[150];
        copy_text(copy, sizeof copy, v);
        if (size) copy_text(buffer, size, copy);
        return size ? strlen(buffer) : 0;
    }
    return 0;
}

void tmp_dir_get(char *buffer, size_t size) {
    if (g_tmp_setting) {
        copy_text(buffer, size, g_tmp_setting);
        return;
    }
    if (tmp_dir_from_env(buffer, size) == 0) copy_text(buffer, size, "/tmp");
}

int tmp_name_fill(char *path) {
    size_t n = strlen(path);
    if (n < 6 || strcmp(path + n - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    // 2^24 distinct names; stop after trying each once.
    for (uint32_t tries = 0; tries < (1u << 24); ++tries) {
        uint32_t v = g_tmp_counter.fetch_add(1);
        // Four bits make one letter from 'A' to 'P', lowest bits first: counter 18 is 1 * 16 + 2
        // and gives "CBAAAA". The template is overwritten, so the same buffer cannot serve as a
        // template again.
        for (int i = 0; i < 6; ++i) path[n - 6 + i] = char('A' + ((v >> (4 * i)) & 15));
        // O_EXCL makes the test for an existing file and the creation one step, so two processes
        // cannot both get the same file.
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

void tmp_name_in_dir(char *buffer, size_t size, const char *prefix) {
    if (size == 0) return;
    char dir[4096];
    tmp_dir_get(dir, sizeof dir);
    // The number is used up but the disk is not looked at. With no prefix, process 123 and counter
    // 0 in "/tmp" the name is "/tmp/_T123AAAAAA".
    uint32_t v = g_tmp_counter.fetch_add(1);
    char letters[7];
    for (int i = 0; i < 6; ++i) letters[i] = char('A' + ((v >> (4 * i)) & 15));
    letters[6] = '\0';
    snprintf(buffer, size, "%s/%s%ld%s", dir, prefix ? prefix : "_T", long(getpid()), letters);
}

char *tmp_file_create(bool keep, int *fd_out) {
    char path[4096];
    tmp_dir_get(path, sizeof path);
    if (!append_text(path, sizeof path, "/tmp_XXXXXX")) return nullptr;
    int fd = tmp_name_fill(path);
    if (fd < 0) return nullptr;
    // Asking to keep the descriptor without a place to put it closes it as well. The file itself
    // stays on disk until the caller unlinks it.
    if (keep && fd_out)
        *fd_out = fd;
    else
        close(fd);
    return heap_text(path);
}

bool tmp_dir_set_and_check(const char *directory) {
    if (!directory) return true;
    if (g_tmp_setting) heap_free(g_tmp_setting);
    g_tmp_setting = heap_text(directory);
    // Creating a real file under the new setting shows that the directory exists and can be
    // written; the file is removed again below.
    char *name = tmp_file_create(false, nullptr);
    bool ok = name && strncmp(name, directory, strlen(directory)) == 0;
    if (name) {
        unlink(name);
        heap_free(name);
    }
    if (!ok) {
        // A failed check does not bring back the previous setting, which is already freed; the
        // environment or "/tmp" applies from here.
        heap_free(g_tmp_setting);
        g_tmp_setting = nullptr;
    }
    return ok;
}

// ---- log renaming -------------------------------------------------------

int logname_dated = 1;

static void local_date(LogDate *out) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
}

// logname_base calls this without a null test, so it must point to a function at all times;
// log_archived_hook may be null.
void (*logname_date_hook)(LogDate *out) = local_date;
void (*log_archived_hook)(const char *new_name) = nullptr;

char *logname_base(const char *name, bool dated) {
    // The dated form adds 8 characters and the NUL, which fits even when the name has no directory
    // to cut.
    size_t cap = strlen(name) + 13;
    char *out = static_cast<char *>(heap_alloc(nullptr, HEAP_TAG_PATH, cap));
    copy_text(out, cap, name);
    if (dated) {
        path_dirname_inplace(nullptr, out);
        LogDate d{};
        logname_date_hook(&d);
        char date[16];
        // "AA" is the starting value of the counter that counter_next advances. Day 9 of month 4
        // in a year ending in 31 gives "310409AA". The log's own name is dropped, so logs in one
        // directory share the series.
        snprintf(date, sizeof date, "%02d%02d%02dAA", d.year % 100, d.month % 100, d.day % 100);
        append_text(out, cap, date);
    } else {
        const char *dot = path_ext_dot(nullptr, out);
        if (dot) out[dot - out] = '\0';
    }
    return out;
}

namespace {

// One candidate name: a base and an extension, with the two counter
// characters inside one of them.
struct Candidate {
    char base[4096];
    char ext[8];
    // Points into base or ext of this same object, so a Candidate must not be copied: the copy's
    // pointer would still change the original.
    char *counter;
};

void candidate_init(Candidate &c, const char *name, bool dated, bool mirror) {
    char *b = logname_base(name, dated);
    copy_text(c.base, sizeof c.base, b);
    heap_free(b);
    if (dated) {
        strcpy(c.ext, mirror ? "mlg" : "log");
        size_t n = strlen(c.base);
        c.counter = c.base + (n >= 2 ? n - 2 : 0);
    } else {
        strcpy(c.ext, mirror ? "M00" : "L00");
        // Skips the letter, which tells log from mirror, and leaves the two digits to count. In
        // the dated form the counter is the end of the base instead.
        c.counter = c.ext + 1;
    }
}

// True when the name is free: only "does not exist" counts.
bool candidate_free(const Candidate &c, char *out, size_t size) {
    // Also leaves the absolute name in out, which becomes the caller's result. An error such as
    // EACCES counts as taken, and the search moves on.
    PathStatus s = path_check_readable(out, size, c.base, c.ext);
    return s.code == ENOENT;
}

// Advances the two counter characters; false once they are used up.
bool counter_next(char *counter) {
    // The second character runs to 'Z', then restarts at 'A' while the first moves up: "AZ" is
    // followed by "BA", and "0Z" by "1A". Starting from "AA" there are 26 * 26 = 676 names.
    if (counter[1] != 'Z') {
        ++counter[1];
        return true;
    }
    counter[1] = 'A';
    if (counter[0] != 'Z') {
        ++counter[0];
        return true;
    }
    return false;
}

}  // namespace

bool logname_next_free(const char *name, char *out, size_t out_size, const char *mirror, char *mirror_out,
                       size_t mirror_size) {
    bool dated = logname_dated != 0;
    // Without a mirror, mir stays uninitialised, so its uses below all depend on this flag.
    bool with_mirror = mirror && mirror_out;
    Candidate log, mir;
    candidate_init(log, name, dated, false);
    if (with_mirror) candidate_init(mir, mirror, dated, true);
    for (;;) {
        if (with_mirror) {
            // The mirror takes over the log's counter before the test, so a pair carries the same
            // number; if either name is taken, both move on.
            mir.counter[0] = log.counter[0];
            mir.counter[1] = log.counter[1];
        }
        if (candidate_free(log, out, out_size) && (!with_mirror || candidate_free(mir, mirror_out, mirror_size)))
            return true;
        if (!counter_next(log.counter)) return false;
    }
}

int path_rename_noreplace(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // These codes mean that the flag or call is not supported. Others, EEXIST among them, go to
    // the caller, and log_rename relies on that one.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    // The file system cannot refuse a target on rename: a hard link can.
    if (link(from, to) != 0) return -1;
    if (unlink(from) != 0) {
        // Both names exist at this point. The new one is taken back so the file keeps its old
        // name, and errno is saved because this second unlink may change it.
        int e = errno;
        unlink(to);
        errno = e;
        return -1;
    }
    return 0;
}

PathStatus log_truncate_read_only(const char *name, uint64_t count, unsigned shift) {
    struct stat st;
    mode_t former = stat(name, &st) == 0 ? st.st_mode & 07777 : 0600;
    // The file may be read-only already, so the owner gets write permission before the open.
    chmod(name, 0600);
    int fd = open(name, O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return status_errno(errno);
    PathStatus s{0, 0};
    // The new length is count units of 2^shift bytes: count 3 and shift 12 give 12288. The
    // remainder keeps the shift within 0 to 63, where it is defined for 64 bits.
    if (ftruncate(fd, off_t(count << (shift % 64))) != 0 || fsync(fd) != 0) s = status_errno(errno);
    close(fd);
    // Only read permissions come back, so 0640 ends as 0440, even when the truncation failed.
    chmod(name, former & 0444);
    return s;
}

PathStatus log_rename(const char *name, char *out, size_t out_size, const char *mirror, char *mirror_out,
                      size_t mirror_size, bool read_only, uint64_t count, unsigned shift) {
    bool with_mirror = mirror && mirror_out;
    for (;;) {
        if (!logname_next_free(name, out, out_size, mirror, mirror_out, mirror_size))
            return PathStatus{1, PATH_STATUS_NO_ARCHIVE_NAME};
        if (path_rename_noreplace(name, out) != 0) {
            if (errno == EEXIST) continue;  // taken since the check: look for the next name
            return status_errno(errno);
        }
        if (with_mirror) {
            if (path_rename_noreplace(mirror, mirror_out) != 0) {
                int e = errno;
                // The log gets its old name back so that log and mirror are archived together; the
                // next round then starts from the same state.
                path_rename_noreplace(out, name);
                if (e == EEXIST) continue;
                return status_errno(e);
            }
            if (read_only) log_truncate_read_only(mirror_out, count, shift);
        }
        // Runs after both renames, so a name that was rolled back is not reported. The truncation
        // status below is not passed on.
        if (log_archived_hook) log_archived_hook(out);
        if (read_only) log_truncate_read_only(out, count, shift);
        return PathStatus{0, 0};
    }
}
