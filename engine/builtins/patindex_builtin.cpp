// patindex (pattern, string): the 1-based character position where the
// first match of a LIKE pattern starts, 0 for none. Its factory brings the
// two arguments to one collation and appends a hidden third argument, the
// pattern compiled once per call node by the internal PATINDEX_COMP
// descriptor (a pattern-compile node of operation 98 made by the
// pattern-compile factory, the search form of the LIKE compiler: a leading
// run of '%' is dropped and the rest is tried at every character position;
// a constant pattern is compiled while building). The callback runs the
// compiled program over the string under the collation of the pattern's
// class.
#include <string>

#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/dfe_regexp_factory.h"
#include "engine/builtins/builtin_value_io.h"
#include "engine/builtins/string_builtins.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_pred_like.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"
#include "utils/etc/like.h"

namespace {

enum : uint32_t { kSearchCompile = 98 };
enum : int { kPatindexCompId = 253, kString = 12, kNstring = 13 };

// The bytes of s in one piece: in place when it holds them so, else a
// private copy in holder.
const uint8_t *bytes_of(a_string *s, std::string *holder, size_t *length) {
    uint32_t count = 0;
    const uint8_t *p = s->contiguous_data(&count);
    if (p != nullptr && count == s->length) {
        *length = count;
        return p;
    }
    holder->resize(s->length);
    const uint32_t n = s->length != 0 ? dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&(*holder)[0]), s->length) : 0;
    holder->resize(n);
    *length = n;
    return reinterpret_cast<const uint8_t *>(holder->data());
}

int class_of(const dfe_Base *n) { return n != nullptr ? dtype_class_of(n->domain.domain()) : 0; }

}  // namespace

// The internal descriptor of the compile (id 253: never in the descriptor
// table, so no SQL text names it); its rows run no callback, the compile
// instruction does the work. Like the family's other descriptors it ends
// with a repeat of its string row.
const a_dfe_meta *blt_patindex_comp_meta() {
    static const dfe_Overload rows[] = {
        dfe_Overload(nullptr, 21, kSearchCompile, 1, 0, {12, 22, 22, 22, 12, 22, 22, 22}),
        dfe_Overload(nullptr, 21, kSearchCompile, 1, 0, {13, 22, 22, 22, 13, 22, 22, 22}),
        dfe_Overload(nullptr, 21, kSearchCompile, 1, 0, {12, 22, 22, 22, 12, 22, 22, 22}),
    };
    static const dfe_OverloadedMeta meta("PATINDEX_COMP", dfe_regexp_compile_factory(), kPatindexCompId, false,
                                         rows, 3);
    return &meta;
}

int fcn_patindex(dfm_CallFrame *f) {
    const a_value &pattern = *f->GetArg(0), &subject = *f->GetArg(1), &compiled = *f->GetArg(2);
    if (subject.null || compiled.null || pattern.null) {
        val_set_integer(f->result, 0, 0, blt_result_domain(f));
        return 1;
    }
    a_string *p = val_string(pattern), *s = val_string(subject), *c = val_string(compiled);
    if (p == nullptr || s == nullptr || c == nullptr || c->length < 1) {
        val_set_integer(f->result, 0, 0, blt_result_domain(f));
        return 1;
    }
    // Held by one more reference while the matcher reads them.
    dbstr_ref(p);
    dbstr_ref(s);
    dbstr_ref(c);
    std::string ph, sh, ch;
    size_t pn = 0, sn = 0, cn = 0;
    const uint8_t *pb = bytes_of(p, &ph, &pn);
    const uint8_t *sb = bytes_of(s, &sh, &sn);
    const uint8_t *cb = bytes_of(c, &ch, &cn);
    const UTCollationImplementationBase *collation = dtype_collation(dtype_class(blt_arg_class(f, 0)));
    const bool cancel = f->owner == nullptr || dtype_is_long(subject.domain);
    uint32_t position = 0;
    const int found =
        collation != nullptr ? like_find(collation, sb, sn, cb + 1, cn - 1, pb, pn, -1, &position, cancel) : 0;
    dbstr_release(c);
    dbstr_release(s);
    dbstr_release(p);
    if (err_pending()) return 0;
    val_set_integer(f->result, found != 0 ? position + 1 : 0, 0, blt_result_domain(f));
    return 1;
}

namespace {

// (pattern, string) under one collation, and the compiled pattern as the
// third argument.
class dfe_FactoryPatindex final : public dfe_FactoryBuiltin {
public:
    dfe_FactoryPatindex() : dfe_FactoryBuiltin(&dfe_BuiltinFunction::Create) {}
    bool DeriveDomain(dfe_ExprBuilder *, const a_dfe_meta *, const pa_Node *, a_dfe_domain &) override {
        return false;
    }
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        if (args[0] == nullptr || args[1] == nullptr) return nullptr;
        dfe_Base *own[4] = {args[0], args[1], nullptr, nullptr};
        if ((class_of(own[0]) == kString) != (class_of(own[1]) == kString)) {
            for (int i = 0; i < 2; ++i) own[i] = dfe_coerce_argument(this, builder, own[i], kNstring, parse);
            if (err_pending() || own[0] == nullptr || own[1] == nullptr) return nullptr;
        }
        own[2] = dfe_build_pattern_compile(builder, blt_patindex_comp_meta(), own[0]->Duplicate(builder->Heap()),
                                           nullptr);
        if (err_pending() || own[2] == nullptr) return nullptr;
        dfe_Base *node = dfe_FactoryBuiltin::BuildFromArgs(builder, meta, nullptr, own);
        if (node != nullptr) node->flags = uint8_t(node->flags & ~DFE_FLAG_NULLABLE);
        return node;
    }
};

}  // namespace

dfe_Factory *blt_factory_patindex() {
    static dfe_FactoryPatindex factory;
    return &factory;
}
