// The save of the in-memory table counters into the catalog at a
// checkpoint: each table's ISYSTAB row takes its row count, page counts,
// last-modified time and page lists, and each of its physical indexes
// writes its ISYSPHYSIDX row. With touch_only nothing is written: the
// pages the real save will change are only brought into the cache (the
// indexes' rows are latched and marked changed), so that the checkpoint's
// pre-pass does that work outside exclusive access.
//
// Nothing is saved for a read-only database, a temporary table, a table
// without a layout or one whose counters have not changed since they were
// last saved. The rows are written unlogged: they are part of the
// checkpoint, never of a transaction.
#pragma once

class Database;
class TableDef;
class BaseTableIter;

// False when a catalog write failed (the error is pending on the request).
bool SaveTableCounters(TableDef *t, bool stopping, bool touch_only);
// SaveTableCounters for every table the walk gives; then, unless touch
// only, a second pass with stopping clear when the database is stopping,
// and the catalog tables ISYSTAB, ISYSPHYSIDX and ISYSVIEW again until
// none of them needs saving (saving one catalog row changes another
// catalog table's counters).
bool SaveTableStatistics(Database *db, BaseTableIter &tables, bool touch_only);
