// The file set (see fileset.h): the database's table of file objects, the
// opens and closes that keep the page cache's file registry and the main
// header's per-dbspace open flags right, and the file part of a checkpoint.
// Header pages are changed only while latched exclusive through the cache,
// and every change follows the cache's change-marking rule, so the header's
// pre-image reaches the checkpoint log before the header is rewritten.
#include "engine/store/fileset.h"

#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/store/backup_reads.h"
#include "engine/store/cache_flush.h"
#include "engine/store/cache_read.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/file_header.h"
#include "engine/store/header_settings.h"
#include "engine/store/page_cache.h"
#include "engine/store/tarrow_store.h"
#include "engine/values/datetime.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_output.h"

namespace {

// Guards the making of file objects in the table slots.
std::mutex g_table_lock;

DbFileHeader *header_of(CacheInfo *entry) { return reinterpret_cast<DbFileHeader *>(entry->image); }

// ---- file operations the file set drives ---------------------------------
DatabaseFile *as_file(IDatabaseFile *file) { return static_cast<DatabaseFile *>(file); }
void reset_deferred_frees(IDatabaseFile *file) { as_file(file)->ResetDeferredFreeSet(); }
void free_deferred_pages(IDatabaseFile *file) { as_file(file)->FreeDeferredPages(); }
void size_changed_pages(IDatabaseFile *file) { as_file(file)->SizeChangedPageSet(); }
// The set becomes the previous one; the checkpoint page counts roll.
void roll_changed_pages(IDatabaseFile *file) { as_file(file)->StartChangedPageInterval(); }
void clear_changed_pages(IDatabaseFile *file) { as_file(file)->ClearChangedPageSets(); }
void clear_previous_changed_pages(IDatabaseFile *file) { as_file(file)->ClearPreviousChangedPageSet(); }
CacheInfo *allocate_formatted_page(IDatabaseFile *file, uint8_t usage, uint32_t owner) {
    return file->AllocateFormattedPage(usage, owner, 0);
}
void release_page(IDatabaseFile *file, CacheInfo *entry, uint32_t index, uint8_t usage, uint32_t owner) {
    file->ReleasePage(entry, index, usage, owner);
}
void install_page_image(IDatabaseFile *file, const void *image) { file->InstallPageImage(const_cast<void *>(image)); }
void discard_dbspace(DbFileDatabase *db, uint32_t dbspace) {
    if (g_cache) cache_discard_dbspace(db->database_number, dbspace);
}

bool server_failed() { return err_fatal_index() != ERR_INDEX_SUCCESS; }

bool encrypted(DbFileDatabase *db) { return db->settings && db->settings->encrypter; }

// A checkpoint that cannot complete says why; the last completed one stays
// the point recovery returns to.
void refuse_checkpoint(DbFileDatabase *db) {
    std::string why = dbfile_failure_text(db);
    char text[768];
    snprintf(text, sizeof text,
             "Checkpoint of database %u failed: %s; the last completed checkpoint remains the recovery point",
             db->database_number, why.empty() ? "a page write or sync failed" : why.c_str());
    msg_error(text);
}

// The header page of a file, latched exclusive and marked changed (the
// main file's through fileset_header_page); given back with release_file_header.
CacheInfo *file_header_for_change(IDatabaseFile *file) {
    DbFileDatabase *db = file->database();
    if (file->dbspace() == DBFILE_DBSPACE_MAIN) return fileset_header_page(db, true);
    CacheInfo *entry = cache_get_page(file->first_page_number(), db->database_number, 0, 0, 0);
    if (entry) cache_note_page_change(entry);
    return entry;
}
void release_file_header(IDatabaseFile *file, CacheInfo *entry) {
    if (file->dbspace() == DBFILE_DBSPACE_MAIN)
        fileset_release_header(entry);
    else if (entry)
        cache_release_page(entry);
}

// Checks the header's counter against the database's and sets it (201502).
void stamp_header(DbFileDatabase *db, CacheInfo *entry) {
    page_stamp_counter(entry->image, db->modification_counter.load());
}

// The open flag of a dbspace read from the main file's own header page
// (before the main file's pages may be cached: its restore writes to disk).
bool main_file_open_flag(IDatabaseFile *main, uint32_t dbspace) {
    std::vector<uint8_t> page(main->page_size());
    if (!main->ReadPage(0, page.data(), true)) return false;
    return reinterpret_cast<const DbFileHeader *>(page.data())->dbspace_open[dbspace] != 0;
}

// The file's state right after an open (see fileset_open).
void set_up_opened_file(DbFileDatabase *db, IDatabaseFile *file) {
    const uint32_t d = file->dbspace();
    cache_register_file(file, encrypted(db));
    if (db->read_only && d != DBFILE_DBSPACE_TEMP) return;
    file->change_state(DBF_STATE_CLEANABLE, 0);
    bool recorded = false;
    if (file->allocated_pages() != 1 && d != DBFILE_DBSPACE_TEMP) {
        IDatabaseFile *main = fileset_find(db, DBFILE_DBSPACE_MAIN);
        if (d == DBFILE_DBSPACE_MAIN)
            recorded = main_file_open_flag(file, d);
        else if (main && main->is_open())
            recorded = fileset_open_flag_set(db, page_number_make(d, 0));
    }
    file->change_state(recorded ? DBF_STATE_OPEN_RECORDED : 0,
                       uint8_t(DBF_STATE_CHANGED | (recorded ? 0 : DBF_STATE_OPEN_RECORDED)));
    reset_deferred_frees(file);
    if (d != DBFILE_DBSPACE_TEMP) size_changed_pages(file);
}

// The checkpoint step of one changed file.
void checkpoint_file(IDatabaseFile *file) {
    // The deferred frees run before the header is latched: freeing takes the
    // free-map lock and may then record the open flag in the main header, so
    // latching the header first would invert that order against a request
    // that frees or allocates at the same time.
    free_deferred_pages(file);
    CacheInfo *entry = file_header_for_change(file);
    if (entry) {
        header_of(entry)->checkpoint_pages = file->page_count();
        release_file_header(file, entry);
    }
    // The changed mark is cleared before the interval rolls, never after:
    // a page first changed after the roll, or a page freed by another task
    // into the deferred set since the free step above, marks the file again
    // for the next checkpoint. Cleared afterwards, such a mark was lost:
    // the next checkpoints passed the file by, its deferred pages stayed
    // allocated in the map and a close forgot them.
    file->change_state(0, DBF_STATE_CHANGED);
    if (file->DeferredFreeCount() != 0) file->change_state(DBF_STATE_CHANGED, 0);
    roll_changed_pages(file);
}

void release_files(DbFileDatabase *db) {
    fileset_free_all(db);
    db->file_slots_in_use = 0;
}

}  // namespace

