// Which query block an aggregate belongs to, and the small typing routines
// of annotation.
//
// The level of an aggregate's argument is a small lattice: 0 nothing seen,
// 1 constants only, 2 columns of the aggregate's own block (or anything that
// counts as local: a subquery, an unknown node), 3 columns of one enclosing
// block only, 4 mixed levels (an error). An aggregate whose arguments are
// all of level 3 belongs to the enclosing block, which gets its
// aggregate-seen flag and becomes the call's owning block.
#include <stdio.h>
#include <string.h>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"

namespace {

// Walks an aggregate's argument tree to one level number, and sets the domain and size that
// annotation gives to nodes. The two entry checks start the walk at level 0; it recurses into
// operands, hands column references to the classifier and nested calls to their own routine, and
// folds the results together by the level lattice. Classifying a column can also write to the call
// and to the enclosing select. Errors are left pending on the request, so a returned level means
// something only after err_pending() has been checked.
const char *call_name_text(const pa_Call *call) {
    const pa_Node *n = call != nullptr ? call->name : nullptr;
    while (n != nullptr && n->type == E_MEMBER) {
        const pa_Member *m = static_cast<const pa_Member *>(n);
        n = m->member != nullptr ? m->member : m->object;
    }
    if (n == nullptr) return "";
    if (n->type == E_COLUMN) {
        const char *s = static_cast<const pa_ColumnRef *>(n)->name;
        return s != nullptr ? s : "";
    }
    if (n->type == E_IDENT || n->type == E_STRING) return static_cast<const pa_Constant *>(n)->text;
    if (n->type == E_FUNC || n->type == E_USER_FUNC) return call_name_text(static_cast<const pa_Call *>(n));
    return "";
}

bool is_aggregate(const pa_Call *call) { return call != nullptr && (call->call_flags & PA_CALL_AGGREGATE) != 0; }

// The mark is cleared as well as set, so a reference walked again under a different call shows
// that call's nature and not the earlier one's.
void set_aggregate_arg(pa_ColumnRef *r, const pa_Call *call) {
    if (is_aggregate(call)) r->ref_flags |= PA_REF_AGGREGATE_ARG;
    else r->ref_flags &= uint8_t(~PA_REF_AGGREGATE_ARG);
}

// These type tests compare ranges of the node type codes, so they depend on the order of the E_
// constants: a type inserted inside a range is walked as a member of that group.
bool is_binary_for_levels(uint32_t t) {
    return (t >= E_ADD && t <= E_MOD) || (t >= E_AND && t <= E_BITXOR) || (t >= E_EQ && t <= E_LT) ||
           t == E_CONCAT || t == E_CASE_VALUE;
}

bool is_unary_for_levels(uint32_t t) {
    return t == E_NEG || t == E_BITNOT || (t >= E_PAREN && t <= E_ALL) || t == E_UPDATE_TEST ||
           t == E_CONFLICT_TEST || (t >= E_NOT && t <= E_IS_UNKNOWN) || t == E_DISTINCT_ARG;
}

bool is_constant_for_levels(uint32_t t) {
    return t == E_TRIGGER_EVENT || t == E_IDENT || t == E_DATEPART || t == E_HOSTVAR || t == E_NUMERIC ||
           t == E_INTEGER || t == E_HEX_INTEGER || (t >= E_FLOAT && t <= E_CURRENT_UTC_TIMESTAMP);
}

int level_of_call(AnnotationContext *c, pa_Call *outer, pa_Call *inner, int level) {
    // A window flagged as an ordered aggregate does not make the inner call a window function
    // here.
    const bool inner_window = inner->window != nullptr && (inner->window->flags & PA_WINDOW_ORDERED_AGGREGATE) == 0;
    // Refused are an aggregate or window function inside an aggregate, and a window function that
    // is no aggregate inside a plain call. An aggregate inside a plain call passes.
    if ((is_aggregate(outer) && (is_aggregate(inner) || inner_window)) ||
        (!is_aggregate(outer) && inner_window && !is_aggregate(inner))) {
        err_raise1(SEM_ERR_EXPRESSION, call_name_text(inner));
        return level;
    }
    int inner_level = 0;
    for (pa_List *l = inner->args; l != nullptr; l = l->next) {
        // Columns are classified against the outer call, not the inner one, so an enclosing block
        // found here becomes the owner of the outer call. The level runs on from argument to
        // argument, starting at 0; a call without arguments therefore adds nothing.
        inner_level = AggregateLevel(c, outer, static_cast<pa_Node *>(l->item), inner_level);
        if (err_pending()) return level;
    }
    return CombineLevel(level, inner_level, true);
}

}  // namespace

