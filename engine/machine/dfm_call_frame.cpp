// The built-in call frame (see dfm_call_frame.h).
#include "engine/machine/dfm_call_frame.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/machine/dfm_value_errors.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/values/value_string.h"
#include "utils/messages/err_assertion.h"

namespace {

// The context is attached by Call and dropped again when it ends, so outside a call this answers
// null and callers must cope with missing options.
const a_option_snapshot *options_of(const dfm_CallFrame *f) {
    return f->eval_context != nullptr ? f->eval_context->options : nullptr;
}

// The argument i of a fresh frame: NULL of the child's type.
void preset_arg(a_value &v, const a_dfe_domain &d) {
    // The type set here has to last: SetArgString and SetArgNumeric read the argument's domain and
    // precision back from the value itself, and SetArgNull derives the owner from the domain.
    val_release(v);
    val_init(v);
    v.domain = uint8_t(d.domain());
    v.owner = uint8_t(val_class(d.storage_class()).row.default_owner);
    v.prec_scale = d.representation() == DTYPE_PACKED_DECIMAL ? d.length : 0;
}

}  // namespace

// The rows must be in a valid state before Reset runs, because Reset walks inline_args and deletes
// whatever other row args points to.
void dfm_CallFrame::Construct() {
    owner = nullptr;
    dfe_domain_init(&result_domain, 0, 0, 0, 0);
    val_init(result);
    inline_args.ConstructCount(0);
    args = &inline_args;
    Reset();
}

dfm_CallFrame::dfm_CallFrame() { Construct(); }

dfm_CallFrame::dfm_CallFrame(const a_dfe_domain &resultDomain, const dfv_Row *row) {
    Construct();
    result_domain = resultDomain;
    if (row != nullptr) {
        SetArgCount(row->ColumnCount());
        CopyDefined(row);
    }
}

dfm_CallFrame::dfm_CallFrame(void *machineContext, const dfv_Row *row) {
    Construct();
    machine_context = machineContext;
    if (row != nullptr) {
        SetArgCount(row->ColumnCount());
        CopyDefined(row);
    }
}

namespace {
// Read only while a frame is built from a node: a cast frame built before the conversion is
// installed keeps the callback it had.
dfm_CallFrame::Callback g_cast_conversion = nullptr;
}  // namespace

void dfm_set_cast_conversion(dfm_CallFrame::Callback callback) { g_cast_conversion = callback; }

// Builds the frame for an expression node. The owner goes in before SetArgCount, which uses it as
// the heap anchor for a large argument row, and the arguments exist before FillCallInfo sees the
// frame.
dfm_CallFrame::dfm_CallFrame(dfe_Base *node) {
    Construct();
    owner = node;
    result_domain = node->domain;
    const uint32_t n = node->ChildCount();
    SetArgCount(n);
    eval_context = nullptr;
    // The node says what its call runs (a built-in's row, an IN list's
    // look-up, a subquery's plan, a user function's call); a NULL argument
    // answers NULL without a call unless the node takes NULLs (a built-in
    // decides by its row). A cast whose row names no routine runs the
    // installed value conversion.
    if (!node->AcceptsNullArguments()) frame_flags |= FF_NULL_IN_NULL_OUT;
    // Runs after the callback was defaulted to NoEval by Construct, so a callback still equal to
    // NoEval below means the node supplied none.
    node->FillCallInfo(this);
    if (callback == NoEval && node->GetKind() == DFE_KIND_Cast && g_cast_conversion != nullptr)
        callback = g_cast_conversion;
    SetResultNull();
    bool varies = false;
    for (uint32_t i = 0; i < n; ++i) {
        dfe_Base *c = node->Child(i);
        if (c == nullptr) continue;
        preset_arg(*GetArg(i), c->domain);
        // The constancy flags are worked out on demand; they must be known before the next test
        // reads them, or a constant child could count as varying.
        if (!(c->stateFlags & DFE_STATE_CONSTANCY_KNOWN)) dfe_update_constant_flags(c);
        if (!(c->stateFlags & DFE_STATE_CONSTANT_IN_ITERATION)) varies = true;
    }
    // Without FF_REUSABLE, Call never marks the result valid, so a node that is not cacheable is
    // evaluated on each Call that gets past the NULL test.
    if (!node->IsCacheable()) return;
    frame_flags |= FF_REUSABLE;
    // With arguments that are all constant in the iteration, the single kept result is enough; a
    // table keyed on arguments pays only when at least one of them varies.
    if (varies && node->UsesExpressionCache()) {
        void *p = heap_alloc(node, HEAP_TAG_EXPR_CACHE_TABLE, sizeof(dfm_ResultCache));
        if (p == nullptr) return;  // no cache: every call runs
        // Built by placement new in heap memory, hence the explicit destructor call and heap_free
        // in ReleaseResultCache rather than delete.
        result_cache = ::new (p) dfm_ResultCache();
        result_cache->call = a_dfe_cache_call{node, args, &result, node};
        ExprCacheInit(&result_cache->cache, &result_cache->call);
    }
}

