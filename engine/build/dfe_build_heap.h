// The build heap: the state one unit of expression building owns (a
// statement being optimized, a procedure statement, an operator that builds
// its own expressions). It lives in its owner's engine heap, and so do its
// nodes (allocated near it). It keeps every finished node on one of three
// intrusive lists (constants, host variables, other nodes; newest first,
// linked through the node's next-in-heap field), numbers each node once as
// it adopts it, holds the statement's option snapshot and host-variable
// values, and releases everything together or rolls back to a mark.
//
// Invariants:
// - A node is adopted exactly once; its number is the counter at adoption,
//   so numbers order the nodes by creation and every list is sorted by
//   number, newest first. Release from a number pops list heads only.
// - The last number handed out is 2147483646: reaching 2147483647 raises
//   244 (the node keeps 2147483646).
// - The option snapshot is taken once when the heap is made and lives until
//   the heap is destroyed: ending optimization leaves it in place, since
//   execution still reads it. It is released exactly once.
// - A host-value list is freed by the heap only when the heap made it
//   (`hostVarValuesOwned`); a list installed from the statement stays the
//   statement's.
// - Build heaps never relocate (the node tags have no pointer layouts).
//
// Scopes (engine/build/dfe_scope.h) are pushed newest first on `scopes`;
// a mark carries the next scope number and rollback destroys the scopes at
// or above it. Built-in call frames made for nodes of the heap
// (`dfe_heap_new_call_frame`) are kept on `callFrames`, linked through the
// frame's own next word; they go with the nodes they were made for.
//
// One task uses a heap at a time; nothing locks.
#pragma once

#include <stdint.h>

class dfe_Base;
class dfe_ExprBuilder;
class dfe_LocationScope;
class a_dfe;
class dfm_CallFrame;
class a_dfe_replaced_by;
class Connection;
class a_hostvar_values;
struct a_value;
struct a_option_snapshot;
struct a_dfe_domain;

enum : uint16_t { HEAP_TAG_BUILD_HEAP = 449, HEAP_TAG_OPTION_SNAPSHOT = 1 };
enum : int32_t { DFE_LAST_NODE_NUMBER = 2147483646, DFE_REGION_NONE = 7, DFE_REGION_SHARING = 6 };

// What a build heap needs of the statement it builds for. The statement
// layer implements it; none for heaps outside a statement.
class dfe_Statement {
public:
    // Its variables change between executions.
    virtual bool VariablesVary() const = 0;
    // Its stored per-statement option values for the override set: the
    // option rows and values, in order.
    virtual uint32_t StoredOptionCount() const = 0;
    virtual void StoredOption(uint32_t i, uint32_t *option_row, uint32_t *value) const = 0;
    // The host-variable values the client supplied, or none.
    virtual a_hostvar_values *SuppliedHostvars() const = 0;
    // It is prepared without host-variable values.
    virtual bool BuiltWithoutValues() const = 0;
    // The builder records the domain of each built expression in its parse
    // node (the record-built-domains flag).
    virtual bool RecordsBuiltDomains() const { return false; }
    // Its string results go to the client with a reference to the row they
    // were read from (text pointers).
    virtual bool AsksForTextPointers() const { return false; }

    // Build state the statement's builders set while they build a part of
    // it (DFE_STMT_*); the rest of the statement does not change.
    mutable uint8_t contextFlags = 0;

protected:
    ~dfe_Statement() = default;
};

enum : uint8_t {
    // An AVG is being built (its SUM and COUNT among it).
    DFE_STMT_BUILDING_AVERAGE = 0x10,
};

class dfe_BuildHeap {
public:
    dfe_BuildHeap() = default;
    virtual ~dfe_BuildHeap() = default;
    dfe_BuildHeap(const dfe_BuildHeap &) = delete;
    dfe_BuildHeap &operator=(const dfe_BuildHeap &) = delete;

    // Numbers the node and links it: constants and host variables on their
    // own lists, everything else on the node list (dfe_heap_adopt).
    virtual void Adopt(dfe_Base *node);

    a_dfe *constants = nullptr;
    a_dfe *hostVariables = nullptr;
    a_dfe *nodes = nullptr;
    a_dfe *retired = nullptr;
    dfe_LocationScope *currentScope = nullptr;
    dfe_LocationScope *scopes = nullptr;  // newest first
    dfm_CallFrame *callFrames = nullptr;  // newest first
    a_option_snapshot *options = nullptr;
    a_hostvar_values *hostVarValues = nullptr;
    bool hostVarValuesOwned = false;
    Connection *connection = nullptr;
    const dfe_Statement *statement = nullptr;
    const void *allocationOwner = nullptr;
    int32_t nodeCounter = 0;
    int32_t regionCode = DFE_REGION_NONE;
    bool variablesVary = false;
    bool retiredChanged = false;
    bool replacementsResolved = false;
    bool noSharing = false;
    bool noFolding = false;
};

// A node mark: the counter and the next scope number.
struct dfe_heap_mark_t {
    int32_t node;
    int32_t scope;
};

// Creation and teardown. The heap is allocated (tag 449) in the engine heap
// of the owner anchor; its snapshot (tag 1) beside it, its mask cleared,
// taken from the connection (its defaults when none), and a first scope.
dfe_BuildHeap *dfe_heap_create(const void *owner, Connection *connection);
// For a statement: variablesVary from it, its stored option values over the
// snapshot's override set.
dfe_BuildHeap *dfe_heap_for_statement(const void *owner, Connection *connection, const dfe_Statement *statement);
// Releases every node, the snapshot (once) and the owned host values, and
// frees the heap.
void dfe_heap_destroy(dfe_BuildHeap *heap);
// After optimization: destroys the owned host values and the host-variable
// nodes and releases the optimizer predicates' run-time resources. The
// snapshot stays (execution reads it) until the heap is destroyed.
void dfe_heap_end_optimization(dfe_BuildHeap *heap);

