// Start-up services and start-up state of the server that the runtime
// platform reads: the version-checked call around the server routine, the
// shutdown request, the settings the switch parser fills for the task system
// (processors in use, soak-thread pairs, lock-wait timing, debug output),
// and the completion of multi-page read buffers.
#pragma once
#include <stdint.h>

// The engine's own version number: 10 in the top byte, 0 and 1 in the next
// two nibbles, build 3715 in the low 16 bits.
constexpr int SRV_ENGINE_VERSION = 0x0A010E83;
// The product version text (server property ProductVersion).
constexpr const char SRV_PRODUCT_VERSION[] = "10.0.1.3715";

// Runs routine(argument) between two version checks. A check prints
// "[%d] Version: %d vs %d\n" only when version differs from the engine's own
// and OV_PRINT_VERSION_ON_STARTUP is set to a non-empty value.
void srv_version_checked_call(void (*routine)(uintptr_t), uintptr_t argument, int version);

// Sends SIGHUP to this process the first time it succeeds; a failed send
// prints "Kill failed." and lets a later call try again. Returns 1 when this
// call sent the signal.
int srv_request_shutdown();

// Settings the switch parser fills before tsk_run_server (0 = not set: the
// task system then uses every online processor and processors + 1 pairs).
struct SrvTaskSettings {
    int processors_in_use;  // processors the process is bound to
    int soak_pairs;         // fiber mode: soak-thread pairs
    int lock_wait_timing;   // switch "zt": time contended light-lock waits
    int debug_output[2];    // the two debug-output switches: report long deferrals
};
SrvTaskSettings &srv_task_settings();

// Start-up state read by other layers.
extern const char *srv_program_path;  // argv[0] of the server's main entry
extern int fatal_action;              // "abort" -> 1, "defunct" -> 2, default 0
extern int crash_on_fatal;            // debug: first fatal error raises SIGFPE

// A console message (the engine-environment notifier's console until the
// connection layer supplies one): written to standard error with a newline.
void srv_console_message(const char *text);

// A 64 KB buffer of several pages read together; each page has the
// destination it is copied to on completion.
constexpr uint32_t MULTIPAGE_BUFFER_BYTES = 65536;
constexpr int MULTIPAGE_MAX_PAGES = 64;
struct MultipageBuffer {
    char *data;                       // MULTIPAGE_BUFFER_BYTES bytes
    uint32_t page_size;               // bytes per page
    int page_count;                   // pages recorded
    char *dest[MULTIPAGE_MAX_PAGES];  // where page i goes
    int busy;                         // 1 while a read is under way
};
// Copies each recorded page to its destination and marks the buffer idle.
void multipage_buffer_complete(MultipageBuffer *buffer);
