// The server program: hands its arguments, the console user interface and
// its version number to the engine library's real_main and exits with the
// status that real_main returns. The program carries its own memory wrappers
// (whose out-of-memory hook answers 0, so a must-not-fail allocation ends in
// the launcher's fatal exit) and its own version record.
#include <stdio.h>
#include <stdlib.h>

#include "utils/containers/launcher_fatal_exit.h"
#include "utils/containers/mem_alloc.h"
#include "utils/unix/version_record.h"

extern "C" int real_main(int argc, char **argv, int ui_kind, int version);

namespace {

constexpr int kConsoleUi = 2;
constexpr int kVersion = 0x0A010E83;  // 10.0.1, build 3715

const a_version_record kRecord = {"orvsrv", ORV_PRODUCT_VERSION};

int no_memory_to_free() { return 0; }

void fatal_exit(const char *text) { launcher_fatal_exit(text); }

}  // namespace

int main(int argc, char **argv) {
    mem_set_out_of_memory_hook(no_memory_to_free);
    mem_set_fatal_exit(fatal_exit);
    version_record_announce(&kRecord);
    int status = real_main(argc, argv, kConsoleUi, kVersion);
    const char *env = getenv("OV_PRINT_VERSION_ON_SHUTDOWN");
    if (env != nullptr && *env) {
        printf("Version: %d\n", kVersion);
        fflush(stdout);
    }
    return status;
}
