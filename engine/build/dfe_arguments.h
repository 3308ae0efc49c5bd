// Statement and procedure-call arguments: the argument row of a procedure
// called in FROM (OPENXML's WITH columns adding two arguments each), row
// counts that must be positive integers known while building, and a
// procedure variable found by its name. The builder operations are
// declared with dfe_ExprBuilder; this header holds what they reach.
//
// The procedure layer sits above the builder: it installs the services the
// argument row needs (finding the called procedure under the caller's
// execute permission, binding the call's arguments through the builder,
// marking the statement whose arguments are not literals).
#pragma once

#include <stdint.h>

struct pa_TableName;
class a_dfe_row;
class dfe_ExprBuilder;

enum : int {
    DFE_ERR_NOT_SUPPORTED = 656,    // SQLCODE -134
    DFE_ERR_BAD_ROW_COUNT = 447,    // SQLCODE -674
    DFE_ERR_NO_SUCH_VARIABLE = 565, // SQLCODE -260
};
enum : uint32_t { DFE_OPENXML_FIRST_COLUMN_SLOT = 4 };

// The statement record's marks the row-count and argument builders set.
struct a_dfe_statement_marks {
    bool nonLiteralRowCount = false;
    bool nonConstantArguments = false;
};

class dfe_ProcCallServices {
public:
    // The procedure the call names, when the current user may execute it
    // (the check raises its own error); none otherwise.
    virtual const void *FindProcedure(const pa_TableName *call) = 0;
    virtual const char *ProcedureName(const void *procedure) = 0;
    // The procedure's parameters of the plain (input) kind.
    virtual uint32_t InputParameterCount(const void *procedure) = 0;
    // The call's arguments built into the row's first slots; 0 when bound,
    // else the binder's failure code.
    virtual int BindArguments(dfe_ExprBuilder *builder, const void *procedure, const pa_TableName *call,
                              a_dfe_row *row) = 0;
    // The statement being built has a procedure argument that is known
    // but not a literal.
    virtual void MarkNonConstantArguments(dfe_ExprBuilder *builder) = 0;

protected:
    ~dfe_ProcCallServices() = default;
};

void dfe_set_proc_call_services(dfe_ProcCallServices *services);
dfe_ProcCallServices *dfe_proc_call_services();
