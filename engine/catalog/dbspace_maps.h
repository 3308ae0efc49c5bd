// The long-value maps of a database's files and their pending steps, kept
// between the files and their ISYSFILE rows.
//
// A file's long-value map is read from the lob_map of its ISYSFILE row the
// first time it is asked for, and written back by the checkpoint when it
// changed since (the file's DBF_MAP_LOB_CHANGED flag); the checkpoint also
// runs a file's pending step when one is due (DBF_MAP_PENDING_STEP). The
// transaction log (dbspace 13) and the temporary file (15) have neither.
#pragma once

#include <stdint.h>

class Database;
class a_page_bit_map;

// The checkpoint's save: for every open file of the database but the log
// and the temporary file, a changed long-value map becomes the lob_map of
// the file's ISYSFILE row (the row updated; the changed flag cleared only
// when it was), and a due pending step is run (its flag cleared). With
// skip_writes nothing is written or run. False when a row could not be
// written or a step failed (the flags stay for the next checkpoint).
bool cat_save_dbspace_maps(Database *db, bool skip_writes);

// The long-value map of the dbspace's open file, read from its ISYSFILE
// row the first time (empty when the row keeps none); none for the log
// and the temporary file, a file that is not open, or a stored map that
// does not read.
a_page_bit_map *cat_dbspace_lob_map(Database *db, uint32_t dbspace);