// Joins two levels. 0 changes nothing, constants give way to whatever else is seen, and 4 absorbs
// everything. A local column (2) with an outer one (3) gives 4 in either order. Two outer levels
// stay 3 only with strictOuter, which level_of_call passes; without it they give 4.
int CombineLevel(int a, int b, bool strictOuter) {
    switch (a) {
    case 0: return b;
    case 1: return b == 0 ? 1 : b;
    case 2: return b <= 2 ? 2 : 4;
    case 3:
        if (b == 0 || b == 1) return 3;
        if (b == 3 && strictOuter) return 3;
        return 4;
    default: return 4;
    }
}

// Folds the level of expr into the level passed in and returns the result; a null expr returns it
// unchanged. The loop steps down the first or left operand and recurses only for the others, so a
// left-deep chain such as a + b + c + d does not deepen the stack along its spine. Once the level
// is 4 the walk ends, since nothing can change it.
int AggregateLevel(AnnotationContext *context, pa_Call *call, pa_Node *expr, int level) {
    AnnotationContext *c = context;
    pa_Node *n = expr;
    while (n != nullptr && level != 4) {
        // Tested on every round, because operands on the right, list values and aliases still
        // recurse.
        if (sem_stack_short()) {
            err_raise(SEM_ERR_STACK);
            return level;
        }
        if (err_pending()) return level;
        const uint32_t t = n->type;
        if (t == E_BETWEEN || t == E_IF || t == E_CASE || t == E_WHEN || t == E_LIKE) {
            pa_Ternary *x = static_cast<pa_Ternary *>(n);
            // The third operand may be absent (the second and first go through the null-tolerant
            // walk). Side operands start from 0 and are combined afterwards, so each is judged on
            // its own.
            if (x->third != nullptr) level = CombineLevel(level, AggregateLevel(c, call, x->third, 0), false);
            level = CombineLevel(level, AggregateLevel(c, call, x->second, 0), false);
            n = x->first;
            continue;
        }
        if (is_binary_for_levels(t) || t == E_ESTIMATE) {
            pa_Binary *b = static_cast<pa_Binary *>(n);
            level = CombineLevel(level, AggregateLevel(c, call, b->right, 0), false);
            n = b->left;
            continue;
        }
        if (is_unary_for_levels(t)) {
            n = static_cast<pa_Unary *>(n)->operand;
            continue;
        }
        if (t == E_CAST) {
            n = static_cast<pa_Cast *>(n)->operand;
            continue;
        }
        if (t == E_ALIAS) {
            n = static_cast<pa_Alias *>(n)->expr;
            continue;
        }
        if (t == E_IN || t == E_CONTAINS) {
            pa_InList *in = static_cast<pa_InList *>(n);
            for (pa_List *l = in->values; l != nullptr; l = l->next)
                level = CombineLevel(level, AggregateLevel(c, call, static_cast<pa_Node *>(l->item), 0), false);
            n = in->operand;
            continue;
        }
        if (is_constant_for_levels(t)) return CombineLevel(level, 1, false);
        if (t == E_MEMBER) {
            pa_Member *m = static_cast<pa_Member *>(n);
            // A member that was resolved is judged by its target; only an unresolved one falls
            // back to the object it is taken from.
            if (m->target != nullptr && (m->target->type == E_COLUMN || m->target->type == E_VIEW_COLUMN)) {
                pa_ColumnRef *r = static_cast<pa_ColumnRef *>(m->target);
                set_aggregate_arg(r, call);
                return CombineLevel(level, ClassifyColumnForAggregate(c, call, r), false);
            }
            if (m->target != nullptr) return CombineLevel(level, AggregateLevel(c, call, m->target, 0), false);
            return CombineLevel(level, AggregateLevel(c, call, m->object, 0), false);
        }
        if (t == E_COLUMN || t == E_VIEW_COLUMN) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            set_aggregate_arg(r, call);
            if (r->name == nullptr) return CombineLevel(level, 2, false);  // COUNT(*)
            // An unresolved name counts as a constant: it is tied to no block and so cannot make
            // the levels mixed.
            if ((r->ref_flags & PA_REF_UNRESOLVED) != 0) return CombineLevel(level, 1, false);
            return CombineLevel(level, ClassifyColumnForAggregate(c, call, r), false);
        }
        if (t == E_ALIAS_REF) {
            // References to select-list aliases are accepted only while the current block is a
            // SELECT.
            if (c->currentBlock == nullptr || c->currentBlock->type != E_SELECT) {
                err_raise(SEM_ERR_AGGREGATE_MISPLACED);
                return level;
            }
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            set_aggregate_arg(r, call);
            if (r->name != nullptr && (r->ref_flags & PA_REF_STAYS_REFERENCE) != 0 && r->target != nullptr &&
                r->target->type == E_ALIAS) {
                // Aliases may be defined through other aliases. The depth is kept in the context
                // because it spans recursive calls, and every exit must take its own step off
                // again. The 21st nested alias raises the error, which also ends a chain of
                // aliases that leads back to itself.
                if (++c->aliasDepth > 20) {
                    err_raise1(SEM_ERR_ALIAS_DEPTH, r->name);
                    c->aliasDepth--;
                    return level;
                }
                const int inner = AggregateLevel(c, call, static_cast<pa_Alias *>(r->target)->expr, 0);
                c->aliasDepth--;
                return CombineLevel(level, inner, false);
            }
            return CombineLevel(level, 2, false);
        }
        // A subquery is local as a whole and its inside is not walked here. Under a call that is
        // no aggregate it also raises an error, although a level is still returned.
        if (t >= E_SELECT && t <= E_EXCEPT) {
            if (!is_aggregate(call)) err_raise1(SEM_ERR_EXPRESSION, call_name_text(call));
            return CombineLevel(level, 2, false);
        }
        if (t == E_FUNC || t == E_USER_FUNC) return level_of_call(c, call, static_cast<pa_Call *>(n), level);
        if (t == E_TSEQUAL) {
            pa_Node *op = static_cast<pa_Unary *>(n)->operand;
            if (op != nullptr && (op->type == E_FUNC || op->type == E_USER_FUNC))
                return level_of_call(c, call, static_cast<pa_Call *>(op), level);
            n = op;
            continue;
        }
        return CombineLevel(level, 2, false);
    }
    return level;
}

