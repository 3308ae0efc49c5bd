// Test helpers shared by the test programs: a fresh scratch directory per test
// under ORV_TEST_TMP/<group>, and small whole-file helpers.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline std::string scratch_dir_in(const std::string& group, const std::string& name)
{
    const char* base = getenv("ORV_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    mkdir(root.c_str(), 0700);
    root += "/" + group;
    mkdir(root.c_str(), 0700);
    std::string d = root + "/" + name + "." + std::to_string(getpid());
    std::string rm = "rm -rf '" + d + "'";
    if (system(rm.c_str()) != 0) {}
    mkdir(d.c_str(), 0700);
    return d;
}

inline void write_file(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

inline std::string read_file(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}
