// Annotation of query expressions: names bound to table references and
// select-list aliases, table references bound to their definitions and
// bodies, and a preliminary type in every expression node.
//
// Every routine reports failure through the request's error state: a null
// or 0 answer means an error is pending (not-found answers of the
// resolvers excepted, which raise nothing and leave the decision to the
// caller). Nothing is rolled back: a partly annotated tree is dropped by
// its caller. Routines that enter a nested construct put back what they
// changed in the context on every way out.
#pragma once

#include "engine/semantic/annotation_context.h"

// Error rows raised by the annotation passes.
enum : int {
    SEM_ERR_TRIGGER_CHECK_OPTION = 24,   // SQLCODE -1125
    SEM_ERR_FLAGGER = 111,               // SQLCODE -1031
    SEM_ERR_WINDOW_RANGE_ORDER = 171,    // SQLCODE -966
    SEM_ERR_WINDOW_NEEDS_ORDER = 172,    // SQLCODE -965
    SEM_ERR_WINDOW_FRAME = 187,          // SQLCODE -950
    SEM_ERR_WINDOW_ORDER = 188,          // SQLCODE -949
    SEM_ERR_WINDOW_PARTITION = 189,      // SQLCODE -948
    SEM_ERR_WINDOW_UNKNOWN = 190,        // SQLCODE -947
    SEM_ERR_NO_CLUSTERED_INDEX = 167,    // SQLCODE -970
    SEM_ERR_NOT_RECURSIVE = 199,         // SQLCODE -938
    SEM_ERR_RECURSIVE_NO_COLUMNS = 214,  // SQLCODE -922
    SEM_ERR_NO_BODY = 215,               // SQLCODE -921
    SEM_ERR_RECURSIVE_MISPLACED = 221,   // SQLCODE -914
    SEM_ERR_STACK = 244,                 // SQLCODE -890
    SEM_ERR_AGGREGATE_IN_FRAGMENT = 245, // SQLCODE -889
    SEM_ERR_GENERATED_NO_NAME = 255,     // SQLCODE -874
    SEM_ERR_AGGREGATE_TOO_FAR = 267,     // SQLCODE -862
    SEM_ERR_AGGREGATE_MIXED = 268,       // SQLCODE -861
    SEM_ERR_ORDER_NAME = 274,            // SQLCODE -854
    SEM_ERR_SET_ITEM = 282,              // SQLCODE -846
    SEM_ERR_OWNER_QUALIFIER = 283,       // SQLCODE -845
    SEM_ERR_ALIAS_DEPTH = 297,           // SQLCODE -831
    SEM_ERR_DUPLICATE_ALIAS = 298,       // SQLCODE -830
    SEM_ERR_ORDER_ON_ASSIGNED = 314,     // SQLCODE -814
    SEM_ERR_NOT_UPDATABLE = 315,         // SQLCODE -813
    SEM_ERR_TOO_FEW_ITEMS = 316,         // SQLCODE -812
    SEM_ERR_NO_PATH = 359,               // SQLCODE -763
    SEM_ERR_NO_CLASS = 360,              // SQLCODE -762
    SEM_ERR_NO_FIRST_BLOCK = 394,        // SQLCODE -727
    SEM_ERR_FLAGGED = 494,               // SQLCODE -627
    SEM_ERR_INTERNAL = 533,              // SQLCODE -301
    SEM_ERR_QUERY_NOT_UPDATABLE = 609,   // SQLCODE -192
    SEM_ERR_HINT_INDEX = 618,            // SQLCODE -183
    SEM_ERR_DERIVED_COLUMNS = 627,       // SQLCODE -163
    SEM_ERR_VALUE_OUT_OF_RANGE = 632,    // SQLCODE -158
    SEM_ERR_EXPRESSION = 634,            // SQLCODE -156
    SEM_ERR_UNION_WIDTH = 637,           // SQLCODE -153
    SEM_ERR_ORDER_ITEM = 638,            // SQLCODE -152
    SEM_ERR_SUBQUERY_WIDTH = 639,        // SQLCODE -151
    SEM_ERR_AGGREGATE_MISPLACED = 640,   // SQLCODE -150
    SEM_ERR_AMBIGUOUS_COLUMN = 646,      // SQLCODE -144
    SEM_ERR_UNKNOWN_USER = 650,          // SQLCODE -140
    SEM_ERR_UNKNOWN_COLUMN = 647,        // SQLCODE -143
    SEM_ERR_UNKNOWN_QUALIFIER = 648,     // SQLCODE -142
    SEM_ERR_DUPLICATE_CORRELATION = 651, // SQLCODE -139
    SEM_ERR_NOT_SUPPORTED = 656,         // SQLCODE -134
    SEM_ERR_NOTHING_ASSIGNED = 660,      // SQLCODE -130
    SEM_ERR_PERMISSION = 668,            // SQLCODE -121
    SEM_ERR_NO_PRIMARY_KEY = 671,        // SQLCODE -118
    SEM_ERR_NO_VIEW_DEFINITION = 673,    // SQLCODE -114
    SEM_ERR_FLAGGER_WARNING = 723,       // SQLCODE 107
};

