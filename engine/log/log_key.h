// How the transaction log identifies the rows of a table: by the values of
// a unique index whose key columns are all NOT NULL (the one with the lowest
// index number; the earlier one on a tie), or by the whole row image when
// there is none, when the table has publication articles or when it is
// replicated. Used by the record writer the first time a table is written
// after its definition was loaded or changed, and by the reader whenever it
// meets a table whose key was not chosen yet.
#pragma once

#include "engine/log/log_table.h"

// Chooses the key into the table's log state (key_chosen, has_key,
// key_columns as column positions, full_row); writes nothing and leaves
// the told flags alone.
void ChooseLogKey(LogTable *t);
// Chooses the key when the table has none chosen yet; the definition then
// counts as not written in this log file (its record names the key).
void EnsureLogKey(LogTable *t);
