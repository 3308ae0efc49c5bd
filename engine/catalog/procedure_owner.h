// The owner a procedure or function name has for a user, as a copy made for
// that user needs it: the creator of the procedure of that name the user
// owns, else of the one a group of the user's owns. Read from the
// ISYSPROCEDURE rows of the current database each time (procedures are not
// cached).
#pragma once

#include <stdint.h>

// The user name of the owner of the procedure or function `name` for the
// user, copied into the owner's heap. With `owner` given, the procedure must
// be that user's (the name answered is then the owner's own). Null when the
// user is unknown, no procedure of the name is found, two groups of the
// user own one and the user none (ambiguous, as for tables), or the
// creator is not a known user.
char *cat_procedure_owner_name(uint32_t user_id, const char *owner, const char *name, const void *heap_owner);