// Value-domain codes the preliminary types use.
enum : uint16_t {
    SEM_D_ANY = 0,
    SEM_D_SMALLINT = 3,
    SEM_D_INT = 5,
    SEM_D_NUMERIC = 9,
    SEM_D_DOUBLE = 12,
    SEM_D_STRING = 13,
    SEM_D_VARCHAR = 15,
    SEM_D_BINARY = 21,
    SEM_D_TIME = 25,
    SEM_D_DATE = 26,
    SEM_D_TIMESTAMP = 27,
    SEM_D_DEFERRED = 34,  // a deferred name: typed when it is resolved
};

// Message numbers of the texts annotation raises with.
enum : uint32_t {
    MSG_FLAG_VARIABLE = 14683,
    MSG_FLAG_CONSTRUCT = 5049,  // a flagged construct that has no text of its own
    MSG_PERMISSION_EXECUTE = 8295,
};

// Bits of a SELECT block's group_flags (the grouping state; bit 1 is the
// builders' aggregates-without-GROUP-BY mark) and block_flags used here.
enum : uint8_t {
    SEM_GROUP_BLOCK = 0x01,       // grouped through a grouping block
    SEM_GROUP_AGGREGATE = 0x04,   // an aggregate of this block was seen
    SEM_GROUP_OUTER_AGG = 0x08,   // an aggregate of an enclosing block is used here
    SEM_GROUP_NO_AGG_1 = 0x10,    // aggregates not allowed
    SEM_GROUP_NO_AGG_2 = 0x20,
    SEM_BLOCK_UPDATABLE = 0x08,
    SEM_BLOCK2_LOAD_TARGET = 0x01,  // block_flags2: the block of a LOAD TABLE
    SEM_BLOCK2_LOAD_CHECKS = 0x02,  // ... whose CHECK constraints are checked
    SEM_BLOCK_CORRELATED = 0x10,
};

// ---- names (column and correlation-name resolution) ----
pa_Node *ResolveColumnRef(AnnotationContext *context, pa_ColumnRef *identifier);
pa_TableName *FindTableRefByQualifier(AnnotationContext *context, const char *qualifier, pa_ColumnRef *identifier);
int MatchCorrelationName(AnnotationContext *context, pa_TableName *ref, const char *qualifier,
                         pa_ColumnRef *identifier);
pa_TableName *AddTableRefToScope(AnnotationContext *context, TableDef *def, pa_TableName *ref);
int32_t RegisterTableDef(AnnotationContext *context, TableDef *def, pa_TableName *ref);
int BindColumnToTableRef(AnnotationContext *context, pa_ColumnRef *identifier, int32_t column, pa_TableName *ref);
pa_Node *ResolveTableNameArgument(AnnotationContext *context, pa_ColumnRef *identifier);
void RecordOuterReference(AnnotationContext *context, pa_ColumnRef *identifier);
void FlagNonStandard(AnnotationContext *context, uint32_t feature, const char *text, int position);
// Variables, then the columns of the scopes (ResolveColumnRef); null when
// nothing matches (nothing raised for that).
pa_Node *ResolveVariable(AnnotationContext *context, pa_ColumnRef *identifier);
// 1 when the expression holds an aggregate of its own level (subqueries not
// entered; alias references followed, at most 20 deep: row 297).
int ContainsAggregate(AnnotationContext *context, pa_Node *expression);
// The name of a select-list item: an alias's name, a column's, a member's
// (its target's, else its last part's), the first argument's of a
// nullable_constant call (with a context); otherwise null.
const char *ExprName(AnnotationContext *context, pa_Node *item);
// The definition of a reference's table-list entry, or null.
TableDef *SemTableOf(AnnotationContext *context, const pa_TableName *ref);

