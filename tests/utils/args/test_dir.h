// Scratch directories of this test program and the shared file helpers.
#pragma once
#include "tests/support/test_files.h"

inline std::string scratch_dir(const std::string &name) { return scratch_dir_in("args-tests", name); }
