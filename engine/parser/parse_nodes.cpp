// Node creation by layout: which record and heap tag each node type gets, and
// the list cells every list of a tree is made of.
#include "engine/parser/parse_nodes.h"

#include <string.h>

#include "engine/store/heap.h"

namespace {

// A size of 0 marks a type that has no fixed-size record, which pa_node_new refuses to create.
struct Layout {
    size_t size;
    uint16_t tag;
};

// Exact types are tried first, and the class decides only for the rest. A type whose record
// differs from the plain one of its class therefore needs its own case in the first switch. Block
// types have no fallback in the second switch, so a new one without a case gets size 0 and cannot
// be created.
Layout layout_of(uint32_t type) {
    switch (type) {
    case E_FUNC:
    case E_USER_FUNC:
        return {sizeof(pa_Call), PA_TAG_CALL};
    case E_IN:
    case E_CONTAINS:
        return {sizeof(pa_InList), PA_TAG_BINARY};
    case E_CAST:
        return {sizeof(pa_Cast), PA_TAG_TERNARY};
    case E_ALIAS:
        return {sizeof(pa_Alias), PA_TAG_ALIAS};
    case E_MEMBER:
        return {sizeof(pa_Member), PA_TAG_MEMBER};
    case E_VIEW_COLUMN:
    case E_COLUMN:
    case E_ALIAS_REF:
    case E_QUERY_COLUMN:
        return {sizeof(pa_ColumnRef), PA_TAG_COLUMN_REF};
    case E_INSERT:
        return {sizeof(pa_Insert), PA_TAG_INSERT};
    case E_UPDATE:
        return {sizeof(pa_Update), PA_TAG_UPDATE};
    case E_DELETE:
        return {sizeof(pa_Delete), PA_TAG_DELETE};
    case E_WRITETEXT:
        return {sizeof(pa_WriteText), PA_TAG_WRITETEXT};
    case E_READTEXT:
        return {sizeof(pa_ReadText), PA_TAG_READTEXT};
    case E_TRUNCATE:
        return {sizeof(pa_Truncate), PA_TAG_TRUNCATE};
    case E_GROUP:
        return {sizeof(pa_Group), PA_TAG_GROUP};
    case E_TABLE_NAME:
        return {sizeof(pa_TableName), PA_TAG_TABLE_NAME};
    case E_FROM_ITEM:
        return {sizeof(pa_FromItem), PA_TAG_FROM_ITEM};
    case E_SELECT:
        return {sizeof(pa_Select), PA_TAG_SELECT};
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT:
        return {sizeof(pa_SetOperation), PA_TAG_SET_OPERATION};
    case E_EXPR_STMT:
        return {sizeof(pa_ExprStmt), PA_TAG_EXPR_STMT};
    case E_SET_VAR:
        return {sizeof(pa_SetVar), PA_TAG_SET_VAR};
    case E_IDENT:
    case E_HEX_INTEGER:
    case E_BINARY:
    case E_FLOAT:
    case E_STRING:
    case E_STRING_PIECES:
        // The tag is still real although the size is 0, so pa_node_heap_tag gives a usable answer
        // for text leaves.
        return {0, PA_TAG_TEXT_LEAF};
    case E_HOSTVAR:
        return {sizeof(pa_HostVar), PA_TAG_HOSTVAR};
    case E_INTEGER:
    case E_DATEPART:
        return {sizeof(pa_IntegerLeaf), PA_TAG_FIXED_LEAF};
    case E_NUMERIC:
        // Room for the largest packed decimal a literal converts to.
        return {sizeof(pa_NumericLeaf) + 130, PA_TAG_FIXED_LEAF};
    case E_TYPED_LITERAL:
        return {sizeof(pa_TypedLiteral), PA_TAG_FIXED_LEAF};
    case E_CHECK_ITEM:
        return {sizeof(pa_CheckItem), PA_TAG_CHECK_ITEM};
    case E_COLUMN_CHECK:
        return {sizeof(pa_ColumnCheck), PA_TAG_COLUMN_CHECK};
    // Without this case the leaf fallback would allocate a bare pa_Node, leaving no room for the
    // operand.
    case E_GLOBAL_AUTOINCREMENT:
        return {sizeof(pa_GlobalAutoincrement), PA_TAG_FIXED_LEAF};
    default:
        break;
    }
    switch (pa_node_class(type)) {
    case PA_CLASS_UNARY:
        return {sizeof(pa_Unary), PA_TAG_UNARY};
    case PA_CLASS_BINARY:
        return {sizeof(pa_Binary), PA_TAG_BINARY};
    case PA_CLASS_TERNARY:
        return {sizeof(pa_Ternary), PA_TAG_TERNARY};
    case PA_CLASS_JOIN:
        return {sizeof(pa_Join), PA_TAG_JOIN};
    case PA_CLASS_LEAF:
        return {sizeof(pa_Node), PA_TAG_FIXED_LEAF};
    default:
        // Also reached by type numbers outside the class table, for which pa_node_class answers
        // 0xFF.
        return {0, 0};
    }
}

}  // namespace

