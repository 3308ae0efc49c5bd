// The LIKE factory (parse-node type 27): the three operands brought to one
// character class, the compiled-pattern operand, the LIKE node, and its
// rewrite when the pattern (and escape) are known while building: "%" to
// IS NOT NULL, a literal pattern to an equality, a literal prefix followed
// only by '%' to the LIKE-prefix range, anything else to the LIKE AND the
// range. The rewrite keeps the LIKE whenever the range alone could change
// the answer (ICU collations, prefixes too long for the range's keys,
// anything but '%' after the prefix). An absent ESCAPE is no escape at all,
// never a byte standing for one.
//
// Where the optimizer makes optimizer predicates (dfe_dfpHooks installed),
// the LIKE's tree and its replacement get theirs: a replacement without a
// statistics estimate takes the LIKE's (marked computed), and a LIKE kept
// beside its replacement counts as selectivity 1.0, so the replacement
// alone carries the estimate of the AND.
#include "engine/values/dbstr_ops.h"
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_dfp.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/dfe_regexp_factory.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_pred_like.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/search/dfp_object.h"
#include "engine/server/database.h"
#include "engine/stats/est_source.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/etc/like_prefix.h"

namespace {

dfe_Base *follow(dfe_Base *n) {
    dfe_Base *r = n != nullptr ? n->Replacement() : nullptr;
    return r != nullptr ? r : n;
}

int class_of(const dfe_Base *n) { return n != nullptr ? dtype_class_of(n->domain.domain()) : 0; }

// The pattern's last byte is a blank: an equality with a literal that
// ends in blanks also holds for values without them (blank-padded
// comparison), which the LIKE does not match.
bool ends_in_blank(const a_value &v) {
    a_string *s = val_string(v);
    if (s == nullptr || s->length == 0) return false;
    uint8_t last = 0;
    return dbstr_read(s, s->length - 1, &last, 1) == 1 && last == ' ';
}

bool makes_optimizer_predicates() { return dfe_dfpHooks.create != nullptr; }

// The database's flag word (bit 0 keeps the LIKE beside any replacement).
uint32_t database_flags(dfe_ExprBuilder *builder) {
    const dfe_BuildHeap *heap = builder->Heap();
    const Connection *c = heap != nullptr ? heap->connection : nullptr;
    return c != nullptr && c->database != nullptr ? c->database->Flags() : 0;
}

// The replacement's optimizer predicate takes the LIKE's estimate when the
// LIKE's comes from statistics and its own does not.
void hand_over_estimate(const dfp_Object *like, dfp_Object *replacement) {
    if (like == nullptr || replacement == nullptr) return;
    if ((like->estimate.source & EST_SOURCE_STATISTICS) == 0 || (replacement->estimate.source & EST_SOURCE_STATISTICS) != 0) return;
    replacement->estimate.selectivity = (like->flagByte & DFP_FLAG_SELECTIVITY_ONE) ? 1.0 : like->estimate.selectivity;
    replacement->estimate.source = uint16_t(like->estimate.source | EST_SOURCE_COMPUTED);
}

// The pattern is exactly the one character '%'.
bool is_single_percent(const a_value &v) {
    a_string *s = val_string(v);
    if (s == nullptr || s->length != 1) return false;
    return s->first_byte() == '%';
}

class dfe_FactoryPredLike final : public dfe_Factory {
public:
    dfe_FactoryPredLike() : dfe_Factory(E_LIKE) {}

    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override {
        uint32_t n = 0;
        dfe_Base *args[4] = {};
        if (!builder->BuildOperands(parse, &n, args)) return builder->BuildNull();
        return BuildFromArgs(builder, nullptr, parse, args);
    }

    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse,
                            dfe_Base *const *in) override {
        dfe_Base *ops[4] = {in[0], in[1], in[2], nullptr};
        if (ops[0] == nullptr || ops[1] == nullptr) return builder->BuildPredConst(-1);
        builder->HarmonizeStringClasses(ops);
        dfe_Base *uncast = ops[0];
        int cls = 12;
        for (int i = 0; i < 3; i++) {
            if (ops[i] == nullptr) continue;
            ops[i] = builder->FoldConstant(ops[i]);
            if (class_of(ops[i]) == 13) {
                cls = 13;
                break;
            }
        }
        for (int i = 0; i < 3; i++) {
            if (ops[i] != nullptr && class_of(ops[i]) != cls) ops[i] = dfe_coerce_argument(this, builder, ops[i], cls, parse);
        }
        if (err_pending()) return builder->BuildNull();
        dfe_BuildHeap *heap = builder->Heap();
        // Finished, so a constant pattern (and escape) is compiled now; one
        // the compiler refuses is compiled, and refused, when the statement
        // runs.
        dfe_Base *escape = ops[2];
        dfe_Base *compiled = dfe_build_pattern_compile(builder, dfe_like_comp_meta(), ops[1]->Duplicate(heap), escape);
        if (err_pending()) return builder->BuildNull();
        if (compiled == nullptr) return builder->BuildPredConst(-1);
        dfe_PredLike *like = dfe_PredLike::Create(heap);
        dfe_BuildArgs b{};
        b.count = 3;
        b.children[0] = ops[0];
        b.children[1] = ops[1];
        b.children[2] = compiled;
        b.domain = 1;
        b.opcode = DFE_OP_LIKE;
        b.meta = dfe_PredLike::Meta();
        b.parse_node = parse;
        like->Init(builder, b);
        like->collation = dtype_collation(dtype_class(cls));
        return Rewrite(builder, like, escape, uncast);
    }

    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        const auto *t = static_cast<const pa_Ternary *>(parse);
        const pa_Node *parts[3] = {t->first, t->second, t->third};
        a_value v[3];
        for (auto &x : v) val_init(x);
        bool ok = true;
        int cls = 12;
        for (int i = 0; i < 3 && ok; i++) {
            if (parts[i] == nullptr) continue;
            ok = dfe_operand_value(builder, parts[i], v[i]) && !v[i].null;
            if (ok && dtype_class_of(v[i].domain) == 13) cls = 13;
        }
        for (int i = 0; i < 3 && ok; i++) {
            if (parts[i] != nullptr && dtype_class_of(v[i].domain) != cls)
                ok = builder->ConvertValueToType(v[i], dtype_class_default_type(cls));
        }
        if (ok) {
            const int truth = dfe_like_truth(dtype_collation(dtype_class(cls)), v[0], v[1], parts[2] ? &v[2] : nullptr);
            ok = truth >= 0;
            if (ok) dfe_set_truth_value(value, truth);
            if (err_pending()) ok = false;
        }
        for (auto &x : v) val_release(x);
        return ok;
    }

    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, a_dfe_domain &d) override {
        dfe_domain_init_with_options(&d, builder->Options(), 1, -1, 0, 0);
        return true;
    }