// Clears the pointer at the end, so Reset and Release can both call this and a second call does
// nothing.
void dfm_CallFrame::ReleaseResultCache() {
    if (result_cache == nullptr) return;
    ExprCacheRelease(&result_cache->cache);
    result_cache->~dfm_ResultCache();
    heap_free(result_cache);
    result_cache = nullptr;
}

// The frame comes from heap_alloc under the tag whose relocation function is registered below, and
// must go back through Destroy, not delete.
dfm_CallFrame *dfm_CallFrame::Create(const void *anchor, dfe_Base *node) {
    return ::new (heap_alloc(anchor, HEAP_TAG_CALL_FRAME, sizeof(dfm_CallFrame))) dfm_CallFrame(node);
}

void dfm_CallFrame::Destroy(dfm_CallFrame *frame) {
    if (frame == nullptr) return;
    frame->~dfm_CallFrame();
    heap_free(frame);
}

// Reuses a frame for another call. Reset comes first because it would wipe the machine context and
// arguments set after it; a null row gives a frame with no arguments.
void dfm_CallFrame::Bind(const a_dfe_domain &resultDomain, void *machineContext, const dfv_Row *row) {
    Reset();
    result_domain = resultDomain;
    machine_context = machineContext;
    SetArgCount(row != nullptr ? row->ColumnCount() : 0);
    if (row != nullptr) CopyDefined(row);
}

// Returns the frame to having no callback, arguments or cache. The owner, result domain and result
// value are left as they are; Bind replaces the domain itself.
void dfm_CallFrame::Reset() {
    callback = NoEval;
    next = nullptr;
    machine_context = nullptr;
    if (args != &inline_args) {
        // The values give up what they hold before their row is deleted.
        for (uint32_t i = 0; i < args->ColumnCount(); ++i) val_release_to_null(*args->ValuePtr(i));
        delete args;
    }
    args = &inline_args;
    for (uint32_t i = 0; i < inline_args.ColumnCount(); ++i) val_release_to_null(*inline_args.ValuePtr(i));
    inline_args.ResetFrom(0);
    frame_flags &= uint8_t(~FF_RESET_MASK);
    eval_context = nullptr;
    ReleaseResultCache();
    procedure = 0;
}

// Discards the present arguments, then picks the storage: up to kMaxColumns values sit in the
// frame, more get a separate row that the frame owns and deletes.
void dfm_CallFrame::SetArgCount(uint32_t n) {
    if (args != &inline_args) {
        for (uint32_t i = 0; i < args->ColumnCount(); ++i) val_release_to_null(*args->ValuePtr(i));
        delete args;
        args = &inline_args;
    }
    if (n <= dfv_RowValuesSmall::kMaxColumns) {
        for (uint32_t i = 0; i < inline_args.ColumnCount(); ++i) val_release_to_null(*inline_args.ValuePtr(i));
        inline_args.ResetFrom(n);
        return;
    }
    dfv_RowValues *row = dfv_RowValues::NewCleared(owner != nullptr ? static_cast<const void *>(owner) : nullptr, n);
    // Call's NULL test passes over arguments that are not defined, so a large row has to be marked
    // for its NULLs to count.
    for (uint32_t i = 0; i < n; ++i) row->ValuePtr(i)->defined = 1;
    args = row;
}

