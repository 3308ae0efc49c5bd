// Table-reference resolution: one FROM item turned into a bound reference:
// a WITH entry (its body copied and annotated), a catalog table or view
// (access hints checked; a view's stored text parsed with the fixed options
// of stored definitions and annotated as a derived table without the outer
// scope), a procedure call (its result columns), or a derived table whose
// body is annotated with the outer scope kept.
//
// Every definition the catalog lookup hands out is either registered in the
// statement's table array (which then holds its reference) or released on
// the spot: a failed reference leaks no definition.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "engine/catalog/catalog_support.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/mv_state.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/trigger_rows.h"
#include "engine/log/trigger_descriptors.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statement_kinds.h"
#include "engine/parser/statements.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/request/stored_parse.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/procedure_hooks.h"
#include "engine/semantic/tree_copy.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"
#include "utils/etc/collation.h"

namespace {

enum : uint8_t {
    SEM_WITH_ANNOTATING = 0x08,  // the entry's body is being annotated
    // Set by a reference that meets its own entry inside the entry's body. ResolveTableRef reads
    // it once that body is annotated, to mark the outer reference recursive as well, and does not
    // clear it afterwards.
    SEM_WITH_RECURSION_FOUND = 0x10,
};

bool same_name(const AnnotationContext *c, const char *a, const char *b) {
    // A missing name matches nothing, not even another missing name.
    if (a == nullptr || b == nullptr) return false;
    // The identifier collation decides when there is one; without it the comparison only ignores
    // case.
    if (c->idCompare != nullptr) return c->idCompare->Compare(a, b) == 0;
    return strcasecmp(a, b) == 0;
}

const char *ref_name(const pa_TableName *t) { return t->correlation != nullptr ? t->correlation : t->table_name; }

pa_ViewDefinition *find_with_entry(AnnotationContext *c, const char *name) {
    // The list is searched in order and the first entry of that name wins. Null means the name has
    // to be looked for in the catalog.
    for (pa_List *l = c->withList; l != nullptr; l = l->next) {
        pa_ViewDefinition *v = static_cast<pa_ViewDefinition *>(l->item);
        if (v != nullptr && v->name != nullptr && same_name(c, v->name->name, name)) return v;
    }
    return nullptr;
}

// The index hint of a catalog table: 1, or 0 after raising.
int check_index_hint(AnnotationContext *c, pa_TableName *ref, TableDef *def) {
    // Modes up to 2 need no index looked up. Mode 3 asks for the clustered index, whose id is
    // negative when the table has none, and higher modes name an index.
    if (ref->index_mode <= 2) return 1;
    if (ref->index_mode == 3) {
        if (def->clustered_index_id >= 0) {
            ref->index_number = def->clustered_index_id;
            return 1;
        }
        err_raise1(SEM_ERR_NO_CLUSTERED_INDEX, def->NameText());
        return 0;
    }
    const char *hint = ref->index_name != nullptr ? ref->index_name : "";
    // index, table.index or owner.table.index
    std::string parts[3];
    int n = 0;
    // Parts fill from the left: "o.t.ix" gives "o", "t", "ix" and n = 3, while plain "ix" gives n
    // = 1. If a third part is itself followed by a dot, as in "a.b.c.d", the hint is refused.
    for (const char *p = hint; n < 3;) {
        const char *dot = strchr(p, '.');
        if (dot == nullptr) {
            parts[n++] = p;
            break;
        }
        parts[n++].assign(p, size_t(dot - p));
        p = dot + 1;
        if (n == 3) {
            err_raise1(SEM_ERR_HINT_INDEX, hint);
            return 0;
        }
    }
    // The index is the last part however many there are, so the table name stands at n - 2 and the
    // owner, present only when n is 3, at 0.
    const std::string &index = parts[n - 1];
    // The hint has to use the table's catalog name; a correlation name given to the reference is
    // not accepted here.
    if (n >= 2 && strcasecmp(parts[n - 2].c_str(), def->NameText()) != 0) {
        err_raise1(SEM_ERR_HINT_INDEX, hint);
        return 0;
    }
    if (n == 3) {
        std::string owner;
        Database *db = c->connection != nullptr ? c->connection->database : nullptr;
        // The definition holds its creator as a user id, so the id is turned into a name before
        // comparing. If there is no database to ask, the owner cannot be confirmed and the hint is
        // refused.
        if (db == nullptr || !cat_catalog_services(db)->FindUserById(def->creator, &owner) ||
            strcasecmp(owner.c_str(), parts[0].c_str()) != 0) {
            err_raise1(SEM_ERR_HINT_INDEX, hint);
            return 0;
        }
    }
    // The index list is loaded on demand and has to be there before the walk below.
    def->EnsureIndexesLoaded();
    for (an_index_ref *r = def->indexes; r != nullptr; r = r->next) {
        for (an_index *ix = r->first; ix != nullptr; ix = ix->next) {
            const char *name = cat_index_def_name(ix);
            if (name != nullptr && strcasecmp(name, index.c_str()) == 0) {
                ref->index_number = int32_t(ix->index_number);
                // A qualified hint is cut down to the bare index name. It goes through
                // sem_copy_name because the strings in parts end with this function.
                if (n > 1) ref->index_name = sem_copy_name(c, index.c_str());
                return 1;
            }
        }
    }
    err_raise1(SEM_ERR_HINT_INDEX, hint);
    return 0;
}

// The query of a view, parsed from its stored text into the statement heap
// with the stored-definition options, with its declared column names.
pa_Node *view_query(AnnotationContext *c, TableDef *def, pa_List **columns, bool *check_option) {
    std::string text;
    if (!cat_view_definition_text(def, &text)) return nullptr;
    pa_ParseStatus status;
    pa_Statement *st = ps_parse_stored_definition(c->heap, c->connection, text.data(), text.size(), 0, &status,
                                                  PS_PARSE_NO_RAISE);
    if (st == nullptr || status.code != PA_STATUS_SUCCESS) return nullptr;
    // The stored text may be a bare query, which carries neither a column list nor a check option.
    if (st->kind == PA_KIND_QUERY) return static_cast<pa_Node *>(st->record);
    if (st->kind == PA_KIND_CREATE_VIEW) {
        pa_ViewDefinition *v = static_cast<pa_ViewDefinition *>(st->record);
        *columns = v->columns;
        *check_option = (v->flags & PA_VIEW_CHECK_OPTION) != 0;
        return v->query;
    }
    return nullptr;
}

// A procedure call in FROM, prepared by the procedures layer under the
// owner context of the inlined body being annotated, if any: 1, or 0 after
// raising (560 when no procedures layer is installed).
int prepare_procedure(AnnotationContext *c, pa_TableName *ref) {
    const SemProcedureHooks *procedures = sem_procedure_hooks();
    if (procedures == nullptr || procedures->prepare_from_call == nullptr) {
        err_raise1(CATSUP_ST_NO_PROCEDURE, ref->table_name);
        return 0;
    }
    return procedures->prepare_from_call(c, c->heap, c->inlineOwner, ref,
                                         (c->flags & SEM_FLAG_DEFERRED_NAMES) != 0);
}

// The change node type of a statement kind (INSERT, UPDATE, DELETE), else 0.
int change_of_statement(const AnnotationContext *c) {
    if (c->stmtInfo == nullptr) return 0;
    switch (c->stmtInfo->kind) {
    case PA_KIND_INSERT: return E_INSERT;
    case PA_KIND_UPDATE: return E_UPDATE;
    case PA_KIND_DELETE: return E_DELETE;
    default: return 0;
    }
}

// A simple SELECT block: not DISTINCT, not grouped, no aggregates.
bool simple_body(const pa_Node *query) {
    if (query == nullptr || query->type != E_SELECT) return false;
    const pa_Select *s = static_cast<const pa_Select *>(query);
    return (s->query_flags & 0x01) == 0 && (s->group_flags & (SEM_GROUP_BLOCK | 0x02)) == 0;
}

// A reference that declares its column types casts its body's items to them.
int cast_declared(AnnotationContext *c, pa_TableName *ref) {
    const pa_DerivedColumn *types = static_cast<const pa_DerivedColumn *>(ref->column_defs);
    bool typed = false;
    // One typed column is enough to call for the casts; CastDerivedColumns passes over the columns
    // without a type. A reference that declares no columns succeeds at once.
    for (const pa_DerivedColumn *d = types; d != nullptr && !typed; d = d->next) typed = d->data_type != nullptr;
    return typed ? CastDerivedColumns(c, ref->derived_query, types) : 1;
}

}  // namespace

