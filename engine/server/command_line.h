// The command line the server was started with, kept for the server
// properties that show it, and the masked form of one argument.
//
// A switch whose value is a key or a password ("-ek", "-sk", "-su", and
// every row of the server's and the databases' switch tables marked
// SWITCH_ROW_SECRET) is shown as the switch followed by " ****": neither an
// attached value nor the next argument (the value of a switch given alone)
// is ever shown.
#pragma once

#include <stddef.h>

// Bit of switch_row::spare: the switch's value is a key or a password.
enum : short { SWITCH_ROW_SECRET = 0x01 };

// Keeps the arguments (the strings must live as long as the process).
void srv_keep_command_line(int argc, char **argv);
// The kept arguments (argv[0] is the program); 0 when none were kept.
int srv_command_line(char *const **argv);

// The length of the secret switch the argument begins with ("-ek": 3), 0
// when it begins with none.
size_t srv_secret_switch_length(const char *arg);
// Appends the argument to the text in buf (cut to the buffer); a secret
// switch as the switch and " ****". Answers 1 when the argument was exactly
// a secret switch, whose value is then the next argument (the caller skips
// it), else 0.
int switch_text_masked(char *buf, size_t size, const char *arg);
