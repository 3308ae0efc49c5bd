// Finding table references by name (see table_refs.h).
#include "engine/semantic/table_refs.h"

#include <vector>

#include "utils/etc/collation.h"

namespace {

bool same_name(const UTCollationImplementationBase *names, const char *a, const char *b) {
    return a != nullptr && b != nullptr && names->Compare(a, b) == 0;
}

// The table-name record of a FROM item when it names the target's table.
pa_TableName *match_item(const UTCollationImplementationBase *names, pa_Node *item, const pa_TableName *target) {
    if (item == nullptr || item->type != E_FROM_ITEM) return nullptr;
    pa_Node *t = static_cast<pa_FromItem *>(item)->table;
    if (t == nullptr || t->type != E_TABLE_NAME) return nullptr;
    pa_TableName *r = static_cast<pa_TableName *>(t);
    if ((r->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE)) != 0) return nullptr;
    if (!same_name(names, r->table_name, target->table_name)) return nullptr;
    if (target->owner != nullptr && !same_name(names, r->owner, target->owner)) return nullptr;
    return r;
}

}  // namespace

pa_TableName *FindTableRefByName(const UTCollationImplementationBase *names, pa_Node *from,
                                 const pa_TableName *target) {
    // A FROM tree is a chain of joins down its left inputs, each with its
    // right operand on the left input's `next`: the spine is walked without
    // recursion (it is as long as the FROM list), the right operands
    // (nested no deeper than the text's parentheses) recursively.
    std::vector<pa_Node *> rights;
    while (from != nullptr && pa_node_class(from->type) == PA_CLASS_JOIN) {
        pa_Node *left = static_cast<pa_Join *>(from)->input;
        if (left == nullptr) break;
        rights.push_back(static_cast<pa_Block *>(left)->next);
        from = left;
    }
    if (pa_TableName *found = match_item(names, from, target)) return found;
    for (size_t i = rights.size(); i-- > 0;)
        if (pa_TableName *found = FindTableRefByName(names, rights[i], target)) return found;
    return nullptr;
}