private:
    dfe_Base *Rewrite(dfe_ExprBuilder *builder, dfe_PredLike *like, dfe_Base *escape, dfe_Base *uncast) {
        dfe_Base *finished = builder->FinishNode(like);
        if (finished != like) return finished;
        dfe_Base *s = follow(like->string), *p = follow(like->pattern), *e = follow(escape);
        if (!p->HasCurrentValue() || (e != nullptr && !e->HasCurrentValue())) return like;
        a_value pv, ev, prefix;
        val_init(pv);
        val_init(ev);
        val_init(prefix);
        dfe_Base *result = like;
        const bool known = p->GetCurrentValue(pv) && (e == nullptr || e->GetCurrentValue(ev));
        if (known && !pv.null && (e == nullptr || !ev.null)) result = Replace(builder, like, s, pv, ev, e != nullptr, uncast, prefix);
        val_release(pv);
        val_release(ev);
        val_release(prefix);
        return result;
    }

    dfe_Base *Replace(dfe_ExprBuilder *builder, dfe_PredLike *like, dfe_Base *s, const a_value &pv, const a_value &ev,
                      bool has_escape, dfe_Base *uncast, a_value &prefix) {
        const bool optimizer = makes_optimizer_predicates();
        if (is_single_percent(pv)) {
            if (!optimizer) return builder->BuildNot(builder->BuildIsNull(s, nullptr));
            dfp_Object *p = dfe_BuildContext::BuildIsNullPredicate(builder, s, true);
            return p != nullptr ? p->expression : like;
        }
        a_value none;
        val_init(none);
        bool exact = false, residue = false;
        if (!LikePrefixAnalysis(database_flags(builder), like->collation, builder->Heap(), pv, has_escape ? ev : none,
                                prefix, exact, residue))
            return like;
        dfp_Object *likeDfp = optimizer ? dfe_dfp_for_tree(builder, like) : nullptr;
        dfe_Base *constant = builder->BuildConstantValue(prefix, nullptr);
        dfe_Base *replacement;
        if (exact) {
            const bool numeric = uncast != nullptr && dtype_class_widens_to(dtype_class(class_of(uncast)), 9);
            replacement = builder->BuildCompare(numeric ? uncast : s, constant, DFE_CMP_EQ);
            if (ends_in_blank(pv)) residue = true;
        } else {
            replacement = builder->BuildLikePrefix(s, constant, like->pattern);
            if (replacement == nullptr) return like;
            if (replacement->IsA(DFE_KIND_PredLikePrefix) && !static_cast<dfe_PredLikePrefix *>(replacement)->BoundsAreShort())
                residue = true;
        }
        if (replacement == nullptr || err_pending()) return like;
        dfp_Object *replacementDfp = optimizer ? dfe_dfp_for_tree(builder, replacement) : nullptr;
        hand_over_estimate(likeDfp, replacementDfp);
        if (!residue) return replacement;
        if (likeDfp != nullptr) {
            likeDfp->estimate.selectivity = 1.0;
            likeDfp->estimate.source = EST_SOURCE_COMPUTED;
        }
        a_dfe_row *row = a_dfe_row::create(builder->Heap(), 2);
        row->set_node(0, like);
        row->set_node(1, replacement);
        dfe_Base *both = builder->BuildAnd(row);
        if (optimizer && both != nullptr) {
            if (dfp_Object *andDfp = dfe_dfp_for_tree(builder, both)) andDfp->EstimateFromOperands();
        }
        return both;
    }
};

}  // namespace

void dfe_like_factory_register() { static dfe_FactoryPredLike like; }
