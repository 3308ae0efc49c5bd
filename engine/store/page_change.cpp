// Page change and release in a database file: new page images, the first
// change of a cached page since the last checkpoint (dirty counts, the
// changed-page set, the open flag in the main header, the pre-image in the
// checkpoint log), giving a page up (free at once when its checkpoint image
// is safe or it did not exist then, else after the next checkpoint), and
// installing a saved image as a page's current one. The caller holds the
// entry latched exclusive for all but ReleasePageNumber.
#include <string.h>

#include "engine/store/backup_copies.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/file_header.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "engine/store/page_tracking.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/err_table.h"

namespace {

void mark_page_changed(IDatabaseFile *file, CacheInfo *e) {
    if (file)
        file->MarkPageChanged(e);
    else
        cache_mark_entry_changed(e);
}

bool older_than_checkpoint(IDatabaseFile *file, uint64_t counter) {
    return file && file->IsOlderThanCheckpoint(counter);
}

const CacheChangeOps kFileChangeOps = {mark_page_changed, older_than_checkpoint, backup_note_change};

void free_deferred_page(IDatabaseFile *file, uint32_t page_number) { file->FreePage(page_number, true); }

// Every change the cache notes goes to the file's first-change processing
// from the moment a database file exists in the process, and a free the
// checkpoint log deferred until its commit reaches the allocation map.
// (The log's other hooks stay as they are: a restored image goes through
// the cache only once the cache's flush is installed with it.)
struct InstallChangeOps {
    InstallChangeOps() {
        cache_set_change_ops(&kFileChangeOps);
        CheckpointLogHooks hooks = ckpt_hooks();
        hooks.free_page = free_deferred_page;
        ckpt_set_hooks(hooks);
    }
} g_install_change_ops;

bool is_table_or_index(uint8_t usage) { return usage == PAGE_USAGE_TABLE || usage == PAGE_USAGE_INDEX; }

enum : uint32_t { OWNER_OFFSET = 24, NO_OWNER = 0xFFFFFFFFu, ENTRY_PAGE_LIMIT = 517, MSG_PAGE_LIMIT = 5065 };

}  // namespace

void DatabaseFile::record_open() {
    if (dbspace_ == DBFILE_DBSPACE_TEMP || dbspace_ == DBFILE_DBSPACE_LOG) return;
    if (__atomic_load_n(&state_, __ATOMIC_ACQUIRE) & DBF_STATE_OPEN_RECORDED) return;
    fileset_record_open(db_, this, true);
}

SparsePageSet *DatabaseFile::changed_set() {
    // A set that was never sized would take every page for a new one and no
    // pre-image would be saved; one sized before a restore or the end of
    // recovery re-read the checkpoint page count would miss the pages above
    // its limit. Either is sized again here (a page may then save its
    // pre-image twice, never not at all).
    if (dbspace_ != DBFILE_DBSPACE_TEMP &&
        (!__atomic_load_n(&changed_set_.first_block, __ATOMIC_ACQUIRE) ||
         __atomic_load_n(&changed_set_.limit, __ATOMIC_ACQUIRE) != checkpoint_page_count_)) {
        std::lock_guard<std::mutex> guard(db_->page_set_lock);
        if (!changed_set_.first_block || changed_set_.limit != checkpoint_page_count_) size_set(&changed_set_);
    }
    return &changed_set_;
}

void DatabaseFile::size_set(SparsePageSet *set) {
    set->first_page = first_page_;
    set->lock = &db_->page_set_lock;
    pageset_size(set, checkpoint_page_count_);
}

void DatabaseFile::SizeChangedPageSet() {
    std::lock_guard<std::mutex> guard(db_->page_set_lock);
    size_set(&changed_set_);
}

void DatabaseFile::StartChangedPageInterval() {
    std::lock_guard<std::mutex> guard(db_->page_set_lock);
    pageset_move(&previous_changed_set_, &changed_set_);
    previous_checkpoint_page_count_ = checkpoint_page_count_;
    checkpoint_page_count_ = page_count_;
    size_set(&changed_set_);
}

void DatabaseFile::ClearPreviousChangedPageSet() {
    std::lock_guard<std::mutex> guard(db_->page_set_lock);
    pageset_clear(&previous_changed_set_);
}

void DatabaseFile::ClearChangedPageSets() {
    std::lock_guard<std::mutex> guard(db_->page_set_lock);
    pageset_clear(&changed_set_);
    pageset_clear(&previous_changed_set_);
}

CacheInfo *DatabaseFile::NewPageImage(uint32_t page_index) {
    if (page_index > db_->page_limit) {
        err_fatal_message(ENTRY_PAGE_LIMIT, MSG_PAGE_LIMIT, os_file_.name ? os_file_.name : "");
        return nullptr;
    }
    const a_page_number pn = first_page_ | page_index;
    CacheInfo *e = g_cache->GetPageForOverwrite(this, pn);
    if (e->flags & CACHE_FLAG_ZERO_BEFORE_REUSE) cache_zero_image(e);
    uint8_t *img = e->image;
    page_set_number(img, pn);
    img[PAGE_OFF_FLAGS] = PAGE_FLAG_FORMATTED;
    page_put64(img, PAGE_OFF_MOD_COUNTER, 0);
    img[PAGE_OFF_USAGE] = PAGE_USAGE_NEW;
    img[PAGE_OFF_USAGE_FLAGS] = 0;
    page_put16(img, PAGE_OFF_USAGE_WORD, 0);
    // In the set before the change is noted: a new page has no checkpoint
    // image worth saving.
    if (dbspace_ != DBFILE_DBSPACE_TEMP) pageset_add(changed_set(), pn);
    cache_note_page_change(e);
    return e;
}

