// Casts by the type rules: along a widening chain one step at a time, back
// down a chain, or through the CAST table's row (with the argument brought
// to the row's argument class first and the row's result stepped to the
// target); and the implicit cast that comparisons ask for before they
// compare operands of different classes.
#include "engine/build/dfe_builder.h"
#include "engine/builtins/cast_table.h"
#include "engine/builtins/class_promote.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

namespace {

// Storage class numbers as domain.storage_class() returns them. BuildTableCast chooses between the
// widening chain and a table row, both made of BuildStepCast nodes, and ends with BuildCast for
// the exact target domain. ImplicitCast calls it with errors off, so that an impossible cast comes
// back as null and the caller can compare another way.
enum : int { INT = 5, UINT = 6, BIG = 7, UBIG = 8, NUM = 9, DOUBLE = 11, NSTR = 13, TS = 18 };

// The class's canonical domain; only NSTR gets 1 as the last argument, matching char_length in
// BuildStepCast.
void default_domain(a_dfe_domain *d, const a_option_snapshot *options, int cls) {
    dfe_domain_init_with_options(d, options, dtype_class(cls).canonical_domain, -1, 0, cls == NSTR ? 1 : 0);
}

}  // namespace

// Builds one cast node. With an error pending the argument comes back unchanged, so callers must
// test err_pending and not only for null.
dfe_Base *dfe_ExprBuilder::BuildStepCast(dfe_Base *arg, int to_class, uint32_t op,
                                         const dfe_CastOverloadInstance *row, const pa_Node *parse, bool adjust,
                                         const a_dfe_domain *final) {
    if (arg == nullptr || err_pending()) return arg;
    dfe_BuildArgs b{};
    b.count = 1;
    b.children[0] = arg;
    b.domain = dtype_class(to_class).canonical_domain;
    b.char_length = to_class == NSTR ? 1 : 0;
    b.opcode = op;
    b.overload = row;
    b.meta = dfe_Cast::Meta();
    b.parse_node = parse;
    const fcn_CastInitializer *init = row != nullptr ? row->initializer : nullptr;
    // The row's initializer acts twice: on the arguments before the node exists, and on the node
    // once its default domain is set, so that it can refine that domain.
    if (init != nullptr) init->PrepareArgument(this, &b);
    dfe_Cast *cast = dfe_Cast::Create(heap);
    cast->Init(this, b);
    default_domain(&cast->domain, Options(), to_class);
    if (init != nullptr) init->InitCastNode(cast, Options(), adjust);
    // Assigned last, so it overrides what the initializer set. It applies only when a row with a
    // callback directly yields the target's class and that is a string, not long, with a length.
    if (final != nullptr && row != nullptr && row->callback != nullptr && final->storage_class() == to_class &&
        final->representation() == DTYPE_STRING && !dtype_is_long(final->domain()) && final->length != 0)
        cast->domain = *final;
    return FinishNode(cast);
}

dfe_Base *dfe_ExprBuilder::WidenStep(dfe_Base *node, int to_class, const pa_Node *parse) {
    int c = node->domain.storage_class();
    while (node != nullptr && !err_pending() && c != to_class) {
        // Tested at each step, so a narrower class that climbs to INT or UINT takes this shortcut
        // as well. Both share one row and differ only in the opcode.
        if ((c == INT || c == UINT) && to_class == NUM) {
            // Straight to numeric through the int-to-numeric row.
            return BuildStepCast(node, NUM, c == INT ? CAST_OP_INT32_TO_NUM : CAST_OP_UINT32_TO_NUM,
                                 cast_step_row(CAST_STEP_INT_TO_NUMERIC), parse);
        }
        const a_class_step_record &r = class_step_record(c);
        const int next = dtype_class(c).next_wider;
        // Null tells the caller that the chain does not lead to the target.
        if (next == c || r.widen_op == 0) return nullptr;  // the top of the chain
        node = BuildStepCast(node, next, r.widen_op, r.widen_row, parse);
        c = next;
    }
    return node;
}

