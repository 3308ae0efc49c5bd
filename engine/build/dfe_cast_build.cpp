// Cast building and build-time value conversion: the cast node of an
// expression in another domain (or the expression itself when nothing
// changes), fitting to a column, value conversion through the value
// library or by building a cast of a constant, and the string-class rule
// that brings character and national operands to one class.
//
// A value known while building is cast by one node that folds through the
// value library's conversion; an expression known only when it runs is
// cast by the steps of the type rules (dfe_table_cast.cpp), so a pair of
// classes no rule converts is found while building.
//
// Modes say what domain a finished cast has: 0 the one the cast derived
// (the target type, its length unspecified), 1 the target type keeping the
// cast's own length or precision and scale, 2 exactly the target domain.
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/cast_table.h"
#include "engine/builtins/class_promote.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_variables.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

namespace {

enum : uint32_t {
    CAST_OP_RETYPE = 1,
    CAST_OP_STRING = 83,
    CAST_OP_NUMERIC = 84,
    CAST_OP_UNTYPED_OTHER = 89,
    CAST_OP_UNTYPED_STRING = 90,
    CAST_OP_CONVERSION = 290,
};
enum : int { CLASS_CHAR = 12, CLASS_NCHAR = 13, CLASS_VARBIT = 20 };

bool is_bounded_string_code(int code) { return code == 14 || code == 15 || code == 18 || code == 19; }

void apply_mode(dfe_Base *cast, const a_dfe_domain &target, int mode, const a_option_snapshot *options) {
    if (mode == 2) {
        cast->domain = target;
    } else if (mode == 1) {
        const uint16_t own = cast->domain.length;
        cast->domain = target;
        if (target.representation() == DTYPE_STRING && !dtype_is_long(target.domain())) {
            cast->domain.length = own;
        } else if (target.representation() == DTYPE_PACKED_DECIMAL) {
            cast->domain.length = own;
            dfe_domain_clamp_numeric(&cast->domain, options);
        }
    }
}

}  // namespace

dfe_Base *dfe_ExprBuilder::BuildCast(dfe_Base *arg, const a_dfe_domain &domain, const pa_Node *parse, int mode) {
    dfe_Base *args[4] = {arg, nullptr, nullptr, nullptr};
    return BuildCastCore(args, 1, domain, parse, mode);
}

