// Column and correlation-name resolution: a qualifier binds to a table
// reference of a FROM clause in scope, a column name to a select-list alias
// or a column of a table reference, and a table reference to its place in
// its block's scope list and in the statement's table list.
//
// The scope walk goes from the current block outward through the enclosing
// blocks. In each block the select-list aliases come first (an unqualified
// name equal to an alias binds to the alias even when a table of the block
// has such a column), then every table reference of the block's scope list;
// two matches in one block are ambiguous (646). A name found only further
// out marks the block correlated.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "engine/catalog/catalog_support.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/conn_services.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/tree_copy.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"
#include "utils/etc/collation.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

namespace {

// Finds what a name in a statement refers to and writes the binding and type onto its node.
// AddTableRefToScope fills the scope lists that the searches read, and RegisterTableDef assigns
// the table_no through which SemTableOf reaches a definition, so table references must be added
// before the names that use them are resolved. ResolveVariable tries ResolveColumnRef before it
// settles on an unqualified variable. The current block, the table arrays and the view being
// annotated are shared through the context. A null or zero result can mean either no match or an
// error, which callers tell apart with err_pending.
bool same_name(const AnnotationContext *c, const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    if (c->idCompare != nullptr) return c->idCompare->Compare(a, b) == 0;
    return strcasecmp(a, b) == 0;
}

// A correlation name hides the table name: with FROM t AS x, the qualifier x matches and t does
// not.
const char *ref_name(const pa_TableName *t) { return t->correlation != nullptr ? t->correlation : t->table_name; }

// Set operations have no scope list of their own, so a walk passes through them to the blocks
// further out.
pa_List *scope_of(pa_Node *block) {
    if (block == nullptr) return nullptr;
    switch (block->type) {
    case E_SELECT:
    case E_INSERT:
    case E_UPDATE:
    case E_DELETE: return static_cast<pa_QueryHead *>(block)->table_refs;
    default: return nullptr;
    }
}

// Gives the address of the list head, because appending to an empty list has to change the head
// itself.
pa_List **scope_slot(pa_Node *block) {
    if (block == nullptr) return nullptr;
    switch (block->type) {
    case E_SELECT:
    case E_INSERT:
    case E_UPDATE:
    case E_DELETE: return &static_cast<pa_QueryHead *>(block)->table_refs;
    default: return nullptr;
    }
}

// Ends the outward walk at a node outside the block class, which has no enclosing_block to read.
// The argument must not be null.
pa_Node *enclosing_of(pa_Node *block) {
    pa_NodeClass cls = pa_node_class(block->type);
    if (cls != PA_CLASS_BLOCK) return nullptr;
    return static_cast<pa_Block *>(block)->enclosing_block;
}

// The domain, width and scale of a catalog column on the identifier.
void type_from_column(pa_ColumnRef *id, const a_column_def *col) {
    id->set_domain(uint16_t(col->domain_code()));
    uint32_t code = col->domain_code();
    // For these two codes the width goes into the low byte and the scale into the high byte: width
    // 10 and scale 2 give 10 + 2 * 256 = 522. Other domains use all 16 bits for the width.
    if (code == SEM_D_NUMERIC || code == 10)
        id->size = uint16_t((col->width() & 0xFF) | ((col->scale() & 0xFF) << 8));
    else
        id->size = uint16_t(col->width());
}

// Whether the block lies in the body of the reference (or is it).
bool block_inside(pa_Node *block, pa_Node *body) {
    for (pa_Node *b = block; b != nullptr; b = enclosing_of(b))
        if (b == body) return true;
    // The climb from the block may not meet the set operation itself, so its two arms are tested
    // as bodies of their own. The loop header serves as a type test and the loop runs at most
    // once; nested set operations are reached by the recursion.
    for (pa_Node *b = body; b != nullptr && pa_node_class(b->type) == PA_CLASS_BLOCK &&
                            (b->type == E_UNION || b->type == E_INTERSECT || b->type == E_EXCEPT);) {
        pa_Node *left = static_cast<pa_Block *>(b)->input;
        if (left == nullptr) break;
        if (block_inside(block, left) || block_inside(block, static_cast<pa_Block *>(left)->next)) return true;
        break;
    }
    return false;
}

// The select-list item at the 1-based position of a body's first block.
pa_Node *body_item(pa_Node *body, int32_t position) {
    // A set operation takes its columns from its first SELECT. Null comes back when there is no
    // such block or the position lies past the end of its list.
    pa_Select *s = FirstSelectBlock(body);
    if (s == nullptr) return nullptr;
    int32_t i = 1;
    for (pa_List *l = s->select_list; l != nullptr; l = l->next, i++)
        if (i == position) return static_cast<pa_Node *>(l->item);
    return nullptr;
}

// True when the current block is the body, or an arm of the body, of a
// derived table listed in the scope of a block strictly between the current
// block and `outer`: that body sees no aliases of `outer`.
bool alias_hidden_by_derived(AnnotationContext *c, pa_Node *outer) {
    pa_Node *inner = c->currentBlock;
    // A derived table's body is annotated with its enclosing block as the
    // enclosing link; a body of a reference in `outer`'s own scope is
    // hidden from `outer`'s aliases too.
    for (pa_Node *b = inner; b != nullptr && b != outer; b = enclosing_of(b)) {
        // In SELECT a + 1 AS b FROM (SELECT b FROM t) d, the walk starts at the inner SELECT and
        // finds d in the scope of the outer one. The body of d is the inner block, so the outer
        // alias b stays hidden from it.
        pa_Node *up = enclosing_of(b);
        if (up == nullptr) break;
        for (pa_List *l = scope_of(up); l != nullptr; l = l->next) {
            pa_TableName *t = static_cast<pa_TableName *>(l->item);
            if ((t->ref_flags & PA_TREF_BODY) != 0 && t->derived_query != nullptr &&
                (t->derived_query == b || block_inside(b, t->derived_query)))
                return true;
        }
    }
    return false;
}

// The alias of the select list named so, or null.
pa_Alias *find_alias(AnnotationContext *c, pa_Node *block, const char *name) {
    if (block == nullptr || block->type != E_SELECT) return nullptr;
    // The first item with the name wins; a repeated alias is not reported here.
    for (pa_List *l = static_cast<pa_Select *>(block)->select_list; l != nullptr; l = l->next) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        if (item != nullptr && item->type == E_ALIAS) {
            pa_Alias *a = static_cast<pa_Alias *>(item);
            if (same_name(c, a->alias_name, name)) return a;
        }
    }
    return nullptr;
}

