// The base behaviour of the 22 manager operations and the positioned
// update's manager.
#include "engine/build/dfe_build_manager.h"

#include "engine/build/dfe_builder.h"
#include "engine/request/request_error.h"

int dfe_BuildManager::ResolveColumnValue(dfe_ExprBuilder *, const pa_Node *, a_value &, a_dfe_domain &) { return 0; }
dfe_Base *dfe_BuildManager::BuildColumnRef(const pa_Node *) { return nullptr; }
dfe_Base *dfe_BuildManager::FindBuiltExpression(const pa_Node *) { return nullptr; }
dfe_Base *dfe_BuildManager::FindReferencedExpression(const pa_Node *) { return nullptr; }
void dfe_BuildManager::NoteBuiltExpression(const pa_Node *, dfe_Base *) {}
dfe_Base *dfe_BuildManager::BuildSubselect(const pa_Node *) { return nullptr; }
void dfe_BuildManager::NoteNotPredicate(dfp_Object *) {}
dfe_Base *dfe_BuildManager::BuildExists(const pa_Node *) { return nullptr; }
dfe_Base *dfe_BuildManager::BuildAny(const pa_Node *, const pa_Node *) { return nullptr; }
dfe_Base *dfe_BuildManager::BuildAll(const pa_Node *, const pa_Node *) { return nullptr; }
dfe_Base *dfe_BuildManager::BuildFromParse(dfe_ExprBuilder *builder, void *, const pa_Node *parse) {
    return builder->BuildExpr(parse);
}
dfe_Base *dfe_BuildManager::BuildGrouping(const pa_Node *) { return nullptr; }
dfe_Base *dfe_BuildManager::FindNumber() { return nullptr; }
void dfe_BuildManager::NoteNumber(dfe_Base *) {}
dfe_Base *dfe_BuildManager::GetRowIdSource(const pa_Node *) { return nullptr; }
int dfe_BuildManager::SetBlockOrdering(const pa_Node *, const pa_Node *) { return 0; }
int dfe_BuildManager::AttachWindow(const pa_Node *, a_dfe_row *) { return 0; }
const dfe_Statement *dfe_BuildManager::GetStatement() { return nullptr; }
int dfe_BuildManager::IsBuiltWithoutValues() { return 0; }
qog_DTB *dfe_BuildManager::GetAggregateContext() { return nullptr; }

int dfe_BuildManagerUpdateCurrent::ResolveColumnValue(dfe_ExprBuilder *builder, const pa_Node *column,
                                                      a_value &value, a_dfe_domain &domain) {
    return root->ResolveColumnValue(builder, column, value, domain);
}

dfe_Base *dfe_BuildManagerUpdateCurrent::ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) {
    return root->ResolveColumn(builder, column);
}

dfe_Base *dfe_BuildManagerUpdateCurrent::FindNumber() {
    err_raise(DFE_ERR_BAD_EXPRESSION, "Number");
    return nullptr;
}
