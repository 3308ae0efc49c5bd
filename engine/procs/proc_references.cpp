// Procedures as the statement passes use them (proc_references.h).
#include "engine/procs/proc_references.h"

#include <string.h>

#include "engine/catalog/catalog_support.h"
#include "engine/catalog/procedure_owner.h"
#include "engine/parser/definitions.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statement_kinds.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/procedure_hooks.h"
#include "engine/semantic/tree_copy.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"

namespace {

// Resolves a written procedure name to its stored definition and prepares procedure calls in FROM
// for the semantic pass. A name tree becomes a proc_Reference, open_for_user finds the procedure
// for a user and wraps it in a counted proc_Body, and the preparation checks privilege, arguments
// and result columns in that order. A call then either becomes a derived query on the table
// reference or gets a record of column types on the annotation context. Failures are raised as
// request errors, with a null or 0 result, and the body opened for a call is released on each
// return after it is opened.
enum : int {
    PROC_ST_EMPTY_BODY = 292,
    PROC_ST_ARGUMENTS = 636,
    PROC_ST_POSITIONAL_AFTER_NAMED = 482,
    PROC_ST_NO_SUCH_PARAMETER = 506,
};
enum : uint16_t { PROC_TAG_OWNER_CONTEXT = 608 };

// A column reference counts as a plain identifier only when it has no qualifier and no owner;
// anything else answers none.
const char *text_of(const pa_Node *n) {
    if (n == nullptr) return nullptr;
    if (n->type == E_IDENT) return static_cast<const pa_Constant *>(n)->text;
    if (n->type == E_COLUMN) {
        const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
        return c->qualifier == nullptr && c->owner == nullptr ? c->name : nullptr;
    }
    return nullptr;
}

// The parts of a member chain, left to right; false when a part is not a
// plain identifier or there are more than four.
bool chain_parts(const pa_Node *n, const char **parts, int *count) {
    // The caller passes room for four parts and a count of 0. The object side is walked before the
    // member is added, so (a.b).c gives a, b, c. On failure the parts read so far stay in place,
    // and proc_ref_init uses the last of them.
    if (n == nullptr) return false;
    if (n->type == E_MEMBER) {
        const pa_Member *m = static_cast<const pa_Member *>(n);
        if (m->object == nullptr || !chain_parts(m->object, parts, count)) return false;
        const char *t = text_of(m->member);
        if (t == nullptr || *count == 4) return false;
        parts[(*count)++] = t;
        return true;
    }
    if (n->type == E_COLUMN) {
        const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
        for (const char *t : {c->owner, c->qualifier, c->name}) {
            if (t == nullptr) continue;
            if (*count == 4) return false;
            parts[(*count)++] = t;
        }
        return c->name != nullptr;
    }
    const char *t = text_of(n);
    if (t == nullptr || *count == 4) return false;
    parts[(*count)++] = t;
    return true;
}

// Leading empty parts are dropped but inner ones keep their dot, so the gap stays visible. Owner o
// and name p give "o.p"; server s and name p alone give "s...p".
std::string written_name(const proc_Reference *ref) {
    std::string s;
    for (const char *p : {ref->server, ref->database, ref->owner}) {
        if (p == nullptr && s.empty()) continue;
        s += p != nullptr ? p : "";
        s += ".";
    }
    return s + (ref->name != nullptr ? ref->name : "");
}

Database *current_database() {
    Connection *c = conn_current();
    return c != nullptr ? c->database : nullptr;
}

// The statement kind is tested before the cast, since the record's type depends on it. Callers
// must expect none for any other kind of statement.
const pa_RoutineDefinition *routine_of(const proc_Body *body) {
    const pa_Statement *d = body->Definition();
    if (d == nullptr || d->record == nullptr) return nullptr;
    if (d->kind != PA_KIND_CREATE_PROCEDURE && d->kind != PA_KIND_ALTER_PROCEDURE) return nullptr;
    return static_cast<const pa_RoutineDefinition *>(d->record);
}

// A missing name matches nothing, not even another missing name. The comparison is left to the
// database's own name rules.
bool same_name(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    return db_compare_names(a, b, current_database()) == 0;
}

// The call's arguments paired with the procedure's parameters, as a call
// in FROM pairs them: positional ones in order, named ones by name, every
// parameter without a default and not OUT given a value, none left over.
bool pair_arguments(const pa_RoutineDefinition *def, const pa_TableName *ref, const char *procedure) {
    const pa_FromCallArg *args = static_cast<const pa_FromCallArg *>(ref->call_args);
    bool named_seen = false;
    // This pass only checks the order and names of the arguments: once a named one is seen, a
    // positional one is an error, and each name must be that of a parameter other than the
    // function result.
    for (const pa_FromCallArg *a = args; a != nullptr; a = a->next) {
        if (a->name != nullptr) {
            named_seen = true;
            bool known = false;
            for (const pa_Parameter *p = def->parameters; p != nullptr && !known; p = p->next)
                known = p->kind != 4 && same_name(p->name, a->name);
            if (!known) {
                err_raise2(PROC_ST_NO_SUCH_PARAMETER, a->name, procedure);
                return false;
            }
        } else if (named_seen) {
            err_raise1(PROC_ST_POSITIONAL_AFTER_NAMED, procedure);
            return false;
        }
    }
    // Points to the next positional argument not yet used. For parameters a, b and the call (1, b
    // = 2), a takes 1, the follower is named so this becomes none, and b is then looked up by
    // name.
    const pa_FromCallArg *positional = args != nullptr && args->name == nullptr ? args : nullptr;
    for (const pa_Parameter *p = def->parameters; p != nullptr; p = p->next) {
        if (p->kind == 4) continue;  // a function's result
        if (positional != nullptr) {
            positional = positional->next != nullptr && positional->next->name == nullptr ? positional->next : nullptr;
            continue;
        }
        bool given = false;
        for (const pa_FromCallArg *a = args; a != nullptr && !given; a = a->next)
            given = a->name != nullptr && same_name(p->name, a->name);
        if (!given && p->default_value == nullptr && p->mode != 1) {
            err_raise1(PROC_ST_ARGUMENTS, procedure);
            return false;
        }
    }
    // A positional argument still waiting means there were more of them than parameters: (1, 2)
    // for the single parameter a stops here with 2 left.
    if (positional != nullptr) {
        err_raise1(PROC_ST_ARGUMENTS, procedure);
        return false;
    }
    return true;
}

// The query a call can be inlined as: the procedure's body is that one
// query and the procedure takes no parameters (a parameter would be bound
// to its argument inside the query).
const pa_Node *inlinable_query(const pa_RoutineDefinition *def) {
    // A single statement is required as well as the query kind, because anything after the query
    // would be lost when only its tree is put in place of the call.
    if (def == nullptr || def->parameters != nullptr || def->body == nullptr) return nullptr;
    const pa_Statement *body = def->body;
    if (body->next != nullptr || body->kind != PA_KIND_QUERY) return nullptr;
    return static_cast<const pa_Node *>(body->record);
}

// The id of the user whose privileges decide a check now.
int32_t checking_user_id(const AnnotationContext *c) {
    // A run-as user takes precedence over the connection's user; -1 tells open_for_user to skip
    // the search by user.
    if (c->runAsOn) return c->runAsUserId;
    return c->connection != nullptr ? c->connection->user_id : -1;
}

// The body of the procedure the reference names for the user (-1: none).
proc_Body *open_for_user(const proc_Reference *ref, int32_t user_id) {
    // The written form is kept for the error messages, while lookup may gain an owner below. On
    // success the caller holds the body and must call Release on it.
    const std::string written = written_name(ref);
    // Only plain names of this server's procedures (a server or database
    // part names a remote one, which is not called from here).
    if (!ref->plain || ref->name == nullptr || ref->server != nullptr || ref->database != nullptr) {
        err_raise_syntax(written.c_str());
        return nullptr;
    }
    Database *db = current_database();
    if (db == nullptr) {
        err_raise1(CATSUP_ST_NO_PROCEDURE, written.c_str());
        return nullptr;
    }
    // A name without owner is the user's own procedure, else a group's;
    // failing both, the one procedure of the name the catalog finds.
    std::string lookup = written;
    // If the search gives owner g for the name p, the lookup becomes "g.p"; if it gives none, the
    // bare "p" goes to the catalog. The owner is copied into lookup before the heap handed to the
    // search is destroyed.
    if (ref->owner == nullptr && user_id >= 0) {
        a_heap_handle heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        const char *owner =
            cat_procedure_owner_name(uint32_t(user_id), nullptr, ref->name, reinterpret_cast<const void *>(heap));
        if (owner != nullptr) lookup = std::string(owner) + "." + ref->name;
        heap_destroy(&heap);
    }
    a_stored_procedure *stored = nullptr;
    if (!cat_catalog_services(db)->FindProcedureByName(lookup.c_str(), &stored) || stored == nullptr) {
        // An error the catalog raised itself is kept; the general one is raised only when nothing
        // is pending.
        if (!err_pending()) err_raise1(CATSUP_ST_NO_PROCEDURE, written.c_str());
        return nullptr;
    }
    std::string owner;
    // A creator without a findable user is not an error; the owner name just stays empty and later
    // steps test for that.
    if (!cat_catalog_services(db)->FindUserById(stored->creator, &owner)) owner.clear();
    // From here the body answers for the stored procedure, whose reference goes with the body, so
    // the failure path below releases only the body.
    auto *body = new proc_Body(stored, owner);
    const pa_RoutineDefinition *def = routine_of(body);
    if (def == nullptr || def->body == nullptr) {
        err_raise1(PROC_ST_EMPTY_BODY, written.c_str());
        body->Release();
        return nullptr;
    }
    return body;
}

}  // namespace

