// Built-in call nodes (see dfe_builtin.h).
#include "engine/expr/dfe_builtin.h"

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_eval_kernels.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_string_shape.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"

// Creates, initialises, hashes, clones and folds the nodes that stand for built-in function calls.
// A node is placed in the build heap, Init then fills it from the build arguments and settles
// whether it can be NULL, and folding may later replace it by a value. Most node types here fold
// through ComputeAtBuildTime, which receives argument values already computed in a row, while
// COALESCE and ARGN evaluate their own children so that they can stop early. The folding methods
// answer with the same codes: 3 for an exact value, 1 for no folding, 0 for an error. A NULL
// result is normally stamped with the domain of the node by null_of_domain.
uint32_t dfe_Builtin::ComputeHash() { return dfe_NAry::ComputeHash() ^ uint32_t(meta ? meta->id : 0); }

void dfe_set_domain(dfe_Base *node, const a_dfe_domain &d) { node->domain = d; }

dfe_BuiltinNop *dfe_BuiltinNop::Wrap(dfe_BuildHeap *heap, dfe_Base *child, const a_dfe_meta *descriptor) {
    auto *nop = ::new (alloc_node(heap, kKind, sizeof(dfe_BuiltinNop))) dfe_BuiltinNop();
    dfe_BuildArgs args{};
    args.count = 1;
    args.children[0] = child;
    args.domain = child->domain.domain();
    args.char_length = child->domain.char_length;
    args.opcode = 1;
    args.meta = descriptor != nullptr ? descriptor : NopMeta();
    nop->Init(nullptr, args);
    // Assigned after Init, so the full domain of the child has the last word over the class and
    // character length passed in args.
    nop->domain = child->domain;  // the exact domain: length, precision and scale, user type
    return nop;
}

// Leaves out the descriptor id that dfe_Builtin mixes in, so wrapping an expression does not
// change its hash and both land in the same bucket.
uint32_t dfe_BuiltinNop::ComputeHash() {
    dfe_Base *c = Child(0);
    return c != nullptr ? c->GetHash() : 0;
}

int dfe_BuiltinNop::ComputeAtBuildTime(dfe_Builder *, a_value &value, const dfv_Row *arguments) {
    if (arguments != nullptr && arguments->ColumnCount() > 0) arguments->GetValue(0, value);
    return 3;
}

dfe_Base *dfe_BuiltinNop::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_BuiltinNop))) dfe_BuiltinNop(*this, heap);
}

const a_dfe_meta *dfe_BuiltinNop::NopMeta() {
    static const uint8_t args[8] = {22, 22, 22, 22, 22, 22, 22, 22};
    // A function-local static: built on the first call, and its address stays valid for every node
    // that keeps it as meta.
    static const dfe_SimpleMeta meta("dfe_NOP", 0, args, 1, 1, nullptr, 0, DFE_META_INTERNAL_ID);
    return &meta;
}

// ---- calls through an overload row ----

namespace {
// Takes the heap tag and the size from T itself, so the two cannot disagree. T needs an accessible
// default constructor.
template <class T>
T *make(dfe_BuildHeap *heap) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T();
}
// The value must already be initialised, because its old content is released first. For a packed
// decimal the length of the domain is also the precision and scale word, so it is copied to keep
// the NULL fully typed.
void null_of_domain(a_value &value, const a_dfe_domain &d) {
    val_release(value);
    val_init(value);
    value.domain = uint8_t(d.domain());
    value.owner = uint8_t(d.representation());
    if (d.representation() == DTYPE_PACKED_DECIMAL) value.prec_scale = d.length;
}
}  // namespace

// The overload row is shared with the source, not copied. Of callFlags only bit 0 survives
// cloning.
dfe_BuiltinFunction::dfe_BuiltinFunction(const dfe_BuiltinFunction &source, dfe_BuildHeap *heap)
    : dfe_Builtin(source, heap), overload(source.overload), callFlags(uint8_t(source.callFlags & 1)) {}

dfe_Base *dfe_BuiltinFunction::Create(dfe_BuildHeap *heap) { return make<dfe_BuiltinFunction>(heap); }

