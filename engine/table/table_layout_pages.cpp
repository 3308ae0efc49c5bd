// TableLayout and the page arenas' page choice and page bookkeeping.
#include "engine/table/table_layout_pages.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/table/blob_database.h"
#include "engine/table/blob_table.h"
#include "engine/table/row_ops.h"
#include "engine/table/row_ptr.h"
#include "engine/table/scan_position.h"
#include "engine/txn/row_lock.h"
#include "engine/txn/row_versions.h"
#include "utils/messages/err_assertion.h"

namespace {

// Finds a page for a new segment and keeps page sets, page counts and fill levels in step as pages
// come and go. insert_segment tries a suggested page, then the remembered list, then the file's
// free map, and at last makes new pages; a candidate from any source is latched and checked again
// before use. An arena's change count moves when pages leave it, which lets a suggestion noted at
// the current count skip the page-set test. TableLayout supplies the steps around this: noting a
// page change before the bytes move, publishing a new fullness class afterwards, and freeing or
// counting whole tables.
constexpr uint32_t kInsertLock = 0x8000;

int32_t load_changes(const a_page_arena *a) { return __atomic_load_n(&a->change_count, __ATOMIC_ACQUIRE); }

// Page 0x1234 noted at change count 3 becomes 0x0000000300001234, so one compare-and-swap replaces
// both halves together.
uint64_t remembered_word(uint32_t page_id, int32_t changes) {
    return uint64_t(uint32_t(changes)) << 32 | page_id;
}

// The fullness class a segment of need bytes requires: a page of class at
// most C is certain to have room.
int required_class(uint32_t need, uint32_t usable) {
    // With 4000 usable bytes, a need of 2000 gives class 0, 1000 gives 1, 300 gives 2 and 100
    // gives 3. The result stays within 0 to 3, so class 4 is not asked for.
    if (need >= usable) return 0;
    int k = 2 * need >= usable ? 1 : 5 * need >= usable ? 2 : 20 * need >= usable ? 3 : 4;
    return k - 1;
}

bool is_temporary(const TableDef *def) {
    return def->table_type == TABLE_TYPE_GLOBAL_TEMPORARY || def->table_type == TABLE_TYPE_LOCAL_TEMPORARY;
}

// Formats a fresh page of the arena's file for its usage. The body is always
// zeroed: a page may carry the bytes of a freed page of any table.
void format_page(TableDef *def, CacheInfo *e, uint8_t usage, bool extension) {
    Database *db = def->database;
    uint8_t *img = e->image;
    const uint32_t ps = db->page_size;
    // The bytes before the usage field and the trailer at the end of the page are left alone.
    memset(img + PAGE_OFF_USAGE, 0, ps - PAGE_OFF_USAGE - PAGE_TRAILER_SIZE);
    const bool encrypted = (def->flags_e & TAB_E_ENCRYPTED) != 0;
    if (usage == TPAGE_USAGE) {
        tpage_init(img, ps, def->table_id, extension, encrypted, true);
        return;
    }
    img[PAGE_OFF_USAGE] = usage;
    if (encrypted) img[PAGE_OFF_FLAGS] |= PAGE_FLAG_TABLE_ENCRYPTED;
    if (usage == PAGE_USAGE_PIECE_NODE) {
        tpage_put16(img + 20, uint16_t(ps - TPAGE_OVERHEAD));
        tpage_put16(img + 22, 0);
    } else if (usage == PAGE_USAGE_RAW_VALUE) {
        tpage_put16(img + 18, 24);
        tpage_put32(img + 20, 0);
    }
}

}  // namespace

// When set, it is called with a candidate's page id just before insert_segment tries to latch that
// page.
void (*g_insert_candidate_seam)(uint32_t page_id) = nullptr;

void table_mark_changed(TableDef *def) { def->row_needs_saving = true; }

// ---- the arena ----------------------------------------------------------

bool a_page_arena::contains_page(const CacheInfo *entry) {
    if (!entry || !pages) return false;
    // The page set covers one dbspace, so a page of another is refused before its bit is looked
    // at.
    if (page_number_dbspace(entry->page) != dbspace) return false;
    return pages->Test(entry->page);
}

bool a_page_arena::contains_row(const a_row_id &rid) {
    if (!pages || rid.dbspace != dbspace) return false;
    return pages->Test(row_page_id(rid));
}

