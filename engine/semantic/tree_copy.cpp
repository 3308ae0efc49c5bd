// Deep copy of parse trees (expressions, query blocks, joins, table names).
#include "engine/semantic/tree_copy.h"

#include <string.h>

#include "engine/catalog/name_cache.h"
#include "engine/catalog/procedure_owner.h"
#include "engine/parser/grouping.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/procedure_hooks.h"
#include "engine/semantic/scope_links.h"
#include "engine/store/heap.h"
#include "utils/messages/err_assertion.h"

namespace {

// Raised by CopyParseTree when sem_stack_short reports too little stack for another level of
// recursion.
constexpr int ERR_STACK_OR_MEMORY = 244;  // SQLCODE -890
// Raised in three situations: carry_subqueries finds a subquery with no copy, copy_node cannot
// find a user function for the new user, or CopyTableName finds no owner for a table or procedure.
constexpr int ERR_UNRESOLVED_COPY = 394;  // SQLCODE -727

// True only while CopyForRewrite runs. In this mode copies are registered in copyMap and
// references are bound to the copied tables; otherwise the copy comes out unbound, as input for a
// new annotation.
bool relinking(const AnnotationContext *c) { return (c->flags & SEM_FLAG_COPY_RELINK) != 0; }

void internal_error(uint32_t number, const char *text) { sem_internal_error(number, text); }

// A byte copy of the whole piece that holds the node (records whose size
// depends on their contents, such as packed decimals and texts, included).
template <class T>
T *copy_piece(AnnotationContext *c, const T *source) {
    // The size is asked of the heap, so source must be the start of a heap piece, not a record
    // embedded in another one.
    const void *piece = source;
    size_t size = heap_piece_size(piece);
    void *copy = heap_alloc(c->heap, heap_piece_tag(piece), size);
    memcpy(copy, piece, size);
    T *n = static_cast<T *>(copy);
    // Pointers in the byte copy still lead into the source tree. Only scope is cleared here; the
    // caller has to replace or clear each of the others, or the two trees would share nodes.
    n->scope = nullptr;
    return n;
}

// For records of fixed size. As with copy_piece the assignment is shallow: names, expressions and
// the next link still belong to the source until the caller overwrites them.
template <class T>
T *new_record(AnnotationContext *c, uint16_t tag, const T *source) {
    T *r = static_cast<T *>(heap_alloc(c->heap, tag, sizeof(T)));
    *r = *source;
    return r;
}

// Copies each of the four name parts to the context's heap; a part that is null stays null.
pa_ObjectName *copy_object_name(AnnotationContext *c, const pa_ObjectName *src) {
    if (src == nullptr) return nullptr;
    pa_ObjectName *n = new_record(c, PA_TAG_OBJECT_NAME, src);
    n->server = sem_copy_name(c, src->server);
    n->database = sem_copy_name(c, src->database);
    n->owner = sem_copy_name(c, src->owner);
    n->name = sem_copy_name(c, src->name);
    return n;
}

// An ORDER BY chain: each item a new record with its expression copied.
pa_OrderItem *copy_order_items(AnnotationContext *c, const pa_OrderItem *items) {
    // tail holds the address of the link to fill next, at first head itself and then the next
    // field of the newest item. This keeps the source order without a special case for the first
    // item, and an empty chain gives null.
    pa_OrderItem *head = nullptr, **tail = &head;
    for (const pa_OrderItem *src = items; src != nullptr; src = src->next) {
        pa_OrderItem *n = new_record(c, PA_TAG_ORDER_ITEM, src);
        n->next = nullptr;
        n->expr = CopyParseTree(c, src->expr);
        *tail = n;
        tail = &n->next;
    }
    return head;
}

pa_ForClause *copy_for_clause(AnnotationContext *c, const pa_ForClause *src) {
    if (src == nullptr) return nullptr;
    pa_ForClause *n = new_record(c, PA_TAG_FOR_CLAUSE, src);
    // Kind 1: the column entries are plain strings, not parse nodes.
    n->columns = CopyNodeList(c, src->columns, 1);
    return n;
}

// A WITH list: each entry a new definition record; it becomes the list the
// copies below see.
pa_List *copy_with_list(AnnotationContext *c, pa_List *list) {
    // Works in two passes, first the entries with names and columns, then their queries. The list
    // stays installed in withList on return, so that the rest of the block can find it;
    // CopyParseTree puts the outer list back once the block's node is done. An empty list leaves
    // the outer one in force.
    pa_List *head = nullptr;
    for (pa_List *cell = list; cell != nullptr; cell = cell->next) {
        const pa_ViewDefinition *src = static_cast<const pa_ViewDefinition *>(cell->item);
        // A null entry still gets a cell, which keeps the new list the same length as the source.
        pa_ViewDefinition *n = nullptr;
        if (src != nullptr) {
            n = static_cast<pa_ViewDefinition *>(heap_alloc(c->heap, PA_TAG_VIEW_DEFINITION, sizeof *n));
            memset(n, 0, sizeof *n);
            n->kind = src->kind;
            n->name = copy_object_name(c, src->name);
            n->columns = CopyNodeList(c, src->columns, 1);
            n->flags = uint8_t(src->flags & 0x1F);
        }
        pa_List *made = pa_list_cell(c->heap, n, cell->line);
        head = pa_list_append_one(head, made);
    }
    // The queries are copied once the whole list is visible (a recursive
    // expression, or a later one, names the entries).
    if (head != nullptr) c->withList = head;
    // Both lists are walked in step. This relies on the first pass having made exactly one cell
    // for each source cell, so from cannot run out before cell does.
    pa_List *from = list;
    for (pa_List *cell = head; cell != nullptr; cell = cell->next, from = from->next) {
        pa_ViewDefinition *n = static_cast<pa_ViewDefinition *>(cell->item);
        const pa_ViewDefinition *src = static_cast<const pa_ViewDefinition *>(from->item);
        if (n != nullptr) n->query = CopyParseTree(c, src->query);
    }
    return head;
}

// Adds the pair at the front of copyMap, so if one source is copied twice, MapCopied finds the
// later copy. The pair holds plain pointers and owns neither node.
void remember(AnnotationContext *c, pa_Node *source, pa_Node *copy) {
    SemCopyPair *p = static_cast<SemCopyPair *>(heap_alloc(c->heap, PA_TAG_LIST_CELL, sizeof(SemCopyPair)));
    p->source = source;
    p->copy = copy;
    p->next = c->copyMap;
    c->copyMap = p;
}

// Only a bare column name can be substituted: with substitutions for x, a reference x matches, but
// t.x does not. The comparison is case-sensitive and the first match in the list wins.
const SemSubstitution *substitution_for(const AnnotationContext *c, const pa_ColumnRef *ref) {
    if (ref->name == nullptr || ref->qualifier != nullptr || ref->owner != nullptr) return nullptr;
    for (const SemSubstitution *s = c->substitutions; s != nullptr; s = s->next)
        if (strcmp(s->name, ref->name) == 0) return s;
    return nullptr;
}

// Decides which table a copied reference belongs to. Relinking binds it to the copy of its table,
// so that table must have been copied and registered earlier. A normal copy leaves it without a
// table.
void bind_copied_ref(AnnotationContext *c, pa_ColumnRef *copy, const pa_ColumnRef *source) {
    if (relinking(c)) {
        copy->table = nullptr;
        copy->next_in_table = nullptr;
        // If the table has no copy, MapCopied hands back the source table and the reference stays
        // unbound. Binding it anyway would hang a node of the copy on the source tree's ref_chain.
        if (source->table != nullptr && source->type != E_QUERY_COLUMN) {
            pa_Node *mapped = MapCopied(c, source->table);
            if (mapped != source->table && mapped->type == E_TABLE_NAME) {
                pa_TableName *t = static_cast<pa_TableName *>(mapped);
                copy->table = t;
                // The reference goes to the front of the copied table's chain and takes over that
                // table's ref_no, which copy_select has numbered anew. Column and table must agree
                // on this number.
                copy->next_in_table = t->ref_chain;
                t->ref_chain = copy;
                copy->ref_no = t->ref_no;
            }
        } else if (source->type == E_QUERY_COLUMN) {
            // A query column belongs to a set operation, not a table name, so it gets the mapped
            // node but joins no ref_chain.
            copy->table = MapCopied(c, source->table);
        }
        copy->ref_flags = uint8_t((copy->ref_flags & ~0x38) | (source->ref_flags & 0x38));
        return;
    }
    copy->table = nullptr;
    copy->next_in_table = nullptr;
    // The number from the earlier binding is kept in previous_ref_no, as CopyTableName does for
    // the table itself, so the two can still be matched. With SEM_FLAG_KEEP_BINDINGS the field
    // keeps the value it had in the source.
    if ((c->flags & SEM_FLAG_KEEP_BINDINGS) == 0) copy->previous_ref_no = copy->ref_no;
}

// Copies a reference, or puts the copy of a substituted expression in its place, so the result
// need not be a pa_ColumnRef. With copy_target false the new reference has no target.
pa_Node *copy_column_ref(AnnotationContext *c, pa_ColumnRef *src, bool copy_target) {
    if (const SemSubstitution *s = substitution_for(c, src)) {
        // Substitutions are switched off while the replacement is copied, because its own names
        // are not to be replaced again. With a standing for a + 1, the inner a would otherwise
        // expand without end.
        SemSubstitution *saved = c->substitutions;
        c->substitutions = nullptr;
        pa_Node *r = CopyParseTree(c, s->expression);
        c->substitutions = saved;
        return r;
    }
    pa_ColumnRef *n = copy_piece(c, src);
    n->name = sem_copy_name(c, src->name);
    n->qualifier = sem_copy_name(c, src->qualifier);
    n->owner = sem_copy_name(c, src->owner);
    bind_copied_ref(c, n, src);
    n->next_ref = nullptr;
    n->target = copy_target ? CopyParseTree(c, src->target) : nullptr;
    // The alias copied as target starts with an empty reference list, since copy_node clears
    // first_ref. The new reference enters itself there, so the list names only references of the
    // copy.
    if (src->type == E_ALIAS_REF && n->target != nullptr && n->target->type == E_ALIAS) {
        pa_Alias *a = static_cast<pa_Alias *>(n->target);
        n->next_ref = a->first_ref;
        a->first_ref = n;
    }
    return n;
}

// Copies nodes of the leaf class. Some of them still own subtrees or names, such as a check item's
// condition or a reference's target, and those are copied as well.
pa_Node *copy_leaf(AnnotationContext *c, pa_Node *node) {
    switch (node->type) {
    case E_IDENT:
    case E_HEX_INTEGER:
    case E_BINARY:
    case E_FLOAT:
    case E_STRING: {
        pa_Constant *n = copy_piece(c, static_cast<pa_Constant *>(node));
        // A single constant is no part of a chain, so the piece links that came with the byte copy
        // are cut. Chains are built only in the E_STRING_PIECES case.
        n->next_piece = nullptr;
        n->last_piece = nullptr;
        return n;
    }
    case E_STRING_PIECES: {
        pa_Constant *head = nullptr, *last = nullptr;
        // The loop runs at least once because node is not null, so head is set when it ends. Only
        // the head's last_piece is filled: for three pieces it points to the third, for one piece
        // to the head itself.
        for (pa_Constant *p = static_cast<pa_Constant *>(node); p != nullptr; p = p->next_piece) {
            pa_Constant *n = copy_piece(c, p);
            n->next_piece = nullptr;
            n->last_piece = nullptr;
            if (last == nullptr) head = n;
            else last->next_piece = n;
            last = n;
        }
        head->last_piece = last;
        return head;
    }
    // These literals are complete after the byte copy, which also covers values whose length
    // varies, such as packed decimals.
    case E_INTEGER:
    case E_DATEPART:
    case E_TYPED_LITERAL:
    case E_NUMERIC:
        return copy_piece(c, node);
    case E_HOSTVAR: {
        pa_HostVar *n = copy_piece(c, static_cast<pa_HostVar *>(node));
        n->var_name = sem_copy_name(c, n->var_name);
        return n;
    }
    case E_CHECK_ITEM: {
        pa_CheckItem *src = static_cast<pa_CheckItem *>(node);
        pa_CheckItem *n = copy_piece(c, src);
        n->condition = CopyParseTree(c, src->condition);
        // The copy stands alone: the items chained behind the source are not copied with it.
        n->next_item = nullptr;
        n->check_name = sem_copy_name(c, src->check_name);
        return n;
    }
    case E_COLUMN:
    case E_QUERY_COLUMN:
        return copy_column_ref(c, static_cast<pa_ColumnRef *>(node), true);
    case E_ALIAS_REF: {
        pa_ColumnRef *src = static_cast<pa_ColumnRef *>(node);
        // A normal copy keeps the alias reference as a reference. When relinking, it stays one
        // only if the mode or keepAliases says so; otherwise the copy of the unwrapped expression
        // takes its place.
        if (!relinking(c)) return copy_column_ref(c, src, true);
        if ((c->mode & SEM_MODE_ALIAS_REFS_STAY) != 0 || ListContains(c->keepAliases, src->target))
            return MakeAliasRef(c, src, (src->ref_flags & PA_REF_STAYS_REFERENCE) != 0);
        return CopyParseTree(c, UnwrapParseNode(src));
    }
    case E_GLOBAL_AUTOINCREMENT: {
        // The partition size goes with the default, or a copied column
        // definition would lose it.
        pa_GlobalAutoincrement *src = static_cast<pa_GlobalAutoincrement *>(node);
        pa_GlobalAutoincrement *n = static_cast<pa_GlobalAutoincrement *>(pa_node_new(c->heap, node->type, node->line));
        n->domain_word = src->domain_word;
        n->size = src->size;
        n->operand = CopyParseTree(c, src->operand);
        return n;
    }
    // For leaf types with nothing beyond type, line, domain and size. A leaf type that owns a
    // pointer or a value needs a case of its own, or this branch drops it.
    default: {
        pa_Node *n = pa_node_new(c->heap, node->type, node->line);
        n->set_domain(node->domain());
        n->size = node->size;
        return n;
    }
    }
}

pa_DataType *copy_data_type(AnnotationContext *c, const pa_DataType *src) {
    if (src == nullptr) return nullptr;
    pa_DataType *d = static_cast<pa_DataType *>(heap_alloc(c->heap, PA_TAG_DATA_TYPE, sizeof(pa_DataType)));
    *d = *src;
    // The type name is the one member that is copied separately; the rest of the record goes over
    // by assignment.
    d->type_name = sem_copy_name(c, src->type_name);
    return d;
}

// The parts every block and join shares.
bool copy_block_common(AnnotationContext *c, pa_Block *copy, const pa_Block *src) {
    // Has to come first: it installs the copied WITH list, and table names in the parts copied
    // after it look up their entries there.
    copy->with_list = copy_with_list(c, src->with_list);
    copy->for_clause = copy_for_clause(c, static_cast<const pa_ForClause *>(src->for_clause));
    copy->outer_preds = CopyNodeList(c, src->outer_preds, 0);
    copy->outer_preds2 = CopyNodeList(c, src->outer_preds2, 0);
    copy->reserved1 = src->reserved1;
    copy->paren_count = src->paren_count;
    copy->location = src->location;
    copy->line = src->line;
    copy->set_domain(src->domain());
    copy->size = src->size;
    // Only the bits in 0x05 come from the source; the others stay as pa_node_new set them. Source
    // flags 0x15 thus contribute 0x05, and copy_select and copy_set_operation bring over the 0x10
    // bit themselves.
    copy->block_flags = uint8_t((copy->block_flags & ~0x05) | (src->block_flags & 0x05));
    copy->predicates = CopyNodeList(c, src->predicates, 0);
    // order_by is declared as a pa_List but holds a chain of pa_OrderItem, hence the conversions
    // in both directions. CopyNodeList would misread the records.
    copy->order_by = reinterpret_cast<pa_List *>(copy_order_items(c, pa_order_items(src->order_by)));
    copy->block_flags2 = uint8_t((copy->block_flags2 & ~0x1C) | (src->block_flags2 & 0x1C));
    return true;
}

// Allocates an empty node of the source's type and line. T must be the record that belongs to
// src->type, since the cast is not checked.
template <class T>
T *new_block(AnnotationContext *c, const pa_Node *src) {
    return static_cast<T *>(pa_node_new(c->heap, src->type, src->line));
}

pa_Node *next_of(const pa_Node *node) { return sem_next_of(node); }

// Copies input and hangs the copy of its `next` (a right input or arm) on it.
pa_Node *copy_input_pair(AnnotationContext *c, pa_Node *input) {
    pa_Node *n = CopyParseTree(c, input);
    pa_Node *right = next_of(input);
    // Some copies arrive with their next already filled: SELECT and set operations when relinking,
    // UPDATE and DELETE in both modes. Testing the copy first avoids copying the right side twice
    // and losing the first result.
    if (n != nullptr && right != nullptr && next_of(n) == nullptr) {
        pa_NodeClass cls = pa_node_class(n->type);
        if (cls == PA_CLASS_BLOCK || cls == PA_CLASS_JOIN) static_cast<pa_Block *>(n)->next = CopyParseTree(c, right);
    }
    return n;
}

// Outside relink mode a block whose `next` continues twice is copied from the
// node two steps on.
pa_Node *copy_source_of(const AnnotationContext *c, pa_Node *node) {
    // When relinking, the node itself is copied, because the map must be keyed by the node that
    // other parts of the tree point to.
    if (relinking(c)) return node;
    pa_Node *n1 = next_of(node);
    // For a chain A, B, C the copy of A is made from C. For A, B with nothing behind B, it is made
    // from A.
    if (n1 != nullptr && next_of(n1) != nullptr) return next_of(n1);
    return node;
}

bool carry_subqueries(AnnotationContext *c, pa_Block *copy, const pa_Block *src_block);

// Copies a SELECT block. When relinking, the block and its table references are copied and
// registered before anything else, because predicates, select list and input look them up in
// copyMap while they are being copied.
pa_Node *copy_select(AnnotationContext *c, pa_Select *src0) {
    pa_Select *src = static_cast<pa_Select *>(copy_source_of(c, src0));
    // The node chosen by copy_source_of may be of another type, in which case src is not really a
    // pa_Select. It goes back through the general entry before any SELECT field is read.
    if (src->type != E_SELECT) return CopyParseTree(c, src);
    pa_Select *n = new_block<pa_Select>(c, src);
    if (relinking(c)) {
        // Registered before its contents, so that calls inside the block can map their owner_block
        // to the new one.
        remember(c, src, n);
        pa_TableName *last = nullptr;
        // Each table reference of the scope list is copied once here. The FROM tree, copied later,
        // finds these records through copy_or_map_table, so the scope list and the FROM tree share
        // the same records.
        for (pa_List *cell = src->table_refs; cell != nullptr; cell = cell->next) {
            pa_TableName *from = static_cast<pa_TableName *>(cell->item);
            pa_TableName *t = CopyTableName(c, from);
            if (t == nullptr) return nullptr;
            t->arg_list = nullptr;
            // CopyTableName resets table_no to -1; the rewritten block keeps the source's
            // numbering.
            t->table_no = from->table_no;
            // A fresh number tells the copy apart from its source when both end up in one
            // statement. Column references pick it up in bind_copied_ref, so it must be set before
            // any expression is copied.
            t->ref_no = ++c->nextTableRefId;
            // Only copies made so far can be found. If the containing view has none, the field
            // becomes null rather than pointing into the source tree.
            pa_Node *view = from->containing_view != nullptr ? MapCopied(c, from->containing_view) : nullptr;
            t->containing_view = view == from->containing_view ? nullptr : static_cast<pa_TableName *>(view);
            pa_List *tc = pa_list_cell(c->heap, t, cell->line);
            if (last == nullptr) n->table_refs = tc;
            else pa_list_append_one(n->table_refs, tc);
            last = t;
        }
    }
    if (!copy_block_common(c, n, src)) return nullptr;
    n->query_flags = uint8_t(src->query_flags & 0x1F);
    n->block_flags = uint8_t((n->block_flags & ~0x10) | (src->block_flags & 0x10));
    n->block_no = src->block_no;
    n->group_flags = uint8_t(src->group_flags & 0x3F);
    n->row_limit = CopyRowLimit(c, src->row_limit);
    n->select_list = CopyNodeList(c, src->select_list, 0);
    if (src->into != nullptr) {
        pa_IntoClause *into = static_cast<pa_IntoClause *>(heap_alloc(c->heap, PA_TAG_INTO_CLAUSE, sizeof(pa_IntoClause)));
        memset(into, 0, sizeof *into);
        // Kind 2: the entries are pa_IntoVariable records.
        into->variables = CopyNodeList(c, src->into->variables, 2);
        into->table = copy_object_name(c, src->into->table);
        into->flags = uint8_t(src->into->flags & (PA_INTO_TABLE | PA_INTO_TEMPORARY));  // a temporary table stays one
        n->into = into;
    }
    // Kind 3: the entries are WINDOW definitions, which copy_list_item treats specially.
    n->window_list = CopyNodeList(c, src->window_list, 3);
    n->input = CopyParseTree(c, src->input);
    // A normal copy leaves next empty here; for the first input of a join or set operation,
    // copy_input_pair fills it.
    if (relinking(c)) n->next = CopyParseTree(c, src->next);
    n->expr_list = nullptr;
    n->owner_statement = nullptr;
    // Comes last because it asks which subqueries have a copy, and they get one only while the
    // lists and the input above are copied.
    if (!carry_subqueries(c, n, src)) return nullptr;
    return n;
}

// Copies UNION, INTERSECT and EXCEPT. It chooses its source like copy_select and is registered
// before its parts, so query columns can be mapped to the new node.
pa_Node *copy_set_operation(AnnotationContext *c, pa_SetOperation *src0) {
    pa_SetOperation *src = static_cast<pa_SetOperation *>(copy_source_of(c, src0));
    // Relies on the set operation types lying together between E_UNION and E_EXCEPT. Any other
    // type found by copy_source_of is dispatched again.
    if (src->type < E_UNION || src->type > E_EXCEPT) return CopyParseTree(c, src);
    pa_SetOperation *n = new_block<pa_SetOperation>(c, src);
    n->set_flags = uint8_t(src->set_flags & 0x01);
    if (relinking(c)) remember(c, src, n);
    if (!copy_block_common(c, n, src)) return nullptr;
    n->block_flags = uint8_t((n->block_flags & ~0x10) | (src->block_flags & 0x10));
    n->columns = CopyNodeList(c, src->columns, 0);
    // The result columns belong to the set operation itself. In a normal copy bind_copied_ref has
    // cleared their table, so they are tied to the new node here.
    for (pa_List *cell = n->columns; cell != nullptr; cell = cell->next) {
        pa_Node *item = static_cast<pa_Node *>(cell->item);
        if (item != nullptr && item->type == E_QUERY_COLUMN) static_cast<pa_ColumnRef *>(item)->table = n;
    }
    n->input = copy_input_pair(c, src->input);
    if (relinking(c)) n->next = CopyParseTree(c, src->next);
    n->block_no = src->block_no;
    return n;
}

// The nearest enclosing block or join of a node, through its scope list.
pa_Node *enclosing_block_of(pa_Node *node) {
    for (pa_Node *n = GetEnclosingNode(node); n != nullptr; n = GetEnclosingNode(n)) {
        pa_NodeClass cls = pa_node_class(n->type);
        if (cls == PA_CLASS_BLOCK || cls == PA_CLASS_JOIN) return n;
    }
    return nullptr;
}

// Relink mode: the subqueries of the source that were copied become the
// copy's; one left behind must sit under an expression, where the copy of
// that expression made its own copy of it.
bool carry_subqueries(AnnotationContext *c, pa_Block *copy, const pa_Block *src_block) {
    const pa_QueryHead *src = static_cast<const pa_QueryHead *>(src_block);
    pa_QueryHead *n = static_cast<pa_QueryHead *>(copy);
    n->subqueries = nullptr;
    if (!relinking(c)) return true;
    pa_Node **tail = &n->subqueries;
    for (pa_Node *q = src->subqueries; q != nullptr; q = static_cast<pa_Block *>(q)->next_subquery) {
        pa_Node *mapped = MapCopied(c, q);
        // MapCopied returns its argument when there is no copy, so a different pointer means that
        // the subquery was copied.
        if (mapped != q) {
            pa_Block *m = static_cast<pa_Block *>(mapped);
            // The copied subquery still has to learn its surroundings: the new block becomes its
            // enclosing one, and its link is reset before it is appended.
            m->enclosing_block = n;
            m->next_subquery = nullptr;
            *tail = m;
            tail = &m->next_subquery;
            continue;
        }
        pa_Node *holder = enclosing_block_of(q);
        // A subquery without a copy is an error if it is itself an entry in the holder's predicate
        // list or sits directly under a FROM item: there the copy would lack it or still point to
        // the source's.
        bool listed = holder != nullptr && ListContains(static_cast<pa_Block *>(holder)->predicates, q);
        if (listed || (holder != nullptr && holder->type == E_FROM_ITEM)) {
            err_raise(ERR_UNRESOLVED_COPY);
            return false;
        }
    }
    return true;
}

// Copies an INSERT with its target, column and value lists, query and load options. Subqueries are
// carried over last, as in copy_select.
pa_Node *copy_insert(AnnotationContext *c, pa_Insert *src) {
    pa_Insert *n = new_block<pa_Insert>(c, src);
    if (!copy_block_common(c, n, src)) return nullptr;
    n->row_limit = CopyRowLimit(c, src->row_limit);
    // A plain table name is copied outright without a look in copyMap, so the target gets a record
    // of its own even if a copy exists.
    n->table = src->table != nullptr && src->table->type == E_TABLE_NAME
                   ? CopyTableName(c, static_cast<pa_TableName *>(src->table))
                   : CopyParseTree(c, src->table);
    n->columns = CopyNodeList(c, src->columns, 0);
    n->values = CopyNodeList(c, src->values, 0);
    n->query = CopyParseTree(c, src->query);
    // options is declared with another pointer type but holds a pa_LoadOption chain. The converted
    // address lets the loop append straight to the field; without options the field stays as
    // pa_node_new left it.
    pa_LoadOption **tail = reinterpret_cast<pa_LoadOption **>(&n->options);
    for (const pa_LoadOption *o = static_cast<const pa_LoadOption *>(src->options); o != nullptr; o = o->next) {
        pa_LoadOption *m = new_record(c, PA_TAG_LOAD_OPTION, o);
        m->text = sem_copy_name(c, o->text);
        m->next = nullptr;
        *tail = m;
        tail = &m->next;
    }
    n->option_text = sem_copy_name(c, src->option_text);
    n->word = src->word;
    n->insert_expr = CopyParseTree(c, src->insert_expr);
    n->on_existing = src->on_existing;
    n->insert_flags = uint8_t(src->insert_flags & 0x01);
    if (!carry_subqueries(c, n, src)) return nullptr;
    return n;
}

pa_Node *copy_update(AnnotationContext *c, pa_Update *src) {
    pa_Update *n = new_block<pa_Update>(c, src);
    if (!copy_block_common(c, n, src)) return nullptr;
    n->row_limit = CopyRowLimit(c, src->row_limit);
    // Target first, then FROM. When relinking, the copied target is registered, so a FROM tree
    // that contains the same table record finds that copy instead of making a second one.
    n->table = CopyParseTree(c, src->table);
    n->from = CopyParseTree(c, src->from);
    pa_SetItem *items = nullptr, **tail = &items;
    // set_items is a pa_SetItem chain behind a pa_List pointer, which is why it is walked here and
    // not by CopyNodeList.
    for (const pa_SetItem *item = pa_set_items(src->set_items); item != nullptr; item = item->next) {
        pa_SetItem *m = new_record(c, PA_TAG_SET_ITEM, item);
        m->next = nullptr;
        m->target = CopyParseTree(c, item->target);
        m->value = CopyParseTree(c, item->value);
        *tail = m;
        tail = &m->next;
    }
    n->set_items = reinterpret_cast<pa_List *>(items);
    // The publication data is not copied; the new statement starts without any.
    n->publication = nullptr;
    n->verify_columns = CopyNodeList(c, src->verify_columns, 1);
    n->verify_values = CopyNodeList(c, src->verify_values, 0);
    n->cursor_name = sem_copy_name(c, src->cursor_name);
    n->next = CopyParseTree(c, src->next);
    if (!carry_subqueries(c, n, src)) return nullptr;
    return n;
}

// Follows copy_update: target before FROM, then the rest, with the subqueries carried over at the
// end.
pa_Node *copy_delete(AnnotationContext *c, pa_Delete *src) {
    pa_Delete *n = new_block<pa_Delete>(c, src);
    if (!copy_block_common(c, n, src)) return nullptr;
    n->row_limit = CopyRowLimit(c, src->row_limit);
    n->table = CopyParseTree(c, src->table);
    n->from = CopyParseTree(c, src->from);
    n->cursor_name = sem_copy_name(c, src->cursor_name);
    n->word1 = src->word1;
    n->word2 = src->word2;
    n->delete_flags = uint8_t(src->delete_flags & 0x01);
    n->next = CopyParseTree(c, src->next);
    if (!carry_subqueries(c, n, src)) return nullptr;
    return n;
}

// Relink mode finds the copy its block made of a table-name record; a
// record no block listed is copied here rather than shared with the source.
pa_Node *copy_or_map_table(AnnotationContext *c, pa_Node *table) {
    if (relinking(c)) {
        // A pointer equal to the argument means there is no copy yet. CopyTableName then makes one
        // and registers it, so the next lookup of this record succeeds.
        pa_Node *mapped = MapCopied(c, table);
        if (mapped != table) return mapped;
    }
    return CopyTableName(c, static_cast<pa_TableName *>(table));
}

// Handles the block class, which takes in table names and FROM items besides the statements and
// query blocks.
pa_Node *copy_block(AnnotationContext *c, pa_Node *node) {
    // A copy for an inferred predicate may hold expressions only. Reaching a node of this class,
    // even a table name, is reported as an internal assertion and ends the copy.
    if ((c->flags & SEM_FLAG_COPY_INFERRED) != 0) {
        err_assertion_request(107403, "Illegal copying of query node for inferred predicate");
        return nullptr;
    }
    switch (node->type) {
    case E_INSERT:
        return copy_insert(c, static_cast<pa_Insert *>(node));
    case E_UPDATE:
        return copy_update(c, static_cast<pa_Update *>(node));
    case E_DELETE:
        return copy_delete(c, static_cast<pa_Delete *>(node));
    case E_SELECT:
        return copy_select(c, static_cast<pa_Select *>(node));
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT:
        return copy_set_operation(c, static_cast<pa_SetOperation *>(node));
    case E_GROUP: {
        pa_Group *src = static_cast<pa_Group *>(node);
        pa_Group *n = new_block<pa_Group>(c, src);
        if (!copy_block_common(c, n, src)) return nullptr;
        n->input = CopyParseTree(c, src->input);
        n->group_list = CopyNodeList(c, src->group_list, 0);
        // The aggregate list is taken over only when relinking; a normal copy does not get the
        // source's list.
        if (relinking(c)) n->aggregate_list = CopyNodeList(c, src->aggregate_list, 0);
        // The iterators hold positions in the column list, which the copy
        // keeps in order.
        if (src->grouping_iter != nullptr) n->grouping_iter = src->grouping_iter->Clone(c->heap);
        n->group_flags = uint8_t(src->group_flags & 0x03);
        return n;
    }
    case E_TABLE_NAME:
        return copy_or_map_table(c, node);
    case E_FROM_ITEM: {
        pa_FromItem *src = static_cast<pa_FromItem *>(node);
        pa_FromItem *n = new_block<pa_FromItem>(c, src);
        if (!copy_block_common(c, n, src)) return nullptr;
        if (src->table == nullptr) return n;
        // When relinking, a table that is not a plain name is only looked up. If it has no copy,
        // the source's node comes back, and carry_subqueries raises an error when the block lists
        // that node as a subquery under a FROM item.
        if (src->table->type == E_TABLE_NAME) n->table = copy_or_map_table(c, src->table);
        else if (relinking(c)) n->table = MapCopied(c, src->table);
        else n->table = CopyParseTree(c, src->table);
        return n;
    }
    default:
        internal_error(107401, "unknown expression type");
        return nullptr;
    }
}

// Chooses the copy by node class. Most expression classes are copied byte by byte and then get new
// children; a pointer field added to such a record must be replaced here too, or the copy will
// share it with the source.
pa_Node *copy_node(AnnotationContext *c, pa_Node *node) {
    switch (pa_node_class(node->type)) {
    case PA_CLASS_LEAF:
        return copy_leaf(c, node);
    case PA_CLASS_UNARY: {
        // Built as a new node, not as a byte copy, so only type, domain, size and operand are
        // taken over.
        pa_Unary *n = static_cast<pa_Unary *>(pa_node_new(c->heap, node->type, 0));
        n->set_domain(node->domain());
        n->size = node->size;
        n->operand = CopyParseTree(c, static_cast<pa_Unary *>(node)->operand);
        return n;
    }
    case PA_CLASS_BINARY: {
        pa_Binary *src = static_cast<pa_Binary *>(node);
        pa_Binary *n = copy_piece(c, src);
        n->left = CopyParseTree(c, src->left);
        n->right = CopyParseTree(c, src->right);
        return n;
    }
    case PA_CLASS_TERNARY: {
        pa_Ternary *src = static_cast<pa_Ternary *>(node);
        pa_Ternary *n = copy_piece(c, src);
        n->first = CopyParseTree(c, src->first);
        n->second = CopyParseTree(c, src->second);
        n->third = CopyParseTree(c, src->third);
        return n;
    }
    case PA_CLASS_IN_LIST: {
        pa_InList *src = static_cast<pa_InList *>(node);
        pa_InList *n = copy_piece(c, src);
        n->operand = CopyParseTree(c, src->operand);
        n->values = CopyNodeList(c, src->values, 0);
        return n;
    }
    case PA_CLASS_CAST: {
        pa_Cast *src = static_cast<pa_Cast *>(node);
        pa_Cast *n = copy_piece(c, src);
        n->operand = CopyParseTree(c, src->operand);
        n->data_type = copy_data_type(c, src->data_type);
        n->style = CopyParseTree(c, src->style);
        return n;
    }
    case PA_CLASS_MEMBER: {
        pa_Member *src = static_cast<pa_Member *>(node);
        pa_Member *n = copy_piece(c, src);
        n->object = CopyParseTree(c, src->object);
        n->member = CopyParseTree(c, src->member);
        n->target = CopyParseTree(c, src->target);
        return n;
    }
    case PA_CLASS_CALL: {
        pa_Call *src = static_cast<pa_Call *>(node);
        pa_Call *n = copy_piece(c, src);
        n->name = CopyParseTree(c, src->name);
        n->args = CopyNodeList(c, src->args, 0);
        n->window = CopyWindowSpec(c, src->window);
        // Maps the block that owns the call to its copy. This works because blocks are registered
        // before their contents; in a normal copy the field stays empty.
        n->owner_block = relinking(c) && src->owner_block != nullptr ? MapCopied(c, src->owner_block) : nullptr;
        // A user function called in a copy made for another user is the one
        // that user finds, named with its owner.
        if (src->type == E_USER_FUNC && c->ownerSource != -1 && !ResolveCopiedUserFunction(c, n)) {
            err_raise(ERR_UNRESOLVED_COPY);
            return nullptr;
        }
        return n;
    }
    case PA_CLASS_ALIAS: {
        pa_Alias *src = static_cast<pa_Alias *>(node);
        // When aliases are to stay, the alias is replaced by a reference to the source's alias,
        // and its expression is not copied.
        if (relinking(c) && ((c->mode & SEM_MODE_ALIAS_REFS_STAY) != 0 || ListContains(c->keepAliases, src)))
            return MakeAliasRef(c, src, true);
        pa_Alias *n = copy_piece(c, src);
        n->expr = CopyParseTree(c, src->expr);
        n->alias_name = sem_copy_name(c, src->alias_name);
        // The source's references are not those of the copy. copy_column_ref adds new ones as it
        // makes them.
        n->first_ref = nullptr;
        return n;
    }
    case PA_CLASS_VIEW_COLUMN: {
        pa_ColumnRef *src = static_cast<pa_ColumnRef *>(node);
        // Three outcomes: a normal copy keeps the reference with its target, a materialised column
        // keeps the reference without one, and any other view column is replaced by a copy of the
        // expression behind it.
        if (!relinking(c)) return copy_column_ref(c, src, true);
        if ((src->ref_flags & PA_REF_MATERIALISED) != 0) return copy_column_ref(c, src, false);
        return CopyParseTree(c, UnwrapParseNode(src));
    }
    case PA_CLASS_JOIN: {
        pa_Join *src = static_cast<pa_Join *>(node);
        // The join's own next is not set here. If the join is the first input of another node,
        // copy_input_pair hangs the right side on it.
        pa_Join *n = new_block<pa_Join>(c, src);
        if (!copy_block_common(c, n, src)) return nullptr;
        n->on_list = CopyNodeList(c, src->on_list, 0);
        n->input = copy_input_pair(c, src->input);
        n->join_no = src->join_no;
        return n;
    }
    case PA_CLASS_BLOCK:
        return copy_block(c, node);
    default:
        internal_error(107402, "unknown expression type");
        return nullptr;
    }
}

}  // namespace

