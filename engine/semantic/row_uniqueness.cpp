// Row uniqueness: the columns of a block whose values are fixed (by the
// select list, by equalities with constants or outer values, or through
// other fixed columns), and whether a table reference yields at most one
// row once they are fixed (primary keys and unique indexes, derived
// tables of one row, the one-row system table).
#include <string.h>
#include <strings.h>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/query_records.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "utils/etc/collation.h"

namespace {

using Bound = std::vector<pa_ColumnRef *>;

// Columns are compared through jr_same_column, not by address, because several reference nodes can
// name one column of one table.
bool is_bound(const Bound &b, const pa_ColumnRef *col) {
    for (pa_ColumnRef *x : b)
        if (jr_same_column(x, col)) return true;
    return false;
}

// Keeps the set free of duplicates, so the different sources may offer the same column repeatedly.
void bind(Bound *b, pa_ColumnRef *col) {
    if (!is_bound(*b, col)) b->push_back(col);
}

// Sets of columns known to equal one another while no value is known for them yet. Once one member
// is fixed the whole set moves to the bound columns and leaves here, so during a scan a column is
// either bound or in at most one set.
struct Classes {
    std::vector<Bound> sets;
    int find(const pa_ColumnRef *col) const {
        for (size_t i = 0; i < sets.size(); i++)
            if (is_bound(sets[i], col)) return int(i);
        return -1;
    }
};

// A conditional binding from an outer join: once all of `required` is bound, all of `provided` may
// be bound too.
struct Group {
    Bound required, provided;
};

// State of one scan over a FROM tree. `tables` and `bound` belong to the caller; scan_null_side
// passes a `bound` of its own, so that what it learns does not leak into the outer scan.
struct Analysis {
    AnnotationContext *c;
    const std::vector<pa_TableName *> *tables;
    Bound *bound;
    Classes classes;
    std::vector<Group> groups;
};

// Binding a column binds its whole class.
void bind_column(Bound *b, Classes *k, pa_ColumnRef *col) {
    int i = k->find(col);
    if (i < 0) {
        bind(b, col);
        return;
    }
    // The members are bound before the set is erased, as the loop reads the set itself. The erase
    // shifts later sets down, so an index taken from find() before this call is stale after it.
    for (pa_ColumnRef *m : k->sets[size_t(i)]) bind(b, m);
    k->sets.erase(k->sets.begin() + i);
}

// Null for a column of an outer block as well, which lets bind_equality treat such a column like a
// constant through refers_to_nothing.
pa_ColumnRef *table_column(const std::vector<pa_TableName *> &tables, pa_Node *n) {
    pa_ColumnRef *col = jr_plain_column(n);
    return col != nullptr && jr_has_table(tables, col->table) ? col : nullptr;
}

// Every leaf a constant, a host variable, an identifier, a date part or a
// column outside the tables; every call a built-in without the aggregate
// flag. Subqueries, aliases and view columns count as referring.
bool refers_to_nothing(const std::vector<pa_TableName *> &tables, pa_Node *e) {
    return jr_walk(e, [&](pa_Node *n) {
        switch (pa_node_class(n->type)) {
        case PA_CLASS_BLOCK:
        case PA_CLASS_JOIN:
        case PA_CLASS_ALIAS:
        case PA_CLASS_VIEW_COLUMN:
        case PA_CLASS_IN_LIST: return false;
        case PA_CLASS_CALL: return n->type == E_FUNC && (static_cast<pa_Call *>(n)->call_flags & PA_CALL_AGGREGATE) == 0;
        case PA_CLASS_LEAF:
            if (n->type == E_COLUMN) {
                pa_ColumnRef *col = static_cast<pa_ColumnRef *>(n);
                // A column of a table outside the list keeps one value while the block runs, so it
                // counts as fixed; a column of a listed table varies by row.
                return col->table == nullptr || col->table->type != E_TABLE_NAME || !jr_has_table(tables, col->table);
            }
            return n->type != E_ALIAS_REF && n->type != E_QUERY_COLUMN;
        default: return true;
        }
    });
}

// Learns from one equality. Example: T.a = U.b starts the set {T.a, U.b}, U.b = V.c extends it to
// three columns, and V.c = 5 then binds all three. If T.a had been bound beforehand, the first
// equality would bind U.b at once and no set would arise.
void bind_equality(const std::vector<pa_TableName *> &tables, Bound *b, Classes *k, pa_Node *eq) {
    pa_Node *l = static_cast<pa_Binary *>(eq)->left, *r = static_cast<pa_Binary *>(eq)->right;
    pa_ColumnRef *cl = table_column(tables, l), *cr = table_column(tables, r);
    if (cl != nullptr && cr != nullptr) {
        const bool bl = is_bound(*b, cl), br = is_bound(*b, cr);
        if (bl && !br) bind_column(b, k, cr);
        else if (br && !bl) bind_column(b, k, cl);
        else if (!bl && !br) {
            int i = k->find(cl), j = k->find(cr);
            if (i < 0 && j < 0) k->sets.push_back({cl, cr});
            else if (i < 0) k->sets[size_t(j)].push_back(cl);
            else if (j < 0) k->sets[size_t(i)].push_back(cr);
            else if (i != j) {
                // Two sets joined by this equality become one. The set at i is filled before j is
                // erased, since the erase may shift i.
                for (pa_ColumnRef *m : k->sets[size_t(j)]) k->sets[size_t(i)].push_back(m);
                k->sets.erase(k->sets.begin() + j);
            }
        }
        return;
    }
    // The other side must not read the listed tables: T.a = 5 binds T.a, while T.a = T.b + 1 binds
    // nothing because T.b differs from row to row.
    if (cr != nullptr && refers_to_nothing(tables, l)) bind_column(b, k, cr);
    else if (cl != nullptr && refers_to_nothing(tables, r)) bind_column(b, k, cl);
}

// Counts equalities that are conjuncts themselves; one nested under an OR or a NOT need not hold
// for a row and is passed over.
void use_equalities(const std::vector<pa_TableName *> &tables, Bound *b, Classes *k, pa_List *list) {
    std::vector<pa_Node *> conj;
    jr_conjuncts(list, &conj);
    for (pa_Node *p : conj)
        if (p->type == E_EQ) bind_equality(tables, b, k, p);
}

void scan_from(Analysis &a, pa_Node *node);

// Handles the null-supplying input of an outer join. Its equalities hold for matched rows alone,
// so they yield a Group rather than direct bindings. Example: T LEFT JOIN U ON U.k = T.a AND U.j =
// 5 gives required {T.a}, provided {U.j, U.k}: once T.a is fixed, so are both columns of U.
void scan_null_side(Analysis &a, pa_Node *join, pa_Node *side) {
    std::vector<pa_TableName *> inside;
    jr_from_tables(side, &inside);
    Bound fresh;
    Analysis inner{a.c, a.tables, &fresh, {}, {}};
    scan_from(inner, side);
    // Groups of outer joins nested inside this side are handed up unchanged, to be released later
    // by uq_collect_bound.
    for (Group &g : inner.groups) a.groups.push_back(g);
    pa_List *on = static_cast<pa_Join *>(join)->on_list;
    Bound required;
    std::vector<pa_Node *> conj;
    jr_conjuncts(on, &conj);
    for (pa_Node *p : conj)
        jr_walk(p, [&](pa_Node *n) {
            if (pa_ColumnRef *col = table_column(*a.tables, n)) bind(&required, col);
            return pa_node_class(n->type) != PA_CLASS_BLOCK;
        });
    for (pa_Node *p : conj)
        if (p->type == E_EQ) bind_equality(*a.tables, &fresh, &inner.classes, p);
    Bound provided;
    // Columns of the preserved side are left out: ON T.a = 5 does not filter T, whose other rows
    // survive with NULLs for U, so T.a is not fixed by it.
    for (pa_ColumnRef *col : fresh)
        if (jr_has_table(inside, col->table)) provided.push_back(col);
    for (const Bound &set : inner.classes.sets) {
        bool outside = false;
        for (pa_ColumnRef *m : set) outside = outside || !jr_has_table(inside, m->table);
        // A set lying wholly inside this side says that its columns agree, but nothing outside
        // determines their value.
        if (!outside) continue;
        for (pa_ColumnRef *m : set)
            if (jr_has_table(inside, m->table)) bind(&provided, m);
    }
    Bound keep;
    // Columns of this side are what the group determines, so just the outside columns read by the
    // ON list remain as conditions.
    for (pa_ColumnRef *col : required)
        if (!jr_has_table(inside, col->table)) keep.push_back(col);
    if (!provided.empty()) a.groups.push_back({keep, provided});
}

// Walks the FROM tree and collects equalities into a.bound and a.classes. Predicates attached to a
// join apply to its result and bind directly, even on an outer join; the ON list does so for
// comma, cross and inner joins, while an outer join's ON list goes to scan_null_side.
void scan_from(Analysis &a, pa_Node *node) {
    if (node == nullptr) return;
    if (pa_node_class(node->type) == PA_CLASS_BLOCK || pa_node_class(node->type) == PA_CLASS_JOIN)
        use_equalities(*a.tables, a.bound, &a.classes, static_cast<pa_Block *>(node)->predicates);
    switch (node->type) {
    case E_SELECT:
    case E_GROUP: scan_from(a, static_cast<pa_Block *>(node)->input); return;
    case E_UPDATE:
    case E_DELETE: scan_from(a, jr_from_root(node)); return;
    case E_JOIN_COMMA:
    case E_CROSS_JOIN:
    case E_INNER_JOIN:
        use_equalities(*a.tables, a.bound, &a.classes, static_cast<pa_Join *>(node)->on_list);
        for (pa_Node *ch = jr_left(node); ch != nullptr; ch = sem_next_of(ch)) scan_from(a, ch);
        return;
    case E_LEFT_JOIN:
        scan_from(a, jr_left(node));
        scan_null_side(a, node, jr_right(node));
        return;
    case E_RIGHT_JOIN:
        scan_from(a, jr_right(node));
        scan_null_side(a, node, jr_left(node));
        return;
    // Other nodes, a full outer join among them, are not entered. Equalities below them bind
    // nothing, which can make a reference look less unique but not more.
    default: return;
    }
}

bool has_catalog_table(AnnotationContext *c, pa_TableName *t) {
    return (t->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE | PA_TREF_RECURSIVE)) == 0 && SemTableOf(c, t) != nullptr;
}

