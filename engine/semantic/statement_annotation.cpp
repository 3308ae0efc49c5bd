// The annotation and rewrite driver (statement_annotation.h).
//
// Each entry makes its AnnotationContext on its own stack, runs its passes
// and tears the context down before it returns; what outlives the call is
// what the passes wrote into the tree and the statement's table list.
//
// The rewrite passes run in one fixed order (kBlockRoad below). A pass that
// is not built yet is an entry that answers success and changes nothing, so
// the order stands from the start and each pass lands in its slot. A pass
// that fails without raising is an internal error (534): only the
// stop-after-outer-joins request may end a rewrite with 0 and nothing
// pending, and the front end then leaves the statement unrewritten.
#include "engine/semantic/statement_annotation.h"

#include <string.h>

#include "engine/catalog/catalog_support.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/parser.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statement_kinds.h"
#include "engine/request/connection.h"
#include "engine/request/cursor_hooks.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/scope_links.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"

namespace {

Database *database_of(Connection *c) { return c != nullptr ? c->database : nullptr; }

void init_context(AnnotationContext *c, void *heap, void *tableHeap, Connection *connection, OVCursor *cursor,
                  const SemOptions *options, pa_Statement *statement) {
    c->heap = heap;
    c->tableHeap = tableHeap != nullptr ? tableHeap : heap;
    c->connection = connection;
    c->cursor = cursor;
    c->options = options;
    c->stmtInfo = statement;
    c->ownerSource = -1;
    c->flags = 0;
    if (options != nullptr) {
        if (options->deferredNames) c->flags |= SEM_FLAG_DEFERRED_NAMES;
        if (options->reducedAnnotation) c->flags |= SEM_FLAG_REDUCED;
    }
}

void sync_tables(AnnotationContext *c) {
    c->tables = c->tableArray != nullptr ? c->tableArray->defs : nullptr;
    c->tableCount = c->tableArray != nullptr ? int32_t(c->tableArray->count) : 0;
}

size_t array_bytes(uint32_t capacity) { return sizeof(SemTableArray) + sizeof(TableDef *) * capacity; }

SemTableArray *new_array(void *heap, uint32_t capacity) {
    auto *a = static_cast<SemTableArray *>(heap_alloc(heap, SEM_TAG_TABLE_ARRAY, array_bytes(capacity)));
    memset(a, 0, array_bytes(capacity));
    a->capacity = capacity;
    return a;
}

// Marks a reference as a modification target, and the references of its
// view body too unless it carries the trigger mark.
void mark_target(pa_TableName *ref) {
    if (ref == nullptr) return;
    ref->ref_flags |= PA_TREF_TARGET;
    if (ref->trigger_flags != 0) return;
    pa_Select *body = FirstSelectBlock(ref->derived_query);
    if (body == nullptr) return;
    for (pa_List *l = body->table_refs; l != nullptr; l = l->next) mark_target(static_cast<pa_TableName *>(l->item));
}

pa_TableName *target_ref(pa_Node *item) {
    if (item == nullptr) return nullptr;
    if (item->type == E_TABLE_NAME) return static_cast<pa_TableName *>(item);
    if (item->type == E_FROM_ITEM) return target_ref(static_cast<pa_FromItem *>(item)->table);
    return nullptr;
}

int annotate_list(AnnotationContext *c, pa_List *list) {
    int ok = 1;
    for (pa_List *l = list; l != nullptr; l = l->next) {
        pa_Node *r = AnnotateExpr(c, static_cast<pa_Node *>(l->item));
        if (r == nullptr) ok = 0;
        else l->item = r;
        if (err_pending()) return 0;
    }
    return ok;
}

int annotate_delete(AnnotationContext *c, pa_Delete *d) {
    SetCurrentStatementRecord(c, d);
    int ok = AddJoinConditions(c, d->table);
    if (ok && d->from != nullptr) ok = AddJoinConditions(c, d->from);
    mark_target(target_ref(d->table));
    if (ok) ok = annotate_list(c, d->predicates) && priv_check_statement(c, d, SEM_PRIV_DELETE);
    if (ok && d->order_by != nullptr) AnnotateOrderBy(c, d);
    return ok && !err_pending();
}

int annotate_update(AnnotationContext *c, pa_Update *u) {
    SetCurrentStatementRecord(c, u);
    int ok = AddJoinConditions(c, u->table);
    if (ok && u->from != nullptr) ok = AddJoinConditions(c, u->from);
    mark_target(target_ref(u->table));
    for (pa_SetItem *item = pa_set_items(u->set_items); ok && item != nullptr; item = item->next) {
        if (item->target != nullptr && AnnotateExpr(c, item->target) == nullptr) ok = 0;
        if (ok && item->target != nullptr && item->target->type == E_COLUMN) {
            // A SET target is assigned, not read.
            pa_ColumnRef *col = static_cast<pa_ColumnRef *>(item->target);
            col->ref_flags = uint8_t((col->ref_flags | PA_REF_ASSIGNED) & ~PA_REF_READ);
        }
        pa_Node *v = ok && item->value != nullptr ? AnnotateExpr(c, item->value) : item->value;
        if (ok && item->value != nullptr && v == nullptr) ok = 0;
        if (ok) item->value = v;
    }
    if (ok) ok = annotate_list(c, u->predicates) && priv_check_statement(c, u, SEM_PRIV_UPDATE);
    return ok && !err_pending();
}

int annotate_insert(AnnotationContext *c, pa_Insert *ins) {
    SetCurrentStatementRecord(c, ins);
    pa_TableName *t = target_ref(ins->table);
    if (t == nullptr || ResolveTableRef(c, t, 1, 1) == nullptr) return 0;
    mark_target(t);
    if (ins->query != nullptr) {
        AnnotateQueryBlock(c, E_INSERT, ins->query);
        if (err_pending()) return 0;
        AnnotateSubquery(c, E_INSERT, ins->query, ins, false);
    }
    if (!AnnotateColumnList(c, ins->columns) || !AnnotateExprList(c, ins->values)) return 0;
    if (!priv_check_statement(c, ins, SEM_PRIV_INSERT)) return 0;
    if (err_pending()) return 0;
    if ((t->ref_flags & (PA_TREF_RECURSIVE | PA_TREF_PROCEDURE | PA_TREF_BODY)) == 0 && t->table_no >= 0) {
        TableDef *def = SemTableOf(c, t);
        if (def != nullptr && def->table_type == TABLE_TYPE_BASE && ins->on_existing != 0 && def->PrimaryKey() == nullptr) {
            err_raise1(SEM_ERR_NO_PRIMARY_KEY, def->NameText());
            return 0;
        }
    }
    return 1;
}

int annotate_by_kind(AnnotationContext *c, pa_Statement *st) {
    pa_Node *record = static_cast<pa_Node *>(st->record);
    switch (st->kind) {
    case PA_KIND_DELETE: return annotate_delete(c, static_cast<pa_Delete *>(record));
    case PA_KIND_INSERT:
    case PA_KIND_SELECT_INTO_TABLE: return annotate_insert(c, static_cast<pa_Insert *>(record));
    case PA_KIND_QUERY: return AnnotateQueryStatement(c, st);
    case PA_KIND_UPDATE: return annotate_update(c, static_cast<pa_Update *>(record));
    case 33:  // SET variable = expression
    case 137: {
        SetCurrentStatementRecord(c, record);
        pa_Node *e = record->type == E_SET_VAR ? static_cast<pa_SetVar *>(record)->expr
                                               : static_cast<pa_ExprStmt *>(record)->expr;
        pa_Node *r = e != nullptr ? AnnotateExpr(c, e) : nullptr;
        if (r == nullptr) return 0;
        if (record->type == E_SET_VAR) static_cast<pa_SetVar *>(record)->expr = r;
        else static_cast<pa_ExprStmt *>(record)->expr = r;
        return 1;
    }
    case 95: {  // TRUNCATE TABLE
        SetCurrentStatementRecord(c, record);
        pa_TableName *t = target_ref(static_cast<pa_Truncate *>(record)->table);
        if (t == nullptr || ResolveTableRef(c, t, 0, 0) == nullptr) return 0;
        mark_target(t);
        return 1;
    }
    default: return 1;
    }
}

// Kind and tree put back on every way out of a rewrite. The wrapped queries
// (LOAD, UNLOAD, ALTER, CREATE INDEX), rewritten as kind 19 over their
// query, are not annotated yet.
struct Unwrap {
    pa_Statement *st;
    uint16_t kind;
    void *record;
    explicit Unwrap(pa_Statement *s) : st(s), kind(s->kind), record(s->record) {}
    ~Unwrap() {
        st->kind = kind;
        st->record = record;
    }
};

void trace_stage(AnnotationContext *c, int stage, pa_Statement *st) {
    if (c->options != nullptr && c->options->traceToCursor && c->cursor != nullptr) c->cursor->TraceRewrite(stage, st);
}

typedef int (*a_rewrite_pass)(AnnotationContext *, pa_Statement *);

// Passes whose code has not landed: success, nothing changed.
int pass_not_built(AnnotationContext *, pa_Statement *) { return 1; }

int pass_link_scopes(AnnotationContext *c, pa_Statement *st) {
    return LinkScopes(c, static_cast<pa_Node *>(st->record), nullptr);
}

int pass_grouped(AnnotationContext *c, pa_Statement *st) {
    (void)c;
    st->front_flags |= SEM_STMT_GROUPED_REWRITE_DONE;
    return 1;
}

struct a_pass_row {
    const char *name;
    a_rewrite_pass run;
    int stage;  // trace stage after it, 0 none
};

// The block road, in order. Step numbers of the rewrite are the rows.
const a_pass_row kScopeAndConstants[] = {
    {"LinkScopes", pass_link_scopes, 0},
    {"PlaceNullableConstants", pass_not_built, 0},
};
const a_pass_row kBeforeMerge[] = {
    {"ValidateAggregates", pass_not_built, 0},
    {"RewriteGroupedQueries", pass_grouped, 0},
    {"NormalizeJoins", pass_not_built, 2},
    {"UnifySameTableRefs", pass_not_built, 4},
    {"ConvertOldOuterJoins", pass_not_built, 11},
    {"CheckJoinScopes", pass_not_built, 0},
};
const a_pass_row kMerge[] = {
    {"MergeViews", pass_not_built, 0},
    {"WrapListDerivedTables", pass_not_built, 0},
    {"CopyCheckOptionConditions", pass_not_built, 0},
};
const a_pass_row kOptimizing[] = {
    {"cond_normalize_statement", pass_not_built, 8},
    {"PlacePredicatesRewrite", pass_not_built, 1},
    {"rewrite_joins", pass_not_built, 0},
    {"RewriteQuantifiedSubqueries", pass_not_built, 0},
    {"PlacePredicates", pass_not_built, 1},
    {"MarkOuterJoinTables", pass_not_built, 0},
};

// Runs the rows in order: 1, or 0 at the first failure (a silent failure
// raised as the internal error).
template <size_t N>
int run_passes(AnnotationContext *c, pa_Statement *st, const a_pass_row (&rows)[N]) {
    for (const a_pass_row &r : rows) {
        int ok = r.run(c, st);
        if (err_pending()) return 0;
        if (!ok) {
            err_raise1(ERR_RUNTIME, r.name);
            return 0;
        }
        if (r.stage != 0) trace_stage(c, r.stage, st);
    }
    return 1;
}

bool uses_special_tables(const AnnotationContext *c) {
    (void)c;
    return false;  // no catalog definition answers roles 2 or 3 yet
}

}  // namespace

