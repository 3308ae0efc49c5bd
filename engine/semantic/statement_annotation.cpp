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
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/options.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/dml_statements.h"
#include "engine/parser/parser.h"
#include "engine/parser/queries.h"
#include "engine/parser/statements.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statement_kinds.h"
#include "engine/request/connection.h"
#include "engine/request/cursor_hooks.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/rewrite_passes.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/grouped_rewrite.h"
#include "engine/semantic/view_merge.h"
#include "engine/semantic/same_table_unify.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/tree_copy.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"

namespace {

// A null connection gives a null database, which BindStatementTables accepts: it then takes
// generation 1 and has no catalog to look names up in.
Database *database_of(Connection *c) { return c != nullptr ? c->database : nullptr; }

// Fills the context from what the entry was given. The table fields (tableArray, tables,
// tableCount) are not set here, so an entry that is handed an array must store it afterwards and
// call sync_tables before a pass runs.
void init_context(AnnotationContext *c, void *heap, void *tableHeap, Connection *connection, OVCursor *cursor,
                  const SemOptions *options, pa_Statement *statement) {
    c->heap = heap;
    // Table arrays can live on a heap of their own; with none given they share the statement's
    // heap, as in the rewrite entries, which pass null.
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
        // A negative id means no run-as user; 0 counts as a real id and switches it on.
        if (options->runAsUserId >= 0) {
            c->runAsOn = true;
            c->runAsUserId = options->runAsUserId;
        }
        // These three are plain assignments, so they must come before the connection's part below.
        // In the other order a false option would wipe out what the connection demands.
        c->readForWrite = options->readForWrite;
        c->singleTableUpdates = options->singleTableUpdates;
        c->singleTableCursorUpdates = options->singleTableCursorUpdates;
    }
    // The connection's options can only add to them: UPDATE and DELETE
    // need SELECT on what they read (ansi_permissions); a query over more
    // than one table is not updatable (ansi_update_constraints: Strict for
    // every statement, Cursors for cursor statements).
    if (connection != nullptr) {
        if (opt_get(&connection->options, OPT_ANSI_PERMISSIONS) != 0) c->readForWrite = true;
        const uint32_t constraints = opt_get(&connection->options, OPT_ANSI_UPDATE_CONSTRAINTS);
        // The two levels set separate flags: level 2 does not set the cursor flag as well, and any
        // value besides 1 and 2 leaves both as the options had them.
        if (constraints == 2) c->singleTableUpdates = true;
        if (constraints == 1) c->singleTableCursorUpdates = true;
    }
    flagger_settings_init(&c->conformance);
    // Flagging starts off, so an entry that does not call flag_conformance runs without it.
    c->conformanceOn = false;
}

// The connection's conformance levels for the entries that flag (not
// FindAggregateInFragment nor CompleteStatementRewrite).
void flag_conformance(AnnotationContext *c) {
    // One call fills the levels, and its result becomes the switch. It has to follow init_context,
    // which resets both.
    c->conformanceOn = ps_flagger_settings(&c->conformance, c->connection);
}

// Copies the array's pointer and count into the context, and does not follow later changes. After
// the array is replaced or has grown it must be called again: while BindStatementTables fills a
// new array, tableCount stays 0 until the second call.
void sync_tables(AnnotationContext *c) {
    c->tables = c->tableArray != nullptr ? c->tableArray->defs : nullptr;
    c->tableCount = c->tableArray != nullptr ? int32_t(c->tableArray->count) : 0;
}

// Header and definition pointers are one block, so an array cannot grow after allocation. With
// 8-byte pointers a capacity of 12 adds 96 bytes to the header.
size_t array_bytes(uint32_t capacity) { return sizeof(SemTableArray) + sizeof(TableDef *) * capacity; }

// The memory is zeroed, so the array starts with count 0 and null slots, which
// SemReleaseTableArray and CopyTableArray both accept. Nothing checks the capacity later, so the
// caller must ask for as many slots as it will fill.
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
    // The recursion goes down through nested views: for a target V over W over T, all three
    // references get the mark. Of each body only the first SELECT block is followed.
    for (pa_List *l = body->table_refs; l != nullptr; l = l->next) mark_target(static_cast<pa_TableName *>(l->item));
}

// Peels FROM items until a plain table name is left. Anything else as the target gives null, which
// mark_target ignores and the statement annotators take as failure.
pa_TableName *target_ref(pa_Node *item) {
    if (item == nullptr) return nullptr;
    if (item->type == E_TABLE_NAME) return static_cast<pa_TableName *>(item);
    if (item->type == E_FROM_ITEM) return target_ref(static_cast<pa_FromItem *>(item)->table);
    return nullptr;
}

// AnnotateExpr may answer a different node, so each result is put back into its cell. An item that
// gives null without an error fails the list but the remaining items are still annotated; a
// pending error stops at once.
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

// The steps build on each other: the record is set first because that empties its table and
// subquery lists, then come the joins, the target mark, the predicates and the privilege check.
// Each later step is skipped once ok is 0.
int annotate_delete(AnnotationContext *c, pa_Delete *d) {
    SetCurrentStatementRecord(c, d);
    int ok = AddJoinConditions(c, d->table);
    if (ok && d->from != nullptr) ok = AddJoinConditions(c, d->from);
    mark_target(target_ref(d->table));
    // The privilege check runs only after the predicates have been annotated without failure.
    if (ok) ok = annotate_list(c, d->predicates) && priv_check_statement(c, d, SEM_PRIV_DELETE);
    // One FROM tree with the target in it (a positioned DELETE has none).
    if (ok && !err_pending() && d->cursor_name == nullptr) ok = SettleTarget(c, d, &d->table, &d->from, false);
    // The result is not looked at here; an error raised in the ORDER BY reaches the caller through
    // the err_pending test in the return.
    if (ok && d->order_by != nullptr) AnnotateOrderBy(c, d);
    return ok && !err_pending();
}

int annotate_update(AnnotationContext *c, pa_Update *u) { return AnnotateUpdateStatement(c, u); }

// The INSERT's options are the same record type as those of a LOAD TABLE, chained through next,
// hence the cast.
bool has_auto_name(const pa_Insert *ins) {
    for (const pa_LoadOption *o = static_cast<const pa_LoadOption *>(ins->options); o != nullptr; o = o->next)
        if (o->kind == PA_LOAD_WITH_AUTO_NAME) return true;
    return false;
}

