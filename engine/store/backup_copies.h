// Backup page copies. While a backup runs over a database, the first change
// of a page (at or below its file's checkpoint page count) saves the page's
// image as of the backup's start into the temporary file, and a page
// directory per dbspace (a radix tree of usage-7 pages in the temporary
// file, rooted at the file's backup_root) maps the page index to its copy.
// The backup reads a page's copy when there is one, so what it reads is
// the database as of its start while writers go on. Each page is copied
// once: a page's writers hold its latch exclusively, and the directory
// answers whether a copy exists before one is made.
//
// Directory page: bytes 20 span (indexes per entry: 1 on leaves, E^k k
// levels up), 24 base (first index covered, counted from the
// parent's base), 28 last (E x span - 1, or
// 0xFFFFFFFF when that does not fit), entries from 32 (E = (page size -
// 36) / 4; 0 = none); flag 0x10 of byte 17 once the page holds an entry.
// Lock order: a data page's latch, then the file's backup lock (shared),
// then directory page latches root first (the root is held exclusively
// for a whole insert, so inserts into one directory are serialised).
#pragma once
#include <stdint.h>

struct CacheInfo;
struct DbFileDatabase;
class DatabaseFile;
class IDatabaseFile;

enum : uint32_t {
    BACKUP_ERR_DIRECTORY_EMPTY = 200400,
    BACKUP_ERR_DIRECTORY_USAGE = 200401,
    DIR_OFF_SPAN = 20,
    DIR_OFF_BASE = 24,
    DIR_OFF_LAST = 28,
    DIR_OFF_ENTRIES = 32,
    DIR_FLAG_HAS_ENTRY = 0x10,
};

// Answers of backup_read_page.
enum : int { BACKUP_PAGE_GIVEN = 0, BACKUP_NO_FILE = 1, BACKUP_LOG_END_PAGE = 2, BACKUP_BEYOND_FILE = 3 };

uint32_t dir_entries_per_page(uint32_t page_size);
// A new, empty root page in the temporary file (base 0, span 1).
uint32_t dir_new_root(DbFileDatabase *db);
// The value stored for index, 0 when none.
uint32_t dir_lookup(DbFileDatabase *db, uint32_t root, uint32_t index);
void dir_insert(DbFileDatabase *db, uint32_t root, uint32_t index, uint32_t value);
// Frees the directory pages (and the copies they name, with free_copies).
// Each page is held latched exclusive while its entries are freed; the
// request may step aside between them (a FreeMapYieldAction on its
// connection lets the page go meanwhile and takes it again after).
void dir_free(DbFileDatabase *db, uint32_t root, bool free_copies);

// True with the file's backup lock held shared (the caller releases it)
// while a backup runs over the file.
bool backup_active(DatabaseFile *file);
// Saves image as the copy of page index under the directory; false when
// the copy could not be written (reported by the file).
bool backup_save_copy(DbFileDatabase *db, uint32_t root, const void *image, uint32_t index);
// The change hook: a page of a file under backup about to change gets its
// copy first (once). Installed into the cache's change operations.
void backup_note_change(IDatabaseFile *file, CacheInfo *entry);
// Starts the copying: every open dbspace file 0-12 gets a directory, the
// main header as it is now becomes the copy of dbspace 0's page 0, and a
// counter is taken above every page changed so far.
int backup_begin(DbFileDatabase *db);
// Ends it: the directories and their copies are freed.
void backup_end(DbFileDatabase *db);
// Page index of dbspace as of the backup's start into buffer (page size),
// in its disk form (backup_prepare_image): its copy when it has one;
// otherwise, when forced (or for dbspace 0's page 5), the cached image when
// cached, else the file's page; a cached page changed since the backup
// began without a copy fails the current request (201132). Not forced and
// no copy: the buffer is left as the caller filled it (from its own read of
// the file). The transaction log answers for its pages itself (its current
// end page: BACKUP_LOG_END_PAGE).
int backup_read_page(DbFileDatabase *db, uint32_t dbspace, uint32_t index, void *buffer, bool forced);