// Loops because parentheses, aliases and grouped references can wrap one another in any order. The
// result can be null.
pa_Node *strip_alias(pa_Node *n) {
    for (;;) {
        n = SkipParens(n, nullptr);
        if (n != nullptr && n->type == E_ALIAS) n = static_cast<pa_Alias *>(n)->expr;
        // A grouped value read through its grouping block's alias.
        else if (n != nullptr && n->type == E_ALIAS_REF && static_cast<pa_ColumnRef *>(n)->name == nullptr &&
                 static_cast<pa_ColumnRef *>(n)->target != nullptr &&
                 static_cast<pa_ColumnRef *>(n)->target->type == E_ALIAS)
            n = static_cast<pa_ColumnRef *>(n)->target;
        else return n;
    }
}

// Takes the literal alone; a host variable or an expression that happens to be 1 does not pass.
bool is_integer_one(const pa_Node *n) {
    return n != nullptr && n->type == E_INTEGER && static_cast<const pa_IntegerLeaf *>(n)->value == 1;
}

pa_Group *grouping_block(pa_Node *q) {
    if (q == nullptr || q->type != E_SELECT) return nullptr;
    pa_Node *in = static_cast<pa_Select *>(q)->input;
    return in != nullptr && in->type == E_GROUP ? static_cast<pa_Group *>(in) : nullptr;
}