// Refreshes the page's own entry if it has one, drops it when the page is too full, or else takes
// over the entry with the least room. The room is stored beside the word and not inside it, so a
// reader may pair a word with the room of another page; insert_segment uses it as a filter and
// measures the latched page itself.
void a_page_arena::remember(uint32_t page_id, uint32_t free_bytes) {
    // Below this a page cannot take even the smallest segment and still keep its reserve, so
    // listing it would only cost later inserts a wasted latch.
    const uint32_t floor = uint32_t(reserve) + SEG_MIN_STORED;
    const int32_t changes = load_changes(this);
    uint32_t least = 0;
    for (uint32_t i = 0; i < ARENA_REMEMBERED; i++) {
        uint64_t w = __atomic_load_n(&remembered[i], __ATOMIC_ACQUIRE);
        if (uint32_t(w) == page_id) {
            if (free_bytes < floor) {
                remembered_free[i] = 0;
                // If the exchange fails, another task has already changed the entry, and it is
                // left as that task made it.
                __atomic_compare_exchange_n(&remembered[i], &w, uint64_t(0), false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE);
            } else if (__atomic_compare_exchange_n(&remembered[i], &w, remembered_word(page_id, changes), false,
                                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                remembered_free[i] = uint16_t(free_bytes);
            }
            return;
        }
        // Cleared entries carry a room of 0, so they are taken before an entry that holds a usable
        // page.
        if (remembered_free[i] < remembered_free[least]) least = i;
    }
    if (free_bytes < floor) return;
    for (;;) {
        uint64_t w = __atomic_load_n(&remembered[least], __ATOMIC_ACQUIRE);
        const uint16_t had = remembered_free[least];
        // Even the poorest listed page has at least this much room, so the new page is not listed.
        if (uint32_t(w) != 0 && had >= free_bytes) return;
        // A lost race goes round again, reading the word and the room of the same entry afresh.
        if (__atomic_compare_exchange_n(&remembered[least], &w, remembered_word(page_id, changes), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            // The replaced page had room the free map may still offer.
            if (uint32_t(w) != 0 && had >= floor && search_position == ARENA_NO_SEARCH && page_count < 1000)
                search_position = 0;
            remembered_free[least] = uint16_t(free_bytes);
            return;
        }
    }
}

void a_page_arena::remember_page(CacheInfo *entry) { remember(entry->page, tpage_free_space(entry->image)); }

// The ids must be new to the arena: setting a bit twice changes nothing, but the count would still
// grow by the full number.
void a_page_arena::add_pages(TableDef *def, const uint32_t *ids, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) pages->Set(ids[i]);
    __atomic_add_fetch(&page_count, count, __ATOMIC_ACQ_REL);
    table_mark_changed(def);
}

CacheInfo *a_page_arena::allocate_pages(TableDef *def, uint32_t hint_page, uint32_t count, uint8_t usage) {
    if (!file || count == 0) return nullptr;
    std::vector<uint32_t> ids(count);
    uint32_t hint = hint_page;
    // The file takes the hint through a pointer to a local copy; a hint page of 0 is passed as no
    // hint at all.
    if (file->AllocatePages(usage, hint_page ? &hint : nullptr, count, ids.data(), def->table_id) != count)
        return nullptr;
    // Sorted order makes the last page formatted the highest one, which goes back latched, and
    // ids[0] the lowest, from which the search start is derived.
    std::sort(ids.begin(), ids.end());
    const bool ext = (flags & ARENA_EXTENSION) != 0;
    CacheInfo *last = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        CacheInfo *e = file->NewPageImage(page_number_index(ids[i]));
        format_page(def, e, usage, ext);
        if (i + 1 < count)
            cache_release_page(e);
        else
            last = e;
    }
    // The pages enter the set after all of them are formatted, so a search through the set does
    // not come upon an unformatted page.
    add_pages(def, ids.data(), count);
    // The caller fills the highest new page; the free-map search then walks
    // up from just below the lowest one (FindNext answers pages above its
    // start), so every page of the batch is offered before more are made.
    // Starting below the highest would pass over all the others, and a
    // table growing by batches of 16 would use one page in 16.
    if (count > 1 && search_position == ARENA_NO_SEARCH) search_position = ids[0] - 1;
    if (def->layout) def->layout->NoteChange();
    return last;
}

