// The pattern-compile node (see dfe_regexp_compile.h).
#include "engine/expr/dfe_regexp_compile.h"

#include <new>

#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_pattern_kernels.h"
#include "engine/expr/dtype.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

// Sizes, creates, copies and folds the node that compiles a pattern. The size computed here, 22
// for a length of 10 and 254 from 126 on, is the kind of value patternBytes holds, and
// ComputeAtBuildTime passes it to the kernel with the collation.
uint32_t dfe_regexp_pattern_bytes(const a_dfe_domain &pattern) {
    if (dtype_is_long(pattern.domain())) return 254;
    const uint32_t n = pattern.length;
    return n < 127 ? 2 * n + 2 : 254;
}

dfe_Base *dfe_RegexpCompile::Create(dfe_BuildHeap *heap) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_RegexpCompile))) dfe_RegexpCompile();
}

dfe_RegexpCompile::dfe_RegexpCompile(const dfe_RegexpCompile &source, dfe_BuildHeap *heap)
    : dfe_Builtin(source, heap), patternBytes(source.patternBytes), collation(source.collation) {}

void dfe_RegexpCompile::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Builtin::Init(builder, args);
    flags |= DFE_FLAG_NULLABLE;
}

int dfe_RegexpCompile::ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) {
    // Only the low 16 bits carry the size; the escape flag is added to the same word, so the
    // kernel learns of an escape by its presence and not its value.
    uint32_t aux = patternBytes & 0xFFFF;
    if (Escape() != nullptr) aux |= DFE_PATTERN_ESCAPE_GIVEN;
    if (dfe_run_kernel(builder, GetOpcode(), domain.domain(), value, arguments, aux, collation, 0))
        return DFE_EVAL_EXACT;
    // Nothing was pending when the children were evaluated: the error is
    // the compiler's, which the machine raises when it compiles the
    // pattern while running.
    err_clear();
    // The caller must not see anything the kernel left behind in a pattern that stays unfolded.
    val_release_to_null(value);
    return DFE_EVAL_NOT_NOW;
}

dfe_Base *dfe_RegexpCompile::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_RegexpCompile))) dfe_RegexpCompile(*this, heap);
}
