// Join-type normalisation: every FROM tree reduced to comma, JOIN, LEFT,
// RIGHT and FULL OUTER JOIN, with the conditions that KEY joins (from
// foreign keys), NATURAL joins (from common column names) and plain JOINs
// without ON (taken as KEY joins) imply, attached to their joins.
//
// Pairing: the tables of the left input (down its comma lists) are paired
// with those of the right input; the first pair for which a condition is
// found gives the join its condition. A comma list on the left is paired
// item by item, each of its items needing a condition of its own.
//
// A generated column reference is made as the parser makes a written one
// and annotated in the join's block, so it is bound, typed and counted
// like any other; SELECT is checked on a base table at its first column.
//
// A derived table takes part in a KEY join only through a NATURAL-like
// name match: foreign keys are looked for between base tables only (the
// tables inside a derived table's body are not reachable from the join
// until its body is merged, which this pass comes before).
#include <string.h>
#include <strings.h>

#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/foreign_key.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/tree_copy.h"
#include "utils/etc/collation.h"

namespace {

enum : int {
    ERR_MANY_KEYS = 643,     // SQLCODE -147
    ERR_NO_CONDITION = 644,  // SQLCODE -146
    ERR_SAME_TABLE = 653,    // SQLCODE -137
    ERR_DERIVED_JOIN = 254,  // SQLCODE -875
};
constexpr uint8_t kGeneratedBit = 0x20;  // block_flags bit 5: condition generated, type normalised
constexpr uint8_t kJoinSyntaxBit = 0x20; // query_flags bit 5: the FROM tree used join syntax
constexpr uint32_t kFlagJoinFeature = 0x83400008u;

struct JoinState {
    AnnotationContext *c;
    pa_Join *join;
    bool allowDerived;
    bool done;
    pa_TableName *failLeft;
    pa_TableName *failRight;
};

struct KeyCandidate {
    int status = 0;  // 0 none, 1 one, 2 several, 3 one with the role name, 4 several such
    // The records the join pairs (a derived table whose body holds the
    // key's table stands for it) and, for each column pair of the key in
    // order, the column names as those records give them.
    pa_TableName *child = nullptr;
    pa_TableName *parent = nullptr;
    std::vector<std::pair<const char *, const char *>> names;  // child's, parent's
};

const char *display_name(const pa_TableName *t) {
    if (t->display_name != nullptr) return t->display_name;
    if (t->correlation != nullptr) return t->correlation;
    return t->table_name != nullptr ? t->table_name : "";
}

const char *qualifier_of(const pa_TableName *t) { return t->correlation != nullptr ? t->correlation : t->table_name; }

using namespace join_tree;



// A derived table that a generated condition may pair: not the FOR XML
// wrapper nor a recursive reference, its body a plain SELECT block.
bool qualifies(const pa_TableName *t) {
    if ((t->ref_flags & (PA_TREF_FOR_XML | PA_TREF_RECURSIVE)) != 0) return false;
    const pa_Node *q = t->derived_query;
    if (q == nullptr) return true;
    if (q->type != E_SELECT) return false;
    const pa_Select *s = static_cast<const pa_Select *>(q);
    if (s->input != nullptr && s->input->type == E_GROUP) return false;
    if ((s->group_flags & 0x02) != 0) return false;  // aggregates without GROUP BY
    if ((s->query_flags & 0x01) != 0 || s->order_by != nullptr || s->window_list != nullptr) return false;
    return s->row_limit == nullptr || s->row_limit->kind == 0;
}

bool pairable(const JoinState &st, const pa_TableName *t) {
    return t->derived_query == nullptr || st.allowDerived || qualifies(t);
}

void raise_derived(pa_TableName *t, pa_Node *other) {
    pa_TableName *o = record_of(other);
    if (o != nullptr) err_raise2(ERR_NO_CONDITION, display_name(t), display_name(o));
    else err_raise1(ERR_DERIVED_JOIN, display_name(t));
}

bool on_ring(const pa_TableName *a, const pa_TableName *b) {
    int guard = 0;
    for (const pa_TableName *p = a->linked; p != nullptr && p != a && guard < 10000; p = p->linked, guard++)
        if (p == b) return true;
    return false;
}

// ---- generated column references ----

bool same_name(const AnnotationContext *c, const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    if (c->idCompare != nullptr) return c->idCompare->Compare(a, b) == 0;
    return strcasecmp(a, b) == 0;
}

// A column reference as the parser makes a written t.c; SELECT is checked
// on a base table the first time one of its columns is named.
pa_Node *column_of(JoinState &st, pa_TableName *rec, const char *name, bool check) {
    AnnotationContext *c = st.c;
    bool first = true;
    for (pa_ColumnRef *r = rec->ref_chain; r != nullptr; r = r->next_in_table)
        if (same_name(c, r->name, name)) first = false;
    if (first && check && rec->derived_query == nullptr &&
        (rec->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE | PA_TREF_RECURSIVE)) == 0 &&
        !(c->options != nullptr && (c->options->noPrivilegeChecks || c->options->reducedAnnotation)) &&
        !priv_check_table_ref(c, rec, SEM_PRIV_SELECT))
        return nullptr;
    pa_ColumnRef *n = static_cast<pa_ColumnRef *>(pa_node_new(c->heap, E_COLUMN, st.join->line));
    n->qualifier = sem_copy_name(c, qualifier_of(rec));
    n->name = sem_copy_name(c, name);
    n->ref_flags = PA_REF_MATERIALISED | PA_REF_STAYS_REFERENCE;
    return n;
}

