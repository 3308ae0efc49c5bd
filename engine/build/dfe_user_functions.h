// Calls of user-defined SQL functions (parse-node type E_USER_FUNC), built
// by the factory of dfe_user_function_factory.cpp over the procedure
// layer's services, which the procedure layer installs
// (`dfe_set_user_function_services`; none installed: every call raises 642,
// procedures not available, and builds as NULL).
//
// The current user must hold EXECUTE on the function before anything else
// happens: a refused call raises the permission error (668, "Permission
// denied: EXECUTE <name>") and is neither bound nor run, not even while a
// constant expression is folded at build time.
//
// Building binds the call (the binding raises its own errors, 636, 145, 59,
// 642, and answers false; the call is then the untyped NULL with the error
// pending), fills DEFAULT arguments with the parameters' defaults and casts
// the others to the parameters' domains, and makes a `dfe_UserFunction` of
// exactly the function's result domain. Build-time evaluation prepares a
// call frame from the parse node through the services, runs the function
// and takes its result value into the build heap.
//
// Running a call (at build time, and the node's call routine when the
// compiled code calls it): the request's own procedure object runs the
// procedure layer's run of the frame through `wrk_call_procedure`, on a
// stack of its own under the worker's error frame (directly when the task
// has no worker); the result is then copied into the heap the caller names.
#pragma once

#include <stdint.h>

#include <string>

#include "engine/expr/dfe_domain.h"

class dfe_ExprBuilder;
class a_dfe_row;
struct pa_Call;
struct a_value;
class dfm_CallFrame;
struct dfm_CallContext;

struct dfe_UserFunctionBinding {
    uint32_t handle = 0;
    a_dfe_domain result{};
    bool nonDeterministic = false;
};

class dfe_UserFunctionServices {
public:
    // Whether the current user holds EXECUTE on the called function (no
    // error raised either way).
    virtual bool MayExecute(dfe_ExprBuilder *builder, const pa_Call *call) = 0;
    // Binds the call over the argument row (entries of DEFAULT arguments
    // empty, filled here); false with the binding's error raised.
    virtual bool Bind(dfe_ExprBuilder *builder, const pa_Call *call, a_dfe_row *args,
                      dfe_UserFunctionBinding *binding) = 0;
    // The function's declared result domain.
    virtual bool ResultDomain(dfe_ExprBuilder *builder, const pa_Call *call, a_dfe_domain &domain) = 0;
    // Prepares the call of the parse node into the frame: its arguments
    // evaluated while building, its result domain and the procedure word;
    // false when it cannot (an error may be pending).
    virtual bool PrepareCall(dfe_ExprBuilder *builder, const pa_Call *call, dfm_CallFrame *frame) = 0;
    // Runs the procedure the frame's procedure word names over the frame's
    // arguments, its value into the frame's result.
    virtual void RunFunction(dfm_CallFrame *frame) = 0;
    // The owner (empty when it has none) and name of the function a
    // binding's handle names, when its compiled body is found; false when
    // it is not (the printer then prints nothing for the call).
    virtual bool FunctionName(uint32_t handle, std::string *owner, std::string *name) {
        (void)handle;
        (void)owner;
        (void)name;
        return false;
    }

protected:
    ~dfe_UserFunctionServices() = default;
};

void dfe_set_user_function_services(dfe_UserFunctionServices *services);
dfe_UserFunctionServices *dfe_user_function_services();

// Runs the prepared frame's function (see above) with the evaluation
// context; false (642 raised) without a procedure layer. The frame's result
// is the procedure layer's, on whatever heap it made it.
bool dfe_run_user_function(dfm_CallFrame *frame, dfm_CallContext *context);
// The user-function node's call routine (what its FillCallInfo installs):
// runs the call, then copies the result into the heap the frame's
// evaluation context names. Nonzero unless an error is pending.
int dfe_user_function_call(dfm_CallFrame *frame);

enum : uint32_t { DFE_ERR_PROCEDURES_UNAVAILABLE = 642 };
