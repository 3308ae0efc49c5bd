// Where an INSERT's new row should go when its table has a clustered
// index: next to the row of the neighbouring key, so that a scan in the
// index's order reads rows page by page rather than jumping.
#pragma once

#include "engine/table/row_id.h"

struct DMLRowWriter;
struct a_page_hint;

// The row id of the clustered index's entry next to the key of the
// writer's new values (the table layout's current page count given to the
// index); false when the table has no clustered index or the index names
// no row near the key.
bool dml_clustered_hint(DMLRowWriter *w, a_row_id *out);
// The page of that row as the row store's page hint. The page may have left
// the table since the entry was written: the hint carries no change count
// the arena could take for its own, so the store checks the page first.
void dml_page_hint_of(DMLRowWriter *w, const a_row_id &row, a_page_hint *hint);
