// The FROM-tree passes of the rewrite before and around view merging: join
// types normalised with the conditions KEY and NATURAL joins imply
// (NormalizeJoins), old-style outer-join comparisons turned into LEFT
// joins (ConvertOldOuterJoins), the ON-condition scope check
// (CheckJoinScopes) and the outer-join table sets (MarkOuterJoinTables),
// the outer-join simplification and the predicate placement passes.
// Each works on the annotated, scope-linked tree in place and answers
// through the request's error state.
#pragma once

#include <vector>

#include "engine/parser/parse_nodes.h"
#include "engine/semantic/annotation_context.h"
#include "engine/semantic/parse_visitor.h"

// ---- FROM-tree navigation the passes share ----
namespace join_tree {
// A join's two inputs: the first of its input list and the one after it.
inline pa_Node *left_of(pa_Node *join) { return static_cast<pa_Block *>(join)->input; }
inline pa_Node *right_of(pa_Node *join) {
    pa_Node *l = left_of(join);
    return l != nullptr ? sem_next_of(l) : nullptr;
}
inline bool is_join(const pa_Node *n) { return n != nullptr && pa_node_class(n->type) == PA_CLASS_JOIN; }
// The table name record of a FROM item naming a table, else null.
inline pa_TableName *record_of(pa_Node *n) {
    if (n == nullptr || n->type != E_FROM_ITEM) return nullptr;
    pa_Node *t = static_cast<pa_FromItem *>(n)->table;
    return t != nullptr && t->type == E_TABLE_NAME ? static_cast<pa_TableName *>(t) : nullptr;
}
}  // namespace join_tree

// ---- join-type normalisation ----
// Normalises the FROM trees of a statement body or query and of its
// subqueries: CROSS JOIN becomes a comma join, a JOIN without ON a KEY
// JOIN, KEY and NATURAL joins get their generated conditions and become
// JOIN, LEFT, RIGHT or FULL OUTER JOIN, or a comma join. Raises 643, 644,
// 653 and 254.
void NormalizeJoins(AnnotationContext *context, pa_Node *node);
void NormalizeJoinsList(AnnotationContext *context, pa_Node *block);
// One FROM tree: 1 when it held a join other than a comma list.
int NormalizeJoinTree(AnnotationContext *context, pa_Node *node);
// The condition goes to the ON list of an outer join, else to the join's
// placed predicates; ANDed into the list's first conjunct.
void AttachJoinCondition(AnnotationContext *context, pa_Node *join, pa_Node *condition);

// ---- predicate editing (predicate_edits.cpp) ----
// a AND b linked under owner (an OR operand in parentheses); either may be
// null: the other alone, moved under owner; null when both are.
pa_Node *AndPredicates(AnnotationContext *context, pa_Node *a, pa_Node *b, pa_Node *owner);
// ANDs the predicate into the first item of the list (one new item when
// the list is empty), linked under owner.
pa_List *AndIntoPredicateList(AnnotationContext *context, pa_List *list, pa_Node *predicate, pa_Node *owner);
// Puts replacement where old stands under parent (E_PAREN parents
// skipped): an operand of E_AND or E_NOT, or a WHERE item of a block or of
// UPDATE and DELETE. Without a replacement old is taken out: an E_AND
// gives way to its other operand, a WHERE item leaves its list. 107900
// without a parent, 107902 for an operand of E_OR, 107903 for removing an
// E_NOT's operand. 1 when done.
int ReplaceExpr(AnnotationContext *context, pa_Node *parent, pa_Node *old, pa_Node *replacement);
// Puts the FROM tree replacement where old stands as an input of a join,
// of a block or its grouping block, or as UPDATE's and DELETE's FROM tree
// or target; the scope links follow. 0 when old is no input of parent.
int ReplaceJoinInput(AnnotationContext *context, pa_Node *parent, pa_Node *old, pa_Node *replacement);

