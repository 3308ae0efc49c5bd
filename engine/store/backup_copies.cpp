// Backup page copies and the page directory (backup_copies.h).
#include "engine/store/backup_copies.h"

#include <stdlib.h>
#include <string.h>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/store/backup_reads.h"
#include "engine/store/checkpoint_log.h"
#include "engine/txn/worker_context.h"
#include "engine/values/db_stream.h"

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "utils/messages/err_assertion.h"

namespace {

enum : uint32_t { BACKUP_LAST_DBSPACE = BACKUP_LAST_FILE };

uint32_t page_size_of(DbFileDatabase *db) { return db->settings->page_size; }

uint32_t &entry_at(CacheInfo *e, uint32_t i) {
    return *reinterpret_cast<uint32_t *>(e->image + DIR_OFF_ENTRIES + 4 * i);
}
uint32_t span_of(CacheInfo *e) { return page_get32(e->image, DIR_OFF_SPAN); }
uint32_t base_of(CacheInfo *e) { return page_get32(e->image, DIR_OFF_BASE) & 0x0FFFFFFFu; }
uint32_t last_of(CacheInfo *e) { return page_get32(e->image, DIR_OFF_LAST); }

// last = E x span - 1, or all ones when that does not fit 32 bits.
uint32_t last_for(uint32_t entries, uint32_t span) {
    uint64_t v = uint64_t(entries) * span;
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v - 1);
}

void format_dir(CacheInfo *e, uint32_t page_size, uint32_t base, uint32_t span) {
    uint32_t n = dir_entries_per_page(page_size);
    page_put32(e->image, DIR_OFF_SPAN, span);
    page_put32(e->image, DIR_OFF_BASE, base);
    page_put32(e->image, DIR_OFF_LAST, last_for(n, span));
    memset(e->image + DIR_OFF_ENTRIES, 0, size_t(n) * 4);
    e->image[PAGE_OFF_USAGE_FLAGS] &= uint8_t(~DIR_FLAG_HAS_ENTRY);
}

CacheInfo *get_dir(DbFileDatabase *db, uint32_t page, int shared) {
    CacheInfo *e = cache_get_page(page, db->database_number, shared, 0, 0);
    if (page_usage(e->image) != PAGE_USAGE_DIRECTORY) {
        cache_release_page(e);
        err_assertion(1, BACKUP_ERR_DIRECTORY_USAGE, "Invalid usage bits encountered on map page (page = 0x%x)", page);
    }
    return e;
}

// A directory page about to change: the cache learns of it first, so the
// change is never lost when the page is written out and read again.
CacheInfo *change(CacheInfo *e) {
    cache_note_page_change(e);
    return e;
}

CacheInfo *new_dir_page(DbFileDatabase *db) {
    CacheInfo *e = fileset_new_temp_page(db, PAGE_USAGE_DIRECTORY);
    if (!e) err_assertion(1, BACKUP_ERR_DIRECTORY_EMPTY, "No page for the backup directory");
    db->map_pages.fetch_add(1);
    return e;
}

// The rest of a free: the page goes back through the temporary file.
void release_dir(DbFileDatabase *db, uint32_t page) {
    fileset_release_page(db, page, PAGE_USAGE_DIRECTORY, 0xFFFFFFFFu);
    db->map_pages.fetch_sub(1);
}

// While a directory page is being freed its request may step aside for
// exclusive access: the page held is let go then and taken again after.
class FreeMapYieldAction final : public YieldAction {
public:
    FreeMapYieldAction(DbFileDatabase *db, CacheInfo **held, uint32_t page)
        : db_(db), held_(held), page_(page), connection_(conn_current()) {
        if (connection_) connection_->AddYieldAction(this);
    }
    ~FreeMapYieldAction() override {
        if (connection_ && listed) connection_->RemoveYieldAction(this);
    }
    void release() override {
        if (*held_) cache_release_page(*held_);
        *held_ = nullptr;
    }
    void reacquire() override {
        if (*held_) return;
        CacheInfo *e = cache_get_page(page_, db_->database_number, 0, 0, 0);
        if (!(e->flags & CACHE_FLAG_DIRTY)) cache_note_page_change(e);
        *held_ = e;
    }

private:
    DbFileDatabase *db_;
    CacheInfo **held_;
    uint32_t page_;
    Connection *connection_;
};

