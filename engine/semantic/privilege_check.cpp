// Table privileges and updatability. After annotation, each statement asks
// whether the checking user (a run-as user when one is on, else the
// connection's user) may do what it does to every table it touches. Views
// and derived tables are followed down to their base tables, a view's
// tables checked with its owner's privileges (held with grant option) when
// the view belongs to someone else; column privileges stand in for missing
// table privileges (UPDATE of the assigned columns, SELECT of the read
// ones); a table a modifying statement only reads needs SELECT alone. The
// same machinery decides whether a query is updatable (609 for a change
// through one that is not) and marks, for an updatable cursor, the tables
// it may insert into or delete from and the columns it may update.
//
// The permission layer answers for the user and its groups
// (engine/values/user_def.h); the rights asked carry the privilege bits in
// their low half and the bits that must be held with grant option in their
// high half.
#include <stdio.h>
#include <string.h>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/trigger_rows.h"
#include "engine/log/trigger_descriptors.h"
#include "engine/parser/parser.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statement_kinds.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/audit_hooks.h"
#include "engine/semantic/procedure_hooks.h"
#include "engine/values/user_def.h"

namespace {

enum : uint32_t {
    SEM_OBJECT_KIND_TABLE = 1,
    SEM_OBJECT_KIND_PROCEDURE = 2,
    SEM_PRIV_EXECUTE = 0x01,
    SEM_PRIV_MODIFY = SEM_PRIV_INSERT | SEM_PRIV_DELETE | SEM_PRIV_UPDATE,
    SEM_PRIV_OTHER = 0x10,
};

// The permission messages by privilege bit, in the order they are chosen:
// the first whose bit is asked names the request (SELECT first).
struct PermissionMessage {
    uint32_t bit;
    uint32_t message;
};
constexpr PermissionMessage kPermissionMessages[] = {
    {SEM_PRIV_SELECT, 8325}, {SEM_PRIV_INSERT, 8291},   {SEM_PRIV_DELETE, 8292}, {SEM_PRIV_UPDATE, 8293},
    {SEM_PRIV_TRUNCATE, 8294}, {SEM_PRIV_OTHER, 8319}, {0, 8320},
};

// The user a check is made for: its id, and its descriptor when the
// database's users know it (held with a reference, released by the owner).
struct CheckUser {
    int32_t id = -1;
    UserDef *user = nullptr;
};

CheckUser user_by_id(int32_t id) {
    CheckUser u;
    u.id = id;
    UserDatabase *db = user_current_database();
    if (db != nullptr && id >= 0 && (!FindUserById(db, uint32_t(id), &u.user))) u.user = nullptr;
    return u;
}

void release(CheckUser &u) {
    if (u.user != nullptr) u.user->Release();
    u.user = nullptr;
}

bool checks_off(const AnnotationContext *c) {
    return c->options != nullptr && (c->options->noPrivilegeChecks || c->options->reducedAnnotation);
}

bool inside_derived(const AnnotationContext *c) { return c->derivedDepth > 0 && c->derivedStack != nullptr; }

bool marking(const AnnotationContext *c) { return (c->flags & SEM_FLAG_PRIV_MARKING) != 0; }

bool is_dba(const CheckUser &u) { return u.user != nullptr && u.user->HasAuthority(USER_AUTH_DBA); }

const char *ref_name(const pa_TableName *t) {
    if (t->correlation != nullptr) return t->correlation;
    return t->table_name != nullptr ? t->table_name : "";
}

uint32_t rights_word(uint32_t privileges, uint32_t grant) { return (privileges & 0xFFFF) | ((grant & 0xFFFF) << 16); }

void raise_denied(const pa_TableName *ref, uint32_t privileges) {
    uint32_t message = 8320;
    for (const PermissionMessage &m : kPermissionMessages) {
        if (m.bit == 0 || (m.bit & privileges) != 0) {
            message = m.message;
            break;
        }
    }
    err_raise_permission(message, ref != nullptr ? ref_name(ref) : "");
}

bool is_temporary(const TableDef *def) {
    return def->table_type == TABLE_TYPE_LOCAL_TEMPORARY || def->table_type == TABLE_TYPE_GLOBAL_TEMPORARY;
}

// The table privilege of a user on a table (the owner id is the table's
// creator): catalog tables are never granted here; a DBA connection may do
// anything to tables of users other than the system user and only read the
// system user's.
bool table_privilege_answer(AnnotationContext *c, int32_t owner, const CheckUser &user, uint32_t table_id,
                            uint32_t privileges, uint32_t grant) {
    if (cat_is_system_table_id(table_id)) return false;
    CheckUser conn_user = user_by_id(c->connection != nullptr ? c->connection->user_id : -1);
    const bool conn_dba = is_dba(conn_user);
    release(conn_user);
    const bool reads_only = privileges <= SEM_PRIV_SELECT && grant <= SEM_PRIV_SELECT;
    if (conn_dba) return owner != 0 || reads_only;
    if (c->runAsOn && is_dba(user)) return owner != 0 || reads_only;
    if (user.user == nullptr) return false;
    return user.user->CheckObjectPermission(SEM_OBJECT_KIND_TABLE, table_id, rights_word(privileges, grant));
}

// The decision, with its audit record when one is asked and the connection
// audits.
bool table_privilege(AnnotationContext *c, int32_t owner, const CheckUser &user, uint32_t table_id,
                     uint32_t privileges, uint32_t grant, bool audit) {
    const bool answer = table_privilege_answer(c, owner, user, table_id, privileges, grant);
    if (audit) {
        if (const SemAuditHooks *a = sem_active_audit()) a->table_privilege(table_id, privileges, answer);
    }
    return answer;
}

const a_column_def *column_of(const TableDef *def, int32_t column_no) {
    for (const a_column_def *col = def->columns; col != nullptr; col = col->next)
        if (int32_t(col->column_number()) + 1 == column_no) return col;
    return nullptr;
}

// The column privilege over the columns of the reference that matter: the
// assigned ones for UPDATE, the read ones for SELECT, every one otherwise.
bool column_privileges(AnnotationContext *c, const CheckUser &user, pa_TableName *ref, uint32_t privilege,
                       bool grant, int *count, bool audit = true) {
    *count = 0;
    TableDef *def = SemTableOf(c, ref);
    if (def == nullptr) return true;
    for (pa_ColumnRef *r = ref->ref_chain; r != nullptr; r = r->next_in_table) {
        if (privilege == SEM_PRIV_UPDATE && (r->ref_flags & PA_REF_ASSIGNED) == 0) continue;
        if (privilege == SEM_PRIV_SELECT && (r->ref_flags & PA_REF_READ) == 0) continue;
        const a_column_def *col = column_of(def, r->column_no);
        ++*count;
        // A column the definition does not list (a view's) has no column
        // privilege to stand in for the table's.
        if (col == nullptr) return false;
        const bool held = user.user != nullptr &&
                          user.user->CheckColumnPermission(def->table_id, col->column_id(),
                                                           rights_word(privilege, grant ? privilege : 0));
        if (audit) {
            if (const SemAuditHooks *a = sem_active_audit())
                a->column_privilege(def->table_id, col->column_id(), privilege, held);
        }
        if (!held) return false;
    }
    return true;
}

bool core_check(AnnotationContext *c, const CheckUser &user, pa_TableName *ref, uint32_t privileges, uint32_t grant,
                bool audit, bool retry);

// Every table reference of every SELECT block of the query (set operations
// left arm first) passes the core check; a catalog table of the system user
// that is only read passes when the system user may read it.
bool query_refs(AnnotationContext *c, const CheckUser &user, pa_Node *query, uint32_t privileges, uint32_t grant,
                bool audit) {
    if (query == nullptr) return true;
    if (query->type == E_UNION || query->type == E_INTERSECT || query->type == E_EXCEPT) {
        pa_Node *left = static_cast<pa_Block *>(query)->input;
        if (!query_refs(c, user, left, privileges, grant, audit)) return false;
        return left == nullptr || query_refs(c, user, static_cast<pa_Block *>(left)->next, privileges, grant, audit);
    }
    if (query->type != E_SELECT) return true;
    for (pa_List *l = static_cast<pa_Select *>(query)->table_refs; l != nullptr; l = l->next) {
        pa_TableName *t = static_cast<pa_TableName *>(l->item);
        if (core_check(c, user, t, privileges, grant, audit, true)) continue;
        TableDef *def = SemTableOf(c, t);
        if (def != nullptr && def->creator == 0 && privileges <= SEM_PRIV_SELECT && grant == SEM_PRIV_SELECT) {
            CheckUser sys = user_by_id(0);
            const bool ok = core_check(c, sys, t, SEM_PRIV_SELECT, 0, audit, false);
            release(sys);
            if (ok) continue;
        }
        return false;
    }
    return true;
}

// The select-list item of a view's body at the 1-based column position.
pa_Node *body_item(pa_Node *body, int32_t column_no) {
    pa_Select *s = FirstSelectBlock(body);
    if (s == nullptr) return nullptr;
    int32_t i = 1;
    for (pa_List *l = s->select_list; l != nullptr; l = l->next, i++)
        if (i == column_no) return static_cast<pa_Node *>(l->item);
    return nullptr;
}

// The base column an item of a view's select list stands for, when it is a
// plain column identifier.
pa_ColumnRef *base_column(pa_Node *item) {
    while (item != nullptr && item->type == E_ALIAS) item = static_cast<pa_Alias *>(item)->expr;
    if (item == nullptr || item->type != E_COLUMN) return nullptr;
    pa_ColumnRef *col = static_cast<pa_ColumnRef *>(item);
    if ((col->ref_flags & PA_REF_UNRESOLVED) != 0 || col->table == nullptr || col->table->type != E_TABLE_NAME)
        return nullptr;
    return col;
}

bool any_base_of_system_user(AnnotationContext *c, pa_Node *query) {
    if (query == nullptr) return false;
    if (query->type == E_UNION || query->type == E_INTERSECT || query->type == E_EXCEPT) {
        pa_Node *left = static_cast<pa_Block *>(query)->input;
        return any_base_of_system_user(c, left) ||
               (left != nullptr && any_base_of_system_user(c, static_cast<pa_Block *>(left)->next));
    }
    if (query->type != E_SELECT) return false;
    for (pa_List *l = static_cast<pa_Select *>(query)->table_refs; l != nullptr; l = l->next) {
        pa_TableName *t = static_cast<pa_TableName *>(l->item);
        TableDef *def = SemTableOf(c, t);
        if (t->derived_query != nullptr) {
            if (any_base_of_system_user(c, t->derived_query)) return true;
        } else if (def != nullptr && def->creator == 0) {
            return true;
        }
    }
    return false;
}

// The view step of the core check.
bool view_check(AnnotationContext *c, const CheckUser &user, pa_TableName *ref, TableDef *view, uint32_t privileges,
                uint32_t grant, bool audit) {
    // Assignments through the view mark the base columns they stand for.
    for (pa_ColumnRef *r = ref->ref_chain; r != nullptr; r = r->next_in_table) {
        if ((r->ref_flags & PA_REF_ASSIGNED) == 0) continue;
        if (pa_ColumnRef *base = base_column(body_item(ref->derived_query, r->column_no))) {
            base->ref_flags |= PA_REF_ASSIGNED;
            static_cast<pa_TableName *>(base->table)->ref_flags |= PA_TREF_TARGET;
        }
    }
    const bool owns = user.id == view->creator;
    const uint32_t asked = privileges | SEM_PRIV_SELECT;
    if (table_privilege(c, view->creator, user, view->table_id, privileges, grant, true)) {
        bool ok;
        if (owns) {
            ok = query_refs(c, user, ref->derived_query, asked, grant, audit);
        } else {
            CheckUser owner = user_by_id(view->creator);
            ok = query_refs(c, owner, ref->derived_query, asked, privileges, audit);
            if (!ok) ok = table_privilege(c, view->creator, owner, view->table_id, privileges, privileges, audit);
            release(owner);
        }
        if (ok && (privileges & SEM_PRIV_MODIFY) != 0 && any_base_of_system_user(c, ref->derived_query)) ok = false;
        return ok;
    }
    if (!query_refs(c, user, ref->derived_query, privileges, grant, audit)) return false;
    if (owns) {
        if ((privileges & SEM_PRIV_SELECT) == 0 &&
            !query_refs(c, user, ref->derived_query, SEM_PRIV_SELECT, 0, audit))
            return false;
    } else {
        CheckUser owner = user_by_id(view->creator);
        bool ok = query_refs(c, owner, ref->derived_query, SEM_PRIV_SELECT, SEM_PRIV_SELECT, audit);
        if (!ok) ok = table_privilege(c, view->creator, owner, view->table_id, privileges, privileges, audit);
        release(owner);
        if (!ok) return false;
    }
    if (ref->derived_query->type == E_SELECT) {
        for (pa_Node *q = static_cast<pa_Select *>(ref->derived_query)->subqueries; q != nullptr;
             q = static_cast<pa_Block *>(q)->next_subquery)
            if (!query_refs(c, user, q, SEM_PRIV_SELECT, 0, audit)) return false;
    }
    return true;
}

// The view owner's column privileges behind a column grant on the view:
// each column of the reference that matters (assigned for UPDATE, read for
// SELECT) must stand for a plain column of a table, followed through the
// views inside, that the owner created or holds the privilege on, with
// grant option (the table's or the column's).
bool view_columns(AnnotationContext *c, pa_TableName *ref, int32_t owner_id, uint32_t privilege) {
    CheckUser owner = user_by_id(owner_id);
    bool ok = true;
    for (pa_ColumnRef *r = ref->ref_chain; r != nullptr && ok; r = r->next_in_table) {
        if (privilege == SEM_PRIV_UPDATE && (r->ref_flags & PA_REF_ASSIGNED) == 0) continue;
        if (privilege == SEM_PRIV_SELECT && (r->ref_flags & PA_REF_READ) == 0) continue;
        pa_ColumnRef *base = base_column(body_item(ref->derived_query, r->column_no));
        for (int depth = 0; base != nullptr && depth < 64; depth++) {
            pa_TableName *t = static_cast<pa_TableName *>(base->table);
            if (t->derived_query == nullptr) break;
            base = base_column(body_item(t->derived_query, base->column_no));
        }
        TableDef *def = base != nullptr ? SemTableOf(c, static_cast<pa_TableName *>(base->table)) : nullptr;
        const a_column_def *col = def != nullptr ? column_of(def, base->column_no) : nullptr;
        if (col == nullptr) {
            ok = false;  // an expression, or no column of a table: nothing stands in
            break;
        }
        if (def->creator == owner.id) continue;
        ok = table_privilege(c, def->creator, owner, def->table_id, privilege, privilege, false) ||
             (owner.user != nullptr &&
              owner.user->CheckColumnPermission(def->table_id, col->column_id(), rights_word(privilege, privilege)));
    }
    release(owner);
    return ok;
}

bool core_check(AnnotationContext *c, const CheckUser &user, pa_TableName *ref, uint32_t privileges, uint32_t grant,
                bool audit, bool retry) {
    TableDef *def = SemTableOf(c, ref);
    // A derived table: its query's tables instead; an inlined procedure's
    // query reads them with the procedure owner's privileges.
    if ((ref->ref_flags & PA_TREF_BODY) != 0 && ref->derived_query != nullptr && def == nullptr) {
        const auto *owner = static_cast<const SemOwnerContext *>(ref->owner_context);
        if ((ref->ref_flags & PA_TREF_INLINED) == 0 || owner == nullptr)
            return query_refs(c, user, ref->derived_query, privileges, grant, audit);
        CheckUser as_owner = user_by_id(owner->userId);
        const bool answer = query_refs(c, as_owner, ref->derived_query, privileges, grant, audit);
        release(as_owner);
        return answer;
    }
    if (def == nullptr) return true;
    if (def->table_type == TABLE_TYPE_MATERIALIZED_VIEW && (privileges & SEM_PRIV_MODIFY) != 0) return false;
    if (is_temporary(def) && privileges == SEM_PRIV_SELECT && grant == 0) return true;
    bool answer;
    const bool leaf = ref->derived_query == nullptr ||
                      ((ref->ref_flags & PA_TREF_TARGET) != 0 && (ref->trigger_flags & SEM_TRIGGER_FOR_EVENT) != 0);
    if (leaf) {
        if (user.id == def->creator) {
            answer = true;
            if (audit) {
                if (const SemAuditHooks *a = sem_active_audit()) a->owner_access(def->creator, 1);
            }
        } else {
            answer = table_privilege(c, def->creator, user, def->table_id, privileges, grant, audit);
        }
    } else {
        answer = view_check(c, user, ref, def, privileges, grant, audit);
    }
    // Column privileges stand in for the table privilege.
    if (!answer && retry && !marking(c)) {
        uint32_t r = privileges, g = grant;
        bool removed = false;
        int count = 0;
        // Through a view, the columns it stands for must be the view
        // owner's to pass on.
        const bool view = ref->derived_query != nullptr;
        if ((r & SEM_PRIV_UPDATE) != 0 && (ref->ref_flags & PA_TREF_TARGET) != 0 &&
            column_privileges(c, user, ref, SEM_PRIV_UPDATE, (g & SEM_PRIV_UPDATE) != 0, &count) && count > 0 &&
            (!view || view_columns(c, ref, def->creator, SEM_PRIV_UPDATE))) {
            r &= ~uint32_t(SEM_PRIV_UPDATE);
            g &= ~uint32_t(SEM_PRIV_UPDATE);
            removed = true;
        }
        if ((r & SEM_PRIV_SELECT) != 0 && ref->ref_chain != nullptr &&
            column_privileges(c, user, ref, SEM_PRIV_SELECT, (g & SEM_PRIV_SELECT) != 0, &count) &&
            (count == 0 || !view || view_columns(c, ref, def->creator, SEM_PRIV_SELECT))) {
            r &= ~uint32_t(SEM_PRIV_SELECT);
            g &= ~uint32_t(SEM_PRIV_SELECT);
            removed = true;
        }
        if (removed) answer = (r == 0 && g == 0) || core_check(c, user, ref, r, g, audit, true);
    }
    // A table a modifying statement only reads needs SELECT alone.
    if (!answer && !marking(c) && privileges != SEM_PRIV_SELECT && (ref->ref_flags & PA_TREF_TARGET) == 0)
        answer = core_check(c, user, ref, SEM_PRIV_SELECT, grant & SEM_PRIV_SELECT, audit, retry);
    return answer;
}

bool has_event_triggers(const pa_TableName *ref) { return (ref->trigger_flags & SEM_TRIGGER_FOR_EVENT) != 0; }

// Updatability of a query or DML node, stored in its block flags.
bool compute_updatable(AnnotationContext *c, pa_Node *node) {
    pa_QueryHead *h = static_cast<pa_QueryHead *>(node);
    bool updatable = true;
    if (node->type == E_SELECT) {
        pa_Select *s = static_cast<pa_Select *>(node);
        if ((s->query_flags & 0x01) != 0) updatable = false;                  // DISTINCT
        if ((s->group_flags & (SEM_GROUP_BLOCK | 0x02)) != 0) updatable = false;  // grouped
        if (s->window_list != nullptr) updatable = false;
        if ((c->statementRecord != nullptr || inside_derived(c)) &&
            (s->order_by != nullptr || (s->row_limit != nullptr && s->row_limit->kind != 0)))
            updatable = false;
        if (s->table_refs == nullptr) updatable = false;
        bool all_bodies = s->table_refs != nullptr;
        bool any_updatable_body = false;
        for (pa_List *l = s->table_refs; l != nullptr; l = l->next) {
            const pa_TableName *t = static_cast<const pa_TableName *>(l->item);
            if (t->derived_query == nullptr) {
                all_bodies = false;
                continue;
            }
            if ((static_cast<const pa_Block *>(t->derived_query)->block_flags & SEM_BLOCK_UPDATABLE) != 0 ||
                has_event_triggers(t))
                any_updatable_body = true;
        }
        if (all_bodies && !any_updatable_body) updatable = false;
    } else if (node->type == E_INSERT || node->type == E_UPDATE || node->type == E_DELETE) {
        for (pa_List *l = h->table_refs; l != nullptr; l = l->next) {
            const pa_TableName *t = static_cast<const pa_TableName *>(l->item);
            if ((t->ref_flags & PA_TREF_TARGET) == 0 || t->derived_query == nullptr) continue;
            if ((static_cast<const pa_Block *>(t->derived_query)->block_flags & SEM_BLOCK_UPDATABLE) == 0 &&
                !has_event_triggers(t))
                updatable = false;
        }
    }
    // A cursor statement: a free-standing query or a query statement.
    const bool cursor = node->type == E_SELECT && (c->stmtInfo == nullptr || c->stmtInfo->kind == PA_KIND_QUERY);
    if ((c->singleTableUpdates || (c->singleTableCursorUpdates && cursor)) &&
        h->table_refs != nullptr && h->table_refs->next != nullptr)
        updatable = false;
    if (h->for_clause != nullptr &&
        (static_cast<const pa_ForClause *>(h->for_clause)->cursor_flags & PA_CURSOR_READ_ONLY) != 0)
        updatable = false;
    if (updatable) h->block_flags |= SEM_BLOCK_UPDATABLE;
    else h->block_flags &= uint8_t(~SEM_BLOCK_UPDATABLE);
    return updatable;
}

// UPDATE and DELETE read columns of their tables: with readForWrite they
// need SELECT on them (a view's own tables when the view fails).
bool read_for_write(AnnotationContext *c, const CheckUser &user, pa_TableName *ref, uint32_t privileges) {
    if ((privileges & (SEM_PRIV_UPDATE | SEM_PRIV_DELETE)) == 0 || (privileges & SEM_PRIV_SELECT) != 0) return true;
    bool reads = false;
    for (pa_ColumnRef *r = ref->ref_chain; r != nullptr && !reads; r = r->next_in_table)
        reads = (r->ref_flags & PA_REF_READ) != 0;
    if (!reads) return true;
    if (core_check(c, user, ref, SEM_PRIV_SELECT, 0, true, true)) return true;
    if (ref->derived_query == nullptr) return false;
    pa_Select *s = FirstSelectBlock(ref->derived_query);
    if (s == nullptr) return false;
    for (pa_List *l = s->table_refs; l != nullptr; l = l->next)
        if (!read_for_write(c, user, static_cast<pa_TableName *>(l->item), privileges)) return false;
    return true;
}

CheckUser checking_user(AnnotationContext *c) {
    if (c->runAsOn) return user_by_id(c->runAsUserId);
    return user_by_id(c->connection != nullptr ? c->connection->user_id : -1);
}

}  // namespace

