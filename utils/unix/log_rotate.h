// Moving full text logs (message, request and HTTP logs) aside: to ".old",
// to a numbered series (highest number newest), or to a dated name; and the
// free and total space of a file system.
// Contract: false leaves the file where it was; a numbered or dated target
// is never an existing file (the rename refuses to replace one). Callers
// serialise rotation of one log (its owner holds the log's lock).
#pragma once
#include <stddef.h>
#include <stdint.h>

bool path_readable(const char *path);
// path + "." + n, cut to the buffer.
void name_with_number(char *buffer, size_t size, const char *path, int n);
// count < 0: path.old (an existing one is replaced); count 0: the first free
// of path.1 ... path.1000; count > 0: the first free of path.1 ... path.count,
// and when all exist the series shifts down (path.1 dropped) and the file
// becomes path.count. True when the final rename succeeded.
bool log_rotate(const char *path, int count);
// Renames the file into its directory as YYMMDDNN + extension (NN from 00,
// then 100, 101, ...) with today's date (logname_date_hook); false when the
// file is not writable or no name is free.
bool log_rename_dated(const char *path, const char *extension);
// statvfs of path: bytes free to this user (all free bytes for the
// superuser) and in total. False for a null path or a failed statvfs.
bool os_disk_space(const char *path, uint64_t *free_bytes, uint64_t *total_bytes);
// The physical disk holding path (os_disk_id of the environment code).
int path_partition_query(const char *path);