// Null stays null; otherwise the text moves to the context's heap with its terminator, so "abc"
// takes 4 bytes. An empty name yields an empty string, not null.
char *sem_copy_name(AnnotationContext *context, const char *text) {
    if (text == nullptr) return nullptr;
    size_t n = strlen(text);
    char *copy = static_cast<char *>(heap_alloc(context->heap, PA_TAG_TOKEN_BUFFER, n + 1));
    memcpy(copy, text, n + 1);
    return copy;
}

// Returns the copy of source, or source itself if none is registered. Callers that must not link
// into the old tree have to compare the result with what they passed in.
pa_Node *MapCopied(AnnotationContext *context, pa_Node *source) {
    for (SemCopyPair *p = context->copyMap; p != nullptr; p = p->next)
        if (p->source == source) return p->copy;
    return source;
}

// The entry point of the recursion: child nodes come back through here, so the checks for errors
// and stack apply at each level. Null can mean a null input or an error, and only err_pending
// tells them apart.
pa_Node *CopyParseTree(AnnotationContext *context, pa_Node *node) {
    pa_List *saved_with = context->withList;
    if (node == nullptr || err_pending()) return nullptr;
    if (sem_stack_short()) {
        err_raise(ERR_STACK_OR_MEMORY);
        return nullptr;
    }
    pa_Node *copy = copy_node(context, node);
    // Ends the visibility of a WITH list installed by copy_block_common: its entries are seen
    // inside the node that declares them, not by its siblings.
    context->withList = saved_with;
    // After an error the partly built copy is given up; its pieces stay on the context's heap.
    if (err_pending()) return nullptr;
    if (copy != nullptr) copy->scope = nullptr;
    return copy;
}