void dfe_BuiltinFunction::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Builtin::Init(builder, args);
    overload = args.overload;
    const uint32_t props = meta != nullptr ? meta->get_properties() : 0;
    // Init reads callFlags but does not set it, so a caller that wants bit 0 must set it between
    // Create and Init. The nullable flag is only added here, not cleared.
    if ((callFlags & 1) == 0 && (props & 0x40000000u) == 0) flags |= DFE_FLAG_NULLABLE;
}

bool dfe_BuiltinFunction::EqualShallow(dfe_Base *other, int equality_flags) {
    // Rows are compared by address, so two calls match only when they were resolved to the same
    // overload row. The kind test must stay first, since it guards the static_cast.
    return other->IsA(DFE_KIND_BuiltinFunction) && static_cast<dfe_BuiltinFunction *>(other)->overload == overload &&
           dfe_Base::EqualShallow(other, equality_flags);
}

// The folding class c is bits 20 and 21 of the properties; without a descriptor, or for ids from
// 252 up, it is 2. Class 0 folds fully, class 1 unless the caller sets bit 4, class 2 only with
// bit 2, and class 3 at best gives an estimate, with bit 8. Caller bit 1 overrides the class.
// Example: properties 0x00200000 give c = 2, so f = 2 answers 3 and f = 0 answers 1.
int dfe_BuiltinFunction::FoldLevel(int f) {
    const uint32_t props = meta != nullptr && meta->id < 252 ? meta->get_properties() : 0;
    const int c = meta != nullptr && meta->id < 252 ? int(props >> 20 & 3) : 2;
    if (GetOpcode() != 290 && GetOpcode() != 291) return 1;
    if ((f & 1) != 0) return 3;
    if (c == 0) return 3;
    if (c == 1 && (f & 4) == 0) return 3;
    if (c == 2 && (f & 2) != 0) return 3;
    if (c < 3) return 1;
    return (f & 8) != 0 && (props & 0x20000000u) != 0 ? 2 : 1;
}

int dfe_BuiltinFunction::ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) {
    if (overload == nullptr || overload->callback == nullptr || overload->opcode != 290) return 1;
    if (dfe_call_builtin_row(builder, value, overload, arguments, domain)) return 3;
    // A failed call with no pending error means the value is merely unknown, so the call stays in
    // the tree.
    return err_pending() ? 0 : 1;
}

// Kind and size are those of this class, so a derived node needs its own CloneInto, as dfe_Cast
// has.
dfe_Base *dfe_BuiltinFunction::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_BuiltinFunction))) dfe_BuiltinFunction(*this, heap);
}

// The row's own flag, not a subclass's answer for build-time evaluation (a
// cast takes NULL while building, yet its routines are not called on one).
void dfe_BuiltinFunction::FillCallInfo(dfm_CallFrame *frame) {
    if (overload != nullptr && overload->callback != nullptr) frame->callback = overload->callback;
    // The class-qualified call bypasses virtual dispatch. Both branches write the bit, so the
    // result does not depend on what the frame held before.
    if (dfe_BuiltinFunction::AcceptsNullArguments())
        frame->frame_flags &= uint8_t(~dfm_CallFrame::FF_NULL_IN_NULL_OUT);
    else
        frame->frame_flags |= dfm_CallFrame::FF_NULL_IN_NULL_OUT;
}

// ---- casts ----

namespace {
// The conversion kernels a cast step names (the string conversion has no
// kernel yet).
enum : uint32_t { kFirstConversionKernel = 53, kLastConversionKernel = 88, kStringKernel = 83 };
}  // namespace

