// The build heap: node lists, numbering, sharing, release and rollback, the
// option snapshot and the host-variable values.
#include "engine/build/dfe_build_heap.h"

#include <new>

#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_scope.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/search/qog_quantifier.h"
#include "engine/server/debug_flags.h"
#include "engine/store/heap.h"
#include "engine/values/hostvar_values.h"
#include "engine/values/value.h"

namespace {

// Lists are linked through the base type a_dfe, but push accepts only dfe_Base, so the downcast
// holds for every node that joined a list through it.
dfe_Base *as_node(a_dfe *n) { return static_cast<dfe_Base *>(n); }

// The node's one link field serves whichever list holds it, so a node must be off its old list
// before it is pushed on another.
void push(a_dfe **list, dfe_Base *node) {
    node->nextInHeap = *list;
    *list = node;
}

// The next number; the counter reaching 2147483647 raises 244, and every
// later node keeps the last number, 2147483646.
void number(dfe_BuildHeap *heap, dfe_Base *node) {
    // Clamping before the increment keeps n + 1 from overflowing. With the counter at 5 the node
    // gets 5 and the counter becomes 6; at 2147483646 the node still gets that number, and the
    // counter reaches the value that raises.
    const int32_t n = heap->nodeCounter < DFE_LAST_NODE_NUMBER ? heap->nodeCounter : DFE_LAST_NODE_NUMBER;
    node->nodeNumber = n;
    heap->nodeCounter = n + 1;
    // The raise comes after the node is numbered, and the callers here have linked it by then, so
    // a later release of the heap still finds it.
    if (heap->nodeCounter == DFE_NO_NODE_NUMBER) err_raise(DFE_ERR_STACK_EXHAUSTED);
}

// A node that may skip some of its children flags all of them, the first included. The flag stays
// on the child itself, so a child adopted earlier and shareable until now is passed over by
// dfe_heap_find_shared from here on.
void mark_children_conditional(dfe_Base *node) {
    if (node->EvaluatesAllChildren()) return;
    const uint32_t n = node->ChildCount();
    for (uint32_t i = 0; i < n; i++)
        if (dfe_Base *c = node->Child(i)) c->stateFlags |= DFE_STATE_CONDITIONAL;
}

// Visits the three live lists and leaves out the retired one. The link is read after f returns, so
// f must neither delete the node nor move it to another list.
template <class F>
void each_node(dfe_BuildHeap *heap, F f) {
    for (a_dfe **list : {&heap->nodes, &heap->constants, &heap->hostVariables})
        for (a_dfe *n = *list; n != nullptr; n = n->nextInHeap) f(as_node(n));
}

// Frees the list only when the heap owns it; a borrowed one is merely let go. Both fields are
// reset, so a second call does nothing.
void destroy_hostvar_values(dfe_BuildHeap *heap) {
    if (heap->hostVarValues != nullptr && heap->hostVarValuesOwned) {
        heap->hostVarValues->destroy();
        heap_delete(heap->hostVarValues);
    }
    heap->hostVarValues = nullptr;
    heap->hostVarValuesOwned = false;
}

// The list's row of host-variable nodes goes before the nodes do (a list
// the statement keeps must not point at nodes of a heap that is gone).
void forget_bound_nodes(dfe_BuildHeap *heap) {
    // This applies to borrowed lists as well as owned ones. Only the row of pointers is freed, not
    // the nodes in it, and clearing pointer and count together makes a repeated call harmless.
    a_hostvar_values *list = heap->hostVarValues;
    if (list == nullptr || list->bound == nullptr) return;
    heap_free(list->bound);
    list->bound = nullptr;
    list->bound_count = 0;
}

void destroy_list(a_dfe **list) {
    while (*list != nullptr) {
        // The head moves on before the delete, because the link to the rest lies inside the node.
        dfe_Base *n = as_node(*list);
        *list = n->nextInHeap;
        delete n;
    }
}

// Pops nodes numbered `from` and above off the head of the list.
void pop_from(a_dfe **list, int32_t from) {
    // The walk stops at the first lower number, so it depends on descending order. With 7, 4, 2 on
    // the list and `from` 4, it deletes 7 and 4 and leaves 2 as the head.
    while (*list != nullptr && as_node(*list)->nodeNumber >= from) {
        dfe_Base *n = as_node(*list);
        *list = n->nextInHeap;
        delete n;
    }
}

// Clearing the pointer is what keeps the snapshot from being released twice.
void release_snapshot(dfe_BuildHeap *heap) {
    if (heap->options == nullptr) return;
    optsnap_release(heap->options);
    heap_delete(heap->options);
    heap->options = nullptr;
}

// The three lists a node joins. The builder's adoption (dfe_heap_adopt*)
// first marks a string node column-free or not; a clone keeps the mark its
// copy constructor took from the source, so a node made a non-column-free
// one of its own (a rewritten literal, a view's column) stays one.
void take_node(dfe_BuildHeap *heap, dfe_Base *node) {
    push(&heap->nodes, node);
    number(heap, node);
    if (node->HasCurrentValue()) dfe_heap_bind_everywhere(heap, node);
    mark_children_conditional(node);
}

void take_constant(dfe_BuildHeap *heap, dfe_Base *node) {
    push(&heap->constants, node);
    number(heap, node);
    // Unlike the other two kinds, a constant is bound without first asking whether it has a
    // current value.
    dfe_heap_bind_everywhere(heap, node);
}

void take_hostvar(dfe_BuildHeap *heap, dfe_Base *node) {
    push(&heap->hostVariables, node);
    number(heap, node);
    if (node->HasCurrentValue()) dfe_heap_bind_everywhere(heap, node);
}

}  // namespace

