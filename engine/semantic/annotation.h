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
    SEM_ERR_NO_CLUSTERED_INDEX = 167,    // SQLCODE -970
    SEM_ERR_NOT_RECURSIVE = 199,         // SQLCODE -938
    SEM_ERR_RECURSIVE_NO_COLUMNS = 214,  // SQLCODE -922
    SEM_ERR_NO_BODY = 215,               // SQLCODE -921
    SEM_ERR_RECURSIVE_MISPLACED = 221,   // SQLCODE -914
    SEM_ERR_STACK = 244,                 // SQLCODE -890
    SEM_ERR_AGGREGATE_IN_FRAGMENT = 245, // SQLCODE -889
    SEM_ERR_GENERATED_NO_NAME = 255,     // SQLCODE -874
    SEM_ERR_ORDER_NAME = 274,            // SQLCODE -854
    SEM_ERR_OWNER_QUALIFIER = 283,       // SQLCODE -845
    SEM_ERR_ALIAS_DEPTH = 297,           // SQLCODE -831
    SEM_ERR_DUPLICATE_ALIAS = 298,       // SQLCODE -830
    SEM_ERR_NOT_UPDATABLE = 315,         // SQLCODE -813
    SEM_ERR_TOO_FEW_ITEMS = 316,         // SQLCODE -812
    SEM_ERR_NO_FIRST_BLOCK = 394,        // SQLCODE -727
    SEM_ERR_FLAGGED = 494,               // SQLCODE -627
    SEM_ERR_HINT_INDEX = 618,            // SQLCODE -183
    SEM_ERR_DERIVED_COLUMNS = 627,       // SQLCODE -163
    SEM_ERR_EXPRESSION = 634,            // SQLCODE -156
    SEM_ERR_UNION_WIDTH = 637,           // SQLCODE -153
    SEM_ERR_ORDER_ITEM = 638,            // SQLCODE -152
    SEM_ERR_SUBQUERY_WIDTH = 639,        // SQLCODE -151
    SEM_ERR_AGGREGATE_MISPLACED = 640,   // SQLCODE -150
    SEM_ERR_AMBIGUOUS_COLUMN = 646,      // SQLCODE -144
    SEM_ERR_UNKNOWN_COLUMN = 647,        // SQLCODE -143
    SEM_ERR_UNKNOWN_QUALIFIER = 648,     // SQLCODE -142
    SEM_ERR_DUPLICATE_CORRELATION = 651, // SQLCODE -139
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
// The name of a select-list item (alias name, column name), or null.
const char *ExprName(pa_Node *item);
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
// Function calls (bound through the built-in registry): arguments
// annotated, aggregates marked on their block. The call or null.
pa_Node *AnnotateFunctionCall(AnnotationContext *context, pa_Call *call);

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
pa_TableName *ResolveTableRef(AnnotationContext *context, pa_TableName *ref, int firstPass, int extra);
int AnnotateDerivedColumns(AnnotationContext *context, pa_TableName *ref, bool keepOuter);

// ---- privileges ----
// Privilege bits of the checks: 1 SELECT, 2 INSERT, 4 DELETE, 8 UPDATE,
// 32 TRUNCATE (ALTER).
enum : uint32_t { SEM_PRIV_SELECT = 1, SEM_PRIV_INSERT = 2, SEM_PRIV_DELETE = 4, SEM_PRIV_UPDATE = 8,
                  SEM_PRIV_TRUNCATE = 32 };
// Checks the rights of the connection's user on every catalog table of the
// block's scope list (SELECT for a query block, the mask for the target of
// a DML record); 0 after raising the permission error.
int priv_check_statement(AnnotationContext *context, pa_Node *block, uint32_t mask);