// Answers 1 when the argument is acceptable and 0 with an error pending. Levels 0 to 2 pass; a
// column of an enclosing block (3) or a mix (4) is refused.
int CheckAggregateArgument(AnnotationContext *context, pa_Call *call, pa_Node *expr) {
    const int level = AggregateLevel(context, call, expr, 0);
    if (err_pending()) return 0;
    if (level == 3 || level == 4) {
        err_raise1(SEM_ERR_EXPRESSION, call_name_text(call));
        return 0;
    }
    return 1;
}

// Answers 1 when the aggregate belongs to the enclosing block. 0 covers both the aggregate's own
// block and a raised error, so a caller has to check err_pending() to tell them apart.
int AggregateOwnerLevel(AnnotationContext *context, pa_Call *call) {
    int level = 0;
    if (call->args == nullptr) return 0;
    for (pa_List *l = call->args; l != nullptr; l = l->next) {
        // The level is carried from one argument to the next: a local column first gives 2, an
        // outer column in the second argument then gives 4, and the mixed-level error is raised.
        level = AggregateLevel(context, call, static_cast<pa_Node *>(l->item), level);
        if (err_pending()) return 0;
        if (level == 4) {
            err_raise1(is_aggregate(call) ? SEM_ERR_AGGREGATE_MIXED : SEM_ERR_EXPRESSION, call_name_text(call));
            return 0;
        }
    }
    if (level == 3) {
        if (is_aggregate(call)) return 1;
        err_raise1(SEM_ERR_EXPRESSION, call_name_text(call));
        return 0;
    }
    return 0;
}