// ---- expressions ----
pa_Node *AnnotateExpr(AnnotationContext *context, pa_Node *node);
int AnnotateExprList(AnnotationContext *context, pa_List *list);
int AnnotateColumnList(AnnotationContext *context, pa_List *list);
struct SemKeepFlags {
    uint8_t flags;
    int32_t number;
};
pa_Node *AnnotateQualifiedRef(AnnotationContext *context, pa_Member *node, const SemKeepFlags *keep, pa_Node **out);
// Function calls: arguments annotated, an aggregate given its owning block
// (its own, or the enclosing block its arguments refer to), a window
// merged and checked, the name bound (FOR XML expanded).
// The call, or null with the error pending.
pa_Node *AnnotateFunctionCall(AnnotationContext *context, pa_Call *call);
// Inserts after the list position the table's name (a string) and a call
// forxml_sep(), both annotated: the position of the call, or null.
pa_List *AppendForXmlSeparator(AnnotationContext *context, pa_List *position, pa_TableName *ref);
// 0 when the expression refers to no column of the block's tables, 1 when
// all its columns belong to one table reference (*out; one already there
// must match), 99 for several or a subquery.
int SingleTableOfExpr(pa_Node *expression, pa_Select *block, pa_TableName **out);

// ---- aggregate levels and typing ----
// Levels: 0 nothing, 1 constants, 2 the aggregate's own block, 3 one
// enclosing block only, 4 mixed.
int CombineLevel(int a, int b, bool strictOuter);
int AggregateLevel(AnnotationContext *context, pa_Call *call, pa_Node *expr, int level);
// 0 (634 raised) when the expression refers to an enclosing block.
int CheckAggregateArgument(AnnotationContext *context, pa_Call *call, pa_Node *expr);
// 1 when the aggregate belongs to the enclosing block; 0 otherwise (268 or
// 634 raised for mixed levels or a non-aggregate of the enclosing block).
int AggregateOwnerLevel(AnnotationContext *context, pa_Call *call);
int ClassifyColumnForAggregate(AnnotationContext *context, pa_Call *call, pa_ColumnRef *column);
// 639 unless the query's first SELECT block has exactly one item.
void RequireSingleSelectItem(AnnotationContext *context, pa_Node *query);
// The value of a hexadecimal literal of at most four bytes; a longer one
// raises 632 naming the literal and answers 0.
uint32_t HexIntegerValue(const pa_Node *leaf);
// Raises the row with the dotted text of a member chain (cut to 149 bytes).
void RaiseWithMemberText(pa_Node *member, int entry);
void CopyDomain(pa_Node *to, const pa_Node *from);
void SetStringDomain(pa_Node *node, uint16_t length);
void SetIntegerDomain(pa_Node *node, int64_t value);
void SetSmallIntDomain(pa_Node *node);
void SetDomain(pa_Node *node, uint16_t code, uint32_t length, uint32_t scale);
void SetColumnDomainFromTable(AnnotationContext *context, pa_ColumnRef *column);
// 715 when no error is pending, else the pending row.
int CurrentErrorEntry();

// ---- null-extended and grouping expressions ----
// The item to keep: the item (nothing wrapped, or its alias now holds the
// wrapper), the wrapper nullable_constant(item[, witness]), or null.
pa_Node *WrapNullableConstant(AnnotationContext *context, pa_Node *item, pa_Node *block, bool grouping);
int MayBeNonNullWhenNullExtended(AnnotationContext *context, pa_Node *expression);
pa_Node *MakeRowidCall(AnnotationContext *context, pa_TableName *ref);
int UsesSpecialTable(AnnotationContext *context, uint32_t role);
int IsNullableConstantCall(const UTCollationImplementationBase *names, const pa_Node *expression);

