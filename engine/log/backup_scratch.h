// The hidden work files of backups and restores: an archive backup's
// scratch folder beside the database file (".<base>.archive-XXXXXX") and a
// RESTORE's hidden files beside their targets (".<base>.restore-XXXXXX").
//
// Each is held, for as long as its maker uses it, by an exclusive flock on
// a descriptor the maker keeps open, so a process that dies (a SIGKILL, a
// crash) leaves work files that nobody holds. The next archive backup of
// the database, the next RESTORE into a folder and the next start of a
// database remove the unheld ones of their own naming (backup_scratch_sweep);
// a held one belongs to a running backup or restore and is left alone.
//
// The maker locks what it made and then checks that it is still there: a
// sweep that ran between the making and the lock removed it, and the maker
// makes another. A sweep holds the lock while it removes, so it never
// removes what a maker holds.
#pragma once
#include <string>

// The name prefixes ("." + base name + ".archive-" / ".restore-").
std::string backup_scratch_archive_prefix(const char *base);
std::string backup_scratch_restore_prefix(const char *base);

// A new folder named prefix + six characters in dir, mode 0700, held;
// false with errno set when none could be made. *lock_fd is the held
// descriptor (closing it lets a sweep take the folder).
bool backup_scratch_make_dir(const std::string &dir, const std::string &prefix, std::string *path, int *lock_fd);

// A new file named prefix + six characters in dir (O_EXCL, mode 0600,
// read-write), held through the descriptor answered; -1 with errno set.
int backup_scratch_make_file(const std::string &dir, const std::string &prefix, std::string *path);

// Removes every unheld folder or regular file in dir whose name is prefix
// followed by exactly six characters of the names mkstemp makes; a folder
// with what it holds (regular files only; a folder holding anything else is
// left). Links are never followed. Answers how many were removed.
int backup_scratch_sweep(const std::string &dir, const std::string &prefix);

// What a database start removes beside its file: scratch folders of
// archive backups of it, and hidden RESTORE files of its main file.
void backup_scratch_sweep_beside(const char *db_file_name);
