// Value-location scopes and their per-node range lists (see dfe_scope.h).
#include "engine/build/dfe_scope.h"

#include <initializer_list>
#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/values/row.h"
#include "utils/containers/a_base_vector.h"

namespace {

// Answer for a node that no range covers, handed out by reference, so nothing may write through
// it. The scope operations share one path: resolve the node, find the range covering the scope's
// number, split or extend ranges around it, then compact the list. InheritFrom and Merge run that
// path over the heap's node lists, and destroying scopes cuts the lists back so that numbers can
// be reused.
const dfe_ValueLocation g_unbound{};

// A reference to the field itself, so that callers can walk and relink the list from its head
// through a pointer to a link.
dfe_LocationRange *&ranges_of(dfe_Base *node) {
    return *reinterpret_cast<dfe_LocationRange **>(&node->locationRanges);
}

// The node a scope works on: its replacement when it was replaced.
dfe_Base *resolve(dfe_Base *node) {
    // One step only: a replacement that was itself replaced is not followed further. A flagged
    // node without a replacement stands for itself.
    if (node != nullptr && (node->stateFlags & DFE_STATE_REPLACED) != 0) {
        if (dfe_Base *r = node->Replacement()) return r;
    }
    return node;
}

// The code includes the used flag, so a location marked used differs from the same one unmarked,
// and two such ranges are not joined.
bool same_location(const dfe_ValueLocation &a, const dfe_ValueLocation &b) {
    return a.object == b.object && a.code == b.code;
}

// R has L, and C when one is given.
bool holds(const dfe_LocationRange *r, const dfe_ValueLocation &l, void *c) {
    return same_location(r->location, l) && (c == nullptr || r->companion == c);
}

// Only makes the record, with the location copied in; the caller must link it into the list.
dfe_LocationRange *new_range(dfe_Base *node, int32_t low, int32_t high, const dfe_ValueLocation &l, void *companion,
                             dfe_LocationRange *next) {
    void *mem = heap_alloc(node, HEAP_TAG_LOCATION_RANGE, sizeof(dfe_LocationRange));
    auto *r = static_cast<dfe_LocationRange *>(mem);
    r->low = low;
    r->high = high;
    r->location = l;
    r->companion = companion;
    r->next = next;
    return r;
}

// One pass, keeping the first range: an unbound successor without
// companion goes; an adjacent successor of the same location and companion
// joins its predecessor. After a removal the pass goes on with the range
// that followed the removed one.
void compact(dfe_Base *node) {
    // An unbound range can go because a gap reads as unbound too. A joined pair is not compared
    // with its new successor in the same pass: 1..1, 2..2 and 3..3 at one location become 1..2 and
    // 3..3.
    dfe_LocationRange *f = ranges_of(node);
    while (f != nullptr && f->next != nullptr) {
        dfe_LocationRange *g = f->next;
        if (!g->location.Bound() && g->companion == nullptr) {
            f->next = g->next;
            heap_free(g);
            f = f->next;
        } else if (g->low == f->high + 1 && same_location(g->location, f->location) && g->companion == f->companion) {
            f->high = g->high;
            f->next = g->next;
            heap_free(g);
            f = f->next;
        } else {
            f = g;
        }
    }
}

template <class F>
void each_heap_node(dfe_BuildHeap *heap, F f) {
    // The next pointer is read after f returns, so f must not unlink or free the node. Retired
    // nodes are not visited.
    for (a_dfe *list : {heap->nodes, heap->constants, heap->hostVariables})
        for (a_dfe *n = list; n != nullptr; n = n->nextInHeap) f(static_cast<dfe_Base *>(n));
}

dfe_Base *entry(const a_ptr_vector *v, uint32_t i) { return static_cast<dfe_Base *>(v->get(i)); }

}  // namespace

const dfe_ValueLocation &dfe_unbound_location() { return g_unbound; }

// Kind and index are packed into the one code, so same_location compares both at once.
dfe_ValueLocation dfe_location(uint32_t kind, const void *object, uint32_t index) {
    dfe_ValueLocation l;
    l.object = const_cast<void *>(object);
    l.code = dfe_ValueLocation::Code(kind, index);
    return l;
}

