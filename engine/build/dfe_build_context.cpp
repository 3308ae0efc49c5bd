// The build context (see dfe_build_context.h).
#include "engine/build/dfe_build_context.h"

#include <initializer_list>
#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_scope.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_row.h"
#include "engine/store/heap.h"
#include "engine/values/row.h"
#include "engine/values/row_buffer.h"
#include "engine/values/row_view.h"
#include "engine/values/value.h"
#include "utils/messages/err_assertion.h"

// Prepares an operator's expressions for evaluation by tracking, per scope, which are already
// bound to a row column and which still have to be computed. A typical path collects the unbound
// expressions into a vector, makes a row typed from them, binds each to its column and passes a
// job to the installed compile hook. The build heap reached through the manager supplies the
// scopes and owns the rows and shapes made here, so Init must run before nearly everything else.
// Scopes are the shared state: a binding made by one call decides what later calls on that scope
// still find to compute.
dfe_CompileHooks dfe_compileHooks = {nullptr};

namespace {

// Follows a single replacement step. A node flagged as replaced but without a replacement stands
// for itself, and null passes through.
dfe_Base *resolve(dfe_Base *node) {
    if (node != nullptr && (node->stateFlags & DFE_STATE_REPLACED) != 0) {
        if (dfe_Base *r = node->Replacement()) return r;
    }
    return node;
}

dfe_Base *entry(const a_ptr_vector *v, uint32_t i) { return static_cast<dfe_Base *>(v->get(i)); }

// Clamps a requested count to the vector: with three entries, -1 and 5 both give 3, and 2 gives 2.
// A null vector gives 0, so callers can loop without a test of their own.
uint32_t count_of(const a_ptr_vector *v, int32_t count) {
    const uint32_t n = v != nullptr ? v->get_count() : 0;
    return count < 0 || uint32_t(count) > n ? n : uint32_t(count);
}

dfe_ExprBuilder *new_builder(dfe_BuildManager *manager) { return dfe_Builder::Create(manager->GetHeap(), manager); }

// The destructor is called by hand because the memory goes back through heap_free, not delete.
// Null is accepted, which lets Init and the holders call this before any builder exists.
void destroy_builder(dfe_ExprBuilder *b) {
    if (b == nullptr) return;
    b->~dfe_ExprBuilder();
    heap_free(b);
}

// A row of values, one column per expression typed by it, reset.
dfv_Row *typed_row(const void *owner, const a_ptr_vector *expressions) {
    // A null entry still takes up a column, left untyped, so column i always belongs to expression
    // i.
    const unsigned n = expressions != nullptr ? expressions->get_count() : 0;
    dfv_RowValues *row = dfv_RowValues::New(owner, n);
    for (unsigned i = 0; i < n; i++)
        if (dfe_Base *e = entry(expressions, i)) row->SetNullTyped(i, e->domain.domain());
    row->Reset();
    return row;
}

// A row buffer shapes its ring rows through the row views' expression
// interface, which expression nodes do not offer: one of these stands for
// each node, in the build heap (so it outlives any buffer made there).
class NodeShape final : public dfv_ViewExpr {
public:
    explicit NodeShape(dfe_Base *n) : node(n) {}
    int ExprDomain() const override { return node->domain.domain(); }
    int ExprStorageClass() const override { return val_class_of_domain(node->domain.domain()); }
    void YieldValue(a_value &target) const override {
        // The target is initialised first so that a node without a current value still leaves a
        // well-formed value behind.
        val_init(target);
        if (node->HasCurrentValue()) node->GetCurrentValue(target);
    }
    bool YieldsNull() const override {
        a_value v;
        YieldValue(v);
        // The flag is copied out before the release, since the value must not be read afterwards.
        const bool null = v.null;
        val_release(v);
        return null;
    }
    a_value *KeptValue() const override { return nullptr; }

private:
    dfe_Base *node;
};

// The shapes of the expressions, position by position (none for none).
a_ptr_vector *shapes_of(dfe_BuildHeap *heap, const a_ptr_vector *expressions) {
    const uint32_t n = expressions != nullptr ? expressions->get_count() : 0;
    auto *shapes = ::new (heap_new(heap, HEAP_TAG_MISC, sizeof(a_ptr_vector))) a_ptr_vector(n);
    for (uint32_t i = 0; i < n; i++) {
        dfe_Base *e = entry(expressions, i);
        // Null entries keep their slot, so shape positions match the expression positions that the
        // binding uses.
        shapes->vec_set_at(i, e != nullptr ? ::new (heap_new(heap, HEAP_TAG_MISC, sizeof(NodeShape))) NodeShape(e)
                                           : nullptr);
    }
    return shapes;
}

// Recurses into the children from last to second and loops on the first, so a long chain of first
// children uses no extra stack. With three children it recurses into 2, then 1, and continues with
// 0.
void unbind_tree(dfe_LocationScope *scope, dfe_Base *node) {
    while (node != nullptr) {
        if ((node->stateFlags & DFE_STATE_SHARED) != 0 || dfe_constant_in_iteration(node)) return;
        scope->Unbind(node);
        const uint32_t n = node->ChildCount();
        // Leaves must return here: n is unsigned, so n - 1 would wrap to a huge index in the loop
        // below.
        if (n == 0) return;
        for (uint32_t i = n - 1; i >= 1; i--) {
            if (!dfe_stack_ok()) return;
            unbind_tree(scope, node->Child(i));
        }
        node = node->Child(0);
    }
}

}  // namespace