// Copies only the columns both sides have, and leaves an argument untouched where the row's column
// is undefined. It does not report changes, so it suits only frames whose result is not being
// reused.
void dfm_CallFrame::CopyDefined(const dfv_Row *row) {
    const uint32_t n = row->ColumnCount() < ArgCount() ? row->ColumnCount() : ArgCount();
    for (uint32_t i = 0; i < n; ++i)
        if (row->IsDefined(i)) val_copy(*GetArg(i), *row->ValuePtr(i));
}

// Starts a tracked load: the change mark is cleared, and the setters call Changed() when a new
// value differs. If none does, the next Call can keep its result.
void dfm_CallFrame::BeginArgs() {
    frame_flags = uint8_t((frame_flags | FF_LOADING) & ~FF_ARGS_CHANGED);
}

// NULL over NULL is no change. The test has to come before the release and the new flag, which
// destroy the old state. Returns the owner kind now in the value.
uint8_t dfm_CallFrame::SetArgNull(uint32_t i) {
    a_value &v = *GetArg(i);
    if (!v.null) Changed();
    val_release(v);
    v.null = 1;
    v.word0 = 0;
    v.owner = uint8_t(val_class(val_class_of_domain(v.domain)).row.default_owner);
    return v.owner;
}

// A change is judged by the word alone, not by what it points to: the same address counts as the
// same argument.
void dfm_CallFrame::SetArgPointer(uint32_t i, uint32_t w0) {
    a_value &v = *GetArg(i);
    if (v.null || uint32_t(v.word0) != w0) Changed();
    val_release(v);
    v.null = 0;
    v.owner = VAL_OWNER_INLINE;
    v.word0 = w0;
}

// Both words take part in the comparison: going from (5, 0) to (5, 1) is a change, storing (5, 0)
// again is not.
void dfm_CallFrame::SetArgWords(uint32_t i, uint32_t w0, uint32_t w1) {
    a_value &v = *GetArg(i);
    if (v.null || uint32_t(v.word0) != w0 || v.word1 != w1) Changed();
    val_release(v);
    v.null = 0;
    v.owner = VAL_OWNER_INLINE;
    v.word0 = w0;
    v.word1 = w1;
}

// The setters of reference arguments give the argument's old string or
// buffer back once (val_set_string and val_set_buffer release what the value
// held).
void dfm_CallFrame::SetArgString(uint32_t i, a_string *s) {
    a_value &v = *GetArg(i);
    const int domain = v.domain;
    // Once a change is known, or the old value is NULL, comparing contents would add nothing, so
    // the copy below is avoided.
    if (v.null || ArgsChanged()) {
        if (v.null) Changed();
        val_set_string(v, s, domain);
        return;
    }
    // val_set_string releases the old string, so a copy is kept to compare with the new value
    // afterwards and then released.
    a_value old;
    val_init(old);
    val_copy(old, v);
    val_set_string(v, s, domain);
    if (!val_identical(old, v)) Changed();
    val_release(old);
}

// Works as SetArgString does, and also carries the argument's precision and scale over to the new
// buffer.
void dfm_CallFrame::SetArgNumeric(uint32_t i, a_numeric_buffer *b) {
    a_value &v = *GetArg(i);
    const int domain = v.domain;
    const uint16_t ps = v.prec_scale;
    if (v.null || ArgsChanged()) {
        if (v.null) Changed();
        val_set_buffer(v, b, domain, ps);
        return;
    }
    a_value old;
    val_init(old);
    val_copy(old, v);
    val_set_buffer(v, b, domain, ps);
    if (!val_identical(old, v)) Changed();
    val_release(old);
}

// Two NULLs count as equal whatever their leftover bits. The comparison must precede the
// assignments, since these overwrite the old value.
void dfm_CallFrame::SetArgValue(uint32_t i, const a_value &source) {
    a_value &v = *GetArg(i);
    if (v.null != source.null || (!source.null && !val_identical(v, source))) Changed();
    // Set here for both branches, as the field-by-field copy below does not include it.
    v.prec_scale = source.prec_scale;
    if (v.owner != VAL_OWNER_INLINE || source.owner != VAL_OWNER_INLINE) {
        val_assign(v, source);
    } else {
        v.word0 = source.word0;
        v.word1 = source.word1;
        v.null = source.null;
        v.defined = source.defined;
        v.domain = source.domain;
        v.owner = source.owner;
    }
}