size_t pa_node_layout_size(uint32_t type) { return layout_of(type).size; }

uint16_t pa_node_heap_tag(uint32_t type) { return layout_of(type).tag; }

// The defaults go in layers: zero for the whole record, then the value shared by blocks and joins,
// then those of single types.
pa_Node *pa_node_new(const void *heap_owner, uint32_t type, int line) {
    Layout l = layout_of(type);
    // Tested before anything is allocated; a caller passing a text leaf type or an unknown type
    // gets null back.
    if (l.size == 0) return nullptr;
    pa_Node *n = static_cast<pa_Node *>(heap_alloc(heap_owner, l.tag, l.size));
    // Clears the full layout size, not just the header, so a field added to a record starts as
    // zero or null unless a case below sets it.
    memset(n, 0, l.size);
    n->type = type;
    n->line = int16_t(line);
    pa_NodeClass c = pa_node_class(type);
    // The cast relies on every record of these two classes deriving from pa_Block; this includes
    // the table name, which is a block by class.
    if (c == PA_CLASS_BLOCK || c == PA_CLASS_JOIN) static_cast<pa_Block *>(n)->block_flags2 = 0x02;
    switch (type) {
    case E_COLUMN:
        // The other types sharing this record, such as E_ALIAS_REF, keep flags of zero.
        static_cast<pa_ColumnRef *>(n)->ref_flags = PA_REF_MATERIALISED | PA_REF_STAYS_REFERENCE;
        break;
    case E_CHECK_ITEM:
        static_cast<pa_CheckItem *>(n)->column_no = -1;
        break;
    case E_DELETE: {
        pa_Delete *d = static_cast<pa_Delete *>(n);
        d->word1 = d->word2 = -1;
        break;
    }
    case E_TABLE_NAME: {
        pa_TableName *t = static_cast<pa_TableName *>(n);
        t->table_no = -1;
        // Zero from the memset would read as a value that was given, so the unset hints need
        // explicit markers.
        t->lock_granularity = t->lock_mode = t->isolation = 255;
        t->parallel_degree = -1;
        t->index_mode = 1;
        t->index_number = -1;
        t->heap = const_cast<void *>(heap_owner);
        break;
    }
    default:
        break;
    }
    return n;
}

// Unlike pa_node_new this does not zero the memory, so a field added to pa_List must be assigned
// here as well.
pa_List *pa_list_cell(const void *heap_owner, void *item, int line) {
    pa_List *c = static_cast<pa_List *>(heap_alloc(heap_owner, PA_TAG_LIST_CELL, sizeof(pa_List)));
    c->next = nullptr;
    c->item = item;
    c->line = uint16_t(line);
    return c;
}

// Each call walks the list to its end, so building a long list this way takes time growing with
// the square of its length. The cell must not already be in the list: if it were the last one, it
// would be linked to itself and later walks would never end.
pa_List *pa_list_append_one(pa_List *list, pa_List *cell) { return pa_chain_append(list, cell); }

// Counts cells whatever their item is, null included, by walking the whole chain; take the result
// once rather than in a loop condition.
size_t pa_list_length(const pa_List *list) {
    size_t n = 0;
    for (; list != nullptr; list = list->next) ++n;
    return n;
}
