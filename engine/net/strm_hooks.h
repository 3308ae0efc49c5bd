// The stream layer's output hooks. The stream layer never prints by itself:
// the engine installs a table of hooks once, before the stream environment
// exists, and every numbered message, debug line and console line of the
// links goes through it. Until a table is installed, console lines go to the
// server console (msg_print) and debug output is off.
// Numbered messages are formatted from the message catalogue (the server's,
// or the one set here), with a line feed appended, in a buffer that grows
// until the whole text fits.
#pragma once
#include <stdint.h>

struct msg_catalog;

struct strm_hook_table {
    void *(*alloc)(uint32_t size);
    void (*free)(void *memory);
    void *(*resize)(void *memory, uint32_t size);
    void (*debug_print)(int32_t debug_target, const char *text);
    void (*second_print)(int32_t target, const char *text);
    int (*debug_on)(int32_t debug_target);
    void (*console_print)(int32_t console_target, const char *text);
    int32_t console_target;
};

// 0 when installed, 1 when any of entries 1 to 7 is missing (every entry is
// stored either way).
int strm_set_hooks(const strm_hook_table *table);
void strm_get_hooks(strm_hook_table *table);

// The catalogue numbered messages come from (none: the server's catalogue).
void strm_set_message_catalog(msg_catalog *catalog);

// Whether diagnostic messages for a debug target are to be printed.
bool strm_debug_on(int32_t debug_target);
// A numbered message to the debug print hook for the target.
void strm_msg_conn(int32_t debug_target, uint32_t message_id, ...);
// A text to the debug print hook, only when debug output is on for the target.
void strm_debug_text(int32_t debug_target, const char *text);
// A numbered message to the console print hook.
void strm_msg_log(uint32_t message_id, ...);
// A printf-style line to the console print hook.
void strm_log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