// Annotates the body first, then settles the column names against the first SELECT block, and
// applies the declared casts last. Returns 0 with an error pending, 1 otherwise.
int AnnotateDerivedColumns(AnnotationContext *context, pa_TableName *ref, bool keepOuter) {
    if (ref->derived_query == nullptr) {
        err_raise1(SEM_ERR_NO_BODY, ref_name(ref));
        return 0;
    }
    // Failure shows only as a pending error, so that is tested before the select list is read.
    AnnotateDerivedTable(context, ref->derived_query, keepOuter);
    if (err_pending()) return 0;
    pa_Select *first = FirstSelectBlock(ref->derived_query);
    if (first == nullptr) return 1;
    // Enough for the longest int32_t in decimal, 11 characters with the sign, and its terminator.
    char position[16];
    if (ref->column_names != nullptr) {
        pa_List *name = ref->column_names;
        int32_t i = 1;
        // Names and select items are walked side by side. With names (a, b) and three items, the
        // third finds no name and position 3 is reported; with (a, b, c) and two items the loop
        // ends and the leftover c is reported below.
        for (pa_List *l = first->select_list; l != nullptr; l = l->next, i++) {
            if (name == nullptr) {
                snprintf(position, sizeof position, "%d", i);
                err_raise2(SEM_ERR_DERIVED_COLUMNS, ref_name(ref), position);
                return 0;
            }
            name = name->next;
        }
        if (name != nullptr) {
            err_raise2(SEM_ERR_TOO_FEW_ITEMS, ref_name(ref), static_cast<const char *>(name->item));
            return 0;
        }
        return cast_declared(context, ref);
    }
    pa_List *names = nullptr;
    int32_t i = 1;
    for (pa_List *l = first->select_list; l != nullptr; l = l->next, i++) {
        snprintf(position, sizeof position, "%d", i);
        const char *n = ExprName(context, static_cast<pa_Node *>(l->item));
        // Here the columns are named by position: "1", "2" and so on. The buffer is rewritten on
        // each round, so the name has to be copied before it joins the list.
        if ((ref->ref_flags & PA_TREF_FOR_XML) != 0) {
            n = position;
        } else if (n == nullptr) {
            err_raise2(SEM_ERR_DERIVED_COLUMNS, ref_name(ref), position);
            return 0;
        }
        names = pa_list_append_one(names, pa_list_cell(context->heap, sem_copy_name(context, n), 0));
    }
    // Set only once all items have a name, so a failure above leaves the reference without a
    // partial list.
    ref->column_names = names;
    // The casts come after the naming because they replace unaliased select items, and ExprName
    // has to see the items as they were before that.
    return cast_declared(context, ref);
}