namespace {
// The main header a task holds latched exclusive through
// fileset_header_page: marking it changed runs the main file's first-change
// processing, which records dbspace 0's open flag in this same page, so a
// nested request of the holder is answered with the page it holds.
thread_local CacheInfo *t_held_header = nullptr;
thread_local uint32_t t_held_depth = 0;
}  // namespace

CacheInfo *fileset_header_page(DbFileDatabase *db, bool change) {
    if (t_held_header && t_held_header->database == db->database_number) {
        ++t_held_depth;
        return t_held_header;
    }
    CacheInfo *entry = cache_get_page(0, db->database_number, change ? 0 : 1, 0, 0);
    if (entry && change) {
        t_held_header = entry;
        t_held_depth = 1;
        cache_note_page_change(entry);
    }
    return entry;
}

void fileset_release_header(CacheInfo *entry) {
    if (!entry) return;
    if (entry == t_held_header) {
        if (--t_held_depth != 0) return;
        t_held_header = nullptr;
    }
    cache_release_page(entry);
}

IDatabaseFile *fileset_find(DbFileDatabase *db, uint32_t dbspace) {
    if (dbspace >= 16) return nullptr;
    std::lock_guard<std::mutex> guard(g_table_lock);
    return db->files[dbspace];
}

IDatabaseFile *fileset_get(DbFileDatabase *db, uint32_t dbspace) {
    if (dbspace >= 16) return nullptr;
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (!db->files[dbspace]) {
        db->files[dbspace] = new DatabaseFile(db, dbspace);
        if (db->file_slots_in_use < dbspace + 1) db->file_slots_in_use = dbspace + 1;
    }
    return db->files[dbspace];
}

IDatabaseFile *fileset_log_file(DbFileDatabase *db) { return fileset_get(db, DBFILE_DBSPACE_LOG); }