// ---- query blocks ----
void AnnotateQueryBlock(AnnotationContext *context, uint32_t kind, pa_Node *query);
void AnnotateSubquery(AnnotationContext *context, uint32_t kind, pa_Node *query, pa_Node *enclosing, bool annotate);
void AnnotateDerivedTable(AnnotationContext *context, pa_Node *query, bool keepOuter);
void AnnotateOrderBy(AnnotationContext *context, pa_Node *node);
int SelectListWidth(pa_Node *query);
int CheckAliasRefDepth(AnnotationContext *context, pa_Node *expression);
pa_List *ExpandStarForTable(AnnotationContext *context, pa_TableName *ref, pa_List *after);
void SetSelectListToOne(AnnotationContext *context, pa_Select *block, pa_List *position);
void SimplifyExistsSelectList(AnnotationContext *context, pa_Select *block);
// The first SELECT block of a query expression (left arms followed).
pa_Select *FirstSelectBlock(pa_Node *query);

// ---- FROM trees and table references ----
// Walks a FROM tree: every table reference resolved, every ON condition
// annotated. 1 on success.
int AddJoinConditions(AnnotationContext *context, pa_Node *from);
// Annotates the predicates attached to a FROM item or join; 0 at the first
// failure.
int AnnotateAttachedPredicates(AnnotationContext *context, pa_Node *node);
pa_TableName *ResolveTableRef(AnnotationContext *context, pa_TableName *ref, int firstPass, int extra);
int AnnotateDerivedColumns(AnnotationContext *context, pa_TableName *ref, bool keepOuter);

// ---- a base table's own expressions ----
// One publication's conditions on a table reference (its
// publication_conditions chain): the annotated SUBSCRIBE BY and WHERE
// copies (either may be none) and the publication's number.
struct SemPublicationCondition {
    SemPublicationCondition *next;
    pa_Node *subscribe_by;
    pa_Node *where;
    int32_t publication;
};
// Attaches the table's computed columns, CHECK constraints (with force or
// when MayAddTableExpansions holds) and publications' conditions to a
// base-table reference, each annotated in the table's own scope: 1, or 0
// with the error raised. Nothing happens for deferred names, without force
// while another table's expressions or a view body are expanded, and for
// references without a catalog table of kind 1, 3 or 4.
int ExpandTableDefinitions(AnnotationContext *context, pa_TableName *ref, bool force);
// The expression annotated with the reference as the only table in scope,
// no enclosing block and no select-list aliases: the answer of
// AnnotateExpr.
pa_Node *AnnotateInTableScope(AnnotationContext *context, pa_TableName *ref, pa_Node *expression);
// 1 when the current block takes its tables' expansions: a top-level query
// head, not read-only, and for a SELECT block not DISTINCT and without
// block flags 0-2; never for deferred names, noTableExpansion or
// keepAsWritten.
int MayAddTableExpansions(AnnotationContext *context);
// Wraps each select-list item of every SELECT block of the query in a cast
// to the declared type in its position (an alias keeps its name: its
// expression is wrapped). 1.
int CastDerivedColumns(AnnotationContext *context, pa_Node *query, const struct pa_DerivedColumn *types);
// Walks the view chain of `view` (innermost first along containing_view)
// from the outermost view in: once a view has CHECK OPTION (or `inherited`
// is set) it and every view inside it add their WHERE conditions to the
// reference's check_option; a body that is not a simple SELECT block ends
// the walk. 1 when a check option applies.
int CollectCheckOptionConditions(AnnotationContext *context, pa_TableName *ref, pa_TableName *view, bool inherited);
// 1 when the reference or a view it lies in was declared WITH CHECK OPTION.
int ViewChainHasCheckOption(const pa_TableName *ref);
// The trigger flags of a table reference: 0x01 triggers for the
// statement's change (annotation), 0x02, 0x04, 0x08 INSERT, UPDATE, DELETE
// triggers on its table or an enclosing view's (the cursor marks).
enum : uint8_t {
    SEM_TRIGGER_FOR_EVENT = 0x01,
    SEM_TRIGGER_INSERT = 0x02,
    SEM_TRIGGER_UPDATE = 0x04,
    SEM_TRIGGER_DELETE = 0x08,
};
// 1 when the table's definition has triggers for the change (E_INSERT,
// E_UPDATE or E_DELETE) before each row or instead of each row (the first
// or third of its five lists of that event).
int TableHasTriggersFor(AnnotationContext *context, const TableDef *def, int node_type);