dfe_BuildContext::~dfe_BuildContext() { destroy_builder(builder); }

// May be called again: the earlier builder is destroyed before the new one is made.
void dfe_BuildContext::Init(dfe_BuildManager *m) {
    destroy_builder(builder);
    builder = new_builder(m);
    manager = m;
    codeFlag = 1;
}

dfe_BuildHeap *dfe_BuildContext::Heap() const { return manager->GetHeap(); }

dfe_LocationScope *dfe_BuildContext::CurrentScope() const { return dfe_heap_current_scope(Heap()); }

// With a null parent the scope starts without inherited bindings.
dfe_LocationScope *dfe_BuildContext::NewScope(dfe_LocationScope *parent) {
    dfe_LocationScope *scope = dfe_heap_new_scope(Heap());
    if (parent != nullptr) scope->InheritFrom(parent);
    return scope;
}

// The current scope is read before the new one is made, so the parent is the scope current at the
// time of the call.
dfe_LocationScope *dfe_BuildContext::NewChildScope() { return NewScope(CurrentScope()); }

dfe_LocationScope *dfe_BuildContext::NewScopeWithBindings(const a_ptr_vector *targets, const a_ptr_vector *sources) {
    dfe_LocationScope *scope = NewChildScope();
    scope->CopyBindings(targets, sources);
    return scope;
}

void dfe_BuildContext::MergeScopes(dfe_LocationScope *target, dfe_LocationScope *a, dfe_LocationScope *b) {
    target->Merge(a, b);
}

// Tests the replacement when a node has one. A predicate counts as needing computation even when
// it is bound, and null never does.
bool dfe_BuildContext::NeedsCompute(dfe_LocationScope *scope, dfe_Base *node) {
    if (node == nullptr) return false;
    node = resolve(node);
    return !scope->IsBound(node) || node->IsPredicate();
}

bool dfe_BuildContext::IsBoundCurrent(dfe_Base *node) { return CurrentScope()->IsBound(node); }

void dfe_BuildContext::bind_to_row(dfe_LocationScope *scope, const a_ptr_vector *expressions, dfv_Row *row,
                                   bool skipConstant, bool markUsed) {
    scope->BindToRow(row, expressions, skipConstant);
    if (markUsed) scope->MarkAllUsed(expressions);
}

void dfe_BuildContext::BindExprsToRow(dfe_LocationScope *scope, const a_ptr_vector *expressions, dfv_Row *row,
                                      bool markUsed) {
    bind_to_row(scope, expressions, row, false, markUsed);
}

void dfe_BuildContext::BindNonConstantToRow(dfe_LocationScope *scope, const a_ptr_vector *expressions,
                                            dfv_Row *row, bool markUsed) {
    bind_to_row(scope, expressions, row, true, markUsed);
}

void dfe_BuildContext::BindRowViewColumns(dfe_LocationScope *scope, const a_ptr_vector *expressions,
                                          dfv_Row *rowView) {
    scope->BindToRow(rowView, expressions, false);
}

void dfe_BuildContext::CopyBindings(dfe_LocationScope *scope, const a_ptr_vector *targets,
                                    const a_ptr_vector *sources) {
    scope->CopyBindings(targets, sources);
}

