// LIKE (see dfe_pred_like.h).
#include "engine/expr/dfe_pred_like.h"

#include <new>
#include <string>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_pattern_kernels.h"
#include "engine/expr/dtype.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/etc/like.h"
#include "utils/streams/ut_stream.h"

namespace {

const uint8_t kLikeArgs[8] = {12, 12, 21, 22, 12, 12, 21, 22};

// The bytes of a string value (read into the holder when not contiguous).
const uint8_t *bytes_of(const a_value &v, std::string &holder, size_t &length) {
    // The returned pointer may refer to the value's own buffer or to the holder, so both must
    // outlive its use.
    a_string *s = val_string(v);
    if (s == nullptr) {
        // A value with no string yields a valid pointer and length 0, so callers need no null
        // check.
        length = 0;
        return reinterpret_cast<const uint8_t *>("");
    }
    uint32_t count = 0;
    const uint8_t *p = s->contiguous_data(&count);
    // A first run shorter than the whole string is not enough: with length 10 and a run of 4, the
    // bytes are gathered through the holder instead.
    if (p != nullptr && count >= s->length) {
        length = s->length;
        return p;
    }
    holder.assign(s->length, '\0');
    const uint32_t got = s->length ? dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&holder[0]), s->length) : 0;
    // A short read shrinks the holder, so the length covers only bytes really read and not the
    // zero filler.
    holder.resize(got);
    length = got;
    return reinterpret_cast<const uint8_t *>(holder.data());
}

// A node that has been replaced stands for its replacement; null stays null.
dfe_Base *follow(dfe_Base *n) {
    dfe_Base *r = n != nullptr ? n->Replacement() : nullptr;
    return r != nullptr ? r : n;
}

}  // namespace

// Gives -1 for UNKNOWN when an operand is NULL and -2 when compiling failed with an error pending.
// A null escape pointer means no ESCAPE, whereas an escape that holds NULL makes the answer
// UNKNOWN.
int dfe_like_truth(const UTCollationImplementationBase *collation, const a_value &string, const a_value &pattern,
                   const a_value *escape) {
    if (string.null || pattern.null || (escape != nullptr && escape->null)) return -1;
    uint8_t compiled[kLikeProgramMax];
    size_t length = 0;
    // A pattern that does not compile but leaves no error pending simply matches nothing, hence 0.
    if (!dfe_compile_pattern(collation, pattern, escape, false, compiled, sizeof compiled, &length))
        return err_pending() ? -2 : 0;
    return dfe_match_compiled(collation, string, pattern, compiled, length);
}

// ---- LIKE ----

dfe_PredLike *dfe_PredLike::Create(dfe_BuildHeap *heap) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredLike))) dfe_PredLike();
}

// The three operands are cloned into the new heap, while the collation pointer is shared with the
// source.
dfe_PredLike::dfe_PredLike(const dfe_PredLike &source, dfe_BuildHeap *heap)
    : dfe_PredSimple(source, heap),
      string(source.string != nullptr ? source.string->Clone(heap, 1) : nullptr),
      pattern(source.pattern != nullptr ? source.pattern->Clone(heap, 1) : nullptr),
      compiledPattern(source.compiledPattern != nullptr ? source.compiledPattern->Clone(heap, 1) : nullptr),
      collation(source.collation) {
    childCount = 3;
}

void dfe_PredLike::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Pred::Init(builder, args);
    string = args.children[0];
    pattern = args.children[1];
    compiledPattern = args.children[2];
    childCount = 3;
    // The escape is not looked at directly; it counts only through the nullability of the compiled
    // pattern.
    const bool nullable = (string != nullptr && string->IsNullable()) || (pattern != nullptr && pattern->IsNullable()) ||
                          (compiledPattern != nullptr && compiledPattern->IsNullable());
    dfe_set_nullable(this, nullable);
}