// Picks the list from the node's own kind and skips the string marking that the dfe_heap_adopt
// functions do. The constant test comes first, so a node answering yes to both tests would go with
// the constants.
void dfe_BuildHeap::Adopt(dfe_Base *node) {
    if (node->IsConstant())
        take_constant(this, node);
    else if (node->IsHostVariable())
        take_hostvar(this, node);
    else
        take_node(this, node);
}

dfe_BuildHeap *dfe_heap_create(const void *owner, Connection *connection) {
    void *piece = heap_new(owner, HEAP_TAG_BUILD_HEAP, sizeof(dfe_BuildHeap));
    auto *heap = ::new (piece) dfe_BuildHeap();
    heap->connection = connection;
    // From here on, pieces made for the heap, such as its own host-value list, are allocated near
    // the heap and not near the caller's anchor.
    heap->allocationOwner = heap;
    heap->options = static_cast<a_option_snapshot *>(heap_new(heap, HEAP_TAG_OPTION_SNAPSHOT, sizeof(a_option_snapshot)));
    // The mask is cleared first because the snapshot's memory comes raw from heap_new, with no
    // constructor run on it.
    optsnap_clear_mask(heap->options);
    optsnap_take(heap->options, connection, heap);
    dfe_heap_new_scope_bound(heap);
    return heap;
}

// A null statement gives a plain heap with the connection's snapshot. A statement without stored
// options leaves the snapshot's overrides as they were taken; otherwise they are reset once and
// then set row by row in stored order.
dfe_BuildHeap *dfe_heap_for_statement(const void *owner, Connection *connection, const dfe_Statement *statement) {
    dfe_BuildHeap *heap = dfe_heap_create(owner, connection);
    heap->statement = statement;
    if (statement == nullptr) return heap;
    heap->variablesVary = statement->VariablesVary();
    const uint32_t n = statement->StoredOptionCount();
    if (n > 0) {
        optsnap_reset_overrides(heap->options);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t row = 0, value = 0;
            statement->StoredOption(i, &row, &value);
            optsnap_set_override(heap->options, row, value);
        }
    }
    return heap;
}

// Accepts null. The bound row goes before the nodes it points at, and the heap's own memory goes
// last, since the earlier steps still read its fields. The destructor is called by hand because
// the heap was built by placement new.
void dfe_heap_destroy(dfe_BuildHeap *heap) {
    if (heap == nullptr) return;
    forget_bound_nodes(heap);
    dfe_heap_release(heap, true);
    release_snapshot(heap);
    destroy_hostvar_values(heap);
    destroy_list(&heap->hostVariables);
    heap->~dfe_BuildHeap();
    heap_delete(heap);
}

// Host-variable nodes are deleted before the walk, so only constants and other nodes are asked to
// drop their optimizer links. The bound row has to go first, even when the value list belongs to
// the statement.
void dfe_heap_end_optimization(dfe_BuildHeap *heap) {
    forget_bound_nodes(heap);
    destroy_hostvar_values(heap);
    destroy_list(&heap->hostVariables);
    each_node(heap, [](dfe_Base *n) { n->ReleaseOptimizerLinks(); });
}

const a_option_snapshot *dfe_heap_options(const dfe_BuildHeap *heap) { return heap->options; }