void dfe_BuildContext::Unbind(dfe_LocationScope *scope, dfe_Base *node) { scope->Unbind(node); }

void dfe_BuildContext::UnbindTree(dfe_LocationScope *scope, dfe_Base *node) { unbind_tree(scope, node); }

void dfe_BuildContext::UnbindRow(dfe_LocationScope *scope, const a_ptr_vector *expressions) {
    if (expressions == nullptr) return;
    for (uint32_t i = 0; i < expressions->get_count(); i++)
        if (dfe_Base *e = entry(expressions, i)) scope->Unbind(e);
}

void dfe_BuildContext::UnbindBefore(dfe_LocationScope *scope, uint32_t position) {
    dfe_BuildHeap *heap = Heap();
    for (a_dfe *list : {heap->nodes, heap->constants, heap->hostVariables})
        for (a_dfe *n = list; n != nullptr; n = n->nextInHeap) {
            auto *node = static_cast<dfe_Base *>(n);
            // The upper half of the pair is the last position. A pair of 0x00050002 ends at 5, so
            // the node is unbound for position 6 but kept for position 5.
            if (uint16_t(node->GetRange() >> 16) < uint16_t(position)) scope->Unbind(node);
        }
}

dfv_Row *dfe_BuildContext::MakeValueRow(dfe_LocationScope *scope, const a_ptr_vector *expressions) {
    dfe_BuildHeap *heap = Heap();
    const uint32_t n = expressions != nullptr ? expressions->get_count() : 0;
    for (uint32_t i = 0; i < n; i++) {
        const dfe_Base *e = entry(expressions, i);
        // Lifts the heap's counter above the node numbers already in use here: with the counter at
        // 10, a node numbered 12 moves it to 13. Nodes without a number are skipped, as their
        // marker is not a real number.
        if (e != nullptr && e->nodeNumber != DFE_NO_NODE_NUMBER && e->nodeNumber >= heap->nodeCounter)
            heap->nodeCounter = e->nodeNumber + 1;
    }
    dfv_Row *row = typed_row(heap, expressions);
    scope->BindToRow(row, expressions, false);
    return row;
}

dfv_RowBuffer *dfe_BuildContext::MakeBufferRow(dfe_LocationScope *scope, const a_ptr_vector *expressions,
                                               uint32_t capacity) {
    dfe_BuildHeap *heap = Heap();
    dfv_RowBuffer *buffer = dfv_RowBuffer::New(heap, capacity, shapes_of(heap, expressions));
    // The expressions are bound to the buffer itself, which serves as the row, so the bindings do
    // not name one particular ring row.
    scope->BindToRow(buffer, expressions, false);
    return buffer;
}

dfv_Row *dfe_BuildContext::MakeResultRow(dfe_LocationScope *scope, const a_ptr_vector *expressions, bool markUsed) {
    dfv_Row *row = typed_row(Heap(), expressions);
    BindExprsToRow(scope, expressions, row, markUsed);
    return row;
}

// Constants still get a typed column, which keeps positions aligned with the vector, but they are
// not bound to it.
dfv_Row *dfe_BuildContext::MakeNonConstantRow(dfe_LocationScope *scope, const a_ptr_vector *expressions,
                                              bool markUsed) {
    dfv_Row *row = typed_row(Heap(), expressions);
    BindNonConstantToRow(scope, expressions, row, markUsed);
    return row;
}

// Creates the vector only when the first node needs it, so a null vector afterwards means nothing
// was needed. The node is appended as passed, not its replacement, and without a search for
// duplicates.
void dfe_BuildContext::AppendIfNeeded(a_dfe_row **vector, dfe_Base *node) {
    if (!NeedsComputeCurrent(node)) return;
    if (*vector == nullptr) {
        *vector = a_dfe_row::create(Heap(), 0);
        (*vector)->set_capacity(8);
    }
    (*vector)->append_ptr(node);
}

