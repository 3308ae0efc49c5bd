// The table-privilege check of annotated blocks: every catalog table of a
// block's scope list must grant the connection's user the rights the block
// needs (SELECT for a query block, the statement's mask for the target of a
// DML record). The table's creator needs nothing; every other user is asked
// of the permission layer (engine/values/user_def.h), which refuses
// everything until one is installed, so no right is granted unchecked.
// Column privileges, the owner-access audit and the updatability marks come
// with the privilege pass's full form.
#include <stdio.h>

#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/values/user_def.h"

namespace {

enum : uint32_t { SEM_OBJECT_KIND_TABLE = 1 };

bool user_may(Connection *conn, TableDef *def, uint32_t rights) {
    if (conn == nullptr) return false;
    if (def->creator == conn->user_id) return true;
    UserDef *user = nullptr;
    UserDatabase *db = user_current_database();
    if (db == nullptr || conn->user_id < 0 || !FindUserById(db, uint32_t(conn->user_id), &user) || user == nullptr)
        return false;
    bool ok = user->CheckObjectPermission(SEM_OBJECT_KIND_TABLE, def->object_id, rights);
    user->Release();
    return ok;
}

const char *right_name(uint32_t mask) {
    switch (mask) {
    case SEM_PRIV_INSERT: return "INSERT";
    case SEM_PRIV_DELETE: return "DELETE";
    case SEM_PRIV_UPDATE: return "UPDATE";
    case SEM_PRIV_TRUNCATE: return "ALTER";
    default: return "SELECT";
    }
}

}  // namespace

int priv_check_statement(AnnotationContext *context, pa_Node *block, uint32_t mask) {
    if (context->options != nullptr && context->options->reducedAnnotation) return 1;
    if (block == nullptr) return 1;
    pa_List *refs = nullptr;
    switch (block->type) {
    case E_SELECT:
    case E_INSERT:
    case E_UPDATE:
    case E_DELETE: refs = static_cast<pa_QueryHead *>(block)->table_refs; break;
    default: return 1;
    }
    for (pa_List *l = refs; l != nullptr; l = l->next) {
        pa_TableName *t = static_cast<pa_TableName *>(l->item);
        TableDef *def = SemTableOf(context, t);
        if (def == nullptr) continue;
        const uint32_t rights = block->type == E_SELECT ? SEM_PRIV_SELECT
                                : (t->ref_flags & PA_TREF_TARGET) != 0 ? mask
                                                                       : SEM_PRIV_SELECT;
        if (!user_may(context->connection, def, rights)) {
            char text[300];
            snprintf(text, sizeof text, "%s on %s", right_name(rights), def->NameText());
            err_raise1(ERR_PERMISSION, text);
            return 0;
        }
    }
    return 1;
}