// Privileges are checked unless both records come from the same view.
bool check_privileges(const pa_TableName *a, const pa_TableName *b) {
    if (a->containing_view == nullptr || b->containing_view == nullptr) return true;
    const pa_TableName *x = a, *y = b;
    while (x->containing_view != nullptr) x = x->containing_view;
    while (y->containing_view != nullptr) y = y->containing_view;
    return x != y;
}

pa_Node *raw_binary(AnnotationContext *c, uint32_t type, pa_Node *l, pa_Node *r, int line) {
    pa_Binary *n = static_cast<pa_Binary *>(pa_node_new(c->heap, type, line));
    n->left = l;
    n->right = r;
    return n;
}

// a.x = b.y, ANDed onto previous; annotated and linked when attached.
pa_Node *MakeKeyEquality(JoinState &st, pa_Node *previous, pa_TableName *a, const char *nameA, pa_TableName *b,
                         const char *nameB) {
    const bool check = check_privileges(a, b);
    pa_Node *x = column_of(st, a, nameA, check);
    if (x == nullptr) return nullptr;
    pa_Node *y = column_of(st, b, nameB, check);
    if (y == nullptr) return nullptr;
    pa_Node *eq = raw_binary(st.c, E_EQ, x, y, st.join->line);
    return previous == nullptr ? eq : raw_binary(st.c, E_AND, previous, eq, st.join->line);
}

// The generated condition annotated in the join's block and attached.
void attach_generated(JoinState &st, pa_Node *cond) {
    AnnotationContext *c = st.c;
    pa_Node *saved_block = c->currentBlock;
    const uint8_t saved_mode = c->mode;
    c->currentBlock = EnclosingQueryBlock(st.join);
    c->mode |= SEM_MODE_IN_ON_CONDITION;
    pa_Node *annotated = AnnotateExpr(c, cond);
    c->currentBlock = saved_block;
    c->mode = saved_mode;
    if (annotated == nullptr || err_pending()) return;
    if (!LinkScopes(c, annotated, nullptr)) return;
    AttachJoinCondition(c, st.join, annotated);
}

// ---- KEY joins ----

const char *column_name_by_id(TableDef *def, uint32_t id) {
    a_column_def *col = nullptr;
    if (!def->FindColumnById(id, &col) || col == nullptr) return nullptr;
    return col->name();
}

// The name under which the record gives the column of its body's table
// base (the record itself when it is base): a select-list item of the
// body that reads the column, through nested derived tables; null when
// the body does not give it.
const char *exposed_name(JoinState &st, pa_TableName *outer, pa_TableName *base, const char *column, int depth) {
    if (outer == base) return column;
    if (outer->derived_query == nullptr || outer->derived_query->type != E_SELECT || depth > 64) return nullptr;
    pa_Select *body = static_cast<pa_Select *>(outer->derived_query);
    pa_List *names = outer->column_names;
    for (pa_List *l = body->select_list; l != nullptr; l = l->next, names = names != nullptr ? names->next : nullptr) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        pa_Node *value = item;
        while (value != nullptr && value->type == E_ALIAS) value = static_cast<pa_Alias *>(value)->expr;
        if (value == nullptr || value->type != E_COLUMN) continue;
        pa_ColumnRef *col = static_cast<pa_ColumnRef *>(value);
        if ((col->ref_flags & PA_REF_UNRESOLVED) != 0 || col->table == nullptr || col->table->type != E_TABLE_NAME)
            continue;
        const char *inner = exposed_name(st, static_cast<pa_TableName *>(col->table), base, column, depth + 1);
        if (inner == nullptr || !same_name(st.c, col->name, inner)) continue;
        if (names != nullptr) return static_cast<const char *>(names->item);
        return ExprName(st.c, item);
    }
    return nullptr;
}