// Returns null once the compiled pattern has been replaced by another kind of node, such as a
// constant, even if the LIKE had an escape.
dfe_Base *dfe_PredLike::Escape() const {
    dfe_Base *c = follow(compiledPattern);
    return c != nullptr && c->IsA(DFE_KIND_RegexpCompile) ? static_cast<dfe_RegexpCompile *>(c)->Escape() : nullptr;
}

int dfe_PredLike::EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) {
    dfe_Base *s = follow(string), *p = follow(pattern), *c = follow(compiledPattern);
    // This comes before the missing-operand test, so a NULL string or pattern settles the answer
    // even when the other side is not known yet.
    if ((s != nullptr && s->IsNullValue()) || (p != nullptr && p->IsNullValue())) {
        dfe_set_truth_value(value, -1);
        return DFE_EVAL_EXACT;
    }
    if (s == nullptr || p == nullptr || c == nullptr) return DFE_EVAL_NOT_NOW;
    a_value sv, pv, cv, ev;
    // All four are initialised up front because the releases at the end run on every path from
    // here, whichever values were filled.
    val_init(sv);
    val_init(pv);
    val_init(cv);
    val_init(ev);
    int code = dfe_evaluate_node(s, builder, flags, sv);
    if (code == DFE_EVAL_EXACT) code = dfe_evaluate_node(p, builder, flags, pv);
    // The compiled pattern; a constant pattern the fold could not compile
    // is compiled again here, so a LIKE of constants raises the compiler's
    // error while building.
    bool compiled = false;
    if (code == DFE_EVAL_EXACT) {
        code = dfe_evaluate_node(c, builder, flags, cv);
        compiled = code == DFE_EVAL_EXACT;
        if (code == DFE_EVAL_NOT_NOW && c->IsA(DFE_KIND_RegexpCompile)) {
            dfe_Base *e = follow(static_cast<dfe_RegexpCompile *>(c)->Escape());
            // From here the code describes the escape, and no escape counts as exact. Exact with
            // compiled still false therefore means string, pattern and escape are all known and
            // the pattern must be compiled here.
            code = e != nullptr ? dfe_evaluate_node(e, builder, flags, ev) : DFE_EVAL_EXACT;
        }
    }
    if (code == DFE_EVAL_EXACT && !compiled) {
        // The cast holds because this state is reached only through the kind test above.
        const dfe_Base *e = follow(static_cast<dfe_RegexpCompile *>(c)->Escape());
        const int truth = dfe_like_truth(collation, sv, pv, e != nullptr ? &ev : nullptr);
        if (truth == -2) {
            code = DFE_EVAL_FAILED;
        } else {
            dfe_set_truth_value(value, truth);
        }
    } else if (code == DFE_EVAL_EXACT) {
        // Starting at UNKNOWN covers a NULL in any of the three values without running the
        // matcher.
        int truth = -1;
        if (!sv.null && !pv.null && !cv.null) {
            std::string holder;
            size_t length = 0;
            const uint8_t *program = bytes_of(cv, holder, length);
            truth = dfe_match_compiled(collation, sv, pv, program, length);
        }
        if (truth == -2) {
            code = DFE_EVAL_FAILED;
        } else {
            dfe_set_truth_value(value, truth);
        }
    } else if (code != DFE_EVAL_FAILED) {
        // Any result other than exact or failed is reported as not now; a failure passes through
        // unchanged.
        code = DFE_EVAL_NOT_NOW;
    }
    val_release(sv);
    val_release(pv);
    val_release(cv);
    val_release(ev);
    return code;
}

// The share argument is ignored: the copy constructor always clones the operands with 1.
dfe_Base *dfe_PredLike::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredLike))) dfe_PredLike(*this, heap);
}

const a_dfe_meta *dfe_PredLike::Meta() {
    // Built on the first call; later calls return the same object.
    static const dfe_SimpleMeta meta("LIKE", 1, kLikeArgs, 3, DFE_OP_LIKE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &meta;
}
