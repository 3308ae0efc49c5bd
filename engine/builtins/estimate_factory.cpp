// The estimate built-ins' factory (estimate_builtins.h): the arguments as
// the builder built them are folded here, and blt_estimate_build decides
// the answer.
#include <string.h>

#include <string>

#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/estimate_builtins.h"
#include "engine/builtins/value_conversion.h"
#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_meta.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

// Builds the constant node that replaces an estimate call. Both entry points gather the operand
// nodes and pass them to Answer, which resolves the column handle, folds the value and the
// operator, casts the value and hands pointers to the results to blt_estimate_build. The folded
// values live in locals of Answer, so those pointers hold until it returns. Pending errors are
// checked between the steps, and a null node means that nothing was built.
constexpr int kVarchar = 15, kFloat = 11, kLike = 128;

// A folded argument: its constant value (known false: it did not fold).
struct Folded {
    dfe_Base *node = nullptr;
    a_value value;
    bool known = false;
    Folded() { val_init(value); }
    ~Folded() { val_release(value); }
    // Copying is ruled out because the destructor releases the value, and two copies would release
    // the same one.
    Folded(const Folded &) = delete;
    Folded &operator=(const Folded &) = delete;
    void fold(dfe_ExprBuilder *builder, dfe_Base *arg) {
        val_release(value);
        val_init(value);
        node = arg ? builder->FoldConstant(arg) : nullptr;
        // The node stays set even when no constant value came out, which lets Answer tell an
        // absent argument (no node) from one that is not constant (node set, known false).
        known = node != nullptr && !err_pending() && node->GetKnownValue(value);
    }
};

// The operator code of a folded operator argument (2 for none, -1 bad).
int operator_code(const Folded &op) {
    if (op.node == nullptr) return 2;
    // An unfolded or NULL operator counts as bad here without an error; blt_estimate_build raises
    // the matching one later.
    if (!op.known || op.value.null) return -1;
    a_value text;
    val_init(text);
    val_copy(text, op.value);
    int code = -1;
    // The 12 is a storage class, while kVarchar is a data type number; the two are not
    // interchangeable.
    if (val_class_of_domain(text.domain) == 12 || val_convert_to_type(text, 12, nullptr)) {
        const char *t = val_get_cstr(text);
        code = blt_estimate_operator(t ? t : "");
    }
    val_release(text);
    return code;
}

class dfe_FactoryEstimate final : public dfe_Factory {
public:
    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) override {
        uint32_t n = 0;
        dfe_Base *args[4];
        if (!builder->BuildOperands(parse, &n, args)) return nullptr;
        return Answer(builder, meta, parse, args, n);
    }
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        // The array ends at its first null pointer; counting stops at four, which is enough for
        // Answer to refuse more than three arguments.
        uint32_t n = 0;
        while (n < 4 && args[n] != nullptr) ++n;
        return Answer(builder, meta, parse, args, n);
    }

private:
    dfe_Base *Answer(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args,
                     uint32_t n) {
        IEstimateService *service = blt_estimate_service();
        if (meta == nullptr || service == nullptr || n < 1 || n > 3 || args[0] == nullptr) return nullptr;
        a_column_def *column = args[0]->GetColumn();
        if (column == nullptr) return nullptr;
        a_estimate_call call;
        call.column = service->ColumnHandle(column);
        if (call.column == nullptr) return nullptr;
        call.arguments = int(n);
        Folded value, op, cast;
        if (n >= 2) value.fold(builder, args[1]);
        if (err_pending()) return nullptr;
        if (n >= 3) {
            a_dfe_domain varchar;
            dfe_domain_init(&varchar, kVarchar, 32767, 0, 0);
            // The operator is cast before it is folded, so that the constant is already text when
            // operator_code reads it.
            dfe_Base *text = builder->BuildCast(args[2], varchar, parse, 1);
            if (text == nullptr || err_pending()) return nullptr;
            op.fold(builder, text);
        }
        if (err_pending()) return nullptr;
        call.value = value.node ? &value.value : nullptr;
        // An absent argument counts as folded, so blt_estimate_build complains only about one that
        // was given and is not constant.
        call.value_folded = value.node == nullptr || value.known;
        call.op = op.node ? &op.value : nullptr;
        call.op_folded = op.node == nullptr || op.known;
        // The value meets the column in the column's domain (varchar for
        // LIKE); a value that cannot be cast builds nothing.
        const int code = operator_code(op);
        // The cast is skipped when an argument did not fold or the operator is bad, so that
        // blt_estimate_build can raise its own error for that case. A NULL value skips it too and
        // goes on as it is, to be treated there as no value.
        if (call.value_folded && call.op_folded && code >= 0 && value.known && !value.value.null) {
            a_dfe_domain d;
            if (code == kLike)
                dfe_domain_init(&d, kVarchar, 32767, 0, 0);
            else
                dfe_domain_of_column(&d, column);
            dfe_Base *c = builder->BuildCast(value.node, d, parse, 1);
            if (c == nullptr || err_pending()) return nullptr;
            // The cast result has its own holder, as the cast node is built from value.node;
            // call.value then moves from the original constant to the converted one.
            cast.fold(builder, c);
            if (!cast.known) return nullptr;
            call.value = &cast.value;
        }
        const a_estimate_answer a = blt_estimate_build(meta->id, call);
        switch (a.kind) {
        case a_estimate_answer::PERCENT: {
            uint32_t bits;
            // The value's data word takes the raw bits of the float, not a converted integer: 25
            // percent is stored as 0x41C80000.
            memcpy(&bits, &a.percent, 4);
            a_value v;
            val_init(v);
            val_set_data(v, bits, 0, kFloat, false);
            return builder->BuildConstant(v);
        }
        case a_estimate_answer::TEXT: return builder->BuildStringConstant(a.text);
        case a_estimate_answer::NULL_CONSTANT: return builder->BuildNull();
        default: return nullptr;
        }
    }
};

}  // namespace

dfe_Factory *blt_estimate_factory() {
    // One object serves all calls; it has no fields, so nothing carries over from one build to the
    // next.
    static dfe_FactoryEstimate factory;
    return &factory;
}