// Turns the identifier into an alias reference in place and pushes it at the head of the alias's
// reference chain. Since it is pushed without a check for presence, an identifier must be bound to
// an alias only once. The type is taken from the aliased expression as it stands now, so that
// expression needs its domain before this call.
void bind_to_alias(AnnotationContext *c, pa_ColumnRef *id, pa_Alias *alias, pa_Node *block) {
    id->type = E_ALIAS_REF;
    id->target = alias;
    id->next_ref = alias->first_ref;
    alias->first_ref = id;
    id->set_domain(alias->expr != nullptr ? alias->expr->domain() : 0);
    id->size = alias->expr != nullptr ? alias->expr->size : 0;
    c->aliasDepth = 0;
    // The mark goes to the block that defines the alias, which need not be the current one. A
    // reference to s in SELECT SUM(x) AS s makes that SELECT an aggregate block.
    if (ContainsAggregate(c, alias->expr) && block->type == E_SELECT)
        static_cast<pa_Select *>(block)->group_flags |= SEM_GROUP_AGGREGATE;
}

}  // namespace

// Null stands for a reference without a registered definition, such as one whose table_no is still
// negative; callers use it to tell catalog tables from the other kinds.
TableDef *SemTableOf(AnnotationContext *context, const pa_TableName *ref) {
    if (ref == nullptr || ref->table_no < 0 || context->tableArray == nullptr) return nullptr;
    if (uint32_t(ref->table_no) >= context->tableArray->count) return nullptr;
    return context->tableArray->defs[ref->table_no];
}