// The name an INSERT ... WITH AUTO NAME takes from a select-list item: an
// alias's, a column's or an alias reference's; an item without one (and a
// member access) gives way to its target. Null: no name to be had.
const char *auto_name_of(pa_Node *item) {
    // The hop limit ends the walk on a very long or circular chain of targets, which then counts
    // as having no name. For example, an alias without a name over a column qty takes two hops and
    // answers qty.
    for (int depth = 0; item != nullptr && depth < 64; depth++) {
        switch (item->type) {
        case E_ALIAS: {
            pa_Alias *a = static_cast<pa_Alias *>(item);
            if (a->alias_name != nullptr) return a->alias_name;
            item = a->expr;
            continue;
        }
        case E_COLUMN:
        case E_ALIAS_REF: {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(item);
            if (r->name != nullptr) return r->name;
            item = r->target;
            continue;
        }
        case E_IDENT: return static_cast<pa_Constant *>(item)->text;
        // A member access does not offer a name of its own; the walk goes on with the object it is
        // taken from.
        case E_MEMBER: item = static_cast<pa_Member *>(item)->target; continue;
        // Calls, arithmetic and the like have no name, so an unaliased a + 1 ends here and makes
        // auto_name_columns raise its error.
        default: return nullptr;
        }
    }
    return nullptr;
}

// The column list of an INSERT ... WITH AUTO NAME: the names of the source
// query's select list (its first SELECT block), in order. 1, or 0 after
// raising 634 for an item without a name.
int auto_name_columns(AnnotationContext *c, pa_Insert *ins) {
    pa_Select *first = FirstSelectBlock(ins->query);
    if (first == nullptr) {
        err_raise(SEM_ERR_EXPRESSION);
        return 0;
    }
    // The list is built aside and stored in the statement only when every item had a name, so a
    // failure leaves ins->columns as it was.
    pa_List *columns = nullptr;
    for (pa_List *l = first->select_list; l != nullptr; l = l->next) {
        const char *name = auto_name_of(static_cast<pa_Node *>(l->item));
        if (name == nullptr) {
            err_raise(SEM_ERR_EXPRESSION);
            return 0;
        }
        pa_ColumnRef *col = static_cast<pa_ColumnRef *>(pa_node_new(c->heap, E_COLUMN, ins->line));
        col->name = sem_copy_name(c, name);
        // The append answers the head of the list, which has to be kept: for the first cell the
        // head changes from null to that cell.
        columns = pa_list_append_one(columns, pa_list_cell(c->heap, col, ins->line));
    }
    ins->columns = columns;
    return 1;
}

// The target is resolved before the source query, and the query before the column list, because
// WITH AUTO NAME reads its names from the annotated query. The privilege check follows once
// columns and values are annotated.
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
    // A written column list wins: names are derived only when there is none. The derived columns
    // then pass through AnnotateColumnList below just like written ones.
    if (ins->columns == nullptr && ins->query != nullptr && has_auto_name(ins) && !auto_name_columns(c, ins))
        return 0;
    if (!AnnotateColumnList(c, ins->columns) || !AnnotateExprList(c, ins->values)) return 0;
    if (!priv_check_statement(c, ins, SEM_PRIV_INSERT)) return 0;
    if (err_pending()) return 0;
    // The key test applies only to a reference that stands for a stored table: recursive,
    // procedure and body references are left out, as are those without a table number.
    if ((t->ref_flags & (PA_TREF_RECURSIVE | PA_TREF_PROCEDURE | PA_TREF_BODY)) == 0 && t->table_no >= 0) {
        TableDef *def = SemTableOf(c, t);
        // An ON EXISTING choice needs a primary key to tell which rows exist already, so a base
        // table without one is refused under its own name.
        if (def != nullptr && def->table_type == TABLE_TYPE_BASE && ins->on_existing != 0 && def->PrimaryKey() == nullptr) {
            err_raise1(SEM_ERR_NO_PRIMARY_KEY, def->NameText());
            return 0;
        }
    }
    return 1;
}

// The block a wrapped statement (ALTER TABLE, CREATE INDEX, LOAD TABLE) is
// annotated as: SELECT 1 FROM the table, aggregates not allowed.
pa_Select *table_query_block(AnnotationContext *c, pa_TableName *table) {
    // The parse context serves only to call the parser's node builders and is released before the
    // block is returned; the nodes are built with the annotation's heap.
    pa_ParseContext pc;
    pa_context_init(&pc, c->options != nullptr ? c->options->parse : nullptr, c->connection, c->heap, c->stmtInfo,
                    nullptr);
    pa_Node *from = pa_from_table_plain(&pc, table, table->correlation);
    pa_Select *block = static_cast<pa_Select *>(
        pa_select_block(&pc, 0, pa_row_limit(&pc, 0, nullptr, nullptr), nullptr, nullptr, from, nullptr, nullptr,
                        nullptr, nullptr, table->line));
    pa_context_release(&pc);
    // The builder was given no select list, so the constant 1 is put in afterwards.
    SetSelectListToOne(c, block, nullptr);
    block->group_flags |= SEM_GROUP_NO_AGG_1;
    return block;
}

// Annotates the block as the query of a kind-19 statement; the statement's
// kind and tree are put back whatever the outcome.
int annotate_wrapped(AnnotationContext *c, pa_Statement *st, pa_Select *block) {
    // Saves the three fields that make the statement look like a query. There is no return between
    // the swap and the restore, so plain assignments are enough; an early return added in between
    // would leave the statement with the wrong kind.
    const uint16_t kind = st->kind;
    void *record = st->record;
    pa_Node *pre_query = st->pre_query;
    st->kind = PA_KIND_QUERY;
    st->record = block;
    // Cleared so that AnnotateQueryStatement does not annotate the wrapped statement's own
    // pre_query as part of the block.
    st->pre_query = nullptr;
    int ok = AnnotateQueryStatement(c, st);
    st->kind = kind;
    st->record = record;
    st->pre_query = pre_query;
    return ok && !err_pending();
}

