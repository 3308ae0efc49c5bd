// The catalog's part of a table layout: reserve rules, row counters with
// their saved copy, page sets.
#include "engine/table/table_layout.h"

#include "engine/server/database.h"
#include "engine/store/page_allocator.h"
#include "engine/store/page_bitmap.h"

// Keeps the catalog-side state of a layout: the free-space reserve, the row counters and the
// definitions holding the layout. The row counters go through accessors that pick locked or plain
// access by atomic_counters, and SaveCounters and RestoreCounters use those accessors, so they
// follow the same rule. NoteChange and ObserveChanges work as a pair: an observation records the
// current count, and a later change moves the count past it. The reserve is stored twice, in the
// layout and in its main arena, and the two are set together.
void a_page_arena::StartInsertAfresh() {
    search_position = 0;
    last_page = 0;
    for (uint32_t i = 0; i < ARENA_REMEMBERED; i++) {
        __atomic_store_n(&remembered[i], uint64_t(0), __ATOMIC_RELAXED);
        remembered_free[i] = 0;
    }
}

// latest_user_ is written under the lock but LatestUser reads it without one, hence the release
// store that pairs with its acquire load.
void a_table_layout::AddUser(TableDef *def) {
    if (!def) return;
    tsk_lock(&users_lock_);
    users_.push_back(def);
    __atomic_store_n(&latest_user_, def, __ATOMIC_RELEASE);
    tsk_unlock(&users_lock_);
}

void a_table_layout::DropUser(TableDef *def) {
    tsk_lock(&users_lock_);
    // Searching from the back removes the newest entry when a definition was added more than once;
    // the older entries keep holding the layout.
    for (size_t i = users_.size(); i-- > 0;)
        if (users_[i] == def) {
            users_.erase(users_.begin() + long(i));
            break;
        }
    __atomic_store_n(&latest_user_, users_.empty() ? nullptr : users_.back(), __ATOMIC_RELEASE);
    tsk_unlock(&users_lock_);
}

a_table_layout::~a_table_layout() {
    if (main.pages) main.pages->DeleteThis();
    if (extension.pages) extension.pages->DeleteThis();
}

uint16_t layout_default_reserve(uint32_t page_size) { return page_size <= 2048 ? 100 : 200; }

void a_table_layout::ResetReserve(Database *db) {
    reserve = main.reserve = layout_default_reserve(db->page_size);
    extension.reserve = 0;
}

void a_table_layout::SetReservePercent(Database *db, int32_t percent) {
    if (percent < 0) return;
    // The product is formed in 64 bits so a large percentage cannot overflow before the division;
    // 10 percent of a 4096-byte page gives 409.
    uint32_t bytes = uint32_t(uint64_t(uint32_t(percent)) * db->page_size / 100);
    // The page's row space L = page size - per-page reserve - 20, less the
    // smallest segment.
    uint32_t room = db->page_size - db->page_reserve - 20;
    uint32_t most = room > 9 ? room - 9 : 0;
    reserve = main.reserve = uint16_t(bytes < most ? bytes : most);
    extension.reserve = 0;
}

void a_table_layout::NoteChange() {
    if (!atomic_counters) {
        change_count++;
        return;
    }
    // With observed and current count both 5, the first change makes the count 6; a second one
    // still expects 5, finds 6 and leaves it. The failed exchange is harmless, because the
    // observer already sees a difference.
    int32_t seen = __atomic_load_n(&observed_changes, __ATOMIC_ACQUIRE);
    int32_t expected = seen;
    __atomic_compare_exchange_n(&change_count, &expected, seen + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

int32_t a_table_layout::ObserveChanges() {
    int32_t now = ChangeCount();
    __atomic_store_n(&observed_changes, now, __ATOMIC_RELEASE);
    return now;
}

// A negative delta works through unsigned wrap-around: adding uint64_t(-1) takes one off.
void a_table_layout::AddRowCount(int64_t delta) {
    if (atomic_counters)
        __atomic_add_fetch(&row_count_, uint64_t(delta), __ATOMIC_SEQ_CST);
    else
        row_count_ += uint64_t(delta);
}

void a_table_layout::AddRowCountMark(int64_t delta) {
    if (atomic_counters)
        __atomic_add_fetch(&row_count_mark_, uint64_t(delta), __ATOMIC_SEQ_CST);
    else
        row_count_mark_ += uint64_t(delta);
}

a_page_bit_map *a_table_layout::NewPageSet(Database *db, uint16_t dbspace) { return db->CreateFileBitMap(dbspace); }

bool a_table_layout::LoadCatalogPageSet(Database *db, a_page_bit_map *set, bool extension) {
    return set && rawpage_load_object(db, extension ? 1 : 0, set);
}

bool a_table_layout::SaveCatalogPageSet(Database *db, a_page_bit_map *set, bool extension) {
    return set && rawpage_save_object(db, extension ? 1 : 0, set);
}

uint64_t a_table_layout::RowCount() const {
    return atomic_counters ? __atomic_load_n(&row_count_, __ATOMIC_SEQ_CST) : row_count_;
}
uint64_t a_table_layout::RowCountMark() const {
    return atomic_counters ? __atomic_load_n(&row_count_mark_, __ATOMIC_SEQ_CST) : row_count_mark_;
}
void a_table_layout::SetRowCount(uint64_t rows) {
    if (atomic_counters)
        __atomic_store_n(&row_count_, rows, __ATOMIC_SEQ_CST);
    else
        row_count_ = rows;
}
void a_table_layout::SetRowCountMark(uint64_t mark) {
    if (atomic_counters)
        __atomic_store_n(&row_count_mark_, mark, __ATOMIC_SEQ_CST);
    else
        row_count_mark_ = mark;
}

void a_table_layout::SaveCounters() {
    saved.row_count = RowCount();
    saved.row_count_mark = RowCountMark();
    saved.table_pages = main.page_count;
    saved.ext_pages = extension.page_count;
    saved.last_modified = last_modified;
}

// Puts back counts and the time, not the page sets or change counts.
void a_table_layout::RestoreCounters() {
    SetRowCount(saved.row_count);
    SetRowCountMark(saved.row_count_mark);
    main.page_count = saved.table_pages;
    extension.page_count = saved.ext_pages;
    last_modified = saved.last_modified;
}

void a_table_layout::ReplacePageSet(a_page_arena *arena, a_page_bit_map *pages) {
    // The old set is destroyed first, so the new one must be a different object. The page count
    // and the insert state stay as they were; StartInsertAfresh clears the latter.
    if (arena->pages) arena->pages->DeleteThis();
    arena->pages = pages;
}