// ---- old-style outer joins (old_outer_joins.cpp) ----
// a.x *= b.y and a.x =* b.y in WHERE become LEFT joins; 50, 440, 441, 654.
void ConvertOldOuterJoins(AnnotationContext *context, pa_Node *node);
// The outer-join partners of one block's conversion: for each
// null-supplying table reference, the preserved one.
struct SemOldOuterJoins {
    struct Pair {
        pa_TableName *nullSupplying;
        pa_TableName *preserved;
    };
    std::vector<Pair> pairs;
    pa_TableName *PartnerOf(const pa_TableName *reference) const;
    void SetPartner(pa_TableName *nullSupplying, pa_TableName *preserved);
};
// One block (a SELECT, UPDATE or DELETE) with its FROM tree and the node
// whose WHERE list is converted (the SELECT's grouping block when grouped).
void ConvertBlockOldOuterJoins(AnnotationContext *context, pa_Node *block, pa_Node *from, pa_Node *whereOwner);
// 1 when the predicate holds an old-style comparison (through E_ESTIMATE,
// E_PAREN, E_NOT, E_AND and E_OR); each is recorded.
int CollectOldOuterJoins(AnnotationContext *context, pa_Node *predicate, pa_Node *block, SemOldOuterJoins *joins);
// The null-supplying side's table becomes the partner of the preserved
// side's; 50 when the connection does not allow old-style joins, 441 for a
// side over no table or several, 654 for conflicting partners.
void RecordOldOuterJoin(AnnotationContext *context, pa_Node *preserved, pa_Node *nullSupplying, pa_Node *block,
                        SemOldOuterJoins *joins);
// The predicate the column reference of a null-supplying table is part of
// goes into the ON condition of the join above the table, which becomes a
// LEFT join; left in place under OR, IF or CASE, in HAVING or already in
// an ON condition; 441 when it reads other tables.
void MoveOuterJoinPredicate(AnnotationContext *context, pa_TableName *reference, pa_ColumnRef *column,
                            pa_Node *block, const SemOldOuterJoins *joins);
// 1 when every column the expression reads is an unresolved name, a column
// of the block's tables (when a block is given) or of the reference and
// its chain of partners; SELECT subqueries (under ANY, EXISTS or alone)
// when every WHERE predicate of theirs qualifies with their own tables.
int RefersOnlyToTables(pa_TableName *reference, pa_Node *expression, pa_Node *block, const SemOldOuterJoins *joins);
// 1 (and 440 raised) when an ON list below the FROM tree holds one.
int RejectOuterJoinOpsInOn(AnnotationContext *context, pa_Node *from);

// ---- outer-join table sets ----
// A set of the table references of one block, a bit per reference number
// (ref_no), kept in a heap piece of the statement heap: the block, the
// lowest bit set (0 when none), the number of bits, then the bits.
struct SemTableSet {
    pa_Node *block;
    int32_t lowest;
    uint32_t count;
    uint32_t words[1];
};
enum : uint16_t { SEM_TAG_TABLE_SET = 33 };
// The bits a set of the block needs: its largest reference number plus 1
// (1 without references); 0 with 244 raised when such a set would not fit
// in one heap piece.
uint32_t TableSetSize(AnnotationContext *context, pa_Node *block);
SemTableSet *NewTableSet(AnnotationContext *context, pa_Node *block, uint32_t count);
void FreeTableSet(SemTableSet *set);
// Only a reference of the set's block's table_refs is taken.
void AddTable(SemTableSet *set, const pa_TableName *reference);
// The references of the block that the expression's columns are bound to.
void AddTablesOfExpr(SemTableSet *set, AnnotationContext *context, pa_Node *expression);
int TableSetHas(const SemTableSet *set, const pa_TableName *reference);
// The reference of the lowest bit set in both, or null.
pa_TableName *FirstCommonTable(const SemTableSet *set, const SemTableSet *other);
void TableSetUnion(SemTableSet *set, const SemTableSet *other);
void TableSetIntersect(SemTableSet *set, const SemTableSet *other);
void TableSetDifference(SemTableSet *set, const SemTableSet *other);
// The next bit set after `after` (-1 starts at the lowest), or -1.
int32_t TableSetNext(const SemTableSet *set, int32_t after);
// The block's reference of that number, or null.
pa_TableName *TableOfBit(const SemTableSet *set, uint32_t bit);

