// Calls of built-in functions: the function-call factory of parse-node type
// 40, the built-in factory bases and the one shared factory that serves
// every descriptor naming no factory of its own, with the value coercion,
// domain derivation and build-time evaluation of overload rows.
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dtype.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

// Turns a parsed call of a built-in function into an expression node, a result domain or a
// constant value. The function id in the parse node yields a descriptor, and work goes to the
// factory that descriptor names or, failing that, to the shared one. Evaluation computes the
// operands into a row, picks an overload, converts the row in place and runs the overload's
// callback; domain derivation needs only the operands' domains. The shared factory is reached
// through a file-level pointer that registration has to set first.
enum : int { kFunctionCall = 40, kLengthCap = 32767 };

// The type test must come before the cast, since only a type 40 node is read as a pa_Call. Callers
// take nullptr as "not a known built-in call".
const a_dfe_meta *descriptor_of(const pa_Node *parse) {
    if (parse == nullptr || parse->type != kFunctionCall) return nullptr;
    return a_dfe_meta::find_by_id(static_cast<const pa_Call *>(parse)->function_id);
}

// Domain derivation and evaluation both start from this domain. The builder is dereferenced
// unchecked, so it must not be null.
void result_domain_of(const dfe_ExprBuilder *builder, const dfe_Overload *row, a_dfe_domain &domain) {
    dfe_domain_init_with_options(&domain, builder->Options(), row->result_type, -1, 0,
                                 dtype_class_of(row->result_type) == 13 ? 1 : 0);
}

// The shared factory: calls through the overload row's callback. A row of
// no operation (391) names a built-in whose node class is its own (GREATER,
// LESSER, COALESCE and the like): such a call is built only by its own
// factory, never as a plain call that computes nothing.
class SharedBuiltinFactory final : public dfe_FactoryBuiltinEval {
public:
    SharedBuiltinFactory() : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        int classes[4] = {DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING};
        // Counting stops at the first null entry or at four, so a list shorter than four must end
        // in a null. With two arguments n is 2 and the last two classes stay DFE_CLASS_MISSING.
        uint32_t n = 0;
        for (; n < 4 && args[n] != nullptr; n++) classes[n] = args[n]->domain.storage_class();
        const dfe_Overload *row = dfe_select_overload(n, meta, classes);
        if (row == nullptr || row->opcode == DFE_OPCODE_NONE) return nullptr;
        return dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, parse, args);
    }
};

// Type 40: every operation forwards to the factory of the call's
// descriptor.
class FunctionCallFactory final : public dfe_Factory {
public:
    FunctionCallFactory() : dfe_Factory(kFunctionCall) {}
    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override {
        const a_dfe_meta *meta = descriptor_of(parse);
        return meta != nullptr ? dfe_factory_of(meta)->BuildWithMetaAndFinish(builder, meta, parse) : nullptr;
    }
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        const a_dfe_meta *meta = descriptor_of(parse);
        return meta != nullptr && dfe_factory_of(meta)->EvaluateWithMeta(builder, meta, parse, value);
    }
    // The descriptor passed in is ignored; the one found from the parse node is used instead.
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        const a_dfe_meta *meta = descriptor_of(parse);
        return meta != nullptr && dfe_factory_of(meta)->DeriveDomain(builder, meta, parse, domain);
    }
};

// Null until dfe_builtin_factories_register runs; it points to a static object and must not be
// deleted.
SharedBuiltinFactory *shared_factory = nullptr;

}  // namespace

dfe_Base *dfe_FactoryBuiltin::Build(dfe_ExprBuilder *builder, const pa_Node *parse) {
    const a_dfe_meta *meta = descriptor_of(parse);
    return meta != nullptr ? BuildWithMetaAndFinish(builder, meta, parse) : nullptr;
}

bool dfe_FactoryBuiltinEval::EvaluateWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                              a_value &value) {
    dfv_RowValuesSmall offered;
    // EvaluateOperands may fill the local row or hand back another one. Only a row other than the
    // local one is deleted below, on success and failure alike.
    dfv_Row *values = builder->EvaluateOperands(parse, &offered);
    if (values == nullptr) return false;
    bool ok = dfe_select_overload_for_values(values, meta) != nullptr &&
              dfe_evaluate_overload(this, builder, meta, parse, values, value);
    if (values != &offered) delete values;
    return ok;
}

