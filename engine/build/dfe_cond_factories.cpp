// The factories of conditional expressions: IF (parse-node type 42),
// searched CASE (45) and simple CASE (46), each built as a chain of dfe_If
// nodes whose results are cast to one common domain; and the built-in
// forms ifnull (91), nullable_constant (128) and nullif (129), whose
// descriptors are registered with the built-in registry. Each parse-node
// factory also evaluates its expression from the parse tree and derives its
// domain without building.
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_cond.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dtype.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

// Turns conditional syntax into dfe_If nodes, which are made in one place,
// dfe_FactoryIf::BuildFromArgs; the other factories arrange a condition, a THEN and an ELSE and
// hand them over, except for nullable_constant with one argument. A list of WHEN items becomes
// nested nodes, each later item being the ELSE of the one before it. EvaluateAtBuild works on the
// parse tree instead: it derives the result domain from the branches, picks one branch and
// converts its value to that domain. Registration must come first, because it sets the_if_factory,
// through which the CASE and built-in forms build.
void dfe_cond_factories_register();

namespace {

const uint8_t kIfArgs[8] = {1, 0, 0, 22, 0, 0, 0, 22};
const uint8_t kAnyArgs3[8] = {0, 0, 0, 22, 0, 0, 0, 22};
const uint8_t kAnyArgs2[8] = {0, 0, 22, 22, 0, 0, 22, 22};

const dfe_SimpleMeta &if_meta() {
    static const dfe_SimpleMeta m("dfe_If", 0, kIfArgs, 3, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return m;
}
const dfe_SimpleMeta &case_meta() {
    static const dfe_SimpleMeta m("dfe_Case", 0, kIfArgs, 3, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return m;
}
const dfe_SimpleMeta &case_expr_meta() {
    static const dfe_SimpleMeta m("dfe_CaseExpr", 0, kAnyArgs3, 3, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return m;
}

// The old content is released first, so v must already be initialized. For a packed decimal the
// domain's length goes into prec_scale, so that the NULL still carries the precision and scale.
void null_value(a_value &v, const a_dfe_domain &d) {
    val_release(v);
    val_init(v);
    v.domain = uint8_t(d.domain());
    v.owner = uint8_t(d.representation());
    if (d.representation() == DTYPE_PACKED_DECIMAL) v.prec_scale = d.length;
}

// The truth of a condition's value: 1, 0, -1 (NULL).
int truth_of(const a_value &v) { return v.null ? -1 : (v.word0 & 0xFF) != 0 ? 1 : 0; }

// Merging domain b into a: the canonical domain of the common class.
void merge(dfe_ExprBuilder *builder, a_dfe_domain &a, const a_dfe_domain &b) {
    CommonClassDomain(a, b, builder->Options());
}

// The chosen result converted to the result domain (nothing chosen: NULL).
bool result_value(dfe_ExprBuilder *builder, const pa_Node *chosen, const a_dfe_domain &d, a_value &value) {
    if (chosen == nullptr) {
        null_value(value, d);
        return true;
    }
    // The branch is evaluated in its own type and then converted, so the result has the same
    // domain whichever branch was chosen; v is released on failure too.
    a_value v;
    val_init(v);
    bool ok = dfe_operand_value(builder, chosen, v);
    if (ok) ok = builder->ConvertValue(value, d, nullptr, v, 0);
    val_release(v);
    return ok;
}


// The result domain of a chain of WHEN items (the head too, when it is an
// IF or CASE node of the same shape), the ELSE part merged last; with
// values given, the WHEN values' domains are merged into them.
bool derive_when_chain(dfe_ExprBuilder *builder, const pa_Node *p, const pa_Node *head, a_dfe_domain &domain,
                       a_dfe_domain *values) {
    bool first = true;
    // The head is let in by address because a CASE head is not of type E_WHEN. A CASE nested in
    // the ELSE part is neither the head nor a WHEN item, so it ends the loop and is derived as one
    // expression. For WHEN a THEN r1 WHEN b THEN r2 ELSE e the domain starts as that of r1, then
    // merges r2 and e.
    while (p != nullptr && (p->type == E_WHEN || p == head)) {
        const auto *w = static_cast<const pa_Ternary *>(p);
        a_dfe_domain v, r;
        if (!builder->DeriveDomain(w->first, v) || !builder->DeriveDomain(w->second, r)) return false;
        if (values != nullptr) merge(builder, *values, v);
        if (first)
            domain = r;
        else
            merge(builder, domain, r);
        first = false;
        p = w->third;
    }
    if (p != nullptr) {
        a_dfe_domain e;
        if (!builder->DeriveDomain(p, e)) return false;
        merge(builder, domain, e);
    }
    return true;
}

class dfe_FactoryIf final : public dfe_Factory {
public:
    explicit dfe_FactoryIf(int type) : dfe_Factory(type) {}
    // args: condition, THEN, ELSE (may be none). A condition known TRUE or
    // FALSE gives its branch, no node; the new dfe_If is not finished.
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *condition = builder->FoldConstant(args[0]);
        // A missing ELSE becomes an explicit NULL, so the cast below always has two branches.
        dfe_Base *values[2] = {args[1], args[2] != nullptr ? args[2] : builder->BuildNull()};
        a_dfe_domain d;
        if (!builder->CastRangeToCommonDomain(values, 0, 2, d, parse) || err_pending()) return nullptr;
        // The cast has to come before this: a branch returned here already has the common domain,
        // so dropping the test does not change the result type. A constant condition that is
        // neither TRUE nor FALSE still gets a node.
        if (condition->HasCurrentValue()) {
            const int t = condition->ConstantTruth();
            if (t == 1) return values[0];
            if (t == 0) return values[1];
        }
        dfe_If *node = dfe_If::Create(builder->Heap());
        dfe_BuildArgs b{};
        b.count = 3;
        b.children[0] = condition;
        b.children[1] = values[0];
        b.children[2] = values[1];
        b.domain = d.domain();
        b.char_length = d.char_length;
        b.opcode = 1;
        b.meta = meta;
        b.parse_node = parse;
        node->Init(builder, b);
        // The build arguments carry only the domain number and the character length; the complete
        // domain is stored after Init.
        node->domain = d;
        return node;
    }
    dfe_Base *BuildNode(dfe_ExprBuilder *builder, const pa_Node *parse, dfe_Base *const *args) override {
        return BuildFromArgs(builder, &if_meta(), parse, args);
    }
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        a_dfe_domain d;
        if (!DeriveDomain(builder, nullptr, parse, d)) return false;
        const auto *t = static_cast<const pa_Ternary *>(parse);
        a_value c;
        val_init(c);
        if (!dfe_operand_value(builder, t->first, c)) return false;
        const int truth = truth_of(c);
        val_release(c);
        // For a condition that is NULL, IF c THEN 1 ELSE 2 yields NULL, not 2; in a CASE such a
        // condition merely counts as not met. A false condition without ELSE yields NULL as well,
        // since third is null then.
        return result_value(builder, truth == 1 ? t->second : truth == 0 ? t->third : nullptr, d, value);
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        const auto *t = static_cast<const pa_Ternary *>(parse);
        a_dfe_domain c;
        if (!builder->DeriveDomain(t->first, c) || !builder->DeriveDomain(t->second, domain)) return false;
        if (t->third != nullptr) {
            a_dfe_domain e;
            if (!builder->DeriveDomain(t->third, e)) return false;
            merge(builder, domain, e);
        }
        return true;
    }
};

// Points at the static in dfe_cond_factories_register and is null until that has run; nothing here
// owns it.
dfe_FactoryIf *the_if_factory = nullptr;

// A CASE result: the new dfe_If gets the mark, a branch chosen in its place
// is left as it is.
dfe_Base *build_case_node(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                          dfe_Base *condition, dfe_Base *then_value, dfe_Base *rest) {
    dfe_Base *args[4] = {condition, then_value, rest, nullptr};
    dfe_Base *r = the_if_factory->BuildFromArgs(builder, meta, parse, args);
    // A branch returned in place of the node can itself be a dfe_If, so the kind alone is not
    // enough: the new node is recognized by having no number yet.
    if (r != nullptr && r->GetKind() == DFE_KIND_If && r->nodeNumber == DFE_NO_NODE_NUMBER)
        static_cast<dfe_If *>(r)->SetCaseMark();
    return r;
}

class dfe_FactoryCase final : public dfe_Factory {
public:
    explicit dfe_FactoryCase(int type) : dfe_Factory(type) {}
    // Works from the last item back to the first, so that each level has its ELSE ready: WHEN a
    // THEN 1 WHEN b THEN 2 ELSE 3 becomes If(a, 1, If(b, 2, 3)). The recursion goes one level
    // deeper per item, hence the stack check. The outermost node is returned unfinished, while the
    // inner ones go through FinishNode before they become a child.
    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override {
        if (!dfe_stack_ok()) return nullptr;
        const auto *w = static_cast<const pa_Ternary *>(parse);
        dfe_Base *rest = nullptr;
        if (w->third != nullptr && w->third->type == E_WHEN) {
            rest = builder->FinishNode(Build(builder, w->third));
            // A null rest would be taken below for a CASE without ELSE, so a failure has to end
            // the build here.
            if (rest == nullptr) return nullptr;
        } else if (w->third != nullptr) {
            rest = builder->BuildFromParseNode(w->third);
        }
        // A failed inner level can hand back a NULL node instead of a null pointer; the pending
        // error is what gives it away.
        if (err_pending()) return builder->BuildNull();
        dfe_Base *then_value = builder->BuildFromParseNode(w->second);
        if (err_pending()) return builder->BuildNull();
        dfe_Base *condition = builder->BuildFromParseNode(w->first);
        if (err_pending()) return builder->BuildNull();
        return build_case_node(builder, &case_meta(), parse, condition, then_value, rest);
    }
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        a_dfe_domain d;
        if (!DeriveDomain(builder, nullptr, parse, d)) return false;
        const pa_Node *p = parse;
        while (p != nullptr && (p->type == E_WHEN || p == parse)) {
            const auto *w = static_cast<const pa_Ternary *>(p);
            a_value c;
            val_init(c);
            if (!dfe_operand_value(builder, w->first, c)) return false;
            const int truth = truth_of(c);
            val_release(c);
            // A NULL condition is passed over like a false one, and items after the first true one
            // are not evaluated.
            if (truth == 1) return result_value(builder, w->second, d, value);
            p = w->third;
        }
        return result_value(builder, p, d, value);
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        return derive_when_chain(builder, parse, parse, domain, nullptr);
    }
};

class dfe_FactoryCaseExpr final : public dfe_Factory {
public:
    explicit dfe_FactoryCaseExpr(int type) : dfe_Factory(type) {}
    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override {
        const auto *b = static_cast<const pa_Binary *>(parse);
        dfe_Base *operand = builder->BuildFromParseNode(b->left);
        if (err_pending()) return builder->BuildNull();
        return BuildWhen(builder, operand, b->right);
    }
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override;
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        a_dfe_domain c;
        return Derive(builder, parse, domain, c);
    }

private:
    dfe_Base *BuildWhen(dfe_ExprBuilder *builder, dfe_Base *operand, const pa_Node *when) {
        if (!dfe_stack_ok() || when == nullptr || when->type != E_WHEN) return nullptr;
        const auto *w = static_cast<const pa_Ternary *>(when);
        dfe_Base *rest = nullptr;
        if (w->third != nullptr && w->third->type == E_WHEN) {
            // Each comparison gets an operand tree of its own. The copy is taken before
            // BuildCompare below uses the original, so CASE x WHEN 1 THEN a WHEN 2 THEN b becomes
            // If(x = 1, a, If(copy of x = 2, b, NULL)).
            rest = builder->FinishNode(BuildWhen(builder, operand->Duplicate(builder->Heap()), w->third));
            if (rest == nullptr) return nullptr;
        } else if (w->third != nullptr) {
            rest = builder->BuildFromParseNode(w->third);
        }
        if (err_pending()) return nullptr;
        dfe_Base *then_value = builder->BuildFromParseNode(w->second);
        if (err_pending()) return nullptr;
        dfe_Base *value = builder->BuildFromParseNode(w->first);
        if (err_pending()) return nullptr;
        dfe_Base *cmp = builder->BuildCompare(operand, value, 2);
        if (cmp == nullptr || err_pending()) return nullptr;
        return build_case_node(builder, &case_expr_meta(), when, cmp, then_value, rest);
    }
    bool Derive(dfe_ExprBuilder *builder, const pa_Node *parse, a_dfe_domain &domain, a_dfe_domain &c) {
        const auto *b = static_cast<const pa_Binary *>(parse);
        // c starts as the operand's domain and takes in each WHEN value's domain, ending as the
        // one domain in which EvaluateAtBuild compares.
        if (!builder->DeriveDomain(b->left, c)) return false;
        return derive_when_chain(builder, b->right, nullptr, domain, &c);
    }
};

