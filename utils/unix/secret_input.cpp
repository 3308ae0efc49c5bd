// Secret console input. Echo and line editing of the terminal are switched
// off for the read and restored afterwards, whatever ends the input.
#include "utils/unix/secret_input.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include "utils/messages/msg_catalog.h"

namespace {

void out(const char *text, size_t n) {
    while (n > 0) {
        ssize_t k = write(1, text, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;
        text += k;
        n -= size_t(k);
    }
}

}  // namespace

bool read_secret_line(SecretPrintFn print, const char *prompt, char *buffer, size_t *length) {
    // Echo goes off before the prompt shows, so nothing typed is ever echoed.
    struct termios saved;
    bool raw = tcgetattr(0, &saved) == 0;
    if (raw) {
        struct termios t = saved;
        t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        raw = tcsetattr(0, TCSAFLUSH, &t) == 0;
    }
    if (print && prompt) print(prompt);
    fflush(stdout);
    size_t limit = *length, n = 0;
    for (;;) {
        unsigned char c;
        ssize_t k = read(0, &c, 1);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0 || c == '\r' || c == '\n') break;
        if (c == 8 || c == 127) {
            // Backspace, and the delete key most terminals send for it.
            if (n > 0) {
                --n;
                out("\b \b", 3);
            }
        } else if (c >= 32 && n < limit) {
            buffer[n++] = char(c);
            out("*", 1);
        }
    }
    out("\r\n", 2);
    buffer[n] = '\0';
    *length = n;
    if (raw) tcsetattr(0, TCSAFLUSH, &saved);
    return true;
}

bool prompt_secret(msg_catalog *catalog, uint32_t id, SecretPrintFn print, char *buffer, size_t *length, ...) {
    char prompt[256];
    va_list ap;
    va_start(ap, length);
    msg_vformat(catalog, id, prompt, sizeof prompt, ap);
    va_end(ap);
    return read_secret_line(print, prompt, buffer, length);
}
