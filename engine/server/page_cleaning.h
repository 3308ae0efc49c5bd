// The database's page cleaning: every file the database writes gets its
// cleanable-page set (engine/store/cleanable_set.h) once the files are
// open, loaded from what the last checkpoint saved, and the database
// cleaner's timed pass hands the pages in it to table storage: a table
// page to tbl_clean_page, which removes the rows whose removal waited (a
// committed delete or a rolled-back insert under row versions), once the
// page is older than every transaction still running. Index pages have no
// cleaner yet and just leave the set.
#pragma once

class Database;

// Installs the sets with the cleaning operations (none for a read-only
// database).
void db_install_page_cleaning(Database *db);