bool priv_check_ref(AnnotationContext *context, UserDef *user, pa_TableName *ref, uint32_t privileges, uint32_t grant,
                    bool audit, bool retry) {
    CheckUser u;
    u.user = user;
    u.id = user != nullptr ? int32_t(user->UserId()) : -1;
    return core_check(context, u, ref, privileges, grant, audit, retry);
}

int priv_check_table_ref(AnnotationContext *context, pa_TableName *ref, uint32_t privileges) {
    AnnotationContext *c = context;
    if (checks_off(c) || inside_derived(c)) return 1;
    if ((c->flags & (SEM_FLAG_DEFERRED_NAMES | SEM_FLAG_FLAGGER | SEM_FLAG_FLAGGER_STRICT)) != 0) return 1;
    if ((ref->ref_flags & (PA_TREF_IMPLICIT | PA_TREF_NO_LOOKUP)) != 0) return privileges == SEM_PRIV_SELECT;
    TableDef *def = SemTableOf(c, ref);
    if (def == nullptr) return 1;
    CheckUser user = checking_user(c);
    int count = 0;
    // The column check stands in only when it tested some column: one that
    // tested none would grant what nobody holds.
    bool ok = user.id == def->creator || table_privilege(c, def->creator, user, def->table_id, privileges, 0, false) ||
              (column_privileges(c, user, ref, privileges, false, &count, false) && count > 0);
    release(user);
    if (!ok) raise_denied(ref, privileges);
    return ok ? 1 : 0;
}