// The reference borrows the name pointers of the tree, so it must not outlive it.
void proc_ref_init(proc_Reference *ref, const pa_Node *name) {
    *ref = proc_Reference{};
    if (name == nullptr) {
        ref->plain = false;
        return;
    }
    if (name->type == E_TABLE_NAME) {
        const pa_TableName *t = static_cast<const pa_TableName *>(name);
        ref->server = t->server;
        ref->database = t->database;
        ref->owner = t->owner;
        ref->name = t->table_name;
        ref->plain = t->table_name != nullptr;
        return;
    }
    // Parts are assigned from the right, because the name is always last and the leading ones may
    // be absent. s.d.o.p gives name p, owner o, database d and server s; o.p sets only owner and
    // name.
    const char *parts[4] = {};
    int count = 0;
    if (!chain_parts(name, parts, &count) || count == 0) {
        ref->plain = false;
        // The last part that could be read is kept so that the syntax error raised for a name that
        // is not plain can still show it.
        if (count > 0) ref->name = parts[count - 1];
        return;
    }
    ref->name = parts[count - 1];
    if (count >= 2) ref->owner = parts[count - 2];
    if (count >= 3) ref->database = parts[count - 3];
    if (count == 4) ref->server = parts[0];
}

proc_Body::~proc_Body() {
    if (stored_ != nullptr) stored_->Release();
}