const a_dfe_meta *dfe_Cast::Meta() {
    static const uint8_t args[8] = {0, 22, 22, 22, 0, 22, 22, 22};
    static const dfe_SimpleMeta meta("dfe_Cast", 0, args, 1, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &meta;
}

dfe_Cast *dfe_Cast::Create(dfe_BuildHeap *heap) { return make<dfe_Cast>(heap); }

void dfe_Cast::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_BuiltinFunction::Init(builder, args);
    dfe_ExprBuilder *b = builder != nullptr ? builder->Expr() : nullptr;
    const a_option_snapshot *options = builder != nullptr ? builder->Options() : nullptr;
    const bool strict = b != nullptr && b->ConversionErrorsStrict();
    const bool rtrunc = options != nullptr && optsnap_int_value(options, OPTSNAP_STRING_RTRUNCATION) != 0 &&
                        (b == nullptr || b->lenientConversion == 0);
    // Both bits are cleared before being set, so earlier contents of flags cannot leak in. With no
    // builder the cast is neither strict nor checked for truncation.
    flags = uint8_t((flags & ~(DFE_CAST_STRICT | DFE_CAST_RTRUNCATION)) | (strict ? DFE_CAST_STRICT : 0) |
                    (rtrunc ? DFE_CAST_RTRUNCATION : 0));
    dfe_Base *operand = Child(0);
    if (operand == nullptr) return;
    const a_dfe_domain &od = operand->domain;
    const int from = od.storage_class(), to = domain.storage_class();
    // Replaces the answer of the base Init. A strict cast reports a failed conversion as an error,
    // so only a NULL operand can make it NULL; a lenient one may add NULLs of its own below.
    dfe_set_nullable(this, operand->IsNullable());
    if (!strict) {
        // A widening class change can still lose data through its length. A string target of at
        // most 5 bytes over a 10-byte operand makes the cast nullable, and so does any difference
        // in the decimal precision and scale word.
        const bool widens = dtype_class_widens_to(od.class_desc(), to);
        if (!widens) {
            dfe_set_nullable(this, 1);
        } else if (domain.representation() == DTYPE_STRING) {
            if (dfe_domain_max_bytes(domain) < dfe_domain_max_bytes(od)) dfe_set_nullable(this, 1);
        } else if (domain.representation() == DTYPE_PACKED_DECIMAL) {
            if (domain.length != od.length) dfe_set_nullable(this, 1);
        }
    }
    // A packed decimal read, or made from text or a double, depends on the
    // precision option.
    const bool decimal_from = od.representation() == DTYPE_PACKED_DECIMAL;
    const bool decimal_to = domain.representation() == DTYPE_PACKED_DECIMAL &&
                            (od.representation() == DTYPE_STRING || from == 11);
    if (options != nullptr && (decimal_from || decimal_to)) optsnap_int_value(options, OPTSNAP_PRECISION);
    // Must follow the nullability tests above: they compare the requested length with the
    // operand's, and the same-class branch below makes the two equal.
    if (from == 0 && operand->IsConstant()) {
        if (domain.representation() == DTYPE_STRING) {
            domain.length = 0;
        } else if (domain.representation() == DTYPE_PACKED_DECIMAL) {
            domain.length = 1;
            dfe_domain_clamp_numeric(&domain, options);
        }
    } else if (from == to && domain.representation() != DTYPE_INLINE) {
        domain.length = od.length;
    }
}

// A replaced cast hashes as its replacement, so the two are found under the same hash.
uint32_t dfe_Cast::ComputeHash() {
    if ((stateFlags & DFE_STATE_REPLACED) != 0 && Replacement() != nullptr) return Replacement()->GetHash();
    return dfe_Builtin::ComputeHash();
}