int priv_check_statement(AnnotationContext *context, pa_Node *block, uint32_t mask) {
    AnnotationContext *c = context;
    if (checks_off(c) || block == nullptr) return 1;
    switch (block->type) {
    case E_SELECT:
    case E_INSERT:
    case E_UPDATE:
    case E_DELETE: break;
    default: return 1;
    }
    if (!compute_updatable(c, block) && (mask & SEM_PRIV_MODIFY) != 0) {
        err_raise(SEM_ERR_QUERY_NOT_UPDATABLE);
        return 0;
    }
    if ((c->flags & SEM_FLAG_REDUCED) != 0 || inside_derived(c)) return 1;
    pa_QueryHead *h = static_cast<pa_QueryHead *>(block);
    CheckUser user = checking_user(c);
    int ok = 1;
    for (pa_List *l = h->table_refs; l != nullptr && ok; l = l->next) {
        pa_TableName *t = static_cast<pa_TableName *>(l->item);
        if ((t->ref_flags & (PA_TREF_IMPLICIT | PA_TREF_NO_LOOKUP)) != 0) {
            if (mask == SEM_PRIV_SELECT) continue;
            // A reference without a catalog lookup cannot be changed:
            // refused with the error, never passed silently.
            raise_denied(t, mask);
            ok = 0;
            break;
        }
        if (t->table_no < 0 && t->derived_query == nullptr) continue;
        if (!core_check(c, user, t, mask, 0, true, true)) {
            raise_denied(t, mask);
            ok = 0;
            break;
        }
        if (c->readForWrite && !read_for_write(c, user, t, mask)) {
            raise_denied(t, SEM_PRIV_SELECT);
            ok = 0;
        }
    }
    if (ok && block->type == E_INSERT) {
        pa_Insert *ins = static_cast<pa_Insert *>(block);
        if (ins->on_existing == 3 || ins->on_existing == 4) {
            pa_TableName *first = h->table_refs != nullptr ? static_cast<pa_TableName *>(h->table_refs->item) : nullptr;
            if (first != nullptr && !core_check(c, user, first, SEM_PRIV_UPDATE, 0, true, false)) {
                raise_denied(first, SEM_PRIV_UPDATE);
                ok = 0;
            }
        }
    }
    release(user);
    return ok;
}

