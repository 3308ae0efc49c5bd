// Runs a python3 script as an oracle: the script and its input lines go into
// a fresh mkdtemp directory under the tests' scratch root, python3 runs without a shell (fork and execvp,
// every argument passed as is), and the lines it wrote to its output file
// come back. A missing python3 or a failing script records a test failure
// and gives no lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

inline std::vector<std::string> python_oracle(const std::string &script, const std::vector<std::string> &input) {
    std::vector<std::string> out;
    // The scratch root may not exist yet when the oracle is a process's
    // first user of it.
    const std::string root = test_scratch_root();
    make_dirs(root);
    std::string tmpl = root + "/python-oracle.XXXXXX";
    std::vector<char> dir(tmpl.begin(), tmpl.end());
    dir.push_back(0);
    if (mkdtemp(dir.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << tmpl;
        return out;
    }
    const std::string d(dir.data());
    const std::string script_path = d + "/oracle.py", in_path = d + "/in.txt", out_path = d + "/out.txt";
    {
        std::ofstream s(script_path);
        s << script;
        std::ofstream i(in_path);
        for (const std::string &line : input) i << line << '\n';
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const char *argv[] = {"python3", script_path.c_str(), in_path.c_str(), out_path.c_str(), nullptr};
        execvp("python3", const_cast<char *const *>(argv));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "python3 oracle failed (status " << status << ")";
    } else {
        std::ifstream o(out_path);
        std::string line;
        while (std::getline(o, line)) out.push_back(line);
    }
    unlink(script_path.c_str());
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    rmdir(d.c_str());
    return out;
}

// Runs the oracle over the lines, which it answers line by line with "ok" or
// its reason to disagree; each disagreement (the first ten) is a failure.
inline void expect_oracle_agrees(const std::string &script, const std::vector<std::string> &lines) {
    const std::vector<std::string> verdicts = python_oracle(script, lines);
    ASSERT_EQ(verdicts.size(), lines.size());
    int failures = 0;
    for (size_t i = 0; i < lines.size() && failures < 10; i++)
        if (verdicts[i] != "ok") {
            ++failures;
            ADD_FAILURE() << lines[i] << "\n  python3: " << verdicts[i];
        }
}
