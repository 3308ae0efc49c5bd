// What the rest of the engine asks of a table definition beyond its
// fields: the predicates the row writer and the scans ask (none changes
// state, none takes a lock), the page-change counters, the walks over the
// table's foreign keys from either side, the access check and the next
// free index id.
//
// The foreign-key walks of a local table: `cat_table_next_foreign_key`
// walks the keys this table holds (its own foreign-key indexes, pointing
// at parent tables), `cat_table_next_referencing_key` the keys of other
// tables that point at this table's primary or unique keys. Each walk
// answers its own side only, in a fixed order, each key once, and null
// past the last one.
#pragma once

#include <stdint.h>

#include "engine/table/row_id.h"

class TableDef;
class an_index;

bool cat_table_is_user_data(const TableDef *def);
bool cat_table_counts_changes(const TableDef *def);
bool cat_table_is_shared_user_table(const TableDef *def);
bool cat_table_is_shared_user_table_or_mv(const TableDef *def);

// Unless the table is a connection-private temporary table or a version
// copy: the database's page-change counter (page index & 127) goes up by
// one, atomically.
void cat_table_count_page_change(TableDef *def, const a_row_id &rid);

// The next foreign key after key (null: the first) that this table holds,
// in ascending index id order; null past the last.
an_index *cat_table_next_foreign_key(TableDef *def, const an_index *key);
// The next foreign key of another table (or of this one) that references
// one of this table's keys, ordered by (table id, index id); null past the
// last.
an_index *cat_table_next_referencing_key(TableDef *def, const an_index *key);

// Opens the table with the shared schema lock to see that it can be: 1, or
// 0 with the open's status raised for the name given (null: the table's
// own). The reference the open took is released again (the lock stays with
// the transaction).
int cat_table_check_access(TableDef *def, const char *name = nullptr);

// The number of cache pages read for the table (0 unless it is a local
// table with its cache counter).
uint64_t cat_table_disk_reads(const TableDef *def);

// One more than the largest logical index id of the table (at least 1).
uint32_t cat_table_next_free_index_id(const TableDef *def);
