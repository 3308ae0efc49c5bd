// Page tracking: while a connection's rollback log tracks an operation of
// the current task on one table, the database's files report to that log
// every page they allocate for the table and every page of it they are
// asked to give up. A tracked page that is given up stays allocated (its
// bytes as they were) until the transaction commits, when the log hands it
// back to the file; a rollback gives the allocated pages back instead. So a
// page freed by an uncommitted operation is never reused, and the pages of
// an operation rolled back are free again.
//
// The current task's page-store word names the tracked table (table id + 1;
// 0 = nothing tracked); the database's page_tracker hook reaches the log.
// Pages of the temporary file and pages without a table owner are never
// tracked.
#pragma once
#include <stdint.h>

struct DbFileDatabase;

// The word the current task keeps while it tracks the pages of table_id,
// and the table a word names (answers false for 0).
inline uint32_t page_tracking_word(uint32_t table_id) { return table_id + 1; }
// True when the current task tracks the pages of owner in dbspace of db.
bool page_tracking_on(DbFileDatabase *db, uint32_t dbspace, uint32_t owner);
// Reports pages allocated for owner (freed false) or one page of owner
// given up (freed true) when the current task tracks owner: true when the
// tracking log took them (a page given up must then stay allocated).
bool page_tracking_report(DbFileDatabase *db, uint32_t dbspace, uint32_t owner, const uint32_t *pages, uint32_t n,
                          bool freed);
