// CPU time and the command line text (see builtin_support.h).
#include "engine/builtins/builtin_support.h"

#include <stdio.h>
#include <sys/times.h>
#include <unistd.h>

#include "engine/server/command_line.h"
#include "utils/streams/txt_buffer.h"

double cpu_time_seconds(int kind) {
    struct tms t;
    if (times(&t) == clock_t(-1)) return 0.0;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return 0.0;
    const double user = double(t.tms_utime), system = double(t.tms_stime);
    const double v = kind == 0 ? user : kind == 1 ? system : user + system;
    return v / double(ticks);
}

char *cpu_time_text(int kind, char *buffer, size_t size) {
    if (size == 0) return buffer;
    char text[64];
    snprintf(text, sizeof text, "%12.6lf", cpu_time_seconds(kind));
    const char *p = text;
    while (*p == ' ') ++p;
    txt_copy(buffer, size, p, nullptr, nullptr);
    return buffer;
}

void server_command_line_text(char *buffer, size_t size) {
    if (size == 0) return;
    buffer[0] = '\0';
    char *const *argv = nullptr;
    const int argc = srv_command_line(&argv);
    for (int i = 1; i < argc; ++i) {
        if (switch_text_masked(buffer, size, argv[i]) == 1) ++i;
        txt_append(buffer, size, " ", nullptr, nullptr);
    }
}