OSStatus fileset_open(DbFileDatabase *db, const char *name, uint32_t dbspace, int open_flags) {
    IDatabaseFile *file = fileset_get(db, dbspace);
    if (!file) return OSStatus{OSF_KIND_FILE, HDR_ERR_UNREADABLE};
    if (file->is_open()) return osf_ok();
    // Relative names of further files are taken beside the main file.
    IDatabaseFile *main = dbspace != DBFILE_DBSPACE_MAIN ? fileset_find(db, DBFILE_DBSPACE_MAIN) : nullptr;
    const char *reference = main && main->is_open() ? main->name() : nullptr;
    OSStatus st = file->Open(name, open_flags, nullptr, reference);
    if (!osf_failed(st)) set_up_opened_file(db, file);
    return st;
}

OSStatus fileset_open_dbspace(DbFileDatabase *db, const char *name, uint32_t dbspace) {
    return fileset_open(db, name, dbspace, FILESET_OPEN_READ_WRITE);
}

OSStatus fileset_create_dbspace(DbFileDatabase *db, const char *name, uint32_t dbspace) {
    OSStatus st = fileset_open(db, name, dbspace, FILESET_OPEN_CREATE);
    IDatabaseFile *file = fileset_find(db, dbspace);
    if (file && file->is_open()) file->change_state(DBF_STATE_CHANGED, 0);
    return st;
}

OSStatus fileset_open_main(DbFileDatabase *db, const char *name) {
    IDatabaseFile *main = nullptr;
    if (!db->no_main_file) {
        OSStatus st = fileset_open(db, name, DBFILE_DBSPACE_MAIN, FILESET_OPEN_READ_WRITE);
        if (osf_failed(st)) {
            release_files(db);
            return st;
        }
        main = fileset_find(db, DBFILE_DBSPACE_MAIN);
        CheckpointLogOptions options;
        options.small_buffer = store_large_log_buffer();
        db->checkpoint_log = CheckpointLog::Create(db, main, options);
        db->checkpoint_log->RestoreSystemDbspace();
        if (db->checkpoint_log->damaged()) {
            // Nothing was installed: the files stay as the crash left them
            // for a repair, and the database is not opened over them.
            msg_error("The database cannot be opened: its checkpoint log is damaged (reported above)");
            db->checkpoint_log->DeleteThis();
            db->checkpoint_log = nullptr;
            if (g_cache) cache_discard_database(db->database_number);
            const bool allowed = db->unclean_close_allowed;
            db->unclean_close_allowed = true;
            fileset_close(main, false);
            db->unclean_close_allowed = allowed;
            release_files(db);
            return OSStatus{OSF_KIND_FILE, HDR_ERR_UNREADABLE};
        }
        // The restored header says whether dbspace 0's open flag stands.
        const bool recorded = main->allocated_pages() != 1 && main_file_open_flag(main, DBFILE_DBSPACE_MAIN);
        main->change_state(recorded ? DBF_STATE_OPEN_RECORDED : 0, recorded ? 0 : DBF_STATE_OPEN_RECORDED);
    }
    OSStatus st = fileset_open(db, nullptr, DBFILE_DBSPACE_TEMP, FILESET_OPEN_CREATE);
    if (osf_failed(st)) {
        if (g_cache) cache_discard_database(db->database_number);
        if (main) fileset_close(main, false);
        release_files(db);
        return st;
    }
    // Tables of this database may be encrypted: freed page bodies are
    // cleared from now on in every database.
    if (db->settings && db->settings->encryption_kind == HDR_ENCRYPT_TABLES) store_set_clear_pages();
    if (main && db->encrypt_temp_file)
        static_cast<DatabaseFile *>(fileset_find(db, DBFILE_DBSPACE_TEMP))->set_force_encryption(true);
    return osf_ok();
}

bool fileset_grow(DbFileDatabase *db, uint32_t dbspace, uint32_t n, bool format_all) {
    if (n == 0) return true;
    IDatabaseFile *file = fileset_find(db, dbspace);
    return file && file->is_open() && file->Grow(n, format_all);
}

