// The files the cache reads from and what follows every read: the database
// file of (database, dbspace) is looked up in a small registry; after the
// file has checked and decoded a page, the page number on the image is
// checked, and a failed read leaves a zero image. The entry is latched
// exclusively, or in I/O, for the whole read, so the image is never seen
// half read.
#include "engine/store/cache_read.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/request/request_context.h"
#include "engine/store/cache_io.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"
#include "engine/txn/invalid_page_dump.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_output.h"

namespace {

struct RegisteredFile {
    uint32_t database;
    uint32_t dbspace;
    IDatabaseFile *file;
    char name[512];
    bool encrypted;
};

constexpr int kMaxFiles = 64;
RegisteredFile g_files[kMaxFiles];
int g_file_count = 0;
pthread_mutex_t g_files_mutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t g_physical_reads = 0;

uint32_t read_le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

bool find_file(uint32_t database, uint32_t dbspace, RegisteredFile *out) {
    pthread_mutex_lock(&g_files_mutex);
    bool found = false;
    for (int i = 0; i < g_file_count; ++i) {
        if (g_files[i].database == database && g_files[i].dbspace == dbspace) {
            *out = g_files[i];
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&g_files_mutex);
    return found;
}

}  // namespace

void cache_register_file(IDatabaseFile *file, bool encrypted) {
    const uint32_t database = file->database()->database_number;
    const uint32_t dbspace = file->dbspace();
    pthread_mutex_lock(&g_files_mutex);
    int i = 0;
    while (i < g_file_count && !(g_files[i].database == database && g_files[i].dbspace == dbspace)) ++i;
    if (i < g_file_count || g_file_count < kMaxFiles) {
        if (i == g_file_count) g_file_count++;
        RegisteredFile &r = g_files[i];
        r.database = database;
        r.dbspace = dbspace;
        r.file = file;
        r.encrypted = encrypted;
        r.name[0] = '\0';
        if (file->name()) {
            strncpy(r.name, file->name(), sizeof r.name - 1);
            r.name[sizeof r.name - 1] = '\0';
        }
    }
    pthread_mutex_unlock(&g_files_mutex);
}

void cache_forget_file(IDatabaseFile *file) {
    // No read or write of its pages may still be in flight once it is gone.
    if (g_cache) g_cache->WaitForDatabaseIO(file->database()->database_number);
    pthread_mutex_lock(&g_files_mutex);
    for (int i = 0; i < g_file_count; ++i) {
        if (g_files[i].file == file) {
            g_files[i] = g_files[--g_file_count];
            break;
        }
    }
    pthread_mutex_unlock(&g_files_mutex);
}

uint32_t cache_physical_reads() { return __atomic_load_n(&g_physical_reads, __ATOMIC_ACQUIRE); }

namespace {

// The page-number check; a mismatch marks the entry, dumps the image for a
// strict reader and, when fatal, stops the process (a write of an image
// that is not its page's).
bool check_number(CacheInfo *e, int tolerant, bool fatal) {
    const uint8_t *img = e->image;
    uint32_t low = read_le32(img);
    uint32_t space = img[4] | (img[5] << 8);
    if (low < 0x10000000u && space < 16 && ((space << 28) | low) == e->page) return true;
    RegisteredFile r{};
    bool known = find_file(e->database, e->page >> 28, &r);
    e->flags |= CACHE_FLAG_NUMBER_MISMATCH;
    if (!tolerant && known && r.name[0]) db_dump_invalid_page(r.name, e->image, g_cache_impl->page_size, e->page, r.encrypted);
    page_set_number(e->image, e->page);
    e->image[PAGE_OFF_FLAGS] &= static_cast<uint8_t>(~0x04);
    if (fatal)
        err_assertion(1, 101412, "Page number on page does not match page requested (page %u, found %u)", e->page,
                      (space << 28) | low);
    return false;
}

}  // namespace

bool cache_check_page_number(CacheInfo *e, int tolerant) { return check_number(e, tolerant, !tolerant); }

void cache_fail_damaged_read(CacheInfo *e, bool exclusive) {
    const uint32_t page = e->page, database = e->database;
    RegisteredFile r{};
    const bool known = find_file(database, page >> 28, &r);
    if (exclusive && !(e->flags & CACHE_FLAG_DIRTY)) {
        // Dropped, so that a later reader reads the file again (after a
        // repair it may find the page whole).
        cache_drop_unread_page(e);
    } else {
        tsk_rwlock_release(&e->latch);
    }
    char text[640];
    snprintf(text, sizeof text, "Page %u of %s is damaged or missing; the database needs repair",
             page & 0x0FFFFFFFu, known && r.name[0] ? r.name : "a database file");
    if (known) r.file->database()->damaged_pages.fetch_add(1);
    if (req_current()) {
        msg_error(text);
        err_raise1(DBF_ENTRY_IO_ERROR, text);
        req_unwind(-1);
    }
    // No request to fail: the caller cannot go on without the page.
    err_assertion(1, 101412, "%s", text);
    abort();
}

void cache_dump_entry_image(CacheInfo *e) {
    RegisteredFile r{};
    if (find_file(e->database, e->page >> 28, &r) && r.name[0])
        db_dump_invalid_page(r.name, e->image, g_cache_impl->page_size, e->page, r.encrypted);
}

IDatabaseFile *cache_file_of(uint32_t database, uint32_t dbspace) {
    RegisteredFile r{};
    return find_file(database, dbspace, &r) ? r.file : nullptr;
}

void cache_read_page_sync(CacheInfo *e, int tolerant) { cache_iocb_finish(cache_start_read(e, 0), 1, 0, tolerant); }

void cache_finish_read(CacheInfo *e, bool read, int tolerant) {
    uint32_t size = g_cache_impl->page_size;
    __atomic_fetch_add(&g_physical_reads, 1, __ATOMIC_ACQ_REL);
    // The read decides afresh: a mark left from the entry's last page, or
    // from an earlier damaged read of this one, does not carry over.
    e->flags &= static_cast<uint8_t>(~CACHE_FLAG_NUMBER_MISMATCH);
    if (read) {
        check_number(e, tolerant, false);
        return;
    }
    // A failed or damaged read never leaves its bytes in the entry, and it is
    // answered as a mismatch even where a zero image would carry the right
    // number (page 0 of dbspace 0): there is nothing to dump.
    memset(e->image, 0, size);
    page_set_number(e->image, e->page);
    e->flags |= CACHE_FLAG_NUMBER_MISMATCH;
}
