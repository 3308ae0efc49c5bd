// Nodes whose values live outside the expression tree or go out of it: the
// procedure variable (`dfe_Variable`), the column of a row variable
// (`dfe_RowVarColumn`) and the write of a value into a table column
// (`dfe_FieldWrite`).
//
// A variable is named by its interned name (one pointer per name text) and
// the nesting level it was declared at; a row-variable column by the row
// variable's identifier and slot and the column's number within it. Both are
// nullable, and neither answers a current value while building: the value
// is read when the compiled code runs ("var_read", "rowvarcol_read"), so
// nothing folds a variable into a constant. A field write is a unary node
// over the value written, with the column it writes; it is never shared.
#pragma once

#include <stdint.h>

#include "engine/expr/dfe_structural.h"

class a_column_def;

enum : uint32_t { DFE_OP_VARIABLE = 166, DFE_OP_ROWVAR_COLUMN = 167 };

class dfe_Variable final : public dfe_Leaf {
    DFE_NODE_KIND(Variable)
public:
    // The variable's declared domain; nullable; opcode 166. `text` is the
    // name's text (messages and listings), `name` its interned identity.
    dfe_Variable(const void *name, const char *text, int32_t level, const a_dfe_domain &declared);
    dfe_Variable(const dfe_Variable &source, dfe_BuildHeap *heap);
    static dfe_Variable *Create(dfe_BuildHeap *heap, const void *name, const char *text, int32_t level,
                                const a_dfe_domain &declared);
    // The same level, the same interned name and the same flag.
    bool EqualShallow(dfe_Base *other, int flags) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;

    const void *varName = nullptr;
    const char *varText = nullptr;
    uint16_t varNumber = 0;
    uint32_t valueKnown = 0;
    uint32_t varFlag = 0;
    // The read needs a procedure's variable context (error 634 where the
    // code is compiled without one).
    bool needsContext = false;
};

class dfe_RowVarColumn final : public dfe_Leaf {
    DFE_NODE_KIND(RowVarColumn)
public:
    // The column's domain; nullable; opcode 167.
    dfe_RowVarColumn(uint32_t rowId, uint16_t slot, uint32_t column, const a_dfe_domain &d);
    dfe_RowVarColumn(const dfe_RowVarColumn &source, dfe_BuildHeap *heap);
    static dfe_RowVarColumn *Create(dfe_BuildHeap *heap, uint32_t rowId, uint16_t slot, uint32_t column,
                                    const a_dfe_domain &d);
    // Only the same node.
    bool EqualShallow(dfe_Base *other, int) override { return other == this; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;

    uint32_t rowId = 0;
    uint16_t rowSlot = 0;
    uint32_t rowColumn = 0;
    uint8_t valueKnown = 0;
};

class dfe_FieldWrite final : public dfe_Unary {
    DFE_NODE_KIND(FieldWrite)
public:
    // Over the value written (adopted by the caller's heap as any node);
    // the column's domain, nullable as the column is.
    dfe_FieldWrite(dfe_Base *value, a_column_def *c);
    dfe_FieldWrite(const dfe_FieldWrite &source, dfe_BuildHeap *heap);
    static dfe_FieldWrite *Create(dfe_BuildHeap *heap, dfe_Base *value, a_column_def *c);
    bool EqualShallow(dfe_Base *, int) override { return false; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;

    a_column_def *column = nullptr;
};