bool equal_in_class(const a_value &a, const a_value &b, int c) {
    // A class comparison that answers 0 has not decided, and val_compare is asked instead; 2 means
    // equal.
    const int r = val_compare_by_class(a, b, c);
    return (r != 0 ? r : val_compare(a, b)) == 2;
}

// A WHEN value matches when neither it nor the operand is NULL and both,
// in the comparison domain, are equal; a NULL WHEN value never matches.
bool dfe_FactoryCaseExpr::EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) {
    a_dfe_domain d, c;
    if (!Derive(builder, parse, d, c)) return false;
    const auto *b = static_cast<const pa_Binary *>(parse);
    a_value x, xc;
    val_init(x);
    val_init(xc);
    bool ok = dfe_operand_value(builder, b->left, x) && builder->ConvertValue(xc, c, nullptr, x, 0);
    val_release(x);
    const pa_Node *p = b->right;
    const pa_Node *chosen = nullptr;
    bool matched = false;
    while (ok && p != nullptr && p->type == E_WHEN) {
        const auto *w = static_cast<const pa_Ternary *>(p);
        a_value v, vc;
        val_init(v);
        val_init(vc);
        ok = dfe_operand_value(builder, w->first, v) && builder->ConvertValue(vc, c, nullptr, v, 0);
        // The NULL tests come before the comparison, so a NULL operand matches no item and the
        // ELSE part is taken. For CASE 2 WHEN 1 THEN a WHEN 2 THEN b ELSE e, the second item sets
        // chosen to b, and neither a nor e is evaluated.
        if (ok && !vc.null && !xc.null && equal_in_class(xc, vc, c.storage_class())) {
            chosen = w->second;
            matched = true;
        }
        val_release(v);
        val_release(vc);
        if (matched) break;
        p = w->third;
    }
    // Without a match p has run past the last item to the ELSE part; if there is none, chosen
    // stays null and the result is NULL.
    if (ok && !matched && p != nullptr && p->type != E_WHEN) chosen = p;
    val_release(xc);
    return ok && result_value(builder, chosen, d, value);
}