void RecordOuterReference(AnnotationContext *context, pa_ColumnRef *identifier) {
    pa_TableName *v = context->viewRef;
    if (v == nullptr) return;
    // Compares node pointers, not names, so two identifiers with the same name are both kept.
    // Callers may therefore record the same identifier repeatedly.
    if (ListContains(v->attached, identifier)) return;
    v->attached = pa_list_append_one(v->attached, pa_list_cell(context->heap, identifier, 0));
}

void FlagNonStandard(AnnotationContext *context, uint32_t feature, const char *text, int position) {
    if (!context->conformanceOn) return;
    a_flagger_settings *f = &context->conformance;
    flagger_note_construct(f, feature);
    const bool error = flagger_error_found(f), warning = flagger_warning_found(f);
    // The findings are read first and then cleared, so that the next construct reports only its
    // own.
    flagger_settings_clear_found(f);
    if (!error && !warning) return;
    char pos[16] = "";
    if (position >= 0) snprintf(pos, sizeof pos, "%d", position);
    // Without a text of its own the construct is named by message 5049.
    char what[MSG_TEXT_SIZE];
    what[0] = '\0';
    if (text != nullptr) snprintf(what, sizeof what, "%s", text);
    else if (msg_catalog *m = msg_server_catalog()) msg_format(m, MSG_FLAG_CONSTRUCT, what, sizeof what);
    // An error is raised in any case, while a warning gives way to an error that is already
    // pending.
    if (error)
        err_raise2(SEM_ERR_FLAGGED, what, pos);
    else if (!err_pending())
        req_set_error_str2(SEM_ERR_FLAGGER_WARNING, what, pos);
}

// Returns 0 both when the name differs and when it matches but the owner does not. The second case
// raises an error, so a caller has to check err_pending before it tries the next reference.
int MatchCorrelationName(AnnotationContext *context, pa_TableName *ref, const char *qualifier,
                         pa_ColumnRef *identifier) {
    if (!same_name(context, ref_name(ref), qualifier)) return 0;
    if (identifier == nullptr || identifier->owner == nullptr) return 1;
    // A correlation name or a derived body has no owner, so with FROM t AS x the form u.x.c is an
    // error even when u owns t.
    if (ref->correlation != nullptr || (ref->ref_flags & (PA_TREF_BODY | PA_TREF_RECURSIVE)) != 0) {
        err_raise2(SEM_ERR_OWNER_QUALIFIER, identifier->owner, ref_name(ref));
        return 0;
    }
    std::string owner;
    if (ref->owner != nullptr) {
        owner = ref->owner;
    } else if (TableDef *def = SemTableOf(context, ref)) {
        uint32_t kind = def->table_type;
        // A temporary table whose reference was written without an owner accepts whatever owner
        // the column names.
        if (kind == TABLE_TYPE_GLOBAL_TEMPORARY || kind == TABLE_TYPE_LOCAL_TEMPORARY) return 1;
        Database *db = context->connection != nullptr ? context->connection->database : nullptr;
        if (db != nullptr) cat_catalog_services(db)->FindUserById(def->creator, &owner);
    }
    if (!same_name(context, owner.c_str(), identifier->owner)) {
        err_raise2(SEM_ERR_OWNER_QUALIFIER, identifier->owner, ref_name(ref));
        return 0;
    }
    return 1;
}

pa_TableName *FindTableRefByQualifier(AnnotationContext *context, const char *qualifier, pa_ColumnRef *identifier) {
    if (qualifier == nullptr) {
        // Without a qualifier the first reference of the current block is taken, and an empty
        // scope gives null with no error. With a qualifier, null comes with an error pending.
        pa_List *l = scope_of(context->currentBlock);
        return l != nullptr ? static_cast<pa_TableName *>(l->item) : nullptr;
    }
    for (pa_Node *b = context->currentBlock; b != nullptr; b = enclosing_of(b)) {
        for (pa_List *l = scope_of(b); l != nullptr; l = l->next) {
            pa_TableName *t = static_cast<pa_TableName *>(l->item);
            if (MatchCorrelationName(context, t, qualifier, identifier)) return t;
            if (err_pending()) return nullptr;
        }
    }
    err_raise1(SEM_ERR_UNKNOWN_QUALIFIER, qualifier);
    return nullptr;
}

