// Function calls as annotation meets them: the arguments annotated, the
// call's class taken from the built-in registry (builtin_describe) when it
// names a built-in, and an aggregate call marked on the current block (the
// aggregate-level rules that place an outer aggregate on its own block come
// with the call annotation's full form). COUNT(*) keeps its star argument
// unannotated.
#include "engine/builtins/function_registry.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"

namespace {

const char *call_name(const pa_Call *call) {
    const pa_Node *n = call->name;
    if (n != nullptr && n->type == E_COLUMN) return static_cast<const pa_ColumnRef *>(n)->name;
    return nullptr;
}

bool is_star(const pa_Node *n) {
    return n != nullptr && n->type == E_COLUMN && static_cast<const pa_ColumnRef *>(n)->name == nullptr;
}

// An aggregate's own level, for ContainsAggregate: subqueries not entered.
int contains_walk(AnnotationContext *c, pa_Node *n) {
    if (n == nullptr) return 0;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_CALL: {
        pa_Call *call = static_cast<pa_Call *>(n);
        if ((call->call_flags & PA_CALL_AGGREGATE) != 0 && (call->call_flags & PA_CALL_OUTER_AGGREGATE) == 0) return 1;
        if (call->function_id == 0 && call->function_class == 3) return 1;
        for (pa_List *l = call->args; l != nullptr; l = l->next)
            if (contains_walk(c, static_cast<pa_Node *>(l->item))) return 1;
        return 0;
    }
    case PA_CLASS_LEAF:
        if (n->type == E_ALIAS_REF) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            if (++c->aliasDepth > 20) {
                err_raise1(SEM_ERR_ALIAS_DEPTH, r->name != nullptr ? r->name : "");
                c->aliasDepth--;
                return 0;
            }
            int found = r->target != nullptr && r->target->type == E_ALIAS
                            ? contains_walk(c, static_cast<pa_Alias *>(r->target)->expr)
                            : 0;
            c->aliasDepth--;
            return found;
        }
        return 0;
    case PA_CLASS_UNARY: return contains_walk(c, static_cast<pa_Unary *>(n)->operand);
    case PA_CLASS_BINARY:
        return contains_walk(c, static_cast<pa_Binary *>(n)->left) || contains_walk(c, static_cast<pa_Binary *>(n)->right);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return contains_walk(c, t->first) || contains_walk(c, t->second) || contains_walk(c, t->third);
    }
    case PA_CLASS_IN_LIST: {
        pa_InList *in = static_cast<pa_InList *>(n);
        if (contains_walk(c, in->operand)) return 1;
        for (pa_List *l = in->values; l != nullptr; l = l->next)
            if (contains_walk(c, static_cast<pa_Node *>(l->item))) return 1;
        return 0;
    }
    case PA_CLASS_CAST: return contains_walk(c, static_cast<pa_Cast *>(n)->operand);
    case PA_CLASS_ALIAS: return contains_walk(c, static_cast<pa_Alias *>(n)->expr);
    default: return 0;
    }
}

}  // namespace

int ContainsAggregate(AnnotationContext *context, pa_Node *expression) { return contains_walk(context, expression); }

pa_Node *AnnotateFunctionCall(AnnotationContext *context, pa_Call *call) {
    const char *name = call_name(call);
    const blt_FunctionInfo *info = name != nullptr && call->type == E_FUNC ? builtin_describe(name) : nullptr;
    if (info != nullptr && (info->flags & BLT_FN_AGGREGATE) != 0) call->call_flags |= PA_CALL_AGGREGATE;
    const bool aggregate = (call->call_flags & PA_CALL_AGGREGATE) != 0;
    for (pa_List *l = call->args; l != nullptr; l = l->next) {
        pa_Node *arg = static_cast<pa_Node *>(l->item);
        if (is_star(arg)) continue;
        pa_Node *r = AnnotateExpr(context, arg);
        if (r == nullptr) return nullptr;
        l->item = r;
    }
    if (aggregate && context->currentBlock != nullptr && context->currentBlock->type == E_SELECT) {
        pa_Select *s = static_cast<pa_Select *>(context->currentBlock);
        s->group_flags |= SEM_GROUP_AGGREGATE;
        call->owner_block = s;
    }
    return call;
}
