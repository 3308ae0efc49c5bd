// Console answers, the operator prompt hook and the last-resort assertion.
//
// The yes, no and quit words are message texts of the current language
// (messages 8589-8595), fetched through a caller-supplied text source so that
// this layer does not depend on the message catalog. The prompt hook is
// process-wide, set once during start-up; console_prompt is the default.
#pragma once

#include <stddef.h>

// Fetches message `id` into buf (NUL-terminated, cut to size); false when the
// catalog has no such text.
typedef bool (*msg_text_fetch_fn)(void *messages, int id, char *buf, size_t size);

struct msg_text_source {
    msg_text_fetch_fn fetch;
    void *messages;
};

// Copies text without leading white space, then cuts trailing white space
// and newlines; always NUL-terminated inside size.
void txt_trim_copy(char *buffer, size_t size, const char *text);
// Message `id` (read into 20 bytes) equals text, ignoring ASCII case.
bool msg_text_equals(const msg_text_source &messages, const char *text, int id);
// 1 for yes (8589, 8590), 0 for no (8591, 8592), 3 otherwise.
int answer_yes_no(const msg_text_source &messages, const char *text);
// 2 for quit (8594, 8595), 3 otherwise.
int answer_quit(const msg_text_source &messages, const char *text);

typedef void (*prompt_hook_fn)(const char *text, const char *title, int ask, int *answer);
void prompt_hook_set(prompt_hook_fn hook);  // null restores console_prompt
void prompt_hook_call(const char *text, const char *title, int ask, int *answer);
// Writes "*** title ***", the text and two newlines to descriptor 2; answer 1.
void console_prompt(const char *text, const char *title, int ask, int *answer);

// Reports the failed check through the prompt hook and aborts.
[[noreturn]] void assert_fail(const char *format, const char *file, int line, ...);