// Takes over the caller's reference to the definition: it is kept in the array, or released when
// the definition is already listed or the growth fails. The array and the list run in parallel, so
// one index, stored as table_no, serves both. Returns -1 on failure.
int32_t RegisterTableDef(AnnotationContext *context, TableDef *def, pa_TableName *ref) {
    void *heap = context->tableHeap != nullptr ? context->tableHeap : context->heap;
    auto list_bytes = [](uint32_t cap) { return sizeof(SemTableList) + sizeof(SemTableEntry) * cap; };
    auto array_bytes = [](uint32_t cap) { return sizeof(SemTableArray) + sizeof(TableDef *) * cap; };
    if (context->tableInfo == nullptr) {
        auto *l = static_cast<SemTableList *>(heap_alloc(heap, SEM_TAG_TABLE_ARRAY, list_bytes(10)));
        memset(l, 0, list_bytes(10));
        l->capacity = 10;
        Database *db = context->connection != nullptr ? context->connection->database : nullptr;
        l->generation = db != nullptr ? db->catalog.version.load() + 1 : 1;
        context->tableInfo = l;
    }
    if (context->tableArray == nullptr) {
        auto *a = static_cast<SemTableArray *>(heap_alloc(heap, SEM_TAG_TABLE_ARRAY, array_bytes(10)));
        memset(a, 0, array_bytes(10));
        a->capacity = 10;
        context->tableArray = a;
    }
    SemTableArray *a = context->tableArray;
    SemTableList *l = context->tableInfo;
    // A definition already listed gives back the reference it came with.
    for (uint32_t i = 0; i < a->count; i++) {
        if (a->defs[i] == def) {
            def->Release();
            // Both sides of a self-join share this table_no; what tells them apart is ref_no,
            // which AddTableRefToScope assigns.
            ref->table_no = int32_t(i);
            return int32_t(i);
        }
    }
    if (a->count >= a->capacity || l->count >= l->capacity) {
        // Both arrays grow together to the larger capacity plus 10, so 10 becomes 20 and an index
        // valid in one stays valid in the other.
        uint32_t cap = (a->capacity > l->capacity ? a->capacity : l->capacity) + 10;
        if (sem_stack_short()) {
            err_raise(SEM_ERR_STACK);
            def->Release();
            return -1;
        }
        auto *na = static_cast<SemTableArray *>(heap_alloc(heap, SEM_TAG_TABLE_ARRAY, array_bytes(cap)));
        memset(na, 0, array_bytes(cap));
        memcpy(na, a, array_bytes(a->count) - sizeof(TableDef *));
        na->capacity = cap;
        auto *nl = static_cast<SemTableList *>(heap_alloc(heap, SEM_TAG_TABLE_ARRAY, list_bytes(cap)));
        memset(nl, 0, list_bytes(cap));
        memcpy(nl, l, list_bytes(l->count) - sizeof(SemTableEntry));
        nl->capacity = cap;
        heap_free(a);
        heap_free(l);
        context->tableArray = a = na;
        context->tableInfo = l = nl;
    }
    const uint32_t index = a->count;
    a->defs[a->count++] = def;
    // The list keeps the lookup words and, but for temporary tables, the
    // definition with a reference of its own.
    if (l->count <= index) l->count = index + 1;
    SemTableEntry &e = l->entries[index];
    e.ownerNode = nullptr;
    e.nameNode = ref;
    e.tableName = sem_copy_name(context, ref->table_name);
    if (ref->owner != nullptr) {
        e.ownerName = sem_copy_name(context, ref->owner);
    } else if (def->table_type != TABLE_TYPE_LOCAL_TEMPORARY) {
        std::string owner;
        Database *db = context->connection != nullptr ? context->connection->database : nullptr;
        if (db != nullptr && cat_catalog_services(db)->FindUserById(def->creator, &owner))
            e.ownerName = sem_copy_name(context, owner.c_str());
    }
    // For temporary tables e.def keeps the null from the zero fill, so readers of the list must
    // expect entries without a definition.
    if (def->table_type != TABLE_TYPE_GLOBAL_TEMPORARY && def->table_type != TABLE_TYPE_LOCAL_TEMPORARY) {
        def->AddRef();
        e.def = def;
    }
    ref->table_no = int32_t(index);
    // Growth moves the array and frees the old one, so this pointer is renewed on every insertion.
    // A copy of it kept across a call may be stale.
    context->tables = a->defs;
    context->tableCount = int32_t(a->count);
    return int32_t(index);
}