void SemReleaseTableArray(SemTableArray *array) {
    if (array == nullptr) return;
    for (uint32_t i = 0; i < array->count; i++) {
        if (array->defs[i] != nullptr) array->defs[i]->Release();
        array->defs[i] = nullptr;
    }
    array->count = 0;
}

void SemReleaseTableList(SemTableList *list) {
    if (list == nullptr) return;
    for (uint32_t i = 0; i < list->count; i++) {
        if (list->entries[i].def != nullptr) list->entries[i].def->Release();
        list->entries[i].def = nullptr;
    }
}

void SetCurrentStatementRecord(AnnotationContext *context, pa_Node *record) {
    context->statementRecord = record;
    context->currentBlock = record;
    if (record != nullptr && (record->type == E_INSERT || record->type == E_UPDATE || record->type == E_DELETE)) {
        pa_QueryHead *h = static_cast<pa_QueryHead *>(record);
        h->table_refs = nullptr;
        h->subqueries = nullptr;
    }
    if (record != nullptr && record->type != E_INSERT && record->type != E_UPDATE && record->type != E_DELETE)
        context->currentBlock = nullptr;
}

SemTableArray *CopyTableArray(AnnotationContext *context, const SemTableArray *array) {
    SemTableArray *a = new_array(context->tableHeap, array->count + 10);
    for (uint32_t i = 0; i < array->count; i++) {
        a->defs[i] = array->defs[i];
        if (a->defs[i] != nullptr) a->defs[i]->AddRef();
    }
    a->count = array->count;
    return a;
}

