// Message output of the server: texts and numbered messages written at an
// output level through the output router, message boxes, and the server's
// catalog used to format numbered messages.
// Contract: every operation is best effort and never fails its caller; any
// thread may call them, also threads that are not tasks (AIO workers, the
// time keeper) -- a text is then still written; formatted texts are cut to
// 256 bytes. Before an output router is installed texts go to standard error
// (levels 2 and 8) or standard output (other levels).
#pragma once
#include <stddef.h>
#include <stdint.h>

struct msg_catalog;
class OutputRouter;
class DBMsgList;

enum : uint32_t {
    MSG_ID_BOX_TITLE = 5050,
    MSG_ID_FATAL_PREFIX = 5070,
    MSG_ID_FATAL_NUMBERS = 5101,
    MSG_ID_DATETIME_PICTURE = 8541,
    MSG_ID_LIST_TIME_PICTURE = 9019,
    MSG_ID_MSGLOG_OPEN_FAILED = 6810,
};
enum : size_t { MSG_TEXT_SIZE = 256 };

// The catalog numbered messages come from (none: the built-in fallbacks).
void msg_set_server_catalog(msg_catalog *catalog);
msg_catalog *msg_server_catalog();
// Formats message id with the server catalog; when it has no such text,
// formats `fallback` (may be null) the same way. Returns the length.
size_t msg_format_server(char *buffer, size_t size, uint32_t id, const char *fallback, ...);

// The router every write goes through (none: the standard streams).
void msg_set_router(OutputRouter *router);
OutputRouter *msg_router();

void msg_print(const char *text);
void msg_print_id(uint32_t id, ...);
void msg_error(const char *text);
void msg_print_typed(const char *text, int kind);
void msg_info(const char *text);
void msg_info_id(uint32_t id, ...);
void msg_print_box(const char *text, uint32_t title_id, int unquiet);
void msg_print_box_default(const char *text);
void msg_box_id(uint32_t id, ...);
void msg_print_callback(void *context, const char *text);
void msg_error_callback(void *context, const char *text);
inline uint32_t msg_list_capacity() { return 400; }
// The text of a status pair (kind 0 an errno value, kind 1 an internal
// status code whose message takes first and second) with the server
// catalog; answers the buffer.
char *msg_status_text_server(int32_t kind, int32_t code, char *buffer, size_t size, const char *first,
                             const char *second);
// A time in the server's date/time picture (message 8541), at most size - 1
// bytes and a NUL; answers the length (0 when size is 0).
struct a_timestamp;
size_t msg_format_timestamp(char *buffer, size_t size, const a_timestamp &time);

// The server message list (built by msg_server_list_init).
DBMsgList *msg_server_list();
void msg_server_list_init(DBMsgList *list, uint32_t entries);
void msg_list_append_line(const char *text);

struct MsgEngineParams {
    const char *message_log;  // server message log file, or null
    const char *request_log;  // request log file, or null (request_log.h)
};
// 1, or 0 with *error_id set (6810: the message log could not be opened).
int msg_engine_start(const MsgEngineParams *params, uint32_t *error_id);
void msg_engine_stop();

// Debug switches read by msg_engine_start.
int32_t msg_debug_flags();
int msg_extra_assertions();