// Frees the copies (on a leaf, with free_copies) or the subtrees the page
// names, then the page; answers the copies freed on this page.
void free_page(DbFileDatabase *db, uint32_t page, bool free_copies) {
    CacheInfo *e = get_dir(db, page, 0);
    if (!(e->flags & CACHE_FLAG_DIRTY)) cache_note_page_change(e);
    FreeMapYieldAction action(db, &e, page);
    const uint32_t n = dir_entries_per_page(page_size_of(db));
    const bool leaf = span_of(e) == 1;
    for (uint32_t i = 0; i < n; ++i) {
        if (!e) action.reacquire();
        const uint32_t child = entry_at(e, i);
        if (!child) continue;
        if (!leaf)
            free_page(db, child, free_copies);
        else if (free_copies)
            release_dir(db, child);
        // Stepping aside here lets the page go (the action) until after.
        wrk_check_cancel(0);
    }
    if (e) cache_release_page(e);
    release_dir(db, page);
}

}  // namespace

uint32_t dir_entries_per_page(uint32_t page_size) { return (page_size - 4 - 32) / 4; }

uint32_t dir_new_root(DbFileDatabase *db) {
    CacheInfo *e = new_dir_page(db);
    format_dir(e, page_size_of(db), 0, 1);
    uint32_t page = e->page;
    cache_release_page(e);
    return page;
}

uint32_t dir_lookup(DbFileDatabase *db, uint32_t root, uint32_t index) {
    if (root == 0) err_assertion(1, BACKUP_ERR_DIRECTORY_EMPTY, "Hash index directory is empty");
    CacheInfo *e = get_dir(db, root, 1);
    for (;;) {
        index -= base_of(e);
        if (index > (last_of(e) & 0x0FFFFFFFu) && last_of(e) != 0xFFFFFFFFu) break;
        uint32_t span = span_of(e);
        uint32_t v = entry_at(e, span == 1 ? index : index / span);
        if (span == 1 || v == 0) {
            cache_release_page(e);
            return span == 1 ? v : 0;
        }
        CacheInfo *next = get_dir(db, v, 1);
        cache_release_page(e);
        e = next;
    }
    cache_release_page(e);
    return 0;
}

void dir_insert(DbFileDatabase *db, uint32_t root, uint32_t index, uint32_t value) {
    const uint32_t ps = page_size_of(db), n = dir_entries_per_page(ps);
    CacheInfo *spare = new_dir_page(db);
    CacheInfo *r = get_dir(db, root, 0);
    // 1. Grow the root until it covers the index; its entries move down.
    while (last_of(r) != 0xFFFFFFFFu && index > last_of(r)) {
        uint32_t span = span_of(r);
        bool held = (r->image[PAGE_OFF_USAGE_FLAGS] & DIR_FLAG_HAS_ENTRY) != 0;
        uint32_t copy = 0;
        if (held) {
            change(spare);
            format_dir(spare, ps, 0, span);
            memcpy(spare->image + DIR_OFF_ENTRIES, r->image + DIR_OFF_ENTRIES, size_t(n) * 4);
            spare->image[PAGE_OFF_USAGE_FLAGS] |= DIR_FLAG_HAS_ENTRY;
            copy = spare->page;
            cache_release_page(spare);
            spare = new_dir_page(db);
        }
        change(r);
        format_dir(r, ps, 0, span * n);
        if (copy) {
            entry_at(r, 0) = copy;
            r->image[PAGE_OFF_USAGE_FLAGS] |= DIR_FLAG_HAS_ENTRY;
        }
    }
    // 2. Descend, making the missing pages from the spare.
    CacheInfo *e = r;
    index -= base_of(e);
    while (span_of(e) > 1) {
        uint32_t s = span_of(e), slot = index / s;
        CacheInfo *child;
        if (entry_at(e, slot)) {
            child = get_dir(db, entry_at(e, slot), 0);
        } else {
            if (!spare) spare = new_dir_page(db);
            child = spare;
            spare = nullptr;
            change(child);
            format_dir(child, ps, s * slot, s / n);  // bases count from the parent's
            change(e);
            entry_at(e, slot) = child->page;
            e->image[PAGE_OFF_USAGE_FLAGS] |= DIR_FLAG_HAS_ENTRY;
        }
        cache_release_page(e);
        e = child;
        index -= base_of(child);
    }
    // 3. The leaf.
    change(e);
    entry_at(e, index) = value;
    e->image[PAGE_OFF_USAGE_FLAGS] |= DIR_FLAG_HAS_ENTRY;
    cache_release_page(e);
    if (spare) {
        uint32_t page = spare->page;
        cache_release_page(spare);
        release_dir(db, page);
    }
}

