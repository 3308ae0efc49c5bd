// Where the locale layer finds the files it loads. Code (the ICU library) is
// looked up with the installation's code search, which never uses the current
// directory, and then in lib/ beside the program's bin/ folder (the layout of
// the build tree); a planted library is never loaded with the server's
// rights. Data (the converter-map file) follows the installation file search
// and then the same lib/ folder.
#pragma once
#include <cstddef>

// Each writes the full path of `name` into buf (NUL ended) and returns true
// when a regular file of that name was found.
bool locale_find_code_file(const char *name, char *buf, size_t size);
bool locale_find_data_file(const char *name, char *buf, size_t size);
