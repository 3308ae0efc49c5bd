// The pattern-compile factory `dfe_FactoryRegexpCompile`: made without a
// parse-node type and reached through the descriptors that name it, the
// LIKE's "LIKE_COMP" (the pattern and its escape, operation 97) and the
// PATINDEX search form "PATINDEX_COMP" (the pattern alone, operation 98,
// engine/builtins). Its nodes are `dfe_RegexpCompile`s built by the
// overload build; it then takes the collation of the pattern operand's
// storage class and the pattern size (`dfe_regexp_pattern_bytes`) from the
// pattern's domain, which is also the compiled pattern's length.
//
// "LIKE_COMP" has rows of two arguments (pattern, escape) and of one (the
// pattern of a LIKE without ESCAPE: no escape, rather than an escape byte
// standing for none), character or national character each.
#pragma once

#include "engine/build/dfe_factory.h"

class dfe_FactoryRegexpCompile final : public dfe_FactoryOverload {
public:
    dfe_FactoryRegexpCompile();
    // The overload build; none when it gives no node or one without a
    // pattern operand.
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override;
    dfe_Base *BuildNode(dfe_ExprBuilder *, const pa_Node *, dfe_Base *const *) override { return nullptr; }
};

dfe_FactoryRegexpCompile *dfe_regexp_compile_factory();
// "LIKE_COMP" (internal id 253).
const a_dfe_meta *dfe_like_comp_meta();
// The compile node of the descriptor over the pattern (and the escape;
// none: no escape), built and finished (so a constant pattern is compiled
// now); none when nothing was built.
dfe_Base *dfe_build_pattern_compile(dfe_ExprBuilder *builder, const a_dfe_meta *meta, dfe_Base *pattern,
                                    dfe_Base *escape);
