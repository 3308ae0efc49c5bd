// A base table's own expressions attached to its reference: the computed
// columns (an identifier table.column per column with a compute expression,
// its target the annotated expression), the CHECK constraints (a column's
// own on the column list, the others on the other list) and the
// publications' conditions; the check-option conditions of the views an
// updatable reference lies in; and the casts of a derived table's select
// lists to its declared column types.
//
// Each expression is annotated in the table's own scope: the reference is
// the only table the current block sees, the block has no enclosing block,
// and names do not bind to select-list aliases. Everything the scope
// change touches is put back on every way out.
#include <string.h>

#include "engine/catalog/column_def.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/parser.h"
#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/tree_copy.h"
#include "engine/store/heap.h"

namespace {

enum : uint16_t { SEM_TAG_PUBLICATION_CONDITION = 603 };

pa_QueryHead *query_head(pa_Node *block) {
    if (block == nullptr) return nullptr;
    switch (block->type) {
    case E_SELECT:
    case E_INSERT:
    case E_UPDATE:
    case E_DELETE: return static_cast<pa_QueryHead *>(block);
    default: return nullptr;
    }
}

bool expandable_kind(const TableDef *def) {
    return def->table_type == TABLE_TYPE_BASE || def->table_type == TABLE_TYPE_GLOBAL_TEMPORARY ||
           def->table_type == TABLE_TYPE_LOCAL_TEMPORARY;
}

// Whether the expression names a column of the reference other than the
// column given (subqueries searched too).
bool names_other_column(pa_Node *n, const pa_TableName *ref, int32_t column) {
    if (n == nullptr) return false;
    struct Finder final : ParseTreeBaseVisitor {
        const pa_TableName *ref = nullptr;
        int32_t column = 0;
        bool found = false;
        Finder() : ParseTreeBaseVisitor(0) {}
        // A column is a leaf here; a table reference's own expressions
        // (its other columns' computed expressions) are not the condition's.
        void VisitColumnRef(pa_Node *node) override {
            const pa_ColumnRef *r = static_cast<const pa_ColumnRef *>(node);
            if (node->type == E_COLUMN && r->table == ref && r->column_no != column) found = true;
        }
        void VisitTableName(pa_Node *) override {}
        void VisitNode(pa_Node *node) override { ParseTreeVisitChildren(node, this); }
    } finder;
    finder.ref = ref;
    finder.column = column;
    ParseTreeAccept(n, &finder);
    return finder.found;
}

// The first SELECT blocks of the subquery chain that starts at `from`, up
// to (not including) `stop`, get aggregates-not-allowed bit 5.
void forbid_aggregates(pa_Node *from, pa_Node *stop) {
    for (pa_Node *q = from; q != nullptr && q != stop; q = static_cast<pa_Block *>(q)->next_subquery)
        if (q->type == E_SELECT) static_cast<pa_Select *>(q)->group_flags |= SEM_GROUP_NO_AGG_2;
}

// A simple SELECT block: not DISTINCT, not grouped, no aggregates.
bool simple_select(const pa_Node *query) {
    if (query == nullptr || query->type != E_SELECT) return false;
    const pa_Select *s = static_cast<const pa_Select *>(query);
    return (s->query_flags & 0x01) == 0 && (s->group_flags & (SEM_GROUP_BLOCK | 0x02 | SEM_GROUP_AGGREGATE)) == 0;
}

// The WHERE conditions of a simple view body, combined with AND onto *into.
void add_where(AnnotationContext *c, const pa_Select *body, pa_Node **into) {
    for (pa_List *l = body->predicates; l != nullptr; l = l->next) {
        pa_Node *p = static_cast<pa_Node *>(l->item);
        if (p == nullptr) continue;
        if (*into == nullptr) {
            *into = p;
            continue;
        }
        pa_Binary *b = static_cast<pa_Binary *>(pa_node_new(c->heap, E_AND, p->line));
        b->left = *into;
        b->right = p;
        *into = b;
    }
}

}  // namespace

