// The factories of the string built-ins: each builds the call through the
// overload rows and then gives it a result domain drawn from the arguments
// (their domains and, for constant counts, their values); some add or
// rewrite arguments first (see string_builtins.h).
#include <stdlib.h>

#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/string_builtins.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dtype.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

// The cut is at 32768: for nstring, n = 32767 gives type 19 with length 32767, while n = 32768
// gives type 20 with length 2147483647. xml is 33 on both sides, so for it only the length tells
// short from long. n is unsigned, so a caller has to remove a negative count's sign before the
// call. The result is never a fixed-length type.
void string_type_for_length(uint32_t n, int storage_class, int *type, uint32_t *length) {
    enum : int { kBinary = 14, kNstring = 13, kVarbit = 20, kXml = 21 };
    if (n < 32768) {
        *type = storage_class == kBinary    ? 22
                : storage_class == kNstring ? 19
                : storage_class == kVarbit  ? 31
                : storage_class == kXml     ? 33
                                            : 15;
        *length = n;
        return;
    }
    *type = storage_class == kNstring ? 20 : storage_class == kBinary ? 23 : storage_class == kVarbit ? 32 : storage_class == kXml ? 33 : 16;
    *length = 2147483647u;
}

namespace {

// These are domain types, a different numbering from the storage classes: 14 is char here but
// binary in string_type_for_length. Compare domain() with this list and storage_class() with the
// other one.
enum : int { kChar = 14, kVarchar = 15, kNchar = 18, kNvarchar = 19, kSubstrId = 195, kLengthCap = 32767 };

// char becomes varchar and nchar nvarchar.
int varying_of(int type) { return type == kChar ? kVarchar : type == kNchar ? kNvarchar : type; }

// Replaces the node's whole domain. Any negative length becomes -1 and anything above 32767 is cut
// to 32767, so the 2147483647 of a long type reaches the initialiser as 32767. Callers may pass
// fields of the node's own domain, since they are taken by value before the overwrite.
void set_domain(dfe_ExprBuilder *builder, dfe_Base *node, int type, int64_t length, int char_length) {
    a_dfe_domain d;
    const int n = length < 0 ? -1 : length > kLengthCap ? kLengthCap : int(length);
    dfe_domain_init_with_options(&d, builder->Options(), type, n, 0, char_length);
    node->domain = d;
}
// The counterpart of set_domain for AdjustDomain, where there is a bare domain and no node. The
// clamping has to stay identical in both, or a call's built domain and its adjusted one would
// differ in length.
void set_value_domain(a_dfe_domain &domain, dfe_ExprBuilder *builder, int type, int64_t length, int char_length) {
    const int n = length < 0 ? -1 : length > kLengthCap ? kLengthCap : int(length);
    dfe_domain_init_with_options(&domain, builder->Options(), type, n, 0, char_length);
}

dfe_Base *int_constant(dfe_ExprBuilder *builder, int32_t x) {
    a_value v;
    val_init(v);
    val_set_int32(v, 5, x);
    dfe_Base *c = builder->BuildConstant(v);
    val_release(v);
    return c;
}

// The integer value of a constant argument (folded first); false for a
// NULL or an argument that is not constant.
bool constant_int(dfe_ExprBuilder *builder, dfe_Base *node, int64_t *out) {
    // Accepting a null node lets left and right pass their count child without a check of their
    // own.
    if (node == nullptr) return false;
    // Folding first means an expression of constants, such as 2 + 3, also counts as a constant
    // here.
    dfe_Base *folded = builder->FoldConstant(node);
    if (folded == nullptr || !folded->IsConstant()) return false;
    a_value v;
    val_init(v);
    folded->GetConstantValue(v);
    // *out is written only for a value that is not NULL, so callers may read it only after a true
    // result. The value is released on both outcomes.
    const bool ok = !v.null;
    if (ok) *out = val_get_int64(v);
    val_release(v);
    return ok;
}

// Counts up to the first null, and never past four entries, so {s, p, nullptr, nullptr} gives 2.
// An argument behind a gap would not be counted, which is why the arrays built in this family are
// filled from the front and padded with nulls.
uint32_t count_args(dfe_Base *const *args) {
    uint32_t n = 0;
    while (n < 4 && args[n] != nullptr) n++;
    return n;
}

bool is_long(int type) { return dtype_is_long(type); }

// A call whose callback can answer NULL for arguments that are not NULL
// (char of 256, ascii of a multibyte character, locate of a pattern longer
// than 254 bytes, str of a width outside 1-128, a failed conversion): its
// node says so, whatever the descriptor's property word claims, so that
// compiled code expects the NULL.
dfe_Base *nullable(dfe_Base *node) {
    // Only adds the flag and leaves the others alone. A failed build passes through as null, so
    // this can be wrapped directly around Overload.
    if (node != nullptr) node->flags |= DFE_FLAG_NULLABLE;
    return node;
}

class EvalFactory : public dfe_FactoryBuiltinEval {
public:
    EvalFactory() : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create) {}
    dfe_Base *Overload(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                       dfe_Base *const *args) {
        // The qualified name is essential: the subclasses override BuildFromArgs and call Overload
        // from it, so an unqualified call would dispatch back to the override and recurse without
        // end.
        return dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, parse, args);
    }
};