bool dfe_FactoryBuiltinEval::DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                          a_dfe_domain &domain) {
    return dfe_derive_overload_domain(this, builder, meta, parse, domain);
}

dfe_FactoryBuiltinEval *dfe_shared_builtin_factory() {
    // Initialisation comes before the read because the pointer starts out null.
    dfe_factories_init();
    return shared_factory;
}

dfe_Factory *dfe_factory_of(const a_dfe_meta *meta) {
    if (meta == nullptr) return nullptr;
    return meta->factory != nullptr ? meta->factory : dfe_shared_builtin_factory();
}

bool dfe_derive_overload_domain(dfe_Factory *, dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                a_dfe_domain &domain) {
    uint32_t count = 0;
    a_dfe_domain domains[4];
    if (!builder->DeriveOperandDomains(parse, &count, domains)) return false;
    // Selection works on domains alone, so no operand value is needed; on failure the caller's
    // domain is left as it was.
    const dfe_Overload *row = dfe_select_overload_for_domains(count, meta, domains);
    if (row == nullptr) return false;
    result_domain_of(builder, row, domain);
    return true;
}

// Converts the row in place, column by column. A failure returns at once, leaving earlier columns
// already converted, so the row should not be reused as the original arguments.
bool dfe_coerce_values(dfe_ExprBuilder *builder, dfv_Row *values, const dfe_Overload *row) {
    const uint32_t n = values->ColumnCount();
    for (uint32_t i = 0; i < n; i++) {
        // Only the first four columns have a declared type to look up; later ones get 0, which
        // means no conversion, as does a class that already matches.
        const int c = i < 4 ? row->ArgType(int(4 + i)) : 0;
        if (c == 0 || c == values->ColumnStorageClass(i)) continue;
        a_value v;
        val_init(v);
        values->GetValue(i, v);
        const bool ok = builder->ConvertValueToType(v, dtype_class(c).canonical_domain);
        if (ok) values->SetValue(i, v);
        val_release(v);
        if (!ok) return false;
    }
    return true;
}

bool dfe_evaluate_overload(dfe_Factory *factory, dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *,
                           dfv_Row *values, a_value &value) {
    // The overload is chosen from the values' original types, before coercion changes them.
    // AdjustDomain then sees the converted values, and its result must be ready before the
    // callback runs under that domain.
    const dfe_Overload *row = dfe_select_overload_for_values(values, meta);
    if (row == nullptr) return false;
    a_dfe_domain domain;
    result_domain_of(builder, row, domain);
    if (!dfe_coerce_values(builder, values, row)) return false;
    factory->AdjustDomain(domain, builder, row, values);
    return dfe_call_overload_callback(builder, value, row, values, domain);
}

// Sets word to a string's length or a decimal's packed precision and scale; for other
// representations the caller's word stays unchanged.
void dfe_value_length_param(const dfv_Row *values, uint32_t i, uint16_t &word) {
    a_value v;
    val_init(v);
    values->PeekValue(i, v);
    // A peeked NULL carries no domain: the column's tells the representation.
    v.null = values->IsNull(i) ? 1 : 0;
    switch (dtype_class(dtype_class_of(values->ColumnDomain(i))).representation) {
    case DTYPE_STRING: {
        const uint32_t n = v.null ? 0 : val_string_length(v);
        // The cap is applied before narrowing to 16 bits: a length of 70000 becomes 32767, where a
        // bare cast would wrap to 4464.
        word = uint16_t(n > uint32_t(kLengthCap) ? uint32_t(kLengthCap) : n);
        break;
    }
    case DTYPE_PACKED_DECIMAL: {
        if (v.null) {
            word = 1;
        } else if (v.prec_scale != 0) {
            word = v.prec_scale;
        } else {
            // A value that does not carry its word: that of its digits.
            int scale = 0;
            const int digits = dec_digit_count(reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload, &scale);
            // Digits go in the low byte and scale above it: 5 digits with scale 2 give 5 + 512 =
            // 517. At least one digit is stored, so the word never becomes 0, which the test above
            // reads as "not carried".
            word = uint16_t((digits > 0 ? digits : 1) | scale << 8);
        }
        break;
    }
    default: break;
    }
}

void dfe_builtin_factories_register();
// Both factories are function-local statics, built on the first call and kept by later ones, so
// the stored pointer stays valid after returning.
void dfe_builtin_factories_register() {
    static SharedBuiltinFactory shared;
    static FunctionCallFactory call;
    shared_factory = &shared;
}
