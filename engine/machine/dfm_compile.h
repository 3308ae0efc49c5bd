// The compile driver: turns a vector of expression trees into one program
// of a byte-code machine. Three walks over the trees with the compile
// visitor set (engine/build/dfe_compile_set.h): prepare (a compile extra
// per node of the machine's region), generate (the predicate, stack and
// generate policies chained) and finish (the extras removed). The driver
// brackets the code ("exit" before each on-demand expression, "end" last),
// records the stack depth in the machine and answers whether the compile
// succeeded: it fails when the generator set the emitter's `failed` (an
// internal error was raised on the request), when an error was raised while
// preparing (nothing is generated then), or when the value stack the
// program needs does not fit the machine's heap. A failed compile raises
// nothing of its own; the caller destroys the machine.
//
// Layout with on-demand expressions from k on: the code of expressions
// 0 .. k-1, then for each later one "exit" and its code, then "end". The
// main run stops at the first "exit"; ComputeMemo(i) starts at the first
// instruction of expression i and stops at the next "exit" or "end".
//
// The walk's first policy is the predicate policy's place: until predicate
// code generation is joined to this walk it is a pass-through (every node
// goes on to the stack and generate policies), so a predicate, COALESCE,
// ARGN or IF compiled here reaches the generator's dfe_Base visit and fails
// the compile with 106105.
//
// dfm_installCompiler fills the build context's compile hook, so the build
// context's compile operations make machines through this driver.
#pragma once

#include <stdint.h>

#include "engine/build/dfe_value_location.h"
#include "engine/machine/dfm_codegen.h"
#include "engine/machine/dfm_stack_policy.h"

struct a_value;
class a_ptr_vector;
class a_dfe_row;
class a_dfe_comp_extra;
class dfe_Base;
class dfe_BuildContext;
class dfe_BuildManager;
class dfe_LocationScope;
class dfm_ByteMachine;
class dfv_Row;
struct dfe_JumpLabels;
struct dfm_Emitter;
struct dfm_MemoEntry;

// The visitor set of one compile call and the code generator's policies.
struct dfm_CompileSet;

bool dfm_compileExpressions(dfe_BuildContext *context, dfm_ByteMachine *machine, dfm_Emitter *emitter,
                            const a_ptr_vector *exprs, int32_t memoFrom);
bool dfm_compileTail(dfe_BuildContext *context, dfm_ByteMachine *machine, dfm_Emitter *emitter,
                     const a_ptr_vector *exprs, uint32_t from);
bool dfm_compilePredicates(dfe_BuildContext *context, dfm_ByteMachine *machine, dfm_Emitter *emitter,
                           const a_ptr_vector *predicates, uint32_t from);
void dfm_completeCompile(dfm_CompileSet *set);
void dfm_beginMemoExpr(dfm_CompileSet *set, dfe_Base *expr, dfm_MemoEntry *entry);

// Node questions of the code generator.
bool dfm_isCompiledHere(dfe_Base *expr, dfm_ByteMachine *machine);
bool dfm_isStoredResult(dfe_Base *expr, dfm_ByteMachine *machine);
bool dfm_isRefType(const dfe_Base *expr);
bool dfm_hasRefOperand(dfe_Base *expr);
// Nullable, or the NULL constant.
bool dfm_mayBeNull(const dfe_Base *expr);
bool dfm_anyChildNullable(dfe_Base *expr);
dfe_Base *dfm_child(dfe_Base *expr, uint32_t i);
// The location the machine's scope binds to the expression (unbound
// without a scope).
dfe_ValueLocation dfm_valueLocation(dfm_ByteMachine *machine, dfe_Base *expr);

// The compile record's fields (the node must carry its record).
dfe_JumpLabels *dfm_predTargetsOf(const dfe_Base *expr);
uint16_t *dfm_stackSlotOf(const dfe_Base *expr);
uint32_t dfm_endLabelOf(const dfe_Base *expr);
uint32_t dfm_prepareSeqOf(const dfe_Base *expr);
uint32_t dfm_aggIndexOf(const dfe_Base *expr);
bool dfm_argsToFrameOf(const dfe_Base *expr);
bool dfm_handlesNullOf(const dfe_Base *expr);

// The build context's machine: code object, emitter and machine in the
// build heap of the context, with targets (owned by the machine from now
// on, may be none), scope and result row (owned too; its heap becomes the
// allocator heap).
dfm_ByteMachine *dfm_createMachine(dfe_BuildContext *context, dfe_LocationScope *scope, a_ptr_vector *targets,
                                   dfv_Row *resultRow, dfm_Emitter **emitter);
// Drops the emitter's targets and frees it (after FinishCompile).
void dfm_discardEmitter(dfm_Emitter *emitter);

// Evaluates one expression at once into value: at build time when the node
// knows its value, else through a throw-away machine (none when the scope
// already holds the value). predResult (may be none) receives the truth of
// a predicate-like expression. False with value NULL when an error is
// pending.
bool dfm_evaluateNow(a_value &value, dfe_Base *expr, dfe_BuildManager *manager, int32_t *predResult,
                     dfe_LocationScope *scope);

// Installs the driver as the build context's compiler. A job's result row
// belongs to the machine from then on and goes with it when the compile
// fails; its expression vector belongs to the machine only when one is
// answered.
void dfm_installCompiler();
