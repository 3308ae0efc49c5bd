// Crash information: when the process dies from a crash signal, or records
// its first fatal error, it leaves a crash log (KEY=value lines) and a mini
// core (an ELF32 core file) under one time-stamped name in the diagnostics
// directory, then starts the support tool "orvsupport" with "-crash".
// Contract: everything the crash path prints is prepared at set-up; the
// callback itself formats numbers into fixed buffers and uses only system
// calls (no malloc, no stdio, no locks). Only the first crash or fatal error
// of a process writes anything. Every failure is silent (a 0 result).
#pragma once

#include <signal.h>
#include <stddef.h>

enum : size_t { CRASH_PATH_MAX = 4096, CRASH_BASE_MAX = 254 };

struct crash_info {
    char *process_name;               // heap copy, or null
    char *server_name;                // heap copy, or null
    char diag_dir[CRASH_PATH_MAX];    // ends with '/'
    char tool_path[CRASH_PATH_MAX];   // empty when the support tool was not found
    char crash_file[CRASH_PATH_MAX];  // the latest crash log
    char prefix[64];
    bool active;
    bool gui;
    // Prepared at set-up so that the crash path need not ask the system.
    char os_text[256];
    char processor_text[128];
    char exec_arch_text[64];
    char exec_path_text[CRASH_PATH_MAX];  // empty when unknown: the line is left out
    long utc_offset;                      // seconds east of UTC at set-up
    long page_size;
};

// Base names: prefix + local "%Y%m%d_%H%M%S" + "_" + pid + suffix, or the
// value of OVDIAGFILE_BASENAME + suffix. Returns the length, 0 when it does
// not fit, is longer than 254 characters or names a directory.
size_t diag_file_base_name(char *out, size_t size, const char *prefix, const char *suffix);
size_t crash_log_base_name(char *out, size_t size, const char *prefix);
size_t mini_core_base_name(char *out, size_t size, const char *prefix);
size_t diag_file_full_path(char *out, size_t size, const char *prefix, const char *suffix);

// The diagnostics directory crash files may go into: the file search's
// choice, except that the current directory is never used and a directory
// anyone may write gets a private subdirectory (0700, owned by this user).
size_t crash_diag_dir(char *out, size_t size);

void crash_info_init(crash_info *record);
// sigs: passed to the support library's handler installation (may be null).
int crash_info_setup(crash_info *record, void *sigs);
void crash_info_register_callback(crash_info *record);
void crash_info_set_process_name(crash_info *record, const char *text);
void crash_info_set_server_name(crash_info *record, const char *text);
void crash_info_destroy(crash_info *record);
// The registered record, or null.
crash_info *crash_info_current();

int crash_signal_callback(int sig, void *value, int changed, int chained, int will_end, siginfo_t *info, void *context);
int crash_info_write_fatal();

int crash_log_write(const char *path, long pid, int sig, const siginfo_t *info, const void *context);
int mini_core_run(const char *tool_path, const char *core_path, long pid, const void *context);
// Runs in a forked child of `pid`. Without tracing (refused by the system or
// the emulator) the child writes the core from its own copy of the memory,
// with the crashing thread's registers from `context` only, and says so in
// the crash log.
int mini_core_write(const char *core_path, long pid, const void *context);

// The distribution text of the operating system from /etc, or null.
const char *os_distribution_text(char *buffer, size_t size);
// The same with another directory in place of /etc (tests).
const char *os_distribution_text_in(const char *etc_dir, char *buffer, size_t size);
