// Cleanable-page sets, their cleaning passes and their saved chains
// (cleanable_set.h).
#include "engine/store/cleanable_set.h"

#include <atomic>

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "engine/store/fileset.h"
#include "engine/store/page_allocator.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "utils/tasking/task_clock.h"

namespace {

// Keeps a bitmap of the pages of a dbspace file that wait to be cleaned, walks it in timed or
// untimed passes, and stores it in a page chain. Pages enter and leave through SetPageCleanable,
// which keeps the counters and the changed flag in step with the bits. Both passes resume from
// position and give each page they visit to clean_one, which clears the bit before it calls the
// cleaner. cleanable_install makes the sets and loads their chains; cleanable_remove_all has to
// save before it deletes, since the bitmap goes with its set.
enum : uint32_t { YIELD_CHECK_MS = 500, HIGHEST_TABLE = 0xFFEFFFFFu, HEADER_CLEANABLE_ROOT = 102 };

std::atomic<bool> g_no_save{false};

}  // namespace

void cleanable_set_no_save(bool on) { g_no_save.store(on); }
bool cleanable_no_save() { return g_no_save.load(); }

uint32_t cleanable_stream_root(uint32_t dbspace, const void *header_image) {
    // The header field holds a bare page index, so the dbspace is put on top: index 0x50 in
    // dbspace 1 gives 0x10000050. An empty field gives 0x10000000 there, not 0, which is why Load
    // tests the index part.
    return page_number_make(dbspace, page_get32(header_image, HEADER_CLEANABLE_ROOT));
}

CleanableSet::CleanableSet(DbFileDatabase *db, uint32_t dbspace, const CleanableOps &ops)
    : db_(db), dbspace_(dbspace), ops_(ops),
      set_(new PageBitMap(db->settings->page_size, uint16_t(dbspace), uint16_t(dbspace), false)) {}

CleanableSet::~CleanableSet() { set_->DeleteThis(); }

void CleanableSet::counted(bool add, int32_t delta) {
    if (ops_.count) ops_.count(ops_.user, add, delta);
}

void CleanableSet::SetPageCleanable(uint32_t page_number, bool add, bool undo) {
    // The counters move only on a real change of the bit, so marking a page twice counts it once.
    if (set_->Test(page_number) == add) return;
    changed.store(true);
    if (add) {
        set_->Set(page_number);
        added.fetch_add(1);
        counted(true, 1);
    } else {
        set_->Clear(page_number);
        if (undo) {
            added.fetch_sub(1);
            counted(true, -1);
        } else {
            cleaned.fetch_add(1);
            counted(false, 1);
        }
    }
}

bool CleanableSet::Contains(uint32_t page_number) { return set_->Test(page_number); }
uint32_t CleanableSet::Count() { return set_->CountSet(); }

bool CleanableSet::clean_one(uint32_t pn) {
    // Latched shared, never waiting for a read: a page not in the cache
    // stays in the set for a later pass.
    CacheInfo *e = g_cache->FindCachedPage(pn, db_->database_number);
    if (!e) return false;
    // The bit is tested again under the latch, as the page may have left the set after FindNext
    // returned it. Without an older_than_oldest callback the page counts as old enough.
    bool keep = !set_->Test(pn) || (ops_.older_than_oldest && !ops_.older_than_oldest(ops_.user, e));
    if (!keep) {
        // The bit goes before the cleaner runs; cleared afterwards, it would wipe out a mark the
        // cleaner had set again for leftovers.
        SetPageCleanable(pn, false, false);
        uint8_t usage = page_usage(e->image);
        uint32_t owner = page_get32(e->image, 24);
        if ((usage == PAGE_USAGE_TABLE || usage == PAGE_USAGE_INDEX) && owner <= HIGHEST_TABLE && ops_.clean_page)
            e = ops_.clean_page(ops_.user, e, usage, owner);
    }
    if (e) cache_release_page(e);
    return true;
}

// The budget runs from the caller's started_ms, so files cleaned in turn can share one. A forced
// pass ignores waiting requests and cancellation, starts at the lowest page and leaves position
// alone.
bool CleanableSet::CleanPagesFor(uint64_t started_ms, uint32_t budget_ms, bool forced) {
    bool waiting = ops_.requests_waiting && ops_.requests_waiting(ops_.user);
    uint32_t n = Count();
    if (n == 0) return true;
    IDatabaseFile *file = fileset_find(db_, dbspace_);
    uint32_t pages = file ? file->page_count() : 0;
    // Fewer than 2 percent cleanable: not worth taking a worker from requests.
    if (!forced && waiting && pages && uint64_t(n) * 100 / pages < 2) return true;
    uint32_t at = forced ? 0 : position;
    uint64_t checked = tsk_clock_ms();
    bool done = true;
    // n was taken before the walk, so pages marked meanwhile cannot keep the pass going without
    // end.
    for (uint32_t i = 0; i < n; ++i) {
        if (tsk_clock_diff(tsk_clock_ms(), started_ms) >= int32_t(budget_ms)) {
            done = false;
            break;
        }
        uint32_t next = set_->FindNext(at);
        if (next == 0) break;
        if (!forced && tsk_clock_diff(tsk_clock_ms(), checked) >= int32_t(YIELD_CHECK_MS)) {
            if ((ops_.requests_waiting && ops_.requests_waiting(ops_.user)) ||
                (ops_.cancelled && ops_.cancelled(ops_.user))) {
                done = false;
                break;
            }
            checked = tsk_clock_ms();
        }
        // Moved only after the checks, so a page found but not visited is found again by the next
        // pass.
        at = next;
        clean_one(next);
    }
    if (done) at = 0;
    if (!forced) position = at;
    return done;
}

