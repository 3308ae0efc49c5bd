// Node initialisers: the one constructor per block, statement-body and
// FROM-tree node type. Each sets the type and clears exactly the fields of
// that type, in three layers: the header part (InitNodeHeader), the fields
// of the type, and the FROM-tree part (InitFromTreeNode), which every
// initialiser applies last, directly or through the block part
// (InitBlockNode). Builders, tree copy and rewrites then fill in what they
// know. Afterwards block_flags is 0, block_flags2 has bit 1 set, bits 0
// and 2-4 clear and bits 5-7 as they were, mark keeps all bits but bit 0,
// and every list and link of the block header is null.
#pragma once

#include <stdint.h>

#include "engine/parser/parse_nodes.h"

void InitNodeHeader(pa_Block *node, uint32_t type);
void InitFromTreeNode(pa_Block *node);
// The header part, then query_flags bits 0-5, table_refs and subqueries.
void InitBlockHeader(pa_QueryHead *node, uint32_t type);
// Statement bodies and SELECT blocks: DISTINCT when kind is 2, the row limit.
void InitBlockNode(pa_QueryHead *node, int kind, struct pa_RowLimit *row_limit);

void InitGroupNode(pa_Group *node);
void InitSetOpNode(pa_SetOperation *node, int distinct, uint32_t type);
void InitJoinNode(pa_Join *node, uint32_t type);
void InitFromItemNode(pa_FromItem *node);
void InitSetVarNode(pa_SetVar *node);
void InitExprStmtNode(pa_ExprStmt *node);
void InitTruncateNode(pa_Truncate *node);
void InitReadTextNode(pa_ReadText *node);
void InitWriteTextNode(pa_WriteText *node);
void InitDeleteNode(pa_Delete *node, int kind, struct pa_RowLimit *row_limit);
void InitUpdateNode(pa_Update *node, int kind, struct pa_RowLimit *row_limit);
void InitInsertNode(pa_Insert *node);
void InitSelectNode(pa_Select *node, int kind, struct pa_RowLimit *row_limit);
