// Announcing a module's version record. The line is written with one
// write(2) so that announcements of modules loaded by concurrent threads
// never interleave inside a line.
#include "utils/unix/version_record.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int version_record_announce(const a_version_record *record) {
    if (!record || !getenv("ORVIX_VERSION_INFO")) return 0;
    char line[256];
    int n = snprintf(line, sizeof line, "%s version %s (32-bit x86)\n", record->module ? record->module : "?",
                     record->version ? record->version : "?");
    if (n < 0) return 0;
    if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;
    ssize_t w = write(STDERR_FILENO, line, static_cast<size_t>(n));
    return w == n ? 1 : 0;
}
