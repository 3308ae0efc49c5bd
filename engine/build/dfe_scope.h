// Value-location scopes: where the value of every expression node of a build
// heap is found at one point of a plan. Operators push scopes as they go up
// the plan, bind the expressions their rows deliver, ask which ones must
// still be computed and bind the outputs of what they compile.
//
// A scope keeps no table: each node keeps a list of location ranges (its
// `locationRanges` field), ordered by scope number, each saying "in scopes
// low..high the value is at this location" with an optional companion (a
// program or descriptor that travels with the binding). The location of a
// node in scope S is that of the range covering S's number; with none the
// node is unbound there and the shared static unbound location answers.
//
// Every operation that takes an expression first follows its replacement
// (one step) when the node carries the replaced flag.
//
// Invariants: ranges of a node are disjoint and ascending; after a change
// a single compaction pass drops unbound ranges without companion (the
// first range excepted) and joins a range with an adjacent successor of the
// same location and companion. The shared unbound location is never
// changed. Scope numbers grow with every scope of a heap; when scopes go
// (rollback, release) the ranges of surviving nodes forget the numbers that
// went, so a later scope of the same number starts from nothing.
//
// Range records live on the node's heap (tag 446) and go with the node.
// Build heaps never relocate, so neither scopes nor ranges have a pointer
// layout. One task uses a heap and its scopes at a time; nothing locks.
#pragma once

#include <stdint.h>

#include "engine/build/dfe_value_location.h"

class dfe_Base;
class dfe_BuildHeap;
class dfv_Row;
class a_ptr_vector;

enum : uint16_t { HEAP_TAG_LOCATION_SCOPE = 445, HEAP_TAG_LOCATION_RANGE = 446 };

struct dfe_LocationRange {
    int32_t low;
    int32_t high;
    dfe_ValueLocation location;
    void *companion;
    dfe_LocationRange *next;
};

// The shared unbound location (kind 5, no flags, no object).
const dfe_ValueLocation &dfe_unbound_location();
// A location of a kind over an object with an index.
dfe_ValueLocation dfe_location(uint32_t kind, const void *object, uint32_t index);

class dfe_LocationScope {
public:
    dfe_BuildHeap *heap = nullptr;
    int32_t number = -1;  // -1 until pushed
    dfe_LocationScope *next = nullptr;

    // The range covering this scope; with `create`, an unbound range
    // [number, number] appended at the end of the node's list when none.
    dfe_LocationRange *FindRange(dfe_Base *node, bool create);
    const dfe_ValueLocation &Location(dfe_Base *node);
    void MarkUsed(dfe_Base *node);
    bool IsUsed(dfe_Base *node) { return Location(node).Used(); }
    bool IsBound(dfe_Base *node) { return Location(node).Bound(); }
    void *Companion(dfe_Base *node);
    void SetCompanion(dfe_Base *node, void *companion);

    // Makes the node's location in this scope `location`; the companion
    // (none: not compared) serves comparisons and a node's first range.
    void Bind(dfe_Base *node, const dfe_ValueLocation &location, void *companion = nullptr);
    // Nothing for a node with a current value. A range starting at this
    // scope becomes unbound for all it covers; one ending here loses this
    // scope; one running past this scope loses this scope alone.
    void Unbind(dfe_Base *node);
    // Every node of the heap: bound here to its location in the parent (a
    // directly following scope extends the node's first range instead).
    void InheritFrom(dfe_LocationScope *parent);
    // Every node of the heap: b's location when b binds it, else a's, else
    // left as it is.
    void Merge(dfe_LocationScope *a, dfe_LocationScope *b);
    // Expression i of the vector (nulls skipped) to the row's column i; with
    // `skipConstant` an expression constant during iteration stays.
    void BindToRow(dfv_Row *row, const a_ptr_vector *expressions, bool skipConstant);
    void MarkAllUsed(const a_ptr_vector *expressions);
    // Expressions at `first` and above to output i of the machine (kind 4).
    void BindLazy(const a_ptr_vector *expressions, const void *machine, uint32_t first);
    // Target i to the location source i has here, up to the shorter vector.
    void CopyBindings(const a_ptr_vector *targets, const a_ptr_vector *sources);
};

// Scopes of a heap (made only by the heap's scope operations).
dfe_LocationScope *dfe_heap_current_scope(const dfe_BuildHeap *heap);
// dfe_heap_new_scope (dfe_build_heap.h) pushes a scope numbered next and
// makes it current.
// Pushes a scope and binds in it every node with a current value to itself.
dfe_LocationScope *dfe_heap_new_scope_bound(dfe_BuildHeap *heap);
// Binds the node to itself (kind 3) in every scope; a node numbered -1 is
// refused with 244 (unless an error is pending).
void dfe_heap_bind_everywhere(dfe_BuildHeap *heap, dfe_Base *node);
void dfe_bind_to_itself(dfe_LocationScope *scope, dfe_Base *node);
// Destroys the scopes numbered `from` and above, newest first (the next
// older one becomes current), and cuts the ranges of the nodes left to
// below `from`. From 1 or less: every scope, and the ranges go entirely.
void dfe_heap_destroy_scopes_from(dfe_BuildHeap *heap, int32_t from);

// Frees the node's range records (the node's destructor calls it).
void dfe_free_location_ranges(dfe_Base *node);
// The number of range records the node keeps (for checks).
uint32_t dfe_range_count(const dfe_Base *node);
// Constant during iteration, the constancy computed on demand and kept.
bool dfe_constant_in_iteration(dfe_Base *node);
