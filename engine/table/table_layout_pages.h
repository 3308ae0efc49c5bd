// TableLayout: the page-choosing storage layout of a table with local rows.
// It owns the table's pages through the two arenas of a_table_layout, serves
// the row code's TablePages over the page cache, chooses the page that takes
// a new segment (the connection's insert memo, the remembered pages, the
// free map, else new pages), allocates and frees table pages, counts rows
// and cleans pages noted for cleaning.
//
// Every page formatted here for a table is zeroed beyond its header
// whatever the process-wide clear-new-pages switch says: no byte of a freed
// page (of an encrypted table either) survives in a new one.
//
// Locks: a page is changed only latched exclusively; candidates for an
// insert are latched without waiting, so inserters never wait on each
// other's page. The remembered list is changed by 64-bit compare-and-swap,
// the page and change counts by locked instructions; a stale remembered
// entry or search position costs only a longer search because every
// candidate is checked under its latch (arena membership, free space).
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "engine/table/blob_database.h"
#include "engine/table/table_layout.h"
#include "engine/table/table_pages.h"
#include "utils/tasking/light_lock.h"

struct a_version_store;
class BlobTable;

class Database;
class TableDef;

enum : uint32_t {
    LAYOUT_ERR_PAGE_COUNT = 200602,  // "Incorrect page count after deleting pages from table '%s' in database '%s'"
    LAYOUT_ERR_FREE_NOT_IN_ARENA = 200608,
    LAYOUT_ERR_RELEASE_NOT_IN_ARENA = 200609,
    LAYOUT_MISS_LIMIT = 32,
    LAYOUT_GROWTH_THRESHOLD = 32,
};

enum : uint8_t { PAGE_USAGE_PIECE_NODE = 11, PAGE_USAGE_RAW_VALUE = 20 };

// Called, when set, with the page an insert has chosen just before it
// latches the page: tests change the arena in that moment.
extern void (*g_insert_candidate_seam)(uint32_t page_id);

class TableLayout final : public a_table_layout, public TablePages {
public:
    // The layout of def's table (database, dbspace file, table id).
    explicit TableLayout(TableDef *def);
    ~TableLayout() override;

    // a_table_layout.
    void *CreateScanPosition(TableDef *def, void *owner_heap) override;
    void FreeAllPages(TableDef *def) override;
    void Truncate(TableDef *def) override;
    void CountRows(TableDef *def, uint64_t *rows, uint64_t *segments) override;
    void CleanPages(TableDef *def) override;

    // TablePages (the row cursor's view).
    uint32_t PageSize() override;
    uint32_t MaxSegment() override;
    CacheInfo *Fetch(uint32_t page_id, bool shared) override;
    void Release(CacheInfo *entry) override;
    void PrepareForChange(CacheInfo *entry) override;
    bool InsertSegment(const a_segment_header &h, bool extension, a_row_id *out) override;

    // The arena a page belongs to by its bytes (usage 4 with or without the
    // extension bit, usages 17 and 20 extension).
    a_page_arena *ArenaOfPage(const uint8_t *image);
    // Frees a latched page of either arena (the latch goes).
    void FreePage(CacheInfo *entry);
    // Records a page's fullness class in the file's free map when an
    // operation changed it (old_class: byte 17's class before).
    void NoteClass(CacheInfo *entry, uint8_t old_class);

    // The table's row-version store and the version table holding the row
    // images copied for snapshot readers (both made on first use, under
    // version_lock; row_ops.cpp).
    a_version_store *versions = nullptr;
    TableDef *version_def = nullptr;
    LightLock version_lock = 0;
    // The long values each copy of the version table holds, by the copy's
    // row key (rvs_row_key), under copy_values_lock: given back when the
    // purge releases the copy or the version table goes.
    std::map<uint64_t, a_held_values> copy_values;
    LightLock copy_values_lock = 0;

    // What long values see of the table (blob_database.h; made on first
    // use, destroyed with the layout).
    BlobTable *blob_table = nullptr;
    LightLock blob_lock = 0;

    Database *database() const { return db_; }
    // The latest definition holding the layout, else the one it was made
    // for (a layout the catalog does not share, such as a version table's).
    TableDef *table() const {
        TableDef *user = LatestUser();
        return user ? user : def_;
    }
    // Scans and validation of a table find their layout here; null for a
    // definition without one of this kind.
    static TableLayout *Of(TableDef *def);

private:
    Database *db_;
    TableDef *def_;
};

// The layout the page store makes for a definition (the catalog's
// make_layout seam).
a_table_layout *table_layout_make(TableDef *def);

// Sets the table definition's changed flag (its counters need saving).
void table_mark_changed(TableDef *def);
