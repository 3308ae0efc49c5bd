// Expression annotation: names resolved, operands and subqueries annotated,
// a preliminary result type written into every node. The dispatch is a
// table by node type (kExprActions); types outside the table fail with 634,
// which takes effect only when no other error is pending, so an error raised
// inside an operand stands.
#include <string.h>

#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"

namespace {

// Walks an expression tree from the top down, binding names and typing nodes as it returns.
// AnnotateExpr is the entry for each node: it checks stack and pending errors, guards one mode
// bit, and calls annotate, which looks up the node's action and switches on it. Operands go back
// through AnnotateExpr, mostly by way of operand(), which stores the answer in the parent's slot
// because annotation may answer a different node. Null means failure, so callers must test the
// result and use it in place of the node they passed. The list functions and AnnotateQualifiedRef
// build on the same entry.
enum ExprAction : uint8_t {
    X_FAIL = 0,
    X_BOTH,          // left then right, type kept
    X_NEG,
    X_OPERAND,       // the operand, type kept
    X_COMPARE,       // both operands, smallint
    X_ANY,
    X_ALL,
    X_IN,
    X_THREE,         // first two required, third optional, smallint
    X_NOTHING,
    X_SMALLINT,
    X_NOT,           // operand, smallint
    X_EXISTS,
    X_IS,            // operand, smallint
    X_CALL,
    X_CAST,
    X_TSEQUAL,
    X_ALIAS,
    X_MEMBER,
    X_VIEW_COLUMN,
    X_SUBQUERY,
    X_SET_VAR,
    X_TEXT,
    X_BY_VALUE,
    X_COLUMN,
    X_ALIAS_REF,
    X_HOSTVAR,
    X_NUMERIC,
    X_HEX,
    X_BINARY,
    X_FLOAT,
    X_PIECES,
    X_TYPED,
    X_NULL,
    X_USER_TEXT,     // varchar 128
    X_DATE,
    X_TIME,
    X_TIMESTAMP,
    X_SQLCODE,
    X_SQLSTATE,
    X_CHECK_ITEM,
};

// The ranges rest on the numeric order of the node types: a type added between first and last
// takes the row's action with no change to the table.
struct ExprActionRow {
    uint32_t first, last;
    ExprAction action;
};

// The dispatch table: node types (inclusive ranges) and their action.
constexpr ExprActionRow kExprActions[] = {
    {E_ESTIMATE, E_MOD, X_BOTH},
    {E_NEG, E_NEG, X_NEG},
    {E_AND, E_BITXOR, X_BOTH},
    {E_BITNOT, E_BITNOT, X_OPERAND},
    {E_EQ, E_LT, X_COMPARE},
    {E_LEFT_OUTER_EQ, E_RIGHT_OUTER_EQ, X_BOTH},
    {E_PAREN, E_PAREN, X_OPERAND},
    {E_ANY, E_ANY, X_ANY},
    {E_ALL, E_ALL, X_ALL},
    {E_IN, E_CONTAINS, X_IN},
    {E_LIKE, E_BETWEEN, X_THREE},
    {E_UPDATE_TEST, E_CONFLICT_TEST, X_NOTHING},
    {E_TRIGGER_EVENT, E_TRIGGER_EVENT, X_SMALLINT},
    {E_NOT, E_NOT, X_NOT},
    {E_EXISTS, E_EXISTS, X_EXISTS},
    {E_IS_NULL, E_IS_UNKNOWN, X_IS},
    {E_CONCAT, E_CONCAT, X_BOTH},
    {E_DISTINCT_ARG, E_DISTINCT_ARG, X_OPERAND},
    {E_FUNC, E_USER_FUNC, X_CALL},
    {E_IF, E_IF, X_THREE},
    {E_CAST, E_CAST, X_CAST},
    {E_TSEQUAL, E_TSEQUAL, X_TSEQUAL},
    {E_CASE, E_CASE, X_THREE},
    {E_CASE_VALUE, E_CASE_VALUE, X_BOTH},
    {E_WHEN, E_WHEN, X_THREE},
    {E_ALIAS, E_ALIAS, X_ALIAS},
    {E_MEMBER, E_MEMBER, X_MEMBER},
    {E_VIEW_COLUMN, E_VIEW_COLUMN, X_VIEW_COLUMN},
    {E_SELECT, E_EXCEPT, X_SUBQUERY},
    {E_SET_VAR, E_SET_VAR, X_SET_VAR},
    {E_IDENT, E_IDENT, X_TEXT},
    {E_DATEPART, E_DATEPART, X_BY_VALUE},
    {E_COLUMN, E_COLUMN, X_COLUMN},
    {E_ALIAS_REF, E_ALIAS_REF, X_ALIAS_REF},
    {E_QUERY_COLUMN, E_QUERY_COLUMN, X_NOTHING},
    {E_HOSTVAR, E_HOSTVAR, X_HOSTVAR},
    {E_NUMERIC, E_NUMERIC, X_NUMERIC},
    {E_INTEGER, E_INTEGER, X_BY_VALUE},
    {E_HEX_INTEGER, E_HEX_INTEGER, X_HEX},
    {E_BINARY, E_BINARY, X_BINARY},
    {E_FLOAT, E_FLOAT, X_FLOAT},
    {E_STRING, E_STRING, X_TEXT},
    {E_STRING_PIECES, E_STRING_PIECES, X_PIECES},
    {E_TYPED_LITERAL, E_TYPED_LITERAL, X_TYPED},
    {E_NULL, E_NULL, X_NULL},
    {E_CURRENT_USER, E_CURRENT_DATABASE, X_USER_TEXT},
    {E_CURRENT_DATE, E_CURRENT_DATE, X_DATE},
    {E_CURRENT_TIME, E_CURRENT_TIME, X_TIME},
    {E_CURRENT_TIMESTAMP, E_CURRENT_UTC_TIMESTAMP, X_TIMESTAMP},
    {E_SQLCODE, E_SQLCODE, X_SQLCODE},
    {E_SQLSTATE, E_SQLSTATE, X_SQLSTATE},
    {E_DEFAULT, E_DEFAULT, X_NOTHING},
    {E_CHECK_ITEM, E_CHECK_ITEM, X_CHECK_ITEM},
    {E_TRUE, E_TRUE, X_NOTHING},
};

// Scans from the top and the first row that covers the type wins, so overlapping rows would depend
// on their order. A type in no row gets X_FAIL.
ExprAction action_of(uint32_t type) {
    for (const ExprActionRow &r : kExprActions)
        if (type >= r.first && type <= r.last) return r.action;
    return X_FAIL;
}

// A type whose size word is already in its stored form (a numeric
// literal's precision and scale as the parser packed them); values in
// other forms go through SetDomain and its companions.
void set_type(pa_Node *n, uint16_t domain, uint16_t width) {
    n->set_domain(domain);
    n->size = width;
}

void type_by_value(pa_Node *n, int64_t v) { SetIntegerDomain(n, v); }

// Answers null so that a failing case can end in a single return. The pending test keeps the more
// exact error an operand may have raised.
pa_Node *fail() {
    if (!err_pending()) err_raise(SEM_ERR_EXPRESSION);
    return nullptr;
}


// The one-item rule of ANY and ALL bodies.
// Annotates the operand in its slot and stores what annotation answers (a
// qualified name answers its bound column): false when it failed.
bool operand(AnnotationContext *c, pa_Node **slot) {
    // An absent operand answers false without raising anything; the caller's fail() does that.
    // Cases that allow a missing operand must test for null before calling. On failure the slot
    // keeps its old node.
    if (*slot == nullptr) return false;
    pa_Node *r = AnnotateExpr(c, *slot);
    if (r == nullptr) return false;
    *slot = r;
    return true;
}

pa_Node *annotate_column(AnnotationContext *c, pa_ColumnRef *id) {
    // An owner is accepted only along with a qualifier; a name with an owner but no qualifier is
    // refused before any lookup.
    if (id->name != nullptr && id->owner != nullptr && id->qualifier == nullptr) {
        err_raise2(SEM_ERR_OWNER_QUALIFIER, id->owner, "");
        return nullptr;
    }
    if (id->name == nullptr) return id;  // a star kept as written
    pa_Node *r = ResolveVariable(c, id);
    if (r == nullptr) return fail();
    // A name bound to a select-list alias became the alias reference.
    return r->type == E_ALIAS ? id : r;
}

// Expects a non-null node and answers the one its parent should hold from then on, or null. Cases
// may clear SEM_MODE_NULL_SUPPLYING without putting it back, since AnnotateExpr, the only caller,
// does so on every way out.
pa_Node *annotate(AnnotationContext *c, pa_Node *node) {
    switch (action_of(node->type)) {
    case X_BOTH: {
        pa_Binary *b = static_cast<pa_Binary *>(node);
        // Either side may be missing here, unlike in X_COMPARE, where operand() turns a null into
        // a failure.
        if (b->left != nullptr && !operand(c, &b->left)) return fail();
        if (b->right != nullptr && !operand(c, &b->right)) return fail();
        return node;
    }
    case X_NEG: {
        pa_Node *op = static_cast<pa_Unary *>(node)->operand;
        // A negated literal is typed by its negative value: for an operand of 5 the type is chosen
        // for -5. The value is widened to 64 bits before the sign changes, so the negation cannot
        // overflow a 32-bit value. The literal below is not annotated on this path.
        if (op != nullptr && op->type == E_INTEGER) {
            type_by_value(node, -int64_t(static_cast<pa_IntegerLeaf *>(op)->value));
            return node;
        }
        if (op != nullptr && op->type == E_HEX_INTEGER) {
            // The value is unsigned, so 0xFFFFFFFF counts as 4294967295 and is typed as
            // -4294967295. A failed conversion shows only in the pending error, hence the test
            // before the value is used.
            const uint32_t v = HexIntegerValue(op);
            if (err_pending()) return nullptr;
            SetIntegerDomain(node, -int64_t(v));
            return node;
        }
        if (!operand(c, &static_cast<pa_Unary *>(node)->operand)) return fail();
        return node;
    }
    case X_OPERAND: {
        if (!operand(c, &static_cast<pa_Unary *>(node)->operand)) return fail();
        return node;
    }
    case X_COMPARE: {
        pa_Binary *b = static_cast<pa_Binary *>(node);
        if (!operand(c, &b->left) || !operand(c, &b->right)) return fail();
        SetSmallIntDomain(node);
        return node;
    }
    case X_ANY:
    case X_ALL: {
        // Switched off while the body is annotated, so the setting of the surrounding expression
        // does not reach into it.
        c->mode &= uint8_t(~SEM_MODE_NULL_SUPPLYING);
        pa_Node *op = static_cast<pa_Unary *>(node)->operand;
        if (op == nullptr || AnnotateExpr(c, op) == nullptr) return fail();
        // For ANY, up to two blocks chained after the operand are annotated as well. The link to
        // the next block is read before the current one is annotated.
        if (node->type == E_ANY && pa_node_class(op->type) == PA_CLASS_BLOCK) {
            pa_Node *more = static_cast<pa_Block *>(op)->next;
            for (int i = 0; i < 2 && more != nullptr; i++) {
                pa_Node *next = pa_node_class(more->type) == PA_CLASS_BLOCK ? static_cast<pa_Block *>(more)->next : nullptr;
                if (AnnotateExpr(c, more) == nullptr) return fail();
                more = next;
            }
        }
        set_type(node, 0, 0);
        if (pa_node_class(op->type) == PA_CLASS_BLOCK) {
            // The check reports only through the pending error, so that is tested before the node
            // is accepted.
            RequireSingleSelectItem(c, op);
            if (err_pending()) return nullptr;
        }
        return node;
    }
    case X_IN: {
        pa_InList *n = static_cast<pa_InList *>(node);
        if (!operand(c, &n->operand)) return fail();
        // Annotated values replace the items in the list cells. A null list passes, as
        // AnnotateExprList answers 1 for it.
        if (!AnnotateExprList(c, n->values)) return fail();
        SetSmallIntDomain(node);
        return node;
    }
    case X_THREE: {
        pa_Ternary *t = static_cast<pa_Ternary *>(node);
        if (!operand(c, &t->first)) return fail();
        if (!operand(c, &t->second)) return fail();
        if (t->third != nullptr && !operand(c, &t->third)) return fail();
        // IF, CASE and WHEN share this action with LIKE and BETWEEN, so they too leave with
        // smallint as their preliminary type, whatever their branches hold.
        SetSmallIntDomain(node);
        return node;
    }
    case X_NOTHING: return node;
    case X_SMALLINT: SetSmallIntDomain(node); return node;
    case X_NOT:
    case X_IS: {
        if (!operand(c, &static_cast<pa_Unary *>(node)->operand)) return fail();
        SetSmallIntDomain(node);
        return node;
    }
    case X_EXISTS: {
        c->mode &= uint8_t(~SEM_MODE_NULL_SUPPLYING);
        pa_Node *q = static_cast<pa_Unary *>(node)->operand;
        if (q == nullptr) return fail();
        // The result of the call is not used; a failure inside the subquery is seen through the
        // pending error.
        AnnotateSubquery(c, E_EXISTS, q, c->currentBlock, true);
        if (err_pending()) return nullptr;
        SetSmallIntDomain(node);
        return node;
    }
    case X_CALL: return AnnotateFunctionCall(c, static_cast<pa_Call *>(node));
    case X_CAST: {
        pa_Cast *n = static_cast<pa_Cast *>(node);
        if (!operand(c, &n->operand)) return fail();
        if (n->data_type != nullptr) {
            const pa_DataType *d = n->data_type;
            // A negative length is passed as 0. Converted directly, -1 would become 4294967295.
            SetDomain(node, uint16_t(d->base_type), d->length < 0 ? 0u : uint32_t(d->length), uint32_t(d->scale));
        }
        if (n->style != nullptr && !operand(c, &n->style)) return fail();
        return node;
    }
    case X_TSEQUAL: {
        if (!operand(c, &static_cast<pa_Unary *>(node)->operand)) return fail();
        SetSmallIntDomain(node);
        return node;
    }
    case X_ALIAS: {
        pa_Alias *a = static_cast<pa_Alias *>(node);
        char *name = a->alias_name;
        a->alias_name = nullptr;  // the expression cannot name its own alias
        pa_Node *r = a->expr != nullptr ? AnnotateExpr(c, a->expr) : nullptr;
        // Put back before the null test, so a failed annotation also leaves the alias with its
        // name.
        a->alias_name = name;
        if (r == nullptr) return fail();
        a->expr = r;
        CopyDomain(a, r);
        return node;
    }
    case X_MEMBER: {
        pa_Member *m = static_cast<pa_Member *>(node);
        // With this bit set the whole dotted name is resolved by AnnotateQualifiedRef, whose
        // answer may be another node. Its last argument is written without a null test, so a local
        // has to be supplied even though its content is not needed. Without the bit only the
        // object is annotated.
        if ((m->member_flags & 0x01) != 0) {
            pa_Node *out = nullptr;
            return AnnotateQualifiedRef(c, m, nullptr, &out);
        }
        if (m->object != nullptr && !operand(c, &m->object)) return fail();
        return node;
    }
    case X_VIEW_COLUMN: {
        pa_ColumnRef *v = static_cast<pa_ColumnRef *>(node);
        // A materialised view column is looked up like a column of its own; for the others the
        // work goes to the target and the node stays in place.
        if ((v->ref_flags & PA_REF_MATERIALISED) != 0) return annotate_column(c, v);
        if (v->target != nullptr && !operand(c, &v->target)) return fail();
        return node;
    }
    case X_SUBQUERY:
        c->mode &= uint8_t(~SEM_MODE_NULL_SUPPLYING);
        AnnotateSubquery(c, node->type, node, c->currentBlock, true);
        if (err_pending()) return nullptr;
        // The subquery takes the type of its item only when the first select block has exactly
        // one. With no list or with several items its type is left as it was.
        if (pa_Select *s = FirstSelectBlock(node)) {
            if (s->select_list != nullptr && s->select_list->next == nullptr) {
                const pa_Node *item = static_cast<const pa_Node *>(s->select_list->item);
                CopyDomain(node, item);
            }
        }
        return node;
    case X_SET_VAR: {
        pa_SetVar *s = static_cast<pa_SetVar *>(node);
        // Answers the annotated expression rather than this node, so in a slot filled by operand()
        // the expression takes the place of the variable assignment.
        if (s->expr == nullptr) return fail();
        return AnnotateExpr(c, s->expr);
    }
    case X_TEXT: SetStringDomain(node, static_cast<pa_Constant *>(node)->text_len); return node;
    case X_BY_VALUE: type_by_value(node, static_cast<pa_IntegerLeaf *>(node)->value); return node;
    case X_COLUMN: return annotate_column(c, static_cast<pa_ColumnRef *>(node));
    case X_ALIAS_REF: {
        pa_ColumnRef *r = static_cast<pa_ColumnRef *>(node);
        // A named reference that has no target yet is turned into a column in place and resolved
        // as one. The change of type stays even if the lookup fails. Without the flag, a missing
        // target is an unknown column.
        if ((r->ref_flags & PA_REF_STAYS_REFERENCE) != 0 && r->name != nullptr && r->target == nullptr) {
            r->type = E_COLUMN;
            return annotate_column(c, r);
        }
        if (r->target == nullptr) {
            err_raise1(SEM_ERR_UNKNOWN_COLUMN, r->name != nullptr ? r->name : "");
            return nullptr;
        }
        return node;
    }
    case X_HOSTVAR: {
        pa_HostVar *h = static_cast<pa_HostVar *>(node);
        // A variable that already has a type keeps it, so annotating it again does not ask for its
        // description a second time.
        if (h->domain() != 0) return node;
        set_type(node, 0, 0);
        uint16_t d = 0, w = 0, s = 0;
        // Without a description the domain stays 0, which also means the next annotation will ask
        // again.
        if (c->hostVars != nullptr && c->hostVars->Describe(h->index, &d, &w, &s))
            SetDomain(node, d, w, s);
        return node;
    }
    case X_NUMERIC:
        set_type(node, SEM_D_NUMERIC, static_cast<pa_NumericLeaf *>(node)->precision_scale);
        return node;
    case X_HEX: {
        // Unsigned here too: 0x80000000 is typed as 2147483648, not as a negative number.
        const uint32_t v = HexIntegerValue(node);
        if (err_pending()) return nullptr;
        SetIntegerDomain(node, int64_t(v));
        return node;
    }
    case X_BINARY: set_type(node, SEM_D_BINARY, static_cast<pa_Constant *>(node)->text_len); return node;
    case X_FLOAT: set_type(node, SEM_D_DOUBLE, 0); return node;
    case X_PIECES: {
        // The sum is held in 32 bits and capped at 65535 because the string length is passed in
        // 16. Two pieces of 40000 make 80000 and are typed as 65535; a plain cast would leave
        // 14464.
        uint32_t total = 0;
        for (const pa_Constant *p = static_cast<pa_Constant *>(node); p != nullptr; p = p->next_piece)
            total += p->text_len;
        SetStringDomain(node, uint16_t(total > 0xFFFF ? 0xFFFF : total));
        return node;
    }
    case X_TYPED: {
        // The letter picks the type. For strings and numerics the size already on the node is
        // carried over, and an unlisted letter leaves the type as it was.
        switch (static_cast<pa_TypedLiteral *>(node)->kind_letter) {
        case 'B':
        case 'S':
        case 's': SetStringDomain(node, node->size); break;
        case 'I':
        case 'i': set_type(node, SEM_D_INT, 0); break;
        case 'T':
        case 't': SetSmallIntDomain(node); break;
        case 'd': set_type(node, SEM_D_DOUBLE, 0); break;
        case 'n': set_type(node, SEM_D_NUMERIC, node->size); break;
        default: break;
        }
        return node;
    }
    case X_NULL: set_type(node, SEM_D_ANY, node->size); return node;
    case X_USER_TEXT: set_type(node, SEM_D_VARCHAR, 128); return node;
    case X_DATE: set_type(node, SEM_D_DATE, 0); return node;
    case X_TIME: set_type(node, SEM_D_TIME, 0); return node;
    case X_TIMESTAMP: set_type(node, SEM_D_TIMESTAMP, 0); return node;
    case X_SQLCODE: set_type(node, SEM_D_INT, 0); return node;
    case X_SQLSTATE: SetStringDomain(node, 5); return node;
    case X_CHECK_ITEM: {
        pa_CheckItem *k = static_cast<pa_CheckItem *>(node);
        if (!operand(c, &k->condition)) return fail();
        return node;
    }
    // Node types outside the table end here and fail with the general expression error.
    case X_FAIL: break;
    }
    return fail();
}

}  // namespace

