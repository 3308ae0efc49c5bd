// The storage layout of a table with local rows, as the catalog sees it: the
// two page arenas (main: first segments; extension: continuations and long
// values) with their page sets and counts, the free-space reserve, the row
// counters with their saved copy, the last-modified time and the count of
// definitions sharing the layout. The page-choosing implementation
// (TableLayout) derives from a_table_layout and fills the pure slots.
//
// Counters: with atomic_counters set (every layout but a connection-private
// temporary table's) the two 64-bit row counters are read and written with
// locked 64-bit operations; otherwise plainly. The use count changes under
// the callers' catalog serialisation, not atomically.
#pragma once

#include <stdint.h>

#include <vector>

#include "utils/tasking/light_lock.h"

class TableDef;
class Database;
class a_page_bit_map;
class IDatabaseFile;
struct CacheInfo;
struct RowLock;
struct a_row_cursor;
struct a_segment_header;
struct a_row_id;

// A page that a caller suggests for an insert: its id and the arena's
// change count when it was noted (a hint with the current count is taken
// without checking the page set).
struct a_page_hint {
    uint32_t page_id;
    int32_t changes;
};

enum : uint32_t { ARENA_REMEMBERED = 16, ARENA_NO_SEARCH = 0xFFFFFFFFu };

// A page arena: the pages of one table in one dbspace file, with what makes
// inserting cheap (the page choice of TableLayout, table_layout_pages.h).
// The catalog sets dbspace, flags, identity, the page set and the count.
struct a_page_arena {
    IDatabaseFile *file = nullptr;  // set by the page-choosing layout
    uint16_t dbspace = 0;
    uint8_t flags = 0;  // bit 0: the extension arena; bit 1: append mode
    uint64_t identity = 0;
    a_page_bit_map *pages = nullptr;  // owned
    uint32_t page_count = 0;          // locked updates
    // Insert state: the page id at which the next free-map search starts
    // (ARENA_NO_SEARCH: no page with room is known, the next insert
    // allocates), the last page of an append-mode arena with the change
    // count it was noted at, and the arena's change count (locked; moves
    // whenever pages leave the arena).
    uint32_t search_position = 0;
    uint32_t last_page = 0;
    uint32_t last_page_changes = 0;
    int32_t change_count = 0;
    // Pages with room: each entry one 64-bit word (page id low, change count
    // at remembering high) changed by compare-and-swap; 0 = empty.
    alignas(8) uint64_t remembered[ARENA_REMEMBERED] = {};
    uint16_t remembered_free[ARENA_REMEMBERED] = {};
    uint16_t reserve = 0;  // bytes a page keeps free beyond a new segment; 0 for the extension

    // Page choice and page bookkeeping (table_layout_pages.cpp). The table
    // definition's layout must be a TableLayout.
    // Chooses a page with room, places a segment of header h there and
    // points the cursor at it (latched exclusively); 715, or the status of
    // a failed lock or allocation.
    int insert_segment(RowLock *lock, a_row_cursor *cursor, TableDef *def, const a_segment_header &h,
                       const a_page_hint *hint);
    bool contains_page(const CacheInfo *entry);
    bool contains_row(const a_row_id &rid);
    // Keeps the remembered list current with a page's free bytes (0: forget).
    void remember(uint32_t page_id, uint32_t free_bytes);
    void remember_page(CacheInfo *entry);
    // count new pages of the usage, formatted, added to the arena; answers
    // the highest one latched exclusively (null when the file is full).
    CacheInfo *allocate_pages(TableDef *def, uint32_t hint_page, uint32_t count, uint8_t usage);
    CacheInfo *new_extension_page(TableDef *def, uint8_t usage);
    void add_pages(TableDef *def, const uint32_t *ids, uint32_t count);
    // Gives an exclusively latched page back to the file (the latch goes).
    void free_page(TableDef *def, CacheInfo *entry);
    uint32_t free_all(TableDef *def);
    // Takes the pages of a long value out of the arena; answers how many.
    uint32_t release_pages(const uint32_t *ids, uint32_t count);
    // Forgets what the arena knew of pages with room (after its page set
    // was replaced).
    void StartInsertAfresh();
};

enum : uint8_t { ARENA_EXTENSION = 0x01, ARENA_APPEND = 0x02 };

// The counters a statement that may be undone saves and puts back.
struct a_layout_counters {
    uint64_t row_count = 0, row_count_mark = 0;
    uint32_t table_pages = 0, ext_pages = 0;
    uint64_t last_modified = 0;
};

class a_table_layout {
public:
    a_table_layout() = default;
    virtual ~a_table_layout();
    a_table_layout(const a_table_layout &) = delete;
    a_table_layout &operator=(const a_table_layout &) = delete;

