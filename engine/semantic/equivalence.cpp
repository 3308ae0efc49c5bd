// Expression equivalence (see equivalence.h).
#include "engine/semantic/equivalence.h"

#include <string.h>

#include "engine/parser/queries.h"
#include "engine/parser/parser.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/tree_copy.h"
#include "utils/etc/collation.h"

namespace {

// Decides whether two expression trees have the same structure, and swaps matching subexpressions
// for others. ExprEquivalent is the recursive core: it strips wrappers from both nodes and
// compares them by node class, while the small helpers handle leaves, lists, windows and data
// types and call back into it for nested expressions. The replacement functions build a match test
// on top of it and hand that to replace_walk, which descends the tree and stores results in the
// parents' slots. A zero means only that no match was shown, and a node kind without a rule
// matches just itself. Callers must go on with the tree a replacement returns.
int names_equal(const UTCollationImplementationBase *cmp, const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return cmp->Compare(a, b) == 0;
}

// Needed because ExprEquivalent answers 0 for two null nodes. Optional parts come through here
// instead, so absent on both sides is a match and absent on one side is a difference.
bool both_absent_or(const UTCollationImplementationBase *cmp, pa_Node *a, pa_Node *b, int list_mode) {
    if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
    return ExprEquivalent(cmp, a, b, list_mode) != 0;
}

// Compares position by position, so order matters. The loop stops with the shorter list and the
// last test demands that both ended together: (a, b) against (a, b, c) leaves c over and fails.
bool lists_equivalent(const UTCollationImplementationBase *cmp, const pa_List *a, const pa_List *b, int list_mode) {
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
        if (!ExprEquivalent(cmp, static_cast<pa_Node *>(a->item), static_cast<pa_Node *>(b->item), list_mode))
            return false;
    return a == nullptr && b == nullptr;
}

// List mode 0 is fixed here, so IN lists inside an ordering key match only when both sides hold
// the same node.
bool order_lists_equivalent(const UTCollationImplementationBase *cmp, const pa_OrderItem *a, const pa_OrderItem *b) {
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
        if (a->direction != b->direction || !ExprEquivalent(cmp, a->expr, b->expr, 0)) return false;
    return a == nullptr && b == nullptr;
}

bool windows_equivalent(const UTCollationImplementationBase *cmp, const pa_Window *a, const pa_Window *b) {
    if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
    // Only the two low flag bits count; windows that differ in higher bits can still match.
    if ((a->flags & 0x03) != (b->flags & 0x03)) return false;
    if (!order_lists_equivalent(cmp, a->order_by, b->order_by)) return false;
    if (!lists_equivalent(cmp, a->partition_by, b->partition_by, 0)) return false;
    const pa_WindowFrame *f = a->frame, *g = b->frame;
    // A missing frame matches only a missing frame; no default frame is assumed in its place.
    if (f == nullptr || g == nullptr) return f == nullptr && g == nullptr;
    return f->unit == g->unit && f->start_kind == g->start_kind && f->end_kind == g->end_kind &&
           f->exclusion == g->exclusion && both_absent_or(cmp, f->start_offset, g->start_offset, 0) &&
           both_absent_or(cmp, f->end_offset, g->end_offset, 0);
}

// Up to 20 values a side, order and repetition do not matter, though the counts must agree. For
// (1, 1, 2) against (1, 2, 2) the first pass marks slots 0 and 1, the second pass finds the 2 of
// slot 2 in the first list, and the lists match. With more than 20 values on either side the
// comparison is positional, so the same values in another order no longer match.
bool in_lists_equivalent(const UTCollationImplementationBase *cmp, const pa_List *a, const pa_List *b) {
    size_t na = pa_list_length(a), nb = pa_list_length(b);
    // This exit also bounds the index into matched, which is a position in the second list.
    // Raising the limit means enlarging the array with it.
    if (na > 20 || nb > 20) return lists_equivalent(cmp, a, b, 1);
    if (na != nb) return false;
    // Every value of the first has a match in the second; every value of
    // the second that was not a first match has a match in the first.
    bool matched[20] = {};
    for (const pa_List *x = a; x != nullptr; x = x->next) {
        size_t i = 0;
        const pa_List *y = b;
        for (; y != nullptr; y = y->next, ++i)
            if (ExprEquivalent(cmp, static_cast<pa_Node *>(x->item), static_cast<pa_Node *>(y->item), 1)) break;
        if (y == nullptr) return false;
        matched[i] = true;
    }
    size_t i = 0;
    for (const pa_List *y = b; y != nullptr; y = y->next, ++i) {
        // A marked slot already has its partner in the first list. The unmarked ones must still be
        // looked up, or (1, 1) would match (1, 2), where both ones land on slot 0 and the 2 is
        // never seen.
        if (matched[i]) continue;
        const pa_List *x = a;
        for (; x != nullptr; x = x->next)
            if (ExprEquivalent(cmp, static_cast<pa_Node *>(y->item), static_cast<pa_Node *>(x->item), 1)) break;
        if (x == nullptr) return false;
    }
    return true;
}

bool commutative(uint32_t type) {
    return type == E_ADD || type == E_MUL || type == E_AND || type == E_OR || type == E_EQ || type == E_NE;
}

// Answers the operator that gives the same test with its operands exchanged, or 0 when there is
// none. Equality and inequality are left out because they mirror to themselves and commutative
// covers them.
uint32_t mirrored(uint32_t type) {
    switch (type) {
    case E_LT: return E_GT;
    case E_GT: return E_LT;
    case E_LE: return E_GE;
    case E_GE: return E_LE;
    default: return 0;
    }
}

// Text is compared by bytes, not by collation, so 'A' and 'a' differ here whatever the identifier
// rules say. Chained pieces must also be split alike: 'ab' 'c' against 'a' 'bc' fails on the
// length of the first piece.
bool text_leaves_equal(const pa_Constant *a, const pa_Constant *b, bool chained) {
    for (; a != nullptr && b != nullptr; a = a->next_piece, b = b->next_piece) {
        // The lengths are tested first so that memcmp reads no further than both texts reach.
        if (a->text_len != b->text_len || (a->text_flags & 0x0E) != (b->text_flags & 0x0E) ||
            memcmp(a->text, b->text, a->text_len) != 0)
            return false;
        if (!chained) return true;
    }
    return a == nullptr && b == nullptr;
}

// Leaf types not listed answer 0, so two separate nodes of such a type do not match. The identity
// tests in ExprEquivalent have already let a shared node through.
int leaves_equivalent(const UTCollationImplementationBase *cmp, pa_Node *a, pa_Node *b) {
    if (a->type != b->type) return 0;
    switch (a->type) {
    case E_IDENT: {
        const pa_Constant *x = static_cast<pa_Constant *>(a), *y = static_cast<pa_Constant *>(b);
        // Names of different lengths fail before the collation is asked.
        return x->text_len == y->text_len &&
               cmp->CompareSized(reinterpret_cast<const uint8_t *>(x->text), x->text_len,
                                 reinterpret_cast<const uint8_t *>(y->text), y->text_len) == 0;
    }
    case E_DATEPART:
    case E_INTEGER:
        return static_cast<pa_IntegerLeaf *>(a)->value == static_cast<pa_IntegerLeaf *>(b)->value;
    case E_COLUMN:
    case E_QUERY_COLUMN: {
        const pa_ColumnRef *x = static_cast<pa_ColumnRef *>(a), *y = static_cast<pa_ColumnRef *>(b);
        // Number 0 with no table on either side is compared by name. The qualifier must be present
        // on both or absent on both, so t.a does not match a plain a, and two nameless references
        // do not match either.
        if (x->column_no == 0) {
            if (y->column_no != 0) return 0;
            if (x->table == nullptr && y->table == nullptr) {
                if (x->name == nullptr || y->name == nullptr) return 0;
                if ((x->qualifier == nullptr) != (y->qualifier == nullptr)) return 0;
                if (x->qualifier != nullptr && !names_equal(cmp, x->qualifier, y->qualifier)) return 0;
                return names_equal(cmp, x->name, y->name);
            }
        }
        // The table is compared by address, so columns with the same number under two different
        // table nodes stay distinct.
        return x->column_no == y->column_no && x->table == y->table;
    }
    case E_NUMERIC: {
        const pa_NumericLeaf *x = static_cast<pa_NumericLeaf *>(a), *y = static_cast<pa_NumericLeaf *>(b);
        // The first byte must agree before memcmp because it sets the span: with 4 there, 6 bytes
        // are compared. Precision and scale take part too, so equal amounts of different precision
        // do not match.
        return x->precision_scale == y->precision_scale && x->value[0] == y->value[0] &&
               memcmp(x->value, y->value, size_t(x->value[0]) + 2) == 0;
    }
    case E_STRING:
        return text_leaves_equal(static_cast<pa_Constant *>(a), static_cast<pa_Constant *>(b), false);
    // A float is compared as written, so 1e1 and 10e0 do not match.
    case E_FLOAT:
    case E_STRING_PIECES:
        return text_leaves_equal(static_cast<pa_Constant *>(a), static_cast<pa_Constant *>(b), true);
    case E_TYPED_LITERAL:
        return static_cast<pa_TypedLiteral *>(a)->value_no == static_cast<pa_TypedLiteral *>(b)->value_no;
    // These leaves hold nothing to compare, so the equal type settles it. NULL matches NULL here,
    // unlike under the SQL = operator, because the question is sameness of form.
    case E_NULL:
    case E_CURRENT_USER: case E_CURRENT_REMOTE_USER: case E_CURRENT_PUBLISHER: case E_CURRENT_DATABASE:
    case E_CURRENT_DATE: case E_CURRENT_TIME: case E_CURRENT_TIMESTAMP: case E_CURRENT_UTC_TIMESTAMP:
    case E_RESERVED109: case E_RESERVED110: case E_TRUE: case E_FALSE:
        return 1;
    default:
        return 0;
    }
}

// Base type, length and scale must agree exactly, so casts to varchar(10) and varchar(20) differ.
// A type name on one side only is a difference.
bool types_equal(const UTCollationImplementationBase *cmp, const pa_DataType *x, const pa_DataType *y) {
    if (x == nullptr || y == nullptr) return x == y;
    if (x->base_type != y->base_type || x->length != y->length || x->scale != y->scale) return false;
    if (x->type_name == nullptr || y->type_name == nullptr) return x->type_name == y->type_name;
    size_t lx = strlen(x->type_name), ly = strlen(y->type_name);
    return lx == ly && cmp->CompareSized(reinterpret_cast<const uint8_t *>(x->type_name), lx,
                                         reinterpret_cast<const uint8_t *>(y->type_name), ly) == 0;
}

}  // namespace