pa_Node *AnnotateInTableScope(AnnotationContext *context, pa_TableName *ref, pa_Node *expression) {
    AnnotationContext *c = context;
    pa_QueryHead *block = query_head(c->currentBlock);
    if (block == nullptr || expression == nullptr) return expression;
    pa_TableName *saved_expanding = c->expandingRef;
    pa_List *saved_scope = block->table_refs;
    pa_Node *saved_enclosing = block->enclosing_block;
    const uint8_t saved_mode = c->mode;
    pa_List only{nullptr, ref, 0};
    c->expandingRef = ref;
    block->table_refs = &only;
    block->enclosing_block = nullptr;
    c->mode |= SEM_MODE_IN_TABLE_SCOPE;
    pa_Node *r = AnnotateExpr(c, expression);
    c->mode = saved_mode;
    block->enclosing_block = saved_enclosing;
    block->table_refs = saved_scope;
    c->expandingRef = saved_expanding;
    return r;
}

int MayAddTableExpansions(AnnotationContext *context) {
    const AnnotationContext *c = context;
    if ((c->flags & SEM_FLAG_DEFERRED_NAMES) != 0) return 0;
    if (c->options != nullptr && (c->options->noTableExpansion || c->options->keepAsWritten)) return 0;
    pa_QueryHead *block = query_head(c->currentBlock);
    if (block == nullptr || block->enclosing_block != nullptr) return 0;
    if (block->for_clause != nullptr &&
        (static_cast<const pa_ForClause *>(block->for_clause)->cursor_flags & PA_CURSOR_READ_ONLY) != 0)
        return 0;
    if (block->type == E_SELECT) {
        if ((block->block_flags2 & 0x03) == 0x01) return 0;
        if ((block->query_flags & 0x01) != 0) return 0;
        if ((block->block_flags & 0x07) != 0) return 0;
    }
    return 1;
}

