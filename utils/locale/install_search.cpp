// The locale layer's file search: the installation's searches first, then
// lib/ beside the program's bin/ folder and the folder of the running code.
// Only absolute places derived from the running program are added here,
// never the current directory or the environment.
#include "utils/locale/install_search.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "utils/containers/mem_alloc.h"
#include "utils/messages/inst_search.h"

namespace {

bool try_dir(const char *dir, size_t dir_len, const char *suffix, const char *name, char *buf, size_t size) {
    if (dir_len == 0 || dir[0] != '/') return false;
    int n = snprintf(buf, size, "%.*s%s/%s", int(dir_len), dir, suffix, name);
    if (n < 0 || size_t(n) >= size) return false;
    struct stat st;
    if (stat(buf, &st) == 0 && S_ISREG(st.st_mode)) return true;
    buf[0] = 0;
    return false;
}

size_t dir_part(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? size_t(slash - path) : 0;
}

bool own_places(const char *name, char *buf, size_t size) {
    // Kept off the stack: the searches may run on a small fiber stack.
    char *exe = static_cast<char *>(mem_try_alloc(4097));
    if (exe != nullptr) {
        ssize_t n = readlink("/proc/self/exe", exe, 4096);
        bool found = false;
        if (n > 0) {
            exe[n] = 0;
            size_t d = dir_part(exe);
            size_t parent = d;
            while (parent > 0 && exe[parent - 1] != '/') --parent;
            if (parent > 0) --parent;
            found = try_dir(exe, parent, "/lib", name, buf, size);
        }
        mem_free(exe);
        if (found) return true;
    }
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&own_places), &info) != 0 && info.dli_fname != nullptr)
        if (try_dir(info.dli_fname, dir_part(info.dli_fname), "", name, buf, size)) return true;
    return false;
}

bool usable(const char *name, char *buf, size_t size) {
    return name != nullptr && name[0] != 0 && buf != nullptr && size > 0 && strchr(name, '/') == nullptr;
}

}  // namespace

bool locale_find_code_file(const char *name, char *buf, size_t size) {
    if (!usable(name, buf, size)) return false;
    size_t n = inst_find_code_file(name, buf, size);
    if (n > 0 && n < size && buf[0] == '/') return true;
    return own_places(name, buf, size);
}

bool locale_find_data_file(const char *name, char *buf, size_t size) {
    if (!usable(name, buf, size)) return false;
    size_t n = inst_find_file(name, buf, size);
    if (n > 0 && n < size) return true;
    return own_places(name, buf, size);
}