int BindStatementTables(AnnotationContext *context, pa_Statement *statement) {
    SemTableList *list = static_cast<SemTableList *>(statement->table_list);
    if (list == nullptr) return 1;
    // The array the binding replaces gives its references back.
    SemReleaseTableArray(context->tableArray);
    context->tableInfo = list;
    context->tableArray = new_array(context->tableHeap, list->capacity);
    sync_tables(context);
    if (err_pending()) return 0;  // a cancel raised before the binding ends the statement
    Database *db = database_of(context->connection);
    const uint32_t current = db != nullptr ? db->catalog.version.load() + 1 : 1;
    SemTableArray *a = context->tableArray;
    for (uint32_t i = 0; i < list->count; i++) {
        SemTableEntry &e = list->entries[i];
        if (list->generation == current && e.def != nullptr) {
            if (!e.def->IsPublished() || e.def->IsClosed()) {
                err_raise1(CAT_ST_NOT_FOUND, e.tableName != nullptr ? e.tableName : "");
                return 0;
            }
            e.def->AddRef();
            a->defs[a->count++] = e.def;
            continue;
        }
        TableDef *def = nullptr;
        if (db != nullptr &&
            cat_catalog_services(db)->FindTableByName(e.ownerName, e.tableName, &def, true, false) && def != nullptr) {
            a->defs[a->count++] = def;
            if (e.def != nullptr) e.def->Release();
            e.def = nullptr;
            if (def->table_type != TABLE_TYPE_GLOBAL_TEMPORARY && def->table_type != TABLE_TYPE_LOCAL_TEMPORARY) {
                def->AddRef();
                e.def = def;
            }
            continue;
        }
        // A SELECT ... INTO a table makes its target: only the not-found
        // error of this lookup is taken back; anything else stands.
        if (i == 0 && statement->kind == PA_KIND_SELECT_INTO_TABLE && err_current_index() == CAT_ST_NOT_FOUND) {
            err_clear();
            a->defs[a->count++] = nullptr;
            continue;
        }
        if (!err_pending()) err_raise1(CAT_ST_NOT_FOUND, e.tableName != nullptr ? e.tableName : "");
        return 0;
    }
    list->generation = current;
    sync_tables(context);
    return 1;
}

