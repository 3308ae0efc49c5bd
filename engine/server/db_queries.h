// The small database queries the network layer answers discovery requests
// and keeps idle links with: whether a database is running, its name when
// it may be listed, the names of every listable running database, and
// whether the connection bound to a network link is busy.
//
// A database may be listed when it is running (state 1) and not excluded
// from listings. Every lookup takes a reference and drops it before it
// answers; nothing is held between calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Whether the database of that name (without case) is running.
bool db_running_by_name(const char *name);
// Copies the database's name (NUL-terminated, cut to size - 1 bytes) when it
// may be listed; false (buffer untouched) otherwise.
bool db_copy_name_if_listed(const char *name, char *buffer, size_t size);
// Copies of the names of every listable running database in an array of
// process memory; the count filled. No such database: 0 and no array.
uint32_t db_list_names(char ***names);
// Frees the names, last first, then the array.
void db_free_names(char **names, uint32_t count);
// Whether the connection bound to the network link has work in hand (its
// activity word is not 0); false when no connection is bound to it.
bool conn_link_busy(const void *link);
// The bytes of the open files of every running database (the automatic
// cache resizing's view of what the cache could hold); *running false when
// no database runs.
uint64_t db_running_file_bytes(bool *running);
