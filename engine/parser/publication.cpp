/*
 * Builds the record for a publication clause and flags the query blocks of a SUBSCRIBE BY
 * expression. The clause builder stores its arguments as given. The marking pass first sets the
 * list-valued bit on the root if that is a query, then sends a visitor through the tree to set the
 * subscribe-by bit on the blocks it meets. Both bits are ORed into block_flags, so flags already
 * there survive.
 */
#include "engine/parser/publication.h"

#include "engine/parser/statements.h"
#include "engine/semantic/parse_visitor.h"

namespace {

// Marks the blocks of a walk: select blocks and set operations.
struct SubscribeByMarker : ParseTreeBaseVisitor {
    SubscribeByMarker() : ParseTreeBaseVisitor(0) {}
    void VisitNode(pa_Node *n) override {
        switch (n->type) {
        case E_SELECT:
        case E_UNION:
        case E_INTERSECT:
        case E_EXCEPT:
            static_cast<pa_Block *>(n)->block_flags |= PA_BLOCK_SUBSCRIBE_BY;
            break;
        default:
            break;
        }
        // Descends whatever the node type, so a query below an ordinary operator or inside another
        // query is reached too.
        ParseTreeVisitChildren(n, this);
    }
};

}  // namespace

pa_PublicationClause *pa_publication_article_where(pa_ParseContext *context, pa_Node *new_where,
                                                   pa_Node *new_subscribe_by, pa_Node *old_where,
                                                   pa_Node *old_subscribe_by, pa_ObjectName *publication) {
    pa_PublicationClause *p = pa_new_record<pa_PublicationClause>(context, PA_TAG_PUBLICATION_CLAUSE);
    p->new_where = new_where;
    p->new_subscribe_by = new_subscribe_by;
    p->old_where = old_where;
    p->old_subscribe_by = old_subscribe_by;
    p->publication = publication;
    return p;
}

pa_Node *pa_mark_subscribe_by(pa_ParseContext *, pa_Node *expr) {
    if (expr == nullptr) return nullptr;
    // A query standing for the whole expression gives a list of values.
    if (expr->type == E_SELECT || expr->type == E_UNION || expr->type == E_INTERSECT || expr->type == E_EXCEPT)
        static_cast<pa_Block *>(expr)->block_flags |= PA_BLOCK_LIST_VALUED;
    SubscribeByMarker marker;
    ParseTreeAccept(expr, &marker);
    return expr;
}