dfe_Base *dfe_ExprBuilder::NarrowStep(dfe_Base *node, int to_class, const pa_Node *parse) {
    int c = node->domain.storage_class();
    while (node != nullptr && !err_pending() && c != to_class) {
        // The class just below c on the target's chain.
        int below = to_class;
        // Links point only to the wider class, so the class below c is found by climbing from the
        // target. On a chain A, B, C, narrowing C to A first finds B, then climbs again and finds
        // A.
        while (dtype_class(below).next_wider != c) {
            const int next = dtype_class(below).next_wider;
            if (next == below) return nullptr;  // c is not on the chain
            below = next;
        }
        // The record belongs to the narrower class of a pair and holds both directions: WidenStep
        // reads it for its source, this method for its result.
        const a_class_step_record &r = class_step_record(below);
        if (r.narrow_op == 0) return nullptr;
        node = BuildStepCast(node, below, r.narrow_op, r.narrow_row, parse);
        c = below;
    }
    return node;
}

// Null when neither class reaches the other; such a pair needs a row of the cast table.
dfe_Base *dfe_ExprBuilder::StepToClass(dfe_Base *node, int to_class, const pa_Node *parse) {
    const int c = node->domain.storage_class();
    if (c == to_class) return node;
    if (class_reaches(c, to_class)) return WidenStep(node, to_class, parse);
    if (class_reaches(to_class, c)) return NarrowStep(node, to_class, parse);
    return nullptr;
}

dfe_Base *dfe_ExprBuilder::BuildTableCast(dfe_Base *arg, const a_dfe_domain &target, const pa_Node *parse,
                                          int mode, bool errors) {
    if (arg == nullptr || err_pending()) return arg;
    const int from = arg->domain.storage_class(), to = target.storage_class();
    if (to == 0) return arg;
    // No change of class is needed or known, so BuildCast alone handles the domain.
    if (from == to || from == 0) return BuildCast(arg, target, parse, mode);
    dfe_Base *node = nullptr;
    if (class_reaches(from, to) || class_reaches(to, from)) {
        node = StepToClass(arg, to, parse);
    } else {
        uint32_t op = 0;
        const dfe_CastOverloadInstance *row = nullptr;
        int arg_class = 0, result_class = 0;
        if (cast_table_lookup(from, to, &op, &row, &arg_class, &result_class)) {
            node = arg;
            // The row may take another class than the argument has; the recursive call brings it
            // there, by chain or by a further row.
            if (arg_class != from) {
                a_dfe_domain d;
                default_domain(&d, Options(), arg_class);
                node = BuildTableCast(arg, d, parse, 0, errors);
            }
            if (node != nullptr && !err_pending())
                node = BuildStepCast(node, result_class, op, row, parse, mode != 2,
                                     result_class == to ? &target : nullptr);
            // The row's result may be of another class on the target's chain; stepping covers the
            // rest and does nothing when the classes already agree.
            if (node != nullptr && !err_pending()) node = StepToClass(node, to, parse);
        }
    }
    // Comes before the null test so that a pending error is not followed by a second one.
    if (err_pending()) return node;
    if (node == nullptr) {
        if (errors) err_raise2(ERR_CANNOT_CONVERT, dtype_table(arg->domain.domain()).name, dtype_table(target.domain()).name);
        return nullptr;
    }
    // The class is right now; this last cast applies the target's own domain in place of the class
    // default.
    return BuildCast(node, target, parse, mode);
}