pa_TableName *AddTableRefToScope(AnnotationContext *context, TableDef *def, pa_TableName *ref) {
    const char *name = ref_name(ref);
    // Registration comes first because the duplicate test below compares table_no.
    if (def != nullptr && RegisterTableDef(context, def, ref) < 0) return nullptr;
    pa_List **slot = scope_slot(context->currentBlock);
    if (slot == nullptr) {
        // The one table of a statement without a scope (TRUNCATE, READTEXT,
        // WRITETEXT) still gets its reference number.
        if (ref->ref_no <= 0) ref->ref_no = ++context->nextTableRefId;
        return ref;
    }
    for (pa_List *l = *slot; l != nullptr; l = l->next) {
        pa_TableName *t = static_cast<pa_TableName *>(l->item);
        // When a tree is annotated again its references already carry numbers, and those identify
        // a reference more exactly than its name.
        bool same = context->options != nullptr && context->options->reannotate ? t->ref_no == ref->ref_no
                                                                                  : same_name(context, ref_name(t), name);
        if (!same) continue;
        // Two mentions of one table, both without a correlation name, count as the same reference.
        // If either has a correlation name, an equal name is a duplicate, unless the listed
        // reference is a body and the new one has no table.
        bool same_entry = t->table_no >= 0 && t->table_no == ref->table_no && ref->correlation == nullptr &&
                          t->correlation == nullptr;
        bool body_over_plain = (t->ref_flags & PA_TREF_BODY) != 0 && ref->table_no < 0;
        if (!same_entry && !body_over_plain) {
            err_raise1(SEM_ERR_DUPLICATE_CORRELATION, name);
            return nullptr;
        }
        FlagNonStandard(context, 0x83500008u, name, ref->line);
        // The linked fields form a ring in which a reference starts out pointing to itself. Adding
        // B to A gives A, B and back to A; adding C then gives A, C, B and back to A. The new
        // member takes the number of the listed one.
        ref->linked = t->linked;
        t->linked = ref;
        ref->ref_no = t->ref_no;
        // The listed reference is returned and the new one is not added to the scope, so callers
        // must continue with the result and not with their argument.
        return t;
    }
    *slot = pa_list_append_one(*slot, pa_list_cell(context->heap, ref, 0));
    ref->linked = ref;
    if (ref->ref_no <= 0) ref->ref_no = ++context->nextTableRefId;
    return ref;
}

// Binds the identifier and returns 1 when another identifier in the chain already uses the same
// column, otherwise 0.
int BindColumnToTableRef(AnnotationContext *context, pa_ColumnRef *identifier, int32_t column, pa_TableName *ref) {
    identifier->table = ref;
    identifier->column_no = column;
    identifier->ref_no = ref->ref_no;
    int seen = 0;
    bool listed = false;
    for (pa_ColumnRef *r = ref->ref_chain; r != nullptr; r = r->next_in_table) {
        if (r == identifier) listed = true;
        else if (r->column_no == column) seen = 1;
    }
    // Pushing an identifier that is already in the chain would close the chain into a loop, so a
    // repeated binding only refreshes the fields set above.
    if (!listed) {
        identifier->next_in_table = ref->ref_chain;
        ref->ref_chain = identifier;
    }
    if (ref != context->expandingRef) identifier->ref_flags |= PA_REF_READ;
    // Once the qualifier is filled in, a later ResolveColumnRef no longer considers aliases for
    // this identifier, which keeps it on the table chosen here.
    if (identifier->qualifier == nullptr && (context->options == nullptr || !context->options->keepAsWritten))
        identifier->qualifier = sem_copy_name(context, ref_name(ref));
    return seen;
}

