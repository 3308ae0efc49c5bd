// The script reader: a file of SQL statements read line by line and handed
// to a callback one statement at a time. Used for the scripts the engine
// itself runs (the definitions of the catalog's first two tables when a
// database is created, and the scripts that build the rest of a catalog).
//
// The script's form: lines of at most SCRIPT_LINE_MAX bytes; empty lines and
// lines that begin "--" are skipped; a line "import <file>" reads that file
// as a script at that point; a line holding only "go" (any letter case,
// blanks around it allowed) ends the statement; every other line is added
// to the current statement; a statement still open at the end of the file
// is run too.
//
// A script that cannot be run is said on the message output: a file that
// cannot be found or read with the operating system's reason, and a failed
// statement with the script's name, its line and the SQLCODE of the error
// the callback left pending.
#pragma once

#include <stddef.h>

enum : size_t {
    SCRIPT_LINE_MAX = 4096,   // bytes of one line, its end included
    SCRIPT_IMPORT_DEPTH = 16  // scripts importing scripts, at most this deep
};

// The callback: true when the statement was run; false (or an error left
// pending) stops the script.
using a_script_callback = bool (*)(void *context, const char *statement);

// Finds the file through the installation's file search (a path with a
// slash is taken as it is) and runs it; 1 when the whole file was read and
// every statement run, 0 otherwise.
int script_run_file(const char *file_name, a_script_callback callback, void *context);