dfe_Base *dfe_ExprBuilder::BuildCastCore(dfe_Base *const *args, uint32_t count, const a_dfe_domain &target,
                                         const pa_Node *parse, int mode) {
    dfe_Base *node = args[0];
    if (node == nullptr || err_pending()) return node;
    const int code = target.domain();
    if (code == 0) return node;
    if (node->GetKind() == DFE_KIND_PlanHostVariable && node->domain.storage_class() == 0)
        static_cast<dfe_PlanHostVariable *>(node)->AssignDomain(target);
    if (is_bounded_string_code(code) && dfe_domain_max_bytes(target) > 32767) {
        err_raise(DFE_ERR_STRING_TOO_LONG);
        return BuildTypedNull(0);
    }
    const int from = node->domain.storage_class(), to = target.storage_class();
    const bool between_char_sets =
        (from == CLASS_CHAR && to == CLASS_NCHAR) || (from == CLASS_NCHAR && to == CLASS_CHAR);
    if (count == 1 && from != to && from != 0 && !between_char_sets && !node->HasCurrentValue()) {
        // Not known while building: the steps of the type rules, along a
        // widening chain, back down one or through the pair's CAST row,
        // each step a cast of its own operation and row. A pair no rule
        // converts is 633 while conversion errors are strict, and the
        // untyped NULL either way.
        dfe_Base *stepped = BuildTableCast(node, target, parse, mode, ConversionErrorsStrict());
        return stepped != nullptr ? stepped : BuildTypedNull(0);
    }
    a_dfe_domain d = target;
    uint32_t opcode = CAST_OP_CONVERSION;
    const dfe_CastOverloadInstance *row = nullptr;
    if (from == to) {
        // The same class: only the domain's details or the user type change.
        if (mode == 0) return node;
        if (dfe_domain_equal(node->domain, target) && node->domain.user_type == target.user_type) return node;
        opcode = target.representation() == DTYPE_STRING           ? CAST_OP_STRING
                 : target.representation() == DTYPE_PACKED_DECIMAL ? CAST_OP_NUMERIC
                                                                    : CAST_OP_RETYPE;
        // A bit string's length counts bits, not the bytes a string copy
        // cuts: its own step row's routine shortens it.
        if (to == CLASS_VARBIT) {
            opcode = CAST_OP_CONVERSION;
            row = cast_step_row(CAST_STEP_VARBIT_TO_VARBIT);
        }
    } else if (between_char_sets) {
        // Between the character sets: the step row of the character class.
        const a_class_step_record &r = class_step_record(CLASS_CHAR);
        row = from == CLASS_CHAR ? r.widen_row : r.narrow_row;
    } else if (from == 0) {
        // An untyped operand (typically NULL) takes the smallest form of the
        // target.
        const int rep = target.representation();
        opcode = rep == DTYPE_STRING || rep == DTYPE_PACKED_DECIMAL ? CAST_OP_UNTYPED_STRING : CAST_OP_UNTYPED_OTHER;
        if (mode != 2) {
            if (rep == DTYPE_STRING) d.length = 1;
            if (rep == DTYPE_PACKED_DECIMAL) d.length = 1;  // precision 1, scale 0
            mode = 2;
        }
    }
    dfe_BuildArgs b{};
    b.count = count;
    for (uint32_t i = 0; i < count && i < 4; i++) b.children[i] = args[i];
    b.domain = code;
    b.char_length = to == 13 ? 1 : 0;
    b.opcode = opcode;
    b.overload = row;
    b.meta = dfe_Cast::Meta();
    b.parse_node = parse;
    dfe_Cast *cast = dfe_Cast::Create(heap);
    cast->Init(this, b);
    apply_mode(cast, d, mode, Options());
    return FinishNode(cast);
}

dfe_Base *dfe_ExprBuilder::FitToColumn(dfe_Base *node, const a_dfe_domain &column) {
    const a_dfe_domain &nd = node->domain;
    if (nd.storage_class() == column.storage_class()) {
        switch (nd.representation()) {
        case DTYPE_STRING:
            if (dtype_is_long(column.domain()) ||
                (!dtype_is_long(nd.domain()) && dfe_domain_max_bytes(column) >= dfe_domain_max_bytes(nd)))
                return node;
            break;
        case DTYPE_PACKED_DECIMAL:
            if (nd.length == column.length) return node;
            break;
        default: return node;
        }
    }
    return BuildCast(node, column, nullptr, 2);
}

bool dfe_ExprBuilder::ConvertValue(a_value &out, const a_dfe_domain &target, const a_dfe_domain *intermediate,
                                   const a_value &source, int mode) {
    const int to = target.storage_class();
    if (intermediate == nullptr || source.owner == VAL_OWNER_INLINE) {
        val_release(out);
        val_init(out);
        val_copy(out, source);
        if (mode != 2) {
            const int cls = dtype_class_of(out.domain);
            if (cls == to || (to == 5 && out.domain >= 1 && out.domain <= 5) ||
                val_convert_by_cast(out, to, heap)) {
                out.domain = uint8_t(target.domain());
                if (target.representation() == DTYPE_PACKED_DECIMAL && out.prec_scale == 0)
                    out.prec_scale = target.length;
                return true;
            }
            val_release_to_null(out);
            out.domain = uint8_t(target.domain());
            return false;
        }
    }
    // By building: a constant of the value cast to the domains, evaluated.
    const dfe_heap_mark_t mark = dfe_heap_mark(heap);
    dfe_Base *node = BuildConstantValue(source, nullptr);
    if (intermediate != nullptr && !dfe_domain_equal(node->domain, *intermediate))
        node = BuildCast(node, *intermediate, nullptr, 2);
    if (!err_pending() && node != nullptr && !dfe_domain_equal(node->domain, target))
        node = BuildCast(node, target, nullptr, mode);
    bool ok = false;
    if (!err_pending() && node != nullptr) {
        a_value v;
        val_init(v);
        ok = EvaluateNode(node, v) == DFE_EVAL_EXACT && !err_pending();
        val_release(out);
        val_init(out);
        if (ok) val_copy_to_heap(out, v, heap, true);
        val_release(v);
    }
    dfe_heap_rollback(heap, mark);
    if (!ok) {
        val_release_to_null(out);
        out.domain = uint8_t(target.domain());
        return false;
    }
    if (mode == 2 && to == 9) out.prec_scale = target.length;
    return true;
}

