// The built-in call frame: all a built-in's callback sees of a call - its
// arguments as SQL values, the result domain, the result (preset NULL of that
// domain) and the evaluation context of the call in progress. One frame per
// call site: the code generator makes one for every call node it compiles
// (its pointer rides in the code, operand type 12), build-time evaluation and
// user function calls make their own.
//
// Result reuse: a frame remembers whether any argument changed since the
// last call (args_changed), so a deterministic call (reusable) whose
// arguments repeat answers its previous result (result_valid) without
// running the callback. A frame that is not reusable, a changed argument, a
// call after an error and every call not preceded by a fresh BeginArgs run
// the callback again: a stale result is never handed back.
//
// Result cache: the frame of a cacheable call whose node asks for the
// expression cache (user functions and subqueries, while the server's
// switch allows it) and that has an argument not constant during the
// iteration keeps a cache of the results for argument values seen before
// (engine/build's expression cache, in the node's heap); a call answers
// from it only for identical argument values, and Clear empties it.
//
// Arguments: up to four in the inline row, more in a heap row allocated for
// the owner. Argument and result values hold references to their strings and
// buffers until replaced or released.
//
// Failures: a frame whose callback was never bound raises 106700; the
// argument and conversion services raise 59, 632 and 633 with the values as
// text cut to 40 bytes (the type text to 32) and leave the result NULL (or
// the zero value of the result domain when a conversion error is raised).
#pragma once

#include <stdint.h>

#include "engine/build/dfe_expr_cache.h"
#include "engine/expr/dfe_domain.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

class a_string;
class dfe_Base;
struct a_option_snapshot;

// The evaluation context of one call (built on the caller's stack).
struct dfm_CallContext {
    const void *allocator;  // heap anchor of result strings and buffers
    const a_option_snapshot *options;
    void *connection;
    uint32_t conversion_failed;  // set by the conversion-failure services
    a_value scratch;             // an aggregate call's running state
};

// A frame's result cache and the view of the call it is given.
struct dfm_ResultCache {
    a_dfe_expr_cache cache;
    a_dfe_cache_call call;
};

class dfm_CallFrame {
public:
    typedef int (*Callback)(dfm_CallFrame *frame);
    enum : uint8_t {
        FF_LOADING = 0x01,
        FF_ARGS_CHANGED = 0x02,
        FF_RESULT_VALID = 0x04,
        FF_NULL_IN_NULL_OUT = 0x08,
        FF_REUSABLE = 0x10,
        FF_RESET_MASK = 0x1F,
    };

    dfm_CallFrame();
    // The result domain, and the defined values of args (may be none).
    dfm_CallFrame(const a_dfe_domain &resultDomain, const dfv_Row *args);
    dfm_CallFrame(void *machineContext, const dfv_Row *args);
    // The frame of a built-in call node: its callback, its result domain,
    // one NULL argument per child typed as the child; reusable when the node
    // is cacheable.
    explicit dfm_CallFrame(dfe_Base *node);
    ~dfm_CallFrame() { Release(); }
    dfm_CallFrame(const dfm_CallFrame &) = delete;
    dfm_CallFrame &operator=(const dfm_CallFrame &) = delete;

    // In the heap of anchor (the code's), freed with Destroy.
    static dfm_CallFrame *Create(const void *anchor, dfe_Base *node);
    static void Destroy(dfm_CallFrame *frame);

    void Bind(const a_dfe_domain &resultDomain, void *machineContext, const dfv_Row *args);
    void Reset();
    void SetArgCount(uint32_t n);
    uint32_t ArgCount() const { return args->ColumnCount(); }
    a_value *GetArg(uint32_t i) const { return args->ValuePtr(i); }

    void BeginArgs();
    void EndArgs() { frame_flags &= uint8_t(~FF_LOADING); }
    // Each marks args_changed when the argument's value changes.
    uint8_t SetArgNull(uint32_t i);
    void SetArgPointer(uint32_t i, uint32_t w0);
    void SetArgWords(uint32_t i, uint32_t w0, uint32_t w1);
    // Take over the caller's reference.
    void SetArgString(uint32_t i, a_string *s);
    void SetArgNumeric(uint32_t i, a_numeric_buffer *b);
    // Shares the value's owner.
    void SetArgValue(uint32_t i, const a_value &v);
    void LoadArgs(const dfv_Row *row);

    void Call(dfm_CallContext *context);
    // Every argument and the result NULL, no valid result.
    void Clear();
    // Gives back the heap argument row, the arguments and the result.
    void Release();
    static int NoEval(dfm_CallFrame *frame);

    // The error services of callbacks.
    void RaiseBadArgument(const char *functionName, uint32_t i);
    void RaiseBadArguments(const char *functionName, const char *text);
    bool ReportConversionErrors() const;
    void ConversionFailed();
    void ConversionFailedTyped();

    // After the heap holding the frame moved: its own pointers and the
    // owners of its inline arguments and result.
    void RelocateValues(const struct HeapWordVisitor &visitor);

    bool ArgsChanged() const { return (frame_flags & FF_ARGS_CHANGED) != 0; }
    bool ResultValid() const { return (frame_flags & FF_RESULT_VALID) != 0; }
    void SetResultNull();

    dfe_Base *owner = nullptr;
    a_dfe_domain result_domain;
    Callback callback = NoEval;
    void *next = nullptr;
    void *machine_context = nullptr;
    a_value result;
    dfv_Row *args = nullptr;
    dfv_RowValuesSmall inline_args;
    dfm_CallContext *eval_context = nullptr;
    dfm_ResultCache *result_cache = nullptr;
    // The called procedure's handle for a user-defined function's call.
    uint32_t procedure = 0;
    uint8_t frame_flags = 0;

private:
    void Construct();
    void ReleaseResultCache();
    void CopyDefined(const dfv_Row *row);
    void Changed() { frame_flags |= FF_ARGS_CHANGED; }
};

enum : uint16_t { HEAP_TAG_CALL_FRAME = 464 };

// The conversion a compiled cast runs when it names no routine of its own
// (a cast the builder added to bring an argument to a domain, or a CAST row
// whose routine is not a callback): the built-ins install the value
// conversion the builder folds constants with, so a cast run gives what the
// same cast folded gives. Without one such a cast raises 106700.
void dfm_set_cast_conversion(dfm_CallFrame::Callback callback);

// The hook Rebind calls for every call site (dfm_machineHooks.clearCallFrame).
void dfm_clearCallFrame(void *frame);