// Returns the bound reference, which need not be the record passed in: the scope may answer with
// another one, so callers have to go on with the result. Null means failure. The order is lookup,
// entry into the scope, then the body, because references inside the body read the numbers and
// links set on this one.
pa_TableName *ResolveTableRef(AnnotationContext *context, pa_TableName *ref, int firstPass, int extra) {
    (void)firstPass;
    (void)extra;
    AnnotationContext *c = context;
    ref->heap = c->heap;
    TableDef *def = nullptr;
    pa_ViewDefinition *with = nullptr;
    if ((ref->ref_flags & PA_TREF_PROCEDURE) != 0) {
        if (!prepare_procedure(c, ref)) return nullptr;
    } else if ((ref->ref_flags & (PA_TREF_NO_LOOKUP | PA_TREF_BODY)) == 0) {
        // Only a name without owner can mean a WITH entry, and such an entry hides a catalog table
        // of the same name.
        if (ref->owner == nullptr) with = find_with_entry(c, ref->table_name);
        if (with != nullptr) {
            ref->cte = with;
        } else {
            Database *db = c->connection != nullptr ? c->connection->database : nullptr;
            if (db == nullptr) {
                err_raise1(CAT_ST_NOT_FOUND, ref->table_name);
                return nullptr;
            }
            if (!cat_catalog_services(db)->FindTableByName(ref->owner, ref->table_name, &def, true, false) ||
                def == nullptr)
                return nullptr;
            if ((c->flags & SEM_FLAG_FLAGGER) != 0) {
                uint32_t kind = def->table_type;
                // Message 0 lets the table through; only views and temporary tables are refused
                // here.
                uint32_t msg = kind == TABLE_TYPE_VIEW || kind == TABLE_TYPE_MATERIALIZED_VIEW ? 14954
                               : kind == TABLE_TYPE_GLOBAL_TEMPORARY || kind == TABLE_TYPE_LOCAL_TEMPORARY ? 14948
                                                                                                          : 0;
                if (msg != 0) {
                    // Raised before the release, since the message takes its name from the
                    // definition.
                    err_raise_with_message(SEM_ERR_FLAGGER, def->NameText(), msg);
                    def->Release();
                    return nullptr;
                }
            }
            // Checked before the reference enters the scope, while the definition is still this
            // function's to release.
            if (!check_index_hint(c, ref, def)) {
                def->Release();
                return nullptr;
            }
        }
    }
    // Hands over the definition: no path below releases it. For WITH entries, calls and derived
    // tables def is null.
    pa_TableName *scoped = AddTableRefToScope(c, def, ref);
    if (scoped == nullptr) return nullptr;
    if (c->derivedDepth > 0) {
        ref->containing_view = c->derivedStack;
        if (c->derivedStack != nullptr) {
            // For a table t in view v2 that lies in view v1, the stack holds v2, the climb ends at
            // v1, and t takes v1's number. The number is ready because v1 got it before its body
            // was annotated.
            pa_TableName *top = c->derivedStack;
            while (top->containing_view != nullptr) top = top->containing_view;
            ref->top_table_no = top->top_table_no;
        } else {
            ref->top_table_no = ref->table_no;
        }
    } else {
        ref->top_table_no = ref->table_no;
    }
    // The reference stays bound but unexpanded. WITH entries and references that already have a
    // body still go on, as their columns come from that body.
    if (c->options != nullptr && c->options->keepAsWritten && with == nullptr &&
        (ref->ref_flags & PA_TREF_BODY) == 0)
        return scoped;

    if (with != nullptr && ref->derived_query == nullptr) {
        // The flag is up, so this reference lies inside the entry's own body and is a recursive
        // one.
        if ((with->flags & SEM_WITH_ANNOTATING) != 0) {
            // The innermost WITH body being annotated must be this entry's. If entry b is being
            // annotated from within a's body, a reference to a inside b is refused.
            if (c->recursiveRef == nullptr || static_cast<pa_TableName *>(c->recursiveRef)->cte != with) {
                err_raise1(SEM_ERR_RECURSIVE_MISPLACED, ref_name(ref));
                return nullptr;
            }
            if ((with->flags & PA_VIEW_RECURSIVE) == 0) {
                err_raise1(SEM_ERR_NOT_RECURSIVE, ref_name(ref));
                return nullptr;
            }
            // The names must be declared, because undeclared ones are worked out only after the
            // body is annotated, and this reference is met before that.
            if (with->columns == nullptr) {
                err_raise1(SEM_ERR_RECURSIVE_NO_COLUMNS, ref_name(ref));
                return nullptr;
            }
            ref->ref_flags |= PA_TREF_RECURSIVE;
            ref->column_names = with->columns;
            with->flags |= SEM_WITH_RECURSION_FOUND;
            // Returns without a derived query; copying the body here would meet the same reference
            // again without end.
            return scoped;
        }
        ref->column_names = with->columns;
        // Each reference gets its own copy, because annotation and the declared casts change the
        // tree, and the entry's query has to serve the next reference unchanged.
        ref->derived_query = CopyParseTree(c, with->query);
        if (ref->derived_query == nullptr) {
            if (!err_pending()) err_raise(SEM_ERR_EXPRESSION);
            return nullptr;
        }
        ref->ref_flags |= PA_TREF_BODY;
        pa_Node *saved_recursive = c->recursiveRef;
        c->recursiveRef = ref;
        with->flags |= SEM_WITH_ANNOTATING;
        int ok = AnnotateDerivedColumns(c, ref, false);
        // Cleared before the result is tested, so a failed body does not leave the entry looking
        // as if it were still being annotated.
        with->flags &= uint8_t(~SEM_WITH_ANNOTATING);
        c->recursiveRef = saved_recursive;
        if (!ok) return nullptr;
        if ((with->flags & SEM_WITH_RECURSION_FOUND) != 0) ref->ref_flags |= PA_TREF_RECURSIVE;
        return scoped;
    }

    if ((ref->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE)) != 0) {
        pa_TableName *saved_view = c->viewRef;
        c->viewRef = ref;
        int ok = 1;
        // A call without an inlined body has only its arguments to annotate, with procRef naming
        // the call meanwhile. Arguments without an expression are passed over, and the first
        // failure stops the loop.
        if ((ref->ref_flags & PA_TREF_PROCEDURE) != 0 && (ref->ref_flags & PA_TREF_BODY) == 0) {
            pa_TableName *saved_proc = c->procRef;
            c->procRef = ref;
            for (pa_FromCallArg *a = static_cast<pa_FromCallArg *>(ref->call_args); a != nullptr && ok; a = a->next) {
                pa_Node *r = a->expr != nullptr ? AnnotateExpr(c, a->expr) : a->expr;
                if (a->expr != nullptr && r == nullptr) ok = 0;
                else a->expr = r;
            }
            c->procRef = saved_proc;
        } else {
            if ((ref->ref_flags & PA_TREF_INLINED) != 0) {
                // An inlined procedure body: annotated with its owner's
                // privileges, and names without owner in it are that
                // owner's procedures.
                const bool saved_on = c->runAsOn;
                const int32_t saved_user = c->runAsUserId, saved_owner = c->inlineOwner;
                const auto *owner = static_cast<const SemOwnerContext *>(ref->owner_context);
                // Without an owner context the body runs under whatever user settings are already
                // in force.
                if (owner != nullptr) {
                    c->runAsOn = true;
                    c->runAsUserId = owner->userId;
                    c->inlineOwner = owner->userId;
                }
                c->inlineDepth++;
                ok = AnnotateDerivedColumns(c, ref, true);
                c->inlineDepth--;
                c->runAsOn = saved_on;
                c->runAsUserId = saved_user;
                c->inlineOwner = saved_owner;
            } else {
                ok = AnnotateDerivedColumns(c, ref, true);
            }
        }
        c->viewRef = saved_view;
        if (!ok) return nullptr;
        // Runs after viewRef is back on the enclosing reference, so that columns this body took
        // from outside are recorded one level further out.
        if (saved_view != nullptr)
            for (pa_List *l = ref->attached; l != nullptr; l = l->next)
                RecordOuterReference(c, static_cast<pa_ColumnRef *>(l->item));
        return scoped;
    }

    TableDef *table = SemTableOf(c, scoped);
    // A view is expanded only when the scope kept this very record; for another record its body is
    // copied over further down.
    if (table != nullptr && table->table_type == TABLE_TYPE_VIEW && scoped == ref) {
        pa_TableName *saved_stack = c->derivedStack;
        // While the view is on the stack, references in its body take it as their containing view.
        // Each way out below has to put the old stack back.
        c->derivedStack = ref;
        pa_List *columns = nullptr;
        bool check_option = false;
        pa_Node *query = view_query(c, table, &columns, &check_option);
        if (query == nullptr) {
            c->derivedStack = saved_stack;
            if (!err_pending()) err_raise1(SEM_ERR_NO_VIEW_DEFINITION, table->NameText());
            return nullptr;
        }
        ref->derived_query = query;
        ref->ref_flags |= PA_TREF_BODY;
        if (check_option) ref->ref_flags |= PA_TREF_CHECK_OPTION;
        // Column names given on the reference take precedence over those the view declares.
        if (columns != nullptr && ref->column_names == nullptr) ref->column_names = columns;
        int ok = AnnotateDerivedColumns(c, ref, false);
        // A view with triggers for the statement's change is marked; its
        // triggers cannot stand with a check option on it or a view it
        // lies in.
        const int change = change_of_statement(c);
        if (ok && change != 0 && TableHasTriggersFor(c, table, change)) {
            ref->trigger_flags |= SEM_TRIGGER_FOR_EVENT;
            if (ViewChainHasCheckOption(ref)) {
                err_raise1(SEM_ERR_TRIGGER_CHECK_OPTION, table->NameText());
                ok = 0;
            }
        }
        // The base tables directly inside a simple body take their check
        // options and their own expressions.
        if (ok && MayAddTableExpansions(c) && simple_body(query)) {
            for (pa_List *l = static_cast<pa_Select *>(query)->table_refs; l != nullptr && ok; l = l->next) {
                pa_TableName *inner = static_cast<pa_TableName *>(l->item);
                // References with a body of their own are left out; a nested view has already
                // treated its tables when it was resolved.
                if ((inner->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE | PA_TREF_RECURSIVE)) != 0) continue;
                CollectCheckOptionConditions(c, inner, ref, false);
                // Forced, because the view on derivedStack would otherwise make the call return at
                // once. The test for whether expansions are allowed was made above.
                ok = ExpandTableDefinitions(c, inner, true);
            }
        }
        c->derivedStack = saved_stack;
        if (!ok) return nullptr;
    }
    // A base table of a change: its own expressions (computed columns,
    // constraints, publications).
    if (table != nullptr && table->table_type != TABLE_TYPE_VIEW && scoped == ref &&
        !ExpandTableDefinitions(c, ref, false))
        return nullptr;
    // The scope answered with another record, so its number and body are copied to keep the passed
    // reference usable.
    if (scoped != ref) {
        ref->table_no = scoped->table_no;
        ref->derived_query = scoped->derived_query;
    }
    return scoped;
}

// Answers 1 when either of two trigger lists for the change has an entry, the one at base or the
// one two places on. Other node types, a missing connection or a missing definition give 0.
int TableHasTriggersFor(AnnotationContext *context, const TableDef *def, int node_type) {
    uint32_t base;
    switch (node_type) {
    case E_INSERT: base = CAT_TRIGGER_BASE_INSERT; break;
    case E_UPDATE: base = CAT_TRIGGER_BASE_UPDATE; break;
    case E_DELETE: base = CAT_TRIGGER_BASE_DELETE; break;
    default: return 0;
    }
    Connection *conn = context != nullptr ? context->connection : nullptr;
    if (conn == nullptr || def == nullptr) return 0;
    TriggerLists lists;
    cat_table_trigger_lists(conn->database, def, &lists);
    return lists.Head(base) != nullptr || lists.Head(base + 2) != nullptr ? 1 : 0;
}
