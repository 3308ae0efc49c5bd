// The leaves that stand for a value known while building: constants
// (dfe_Const and its four classes, chosen by the value's owner kind: inline
// dfe_ConstScalar, string dfe_ConstString, counted buffer dfe_ConstAPNum,
// and dfe_ConstNull for a NULL of any domain), the host-variable node that
// reads value `number` of its build heap's host-variable values, and the
// plan host variable that stands for an absent value while a plan is made
// (always NULL).
//
// A constant owns one reference to its value's string or buffer and drops
// it when destroyed. A host-variable node keeps no value: each read goes to
// the heap's values, so new values for the next execution change what it
// answers. One host-variable node exists per number and heap.
#pragma once

#include "engine/expr/dfe_hostvar.h"
#include "engine/expr/dfe_structural.h"
#include "engine/values/value.h"

// The descriptors of the leaves ("dfe_Const", "dfe_HostVariable",
// "dfe_PlanHostVariable"): one row, result 0, no arguments, code 391.
const a_dfe_meta *dfe_const_meta();
const a_dfe_meta *dfe_hostvar_meta();
const a_dfe_meta *dfe_plan_hostvar_meta();

enum : uint32_t { DFE_OPCODE_NOP = 1, DFE_OPCODE_HOSTVAR_READ = 168 };

class dfe_Const : public dfe_Leaf {
public:
    dfe_Const();
    dfe_Const(const dfe_Const &source, dfe_BuildHeap *heap);
    ~dfe_Const() override;

    // The build record's domain, then the value (relabelled to the record's
    // data type), the domain from the value, nullable when it is NULL.
    void InitConstant(dfe_Builder *builder, const dfe_BuildArgs &args, const a_value &v);
    void Init(dfe_Builder *, const dfe_BuildArgs &) override {}
    // An explicit domain; a packed decimal's value takes its precision and
    // scale.
    void ApplyDomain(const a_dfe_domain &d);

    bool IsConstant() const override { return true; }
    bool HasCurrentValue() const override { return true; }
    bool GetConstantValue(a_value &out) override;
    a_value *CurrentValueAddress() override { return &value; }
    uint32_t ComputeHash() override;
    bool EqualShallow(dfe_Base *other, int equality_flags) override;

    a_value value;
};

class dfe_ConstScalar final : public dfe_Const {
    DFE_NODE_KIND(ConstScalar)
public:
    dfe_ConstScalar();
    dfe_ConstScalar(const dfe_ConstScalar &s, dfe_BuildHeap *h) : dfe_Const(s, h) {}
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    static dfe_ConstScalar *Create(dfe_BuildHeap *heap);
};

class dfe_ConstNull final : public dfe_Const {
    DFE_NODE_KIND(ConstNull)
public:
    dfe_ConstNull() = default;
    dfe_ConstNull(const dfe_ConstNull &s, dfe_BuildHeap *h) : dfe_Const(s, h) {}
    bool IsNullValue() const override { return true; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    static dfe_ConstNull *Create(dfe_BuildHeap *heap);
};

class dfe_ConstString final : public dfe_Const {
    DFE_NODE_KIND(ConstString)
public:
    dfe_ConstString() = default;
    dfe_ConstString(const dfe_ConstString &s, dfe_BuildHeap *h);
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    static dfe_ConstString *Create(dfe_BuildHeap *heap);
};

class dfe_ConstAPNum final : public dfe_Const {
    DFE_NODE_KIND(ConstAPNum)
public:
    dfe_ConstAPNum() = default;
    dfe_ConstAPNum(const dfe_ConstAPNum &s, dfe_BuildHeap *h);
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    static dfe_ConstAPNum *Create(dfe_BuildHeap *heap);
    // InitConstant, then the domain again with the given precision and scale.
    void InitWithPrecision(dfe_Builder *builder, const dfe_BuildArgs &args, const a_value &v, int precision,
                           int scale);
};

class dfe_HostVariable final : public dfe_Leaf, public dfe_HostvarExpr {
    DFE_NODE_KIND(HostVariable)
public:
    dfe_HostVariable();
    dfe_HostVariable(const dfe_HostVariable &s, dfe_BuildHeap *h);
    static dfe_HostVariable *Create(dfe_BuildHeap *heap);

    // Init with the record, the heap of the builder, the number and the
    // declared domain (when given).
    void InitHostVariable(dfe_Builder *builder, const dfe_BuildArgs &args, int32_t n, const a_dfe_domain *declared);
    // A new declared domain: nullable, code 168.
    void SetDomain(const a_dfe_domain &d);

    bool IsHostVariable() const override { return true; }
    bool HasCurrentValue() const override;
    bool GetCurrentValue(a_value &out) override;
    a_value *CurrentValueAddress() override;
    bool IsNullValue() const override;
    bool IsNullable() const override;
    uint32_t ComputeHash() override;
    bool EqualShallow(dfe_Base *other, int) override { return other == this; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;

    // dfe_HostvarExpr
    unsigned HostvarNumber() const override { return unsigned(number); }
    const a_dfe_domain &ResultDomain() const override { return domain; }
    void SetResultDomain(const a_dfe_domain &d) override { SetDomain(d); }

    int32_t number = -1;
    dfe_BuildHeap *buildHeap = nullptr;
    int32_t needsConversion = 0;
};

class dfe_PlanHostVariable final : public dfe_Leaf {
    DFE_NODE_KIND(PlanHostVariable)
public:
    dfe_PlanHostVariable() { flags |= DFE_FLAG_NULLABLE; }
    dfe_PlanHostVariable(const dfe_PlanHostVariable &s, dfe_BuildHeap *h) : dfe_Leaf(s, h) {}
    static dfe_PlanHostVariable *Create(dfe_BuildHeap *heap);
    // An untyped plan host variable equals no other node.
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    void AssignDomain(const a_dfe_domain &d);
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};