// Scopes are numbered from 1 and the newest is the head, so one look is enough: with scopes 3, 2,
// 1 the answer is 4.
int32_t dfe_heap_next_scope_number(const dfe_BuildHeap *heap) {
    return heap->scopes != nullptr ? heap->scopes->number + 1 : 1;
}

dfe_heap_mark_t dfe_heap_mark(const dfe_BuildHeap *heap) {
    // Both parts name the first number not yet given out. A mark of node 5 and scope 2 therefore
    // keeps nodes up to 4 and scope 1.
    return dfe_heap_mark_t{heap->nodeCounter, dfe_heap_next_scope_number(heap)};
}

dfe_LocationScope *dfe_heap_new_scope(dfe_BuildHeap *heap) {
    void *piece = heap_new(heap, HEAP_TAG_LOCATION_SCOPE, sizeof(dfe_LocationScope));
    auto *scope = ::new (piece) dfe_LocationScope();
    scope->heap = heap;
    // The number is taken from the current head, so this has to precede the linking below;
    // afterwards the scope would count from itself.
    scope->number = dfe_heap_next_scope_number(heap);
    scope->next = heap->scopes;
    heap->scopes = scope;
    heap->currentScope = scope;
    return scope;
}

void dfe_heap_set_no_folding(dfe_BuildHeap *heap, bool on) { heap->noFolding = on; }
void dfe_heap_set_region(dfe_BuildHeap *heap, int32_t code) { heap->regionCode = code; }
void dfe_heap_reset_region(dfe_BuildHeap *heap) { heap->regionCode = DFE_REGION_NONE; }

void dfe_heap_adopt(dfe_BuildHeap *heap, dfe_Base *node) {
    dfe_mark_string_expression(node);
    take_node(heap, node);
}

// The caller chooses the list by choosing the function; the node's kind is not checked here, as it
// is in Adopt.
void dfe_heap_adopt_constant(dfe_BuildHeap *heap, dfe_Base *node) {
    dfe_mark_string_expression(node);
    take_constant(heap, node);
}

void dfe_heap_adopt_hostvar(dfe_BuildHeap *heap, dfe_Base *node) {
    dfe_mark_string_expression(node);
    take_hostvar(heap, node);
}

// A linear search of the node list only; constants and host variables are not candidates. The node
// passed in must not be adopted yet, or it could be found as its own match.
dfe_Base *dfe_heap_find_shared(dfe_BuildHeap *heap, dfe_Base *node) {
    for (a_dfe *n = heap->nodes; n != nullptr; n = n->nextInHeap) {
        dfe_Base *other = as_node(n);
        if ((other->stateFlags & DFE_STATE_CONDITIONAL) != 0) continue;
        // A no-operation wrapper is a copy made to be a node of its own;
        // equivalence looks through it, so it would stand in for a plain
        // node here. The plain node it wraps is found on the list instead.
        if (other->IsA(DFE_KIND_BuiltinNop)) continue;
        if (node->Equivalent(other, 0)) return other;
    }
    return nullptr;
}

dfe_Base *dfe_heap_finish(dfe_BuildHeap *heap, dfe_ExprBuilder *builder, dfe_Base *node) {
    // Without folding there is no sharing either: each finished node is adopted as it stands.
    if (heap->noFolding) {
        dfe_heap_adopt(heap, node);
        return node;
    }
    dfe_Base *folded = builder->FoldConstant(node);
    if (folded != node) {
        // A replaced node folds to (or is) its replacement; the fresh node
        // itself goes.
        if (node->nodeNumber == DFE_NO_NODE_NUMBER) delete node;
        return folded;
    }
    // The mark takes part in equivalence, so the fresh node has it before
    // it is compared with adopted ones.
    dfe_mark_string_expression(node);
    // A conditional node may not stand in for one that must be evaluated, nor the reverse. The
    // fresh node is tested here, the adopted candidate inside dfe_heap_find_shared.
    const bool share = !heap->noSharing && srv_debug_flag(DBG_EXPR_CSE) != 0 && !dfe_has_predicate(node) &&
                       (node->stateFlags & DFE_STATE_CONDITIONAL) == 0 && !dfe_has_nondeterministic(node);
    if (share) {
        if (dfe_Base *found = dfe_heap_find_shared(heap, node)) {
            // The match may itself have been replaced since its adoption; the caller then gets the
            // replacement and not the outdated node.
            dfe_Base *r = found->GetComputedReplacement();
            delete node;
            return r != nullptr ? r : found;
        }
    }
    dfe_heap_adopt(heap, node);
    return node;
}

