// Scratch directories of this test program, the shared file helpers, and a
// guard that puts environment variables back as they were (then runs its
// after-restore hook, e.g. to drop a cached file that read them).
#pragma once
#include "tests/support/test_files.h"

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

inline std::string scratch_dir(const std::string &name) { return scratch_dir_in("config-tests", name); }

struct EnvGuard {
    void (*after_restore)() = nullptr;
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> unset_names;
    EnvGuard() = default;
    explicit EnvGuard(void (*hook)()) : after_restore(hook) {}
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;
    void set(const char *k, const char *v) {
        const char *old = getenv(k);
        if (old)
            saved.emplace_back(k, old);
        else
            unset_names.push_back(k);
        if (v)
            setenv(k, v, 1);
        else
            unsetenv(k);
    }
    ~EnvGuard() {
        for (auto &p : saved) setenv(p.first.c_str(), p.second.c_str(), 1);
        for (auto &n : unset_names) unsetenv(n.c_str());
        if (after_restore) after_restore();
    }
};
