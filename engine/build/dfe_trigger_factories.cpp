// Factories of the trigger tests (see dfe_trigger_tests.h). Each answer
// is known while building: UPDATE(column) and CONFLICT(column) are
// predicate constants, INSERTING, UPDATING and DELETING the equality of
// the current event with the test's event, which finishing folds.
#include "engine/build/dfe_trigger_tests.h"

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

// Answers the trigger tests of a trigger body while it is being built, from the connection's
// current trigger action and, for the column tests, the installed column hook. The register
// function ties one static build function to each of three parse-node types. The two column tests
// settle their answer at once as a predicate constant, while the event test builds a comparison of
// two integer constants. All of them read their state at build time, so the action and the hook
// must be in place before the body is built.
void dfe_trigger_factories_register();

namespace {

enum : int { kEventInsert = 52, kEventUpdate = 53, kEventDelete = 54 };
enum : int { kUpdatedColumns = 0, kConflictingColumns = 1 };

bool no_column(int, const char *) { return false; }
const dfe_TriggerColumns kNone = {no_column};
// Never null: the setter puts kNone in place of a null table or one without a marked function, so
// the build functions call marked unchecked. Only the pointer is kept, so an installed table must
// outlive its use.
const dfe_TriggerColumns *g_columns = &kNone;

int current_event() {
    const Connection *c = conn_current();
    return c != nullptr ? c->trigger_action : 0;
}

const char *column_name(const pa_Node *parse) {
    const pa_Node *operand = static_cast<const pa_Unary *>(parse)->operand;
    if (operand == nullptr || operand->type != E_COLUMN) return nullptr;
    return static_cast<const pa_ColumnRef *>(operand)->name;
}

dfe_Base *build_update_test(dfe_ExprBuilder *builder, const pa_Node *parse) {
    const int event = current_event();
    const char *name = column_name(parse);
    bool holds = false;
    // An insert counts as updating whatever column is named, so neither the name nor the hook is
    // consulted. A delete (54) or no trigger (0) leaves the answer false.
    if (event == kEventInsert) holds = true;
    else if (event == kEventUpdate && name != nullptr) holds = g_columns->marked(kUpdatedColumns, name);
    return builder->BuildPredConst(holds ? 1 : 0);
}

dfe_Base *build_conflict_test(dfe_ExprBuilder *builder, const pa_Node *parse) {
    const char *name = column_name(parse);
    return builder->BuildPredConst(name != nullptr && g_columns->marked(kConflictingColumns, name) ? 1 : 0);
}

dfe_Base *int_constant(dfe_ExprBuilder *builder, int x) {
    a_value v;
    val_init(v);
    val_set_int64(v, 5, x, builder->Heap()->allocationOwner);
    dfe_Base *n = builder->BuildConstantValue(v, nullptr);
    val_release(v);
    return n;
}

dfe_Base *build_event_test(dfe_ExprBuilder *builder, const pa_Node *parse) {
    const pa_Node *operand = static_cast<const pa_Unary *>(parse)->operand;
    const int code = operand != nullptr ? static_cast<const pa_IntegerLeaf *>(operand)->value : 0;
    // During an update a test whose operand is 52 compares 53 with 52 and fails. Outside a trigger
    // the left side is 0, which equals none of the three event codes.
    return builder->BuildCompare(int_constant(builder, current_event()), int_constant(builder, code), DFE_CMP_EQ);
}

}  // namespace

void dfe_set_trigger_columns(const dfe_TriggerColumns *hooks) {
    g_columns = hooks != nullptr && hooks->marked != nullptr ? hooks : &kNone;
}

void dfe_trigger_factories_register() {
    // Function-local statics are constructed on the first call and live until the program ends, so
    // calling this again registers nothing twice.
    static dfe_FactoryStaticMethod update_test(E_UPDATE_TEST, build_update_test, nullptr, nullptr);
    static dfe_FactoryStaticMethod conflict_test(E_CONFLICT_TEST, build_conflict_test, nullptr, nullptr);
    static dfe_FactoryStaticMethod event_test(E_TRIGGER_EVENT, build_event_test, nullptr, nullptr);
}