// The column of a READTEXT or WRITETEXT statement, bound to its resolved
// table by name: 1, or 0 after raising 647 (no such column).
int bind_text_column(AnnotationContext *c, pa_TableName *t, pa_Node *column) {
    if (column == nullptr || column->type != E_COLUMN) {
        err_raise(SEM_ERR_EXPRESSION);
        return 0;
    }
    pa_ColumnRef *col = static_cast<pa_ColumnRef *>(column);
    TableDef *def = SemTableOf(c, t);
    a_column_def *cd = nullptr;
    // A missing definition, a column node without a name and a failed lookup all end in the same
    // error; a missing name is reported as empty text.
    if (def == nullptr || col->name == nullptr || !def->FindColumnByName(col->name, &cd) || cd == nullptr) {
        err_raise1(SEM_ERR_UNKNOWN_COLUMN, col->name != nullptr ? col->name : "");
        return 0;
    }
    // The reference counts columns from one above column_number(): a column numbered 0 is bound as
    // 1.
    BindColumnToTableRef(c, col, int32_t(cd->column_number()) + 1, t);
    // Must follow the binding, since the call is given only the column and has to reach the table
    // through it.
    SetColumnDomainFromTable(c, col);
    return 1;
}

// READTEXT and WRITETEXT share the way up to the bound column. READTEXT then needs SELECT on the
// table and is finished; WRITETEXT goes on to mark column and table as written and needs UPDATE.
int annotate_text_statement(AnnotationContext *c, pa_Node *record, bool write) {
    SetCurrentStatementRecord(c, record);
    pa_Node *table = write ? static_cast<pa_WriteText *>(record)->table : static_cast<pa_ReadText *>(record)->table;
    pa_Node *column = write ? static_cast<pa_WriteText *>(record)->column : static_cast<pa_ReadText *>(record)->column;
    pa_TableName *t = target_ref(table);
    if (t == nullptr || ResolveTableRef(c, t, write ? 0 : 1, 0) == nullptr) return 0;
    if (!bind_text_column(c, t, column)) return 0;
    if (!write) return priv_check_table_ref(c, t, SEM_PRIV_SELECT);
    pa_ColumnRef *col = static_cast<pa_ColumnRef *>(column);
    // The column is written and not read, so the read mark is taken off as the assigned mark goes
    // on. The cast brings the promoted int back to the field's eight bits.
    col->ref_flags = uint8_t((col->ref_flags | PA_REF_ASSIGNED) & ~PA_REF_READ);
    // Only this reference is marked; unlike mark_target, this does not go down into a view's body.
    t->ref_flags |= PA_TREF_TARGET;
    if (!priv_check_table_ref(c, t, SEM_PRIV_UPDATE)) return 0;
    // Set last, so a WRITETEXT that fails its privilege check does not become updatable.
    static_cast<pa_Block *>(record)->block_flags |= SEM_BLOCK_UPDATABLE;
    return 1;
}

// The CHECK CONSTRAINTS choice of a LOAD TABLE (options of kind 9): on
// unless an item turns it off.
bool load_checks_constraints(const pa_LoadTable *load) {
    // The first CHECK CONSTRAINTS option decides; a repeated one further down the chain is not
    // looked at.
    for (const pa_LoadOption *o = load->options; o != nullptr; o = o->next)
        if (o->kind == PA_LOAD_CHECK_CONSTRAINTS) return o->value != 0;
    return true;
}

// Sends each statement kind to its annotator. The answer 1 also covers statements with nothing to
// annotate, so it does not mean that a tree was touched.
int annotate_by_kind(AnnotationContext *c, pa_Statement *st) {
    pa_Node *record = static_cast<pa_Node *>(st->record);
    switch (st->kind) {
    case PA_KIND_ALTER_TABLE: {
        pa_AlterTable *a = static_cast<pa_AlterTable *>(st->record);
        // Without a table name no query block is built; the rewrite entries later find none and
        // leave the statement alone.
        if (a == nullptr || a->name == nullptr) return 1;
        return AnnotateTableAsQuery(c, st, BuildTableNameNode(c, a->name), &a->query_block);
    }
    case PA_KIND_CREATE_INDEX: {
        pa_CreateIndex *ix = static_cast<pa_CreateIndex *>(st->record);
        // Only an index whose key has a function holds an expression to annotate. For other
        // indexes query_block is not filled here, and the rewrite entries return early for them.
        if (ix == nullptr || ix->table == nullptr || ix->key == nullptr || ix->key->function == nullptr) return 1;
        return AnnotateTableAsQuery(c, st, BuildTableNameNode(c, ix->table), &ix->query_block);
    }
    case PA_KIND_DELETE: return annotate_delete(c, static_cast<pa_Delete *>(record));
    case PA_KIND_INSERT:
    // A SELECT INTO a table carries an INSERT record, so both kinds take the same way.
    case PA_KIND_SELECT_INTO_TABLE: return annotate_insert(c, static_cast<pa_Insert *>(record));
    case PA_KIND_QUERY: return AnnotateQueryStatement(c, st);
    case PA_KIND_UPDATE: return annotate_update(c, static_cast<pa_Update *>(record));
    case PA_KIND_SET_VARIABLE:
    case PA_KIND_EXPRESSION_STATEMENT: {
        // For these records the call keeps the record but leaves the current block null, as there
        // is no query around the expression.
        SetCurrentStatementRecord(c, record);
        pa_Node *e = record->type == E_SET_VAR ? static_cast<pa_SetVar *>(record)->expr
                                               : static_cast<pa_ExprStmt *>(record)->expr;
        pa_Node *r = e != nullptr ? AnnotateExpr(c, e) : nullptr;
        if (r == nullptr) return 0;
        // Annotation may answer a different root, so it replaces the expression in whichever of
        // the two records this is.
        if (record->type == E_SET_VAR) static_cast<pa_SetVar *>(record)->expr = r;
        else static_cast<pa_ExprStmt *>(record)->expr = r;
        return 1;
    }
    case PA_KIND_LOAD_TABLE: {
        pa_LoadTable *load = static_cast<pa_LoadTable *>(st->record);
        if (load == nullptr || load->table == nullptr) return 1;
        pa_Select *block = table_query_block(c, load->table);
        block->block_flags2 |= SEM_BLOCK2_LOAD_TARGET;
        // The choice is copied: the initialiser leaves bit 1 set.
        if (load_checks_constraints(load)) block->block_flags2 |= SEM_BLOCK2_LOAD_CHECKS;
        else block->block_flags2 &= uint8_t(~SEM_BLOCK2_LOAD_CHECKS);
        // The marks are set before annotation, so the block is annotated with its table already
        // known as the target.
        mark_target(load->table);
        // Stored before annotation, because this field is where Unwrap::wrapped_query looks for
        // the block at rewrite time.
        load->query_block = block;
        int ok = annotate_wrapped(c, st, block);
        // Set after annotation and whatever its outcome, so the updatable tests inside
        // AnnotateQueryStatement do not see this setting.
        block->block_flags |= SEM_BLOCK_UPDATABLE;
        return ok;
    }
    case PA_KIND_UNLOAD_QUERY: {
        // The UNLOAD itself is not a query record, so the context starts with neither a record nor
        // a current block and the query is annotated as a plain SELECT.
        SetCurrentStatementRecord(c, nullptr);
        AnnotateQueryBlock(c, E_SELECT, static_cast<pa_UnloadQuery *>(st->record)->query);
        return err_pending() ? 0 : 1;
    }
    case PA_KIND_TRUNCATE_TABLE: {
        SetCurrentStatementRecord(c, record);
        pa_TableName *t = target_ref(static_cast<pa_Truncate *>(record)->table);
        if (t == nullptr || ResolveTableRef(c, t, 0, 0) == nullptr) return 0;
        mark_target(t);
        return priv_check_table_ref(c, t, SEM_PRIV_TRUNCATE);
    }
    case PA_KIND_WRITETEXT: return annotate_text_statement(c, record, true);
    case PA_KIND_READTEXT: return annotate_text_statement(c, record, false);
    // Kinds without a case need no annotation and count as done.
    default: return 1;
    }
}