// Walks children before their parent, so the vector lists an inner result ahead of the expression
// that uses it. A bound node that is not a predicate ends the descent, because its value can be
// read from its column. For a top f over g over a bound x, with g a common subexpression
// candidate, the vector receives g and then f.
void dfe_BuildContext::CollectExprsToCompute(dfe_LocationScope *scope, a_dfe_row *vector, dfe_Base *node, bool top) {
    if (node == nullptr || !NeedsCompute(scope, node)) return;
    // NeedsCompute resolved only its own copy of the pointer. Resolving again makes the duplicate
    // test, the walk and the append all use the replacement.
    node = resolve(node);
    if (vector->contains_ptr(node)) return;
    const uint32_t n = node->ChildCount();
    for (uint32_t i = 0; i < n; i++) {
        if (!dfe_stack_ok()) return;
        CollectExprsToCompute(scope, vector, node->Child(i), false);
    }
    // Inner nodes get an entry of their own only as common subexpression candidates or root
    // expressions, and never as predicates. Others are left to be computed as part of their
    // parent, though their children have already been collected.
    if (!top && (node->IsPredicate() || !(node->IsCseCandidate() || node->IsRootExpression()))) return;
    vector->append_ptr(node);
}

bool dfe_BuildContext::AnyNeedsCompute(dfe_LocationScope *scope, const a_ptr_vector *expressions) {
    if (expressions == nullptr) return false;
    for (uint32_t i = 0; i < expressions->get_count(); i++)
        if (NeedsCompute(scope, entry(expressions, i))) return true;
    return false;
}

void dfe_BuildContext::AppendExprsToCompute(dfe_LocationScope *scope, a_dfe_row *vector,
                                            const a_ptr_vector *expressions, int32_t count) {
    const uint32_t n = count_of(expressions, count);
    // Counts first so that the capacity is set once: two entries present and three needed give 5.
    // The count covers only the listed expressions, while inner nodes collected below them come on
    // top.
    uint32_t needed = 0;
    for (uint32_t i = 0; i < n; i++)
        if (NeedsCompute(scope, entry(expressions, i))) needed++;
    if (needed == 0) return;
    vector->set_capacity(vector->get_count() + needed);
    for (uint32_t i = 0; i < n; i++) CollectExprsToCompute(scope, vector, entry(expressions, i), true);
}

// When nothing needs computing the answer is an empty vector, not null.
a_dfe_row *dfe_BuildContext::ExprsToCompute(dfe_LocationScope *scope, const a_dfe_row *expressions, int32_t count) {
    if (expressions == nullptr) return nullptr;
    a_dfe_row *out = a_dfe_row::create(expressions, 0);
    AppendExprsToCompute(scope, out, expressions, count);
    return out;
}

a_dfe_row *dfe_BuildContext::ExprsToComputeConsuming(dfe_LocationScope *scope, a_dfe_row *expressions,
                                                     int32_t count) {
    // The input is destroyed only after the collection, which reads its entries. The nodes
    // themselves are not destroyed here.
    a_dfe_row *out = ExprsToCompute(scope, expressions, count);
    if (expressions != nullptr) a_dfe_row::destroy(expressions);
    return out;
}

void dfe_BuildContext::AddExprsToCompute(a_dfe_row **vector, const a_dfe_row *expressions, int32_t count) {
    dfe_LocationScope *scope = CurrentScope();
    const uint32_t n = count_of(expressions, count);
    bool any = false;
    // Stops at the first hit. Without this test a null *vector would be replaced by an empty one
    // when there is nothing to compute.
    for (uint32_t i = 0; i < n && !any; i++) any = NeedsCompute(scope, entry(expressions, i));
    if (!any) return;
    if (*vector != nullptr)
        AppendExprsToCompute(scope, *vector, expressions, count);
    else
        *vector = ExprsToCompute(scope, expressions, count);
}

void dfe_BuildContext::WidenSingleRanges(const a_ptr_vector *expressions) {
    if (expressions == nullptr) return;
    for (uint32_t i = 0; i < expressions->get_count(); i++) {
        dfe_Base *e = entry(expressions, i);
        if (e == nullptr) continue;
        const uint32_t pair = e->GetRange();
        const uint16_t first = uint16_t(pair), last = uint16_t(pair >> 16);
        // The low half is the first position and the high half the last, so 0x00050005 becomes
        // 0x00060005. Pairs whose halves differ are left alone.
        if (first == last) e->SetRange(uint32_t(first) | uint32_t(uint16_t(first + 1)) << 16);
    }
}

