// The callbacks of the bitwise operators' overload rows. The operators'
// descriptors are the builder's (dfe_arith_factories.cpp); the routines
// that compute AND, OR, exclusive OR and NOT belong to the built-in
// library, which hands them over once when its registry starts. Until
// then a compiled bitwise call has no routine to run (106700).
#pragma once

#include "engine/expr/dfe_meta.h"

// Every row of each of the four descriptors gets its operator's callback.
void dfe_set_bitwise_callbacks(dfe_Callback bit_and, dfe_Callback bit_or, dfe_Callback bit_xor, dfe_Callback bit_not);
