// Procedure variables and row variables as compiled code reads them: the
// machine's view of a procedure context (its variable scope and its list of
// row variables), which the procedure layer (engine/procs) implements and
// makes current for a request through dfm_currentProcContext.
//
// Variable names are interned: one pointer per name text, so a lookup
// compares pointers. A scope remembers the entry it found last; a lookup at
// the same level for the same name takes it again without a search.
#pragma once

#include <stdint.h>

#include "engine/values/value.h"

class dfv_Row;

struct dfm_Variable {
    const void *name = nullptr;  // the interned name's identity
    int32_t level = 0;           // nesting level it was declared at (0 the connection's)
    a_value value;
};

class dfm_VariableScope {
public:
    virtual ~dfm_VariableScope() = default;
    // The variable of that name at currentLevel, else at level 0 (the
    // connection's, visible at every level); none when absent. Records what
    // it found in lastFound.
    virtual dfm_Variable *Find(const void *name) = 0;

    int32_t currentLevel = 0;
    dfm_Variable *lastFound = nullptr;
};

struct dfm_RowVariable {
    uint32_t key = 0;
    uint16_t subkey = 0;
    dfv_Row *row = nullptr;
    dfm_RowVariable *next = nullptr;
};

struct dfm_ProcContext {
    dfm_VariableScope *scope = nullptr;
    dfm_RowVariable *rowVariables = nullptr;  // newest first
};

// The current request's procedure context; none (the default) outside one.
extern dfm_ProcContext *(*dfm_currentProcContext)();

// The variable at nesting level `level` (the scope's level is that level for
// the lookup and restored after it); none when absent.
dfm_Variable *dfm_find_variable(dfm_ProcContext *context, const void *name, int32_t level);
// The address of column `column` of the row variable (key, subkey), its
// defined byte set; none when the row variable is missing or the column is
// not defined.
a_value *dfm_rowvar_column_ref(dfm_ProcContext *context, uint32_t column, uint32_t key, uint16_t subkey);
// A copy of that column in out (sharing its owner): true when the copied
// value is not NULL; false, out unchanged, when the row variable or the
// column is missing.
bool dfm_rowvar_column_read(dfm_ProcContext *context, uint32_t column, uint32_t key, uint16_t subkey,
                            a_value &out);