// ---- the built-in forms, reached through their descriptors ----

class dfe_FactoryBuiltinForm : public dfe_Factory {
public:
    bool DeriveDomain(dfe_ExprBuilder *, const a_dfe_meta *, const pa_Node *, a_dfe_domain &) override {
        return false;
    }
    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) override {
        // The count is not passed on: the forms recognize an absent argument by its null pointer.
        uint32_t n = 0;
        dfe_Base *args[4];
        if (!builder->BuildOperands(parse, &n, args)) return builder->BuildNull();
        return BuildFromArgs(builder, meta, parse, args);
    }

protected:
    ~dfe_FactoryBuiltinForm() = default;
};

// ifnull(a, b [, c]): b when a is NULL, else c (NULL when absent).
class dfe_FactoryIfNull final : public dfe_FactoryBuiltinForm {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        if (args[0] == nullptr || args[1] == nullptr) return nullptr;
        dfe_Base *test = builder->BuildIsNull(args[0], nullptr);
        if (test == nullptr || err_pending()) return nullptr;
        // Becomes IF a IS NULL THEN b ELSE c. The first argument appears only in the test, so the
        // result domain comes from b and c alone.
        dfe_Base *if_args[4] = {test, args[1], args[2], nullptr};
        return the_if_factory->BuildFromArgs(builder, meta, parse, if_args);
    }
};