// Base of the factories that add or rewrite arguments, and of left and right. Those with a domain
// of their own set it after Overload returns, when the node's final children can be examined.
class PlainFactory : public dfe_FactoryBuiltin {
public:
    PlainFactory() : dfe_FactoryBuiltin(&dfe_BuiltinFunction::Create) {}
    // No domain before the call is built.
    bool DeriveDomain(dfe_ExprBuilder *, const a_dfe_meta *, const pa_Node *, a_dfe_domain &) override {
        return false;
    }
    dfe_Base *Overload(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                       dfe_Base *const *args) {
        // Qualified for the same reason as in EvalFactory: virtual dispatch would re-enter the
        // subclass.
        return dfe_FactoryBuiltin::BuildFromArgs(builder, meta, parse, args);
    }
};

// The row type with a fixed length (and character-length flag).
class FixedLengthFactory : public EvalFactory {
public:
    FixedLengthFactory(int n, int chars) : length(n), char_length(chars) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = Overload(builder, meta, parse, args);
        // The type is the one the overload row gave the node; just the length and the character
        // flag are replaced.
        if (node != nullptr) set_domain(builder, node, node->domain.domain(), length, char_length);
        return nullable(node);
    }
    // Gives the same answer as the build for a domain on its own. The length is fixed, so neither
    // the overload nor the argument values matter.
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *) override {
        set_value_domain(domain, builder, domain.domain(), length, char_length);
    }

private:
    int length, char_length;
};

// lower, upper and their aliases: argument 0's domain as it is; the trims
// (and unistr): the same with fixed character types made varying.
class CopyDomainFactory : public EvalFactory {
public:
    explicit CopyDomainFactory(bool full_copy) : full(full_copy) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = Overload(builder, meta, parse, args);
        if (node == nullptr || node->ChildCount() < 1 || node->Child(0) == nullptr) return nullptr;
        // Refers to the child's domain, not the node's, so it stays intact while the node's is
        // overwritten. For a char(10) argument the full copy gives char(10) and the other form
        // varchar(10).
        const a_dfe_domain &a = node->Child(0)->domain;
        if (full)
            node->domain = a;
        else
            set_domain(builder, node, varying_of(a.domain()), a.length, a.char_length);
        return node;
    }
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *values) override {
        // Without a first column there is nothing to measure, and the domain stays as the caller
        // passed it.
        if (values == nullptr || values->ColumnCount() < 1) return;
        uint16_t n = 0;
        dfe_value_length_param(values, 0, n);
        const int type = values->ColumnDomain(0);
        set_value_domain(domain, builder, full ? type : varying_of(type), n, 0);
    }

private:
    bool full;
};

// The row type with argument 0's length.
class dfe_FactoryCopyLength final : public EvalFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = Overload(builder, meta, parse, args);
        if (node == nullptr || node->ChildCount() < 1 || node->Child(0) == nullptr) return nullptr;
        // Type and character flag come from the overload row, and only the length from the
        // argument.
        set_domain(builder, node, node->domain.domain(), node->Child(0)->domain.length, node->domain.char_length);
        return node;
    }
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *values) override {
        if (values == nullptr || values->ColumnCount() < 1) return;
        uint16_t n = 0;
        dfe_value_length_param(values, 0, n);
        set_value_domain(domain, builder, domain.domain(), n, domain.char_length);
    }
};