// Kind and tree put back on every way out of a rewrite. The wrapped
// statements (ALTER TABLE, CREATE INDEX, LOAD TABLE, UNLOAD of a query) are
// rewritten as kind 19 over their query for the duration.
struct Unwrap {
    pa_Statement *st;
    uint16_t kind;
    void *record;
    // For a kind that is not wrapped, or has no block, the statement stays as it is and only the
    // saved copies are made. A pass may store another root in st->record; the passes after it work
    // from that one until the destructor runs.
    explicit Unwrap(pa_Statement *s) : st(s), kind(s->kind), record(s->record) {
        pa_Node *query = wrapped_query(s);
        if (query != nullptr) {
            st->kind = PA_KIND_QUERY;
            st->record = query;
        }
    }
    // Runs after the return expression of the rewrite entry has been evaluated, so the last passes
    // still see the query kind and tree.
    ~Unwrap() {
        st->kind = kind;
        st->record = record;
    }
    // The query a wrapped statement is rewritten as; null for the others
    // (and for a CREATE INDEX without a block).
    static pa_Node *wrapped_query(const pa_Statement *s) {
        if (s->record == nullptr) return nullptr;
        switch (s->kind) {
        case PA_KIND_ALTER_TABLE: return static_cast<pa_AlterTable *>(s->record)->query_block;
        case PA_KIND_CREATE_INDEX: return static_cast<pa_CreateIndex *>(s->record)->query_block;
        case PA_KIND_LOAD_TABLE: return static_cast<pa_LoadTable *>(s->record)->query_block;
        case PA_KIND_UNLOAD_QUERY: return static_cast<pa_UnloadQuery *>(s->record)->query;
        default: return nullptr;
        }
    }
};

// Two independent receivers: the cursor, when the options ask for it, and the connection's
// statement tracer, when decide_rewrite_trace switched it on. The tracer's capture mode is asked
// anew at each stage, so it may change during a rewrite.
void trace_stage(AnnotationContext *c, int stage, pa_Statement *st) {
    if (c->options != nullptr && c->options->traceToCursor && c->cursor != nullptr) c->cursor->TraceRewrite(stage, st);
    IStatementTracer *tracer = c->connection != nullptr ? c->connection->statement_tracer : nullptr;
    if (c->rewriteTrace && tracer != nullptr && tracer->RewriteCapture() == 1)
        tracer->TraceStatement(stage, st, OVCursor::Instance(c->cursor));
}

// A rewrite with a table array is traced when the connection's tracer
// records rewritten statements; the statement's text is recorded once as
// the tracing starts.
void decide_rewrite_trace(AnnotationContext *c, pa_Statement *st, const SemTableArray *tables) {
    IStatementTracer *tracer = c->connection != nullptr ? c->connection->statement_tracer : nullptr;
    // A tracer can only have come from a connection, so c->connection is known to be non-null when
    // it is passed on here.
    if (tables == nullptr || tracer == nullptr ||
        !tracer->RecordsEvent(TRACE_EVENT_REWRITTEN_STATEMENT, c->connection, st))
        return;
    c->rewriteTrace = true;
    tracer->TraceStatementText(st);
}

// A pass answers non-zero for success. The passes built on functions whose result is not used
// answer 1 and report failure through a pending error, which run_passes tests first.
typedef int (*a_rewrite_pass)(AnnotationContext *, pa_Statement *);

// The statement's own tree is the root, so nothing encloses it and the enclosing node is null.
int pass_link_scopes(AnnotationContext *c, pa_Statement *st) {
    return LinkScopes(c, static_cast<pa_Node *>(st->record), nullptr);
}

bool uses_special_tables(AnnotationContext *c);

// The grouped-query rewrite, skipped for a statement that uses special
// tables unless names are deferred; the statement is marked done once it
// succeeds.
int pass_grouped(AnnotationContext *c, pa_Statement *st) {
    // Skipping answers success but leaves the done flag off; that is what lets
    // CompleteStatementRewrite take the statement up later instead of returning at once.
    if (uses_special_tables(c) && !(c->options != nullptr && c->options->deferredNames)) return 1;
    pa_Node *tree = static_cast<pa_Node *>(st->record);
    if (!RewriteGroupedQueries(c, &tree)) return 0;
    // The root is stored only on success; after a failure the statement keeps the tree it had.
    st->record = tree;
    st->front_flags |= SEM_STMT_GROUPED_REWRITE_DONE;
    return 1;
}