// nullable_constant(a, b): a when b is not NULL, else NULL;
// nullable_constant(a): a that never folds.
class dfe_FactoryNullableConstant final : public dfe_FactoryBuiltinForm {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        if (args[0] == nullptr) return nullptr;
        if (args[1] == nullptr) {
            dfe_BuiltinNop *nop = dfe_BuiltinNop::Wrap(builder->Heap(), args[0], meta);
            nop->flags2 |= DFE_FLAG2_NEVER_FOLD;
            dfe_set_nullable(nop, 1);
            dfe_heap_adopt(builder->Heap(), nop);
            return nop;
        }
        dfe_Base *test = builder->BuildIsNull(args[1], nullptr);
        if (test == nullptr || err_pending()) return nullptr;
        test = builder->BuildNot(test);
        if (test == nullptr || err_pending()) return nullptr;
        // Becomes IF b IS NOT NULL THEN a; the null third entry makes the IF factory supply the
        // NULL.
        dfe_Base *if_args[4] = {test, args[0], nullptr, nullptr};
        return the_if_factory->BuildFromArgs(builder, meta, parse, if_args);
    }
};

// nullif(a, b): NULL when a equals b, else a (also when the comparison is
// UNKNOWN); an untyped NULL a is returned as it is.
class dfe_FactoryNullIf final : public dfe_FactoryBuiltinForm {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *a = args[0], *b = args[1];
        if (a == nullptr || b == nullptr) return nullptr;
        // This has to precede the cast, since an untyped a gives no type to cast b to.
        if (a->domain.domain() == 0) return a;
        // b is brought to the domain of a, so the comparison is made in that domain: nullif(5,
        // '5') compares two integers and gives NULL.
        dfe_Base *cast = builder->BuildCast(b, a->domain, parse, 1);
        if (cast == nullptr || err_pending()) return nullptr;
        dfe_Base *cmp = builder->BuildCompare(a, cast, 2);
        if (cmp == nullptr || err_pending()) return nullptr;
        // The original a already belongs to the comparison, so the ELSE branch takes a copy:
        // nullif(x, 4) becomes If(x = 4, NULL, copy of x).
        return build_case_node(builder, meta, parse, cmp, builder->BuildNull(), a->Duplicate(builder->Heap()));
    }
};

}  // namespace