// Copies a tree in relink mode, so that the result is already bound and can be used beside the
// source. Do not call it from within a running copy: it starts a new copyMap and switches the
// relink settings off on return.
pa_Node *CopyForRewrite(AnnotationContext *context, pa_Node *node, bool aliasRefsStay, pa_List *keepAliases,
                        bool inferred) {
    context->flags |= SEM_FLAG_COPY_RELINK;
    if (inferred) context->flags |= SEM_FLAG_COPY_INFERRED;
    else context->flags &= uint8_t(~SEM_FLAG_COPY_INFERRED);
    if (aliasRefsStay) context->mode |= SEM_MODE_ALIAS_REFS_STAY;
    else context->mode &= uint8_t(~SEM_MODE_ALIAS_REFS_STAY);
    context->keepAliases = keepAliases;
    // Starts with an empty map so that pairs from an earlier copy are not mistaken for this one.
    // The map is not cleared afterwards, so MapCopied still answers for this copy after the
    // return.
    context->copyMap = nullptr;
    pa_Node *copy = CopyParseTree(context, node);
    context->flags &= uint8_t(~(SEM_FLAG_COPY_RELINK | SEM_FLAG_COPY_INFERRED));
    context->mode &= uint8_t(~SEM_MODE_ALIAS_REFS_STAY);
    context->keepAliases = nullptr;
    return copy;
}