int pass_place_nullable_constants(AnnotationContext *c, pa_Statement *st) {
    PlaceNullableConstants(c, static_cast<pa_Node *>(st->record));
    return 1;
}

int pass_validate_aggregates(AnnotationContext *c, pa_Statement *st) {
    pa_Node *tree = static_cast<pa_Node *>(st->record);
    return ValidateAggregates(c, &tree, false);
}

// Search-condition simplification over the whole statement. NULL
// comparisons are the standard ones while the connection's ansinull
// option is on (a connection-less run keeps them standard).
int pass_cond_normalize(AnnotationContext *c, pa_Statement *st) {
    CondNormalizer state;
    state.context = c;
    state.standardNulls = c->connection == nullptr || opt_get(&c->connection->options, OPT_ANSINULL) != 0;
    cond_normalize_statement(&state, static_cast<pa_Node *>(st->record));
    return 1;
}

int pass_quantified(AnnotationContext *c, pa_Statement *st) {
    RewriteQuantifiedSubqueries(c, static_cast<pa_Node *>(st->record));
    return 1;
}

int pass_unify_same_table_refs(AnnotationContext *c, pa_Statement *st) {
    pa_Node *tree = static_cast<pa_Node *>(st->record);
    if (tree != nullptr && tree->type == E_INSERT) {
        // An INSERT: over its source query and its subqueries, when it has one.
        pa_Insert *ins = static_cast<pa_Insert *>(tree);
        // The INSERT's own subqueries are taken only when the call over the source query answers
        // non-zero. An INSERT of plain values has no source query and passes through unchanged.
        if (ins->query != nullptr && UnifySameTableRefs(c, ins->query)) UnifySameTableRefsList(c, ins->subqueries);
        return 1;
    }
    UnifySameTableRefs(c, tree);
    return 1;
}

int pass_normalize_joins(AnnotationContext *c, pa_Statement *st) {
    NormalizeJoins(c, static_cast<pa_Node *>(st->record));
    return 1;
}

int pass_old_outer_joins(AnnotationContext *c, pa_Statement *st) {
    ConvertOldOuterJoins(c, static_cast<pa_Node *>(st->record));
    return 1;
}

int pass_join_scopes(AnnotationContext *c, pa_Statement *st) {
    CheckJoinScopes(c, static_cast<pa_Node *>(st->record));
    return 1;
}

int pass_place_rewrite(AnnotationContext *c, pa_Statement *st) {
    // The answered root becomes the record, so the next pass starts from the tree as this one left
    // it.
    st->record = PlacePredicatesRewrite(c, static_cast<pa_Node *>(st->record));
    return 1;
}

int pass_place(AnnotationContext *c, pa_Statement *st) {
    st->record = PlacePredicates(c, static_cast<pa_Node *>(st->record));
    return 1;
}

int pass_merge_views(AnnotationContext *c, pa_Statement *st) { return MergeViews(c, st); }

int pass_wrap_list_queries(AnnotationContext *c, pa_Statement *st) {
    WrapListDerivedTables(c, static_cast<pa_Node *>(st->record));
    return 1;
}

int pass_copy_check_options(AnnotationContext *c, pa_Statement *st) {
    // These two kinds hold a bare expression rather than a query over tables, so there are no
    // check-option conditions to copy.
    if (st->kind == PA_KIND_SET_VARIABLE || st->kind == PA_KIND_EXPRESSION_STATEMENT) return 1;
    CopyCheckOptionConditions(c, static_cast<pa_Node *>(st->record));
    return 1;
}

int pass_mark_outer_joins(AnnotationContext *c, pa_Statement *st) {
    MarkOuterJoinTables(c, static_cast<pa_Node *>(st->record));
    return 1;
}

// One step of the rewrite. The name is more than a label: it is the parameter of the internal
// error when the pass fails silently, and what the pass observer receives.
struct a_pass_row {
    const char *name;
    a_rewrite_pass run;
    int stage;  // trace stage after it, 0 none
};

// The block road, in order. Step numbers of the rewrite are the rows.
const a_pass_row kScopeAndConstants[] = {
    {"LinkScopes", pass_link_scopes, 0},
    {"PlaceNullableConstants", pass_place_nullable_constants, 0},
};
// Steps only a full rewrite takes; one with reduced annotation goes from the scope links straight
// to kMerge.
const a_pass_row kBeforeMerge[] = {
    {"ValidateAggregates", pass_validate_aggregates, 0},
    {"RewriteGroupedQueries", pass_grouped, 0},
    {"NormalizeJoins", pass_normalize_joins, 2},
    {"UnifySameTableRefs", pass_unify_same_table_refs, 4},
    {"ConvertOldOuterJoins", pass_old_outer_joins, 11},
    {"CheckJoinScopes", pass_join_scopes, 0},
};
// Shared by the full and the reduced rewrite, so a row added here runs for both.
const a_pass_row kMerge[] = {
    {"MergeViews", pass_merge_views, 5},
    {"WrapListDerivedTables", pass_wrap_list_queries, 0},
    {"CopyCheckOptionConditions", pass_copy_check_options, 0},
};
// WRITETEXT: scope links of the tree (above), then list-valued subqueries
// wrapped.
const a_pass_row kListWrap[] = {
    {"WrapListDerivedTables", pass_wrap_list_queries, 0},
};
// Used by RewriteStatement and by CompleteStatementRewrite, so its rows must work in either.
// Predicates are placed twice, before the joins are rewritten and again after the quantified
// subqueries are; both placements are traced as stage 1.
const a_pass_row kOptimizing[] = {
    {"cond_normalize_statement", pass_cond_normalize, 8},
    {"PlacePredicatesRewrite", pass_place_rewrite, 1},
    {"rewrite_joins", rewrite_joins_pass, 0},
    {"RewriteQuantifiedSubqueries", pass_quantified, 0},
    {"PlacePredicates", pass_place, 1},
    {"MarkOuterJoinTables", pass_mark_outer_joins, 0},
};

