// The semantics the front end calls through IStatementSemantics, and the
// statement name resolver of the catalog services (statement_semantics.h).
//
// Request words reach the driver only from the engine's own callers
// (ps_annotate_statement with non-zero words); Compile, the path of
// statement texts, passes none, so no client statement or option can skip
// a check.
#include "engine/semantic/statement_semantics.h"

#include <stdlib.h>

#include "engine/catalog/catalog_support.h"
#include "engine/catalog/name_cache.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/parser.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/semantic/statement_annotation.h"
#include "engine/store/heap.h"

// The front end reads the same bits of the statement node's flag byte.
static_assert(int(SEM_STMT_ANNOTATED) == int(PS_STMT_ANNOTATED), "annotated bit");
static_assert(int(SEM_STMT_GROUPED_REWRITE_DONE) == int(PS_STMT_GROUPED_REWRITE_DONE), "grouped-rewrite bit");

namespace {

// Heap tag of the table holders that hand_back makes.
enum : uint16_t { SEM_TAG_STATEMENT_TABLES = 602 };

}  // namespace

// Zero words give false for all six options set here, which is what Compile passes; each option
// depends on its own bit alone, so words combine freely.
SemOptions sem_options_of_words(uint32_t words) {
    SemOptions o;
    o.bindOnly = (words & PS_REQUEST_BIND_ONLY) != 0;
    o.reducedAnnotation = (words & PS_REQUEST_REDUCED) != 0;
    o.deferredNames = (words & PS_REQUEST_DEFERRED_NAMES) != 0;
    o.stopAfterOuterJoins = (words & PS_REQUEST_STOP_AFTER_OUTER_JOINS) != 0;
    o.refuseOrderOnAssigned = (words & PS_REQUEST_REFUSE_ORDER_ON_ASSIGNED) != 0;
    o.hintReconciliation = (words & PS_REQUEST_HINT_RECONCILIATION) != 0;
    return o;
}

namespace {

void *heap_of(a_parsed_statement *parsed) { return reinterpret_cast<void *>(parsed->heap); }

// The object has no fields: what a run needs lies in the parsed statement and in the caller's
// table holder, so one instance serves all connections.
class SemStatementSemantics final : public IStatementSemantics {
public:
    // The rewrite needs an annotated tree and is skipped when annotation fails. The release runs
    // either way, because a failed annotation hands back an array holding references too.
    bool Compile(Database *, Connection *connection, a_parsed_statement *parsed) override {
        a_statement_tables *tables = nullptr;
        bool ok = Annotate(connection, parsed, 0, &tables);
        if (ok) ok = Rewrite(connection, parsed, 0, tables);
        ReleaseTables(tables);
        return ok;
    }
    bool Annotate(Connection *connection, a_parsed_statement *parsed, uint32_t words,
                  a_statement_tables **tables) override {
        SemOptions options = sem_options_of_words(words);
        // The driver consumes the array it is given, so the holder's pointer is stale from the
        // call until hand_back overwrites it. That is why hand_back runs before the result is
        // looked at.
        SemTableArray *array = tables != nullptr && *tables != nullptr ? (*tables)->array : nullptr;
        // The statement's heap serves for the nodes and for the tables alike, so both go when that
        // heap goes.
        int ok = AnnotateStatement(heap_of(parsed), heap_of(parsed), connection, nullptr, &options, false,
                                   parsed->root, nullptr, &array);
        hand_back(parsed, array, tables);
        return ok != 0;
    }
    bool AnnotateTables(Connection *connection, a_parsed_statement *parsed, a_statement_tables **tables) override {
        SemTableArray *array = tables != nullptr && *tables != nullptr ? (*tables)->array : nullptr;
        // The array travels through the same local slot as in Annotate, and whatever the call
        // leaves there goes back into the holder, on failure too.
        int ok = RebindStatementTables(heap_of(parsed), connection, parsed->root, &array);
        hand_back(parsed, array, tables);
        return ok != 0;
    }
    // The array is only lent to the driver: the holder keeps it, and its references last until
    // ReleaseTables.
    bool Rewrite(Connection *connection, a_parsed_statement *parsed, uint32_t words,
                 a_statement_tables *tables) override {
        SemOptions options = sem_options_of_words(words);
        return RewriteStatement(heap_of(parsed), connection, nullptr, &options, parsed->root,
                                tables != nullptr ? tables->array : nullptr) != 0;
    }
    void ReleaseTables(a_statement_tables *tables) override {
        if (tables == nullptr) return;
        SemReleaseTableArray(tables->array);
        // Set to null so that a second call releases nothing; the holder itself stays in the
        // statement's heap and can take a new array.
        tables->array = nullptr;
    }
    void ReleaseStatement(a_parsed_statement *parsed) override {
        // The statements chained behind the root own table lists of their own, so the whole chain
        // is walked. Clearing each pointer makes a repeated call harmless.
        for (pa_Statement *s = parsed != nullptr ? parsed->root : nullptr; s != nullptr; s = s->next) {
            SemReleaseTableList(static_cast<SemTableList *>(s->table_list));
            s->table_list = nullptr;
        }
    }

private:
    // The run's array in the holder the front end keeps (made in the
    // statement's heap on first use).
    static void hand_back(a_parsed_statement *parsed, SemTableArray *array, a_statement_tables **tables) {
        // Without a holder nobody could release the array later, so its references are dropped
        // now.
        if (tables == nullptr) {
            SemReleaseTableArray(array);
            return;
        }
        // A holder from an earlier run is reused. Its old pointer is overwritten without a
        // release, since the driver has already consumed that array.
        if (*tables == nullptr) {
            *tables = static_cast<a_statement_tables *>(
                heap_alloc(heap_of(parsed), SEM_TAG_STATEMENT_TABLES, sizeof(a_statement_tables)));
        }
        (*tables)->array = array;
    }
};

SemStatementSemantics g_semantics;

}  // namespace

void sem_install_statement_semantics() { ps_set_statement_semantics(&g_semantics); }

TableDef *sem_resolve_table(const char *owner, const char *name, int *status) {
    Connection *c = conn_current();
    // The lookup takes a list of two user ids. Only the first is filled, with the current user's
    // or, below, the owner's; the second stays -1, as does the first when there is no connection.
    int32_t users[2] = {c != nullptr ? c->user_id : -1, -1};
    if (owner != nullptr && c != nullptr && c->database != nullptr) {
        int32_t id = -1;
        // An unknown owner ends the lookup instead of falling back to the current user, whose
        // table of the same name would be the wrong one.
        if (!cat_catalog_services(c->database)->FindUserByName(owner, &id)) {
            *status = CAT_ST_OK;  // the owner is unknown: no table
            return nullptr;
        }
        users[0] = id;
    }
    TableDef *t = cat_find_table_by_name(users, name, false, false, status);
    // A lookup that went well but found nothing becomes CAT_ST_NOT_FOUND, so a null table with
    // CAT_ST_OK is left to mean an unknown owner.
    if (t == nullptr && *status == CAT_ST_OK) *status = CAT_ST_NOT_FOUND;
    return t;
}

void sem_install_name_resolver(Database *db) {
    ORVACatalogSupport *services = cat_catalog_services(db);
    // The hooks are read into a local, changed and set again, so the other hooks keep their
    // values; without SetHooks the change would stay in the local.
    a_catalog_support_hooks hooks = services->Hooks();
    hooks.resolve_table = sem_resolve_table;
    services->SetHooks(hooks);
}
