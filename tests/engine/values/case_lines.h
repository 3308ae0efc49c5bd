// The case tables the Python generators beside these tests wrote: the lines
// of one file under tests/engine/values/ that are neither empty nor comments
// ('#'). A file that cannot be read records a test failure and gives none.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

inline std::vector<std::string> case_lines(const char *name) {
    std::vector<std::string> lines;
    const char *src = getenv("ORV_SOURCE_DIR");
    if (src == nullptr) {
        ADD_FAILURE() << "ORV_SOURCE_DIR is not set";
        return lines;
    }
    std::ifstream in(std::string(src) + "/tests/engine/values/" + name);
    if (!in.good()) {
        ADD_FAILURE() << "cannot read " << name;
        return lines;
    }
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}
