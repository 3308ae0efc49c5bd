// The start-up slice of the server that the task system and the file layer
// call; the switch tables and real_main fill the state declared here.
#include "engine/server/server_startup.h"
#include "engine/server/server.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

const char *srv_program_path = nullptr;
int fatal_action = 0;
int crash_on_fatal = 0;

SrvTaskSettings &srv_task_settings() {
    static SrvTaskSettings settings = {0, 0, 0, {0, 0}};
    return settings;
}

static void version_check(int version) {
    if (version == SRV_ENGINE_VERSION) return;
    const char *env = getenv("OV_PRINT_VERSION_ON_STARTUP");
    if (env && *env) printf("[%d] Version: %d vs %d\n", static_cast<int>(getpid()), version, SRV_ENGINE_VERSION);
}

void srv_version_checked_call(void (*routine)(uintptr_t), uintptr_t argument, int version) {
    version_check(version);
    routine(argument);
    version_check(version);
}

int srv_request_shutdown() {
    static std::atomic<int> sent{0};
    int expected = 0;
    if (!sent.compare_exchange_strong(expected, 1)) return 0;
    // A stop request records its own reason first, so the SIGHUP it sends
    // does not record the hang-up reason.
    srv_set_shutdown_reason(SRV_SHUTDOWN_REQUEST);
    if (kill(getpid(), SIGHUP) != 0) {
        fprintf(stderr, "Kill failed.\n");
        sent.store(0);
        return 0;
    }
    return 1;
}

void srv_console_message(const char *text) { fprintf(stderr, "%s\n", text ? text : ""); }

void multipage_buffer_complete(MultipageBuffer *b) {
    for (int i = 0; i < b->page_count && i < MULTIPAGE_MAX_PAGES; ++i)
        if (b->dest[i] && (static_cast<uint32_t>(i) + 1) * b->page_size <= MULTIPAGE_BUFFER_BYTES)
            memcpy(b->dest[i], b->data + static_cast<uint32_t>(i) * b->page_size, b->page_size);
    b->busy = 0;
}
