// The procedure evaluation context: what one procedure activation uses to
// evaluate its statements' expressions (assignments, conditions, arguments)
// one at a time, without a plan. It holds a builder over a procedure build
// manager whose heap folds nothing, and a value slot. Every evaluation
// builds its expression, evaluates it and releases what it built; the heap
// itself and its host-variable nodes stay. The same context converts values
// for assignments to variables and row columns.
//
// Conversions: to a typed domain the value layer fits the value in place in
// its checked mode, else the builder converts it in its exact mode; to a
// data type alone a value of the target's storage class (and a small
// integer going to int) is only relabelled, else the value layer converts
// it, else the builder converts it to the type's domain with the statement
// options' defaults, leniently. Values share string and buffer owners.
//
// One task uses a context; nothing locks.
#pragma once

#include <stdint.h>

#include "engine/expr/dfe_domain.h"
#include "engine/values/value.h"

class dfe_Base;
class dfe_BuildManagerProc;
class dfe_ExprBuilder;
class dfv_Row;

enum : uint16_t { HEAP_TAG_PROC_EVAL_CONTEXT = 451, HEAP_TAG_BUILD_MANAGER_PROC = 459 };

// A procedure variable as assignments see it: its domain and the store of a
// new value (the procedure layer's).
class dfe_ProcVariable {
public:
    virtual const a_dfe_domain &Domain() const = 0;
    virtual void Store(const a_value &value) = 0;

protected:
    ~dfe_ProcVariable() = default;
};

// An assignment's target: a variable, or column `column` of a row with that
// column's domain.
struct a_dfe_assign_target {
    dfe_ProcVariable *variable;
    dfv_Row *row;
    uint32_t column;
    a_dfe_domain domain;
};

struct dfe_ProcEvalContext {
    const void *owner;
    dfe_ExprBuilder *builder;
    a_value value;
};

// The builder for the manager (on the manager's heap), the value slot NULL
// and defined with precision word 0.
void dfe_proc_eval_init(dfe_ProcEvalContext *context, dfe_BuildManagerProc *manager);
// The builder destroyed; the value slot released.
void dfe_proc_eval_fini(dfe_ProcEvalContext *context);
const void *dfe_proc_eval_owner(const dfe_ProcEvalContext *context);
void dfe_proc_eval_set_owner(dfe_ProcEvalContext *context, const void *owner);
// The statement being evaluated (the procedure manager's second word).
const void *dfe_proc_eval_statement(const dfe_ProcEvalContext *context);
void dfe_proc_eval_set_statement(dfe_ProcEvalContext *context, const void *statement);

// 1 when the input converts into the output's domain, else 0 (out is then
// NULL of the domain when the builder refused it).
int dfe_convert_to_domain(dfe_ProcEvalContext *context, a_value &out, const a_dfe_domain &domain, const a_value &in);
// 1 when the input converts to the data type (domain code).
int dfe_convert_value(dfe_ProcEvalContext *context, a_value &out, int type, const a_value &in);
// The input converted to the variable's (target's) domain and stored; 0 when
// it does not convert, and nothing is stored.
int dfe_assign_variable(dfe_ProcEvalContext *context, dfe_ProcVariable *variable, const a_value &in);
int dfe_assign_target(dfe_ProcEvalContext *context, const a_dfe_assign_target &target, const a_value &in);
// The expression (cast to the domain when one is given and differs) into
// out; with an error pending, out NULL and 0 without evaluating. Everything
// built in the heap is released afterwards. Nonzero on success (the
// evaluation's answer).
int dfe_eval_to_domain(dfe_ProcEvalContext *context, a_value &out, const a_dfe_domain *domain, dfe_Base *expression,
                       void *second);
