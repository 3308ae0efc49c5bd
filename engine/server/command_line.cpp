// The kept command line and its masked form (see command_line.h).
#include "engine/server/command_line.h"

#include <string.h>

#include "engine/server/switch_tables.h"
#include "utils/streams/txt_buffer.h"

namespace {

int kept_count = 0;
// The caller's array is kept, not copied; null means that nothing has been kept yet.
char *const *kept_args = nullptr;

// The switches whose value is a key or a password, besides the marked rows.
const char *const kSecretSwitches[] = {"ek", "sk", "su"};

size_t secret_row_length(const switch_row *rows, const char *name) {
    size_t best = 0;
    for (const switch_row *r = rows; r->name != nullptr; ++r) {
        if ((r->spare & SWITCH_ROW_SECRET) == 0) continue;
        const size_t n = strlen(r->name);
        // Only a strictly longer match replaces the best one, so the longest marked row that
        // begins the name wins whatever the order of the table.
        if (n > best && strncmp(name, r->name, n) == 0) best = n;
    }
    return best;
}

}  // namespace

void srv_keep_command_line(int argc, char **argv) {
    kept_count = argc;
    kept_args = argv;
}

int srv_command_line(char *const **argv) {
    *argv = kept_args;
    return kept_args != nullptr ? kept_count : 0;
}

size_t srv_secret_switch_length(const char *arg) {
    if (arg == nullptr || arg[0] != '-') return 0;
    const char *name = arg + 1;
    // The longest match over the fixed list and both tables counts. Were a shorter one taken,
    // switch_text_masked would not see that the argument is exactly a switch, and its caller would
    // go on to show the next argument, the value.
    size_t best = 0;
    for (const char *s : kSecretSwitches) {
        const size_t n = strlen(s);
        if (n > best && strncmp(name, s, n) == 0) best = n;
    }
    size_t n = secret_row_length(srv_server_switches, name);
    if (n > best) best = n;
    n = secret_row_length(srv_database_switches, name);
    if (n > best) best = n;
    // The 1 is for the dash: when "ek" is the longest match, "-ekabc" gives 3.
    return best != 0 ? best + 1 : 0;
}

int switch_text_masked(char *buf, size_t size, const char *arg) {
    const size_t n = srv_secret_switch_length(arg);
    if (n == 0) {
        txt_append(buf, size, arg, nullptr, nullptr);
        return 0;
    }
    txt_append_n(buf, size, arg, n, nullptr, nullptr);
    txt_append(buf, size, " ****", nullptr, nullptr);
    // "-ek" alone answers 1, so the caller skips the value that follows; "-ekabc" answers 0,
    // because its value was attached and is already masked.
    return arg[n] == '\0' ? 1 : 0;
}