namespace {

// The range of the (resolved) node covering the number; none.
dfe_LocationRange *cover(dfe_Base *node, int32_t number) {
    // The ranges are disjoint, so the first match is the only one. The node must not be null and
    // must already be resolved.
    for (dfe_LocationRange *r = ranges_of(node); r != nullptr; r = r->next)
        if (r->low <= number && number <= r->high) return r;
    return nullptr;
}

}  // namespace

// The range found may cover other scopes as well; a change made through the pointer shows in all
// of them.
dfe_LocationRange *dfe_LocationScope::FindRange(dfe_Base *node, bool create) {
    node = resolve(node);
    if (dfe_LocationRange *r = cover(node, number)) return r;
    if (!create) return nullptr;
    // In number order (at the end unless an older scope asks), so the
    // list stays ascending for Bind's scan.
    dfe_LocationRange **link = &ranges_of(node);
    while (*link != nullptr && (*link)->low < number) link = &(*link)->next;
    *link = new_range(node, number, number, g_unbound, nullptr, *link);
    return *link;
}

// The reference may point into a range record that a later Bind rewrites or frees; copy the
// location before binding anything.
const dfe_ValueLocation &dfe_LocationScope::Location(dfe_Base *node) {
    const dfe_LocationRange *r = FindRange(node, false);
    return r != nullptr ? r->location : g_unbound;
}

// Looks up without creating, so an uncovered node stays unmarked and the shared unbound location
// is never written. The flag applies to every scope of the covering range.
void dfe_LocationScope::MarkUsed(dfe_Base *node) {
    if (dfe_LocationRange *r = FindRange(node, false)) r->location.code |= DFE_LOC_USED;
}

// Null means either no covering range or a range without companion.
void *dfe_LocationScope::Companion(dfe_Base *node) {
    const dfe_LocationRange *r = FindRange(node, false);
    return r != nullptr ? r->companion : nullptr;
}

// An uncovered node gets an unbound range just to hold the companion; a non-null companion also
// keeps that range from being dropped by compact.
void dfe_LocationScope::SetCompanion(dfe_Base *node, void *companion) { FindRange(node, true)->companion = companion; }

void dfe_LocationScope::Bind(dfe_Base *node, const dfe_ValueLocation &l, void *c) {
    node = resolve(node);
    const int32_t n = number;
    dfe_LocationRange *&head = ranges_of(node);
    {
        // Nothing changes when the location already holds here. An uncovered node counts as
        // unbound, so binding it to the unbound location makes no record.
        const dfe_LocationRange *covering = cover(node, n);
        const dfe_ValueLocation &current = covering != nullptr ? covering->location : g_unbound;
        if (same_location(current, l) && (c == nullptr || (covering != nullptr ? covering->companion : nullptr) == c))
            return;
    }
    if (head == nullptr) {
        head = new_range(node, n, n, l, c, nullptr);
        return;
    }
    dfe_LocationRange **link = &head;
    dfe_LocationRange *last = nullptr;
    for (dfe_LocationRange *r = head; r != nullptr; link = &r->next, r = r->next) {
        last = r;
        // The ranges ascend, so n lies in the gap before r, or before the whole list; link still
        // points at the place to insert.
        if (r->low > n) {
            *link = new_range(node, n, n, l, r->companion, r);
            compact(node);
            return;
        }
        if (n > r->high) continue;
        // n lies inside r.
        if (holds(r, l, c)) return;
        const dfe_ValueLocation old = r->location;
        if (n == r->low) {
            // With 3..7 at A, binding 3 to B gives 3..3 at B and 4..7 at A. The tail is made
            // first, while r still has its old end and location.
            if (r->high > n) {
                r->next = new_range(node, n + 1, r->high, old, r->companion, r->next);
                r->high = n;
            }
            r->location = l;
        } else if (n == r->high) {
            // With 3..7 at A, binding 7 to B gives 3..6 at A and 7..7 at B.
            r->next = new_range(node, n, n, l, r->companion, r->next);
            r->high = n - 1;
        } else {
            // With 3..7 at A, binding 5 to B gives 3..4 at A, 5..5 at B and 6..7 at A. The tail
            // comes first because the middle range links to it.
            dfe_LocationRange *after = new_range(node, n + 1, r->high, old, r->companion, r->next);
            r->next = new_range(node, n, n, l, r->companion, after);
            r->high = n - 1;
        }
        compact(node);
        return;
    }
    // n lies beyond the last range.
    if (n == last->high + 1 && holds(last, l, c))
        last->high = n;
    else
        last->next = new_range(node, n, n, l, nullptr, nullptr);
    compact(node);
}

