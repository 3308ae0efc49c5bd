// The compile driver (see dfm_compile.h).
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_row_programs.h"

#include <new>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_compile_set.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_scope.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/machine/dfm_pred_policy.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "utils/messages/err_assertion.h"

// The region a region walker asks about: the nodes the machine computes.
struct dfm_MachineRegion final : dfm_Region {
    explicit dfm_MachineRegion(dfm_ByteMachine *m) : machine(m) {}
    bool InRegion(dfe_Base *node) const override { return dfm_isCompiledHere(node, machine); }
    dfm_ByteMachine *machine;
};

// The finish walk's region: the nodes the prepare walk gave a compile
// extra. The machine's own region no longer serves here: an output stored
// during the compile is marked computed, so it would look like a leaf and
// the extras below it would outlive the compile (and steer the next one).
// Prepare descends only through nodes it gives an extra, so every prepared
// node is reached this way.
struct dfm_PreparedRegion final : dfm_Region {
    bool InRegion(dfe_Base *node) const override { return dfe_comp_extra(node) != nullptr; }
};

struct dfm_CompileSet {
    dfm_CompileSet(dfe_BuildContext *c, dfm_ByteMachine *m, dfm_Emitter *e)
        : context(c),
          machine(m),
          emitter(e),
          region(m),
          pred(e),
          stack(m),
          generate(e, m, c != nullptr ? c->Heap() : static_cast<dfe_BuildHeap *>(m->buildHeap)) {
        dfe_compile_visitors_init(&visitors, c, m, &region, nullptr, dfe_CodeGenPolicies{&pred, &stack, &generate});
        finishWalker.policy = &visitors.complete;
        generate.walker = &visitors.generateWalker;
    }
    ~dfm_CompileSet() { dfe_compile_visitors_fini(&visitors); }
    dfm_CompileSet(const dfm_CompileSet &) = delete;
    dfm_CompileSet &operator=(const dfm_CompileSet &) = delete;

    // An error on the request: raised by this compile, or pending before it
    // (a refused prepare walk then raises nothing new, and the request has
    // failed anyway).
    bool Raised() const { return err_pending(); }

    dfe_BuildContext *context;
    dfm_ByteMachine *machine;
    dfm_Emitter *emitter;
    dfm_MachineRegion region;
    dfe_PredPolicy pred;
    dfe_StackPolicy stack;
    dfe_GeneratePolicy generate;
    dfe_CompileVisitorSet visitors;
    dfm_PreparedRegion prepared;
    dfe_RegionVisitor finishWalker{nullptr, &prepared};
};

namespace {

dfe_Base *entry(const a_ptr_vector *v, uint32_t i) { return static_cast<dfe_Base *>(v->get(i)); }

void prepare(dfm_CompileSet &set, const a_ptr_vector *exprs, uint32_t from) {
    for (uint32_t i = from; i < exprs->get_count(); ++i) {
        dfe_compile_walk(&set.visitors.prepareWalker, entry(exprs, i));
        // A refused prepare (too many nodes, the stack guard) leaves trees
        // half numbered: nothing is generated from them.
        if (set.Raised()) {
            set.emitter->failed = 1;
            return;
        }
    }
}

// A root whose value already lives elsewhere (the same output twice, or one
// a scope marks computed) has nothing to compute; a predicate always does.
// A value root must be stored at its location: one that has none would be
// left on the value stack by every run, so it fails the compile. A result
// output consumes its value (it goes to the client) and a field write its
// child's (it goes to the stored row), so they need none.
void generate(dfm_CompileSet &set, dfe_Base *expr) {
    if (expr == nullptr || set.emitter->failed) return;
    if (!dfm_isCompiledHere(expr, set.machine)) return;
    if (!expr->IsPredicate() && !dfm_isStoredResult(expr, set.machine) && expr->GetKind() != DFE_KIND_PresWrite &&
        expr->GetKind() != DFE_KIND_FieldWrite) {
        set.generate.visitor.Fail(106105, "Unexpected expression type %s while compiling", expr->ClassName());
        return;
    }
    dfe_compile_walk(&set.visitors.generateWalker, expr);
    if (set.Raised()) set.emitter->failed = 1;
}

void finish(dfm_CompileSet &set, const a_ptr_vector *exprs, uint32_t from) {
    for (uint32_t i = from; i < exprs->get_count(); ++i) dfe_compile_walk(&set.finishWalker, entry(exprs, i));
}

bool succeeded(const dfm_CompileSet &set) {
    return set.emitter->failed == 0 && !dfm_ByteMachine::StackTooDeep(set.machine, set.machine->stackDepth);
}

void emit_plain(dfm_CompileSet &set, uint16_t opcode) { set.generate.visitor.Emit1(opcode); }

}  // namespace