// The page comes back exclusively latched and the caller must release it. The class is set for
// TPAGE_USAGE alone, in both the page header and the free map, so the two agree.
CacheInfo *a_page_arena::new_extension_page(TableDef *def, uint8_t usage) {
    CacheInfo *e = allocate_pages(def, 0, 1, usage);
    if (e && usage == TPAGE_USAGE) {
        // Class 4 everywhere: the free-space search never offers it.
        e->image[TPAGE_OFF_CLASS] = uint8_t((e->image[TPAGE_OFF_CLASS] & ~TPAGE_CLASS_MASK) | 4);
        file->SetPageFillLevel(e->page, 4);
    }
    return e;
}

void a_page_arena::free_page(TableDef *def, CacheInfo *entry) {
    const uint32_t pid = entry->page;
    __atomic_sub_fetch(&page_count, 1, __ATOMIC_ACQ_REL);
    if (!pages->Test(pid)) {
        cache_release_page(entry);
        err_assertion(1, LAYOUT_ERR_FREE_NOT_IN_ARENA, "Freeing page not in arena");
        return;
    }
    pages->Clear(pid);
    // Zero free bytes drop the page from the remembered list, so later inserts are not sent to it
    // from there.
    remember(pid, 0);
    // The count moves while the page is still latched. An insert that latches the page afterwards
    // sees the new count and falls back on the page set, where the bit is already clear.
    __atomic_add_fetch(&change_count, 1, __ATOMIC_ACQ_REL);
    table_mark_changed(def);
    if (def->layout) def->layout->NoteChange();
    // The usage has to be read now, because ReleasePage takes the latched entry over.
    const uint8_t usage = entry->image[PAGE_OFF_USAGE];
    file->ReleasePage(entry, page_number_index(pid), usage, def->table_id);
}

uint32_t a_page_arena::free_all(TableDef *def) {
    // The ids are gathered first because the loop below clears bits in the very set being walked.
    // FindNext answers 0 at the end, which is why 0 cannot stand for a page here.
    std::vector<uint32_t> ids;
    if (pages)
        for (uint32_t p = pages->FindNext(0); p != 0; p = pages->FindNext(p)) ids.push_back(p);
    for (uint32_t p : ids) {
        if (file) file->ReleasePageNumber(page_number_index(p), TPAGE_USAGE, def->table_id);
        pages->Clear(p);
    }
    __atomic_store_n(&page_count, 0u, __ATOMIC_RELEASE);
    __atomic_add_fetch(&change_count, 1, __ATOMIC_ACQ_REL);
    for (uint32_t i = 0; i < ARENA_REMEMBERED; i++) {
        __atomic_store_n(&remembered[i], uint64_t(0), __ATOMIC_RELEASE);
        remembered_free[i] = 0;
    }
    search_position = 0;
    last_page = 0;
    // The number comes from the page set, not from page_count, so FreeAllPages can check one
    // against the other.
    return uint32_t(ids.size());
}

// Takes pages out of the arena's books without giving them back to the file. An id listed twice
// fails the test the second time and is reported and skipped, so page_count drops once for it.
uint32_t a_page_arena::release_pages(const uint32_t *ids, uint32_t count) {
    uint32_t removed = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (!pages || !pages->Test(ids[i])) {
            err_assertion(1, LAYOUT_ERR_RELEASE_NOT_IN_ARENA, "Freeing page not in arena");
            continue;
        }
        pages->Clear(ids[i]);
        removed++;
    }
    __atomic_sub_fetch(&page_count, removed, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(&change_count, 1, __ATOMIC_ACQ_REL);
    return removed;
}

namespace {
// ISYSTABCOL's table id.
constexpr uint32_t kTabcolTableId = 2;
}  // namespace

