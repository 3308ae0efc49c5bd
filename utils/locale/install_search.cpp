// The locale layer's file search: the folder of the library or program that
// holds this code, then lib/ beside the program's bin/ folder (the layout of
// an installation and of the build tree). Only absolute places derived from
// the running code, never the current directory or the environment.
#include "utils/locale/install_search.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool try_dir(const char* dir, size_t dir_len, const char* suffix, const char* name, char* buf, size_t size) {
  if (dir_len == 0 || dir[0] != '/') return false;
  int n = snprintf(buf, size, "%.*s%s/%s", int(dir_len), dir, suffix, name);
  if (n < 0 || size_t(n) >= size) return false;
  struct stat st;
  if (stat(buf, &st) == 0 && S_ISREG(st.st_mode)) return true;
  buf[0] = 0;
  return false;
}

size_t dir_part(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? size_t(slash - path) : 0;
}

}  // namespace

bool locale_find_install_file(const char* name, char* buf, size_t size) {
  if (name == nullptr || buf == nullptr || size == 0 || strchr(name, '/') != nullptr) return false;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&locale_find_install_file), &info) != 0 && info.dli_fname != nullptr) {
    size_t d = dir_part(info.dli_fname);
    if (try_dir(info.dli_fname, d, "", name, buf, size)) return true;
  }
  char exe[4097];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = 0;
  size_t d = dir_part(exe);
  size_t parent = d;
  while (parent > 0 && exe[parent - 1] != '/') --parent;
  if (parent > 0) --parent;
  if (try_dir(exe, parent, "/lib", name, buf, size)) return true;
  return try_dir(exe, d, "", name, buf, size);
}
