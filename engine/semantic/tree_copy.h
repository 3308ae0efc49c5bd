// Deep copy of parse trees into the context's heap. Outside relink mode a
// copy is unbound (references lose their table records, their reference
// numbers move to previous_ref_no unless bindings are kept); in relink mode
// references inside the copied subtree are redirected to the copies of the
// blocks and table-name records they referred to. A copy shares no node,
// list cell or name with its source, so editing one never changes the other.
#pragma once

#include "engine/semantic/annotation_context.h"

// The copy recorded for source in the copy map, or source itself.
pa_Node *MapCopied(AnnotationContext *context, pa_Node *source);
// The deep copy of node; null for null, when an error is pending, or when
// this copy failed (the error or internal error has been reported).
pa_Node *CopyParseTree(AnnotationContext *context, pa_Node *node);
// Relink-mode copy used by the rewrite passes.
pa_Node *CopyForRewrite(AnnotationContext *context, pa_Node *node, bool aliasRefsStay, pa_List *keepAliases,
                        bool inferred);
// A new list, one new cell per cell, lines kept. Kind 0: items copied by
// CopyParseTree; kind 1: items are names, duplicated; kind 2: INTO targets
// (the variable copied, the word kept); kind 3: WINDOW entries (the
// definition copied, the name duplicated). Other kinds: internal error
// 107400.
pa_List *CopyNodeList(AnnotationContext *context, pa_List *list, int kind);
// A new table-name record with its names duplicated into the context's heap.
pa_TableName *CopyTableName(AnnotationContext *context, pa_TableName *record);
// The user function a copied call names, looked up for the user the copy is
// made for (the connection's current user when none): 1 when there is one,
// its owner then filled into a name written without one; 0 with the
// request's error cleared when the name is not a plain or member name or no
// function is found.
int ResolveCopiedUserFunction(AnnotationContext *context, pa_Call *call);
// Copies of a window definition (its frame and expressions) and of a
// row limit; null for null.
pa_Window *CopyWindowSpec(AnnotationContext *context, const pa_Window *window);
pa_RowLimit *CopyRowLimit(AnnotationContext *context, const pa_RowLimit *limit);
// A NUL-terminated copy of text in the context's heap (null for null).
char *sem_copy_name(AnnotationContext *context, const char *text);