namespace {

void mark_down(AnnotationContext *c, const CheckUser &user, pa_TableName *ref, uint32_t marks, uint8_t triggers);

void mark_query(AnnotationContext *c, const CheckUser &user, pa_Node *query, uint32_t inherited, uint8_t triggers) {
    if (query == nullptr) return;
    if (query->type == E_UNION || query->type == E_INTERSECT || query->type == E_EXCEPT) {
        pa_Node *left = static_cast<pa_Block *>(query)->input;
        mark_query(c, user, left, inherited, triggers);
        if (left != nullptr) mark_query(c, user, static_cast<pa_Block *>(left)->next, inherited, triggers);
        return;
    }
    if (query->type != E_SELECT) return;
    for (pa_List *l = static_cast<pa_Select *>(query)->table_refs; l != nullptr; l = l->next)
        mark_down(c, user, static_cast<pa_TableName *>(l->item), inherited, triggers);
}

// The INSERT, UPDATE and DELETE trigger marks (0x02, 0x04, 0x08) of a
// table: triggers of that event before or after each row or after the
// statement.
uint8_t trigger_marks_of(AnnotationContext *c, const TableDef *def) {
    if (def == nullptr || c->connection == nullptr) return 0;
    TriggerLists lists;
    cat_table_trigger_lists(c->connection->database, def, &lists);
    const struct {
        uint32_t base;
        uint8_t mark;
    } events[] = {{CAT_TRIGGER_BASE_INSERT, SEM_TRIGGER_INSERT},
                  {CAT_TRIGGER_BASE_UPDATE, SEM_TRIGGER_UPDATE},
                  {CAT_TRIGGER_BASE_DELETE, SEM_TRIGGER_DELETE}};
    uint8_t marks = 0;
    for (const auto &e : events)
        if (lists.Head(e.base) != nullptr || lists.Head(e.base + 1) != nullptr || lists.Head(e.base + 3) != nullptr)
            marks |= e.mark;
    return marks;
}

void mark_down(AnnotationContext *c, const CheckUser &user, pa_TableName *ref, uint32_t inherited, uint8_t triggers) {
    uint32_t marks = inherited;
    if (inherited == 0) {
        if (core_check(c, user, ref, SEM_PRIV_INSERT, 0, false, true)) marks |= PA_TREF_INSERT_ALLOWED;
        if (core_check(c, user, ref, SEM_PRIV_DELETE, 0, false, true)) marks |= PA_TREF_DELETE_ALLOWED;
    }
    ref->ref_flags |= marks;
    const uint8_t here = uint8_t(triggers | trigger_marks_of(c, SemTableOf(c, ref)));
    ref->trigger_flags |= uint8_t(here & 0x0E);
    if (ref->derived_query != nullptr && marks != 0) mark_query(c, user, ref->derived_query, marks, here);
}

bool update_column_privilege(AnnotationContext *c, const CheckUser &user, pa_ColumnRef *col) {
    for (int depth = 0; col != nullptr && depth < 64; depth++) {
        pa_TableName *t = static_cast<pa_TableName *>(col->table);
        TableDef *def = SemTableOf(c, t);
        if (def != nullptr && user.user != nullptr) {
            const a_column_def *cd = column_of(def, col->column_no);
            if (cd != nullptr &&
                user.user->CheckColumnPermission(def->table_id, cd->column_id(), rights_word(SEM_PRIV_UPDATE, 0)))
                return true;
        }
        col = t->derived_query != nullptr ? base_column(body_item(t->derived_query, col->column_no)) : nullptr;
    }
    return false;
}

}  // namespace

