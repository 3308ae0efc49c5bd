// The join rewrite driver: per INSERT source, UPDATE, DELETE and SELECT
// block, the join rewrites (outer-join, self-join and foreign-key join
// elimination, subquery flattening) and DISTINCT elimination run until a
// round changes nothing; the equality closure is recomputed after a round
// that changed the FROM tree. Every round either removes a table
// reference, a subquery or a DISTINCT, or ends the loop.
#include "engine/parser/parser.h"
#include "engine/parser/query_records.h"
#include "engine/request/connection.h"
#include "engine/request/cursor_hooks.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/equivalence.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/rewrite_passes.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/view_merge.h"
#include "engine/ddl/options.h"

// Reports over two independent routes: the cursor gets the statement when the options ask for it,
// the connection's tracer only when rewriteTrace is set and its capture level is exactly 1.
// Without a statement nothing is reported.
void rewrite_report_stage(AnnotationContext *c, int stage) {
    pa_Statement *st = c->stmtInfo;
    if (st == nullptr) return;
    if (c->options != nullptr && c->options->traceToCursor && c->cursor != nullptr) c->cursor->TraceRewrite(stage, st);
    IStatementTracer *tracer = c->connection != nullptr ? c->connection->statement_tracer : nullptr;
    if (c->rewriteTrace && tracer != nullptr && tracer->RewriteCapture() == 1)
        tracer->TraceStatement(stage, st, OVCursor::Instance(c->cursor));
}

// Reports stage 6, then answers from the tracer's capture level: 1 stays 1, other levels drop by
// one, so 2 gives 1 and 3 gives 2. Without a statement or tracer the answer is 0.
int rewrite_report_closure(AnnotationContext *c) {
    rewrite_report_stage(c, 6);
    IStatementTracer *tracer = c->connection != nullptr ? c->connection->statement_tracer : nullptr;
    if (c->stmtInfo == nullptr || tracer == nullptr) return 0;
    const int level = tracer->RewriteCapture();
    return level == 1 ? 1 : level - 1;
}

namespace {

bool is_select(const pa_Node *n) { return n != nullptr && n->type == E_SELECT; }

// Null for an ungrouped block. The cast is unchecked, so the caller must pass a block node.
pa_Group *grouping_of(pa_Node *b) {
    pa_Node *in = static_cast<pa_Block *>(b)->input;
    return in != nullptr && in->type == E_GROUP ? static_cast<pa_Group *>(in) : nullptr;
}

// 0x15 is bits 0, 2 and 4; bit 0 is the one measure and distinct_eliminate read as DISTINCT.
void clear_distinct_flags(pa_Select *s) { s->query_flags &= uint8_t(~0x15u); }

// What each round must shrink: table references, subqueries, DISTINCT.
size_t measure(pa_Node *b) {
    // Only the block's own lists count, not those of nested blocks. Two tables, one subquery and
    // DISTINCT measure 4+4+4+1 = 13. A round that trades one subquery for one table reference
    // measures the same and is therefore the last.
    pa_QueryHead *q = static_cast<pa_QueryHead *>(b);
    size_t n = 0;
    for (pa_List *l = q->table_refs; l != nullptr; l = l->next) n += 4;
    for (pa_Node *s = q->subqueries; s != nullptr; s = static_cast<pa_Block *>(s)->next_subquery) n += 4;
    if (b->type == E_SELECT && (q->query_flags & 0x01) != 0) n += 1;
    return n;
}

void closure(AnnotationContext *c, pa_Node *b) {
    eq_infer_block(c, b, b, false);
    rewrite_report_closure(c);
}

// After a round that changed the FROM tree: the conjuncts a flattening
// or an elimination moved are placed again (stage 1), the block's
// conditions simplified with a fresh simplifier (stage 8), and the
// equality closure recomputed (stage 6).
pa_Node *replace_and_close(AnnotationContext *c, pa_Node *b) {
    // Each step may answer another node, so the result is carried on, and a pending error stops
    // the sequence before the next step works on the tree.
    b = PlacePredicatesRewrite(c, b);
    rewrite_report_stage(c, 1);
    if (err_pending()) return b;
    CondNormalizer state;
    state.context = c;
    // Without a connection to ask, standard NULL comparison is assumed.
    state.standardNulls = c->connection == nullptr || opt_get(&c->connection->options, OPT_ANSINULL) != 0;
    b = cond_normalize_statement(&state, b);
    rewrite_report_stage(c, 8);
    if (err_pending()) return b;
    closure(c, b);
    return b;
}

}  // namespace