// The foreign keys of child's table towards parent's; a derived table that
// qualifies is searched through its body's table references in order (the
// first one only for a view of the system user's), its output naming the
// key's columns.
void FindKey(JoinState &st, KeyCandidate *cand, pa_TableName *parent, pa_TableName *child, const char *name,
             pa_TableName *parentOuter, pa_TableName *childOuter) {
    if (cand->status == 4 || err_pending()) return;
    for (int side = 0; side < 2; side++) {
        pa_TableName *rec = side == 0 ? parent : child;
        if (rec->derived_query == nullptr) continue;
        if (!qualifies(rec) || rec->derived_query->type != E_SELECT) return;
        TableDef *def = SemTableOf(st.c, rec);
        const bool firstOnly = def != nullptr && def->creator == 0;
        for (pa_List *l = static_cast<pa_Select *>(rec->derived_query)->table_refs; l != nullptr; l = l->next) {
            pa_TableName *inner = static_cast<pa_TableName *>(l->item);
            if (side == 0) FindKey(st, cand, inner, child, name, parentOuter, childOuter);
            else FindKey(st, cand, parent, inner, name, parentOuter, childOuter);
            if (firstOnly || cand->status == 4 || err_pending()) break;
        }
        return;
    }
    if ((parent->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE | PA_TREF_RECURSIVE)) != 0 ||
        (child->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE | PA_TREF_RECURSIVE)) != 0)
        return;
    TableDef *pdef = SemTableOf(st.c, parent), *cdef = SemTableOf(st.c, child);
    if (pdef == nullptr || cdef == nullptr || !cdef->EnsureIndexesLoaded()) return;
    SysFKey *key = nullptr;
    bool recorded = false;
    while (cdef->NextForeignKey(&key) && key != nullptr) {
        if (key->PrimaryTableId() != pdef->table_id) continue;
        // Its columns as the joined records give them: a key a derived
        // table does not give every column of cannot join it.
        std::vector<std::pair<const char *, const char *>> names;
        uint32_t cid = 0, pid = 0;
        bool given = true;
        while (key->NextColumnPair(&cid, &pid)) {
            const char *cn = column_name_by_id(cdef, cid), *pn = column_name_by_id(pdef, pid);
            cn = cn != nullptr ? exposed_name(st, childOuter, child, cn, 0) : nullptr;
            pn = pn != nullptr ? exposed_name(st, parentOuter, parent, pn, 0) : nullptr;
            if (cn == nullptr || pn == nullptr) given = false;
            names.push_back({cn, pn});
        }
        if (!given) continue;
        const char *role = key->Name();
        const bool named = role != nullptr && name != nullptr && same_name(st.c, role, name);
        bool record = false;
        if (!named) {
            if (cand->status == 0) {
                cand->status = 1;
                record = true;
            } else if (cand->status == 1) {
                cand->status = 2;
            }
        } else if (cand->status == 3) {
            cand->status = 4;
            break;
        } else {
            cand->status = 3;
            record = true;
        }
        if (record) {
            cand->names = names;
            recorded = true;
        }
    }
    if (key != nullptr) key->Release();
    if (recorded) {
        cand->child = childOuter;
        cand->parent = parentOuter;
    }
}