pa_Node *AnnotateExpr(AnnotationContext *context, pa_Node *node) {
    if (node == nullptr) return fail();
    // Only this bit is saved. The early returns below need no restoring, because the mode has not
    // been touched by then.
    const uint8_t saved = context->mode & SEM_MODE_NULL_SUPPLYING;
    // Tested at each level, since the recursion is as deep as the expression is nested.
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return nullptr;
    }
    if ((context->flags & SEM_FLAG_FLAGGER) != 0 && node->type >= E_CURRENT_USER &&
        node->type <= E_CURRENT_UTC_TIMESTAMP)
        err_raise_with_message(SEM_ERR_FLAGGER, "CUURENT", 14949);
    // Also stops on an error raised before this call, so once something has failed no further node
    // is annotated.
    if (err_pending()) return nullptr;
    pa_Node *r = annotate(context, node);
    // Puts back the one saved bit on success and failure alike; other mode changes made below stay
    // in effect.
    context->mode = uint8_t((context->mode & ~SEM_MODE_NULL_SUPPLYING) | saved);
    return r;
}

// Items are replaced one by one, so those ahead of a failing item keep their annotated form. An
// empty list succeeds.
int AnnotateExprList(AnnotationContext *context, pa_List *list) {
    for (pa_List *l = list; l != nullptr; l = l->next) {
        pa_Node *r = AnnotateExpr(context, static_cast<pa_Node *>(l->item));
        if (r == nullptr) return 0;
        l->item = r;
    }
    return 1;
}

