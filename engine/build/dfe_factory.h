// Node factories and overload resolution. Every node is made by a factory:
// the builder finds the factory of a parse node by its type in
// `dfe_factory_table` (129 entries, types 0 to 128); a call of a built-in
// reaches its factory through its descriptor. A factory builds the node of
// a parse-tree expression, evaluates the expression at build time without
// a node, and tells the domain the node would have.
//
// Overload rows are chosen by `dfe_select_overload` over the storage
// classes of the first four arguments (class 22 marks a missing one): the
// first exact row wins at once (unless every argument is untyped), else
// the first compatible row (the last for the hours, minutes and seconds
// descriptors), else the last row that takes that many arguments. A call
// whose argument count no row takes is refused: `dfe_check_argument_count`
// raises 145 (too many) or 634 before any node or callback sees it.
//
// Factories and the table are static objects, filled while the library
// starts (dfe_factories_init, called on first use of the table) and
// read-only afterwards; nothing locks.
#pragma once

#include <stdint.h>

#include <vector>

struct pa_Node;
struct a_value;
struct a_dfe_domain;
struct dfe_BuildArgs;
class dfe_Base;
class dfe_BuildHeap;
class dfe_ExprBuilder;
class dfe_Overload;
class a_dfe_meta;
class a_dfe_row;
class dfv_Row;

enum : int {
    DFE_FACTORY_TABLE_SIZE = 129,
    DFE_NO_FACTORY_TYPE = 129,
    DFE_CLASS_MISSING = 22,
    DFE_ERR_TOO_MANY_ARGUMENTS = 145,  // SQLCODE -994
};

class dfe_Factory {
public:
    // Registers the factory for a parse-node type (replacing any other).
    explicit dfe_Factory(int type);
    dfe_Factory() : factoryType(DFE_NO_FACTORY_TYPE) {}

    virtual const a_dfe_meta *GetMeta() const { return nullptr; }
    virtual dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse);
    virtual dfe_Base *BuildFromArgs(dfe_ExprBuilder *, const a_dfe_meta *, const pa_Node *, dfe_Base *const *) {
        return nullptr;
    }
    virtual dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse);
    virtual dfe_Base *BuildNode(dfe_ExprBuilder *, const pa_Node *, dfe_Base *const *) { return nullptr; }
    virtual bool EvaluateAtBuild(dfe_ExprBuilder *, const pa_Node *, a_value &) { return false; }
    virtual bool EvaluateWithMeta(dfe_ExprBuilder *, const a_dfe_meta *, const pa_Node *, a_value &) { return false; }
    virtual void AdjustDomain(a_dfe_domain &, dfe_ExprBuilder *, const dfe_Overload *, dfv_Row *) {}
    virtual bool DeriveDomain(dfe_ExprBuilder *, const a_dfe_meta *, const pa_Node *, a_dfe_domain &) {
        return false;
    }

    // Build, BuildWithMeta or BuildFromArgs, then the builder's finish of a
    // node not numbered yet.
    dfe_Base *BuildFromParse(dfe_ExprBuilder *builder, const pa_Node *parse);
    dfe_Base *BuildWithMetaAndFinish(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse);
    dfe_Base *BuildFromArgsAndFinish(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                     dfe_Base *const *args);
    bool DeriveDomainOf(dfe_ExprBuilder *builder, const pa_Node *parse, a_dfe_domain &domain) {
        return DeriveDomain(builder, GetMeta(), parse, domain);
    }

    int32_t factoryType;

protected:
    ~dfe_Factory() = default;
};

// Builds nodes from overload rows; the creation function makes a node of
// the factory's class, constructed but not initialised.
typedef dfe_Base *(*dfe_NodeCreator)(dfe_BuildHeap *heap);

class dfe_FactoryOverload : public dfe_Factory {
public:
    explicit dfe_FactoryOverload(dfe_NodeCreator create) : creator(create) {}
    dfe_FactoryOverload(dfe_NodeCreator create, int type) : dfe_Factory(type), creator(create) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override;
    dfe_NodeCreator creator;

protected:
    ~dfe_FactoryOverload() = default;
};

// An operator's factory: registered for its type and bound to its
// descriptor (whose factory field it becomes).
class dfe_FactoryOperator : public dfe_FactoryOverload {
public:
    dfe_FactoryOperator(int type, a_dfe_meta *meta, dfe_NodeCreator create);
    const a_dfe_meta *GetMeta() const override { return meta_; }
    dfe_Base *BuildNode(dfe_ExprBuilder *builder, const pa_Node *parse, dfe_Base *const *args) override {
        return BuildFromArgs(builder, meta_, parse, args);
    }

private:
    const a_dfe_meta *meta_;
};

// The factory of built-in calls (made without a type): Build looks the
// descriptor up by the call's built-in id and builds through it (none when
// the id has no descriptor); DeriveDomain is each subclass's.
class dfe_FactoryBuiltin : public dfe_FactoryOverload {
public:
    explicit dfe_FactoryBuiltin(dfe_NodeCreator create) : dfe_FactoryOverload(create) {}
    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override;
    dfe_Base *BuildNode(dfe_ExprBuilder *, const pa_Node *, dfe_Base *const *) override { return nullptr; }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override = 0;

protected:
    ~dfe_FactoryBuiltin() = default;
};

// Built-in calls evaluated at build time from their operands' values
// (dfe_evaluate_overload) and typed by their overload row
// (dfe_derive_overload_domain); subclasses adjust the result domain.
class dfe_FactoryBuiltinEval : public dfe_FactoryBuiltin {
public:
    explicit dfe_FactoryBuiltinEval(dfe_NodeCreator create) : dfe_FactoryBuiltin(create) {}
    bool EvaluateWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                          a_value &value) override;
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override;