int dfe_Cast::ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) {
    a_value v;
    val_init(v);
    if (arguments != nullptr && arguments->ColumnCount() > 0) arguments->GetValue(0, v);
    // NULL is answered before any route is chosen, so neither the row's routine nor a kernel is
    // run for it. A missing or empty row also ends here, since v is then still as val_init left
    // it.
    if (v.null) {
        val_release(v);
        null_of_domain(value, domain);
        return 3;
    }
    if (GetOpcode() == 290 && overload != nullptr && overload->callback != nullptr) {
        // A conversion routine of its row: the same callback the compiled
        // cast calls, through a frame this cast owns.
        val_release(v);
        // The routine reads the operand from the arguments row again, which is why v could be
        // released beforehand.
        if (dfe_call_node_row(builder, value, this, overload, arguments, domain)) return 3;
        return err_pending() ? 0 : 1;
    }
    const uint32_t code = GetOpcode();
    if (code >= kFirstConversionKernel && code <= kLastConversionKernel && code != kStringKernel &&
        dfe_kernel_exists(code)) {
        // A conversion step: its kernel, with the target's length or
        // precision and scale and the cast's conversion flags, as the
        // compiled step runs it (out of range: 632 when the cast is strict,
        // else NULL).
        val_release(v);
        // The flags word and the target length share one word: a strict cast with no other flag
        // and length 10 passes 0x1000A.
        uint32_t aux = dfe_cast_flags(this);
        if (domain.representation() != DTYPE_INLINE) aux |= domain.length;
        const uint16_t ps = domain.representation() == DTYPE_PACKED_DECIMAL ? domain.length : 0;
        if (dfe_run_kernel(builder, code, domain.domain(), value, arguments, aux, nullptr, ps)) return 3;
        if (err_pending()) return 0;
        null_of_domain(value, domain);
        return 3;
    }
    const int to = domain.storage_class();
    const void *anchor = builder != nullptr ? static_cast<const void *>(builder->Heap()) : nullptr;
    if (code == kStringKernel && dtype_class_of(v.domain) == to && domain.representation() == DTYPE_STRING &&
        val_string(v) != nullptr) {
        // A string in its own class fitted to the target's length by the
        // string conversion kernel, over the word the compiled conversion
        // reads (in characters or bytes, a non-blank cut part raising 483
        // under string_rtruncation; a long target takes it as it is).
        val_release(v);
        const uint32_t aux = dfe_cast_flags(this) | (uint32_t(domain.length) & DFE_CONV_LENGTH_MASK);
        if (dfe_run_kernel(builder, code, domain.domain(), value, arguments, aux, nullptr, 0)) return 3;
        // The NULL is stored before the error test, so value is well formed even when 0 is
        // returned.
        null_of_domain(value, domain);
        return err_pending() ? 0 : 3;
    }
    // An operand already in the target's storage class skips the conversion; otherwise v is
    // converted in place.
    bool ok = dtype_class_of(v.domain) == to || val_convert_by_cast(v, to, anchor);
    if (!ok) {
        val_release(v);
        null_of_domain(value, domain);
        if ((flags & DFE_CAST_STRICT) != 0) return 0;
        if (err_pending()) req_set_status(ERR_SUCCESS);  // a lenient cast answers NULL
        return 3;
    }
    // Equal storage class does not mean equal domain, so the target's domain is stamped even when
    // nothing was converted.
    v.domain = uint8_t(domain.domain());
    if (domain.representation() == DTYPE_PACKED_DECIMAL) v.prec_scale = domain.length;
    val_release(value);
    // Ownership of the content moves from v to value, so v must not be released after this.
    value = v;
    return 3;
}

dfe_Base *dfe_Cast::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_Cast))) dfe_Cast(*this, heap);
}

// The strict and truncation flags move from bits 2 and 3 to bits 16 and 17, and the target's
// domain supplies the rest. Example: both flags set, storage class 13, not long, char_length 1
// gives 0x30000 + 0x80000 + 0x8000 = 0xB8000.
uint32_t dfe_cast_flags(const dfe_Base *cast) {
    const a_dfe_domain &d = cast->domain;
    uint32_t w = uint32_t(cast->flags >> 2 & 3) << 16;
    if (dtype_is_long(d.domain())) w |= 1u << 18;
    const int c = d.storage_class();
    if (c == 13) w |= 1u << 19;
    if (c == 12) w |= 1u << 20;
    if ((c == 12 || c == 13) && d.char_length == 1) w |= 1u << 15;
    return w;
}

// ---- GREATER and LESSER ----

dfe_Base *dfe_GreaterLesser::Create(dfe_BuildHeap *heap) { return make<dfe_GreaterLesser>(heap); }

void dfe_GreaterLesser::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Builtin::Init(builder, args);
    // The code equals the comparison result for which the first argument wins, so evaluation needs
    // no separate branch for the two functions.
    cmpCode = meta != nullptr && meta->id == 78 ? 1 : 4;
}

bool dfe_GreaterLesser::EqualShallow(dfe_Base *other, int equality_flags) {
    return other->GetKind() == kKind && static_cast<dfe_GreaterLesser *>(other)->cmpCode == cmpCode &&
           dfe_Base::EqualShallow(other, equality_flags);
}

