// The build context: what an operator prepares its expressions through. It
// holds a builder for the operator's build manager and offers the scope
// operations of the manager's build heap (engine/build/dfe_scope.h): push
// scopes, bind expressions to the columns of rows, unbind, collect what a
// scope still has to compute, and compile expressions into byte-code
// machines whose outputs are bound in turn.
//
// Compiling belongs to the expression compiler (engine/machine), a higher
// layer: it installs `dfe_compileHooks` at start-up, and every compile
// operation here describes its job in a dfe_CompileJob and hands it over.
// The compiler makes the code buffer, the compile target record (carrying
// `codeFlag`), the machine and runs its compile driver, which walks the
// trees with the compile visitor set (dfe_compile_set.h). Without a
// compiler the compile operations raise internal error 106105 and answer
// none.
//
// A context lives with its operator, on the operator or on the stack; it
// owns its builder (made by Init, destroyed with the context). One task
// uses it at a time.
#pragma once

#include <stdint.h>

class dfe_Base;
class dfe_BuildHeap;
class dfe_BuildManager;
class dfe_Builder;
class dfe_ExprBuilder;
class dfe_LocationScope;
class dfm_ByteMachine;
class dfv_Row;
class dfv_RowBuffer;
class a_dfe_row;
class a_ptr_vector;
class dfe_BuildContext;
class dfp_Object;
class volcano_vector_subset;

// What a compile operation asks of the compiler.
struct dfe_CompileJob {
    enum : int { EXPRESSIONS = 0, OUTPUT_PROGRAM = 1, ROW_PROGRAM = 2 };
    int kind = EXPRESSIONS;
    dfe_BuildContext *context = nullptr;
    dfe_LocationScope *scope = nullptr;
    // EXPRESSIONS: the outputs, written into resultRow; those from
    // lazyStart on (-1: none) become separate entries computed on demand.
    a_dfe_row *expressions = nullptr;
    dfv_Row *resultRow = nullptr;
    int32_t lazyStart = -1;
    // OUTPUT_PROGRAM: the output descriptor; ROW_PROGRAM: the row
    // description, read over rowView's column locations.
    const void *descriptor = nullptr;
    dfv_Row *rowView = nullptr;
};

struct dfe_CompileHooks {
    // Builds and answers the machine; none after a failure it reported.
    dfm_ByteMachine *(*compile)(const dfe_CompileJob &job);
};
extern dfe_CompileHooks dfe_compileHooks;

class dfe_BuildContext {
public:
    dfe_BuildContext() = default;
    ~dfe_BuildContext();
    dfe_BuildContext(const dfe_BuildContext &) = delete;
    dfe_BuildContext &operator=(const dfe_BuildContext &) = delete;

    dfe_ExprBuilder *builder = nullptr;
    dfe_BuildManager *manager = nullptr;
    int32_t codeFlag = 0;  // 1 after Init; copied into every compile target record

    // Makes the builder over the manager's heap; codeFlag 1.
    void Init(dfe_BuildManager *m);
    dfe_BuildHeap *Heap() const;

    // Scopes.
    dfe_LocationScope *CurrentScope() const;
    dfe_LocationScope *NewScope(dfe_LocationScope *parent);
    dfe_LocationScope *NewChildScope();
    dfe_LocationScope *NewScopeWithBindings(const a_ptr_vector *targets, const a_ptr_vector *sources);
    void MergeScopes(dfe_LocationScope *target, dfe_LocationScope *a, dfe_LocationScope *b);

    // Tests.
    bool NeedsCompute(dfe_LocationScope *scope, dfe_Base *node);
    bool NeedsComputeCurrent(dfe_Base *node) { return NeedsCompute(CurrentScope(), node); }
    bool IsBoundCurrent(dfe_Base *node);

    // Binding.
    void BindExprsToRow(dfe_LocationScope *scope, const a_ptr_vector *expressions, dfv_Row *row, bool markUsed);
    void BindNonConstantToRow(dfe_LocationScope *scope, const a_ptr_vector *expressions, dfv_Row *row,
                              bool markUsed);
    void BindRowViewColumns(dfe_LocationScope *scope, const a_ptr_vector *expressions, dfv_Row *rowView);
    void CopyBindings(dfe_LocationScope *scope, const a_ptr_vector *targets, const a_ptr_vector *sources);
    void Unbind(dfe_LocationScope *scope, dfe_Base *node);
    // Unbinds the tree, neither unbinding nor entering a shared node or one
    // constant during iteration.
    void UnbindTree(dfe_LocationScope *scope, dfe_Base *node);
    void UnbindRow(dfe_LocationScope *scope, const a_ptr_vector *expressions);
    // Every node whose range pair ends below `position` (16-bit unsigned
    // comparison; an unset pair never).
    void UnbindBefore(dfe_LocationScope *scope, uint32_t position);