namespace {

// A match of the name in one table reference: the column number, or 0.
int32_t match_in_ref(AnnotationContext *c, pa_TableName *t, const char *name, const a_column_def **column) {
    *column = nullptr;
    // These references are matched against their list of names, and the position in it, from 1, is
    // the column number. No catalog column is handed back, so the caller has to get the type
    // elsewhere.
    if ((t->ref_flags & (PA_TREF_BODY | PA_TREF_RECURSIVE | PA_TREF_PROCEDURE)) != 0 || t->column_names != nullptr) {
        // A name inside the body of a derived table cannot refer to the columns that body
        // produces.
        if (t->derived_query != nullptr && block_inside(c->currentBlock, t->derived_query)) return 0;
        if (t == c->procRef) return 0;
        int32_t i = 1;
        for (pa_List *l = t->column_names; l != nullptr; l = l->next, i++)
            if (same_name(c, static_cast<const char *>(l->item), name)) return i;
        return 0;
    }
    TableDef *def = SemTableOf(c, t);
    if (def == nullptr) return 0;
    a_column_def *col = nullptr;
    if (!def->FindColumnByName(name, &col) || col == nullptr) return 0;
    *column = col;
    // Catalog column numbers are shifted up by one here, which leaves 0 free to mean no match.
    return int32_t(col->column_number() + 1);
}

}  // namespace

// Returns the alias when the name binds to one, otherwise the identifier itself. Null without a
// pending error means that the name was not found, and the caller decides what that amounts to.
pa_Node *ResolveColumnRef(AnnotationContext *context, pa_ColumnRef *identifier) {
    AnnotationContext *c = context;
    bool recorded = false;
    // For a procedure reference the identifier is recorded even if the current block resolves it;
    // in other cases it is recorded only once a block has been left without a match.
    if (c->viewRef != nullptr && (c->viewRef->ref_flags & PA_TREF_PROCEDURE) != 0) {
        RecordOuterReference(c, identifier);
        recorded = true;
    }
    const bool reannotate = c->options != nullptr && c->options->reannotate;
    for (pa_Node *block = c->currentBlock; block != nullptr; block = enclosing_of(block)) {
        // The query of an INSERT does not see the columns of the target table, so the walk ends
        // there unless the INSERT itself is the current block.
        if (block != c->currentBlock && block->type == E_INSERT) break;
        bool aliases = block->type == E_SELECT;
        // While a reference is being expanded, the block that lists it offers no aliases, so a
        // name goes to the tables even when an alias is spelled the same.
        if (aliases && c->expandingRef != nullptr) {
            for (pa_List *l = scope_of(block); l != nullptr; l = l->next)
                if (l->item == c->expandingRef) aliases = false;
        }
        if (aliases && identifier->qualifier == nullptr && (c->mode & SEM_MODE_IN_TABLE_SCOPE) == 0) {
            pa_Alias *a = find_alias(c, block, identifier->name);
            if (a != nullptr && (block == c->currentBlock || !alias_hidden_by_derived(c, block))) {
                bind_to_alias(c, identifier, a, block);
                return a;
            }
        }
        // With atVariable set, such a name ends here in the first block looked at, before a table
        // is searched. It takes over the variable's whole binding and joins the reference chain
        // only if the variable has a table.
        if (identifier->name != nullptr && identifier->name[0] == '@' && c->atVariable != nullptr) {
            pa_ColumnRef *v = c->atVariable;
            identifier->qualifier = v->qualifier;
            identifier->column_no = v->column_no;
            identifier->name = v->name;
            identifier->table = v->table;
            identifier->ref_no = v->ref_no;
            if (v->table != nullptr) {
                BindColumnToTableRef(c, identifier, v->column_no, static_cast<pa_TableName *>(v->table));
                // The name takes the column's type, as a column name does.
                SetColumnDomainFromTable(c, identifier);
            }
            return identifier;
        }
        if (identifier->qualifier != nullptr) {
            // This looks through the enclosing blocks as well, so a qualifier known only further
            // out passes, and one known nowhere raises its error before columns are compared.
            if (FindTableRefByQualifier(c, identifier->qualifier, identifier) == nullptr) return nullptr;
        }
        pa_TableName *found = nullptr;
        int32_t found_column = 0;
        const a_column_def *found_def = nullptr;
        for (pa_List *l = scope_of(block); l != nullptr; l = l->next) {
            pa_TableName *t = static_cast<pa_TableName *>(l->item);
            if (reannotate) {
                // An identifier that already has a number is tried only against the reference with
                // that number, which keeps it from becoming ambiguous or moving to another table.
                // One without a number is searched as usual.
                if (identifier->ref_no > 0 && t->ref_no != identifier->ref_no) continue;
            }
            if (identifier->qualifier != nullptr && !MatchCorrelationName(c, t, identifier->qualifier, identifier)) {
                if (err_pending()) return nullptr;
                continue;
            }
            const a_column_def *col = nullptr;
            int32_t n = match_in_ref(c, t, identifier->name, &col);
            if (n == 0) continue;
            if (found != nullptr) {
                err_raise1(SEM_ERR_AMBIGUOUS_COLUMN, identifier->name);
                return nullptr;
            }
            found = t;
            found_column = n;
            found_def = col;
        }
        if (found != nullptr) {
            // The type comes from the catalog column if there is one, then from the procedure's
            // described columns, then from the matching select-list item of the body. If none
            // applies, the identifier keeps the type it had.
            SemColumnType proc_type;
            if (found_def != nullptr) {
                type_from_column(identifier, found_def);
            } else if (SemProcedureColumnType(c, found, found_column, &proc_type)) {
                SetDomain(identifier, uint16_t(proc_type.domain), proc_type.width, proc_type.scale);
            } else if (pa_Node *item = body_item(found->derived_query, found_column)) {
                identifier->set_domain(item->domain());
                identifier->size = item->size;
            }
            BindColumnToTableRef(c, identifier, found_column, found);
            return identifier;
        }
        if (err_pending()) return nullptr;
        // Set before the outer blocks are tried, so the mark is also left when no block has the
        // name and ResolveVariable then finds a variable. It says that the search left the block,
        // not that a column was found outside.
        if (pa_node_class(block->type) == PA_CLASS_BLOCK) static_cast<pa_Block *>(block)->block_flags |= SEM_BLOCK_CORRELATED;
        if (c->viewRef != nullptr && !recorded) {
            RecordOuterReference(c, identifier);
            recorded = true;
        }
    }
    return nullptr;
}

