// The global variables SQL text names as "@@name" (36 of them): their table
// (global_variables.txt, generated into global_variables_gen.h), the look-up
// by name and the description the statement passes ask for (declared type,
// length 128 for a varchar and 0 otherwise, scale 0), answered to the
// connection's services (conn_global_variable) once installed.
//
// Their values: the connection's and the server's state, computed for the
// current connection (global_variable_value). Twelve of them change while
// a statement runs (dbts, error, fetch_status, identity, isolation,
// langid, language, procid, rowcount, sqlstatus, tranchained, trancount):
// a reference to one is a call of the internal built-in GLOBAL_VARIABLE
// (id 253, never entered in the registry), whose descriptor has one row per
// such variable (global_variable_meta, global_variable_row) with the
// callback that reads it each time the call runs; every other variable
// folds to a constant when the statement is built.
#pragma once

#include <stddef.h>
#include <stdint.h>

class Connection;
class dfe_Base;
class dfe_ExprBuilder;
class a_dfe_meta;
class dfe_Overload;
struct a_value;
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
// Whether variable index must be read when the statement runs.
bool global_variable_index_is_runtime(uint32_t index);
// The value of variable index for the current connection into out (a
// string in the heap of anchor); false for an index above 35, and, with
// constant_only, for every variable read when the statement runs.
bool global_variable_value(uint32_t index, a_value &out, bool constant_only, const void *anchor);
// global_variable_value for the variable the text names; false for none.
bool global_variable_eval(const char *text, a_value &out, bool constant_only, const void *anchor);
// True for dbts, error, fetch_status, identity, langid, procid, rowcount,
// sqlstatus, tranchained and trancount.
bool global_variable_is_runtime(const char *text);
// The value of one of those ten for the connection (sqlstatus as an int);
// false for any other name.
bool global_variable_runtime_value(Connection *connection, const char *text, a_value &out);
// The GLOBAL_VARIABLE descriptor and the row of variable index (none for a
// variable that folds to a constant).
const a_dfe_meta *global_variable_meta();
const dfe_Overload *global_variable_row(uint32_t index);
// The expression of a reference to the variable the name (with its "@@")
// names: a constant of its value when it can be fixed while building (a
// string cast to varchar(128)), else a GLOBAL_VARIABLE call through its row
// with the declared type (varchar(128) for language); isolation marks the
// isolation_level option read. None for a name that names no variable.
dfe_Base *global_variable_build(dfe_ExprBuilder *builder, const char *name);
// Makes the builder's identifier rule build "@@" names through it (registry
// start).
void blt_install_global_variable_builder();
// Installs the description into the connection's services (engine start).
void blt_install_global_variables();
