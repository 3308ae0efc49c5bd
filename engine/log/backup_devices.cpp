// Physical devices of database files (backup_devices.h). Traps: st_dev of
// a file is the device of its file system, which for a block file system
// is the partition; a major number of 0 is an anonymous device (memory,
// overlay, network and some volume-managing file systems) that no disk
// stands behind.
#include "engine/log/backup_devices.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace {

int64_t device_number(uint32_t major, uint32_t minor) { return (int64_t(major) << 20) | int64_t(minor); }

// Whether the mount table lists a file system mounted from major:minor.
bool mounted_from(uint32_t major, uint32_t minor, const std::string &proc_root) {
    FILE *f = fopen((proc_root + "/self/mountinfo").c_str(), "re");
    if (!f) return false;
    bool found = false;
    char line[4096];
    while (!found && fgets(line, sizeof line, f)) {
        unsigned id = 0, parent = 0, ma = 0, mi = 0;
        if (sscanf(line, "%u %u %u:%u", &id, &parent, &ma, &mi) == 4 && ma == major && mi == minor) found = true;
    }
    fclose(f);
    return found;
}

// The partition table's name of major:minor, or empty.
std::string partition_name(uint32_t major, uint32_t minor, const std::string &proc_root) {
    FILE *f = fopen((proc_root + "/partitions").c_str(), "re");
    if (!f) return "";
    std::string name;
    char line[512];
    while (name.empty() && fgets(line, sizeof line, f)) {
        unsigned ma = 0, mi = 0;
        unsigned long long blocks = 0;
        char n[256];
        if (sscanf(line, "%u %u %llu %255s", &ma, &mi, &blocks, n) == 4 && ma == major && mi == minor) name = n;
    }
    fclose(f);
    return name;
}

// The disk of a partition from the block devices' tree: the partition's
// entry holds a "partition" file and sits inside its disk's entry, whose
// "dev" file names the disk's numbers. False when it is no partition or
// the tree does not tell.
bool disk_of_partition(uint32_t major, uint32_t minor, const std::string &sys_root, uint32_t *disk_major,
                       uint32_t *disk_minor) {
    const std::string entry = sys_root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    struct stat st;
    if (stat((entry + "/partition").c_str(), &st) != 0) return false;
    char real[PATH_MAX];
    if (!realpath(entry.c_str(), real)) return false;
    std::string parent = real;
    const size_t slash = parent.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    parent.resize(slash);
    FILE *f = fopen((parent + "/dev").c_str(), "re");
    if (!f) return false;
    unsigned ma = 0, mi = 0;
    const bool ok = fscanf(f, "%u:%u", &ma, &mi) == 2;
    fclose(f);
    if (!ok) return false;
    *disk_major = ma;
    *disk_minor = mi;
    return true;
}

}  // namespace

int64_t backup_physical_device_of(uint32_t major, uint32_t minor, const char *proc_root, const char *sys_root) {
    if (major == 0) return -1;  // an anonymous device: no disk behind it
    const std::string proc = proc_root ? proc_root : "/proc", sys = sys_root ? sys_root : "/sys";
    if (!mounted_from(major, minor, proc) || partition_name(major, minor, proc).empty()) return -1;
    uint32_t dm = 0, dn = 0;
    if (disk_of_partition(major, minor, sys, &dm, &dn)) return device_number(dm, dn);
    return device_number(major, minor);
}

int64_t backup_physical_device(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    return backup_physical_device_of(major(st.st_dev), minor(st.st_dev), "/proc", "/sys");
}