int ExpandTableDefinitions(AnnotationContext *context, pa_TableName *ref, bool force) {
    AnnotationContext *c = context;
    if ((c->flags & SEM_FLAG_DEFERRED_NAMES) != 0) return 1;
    if (!force && (c->expandingRef != nullptr || c->derivedStack != nullptr)) return 1;
    if ((ref->ref_flags & (PA_TREF_RECURSIVE | PA_TREF_PROCEDURE | PA_TREF_BODY)) != 0 || ref->table_no < 0) return 1;
    TableDef *def = SemTableOf(c, ref);
    if (def == nullptr || !expandable_kind(def)) return 1;
    pa_QueryHead *block = query_head(c->currentBlock);
    if (block == nullptr) return 1;  // no scope to annotate the table's expressions in

    // The reference answers to its table name; subqueries made here are
    // collected apart.
    char *saved_correlation = ref->correlation;
    ref->correlation = nullptr;
    pa_Node *saved_subqueries = block->subqueries;
    block->subqueries = nullptr;
    int ok = 1;

    // Computed columns, once per reference.
    if (ref->computed_columns == nullptr) {
        pa_List **tail = &ref->computed_columns;
        for (a_column_def *col = def->columns; col != nullptr && ok; col = col->next) {
            if (!col->has_compute()) continue;
            void *tree = nullptr;
            if (!col->parse_compute(&tree) || tree == nullptr) continue;
            pa_Node *copy = CopyParseTree(c, static_cast<pa_Node *>(tree));
            col->free_parse(&tree);
            if (copy == nullptr) {
                ok = 0;  // after the first failed copy nothing more is annotated
                break;
            }
            pa_ColumnRef *id = static_cast<pa_ColumnRef *>(pa_node_new(c->heap, E_COLUMN, ref->line));
            id->qualifier = sem_copy_name(c, ref->table_name);
            id->name = sem_copy_name(c, col->name());
            id->column_no = int32_t(col->column_number()) + 1;
            id->table = ref;
            id->ref_no = ref->ref_no;
            id->target = AnnotateInTableScope(c, ref, copy);
            if (id->target == nullptr) {
                ok = 0;
                break;
            }
            *tail = pa_list_cell(c->heap, id, ref->line);
            tail = &(*tail)->next;
        }
    }

    if (ok && (force || MayAddTableExpansions(c))) {
        // CHECK constraints, once per reference.
        if (ref->table_checks == nullptr && ref->column_checks == nullptr) {
            pa_List **tail = &ref->table_checks;
            a_check_spec *position = nullptr;
            pa_Statement *parsed = nullptr;
            int status = 0;
            // Each condition is parsed afresh into the statement heap: the
            // tree is the reference's own, nothing to copy.
            while (ok && def->NextTableConstraint(&position, &parsed, c->heap, &status) && parsed != nullptr) {
                pa_Node *item = static_cast<pa_Node *>(parsed->record);
                if (item == nullptr || item->type != E_CHECK_ITEM) continue;
                pa_CheckItem *check = static_cast<pa_CheckItem *>(item);
                pa_Node *r = AnnotateInTableScope(c, ref, check->condition);
                if (r == nullptr) {
                    ok = 0;
                    break;
                }
                check->condition = r;
                *tail = pa_list_cell(c->heap, check, ref->line);
                tail = &(*tail)->next;
            }
            if (ok && status != 0 && status != PA_STATUS_SUCCESS && !err_pending()) {
                err_raise(SEM_ERR_EXPRESSION);
                ok = 0;
            }
            pa_ColumnCheck **column_tail = &ref->column_checks;
            for (a_column_def *col = def->columns; col != nullptr && ok; col = col->next) {
                void *cursor = nullptr, *tree = nullptr;
                while (ok && col->next_check(&cursor, &tree) && tree != nullptr) {
                    // The column's parse is its own: the condition is copied
                    // into the statement heap and the parse given back.
                    pa_Node *parsed = static_cast<pa_Node *>(tree);
                    pa_Node *condition =
                        parsed->type == E_CHECK_ITEM ? static_cast<pa_CheckItem *>(parsed)->condition : parsed;
                    pa_Node *copy = CopyParseTree(c, condition);
                    col->free_parse(&tree);
                    if (copy == nullptr) {
                        ok = 0;
                        break;
                    }
                    const int32_t column = int32_t(col->column_number()) + 1;
                    pa_ColumnCheck *k = static_cast<pa_ColumnCheck *>(pa_node_new(c->heap, E_COLUMN_CHECK, ref->line));
                    k->column_no = column;
                    k->table = ref;
                    pa_ColumnRef at;
                    memset(static_cast<void *>(&at), 0, sizeof at);
                    at.type = E_COLUMN;
                    at.qualifier = ref->table_name;
                    at.name = const_cast<char *>(col->name());
                    at.table = ref;
                    at.column_no = column;
                    at.ref_no = ref->ref_no;
                    pa_ColumnRef *saved_at = c->atVariable;
                    c->atVariable = &at;
                    k->condition = AnnotateInTableScope(c, ref, copy);
                    c->atVariable = saved_at;
                    if (k->condition == nullptr) {
                        ok = 0;
                        break;
                    }
                    if (!names_other_column(k->condition, ref, column)) {
                        *column_tail = k;
                        column_tail = &k->next_check;
                    } else {
                        *tail = pa_list_cell(c->heap, k, ref->line);
                        tail = &(*tail)->next;
                    }
                }
            }
        }
        // Publications' conditions, once per reference (the definition's
        // articles read from the catalog on their first use).
        if (ok && ref->publication_conditions == nullptr) {
            cat_table_ensure_loaded(def);
            if (err_pending()) ok = 0;
        }
        if (ok && ref->publication_conditions == nullptr) {
            SemPublicationCondition **tail = reinterpret_cast<SemPublicationCondition **>(&ref->publication_conditions);
            int32_t publication = -1;
            do {
                void *where = nullptr, *subscribe_by = nullptr;
                def->NextArticle(&where, &subscribe_by, &publication);
                if (publication == -1 || !ok) continue;
                if (where == nullptr && subscribe_by == nullptr) continue;
                auto *p = static_cast<SemPublicationCondition *>(
                    heap_alloc(c->heap, SEM_TAG_PUBLICATION_CONDITION, sizeof(SemPublicationCondition)));
                memset(p, 0, sizeof *p);
                p->publication = publication;
                for (int part = 0; part < 2 && ok; part++) {
                    void *tree = part == 0 ? subscribe_by : where;
                    if (tree == nullptr) continue;
                    pa_Node *copy = CopyParseTree(c, static_cast<pa_Node *>(tree));
                    pa_Node *r = copy != nullptr ? AnnotateInTableScope(c, ref, copy) : nullptr;
                    if (r == nullptr) ok = 0;
                    else if (part == 0) p->subscribe_by = r;
                    else p->where = r;
                }
                if (!ok) continue;  // the walk goes on to its end: each call gives back the article before
                *tail = p;
                tail = &p->next;
            } while (publication != -1);
        }
    }

    if (ok && block->type == E_SELECT) {
        const pa_Select *s = static_cast<const pa_Select *>(static_cast<pa_Node *>(block));
        if ((s->group_flags & (SEM_GROUP_NO_AGG_1 | SEM_GROUP_NO_AGG_2)) != 0 &&
            (s->group_flags & SEM_GROUP_AGGREGATE) != 0) {
            err_raise(SEM_ERR_AGGREGATE_MISPLACED);
            ok = 0;
        }
    }
    // Subqueries made here may not aggregate; the set-aside list follows.
    forbid_aggregates(block->subqueries, nullptr);
    pa_Node **end = &block->subqueries;
    while (*end != nullptr) end = &static_cast<pa_Block *>(*end)->next_subquery;
    *end = saved_subqueries;
    ref->correlation = saved_correlation;
    return ok && !err_pending() ? 1 : 0;
}

