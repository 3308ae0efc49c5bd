// The miscellaneous built-ins' callbacks: messages and the request's error
// state, the current user and the connection's variables, stored value
// sizes, text pointers, event condition names and the checksum of a file
// the installation ships.
//
// Every callback takes the call frame and leaves its answer in the frame's
// result (preset NULL of the row's result type); a lookup that fails
// answers NULL and raises nothing of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

class Connection;
class dfm_CallFrame;
class dfe_Base;
class dfe_ExprBuilder;
class dfe_Factory;

enum : int { BLT_ID_ARGN = 2, BLT_ID_COALESCE = 22, BLT_ID_ISNULL = 97 };

int fcn_lang_message(dfm_CallFrame *frame);
int fcn_sqlcode(dfm_CallFrame *frame);
int fcn_sqlstate(dfm_CallFrame *frame);
int fcn_user_name(dfm_CallFrame *frame);
int fcn_user_id(dfm_CallFrame *frame);
int fcn_varexists(dfm_CallFrame *frame);
// get_identity(table, count): count values of the table's first
// autoincrement column reserved, the first answered; NULL for a count of
// 0, a table without one, one not found (the look-up's error) or one the caller may
// not insert into (the permission error).
int fcn_get_identity(dfm_CallFrame *frame);
int fcn_datalength(dfm_CallFrame *frame);
int fcn_textptr_ex(dfm_CallFrame *frame);
int fcn_event_condition_name(dfm_CallFrame *frame);
// traceback(): the text of the connection's current procedure call stack
// as the procedure layer keeps it, or NULL when there is none (or no
// procedure layer gave its source).
int fcn_traceback(dfm_CallFrame *frame);
typedef bool (*blt_traceback_source)(Connection *connection, std::string *text);
void blt_set_traceback_source(blt_traceback_source source);
int fcn_script_hash(dfm_CallFrame *frame);

// The 16-byte text pointer of a row: the record id's words R0 and R1, the
// table id T and (R0 << 16) | (T << 8) | (R1 >> 16), each little-endian.
void textptr_bytes(uint32_t table_id, uint32_t r0, uint32_t r1, uint8_t out[16]);
// The names of the event conditions by number (0-13).
enum : int { EVENT_CONDITION_COUNT = 14 };
extern const char *const event_condition_names[EVENT_CONDITION_COUNT];
// The lower-case hexadecimal SHA-256 of an installed file named by a plain
// name (inst_find_installed_file) into hex (65 bytes); false when the name
// is not plain, the file is not found or cannot be read, or the current
// user may not read server files.
bool script_hash_text(const char *name, char hex[65]);

// The family's factories (misc_factories.cpp): coalesce and isnull (one
// object) and argn, which the registry gives their descriptors by id; the
// others are named in family_rows.txt.
dfe_Factory *blt_factory_coalesce();
dfe_Factory *blt_factory_argn();
// A COALESCE node over two or three expressions (c may be none), built and
// finished exactly as the coalesce factory builds coalesce(a, b [, c]).
dfe_Base *dfe_build_coalesce(dfe_ExprBuilder *builder, dfe_Base *a, dfe_Base *b, dfe_Base *c = nullptr);