int a_page_arena::insert_segment(RowLock *lock, a_row_cursor *cursor, TableDef *def, const a_segment_header &h,
                                 const a_page_hint *hint) {
    TableLayout *layout = TableLayout::Of(def);
    Database *db = def->database;
    const uint32_t usable = db->page_size - TPAGE_OVERHEAD;
    uint32_t need = uint32_t(h.length) + reserve + 2;
    // Without the cap a long segment plus the reserve could ask for more than an empty page
    // offers, and each newly made page would be turned down in its turn.
    if (need > usable) need = usable;
    int limit = required_class(need, usable);
    Connection *conn = conn_current();
    const uint32_t dbno = db->database_number;
    const bool row_locks = lock && lock->conn && (def->flags_a & TAB_A_ROW_LOCKS);

    // ISYSTABCOL's rows of ISYSTAB and ISYSTABCOL, written while the
    // database is created, must lie on its first page: a start reads them
    // before any page set of the table is known, and a row on another page
    // is not the table's then (the start refuses the catalog). So while the
    // database is created the insert waits for a page another task holds
    // (a page write, a cleaner) instead of passing over it; elsewhere a held
    // page is passed over.
    const bool wait_for_pages = db->being_created && def->table_id == kTabcolTableId;
    // The count read here is the yardstick for the whole insert: a suggestion is trusted if it was
    // noted at this same count.
    int32_t changes = load_changes(this);
    uint32_t candidate = 0;
    bool trusted = false;
    bool use_list = true;
    // An append arena ignores the hint, the connection's memo and the remembered list; it goes to
    // its last page, then to the free map, then to new pages.
    if (flags & ARENA_APPEND) {
        use_list = false;
        if (page_count && last_page) {
            candidate = page_number_make(dbspace, last_page);
            trusted = int32_t(last_page_changes) == changes;
        }
    } else if (hint && hint->page_id) {
        candidate = hint->page_id;
        trusted = hint->changes == changes;
    } else if (conn && conn->insert_memo_page && conn->insert_memo_arena == uint32_t(identity) &&
               conn->insert_memo_changes == changes) {
        candidate = conn->insert_memo_page;
        trusted = true;
    }
    uint32_t list_index = 0, misses = 0;
    CacheInfo *chosen = nullptr;
    uint16_t slot = 0;
    for (;;) {
        if (candidate) {
            if (g_insert_candidate_seam) g_insert_candidate_seam(candidate);
            CacheInfo *e = nullptr;
            bool skip = false;
            if (conn && conn->insert_memo_entry && conn->insert_memo_page == candidate) {
                CacheInfo *m = conn->insert_memo_entry;
                // The entry is used for one attempt and cleared beforehand, so a failed relatch is
                // not repeated if the same page comes up again.
                conn->insert_memo_entry = nullptr;
                if (cache_relatch_entry(m, conn->insert_memo_counter, wait_for_pages ? 1 : 0, 0)) {
                    // The cache entry may hold another page by now, so both the page id and the
                    // database are compared before it is used.
                    if (m->page == candidate && m->database == dbno)
                        e = m;
                    else
                        cache_release_page(m);
                }
                // A failed relatch passes the page over without an ordinary fetch, unless this
                // insert has to wait for pages.
                skip = e == nullptr && !wait_for_pages;
            }
            // The waiting argument is the other way round from cache_relatch_entry: here 0 waits
            // and 1 does not.
            if (!e && !skip) e = cache_get_page(candidate, dbno, 0, wait_for_pages ? 0 : 1, 0);
            if (e && e->image) {
                uint8_t *img = e->image;
                // A suggested page may have been freed and reused since it was noted, so its
                // usage, its table id and its arena bit must all still match.
                const bool ours = img[TPAGE_OFF_USAGE] == TPAGE_USAGE &&
                                  tpage_get32(img + TPAGE_OFF_TABLE_ID) == def->table_id &&
                                  ((img[TPAGE_OFF_CLASS] & TPAGE_EXTENSION) != 0) == ((flags & ARENA_EXTENSION) != 0);
                // A candidate is trusted only while no page of the arena was
                // freed since it was chosen: a free between the choice and
                // the latch (which it holds, so it ends before ours begins)
                // moves the count, and the bit map then decides.
                if (trusted && load_changes(this) != changes) trusted = false;
                if (!ours || (!trusted && !contains_page(e))) {
                    remember(candidate, 0);
                    cache_release_page(e);
                } else if (tpage_free_space(img) < need) {
                    misses++;
                    // The measured room corrects a stale entry, or removes it when the page is
                    // below the remembering floor.
                    remember(candidate, tpage_free_space(img));
                    cache_release_page(e);
                } else {
                    const uint8_t old_class = img[TPAGE_OFF_CLASS] & TPAGE_CLASS_MASK;
                    // The change is noted before the first byte of the page is altered.
                    layout->PrepareForChange(e);
                    slot = tpage_next_free_slot(img);
                    bool granted = true;
                    if (row_locks) {
                        WrkLockKey key{candidate, slot};
                        uint32_t out = 0;
                        // The row's lock is taken before the segment exists. If it is refused,
                        // nothing has been placed, and the page can be released and another one
                        // tried.
                        granted = rowlock_acquire(lock, key, kInsertLock, &out, 2) == ERR_SUCCESS;
                    } else if (lock) {
                        rowlock_position(lock, WrkLockKey{candidate, slot}, 0);
                    }
                    if (granted) {
                        chosen = e;
                        (void)old_class;
                        break;
                    }
                    remember(candidate, tpage_free_space(img));
                    cache_release_page(e);
                }
            } else if (e) {
                cache_release_page(e);
            }
        }
        // The next candidate.
        candidate = 0;
        trusted = false;
        // list_index is not reset within an insert, so an entry is tried at most once and the loop
        // moves on to the free map.
        while (use_list && list_index < ARENA_REMEMBERED) {
            const uint64_t w = __atomic_load_n(&remembered[list_index], __ATOMIC_ACQUIRE);
            const uint16_t room = remembered_free[list_index];
            list_index++;
            if (uint32_t(w) != 0 && room >= need) {
                candidate = uint32_t(w);
                trusted = int32_t(w >> 32) == changes;
                break;
            }
        }
        if (candidate) continue;
        const uint32_t from = search_position;
        if (from != ARENA_NO_SEARCH && pages && file) {
            // Too many pages turned out fuller than needed, so the search asks for one class
            // emptier, for example 1 instead of 2, and stops lowering at 0.
            if (misses > LAYOUT_MISS_LIMIT) {
                misses = 0;
                if (limit > 0) limit--;
            }
            uint32_t start = from;
            // last_page is set in append mode alone; there the search starts no lower than the
            // last page, so earlier pages are not filled again.
            if (last_page && start < page_number_make(dbspace, last_page)) start = page_number_make(dbspace, last_page);
            const uint32_t found = file->FindPageWithFillLevel(pages, start, uint32_t(limit));
            // The position is kept for the next insert, which goes on from this page. When nothing
            // is found, later inserts skip the search until the position is reset.
            search_position = found ? found : ARENA_NO_SEARCH;
            if (found) {
                candidate = found;
                continue;
            }
        }
        // Nothing with room: new pages.
        uint32_t count = 1;
        // Small tables grow by one page at a time. Past the threshold, temporary tables and those
        // with a nonzero creator grow by the database's batch size, with 0 treated as 1.
        if (page_count >= LAYOUT_GROWTH_THRESHOLD && (is_temporary(def) || def->creator != 0))
            count = db->table_growth_pages ? db->table_growth_pages : 1;
        const uint32_t hint_page = last_page ? page_number_make(dbspace, last_page) : 0;
        CacheInfo *e = allocate_pages(def, hint_page, count, TPAGE_USAGE);
        if (!e) {
            err_raise(DBF_ENTRY_NO_SPACE);
            return DBF_ENTRY_NO_SPACE;
        }
        candidate = e->page;
        // The new page is released and sent round the loop as a candidate, so it passes the same
        // checks and row locking as an old one. It may be lost to another insert in between, and
        // then the search simply continues.
        cache_release_page(e);
        // Pages may have left the arena since the start. Reading the count again lets the new page
        // be trusted and keeps the memo written below current.
        changes = load_changes(this);
        trusted = true;
    }

    uint8_t *img = chosen->image;
    // The class is read before the segment is placed, because NoteClass compares it with the class
    // afterwards to decide whether the free map needs telling.
    const uint8_t old_class = img[TPAGE_OFF_CLASS] & TPAGE_CLASS_MASK;
    const uint32_t pid = chosen->page;
    if (flags & ARENA_APPEND) {
        last_page = page_number_index(pid);
        last_page_changes = uint32_t(changes);
    }
    uint8_t *segment = tpage_place_segment(img, db->page_size, slot, h);
    segment_write_header(segment, h);
    layout->NoteClass(chosen, old_class);
    cursor->rid = a_row_id{page_number_index(pid), dbspace, slot};
    // The latch passes to the cursor with the entry; whoever holds the cursor has to release it.
    cursor->entry = chosen;
    cursor->segment = segment;
    if (conn && !(flags & ARENA_EXTENSION)) {
        conn->insert_memo_entry = chosen;
        conn->insert_memo_page = pid;
        // The entry's change counter is noted under the latch, and the next insert hands it to
        // cache_relatch_entry. Extension inserts leave the memo alone, so it keeps pointing at the
        // main arena's page.
        conn->insert_memo_counter = chosen->change_counter;
        conn->insert_memo_changes = changes;
        conn->insert_memo_arena = uint32_t(identity);
    }
    remember(pid, tpage_free_space(img));
    return ERR_SUCCESS;
}