// ---- privileges ----
// Privilege bits of the checks: 1 SELECT, 2 INSERT, 4 DELETE, 8 UPDATE,
// 32 TRUNCATE.
enum : uint32_t { SEM_PRIV_SELECT = 1, SEM_PRIV_INSERT = 2, SEM_PRIV_DELETE = 4, SEM_PRIV_UPDATE = 8,
                  SEM_PRIV_TRUNCATE = 32 };
class UserDef;
// The statement check: the node's updatability (609 for a change through a
// query that is not updatable), then every table reference of the node
// (a query or DML block's list; the one table of TRUNCATE TABLE, READTEXT
// and WRITETEXT) checked for the privileges; 0 after raising 668 naming
// the privilege and the table.
int priv_check_statement(AnnotationContext *context, pa_Node *block, uint32_t mask);
// The declared type of a procedure call's result column (1-based); false
// when the reference is no procedure call of this run or the column has no
// known type.
bool SemProcedureColumnType(const AnnotationContext *context, const pa_TableName *ref, int32_t column_no,
                            SemColumnType *out);

// Null rejection (null_rejection.cpp). The class of a predicate for a FROM
// subtree: 0 false or unknown whenever the subtree's columns are all NULL,
// 1 it may be true then, 2 it does not refer to the subtree (244 raised
// and 1 when the stack is short). Concatenation, and `+` unless both
// operands are known numbers or dates, never reject through their
// operands (the dialect's concatenation keeps the other operand).
int IsNullRejecting(pa_Node *subtree, pa_Node *predicate);
// The optimizer's form: 1 when the class is 0, else 0.
int IsNullRejectingPredicate(pa_Node *subtree, pa_Node *predicate);
// Appends every conjunct of the list of class 0 for the subtree to the
// collected list (new cells in the statement heap), setting *found when
// there is one.
int CollectNullRejecting(AnnotationContext *context, pa_Node *subtree, pa_List *list, pa_List **collected,
                         bool *found);
// 1 when the FROM tree holds a LEFT, RIGHT, FULL or FULL OUTER join.
int HasOuterJoin(pa_Node *from);

// Target location of an UPDATE or DELETE that is not positioned
// (target_location.cpp): without a FROM clause the target becomes the FROM
// tree (the block's input too); a target naming a table of the FROM clause
// (the next reference of its same-table ring) is merged with it and the
// target item then holds that reference; else the FROM clause and the
// target become a comma join, the target on the right. 0 with an error
// pending.
// The UPDATE branch of AnnotateStatement (update_annotation.cpp): 1, or 0
// with the error raised.
int AnnotateUpdateStatement(AnnotationContext *context, pa_Update *update);
int SettleTarget(AnnotationContext *context, pa_Node *statement, pa_Node **target, pa_Node **from, bool update);
// Makes F stand for both references: T's column references and computed
// columns bound to F, F in T's place in the statement's scope list, and
// what F leaves unset taken from T.
void MergeTableRefs(AnnotationContext *context, pa_TableName *t, pa_TableName *f, pa_Node *statement);
// Gives `to` a copy of the index-hint name (null: none) on `heap`, or on
// the statement's heap when that is null, and frees the text it held.
void SetIndexHintName(AnnotationContext *context, pa_TableName *to, void *heap, const char *name);

// One reference, without audit records; raises 668 itself.
int priv_check_table_ref(AnnotationContext *context, pa_TableName *ref, uint32_t privileges);
// The recursive core: views and derived tables followed down to their
// tables, column privileges when retry is asked.
bool priv_check_ref(AnnotationContext *context, UserDef *user, pa_TableName *ref, uint32_t privileges, uint32_t grant,
                    bool audit, bool retry);
// EXECUTE of a procedure (called in FROM, or a user function) by the
// checking user, or inside a view's body by the view's owner: its creator
// and a user with DBA authority need nothing, any other user an EXECUTE
// grant to it or a group it belongs to; 0 after raising 668 naming the
// procedure.
int priv_check_execute(AnnotationContext *context, const char *name, uint32_t proc_id, int32_t creator);
// The updatability marks of a cursor's query: INSERT and DELETE allowed
// per table reference, the update mark of each select-list column.
void priv_mark_insert_delete(AnnotationContext *context, pa_Node *query);
void priv_mark_update_columns(AnnotationContext *context, pa_Node *query);
