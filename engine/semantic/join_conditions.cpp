// The FROM-tree walk of annotation: every table reference resolved in
// written order (so that the scope list follows the FROM clause), then each
// join's ON conditions annotated with the in-ON-condition mode set; the
// null-supplying side of an outer join is annotated with that mode bit on.
// This is the plain walk; the join-condition placement rules of KEY and
// NATURAL joins come with the join rewrites.
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"

namespace {

bool null_supplying_right(uint32_t type) {
    return type == E_LEFT_JOIN || type == E_NATURAL_LEFT_JOIN || type == E_KEY_LEFT_JOIN || type >= E_FULL_JOIN;
}
bool null_supplying_left(uint32_t type) {
    return type == E_RIGHT_JOIN || type == E_NATURAL_RIGHT_JOIN || type == E_KEY_RIGHT_JOIN || type >= E_FULL_JOIN;
}

int walk(AnnotationContext *c, pa_Node *n) {
    if (n == nullptr) return 1;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return 0;
    }
    if (n->type == E_TABLE_NAME) return ResolveTableRef(c, static_cast<pa_TableName *>(n), 1, 0) != nullptr;
    if (n->type == E_FROM_ITEM) return walk(c, static_cast<pa_FromItem *>(n)->table);
    if (pa_node_class(n->type) != PA_CLASS_JOIN) {
        err_raise(SEM_ERR_EXPRESSION);
        return 0;
    }
    pa_Join *j = static_cast<pa_Join *>(n);
    pa_Node *left = j->input;
    pa_Node *right = left != nullptr ? static_cast<pa_Block *>(left)->next : nullptr;
    const uint8_t saved = c->mode;
    if (null_supplying_left(j->type)) c->mode |= SEM_MODE_NULL_SUPPLYING;
    int ok = walk(c, left);
    c->mode = saved;
    if (!ok) return 0;
    if (null_supplying_right(j->type)) c->mode |= SEM_MODE_NULL_SUPPLYING;
    ok = walk(c, right);
    c->mode = saved;
    if (!ok) return 0;
    c->mode |= SEM_MODE_IN_ON_CONDITION;
    ok = AnnotateExprList(c, j->on_list);
    c->mode = saved;
    return ok && !err_pending();
}

}  // namespace

int AddJoinConditions(AnnotationContext *context, pa_Node *from) { return walk(context, from); }
