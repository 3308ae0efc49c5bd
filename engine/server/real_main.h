// The engine's entry (exported from the engine library as real_main) and the
// steps of it that tests drive one by one.
//
// srv_real_main returns the process status: 0 after an orderly stop (or
// after the usage text), 1 for a bad switch, an unusable user interface or a
// start that failed, 3 when the message file cannot be loaded, 17 after a
// fatal error (the orderly stop is skipped).
#pragma once
#include <stddef.h>

#include <string>
#include <vector>

enum : int { SRV_UI_CONSOLE = 2 };

int srv_real_main(int argc, char **argv, int ui_kind, int version);

// The argument vector real_main parses: argv[0], the words of
// OV_SERVER_SWITCHES, then argv[1..], with every "@name" replaced by the
// words of that variable or file. Null when an @ source cannot be read (its
// name is copied into error_text). Free with srv_free_arguments.
char **srv_build_arguments(int argc, char **argv, int *count, char *error_text, size_t error_size);
// The same, also naming where each argument came from: origins[i] is
// "the command line", "OV_SERVER_SWITCHES" or "@" and the file or variable
// name. On failure error_text is "name: reason".
char **srv_build_arguments_from(int argc, char **argv, int *count, std::vector<std::string> *origins, char *error_text,
                                size_t error_size);
void srv_free_arguments(char **argv);

// The most words the switches may hold, from every source together.
enum : int { SRV_MAX_ARGUMENTS = 4096 };

// Closes every descriptor above 2 except keep (-1: none).
void srv_close_inherited_fds(int keep);