    // Rows of values typed from the expressions, bound to them.
    dfv_Row *MakeValueRow(dfe_LocationScope *scope, const a_ptr_vector *expressions);
    // A row buffer in the heap, one column per expression typed by it, a
    // ring of up to `capacity` rows; each expression is bound to its column
    // (capacity 1: the single row's value record; more: the buffer's
    // column, read from whichever row is current).
    dfv_RowBuffer *MakeBufferRow(dfe_LocationScope *scope, const a_ptr_vector *expressions, uint32_t capacity);
    dfv_RowBuffer *MakeBufferRow(const a_ptr_vector *expressions, uint32_t capacity) {
        return MakeBufferRow(CurrentScope(), expressions, capacity);
    }
    dfv_Row *MakeResultRow(dfe_LocationScope *scope, const a_ptr_vector *expressions, bool markUsed);
    dfv_Row *MakeResultRow(const a_ptr_vector *expressions) {
        return MakeResultRow(CurrentScope(), expressions, true);
    }
    dfv_Row *MakeNonConstantRow(dfe_LocationScope *scope, const a_ptr_vector *expressions, bool markUsed);

    // What a scope must compute.
    void AppendIfNeeded(a_dfe_row **vector, dfe_Base *node);
    void CollectExprsToCompute(dfe_LocationScope *scope, a_dfe_row *vector, dfe_Base *node, bool top);
    bool AnyNeedsCompute(dfe_LocationScope *scope, const a_ptr_vector *expressions);
    void AppendExprsToCompute(dfe_LocationScope *scope, a_dfe_row *vector, const a_ptr_vector *expressions,
                              int32_t count);
    // A new vector beside the expressions (none for none; count < 0: all).
    a_dfe_row *ExprsToCompute(dfe_LocationScope *scope, const a_dfe_row *expressions, int32_t count);
    a_dfe_row *ExprsToComputeCurrent(const a_dfe_row *expressions, int32_t count) {
        return ExprsToCompute(CurrentScope(), expressions, count);
    }
    // The same, destroying the input vector afterwards.
    a_dfe_row *ExprsToComputeConsuming(dfe_LocationScope *scope, a_dfe_row *expressions, int32_t count);
    void AddExprsToCompute(a_dfe_row **vector, const a_dfe_row *expressions, int32_t count);
    void WidenSingleRanges(const a_ptr_vector *expressions);

    // Compiling (through dfe_compileHooks).
    dfm_ByteMachine *CompileExprs(dfe_LocationScope *scope, a_dfe_row *expressions);
    dfm_ByteMachine *CompileExprs(a_dfe_row *expressions) { return CompileExprs(CurrentScope(), expressions); }
    dfm_ByteMachine *CompileExprsInto(a_dfe_row *expressions, dfv_Row *row);
    // Appends the extra expressions (destroying their vector) and compiles
    // them as outputs computed on demand, bound lazily afterwards.
    dfm_ByteMachine *CompileWithLazyOutputs(dfe_LocationScope *scope, a_dfe_row *expressions, a_dfe_row *extra);
    dfm_ByteMachine *CompileWithLazyOutputs(a_dfe_row *expressions, a_dfe_row *extra) {
        return CompileWithLazyOutputs(CurrentScope(), expressions, extra);
    }
    dfm_ByteMachine *CompileOutputProgram(dfe_LocationScope *scope, const void *outputDescriptor);
    dfm_ByteMachine *CompileRowProgram(dfe_LocationScope *scope, const void *rowDescription, dfv_Row *rowView);

    // Optimizer predicates (dfe_dfp.cpp): the IS NULL test of the
    // expression with its optimizer predicate; with negate also its NOT,
    // whose predicate answers.
    static dfp_Object *BuildIsNullPredicate(dfe_ExprBuilder *builder, dfe_Base *expression, bool negate);
    // No (or an empty) subset: the extra; one member and no extra: it; else
    // the AND of the members' nodes in position order, then the extra's.
    static dfp_Object *ConjoinPredicates(dfe_ExprBuilder *builder, const volcano_vector_subset *subset,
                                         dfp_Object *extra);

private:
    dfm_ByteMachine *run(const dfe_CompileJob &job);
    void bind_to_row(dfe_LocationScope *scope, const a_ptr_vector *expressions, dfv_Row *row, bool skipConstant,
                     bool markUsed);
};

// Builder holders: one pointer owning a builder or nothing.
void dfe_holder_create_builder(dfe_ExprBuilder **holder, dfe_BuildManager *manager);
void dfe_holder_clone_builder(dfe_ExprBuilder **holder, const dfe_ExprBuilder *builder);
// A new builder over the build context's heap and manager.
void dfe_holder_create_builder(dfe_ExprBuilder **holder, const dfe_BuildContext &context);
void dfe_holder_release(dfe_ExprBuilder **holder);