// ---- the layout -----------------------------------------------------------

TableLayout::TableLayout(TableDef *def) : db_(def->database), def_(def) {
    IDatabaseFile *file = db_->files[def->dbspace & 15];
    main.file = extension.file = file;
    main.dbspace = extension.dbspace = def->dbspace;
    extension.flags = ARENA_EXTENSION;
    if (!main.pages) main.pages = db_->CreateFileBitMap(def->dbspace);
    if (!extension.pages) extension.pages = db_->CreateFileBitMap(def->dbspace);
}

// This body runs before the base destructor destroys the page sets, so versions and long-value
// state go while the arenas are still whole.
TableLayout::~TableLayout() {
    row_versions_drop(this);
    delete blob_table;
}

// Answers null for a null definition, for one without a layout and for a layout of another class.
TableLayout *TableLayout::Of(TableDef *def) { return def ? dynamic_cast<TableLayout *>(def->layout) : nullptr; }

a_table_layout *table_layout_make(TableDef *def) { return new TableLayout(def); }

uint32_t TableLayout::PageSize() { return db_->page_size; }

uint32_t TableLayout::MaxSegment() { return db_->max_segment; }

CacheInfo *TableLayout::Fetch(uint32_t page_id, bool shared) {
    return cache_get_page(page_id, db_->database_number, shared ? 1 : 0, 0, 0);
}