void dir_free(DbFileDatabase *db, uint32_t root, bool free_copies) {
    if (root) free_page(db, root, free_copies);
}

bool backup_active(DatabaseFile *f) {
    if (__atomic_load_n(&f->backup_root, __ATOMIC_ACQUIRE) == 0) return false;
    tsk_rwlock_shared(&f->backup_lock);
    if (f->backup_root != 0) return true;
    tsk_rwlock_release(&f->backup_lock);
    return false;
}

bool backup_save_copy(DbFileDatabase *db, uint32_t root, const void *image, uint32_t index) {
    const uint32_t ps = page_size_of(db);
    CacheInfo *t = fileset_new_temp_page(db, PAGE_USAGE_DIRECTORY);
    if (!t) return false;
    db->map_pages.fetch_add(1);
    uint32_t page = t->page;
    // The copy goes to the file directly: the entry is given up so that its
    // formatted image never overwrites the copy.
    cache_drop_unread_page(t);
    IDatabaseFile *temp = fileset_find(db, DBFILE_DBSPACE_TEMP);
    void *buffer = nullptr;
    if (posix_memalign(&buffer, 4096, ps) != 0) return false;
    memcpy(buffer, image, ps);
    bool ok = temp && temp->WritePage(page_number_index(page), buffer);
    free(buffer);
    if (!ok) {
        release_dir(db, page);
        return false;
    }
    dir_insert(db, root, index, page);
    return true;
}

void backup_note_change(IDatabaseFile *file, CacheInfo *e) {
    if (!file || file->dbspace() > BACKUP_LAST_DBSPACE) return;
    auto *f = static_cast<DatabaseFile *>(file);
    if (__atomic_load_n(&f->backup_root, __ATOMIC_ACQUIRE) == 0) return;
    if (!backup_active(f)) return;
    uint32_t index = page_number_index(e->page);
    // Pages beyond the checkpoint count are not read by the backup.
    if (index <= f->checkpoint_page_count() && dir_lookup(f->database(), f->backup_root, index) == 0)
        backup_save_copy(f->database(), f->backup_root, e->image, index);
    tsk_rwlock_release(&f->backup_lock);
}

int backup_begin(DbFileDatabase *db) {
    // Every page changed from now on carries a higher counter.
    db->backup_start_counter = ckpt_next_counter(db);
    for (uint32_t d = 0; d <= BACKUP_LAST_DBSPACE; ++d) {
        auto *f = static_cast<DatabaseFile *>(fileset_find(db, d));
        if (!f || !f->is_open()) continue;
        uint32_t root = dir_new_root(db);
        if (d == DBFILE_DBSPACE_MAIN) {
            // The main header as it is now is the backup's header copy.
            CacheInfo *h = cache_get_page(page_number_make(0, 0), db->database_number, 1, 0, 0);
            if (h) {
                backup_save_copy(db, root, h->image, 0);
                cache_release_page(h);
            }
        }
        tsk_rwlock_exclusive(&f->backup_lock);
        __atomic_store_n(&f->backup_root, root, __ATOMIC_RELEASE);
        tsk_rwlock_release(&f->backup_lock);
    }
    return 1;
}

