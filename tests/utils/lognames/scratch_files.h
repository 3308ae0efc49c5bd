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

// An empty folder ORV_TEST_TMP/<group>/<leaf>, created 0700.
inline std::string scratch_folder(const std::string &group, const std::string &leaf)
{
    std::string d = getenv("ORV_TEST_TMP") ? getenv("ORV_TEST_TMP") : "/tmp";
    mkdir(d.c_str(), 0700);
    d += "/" + group;
    mkdir(d.c_str(), 0700);
    d += "/" + leaf;
    std::string cmd = "rm -rf '" + d + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    mkdir(d.c_str(), 0700);
    char real[4096];
    EXPECT_TRUE(realpath(d.c_str(), real));
    return real;
}

inline void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// The file's whole text, or "<missing>" when it cannot be opened.
inline std::string get(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