void TableLayout::Release(CacheInfo *entry) { cache_release_page(entry); }

void TableLayout::PrepareForChange(CacheInfo *entry) {
    cache_note_page_change(entry);
    const uint32_t index = page_number_index(entry->page);
    // Pages share 128 counters by the low seven bits of their index: page 130 moves counter 2, as
    // page 2 does. A moved counter therefore says that some page of the group changed, not which
    // one.
    db_->change_counters[index & 127].fetch_add(1);
}

void TableLayout::NoteClass(CacheInfo *entry, uint8_t old_class) {
    const uint8_t now = entry->image[TPAGE_OFF_CLASS] & TPAGE_CLASS_MASK;
    if (now == old_class) return;
    a_page_arena *arena = ArenaOfPage(entry->image);
    // Extension pages are left out so that the class 4 set by new_extension_page stays in the free
    // map.
    if (arena && arena->file && !(arena->flags & ARENA_EXTENSION)) arena->file->SetPageFillLevel(entry->page, now);
}

// Inserts without a row lock or a hint, and gives the page latch back before returning; the caller
// gets the row id alone.
bool TableLayout::InsertSegment(const a_segment_header &h, bool ext, a_row_id *out) {
    a_page_arena *arena = ext ? &extension : &main;
    a_row_cursor cursor;
    if (arena->insert_segment(nullptr, &cursor, table(), h, nullptr) != ERR_SUCCESS) return false;
    *out = cursor.rid;
    cursor.release(this);
    return true;
}

// The extension bit is meaningful for TPAGE_USAGE pages; the other usages accepted here belong to
// the extension arena. Null means neither arena, which FreePage reports after releasing the page.
a_page_arena *TableLayout::ArenaOfPage(const uint8_t *image) {
    const uint8_t usage = image[PAGE_OFF_USAGE];
    if (usage == TPAGE_USAGE) return (image[TPAGE_OFF_CLASS] & TPAGE_EXTENSION) ? &extension : &main;
    if (usage == 17 || usage == PAGE_USAGE_RAW_VALUE) return &extension;
    return nullptr;
}

void TableLayout::FreePage(CacheInfo *entry) {
    a_page_arena *arena = ArenaOfPage(entry->image);
    if (!arena) {
        cache_release_page(entry);
        err_assertion(1, LAYOUT_ERR_FREE_NOT_IN_ARENA, "Freeing page not in arena");
        return;
    }
    arena->free_page(table(), entry);
}

void *TableLayout::CreateScanPosition(TableDef *def, void *owner_heap) {
    return table_scan_position_create(def, owner_heap);
}

