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

class TableDef;
class Database;
class a_page_bit_map;

// What the catalog uses of a page arena.
struct a_page_arena {
    uint16_t dbspace = 0;
    uint8_t flags = 0;  // bit 0: the extension arena
    uint64_t identity = 0;
    a_page_bit_map *pages = nullptr;  // owned
    uint32_t page_count = 0;
    // Insert state: the page new segments go to first (0: none chosen yet).
    uint32_t insert_page = 0;
    void StartInsertAfresh() { insert_page = 0; }
};

enum : uint8_t { ARENA_EXTENSION = 0x01 };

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
    virtual void SetReserve(uint16_t bytes) { reserve = bytes; }
    virtual uint16_t Reserve() { return reserve; }
    virtual void CountRows(TableDef *def, uint64_t *rows, uint64_t *segments) = 0;
    virtual void CleanPages(TableDef *def) = 0;
    // A new empty page set of the dbspace (the database's file bitmap).
    virtual a_page_bit_map *NewPageSet(Database *db, uint16_t dbspace);
    // Loads one of the page sets that the page store keeps for catalog
    // table 1 (the extension set from page 9, the table-page set from page
    // 10 of the main file); false when it cannot be read.
    virtual bool LoadCatalogPageSet(Database *db, a_page_bit_map *set, bool extension);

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
    uint64_t last_modified = 0;  // the time, and its 64-bit copy below
    uint64_t modified_mark = 0;
    uint16_t use_count = 0;
    uint8_t atomic_counters = 1;
    a_layout_counters saved;

private:
    uint64_t row_count_ = 0, row_count_mark_ = 0;
};

// The reserve default for a page size.
uint16_t layout_default_reserve(uint32_t page_size);
