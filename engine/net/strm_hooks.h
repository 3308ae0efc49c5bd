// The stream layer's output hooks and the start of the links. The stream
// layer never prints by itself: the engine installs a table of hooks once,
// before the stream environment exists, and every numbered message, debug
// line and console line of the links goes through it. Until a table is
// installed, console lines go to the server console (msg_print) and debug
// output is off. Numbered messages are formatted from the message catalogue
// (the server's, or the one set here), with a line feed appended, in a
// buffer that grows until the whole text fits.
// Link lists ("TCPIP(port=2638),SharedMemory", names compared without regard
// to case) are checked and started here: one port per named link kind,
// under a process-wide start mutex; when the server allows only TLS
// encryption, links without TLS are not started. Link-start messages name a
// failing parameter, never its value, so a key's password or a file's
// contents never reach the console.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

struct msg_catalog;
struct cfg_keyword;
struct cfg_params;
class c_strm_env;
class c_strm_env_notifier;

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
// A numbered message formatted into buffer (no line feed): its length.
size_t strm_vformat_message(char *buffer, size_t size, uint32_t message_id, va_list args);
// A numbered message to the second print hook.
void strm_msg_error(int32_t target, uint32_t message_id, ...);

// Link names: "ALL" 0, "NONE" 1, "SharedMemory" or "ShMem" 2, "TCPIP" or
// "TCP" 6, anything else 9 (letter case ignored).
int strm_link_type_parse(const char *name);
// The name of a link type (2, 6), or none.
const char *strm_link_type_name(int link_type);
inline bool strm_kind_is_tcpip(int link_type) { return link_type == 6; }
// A copy through the process allocator (mem_free it); none when memory runs out.
char *strm_text_copy(const char *text);

// Where a port sends its numbered messages: the environment notifier's
// console-message operation.
class c_strm_msg_sink {
public:
    void set(c_strm_env_notifier *target) { target_ = target; }
    void text(int32_t level, const char *text);
    // Formatted into at most 255 characters, a line feed appended.
    void message(int32_t level, uint32_t message_id, ...);
    // The same, only when debug output is on for the level.
    void message_debug(int32_t level, uint32_t message_id, ...);
    void text_debug(int32_t level, const char *text);

private:
    c_strm_env_notifier *target_ = nullptr;
};

// 1 when the list is valid; else 0 with the message in error_text (256
// bytes, may be none).
int strm_check_link_list(const char *list, char *error_text);
// Starts the links of a list; 1 success, 0 failure with the message in
// error_text.
int strm_start_links(const char *list, c_strm_env *env, const char *server_name, int *started, char *error_text,
                     int32_t debug_target);
int strm_start_tcpip_default(c_strm_env *env, const char *server_name, int *started, char *error_text,
                             int32_t debug_target);
// 1 when the link parameters parse against the link's keywords (into
// parsed, which the caller frees with cfg_params_free); otherwise 0 with the
// message id for the parser's result and its argument: the failing
// parameter's name, never a value.
int strm_link_param_error(const char *text, const cfg_keyword *keywords, cfg_params *parsed, uint32_t *message_id,
                          char *argument, size_t argument_size);

// What the stream layer asks the engine about its databases and requests;
// the engine installs it at start-up. Entries left empty answer: no database
// runs, no connection is busy.
struct strm_engine_services {
    // Calls `each` with the name of every running database.
    void (*running_databases)(void (*each)(void *context, const char *name), void *context);
    // The running database an alternate server name belongs to, copied into
    // buffer: 1, or 0 when it has none or that database is not running.
    int (*database_of_server_name)(const char *server_name, char *buffer, size_t size);
    // Whether the engine runs a request for the connection's owner.
    int (*stream_busy)(void *owner);
    // Asks for the server's shutdown (a link that can no longer serve, such
    // as a shared-memory listener that lost its semaphore); called from a
    // link's own thread.
    void (*request_shutdown)();
};
void strm_set_engine_services(const strm_engine_services *services);
// The first running database (case-insensitive equal to `name` when given)
// copied into buffer: true when there is one.
bool strm_running_database(const char *name, char *buffer, size_t size);
bool strm_database_of_server_name(const char *server_name, char *buffer, size_t size);
bool strm_stream_busy(void *owner);
// The engine's request_shutdown: true when one was installed and called.
bool strm_request_server_shutdown();
