// The built-in registry by id: the name, property and flagger tables of the
// built-in ids 0-251 (data in functions.txt), the descriptor table the
// families fill at start-up, lookups by id and by name, the overload row of
// a descriptor by index, the fold level of a call and the visibility of
// hidden built-ins.
//
// Ids 0-235 are the SQL-callable built-ins; 236 is the end marker
// ("LAST_USER_BUILTIN", no descriptor); 237-251 are internal (never found by
// name). Id 253 marks a descriptor that is built but never entered.
//
// The descriptor table is filled by blt_registry_start, which runs the
// families' registrations in a fixed order once (the first call; every
// lookup makes it first, so no static initializer is relied on); it is read
// without locks afterwards. Registration refuses ids outside 0-251 (253 is
// accepted and not entered).
#pragma once

#include <stdint.h>

class a_dfe_meta;
class dfe_Overload;

enum : int {
    BLT_ID_COUNT = 252,
    BLT_LAST_SQL_BUILTIN = 235,
    BLT_LAST_USER_BUILTIN = 236,
    BLT_ID_UNREGISTERED = 253,
};

// Property word bytes 2 and 3 (the word is little-endian: byte 0 min_args,
// byte 1 max_args).
enum : uint32_t {
    BLT_PROP_OPTIMIZATION_SHIFT = 20,  // byte 2 bits 4-5
    BLT_PROP_AGGREGATE = 1u << 22,
    BLT_PROP_AGGREGATE_SIMPLE = 1u << 23,
    BLT_PROP_HIDDEN_UNLESS_ENABLED = 1u << 25,  // byte 3 bit 1
    BLT_PROP_DISTINCT_MATTERS = 1u << 28,
    BLT_PROP_FOLD_AT_OPEN = 1u << 29,
    BLT_PROP_KEEPS_NODE_UNFLAGGED = 1u << 30,
    BLT_PROP_STORE_PRED_OK = 1u << 31,
};

// Request bits of the fold question.
enum : uint32_t { BLT_FOLD_FORCE = 1, BLT_FOLD_OPENING = 2, BLT_FOLD_REUSED = 4, BLT_FOLD_OPEN_ALLOWED = 8 };
// Fold answers.
enum : int { BLT_FOLD_NO = 1, BLT_FOLD_AT_OPEN = 2, BLT_FOLD_NOW = 3 };

// The table entries by id (0-251; none or 0 outside).
const char *blt_builtin_name(int id);
uint32_t blt_builtin_property_word(int id);

// Enters the descriptor under its id (a later one replaces an earlier);
// an id 0-235 takes its name from the name table. False, nothing entered,
// for an id outside 0-251 (253: true, not entered).
bool blt_registerBuiltin(a_dfe_meta *meta);
// The descriptor entered under the id; none outside 0-251.
const a_dfe_meta *blt_find_by_id(int id);
// The first descriptor of ids 0-235 whose name equals the text in ASCII
// letter case; none for a null text.
const a_dfe_meta *blt_findByName(const char *text);
// The address of the property word of the descriptor's id; none for an id
// outside 0-251.
const uint32_t *blt_get_properties(const a_dfe_meta *meta);
uint32_t blt_get_flagger_word(int id);
// Row i of the descriptor; none past its rows.
const dfe_Overload *blt_get_overload(const a_dfe_meta *meta, int i);
// Whether a call may be evaluated now: 3 yes, 2 at open time, 1 no, from
// the built-in's optimization bits and the request bits (calls of any
// operation but 290 and 291 answer 1).
int blt_fold_level(const a_dfe_meta *meta, uint32_t op, uint32_t request);

// A family's registration, run once by blt_registry_start in the order of
// blt_registry_families.
typedef void (*blt_FamilyRegistration)();
// Fills the descriptor table (the first call) and installs the property
// table that expression nodes read.
void blt_registry_start();
// Descriptors entered (tests and the listing procedures).
uint32_t blt_registered_count();

// The server-wide setting that shows the hidden built-ins (property byte 3
// bit 1: cume_disc, ntile, percentile_cont, percentile_disc); off at start.
void blt_set_reveal_hidden_builtins(bool on);
bool blt_reveal_hidden_builtins();
// The descriptor of an id as the property values show it: none above 235,
// none for a hidden built-in while the setting is off.
const a_dfe_meta *builtin_visible_by_id(int id);
