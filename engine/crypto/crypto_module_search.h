// Finds provider module libraries in the installation's own directories.
// The search never looks in the current directory, PATH or LD_LIBRARY_PATH,
// so a library planted there cannot run with the server's rights. Places,
// in order: directories set with crypto_set_module_dirs(); the directory of
// the binary holding this code and its sibling "../lib". This is the single
// place to switch to the engine's installation file search once it exists.
#pragma once
#include <cstddef>

// A ':'-separated list of directories searched first (null clears it).
void crypto_set_module_dirs(const char *dirs);
// Writes the full path of file name into out (size bytes, 4096 in the
// engine) and returns true when found. A name containing '/' is accepted
// only as an absolute path to an existing file.
bool crypto_find_module_file(const char *name, char *out, size_t size);