protected:
    ~dfe_FactoryBuiltinEval() = default;
};

// The factory every descriptor naming none of its own builds with: calls
// through the row's callback (dfe_BuiltinFunction). A row of no operation
// (391) belongs to a built-in with a node class of its own and is not
// built by it (none).
dfe_FactoryBuiltinEval *dfe_shared_builtin_factory();
// The descriptor's factory, or the shared one; none for none.
dfe_Factory *dfe_factory_of(const a_dfe_meta *meta);

// Three plain functions for one parse-node type.
typedef dfe_Base *(*dfe_StaticBuild)(dfe_ExprBuilder *builder, const pa_Node *parse);
typedef bool (*dfe_StaticEvaluate)(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value);
typedef bool (*dfe_StaticDerive)(dfe_ExprBuilder *builder, const pa_Node *parse, a_dfe_domain &domain);

class dfe_FactoryStaticMethod final : public dfe_Factory {
public:
    dfe_FactoryStaticMethod(int type, dfe_StaticBuild b, dfe_StaticEvaluate e, dfe_StaticDerive d)
        : dfe_Factory(type), build(b), evaluate(e), derive(d) {}
    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override {
        return build ? build(builder, parse) : nullptr;
    }
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        return evaluate ? evaluate(builder, parse, value) : false;
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        return derive ? derive(builder, parse, domain) : false;
    }
    dfe_StaticBuild build;
    dfe_StaticEvaluate evaluate;
    dfe_StaticDerive derive;
};

// The factory registered for a parse-node type; none.
dfe_Factory *dfe_factory_for(uint32_t type);
// Fills the table with the factories built so far (once).
void dfe_factories_init();

// Overload selection over argument storage classes (22 missing).
const dfe_Overload *dfe_select_overload(uint32_t count, const a_dfe_meta *meta, const int classes[4]);
const dfe_Overload *dfe_select_overload_for_domains(uint32_t count, const a_dfe_meta *meta, const a_dfe_domain *domains);
const dfe_Overload *dfe_select_overload_for_values(const dfv_Row *values, const a_dfe_meta *meta);
// The classes of the result domains of a row's expressions (an empty
// entry is class 0, untyped).
const dfe_Overload *dfe_select_overload_for_exprs(const a_dfe_row *row, const a_dfe_meta *meta);
// Whether some row of the descriptor takes `count` arguments; when none
// does, 145 (more than any row takes) or 634 (fewer) is raised with the
// descriptor's name and the answer is false.
bool dfe_check_argument_count(uint32_t count, const a_dfe_meta *meta);
// The node under any parentheses (none for none).
const pa_Node *dfe_skip_parens(const pa_Node *parse);
// An operand's value at build time (dfe_Builder::EvaluateParseValue).
bool dfe_operand_value(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &v);
// The build arguments of a call of `count` arguments through the overload
// row: its result type (one character of length for a string result), its
// opcode, the row, the descriptor and the parse node; children unset.
dfe_BuildArgs dfe_args_for_row(const dfe_Overload *row, const a_dfe_meta *meta, uint32_t count, const pa_Node *parse);
// The argument, or a cast of it to the canonical type of the class.
dfe_Base *dfe_coerce_argument(dfe_Factory *factory, dfe_ExprBuilder *builder, dfe_Base *arg, int coercion_class,
                              const pa_Node *parse);
// Build-time values converted in place to the row's coercion classes (the
// 32-bit integer classes retagged as int); false when one does not convert.
bool dfe_coerce_values(dfe_ExprBuilder *builder, dfv_Row *values, const dfe_Overload *row);
// The domain of the row the operands' derived domains select: the row's
// result type, length unspecified; false when an operand's cannot be.
bool dfe_derive_overload_domain(dfe_Factory *factory, dfe_ExprBuilder *builder, const a_dfe_meta *meta,
                                const pa_Node *parse, a_dfe_domain &domain);
// The call's value from the values: the row they select, the values
// coerced, the factory's AdjustDomain, the row's callback; false when any
// step gives none.
bool dfe_evaluate_overload(dfe_Factory *factory, dfe_ExprBuilder *builder, const a_dfe_meta *meta,
                           const pa_Node *parse, dfv_Row *values, a_value &value);
// Runs a row's callback at build time through a built-in call frame
// (dfe_call_builtin_row of dfe_evaluate.h): false for a row without a
// callback or of another operation than a call, and when it raised an error.
bool dfe_call_overload_callback(dfe_ExprBuilder *builder, a_value &value, const dfe_Overload *row,
                                const dfv_Row *values, const a_dfe_domain &domain);
// The 16-bit domain parameter of value i for AdjustDomain: a string's
// length in bytes capped at 32767 (0 for NULL), a decimal's precision and
// scale (precision 1, scale 0 for NULL); inline values leave word alone.
void dfe_value_length_param(const dfv_Row *values, uint32_t i, uint16_t &word);
// The argument row of a call with any number of arguments: the first
// `count` given, the rest of the call's list built; none when one fails.
a_dfe_row *dfe_build_arg_row(dfe_ExprBuilder *builder, const pa_Node *parse, uint32_t count,
                             dfe_Base *const *args);
// Every argument of a call of any length, or every operand of an operator
// written in its own syntax, built in order into *args; false when one
// fails.
bool dfe_build_all_args(dfe_ExprBuilder *builder, const pa_Node *parse, std::vector<dfe_Base *> *args);