// Looks for the column's table in the current block first and then in exactly one enclosing block.
// A column without a base table reference answers 0, which leaves the caller's level as it was.
int ClassifyColumnForAggregate(AnnotationContext *context, pa_Call *call, pa_ColumnRef *column) {
    if (column->table == nullptr || column->table->type != E_TABLE_NAME) return 0;
    pa_TableName *ref = static_cast<pa_TableName *>(column->table);
    pa_Node *block = context->currentBlock;
    // A merged reference counts as local without a search of the table lists.
    if ((ref->ref_flags & PA_TREF_MERGED) != 0) return 2;
    if (block == nullptr || pa_node_class(block->type) != PA_CLASS_BLOCK) return 2;
    if (block->type == E_SELECT || block->type == E_INSERT || block->type == E_UPDATE || block->type == E_DELETE) {
        if (ListContains(static_cast<pa_QueryHead *>(block)->table_refs, ref)) return 2;
    }
    pa_Node *outer = static_cast<pa_Block *>(block)->enclosing_block;
    // Only a SELECT can take over an aggregate from the block inside it.
    if (outer == nullptr || outer->type != E_SELECT) {
        err_raise(SEM_ERR_AGGREGATE_MISPLACED);
        return 3;
    }
    pa_Select *s = static_cast<pa_Select *>(outer);
    // The table is in neither block, so it lies further out than an aggregate may reach.
    if (!ListContains(s->table_refs, ref)) {
        err_raise1(SEM_ERR_AGGREGATE_TOO_FAR, call_name_text(call));
        return 2;
    }
    // These writes happen while the argument is still being walked. A later operand can still turn
    // the level into 4, in which case the error raised by the caller is what counts.
    s->group_flags |= SEM_GROUP_AGGREGATE;
    call->owner_block = s;
    if ((s->group_flags & SEM_GROUP_NO_AGG_2) != 0) err_raise(SEM_ERR_AGGREGATE_MISPLACED);
    return 3;
}

// Follows the input links of set operations and other blocks down to a SELECT and raises an error
// unless its list has exactly one item; an empty list is refused too. A query that leads to no
// SELECT passes silently.
void RequireSingleSelectItem(AnnotationContext *, pa_Node *query) {
    pa_Node *n = query;
    while (n != nullptr && n->type != E_SELECT && pa_node_class(n->type) == PA_CLASS_BLOCK)
        n = static_cast<pa_Block *>(n)->input;
    if (n == nullptr || n->type != E_SELECT) return;
    pa_List *l = static_cast<pa_Select *>(n)->select_list;
    if (l == nullptr || l->next != nullptr) err_raise(SEM_ERR_SUBQUERY_WIDTH);
}

// Reads the constant's bytes with the most significant first: the bytes 01 and 02 give (1 << 8) |
// 2 = 258. No bytes give 0, which is also the answer after the out-of-range error.
uint32_t HexIntegerValue(const pa_Node *leaf) {
    const pa_Constant *k = static_cast<const pa_Constant *>(leaf);
    if (k->text_len > 4) {
        // More than four bytes would not fit: keeping the low bytes would
        // give a different number than the one written.
        char text[2 + 2 * 16 + 4];
        int at = snprintf(text, sizeof text, "0x");
        // At most 16 bytes are printed: the text starts at 2 and grows by 2 per byte, reaching 34,
        // the loop's limit in the 38-byte buffer. The last 4 hold the three dots and the NUL.
        for (uint16_t i = 0; i < k->text_len && at < int(sizeof text) - 4; i++)
            at += snprintf(text + at, sizeof text - size_t(at), "%02X", uint8_t(k->text[i]));
        if (k->text_len > 16) snprintf(text + at, sizeof text - size_t(at), "...");
        err_raise1(SEM_ERR_VALUE_OUT_OF_RANGE, text);
        return 0;
    }
    uint32_t v = 0;
    // The cast to uint8_t keeps a byte of 80 hex or more from being sign-extended over the higher
    // bytes.
    for (uint16_t i = 0; i < k->text_len; i++) v = (v << 8) | uint8_t(k->text[i]);
    return v;
}