void backup_end(DbFileDatabase *db) {
    for (uint32_t d = 0; d <= BACKUP_LAST_DBSPACE; ++d) {
        auto *f = static_cast<DatabaseFile *>(fileset_find(db, d));
        if (!f || !f->is_open() || f->backup_root == 0) continue;
        tsk_rwlock_exclusive(&f->backup_lock);
        uint32_t root = f->backup_root;
        __atomic_store_n(&f->backup_root, 0u, __ATOMIC_RELEASE);
        tsk_rwlock_release(&f->backup_lock);
        dir_free(db, root, true);
    }
}

namespace {

// The copy of the page when the directory has one: read into buffer.
bool read_copy(DbFileDatabase *db, DatabaseFile *f, uint32_t index, void *buffer) {
    if (!backup_active(f)) return false;
    uint32_t copy = dir_lookup(db, f->backup_root, index);
    bool done = false;
    if (copy) {
        IDatabaseFile *temp = fileset_find(db, DBFILE_DBSPACE_TEMP);
        done = temp && temp->ReadPage(page_number_index(copy), buffer, false);
        db->disk_reads.fetch_add(1);
    }
    tsk_rwlock_release(&f->backup_lock);
    return done;
}

}  // namespace

namespace {

// A cached page changed since the backup began without its copy: the
// backup would carry a page newer than its start.
void check_unchanged(DbFileDatabase *db, const void *image, uint32_t dbspace, uint32_t index) {
    if (page_decoded_counter(page_get64(image, PAGE_OFF_MOD_COUNTER)) > db->backup_start_counter && db->backup_start_counter)
        err_assertion_request(BACKUP_ERR_DIRTY_PAGE, "Attempt to write a dirty page (%x) to a backup",
                              page_number_make(dbspace, index));
}

int read_log_page(DbFileDatabase *db, IDatabaseFile *f, uint32_t index, void *buffer, bool forced) {
    BackupLogSource *log = db->backup_log;
    uint32_t limit = fileset_backup_page_count(db, f);
    if (log) {
        const uint32_t end = log->BackupEndPage(index, buffer);
        if (end == index) {
            backup_prepare_image(f, buffer, index);
            return BACKUP_LOG_END_PAGE;
        }
        limit = end + 1;
    }
    if (index >= limit) return BACKUP_BEYOND_FILE;
    if (log && log->BackupPage(index, buffer)) {
        backup_prepare_image(f, buffer, index);
    } else if (forced || index == 0) {
        if (f->ReadPage(index, buffer, false)) backup_prepare_image(f, buffer, index);
    }
    return BACKUP_PAGE_GIVEN;
}

}  // namespace

int backup_read_page(DbFileDatabase *db, uint32_t dbspace, uint32_t index, void *buffer, bool forced) {
    IDatabaseFile *file = fileset_find(db, dbspace);
    if (!file || !file->is_open()) return BACKUP_NO_FILE;
    if (dbspace == DBFILE_DBSPACE_LOG) return read_log_page(db, file, index, buffer, forced);
    auto *f = static_cast<DatabaseFile *>(file);
    if (index >= fileset_backup_page_count(db, f)) return BACKUP_BEYOND_FILE;
    if (read_copy(db, f, index, buffer)) {
        backup_prepare_image(f, buffer, index);
        return BACKUP_PAGE_GIVEN;
    }
    if (!forced && !(dbspace == 0 && index == 5)) return BACKUP_PAGE_GIVEN;
    // No copy yet. Under the page's latch no writer can change it: a copy
    // made meanwhile is the image of the start, else the cached image is.
    // The latch is waited for, never only tried: a writer holding it may not
    // have made its copy yet while the file still holds an older image than
    // the cache.
    if (CacheInfo *e = cache_get_page(page_number_make(dbspace, index), db->database_number, 1, 0, 0)) {
        bool copied = read_copy(db, f, index, buffer);
        if (!copied) memcpy(buffer, e->image, page_size_of(db));
        cache_release_page(e);
        if (!copied) check_unchanged(db, buffer, dbspace, index);
        backup_prepare_image(f, buffer, index);
        return BACKUP_PAGE_GIVEN;
    }
    // The page could not be had through the cache: the file holds its latest
    // image unless a writer copied it meanwhile.
    f->ReadPage(index, buffer, false);
    read_copy(db, f, index, buffer);
    backup_prepare_image(f, buffer, index);
    return BACKUP_PAGE_GIVEN;
}