// True means *expr can be compared as the target. On false, *expr may already hold the expression
// cast to the promoted class.
bool dfe_ExprBuilder::ImplicitCast(dfe_Base **expr, const a_dfe_domain &target, bool force, int *forced) {
    *forced = 0;
    dfe_Base *e = *expr;
    if (e == nullptr) return false;
    const int s = e->domain.storage_class(), c = target.storage_class();
    if (e->IsNullValue() || s == c) return true;
    // Folding matters here: a cast constant becomes a constant again, whose value the second pass
    // can test.
    auto folded = [&](dfe_Base *node, const a_dfe_domain &d) -> dfe_Base * {
        dfe_Base *n = BuildTableCast(node, d, nullptr, 0, false);
        return n != nullptr && !err_pending() ? FoldConstant(n) : nullptr;
    };
    const int d = class_promote(s, c);
    // The target is already the class both sides promote to, so only this operand needs a cast.
    if (d == c) {
        dfe_Base *n = folded(e, target);
        if (n == nullptr) return false;
        *expr = n;
        return true;
    }
    a_dfe_domain q;
    default_domain(&q, Options(), d);
    if (!class_same_compare_group(d, c)) return false;
    if (class_reaches(c, DOUBLE) && !class_reaches(d, DOUBLE)) return false;
    // A double carries 15 decimal digits reliably: NUMERIC(15) goes on, NUMERIC(16) is refused,
    // even with force.
    if (class_reaches(d, DOUBLE) && (c == BIG || c == UBIG || (c == NUM && target.precision() > 15))) return false;
    uint64_t sn = 0, sp = 0, cn = 0, cp = 0;
    // Both bounds of the source class lie within the target's, so every source value fits and no
    // value test is needed.
    if (class_reaches(s, NUM) && class_reaches(c, NUM) && class_int_range(s, &sn, &sp) &&
        class_int_range(c, &cn, &cp) && sn <= cn && sp <= cp) {
        dfe_Base *n = folded(e, target);
        if (n == nullptr) return false;
        *expr = n;
        return true;
    }
    const bool c_small_exact = class_reaches(c, UINT) || class_reaches(c, INT) || (c == NUM && target.precision() <= 15);
    if (!force && !(class_reaches(c, d) || (class_reaches(c, NUM) && class_reaches(d, NUM)) ||
                    (d == DOUBLE && c_small_exact)))
        return false;
    // The first pass tests the expression as it stands, the second after its cast to the promoted
    // class. A constant is judged by its value, anything else by its class.
    for (int pass = 0; pass < 2; pass++) {
        if (e->HasCurrentValue()) {
            a_value v;
            val_init(v);
            e->GetCurrentValue(v);
            const bool fits = value_fits_domain(Options(), v, target);
            val_release(v);
            if (fits) {
                dfe_Base *n = folded(e, target);
                if (n == nullptr) return false;
                *expr = n;
                return true;
            }
        } else if (class_reaches_exactly(e->domain.storage_class(), target)) {
            *expr = e;
            return true;
        }
        if (pass == 0) {
            dfe_Base *n = folded(e, q);
            if (n == nullptr || err_pending()) return false;
            e = n;
            *expr = e;
        }
    }
    if (!force) return false;
    if (!(class_reaches(c, d) || (d == DOUBLE && c_small_exact) ||
          (class_family(c) == NUM && class_family(d) == NUM) || (d == TS && class_reaches(c, NUM))))
        return false;
    // By now the expression is in the promoted class. A constant is converted at once; if that
    // fails, the error is cleared and a NULL of the target's domain takes its place.
    if (e->HasCurrentValue()) {
        a_value v;
        val_init(v);
        e->GetCurrentValue(v);
        dfe_Base *n = nullptr;
        if (ConvertValueToType(v, target.domain()) && !err_pending()) {
            n = BuildConstantValue(v, &target);
        } else {
            if (err_pending()) req_set_status(ERR_SUCCESS);
            n = BuildNullOfDomain(target);
        }
        val_release(v);
        *expr = n;
    } else {
        // In force only while this cast is built and folded, and restored before the null test so
        // that a failure does not leave it on.
        const int32_t before = lenientConversion;
        lenientConversion = 1;
        dfe_Base *n = folded(e, target);
        lenientConversion = before;
        if (n == nullptr) return false;
        *expr = n;
    }
    *forced = 1;
    // Only this path sets forced, which tells the caller that the value may have changed in the
    // cast.
    return true;
}