int ExprEquivalent(const UTCollationImplementationBase *cmp, pa_Node *a, pa_Node *b, int list_mode) {
    for (;;) {
        if (a == nullptr || b == nullptr) return 0;
        if (a == b) return 1;
        a = SkipExprWrappers(a);
        b = SkipExprWrappers(b);
        if (a == b) return 1;
        // A hit on the nodes as SkipExprWrappers left them settles the matter, whatever
        // PA_TREF_MERGED says. A miss decides nothing, and both nodes are unwrapped further.
        if (a->type == E_VIEW_COLUMN && b->type == E_VIEW_COLUMN) {
            const pa_ColumnRef *x = static_cast<pa_ColumnRef *>(a), *y = static_cast<pa_ColumnRef *>(b);
            if (x->table != nullptr && x->table == y->table && x->column_no == y->column_no) return 1;
        }
        a = UnwrapParseNode(a);
        b = UnwrapParseNode(b);
        if (a == b) return 1;
        // With a table on both sides this second test is final: a mismatch, or a table flagged
        // PA_TREF_MERGED, answers 0 without a look at the targets.
        if (a->type == E_VIEW_COLUMN && b->type == E_VIEW_COLUMN) {
            const pa_ColumnRef *x = static_cast<pa_ColumnRef *>(a), *y = static_cast<pa_ColumnRef *>(b);
            if (x->table != nullptr && y->table != nullptr)
                return x->column_no == y->column_no && x->table == y->table &&
                       (static_cast<pa_TableName *>(x->table)->ref_flags & PA_TREF_MERGED) == 0;
        }
        pa_NodeClass ca = pa_node_class(a->type), cb = pa_node_class(b->type);
        if (ca == PA_CLASS_LEAF && cb == PA_CLASS_LEAF) return leaves_equivalent(cmp, a, b);
        if (a->type != b->type) {
            // Nodes of different types can match only as a comparison and its mirror. For a < b
            // and b > a, the left a is paired with the right a, then the right b with the left b.
            uint32_t m = mirrored(a->type);
            if (m != 0 && m == b->type) {
                const pa_Binary *x = static_cast<pa_Binary *>(a), *y = static_cast<pa_Binary *>(b);
                return ExprEquivalent(cmp, x->left, y->right, list_mode) &&
                       ExprEquivalent(cmp, x->right, y->left, list_mode);
            }
            return 0;
        }
        switch (ca) {
        // Goes round the loop instead of recursing, so a long chain of unary nodes takes no extra
        // stack, and wrappers around the operands are stripped at the top again.
        case PA_CLASS_UNARY:
            a = static_cast<pa_Unary *>(a)->operand;
            b = static_cast<pa_Unary *>(b)->operand;
            continue;
        case PA_CLASS_BINARY: {
            const pa_Binary *x = static_cast<pa_Binary *>(a), *y = static_cast<pa_Binary *>(b);
            if (ExprEquivalent(cmp, x->left, y->left, list_mode) && ExprEquivalent(cmp, x->right, y->right, list_mode))
                return 1;
            // Operands are exchanged but never regrouped: a + b matches b + a, while (a + b) + c
            // does not match a + (b + c).
            return commutative(a->type) && ExprEquivalent(cmp, x->left, y->right, list_mode) &&
                   ExprEquivalent(cmp, x->right, y->left, list_mode);
        }
        case PA_CLASS_TERNARY: {
            const pa_Ternary *x = static_cast<pa_Ternary *>(a), *y = static_cast<pa_Ternary *>(b);
            if (!ExprEquivalent(cmp, x->first, y->first, list_mode) ||
                !ExprEquivalent(cmp, x->second, y->second, list_mode))
                return 0;
            // Two missing third parts are a match only for the types named here. When one side
            // alone lacks the part, the call below answers 0 on the null.
            if (x->third == nullptr && y->third == nullptr)
                return a->type == E_LIKE || a->type == E_IF || a->type == E_CASE || a->type == E_WHEN;
            return ExprEquivalent(cmp, x->third, y->third, list_mode);
        }
        case PA_CLASS_CALL: {
            const pa_Call *x = static_cast<pa_Call *>(a), *y = static_cast<pa_Call *>(b);
            if (x->function_id != y->function_id) return 0;
            // For a user function an equal function_id is not enough: the name nodes must be of
            // one type, column or member, and equivalent themselves.
            if (a->type == E_USER_FUNC) {
                if (x->name == nullptr || y->name == nullptr || x->name->type != y->name->type ||
                    (x->name->type != E_COLUMN && x->name->type != E_MEMBER) ||
                    !ExprEquivalent(cmp, x->name, y->name, 0))
                    return 0;
            }
            if (!lists_equivalent(cmp, x->args, y->args, list_mode)) return 0;
            return windows_equivalent(cmp, x->window, y->window);
        }
        case PA_CLASS_IN_LIST: {
            if (!list_mode) return 0;
            const pa_InList *x = static_cast<pa_InList *>(a), *y = static_cast<pa_InList *>(b);
            if (!ExprEquivalent(cmp, x->operand, y->operand, list_mode)) return 0;
            return in_lists_equivalent(cmp, x->values, y->values);
        }
        case PA_CLASS_CAST: {
            const pa_Cast *x = static_cast<pa_Cast *>(a), *y = static_cast<pa_Cast *>(b);
            if (!ExprEquivalent(cmp, x->operand, y->operand, list_mode)) return 0;
            if (!types_equal(cmp, x->data_type, y->data_type)) return 0;
            if (x->style == nullptr && y->style == nullptr) return 1;
            return ExprEquivalent(cmp, x->style, y->style, list_mode);
        }
        case PA_CLASS_MEMBER: {
            const pa_Member *x = static_cast<pa_Member *>(a), *y = static_cast<pa_Member *>(b);
            return both_absent_or(cmp, x->object, y->object, list_mode) &&
                   both_absent_or(cmp, x->member, y->member, list_mode) &&
                   both_absent_or(cmp, x->target, y->target, list_mode);
        }
        // Blocks and joins end here, so two subqueries written alike do not match unless they are
        // one node.
        default:
            return 0;
        }
    }
}