pa_Node *ResolveTableNameArgument(AnnotationContext *context, pa_ColumnRef *identifier) {
    AnnotationContext *c = context;
    const char *text = identifier->qualifier != nullptr ? identifier->qualifier : identifier->name;
    for (pa_Node *block = c->currentBlock; block != nullptr; block = enclosing_of(block)) {
        for (pa_List *l = scope_of(block); l != nullptr; l = l->next) {
            pa_TableName *t = static_cast<pa_TableName *>(l->item);
            if (!MatchCorrelationName(c, t, text, identifier)) {
                if (err_pending()) return nullptr;
                continue;
            }
            int32_t column = 1;
            if (identifier->qualifier == nullptr) {
                // The written name has to move to the qualifier before it is overwritten. An
                // argument written as t becomes t.c, where c is the first column of t.
                if ((t->ref_flags & PA_TREF_BODY) != 0 && t->column_names != nullptr) {
                    identifier->qualifier = identifier->name;
                    identifier->name = sem_copy_name(c, static_cast<const char *>(t->column_names->item));
                } else if (TableDef *def = SemTableOf(c, t)) {
                    a_column_def *first = def->NextColumn(nullptr);
                    if (first == nullptr) return nullptr;
                    identifier->qualifier = identifier->name;
                    identifier->name = sem_copy_name(c, first->name());
                    column = int32_t(first->column_number() + 1);
                    type_from_column(identifier, first);
                }
                // Marks that only the table was written and the column was filled in here.
                identifier->ref_flags |= PA_REF_QUALIFIER_ONLY;
            }
            BindColumnToTableRef(c, identifier, column, t);
            return identifier;
        }
        if (pa_node_class(block->type) == PA_CLASS_BLOCK) static_cast<pa_Block *>(block)->block_flags |= SEM_BLOCK_CORRELATED;
        // Called once for each block that fails to match; the duplicate test in
        // RecordOuterReference keeps the identifier listed once.
        if (c->viewRef != nullptr) RecordOuterReference(c, identifier);
    }
    // Unlike ResolveColumnRef, a miss is reported here, because no other meaning of the name is
    // tried.
    err_raise1(SEM_ERR_UNKNOWN_QUALIFIER, text);
    return nullptr;
}