// Pass 1: an ON condition that names a table its join cannot see: 304.
void CheckJoinScopes(AnnotationContext *context, pa_Node *node);
// Pass 2: each outer join's null-supplying and condition tables, kept on
// the join (null_supplying_tables, condition_tables: SemTableSet pieces,
// made anew each time the pass runs) and marked on the table references
// (ref_flags bits 14 and 16); in SELECT DISTINCT blocks the tables read
// only outside the select list (bit 13).
void MarkOuterJoinTables(AnnotationContext *context, pa_Node *node);
// 1 when every way up from the column reference to block leaves the
// select list aside.
int UsedOnlyOutsideSelectList(pa_Node *reference, pa_Node *block);

// ---- outer-join simplification and placement ----
// Turns outer joins whose null-supplying side is rejected by a conjunct
// above into simpler joins; the flags say whether a FULL join (first) or a
// LEFT or RIGHT join (second) changed anywhere below.
void SimplifyOuterJoins(AnnotationContext *context, pa_Node *node, pa_List *above, bool *fullChanged,
                        bool *oneSidedChanged);
// 1 when the FROM subtree holds an outer join or a derived table.
int HasOuterJoinOrDerived(pa_Node *from);
// The list extended by the column references of the expression (E_COLUMN
// resolved, E_VIEW_COLUMN, E_QUERY_COLUMN, and the columns of the
// expression a view column that is not materialised stands for; with
// unwrapMode 0 alias references too, with 1 the columns of their
// expressions instead, and such view columns only through their
// expressions), only those of the subtree's tables when one is given
// (IsInFromSubtree), without equivalent duplicates unless allowed; a
// subquery gives its outer references.
pa_List *CollectColumnRefs(AnnotationContext *context, pa_Node *expression, pa_List *list, bool allowDuplicates,
                           int unwrapMode, pa_Node *subtree);
// Gives a list's cells (and, when asked, their items) back to the heap.
void FreeList(pa_List *list, bool freePayloads);
// 1 when the table reference lies in the null-supplying input of an outer
// join at or below the FROM node.
int IsNullSupplied(pa_Node *reference, pa_Node *from);
// At a comma or inner join whose subtree holds an outer join or a derived
// table: NOT (column IS NULL) for each column that may be NULL and is not
// null-supplied at the join, unless the join's placed list has it.
void AddIsNotNullPredicates(AnnotationContext *context, pa_Node *join, const std::vector<pa_ColumnRef *> &columns);
// 1 when the table reference lies in the node's FROM tree.
int IsInFromSubtree(pa_Node *reference, pa_Node *node);
// 1 when the query orders or limits its rows or has a WINDOW list (in any
// arm of a set operation): no conjunct from outside may go into it.
int IsNotPushableQuery(pa_Node *query);
// Conjuncts of *list (owned by owner) that read the derived table's output
// columns and nothing else of their FROM tree go into the derived table's
// body: rewritten over the select-list items of every SELECT block (arms
// of set operations), appended to its WHERE (HAVING when grouped). Move
// mode takes each pushed conjunct off the list; copy mode leaves
// equalities there, marked (mark bit 0) so they are not copied again.
// Answers the number pushed.
int PushIntoDerivedTable(AnnotationContext *context, pa_TableName *ref, pa_List **list, pa_Node *owner,
                         bool copyMode);
// Moves every conjunct of WHERE, HAVING and ON lists to the lowest node of
// the FROM tree that can evaluate it, with the outer-join simplification
// run to its fixpoint. Answers the node.
pa_Node *PlacePredicatesRewrite(AnnotationContext *context, pa_Node *node);
pa_Node *PlacePredicates(AnnotationContext *context, pa_Node *node);