int AnnotateQueryStatement(AnnotationContext *context, pa_Statement *statement) {
    SetCurrentStatementRecord(context, nullptr);
    if (statement->pre_query != nullptr && AnnotateExpr(context, statement->pre_query) == nullptr && err_pending())
        return 0;
    pa_Node *query = static_cast<pa_Node *>(statement->record);
    AnnotateQueryBlock(context, E_SELECT, query);
    if (err_pending()) return 0;
    // The FOR UPDATE check (315) and the cursor marks need the updatability
    // the privilege pass's full form marks; until then a FOR UPDATE query is
    // taken as written.
    return 1;
}

int AnnotateStatement(void *heap, void *tableHeap, Connection *connection, OVCursor *cursor, const SemOptions *options,
                      bool exprOnly, pa_Statement *statement, pa_Node *expression, SemTableArray **tables) {
    AnnotationContext context;
    AnnotationContext *c = &context;
    init_context(c, heap, tableHeap, connection, cursor, options, statement);
    SemTableArray *given = tables != nullptr ? *tables : nullptr;
    if (given != nullptr) {
        c->tableArray = CopyTableArray(c, given);
        // The copy holds references of its own: the caller's array is
        // consumed here, so each definition keeps exactly one.
        SemReleaseTableArray(given);
        sync_tables(c);
    }
    int ok = BindStatementTables(c, statement);
    if (ok && options != nullptr && options->bindOnly) {
        if (tables != nullptr) *tables = c->tableArray;
        return 1;
    }
    if (ok) {
        if (exprOnly) ok = AnnotateExpr(c, expression) != nullptr;
        else ok = annotate_by_kind(c, statement);
        if (err_pending()) ok = 0;
    }
    if (given != nullptr && options != nullptr && options->reducedAnnotation && c->tableArray != nullptr) {
        for (uint32_t i = 0; i < c->tableArray->count; i++) {
            TableDef *&d = c->tableArray->defs[i];
            if (d != nullptr && d->table_type == TABLE_TYPE_RESULT) {
                d->Release();
                d = nullptr;
            }
        }
    }
    if (c->tableInfo != nullptr) statement->table_list = c->tableInfo;
    if (tables != nullptr) *tables = c->tableArray;
    else SemReleaseTableArray(c->tableArray);
    if (ok) statement->front_flags |= SEM_STMT_ANNOTATED;
    return ok;
}

