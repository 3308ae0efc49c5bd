// The publication clause of UPDATE (replication): which rows move between
// subscribers when a row changes, written as the publication's WHERE and
// SUBSCRIBE BY parts for the new row and, optionally, for the old one. The
// builders make its record and mark the query blocks of a SUBSCRIBE BY
// expression, whose values name subscribers rather than rows.
#pragma once

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"

struct pa_ObjectName;

enum : uint16_t { PA_TAG_PUBLICATION_CLAUSE = 78 };
// block_flags of a query block inside a SUBSCRIBE BY expression (a bit the
// copies keep).
enum : uint8_t { PA_BLOCK_SUBSCRIBE_BY = 0x04 };
// block_flags of a query that is a whole SUBSCRIBE BY expression: its values
// are one list (the mark a query parsed as an expression on its own takes
// too).
enum : uint8_t { PA_BLOCK_LIST_VALUED = 0x01 };

struct pa_PublicationClause {
    pa_Node *new_where;
    pa_Node *new_subscribe_by;
    pa_Node *old_where;
    pa_Node *old_subscribe_by;
    pa_ObjectName *publication;
};

// The clause's record; any part may be absent (0), the name may not.
pa_PublicationClause *pa_publication_article_where(pa_ParseContext *context, pa_Node *new_where,
                                                   pa_Node *new_subscribe_by, pa_Node *old_where,
                                                   pa_Node *old_subscribe_by, pa_ObjectName *publication);
// Marks every query block inside the expression, nested ones included, as
// part of a SUBSCRIBE BY expression, and an expression that is a query as
// list-valued; answers the expression.
pa_Node *pa_mark_subscribe_by(pa_ParseContext *context, pa_Node *expr);