// Domain codes are compared first, then the full domain when one is given, then the value. Two
// nulls of the same domain match without their contents being compared. The caller keeps ownership
// of the value and gets an existing node or null.
dfe_Base *dfe_heap_find_constant(dfe_BuildHeap *heap, const a_value &value, const a_dfe_domain *domain) {
    if (heap->noSharing) return nullptr;
    const int want = domain != nullptr ? domain->domain() : value.domain;
    // Constants only: a host-variable node's value changes with the next
    // execution's values, so it never stands for a constant.
    for (a_dfe *list : {heap->constants})
        for (a_dfe *n = list; n != nullptr; n = n->nextInHeap) {
            dfe_Base *c = as_node(n);
            if (c->domain.domain() != want) continue;
            if (domain != nullptr && !dfe_domain_equal(c->domain, *domain)) continue;
            a_value *cur = c->HasCurrentValue() ? c->CurrentValueAddress() : nullptr;
            if (cur == nullptr || cur->domain != want) continue;
            if (cur->null != value.null) continue;
            if (value.null) return c;
            // Only the answer 2 counts as a match; any other result moves on to the next constant.
            if (val_identical(*cur, value) != 2) continue;
            // Equal floating values may differ in their bits (-0.0 and
            // 0.0): only the same bits stand for the same constant.
            const int cls = val_class_of_domain(value.domain);
            // Class 10 is settled by the first word alone, while class 11 needs both words to
            // agree.
            if ((cls == 10 || cls == 11) && (cur->word0 != value.word0 || (cls == 11 && cur->word1 != value.word1)))
                continue;
            return c;
        }
    return nullptr;
}

// The walk does not stop at a match, so if two nodes carried the same number the one visited last
// would be answered. Retired nodes are not searched.
dfe_Base *dfe_heap_find_by_number(dfe_BuildHeap *heap, int32_t number) {
    dfe_Base *found = nullptr;
    each_node(heap, [&](dfe_Base *n) {
        if (n->nodeNumber == number) found = n;
    });
    return found;
}

a_dfe_replaced_by *dfe_heap_set_replacement(dfe_BuildHeap *heap, dfe_Base *node, dfe_Base *replacement) {
    auto *e = static_cast<a_dfe_replaced_by *>(node->FindExtra(DFE_EXTRA_REPLACED_BY));
    // Clearing takes away only the flag. The extra stays attached, still holding its old
    // expression, so the flag and not the extra tells whether a replacement is in force.
    if (replacement == nullptr) {
        node->stateFlags &= uint8_t(~DFE_STATE_REPLACED);
        return e;
    }
    if (e == nullptr) {
        e = new (node, HEAP_TAG_DFE_REPLACED_BY) a_dfe_replaced_by(replacement);
        node->AddExtra(e);
    }
    // A reused extra still holds an earlier expression, so it is overwritten here; for a new one
    // this repeats what its constructor was given.
    e->expression = replacement;
    node->stateFlags |= DFE_STATE_REPLACED;
    heap->retiredChanged = true;
    return e;
}

// Moves replaced nodes, and predicates whose quantifier is of kind 0, 9, 10 or 11, from the live
// lists to the retired one. The nodes are not deleted, so pointers to them stay valid until a
// release. The nodes that remain keep their relative order.
void dfe_heap_retire(dfe_BuildHeap *heap) {
    for (a_dfe **list : {&heap->constants, &heap->hostVariables, &heap->nodes}) {
        a_dfe **link = list;
        while (*link != nullptr) {
            dfe_Base *n = as_node(*link);
            qog_Quantifier *q = n->IsPredicate() ? n->GetQuantifier() : nullptr;
            // The value -1 matches none of the kinds below, so a node that is no predicate, or has
            // no quantifier, retires only by its replaced flag.
            const int k = q != nullptr ? q->QuantifierKind() : -1;
            if ((n->stateFlags & DFE_STATE_REPLACED) != 0 || k == 0 || k == 9 || k == 10 || k == 11) {
                *link = n->nextInHeap;
                // The node is already unlinked here, and push overwrites its link field, so the
                // list had to be closed around it first. The link then points at the next node,
                // which is why the loop continues without advancing.
                n->ReleaseOptimizerLinks();
                push(&heap->retired, n);
                continue;
            }
            link = &n->nextInHeap;
        }
    }
    heap->retiredChanged = true;
}

