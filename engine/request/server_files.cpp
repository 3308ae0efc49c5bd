// The right to read server files: the installed check, refused without one.
#include "engine/request/server_files.h"

#include <atomic>

#include "engine/request/request_error.h"

namespace {
// Holds one check function, null until installed. Both questions load it once into a local, so a
// concurrent removal cannot make it null between the test and the call; no check means refusal.
std::atomic<a_server_file_read_check> g_check{nullptr};
}  // namespace

void perm_set_server_file_read_check(a_server_file_read_check check) { g_check.store(check); }

bool perm_may_read_server_file(const char *) {
    const a_server_file_read_check check = g_check.load();
    if (check != nullptr && check()) return true;
    err_raise1(ERR_PERMISSION, "reading files on the server");
    return false;
}

bool perm_server_file_read_allowed() {
    const a_server_file_read_check check = g_check.load();
    return check != nullptr && check();
}
