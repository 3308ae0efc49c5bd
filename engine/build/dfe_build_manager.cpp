// The base behaviour of the 22 manager operations, the positioned
// update's manager and the bypass's.
#include "engine/build/dfe_build_manager.h"

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_row.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"

// Supplies the answers a build manager gives when its context has nothing special to add, plus two
// managers that do more. The base operations return 0 or none without raising an error, so the
// builder can tell "not handled" from failure and apply its default. A positioned update passes
// column questions on to its cursor's root and refuses NUMBER(*). The bypass manager looks columns
// up by name in its table and hands out nodes from a row built beforehand, so the row's order must
// match the table's column list.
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
// The one base operation that does real work: it goes back into the builder, which picks the
// factory for the node's type.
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
    // root is used without a check, so it must be set and outlive this manager.
    return root->ResolveColumnValue(builder, column, value, domain);
}

dfe_Base *dfe_BuildManagerUpdateCurrent::ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) {
    return root->ResolveColumn(builder, column);
}

dfe_Base *dfe_BuildManagerUpdateCurrent::FindNumber() {
    err_raise(DFE_ERR_BAD_EXPRESSION, "Number");
    return nullptr;
}

dfe_Base *df_BypassBuilder::ResolveColumn(dfe_ExprBuilder *, const pa_Node *column) {
    // The type is checked before the cast, because only an E_COLUMN node is read as a
    // pa_ColumnRef. Any other node leaves the name empty and ends in the error below.
    const char *name = column != nullptr && column->type == E_COLUMN
                           ? static_cast<const pa_ColumnRef *>(column)->name
                           : nullptr;
    a_column_def *c = nullptr;
    if (table != nullptr && name != nullptr && table->FindColumnByName(name, &c) != 0 && c != nullptr) {
        uint32_t position = 0;
        // The column's place in the linked list is its index in the row. With columns a, b, c, a
        // reference to b stops at position 1.
        for (const a_column_def *k = table->columns; k != nullptr && k != c; k = k->next) position++;
        // The bound check covers a row shorter than the table's column list, which then raises the
        // error instead of reading past the end.
        dfe_Base *e = columns != nullptr && position < columns->get_count() ? columns->node(position) : nullptr;
        if (e != nullptr) {
            const an_index *key = table->PrimaryKey();
            // The mark goes on the row's own node, not a copy, so every later reference to this
            // column sees it too.
            if ((key != nullptr && cat_index_contains_column(key, c)) || (c->flags_a & COL_A_UNIQUE_KEY) != 0)
                e->SetMarkC();
            return e;
        }
    }
    err_raise(DFE_ERR_UNKNOWN_NAME, name != nullptr ? name : "");
    return nullptr;
}

dfe_Base *df_BypassBuilder::GetRowIdSource(const pa_Node *) {
    const uint32_t n = columns != nullptr ? columns->get_count() : 0;
    // For a table of three columns the row holds four nodes and the row id is node 3. An empty row
    // gives none, without an error.
    return n > 0 ? columns->node(n - 1) : nullptr;
}

int df_BypassBuilder::IsBuiltWithoutValues() { return statement != nullptr && statement->BuiltWithoutValues() ? 1 : 0; }