namespace {

// Copies one list entry by kind: 0 is a parse node, 1 a string, 2 an INTO variable, and 3 a WINDOW
// definition. A wrong kind would read the entry as a record it is not.
void *copy_list_item(AnnotationContext *c, void *item, int kind) {
    switch (kind) {
    case 0: return CopyParseTree(c, static_cast<pa_Node *>(item));
    case 1: return sem_copy_name(c, static_cast<const char *>(item));
    case 2: {
        const pa_IntoVariable *src = static_cast<const pa_IntoVariable *>(item);
        if (src == nullptr) return nullptr;
        pa_IntoVariable *n = new_record(c, PA_TAG_INTO_VARIABLE, src);
        n->name = sem_copy_name(c, src->name);
        return n;
    }
    default: {
        // A WINDOW-clause definition: an alias whose expression slot holds
        // the window record.
        const pa_Node *src = static_cast<const pa_Node *>(item);
        if (src == nullptr) return nullptr;
        if (src->type != E_ALIAS) return CopyParseTree(c, const_cast<pa_Node *>(src));
        const pa_Alias *a = static_cast<const pa_Alias *>(src);
        pa_Alias *n = static_cast<pa_Alias *>(pa_node_new(c->heap, E_ALIAS, a->line));
        n->alias_name = sem_copy_name(c, a->alias_name);
        n->declared = a->declared;
        // The slot holds a pa_Window, not a parse node. CopyParseTree would take the start of that
        // record for a node type, so the window is copied by its own function.
        n->expr = reinterpret_cast<pa_Node *>(CopyWindowSpec(c, pa_window_of_definition(a)));
        return n;
    }
    }
}

}  // namespace