// With no valid result Call will not take its early exit, so a plain copy does. Otherwise the load
// is tracked: for a reusable frame whose result for (5, 7) is valid, loading (5, 7) again reports
// no change and Call returns at once, while (5, 8) makes it evaluate.
void dfm_CallFrame::LoadArgs(const dfv_Row *row) {
    if (!ResultValid()) {
        CopyDefined(row);
        return;
    }
    BeginArgs();
    for (uint32_t i = 0; i < row->ColumnCount() && i < ArgCount(); ++i) {
        const a_value &v = *row->ValuePtr(i);
        if (v.null)
            SetArgNull(i);
        else
            SetArgValue(i, v);
    }
    EndArgs();
}

// The NULL keeps the result's domain, owner kind and decimal precision, so readers and
// val_set_empty still find the proper type.
void dfm_CallFrame::SetResultNull() {
    val_release(result);
    val_init(result);
    result.domain = uint8_t(result_domain.domain());
    result.owner = uint8_t(val_class(result_domain.storage_class()).row.default_owner);
    result.prec_scale = result_domain.representation() == DTYPE_PACKED_DECIMAL ? result_domain.length : 0;
}

// Tries the cheapest answer first: the kept result, then NULL for a NULL argument, then the cache,
// and only then the callback. The NULL and cache exits leave FF_RESULT_VALID off, so the next Call
// goes through these steps again.
void dfm_CallFrame::Call(dfm_CallContext *context) {
    if (ResultValid() && !ArgsChanged()) return;
    frame_flags &= uint8_t(~FF_RESULT_VALID);
    SetResultNull();
    if (frame_flags & FF_NULL_IN_NULL_OUT) {
        for (uint32_t i = 0; i < ArgCount(); ++i) {
            const a_value &v = *GetArg(i);
            if (v.defined && v.null) return;
        }
    }
    if (result_cache != nullptr) {
        // The frame may have moved, its argument row may be another.
        result_cache->call.args = args;
        result_cache->call.result = &result;
        if (ExprCacheLookup(&result_cache->cache)) return;
    }
    eval_context = context;
    callback(this);
    // A call that ended with an error pending is neither recorded nor marked valid, so its result
    // cannot be served later.
    if (!err_pending()) {
        if (result_cache != nullptr) ExprCacheRecord(&result_cache->cache);
        if (frame_flags & FF_REUSABLE) frame_flags |= FF_RESULT_VALID;
    }
    // The context belongs to this one call; the frame must not hold on to it.
    eval_context = nullptr;
    // A later Call without a fresh BeginArgs calls again.
    frame_flags |= FF_ARGS_CHANGED;
}

// Empties the frame for another run but keeps its shape: argument count, domains, callback and the
// cache itself, whose entries are dropped. With the result no longer valid, the next Call cannot
// return early.
void dfm_CallFrame::Clear() {
    frame_flags &= uint8_t(~(FF_LOADING | FF_RESULT_VALID));
    for (uint32_t i = 0; i < ArgCount(); ++i) {
        a_value &v = *GetArg(i);
        val_release(v);
        v.null = 1;
        v.word0 = 0;
        v.owner = uint8_t(val_class(val_class_of_domain(v.domain)).row.default_owner);
    }
    SetResultNull();
    if (result_cache != nullptr) ExprCacheReset(&result_cache->cache);
}

void dfm_CallFrame::Release() {
    if (args != &inline_args) {
        for (uint32_t i = 0; i < args->ColumnCount(); ++i) val_release_to_null(*args->ValuePtr(i));
        delete args;
        args = &inline_args;
    }
    // Goes over the full inline capacity, not just the current column count, so values beyond a
    // shrunken count are released too.
    for (uint32_t i = 0; i < dfv_RowValuesSmall::kMaxColumns; ++i) val_release_to_null(*inline_args.ValuePtr(i));
    inline_args.ResetFrom(0);
    val_release(result);
    val_init(result);
    ReleaseResultCache();
}

// The callback a frame has until one is supplied. Call ignores the return value, and the result
// stays the NULL that Call set beforehand.
int dfm_CallFrame::NoEval(dfm_CallFrame *) {
    err_assertion_request(106700, "No eval for expression call");
    return 0;
}