// Runs the rows in order: 1, or 0 at the first failure (a silent failure
// raised as the internal error).
template <size_t N>
int run_passes(AnnotationContext *c, pa_Statement *st, const a_pass_row (&rows)[N]) {
    for (const a_pass_row &r : rows) {
        int ok = r.run(c, st);
        // Tested before the pass's own answer: a pass that answered 1 but raised an error has
        // failed, and its error must not be replaced by the internal one below.
        if (err_pending()) return 0;
        if (!ok) {
            // A 0 with nothing pending would look to the caller like the stop-after-outer-joins
            // request, so it is turned into a real error naming the pass.
            err_raise1(ERR_RUNTIME, r.name);
            return 0;
        }
        if (r.stage != 0) trace_stage(c, r.stage, st);
        // The observer is called after each successful pass, traced or not, and sees the statement
        // as that pass left it.
        if (c->options != nullptr && c->options->passObserver != nullptr)
            c->options->passObserver(c->options->passObserverArg, r.name, st);
    }
    return 1;
}

// Special tables: a table of role 2 or 3 in the statement's table array.
bool uses_special_tables(AnnotationContext *c) { return UsesSpecialTable(c, 2) || UsesSpecialTable(c, 3); }

}  // namespace

// Gives back the array's references, not its memory, which belongs to the heap it came from. Slots
// are cleared and the count goes to 0, so a second call does nothing.
void SemReleaseTableArray(SemTableArray *array) {
    if (array == nullptr) return;
    for (uint32_t i = 0; i < array->count; i++) {
        if (array->defs[i] != nullptr) array->defs[i]->Release();
        array->defs[i] = nullptr;
    }
    array->count = 0;
}

// Only the definitions are dropped; names and count stay, so the next BindStatementTables finds
// each entry without a definition and looks it up by name again.
void SemReleaseTableList(SemTableList *list) {
    if (list == nullptr) return;
    for (uint32_t i = 0; i < list->count; i++) {
        if (list->entries[i].def != nullptr) list->entries[i].def->Release();
        list->entries[i].def = nullptr;
    }
}

// Leaves the context in one of three states: for INSERT, UPDATE and DELETE the record is also the
// current block; for other records there is a record but no block; for null there is neither.
void SetCurrentStatementRecord(AnnotationContext *context, pa_Node *record) {
    context->statementRecord = record;
    context->currentBlock = record;
    if (record != nullptr && (record->type == E_INSERT || record->type == E_UPDATE || record->type == E_DELETE)) {
        pa_QueryHead *h = static_cast<pa_QueryHead *>(record);
        // Emptied so that annotating the statement begins without references or subqueries left in
        // the record from before.
        h->table_refs = nullptr;
        h->subqueries = nullptr;
    }
    if (record != nullptr && record->type != E_INSERT && record->type != E_UPDATE && record->type != E_DELETE)
        context->currentBlock = nullptr;
}

// Turns a parsed object name into the table-reference node the annotator works on. Like
// table_query_block it borrows the parser's builder through a short-lived parse context.
pa_TableName *BuildTableNameNode(AnnotationContext *context, const pa_ObjectName *name) {
    pa_ParseContext pc;
    pa_context_init(&pc, context->options != nullptr ? context->options->parse : nullptr, context->connection,
                    context->heap, context->stmtInfo, nullptr);
    pa_TableName *t = pa_table_name(&pc, name->server, name->database, name->owner, name->name);
    pa_context_release(&pc);
    t->line = int16_t(name->line);
    return t;
}

void MarkTargetTableRefs(pa_TableName *ref) { mark_target(ref); }

// The block goes into the caller's slot before annotation, so the statement holds it even when
// annotation fails. The updatable flag is added after annotation on either outcome, as in LOAD
// TABLE.
int AnnotateTableAsQuery(AnnotationContext *context, pa_Statement *statement, pa_TableName *table, pa_Node **slot) {
    pa_Select *block = table_query_block(context, table);
    *slot = block;
    mark_target(table);
    int ok = annotate_wrapped(context, statement, block);
    block->block_flags |= SEM_BLOCK_UPDATABLE;
    return ok;
}

SemTableArray *CopyTableArray(AnnotationContext *context, const SemTableArray *array) {
    // Ten spare slots leave room for tables added later: an array of 3 is copied with a capacity
    // of 13.
    SemTableArray *a = new_array(context->tableHeap, array->count + 10);
    for (uint32_t i = 0; i < array->count; i++) {
        a->defs[i] = array->defs[i];
        // The copy takes a reference of its own for each definition, so both arrays must be
        // released. Null slots are copied as null, which keeps every table at its position.
        if (a->defs[i] != nullptr) a->defs[i]->AddRef();
    }
    a->count = array->count;
    return a;
}

// Fills a new array with one slot for each entry of the statement's table list. Every turn of the
// loop either adds exactly one slot or returns 0, so slot i belongs to entry i. List and array
// hold separate references, and each is released on its own.
int BindStatementTables(AnnotationContext *context, pa_Statement *statement) {
    // A statement without a table list keeps whatever array the context already has.
    SemTableList *list = static_cast<SemTableList *>(statement->table_list);
    if (list == nullptr) return 1;
    // The array the binding replaces gives its references back.
    SemReleaseTableArray(context->tableArray);
    context->tableInfo = list;
    // Sized by the list's capacity rather than its count, which leaves the array the same room to
    // grow as the list has.
    context->tableArray = new_array(context->tableHeap, list->capacity);
    sync_tables(context);
    if (err_pending()) return 0;  // a cancel raised before the binding ends the statement
    Database *db = database_of(context->connection);
    // The version is read once, so the whole binding and the final stamp use one value; a catalog
    // change in between makes the next binding look everything up again. With the version at 7 the
    // generation is 8, and it is at least 1 even at version 0, so a list with generation 0 does
    // not match then.
    const uint32_t current = db != nullptr ? db->catalog.version.load() + 1 : 1;
    SemTableArray *a = context->tableArray;
    for (uint32_t i = 0; i < list->count; i++) {
        SemTableEntry &e = list->entries[i];
        // When the catalog has not changed since the last binding the kept definition is used
        // without a lookup. It may still have been closed or unpublished, so that is tested first.
        if (list->generation == current && e.def != nullptr) {
            if (!e.def->IsPublished() || e.def->IsClosed()) {
                err_raise1(CAT_ST_NOT_FOUND, e.tableName != nullptr ? e.tableName : "");
                return 0;
            }
            // The entry keeps its reference and the array needs one of its own.
            e.def->AddRef();
            a->defs[a->count++] = e.def;
            continue;
        }
        TableDef *def = nullptr;
        if (db != nullptr &&
            cat_catalog_services(db)->FindTableByName(e.ownerName, e.tableName, &def, true, false) && def != nullptr) {
            // The reference that came with the lookup goes to the array, so it is not counted
            // again here; the entry takes its own below.
            a->defs[a->count++] = def;
            // The old definition is let go only after the lookup has succeeded. If it is the same
            // one, the array's reference keeps it alive.
            if (e.def != nullptr) e.def->Release();
            e.def = nullptr;
            // Temporary tables are not kept in the entry. Its definition stays null, so every
            // binding looks them up by name even when the generation matches.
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
            // The target has no definition yet, but its slot must exist, or each later table would
            // move down one place.
            a->defs[a->count++] = nullptr;
            continue;
        }
        // Also covers a lookup that failed without an error and a context without a database, so
        // this function does not return 0 silently from the loop.
        if (!err_pending()) err_raise1(CAT_ST_NOT_FOUND, e.tableName != nullptr ? e.tableName : "");
        return 0;
    }
    // Stamped only once every entry is bound. After a failure the old generation stays.
    list->generation = current;
    // The first call saw an empty array; this one lets the context see the filled count.
    sync_tables(context);
    return 1;
}