// --- the driver -------------------------------------------------------------

bool dfm_compileExpressions(dfe_BuildContext *context, dfm_ByteMachine *machine, dfm_Emitter *emitter,
                            const a_ptr_vector *exprs, int32_t memoFrom) {
    dfm_CompileSet set(context, machine, emitter);
    const uint32_t n = exprs != nullptr ? exprs->get_count() : 0;
    if (memoFrom >= 0) {
        if (machine->memoSlots != nullptr)
            a_dfe_lazy_vector::Destroy(static_cast<a_dfe_lazy_vector *>(machine->memoSlots));
        machine->memoSlots = a_dfe_lazy_vector::Create(machine, sizeof(dfm_MemoEntry), n);
    }
    if (exprs != nullptr) prepare(set, exprs, 0);
    emitter->Begin(-1);
    for (uint32_t i = 0; i < n; ++i) {
        dfe_Base *e = entry(exprs, i);
        if (e == nullptr) continue;
        if (memoFrom < 0 || i < uint32_t(memoFrom))
            generate(set, e);
        else
            dfm_beginMemoExpr(&set, e, static_cast<dfm_MemoEntry *>(machine->memoSlots->at(i)));
    }
    dfm_completeCompile(&set);
    if (exprs != nullptr) finish(set, exprs, 0);
    return succeeded(set);
}

bool dfm_compileTail(dfe_BuildContext *context, dfm_ByteMachine *machine, dfm_Emitter *emitter,
                     const a_ptr_vector *exprs, uint32_t from) {
    dfm_CompileSet set(context, machine, emitter);
    if (exprs != nullptr && from < exprs->get_count()) {
        prepare(set, exprs, from);
        for (uint32_t i = from; i < exprs->get_count(); ++i) generate(set, entry(exprs, i));
        finish(set, exprs, from);
    }
    machine->stackDepth = set.stack.maxDepth;
    return succeeded(set);
}

bool dfm_compilePredicates(dfe_BuildContext *context, dfm_ByteMachine *machine, dfm_Emitter *emitter,
                           const a_ptr_vector *predicates, uint32_t from) {
    dfm_CompileSet set(context, machine, emitter);
    if (predicates != nullptr && from < predicates->get_count()) {
        prepare(set, predicates, from);
        for (uint32_t i = from; i < predicates->get_count(); ++i) {
            dfe_Base *p = entry(predicates, i);
            if (p == nullptr) continue;
            generate(set, p);
            emit_plain(set, DFM_OP_note_post_passed);
        }
        finish(set, predicates, from);
    }
    dfm_completeCompile(&set);
    return succeeded(set);
}

void dfm_completeCompile(dfm_CompileSet *set) {
    emit_plain(*set, DFM_OP_end);
    set->emitter->ReleaseTargets();
    set->machine->stackDepth = set->stack.maxDepth;
    set->machine->AfterCompile();
    if (set->emitter->pageNo == 0 && set->emitter->slotIndex == 0) set->machine->machineFlags |= MF_TRIVIAL;
}

void dfm_beginMemoExpr(dfm_CompileSet *set, dfe_Base *expr, dfm_MemoEntry *entry) {
    emit_plain(*set, DFM_OP_exit);
    set->emitter->memoMode = 1;
    entry->entry = set->emitter->NextPos();
    entry->cacheable = dfe_has_nondeterministic(expr) ? 0 : 1;
    generate(*set, expr);
}

// --- node questions ---------------------------------------------------------

dfe_ValueLocation dfm_valueLocation(dfm_ByteMachine *machine, dfe_Base *expr) {
    if (machine->scope == nullptr) return dfe_unbound_location();
    return static_cast<dfe_LocationScope *>(machine->scope)->Location(expr);
}

bool dfm_isCompiledHere(dfe_Base *expr, dfm_ByteMachine *machine) {
    if (expr->IsPredicate()) return true;
    if (machine->scope == nullptr) return true;
    return dfe_in_compile_region(static_cast<dfe_LocationScope *>(machine->scope), machine->targetExprs, expr);
}

bool dfm_isStoredResult(dfe_Base *expr, dfm_ByteMachine *machine) {
    return machine->HasLocation(expr) && machine->IsTargetExpr(expr);
}

bool dfm_isRefType(const dfe_Base *expr) { return expr->domain.representation() != DTYPE_INLINE; }

