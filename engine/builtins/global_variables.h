// The global variables SQL text names as "@@name" (36 of them): their table
// (global_variables.txt, generated into global_variables_gen.h), the look-up
// by name and the description the statement passes ask for (declared type,
// length 128 for a varchar and 0 otherwise, scale 0), answered to the
// connection's services (conn_global_variable) once installed.
//
// Their values (fixed at build time or read each time the statement runs)
// belong with the expression builder's GLOBAL_VARIABLE built-in, which is
// not built yet.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct a_variable_domain;

// The row of a text that begins with "@@" and names a variable (compared
// under the current database's name collation), else -1.
int global_variable_find(const char *text);
// "@@" and the name of variable index into buffer (NUL-terminated, cut to
// size - 1 bytes): its length, 0 for an index above 35.
uint32_t global_variable_name(uint32_t index, char *buffer, size_t size);
// The declared type of the variable the text names: 1 with *out filled, 0
// for a text that names none.
int global_variable_describe(const char *text, a_variable_domain *out);
// Installs the description into the connection's services (engine start).
void blt_install_global_variables();