int ViewChainHasCheckOption(const pa_TableName *ref) {
    for (const pa_TableName *t = ref; t != nullptr; t = t->containing_view)
        if ((t->ref_flags & PA_TREF_CHECK_OPTION) != 0) return 1;
    return 0;
}

int CollectCheckOptionConditions(AnnotationContext *context, pa_TableName *ref, pa_TableName *view, bool inherited) {
    // The chain from the innermost view outward, then walked outermost first.
    pa_TableName *chain[64];
    int n = 0;
    for (pa_TableName *t = view; t != nullptr && n < 64; t = t->containing_view) chain[n++] = t;
    bool on = inherited;
    pa_Node *condition = nullptr;
    for (int i = n - 1; i >= 0; i--) {
        pa_TableName *t = chain[i];
        if (!simple_select(t->derived_query)) break;
        if ((t->ref_flags & PA_TREF_CHECK_OPTION) != 0) on = true;
        if (on) add_where(context, static_cast<const pa_Select *>(t->derived_query), &condition);
    }
    if (condition != nullptr) {
        if (ref->check_option != nullptr) {
            pa_Binary *b = static_cast<pa_Binary *>(pa_node_new(context->heap, E_AND, condition->line));
            b->left = ref->check_option;
            b->right = condition;
            condition = b;
        }
        ref->check_option = condition;
    }
    return on ? 1 : 0;
}

int CastDerivedColumns(AnnotationContext *context, pa_Node *query, const pa_DerivedColumn *types) {
    if (query == nullptr) return 1;
    if (query->type == E_UNION || query->type == E_INTERSECT || query->type == E_EXCEPT) {
        pa_Node *left = static_cast<pa_Block *>(query)->input;
        if (!CastDerivedColumns(context, left, types)) return 0;
        return left == nullptr || CastDerivedColumns(context, static_cast<pa_Block *>(left)->next, types);
    }
    if (query->type != E_SELECT) return 1;
    const pa_DerivedColumn *type = types;
    for (pa_List *l = static_cast<pa_Select *>(query)->select_list; l != nullptr && type != nullptr;
         l = l->next, type = type->next) {
        if (type->data_type == nullptr) continue;
        pa_Node *item = static_cast<pa_Node *>(l->item);
        pa_Node **slot = item->type == E_ALIAS ? &static_cast<pa_Alias *>(item)->expr : reinterpret_cast<pa_Node **>(&l->item);
        pa_Cast *cast = static_cast<pa_Cast *>(pa_node_new(context->heap, E_CAST, item->line));
        cast->operand = *slot;
        cast->data_type = type->data_type;
        cast->style = nullptr;
        // The cast's type as the annotation of a written cast gives it.
        const pa_DataType *d = type->data_type;
        uint16_t width = d->length < 0 ? 0 : uint16_t(d->length);
        if (d->base_type == SEM_D_NUMERIC || d->base_type == 10)
            width = uint16_t((width & 0xFF) | ((uint16_t(d->scale) & 0xFF) << 8));
        cast->set_domain(uint16_t(d->base_type));
        cast->size = width;
        *slot = cast;
    }
    return 1;
}