void proc_Body::Release() {
    // fetch_sub answers the count before the subtraction, so 1 means this was the last holder. The
    // body must not be touched after the call.
    if (refs_.fetch_sub(1) == 1) delete this;
}

uint32_t proc_Body::ProcId() const { return stored_->proc_id; }
int32_t proc_Body::Creator() const { return stored_->creator; }
// The name here, like the definition tree below, belongs to the stored procedure and can be relied
// on only while the body is held.
const std::string &proc_Body::Name() const { return stored_->name; }
const pa_Statement *proc_Body::Definition() const { return stored_->root; }

proc_Body *proc_body_open(const proc_Reference *ref) {
    Connection *connection = conn_current();
    // Without a connection the user is -1, so a name without owner goes straight to the catalog.
    return open_for_user(ref, connection != nullptr ? connection->user_id : -1);
}

proc_Body *proc_body_open_by_name(const pa_Node *name) {
    proc_Reference ref;
    proc_ref_init(&ref, name);
    return proc_body_open(&ref);
}

char *proc_owner_name(uint32_t user_id, const pa_TableName *ref, const void *heap) {
    if (ref == nullptr || ref->table_name == nullptr) return nullptr;
    return cat_procedure_owner_name(user_id, ref->owner, ref->table_name, heap);
}