void key_condition(JoinState &st, pa_TableName *left, pa_TableName *right) {
    KeyCandidate a, b;
    FindKey(st, &a, left, right, display_name(left), left, right);
    if (err_pending()) return;
    FindKey(st, &b, right, left, display_name(right), right, left);
    if (err_pending()) return;
    if (a.status == b.status && a.status != 0) a.status = 2;
    KeyCandidate &k = a.status >= b.status ? a : b;
    if (k.status == 0) {
        if (st.failLeft == nullptr) {
            st.failLeft = left;
            st.failRight = right;
        }
        return;
    }
    FlagNonStandard(st.c, kFlagJoinFeature, "join", 0);
    if (err_pending()) return;
    st.done = true;
    if (k.status == 2 || k.status == 4) {
        err_raise2(ERR_MANY_KEYS, display_name(left), display_name(right));
        return;
    }
    pa_Node *cond = nullptr;
    for (const auto &p : k.names) {
        const char *cn = p.first, *pn = p.second;
        // The left record's column is written first.
        cond = k.parent == left ? MakeKeyEquality(st, cond, left, pn, right, cn)
                                : MakeKeyEquality(st, cond, left, cn, right, pn);
        if (cond == nullptr) return;
    }
    if (cond != nullptr) attach_generated(st, cond);
}

// ---- NATURAL joins ----

// The column names a record offers, by position (null where an item has
// no name).
std::vector<const char *> columns_of(JoinState &st, pa_TableName *t) {
    std::vector<const char *> names;
    if (t->column_names != nullptr) {
        for (pa_List *l = t->column_names; l != nullptr; l = l->next) names.push_back(static_cast<const char *>(l->item));
        return names;
    }
    if (t->derived_query != nullptr) {
        pa_Node *q = t->derived_query;
        while (q != nullptr && q->type != E_SELECT && pa_node_class(q->type) == PA_CLASS_BLOCK &&
               q->type >= E_UNION && q->type <= E_EXCEPT)
            q = static_cast<pa_Block *>(q)->input;
        if (q == nullptr || q->type != E_SELECT) return names;
        for (pa_List *l = static_cast<pa_Select *>(q)->select_list; l != nullptr; l = l->next)
            names.push_back(ExprName(st.c, static_cast<pa_Node *>(l->item)));
        return names;
    }
    TableDef *def = SemTableOf(st.c, t);
    if (def == nullptr) return names;
    std::vector<const a_column_def *> cols;
    for (const a_column_def *col = def->columns; col != nullptr; col = col->next) cols.push_back(col);
    names.assign(cols.size(), nullptr);
    for (const a_column_def *col : cols)
        if (col->column_number() < names.size()) names[col->column_number()] = col->name();
    return names;
}

void natural_condition(JoinState &st, pa_TableName *left, pa_TableName *right) {
    const std::vector<const char *> ln = columns_of(st, left), rn = columns_of(st, right);
    pa_Node *cond = nullptr;
    bool matched = false;
    for (const char *name : ln) {
        if (name == nullptr) continue;
        for (const char *other : rn) {
            if (other == nullptr || !same_name(st.c, name, other)) continue;
            cond = MakeKeyEquality(st, cond, left, name, right, other);
            if (cond == nullptr) return;
            matched = true;
            break;
        }
    }
    if (!matched) {
        if (st.failLeft == nullptr) {
            st.failLeft = left;
            st.failRight = right;
        }
        return;
    }
    attach_generated(st, cond);
    st.done = true;
}

bool is_key_kind(uint32_t t) {
    return t == E_KEY_JOIN || t == E_KEY_LEFT_JOIN || t == E_KEY_RIGHT_JOIN || t == E_KEY_FULL_OUTER_JOIN;
}
bool is_natural_kind(uint32_t t) {
    return t == E_NATURAL_JOIN || t == E_NATURAL_LEFT_JOIN || t == E_NATURAL_RIGHT_JOIN ||
           t == E_NATURAL_FULL_OUTER_JOIN;
}

void GenerateJoinCondition(JoinState &st, pa_TableName *left, pa_TableName *right) {
    if (st.done) return;
    const uint32_t t = st.join->type;
    const bool plain = t == E_INNER_JOIN || t == E_LEFT_JOIN || t == E_RIGHT_JOIN;
    if (plain && st.join->on_list != nullptr) {
        st.done = true;
        return;
    }
    if (plain || is_key_kind(t)) {
        key_condition(st, left, right);
        return;
    }
    if (is_natural_kind(t)) {
        natural_condition(st, left, right);
        return;
    }
    if (t == E_FULL_JOIN || t == E_FULL_OUTER_JOIN) {
        st.done = true;
        return;
    }
    if (st.failLeft == nullptr) {
        st.failLeft = left;
        st.failRight = right;
    }
}