// A column of a base table whose definition allows NULL (a derived
// table's column is not asked: its rows are unique by its own rules, under
// which NULLs group as one).
bool base_column_nullable(AnnotationContext *c, const pa_ColumnRef *col) {
    pa_TableName *t = static_cast<pa_TableName *>(col->table);
    if ((t->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE | PA_TREF_RECURSIVE)) != 0) return false;
    TableDef *def = SemTableOf(c, t);
    if (def == nullptr) return true;
    for (const a_column_def *d = def->columns; d != nullptr; d = d->next)
        if (int32_t(d->column_number()) + 1 == col->column_no) return d->allows_null();
    return true;
}

}  // namespace

// A missing limit and kind 0 pass here, unlike in uq_derived_one_row, which needs proof that the
// limit leaves at most one row.
bool uq_limit_is_one(const pa_RowLimit *limit) {
    if (limit == nullptr) return true;
    if (limit->kind == 0 || limit->kind == 1) return true;
    return limit->kind == 2 && is_integer_one(limit->count);
}

// Two proofs are accepted: a row limit of one, or grouping without GROUP BY columns, as in SELECT
// COUNT(*) FROM t, where the whole input forms a single group.
bool uq_derived_one_row(const pa_TableName *ref) {
    if ((ref->ref_flags & PA_TREF_BODY) == 0) return false;
    const pa_Node *q = ref->derived_query;
    if (q == nullptr || q->type != E_SELECT) return false;
    const pa_Select *s = static_cast<const pa_Select *>(q);
    if (s->row_limit != nullptr &&
        (s->row_limit->kind == 1 || (s->row_limit->kind == 2 && is_integer_one(s->row_limit->count))))
        return true;
    const pa_Group *g = grouping_block(const_cast<pa_Node *>(q));
    return g != nullptr && g->group_list == nullptr && g->grouping_iter == nullptr;
}