void DatabaseFile::MarkPageChanged(CacheInfo *e) {
    const bool was_changed = cache_mark_entry_changed(e);
    const a_page_number pn = e->page;
    if (dbspace_ == DBFILE_DBSPACE_TEMP) {
        // Only table and index pages of the temporary file carry the
        // database counter; nothing of it is ever saved or recorded.
        if (is_table_or_index(page_usage(e->image))) cache_stamp_page_mod_counter(e);
        return;
    }
    if (!was_changed) dbfile_count_dirty(this);
    __atomic_fetch_or(&state_, uint8_t(DBF_STATE_CHANGED), __ATOMIC_ACQ_REL);
    // Until recovery ends (the transaction log's replay) no pre-image is
    // kept: recovery ends with a fresh checkpoint that writes these pages.
    CheckpointLog *log = db_->checkpoint_log;
    if (log && log->recovery_pending()) return;
    SparsePageSet *set = changed_set();
    if (pageset_is_new(set, pn)) {
        db_->checkpoint_page_saves.fetch_add(1);
        pageset_add(set, pn);
        // The pre-image is taken before the open flag is recorded, so a
        // header page's saved image is the one of the checkpoint.
        if (log) log->SavePreImage(e, false);
        record_open();
    }
}

void DatabaseFile::ReleasePage(CacheInfo *e, uint32_t page_index, uint8_t usage, uint32_t owner) {
    if (!e && page_index == 0) err_assertion(1, DBF_ERR_RELEASE_HEADER, "Attempt to free the definition page");
    if (!e) e = g_cache->FindCachedPage(first_page_ | page_index, db_->database_number);
    if (e) {
        page_index = page_number_index(e->page);
        usage = page_usage(e->image);
        owner = is_table_or_index(usage) ? page_get32(e->image, OWNER_OFFSET) : NO_OWNER;
        if (page_index == 0) {
            cache_release_page(e);
            err_assertion(1, DBF_ERR_RELEASE_HEADER, "Attempt to free the definition page");
        }
    }
    (void)usage;
    const a_page_number pn = first_page_ | page_index;
    // A page a tracked operation gives up stays as it is until the
    // transaction commits (its rollback log hands it back then); a rollback
    // keeps it. Nobody can be handed it meanwhile.
    if (page_tracking_report(db_, dbspace_, owner, &pn, 1, true)) {
        if (e) cache_release_page(e);
        return;
    }
    // Free at once when the page's checkpoint image is already saved (it is
    // in the changed-page set) or the page did not exist at the checkpoint.
    const bool now = dbspace_ == DBFILE_DBSPACE_TEMP || !pageset_is_new(changed_set(), pn);
    bool pending = false;
    uint64_t mark = 0;
    if (e) {
        if (!cache_preimage_pending(e) && (e->flags & CACHE_FLAG_DIRTY)) cache_note_page_change(e);
        pending = (e->flags & CACHE_FLAG_PREIMAGE_PENDING) != 0;
        mark = e->preimage_mark;
        cache_drop_unread_page(e);
    }
    CheckpointLog *log = db_->checkpoint_log;
    if (pending && log) {
        // The pre-image is not durable yet: the page may not be reused
        // before the log commits it.
        log->ProcessDeferredFrees();
        if (log->DeferFree(this, pn)) return;
        // Freed only once its pre-image is durable: a page reused before
        // that would lose the checkpoint's image. When the log fails (the
        // database stops, reported) the page stays allocated until the
        // next open recovers the last checkpoint.
        if (log->Flush(mark, true) < 0) return;
    }
    FreePage(pn, now);
}

void DatabaseFile::ReleasePageNumber(uint32_t page_index, uint8_t usage, uint32_t owner) {
    ReleasePage(nullptr, page_index, usage, owner);
}

bool DatabaseFile::InstallPageImage(void *image) {
    const uint8_t *src = static_cast<const uint8_t *>(image);
    const uint32_t page_index = page_number_index(page_stored_number(src));
    const a_page_number pn = first_page_ | page_index;
    CacheInfo *e;
    if (page_index == 0) {
        // The current header keeps what happened since the image was saved:
        // every open flag of either, and a grown page count.
        e = cache_get_page(pn, db_->database_number, 0, 0, 0);
        if (!page_check_number(src, page_size_, pn, true, nullptr, nullptr)) {
            cache_release_page(e);
            return false;
        }
        DbFileHeader merged;
        memcpy(&merged, src, sizeof merged);
        const DbFileHeader *cur = reinterpret_cast<const DbFileHeader *>(e->image);
        for (uint32_t d = 0; d < sizeof merged.dbspace_open; ++d)
            merged.dbspace_open[d] = (merged.dbspace_open[d] || cur->dbspace_open[d]) ? 1 : 0;
        if (cur->state & HDR_STATE_PAGE_COUNT_VALID) {
            merged.page_count = cur->page_count;
            merged.state |= HDR_STATE_PAGE_COUNT_VALID;
        }
        memcpy(e->image, src, page_size_);
        memcpy(e->image, &merged, sizeof merged);
    } else {
        e = g_cache->GetPageForOverwrite(this, pn);
        memcpy(e->image, src, page_size_);
    }
    const uint8_t usage = page_usage(e->image);
    if (is_table_or_index(usage)) cache_mark_table_page(e, page_get32(e->image, OWNER_OFFSET), 0);
    if (!cache_mark_entry_changed(e) && dbspace_ != DBFILE_DBSPACE_TEMP) dbfile_count_dirty(this);
    cache_release_page(e);
    return true;
}