// Only nodes on the live lists have their children redirected; a retired node keeps the children
// it had.
void dfe_heap_resolve_replacements(dfe_BuildHeap *heap) {
    each_node(heap, [](dfe_Base *n) { n->ResolveReplacedChildren(); });
    heap->replacementsResolved = true;
}

void dfe_heap_release_runtime_data(dfe_BuildHeap *heap) {
    each_node(heap, [](dfe_Base *n) { n->ReleaseRuntimeData(); });
}

namespace {

// Marks the always-evaluated paths under a root, iterating on the first
// child.
void mark(dfe_BuildHeap *heap, dfe_Base *node) {
    while (node != nullptr) {
        // When the stack runs short the walk ends quietly, leaving the nodes below this one
        // unmarked by this visit.
        if (!dfe_stack_ok()) return;
        node->SetAlwaysEvaluated(true);
        // The first visit sets the shared bit and a second one makes the node a candidate.
        // Predicates never become candidates here. The walk goes on below a node already seen, so
        // its always-evaluated children are visited again and can become candidates too.
        if ((node->stateFlags & DFE_STATE_SHARED) != 0 && !node->IsPredicate()) {
            node->SetCseCandidate(true);
        } else {
            node->stateFlags |= DFE_STATE_SHARED;
            heap->regionCode = DFE_REGION_SHARING;
        }
        const uint32_t n = node->ChildCount();
        // Children are taken from the last down to the second by recursion, and the first by the
        // loop, so a long chain of first children uses no extra stack. With three children the
        // order is 2, 1, 0.
        for (uint32_t i = n; i > 1; i--)
            if (node->EvaluatesChildAlways(i - 1)) mark(heap, node->Child(i - 1));
        if (n == 0 || !node->EvaluatesChildAlways(0)) return;
        node = node->Child(0);
    }
}

}  // namespace

void dfe_heap_mark_shared(dfe_BuildHeap *heap) {
    heap->regionCode = DFE_REGION_SHARING;
    each_node(heap, [&](dfe_Base *n) {
        if (n->IsRootExpression()) mark(heap, n);
    });
    // On this list the shared bit served only to tell a first visit from a later one; the outcome
    // stays in each node's candidate setting.
    for (a_dfe *n = heap->nodes; n != nullptr; n = n->nextInHeap) n->stateFlags &= uint8_t(~DFE_STATE_SHARED);
    heap->regionCode = DFE_REGION_NONE;
}

bool dfe_heap_any_marked(const dfe_BuildHeap *heap) {
    for (const a_dfe *n = heap->nodes; n != nullptr; n = n->nextInHeap)
        if ((n->stateFlags & DFE_STATE_SHARED) != 0) return true;
    return false;
}

// Any list code other than 0, 1 or 2 counts the retired nodes. Each call walks the whole list.
uint32_t dfe_heap_list_length(const dfe_BuildHeap *heap, int list) {
    const a_dfe *head = list == 0 ? heap->constants : list == 1 ? heap->hostVariables : list == 2 ? heap->nodes : heap->retired;
    uint32_t count = 0;
    for (; head != nullptr; head = head->nextInHeap) count++;
    return count;
}

void dfe_heap_release(dfe_BuildHeap *heap, bool all) { dfe_heap_release_from(heap, all, 0); }

void dfe_heap_release_from(dfe_BuildHeap *heap, bool all, int32_t from) {
    // Run-time data is released while all nodes still exist, before the first one is deleted.
    each_node(heap, [&](dfe_Base *n) {
        if (all || n->nodeNumber >= from) n->ReleaseRuntimeData();
    });
    // The frames are judged by their nodes' numbers while those nodes still
    // exist.
    dfe_heap_release_call_frames(heap, all, from);
    pop_from(&heap->retired, from);
    pop_from(&heap->constants, from);
    // Host-variable nodes survive a partial release. When they do go, the value list must drop its
    // pointers to them first.
    if (all) {
        forget_bound_nodes(heap);
        pop_from(&heap->hostVariables, from);
    }
    pop_from(&heap->nodes, from);
    // Scope numbers start at 1, so this destroys every scope. A heap that stays in use gets a new
    // one on the next line.
    if (all || from == 0) dfe_heap_destroy_scopes_from(heap, 1);
    if (!all) dfe_heap_new_scope_bound(heap);
    if (from == 0) {
        // The host-variable nodes that stay are numbered again from 0 in
        // list order.
        int32_t k = 0;
        for (a_dfe *n = heap->hostVariables; n != nullptr; n = n->nextInHeap) as_node(n)->nodeNumber = k++;
        // Numbering resumes after the nodes that stayed: with two host-variable nodes kept they
        // become 0 and 1, and the next node gets 2. With none kept, it restarts at 0.
        heap->nodeCounter = k;
    }
    heap->regionCode = DFE_REGION_NONE;
}

