// Node extras (see dfe_extra.h).
#include "engine/expr/dfe_extra.h"

#include <initializer_list>

#include "engine/expr/dfe_base.h"
#include "engine/values/value.h"

// The head is cleared before the first delete, so nothing reached through it meets a half-freed
// list, and each next pointer is read before its extra is deleted.
void dfe_destroy_extras(a_dfe_extra **head) {
    a_dfe_extra *e = *head;
    *head = nullptr;
    while (e != nullptr) {
        a_dfe_extra *next = e->next;
        delete e;
        e = next;
    }
}

a_dfe_estimated_value::~a_dfe_estimated_value() {
    if (value == nullptr) return;
    // The value gives up what it holds while its record still exists; the record is freed after
    // that.
    val_release(*value);
    heap_free(value);
}

a_dfe_optimizer_extra::a_dfe_optimizer_extra(dfe_Base *node)
    : a_dfe_extra(DFE_EXTRA_OPTIMIZER),
      memberships(nullptr),
      representative(nullptr),
      same_as(nullptr),
      owner(node),
      subsets{} {}

a_dfe_optimizer_extra::~a_dfe_optimizer_extra() {
    for (a_dfe_membership *m = memberships; m != nullptr;) {
        a_dfe_membership *next = m->next;
        heap_free(m);
        m = next;
    }
    for (int i : {0, 1, 2, 4, 3}) delete subsets[i];
}

// An index outside 0 to 4 is ignored. The set counts only when the subset is first made: later
// calls for the same index keep that subset whatever set they pass.
void a_dfe_optimizer_extra::add_to_subset(int i, int32_t position, a_dfe_set *set) {
    if (i < 0 || i >= SUBSETS) return;
    if (subsets[i] == nullptr) subsets[i] = a_dfe_subset::create(this, set);
    subsets[i]->add(uint32_t(position));
}

int32_t a_dfe_optimizer_extra::find_value(const a_dfe_set *set) const {
    for (const a_dfe_membership *m = memberships; m != nullptr; m = m->next)
        if (m->set == set) return m->position;
    return -1;
}

// Keeps one membership per set by overwriting an existing position; find_value and forget_set rely
// on this, as both stop at the first match.
void a_dfe_optimizer_extra::ptrmap_set(a_dfe_set *set, int32_t position) {
    for (a_dfe_membership *m = memberships; m != nullptr; m = m->next) {
        if (m->set == set) {
            m->position = position;
            return;
        }
    }
    auto *m = static_cast<a_dfe_membership *>(heap_new(this, HEAP_TAG_DFE_MEMBERSHIP, sizeof(a_dfe_membership)));
    *m = a_dfe_membership{set, memberships, position};
    memberships = m;
}

void a_dfe_optimizer_extra::update_position(const a_dfe_set *set, int32_t position) {
    for (a_dfe_membership *m = memberships; m != nullptr; m = m->next)
        if (m->set == set) m->position = position;
}

void a_dfe_optimizer_extra::forget_set(const a_dfe_set *set) {
    // p points at the link that leads to the record, so unlinking the head and a later record take
    // the same path.
    for (a_dfe_membership **p = &memberships; *p != nullptr; p = &(*p)->next) {
        if ((*p)->set != set) continue;
        a_dfe_membership *m = *p;
        *p = m->next;
        heap_free(m);
        return;
    }
}

void dfe_record_estimate(dfe_Base *node, const a_value &value) {
    // The old estimate goes first, so the node never holds two extras of this kind.
    node->RemoveExtra(DFE_EXTRA_ESTIMATED_VALUE);
    a_value *copy = val_new_null(node);
    val_copy_to_heap(*copy, value, node, false);
    copy->prec_scale = value.prec_scale;
    node->AddExtra(new (node, HEAP_TAG_DFE_ESTIMATED_VALUE) a_dfe_estimated_value(copy));
}

namespace {

dfe_Base *link_of(dfe_Base *n) {
    const a_dfe_optimizer_extra *e = n->FindOptimizerExtra();
    if (e == nullptr) return nullptr;
    return e->same_as != nullptr ? e->same_as : e->owner;
}

}  // namespace

// Looks one link deep from either side: if a and b both have c as same_as, neither link names the
// other and the answer is false.
bool dfe_extras_linked(dfe_Base *a, dfe_Base *b) { return a == b || link_of(a) == b || link_of(b) == a; }

dfe_Base *dfe_representative(dfe_Base *node) {
    if (const a_dfe_optimizer_extra *e = node->FindOptimizerExtra()) {
        if (e->representative != nullptr) return e->representative;
    }
    if (node->stateFlags & DFE_STATE_REPLACED) {
        if (dfe_Base *r = node->Replacement()) return r;
    }
    return node;
}