int AnnotateQueryStatement(AnnotationContext *context, pa_Statement *statement) {
    SetCurrentStatementRecord(context, nullptr);
    // A null result alone does not stop the statement; only a pending error does.
    if (statement->pre_query != nullptr && AnnotateExpr(context, statement->pre_query) == nullptr && err_pending())
        return 0;
    pa_Node *query = static_cast<pa_Node *>(statement->record);
    AnnotateQueryBlock(context, E_SELECT, query);
    if (err_pending()) return 0;
    // Only nodes of the block class have the flags and the FOR clause read below. Any other query
    // counts as not updatable and without a FOR clause.
    const pa_Block *block = query != nullptr && pa_node_class(query->type) == PA_CLASS_BLOCK
                                ? static_cast<const pa_Block *>(query)
                                : nullptr;
    const bool updatable = block != nullptr && (block->block_flags & SEM_BLOCK_UPDATABLE) != 0;
    const pa_ForClause *for_clause = block != nullptr ? static_cast<const pa_ForClause *>(block->for_clause) : nullptr;
    // FOR UPDATE is a demand, so it fails on a query that annotation did not find updatable;
    // without the clause such a query is simply read-only.
    if (for_clause != nullptr && (for_clause->cursor_flags & PA_CURSOR_FOR_UPDATE) != 0 && !updatable) {
        err_raise(SEM_ERR_NOT_UPDATABLE);
        return 0;
    }
    // The marks are made by default: missing options count as wanting them, and only noCursorMarks
    // turns them off.
    if (updatable && (context->options == nullptr || !context->options->noCursorMarks)) {
        priv_mark_update_columns(context, query);
        priv_mark_insert_delete(context, query);
    }
    return err_pending() ? 0 : 1;
}

// Binds the statement's tables and annotates either the whole statement or, with exprOnly, just
// the given expression. The caller's array is used up in every case, and *tables is set to the
// array that takes its place, after a failure too.
int AnnotateStatement(void *heap, void *tableHeap, Connection *connection, OVCursor *cursor, const SemOptions *options,
                      bool exprOnly, pa_Statement *statement, pa_Node *expression, SemTableArray **tables) {
    AnnotationContext context;
    AnnotationContext *c = &context;
    init_context(c, heap, tableHeap, connection, cursor, options, statement);
    flag_conformance(c);
    SemTableArray *given = tables != nullptr ? *tables : nullptr;
    if (given != nullptr) {
        // The copy serves as it is when the statement has no table list; otherwise
        // BindStatementTables releases it and builds its own.
        c->tableArray = CopyTableArray(c, given);
        // The copy holds references of its own: the caller's array is
        // consumed here, so each definition keeps exactly one.
        SemReleaseTableArray(given);
        sync_tables(c);
    }
    int ok = BindStatementTables(c, statement);
    // The statement is not marked as annotated on this way out, since only its tables were bound.
    if (ok && options != nullptr && options->bindOnly) {
        if (tables != nullptr) *tables = c->tableArray;
        return 1;
    }
    if (ok) {
        if (exprOnly) ok = AnnotateExpr(c, expression) != nullptr;
        else ok = annotate_by_kind(c, statement);
        // An annotator may answer success while an error is pending; the error decides.
        if (err_pending()) ok = 0;
    }
    // A reduced annotation over a given array hands back no result tables: their references are
    // released and the slots set to null. The slots stay in place so that the tables after them
    // keep their numbers.
    if (given != nullptr && options != nullptr && options->reducedAnnotation && c->tableArray != nullptr) {
        for (uint32_t i = 0; i < c->tableArray->count; i++) {
            // A reference to the slot, so the null assigned below lands in the array itself.
            TableDef *&d = c->tableArray->defs[i];
            if (d != nullptr && d->table_type == TABLE_TYPE_RESULT) {
                d->Release();
                d = nullptr;
            }
        }
    }
    if (c->tableInfo != nullptr) statement->table_list = c->tableInfo;
    // The references pass to the caller when it gave a place for the array; without one they are
    // released here.
    if (tables != nullptr) *tables = c->tableArray;
    else SemReleaseTableArray(c->tableArray);
    if (ok) statement->front_flags |= SEM_STMT_ANNOTATED;
    return ok;
}

