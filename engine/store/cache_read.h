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
// a failed read zeroes the image. Either failure marks the entry (a strict
// reader's page is dumped first); the mark of an earlier read is cleared.
// The reader decides what a marked entry means (cache_fail_damaged_read).
void cache_finish_read(CacheInfo *entry, bool read_ok, int tolerant);
// Reads the entry's page from its file, then the page-number check. A page
// of no registered file, beyond the file, a failed read or a damaged page
// (reported by the file) leaves a zero image, never the damaged bytes, and
// marks the entry.
void cache_read_page_sync(CacheInfo *entry, int tolerant);
// The page-number check of an image about to be written: a mismatch marks
// the entry (tolerant) or dumps the image and reports fatal internal error
// 101412 (strict); in both cases the two header words are rewritten from
// the entry's number. Answers whether the image matched.
bool cache_check_page_number(CacheInfo *entry, int tolerant);
// A strict reader's entry is marked wrong: the latch the reader holds is
// given back (an exclusive holder drops the entry, so the next reader reads
// the file again), the database counts a damaged page (it needs repair),
// the page and its file are reported, and the current request fails with
// error-table entry 529 and unwinds to its error frame. Other requests and
// databases go on. With no request current there is nothing to fail: fatal
// internal error 101412.
[[noreturn]] void cache_fail_damaged_read(CacheInfo *entry, bool exclusive);
// Physical reads done (all files).
uint32_t cache_physical_reads();
// Appends the entry's image to the assertion dump beside its database file
// (page number and header only for an encrypted database).
void cache_dump_entry_image(CacheInfo *entry);
