// The stop of programs that carry their own memory wrappers (the launcher
// and the support library): the text goes to the system log and to
// standard output, then the process ends with exit status 1.
#pragma once

[[noreturn]] void launcher_fatal_exit(const char *text);
