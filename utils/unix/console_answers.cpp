// Console answers and the assertion report. The report is built in a fixed
// 288-byte buffer (longer text is cut) because it runs when the process is
// already in trouble and must not allocate.
#include "utils/unix/console_answers.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "utils/containers/portability.h"
#include "utils/unix/os_wrappers.h"

namespace {

// Null means no hook is installed, in which case prompt_hook_call falls back to console_prompt.
std::atomic<prompt_hook_fn> g_prompt{nullptr};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Leading space is skipped before measuring, so it uses up none of the buffer. Trailing space is
// dropped after the cut, because the cut itself can expose some: with size 4, "  ab cd" is cut to
// "ab " and ends as "ab". A size of 0 writes nothing, not even the terminator.
void txt_trim_copy(char *buffer, size_t size, const char *text) {
    if (size == 0) return;
    while (is_space(*text)) ++text;
    size_t n = strlen(text);
    if (n > size - 1) n = size - 1;
    memcpy(buffer, text, n);
    while (n > 0 && is_space(buffer[n - 1])) --n;
    buffer[n] = '\0';
}

bool msg_text_equals(const msg_text_source &messages, const char *text, int id) {
    char word[20];
    // A text that cannot be fetched matches no answer.
    if (messages.fetch == nullptr || !messages.fetch(messages.messages, id, word, sizeof word)) return false;
    return txt_icmp(word, text) == 0;
}

// Returns 1 for yes, 0 for no and 3 for anything else. Yes is tested first, so it wins if both
// share a text.
int answer_yes_no(const msg_text_source &messages, const char *text) {
    char answer[256];
    txt_trim_copy(answer, sizeof answer, text);
    if (msg_text_equals(messages, answer, 8589) || msg_text_equals(messages, answer, 8590)) return 1;
    if (msg_text_equals(messages, answer, 8591) || msg_text_equals(messages, answer, 8592)) return 0;
    return 3;
}

int answer_quit(const msg_text_source &messages, const char *text) {
    char answer[256];
    txt_trim_copy(answer, sizeof answer, text);
    if (msg_text_equals(messages, answer, 8594) || msg_text_equals(messages, answer, 8595)) return 2;
    return 3;
}

void prompt_hook_set(prompt_hook_fn hook) { g_prompt.store(hook); }

void prompt_hook_call(const char *text, const char *title, int ask, int *answer) {
    // Loaded once, so a concurrent prompt_hook_set(nullptr) cannot slip in between the null test
    // and the call.
    prompt_hook_fn hook = g_prompt.load();
    (hook != nullptr ? hook : console_prompt)(text, title, ask, answer);
}

void console_prompt(const char *text, const char *title, int ask, int *answer) {
    os_write_full(2, "*** ", 4);
    os_write_full(2, title, strlen(title));
    os_write_full(2, " ***\n", 5);
    os_write_full(2, text, strlen(text));
    os_write_full(2, "\n\n", 2);
    // Nothing is read from the user; the answer is 1 whatever ask says.
    if (answer != nullptr) *answer = 1;
}

void assert_fail(const char *format, const char *file, int line, ...) {
    char text[288];
    size_t n = 0;
    auto add = [&](const char *s) {
        size_t len = strlen(s);
        // Keeps n at 287 or less, leaving room for the terminator.
        if (len > sizeof text - 1 - n) len = sizeof text - 1 - n;
        memcpy(text + n, s, len);
        n += len;
        text[n] = '\0';
    };
    text[0] = '\0';
    if (format != nullptr) {
        va_list ap;
        va_start(ap, line);
        int w = vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        // vsnprintf returns the uncut length, so a 400-character message must be brought back to n
        // = 287; a negative result counts as empty.
        n = w < 0 ? 0 : (size_t(w) < sizeof text ? size_t(w) : sizeof text - 1);
        text[n] = '\0';
        add("\n");
    }
    char num[16];
    snprintf(num, sizeof num, "%d", line);
    add("File '");
    add(file != nullptr ? file : "");
    add("' at line #");
    add(num);
    add("\nAborting execution...");
    int answer = 0;
    prompt_hook_call(text, "Assertion Failure", 0, &answer);
    // Reached whenever the prompt returns; its answer is ignored.
    abort();
}
