// Library load and unload. The loader runs tasks_library_init when the
// library is mapped into a process and tasks_library_fini when it is
// unmapped. Set-up happens on the first load only; tear-down on the last
// unload, and never in a child created by fork, so that a child ending
// does not remove the semaphore sets its parent still uses.
#include "tasks/onsig.h"
#include "tasks/tasks_internal.h"
#include "utils/unix/version_record.h"

namespace {

int g_load_count = 0;

const a_version_record kVersion = {"liborvtasks.so", ORV_PRODUCT_VERSION};

__attribute__((constructor)) void on_load() { tasks_library_init(); }
__attribute__((destructor)) void on_unload() { tasks_library_fini(); }

}  // namespace

void tasks_library_init() {
    if (++g_load_count != 1) return;
    UnixForkProtection_Init();
    ut_pools_create_locks();
    os_kernel_check();
    sysv_sema_list_create();
    version_record_announce(&kVersion);
}

void tasks_library_fini() {
    if (--g_load_count != 0) return;
    if (UnixForkProtection_IsChild()) return;
    sysv_sema_list_destroy();
    ut_pools_destroy_locks();
}
