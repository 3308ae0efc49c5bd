// The invalid-page dump: a hexadecimal image of a page found invalid,
// appended to "assert.dmp" beside the database file so the damage can be
// studied after the internal error that usually follows. The file is made
// owner-only (0600) and is never followed through a symbolic link. For an
// encrypted database only the page number and the 20-byte common header are
// written: the page body is the database's protected data.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Appends one dump of `image` (page_size bytes) for page number `pn` to
// "assert.dmp" in the directory of db_file_name. Does nothing when the
// path cannot be built or the file cannot be opened. Answers whether the
// dump was written.
bool db_dump_invalid_page(const char *db_file_name, const void *image, uint32_t page_size, uint32_t pn, bool encrypted);

// Formats the dump into buffer (at most size - 1 bytes and a NUL); answers
// the full length.
size_t db_format_invalid_page(char *buffer, size_t size, const void *image, uint32_t page_size, uint32_t pn,
                              bool encrypted);
