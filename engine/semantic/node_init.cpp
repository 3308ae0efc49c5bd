// Node initialisers (see node_init.h).
#include "engine/semantic/node_init.h"

namespace {

// The words, lists and links both the header and the FROM-tree parts clear.
void clear_block_links(pa_Block *node) {
    node->reserved1 = 0;
    node->paren_count = 0;
    node->location = 0;
    node->predicates = nullptr;
    node->alias_list = nullptr;
    node->order_by = nullptr;
    node->input = nullptr;
    node->next = nullptr;
    node->enclosing_block = nullptr;
    node->next_subquery = nullptr;
    node->for_clause = nullptr;
}

}  // namespace

// The masked bytes keep some of their old bits, so the node's memory must hold defined values
// before this runs. The initialisers below call it first, then clear the fields of their type,
// then apply InitFromTreeNode, which clears the shared links a second time and narrows the flags
// further.
void InitNodeHeader(pa_Block *node, uint32_t type) {
    node->type = type;
    node->line = 0;
    node->domain_word = 0;
    node->size = 0;
    node->mark &= uint8_t(~1u);
    node->scope = nullptr;
    // Bits 2 and 7 survive here, so 0xFF becomes 0x84; InitFromTreeNode then clears these two as
    // well.
    node->block_flags &= 0x84;
    // 0xE2 keeps bits 1 and 5 to 7 and the OR forces bit 1 on: 0xFF becomes 0xE2 and 0x00 becomes
    // 0x02.
    node->block_flags2 = uint8_t((node->block_flags2 & 0xE2) | 0x02);
    clear_block_links(node);
    node->with_list = nullptr;
    node->outer_preds = nullptr;
    node->outer_preds2 = nullptr;
}

// Leaves type, line, scope, with_list and the outer predicate lists as InitNodeHeader set them.
// Because it runs last and nulls predicates, input, next and the other shared links, a caller has
// to fill those in after the initialiser has returned.
void InitFromTreeNode(pa_Block *node) {
    node->block_flags2 &= uint8_t(~0x1Cu);
    node->block_flags = 0;
    clear_block_links(node);
}

void InitBlockHeader(pa_QueryHead *node, uint32_t type) {
    InitNodeHeader(node, type);
    // Bits 6 and 7 of query_flags keep their old values; InitBlockNode leaves them alone too.
    node->query_flags &= uint8_t(~0x3Fu);
    node->table_refs = nullptr;
    node->subqueries = nullptr;
}

// Does not set the type or the header words, so InitBlockHeader has to run first. Any kind other
// than 2 leaves bit 0 of query_flags clear, and a null row_limit is stored as it is.
void InitBlockNode(pa_QueryHead *node, int kind, pa_RowLimit *row_limit) {
    node->query_flags &= uint8_t(~0x1Fu);
    if (kind == 2) node->query_flags |= 0x01;
    node->query_flags &= uint8_t(~0x20u);
    node->row_limit = row_limit;
    node->table_refs = nullptr;
    node->subqueries = nullptr;
    InitFromTreeNode(node);
}

void InitGroupNode(pa_Group *node) {
    InitNodeHeader(node, E_GROUP);
    node->group_flags &= uint8_t(~0x03u);
    node->group_list = nullptr;
    node->aggregate_list = nullptr;
    node->grouping_iter = nullptr;
    InitFromTreeNode(node);
}

void InitSetOpNode(pa_SetOperation *node, int distinct, uint32_t type) {
    InitNodeHeader(node, type);
    node->columns = nullptr;
    node->block_no = 0;
    // Only the lowest bit of distinct counts: 1 and 3 set the flag, 0 and 2 clear it. The other
    // bits of set_flags stay as they were.
    node->set_flags = uint8_t((node->set_flags & ~0x01) | (distinct & 0x01));
    InitFromTreeNode(node);
}

void InitJoinNode(pa_Join *node, uint32_t type) {
    InitNodeHeader(node, type);
    node->on_list = nullptr;
    node->condition_tables = nullptr;
    node->null_supplying_tables = nullptr;
    node->join_no = 0;
    InitFromTreeNode(node);
}

void InitFromItemNode(pa_FromItem *node) {
    InitNodeHeader(node, E_FROM_ITEM);
    InitFromTreeNode(node);
}

// The bodies below are plain blocks in this layout (no query head): the
// header and FROM-tree parts are all of the block part they have.
void InitSetVarNode(pa_SetVar *node) {
    InitNodeHeader(node, E_SET_VAR);
    node->variable = nullptr;
    node->expr = nullptr;
    InitFromTreeNode(node);
}

void InitExprStmtNode(pa_ExprStmt *node) {
    InitNodeHeader(node, E_EXPR_STMT);
    node->expr = nullptr;
    InitFromTreeNode(node);
}

void InitTruncateNode(pa_Truncate *node) {
    InitNodeHeader(node, E_TRUNCATE);
    node->table = nullptr;
    InitFromTreeNode(node);
}

void InitReadTextNode(pa_ReadText *node) {
    InitNodeHeader(node, E_READTEXT);
    node->table = nullptr;
    node->column = nullptr;
    node->text_pointer = nullptr;
    node->offset = nullptr;
    node->size_expr = nullptr;
    node->holdlock = 0;
    InitFromTreeNode(node);
}

void InitWriteTextNode(pa_WriteText *node) {
    InitNodeHeader(node, E_WRITETEXT);
    node->table = nullptr;
    node->column = nullptr;
    node->text_pointer = nullptr;
    node->data = nullptr;
    node->with_log = 0;
    node->timestamp = nullptr;
    node->bulk = 0;
    InitFromTreeNode(node);
}

void InitDeleteNode(pa_Delete *node, int kind, pa_RowLimit *row_limit) {
    InitBlockHeader(node, E_DELETE);
    node->table = nullptr;
    node->from = nullptr;
    node->cursor_name = nullptr;
    // Both start at -1 rather than the 0 used for words such as block_no and join_no, so zeroed
    // memory is not an initialised delete node.
    node->word1 = -1;
    node->word2 = -1;
    InitBlockNode(node, kind, row_limit);
}

void InitUpdateNode(pa_Update *node, int kind, pa_RowLimit *row_limit) {
    InitBlockHeader(node, E_UPDATE);
    node->table = nullptr;
    node->from = nullptr;
    node->set_items = nullptr;
    node->publication = nullptr;
    node->verify_columns = nullptr;
    node->verify_values = nullptr;
    node->cursor_name = nullptr;
    InitBlockNode(node, kind, row_limit);
}

void InitInsertNode(pa_Insert *node) {
    InitBlockHeader(node, E_INSERT);
    node->insert_flags &= uint8_t(~0x02u);
    node->table = nullptr;
    node->columns = nullptr;
    node->values = nullptr;
    node->query = nullptr;
    node->options = nullptr;
    node->option_text = nullptr;
    node->insert_expr = nullptr;
    node->on_existing = 0;
    InitBlockNode(node, 0, nullptr);
}

void InitSelectNode(pa_Select *node, int kind, pa_RowLimit *row_limit) {
    InitBlockHeader(node, E_SELECT);
    // Keeps bit 7 and clears the rest, where InitGroupNode clears just bits 0 and 1 of its own
    // group_flags.
    node->group_flags &= 0x80;
    node->select_list = nullptr;
    node->into = nullptr;
    node->expr_list = nullptr;
    node->window_list = nullptr;
    node->owner_statement = nullptr;
    node->block_no = 0;
    node->reserved = 0;
    InitBlockNode(node, kind, row_limit);
}
