// Runs a program found on PATH without a shell (posix_spawnp) and collects
// what it writes to standard output; standard error passes through to the
// test's own. For comparisons against reference tools such as python3.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

extern char **environ;

struct ProgramResult {
    bool started = false;
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
};

// Runs the program through the tests' one spawner (run_program of
// test_files.h) and keeps its exit status and standard output.
inline ProgramResult run_capture(const std::vector<std::string> &args) {
    ProgramResult r;
    int status = run_program(args, &r.out);
    r.started = status != -1;
    r.exit_code = status >= 0 && status < 1000 ? status : -1;
    return r;
}

// A fresh directory made with mkdtemp under ORV_TEST_TMP (or /tmp); the
// caller removes it (remove_tree).
inline std::string make_temp_dir(const char *prefix) {
    const char *base = getenv("ORV_TEST_TMP");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return "";
    return std::string(buf.data());
}

// Lower-case hexadecimal digits of bytes (for passing bytes to a reference
// tool line by line).
inline std::string hex_text(const std::string &bytes) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

inline void remove_tree(const std::string &dir) {
    if (dir.empty()) return;
    run_capture({"rm", "-rf", "--", dir});
}

// Runs python3 with `script` over input lines: the script gets the path of a
// file holding the lines (argv[1]) and the path to write its answer lines
// to (argv[2]), both in a fresh mkdtemp directory that is removed again.
// False when python3 could not run or failed.
inline bool python_lines(const char *script, const std::vector<std::string> &input, std::vector<std::string> *output) {
    output->clear();
    std::string dir = make_temp_dir("python");
    if (dir.empty()) return false;
    std::string in = dir + "/in.txt", out = dir + "/out.txt";
    std::string text;
    for (const std::string &line : input) text += line + "\n";
    write_file(in, text);
    ProgramResult r = run_capture({"python3", "-c", script, in, out});
    bool ok = r.started && r.exit_code == 0;
    if (ok) {
        std::istringstream lines(read_file(out));
        std::string line;
        while (std::getline(lines, line)) output->push_back(line);
    }
    remove_tree(dir);
    return ok;
}
