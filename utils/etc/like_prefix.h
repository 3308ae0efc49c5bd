// The literal prefix of a LIKE pattern, as the expression builder's LIKE
// rewrite asks for it: the pattern read character by character up to the
// first '%', '_', '[' or escape character. "No escape" is a NULL escape
// value, kept apart from every byte (a pattern holding byte 0 has no
// escape unless ESCAPE names byte 0).
#pragma once

#include <stdint.h>

class UTCollationImplementationBase;
struct a_value;

// False when the literal prefix is empty. Otherwise prefix holds it (a copy
// of the pattern when exact: the whole pattern is literal), in the heap of
// owner; residue is set when LIKE must still run on the rows: for an ICU
// collation, when bit 0 of the database flags is set, or when anything
// but '%' follows the prefix. Both flags are cleared first.
bool LikePrefixAnalysis(uint32_t databaseFlags, const UTCollationImplementationBase *collation, const void *owner,
                        const a_value &pattern, const a_value &escape, a_value &prefix, bool &exact, bool &residue);
