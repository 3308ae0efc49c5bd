/*
 * Turns the CHECK rows of a table or column into a linked list of records, and parses a record's
 * text each time a caller steps onto it. Loading collects the matching ISYSCONSTRAINT rows, then
 * fetches the text of each from ISYSCHECK by constraint id. The stepping function gives the parsed
 * item the id of its record, since the text does not carry one. A table's list is filled once,
 * under the table's lock, with a flag recording that this was done.
 */
#include "engine/catalog/check_constraints.h"

#include <string.h>

#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/request/request_context.h"
#include "engine/request/statement_front.h"
#include "engine/request/stored_parse.h"
#include "utils/streams/ut_stream.h"
#include "utils/tasking/light_lock.h"

namespace {
// Separates a NULL column (*present false) from an empty text (*present true). The copy goes by
// length, so the bytes need no terminator.
std::string column_text(a_catalog_cursor *c, uint32_t n, bool *present) {
    *present = !catcur_is_null(c, n);
    if (!*present) return std::string();
    uint32_t length = 0;
    const uint8_t *b = catcur_get_bytes(c, n, &length);
    return b ? std::string(reinterpret_cast<const char *>(b), length) : std::string();
}

// The parser entry that reads a kept CHECK text ("check (condition)") into a
// CHECK item.
constexpr int kCheckConstraintEntry = 2;

// Carries a constraint from the first cursor to the second pass, after that cursor is freed.
struct a_loaded_check {
    uint32_t id;
    bool has_name;
    std::string name;
};
}  // namespace

a_check_spec::a_check_spec(uint32_t id, const char *n, const char *t) : constraint_id(id) {
    has_name = n != nullptr;
    if (n) name = n;
    has_text = t != nullptr;
    if (t) text = t;
}

uint32_t cat_check_load(Database *db, a_check_spec **list, char type, uint64_t object_id) {
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSCONSTRAINT);
    if (!c) return 0;
    const char type_text[2] = {type, 0};
    catcur_set_key_string(c, SYSCONSTRAINT_CONSTRAINT_TYPE, type_text);
    // The 64-bit object id is passed as two halves, low first: 0x100000002 becomes 2 and 1. The
    // loop does not compare the rows again, so both keys must be set before the first fetch.
    catcur_set_key_len(c, SYSCONSTRAINT_REF_OBJECT_ID, uint32_t(object_id), uint32_t(object_id >> 32));
    std::vector<a_loaded_check> found;
    while (catcur_fetch_next(c)) {
        a_loaded_check f;
        f.id = catcur_get_int(c, SYSCONSTRAINT_CONSTRAINT_ID);
        f.name = column_text(c, SYSCONSTRAINT_CONSTRAINT_NAME, &f.has_name);
        found.push_back(f);
    }
    catcur_free(c);
    uint32_t added = 0;
    for (const a_loaded_check &f : found) {
        a_catalog_cursor *k = cat_catalog_cursor(db, CATID_ISYSCHECK);
        // Checks already put on the list stay there, and the count returned covers just those.
        if (!k) break;
        catcur_set_key(k, SYSCHECK_CHECK_ID, f.id);
        if (catcur_fetch_next(k)) {
            bool has_text = false;
            const std::string text = column_text(k, SYSCHECK_CHECK_DEFN, &has_text);
            auto *check = new a_check_spec(f.id, f.has_name ? f.name.c_str() : nullptr,
                                           has_text ? text.c_str() : nullptr);
            check->next = *list;
            *list = check;
            added++;
        }
        catcur_free(k);
    }
    return added;
}

void cat_check_add_unnamed(a_check_spec **list, const char *text) {
    if (!text) return;
    auto *check = new a_check_spec(0, nullptr, text);
    check->next = *list;
    *list = check;
}

const char *cat_check_name(const a_check_spec *check) {
    return check && check->has_name ? check->name.c_str() : nullptr;
}

bool cat_check_next_parsed(a_check_spec **cursor, pa_Statement **parsed, a_check_spec *list, bool column,
                           const void *heap, int *status) {
    *parsed = nullptr;
    if (status) *status = PA_STATUS_SUCCESS;
    // The cursor moves before the parse, so after a text that fails the next call goes on with the
    // following check. At the end the answer is true with *parsed null; false means a text did not
    // parse.
    a_check_spec *at = *cursor ? (*cursor)->next : list;
    while (at && column && at->mark != 0) at = at->next;
    *cursor = at;
    if (!at) return true;
    // A kept CHECK text reads with the fixed options of stored definitions.
    pa_ParseStatus st;
    pa_Statement *root = ps_parse_stored_definition(heap, conn_current(), at->text.data(), at->text.size(),
                                                    kCheckConstraintEntry, &st, PS_PARSE_NO_RAISE);
    if (status) *status = st.code;
    if (st.code != PA_STATUS_SUCCESS) return false;
    cat_check_mark_parsed(root, at);
    *parsed = root;
    return true;
}

void cat_check_mark_parsed(pa_Statement *root, const a_check_spec *check) {
    if (!root || !check || !root->record) return;
    auto *node = static_cast<pa_Node *>(root->record);
    // The record is cast only after its node type confirms that it is a CHECK item.
    if (node->type == E_CHECK_ITEM) static_cast<pa_CheckItem *>(node)->constraint_id = check->constraint_id;
}

void cat_check_destroy_list(a_check_spec **list) {
    a_check_spec *c = *list;
    *list = nullptr;
    while (c) {
        // The link has to be read first, because DeleteThis frees the record that holds it.
        a_check_spec *next = c->next;
        c->DeleteThis();
        c = next;
    }
}

a_check_spec *cat_table_checks(TableDef *def) {
    if (cat_is_system_table_id(def->table_id)) return nullptr;
    tsk_lock(&def->lock);
    // Tested under the lock, so two requests cannot both load and double the list. The flag is set
    // even when nothing was found, which saves a table without checks from reading the catalog
    // again.
    if (!(def->flags_d & TAB_D_CONSTRAINTS_READ)) {
        cat_check_load(def->database, &def->checks, CONSTRAINT_TABLE_CHECK, def->object_id);
        def->flags_d |= TAB_D_CONSTRAINTS_READ;
    }
    a_check_spec *list = def->checks;
    tsk_unlock(&def->lock);
    return list;
}
