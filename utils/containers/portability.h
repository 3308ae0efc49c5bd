// Small portability functions: the system log writer, ASCII-only caseless
// text comparison, a file search along a path variable, a millisecond sleep
// that survives signals, starting another program, and a 32-bit
// compare-and-swap. (The process millisecond clock is utils/unix/clock.h.)
#pragma once

#include <stddef.h>
#include <stdint.h>

// One record at LOG_ERR under "ORVANE 10.0 Admin (<server>)" ("10.0" for a
// null or empty server name); the log is opened and closed around it.
void syslog_write(const char *text, const char *server_name);

// Compare folding only A-Z to a-z; the difference of the first differing
// folded bytes (as unsigned bytes), 0 when equal.
int txt_icmp(const char *a, const char *b);
int txt_nicmp(const char *a, const char *b, size_t n);    // at most n, stops after a NUL
int txt_memicmp(const void *a, const void *b, size_t n);  // exactly n bytes
char *txt_lower_ascii(char *text);
int txt_is_ascii7(const void *bytes, size_t length);  // 1 for null bytes too

enum : size_t { OS_PATH_BUFFER = 4096 };

// Finds `name`: itself when it exists (made absolute unless it starts with
// '/' or '.'), else the first element of the path variable holding it; the
// empty text when nowhere. result holds OS_PATH_BUFFER bytes.
void os_find_on_path(const char *name, const char *variable, char *result);

// Sleeps the whole time to a monotonic deadline, resuming after signals;
// 0 when done, -1 on another error. Blocks the thread, not only the task.
int os_sleep_ms(uint32_t ms);

// Modes of os_spawn_path.
enum : int { SPAWN_WAIT = 0, SPAWN_NOWAIT = 1, SPAWN_REPLACE = 2, SPAWN_DETACH = 3 };
// Starts a program found along PATH. SPAWN_WAIT answers its exit status (or
// -1 when a signal ended it), SPAWN_NOWAIT and SPAWN_DETACH its process id,
// SPAWN_REPLACE replaces this process (-1 when that fails); other modes -1
// with EINVAL. A child that cannot start the program exits with 255.
int os_spawn_path(int mode, const char *program, char *const argv[]);

// Atomic compare-and-exchange with a full barrier: 1 when *word held
// *expected and now holds desired; else 0 with *expected = the current value.
int sync_compare_and_swap32(volatile uint32_t *word, uint32_t *expected, uint32_t desired);