int priv_check_execute(AnnotationContext *context, const char *name, uint32_t proc_id, int32_t creator) {
    AnnotationContext *c = context;
    if (checks_off(c)) return 1;
    // Inside a view's body the view's owner calls it, as the owner's
    // privileges stand for the tables there.
    TableDef *view = c->derivedStack != nullptr ? SemTableOf(c, c->derivedStack) : nullptr;
    const bool as_owner = view != nullptr && view->table_type == TABLE_TYPE_VIEW;
    CheckUser user = as_owner ? user_by_id(view->creator) : checking_user(c);
    bool ok = user.id >= 0 && user.id == creator;
    if (!ok && as_owner) {
        ok = is_dba(user);
    } else if (!ok) {
        CheckUser conn_user = user_by_id(c->connection != nullptr ? c->connection->user_id : -1);
        ok = is_dba(conn_user) || (c->runAsOn && is_dba(user));
        release(conn_user);
    }
    if (!ok && user.user != nullptr)
        ok = user.user->CheckObjectPermission(SEM_OBJECT_KIND_PROCEDURE, proc_id, rights_word(SEM_PRIV_EXECUTE, 0));
    release(user);
    if (!ok && !err_pending()) err_raise_permission(MSG_PERMISSION_EXECUTE, name != nullptr ? name : "");
    return ok ? 1 : 0;
}