// Answers 1 with the reference filled in, or 0 with nothing more to do for the caller. It works on
// the reference in place: result column names are set in both successful cases, then either the
// inlined query with its owner context or a column type record.
int proc_prepare_from_call(AnnotationContext *context, void *heap, int32_t owner_context, pa_TableName *ref,
                           bool deferred_names) {
    (void)deferred_names;  // a call is prepared the same way either way
    AnnotationContext *c = context;
    Database *db = c->connection != nullptr ? c->connection->database : nullptr;
    if (db == nullptr) {
        err_raise1(CATSUP_ST_NO_PROCEDURE, ref->table_name);
        return 0;
    }
    proc_Reference pr;
    proc_ref_init(&pr, ref);
    // A name without owner means the owner context's procedure.
    proc_Body *body = open_for_user(&pr, owner_context >= 0 ? owner_context : checking_user_id(c));
    if (body == nullptr) return 0;
    const std::string written = written_name(&pr);
    // Execute privilege is checked before the arguments, so a user without it gets no messages
    // about the parameters.
    int ok = priv_check_execute(c, written.c_str(), body->ProcId(), body->Creator());
    const pa_RoutineDefinition *def = routine_of(body);
    if (ok && !pair_arguments(def, ref, written.c_str())) ok = 0;
    // The result columns: as the call lists them, else as the procedure's
    // rows declare them.
    a_procedure_reference columns;
    // The catalog is asked by owner and stored name when the owner is known, otherwise by the name
    // as written.
    columns.name = body->OwnerName().empty() ? written : body->OwnerName() + "." + body->Name();
    // The loop is skipped once a check has failed. A listed column without a type keeps the
    // default domain, width and scale, and lengths or scales that are not positive are passed as
    // 0.
    for (pa_DerivedColumn *d = static_cast<pa_DerivedColumn *>(ref->column_defs); ok && d != nullptr; d = d->next) {
        a_procedure_result_column col;
        col.name = d->name;
        if (d->data_type != nullptr) {
            col.domain = d->data_type->base_type;
            col.width = d->data_type->length > 0 ? uint32_t(d->data_type->length) : 0;
            col.scale = d->data_type->scale > 0 ? uint32_t(d->data_type->scale) : 0;
        }
        columns.listed.push_back(col);
    }
    // Success of the catalog call is not enough; the columns must also be marked resolved.
    if (ok && (!cat_catalog_services(db)->GetProcedureResultColumns(&columns) || !columns.resolved)) {
        if (!err_pending()) err_raise1(CATSUP_ST_NO_PROCEDURE, written.c_str());
        ok = 0;
    }
    if (!ok) {
        body->Release();
        return 0;
    }
    // Each name is copied through the context because columns is a local and its strings end with
    // this function.
    pa_List *names = nullptr;
    for (const a_procedure_result_column &col : columns.columns)
        names = pa_list_append_one(names, pa_list_cell(heap, sem_copy_name(c, col.name.c_str()), 0));
    ref->column_names = names;
    // Owners recorded on the references that have none, when asked.
    if (ref->owner == nullptr && c->options != nullptr && c->options->qualifyOwners && !body->OwnerName().empty())
        ref->owner = sem_copy_name(c, body->OwnerName().c_str());
    if (const pa_Node *query = inlinable_query(def)) {
        // Inlined: the query is the reference's body, annotated with the
        // procedure owner's privileges.
        pa_Node *copy = CopyParseTree(c, const_cast<pa_Node *>(query));
        if (copy == nullptr) {
            if (!err_pending()) err_raise(SEM_ERR_EXPRESSION);
            body->Release();
            return 0;
        }
        ref->derived_query = copy;
        auto *owner_ctx =
            static_cast<SemOwnerContext *>(heap_alloc(heap, PROC_TAG_OWNER_CONTEXT, sizeof(SemOwnerContext)));
        owner_ctx->userId = body->Creator();
        ref->owner_context = owner_ctx;
        // The reference now carries a body and no longer counts as a procedure call; the procedure
        // flag is cleared in the same step. This path returns without adding a column type record.
        ref->ref_flags = (ref->ref_flags | PA_TREF_BODY | PA_TREF_INLINED) & ~uint32_t(PA_TREF_PROCEDURE);
        body->Release();
        return 1;
    }
    // Called: the columns' types, for the names bound to them.
    auto *rec = static_cast<SemProcColumns *>(heap_alloc(heap, SEM_TAG_PROC_COLUMNS, sizeof(SemProcColumns)));
    rec->ref = ref;
    rec->count = uint32_t(columns.columns.size());
    // With no result columns the count stays 0, but room for one element is still requested so the
    // allocation size is never zero.
    rec->types = static_cast<SemColumnType *>(
        heap_alloc(heap, SEM_TAG_PROC_COLUMNS, sizeof(SemColumnType) * (rec->count > 0 ? rec->count : 1)));
    for (uint32_t i = 0; i < rec->count; i++)
        rec->types[i] = SemColumnType{columns.columns[i].domain, columns.columns[i].width, columns.columns[i].scale};
    // The record goes to the head of the context's list, so the latest prepared call comes first.
    rec->next = c->procColumns;
    c->procColumns = rec;
    body->Release();
    return 1;
}

void proc_install_semantic_services() {
    // Static, because the hooks are handed over by address and must remain in place after this
    // function returns.
    static const SemProcedureHooks kHooks = [] {
        SemProcedureHooks h;
        h.prepare_from_call = proc_prepare_from_call;
        h.owner_name = proc_owner_name;
        return h;
    }();
    sem_set_procedure_hooks(&kHooks);
}
