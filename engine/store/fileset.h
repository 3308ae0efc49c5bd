// The file set of a running database: one file object per dbspace number
// (0-12 dbspaces, 13 the transaction log, 15 the temporary file) in the
// database record's file table. Opening the main file restores dbspace 0
// from the checkpoint log and opens the temporary file with it; the main
// header's bytes 86 + d record which dbspaces have pages changed since the
// last checkpoint (set on the first change, cleared at the checkpoint's end
// or a clean close). Opens answer status pairs; consistency failures are the
// numbered internal errors below.
#pragma once

#include <stdint.h>

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"

struct CacheInfo;

// Open flags the file set opens with (O_RDWR; O_RDWR | O_CREAT | O_TRUNC).
enum : int { FILESET_OPEN_READ_WRITE = 2, FILESET_OPEN_CREATE = 578 };

// Fatal internal errors of the file set.
enum : uint32_t {
    FILESET_ERR_UNDO_PAGES = 201104,   // closing dbspace 0 with undo pages left
    FILESET_ERR_CLOSE_DIRTY = 201117,  // closing a file whose open flag is still recorded
};

// The undo-page list of the system file, and its 16-bit count.
enum : uint32_t { FILESET_UNDO_LIST_PAGE = 8, FILESET_UNDO_COUNT_OFFSET = 18 };

// The file object of a dbspace, made (not open) when its slot is empty.
IDatabaseFile *fileset_get(DbFileDatabase *db, uint32_t dbspace);
// The slot's file object, or null; never makes one.
IDatabaseFile *fileset_find(DbFileDatabase *db, uint32_t dbspace);
IDatabaseFile *fileset_log_file(DbFileDatabase *db);

// Opens the file of a dbspace unless it is open already; registers it with
// the page cache.
OSStatus fileset_open(DbFileDatabase *db, const char *name, uint32_t dbspace, int open_flags);
OSStatus fileset_open_dbspace(DbFileDatabase *db, const char *name, uint32_t dbspace);
OSStatus fileset_create_dbspace(DbFileDatabase *db, const char *name, uint32_t dbspace);
// Opens the main file (running the checkpoint log's restore of dbspace 0)
// and the temporary file. On failure nothing stays open.
OSStatus fileset_open_main(DbFileDatabase *db, const char *name);

bool fileset_grow(DbFileDatabase *db, uint32_t dbspace, uint32_t n, bool format_all);
// Closes one file; the temporary file is always deleted.
void fileset_close(IDatabaseFile *file, bool remove);
void fileset_drop_dbspace(DbFileDatabase *db, uint32_t dbspace);
void fileset_close_all(DbFileDatabase *db);
void fileset_delete_all(DbFileDatabase *db);
// Deletes every file object (closed or not) and empties the table.
void fileset_free_all(DbFileDatabase *db);

// Records (open) or clears the file's open flag in the main header.
void fileset_record_open(DbFileDatabase *db, IDatabaseFile *file, bool open);
bool fileset_open_flag_set(DbFileDatabase *db, a_page_number page);
bool fileset_exists(DbFileDatabase *db, uint32_t dbspace);

// Page count a backup copies (the checkpoint page count; the transaction
// log's end page + 1 once the log exists) and its size in bytes.
uint32_t fileset_backup_page_count(DbFileDatabase *db, IDatabaseFile *file);
bool fileset_file_info(DbFileDatabase *db, uint32_t dbspace, const char **name, uint32_t *pages, uint32_t *fragments);
bool fileset_file_bytes(DbFileDatabase *db, uint32_t dbspace, uint32_t *high, uint32_t *low);
// The checkpoint page count from the file's own header page (byte 28).
uint32_t fileset_load_checkpoint_count(IDatabaseFile *file);

// Gives a page back to its file (free now or after the next checkpoint).
void fileset_release_page(DbFileDatabase *db, a_page_number page, uint8_t usage, uint32_t owner);
void fileset_release_pages(IDatabaseFile *file, const a_page_number *pages, uint32_t count, uint8_t usage);
// Makes a saved page image the page's current image.
void fileset_install_image(DbFileDatabase *db, const void *image);
// A page saved for a rollback, in a cache entry the caller holds: checked
// as a rollback page of the logged table (an index page, or a table page of
// that table; anything else is fatal 201118), then installed as the image of
// the page it names in that page's file; the entry is given back.
void fileset_install_rollback_page(DbFileDatabase *db, CacheInfo *entry, uint32_t logged_table);

// Main header words: the signature (byte 20, answers the old one through
// old) and the 64-bit value at bytes 240-247; the page is marked changed.
void fileset_set_signature(DbFileDatabase *db, uint32_t value, uint32_t *old);
void fileset_set_word240(DbFileDatabase *db, uint64_t value);
// Header images: the grown page count (state 0x80, byte 200).
void fileset_mark_grown(void *header_image, uint32_t page_count);
bool header_count_differs(const void *header_image, uint32_t n);

// The main header page (page 0 of dbspace 0) latched shared, or latched
// exclusive and marked changed (change set); null when it cannot be had.
// A task that holds it exclusive and asks again (marking it changed records
// dbspace 0's open flag in it) gets the page it holds. Given back with
// fileset_release_header.
CacheInfo *fileset_header_page(DbFileDatabase *db, bool change);
void fileset_release_header(CacheInfo *entry);
// A new page of an open file with the usage code and owner, formatted
// (body not cleared); its cache entry latched exclusive, or null.
CacheInfo *fileset_new_page(DbFileDatabase *db, uint32_t dbspace, uint8_t usage, uint32_t owner);
// Gives back the page of an entry the caller holds latched exclusive; the
// entry is gone afterwards.
void fileset_release_entry(DbFileDatabase *db, CacheInfo *entry);

// A new page of the temporary file with the usage code, formatted; answers
// its cache entry latched exclusive (the caller releases the latch with
// cache_release_page and gives the page back with fileset_release_page).
CacheInfo *fileset_new_temp_page(DbFileDatabase *db, uint8_t usage);

// The file part of a checkpoint. Begin answers 0 (nothing changed since
// the last one: nothing else happens), 1, or -1 when the database failed
// (reported; no checkpoint can complete); the cache writes the changed
// pages between the two; End syncs the files, clears their open flags,
// stamps the main header and lets the checkpoint log free the closed
// interval's pre-images. End answers false, reporting the file and the
// cause, when a page write since Begin or a sync failed: the checkpoint did
// not complete and the previous one stays the recovery point.
int fileset_checkpoint_begin(DbFileDatabase *db);
bool fileset_checkpoint_end(DbFileDatabase *db);
// The checkpoint log's restore of every dbspace.
void fileset_restore_all(DbFileDatabase *db);