// ascii and unicode: only the first character reaches the callback, as
// substr(argument, 1, 1).
class dfe_FactoryOneInputChar final : public PlainFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        // Any other argument count goes to the overload rows unchanged, with no substr added.
        if (count_args(args) != 1) return Overload(builder, meta, parse, args);
        const a_dfe_meta *substr = a_dfe_meta::find_by_id(kSubstrId);
        if (substr == nullptr) return nullptr;
        // One constant node serves as both the start and the length of the inner call.
        dfe_Base *one = int_constant(builder, 1);
        dfe_Base *sub_args[4] = {args[0], one, one, nullptr};
        // The inner call is built and finished through substr's own factory, so it is a complete
        // node before it becomes an argument. It has no parse node of its own, hence the null; the
        // outer call keeps the original one.
        dfe_Base *first = dfe_factory_of(substr)->BuildFromArgsAndFinish(builder, substr, nullptr, sub_args);
        if (first == nullptr) return nullptr;
        dfe_Base *own[4] = {first, nullptr, nullptr, nullptr};
        return nullable(Overload(builder, meta, parse, own));
    }
};

// locate: a call without a start searches from the beginning.
class dfe_FactoryLocate final : public PlainFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        if (count_args(args) != 2) return nullable(Overload(builder, meta, parse, args));
        // The start is added as the constant 0, so the overload is chosen among three-argument
        // rows. The parse node is not passed on with the lengthened list; substr does the same
        // when it adds a length.
        dfe_Base *own[4] = {args[0], args[1], int_constant(builder, 0), nullptr};
        return nullable(Overload(builder, meta, nullptr, own));
    }
};

// substr, substring, byte_substr and bit_substr.
class dfe_FactorySubStr final : public PlainFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        if (const a_option_snapshot *o = builder->Options()) optsnap_int_value(o, OPTSNAP_ANSI_SUBSTRING);
        const uint32_t n = count_args(args);
        dfe_Base *node;
        if (n == 2) {
            // A missing length becomes the largest 32-bit integer. Being a constant, it takes the
            // constant path below, where the minimum with the source length wins: a 20-long source
            // still gives 20.
            dfe_Base *own[4] = {args[0], args[1], int_constant(builder, 2147483647), nullptr};
            node = Overload(builder, meta, nullptr, own);
        } else {
            node = Overload(builder, meta, parse, args);
        }
        if (node == nullptr || node->ChildCount() < 3 || node->Child(0) == nullptr || node->Child(2) == nullptr)
            return nullptr;
        const a_dfe_domain &a = node->Child(0)->domain;
        int type = node->domain.domain();
        const int source = a.domain();
        // These are the long types string_type_for_length gives, apart from xml's 33. A long
        // source keeps its own type over the overload row's, which also makes the starting length
        // 2147483647.
        if (source == 16 || source == 20 || source == 23 || source == 32) type = source;
        int64_t length = is_long(type) ? 2147483647 : a.length;
        const int c = a.storage_class();
        const bool by_chars = meta->id == 195 || meta->id == 196;
        // The flag says whether the length counts characters. For ids 195 and 196 it is 1 unless
        // the storage class is binary (14) or varbit (20); for the other ids it is 1 only for
        // nstring (13).
        const int flag = by_chars ? (c != 14 && c != 20 ? 1 : 0) : (c == 13 ? 1 : 0);
        int64_t m;
        if (constant_int(builder, node->Child(2), &m)) {
            // A negative count bounds the result by its magnitude, so -5 allows at most 5. In 64
            // bits even the lowest 32-bit integer can be negated.
            if (m < 0) m = -m;
            int t;
            uint32_t l;
            // The smaller of count and source length picks the type again, so a constant can turn
            // a long result short: a type 16 source with count 10 goes from 2147483647 to type 15
            // with length 10.
            string_type_for_length(uint32_t(m < length ? m : length), c, &t, &l);
            type = t;
            length = l;
        }
        set_domain(builder, node, type, length, flag);
        return node;
    }
};