int CleanableSet::CleanPages() {
    uint32_t n = Count();
    if (n == 0) return 0;
    IDatabaseFile *file = fileset_find(db_, dbspace_);
    uint32_t pages = file ? file->published_page_count() : 0;
    // Integer division: with requests waiting, 3 of 200 pages gives 1 and stops here, 4 gives 2
    // and goes on. The 64-bit product keeps an n above 42,949,672 from overflowing.
    if (pages && uint64_t(n) * 100 / pages < 2 && ops_.requests_waiting && ops_.requests_waiting(ops_.user)) return 0;
    uint64_t watch = tsk_clock_ms();
    for (;;) {
        if (ops_.stopping && ops_.stopping(ops_.user)) return 0;
        const uint32_t before = position;
        uint32_t next = set_->FindNext(position);
        if (next == 0) {
            position = 0;
            return 0;
        }
        position = next;
        if (tsk_clock_diff(tsk_clock_ms(), watch) >= int32_t(YIELD_CHECK_MS)) {
            if ((ops_.requests_waiting && ops_.requests_waiting(ops_.user)) ||
                (ops_.cancelled && ops_.cancelled(ops_.user))) {
                position = before;  // visited again next time
                return 0;
            }
            watch = tsk_clock_ms();
        }
        // A page not in the cache ends the walk with position on it, so the next call goes on
        // after it.
        if (!clean_one(next)) return 0;
    }
}

// ---- the saved chain ----

namespace {

CacheInfo *header_of(DbFileDatabase *db, uint32_t dbspace, int shared) {
    return cache_get_page(page_number_make(dbspace, 0), db->database_number, shared, 0, 0);
}

}  // namespace

uint32_t CleanableSet::Save() {
    if (db_->read_only) return 1;
    if (g_no_save.load()) return 1;
    IDatabaseFile *file = fileset_find(db_, dbspace_);
    if (!file || !file->is_open()) return 0;
    // Changes from now on need another save; a save that fails needs one too.
    changed.store(false);
    // Sets changed again on every early return below, so that cleanable_save_all tries once more.
    struct Unsaved {
        CleanableSet *set;
        bool saved = false;
        ~Unsaved() {
            if (!saved) set->changed.store(true);
        }
    } unsaved{this};
    CacheInfo *h = header_of(db_, dbspace_, 1);
    if (!h) return 0;
    const uint32_t root = page_get32(h->image, HEADER_CLEANABLE_ROOT);
    cache_release_page(h);
    DbPageAllocator allocator(file);
    uint32_t first = root;
    {
        RawPageOStream out(db_, PAGE_USAGE_CLEANABLE_STREAM, &allocator);
        if (root) {
            CacheInfo *e = cache_get_page(page_number_make(dbspace_, root), db_->database_number, 0, 0, 0);
            if (!e) return 0;
            cache_note_page_change(e);
            out.Rewrite(e);
        }
        set_->SaveToStream(&out);
        out.Close();
        if (!root) first = page_number_index(out.FirstPage());
    }
    // The header names a new chain only once its stream is closed. A rewritten chain keeps its
    // first page, so the header needs no change.
    if (!root && first) {
        CacheInfo *x = header_of(db_, dbspace_, 0);
        if (!x) return 0;
        cache_note_page_change(x);
        page_put32(x->image, HEADER_CLEANABLE_ROOT, first);
        cache_release_page(x);
    }
    unsaved.saved = first != 0;
    return first;
}

bool CleanableSet::Load() {
    if (db_->read_only || g_no_save.load()) return true;
    CacheInfo *h = header_of(db_, dbspace_, 1);
    if (!h) return false;
    const uint32_t root = cleanable_stream_root(dbspace_, h->image);
    cache_release_page(h);
    bool ok = true;
    if (page_number_index(root) != 0) {
        RawPageIStream in(db_, PAGE_USAGE_CLEANABLE_STREAM, root);
        ok = set_->LoadFromStream(&in);
    }
    // n covers the whole set, so a second Load would count the same pages again. After a failed
    // read, pages that did get into the set are counted too.
    const uint32_t n = Count();
    added.fetch_add(n);
    counted(true, int32_t(n));
    return ok;
}

// ---- the database's sets ----

void cleanable_install(Database *db, const CleanableOps &ops) {
    if (db->IsReadOnly() || db->read_only) return;
    for (uint32_t d = 0; d <= 12; ++d) {
        auto *f = static_cast<DatabaseFile *>(fileset_find(db, d));
        if (!f || !f->is_open() || db->cleanable[d]) continue;
        auto *set = new CleanableSet(db, d, ops);
        db->cleanable[d] = set;
        // Both arrays hold the same object; cleanable owns it, and cleanable_remove_all deletes it
        // once.
        db->file_cleaners[d] = set;
        f->change_state(DBF_STATE_CLEANABLE, 0);
    }
    cleanable_load_all(db);
}

void cleanable_load_all(Database *db) {
    for (CleanableSet *s : db->cleanable)
        if (s) s->Load();
}

void cleanable_save_all(Database *db) {
    for (CleanableSet *s : db->cleanable)
        if (s && s->changed.load()) s->Save();
}

void cleanable_remove_all(Database *db) {
    cleanable_save_all(db);
    for (uint32_t d = 0; d < 16; ++d) {
        CleanableSet *s = db->cleanable[d];
        if (!s) continue;
        // Both entries are emptied before the delete, so neither is left pointing at a freed set.
        // A different cleaner found in file_cleaners stays.
        if (db->file_cleaners[d] == s) db->file_cleaners[d] = nullptr;
        db->cleanable[d] = nullptr;
        if (auto *f = static_cast<DatabaseFile *>(fileset_find(db, d))) f->change_state(0, DBF_STATE_CLEANABLE);
        delete s;
    }
}