const a_option_snapshot *dfe_heap_options(const dfe_BuildHeap *heap);
dfe_heap_mark_t dfe_heap_mark(const dfe_BuildHeap *heap);
int32_t dfe_heap_next_scope_number(const dfe_BuildHeap *heap);
dfe_LocationScope *dfe_heap_new_scope(dfe_BuildHeap *heap);
void dfe_heap_set_no_folding(dfe_BuildHeap *heap, bool on);
void dfe_heap_set_region(dfe_BuildHeap *heap, int32_t code);
void dfe_heap_reset_region(dfe_BuildHeap *heap);

// Nodes.
void dfe_heap_adopt(dfe_BuildHeap *heap, dfe_Base *node);
void dfe_heap_adopt_constant(dfe_BuildHeap *heap, dfe_Base *node);
void dfe_heap_adopt_hostvar(dfe_BuildHeap *heap, dfe_Base *node);
// The last step of finishing a node: fold it (unless noFolding), share an
// equal node already adopted (unless sharing is off, the tree holds a
// predicate or something non-deterministic, or either is conditionally
// evaluated), else adopt it. A node not answered is destroyed.
dfe_Base *dfe_heap_finish(dfe_BuildHeap *heap, dfe_ExprBuilder *builder, dfe_Base *node);
// The first adopted node (newest first) equivalent to the node and not
// conditionally evaluated; none.
dfe_Base *dfe_heap_find_shared(dfe_BuildHeap *heap, dfe_Base *node);
// A constant node with that current value and domain (the
// value's domain when none is given); none, and always none under
// noSharing.
dfe_Base *dfe_heap_find_constant(dfe_BuildHeap *heap, const a_value &value, const a_dfe_domain *domain);
dfe_Base *dfe_heap_find_by_number(dfe_BuildHeap *heap, int32_t number);
// The adopted procedure-variable node for the variable named by its
// interned name and declared at that level, with that flag; none. Each
// variable has one node per heap and flag.
dfe_Base *dfe_heap_find_variable(const dfe_BuildHeap *heap, const void *name, int32_t level, uint32_t flag);
// Stores the replacement in the node's replaced-by extra (none: clears the
// replaced flag, keeping the extra). Answers the extra (none when a node
// never replaced is given none).
a_dfe_replaced_by *dfe_heap_set_replacement(dfe_BuildHeap *heap, dfe_Base *node, dfe_Base *replacement);
void dfe_heap_retire(dfe_BuildHeap *heap);
void dfe_heap_resolve_replacements(dfe_BuildHeap *heap);
void dfe_heap_release_runtime_data(dfe_BuildHeap *heap);
// A built-in call frame for the node (in the heap, tag of the frame), pushed
// on `callFrames`; it stays until the node goes (release, rollback) or the
// heap is destroyed.
dfm_CallFrame *dfe_heap_new_call_frame(dfe_BuildHeap *heap, dfe_Base *node);
// Between executions: every frame forgets its arguments and its result.
void dfe_heap_reset_call_frames(dfe_BuildHeap *heap);
// Releases and frees the frames with no node, or whose node is numbered
// `from` or above (every frame when all is set); the others stay in order.
// Release and rollback call it before the nodes go.
void dfe_heap_release_call_frames(dfe_BuildHeap *heap, bool all, int32_t from);
uint32_t dfe_heap_call_frame_count(const dfe_BuildHeap *heap);
void dfe_heap_mark_shared(dfe_BuildHeap *heap);
bool dfe_heap_any_marked(const dfe_BuildHeap *heap);
// Node list length by list (for checks): 0 constants, 1 host variables,
// 2 nodes, 3 retired.
uint32_t dfe_heap_list_length(const dfe_BuildHeap *heap, int list);

// Release and rollback.
void dfe_heap_release(dfe_BuildHeap *heap, bool all);
void dfe_heap_release_from(dfe_BuildHeap *heap, bool all, int32_t from);
void dfe_heap_rollback(dfe_BuildHeap *heap, dfe_heap_mark_t mark);

// Host variables.
a_hostvar_values *dfe_heap_hostvars(dfe_BuildHeap *heap);
// Installs the statement's supplied values (not owned) and answers true, or
// has the heap's own list receive the request's values.
bool dfe_heap_bind_hostvars(dfe_BuildHeap *heap, bool allow_batch);
// The same for the next statement of a batch: the heap's own list is
// emptied (values, domains, read-ahead row) before it receives, so no value
// of the statement before stays supplied.
bool dfe_heap_bind_hostvars_batch(dfe_BuildHeap *heap, bool allow_batch);
// Installs a list (owned or not); the one installed before goes (freed when
// owned).
void dfe_heap_set_hostvars(dfe_BuildHeap *heap, a_hostvar_values *list, bool owned);
// Forgets the installed list (not freed), which drops its row of this
// heap's host-variable nodes.
void dfe_heap_clear_hostvars(dfe_BuildHeap *heap);
bool dfe_heap_hostvar_valid(const dfe_BuildHeap *heap, uint32_t i);
a_value *dfe_heap_hostvar_address(const dfe_BuildHeap *heap, uint32_t i);
bool dfe_heap_hostvar_value(const dfe_BuildHeap *heap, uint32_t i, a_value &out);
