// The FROM-tree walk of annotation, before anything else of a SELECT block:
// every table reference resolved in written order (so that the scope list
// follows the FROM clause), the predicates attached to FROM items and joins
// annotated, and each join's ON conditions annotated with the
// in-ON-condition mode bit set. The null-supplying side of an outer join is
// walked with the null-supplying mode bit set, so that the select lists of
// derived tables and views on that side are wrapped (nullable_constant).
// The mode bits are put back on every way out.
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"
#include "utils/messages/err_assertion.h"

namespace {

// Message number of the flagger's text for a procedure call in FROM.
enum : uint32_t { MSG_FLAG_PROCEDURE_IN_FROM = 14950 };

// Which side of a join supplies NULLs: the LEFT kinds (72-74) the right
// child, the RIGHT kinds (75-77) the left child, the FULL kinds (78-83)
// both; the comma, cross and inner kinds neither.
bool null_supplying_right(uint32_t type) { return type >= E_LEFT_JOIN && type <= E_KEY_LEFT_JOIN; }
bool null_supplying_left(uint32_t type) { return type >= E_RIGHT_JOIN && type <= E_KEY_RIGHT_JOIN; }
bool null_supplying_both(uint32_t type) { return type >= E_FULL_JOIN && type <= E_KEY_FULL_OUTER_JOIN; }

int walk(AnnotationContext *c, pa_Node *n);

int from_item(AnnotationContext *c, pa_FromItem *item) {
    pa_Node *table = item->table;
    if (table == nullptr || table->type != E_TABLE_NAME) {
        // A derived table always comes wrapped in its table-name record.
        if (!walk(c, table)) return 0;
        return AnnotateAttachedPredicates(c, item);
    }
    pa_TableName *ref = static_cast<pa_TableName *>(table);
    pa_TableName *resolved = ResolveTableRef(c, ref, 1, 0);
    if (resolved == nullptr) return 0;
    const bool owners = (c->flags & SEM_FLAG_DEFERRED_NAMES) != 0 ||
                        (c->options != nullptr && (c->options->deferredNames || c->options->qualifyOwners));
    if (owners && (resolved->ref_flags & PA_TREF_BODY) == 0 && resolved->table_no >= 0 && c->tableInfo != nullptr &&
        uint32_t(resolved->table_no) < c->tableInfo->count) {
        const char *owner = c->tableInfo->entries[resolved->table_no].ownerName;
        if (resolved->owner == nullptr && owner != nullptr) resolved->owner = const_cast<char *>(owner);
        if (ref->owner == nullptr) ref->owner = resolved->owner;
    }
    if (resolved != ref) {
        ref->containing_view = resolved->containing_view;
        ref->top_table_no = resolved->top_table_no;
    }
    if ((c->flags & SEM_FLAG_FLAGGER) != 0 && (ref->ref_flags & (PA_TREF_PROCEDURE | PA_TREF_INLINED)) != 0) {
        err_raise_with_message(SEM_ERR_FLAGGER, ref->table_name != nullptr ? ref->table_name : "",
                               MSG_FLAG_PROCEDURE_IN_FROM);
        return 0;
    }
    return AnnotateAttachedPredicates(c, item);
}

int walk(AnnotationContext *c, pa_Node *n) {
    if (n == nullptr) return 1;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return 0;
    }
    const uint8_t saved = c->mode;
    switch (n->type) {
    case E_FROM_ITEM: return from_item(c, static_cast<pa_FromItem *>(n));
    case E_TABLE_NAME: return ResolveTableRef(c, static_cast<pa_TableName *>(n), 1, 0) != nullptr;
    case E_SELECT:
        err_assertion_request(107801, "E_SELECT in AddJoinConditions()");
        AnnotateDerivedTable(c, n, false);
        return !err_pending();
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        err_assertion_request(107800, "Query Expression in AddJoinConditions()");
        pa_Node *left = static_cast<pa_Block *>(n)->input;
        pa_Node *right = left != nullptr ? static_cast<pa_Block *>(left)->next : nullptr;
        if (!walk(c, left)) return 0;
        return walk(c, right);
    }
    default: break;
    }
    if (pa_node_class(n->type) != PA_CLASS_JOIN) {
        err_raise(SEM_ERR_EXPRESSION);
        return 0;
    }
    pa_Join *j = static_cast<pa_Join *>(n);
    pa_Node *left = j->input;
    pa_Node *right = left != nullptr ? static_cast<pa_Block *>(left)->next : nullptr;
    if (n->type == E_JOIN_COMMA || n->type == E_CROSS_JOIN) {
        if (!walk(c, left) || !walk(c, right)) return 0;
        return AnnotateAttachedPredicates(c, j);
    }
    if (null_supplying_left(n->type) || null_supplying_both(n->type)) c->mode |= SEM_MODE_NULL_SUPPLYING;
    int ok = walk(c, left);
    c->mode = saved;
    if (!ok) return 0;
    if (null_supplying_right(n->type) || null_supplying_both(n->type)) c->mode |= SEM_MODE_NULL_SUPPLYING;
    ok = walk(c, right);
    c->mode = saved;
    if (!ok) return 0;
    if (!AnnotateAttachedPredicates(c, j)) return 0;
    c->mode |= SEM_MODE_IN_ON_CONDITION;
    ok = AnnotateExprList(c, j->on_list);
    c->mode = saved;
    return ok && !err_pending();
}

}  // namespace

int AnnotateAttachedPredicates(AnnotationContext *context, pa_Node *node) {
    if (node == nullptr || pa_node_class(node->type) == 0xFF) return 1;
    const pa_NodeClass cls = pa_node_class(node->type);
    if (cls != PA_CLASS_BLOCK && cls != PA_CLASS_JOIN) return 1;
    return AnnotateExprList(context, static_cast<pa_Block *>(node)->predicates);
}

int AddJoinConditions(AnnotationContext *context, pa_Node *from) { return walk(context, from); }
