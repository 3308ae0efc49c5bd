// Where the locale layer finds the files it loads (the ICU library, the
// converter-map file). It stands in for the installation file search until
// that search is available to this layer: the places are the engine's own
// library folder and the lib/ folder beside the program's bin/ folder, never
// the current directory or a path taken from the environment, so that no file
// planted there is ever loaded with the server's rights.
#pragma once
#include <cstddef>

// Writes the full path of `name` into buf (NUL ended) and returns true when a
// regular file of that name exists in one of the places.
bool locale_find_install_file(const char* name, char* buf, size_t size);