void priv_mark_insert_delete(AnnotationContext *context, pa_Node *query) {
    AnnotationContext *c = context;
    if (checks_off(c) || query == nullptr || query->type != E_SELECT) return;
    c->flags |= SEM_FLAG_PRIV_MARKING;
    CheckUser user = checking_user(c);
    mark_query(c, user, query, 0, 0);
    release(user);
    c->flags &= uint8_t(~SEM_FLAG_PRIV_MARKING);
}

void priv_mark_update_columns(AnnotationContext *context, pa_Node *query) {
    AnnotationContext *c = context;
    if (checks_off(c) || query == nullptr || query->type != E_SELECT) return;
    c->flags |= SEM_FLAG_PRIV_MARKING;
    CheckUser user = checking_user(c);
    for (pa_List *l = static_cast<pa_Select *>(query)->select_list; l != nullptr; l = l->next) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        pa_ColumnRef *col = base_column(item);
        if (col == nullptr) continue;
        pa_TableName *t = static_cast<pa_TableName *>(col->table);
        if ((t->ref_flags & PA_TREF_UPDATE_TESTED) == 0) {
            t->ref_flags |= PA_TREF_UPDATE_TESTED;
            if (core_check(c, user, t, SEM_PRIV_UPDATE, 0, false, false)) t->ref_flags |= PA_TREF_UPDATE_ALLOWED;
        }
        if ((t->ref_flags & PA_TREF_UPDATE_ALLOWED) != 0 || update_column_privilege(c, user, col))
            item->set_update_mark(true);
    }
    release(user);
    c->flags &= uint8_t(~SEM_FLAG_PRIV_MARKING);
}
