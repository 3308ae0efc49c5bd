// The pattern-compile factory (see dfe_regexp_factory.h).
#include "engine/build/dfe_regexp_factory.h"

#include "engine/build/dfe_builder.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_regexp_compile.h"
#include "engine/expr/dtype.h"

// Builds pattern-compile nodes through the general overload build, then fills in what depends on
// the pattern operand's domain. The factory and the LIKE_COMP descriptor are function-local
// statics, created on first use and shared by all callers; the descriptor names the factory, and
// dfe_build_pattern_compile goes from descriptor to factory to finished node.
dfe_FactoryRegexpCompile::dfe_FactoryRegexpCompile() : dfe_FactoryOverload(&dfe_RegexpCompile::Create) {}

dfe_Base *dfe_FactoryRegexpCompile::BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta,
                                                  const pa_Node *parse, dfe_Base *const *args) {
    dfe_Base *node = dfe_FactoryOverload::BuildFromArgs(builder, meta, parse, args);
    if (node == nullptr) return nullptr;
    auto *compile = static_cast<dfe_RegexpCompile *>(node);
    dfe_Base *pattern = compile->Pattern();
    if (pattern == nullptr) {
        delete node;
        return nullptr;
    }
    // Collation and size come from the operand's domain, not its value, so they are known for a
    // pattern that is not constant too.
    compile->collation = dtype_collation(dtype_class(dtype_class_of(pattern->domain.domain())));
    compile->patternBytes = dfe_regexp_pattern_bytes(pattern->domain);
    compile->domain.length = compile->patternBytes;
    return node;
}

dfe_FactoryRegexpCompile *dfe_regexp_compile_factory() {
    static dfe_FactoryRegexpCompile factory;
    return &factory;
}

const a_dfe_meta *dfe_like_comp_meta() {
    static const dfe_Overload rows[] = {
        dfe_Overload(nullptr, 21, DFE_OP_LIKE_COMPILE, 2, 0, {12, 12, 22, 22, 12, 12, 22, 22}),
        dfe_Overload(nullptr, 21, DFE_OP_LIKE_COMPILE, 2, 0, {13, 13, 22, 22, 13, 13, 22, 22}),
        dfe_Overload(nullptr, 21, DFE_OP_LIKE_COMPILE, 1, 0, {12, 22, 22, 22, 12, 22, 22, 22}),
        dfe_Overload(nullptr, 21, DFE_OP_LIKE_COMPILE, 1, 0, {13, 22, 22, 22, 13, 22, 22, 22}),
    };
    // The row count is passed by hand and must match the table above.
    static const dfe_OverloadedMeta meta("LIKE_COMP", dfe_regexp_compile_factory(), DFE_META_INTERNAL_ID, false,
                                         rows, 4);
    return &meta;
}

dfe_Base *dfe_build_pattern_compile(dfe_ExprBuilder *builder, const a_dfe_meta *meta, dfe_Base *pattern,
                                    dfe_Base *escape) {
    // A null escape stays null in its slot, which leaves a one-argument call.
    dfe_Base *args[4] = {pattern, escape, nullptr, nullptr};
    // A descriptor without a factory of its own falls back to the shared one.
    dfe_Factory *factory = meta->factory != nullptr ? meta->factory : dfe_regexp_compile_factory();
    return factory->BuildFromArgsAndFinish(builder, meta, nullptr, args);
}