// Makes one new cell for each source cell, in order. An entry that is null or fails to copy still
// gets a cell with a null item, so positions in the list stay valid, as the grouping iterators
// need.
pa_List *CopyNodeList(AnnotationContext *context, pa_List *list, int kind) {
    if (kind < 0 || kind > 3) {
        if (list != nullptr) internal_error(107400, "Internal parse tree error");
        return nullptr;
    }
    pa_List *head = nullptr, *last = nullptr;
    for (pa_List *cell = list; cell != nullptr; cell = cell->next) {
        void *item = copy_list_item(context, cell->item, kind);
        pa_List *n = pa_list_cell(context->heap, item, cell->line);
        n->line = cell->line;
        if (last == nullptr) head = n;
        else last->next = n;
        last = n;
    }
    return head;
}

namespace {

// Finds the entry by exact name in the WITH list now visible, which inside a copied block is the
// copied list. The first match wins; null is returned if the source has no name or nothing
// matches.
const pa_ViewDefinition *with_entry_named(const AnnotationContext *c, const pa_ViewDefinition *source) {
    const char *name = source != nullptr && source->name != nullptr ? source->name->name : nullptr;
    if (name == nullptr) return nullptr;
    for (const pa_List *l = c->withList; l != nullptr; l = l->next) {
        const pa_ViewDefinition *v = static_cast<const pa_ViewDefinition *>(l->item);
        if (v != nullptr && v->name != nullptr && v->name->name != nullptr && strcmp(v->name->name, name) == 0) return v;
    }
    return nullptr;
}

// Copies the argument chain of a call in FROM, with the names and expressions, in the source's
// order.
void *copy_call_args(AnnotationContext *c, const void *first) {
    pa_FromCallArg *head = nullptr, **tail = &head;
    for (const pa_FromCallArg *a = static_cast<const pa_FromCallArg *>(first); a != nullptr; a = a->next) {
        pa_FromCallArg *n = new_record(c, PA_TAG_CALL_ARGUMENT, a);
        n->next = nullptr;
        n->name = sem_copy_name(c, a->name);
        n->expr = CopyParseTree(c, a->expr);
        *tail = n;
        tail = &n->next;
    }
    return head;
}

// Copies the column definitions declared for a table reference; name, data type and pattern each
// become pieces of the copy.
void *copy_column_defs(AnnotationContext *c, const void *first) {
    pa_DerivedColumn *head = nullptr, **tail = &head;
    for (const pa_DerivedColumn *d = static_cast<const pa_DerivedColumn *>(first); d != nullptr; d = d->next) {
        pa_DerivedColumn *n = new_record(c, PA_TAG_DERIVED_COLUMN, d);
        n->next = nullptr;
        n->name = sem_copy_name(c, d->name);
        n->data_type = copy_data_type(c, d->data_type);
        n->pattern = sem_copy_name(c, d->pattern);
        *tail = n;
        tail = &n->next;
    }
    return head;
}

}  // namespace