void PairRight(JoinState &st, pa_TableName *left, pa_Node *right) {
    pa_Node *n = right;
    while (is_join(n)) {
        PairRight(st, left, left_of(n));
        if (err_pending()) return;
        n = right_of(n);
    }
    pa_TableName *r = record_of(n);
    if (r == nullptr) return;
    if (r->derived_query == nullptr) {
        if (on_ring(left, r)) {
            err_raise1(ERR_SAME_TABLE, left->correlation != nullptr ? left->correlation : left->table_name);
            return;
        }
    } else if (!st.allowDerived && !qualifies(r)) {
        st.done = true;
        return;
    }
    GenerateJoinCondition(st, left, r);
}

void PairLeft(JoinState &st, pa_Node *left, pa_Node *right) {
    pa_Node *n = left;
    while (is_join(n)) {
        PairLeft(st, right_of(n), right);
        if (err_pending()) return;
        n = left_of(n);
    }
    pa_TableName *l = record_of(n);
    if (l == nullptr) return;
    if (pairable(st, l)) PairRight(st, l, right);
    else st.done = true;
}

void GenerateForRight(JoinState &st, pa_Node *left, pa_Node *right) {
    pa_Node *n = right;
    for (;;) {
        if (n == nullptr) return;
        if (n->type == E_FROM_ITEM) {
            pa_TableName *r = record_of(n);
            if (r != nullptr && !pairable(st, r)) {
                pa_TableName *l = record_of(left);
                if (l != nullptr) err_raise2(ERR_NO_CONDITION, display_name(l), display_name(r));
                else err_raise1(ERR_DERIVED_JOIN, display_name(r));
                return;
            }
            break;
        }
        if (n->type == E_JOIN_COMMA && (static_cast<pa_Block *>(n)->block_flags & kGeneratedBit) == 0) {
            GenerateForRight(st, left, right_of(n));
            if (err_pending()) return;
            n = left_of(n);
            continue;
        }
        break;
    }
    st.done = false;
    st.failLeft = st.failRight = nullptr;
    PairLeft(st, left, n);
    if (!st.done && !err_pending()) {
        if (st.failLeft != nullptr)
            err_raise2(ERR_NO_CONDITION, display_name(st.failLeft), display_name(st.failRight));
        else {
            pa_TableName *l = record_of(left), *r = record_of(n);
            err_raise2(ERR_NO_CONDITION, l != nullptr ? display_name(l) : "", r != nullptr ? display_name(r) : "");
        }
    }
}

void GenerateForJoin(JoinState &st, pa_Node *left, pa_Node *right) {
    pa_Node *n = left;
    for (;;) {
        if (n == nullptr) return;
        if (n->type == E_FROM_ITEM) {
            pa_TableName *l = record_of(n);
            if (l != nullptr && !pairable(st, l)) {
                raise_derived(l, right);
                return;
            }
            break;
        }
        if (n->type == E_JOIN_COMMA && (static_cast<pa_Block *>(n)->block_flags & kGeneratedBit) == 0) {
            GenerateForJoin(st, right_of(n), right);
            if (err_pending()) return;
            n = left_of(n);
            continue;
        }
        break;
    }
    GenerateForRight(st, n, right);
}

pa_Node *from_input(pa_Node *block) {
    pa_Node *in = static_cast<pa_Block *>(block)->input;
    return in;
}

}  // namespace

void AttachJoinCondition(AnnotationContext *context, pa_Node *join, pa_Node *condition) {
    if (join == nullptr || condition == nullptr) return;
    const uint32_t t = join->type;
    pa_Join *j = static_cast<pa_Join *>(join);
    const bool on = (t >= E_LEFT_JOIN && t <= E_KEY_RIGHT_JOIN) || (t >= E_FULL_OUTER_JOIN && t <= E_KEY_FULL_OUTER_JOIN);
    pa_List **list = on ? &j->on_list : &j->predicates;
    *list = AndIntoPredicateList(context, *list, condition, join);
}