void fileset_close(IDatabaseFile *file, bool remove) {
    if (!file || !file->is_open()) return;
    DbFileDatabase *db = file->database();
    if (file->dbspace() == DBFILE_DBSPACE_TEMP) {
        // Temporary pages are worth nothing once the file goes.
        discard_dbspace(db, DBFILE_DBSPACE_TEMP);
        cache_forget_file(file);
        file->Close(true);
        return;
    }
    if (!db->unclean_close_allowed && (file->state() & DBF_STATE_OPEN_RECORDED) && !server_failed())
        err_assertion(1, FILESET_ERR_CLOSE_DIRTY, "Attempt to close a file marked as dirty (%s)",
                      file->name() ? file->name() : "");
    clear_changed_pages(file);
    // Its pages leave the cache before the descriptor is closed: the idle
    // writer or an eviction writes a changed page through the file its
    // entry names, and must never reach a closed descriptor (nor a file
    // that took its number since). A page still changed here is not
    // written: after a failed final checkpoint the file stays as it is for
    // recovery.
    discard_dbspace(db, file->dbspace());
    cache_forget_file(file);
    file->Close(remove);
}

void fileset_drop_dbspace(DbFileDatabase *db, uint32_t dbspace) {
    IDatabaseFile *file = fileset_find(db, dbspace);
    if (!file || !file->is_open()) return;
    discard_dbspace(db, dbspace);
    fileset_close(file, true);
}

namespace {
void close_every_file(DbFileDatabase *db, bool remove) {
    fileset_close(fileset_find(db, DBFILE_DBSPACE_TEMP), true);
    for (int d = DBFILE_DBSPACE_TEMP - 1; d >= 0; --d) fileset_close(fileset_find(db, uint32_t(d)), remove);
}
}  // namespace

void fileset_close_all(DbFileDatabase *db) { close_every_file(db, false); }

void fileset_delete_all(DbFileDatabase *db) { close_every_file(db, true); }

void fileset_free_all(DbFileDatabase *db) {
    // No page of the database may outlive the file objects it names.
    if (g_cache) cache_discard_database(db->database_number);
    if (db->checkpoint_log) {
        db->checkpoint_log->DeleteThis();
        db->checkpoint_log = nullptr;
    }
    for (uint32_t d = 0; d < 16; ++d) {
        IDatabaseFile *file = nullptr;
        {
            std::lock_guard<std::mutex> guard(g_table_lock);
            file = db->files[d];
            db->files[d] = nullptr;
        }
        if (!file) continue;
        cache_forget_file(file);
        delete file;
    }
}

void fileset_record_open(DbFileDatabase *db, IDatabaseFile *file, bool open) {
    const uint32_t d = file->dbspace();
    if (d == DBFILE_DBSPACE_TEMP) return;
    CacheInfo *entry = fileset_header_page(db, true);
    if (!entry) return;
    DbFileHeader *h = header_of(entry);
    if (open) {
        h->dbspace_open[d] = 1;
    } else {
        if (d == DBFILE_DBSPACE_MAIN && file->page_count() > FILESET_UNDO_LIST_PAGE) {
            CacheInfo *undo = cache_get_page(FILESET_UNDO_LIST_PAGE, db->database_number, 1, 0, 0);
            if (undo) {
                const uint16_t count = page_get16(undo->image, FILESET_UNDO_COUNT_OFFSET);
                const bool list_page = page_usage(undo->image) == PAGE_USAGE_PAGE_LIST;
                cache_release_page(undo);
                if (list_page && count != 0)
                    err_assertion(1, FILESET_ERR_UNDO_PAGES, "Attempt to close a file that has undo pages");
            }
        }
        if (!server_failed()) h->dbspace_open[d] = 0;
    }
    stamp_header(db, entry);
    fileset_release_header(entry);
    if (!server_failed()) file->change_state(open ? DBF_STATE_OPEN_RECORDED : 0, open ? 0 : DBF_STATE_OPEN_RECORDED);
}

bool fileset_open_flag_set(DbFileDatabase *db, a_page_number page) {
    CacheInfo *entry = fileset_header_page(db, false);
    if (!entry) return false;
    const bool set = header_of(entry)->dbspace_open[page_number_dbspace(page)] != 0;
    fileset_release_header(entry);
    return set;
}

bool fileset_exists(DbFileDatabase *db, uint32_t dbspace) {
    if (dbspace > DBSPACE_REFUSED) return false;
    IDatabaseFile *file = fileset_find(db, dbspace);
    return file && file->name() && file->name()[0];
}

uint32_t fileset_backup_page_count(DbFileDatabase *db, IDatabaseFile *file) {
    // The transaction log's end page belongs to the log; without one its
    // allocated pages stand for it.
    if (file->dbspace() == DBFILE_DBSPACE_LOG) {
        if (!db->backup_log) return file->allocated_pages();
        std::vector<uint8_t> scratch(file->page_size());
        return db->backup_log->BackupEndPage(0xFFFFFFFFu, scratch.data()) + 1;
    }
    return file->checkpoint_page_count();
}