    // A row position for scanning the table (null when none can be made).
    virtual void *CreateScanPosition(TableDef *def, void *owner_heap) = 0;
    virtual void FreeAllPages(TableDef *def) = 0;
    // Truncates every physical index of the definition, then frees every page.
    virtual void Truncate(TableDef *def) = 0;
    // 100 bytes for pages of at most 2048 bytes, else 200.
    virtual void ResetReserve(Database *db);
    // p percent of the page, at most the page's row space less 9; a negative
    // p leaves the reserve as it is.
    virtual void SetReservePercent(Database *db, int32_t percent);
    virtual void SetReserve(uint16_t bytes) { reserve = main.reserve = bytes; }
    virtual uint16_t Reserve() { return reserve; }
    virtual void CountRows(TableDef *def, uint64_t *rows, uint64_t *segments) = 0;
    virtual void CleanPages(TableDef *def) = 0;
    // A new empty page set of the dbspace (the database's file bitmap).
    virtual a_page_bit_map *NewPageSet(Database *db, uint16_t dbspace);
    // Loads one of the page sets that the page store keeps for catalog
    // table 1 (the extension set from page 9, the table-page set from page
    // 10 of the main file); false when it cannot be read.
    virtual bool LoadCatalogPageSet(Database *db, a_page_bit_map *set, bool extension);
    // Saves it there (a checkpoint's counter save and a new ISYSTAB row of
    // table 1 do); false when it cannot be written.
    virtual bool SaveCatalogPageSet(Database *db, a_page_bit_map *set, bool extension);

    uint64_t RowCount() const;
    uint64_t RowCountMark() const;
    void SetRowCount(uint64_t rows);
    void SetRowCountMark(uint64_t mark);
    // Takes the saved copy of the counters.
    void SaveCounters();
    void RestoreCounters();
    // Replaces an arena's page set (the old one is destroyed).
    void ReplacePageSet(a_page_arena *arena, a_page_bit_map *pages);

    a_page_arena main, extension;
    uint16_t reserve = 0;
    // Moves whenever rows or pages change (see NoteChange); validation reads
    // it into observed_changes and compares later.
    int32_t change_count = 0;
    int32_t observed_changes = 0;
    // With plain counters every change adds 1; with atomic counters a change
    // adds 1 only while the count still equals the observed count, so after
    // each observation the count moves on at least once.
    void NoteChange();
    // Changes of rows or pages under way: a reader that compares counts
    // trusts a pass only when none ran at its start and the change count
    // did not move by its end (each change ends with NoteChange).
    int32_t changes_running = 0;
    void BeginChange() { __atomic_add_fetch(&changes_running, 1, __ATOMIC_ACQ_REL); }
    void EndChange() {
        NoteChange();
        __atomic_sub_fetch(&changes_running, 1, __ATOMIC_ACQ_REL);
    }
    int32_t ChangesRunning() const { return __atomic_load_n(&changes_running, __ATOMIC_ACQUIRE); }
    int32_t ChangeCount() const { return __atomic_load_n(&change_count, __ATOMIC_ACQUIRE); }
    // Validation's observation: the observed count takes the current one.
    int32_t ObserveChanges();
    // Locked where the counters are atomic.
    void AddRowCount(int64_t delta);
    void AddRowCountMark(int64_t delta);
    uint64_t last_modified = 0;  // the time, and its 64-bit copy below
    uint64_t modified_mark = 0;
    uint16_t use_count = 0;
    uint8_t atomic_counters = 1;
    // Set while the counters and page sets are the catalog start's built-in
    // ones (ISYSTAB's and ISYSTABCOL's first page): the first definition
    // built from the table's catalog row replaces them.
    uint8_t builtin_values = 0;
    a_layout_counters saved;

    // The definitions that hold the layout (a catalog table's layout is
    // shared by every definition loaded of it, a copy shares its
    // original's). The page store names the latest one still holding it in
    // its own calls (pages made and freed, counters marked for saving),
    // never one that has been closed. Null when none was added.
    void AddUser(TableDef *def);
    void DropUser(TableDef *def);
    TableDef *LatestUser() const { return __atomic_load_n(&latest_user_, __ATOMIC_ACQUIRE); }

private:
    uint64_t row_count_ = 0, row_count_mark_ = 0;
    std::vector<TableDef *> users_;
    LightLock users_lock_ = 0;
    TableDef *latest_user_ = nullptr;
};

// Brackets one change of a layout's rows or pages.
class a_layout_change {
public:
    explicit a_layout_change(a_table_layout *layout) : layout_(layout) {
        if (layout_) layout_->BeginChange();
    }
    ~a_layout_change() {
        if (layout_) layout_->EndChange();
    }
    a_layout_change(const a_layout_change &) = delete;
    a_layout_change &operator=(const a_layout_change &) = delete;

private:
    a_table_layout *layout_;
};

// The reserve default for a page size.
uint16_t layout_default_reserve(uint32_t page_size);