// left and right.
class dfe_FactoryLeftRight final : public PlainFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = Overload(builder, meta, parse, args);
        if (node == nullptr || node->ChildCount() < 2 || node->Child(0) == nullptr) return nullptr;
        const a_dfe_domain &a = node->Child(0)->domain;
        const int source = a.domain();
        // With a count known only at run time the result length varies, so a fixed source type
        // becomes varying and keeps the source length as its bound.
        int type = varying_of(source);
        int64_t length = is_long(type) ? 2147483647 : a.length;
        int64_t m;
        if (constant_int(builder, node->Child(1), &m)) {
            if (m < 0) m = -m;
            int t;
            uint32_t l;
            string_type_for_length(uint32_t(m < length ? m : length), a.storage_class(), &t, &l);
            type = t;
            length = l;
            // string_type_for_length returns only varying or long types, so the fixed type is
            // restored here. For left of a char(10) with constant 3 it gives type 15 and length 3,
            // and this makes the result char(3).
            if (type == kVarchar && source == kChar) type = kChar;
            if (type == kNvarchar && source == kNchar) type = kNchar;
        }
        set_domain(builder, node, type, length, 1);
        return node;
    }
};

// The shared build for the calls of the family whose callback can answer
// NULL for arguments that are not NULL (charindex, replace, to_char,
// to_nchar).
class NullableResultFactory final : public EvalFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        // The domain stays as the shared build set it; only the flag is added.
        return nullable(Overload(builder, meta, parse, args));
    }
};

class dfe_FactoryCopyDomain final : public CopyDomainFactory {
public:
    // False selects the varying form, used for the trims and unistr.
    dfe_FactoryCopyDomain() : CopyDomainFactory(false) {}
};
class dfe_FactoryCopyDomainFull final : public CopyDomainFactory {
public:
    dfe_FactoryCopyDomainFull() : CopyDomainFactory(true) {}
};
class dfe_FactoryOneOutputByte final : public FixedLengthFactory {
public:
    dfe_FactoryOneOutputByte() : FixedLengthFactory(1, 0) {}
};
class dfe_FactoryOneOutputChar final : public FixedLengthFactory {
public:
    dfe_FactoryOneOutputChar() : FixedLengthFactory(1, 1) {}
};
class dfe_FactorySTR final : public FixedLengthFactory {
public:
    // 128 is the largest width for which str gives a result, so the domain holds any text it can
    // return.
    dfe_FactorySTR() : FixedLengthFactory(128, 0) {}
};
class dfe_FactoryNewID final : public FixedLengthFactory {
public:
    dfe_FactoryNewID() : FixedLengthFactory(16, 0) {}
};

}  // namespace

// This accessor and those below return a function-local static, constructed on first use and the
// same object for every caller. Callers must not delete it, and a factory must keep no state of a
// single call: the members here are set only in constructors.
dfe_Factory *blt_factory_nullable_result() {
    static NullableResultFactory factory;
    return &factory;
}
dfe_Factory *blt_factory_copy_length() {
    static dfe_FactoryCopyLength factory;
    return &factory;
}
dfe_Factory *blt_factory_copy_domain() {
    static dfe_FactoryCopyDomain factory;
    return &factory;
}
dfe_Factory *blt_factory_copy_domain_full() {
    static dfe_FactoryCopyDomainFull factory;
    return &factory;
}
dfe_Factory *blt_factory_one_input_char() {
    static dfe_FactoryOneInputChar factory;
    return &factory;
}
dfe_Factory *blt_factory_one_output_byte() {
    static dfe_FactoryOneOutputByte factory;
    return &factory;
}
dfe_Factory *blt_factory_one_output_char() {
    static dfe_FactoryOneOutputChar factory;
    return &factory;
}
dfe_Factory *blt_factory_substr() {
    static dfe_FactorySubStr factory;
    return &factory;
}
dfe_Factory *blt_factory_left_right() {
    static dfe_FactoryLeftRight factory;
    return &factory;
}
dfe_Factory *blt_factory_locate() {
    static dfe_FactoryLocate factory;
    return &factory;
}
dfe_Factory *blt_factory_str() {
    static dfe_FactorySTR factory;
    return &factory;
}
dfe_Factory *blt_factory_newid() {
    static dfe_FactoryNewID factory;
    return &factory;
}