void dfe_LocationScope::Unbind(dfe_Base *node) {
    node = resolve(node);
    // A node with a current value keeps its location, since its value does not depend on the
    // scope.
    if (node == nullptr || node->HasCurrentValue()) return;
    dfe_LocationRange *r = cover(node, number);
    if (r == nullptr) return;
    if (r->low == number) {
        r->location = g_unbound;
    } else if (r->high == number) {
        r->high = number - 1;
    } else {
        // Inside a longer range (an older scope): this scope alone loses
        // the binding, the scopes after it keep theirs.
        r->next = new_range(node, number + 1, r->high, r->location, r->companion, r->next);
        // Goes between r and the tail just made. Unbinding 4 in 2..6 gives 2..3, 4..4 unbound and
        // 5..6; compact then drops the middle one and leaves a gap.
        r->next = new_range(node, number, number, g_unbound, nullptr, r->next);
        r->high = number - 1;
    }
    compact(node);
}

void dfe_LocationScope::InheritFrom(dfe_LocationScope *parent) {
    each_heap_node(heap, [&](dfe_Base *node) {
        dfe_LocationRange *first = ranges_of(node);
        // With parent 4 and this scope 5, a first range 2..4 becomes 2..5 without a search. Later
        // ranges are not looked at, so inherit before binding anything in this scope.
        if (number == parent->number + 1 && first != nullptr && first->high == parent->number &&
            first->companion == nullptr) {
            first->high = number;
            return;
        }
        // Copied, because Bind may rewrite or free the record it came from. A node unbound in the
        // parent becomes unbound here too.
        const dfe_ValueLocation l = parent->Location(node);
        Bind(node, l, nullptr);
    });
}

void dfe_LocationScope::Merge(dfe_LocationScope *a, dfe_LocationScope *b) {
    each_heap_node(heap, [&](dfe_Base *node) {
        // b is asked first and so wins where both bind the node. The copied location brings its
        // used flag along.
        if (b->IsBound(node)) {
            const dfe_ValueLocation l = b->Location(node);
            Bind(node, l, nullptr);
        } else if (a->IsBound(node)) {
            const dfe_ValueLocation l = a->Location(node);
            Bind(node, l, nullptr);
        }
    });
}

void dfe_LocationScope::BindToRow(dfv_Row *row, const a_ptr_vector *expressions, bool skipConstant) {
    if (expressions == nullptr) return;
    const uint32_t n = expressions->get_count();
    for (uint32_t i = 0; i < n; i++) {
        dfe_Base *e = entry(expressions, i);
        if (e == nullptr) continue;
        if (skipConstant && dfe_constant_in_iteration(e)) continue;
        dfv_ColumnSource pair{nullptr, 0};
        // The column is the vector index, so a skipped null or constant does not shift the columns
        // after it.
        row->DescribeColumn(pair, i);
        dfe_ValueLocation l;
        l.object = const_cast<void *>(pair.object);
        l.code = pair.code;
        Bind(e, l, nullptr);
    }
}

void dfe_LocationScope::MarkAllUsed(const a_ptr_vector *expressions) {
    if (expressions == nullptr) return;
    for (uint32_t i = 0; i < expressions->get_count(); i++)
        if (dfe_Base *e = entry(expressions, i)) MarkUsed(e);
}

// The output number is the index in the whole vector, not counted from first: with first 2, entry
// 2 goes to output 2.
void dfe_LocationScope::BindLazy(const a_ptr_vector *expressions, const void *machine, uint32_t first) {
    if (expressions == nullptr) return;
    for (uint32_t i = first; i < expressions->get_count(); i++)
        if (dfe_Base *e = entry(expressions, i)) Bind(e, dfe_location(DFE_LOC_LAZY_OUTPUT, machine, i), nullptr);
}