// Names are compared with the request's identifier collation when there is one. An unqualified
// name counts only if it resolves to a table whose creator is 0, so a user's own table of that
// name does not pass.
bool uq_is_system_dummy(AnnotationContext *c, const pa_TableName *ref) {
    if ((ref->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE)) != 0 || ref->table_name == nullptr) return false;
    auto same = [&](const char *a, const char *b) {
        if (c->idCompare != nullptr) return c->idCompare->Compare(a, b) == 0;
        return strcasecmp(a, b) == 0;
    };
    if (!same(ref->table_name, "DUMMY")) return false;
    if (ref->owner != nullptr) return same(ref->owner, "SYS");
    TableDef *def = SemTableOf(c, ref);
    return def != nullptr && def->creator == 0;
}

// Tells whether `ref` gives at most one row once the columns in `bound` are fixed. Adding bound
// columns can turn the answer from false to true but not back, which lets uq_collect_bound ask
// again as its set grows. False also covers everything that could not be proven.
bool uq_table_ref_unique(AnnotationContext *c, pa_TableName *ref, const std::vector<pa_ColumnRef *> &bound) {
    if ((ref->ref_flags & PA_TREF_IMPLICIT) != 0 || uq_is_system_dummy(c, ref)) return true;
    if (uq_derived_one_row(ref)) return true;
    if ((ref->ref_flags & PA_TREF_BODY) != 0) {
        // A grouped body: unique when each GROUP BY column is bound through
        // a column of the derived table standing for it.
        pa_Select *body = static_cast<pa_Select *>(ref->derived_query);
        pa_Group *g = grouping_block(body);
        if (g == nullptr || g->grouping_iter != nullptr || g->group_list == nullptr) return false;
        // For (SELECT a, b, COUNT(*) FROM t GROUP BY a, b) d, binding d's columns 1 and 2 covers
        // both grouping columns and proves one row; binding column 1 alone leaves b open and
        // fails.
        for (pa_List *gl = g->group_list; gl != nullptr; gl = gl->next) {
            pa_ColumnRef *gcol = jr_plain_column(strip_alias(static_cast<pa_Node *>(gl->item)));
            if (gcol == nullptr || gcol->type != E_COLUMN) return false;
            bool found = false;
            for (pa_ColumnRef *r = ref->ref_chain; r != nullptr && !found; r = r->next_in_table) {
                if (!is_bound(bound, r) || r->column_no <= 0) continue;
                int i = 1;
                for (pa_List *sl = body->select_list; sl != nullptr; sl = sl->next, i++) {
                    // column_no is the 1-based position in the body's select list, which maps the
                    // outer reference to the item it reads.
                    if (i != r->column_no) continue;
                    pa_ColumnRef *item = jr_plain_column(strip_alias(static_cast<pa_Node *>(sl->item)));
                    found = item != nullptr && jr_same_column(item, gcol);
                    break;
                }
            }
            if (!found) return false;
        }
        return true;
    }
    if ((ref->ref_flags & (PA_TREF_PROCEDURE | PA_TREF_RECURSIVE)) != 0) return false;
    TableDef *def = SemTableOf(c, ref);
    // The index list may be read only after it has been loaded; a failed load answers "not
    // unique".
    if (def == nullptr || !def->EnsureIndexesLoaded()) return false;
    for (an_index_ref *ix = def->indexes; ix != nullptr; ix = ix->next)
        for (an_index *d = ix->first; d != nullptr; d = d->next) {
            if (d->table != nullptr && d->table != def) continue;
            // The test for an empty column list matters: with no columns to check, `all` would
            // stay true and the index would prove uniqueness for nothing.
            if (d->is_foreign() || !(d->is_primary() || d->is_unique()) || d->columns.empty()) continue;
            bool all = true;
            for (const an_index_column &col : d->columns) {
                if (col.column == nullptr) {
                    all = false;
                    break;
                }
                const int32_t no = int32_t(col.column->column_number() + 1);
                bool b = false;
                // Matches the reference itself, not its table definition. With one table named
                // twice under different names, columns bound in one reference say nothing about
                // the row of the other. An index on (a, b) needs both columns bound.
                for (pa_ColumnRef *x : bound) b = b || (x->table == ref && x->column_no == no);
                if (!b) {
                    all = false;
                    break;
                }
            }
            if (all) return true;
        }
    return false;
}

