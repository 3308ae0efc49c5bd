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
// exactly the function's result domain. Build-time evaluation runs the
// function through the services and takes its result value into the build
// heap.
#pragma once

#include <stdint.h>

#include <string>

#include "engine/expr/dfe_domain.h"

class dfe_ExprBuilder;
class a_dfe_row;
struct pa_Call;
struct a_value;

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
    // Prepares the call from its parse node and runs it under the worker's
    // error frame; false when it cannot be prepared. The value is the
    // caller's to release.
    virtual bool RunAtBuild(dfe_ExprBuilder *builder, const pa_Call *call, a_value &value) = 0;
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

enum : uint32_t { DFE_ERR_PROCEDURES_UNAVAILABLE = 642 };