bool dfm_hasRefOperand(dfe_Base *expr) {
    if (dfm_isRefType(expr)) return true;
    for (uint32_t i = 0; i < expr->ChildCount(); ++i) {
        const dfe_Base *c = expr->Child(i);
        if (c != nullptr && dfm_isRefType(c)) return true;
    }
    return false;
}

bool dfm_mayBeNull(const dfe_Base *expr) { return expr != nullptr && (expr->IsNullable() || expr->IsNullValue()); }

// A NULL constant counts: it is not marked nullable, but its slot is zeros
// under the null indicator like any other NULL.
bool dfm_anyChildNullable(dfe_Base *expr) {
    for (uint32_t i = 0; i < expr->ChildCount(); ++i)
        if (dfm_mayBeNull(expr->Child(i))) return true;
    return false;
}

dfe_Base *dfm_child(dfe_Base *expr, uint32_t i) { return expr->Child(i); }

dfe_JumpLabels *dfm_predTargetsOf(const dfe_Base *expr) { return dfe_comp_extra(expr)->predTargets; }
uint16_t *dfm_stackSlotOf(const dfe_Base *expr) { return &dfe_comp_extra(expr)->stackSlot; }
uint32_t dfm_endLabelOf(const dfe_Base *expr) { return dfe_comp_extra(expr)->endLabel; }
uint32_t dfm_prepareSeqOf(const dfe_Base *expr) { return dfe_comp_extra(expr)->prepareSeq; }
uint32_t dfm_aggIndexOf(const dfe_Base *expr) { return dfe_comp_extra(expr)->aggIndex; }
bool dfm_argsToFrameOf(const dfe_Base *expr) { return (dfe_comp_extra(expr)->stackFlags & DFE_SF_ARGS_TO_FRAME) != 0; }
bool dfm_handlesNullOf(const dfe_Base *expr) { return (dfe_comp_extra(expr)->stackFlags & DFE_SF_HANDLES_NULL) != 0; }

bool dfm_ByteMachine::HasLocation(dfe_Base *expr) {
    return scope != nullptr && static_cast<dfe_LocationScope *>(scope)->Location(expr).Bound();
}

// --- machines for the build context -----------------------------------------

dfm_ByteMachine *dfm_createMachine(dfe_BuildContext *context, dfe_LocationScope *scope, a_ptr_vector *targets,
                                   dfv_Row *resultRow, dfm_Emitter **emitter) {
    dfe_BuildHeap *heap = context->Heap();
    const a_option_snapshot *options = dfe_heap_options(heap);
    const bool ansinull = options != nullptr && (optsnap_int_value(options, OPTSNAP_ANSINULL) & 1) != 0;
    dfm_ByteMachine *m = dfm_ByteMachine::Create(heap, ansinull);
    m->options = const_cast<a_option_snapshot *>(options);
    m->targetExprs = targets;
    m->scope = scope;
    if (resultRow != nullptr) {
        m->resultRow = resultRow;
        m->SetHeap(resultRow->heap_anchor);
    }
    *emitter = dfm_Emitter::Create(heap, m->code, uint32_t(context->codeFlag));
    return m;
}

void dfm_discardEmitter(dfm_Emitter *emitter) { dfm_Emitter::Destroy(emitter); }