// The factories and descriptors are function statics, so the addresses handed out here stay valid
// until the program ends, and a second call would construct nothing anew.
void dfe_cond_factories_register() {
    static dfe_FactoryIf if_factory(E_IF);
    the_if_factory = &if_factory;
    static dfe_FactoryCase case_factory(E_CASE);
    static dfe_FactoryCaseExpr case_expr_factory(E_CASE_VALUE);
    static dfe_FactoryIfNull ifnull;
    static dfe_FactoryNullableConstant nullable_constant;
    static dfe_FactoryNullIf nullif;
    static dfe_SimpleMeta ifnull_meta("ifnull", 0, kAnyArgs3, 3, DFE_OPCODE_NONE, nullptr, 0, 91);
    static dfe_SimpleMeta nullable_meta("nullable_constant", 0, kAnyArgs2, 2, DFE_OPCODE_NONE, nullptr, 0,
                                        DFE_BUILTIN_NULLABLE_CONSTANT);
    static dfe_SimpleMeta nullif_meta("nullif", 0, kAnyArgs2, 2, DFE_OPCODE_NONE, nullptr, 0, 129);
    // The factory is set before registration, so a descriptor found in the registry can already
    // build.
    ifnull_meta.factory = &ifnull;
    nullable_meta.factory = &nullable_constant;
    nullif_meta.factory = &nullif;
    a_dfe_meta::register_by_id(&ifnull_meta);
    a_dfe_meta::register_by_id(&nullable_meta);
    a_dfe_meta::register_by_id(&nullif_meta);
}