bool dfe_ExprBuilder::ConvertValueToType(a_value &value, int code, int mode) {
    const int to = dtype_class_of(code);
    const int cls = dtype_class_of(value.domain);
    if (cls == to || (to == 5 && value.domain >= 1 && value.domain <= 5)) {
        value.domain = uint8_t(code);
        return true;
    }
    if (val_convert_to_type(value, to, heap)) {
        value.domain = uint8_t(code);
        return true;
    }
    if (err_pending()) req_set_status(ERR_SUCCESS);  // the building form below reports its own failure
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, Options(), dtype_class(to).canonical_domain, -1, 0, to == 13 ? 1 : 0);
    a_value source;
    val_init(source);
    val_copy(source, value);
    const bool ok = ConvertValue(value, d, nullptr, source, mode);
    val_release(source);
    if (ok && mode == 1) value.domain = uint8_t(code);
    return ok;
}

bool dfe_ExprBuilder::ConvertValueForCompare(a_value &value, const a_dfe_domain &with, bool allowSecond,
                                             bool *second) {
    *second = false;
    const int from = dtype_class_of(value.domain), other = with.storage_class();
    if (!class_same_compare_group(from, other)) return false;
    const int c = from == other ? from : dtype_common_class(from, other);
    if (!ConvertValueToType(value, dtype_class(c).canonical_domain)) return false;
    if (class_reaches(c, other)) return true;
    if (!allowSecond || !value_fits_domain(Options(), value, with)) return false;
    if (!ConvertValueToType(value, dtype_class(other).canonical_domain)) return false;
    *second = true;
    return true;
}

bool dfe_Builder::EvaluateParseValue(const pa_Node *parse, a_value &value) {
    dfe_ExprBuilder *b = Expr();
    parse = dfe_skip_parens(parse);
    if (b == nullptr || parse == nullptr) return false;
    if (parse->type == E_INTEGER) {
        val_release(value);
        val_init(value);
        val_set_data(value, uint32_t(static_cast<const pa_IntegerLeaf *>(parse)->value), 0, 5, false);
        return true;
    }
    if (parse->type == E_COLUMN) {
        // A procedure variable's value as it is now, with its precision word.
        if (const dfm_Variable *v = b->FindVariable(parse)) {
            val_release(value);
            val_init(value);
            val_copy(value, v->value);
            return true;
        }
    }
    return b->EvaluateConstant(parse, value);
}

bool dfe_Builder::EvaluateToDomain(const pa_Node *parse, a_value &value, const a_dfe_domain &domain, int mode) {
    a_value v;
    val_init(v);
    bool ok = EvaluateParseValue(parse, v) && !err_pending();
    if (ok) ok = Expr()->ConvertValue(value, domain, nullptr, v, mode);
    val_release(v);
    return ok;
}

bool dfe_Builder::EvaluateParseValueToType(const pa_Node *parse, a_value &value, int code) {
    return EvaluateParseValue(parse, value) && !err_pending() && Expr()->ConvertValueToType(value, code, 1);
}

