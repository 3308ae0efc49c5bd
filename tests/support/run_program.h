// Runs a program found on PATH without a shell (posix_spawnp) and collects
// what it writes to standard output; standard error passes through to the
// test's own. For comparisons against reference tools such as python3.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

extern char** environ;

struct ProgramResult {
    bool started = false;
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
};

inline ProgramResult run_program(const std::vector<std::string>& args)
{
    ProgramResult r;
    int fds[2];
    if (args.empty() || pipe(fds) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    r.started = true;
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) r.out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

// A fresh directory made with mkdtemp under ORV_TEST_TMP (or /tmp); the
// caller removes it (remove_tree).
inline std::string make_temp_dir(const char* prefix)
{
    const char* base = getenv("ORV_TEST_TMP");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return "";
    return std::string(buf.data());
}

// Lower-case hexadecimal digits of bytes (for passing bytes to a reference
// tool line by line).
inline std::string hex_text(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

inline void remove_tree(const std::string& dir)
{
    if (dir.empty()) return;
    run_program({"rm", "-rf", "--", dir});
}

// Runs python3 with `script` over input lines: the script gets the path of a
// file holding the lines (argv[1]) and the path to write its answer lines
// to (argv[2]), both in a fresh mkdtemp directory that is removed again.
// False when python3 could not run or failed.
inline bool python_lines(const char* script, const std::vector<std::string>& input,
                         std::vector<std::string>* output)
{
    output->clear();
    std::string dir = make_temp_dir("python");
    if (dir.empty()) return false;
    std::string in = dir + "/in.txt", out = dir + "/out.txt";
    std::string text;
    for (const std::string& line : input) text += line + "\n";
    write_file(in, text);
    ProgramResult r = run_program({"python3", "-c", script, in, out});
    bool ok = r.started && r.exit_code == 0;
    if (ok) {
        std::istringstream lines(read_file(out));
        std::string line;
        while (std::getline(lines, line)) output->push_back(line);
    }
    remove_tree(dir);
    return ok;
}
