// The physical device of a database file, for the image backup job's
// device groups: the file's path resolved to the block device its file
// system is mounted from (the mount table), and a partition to the disk
// that holds it (the partition table), so that files on two partitions of
// one disk share one group and are read by one reader at a time. -1 when
// no block device can be found (a file system of no device, such as a
// memory or network one, or a mount the tables do not list): all such
// files share one group.
#pragma once
#include <stdint.h>

// The device number (major << 20 | minor) of the disk holding path, or -1.
int64_t backup_physical_device(const char *path);

// The same for a file system's device numbers, reading the mount table
// (proc_root + "/self/mountinfo"), the partition table (proc_root +
// "/partitions") and the block devices' tree (sys_root + "/dev/block"),
// which the tests replace with tables of their own.
int64_t backup_physical_device_of(uint32_t major, uint32_t minor, const char *proc_root, const char *sys_root);