// Adds to *bound, keeping what the caller put there. The select list and the one-row derived
// tables come first, so the scan can pass their values on through equalities; leftover sets and
// outer-join groups are settled afterwards.
void uq_collect_bound(AnnotationContext *c, const std::vector<pa_TableName *> &tables, pa_Node *block,
                      std::vector<pa_ColumnRef *> *bound, pa_List *selectList, bool distinctList) {
    for (pa_List *l = selectList; l != nullptr; l = l->next)
        if (pa_ColumnRef *col = table_column(tables, strip_alias(static_cast<pa_Node *>(l->item))))
            if (!distinctList || !base_column_nullable(c, col)) bind(bound, col);
    for (pa_TableName *t : tables)
        if (uq_derived_one_row(t))
            for (pa_ColumnRef *r = t->ref_chain; r != nullptr; r = r->next_in_table) bind(bound, r);
    Analysis a{c, &tables, bound, {}, {}};
    scan_from(a, block);
    // A table already held to one row has fixed values in all its columns, so any set containing
    // one of them is fixed too. With T.pk = 7 and T.x = U.k, the key makes T unique, which binds
    // U.k and may in turn make U unique.
    if (!a.classes.sets.empty()) {
        for (pa_TableName *t : tables) {
            if (!has_catalog_table(c, t)) break;
            bool holds = false;
            for (const Bound &set : a.classes.sets)
                for (pa_ColumnRef *m : set) holds = holds || m->table == t;
            if (!holds || !uq_table_ref_unique(c, t, *bound)) continue;
            for (size_t i = 0; i < a.classes.sets.size();) {
                bool mine = false;
                for (pa_ColumnRef *m : a.classes.sets[i]) mine = mine || m->table == t;
                if (!mine) {
                    i++;
                    continue;
                }
                for (pa_ColumnRef *m : a.classes.sets[i]) bind(bound, m);
                a.classes.sets.erase(a.classes.sets.begin() + long(i));
            }
        }
    }
    // Repeats because releasing one group can satisfy another that stood before it in the list.
    // Each further round needs at least one erased group, so the loop ends.
    for (bool released = true; released && !a.groups.empty();) {
        released = false;
        for (pa_TableName *t : tables) {
            if (!has_catalog_table(c, t)) break;
            bool provides = false;
            for (const Group &g : a.groups)
                for (pa_ColumnRef *p : g.provided) provides = provides || p->table == t;
            if (!provides || !uq_table_ref_unique(c, t, *bound)) continue;
            // This table is already proven unique, so binding more of its columns would add
            // nothing to its own proof.
            for (Group &g : a.groups) {
                Bound keep;
                for (pa_ColumnRef *p : g.provided)
                    if (p->table != t) keep.push_back(p);
                g.provided = keep;
            }
        }
        for (size_t i = 0; i < a.groups.size();) {
            bool all = true;
            // A group without conditions, as from ON U.j = 5, passes at once.
            for (pa_ColumnRef *r : a.groups[i].required) all = all && is_bound(*bound, r);
            if (!all) {
                i++;
                continue;
            }
            for (pa_ColumnRef *p : a.groups[i].provided) bind(bound, p);
            a.groups.erase(a.groups.begin() + long(i));
            released = true;
        }
    }
}

// Gives 1 when every table has at most one row for fixed select-list values, or is excused by an
// outer join above it; an empty table list gives 1 as well.
int uq_subquery_unique(AnnotationContext *c, const std::vector<pa_TableName *> &tables, pa_Node *block,
                       pa_List *selectList) {
    std::vector<pa_ColumnRef *> bound;
    uq_collect_bound(c, tables, block, &bound, selectList);
    for (pa_TableName *t : tables) {
        if (uq_table_ref_unique(c, t, bound)) continue;
        // Tolerated below an outer join already known to add no rows.
        bool tolerated = false;
        pa_Node *child = t;
        // `child` trails one step behind `up`, so the test below can tell from which input of the
        // join the walk arrived. The walk does not leave the query block.
        for (pa_Node *up = GetEnclosingNode(t); up != nullptr && !tolerated; child = up, up = GetEnclosingNode(up)) {
            if (up == block || up->type == E_SELECT || up->type == E_GROUP) break;
            const bool nullSide = (up->type == E_LEFT_JOIN && child == jr_right(up)) ||
                                  (up->type == E_RIGHT_JOIN && child == jr_left(up));
            if (nullSide && static_cast<pa_Block *>(up)->reserved1 == 1) tolerated = true;
        }
        if (!tolerated) return 0;
    }
    return 1;
}
