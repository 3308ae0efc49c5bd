// What table-reference resolution and the tree copy need of procedures: a
// procedure call in FROM prepared (opened, its EXECUTE right checked, its
// arguments bound, its result columns given to the reference, its query
// inlined as the reference's body when it can be) and the owner name a
// procedure has for a user. Procedures live above this folder and fill the
// hooks at the database start; with none filled no procedure is found.
#pragma once

#include <stdint.h>

struct AnnotationContext;
struct pa_TableName;

struct SemProcedureHooks {
    // 1, or 0 after raising its error. `ownerContext` is the user whose
    // procedures a name without owner means (-1: the checking user).
    int (*prepare_from_call)(AnnotationContext *context, void *heap, int32_t ownerContext, pa_TableName *ref,
                             bool deferredNames) = nullptr;
    // A heap copy of the user name of the procedure's owner that the call
    // `ref` names for the user, or null when there is none.
    char *(*owner_name)(uint32_t userId, const pa_TableName *ref, const void *heap) = nullptr;
};

// The owner context of an inlined procedure body (a table reference's
// `owner_context`): its body is annotated with that user's privileges.
struct SemOwnerContext {
    int32_t userId;
};

// Installs the hooks, kept by the caller for as long as they are in force
// (null: none).
void sem_set_procedure_hooks(const SemProcedureHooks *hooks);
// The hooks in force, or null.
const SemProcedureHooks *sem_procedure_hooks();