namespace {

// The connection's variable of the name (under the qualifier when given):
// its declared type on the identifier.
bool connection_variable(AnnotationContext *c, pa_ColumnRef *id, const char *qualifier, a_variable_domain *out) {
    // The output is meaningful only on true; without a connection or a name nothing is asked.
    Connection *conn = c->connection;
    return conn != nullptr && id->name != nullptr && conn->DescribeVariable(id->name, qualifier, out) != 0;
}

}  // namespace

// The order decides which meaning wins: a variable under the given qualifier, then a column or
// alias, then an unqualified connection variable, then a global variable. An unqualified name that
// fits both a column and a variable is thus the column.
pa_Node *ResolveVariable(AnnotationContext *context, pa_ColumnRef *identifier) {
    AnnotationContext *c = context;
    a_variable_domain d;
    bool found = false;
    bool deferred = false;
    if (identifier->qualifier != nullptr) found = connection_variable(c, identifier, identifier->qualifier, &d);
    // The flag is set below once a name has been taken as a variable, so a second pass over the
    // same identifier skips the column search and cannot rebind it to a column.
    if (!found && (identifier->ref_flags & PA_REF_UNRESOLVED) == 0) {
        pa_Node *r = ResolveColumnRef(c, identifier);
        if (r != nullptr || err_pending()) return r;
    }
    if (!found && identifier->qualifier == nullptr) found = connection_variable(c, identifier, nullptr, &d);
    // Then the database's global variables ("@@name").
    if (!found && identifier->name != nullptr) found = conn_global_variable(identifier->name, &d) != 0;
    if (!found) {
        if ((c->flags & SEM_FLAG_DEFERRED_NAMES) != 0 && identifier->qualifier == nullptr) {
            deferred = true;
        } else {
            err_raise1(SEM_ERR_UNKNOWN_COLUMN, identifier->name != nullptr ? identifier->name : "");
            return nullptr;
        }
    }
    // A deferred name was found nowhere, so d was not filled in and must not be read; the
    // identifier gets a placeholder domain instead.
    if (deferred) identifier->set_domain(SEM_D_DEFERRED);
    else SetDomain(identifier, uint16_t(d.code), d.size, d.scale);
    identifier->ref_flags |= PA_REF_UNRESOLVED;
    // With this flag set, even a variable that was found is an error.
    if ((c->flags & SEM_FLAG_FLAGGER) != 0) {
        err_raise_with_message(SEM_ERR_FLAGGER, identifier->name != nullptr ? identifier->name : "", MSG_FLAG_VARIABLE);
        return nullptr;
    }
    return identifier;
}

// Gives the described type of a procedure's result column, or false so that the caller falls back
// to another source. Only plain procedure references qualify, not those that also have a body.
bool SemProcedureColumnType(const AnnotationContext *context, const pa_TableName *ref, int32_t column_no,
                            SemColumnType *out) {
    if ((ref->ref_flags & PA_TREF_PROCEDURE) == 0 || (ref->ref_flags & PA_TREF_BODY) != 0) return false;
    for (const SemProcColumns *p = context->procColumns; p != nullptr; p = p->next) {
        if (p->ref != ref) continue;
        // Column numbers start at 1, so column 3 reads types[2], and 0 or a number above count is
        // refused. A negative domain marks an entry without a usable type.
        if (column_no < 1 || uint32_t(column_no) > p->count || p->types[column_no - 1].domain < 0) return false;
        *out = p->types[column_no - 1];
        return true;
    }
    return false;
}