// Checks that the called function can be found for the user of the copy, and writes its owner into
// the name if none was given. Returns 1 on success and 0 otherwise.
int ResolveCopiedUserFunction(AnnotationContext *context, pa_Call *call) {
    pa_Node *callee = call->name;
    // In a member call the function's name sits in the member node's target. Whatever is left must
    // be a column-type node, since that is where name and owner are stored.
    if (callee != nullptr && callee->type == E_MEMBER) callee = static_cast<pa_Member *>(callee)->target;
    if (callee == nullptr || callee->type != E_COLUMN) return 0;
    pa_ColumnRef *name = static_cast<pa_ColumnRef *>(callee);
    int32_t user = context->ownerSource;
    // Without an explicit user the lookup uses the current connection's. If there is no connection
    // either, user stays -1 and the function counts as not found.
    if (user == -1) {
        Connection *connection = conn_current();
        user = connection != nullptr ? connection->user_id : -1;
    }
    // A call's owner is written as the name's qualifier.
    const char *owner = name->owner != nullptr ? name->owner : name->qualifier;
    char *found = user < 0 || name->name == nullptr
                      ? nullptr
                      : cat_procedure_owner_name(uint32_t(user), owner, name->name, context->heap);
    if (found == nullptr) {
        // The lookup's own error is dropped, which leaves the choice of message to the caller;
        // copy_node raises ERR_UNRESOLVED_COPY.
        err_clear();
        return 0;
    }
    // An owner written in the call is left as it is; the lookup then only confirms that the
    // function exists.
    if (owner == nullptr) name->owner = found;
    return 1;
}

