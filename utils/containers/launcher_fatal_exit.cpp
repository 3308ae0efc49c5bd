// The launcher's fatal exit, also compiled into the support library: one
// system-log record (identity "Orvane", LOG_ERR, the text as data, never
// as a format), the text on standard output, exit status 1. Without a
// running system logger the record is silently dropped.
#include "utils/containers/launcher_fatal_exit.h"

#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

void launcher_fatal_exit(const char *text) {
    if (!text) text = "Unknown fatal error";
    openlog("Orvane", 0, LOG_USER);
    syslog(LOG_ERR, "%s", text);
    closelog();
    puts(text);
    fflush(stdout);
    exit(1);
}
