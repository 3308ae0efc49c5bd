// LIKE and the pattern-compile node (see dfe_pred_like.h).
#include "engine/expr/dfe_pred_like.h"

#include <new>
#include <string>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/expr/dtype.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/etc/like.h"
#include "utils/streams/ut_stream.h"

namespace {

const uint8_t kLikeArgs[8] = {12, 12, 21, 22, 12, 12, 21, 22};
const uint8_t kCompileArgs[8] = {12, 12, 22, 22, 12, 12, 22, 22};

// The bytes of a string value (read into the holder when not contiguous).
const uint8_t *bytes_of(const a_value &v, std::string &holder, size_t &length) {
    a_string *s = val_string(v);
    if (s == nullptr) {
        length = 0;
        return reinterpret_cast<const uint8_t *>("");
    }
    uint32_t count = 0;
    const uint8_t *p = s->contiguous_data(&count);
    if (p != nullptr && count >= s->length) {
        length = s->length;
        return p;
    }
    holder.assign(s->length, '\0');
    const uint32_t got = s->length ? dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&holder[0]), s->length) : 0;
    holder.resize(got);
    length = got;
    return reinterpret_cast<const uint8_t *>(holder.data());
}

dfe_Base *follow(dfe_Base *n) {
    dfe_Base *r = n != nullptr ? n->Replacement() : nullptr;
    return r != nullptr ? r : n;
}

}  // namespace

int dfe_like_truth(const UTCollationImplementationBase *collation, const a_value &string, const a_value &pattern,
                   const a_value *escape) {
    if (string.null || pattern.null || (escape != nullptr && escape->null)) return -1;
    int esc = -1;
    if (escape != nullptr) {
        std::string eh;
        size_t elen = 0;
        const uint8_t *e = bytes_of(*escape, eh, elen);
        if (elen != 1) {
            err_raise(DFE_ERR_LIKE_ESCAPE);
            return -2;
        }
        esc = e[0];
    }
    std::string ph, sh;
    size_t plen = 0, slen = 0;
    const uint8_t *p = bytes_of(pattern, ph, plen);
    const uint8_t *s = bytes_of(string, sh, slen);
    uint8_t program[kLikeProgramMax];
    size_t length = 0;
    int simple = 0;
    if (!like_compile(collation, p, plen, esc, program, sizeof program, false, &length, &simple))
        return err_pending() ? -2 : 0;
    UTBufIStream in(s, unsigned(slen));
    const int match = like_match(collation, &in, program, length, false);
    if (err_pending()) return -2;
    return match != 0 ? 1 : 0;
}

// ---- the compile node ----

uint32_t dfe_regexp_pattern_bytes(const a_dfe_domain &pattern) {
    if (dtype_is_long(pattern.domain())) return 254;
    const uint32_t n = pattern.length;
    return n < 127 ? 2 * n + 2 : 254;
}

dfe_RegexpCompile *dfe_RegexpCompile::Create(dfe_Builder *builder, dfe_Base *pattern, dfe_Base *escape) {
    dfe_BuildHeap *heap = builder->Heap();
    auto *node = ::new (alloc_node(heap, kKind, sizeof(dfe_RegexpCompile))) dfe_RegexpCompile();
    dfe_BuildArgs b{};
    b.count = escape != nullptr ? 2 : 1;
    b.children[0] = pattern;
    b.children[1] = escape;
    b.domain = 21;
    b.opcode = DFE_OP_LIKE_COMPILE;
    b.meta = Meta();
    node->Init(builder, b);
    return node;
}

dfe_RegexpCompile::dfe_RegexpCompile(const dfe_RegexpCompile &source, dfe_BuildHeap *heap)
    : dfe_Builtin(source, heap), patternBytes(source.patternBytes), collation(source.collation) {}

void dfe_RegexpCompile::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Builtin::Init(builder, args);
    flags |= DFE_FLAG_NULLABLE;
    dfe_Base *p = Pattern();
    if (p != nullptr) {
        collation = dtype_collation(dtype_class(dtype_class_of(p->domain.domain())));
        patternBytes = dfe_regexp_pattern_bytes(p->domain);
    }
}

dfe_Base *dfe_RegexpCompile::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_RegexpCompile))) dfe_RegexpCompile(*this, heap);
}

const a_dfe_meta *dfe_RegexpCompile::Meta() {
    static const dfe_SimpleMeta meta("LIKE_COMP", 21, kCompileArgs, 2, DFE_OP_LIKE_COMPILE, nullptr, 0,
                                     DFE_META_INTERNAL_ID);
    return &meta;
}

// ---- LIKE ----

dfe_PredLike *dfe_PredLike::Create(dfe_BuildHeap *heap) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredLike))) dfe_PredLike();
}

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
    const bool nullable = (string != nullptr && string->IsNullable()) || (pattern != nullptr && pattern->IsNullable()) ||
                          (compiledPattern != nullptr && compiledPattern->IsNullable());
    dfe_set_nullable(this, nullable);
}

dfe_Base *dfe_PredLike::Escape() const {
    dfe_Base *c = follow(compiledPattern);
    return c != nullptr && c->IsA(DFE_KIND_RegexpCompile) ? static_cast<dfe_RegexpCompile *>(c)->Escape() : nullptr;
}

int dfe_PredLike::EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) {
    dfe_Base *s = follow(string), *p = follow(pattern), *e = follow(Escape());
    if ((s != nullptr && s->IsNullValue()) || (p != nullptr && p->IsNullValue())) {
        dfe_set_truth_value(value, -1);
        return DFE_EVAL_EXACT;
    }
    if (s == nullptr || p == nullptr) return DFE_EVAL_NOT_NOW;
    a_value sv, pv, ev;
    val_init(sv);
    val_init(pv);
    val_init(ev);
    int code = dfe_evaluate_node(s, builder, flags, sv);
    if (code == DFE_EVAL_EXACT) code = dfe_evaluate_node(p, builder, flags, pv);
    if (code == DFE_EVAL_EXACT && e != nullptr) code = dfe_evaluate_node(e, builder, flags, ev);
    if (code == DFE_EVAL_EXACT) {
        const int truth = dfe_like_truth(collation, sv, pv, e != nullptr ? &ev : nullptr);
        if (truth == -2) {
            code = DFE_EVAL_FAILED;
        } else {
            dfe_set_truth_value(value, truth);
        }
    } else if (code != DFE_EVAL_FAILED) {
        code = DFE_EVAL_NOT_NOW;
    }
    val_release(sv);
    val_release(pv);
    val_release(ev);
    return code;
}

dfe_Base *dfe_PredLike::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredLike))) dfe_PredLike(*this, heap);
}

const a_dfe_meta *dfe_PredLike::Meta() {
    static const dfe_SimpleMeta meta("LIKE", 1, kLikeArgs, 3, DFE_OP_LIKE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &meta;
}