int dfe_GreaterLesser::ComputeAtBuildTime(dfe_Builder *, a_value &value, const dfv_Row *arguments) {
    a_value a, b;
    val_init(a);
    val_init(b);
    // The row must be present and hold both arguments; neither is checked here.
    arguments->GetValue(0, a);
    arguments->GetValue(1, b);
    val_release(value);
    val_init(value);
    if (a.null || b.null) {
        null_of_domain(value, domain);
    } else {
        // The comparison in the result's storage class decides; a 0 from it falls back to the
        // general comparison. For the values 3 and 7 the result is 4, so LESSER (cmpCode 4) picks
        // 3 and GREATER (cmpCode 1) picks 7.
        const int c0 = val_compare_by_class(a, b, domain.storage_class());
        const int c = c0 != 0 ? c0 : val_compare(a, b);
        // GREATER keeps the first of two equal values, as LESSER does.
        a_value &pick = c == cmpCode || c == 2 ? a : b;
        value = pick;
        // The content now belongs to value; resetting the picked local keeps the release below
        // from freeing it.
        val_init(pick);
    }
    val_release(a);
    val_release(b);
    return 3;
}

// Init is not run on the copy, so cmpCode has to come across in the copy constructor.
dfe_Base *dfe_GreaterLesser::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_GreaterLesser))) dfe_GreaterLesser(*this, heap);
}

// ---- COALESCE and ARGN ----

dfe_Base *dfe_Coalesce::Create(dfe_BuildHeap *heap) { return make<dfe_Coalesce>(heap); }

void dfe_Coalesce::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_BuiltinArgHandler::Init(builder, args);
    bool all = true;
    // The loop ends at the first argument that cannot be NULL. A missing child counts as not
    // nullable.
    for (uint32_t i = 0; i < ChildCount() && all; i++) all = Child(i) != nullptr && Child(i)->IsNullable();
    dfe_set_nullable(this, all);
}

// A child's estimate is not an exact value: folding stops at it (the
// constant made would otherwise be what an estimate happened to be).
int dfe_Coalesce::EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) {
    for (uint32_t i = 0; i < ChildCount(); i++) {
        dfe_Base *c = Child(i);
        if (c == nullptr) return 1;
        a_value v;
        val_init(v);
        const int r = dfe_evaluate_node(c, builder, flags, v);
        // Tested before r, so an error wins over the fold level. The error is left pending and the
        // value is a NULL of the node's domain.
        if (err_pending()) {
            val_release(v);
            null_of_domain(value, domain);
            return 3;
        }
        // COALESCE(x, 5) with x unknown stops here, although 5 is known, because x might turn out
        // not to be NULL.
        if (r != 3) {
            val_release(v);
            return 1;
        }
        // COALESCE(NULL, 5, x) passes the first argument here and returns 5 in the next round,
        // with x not evaluated.
        if (v.null) {
            val_release(v);
            continue;
        }
        val_release(value);
        value = v;
        return 3;
    }
    null_of_domain(value, domain);
    return 3;
}

dfe_Base *dfe_Coalesce::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_Coalesce))) dfe_Coalesce(*this, heap);
}

dfe_Base *dfe_ARGN::Create(dfe_BuildHeap *heap) { return make<dfe_ARGN>(heap); }

void dfe_ARGN::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_BuiltinArgHandler::Init(builder, args);
    // Even when no argument is nullable, a selector out of range yields NULL.
    dfe_set_nullable(this, 1);
}

int dfe_ARGN::EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) {
    dfe_Base *selector = Child(0);
    if (selector == nullptr) return 1;
    a_value s;
    val_init(s);
    const int r = dfe_evaluate_node(selector, builder, flags, s);
    if (err_pending()) {
        val_release(s);
        null_of_domain(value, domain);
        return 3;
    }
    if (r != 3) {
        val_release(s);
        return 1;
    }
    // The unsigned cast lets one upper bound test catch negative selectors too: -1 becomes
    // 4294967295. Child 0 is the selector, so n is the child index as it stands. ARGN(2, a, b) has
    // three children and picks b, while a selector of 3 gives NULL.
    const uint32_t n = s.null ? 0 : uint32_t(s.word0);
    val_release(s);
    if (n == 0 || n >= ChildCount()) {
        null_of_domain(value, domain);
        return 3;
    }
    const int a = dfe_evaluate_node(Child(n), builder, flags, value);
    if (err_pending()) {
        null_of_domain(value, domain);
        return 3;
    }
    // The level of the chosen argument is passed on, so an estimate stays an estimate; only the
    // selector has to be exact.
    return a;
}

dfe_Base *dfe_ARGN::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_ARGN))) dfe_ARGN(*this, heap);
}