void dfm_CallFrame::RaiseBadArgument(const char *functionName, uint32_t i) {
    dfm_raiseBadArgumentValue(options_of(this), functionName, int(i), *GetArg(i));
    SetResultNull();
}

// The message takes exactly two values: a missing argument is replaced by the NULL constant, and
// arguments after the second are not passed on.
void dfm_CallFrame::RaiseBadArguments(const char *functionName, const char *text) {
    const a_value *none = val_null_constant();
    const a_value &first = ArgCount() > 0 ? *GetArg(0) : *none;
    const a_value &second = ArgCount() > 1 ? *GetArg(1) : *none;
    dfm_raiseFunctionOverflow(options_of(this), functionName, text, first, second);
    SetResultNull();
}

// A cast follows its own strict flag and ignores the option. Otherwise the option's lowest bit
// decides (3 reports, 2 does not), and missing options mean report.
bool dfm_CallFrame::ReportConversionErrors() const {
    if (owner != nullptr && owner->GetKind() == DFE_KIND_Cast) return (owner->flags & DFE_CAST_STRICT) != 0;  // its own error flag
    const a_option_snapshot *o = options_of(this);
    return o == nullptr || (optsnap_int_value(o, OPTSNAP_CONVERSION_ERROR) & 1) != 0;
}

// When errors are reported, the error is raised and the result becomes an empty value of the
// result type; otherwise it is NULL. The context is marked as failed in both cases, so a silent
// NULL can still be told from an ordinary one.
void dfm_CallFrame::ConversionFailed() {
    if (ReportConversionErrors()) {
        dfm_raiseOutOfRange(options_of(this), ArgCount() > 0 ? *GetArg(0) : *val_null_constant());
        // Restores result.prec_scale from the result domain before it is passed to val_set_empty.
        SetResultNull();
        val_set_empty(result, eval_context != nullptr ? eval_context->allocator : nullptr, result_domain.domain(),
                      result.prec_scale);
    } else {
        SetResultNull();
    }
    if (eval_context != nullptr) eval_context->conversion_failed = 1;
}

// Differs from ConversionFailed only in the error raised, which is also given the target domain.
void dfm_CallFrame::ConversionFailedTyped() {
    if (ReportConversionErrors()) {
        dfm_raiseConversionError(options_of(this), ArgCount() > 0 ? *GetArg(0) : *val_null_constant(),
                                 result_domain);
        SetResultNull();
        val_set_empty(result, eval_context != nullptr ? eval_context->allocator : nullptr, result_domain.domain(),
                      result.prec_scale);
    } else {
        SetResultNull();
    }
    if (eval_context != nullptr) eval_context->conversion_failed = 1;
}

void dfm_clearCallFrame(void *frame) {
    if (frame != nullptr) static_cast<dfm_CallFrame *>(frame)->Clear();
}

// Hands the heap the frame's owner, cache and separate row pointers, plus what its values own, as
// 32-bit words to adjust. A new field that points into the heap needs a visit here as well.
void dfm_CallFrame::RelocateValues(const HeapWordVisitor &visitor) {
    const bool inlineRow = args == &inline_args;
    visitor.visit(visitor.context, reinterpret_cast<uint32_t *>(&owner));
    visitor.visit(visitor.context, reinterpret_cast<uint32_t *>(&result_cache));
    if (!inlineRow) visitor.visit(visitor.context, reinterpret_cast<uint32_t *>(&args));
    for (uint32_t i = 0; i < dfv_RowValuesSmall::kMaxColumns; ++i) val_visit_owner(*inline_args.ValuePtr(i), visitor);
    val_visit_owner(result, visitor);
    // The inline row is part of the frame: it moved with it.
    if (inlineRow) args = &inline_args;
}

namespace {

// Runs during program start-up, before main, so no explicit registration call is needed. The
// lambda captures nothing, which lets it serve as a plain function pointer.
__attribute__((constructor)) void register_frame_relocation() {
    heap_register_reloc_function(HEAP_TAG_CALL_FRAME, [](void *piece, const HeapWordVisitor &visitor) {
        static_cast<dfm_CallFrame *>(piece)->RelocateValues(visitor);
    });
}

}  // namespace