int NormalizeJoinTree(AnnotationContext *context, pa_Node *node) {
    if (node == nullptr) return 0;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return 0;
    }
    if (node->type == E_GROUP) return NormalizeJoinTree(context, static_cast<pa_Block *>(node)->input);
    if (node->type == E_UNION || node->type == E_INTERSECT || node->type == E_EXCEPT) {
        NormalizeJoins(context, node);
        return 0;
    }
    if (!is_join(node)) return 0;
    pa_Join *j = static_cast<pa_Join *>(node);
    pa_Node *left = left_of(node);
    int answer = NormalizeJoinTree(context, left);
    if (err_pending()) return answer;
    pa_Node *right = right_of(node);
    answer |= NormalizeJoinTree(context, right);
    if (err_pending()) return answer;
    switch (node->type) {
    case E_JOIN_COMMA: return answer;
    case E_CROSS_JOIN:
        node->type = E_JOIN_COMMA;
        j->block_flags |= kGeneratedBit;
        return 1;
    case E_LEFT_JOIN:
    case E_RIGHT_JOIN:
    case E_FULL_OUTER_JOIN:
        if (j->on_list != nullptr) return 1;
        break;
    case E_FULL_JOIN:
    case E_NATURAL_FULL_JOIN:
    case E_KEY_FULL_JOIN: return 1;
    default: break;
    }
    const uint32_t t = node->type;
    JoinState st{context, j, false, false, nullptr, nullptr};
    st.allowDerived = ((t == E_INNER_JOIN || t == E_LEFT_JOIN || t == E_RIGHT_JOIN || t == E_FULL_OUTER_JOIN) &&
                       j->on_list != nullptr) ||
                      is_natural_kind(t);
    GenerateForJoin(st, left, right);
    if (err_pending()) return 1;
    uint32_t to = t;
    switch (t) {
    case E_INNER_JOIN: to = j->on_list != nullptr ? E_INNER_JOIN : E_JOIN_COMMA; break;
    case E_NATURAL_JOIN: to = E_JOIN_COMMA; break;
    case E_KEY_JOIN: to = E_INNER_JOIN; break;
    case E_NATURAL_LEFT_JOIN:
    case E_KEY_LEFT_JOIN: to = E_LEFT_JOIN; break;
    case E_NATURAL_RIGHT_JOIN:
    case E_KEY_RIGHT_JOIN: to = E_RIGHT_JOIN; break;
    case E_NATURAL_FULL_OUTER_JOIN:
    case E_KEY_FULL_OUTER_JOIN: to = E_FULL_OUTER_JOIN; break;
    default: break;
    }
    if (to != t || (t == E_INNER_JOIN && to == E_JOIN_COMMA)) {
        // A generated KEY JOIN condition sits in the placed list of the
        // kind it came from; as JOIN ... ON it belongs to the ON list.
        if (to == E_INNER_JOIN && j->predicates != nullptr && j->on_list == nullptr) {
            j->on_list = j->predicates;
            j->predicates = nullptr;
        }
        node->type = to;
        j->block_flags |= kGeneratedBit;
    }
    return 1;
}

void NormalizeJoins(AnnotationContext *context, pa_Node *node) {
    if (node == nullptr || err_pending()) return;
    switch (node->type) {
    case E_INSERT: {
        pa_Insert *ins = static_cast<pa_Insert *>(node);
        NormalizeJoinsList(context, ins->subqueries);
        if (!err_pending()) NormalizeJoins(context, ins->query);
        return;
    }
    case E_UPDATE:
    case E_DELETE: {
        pa_QueryHead *q = static_cast<pa_QueryHead *>(node);
        NormalizeJoinsList(context, q->subqueries);
        if (err_pending()) return;
        if (NormalizeJoinTree(context, from_input(node))) q->query_flags |= kJoinSyntaxBit;
        return;
    }
    case E_SELECT: {
        pa_Select *s = static_cast<pa_Select *>(node);
        NormalizeJoinsList(context, s->subqueries);
        if (err_pending()) return;
        if (NormalizeJoinTree(context, s->input)) s->query_flags |= kJoinSyntaxBit;
        return;
    }
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        pa_Node *left = static_cast<pa_Block *>(node)->input;
        NormalizeJoins(context, left);
        if (left != nullptr && !err_pending()) NormalizeJoins(context, sem_next_of(left));
        return;
    }
    default: return;
    }
}

void NormalizeJoinsList(AnnotationContext *context, pa_Node *block) {
    for (pa_Node *b = block; b != nullptr && !err_pending(); b = static_cast<pa_Block *>(b)->next_subquery)
        NormalizeJoins(context, b);
}
