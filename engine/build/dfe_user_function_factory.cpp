// The factory of user-defined function calls (see dfe_user_functions.h).
#include <new>
#include <string>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/dfe_user_functions.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dfe_user_function.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/txn/worker_context.h"
#include "engine/values/value.h"

namespace {

// Builds and runs calls of user-defined functions through one installed services object. Building
// a call checks permission, gathers and binds the arguments, and makes a node; evaluating it at
// build time makes the same check, then prepares a frame and runs it on the spot. That path and
// the node's call routine both go through dfe_run_user_function, which lends the frame an
// evaluation context and runs it under the current worker if there is one. The services pointer is
// shared by all of this and is not owned here.
dfe_UserFunctionServices *g_services = nullptr;

enum : uint32_t { kPermissionMessage = 2066 };

// The called name as written (owner.name), for the permission message.
std::string call_name(const pa_Call *call) {
    const pa_Node *n = call != nullptr ? call->name : nullptr;
    if (n != nullptr && n->type == E_COLUMN) {
        const auto *c = static_cast<const pa_ColumnRef *>(n);
        return c->name != nullptr ? c->name : "";
    }
    return "";
}

// The EXECUTE check every path takes first; raises and answers false when
// refused, or when no procedure layer is there.
bool may_call(dfe_ExprBuilder *builder, const pa_Call *call) {
    if (g_services == nullptr) {
        err_raise(DFE_ERR_PROCEDURES_UNAVAILABLE);
        return false;
    }
    if (!g_services->MayExecute(builder, call)) {
        err_raise_permission(kPermissionMessage, ("EXECUTE " + call_name(call)).c_str());
        return false;
    }
    // A true answer also means g_services is set, which the callers rely on when they use it
    // without testing again.
    return true;
}

class dfe_FactoryUserFunction final : public dfe_Factory {
public:
    dfe_FactoryUserFunction() : dfe_Factory(E_USER_FUNC) {}

    dfe_Base *BuildNode(dfe_ExprBuilder *builder, const pa_Node *parse, dfe_Base *const *args) override {
        const auto *call = static_cast<const pa_Call *>(parse);
        if (!may_call(builder, call)) return builder->BuildNull();
        // Counts the leading non-null entries, four at most: {a, b, null} gives 2, and a null
        // array gives 0.
        uint32_t n = 0;
        while (n < 4 && args != nullptr && args[n] != nullptr) n++;
        a_dfe_row *row = dfe_build_arg_row(builder, parse, n, args);
        if (row == nullptr) return nullptr;
        dfe_UserFunctionBinding binding;
        if (!g_services->Bind(builder, call, row, &binding)) {
            // The row has not yet been handed to a node, so a failed bind has to destroy it here.
            a_dfe_row::destroy(row);
            return builder->BuildNull();
        }
        dfe_UserFunction *node = dfe_UserFunction::Create(builder->Heap(), row, binding.handle);
        dfe_BuildArgs b{};
        // Taken from the bound row rather than from n, which stops at four.
        b.count = row->get_count();
        b.domain = binding.result.domain();
        b.char_length = binding.result.char_length;
        b.opcode = DFE_OP_CALL_VARARGS;
        b.meta = dfe_UserFunction::Meta();
        b.parse_node = parse;
        node->Init(builder, b);
        node->nonDeterministic = binding.nonDeterministic ? 1 : 0;
        // Init receives only the domain code and character length, so the complete bound domain is
        // assigned after it.
        node->domain = binding.result;
        return node;
    }

    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        const auto *call = static_cast<const pa_Call *>(parse);
        if (!may_call(builder, call)) return false;
        const void *owner = builder->Heap()->allocationOwner;
        // Constructed in place on heap memory, so it must end through Destroy and not delete.
        // Every path below reaches that call.
        dfm_CallFrame *frame = ::new (heap_alloc(owner, HEAP_TAG_CALL_FRAME, sizeof(dfm_CallFrame))) dfm_CallFrame();
        // A pending error counts as failure even when the services answer true.
        bool ran = g_services->PrepareCall(builder, call, frame) && !err_pending();
        if (ran) {
            dfm_CallContext context{owner, builder->Options(), conn_current(), 0, {}};
            val_init(context.scratch);
            ran = dfe_run_user_function(frame, &context) && !err_pending();
            val_release(context.scratch);
        }
        if (ran) {
            // The copy goes to the build heap before the frame that holds the result is destroyed.
            // When the call fails, value keeps what it had.
            val_release(value);
            val_init(value);
            val_copy_to_heap(value, frame->result, owner, true);
        }
        dfm_CallFrame::Destroy(frame);
        return ran;
    }

    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        return g_services != nullptr &&
               g_services->ResultDomain(builder, static_cast<const pa_Call *>(parse), domain);
    }
};

struct RunCall {
    dfm_CallFrame *frame;
};
void run_function(void *arg) { g_services->RunFunction(static_cast<RunCall *>(arg)->frame); }

}  // namespace

bool dfe_run_user_function(dfm_CallFrame *frame, dfm_CallContext *context) {
    if (g_services == nullptr) {
        err_raise(DFE_ERR_PROCEDURES_UNAVAILABLE);
        return false;
    }
    // Saved so that a frame which already had a context gets it back after the run.
    dfm_CallContext *outer = frame->eval_context;
    frame->eval_context = context;
    RunCall run{frame};
    if (WorkerContext *w = wrk_current()) {
        w->procedure.Set(run_function, &run);
        wrk_call_procedure(w, &w->procedure);
        // run lives on this stack frame, so the worker's procedure must not keep pointing at it
        // after the return.
        w->procedure.Set(nullptr, nullptr);
    } else {
        run_function(&run);
    }
    frame->eval_context = outer;
    // True means the function was run, not that it succeeded; callers also test err_pending.
    return true;
}

int dfe_user_function_call(dfm_CallFrame *frame) {
    if (!dfe_run_user_function(frame, frame->eval_context) || err_pending()) return 0;
    // The result moves out, and comes back as a copy whose string or buffer
    // lives in the heap the caller named.
    a_value moved = frame->result;
    // Resetting the result keeps it from sharing storage with moved, which is released below once
    // the copy exists.
    val_init(frame->result);
    const void *heap = frame->eval_context != nullptr ? frame->eval_context->allocator : nullptr;
    if (heap != nullptr)
        val_copy_to_heap(frame->result, moved, heap, true);
    else
        val_copy(frame->result, moved);
    val_release(moved);
    return 1;
}

void dfe_set_user_function_services(dfe_UserFunctionServices *services) { g_services = services; }
dfe_UserFunctionServices *dfe_user_function_services() { return g_services; }

void dfe_user_function_factory_register() { static dfe_FactoryUserFunction factory; }
