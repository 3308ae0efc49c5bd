// Scratch folders and whole-file reads and writes shared by the file-name and
// log-rotation tests. A scratch folder is emptied on every call, so each test
// starts from nothing; its path is resolved (no links, no "..") because the
// file-name tests compare it with names the code under test builds.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include "tests/support/test_files.h"

// A new empty folder (0700) for group/leaf under the tests' scratch root.
inline std::string scratch_folder(const std::string &group, const std::string &leaf) {
    std::string d = make_scratch_dir(group.substr(0, 6) + "-" + leaf.substr(0, 5));
    char real[4096];
    EXPECT_TRUE(realpath(d.c_str(), real));
    return real;
}

inline void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// The file's whole text, or "<missing>" when it cannot be opened.
inline std::string get(const std::string &path) {
    std::ifstream in(path);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