bool fileset_file_info(DbFileDatabase *db, uint32_t dbspace, const char **name, uint32_t *pages, uint32_t *fragments) {
    IDatabaseFile *file = fileset_find(db, dbspace);
    if (!file || !file->is_open()) return false;
    *name = file->name();
    *pages = fileset_backup_page_count(db, file);
    *fragments = uint32_t(osf_fragment_count(file->os_file()));
    return true;
}

bool fileset_file_bytes(DbFileDatabase *db, uint32_t dbspace, uint32_t *high, uint32_t *low) {
    IDatabaseFile *file = fileset_find(db, dbspace);
    if (!file || !file->is_open()) return false;
    const uint64_t bytes = uint64_t(fileset_backup_page_count(db, file)) * file->page_size();
    *high = uint32_t(bytes >> 32);
    *low = uint32_t(bytes);
    return true;
}

uint32_t fileset_load_checkpoint_count(IDatabaseFile *file) {
    std::vector<uint8_t> page(file->page_size());
    if (!file->ReadPage(0, page.data(), false)) return 0;
    return reinterpret_cast<const DbFileHeader *>(page.data())->checkpoint_pages;
}

void fileset_set_signature(DbFileDatabase *db, uint32_t value, uint32_t *old) {
    CacheInfo *entry = fileset_header_page(db, true);
    if (!entry) return;
    if (old) *old = header_of(entry)->signature;
    header_of(entry)->signature = value;
    fileset_release_header(entry);
}

void fileset_set_word240(DbFileDatabase *db, uint64_t value) {
    CacheInfo *entry = fileset_header_page(db, true);
    if (!entry) return;
    page_put64(entry->image, 240, value);
    fileset_release_header(entry);
}

void fileset_mark_grown(void *header_image, uint32_t page_count) {
    DbFileHeader *h = static_cast<DbFileHeader *>(header_image);
    h->state |= HDR_STATE_PAGE_COUNT_VALID;
    h->page_count = page_count;
}

bool header_count_differs(const void *header_image, uint32_t n) {
    const DbFileHeader *h = static_cast<const DbFileHeader *>(header_image);
    return !((h->state & HDR_STATE_PAGE_COUNT_VALID) && h->page_count == n);
}

CacheInfo *fileset_new_page(DbFileDatabase *db, uint32_t dbspace, uint8_t usage, uint32_t owner) {
    IDatabaseFile *file = fileset_find(db, dbspace);
    if (!file || !file->is_open()) return nullptr;
    return allocate_formatted_page(file, usage, owner);
}

CacheInfo *fileset_new_temp_page(DbFileDatabase *db, uint8_t usage) {
    CacheInfo *entry = fileset_new_page(db, DBFILE_DBSPACE_TEMP, usage, 0xFFFFFFFFu);
    if (entry) FormatPageBody(entry->image, db, true);
    return entry;
}

void fileset_release_page(DbFileDatabase *db, a_page_number page, uint8_t usage, uint32_t owner) {
    IDatabaseFile *file = fileset_find(db, page_number_dbspace(page));
    if (file && file->is_open()) release_page(file, nullptr, page_number_index(page), usage, owner);
}

void fileset_release_entry(DbFileDatabase *db, CacheInfo *entry) {
    IDatabaseFile *file = fileset_find(db, page_number_dbspace(entry->page));
    if (!file || !file->is_open()) {
        cache_release_page(entry);
        return;
    }
    const uint8_t usage = page_usage(entry->image);
    const uint32_t owner =
        usage == PAGE_USAGE_TABLE || usage == PAGE_USAGE_INDEX ? page_get32(entry->image, 24) : 0xFFFFFFFFu;
    release_page(file, entry, page_number_index(entry->page), usage, owner);
}

void fileset_release_pages(IDatabaseFile *file, const a_page_number *pages, uint32_t count, uint8_t usage) {
    for (uint32_t i = 0; i < count; ++i) release_page(file, nullptr, page_number_index(pages[i]), usage, 0xFFFFFFFFu);
}

void fileset_install_image(DbFileDatabase *db, const void *image) {
    IDatabaseFile *file = fileset_find(db, page_number_dbspace(page_stored_number(image)));
    if (file && file->is_open()) install_page_image(file, image);
}

