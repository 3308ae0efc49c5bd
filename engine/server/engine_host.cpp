// The server's request operations for loaded modules (see engine_host.h).
#include "engine/server/engine_host.h"

#include <string.h>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

bool ServerEngineHost::PrepareStatement(const char *, int, void **statement) {
    *statement = nullptr;
    return false;
}

// PrepareStatement hands out no handle, so there is nothing to free.
void ServerEngineHost::DropStatement(void *) {}

bool ServerEngineHost::ExecuteStatement(int, const char *) { return false; }

void *ServerEngineHost::CurrentConnection() { return conn_current(); }

void ServerEngineHost::ReportError(const char *a, const char *b) {
    // "first: second", cut to the error text's room (its NUL included).
    char text[ENGSUP_ERROR_TEXT];
    size_t at = 0;
    // Copies until the text ends or one byte is left for the NUL. A null text adds nothing, and at
    // carries over between calls so that the parts follow one another.
    auto put = [&](const char *s) {
        for (; s != nullptr && *s != 0 && at < ENGSUP_ERROR_TEXT - 1; ++s) text[at++] = *s;
    };
    put(a);
    // The separator goes in when both texts have content, so a lone text stands without a colon.
    if (a != nullptr && *a != 0 && b != nullptr && *b != 0) put(": ");
    put(b);
    text[at] = 0;
    err_raise1(ENGSUP_ERR_MODULE_REPORTED, text);
}

int ServerEngineHost::FormatMessage(uint32_t message, char *buffer, size_t size, const char *const *args, int count) {
    // Placeholders past the arguments given print as missing texts.
    const char *texts[11] = {};
    // At most ten arguments are taken, which leaves texts[10] null. A null argument becomes an
    // empty text, so that it is not taken for a missing one.
    for (int i = 0; args != nullptr && i < count && i < 10; ++i) texts[i] = args[i] != nullptr ? args[i] : "";
    msg_catalog *catalog = msg_server_catalog();
    if (catalog == nullptr) return -1;
    return int(msg_format_argv(catalog, message, buffer, size, texts));
}

void ServerEngineHost::PrintText(const char *text) { msg_print(text); }