namespace {

// Picks the most specific comparer first. The functions below all take theirs from here, so one
// context matches names in one way.
const UTCollationImplementationBase *comparer_of(const AnnotationContext *context) {
    if (context->idCompare != nullptr) return context->idCompare;
    if (context->factory != nullptr) return context->factory->collation;
    return pa_default_collation();
}

// One replacement walk: `single` gives the replacement of a node (or null
// when it is not replaced); `keep_columns` keeps an unreplaced E_COLUMN or
// materialised view column as the source node rather than its copy.
template <class Replace>
pa_Node *replace_walk(AnnotationContext *context, pa_Node *node, int copy_first, bool keep_columns,
                      const Replace &replace) {
    if (node == nullptr) return nullptr;
    // Asked before the walk goes deeper, so the outermost match is replaced whole and its
    // replacement is not walked. Replacing a by a + 1 in a * a gives (a + 1) * (a + 1) and ends
    // there.
    if (pa_Node *r = replace(node)) return r;
    pa_NodeClass cls = pa_node_class(node->type);
    // Where the walk passes through an alias or a reference to one, the walked expression takes
    // its place and the alias layer drops out of the result.
    if (node->type == E_ALIAS_REF)
        return replace_walk(context, static_cast<pa_ColumnRef *>(node)->target, 0, keep_columns, replace);
    if (node->type == E_ALIAS) return replace_walk(context, static_cast<pa_Alias *>(node)->expr, 0, keep_columns, replace);
    if (cls == PA_CLASS_BLOCK || cls == PA_CLASS_JOIN) return node;
    bool materialised_view_column = node->type == E_VIEW_COLUMN &&
                                    (static_cast<pa_ColumnRef *>(node)->ref_flags & PA_REF_MATERIALISED) != 0;
    if (keep_columns && (node->type == E_COLUMN || materialised_view_column)) return node;
    pa_Node *work = node;
    // The copy is made once, at the entry. The recursion passes 0 and overwrites child slots
    // directly, which alters the caller's own tree when no copy was asked for.
    if (copy_first) {
        work = CopyForRewrite(context, node, false, nullptr, true);
        if (work == nullptr) return nullptr;
    }
    auto sub = [&](pa_Node *child) { return replace_walk(context, child, 0, keep_columns, replace); };
    switch (cls) {
    case PA_CLASS_LEAF:
        // A column answers the node passed in, so a tree that is a lone column comes back as the
        // source node even with copy_first.
        return node->type == E_COLUMN ? node : work;
    case PA_CLASS_UNARY: {
        pa_Unary *u = static_cast<pa_Unary *>(work);
        u->operand = sub(u->operand);
        return work;
    }
    case PA_CLASS_CAST: {
        pa_Cast *c = static_cast<pa_Cast *>(work);
        c->operand = sub(c->operand);
        return work;
    }
    case PA_CLASS_BINARY: {
        pa_Binary *b = static_cast<pa_Binary *>(work);
        b->left = sub(b->left);
        b->right = sub(b->right);
        return work;
    }
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(work);
        t->first = sub(t->first);
        t->second = sub(t->second);
        // The walk answers null for null, so a missing third part stays missing.
        t->third = sub(t->third);
        return work;
    }
    case PA_CLASS_CALL: {
        pa_Call *c = static_cast<pa_Call *>(work);
        for (pa_List *a = c->args; a != nullptr; a = a->next) a->item = sub(static_cast<pa_Node *>(a->item));
        if (pa_Window *w = c->window) {
            for (pa_OrderItem *o = w->order_by; o != nullptr; o = o->next) o->expr = sub(o->expr);
            for (pa_List *p = w->partition_by; p != nullptr; p = p->next) p->item = sub(static_cast<pa_Node *>(p->item));
            if (w->frame != nullptr) {
                w->frame->start_offset = sub(w->frame->start_offset);
                w->frame->end_offset = sub(w->frame->end_offset);
            }
        }
        return work;
    }
    case PA_CLASS_IN_LIST: {
        pa_InList *i = static_cast<pa_InList *>(work);
        i->operand = sub(i->operand);
        for (pa_List *v = i->values; v != nullptr; v = v->next) v->item = sub(static_cast<pa_Node *>(v->item));
        return work;
    }
    case PA_CLASS_MEMBER: {
        pa_Member *m = static_cast<pa_Member *>(work);
        m->target = sub(m->target);
        m->object = sub(m->object);
        return work;
    }
    case PA_CLASS_VIEW_COLUMN: {
        // A materialised view column stands for itself; otherwise the walked target takes the
        // node's place.
        if (materialised_view_column) return work;
        return sub(static_cast<pa_ColumnRef *>(work)->target);
    }
    default:
        return work;
    }
}

}  // namespace