// Runs the pass tables over an annotated statement. Every kind goes through the scope links first;
// after that the options, the kind and the use of special tables decide how far along the road it
// gets. Nothing is copied: the passes change the tree in place.
int RewriteStatement(void *heap, Connection *connection, OVCursor *cursor, const SemOptions *options,
                     pa_Statement *statement, SemTableArray *tables) {
    AnnotationContext context;
    AnnotationContext *c = &context;
    init_context(c, heap, nullptr, connection, cursor, options, statement);
    flag_conformance(c);
    // The array is borrowed: no references are taken or released here, so the caller must keep it
    // alive during the call.
    c->tableArray = tables;
    sync_tables(c);
    // New table references are numbered from 100 times the table count, so 3 tables start at 300.
    // LinkScopes raises the number further if the tree already holds a higher one.
    if (tables != nullptr) c->nextTableRefId = int32_t(100 * tables->count);
    // Decided before Unwrap changes kind and record, so the tracer judges and records the
    // statement as it was written.
    decide_rewrite_trace(c, statement, tables);
    switch (statement->kind) {
    case PA_KIND_ALTER_TABLE:
    case PA_KIND_CREATE_INDEX:
    case PA_KIND_LOAD_TABLE:
    case PA_KIND_UNLOAD_QUERY:
        // A wrapped statement without its block (nothing was built over
        // the table) has nothing to rewrite.
        if (Unwrap::wrapped_query(statement) == nullptr) return 1;
        break;
    case PA_KIND_DELETE:
    case PA_KIND_INSERT:
    case PA_KIND_QUERY:
    case PA_KIND_UPDATE:
    case PA_KIND_SELECT_INTO_TABLE:
    case PA_KIND_SET_VARIABLE:
    case PA_KIND_EXPRESSION_STATEMENT: break;
    // WRITETEXT has a short road of its own and returns before Unwrap, because its record is
    // worked on directly.
    case PA_KIND_WRITETEXT:
        if (!run_passes(c, statement, kScopeAndConstants)) return 0;
        return run_passes(c, statement, kListWrap);
    // Kinds not listed, READTEXT and TRUNCATE TABLE among them, have nothing to rewrite and
    // succeed.
    default: return 1;
    }
    // Must come after the switch, which goes by the statement's real kind, and before the first
    // pass, which expects the query in st->record.
    Unwrap unwrap(statement);
    if (!run_passes(c, statement, kScopeAndConstants)) return 0;
    const bool reduced = options != nullptr && options->reducedAnnotation;
    if (reduced) return run_passes(c, statement, kMerge);
    if (!run_passes(c, statement, kBeforeMerge)) return 0;
    // The one way to answer 0 with no error pending; callers tell it from a failure by that.
    if (options != nullptr && options->stopAfterOuterJoins) return 0;
    if (!run_passes(c, statement, kMerge)) return 0;
    // With deferred names the optimizing rows are left out, but outer-join tables still have to be
    // marked, so the last of those rows runs alone.
    if (options != nullptr && options->deferredNames) {
        static const a_pass_row marks[] = {{"MarkOuterJoinTables", pass_mark_outer_joins, 0}};
        return run_passes(c, statement, marks);
    }
    // A statement over special tables stops here as a success unless the options ask for more. Its
    // grouped rewrite was skipped too, so the done flag is off and CompleteStatementRewrite can do
    // the rest.
    if (uses_special_tables(c) && !(options != nullptr && options->rewriteSpecialTables)) return 1;
    return run_passes(c, statement, kOptimizing);
}

// Finishes what RewriteStatement left out: the grouped-query rewrite and then the optimizing
// passes. It relies on the scope links, constants and merged views from that earlier call and does
// not build them again.
int CompleteStatementRewrite(void *heap, Connection *connection, OVCursor *cursor, const SemOptions *options,
                             pa_Statement *statement, SemTableArray *tables) {
    // The flag shows that the grouped rewrite has already succeeded, which makes a repeated call
    // harmless.
    if ((statement->front_flags & SEM_STMT_GROUPED_REWRITE_DONE) != 0) return 1;
    AnnotationContext context;
    AnnotationContext *c = &context;
    init_context(c, heap, nullptr, connection, cursor, options, statement);
    c->tableArray = tables;
    sync_tables(c);
    switch (statement->kind) {
    case PA_KIND_ALTER_TABLE:
    case PA_KIND_CREATE_INDEX:
    case PA_KIND_LOAD_TABLE:
    case PA_KIND_UNLOAD_QUERY:
        if (Unwrap::wrapped_query(statement) != nullptr) break;
        // Marked as done even though nothing ran, so the next call returns at the first test.
        statement->front_flags |= SEM_STMT_GROUPED_REWRITE_DONE;
        return 1;
    case PA_KIND_DELETE:
    case PA_KIND_INSERT:
    case PA_KIND_QUERY:
    case PA_KIND_UPDATE:
    case PA_KIND_SET_VARIABLE:
    case PA_KIND_SELECT_INTO_TABLE:
    case PA_KIND_EXPRESSION_STATEMENT: break;
    default: statement->front_flags |= SEM_STMT_GROUPED_REWRITE_DONE; return 1;
    }
    Unwrap unwrap(statement);
    static const a_pass_row grouped[] = {{"RewriteGroupedQueries", pass_grouped, 0}};
    if (!run_passes(c, statement, grouped)) return 0;
    // Deferred names stop the rewrite before the optimizing passes, as they do in
    // RewriteStatement.
    if (options != nullptr && options->deferredNames) return 1;
    return run_passes(c, statement, kOptimizing);
}

// Binds the tables again without annotating, for a statement whose tree is already there. The
// array is exchanged as in AnnotateStatement: the given one is copied and released, and the new
// one is handed back whatever the result.
int RebindStatementTables(void *heap, Connection *connection, pa_Statement *statement, SemTableArray **tables) {
    AnnotationContext context;
    AnnotationContext *c = &context;
    init_context(c, heap, nullptr, connection, nullptr, nullptr, statement);
    flag_conformance(c);
    if (tables != nullptr && *tables != nullptr) {
        c->tableArray = CopyTableArray(c, *tables);
        SemReleaseTableArray(*tables);
    }
    int ok = BindStatementTables(c, statement);
    if (tables != nullptr) *tables = c->tableArray;
    else SemReleaseTableArray(c->tableArray);
    return ok;
}

// Works in two ways. With name null, a find is raised as an error; with a place for the name,
// nothing is raised and the caller decides. The name is also written when nothing was found, and
// is then null.
int FindAggregateInFragment(Connection *connection, const SemOptions *options, pa_Node *expression,
                            const char **name) {
    AnnotationContext context;
    // Neither a heap nor a statement is given: the context only carries the connection and options
    // for a search of the expression.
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