namespace {

dfm_ByteMachine *compile_job(const dfe_CompileJob &job) {
    if (job.kind == dfe_CompileJob::ROW_PROGRAM && job.descriptor != nullptr && job.rowView != nullptr) {
        // The row write program of the row format (a table definition),
        // its values taken from the row view's columns.
        dfm_Emitter *emitter = nullptr;
        dfm_ByteMachine *m = dfm_createMachine(job.context, job.scope, nullptr, nullptr, &emitter);
        dfm_buildRowWriteProgram(job.context, static_cast<TableDef *>(const_cast<void *>(job.descriptor)), m, emitter,
                                 job.rowView);
        const bool ok = m->FinishCompile();
        dfm_discardEmitter(emitter);
        if (!ok) {
            delete m;
            return nullptr;
        }
        return m;
    }
    if (job.kind == dfe_CompileJob::OUTPUT_PROGRAM && job.descriptor != nullptr) {
        // The output program: the row of result outputs, one per select-list
        // column in order, each consuming its value; no result row. The
        // row stays the caller's.
        const auto *outputs = static_cast<const a_ptr_vector *>(job.descriptor);
        dfm_Emitter *emitter = nullptr;
        dfm_ByteMachine *m = dfm_createMachine(job.context, job.scope, nullptr, nullptr, &emitter);
        bool ok = dfm_compileExpressions(job.context, m, emitter, outputs, -1);
        if (ok) ok = m->FinishCompile();
        dfm_discardEmitter(emitter);
        if (!ok) {
            delete m;
            return nullptr;
        }
        return m;
    }
    if (job.kind != dfe_CompileJob::EXPRESSIONS) {
        err_assertion_request(106105, "Unexpected expression type %s while compiling", "program");
        if (job.resultRow != nullptr) delete job.resultRow;
        return nullptr;
    }
    dfm_Emitter *emitter = nullptr;
    dfm_ByteMachine *m = dfm_createMachine(job.context, job.scope, job.expressions, job.resultRow, &emitter);
    bool ok = dfm_compileExpressions(job.context, m, emitter, job.expressions, job.lazyStart);
    if (ok) ok = m->FinishCompile();
    dfm_discardEmitter(emitter);
    if (!ok) {
        // Nothing of a failed compile is kept or run. The caller still owns
        // the expression vector; what the result row bound goes with it.
        if (job.resultRow != nullptr && job.scope != nullptr && job.expressions != nullptr) {
            for (uint32_t i = 0; i < job.expressions->get_count(); ++i) {
                dfe_Base *e = job.expressions->node(i);
                if (e == nullptr) continue;
                // The row binds its columns as value records (or as columns).
                const void *at = job.scope->Location(e).object;
                if (at == job.resultRow || (i < job.resultRow->ColumnCount() && at == job.resultRow->ValuePtr(i)))
                    job.scope->Unbind(e);
            }
        }
        m->targetExprs = nullptr;
        delete m;
        return nullptr;
    }
    return m;
}

}  // namespace

void dfm_installCompiler() {
    dfe_compileHooks.compile = compile_job;
    // The frames of the code's call sites are the machine's (Rebind).
    dfm_machineHooks.clearCallFrame = dfm_clearCallFrame;
}

// --- evaluation at once -----------------------------------------------------

bool dfm_evaluateNow(a_value &value, dfe_Base *expr, dfe_BuildManager *manager, int32_t *predResult,
                     dfe_LocationScope *scope) {
    dfe_BuildContext context;
    context.Init(manager);
    if (err_pending()) return false;
    if ((expr->stateFlags & DFE_STATE_REPLACED) != 0) {
        if (dfe_Base *r = expr->Replacement()) expr = r;
    }
    if (dfe_evaluate_node(expr, context.builder, 0, value) == DFE_EVAL_EXACT) {
        if (err_pending()) return false;
        if (predResult != nullptr)
            *predResult = !expr->IsPredicate() ? 1 : (!value.null && (value.word0 & 0xFF) != 0 ? 1 : 0);
        return true;
    }
    if (err_pending()) return false;
    if (scope == nullptr) scope = context.CurrentScope();
    dfm_ByteMachine *m = nullptr;
    a_dfe_row *targets = nullptr;
    int32_t truth = 0;
    if (!scope->IsBound(expr)) {
        targets = a_dfe_row::create(context.Heap(), 1);
        targets->set_node(0, expr);
        m = context.CompileExprs(scope, targets);
        if (m != nullptr) truth = m->EvaluateNoRow() ? 1 : 0;
    }
    if (predResult != nullptr) *predResult = truth;
    bool ok = false;
    if (!err_pending()) {
        const dfe_ValueLocation &l = scope->Location(expr);
        const a_value *v = nullptr;
        switch (l.Kind()) {
        case DFE_LOC_VALUE:
            v = static_cast<const a_value *>(l.object);
            break;
        case DFE_LOC_ROW_COLUMN:
        case DFE_LOC_BUFFER_COLUMN:
            v = static_cast<dfv_Row *>(l.object)->ValuePtr(l.Index());
            break;
        case DFE_LOC_CONSTANT:
            v = static_cast<dfe_Base *>(l.object)->CurrentValueAddress();
            break;
        case DFE_LOC_LAZY_OUTPUT:
            v = static_cast<dfm_ByteMachine *>(l.object)->ComputeMemo(l.Index(), nullptr);
            break;
        default:
            break;
        }
        if (v != nullptr) {
            val_copy(value, *v);
            ok = true;
        }
    }
    if (!ok) val_release_to_null(value);
    if (targets != nullptr) {
        context.UnbindRow(scope, targets);
        if (m != nullptr)
            delete m;  // the machine owns the vector and the result row
        else
            a_dfe_row::destroy(targets);
    }
    return ok;
}