void dfe_LocationScope::CopyBindings(const a_ptr_vector *targets, const a_ptr_vector *sources) {
    if (targets == nullptr || sources == nullptr) return;
    const uint32_t n = targets->get_count() < sources->get_count() ? targets->get_count() : sources->get_count();
    for (uint32_t i = 0; i < n; i++) {
        dfe_Base *t = entry(targets, i), *s = entry(sources, i);
        if (t == nullptr || s == nullptr) continue;
        // An unbound source makes its target unbound, unlike Merge, which leaves such a node
        // alone.
        const dfe_ValueLocation l = Location(s);
        Bind(t, l, nullptr);
    }
}

// ---- the heap's scopes ----

dfe_LocationScope *dfe_heap_current_scope(const dfe_BuildHeap *heap) { return heap->currentScope; }

void dfe_bind_to_itself(dfe_LocationScope *scope, dfe_Base *node) {
    // An error already pending is kept rather than replaced by this one.
    if (node->nodeNumber == -1) {
        if (!err_pending()) err_raise(DFE_ERR_STACK_EXHAUSTED);
        return;
    }
    scope->Bind(node, dfe_location(DFE_LOC_CONSTANT, node, 0), nullptr);
}

dfe_LocationScope *dfe_heap_new_scope_bound(dfe_BuildHeap *heap) {
    dfe_LocationScope *scope = dfe_heap_new_scope(heap);
    each_heap_node(heap, [&](dfe_Base *node) {
        if (node->HasCurrentValue()) dfe_bind_to_itself(scope, node);
    });
    return scope;
}

void dfe_heap_bind_everywhere(dfe_BuildHeap *heap, dfe_Base *node) {
    // The list runs from the newest scope to the oldest, so each range goes in front and joins its
    // successor: for scopes 3, 2 and 1 a node without ranges gets 3..3, then 2..3, then 1..3.
    for (dfe_LocationScope *s = heap->scopes; s != nullptr; s = s->next) dfe_bind_to_itself(s, node);
}

void dfe_heap_destroy_scopes_from(dfe_BuildHeap *heap, int32_t from) {
    while (heap->scopes != nullptr && heap->scopes->number >= from) {
        dfe_LocationScope *s = heap->scopes;
        heap->scopes = s->next;
        // Moved on before the scope is deleted, so the current scope does not point at freed
        // memory.
        if (heap->currentScope == s) heap->currentScope = heap->scopes;
        heap_delete(s);
    }
    if (heap->currentScope != nullptr && heap->currentScope->number >= from) heap->currentScope = heap->scopes;
    // The numbers that went are handed out again: no range may still cover
    // them (retired nodes included).
    auto cut = [&](dfe_Base *node) {
        // With from 5, a range 3..7 is cut to 3..4 and a range 6..8 is freed. After a removal link
        // stays put, as it already points at the next range.
        dfe_LocationRange **link = &ranges_of(node);
        while (*link != nullptr) {
            dfe_LocationRange *r = *link;
            if (r->low >= from) {
                *link = r->next;
                heap_free(r);
                continue;
            }
            if (r->high >= from) r->high = from - 1;
            link = &r->next;
        }
    };
    each_heap_node(heap, cut);
    for (a_dfe *n = heap->retired; n != nullptr; n = n->nextInHeap) cut(static_cast<dfe_Base *>(n));
}

// Works on the node's own list, not its replacement's. Clearing the head lets a second call find
// an empty list.
void dfe_free_location_ranges(dfe_Base *node) {
    dfe_LocationRange *r = ranges_of(node);
    while (r != nullptr) {
        dfe_LocationRange *next = r->next;
        heap_free(r);
        r = next;
    }
    ranges_of(node) = nullptr;
}

uint32_t dfe_range_count(const dfe_Base *node) {
    uint32_t n = 0;
    for (auto *r = static_cast<const dfe_LocationRange *>(node->locationRanges); r != nullptr; r = r->next) n++;
    return n;
}

bool dfe_constant_in_iteration(dfe_Base *node) {
    // Computed at most once while the known flag stays set. If the update leaves that flag unset,
    // the test below answers false.
    if ((node->stateFlags & DFE_STATE_CONSTANCY_KNOWN) == 0) dfe_update_constant_flags(node);
    return (node->stateFlags & (DFE_STATE_CONSTANCY_KNOWN | DFE_STATE_CONSTANT_IN_ITERATION)) ==
           (DFE_STATE_CONSTANCY_KNOWN | DFE_STATE_CONSTANT_IN_ITERATION);
}