void TableLayout::FreeAllPages(TableDef *def) {
    // A purge giving a copy back meanwhile would free a long value the copy
    // held while its pages go here too: the two take turns.
    a_version_store *kept = __atomic_load_n(&versions, __ATOMIC_ACQUIRE);
    rvs_hold_releases(kept);
    struct Let {
        a_version_store *s;
        ~Let() { rvs_let_releases_go(s); }
    } let{kept};
    // Long values are released while their pages are still in the arena's page set; after free_all
    // the set no longer holds them.
    blob_release_table_values(def);
    // Declared after the hold, so it is destroyed first: the change ends before releases are let
    // go again.
    a_layout_change change(this);
    // Both counts are read after the long values are gone and before free_all sets them to 0, so
    // they can be compared with the number of pages freed.
    const uint32_t main_count = __atomic_load_n(&main.page_count, __ATOMIC_ACQUIRE);
    const uint32_t ext_count = __atomic_load_n(&extension.page_count, __ATOMIC_ACQUIRE);
    Connection *conn = conn_current();
    // This clears the current connection's memo; the memos of others fail their check because
    // free_all moves the change count.
    if (conn) conn->insert_memo_entry = nullptr, conn->insert_memo_page = 0;
    uint32_t freed = extension.free_all(def);
    freed += main.free_all(def);
    if (freed != main_count + ext_count)
        err_assertion(1, LAYOUT_ERR_PAGE_COUNT, "Incorrect page count after deleting pages from table '%s' in database '%s'",
                      def->NameText() ? def->NameText() : "", db_->Name());
    SetRowCount(0);
    SetRowCountMark(0);
    NoteChange();
    table_mark_changed(def);
}

void TableLayout::Truncate(TableDef *def) {
    // The table's physical indexes are truncated by the index code before
    // the pages go (none are kept here).
    FreeAllPages(def);
}

// Counts a row for each live segment in the main arena and then follows its continuations, so a
// row with two continuations adds 1 to the rows and 3 to the segments. Pages are latched one at a
// time, so the totals are exact only while no rows change.
void TableLayout::CountRows(TableDef *, uint64_t *rows, uint64_t *segments) {
    uint64_t r = 0, s = 0;
    for (uint32_t p = main.pages ? main.pages->FindNext(0) : 0; p != 0; p = main.pages->FindNext(p)) {
        CacheInfo *e = Fetch(p, true);
        if (!e) continue;
        const uint8_t *img = e->image;
        // The headers are copied out so that the page can be released before the chains are
        // followed; no second page is latched while this one is held.
        std::vector<a_segment_header> live;
        if (img && img[TPAGE_OFF_USAGE] == TPAGE_USAGE)
            for (uint16_t i = 0, n = tpage_slot_count(img); i < n; i++) {
                const uint16_t off = tpage_slot_offset(img, i);
                if (!off) continue;
                a_segment_header h = segment_read_header(img + TPAGE_HEADER + off);
                if (h.flags & (SEG_DELETED | SEG_DEFERRED)) continue;
                live.push_back(h);
            }
        Release(e);
        for (const a_segment_header &first : live) {
            r++;
            s++;
            a_segment_header h = first;
            // The guard ends a chain after 1048576 steps, so one that runs in a circle cannot hold
            // the count up for ever.
            for (uint32_t guard = 0; (h.flags & SEG_CONTINUED) && guard < 1u << 20; guard++) {
                CacheInfo *c = Fetch(page_number_make(main.dbspace, h.next_page), true);
                if (!c) break;
                const uint8_t *ci = c->image;
                // A slot number out of range or an empty slot ends the chain; the row and the
                // segments already seen stay counted.
                const uint16_t off = ci && h.next_slot < tpage_slot_count(ci) ? tpage_slot_offset(ci, h.next_slot) : 0;
                if (!off) {
                    Release(c);
                    break;
                }
                h = segment_read_header(ci + TPAGE_HEADER + off);
                Release(c);
                s++;
            }
        }
    }
    *rows = r;
    *segments = s;
}

void TableLayout::CleanPages(TableDef *def) {
    // The walk goes on from the page number, not from the entry, so it continues even if cleaning
    // takes the page out of the set.
    for (uint32_t p = main.pages ? main.pages->FindNext(0) : 0; p != 0; p = main.pages->FindNext(p)) {
        if (!row_page_noted_for_cleaning(def, p)) continue;
        CacheInfo *e = Fetch(p, false);
        if (!e) continue;
        // Cleaning takes the latched entry over and answers the one still to be released, or null
        // when there is nothing left to release.
        e = tpage_clean_rows(def, e);
        if (e) Release(e);
    }
}
