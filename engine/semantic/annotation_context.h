// The per-run context of annotation and rewriting: one per run of the
// annotation driver (or of a tree copy made outside it), on the stack of the
// entry that made it, passed by pointer to every annotation routine. The
// routines that enter a nested construct (a block, a derived table, a table
// expansion) save the fields they change and put them back on the way out,
// on success and on failure alike.
//
// The statement's tables are kept twice: the table array (`tableArray`,
// the definitions by table number, each referenced once by the array) and
// the table list (`tableInfo`, the lookup words of each entry and its cached
// definition) that the statement keeps across runs. `tables` and
// `tableCount` mirror the array for the readers that only want the
// definitions (the nullability questions).
#pragma once

#include <stdint.h>

#include "engine/ddl/flagger.h"
#include "engine/parser/parse_nodes.h"

struct pa_ParseContext;
struct pa_ParseOptions;
struct pa_Statement;
class TableDef;
class Connection;
class OVCursor;

// An unqualified column name that a copy replaces by (a copy of) an expression.
struct SemSubstitution {
    SemSubstitution *next;
    const char *name;
    pa_Node *expression;
};

// The result columns of a procedure call in FROM, typed as the procedure
// declares them (its ISYSPROCPARM rows) or as the call lists them: one
// record per reference, in the statement heap.
struct SemColumnType {
    int32_t domain;  // -1: not known
    uint32_t width;
    uint32_t scale;
};
struct SemProcColumns {
    SemProcColumns *next;
    const pa_TableName *ref;
    uint32_t count;
    SemColumnType *types;  // by column number - 1
};

// A (source, copy) pair of the copy map.
struct SemCopyPair {
    SemCopyPair *next;
    pa_Node *source;
    pa_Node *copy;
};

enum : uint8_t {
    SEM_FLAG_DEFERRED_NAMES = 1u << 0,  // unresolved unqualified names are kept; no table expansions
    SEM_FLAG_REDUCED = 1u << 1,         // reduced annotation (engine requests only)
    SEM_FLAG_FLAGGER = 1u << 2,         // SQL conformance flagging
    SEM_FLAG_FLAGGER_STRICT = 1u << 3,
    SEM_FLAG_PRIV_MARKING = 1u << 4,   // the privilege pass computes a cursor's updatability marks
    SEM_FLAG_COPY_RELINK = 1u << 5,    // references inside the copy point to the copies
    SEM_FLAG_COPY_INFERRED = 1u << 6,  // copying an inferred predicate: no query nodes
    SEM_FLAG_KEEP_BINDINGS = 1u << 7,  // keep the table-reference numbers
};

enum : uint8_t {
    SEM_MODE_ALIAS_REFS_STAY = 1u << 0,  // relink: aliases and their references become references
    SEM_MODE_IN_ON_CONDITION = 1u << 1,
    SEM_MODE_IN_TABLE_SCOPE = 1u << 2,
    SEM_MODE_NULL_SUPPLYING = 1u << 3,
};

// Heap tag of table arrays and table lists.
enum : uint16_t { SEM_TAG_TABLE_ARRAY = 601, SEM_TAG_PROC_COLUMNS = 604 };

// The table array: capacity, count, then the definitions by table number
// (null allowed), each holding one reference of the array's.
struct SemTableArray {
    uint32_t capacity;
    uint32_t count;
    TableDef *defs[1];
};

// One entry of a statement's table list: the lookup words and the cached
// definition (none for temporary tables, which are never cached).
struct SemTableEntry {
    pa_Node *ownerNode;
    pa_Node *nameNode;
    const char *ownerName;
    const char *tableName;
    TableDef *def;  // holds a reference of the list's
};
// The statement's table list: a header (capacity, count, the definition
// generation it was bound at) and its entries.
struct SemTableList {
    uint32_t capacity;
    uint32_t count;
    uint32_t generation;
    SemTableEntry entries[1];
};

// Host-variable descriptions (the cursor's): domain, width and scale of the
// variable with the index; false when the cursor does not know it.
class ISemHostVariables {
public:
    virtual ~ISemHostVariables() = default;
    virtual bool Describe(uint32_t index, uint16_t *domain, uint16_t *width, uint16_t *scale) = 0;
};

