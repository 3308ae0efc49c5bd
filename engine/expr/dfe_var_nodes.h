// Nodes whose values live outside the expression tree or go out of it: the
// procedure variable (`dfe_Variable`), the column of a row variable
// (`dfe_RowVarColumn`) and the write of a value into a table column
// (`dfe_FieldWrite`).
//
// A variable is named by its interned name (one pointer per name text) and
// the nesting level it was declared at; a row-variable column by the row
// variable's identifier and slot and the column's number within it. Both are
// nullable. Their current values are read from the current request's
// procedure context (engine/machine dfm_variables.h) each time they are
// asked for, nothing kept in the node: a variable, or a column, the context
// does not have reads as NULL and has no value address. A node made in a
// build heap whose variables vary between executions (`variablesVary`)
// answers no current value, so nothing folds it into a constant and the
// compiled code reads it when it runs ("var_read", "rowvarcol_read"); so
// does a variable node with a flag word of its own. A field write is a unary
// node over the value written, with the column it writes; it is never
// shared.
#pragma once

#include <stdint.h>

#include "engine/expr/dfe_structural.h"

class a_column_def;
struct dfm_Variable;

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
    bool HasCurrentValue() const override { return valueKnown != 0 && varFlag == 0; }
    // The variable's value (its string or buffer shared) in the node's
    // domain code; NULL when the context has no such variable or it is NULL.
    bool GetCurrentValue(a_value &value) override;
    // The variable's value in the context, marked defined; none without it.
    a_value *CurrentValueAddress() override;
    bool IsNullValue() const override;
    // The base hash with the level and the name's hash under the
    // database's name collation.
    uint32_t ComputeHash() override;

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
    bool HasCurrentValue() const override { return valueKnown != 0; }
    // The column's value in the context; NULL when it has none.
    bool GetCurrentValue(a_value &value) override;
    a_value *CurrentValueAddress() override;
    bool IsNullValue() const override;
    uint32_t ComputeHash() override;

    uint32_t rowId = 0;
    uint16_t rowSlot = 0;
    uint32_t rowColumn = 0;
    uint8_t valueKnown = 0;
};

// Whether the node stands for the variable of the record with the flag:
// the record's level is the node's, its name the node's, and the flag the
// node's flag word.
bool dfe_variable_matches(const dfe_Variable *node, const dfm_Variable *variable, uint32_t flag);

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
