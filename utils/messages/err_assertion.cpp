// Numbered assertions: builds the text, prints it through the support
// library's error hook, and for a fatal check records the first fatal error
// and ends the process with abort() so that a core or crash report is made.
#include "utils/messages/err_assertion.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_format.h"

namespace {

std::atomic<uint32_t> g_fatal_index{ERR_INDEX_SUCCESS};
std::atomic<msg_catalog *> g_catalog{nullptr};

// Used until the message files are open, and when they lack the message.
const char kInternalErrorText[] = "Internal error %1!d!";

void print_error(const char *text) {
    fputs(text, stderr);
    if (text[0] && text[strlen(text) - 1] != '\n')
        fputc('\n', stderr);
    fflush(stderr);
}

}  // namespace

uint32_t err_fatal_index() { return g_fatal_index.load(); }

void err_assertion_set_catalog(msg_catalog *catalog) { g_catalog.store(catalog); }

uint32_t err_assertion_text(char *buffer, uint32_t size, uint32_t number, const char *detail) {
    if (size == 0)
        return 0;
    size_t n = 0;
    if (msg_catalog *catalog = g_catalog.load())
        n = msg_format(catalog, ERR_MSG_INTERNAL_ERROR, buffer, size, int32_t(number));
    if (n == 0)
        n = msg_format_text(buffer, size, kInternalErrorText, int32_t(number));
    n += size_t(snprintf(buffer + n, size - n, " (%d.%d.%d.%d)", 10, 0, 1, 3715));
    if (n >= size)
        n = size - 1;
    if (detail && n + 1 < size)
        n += size_t(snprintf(buffer + n, size - n, "\n%s", detail));
    if (n >= size)
        n = size - 1;
    buffer[n] = '\0';
    return uint32_t(n);
}

void err_assertion(int fatal, uint32_t number, const char *detail_format, ...) {
    if (g_fatal_index.load() != ERR_INDEX_SUCCESS && !fatal)
        return;
    char detail[200];
    if (detail_format) {
        va_list args;
        va_start(args, detail_format);
        vsnprintf(detail, sizeof detail, detail_format, args);
        va_end(args);
    }
    char text[200];
    err_assertion_text(text, sizeof text, number, detail_format ? detail : nullptr);
    print_error(text);
    if (!fatal)
        return;
    uint32_t expected = ERR_INDEX_SUCCESS;
    g_fatal_index.compare_exchange_strong(expected, ERR_INDEX_FATAL_ASSERTION);
    abort();
}
