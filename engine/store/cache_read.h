// The synchronous read path of the page cache: reads one page image of a
// registered file into an entry, then checks the page number on the image.
// Files are registered per (database number, dbspace) until database files
// carry their own read path; the read goes straight to the OS file layer.
// The asynchronous I/O control blocks, group reads and writes come later and
// keep these calls as their synchronous case.
#pragma once
#include <stdint.h>

#include "utils/unix/os_file.h"

struct CacheInfo;

// Registers (or with file null, forgets) the file holding the pages of one
// dbspace of a database. name is where the invalid-page dump is written
// beside; encrypted keeps page bodies out of the dump.
void cache_register_file(uint32_t database, uint32_t dbspace, OSFile *file, const char *name, bool encrypted);
// Reads the entry's page from its file. A page beyond the file or a failed
// read leaves a zero image. Then the page-number check (tolerant or strict).
void cache_read_page_sync(CacheInfo *entry, int tolerant);
// The page-number check after a read: a mismatch marks the entry (tolerant)
// or dumps the image and reports fatal internal error 101412 (strict); in
// both cases the two header words are rewritten from the entry's number.
// Answers whether the image matched.
bool cache_check_page_number(CacheInfo *entry, int tolerant);
// Physical reads done (all files).
uint32_t cache_physical_reads();