// The request words and settings the passes read, besides the parse options.
struct SemOptions {
    const pa_ParseOptions *parse = nullptr;
    bool keepAsWritten = false;
    bool noTableExpansion = false;
    bool reannotate = false;
    bool qualifyOwners = false;
    // Request words the engine sets for its own statements; no client
    // statement or option reaches them.
    bool bindOnly = false;
    bool reducedAnnotation = false;
    bool deferredNames = false;
    bool stopAfterOuterJoins = false;
    bool noCursorMarks = false;
    bool rewriteSpecialTables = false;
    bool traceToCursor = false;
    // The privilege pass's words, engine callers only: every check passes
    // (statements the engine runs on its own behalf); UPDATE and DELETE
    // need SELECT on the columns they read; a query over more than one
    // table is not updatable (any statement, or only cursor statements:
    // two different words, not the first settings word of target location).
    // The last three are also taken from the connection's options
    // (ansi_permissions; ansi_update_constraints Strict, Cursors), which
    // only ever make the checks stricter.
    bool noPrivilegeChecks = false;
    bool readForWrite = false;
    bool singleTableUpdates = false;
    bool singleTableCursorUpdates = false;
    // A statement run with another user's privileges (a procedure's owner,
    // set by the procedure code): that user's id, -1 for none.
    int32_t runAsUserId = -1;
    // The statement's quantified-rewrite setting: 0 keeps ANY and ALL
    // comparisons as written (the server's own switch can turn the
    // rewrite off for every statement).
    uint16_t quantifiedRewrite = 1;
    // An UPDATE may not order its rows by a column it assigns (314); an
    // engine caller's word.
    bool refuseOrderOnAssigned = false;
    // References to one table under one name reconcile their table hints
    // when they are unified (167 when they disagree); an engine caller's word.
    bool hintReconciliation = false;
    // Told after each rewrite pass that succeeded, with the pass's name and
    // the statement as the pass left it; an engine caller's hook (tests run
    // a tree validator through it), never set from a client.
    void (*passObserver)(void *arg, const char *pass, pa_Statement *statement) = nullptr;
    void *passObserverArg = nullptr;
};

class UTCollationImplementationBase;

struct AnnotationContext {
    pa_ParseContext *factory = nullptr;
    // The database's identifier comparer (names compared by expression
    // equivalence); the "C" collation of the parse when not set.
    const UTCollationImplementationBase *idCompare = nullptr;
    const UTCollationImplementationBase *nameCompare = nullptr;
    void *heap = nullptr;  // owner of the statement heap: every copy is made here
    void *tableHeap = nullptr;  // owner of the heap of table arrays and lists (the statement heap when none)
    void *procScope = nullptr;
    Connection *connection = nullptr;
    const SemOptions *options = nullptr;
    ISemHostVariables *hostVars = nullptr;
    OVCursor *cursor = nullptr;
    pa_Node *currentBlock = nullptr;
    SemTableArray *tableArray = nullptr;
    SemTableList *tableInfo = nullptr;
    pa_TableName *derivedStack = nullptr;
    pa_TableName *expandingRef = nullptr;
    pa_TableName *viewRef = nullptr;
    pa_List *withList = nullptr;
    pa_Node *recursiveRef = nullptr;
    pa_TableName *procRef = nullptr;
    pa_ColumnRef *atVariable = nullptr;
    pa_Statement *stmtInfo = nullptr;
    pa_Node *statementRecord = nullptr;  // the current DML record (SetCurrentStatementRecord)
    SemSubstitution *substitutions = nullptr;
    SemProcColumns *procColumns = nullptr;
    int32_t ownerSource = -1;
    SemCopyPair *copyMap = nullptr;
    pa_List *keepAliases = nullptr;
    uint8_t flags = 0;
    uint8_t mode = 0;
    int32_t derivedDepth = 0;
    int32_t inlineDepth = 0;
    // The owner of the inlined procedure body being annotated, -1 for none.
    int32_t inlineOwner = -1;
    uint32_t aliasDepth = 0;
    int32_t nextTableRefId = 0;
    // A statement run with another user's privileges (a procedure owner's)
    // checks that user instead of the connection's.
    bool runAsOn = false;
    int32_t runAsUserId = -1;
    // The privilege pass's strictness words in force (the request's words
    // or the connection's options, see SemOptions).
    bool readForWrite = false;
    bool singleTableUpdates = false;
    bool singleTableCursorUpdates = false;
    // The rewrite of this statement is traced (its tracer records event 9):
    // each stage is recorded when the tracer's rewrite capture is 1.
    bool rewriteTrace = false;
    TableDef *const *tables = nullptr;  // the statement's table array, by table number
    int32_t tableCount = 0;
    // The statement's conformance flagger: the connection's two levels
    // (sql_flagger_error_level, sql_flagger_warning_level), which decide
    // whether a non-standard construct is an error (494), a warning (723)
    // or neither (FlagNonStandard). Apart from the flags byte: the flagger
    // bits there (SEM_FLAG_FLAGGER, 111) and the engine's request words
    // never come from these levels.
    a_flagger_settings conformance{};
    bool conformanceOn = false;
};
