// Log rotation and dated renaming. Targets that must be new are taken with a
// no-replace rename, so a file that appeared after the free-name check (or
// exists but cannot be read) is skipped rather than overwritten.
#include "utils/unix/log_rotate.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "utils/config/os_env.h"
#include "utils/unix/path_names.h"

// Moves a log aside by rename and reports file-system space. Both naming schemes, numbered and
// dated, work alike: build a candidate name, skip it when readable, then try a no-replace rename,
// where EEXIST means trying the next name and other errors end the search. The readable test only
// saves attempts; the rename decides whether a name is free.
bool path_readable(const char *path) { return access(path, R_OK) == 0; }

void name_with_number(char *buffer, size_t size, const char *path, int n) { snprintf(buffer, size, "%s.%d", path, n); }

// Moves path to the first free name among path.1 ... path.limit.
static int rotate_to_free(const char *path, int limit) {
    // The three results let log_rotate tell a full series (0) from a failed rename (-1), since
    // only a full series may be shifted.
    char target[4200];
    for (int i = 1; i <= limit; ++i) {
        name_with_number(target, sizeof target, path, i);
        if (path_readable(target)) continue;
        if (path_rename_noreplace(path, target) == 0) return 1;
        if (errno != EEXIST) return -1;
    }
    return 0;  // all taken
}

bool log_rotate(const char *path, int count) {
    if (count < 0) {
        char target[4200];
        snprintf(target, sizeof target, "%s.old", path);
        unlink(target);
        return rename(path, target) == 0;
    }
    int r = rotate_to_free(path, count == 0 ? 1000 : count);
    // A failed rename stops here, before path.1 is deleted; count 0 stops too, so its series never
    // shifts.
    if (r != 0 || count == 0) return r == 1;
    char from[4200], to[4200];
    name_with_number(to, sizeof to, path, 1);
    unlink(to);
    // Ascending order matters, as each step moves into the name just vacated. With count 3, .1 is
    // deleted, .2 becomes .1, .3 becomes .2, and the log takes .3.
    for (int i = 2; i <= count; ++i) {
        name_with_number(from, sizeof from, path, i);
        name_with_number(to, sizeof to, path, i - 1);
        if (rename(from, to) != 0) return false;
    }
    name_with_number(to, sizeof to, path, count);
    return path_rename_noreplace(path, to) == 0;
}

bool log_rename_dated(const char *path, const char *extension) {
    if (access(path, W_OK) != 0) return false;
    char dir[4096];
    snprintf(dir, sizeof dir, "%s", path);
    path_dirname_inplace(nullptr, dir);
    LogDate d{};
    logname_date_hook(&d);
    const char *ext = extension ? extension : "";
    const char *dot = ext[0] == '.' || ext[0] == '\0' ? "" : ".";
    char target[4200];
    for (uint32_t n = 0; n <= 0xFFFF; ++n) {
        // For 7 March 2025 and extension "log", the first candidate is 25030700.log.
        if (n < 100)
            snprintf(target, sizeof target, "%s%02d%02d%02d%02u%s%s", dir, d.year - 2000, d.month, d.day, n, dot, ext);
        else
            snprintf(target, sizeof target, "%s%02d%02d%02d%u%s%s", dir, d.year - 2000, d.month, d.day, n, dot, ext);
        if (path_readable(target)) continue;
        if (path_rename_noreplace(path, target) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

bool os_disk_space(const char *path, uint64_t *free_bytes, uint64_t *total_bytes) {
    if (!path) return false;
    struct statvfs s;
    if (statvfs(path, &s) != 0) return false;
    // Block counts are in f_frsize units; f_bsize stands in when that is zero.
    uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
    uint64_t avail = geteuid() == 0 ? s.f_bfree : s.f_bavail;
    if (free_bytes) *free_bytes = avail * unit;
    if (total_bytes) *total_bytes = uint64_t(s.f_blocks) * unit;
    return true;
}

int path_partition_query(const char *path) { return os_disk_id(path); }
