// The call of a user-defined SQL function: its arguments as children (a
// DEFAULT argument already replaced by the parameter's default), the
// procedure layer's handle of the function and whether the function is
// declared non-deterministic. The procedure itself is found again by handle
// at each call; the node never computes a value itself (the factory runs the
// function while building when it may, engine/build
// dfe_user_function_factory.cpp).
#pragma once

#include "engine/expr/dfe_structural.h"

class dfe_UserFunction final : public dfe_NAry {
    DFE_NODE_KIND(UserFunction)
public:
    // A node over the row (taken over) calling the function of the handle.
    static dfe_UserFunction *Create(dfe_BuildHeap *heap, a_dfe_row *row, uint32_t handle);
    dfe_UserFunction(a_dfe_row *row, uint32_t handle) : dfe_NAry(row), procHandle(handle) {}
    dfe_UserFunction(const dfe_UserFunction &source, dfe_BuildHeap *heap)
        : dfe_NAry(source, heap), procHandle(source.procHandle), nonDeterministic(source.nonDeterministic) {}

    // The n-ary initialisation; always nullable.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    bool IsNonDeterministic() const override { return nonDeterministic != 0; }
    bool AcceptsNullArguments() const override { return true; }
    int GetCategory() const override { return DFCAT_USER_FUNC; }
    // A call is never folded from its arguments' values.
    int EvaluateAtBuildTime(dfe_Builder *, int, a_value &) override { return 1; }
    // The frame runs the function of the handle (the user-function call
    // routine of engine/build dfe_user_functions.h).
    void FillCallInfo(dfm_CallFrame *frame) override;
    uint32_t ComputeHash() override { return dfe_Base::ComputeHash() ^ procHandle; }
    // Calls of a non-deterministic function are never equal.
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;

    // The descriptor "UDF": any number of arguments, operation 291.
    static const a_dfe_meta *Meta();

    uint32_t procHandle = 0;
    int32_t nonDeterministic = 0;
};

enum : uint32_t { DFE_OP_CALL_VARARGS = 291 };