// Copies a table reference with its names, arguments and derived query, but without the links and
// results annotation added to the source. Returns null for a null record or when an error is
// pending.
pa_TableName *CopyTableName(AnnotationContext *context, pa_TableName *record) {
    if (record == nullptr) return nullptr;
    pa_TableName *n = copy_piece(context, record);
    // Registered before the derived query is copied, so anything inside it that points to this
    // record already finds the new one.
    if (relinking(context)) remember(context, record, n);
    n->server = sem_copy_name(context, record->server);
    n->database = sem_copy_name(context, record->database);
    n->owner = sem_copy_name(context, record->owner);
    n->table_name = sem_copy_name(context, record->table_name);
    // A copy made for another user names the owner the table, or the
    // procedure of a call in FROM, has for that user.
    if (n->owner == nullptr && context->ownerSource != -1 && n->table_name != nullptr) {
        // Procedures are resolved through hooks that may not be installed. In that case the owner
        // stays null and the copy fails just as for an unknown table.
        if ((record->ref_flags & (PA_TREF_PROCEDURE | PA_TREF_INLINED)) != 0) {
            const SemProcedureHooks *procedures = sem_procedure_hooks();
            n->owner = procedures != nullptr && procedures->owner_name != nullptr
                           ? procedures->owner_name(uint32_t(context->ownerSource), n, context->heap)
                           : nullptr;
        } else {
            n->owner = cat_table_owner_name(uint32_t(context->ownerSource), n->table_name, context->heap);
        }
        if (n->owner == nullptr) {
            // Replaces whatever the lookup reported with the one error used for copies that cannot
            // be resolved.
            err_clear();
            err_raise(ERR_UNRESOLVED_COPY);
            return nullptr;
        }
        n->owner_resolved = 1;
    }
    n->correlation = sem_copy_name(context, record->correlation);
    n->display_name = sem_copy_name(context, record->display_name);
    // Must be a piece of its own: SetIndexHintName frees the text a reference holds, and a shared
    // one would vanish from the source too.
    n->index_name = sem_copy_name(context, record->index_name);
    // The names above now live on this heap. MergeTableRefs passes the field on as the heap for an
    // index name it copies.
    n->heap = context->heap;
    // From here on the links and annotation results taken over by the byte copy are cleared. A
    // linked pointer left in place, for example, would let SettleTarget merge the copy with a
    // reference of the source tree.
    n->next_in_block = nullptr;
    n->linked = nullptr;
    n->reserved = 0;
    n->check_option = nullptr;
    n->ref_chain = nullptr;
    n->computed_columns = nullptr;
    n->column_checks = nullptr;
    n->table_checks = nullptr;
    n->publication_conditions = nullptr;
    n->derived_query = nullptr;
    n->attached = nullptr;
    // recursiveRef names the copied reference whose query is being copied. It is saved because
    // WITH references can nest.
    pa_Node *saved_recursive = context->recursiveRef;
    if (record->cte != nullptr) {
        if (record->ref_flags & PA_TREF_RECURSIVE) {
            // A recursive reference points back to the reference it recurses into, so this must be
            // read before recursiveRef is set to n below.
            n->cte = context->recursiveRef;
        } else {
            // Other references are tied by name to the entry of the visible WITH list, not to the
            // source's definition. A missing entry means that the list was not in place, which is
            // an internal error.
            n->cte = const_cast<pa_ViewDefinition *>(
                with_entry_named(context, static_cast<const pa_ViewDefinition *>(record->cte)));
            if (n->cte == nullptr) internal_error(107400, "Internal parse tree error");
        }
        context->recursiveRef = n;
    }
    if (relinking(context)) {
        n->arg_list = nullptr;
        if (record->derived_query != nullptr) {
            pa_Node *mapped = MapCopied(context, record->derived_query);
            // Uses the copy of the derived query if one has been made already and makes it now
            // otherwise, so the query does not end up with two copies.
            n->derived_query = mapped != record->derived_query ? mapped : CopyParseTree(context, record->derived_query);
        }
    } else {
        n->arg_list = CopyNodeList(context, record->arg_list, 0);
        // A reference to a WITH entry gets no query here, since its definition is reached through
        // cte.
        if (record->cte == nullptr) n->derived_query = CopyParseTree(context, record->derived_query);
    }
    context->recursiveRef = saved_recursive;
    n->call_args = copy_call_args(context, record->call_args);
    n->column_defs = copy_column_defs(context, record->column_defs);
    n->column_names = CopyNodeList(context, record->column_names, 1);
    // -1 marks a reference without a table number, which MergeTableRefs tests for with table_no <
    // 0. When relinking, copy_select puts the source's number back.
    n->table_no = -1;
    if ((context->flags & SEM_FLAG_KEEP_BINDINGS) == 0) n->previous_ref_no = n->ref_no;
    n->scope = nullptr;
    return err_pending() ? nullptr : n;
}

