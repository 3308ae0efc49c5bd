// Row operations: what happens to a table's stored rows when they are
// stored, replaced, updated, looked up, deleted and cleaned, over the page
// and segment primitives (row_ptr.h, row_writer.h) and the page choice of
// TableLayout (table_layout_pages.h).
//
// Deletion happens in stages. A delete marks the row (0x01), hiding it while
// the transaction may still roll back. A committed delete removes it, unless
// snapshot readers may still see it (0x02 under row versioning) or an index
// entry may still point at it (0x08); such rows stay, their page is noted
// with the file for cleaning, and tpage_clean_rows removes them later.
//
// Counters of the layout (row count, row count mark, change count) move as
// follows: counted insert +1/+1/advances; mark deleted -1/-/advances;
// undelete +1/-/advances; removal of a counted row -/-1/-; deferral of a
// 0x08 row (sets 0x20) -/-1/-; update in place -/-/advances.
//
// Versions: when the connection's transaction keeps row versions, inserts,
// updates and deletes are recorded in the table's row-version store
// (engine/txn/row_versions.h); an update first copies the old image into the
// table's version table, where snapshot readers find it.
//
// All results are error-table statuses, 715 meaning success.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/table/row_id.h"
#include "engine/table/table_layout.h"

class TableDef;
class Connection;
class a_row_writer;
struct CacheInfo;
struct RowLock;
struct a_version_store;
class TableLayout;

// The row image a store writes: the DML writer's part. Plan is called once
// after plan_start (it plans every column in order); Write once after the
// writer's start (it writes every present value in the same order).
class a_row_image {
public:
    virtual ~a_row_image() = default;
    virtual uint32_t NullableCount() = 0;
    virtual bool Plan(a_row_writer *writer) = 0;
    virtual bool Write(a_row_writer *writer) = 0;
};

enum : uint32_t {
    ROWOP_TABLE_INSERT_MODE = 0x2000,
    ROWOP_SHARED_ROW_LOCK = 0x10000,
    ROWOP_ST_NOT_FOUND = 716,
    ROWOP_ST_MUST_WAIT = 520,
    ROWOP_ERR_BAD_IMAGE = 201200,
};

// The core of insert and replace. Insert: *rid receives the new row id.
// Replace: *rid names the row whose image is replaced (it keeps its id).
int row_store(TableDef *table, a_row_image *image, RowLock *lock, a_row_id *rid, const a_page_hint *hint,
              bool replace, bool uncounted);
int row_insert(TableDef *table, a_row_image *image, RowLock *lock, const a_page_hint *hint, a_row_id *rid);
// Replaces the image of an existing row in place; recorded as an update
// when the transaction keeps versions.
int row_update(TableDef *table, a_row_image *image, const a_row_id &rid);
// True when the row is live; with lock, waits for a conflicting writer
// (shared row lock taken and given back).
bool row_exists(TableDef *table, const a_row_id &rid, bool lock);
int row_mark_deleted(const a_row_id &rid, TableDef *table, Connection *conn);
int row_undelete(const a_row_id &rid, TableDef *table, Connection *conn);
int row_delete_committed(const a_row_id &rid, TableDef *table, Connection *conn);
int row_mark_and_delete(const a_row_id &rid, TableDef *table, Connection *conn);
int row_delete(const a_row_id &rid, TableDef *table, Connection *conn, bool deferrable);
// The removal step on a page the caller holds exclusively (the entry stays
// latched unless the row's removal freed the page: answers the entry still
// held, or null).
CacheInfo *row_delete_or_defer(CacheInfo *entry, const a_row_id &rid, TableDef *table, bool count, Connection *conn);
// The row's index-reference bit (0x08): a long-key entry names the row
// directly. Set, and given back: the bit goes, and a row whose committed
// delete only waited for it (deleted and uncounted) is removed now.
int row_set_index_reference(const a_row_id &rid, TableDef *table);
int row_drop_index_reference(const a_row_id &rid, TableDef *table, Connection *conn);
// Stores the image as the copy a long-key entry reads after its row's
// delete: uncounted, deleted for every reader from the start, no versions,
// its index-reference bit set (it goes when the reference is given back).
int row_store_index_copy(TableDef *table, a_row_image *image, a_row_id *rid);
// Whether the row is stored as such a row: deleted for every reader,
// uncounted, an index entry naming it.
bool row_stored_hidden(const a_row_id &rid, TableDef *table);
// Physical removal of every segment of the row.
int row_remove(const a_row_id &rid, TableDef *table, Connection *conn, bool count);
// Removes the rows of a page whose removal was deferred; the entry is
// latched exclusively. Answers the entry still held, or null.
CacheInfo *tpage_clean_rows(TableDef *table, CacheInfo *entry);
// The cleanable-page pass's cleaner of one page of the table (the entry
// latched shared): the shared latch goes, the page is latched exclusively
// and its deferred rows removed. Answers null (the entry is released).
CacheInfo *tbl_clean_page(TableDef *table, CacheInfo *entry);

// Removes the segment of slot from an exclusively latched page of the
// layout and lets the page go: freed when no slot is left, else
// remembered with its room.
void row_drop_segment(TableLayout *layout, CacheInfo *entry, uint16_t slot);

// The data bytes of the row's segments in chain order (its body); false
// when a segment of the chain is not there.
bool row_read_body(TableDef *table, const a_row_id &rid, std::vector<uint8_t> *body);

// Pages holding rows to clean, as the table's file notes them (a file
// that keeps no cleanable set counts every page as noted).
void row_note_page_for_cleaning(TableDef *table, uint32_t page_id);
bool row_page_noted_for_cleaning(TableDef *table, uint32_t page_id);

// The row-version store of the table when the connection's transaction
// keeps row versions (made on first use), else null.
a_version_store *row_versions_recording(TableDef *table, Connection *conn);
// The table's store whether or not anything records into it (null: none).
a_version_store *row_versions_of(TableDef *table);
// The layout that holds the table's row images copied for snapshot readers.
TableLayout *row_version_table(TableDef *table);
// The layout's version store and version table go (layout destroyed).
void row_versions_drop(TableLayout *layout);