int ExprEquivalentCtx(AnnotationContext *context, pa_Node *a, pa_Node *b, int list_mode) {
    return ExprEquivalent(comparer_of(context), a, b, list_mode);
}

pa_List *FindEquivalentInList(AnnotationContext *context, pa_List *list, pa_Node *expr) {
    const UTCollationImplementationBase *cmp = comparer_of(context);
    // Unwrapped once, ahead of the loop, as it serves every comparison.
    pa_Node *e = UnwrapParseNode(expr);
    for (pa_List *l = list; l != nullptr; l = l->next)
        if (ExprEquivalent(cmp, UnwrapParseNode(static_cast<pa_Node *>(l->item)), e, 0)) return l;
    return nullptr;
}

pa_Node *ReplaceExpr(AnnotationContext *context, pa_Node *tree, pa_Node *from, pa_Node *to, int copy_first) {
    if (tree == nullptr) return nullptr;
    const UTCollationImplementationBase *cmp = comparer_of(context);
    // The source tree comes back here even when copy_first is set, so callers must not take the
    // result for a fresh copy.
    if (ExprEquivalent(cmp, from, to, 0)) return tree;
    bool failed = false;
    auto replace = [&](pa_Node *node) -> pa_Node * {
        if (!ExprEquivalent(cmp, node, from, 0)) return nullptr;
        pa_Node *copy = CopyForRewrite(context, to, true, nullptr, true);
        // Null from this callback means "not replaced", so it cannot report a failed copy. The
        // flag does that, and the old node stands in until the walk ends. Each match gets its own
        // copy, so no replacement is shared between two parents.
        if (copy == nullptr) failed = true;
        return copy != nullptr ? copy : node;
    };
    pa_Node *result = replace_walk(context, tree, copy_first, false, replace);
    // After a failure without copy_first the caller's tree may already hold some of the
    // replacements.
    return failed ? nullptr : result;
}

