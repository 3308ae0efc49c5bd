// The per-run context of annotation and rewriting. This slice holds what the
// tree copy reads and writes; the annotation passes add their fields here.
#pragma once

#include <stdint.h>

#include "engine/parser/parse_nodes.h"

struct pa_ParseContext;
class TableDef;

// An unqualified column name that a copy replaces by (a copy of) an expression.
struct SemSubstitution {
    SemSubstitution *next;
    const char *name;
    pa_Node *expression;
};

// A (source, copy) pair of the copy map.
struct SemCopyPair {
    SemCopyPair *next;
    pa_Node *source;
    pa_Node *copy;
};

enum : uint8_t {
    SEM_FLAG_COPY_RELINK = 1u << 5,    // references inside the copy point to the copies
    SEM_FLAG_COPY_INFERRED = 1u << 6,  // copying an inferred predicate: no query nodes
    SEM_FLAG_KEEP_BINDINGS = 1u << 7,  // keep the table-reference numbers
};

enum : uint8_t {
    SEM_MODE_ALIAS_REFS_STAY = 1u << 0,  // relink: aliases and their references become references
};

class UTCollationImplementationBase;

struct AnnotationContext {
    pa_ParseContext *factory = nullptr;
    void *heap = nullptr;  // owner of the statement heap: every copy is made here
    SemSubstitution *substitutions = nullptr;
    int32_t ownerSource = -1;
    pa_List *withList = nullptr;
    pa_Node *recursiveRef = nullptr;
    int32_t nextTableRefId = 0;
    SemCopyPair *copyMap = nullptr;
    pa_List *keepAliases = nullptr;
    uint8_t flags = 0;
    uint8_t mode = 0;
    TableDef *const *tables = nullptr;  // the statement's table array, by table number
    int32_t tableCount = 0;
    // The database's identifier comparer (names compared by expression
    // equivalence); the "C" collation of the parse when not set.
    const UTCollationImplementationBase *idCompare = nullptr;
};
