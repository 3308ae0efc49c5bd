// Installation-only library search for provider modules (see header).
#include "engine/crypto/crypto_module_search.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <string>

namespace {

// Resolves a library name to the full path of an existing regular file. The configured list is
// shared state guarded by this mutex; a search copies it, appends the places derived from the
// binary's own location and tries them in order. The first hit ends the search.
std::mutex g_dirs_mutex;
std::string g_dirs;

bool is_file(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool put(const std::string &p, char *out, size_t size) {
    if (p.size() + 1 > size) return false;
    p.copy(out, p.size());
    out[p.size()] = '\0';
    return true;
}

// The directory of the executable or shared object that holds this code.
std::string own_dir() {
    Dl_info info;
    // A relative name reported by dladdr is not usable, so the executable's link is read instead.
    if (dladdr(reinterpret_cast<void *>(&own_dir), &info) && info.dli_fname && info.dli_fname[0] == '/') {
        std::string f = info.dli_fname;
        return f.substr(0, f.rfind('/'));
    }
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminator, so the length comes from n.
    std::string f(buf, size_t(n));
    return f.substr(0, f.rfind('/'));
}

}  // namespace

void crypto_set_module_dirs(const char *dirs) {
    std::lock_guard<std::mutex> g(g_dirs_mutex);
    g_dirs = dirs ? dirs : "";
}

bool crypto_find_module_file(const char *name, char *out, size_t size) {
    if (!name || !*name || !out || size == 0) return false;
    std::string n = name;
    if (n.find('/') != std::string::npos) return n[0] == '/' && is_file(n) && put(n, out, size);
    std::string dirs;
    {
        // The lock covers only the copy, not the file checks that follow.
        std::lock_guard<std::mutex> g(g_dirs_mutex);
        dirs = g_dirs;
    }
    std::string self = own_dir();
    if (!self.empty()) {
        if (!dirs.empty()) dirs += ':';
        // With "/opt/a" set and the binary in "/srv/bin", the list becomes
        // "/opt/a:/srv/bin:/srv/bin/../lib".
        dirs += self + ":" + self + "/../lib";
    }
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string d = dirs.substr(pos, end - pos);
        pos = end + 1;
        if (d.empty() || d[0] != '/') continue;  // relative places would depend on the current directory
        std::string p = d + "/" + n;
        // A path too long for out gives false at once, without trying later directories.
        if (is_file(p)) return put(p, out, size);
    }
    return false;
}