pa_Node *ReplaceExprList(AnnotationContext *context, pa_Node *tree, pa_List *from_list, pa_List *to_list,
                         int copy_first) {
    if (tree == nullptr || from_list == nullptr || to_list == nullptr) return tree;
    const UTCollationImplementationBase *cmp = comparer_of(context);
    // Items are paired by position and the shorter list ends the pairing; what is left over in the
    // longer one takes no part.
    bool all_same = true;
    for (pa_List *f = from_list, *t = to_list; f != nullptr && t != nullptr; f = f->next, t = t->next)
        if (!ExprEquivalent(cmp, static_cast<pa_Node *>(f->item), static_cast<pa_Node *>(t->item), 0)) all_same = false;
    if (all_same) return tree;
    bool failed = false;
    auto replace = [&](pa_Node *node) -> pa_Node * {
        // The first matching pair wins and its result is not matched again, so the pairs act at
        // once. From (a, b) to (b, a), a + b becomes b + a; one pair after the other would end in
        // a + a.
        for (pa_List *f = from_list, *t = to_list; f != nullptr && t != nullptr; f = f->next, t = t->next) {
            if (!ExprEquivalent(cmp, node, static_cast<pa_Node *>(f->item), 0)) continue;
            pa_Node *to = static_cast<pa_Node *>(t->item);
            pa_Node *r = to != nullptr && (to->type == E_ALIAS || to->type == E_ALIAS_REF)
                             ? MakeAliasRef(context, to, true)
                             : CopyForRewrite(context, to, true, nullptr, true);
            if (r == nullptr) failed = true;
            return r != nullptr ? r : node;
        }
        return nullptr;
    };
    pa_Node *result = replace_walk(context, tree, copy_first, false, replace);
    return failed ? nullptr : result;
}
