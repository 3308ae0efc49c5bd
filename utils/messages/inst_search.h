// Finding the files the server ships with, and the places where it puts its
// own files: the per-user settings directory, the diagnostics directory,
// log files and ini files, and the program's own path.
// Contract: every function returns the length of the path it found (0 when
// nothing was found) and copies it into `out` when it fits (`size` at least
// length + 1), else leaves `out` empty. Paths are at most 4096 characters.
// No shared state beyond the environment, the current directory and the
// program path; any thread may call these.
#pragma once

#include <cstddef>

// The argv[0] text the server's main entry received. Start-up sets it; it
// is defined weakly as null so that programs without the start-up code link,
// and then the kernel's record of the running program is used instead.
extern const char *srv_program_path;

enum : size_t { INST_PATH_MAX = 4096 };

// Data files (messages, scripts, character sets, archives): the current
// directory, the program's directory and its parent, the maker's directory,
// PATH, LD_LIBRARY_PATH, the installation directory with the name's type
// subdirectory, the installation directory.
size_t inst_find_file(const char *name, char *out, size_t size);

// Code the server runs or loads (programs, modules, libraries): only the
// installation's own places, never the current directory or a relative
// entry of PATH or LD_LIBRARY_PATH: the program's real directory and its
// parent, the installation directory with the type subdirectory, the
// installation directory, the maker's directory, then the absolute entries
// of PATH and LD_LIBRARY_PATH.
size_t inst_find_code_file(const char *name, char *out, size_t size);

size_t inst_search_dir(const char *name, const char *directory, char *out, size_t size);
size_t inst_search_env(const char *name, const char *variable, char *out, size_t size);
// "scripts/" for .sql, "java/" for .zip and .jar, "charsets/unicode/" for
// .uct, "" for anything else.
const char *inst_type_subdir(const char *name);

bool file_readable(const char *path);
bool dir_writable(const char *path);
// A missing directory is created owner-only (0700).
bool dir_usable_or_create(const char *path);

size_t exe_path(char *buffer, size_t size);
size_t exe_dir(char *buffer, size_t size);

size_t user_settings_file(const char *name, char *out, size_t size);
size_t user_settings_file_existing(const char *name, char *out, size_t size);
size_t diag_dir(char *out, size_t size);
size_t diag_file_path(const char *name, char *out, size_t size);
size_t log_file_path(const char *name, char *out, size_t size);
size_t ini_file_path(const char *name, char *out, size_t size);
size_t class_file_find(const char *name, const char *class_path, char *out, size_t size);

// A file the installation itself ships, by a plain name (no '/', not "." or
// ".."): only the program's real directory and its parent and the
// installation directory (with the name's type subdirectory), never the
// current directory, PATH or LD_LIBRARY_PATH, so a name from outside input
// cannot reach any other file the server may read.
size_t inst_find_installed_file(const char *name, char *out, size_t size);
