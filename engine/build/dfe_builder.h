// The expression builder. `dfe_Builder` is what node initialisation sees
// (the option snapshot of the build heap and the heap itself);
// `dfe_ExprBuilder` is the builder: it turns parse-tree expressions into
// nodes through the factory of each parse-node type, finishes every fresh
// node (folding, sharing, adoption), makes constants and NULLs (reusing
// equal constants of the heap) and evaluates parse-tree expressions at
// build time.
//
// Failures: building never answers none. With less than 0x4000 bytes of
// stack the answer is the untyped NULL constant and error 244; an
// expression nothing can build answers that NULL and error 634 with its SQL
// text (cut to 254 bytes), and an inner 634 is replaced level by level so
// the error names the outermost expression built through the builder. Any
// other error stays pending; callers test err_pending() after each step.
//
// A builder works for one manager and allocates in the manager's heap; it
// owns nothing (nodes belong to the heap). One task uses it at a time.
#pragma once

#include <stdint.h>

#include "engine/expr/dfe_hostvar.h"

struct a_option_snapshot;
struct a_value;
struct a_dfe_domain;
struct pa_Node;
class dfe_Base;
class dfe_BuildHeap;
class dfe_BuildManager;
class dfe_HostVariable;
class dfe_PlanHostVariable;

class dfe_Builder {
public:
    virtual const a_option_snapshot *Options() const = 0;
    virtual dfe_BuildHeap *Heap() const = 0;

protected:
    ~dfe_Builder() = default;
};

enum : int { DFE_ERR_BAD_EXPRESSION = 634, DFE_ERR_HOSTVAR = 613 };  // SQLCODE -156, -188
enum : uint32_t { DFE_EXPRESSION_TEXT_MAX = 254 };

class dfe_ExprBuilder final : public dfe_Builder, private dfe_HostvarBuilder {
public:
    explicit dfe_ExprBuilder(dfe_BuildManager *manager);
    ~dfe_ExprBuilder() override = default;
    dfe_ExprBuilder(const dfe_ExprBuilder &) = delete;
    dfe_ExprBuilder &operator=(const dfe_ExprBuilder &) = delete;

    const a_option_snapshot *Options() const override;
    dfe_BuildHeap *Heap() const override { return heap; }
    dfe_BuildManager *Manager() const { return manager; }

    // Parse trees.
    dfe_Base *BuildFromParseNode(const pa_Node *parse);
    dfe_Base *BuildExpr(const pa_Node *parse) { return BuildFromParseNode(parse); }
    bool DeriveDomain(const pa_Node *parse, a_dfe_domain &domain);
    // The operands by the parse node's shape into nodes[0..3] (lists of at
    // most four, never a user function's); false when an error is pending.
    bool BuildOperands(const pa_Node *parse, uint32_t *count, dfe_Base *nodes[4]);

    // Finishing.
    dfe_Base *FinishNode(dfe_Base *node);
    dfe_Base *FoldConstant(dfe_Base *node);

    // Constants and NULLs.
    dfe_Base *BuildConstantValue(const a_value &v, const a_dfe_domain *domain) {
        return MakeConstant(v, domain, true);
    }
    dfe_Base *BuildConstant(const a_value &v) { return MakeConstant(v, nullptr, true); }
    dfe_Base *MakeConstant(const a_value &v, const a_dfe_domain *domain, bool reuse);
    dfe_Base *BuildNull() { return BuildTypedNull(0); }
    dfe_Base *BuildTypedNull(int domain_code);
    dfe_Base *BuildNullOfDomain(const a_dfe_domain &domain);
    // A predicate constant: truth 1, 0 or -1 (NULL). The predicate nodes
    // are not built yet: a bit constant (NULL for unknown) stands for it.
    dfe_Base *BuildPredConst(int truth);
    dfe_Base *BuildPlanHostVariable();
    // One host-variable node per value of the heap's list (made once per
    // list); entry i, or none.
    dfe_HostVariable *HostVariableNode(uint32_t i);

    // Build-time values.
    bool EvaluateConstant(const pa_Node *parse, a_value &value);
    bool EvaluateByBuilding(const pa_Node *parse, a_value &value);
    // The value of a built node (3 exact, 2 estimate, 1 not now, 0 failed).
    int EvaluateNode(dfe_Base *node, a_value &value);

    // Casts: the cast family is a later step; a cast that is needed answers
    // none (the caller's expression then fails with 634).
    dfe_Base *BuildCast(dfe_Base *arg, const a_dfe_domain &domain, const pa_Node *parse, int mode);
    bool ConversionErrorsStrict() const;
    void SetHostVariableSource(bool on) { hostVariableSource = on ? 1 : 0; }

    dfe_BuildManager *manager;
    dfe_BuildHeap *heap;
    void *defaultsContext = nullptr;
    int32_t strictConversion = 0;
    int32_t lenientConversion = 0;
    int32_t hostVariableSource = 0;
    uint32_t variableFlag = 0;

private:
    // dfe_HostvarBuilder: the heap's list asks for its nodes.
    int BuildOption(int option) const override;
    dfe_HostvarExpr *NewHostVariable(unsigned number, const a_dfe_domain &declared) override;
    void RecordDomainInParseNode(const pa_Node *parse, const dfe_Base *node);
};

// The SQL text of a parse node for messages, cut to 254 bytes; false when
// none can be made.
bool dfe_expression_text(const pa_Node *parse, char *out, uint32_t size);