void RaiseWithMemberText(pa_Node *member, int entry) {
    // The chain's levels from the outermost inwards; the innermost node's
    // name comes first in the text.
    const pa_Node *levels[64];
    int count = 0;
    const pa_Node *n = member;
    // For a.b.c the outermost node holds c, so levels gets c and then b, and n ends at a. In a
    // chain deeper than 64 the innermost part is left out, and the text begins with a separator.
    while (n != nullptr && n->type == E_MEMBER && count < 64) {
        levels[count++] = n;
        n = static_cast<const pa_Member *>(n)->object;
    }
    char text[150];
    size_t at = 0;
    text[0] = '\0';
    auto put = [&](const char *s) {
        if (s == nullptr) return;
        // One byte is kept back for the NUL, so a long name is cut at 149 characters in total and
        // later pieces add nothing.
        const size_t room = sizeof text - 1 - at;
        size_t len = strlen(s);
        if (len > room) len = room;
        memcpy(text + at, s, len);
        at += len;
        text[at] = '\0';
    };
    auto name_of = [](const pa_Node *x) -> const char * {
        if (x == nullptr) return "";
        if (x->type == E_COLUMN || x->type == E_ALIAS_REF || x->type == E_VIEW_COLUMN) {
            const pa_ColumnRef *r = static_cast<const pa_ColumnRef *>(x);
            return r->name != nullptr ? r->name : "";
        }
        if (x->type == E_IDENT || x->type == E_STRING) return static_cast<const pa_Constant *>(x)->text;
        return "";
    };
    if (n != nullptr) {
        if (n->type == E_COLUMN && static_cast<const pa_ColumnRef *>(n)->qualifier != nullptr) {
            put(static_cast<const pa_ColumnRef *>(n)->qualifier);
            put(".");
        }
        put(name_of(n));
    }
    // Runs backwards, because the last level collected is the one next to the innermost name.
    for (int i = count - 1; i >= 0; i--) {
        const pa_Member *m = static_cast<const pa_Member *>(levels[i]);
        put((m->member_flags & 0x02) != 0 ? ">>" : ".");
        put(name_of(m->member));
    }
    err_raise1(entry, text);
}

// Copies only the type and the size; a null source leaves the target as it is.
void CopyDomain(pa_Node *to, const pa_Node *from) {
    if (from == nullptr) return;
    to->set_domain(from->domain());
    to->size = from->size;
}

void SetStringDomain(pa_Node *node, uint16_t length) {
    node->set_domain(SEM_D_STRING);
    node->size = length;
}

// An integer constant gets the smallest fitting type of the two: 32767 is SMALLINT, 32768 is INT.
void SetIntegerDomain(pa_Node *node, int64_t value) {
    node->set_domain(value >= -32768 && value <= 32767 ? SEM_D_SMALLINT : SEM_D_INT);
    node->size = 0;
}

void SetSmallIntDomain(pa_Node *node) {
    node->set_domain(SEM_D_SMALLINT);
    node->size = 0;
}

void SetDomain(pa_Node *node, uint16_t code, uint32_t length, uint32_t scale) {
    node->set_domain(code);
    // For these two codes the size word packs two numbers, the length in the low byte and the
    // scale in the high byte: length 30 with scale 6 gives 30 + 6 * 256 = 1566. For other codes it
    // is the length alone, capped at 65535 so that it does not wrap.
    if (code == SEM_D_NUMERIC || code == 10) node->size = uint16_t((length & 0xFF) | ((scale & 0xFF) << 8));
    else node->size = uint16_t(length > 0xFFFF ? 0xFFFF : length);
}

void SetColumnDomainFromTable(AnnotationContext *context, pa_ColumnRef *column) {
    if (column->table == nullptr || column->table->type != E_TABLE_NAME) return;
    if ((column->ref_flags & PA_REF_UNRESOLVED) != 0) return;
    const pa_TableName *ref = static_cast<const pa_TableName *>(column->table);
    SemColumnType proc_type;
    // Procedure columns are asked for before the flag test below, which would otherwise return for
    // PA_TREF_PROCEDURE and leave them untyped.
    if (SemProcedureColumnType(context, ref, column->column_no, &proc_type)) {
        SetDomain(column, uint16_t(proc_type.domain), proc_type.width, proc_type.scale);
        return;
    }
    if ((ref->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE | PA_TREF_RECURSIVE)) != 0) return;
    TableDef *def = SemTableOf(context, ref);
    if (def == nullptr) return;
    for (const a_column_def *col = def->columns; col != nullptr; col = col->next) {
        // The reference counts columns from 1 and the definition from 0, so definition column 0
        // matches column_no 1. When no column matches, the domain stays as it was.
        if (int32_t(col->column_number()) + 1 != column->column_no) continue;
        SetDomain(column, uint16_t(col->domain_code()), col->width(), col->scale());
        return;
    }
}

// 715 is the parser's success status, so callers get a usable status whether or not an error is
// pending.
int CurrentErrorEntry() { return err_pending() ? err_current_index() : 715; }
