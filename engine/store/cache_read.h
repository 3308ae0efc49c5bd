// The synchronous read path of the page cache: reads one page of a
// registered database file into an entry through the file's own read, so the
// page is checksum-checked and decrypted on the way in, then checks the page
// number on the image. Files are registered per (database number, dbspace);
// a read of an entry sets its file field to the file it came from.
// Reads and writes themselves go through the I/O control blocks of
// cache_io.h; the synchronous read is a read started and waited for.
#pragma once
#include <stdint.h>

struct CacheInfo;
class IDatabaseFile;

// Registers the file holding the pages of its dbspace of its database (the
// database number of the file's database record). encrypted keeps page
// bodies out of the invalid-page dump. The file must outlive its
// registration: forget it before closing or deleting it (forgetting
// completes the I/O of its database still in flight).
void cache_register_file(IDatabaseFile *file, bool encrypted);
void cache_forget_file(IDatabaseFile *file);
// The registered file of (database, dbspace), or null.
IDatabaseFile *cache_file_of(uint32_t database, uint32_t dbspace);
// After a read of the entry's image: read_ok runs the page-number check;
// a failed read zeroes the image and counts as a mismatch (marked when
// tolerant, fatal 101412 without a dump when strict).
void cache_finish_read(CacheInfo *entry, bool read_ok, int tolerant);
// Reads the entry's page from its file, then the page-number check
// (tolerant or strict). A page of no registered file, beyond the file, a
// failed read or a damaged page (reported by the file) leaves a zero image,
// never the damaged bytes, and counts as a mismatch: marked when tolerant,
// fatal internal error 101412 (without a dump) when strict.
void cache_read_page_sync(CacheInfo *entry, int tolerant);
// The page-number check after a read: a mismatch marks the entry (tolerant)
// or dumps the image and reports fatal internal error 101412 (strict); in
// both cases the two header words are rewritten from the entry's number.
// Answers whether the image matched.
bool cache_check_page_number(CacheInfo *entry, int tolerant);
// Physical reads done (all files).
uint32_t cache_physical_reads();
// Appends the entry's image to the assertion dump beside its database file
// (page number and header only for an encrypted database).
void cache_dump_entry_image(CacheInfo *entry);
