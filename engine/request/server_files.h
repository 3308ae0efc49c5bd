// The right of the current request's user to read files on the server's own
// disk, asked before SQL-reachable code opens a file that a value names.
//
// The user-permission layer installs the answer for the current request's
// user; until it does (or after it removes its check) every such read is
// refused: a file name that outside input chose must never reach the
// server's file system unchecked. The check runs on the worker of the
// request; installing is meant for start-up (an atomic pointer, no lock).
#pragma once

// Answers whether the current request's user may read server files.
typedef bool (*a_server_file_read_check)();

// Installs the check (none: every read is refused).
void perm_set_server_file_read_check(a_server_file_read_check check);

// True when the read may go ahead. Otherwise raises row 668 (permission
// denied) on the current request and answers false.
bool perm_may_read_server_file(const char *file_name);

// The same question without raising anything: whether the installed check
// lets the current request's user read server files.
bool perm_server_file_read_allowed();