int RewriteStatement(void *heap, Connection *connection, OVCursor *cursor, const SemOptions *options,
                     pa_Statement *statement, SemTableArray *tables) {
    AnnotationContext context;
    AnnotationContext *c = &context;
    init_context(c, heap, nullptr, connection, cursor, options, statement);
    c->tableArray = tables;
    sync_tables(c);
    if (tables != nullptr) c->nextTableRefId = int32_t(100 * tables->count);
    switch (statement->kind) {
    case PA_KIND_DELETE:
    case PA_KIND_INSERT:
    case PA_KIND_QUERY:
    case PA_KIND_UPDATE:
    case PA_KIND_SELECT_INTO_TABLE:
    case 33:
    case 137: break;
    default: return 1;
    }
    Unwrap unwrap(statement);
    if (!run_passes(c, statement, kScopeAndConstants)) return 0;
    const bool reduced = options != nullptr && options->reducedAnnotation;
    if (reduced) return run_passes(c, statement, kMerge);
    if (!run_passes(c, statement, kBeforeMerge)) return 0;
    if (options != nullptr && options->stopAfterOuterJoins) return 0;
    if (!run_passes(c, statement, kMerge)) return 0;
    if (options != nullptr && options->deferredNames) return 1;
    if (uses_special_tables(c) && !(options != nullptr && options->rewriteSpecialTables)) return 1;
    return run_passes(c, statement, kOptimizing);
}

int CompleteStatementRewrite(void *heap, Connection *connection, OVCursor *cursor, const SemOptions *options,
                             pa_Statement *statement, SemTableArray *tables) {
    if ((statement->front_flags & SEM_STMT_GROUPED_REWRITE_DONE) != 0) return 1;
    AnnotationContext context;
    AnnotationContext *c = &context;
    init_context(c, heap, nullptr, connection, cursor, options, statement);
    c->tableArray = tables;
    sync_tables(c);
    Unwrap unwrap(statement);
    static const a_pass_row grouped[] = {{"RewriteGroupedQueries", pass_grouped, 0}};
    if (!run_passes(c, statement, grouped)) return 0;
    if (options != nullptr && options->deferredNames) return 1;
    return run_passes(c, statement, kOptimizing);
}

int RebindStatementTables(void *heap, Connection *connection, pa_Statement *statement, SemTableArray **tables) {
    AnnotationContext context;
    AnnotationContext *c = &context;
    init_context(c, heap, nullptr, connection, nullptr, nullptr, statement);
    if (tables != nullptr && *tables != nullptr) {
        c->tableArray = CopyTableArray(c, *tables);
        SemReleaseTableArray(*tables);
    }
    int ok = BindStatementTables(c, statement);
    if (tables != nullptr) *tables = c->tableArray;
    else SemReleaseTableArray(c->tableArray);
    return ok;
}

int FindAggregateInFragment(Connection *connection, const SemOptions *options, pa_Node *expression,
                            const char **name) {
    AnnotationContext context;
    init_context(&context, nullptr, nullptr, connection, nullptr, options, nullptr);
    const char *found = nullptr;
    int r = ContainsRestrictedCall(&context, expression, &found);
    if (r && name == nullptr) {
        err_raise1(SEM_ERR_AGGREGATE_IN_FRAGMENT, found != nullptr ? found : "");
        return r;
    }
    if (name != nullptr) *name = found;
    return r;
}