// Answers 1 when the block needs no DISTINCT, either because its consumer ignores duplicates (w)
// or because its rows are proved unique, which group_flags bit 0x40 records. It is no pure test:
// it clears the DISTINCT flags and may drop an ORDER BY or a row limit.
int block_rows_distinct(AnnotationContext *c, pa_Node *block) {
    if (!is_select(block)) return 0;
    pa_Select *s = static_cast<pa_Select *>(block);
    bool w = false;
    pa_Node *up = GetEnclosingNode(block);
    while (up != nullptr && up->type == E_PAREN) up = GetEnclosingNode(up);
    if (up != nullptr && (up->type == E_ANY || up->type == E_ALL)) {
        // Under ANY or ALL, order matters only together with an active limit, so otherwise it is
        // dropped.
        if (s->row_limit == nullptr || s->row_limit->kind == 0) s->order_by = nullptr;
        // Duplicates may stay only if nothing depends on row counts. From 1, 1, 2 limited to two
        // rows, DISTINCT keeps 1 and 2, but without it 1 and 1 remain and a comparison with 2
        // changes its result.
        w = !(s->order_by != nullptr || (s->row_limit != nullptr && s->row_limit->kind != 0) ||
              s->window_list != nullptr);
    } else if (up != nullptr && up->type == E_EXISTS) {
        // EXISTS asks only whether a row comes back, so a one-row limit is switched off; kind 0 is
        // what the ANY branch also reads as no limit.
        if (s->row_limit != nullptr && uq_limit_is_one(s->row_limit)) s->row_limit->kind = 0;
        w = true;
    }
    // The proof is skipped only when w holds and 0x40 is already set. With w alone it still runs,
    // to record 0x40, though the answer will be 1 either way.
    if (!(w && (s->group_flags & 0x40) != 0)) {
        pa_Group *g = grouping_of(block);
        if (g != nullptr && g->grouping_iter == nullptr) {
            // Groups differ in their keys, so the rows are distinct if every key is selected. With
            // GROUP BY a, b, selecting only a turns groups (1,1) and (1,2) into two equal rows. An
            // empty key list passes, as it yields at most one row.
            bool all = true;
            for (pa_List *gl = g->group_list; gl != nullptr && all; gl = gl->next) {
                bool seen = false;
                for (pa_List *sl = s->select_list; sl != nullptr && !seen; sl = sl->next) {
                    pa_Node *item = static_cast<pa_Node *>(sl->item);
                    while (item != nullptr && item->type == E_ALIAS) item = static_cast<pa_Alias *>(item)->expr;
                    seen = ExprEquivalentCtx(c, static_cast<pa_Node *>(gl->item), item, 0) != 0;
                }
                all = seen;
            }
            if (all) {
                s->group_flags |= 0x40;
                clear_distinct_flags(s);
                return 1;
            }
        }
        // With a grouping_iter no uniqueness proof is tried; only w lets the block through, and
        // 0x40 stays as it was.
        if (g != nullptr && g->grouping_iter != nullptr) {
            if (!w) return 0;
        } else {
            std::vector<pa_TableName *> tables;
            for (pa_List *l = s->table_refs; l != nullptr; l = l->next)
                tables.push_back(static_cast<pa_TableName *>(l->item));
            std::vector<pa_ColumnRef *> bound;
            uq_collect_bound(c, tables, block, &bound, s->select_list, true);
            // A joined row combines one row of each table, so every table must be fixed by the
            // bound columns; one that is not could repeat the same output. A block without tables
            // counts as unique.
            bool unique = true;
            for (pa_TableName *t : tables) unique = unique && uq_table_ref_unique(c, t, bound);
            if (unique) s->group_flags |= 0x40;
            else if (!w) return 0;
        }
    }
    clear_distinct_flags(s);
    return 1;
}

pa_Node *distinct_eliminate(AnnotationContext *c, pa_Node *block, int *changed) {
    if (!is_select(block)) return block;
    pa_Select *s = static_cast<pa_Select *>(block);
    // Must be read before block_rows_distinct, which clears this bit. That call stands first in
    // the condition, so its other effects also reach blocks without DISTINCT.
    const bool had = (s->query_flags & 0x01) != 0;
    if (block_rows_distinct(c, block) && had) {
        s->query_flags &= uint8_t(~0x14u);
        *changed = 1;
        rewrite_report_stage(c, 3);
    }
    return block;
}