// All compile operations end here, and callers must expect null. Without a hook the error names
// the class of the first expression, or "program" for jobs that carry none.
dfm_ByteMachine *dfe_BuildContext::run(const dfe_CompileJob &job) {
    if (dfe_compileHooks.compile == nullptr) {
        const dfe_Base *first = job.expressions != nullptr && job.expressions->get_count() > 0
                                    ? job.expressions->node(0)
                                    : nullptr;
        err_assertion_request(106105, "Unexpected expression type %s while compiling",
                              first != nullptr ? first->ClassName() : "program");
        return nullptr;
    }
    return dfe_compileHooks.compile(job);
}

dfm_ByteMachine *dfe_BuildContext::CompileExprs(dfe_LocationScope *scope, a_dfe_row *expressions) {
    dfe_CompileJob job;
    job.context = this;
    job.scope = scope;
    job.expressions = expressions;
    // The outputs are bound to their result columns before the job runs, without being marked as
    // used.
    job.resultRow = MakeResultRow(scope, expressions, false);
    return run(job);
}

// Writes into a row the caller supplies and binds nothing itself, so any binding of the
// expressions to that row is up to the caller.
dfm_ByteMachine *dfe_BuildContext::CompileExprsInto(a_dfe_row *expressions, dfv_Row *row) {
    dfe_CompileJob job;
    job.context = this;
    job.scope = CurrentScope();
    job.expressions = expressions;
    job.resultRow = row;
    return run(job);
}

dfm_ByteMachine *dfe_BuildContext::CompileWithLazyOutputs(dfe_LocationScope *scope, a_dfe_row *expressions,
                                                          a_dfe_row *extra) {
    // Taken before the append, so it is the index of the first extra output: three expressions and
    // two extras give 3, making outputs 3 and 4 the lazy ones. With no extras it equals the count
    // and no output is lazy.
    const uint32_t first = expressions->get_count();
    if (extra != nullptr) {
        // The caller's vector grows in place and keeps the extras, whose own vector is then gone.
        expressions->append_all(*extra);
        a_dfe_row::destroy(extra);
    }
    dfe_CompileJob job;
    job.context = this;
    job.scope = scope;
    job.expressions = expressions;
    job.resultRow = MakeResultRow(scope, expressions, false);
    job.lazyStart = int32_t(first);
    dfm_ByteMachine *machine = run(job);
    // Lazy bindings refer to the machine, so they are made only once one exists.
    if (machine != nullptr) scope->BindLazy(expressions, machine, first);
    return machine;
}

// No expressions or result row are set, since the work is described by the descriptor alone.
dfm_ByteMachine *dfe_BuildContext::CompileOutputProgram(dfe_LocationScope *scope, const void *outputDescriptor) {
    dfe_CompileJob job;
    job.kind = dfe_CompileJob::OUTPUT_PROGRAM;
    job.context = this;
    job.scope = scope;
    job.descriptor = outputDescriptor;
    return run(job);
}

dfm_ByteMachine *dfe_BuildContext::CompileRowProgram(dfe_LocationScope *scope, const void *rowDescription,
                                                     dfv_Row *rowView) {
    dfe_CompileJob job;
    job.kind = dfe_CompileJob::ROW_PROGRAM;
    job.context = this;
    job.scope = scope;
    job.descriptor = rowDescription;
    // Passed on as given; the row view's columns are not bound here.
    job.rowView = rowView;
    return run(job);
}

void dfe_holder_create_builder(dfe_ExprBuilder **holder, dfe_BuildManager *manager) {
    // The old content is released first, so *holder must be null or own a builder on entry, never
    // be uninitialised.
    dfe_holder_release(holder);
    *holder = new_builder(manager);
}

// Takes over only the manager; the result is a fresh builder. The source must not be the one in
// the holder, because that one is released before its manager is read.
void dfe_holder_clone_builder(dfe_ExprBuilder **holder, const dfe_ExprBuilder *builder) {
    dfe_holder_release(holder);
    *holder = new_builder(builder->manager);
}

// The context must have been initialised, as its heap is reached through the manager. Its own
// builder is not shared with the holder.
void dfe_holder_create_builder(dfe_ExprBuilder **holder, const dfe_BuildContext &context) {
    dfe_holder_release(holder);
    *holder = dfe_Builder::Create(context.Heap(), context.manager);
}

// The holder is null afterwards, so a second release does nothing.
void dfe_holder_release(dfe_ExprBuilder **holder) {
    destroy_builder(*holder);
    *holder = nullptr;
}
