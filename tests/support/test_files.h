// Test helpers shared by the test programs: scratch directories with short
// unique names (mkdtemp) under the tests' scratch root, small whole-file
// helpers, and running a program without a shell.
//
// The scratch root is ORV_TEST_TMP when it is set (scripts/test.sh and the
// README's test command point it at a long path holding a space), else
// TMPDIR, else /tmp. A test writes only inside the directories it gets here;
// each is removed when the process that made it exits (ORV_TEST_KEEP=1 keeps
// them for a look after a failure).
#pragma once
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern char **environ;

inline std::string test_scratch_root() {
    for (const char *name : {"ORV_TEST_TMP", "TMPDIR"}) {
        const char *v = getenv(name);
        if (v && *v) {
            std::string root = v;
            while (root.size() > 1 && root.back() == '/') root.pop_back();
            return root;
        }
    }
    return "/tmp";
}

// Creates every missing folder of path (0700); false when one cannot be made.
inline bool make_dirs(const std::string &path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

namespace test_files_detail {
struct made_dirs {
    std::mutex lock;
    std::vector<std::string> dirs;
    pid_t owner = getpid();
};
inline made_dirs &registry() {
    static made_dirs *r = new made_dirs;  // never destroyed: removal runs at exit
    return *r;
}
inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path) == 0 ? 0 : 0; }
inline void remove_all_at_exit() {
    made_dirs &r = registry();
    const char *keep = getenv("ORV_TEST_KEEP");
    // A forked child that calls exit() must not remove its parent's folders.
    if ((keep && *keep == '1') || r.owner != getpid()) return;
    std::lock_guard<std::mutex> g(r.lock);
    for (const std::string &d : r.dirs) nftw(d.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace test_files_detail

// A new, empty, owner-only directory "<tag>-XXXXXX" under root (tag cut to
// 12 characters so that every name stays short), removed at exit.
inline std::string make_scratch_dir_under(const std::string &root, const std::string &tag) {
    make_dirs(root);
    std::string t = tag.substr(0, 12);
    // Letters, digits, '-' and '_' only: a '.' would read as a file
    // extension to the path code under test.
    for (char &c : t)
        if (!isalnum((unsigned char)c) && c != '-') c = '_';
    std::string pattern = root + "/" + (t.empty() ? "orv" : t) + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        fprintf(stderr, "cannot make a scratch directory under %s: %s\n", root.c_str(), strerror(errno));
        abort();
    }
    test_files_detail::made_dirs &r = test_files_detail::registry();
    std::lock_guard<std::mutex> g(r.lock);
    static bool registered = (atexit(test_files_detail::remove_all_at_exit), true);
    (void)registered;
    r.dirs.push_back(buf.data());
    return buf.data();
}

// The same under the tests' scratch root.
inline std::string make_scratch_dir(const std::string &tag) { return make_scratch_dir_under(test_scratch_root(), tag); }

// The scratch directory of this test process, made on first use and named
// after the program; forked children share it.
inline const std::string &process_scratch_dir() {
    static const std::string dir = make_scratch_dir(program_invocation_short_name);
    return dir;
}

// The folder name inside the process's scratch directory (made when missing:
// the same name gives the same folder).
inline std::string scratch_subdir(const std::string &name) {
    std::string d = process_scratch_dir() + "/" + name;
    make_dirs(d);
    return d;
}

// A fresh scratch directory for one test of a group (the names only tag it).
inline std::string scratch_dir_in(const std::string &group, const std::string &name) {
    return make_scratch_dir(group.substr(0, 6) + "-" + name.substr(0, 5));
}

inline void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

inline std::string read_file(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Runs argv[0] (searched in PATH) with argv, no shell in between: every
// argument reaches the program as it is, spaces and quotes included.
// Standard input is input_path (default /dev/null); standard output is
// returned in *out (or discarded), standard error goes to *err when given,
// else to the test's own. Answers the exit status, or 1000 + the signal that
// ended it, or -1 when it could not be started.
inline int run_program(const std::vector<std::string> &argv, std::string *out = nullptr, std::string *err = nullptr,
                       const std::string &input_path = "/dev/null") {
    if (argv.empty()) return -1;
    int o[2] = {-1, -1}, e[2] = {-1, -1};
    if (pipe2(o, O_CLOEXEC) != 0) return -1;
    if (err && pipe2(e, O_CLOEXEC) != 0) {
        close(o[0]);
        close(o[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    if (err) posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(o[1]);
    if (err) close(e[1]);
    if (rc != 0) {
        close(o[0]);
        if (err) close(e[0]);
        return -1;
    }
    pollfd p[2] = {{o[0], POLLIN, 0}, {err ? e[0] : -1, POLLIN, 0}};
    int open_count = err ? 2 : 1;
    while (open_count > 0) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                std::string *to = i == 0 ? out : err;
                if (to) to->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(p[i].fd);
                p[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}
