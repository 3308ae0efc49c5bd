// The annotation and rewrite driver: what the statement front end calls for
// every parsed statement. AnnotateStatement binds the statement's tables to
// their definitions and annotates every clause; RewriteStatement runs the
// rewrite passes in their fixed order over the annotated tree.
//
// Tables: the statement keeps its table list (pa_Statement::table_list)
// across runs; each run works on a table array (the definitions by table
// number). Every definition in an array or list holds one reference of that
// array or list: AnnotateStatement consumes the array it is given (its
// references are released) and hands back the array it worked with, also on
// failure; the caller releases that one with SemReleaseTableArray, and the
// statement's list with SemReleaseTableList when the statement goes.
#pragma once

#include "engine/semantic/annotation_context.h"

struct pa_Statement;
struct pa_ObjectName;
class Connection;
class OVCursor;

// The statement node's front-end flag bits.
enum : uint8_t { SEM_STMT_ANNOTATED = 0x02, SEM_STMT_GROUPED_REWRITE_DONE = 0x04 };

// Releases every definition of the array (null: nothing); the array's
// memory goes with its heap.
void SemReleaseTableArray(SemTableArray *array);
void SemReleaseTableList(SemTableList *list);

// 1 on success, 0 with the error raised. exprOnly: annotate `expression` in
// the statement's context instead of the statement.
int AnnotateStatement(void *heap, void *tableHeap, Connection *connection, OVCursor *cursor, const SemOptions *options,
                      bool exprOnly, pa_Statement *statement, pa_Node *expression, SemTableArray **tables);
int RewriteStatement(void *heap, Connection *connection, OVCursor *cursor, const SemOptions *options,
                     pa_Statement *statement, SemTableArray *tables);
int CompleteStatementRewrite(void *heap, Connection *connection, OVCursor *cursor, const SemOptions *options,
                             pa_Statement *statement, SemTableArray *tables);
int RebindStatementTables(void *heap, Connection *connection, pa_Statement *statement, SemTableArray **tables);
// 1 when the expression holds an aggregate (its name in *name); with name
// null the first one raises 245 with its name instead.
int FindAggregateInFragment(Connection *connection, const SemOptions *options, pa_Node *expression,
                            const char **name);

// Binds the statement's table list into a new array: 1, or 0 with the
// lookup's error raised (a pending error, such as a cancel, fails it too).
int BindStatementTables(AnnotationContext *context, pa_Statement *statement);
// A copy of the array holding the same definitions (each referenced once
// more) with room for ten more.
SemTableArray *CopyTableArray(AnnotationContext *context, const SemTableArray *array);
void SetCurrentStatementRecord(AnnotationContext *context, pa_Node *record);
// The annotation of a query statement (kind 19): the pre-query expression,
// the query, the FOR UPDATE check (315) and a cursor's updatability marks.
int AnnotateQueryStatement(AnnotationContext *context, pa_Statement *statement);
// A table-name node over the four name parts of a record.
pa_TableName *BuildTableNameNode(AnnotationContext *context, const pa_ObjectName *name);
// SELECT 1 FROM the table (aggregates not allowed) stored into the slot,
// the table marked as the target, annotated as a query statement (kind and
// tree put back), and marked updatable: 1, or 0 with the error raised.
int AnnotateTableAsQuery(AnnotationContext *context, pa_Statement *statement, pa_TableName *table, pa_Node **slot);
// Marks the reference as a modification target, and the references of its
// view body too unless it carries the trigger mark.
void MarkTargetTableRefs(pa_TableName *ref);