void fileset_install_rollback_page(DbFileDatabase *db, CacheInfo *entry, uint32_t logged_table) {
    if (page_check_rollback(entry->image, logged_table)) fileset_install_image(db, entry->image);
    cache_release_page(entry);
}

int fileset_checkpoint_begin(DbFileDatabase *db) {
    if (db->failed.load()) {
        refuse_checkpoint(db);
        return -1;
    }
    db->checkpoint_write_failures = db->write_failures.load();
    CheckpointLog *log = db->checkpoint_log;
    if (log) {
        log->Commit();
        if (log->ProcessDeferredFrees()) log->Commit();
    }
    bool any = false;
    for (uint32_t d = 0; d < DBFILE_DBSPACE_TEMP; ++d) {
        IDatabaseFile *file = fileset_find(db, d);
        if (!file || !file->is_open() || d == DBFILE_DBSPACE_LOG) continue;
        const uint8_t state = file->state();
        if (state & DBF_STATE_CHANGED) checkpoint_file(file);
        any = any || (state & (DBF_STATE_CHANGED | DBF_STATE_OPEN_RECORDED));
        file->change_state(DBF_STATE_CHECKPOINT, DBF_STATE_OPEN_RECORDED);
    }
    if (!any) {
        // No checkpoint runs: no file may look as if one did.
        for (uint32_t d = 0; d < DBFILE_DBSPACE_TEMP; ++d)
            if (IDatabaseFile *file = fileset_find(db, d)) file->change_state(0, DBF_STATE_CHECKPOINT);
        return 0;
    }
    db->checkpoint_start_minute = dt_now_minutes();
    if (log) log->BeginCheckpoint();
    return 1;
}

bool fileset_checkpoint_end(DbFileDatabase *db) {
    // Every page the checkpoint wrote must be on disk before the checkpoint
    // log lets go of the pre-images of the interval: a failed write or sync
    // leaves the previous checkpoint the one recovery returns to.
    bool synced = !db->failed.load();
    for (int d = DBFILE_DBSPACE_TEMP - 1; d >= 0 && synced; --d) {
        IDatabaseFile *file = fileset_find(db, uint32_t(d));
        if (!file || !file->is_open()) continue;
        synced = file->Flush();
        if (synced && uint32_t(d) == DBFILE_DBSPACE_LOG && (file->more_flags() & DBF_MORE_SET_SIZE)) {
            synced = file->FlushAll();
            if (synced) file->change_more_flags(0, DBF_MORE_SET_SIZE);
        }
    }
    if (!synced || db->failed.load() || db->write_failures.load() != db->checkpoint_write_failures) {
        refuse_checkpoint(db);
        for (uint32_t d = 0; d < DBFILE_DBSPACE_TEMP; ++d)
            if (IDatabaseFile *file = fileset_find(db, d)) file->change_state(0, DBF_STATE_CHECKPOINT);
        return false;
    }
    // Marked changed before anything is written into it, so that a
    // pre-image saved now is the header as it was.
    CacheInfo *entry = fileset_header_page(db, true);
    for (int d = DBFILE_DBSPACE_TEMP - 1; d >= 0; --d) {
        IDatabaseFile *file = fileset_find(db, uint32_t(d));
        if (!file || !file->is_open()) continue;
        if (uint32_t(d) != DBFILE_DBSPACE_LOG) {
            file->change_more_flags(0, DBF_MORE_SYNC_AT_CHECKPOINT);
            // A file changed again while the checkpoint ran has recorded its
            // open flag anew: that record stays.
            if (entry && !(file->state() & DBF_STATE_OPEN_RECORDED)) header_of(entry)->dbspace_open[d] = 0;
        }
        clear_previous_changed_pages(file);
        file->change_state(0, DBF_STATE_CHECKPOINT);
    }
    if (entry) {
        DbFileHeader *h = header_of(entry);
        h->checkpoint_minute = dt_minutes_to_1600_base(db->checkpoint_start_minute);
        h->state &= ~uint32_t(HDR_STATE_BACKUP_COPY);
        stamp_header(db, entry);
        fileset_release_header(entry);
    }
    const bool ended = !db->checkpoint_log || db->checkpoint_log->EndCheckpoint();
    if (!ended || db->failed.load()) {
        refuse_checkpoint(db);
        return false;
    }
    db->checkpoints.fetch_add(1);
    return true;
}

void fileset_restore_all(DbFileDatabase *db) {
    if (db->checkpoint_log) db->checkpoint_log->RestoreAll();
}
