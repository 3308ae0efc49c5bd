// The factories of the logical connectives (AND, OR, NOT, IS TRUE, IS
// FALSE, IS UNKNOWN): nodes through the overload build of their
// descriptors, values at build time straight from the parse tree (no node
// is made), and the "bit" domain. Also the builder's direct forms BuildNot,
// BuildAnd and BuildOr.
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_pred.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

void dfe_pred_factories_register();

namespace {

// Common base of the connective factories. It fixes the result domain, leaving the subclasses only
// their evaluation at build time.
class dfe_FactoryLogical : public dfe_FactoryOperator {
public:
    using dfe_FactoryOperator::dfe_FactoryOperator;
    // The operands are not looked at, so this succeeds even where an operand's own domain could
    // not be derived.
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, a_dfe_domain &d) override {
        dfe_domain_init_with_options(&d, builder->Options(), 1, -1, 0, 0);
        return true;
    }

protected:
    ~dfe_FactoryLogical() = default;
};

class dfe_FactoryNot final : public dfe_FactoryLogical {
public:
    dfe_FactoryNot() : dfe_FactoryLogical(E_NOT, dfe_PredNot::FactoryMeta(), dfe_PredNot::Create) {}
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        a_value v;
        val_init(v);
        const bool ok = dfe_operand_value(builder, static_cast<const pa_Unary *>(parse)->operand, v);
        // The truth is taken before the release, while v still holds its value. When the operand
        // gave no value the result is simply discarded.
        const int t = dfe_value_truth(v);
        val_release(v);
        // Truth is -1 for unknown, 0 for false and 1 for true: 1 becomes 0, 0 becomes 1, and
        // unknown stays unknown. On failure the caller's value is left untouched.
        if (ok) dfe_set_truth_value(value, t < 0 ? -1 : t == 0 ? 1 : 0);
        return ok;
    }
};

class dfe_FactoryIsTruth final : public dfe_FactoryLogical {
public:
    dfe_FactoryIsTruth(int type, uint32_t opcode)
        : dfe_FactoryLogical(type, dfe_PredIsTruth::FactoryMeta(opcode), dfe_PredIsTruth::Create) {}
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        // The truth being asked for. Since -1 is a real answer here, 2 marks a node type this
        // factory does not handle, and that is refused before the operand is evaluated.
        const int want = parse->type == E_IS_TRUE ? 1 : parse->type == E_IS_FALSE ? 0 : parse->type == E_IS_UNKNOWN ? -1 : 2;
        if (want == 2) return false;
        a_value v;
        val_init(v);
        const bool ok = dfe_operand_value(builder, static_cast<const pa_Unary *>(parse)->operand, v);
        const int t = dfe_value_truth(v);
        val_release(v);
        // The result is always 0 or 1, never unknown. With t = -1, IS TRUE and IS FALSE both give
        // 0 and IS UNKNOWN gives 1.
        if (ok) dfe_set_truth_value(value, t == want ? 1 : 0);
        return ok;
    }
};

// AND (deciding truth 0) and OR (1): both operands are evaluated.
class dfe_FactoryConnective final : public dfe_FactoryLogical {
public:
    dfe_FactoryConnective(int type, a_dfe_meta *meta, dfe_NodeCreator create, int decides)
        : dfe_FactoryLogical(type, meta, create), deciding(decides) {}
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        const auto *b = static_cast<const pa_Binary *>(parse);
        a_value l, r;
        val_init(l);
        val_init(r);
        // The right operand is skipped only when the left one has no value. A left operand that
        // already decides is not enough: false AND something without a build-time value gives no
        // value here.
        const bool ok = dfe_operand_value(builder, b->left, l) && dfe_operand_value(builder, b->right, r);
        const int x = dfe_value_truth(l), y = dfe_value_truth(r);
        val_release(l);
        val_release(r);
        if (!ok) return false;
        // The deciding truth is tested before unknown, as three-valued logic needs. For AND
        // (deciding 0), false with unknown gives 0, true with unknown gives -1, and true with true
        // gives 1 - 0 = 1. For OR (deciding 1), true with unknown gives 1 and false with false
        // gives 0.
        dfe_set_truth_value(value, x == deciding || y == deciding ? deciding : x < 0 || y < 0 ? -1 : 1 - deciding);
        return true;
    }
    // The truth that settles the result whatever the other operand is; its opposite is the result
    // when both operands are known and neither settles it.
    int deciding;
};

}  // namespace

// The factories are function-local statics: they are constructed on the first call and last until
// the program ends, and a repeated call constructs nothing more.
void dfe_pred_factories_register() {
    static dfe_FactoryConnective and_factory(E_AND, dfe_PredAnd::FactoryMeta(), dfe_PredAnd::Create, 0);
    static dfe_FactoryConnective or_factory(E_OR, dfe_PredOr::FactoryMeta(), dfe_PredOr::Create, 1);
    static dfe_FactoryNot not_factory;
    static dfe_FactoryIsTruth is_false(E_IS_FALSE, DFE_OP_IS_FALSE), is_true(E_IS_TRUE, DFE_OP_IS_TRUE),
        is_unknown(E_IS_UNKNOWN, DFE_OP_IS_UNKNOWN);
}

// ---- direct forms ----

dfe_Base *dfe_ExprBuilder::BuildNot(dfe_Base *child) {
    dfe_Base *node = dfe_PredNot::Create(heap);
    dfe_BuildArgs b{};
    b.count = 1;
    b.children[0] = child;
    b.domain = 1;
    b.opcode = DFE_OP_NOT;
    b.meta = dfe_PredNot::Meta();
    node->Init(this, b);
    return FinishNode(node);
}

dfe_Base *dfe_ExprBuilder::BuildAnd(a_dfe_row *row) {
    // A conjunction of one predicate is that predicate, so no AND node is made. The child is
    // fetched before the row is destroyed, and the caller must not use the row afterwards. A null
    // or empty row is not caught here and goes on to Create.
    if (row != nullptr && row->get_count() == 1) {
        dfe_Base *only = row->node(0);
        a_dfe_row::destroy(row);
        return only;
    }
    return FinishNode(dfe_PredAnd::Create(this, heap, row));
}

dfe_Base *dfe_ExprBuilder::BuildOr(a_dfe_row *row) {
    // The same shortcut as in BuildAnd, with the same consequence: a row of one is consumed and
    // its node returned as it is.
    if (row != nullptr && row->get_count() == 1) {
        dfe_Base *only = row->node(0);
        a_dfe_row::destroy(row);
        return only;
    }
    return FinishNode(dfe_PredOr::Create(this, heap, row));
}

// A leaf without operands: it is adopted directly, without FinishNode, and the node created is the
// one returned.
dfe_Base *dfe_ExprBuilder::BuildPredConst(int truth) {
    dfe_PredConst *c = dfe_PredConst::Create(this, heap, truth);
    dfe_heap_adopt(heap, c);
    return c;
}

dfe_Base *dfe_ExprBuilder::BuildPredHostVarPresent(int32_t index) {
    dfe_PredHostVarPresent *p = dfe_PredHostVarPresent::Create(this, heap, index);
    dfe_heap_adopt(heap, p);
    return p;
}