// Accepts only what ends up as a bound column or a member reference. Any other expression fails,
// even one that annotates without error, such as a constant.
int AnnotateColumnList(AnnotationContext *context, pa_List *list) {
    for (pa_List *l = list; l != nullptr; l = l->next) {
        pa_Node *r = AnnotateExpr(context, static_cast<pa_Node *>(l->item));
        if (r == nullptr) {
            if (!err_pending()) err_raise(SEM_ERR_EXPRESSION);
            return 0;
        }
        if (r->type == E_MEMBER) continue;
        if (r->type == E_COLUMN || r->type == E_VIEW_COLUMN) {
            pa_ColumnRef *col = static_cast<pa_ColumnRef *>(r);
            // Annotation can answer a column that is still not bound to a table. Here that is an
            // error, reported under the column's name.
            if ((col->ref_flags & PA_REF_UNRESOLVED) != 0 || col->table == nullptr) {
                err_raise1(SEM_ERR_UNKNOWN_COLUMN, col->name != nullptr ? col->name : "");
                return 0;
            }
            continue;
        }
        err_raise(SEM_ERR_EXPRESSION);
        return 0;
    }
    return 1;
}

pa_Node *AnnotateQualifiedRef(AnnotationContext *context, pa_Member *node, const SemKeepFlags *keep, pa_Node **out) {
    // The deferred-names flag is off while the parts are resolved, and each way out calls restore.
    // That only ORs the saved bit back, so a flag that was clear on entry stays clear.
    const uint8_t saved = context->flags & SEM_FLAG_DEFERRED_NAMES;
    context->flags &= uint8_t(~SEM_FLAG_DEFERRED_NAMES);
    auto restore = [&] { context->flags = uint8_t(context->flags | saved); };
    auto with_keep = [&](pa_Node *target) {
        // Flags are added and the number overwritten before annotation, so the lookup already sees
        // them. Other node types are annotated without the keep values.
        if (keep != nullptr && target != nullptr &&
            (target->type == E_COLUMN || target->type == E_VIEW_COLUMN || target->type == E_ALIAS_REF)) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(target);
            r->ref_flags |= keep->flags;
            r->ref_no = keep->number;
        }
        return AnnotateExpr(context, target);
    };
    // With a target present it is the answer, both as the result and through out, and the object
    // is dropped from the node. In the branch below, the member node itself is the result and only
    // out gets the resolved head.
    if (node->target != nullptr) {
        pa_Node *r = with_keep(node->target);
        restore();
        if (r == nullptr) return nullptr;
        node->object = nullptr;
        *out = r;
        return r;
    }
    pa_Node *head = node->object;
    if (head != nullptr && (head->type == E_VIEW_COLUMN || head->type == E_COLUMN || head->type == E_ALIAS_REF ||
                            head->type == E_QUERY_COLUMN)) {
        pa_Node *r = with_keep(head);
        if (r != nullptr) {
            restore();
            *out = r;
            return node;
        }
        // The head's own error is dropped so that the loop below can report the part of the name
        // that it selects.
        err_clear();
    }
    // Goes from the outermost member inwards through the objects and reports the first name whose
    // 0x02 bit is clear. For a.b.c that is c, then b if c has the bit set, and at last the head a.
    for (pa_Node *part = node; part != nullptr;) {
        if (part->type == E_MEMBER) {
            pa_Member *m = static_cast<pa_Member *>(part);
            pa_Node *member = m->member;
            if (member != nullptr && (member->type == E_COLUMN || member->type == E_IDENT)) {
                const char *name = member->type == E_COLUMN ? static_cast<pa_ColumnRef *>(member)->name
                                                            : static_cast<pa_Constant *>(member)->text;
                if (name != nullptr && (m->member_flags & 0x02) == 0) {
                    err_raise1(SEM_ERR_UNKNOWN_COLUMN, name);
                    break;
                }
            }
            part = m->object;
            continue;
        }
        if (part->type == E_VIEW_COLUMN || part->type == E_COLUMN || part->type == E_ALIAS_REF ||
            part->type == E_QUERY_COLUMN) {
            const char *name = static_cast<pa_ColumnRef *>(part)->name;
            err_raise1(SEM_ERR_UNKNOWN_COLUMN, name != nullptr ? name : "");
        }
        break;
    }
    restore();
    // Covers names where no part could be reported, so a null answer always comes with an error.
    if (!err_pending()) err_raise(SEM_ERR_EXPRESSION);
    return nullptr;
}