pa_Node *rewrite_block(AnnotationContext *c, pa_Node *node) {
    if (node == nullptr || err_pending()) return node;
    switch (node->type) {
    case E_INSERT: {
        pa_Insert *ins = static_cast<pa_Insert *>(node);
        if (ins->query != nullptr) ins->query = rewrite_block(c, ins->query);
        return node;
    }
    case E_UPDATE:
    case E_DELETE: {
        for (;;) {
            const size_t before = measure(node);
            int a = 0, b = 0, d = 0, e = 0;
            node = subquery_flatten(c, node, &a);
            // Flattening can add equalities to the FROM tree, so the closure is renewed before the
            // eliminations that follow.
            if (a && jr_from_root(node) != nullptr) {
                eq_infer_block(c, jr_from_root(node), node, false);
                rewrite_report_closure(c);
            }
            node = fk_join_eliminate(c, node, &b);
            if (node->type == E_DELETE) node = selfjoin_eliminate(c, node, &d);
            outer_join_eliminate(c, node, node, &e);
            // The measure is a whole number that must fall for another round to start, so the loop
            // ends even if a rewrite keeps reporting changes.
            if (err_pending() || !(a || b || d || e) || measure(node) >= before) return node;
        }
    }
    case E_SELECT: {
        for (;;) {
            const size_t before = measure(node);
            int p1 = 0, p2 = 0, p3 = 0, p4 = 0, e = 0;
            outer_join_eliminate(c, node, node, &p1);
            node = subquery_flatten(c, node, &p2);
            rewrite_report_stage(c, 9);
            node = selfjoin_eliminate(c, node, &p3);
            node = fk_join_eliminate(c, node, &p4);
            // The DISTINCT flag e is left out here: removing DISTINCT moves no conditions. It
            // still earns another round, since two tables with DISTINCT fall from 9 to 8.
            if (p1 || p2 || p3 || p4) node = replace_and_close(c, node);
            node = distinct_eliminate(c, node, &e);
            if (err_pending() || !(p1 || p2 || p3 || p4 || e) || measure(node) >= before) return node;
        }
    }
    default: return node;
    }
}

// Works bottom-up: subqueries are finished before the block that holds them, so merging and
// flattening see their final form.
pa_Node *rewrite_joins(AnnotationContext *c, pa_Node *node) {
    if (node == nullptr || err_pending()) return node;
    if (sem_stack_short()) return node;
    switch (node->type) {
    case E_INSERT:
    case E_UPDATE:
    case E_DELETE:
    case E_SELECT: {
        pa_QueryHead *q = static_cast<pa_QueryHead *>(node);
        for (pa_Node *s = q->subqueries; s != nullptr; s = static_cast<pa_Block *>(s)->next_subquery) {
            // The answered node is not linked back into the chain, so a subquery has to keep its
            // own node through the rewrite.
            pa_Node *r = rewrite_joins(c, s);
            if (err_pending()) return node;
            (void)r;
        }
        if (node->type == E_INSERT && static_cast<pa_Insert *>(node)->query != nullptr) {
            pa_Insert *ins = static_cast<pa_Insert *>(node);
            // The source takes the full walk as its own tree, so a set operation works here too.
            ins->query = rewrite_joins(c, ins->query);
            return node;
        }
        // Bodies the subquery rewrites made plain (a DISTINCT eliminated)
        // merge now, before the block's own rewrites and after them.
        if (q->subqueries != nullptr) node = MergeViewsWalk(c, node, nullptr, node, SEM_MERGE_AGAIN);
        if (err_pending()) return node;
        node = rewrite_block(c, node);
        if (err_pending() || node == nullptr || pa_node_class(node->type) != PA_CLASS_BLOCK) return node;
        // The type is tested again because rewrite_block may have answered a different node.
        const bool head = node->type == E_SELECT || node->type == E_UPDATE || node->type == E_DELETE;
        if (head && static_cast<pa_QueryHead *>(node)->subqueries != nullptr)
            node = MergeViewsWalk(c, node, nullptr, node, SEM_MERGE_AGAIN);
        return node;
    }
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        pa_Block *b = static_cast<pa_Block *>(node);
        pa_Node *left = b->input;
        if (left == nullptr) return node;
        // The right arm hangs on the left arm's next, so it is fetched before the left is
        // rewritten and possibly replaced. Both results are then relinked: if L becomes M, the
        // input is M and M's next is the right arm's result.
        pa_Node *right = static_cast<pa_Block *>(left)->next;
        pa_Node *nl = rewrite_joins(c, left);
        pa_Node *nr = right != nullptr ? rewrite_joins(c, right) : nullptr;
        b->input = nl;
        static_cast<pa_Block *>(nl)->next = nr;
        return node;
    }
    default: return node;
    }
}

// Answers 1 on success, also for a statement without a record, and 0 on a pending error, when the
// record keeps pointing at the old root.
int rewrite_joins_pass(AnnotationContext *c, pa_Statement *statement) {
    pa_Node *root = static_cast<pa_Node *>(statement->record);
    if (root == nullptr) return 1;
    pa_Node *r = rewrite_joins(c, root);
    if (err_pending()) return 0;
    statement->record = r;
    return 1;
}