// Copies a window with its ordering, partition and frame. It serves both the calls that carry a
// window and the definitions in a WINDOW clause; null stays null.
pa_Window *CopyWindowSpec(AnnotationContext *context, const pa_Window *window) {
    if (window == nullptr) return nullptr;
    pa_Window *n = new_record(context, PA_TAG_WINDOW, window);
    n->name = sem_copy_name(context, window->name);
    n->order_by = copy_order_items(context, window->order_by);
    n->partition_by = CopyNodeList(context, window->partition_by, 0);
    if (window->frame != nullptr) {
        // The record copy takes over the frame's fixed settings; only the two offsets are
        // expressions and need copies of their own.
        pa_WindowFrame *f = new_record(context, PA_TAG_WINDOW_FRAME, window->frame);
        f->start_offset = CopyParseTree(context, window->frame->start_offset);
        f->end_offset = CopyParseTree(context, window->frame->end_offset);
        n->frame = f;
    }
    return n;
}

pa_RowLimit *CopyRowLimit(AnnotationContext *context, const pa_RowLimit *limit) {
    if (limit == nullptr) return nullptr;
    // This record is filled field by field and not assigned from the source, so a field added to
    // pa_RowLimit has to be added here as well.
    pa_RowLimit *n = static_cast<pa_RowLimit *>(heap_alloc(context->heap, PA_TAG_ROW_LIMIT, sizeof(pa_RowLimit)));
    n->kind = limit->kind;
    n->count = CopyParseTree(context, limit->count);
    // FIRST shares one constant as count and start: so does its copy.
    n->start = limit->start == limit->count ? n->count : CopyParseTree(context, limit->start);
    return n;
}