void dfe_ExprBuilder::HarmonizeStringClasses(dfe_Base *operands[4]) {
    bool national = false, national_with_columns = false, character = false, character_with_columns = false;
    uint32_t n = 0;
    for (; n < 4 && operands[n] != nullptr; n++) {
        const dfe_Base *o = operands[n];
        if (o->domain.representation() != DTYPE_STRING) continue;
        const bool column_free = (o->stateFlags & DFE_STATE_STRING_EXPRESSION) != 0;
        if (o->domain.storage_class() == 13) {
            national = true;
            national_with_columns |= !column_free;
        } else if (o->domain.storage_class() == 12) {
            character = true;
            character_with_columns |= !column_free;
        }
    }
    int target = 0;
    if (national_with_columns || (national && !character_with_columns))
        target = 13;
    else if (!character_with_columns && (!character || national))
        return;
    else
        target = 12;
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, Options(), dtype_class(target).canonical_domain, -1, 0, target == 13 ? 1 : 0);
    for (uint32_t i = 0; i < n; i++) {
        const int c = operands[i]->domain.storage_class();
        if (operands[i]->domain.representation() == DTYPE_STRING && (c == 12 || c == 13) && c != target)
            operands[i] = BuildCast(operands[i], d, nullptr, 0);
    }
}

void CommonClassDomain(a_dfe_domain &d, const a_dfe_domain &e, const a_option_snapshot *options) {
    const int c = dtype_common_class(d.storage_class(), e.storage_class());
    dfe_domain_init_with_options(&d, options, dtype_class(c).canonical_domain, -1, 0, c == 13 ? 1 : 0);
}

bool dfe_ExprBuilder::CastRangeToCommonDomain(dfe_Base **elements, uint32_t first, uint32_t end, a_dfe_domain &out,
                                              const pa_Node *parse) {
    if (first >= end) return false;
    for (uint32_t i = first; i < end; i += 4) {
        dfe_Base *group[4] = {nullptr, nullptr, nullptr, nullptr};
        for (uint32_t j = 0; j < 4 && i + j < end; j++) group[j] = elements[i + j];
        HarmonizeStringClasses(group);
        for (uint32_t j = 0; j < 4 && i + j < end; j++) elements[i + j] = group[j];
    }
    int cls = elements[first]->domain.storage_class();
    bool any_long = false, any_varying = false, any_char_length = false, all_decimal = true;
    const a_dfe_domain *user_typed = nullptr;
    for (uint32_t i = first; i < end; i++) {
        const a_dfe_domain &d = elements[i]->domain;
        if (i > first) cls = dtype_common_class(cls, d.storage_class());
        any_long |= dtype_is_long(d.domain());
        any_varying |= dtype_is_varying(d.domain());
        any_char_length |= d.char_length == 1;
        all_decimal &= d.domain() == 10;
        if (user_typed == nullptr && d.user_type != nullptr) user_typed = &d;
    }
    const a_storage_class &sc = dtype_class(cls);
    int code = sc.canonical_domain;
    if (sc.representation == DTYPE_PACKED_DECIMAL)
        code = all_decimal ? 10 : 9;
    else if (sc.representation == DTYPE_STRING && !any_long)
        code = any_varying ? dtype_class_varying_type(cls) : dtype_class_fixed_type(cls);
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, Options(), code, -1, 0,
                                 sc.representation == DTYPE_STRING && any_char_length ? 1 : 0);
    for (uint32_t i = first; i < end; i++) elements[i] = BuildCast(elements[i], d, parse, 0);
    d.length = elements[first]->domain.length;
    for (uint32_t i = first + 1; i < end; i++) dfe_domain_widen(&d, Options(), elements[i]->domain);
    if (user_typed != nullptr && dfe_domain_same_type(*user_typed, d)) d = *user_typed;
    out = d;
    return !err_pending();
}
