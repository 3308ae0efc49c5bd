// Small services of the built-in library: the CPU time of the process and
// the server's command line as the server properties show them.
#pragma once

#include <stddef.h>

// The process's CPU time in seconds: kind 0 user, 1 system, 2 both.
double cpu_time_seconds(int kind);
// The same formatted with six decimals and no leading blanks ("1.500000");
// answers buffer.
char *cpu_time_text(int kind, char *buffer, size_t size);
// The server's arguments after the program name, each followed by one
// blank, cut to the buffer; keys and passwords masked (switch_text_masked).
void server_command_line_text(char *buffer, size_t size);