void dfe_heap_rollback(dfe_BuildHeap *heap, dfe_heap_mark_t mark) {
    dfe_heap_release_from(heap, false, mark.node);
    // A mark at node 0 is left out because the release has already set the counter past the
    // renumbered host-variable nodes; putting it back to 0 would hand out their numbers again.
    if (mark.node != 0) heap->nodeCounter = mark.node;
    // Scopes numbered at or above the mark go; the older ones stay (and a
    // heap keeps one scope at least).
    dfe_heap_destroy_scopes_from(heap, mark.scope);
    // A mark with scope number 1 also removes the scope the release has just made, so one is made
    // again here.
    if (heap->scopes == nullptr) dfe_heap_new_scope_bound(heap);
}

// The list is made on first use and owned by the heap. A borrowed list already installed is
// answered as it is, so callers that need the heap's own must clear the borrowed one first.
a_hostvar_values *dfe_heap_hostvars(dfe_BuildHeap *heap) {
    if (heap->hostVarValues == nullptr) {
        heap->hostVarValues = a_hostvar_values::create(heap->allocationOwner, nullptr);
        heap->hostVarValuesOwned = true;
    }
    return heap->hostVarValues;
}

bool dfe_heap_bind_hostvars(dfe_BuildHeap *heap, bool allow_batch) {
    a_hostvar_values *supplied = heap->statement != nullptr ? heap->statement->SuppliedHostvars() : nullptr;
    if (supplied != nullptr) {
        dfe_heap_set_hostvars(heap, supplied, false);
        return true;
    }
    // A list borrowed for an earlier binding must not receive this request's values. It is let go
    // without being freed, and the next line makes an owned one; a list the heap already owns is
    // reused.
    if (heap->hostVarValues != nullptr && !heap->hostVarValuesOwned) dfe_heap_clear_hostvars(heap);
    dfe_heap_hostvars(heap)->receive(heap->connection, allow_batch);
    return false;
}

bool dfe_heap_bind_hostvars_batch(dfe_BuildHeap *heap, bool allow_batch) {
    a_hostvar_values *supplied = heap->statement != nullptr ? heap->statement->SuppliedHostvars() : nullptr;
    if (supplied != nullptr) {
        dfe_heap_set_hostvars(heap, supplied, false);
        return true;
    }
    if (heap->hostVarValues != nullptr && !heap->hostVarValuesOwned) dfe_heap_clear_hostvars(heap);
    // Resetting matters because an owned list is reused from one statement of the batch to the
    // next.
    dfe_heap_hostvars(heap)->reset_and_receive(heap->connection, allow_batch);
    return false;
}

void dfe_heap_set_hostvars(dfe_BuildHeap *heap, a_hostvar_values *list, bool owned) {
    // Installing the list already in place must not free it; only its ownership is set anew, from
    // the argument.
    if (list != heap->hostVarValues) {
        forget_bound_nodes(heap);
        destroy_hostvar_values(heap);
    }
    heap->hostVarValues = list;
    heap->hostVarValuesOwned = list != nullptr && owned;
}

void dfe_heap_clear_hostvars(dfe_BuildHeap *heap) {
    // The list forgets this heap's nodes with it: the heap may go before
    // the list is used again.
    forget_bound_nodes(heap);
    heap->hostVarValues = nullptr;
    heap->hostVarValuesOwned = false;
}

bool dfe_heap_hostvar_valid(const dfe_BuildHeap *heap, uint32_t i) {
    return heap->hostVarValues != nullptr && heap->hostVarValues->is_supplied(i);
}

// The address lies inside the installed list, so it must not be used once that list has been
// destroyed or replaced.
a_value *dfe_heap_hostvar_address(const dfe_BuildHeap *heap, uint32_t i) {
    return dfe_heap_hostvar_valid(heap, i) ? heap->hostVarValues->value_at(i) : nullptr;
}

// When the value is not supplied the fetch is not reached and `out` keeps its old contents, so
// callers must test the answer before reading it.
bool dfe_heap_hostvar_value(const dfe_BuildHeap *heap, uint32_t i, a_value &out) {
    return dfe_heap_hostvar_valid(heap, i) && heap->hostVarValues->fetch(i, out);
}
