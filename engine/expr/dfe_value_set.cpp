// The IN list's value set (see dfe_value_set.h).
#include "engine/expr/dfe_value_set.h"

#include <algorithm>
#include <new>
#include <string.h>

#include "engine/expr/dfe_row.h"

// Keeps SQL values without duplicates in one growing heap array and answers membership and range
// questions about them. Insert asks Contains before adding. Until Sort is called membership is a
// linear scan; afterwards it is a binary search, and Insert keeps the order. Searching, sorting
// and the range tests all use compare, so they agree on what is equal. The set holds its own
// copies and releases them when destroyed.
dfe_ValueSet *dfe_ValueSet::Open(const void *heap_anchor, int storage_class, uint32_t expected) {
    void *p = heap_new(heap_anchor, HEAP_TAG_DFE_ROW, sizeof(dfe_ValueSet));
    if (p == nullptr) return nullptr;
    auto *s = ::new (p) dfe_ValueSet();
    s->class_ = storage_class;
    // An expected count of 1023 is used as it is; 0 or 1024 and above start at 16 and grow on
    // demand.
    const uint32_t n = expected > 0 && expected < 1024 ? expected : 16;
    s->items_ = static_cast<a_value *>(heap_new(s, HEAP_TAG_DFE_ROW, n * sizeof(a_value)));
    // With capacity 0 the first Insert tries to allocate the array again.
    s->capacity_ = s->items_ != nullptr ? n : 0;
    return s;
}

dfe_ValueSet::~dfe_ValueSet() {
    for (uint32_t i = 0; i < count_; i++) val_release(items_[i]);
    if (items_ != nullptr) heap_delete(items_);
}

int dfe_ValueSet::compare(const a_value &a, const a_value &b) const {
    const int c = val_compare_by_class(a, b, class_);
    // A class comparison of 0 falls back to the general one. Callers read 4 as a below b, 2 as
    // equal and 1 as above.
    return c != 0 ? c : val_compare(a, b);
}

// Finds the first item not below v, and needs a sorted set. Among 10, 20, 30 the value 20 gives 1,
// and 35 gives 3, which is count_ and not a valid item.
uint32_t dfe_ValueSet::lower_bound(const a_value &v) const {
    uint32_t lo = 0, hi = count_;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (compare(items_[mid], v) == 4)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

bool dfe_ValueSet::Contains(const a_value &v) const {
    if (sorted_) {
        const uint32_t at = lower_bound(v);
        return at < count_ && compare(items_[at], v) == 2;
    }
    for (uint32_t i = 0; i < count_; i++)
        if (compare(items_[i], v) == 2) return true;
    return false;
}

bool dfe_ValueSet::Insert(const a_value &v) {
    if (Contains(v)) return false;
    if (count_ == capacity_) {
        const uint32_t n = capacity_ > 0 ? capacity_ * 2 : 16;
        void *grown = items_ != nullptr ? heap_realloc(items_, n * sizeof(a_value))
                                        : heap_new(this, HEAP_TAG_DFE_ROW, n * sizeof(a_value));
        // The fields change only after success, so the set stays as it was. False thus means
        // either a duplicate or no memory.
        if (grown == nullptr) return false;
        items_ = static_cast<a_value *>(grown);
        capacity_ = n;
    }
    // A sorted set keeps its order: the value goes to its place.
    const uint32_t at = sorted_ ? lower_bound(v) : count_;
    if (at < count_) memmove(static_cast<void *>(&items_[at + 1]), &items_[at], (count_ - at) * sizeof(a_value));
    a_value &slot = items_[at];
    // The slot holds raw memory or the words of the item just moved up, so it is reset before the
    // copy.
    val_init(slot);
    val_copy_to_heap(slot, v, this, false);
    count_++;
    return true;
}

bool dfe_ValueSet::AllAbove(const a_value &bound, bool inclusive) const {
    // An empty set passes, here and in AllBelow.
    for (uint32_t i = 0; i < count_; i++) {
        const int c = compare(items_[i], bound);
        if (!(c == 1 || (inclusive && c == 2))) return false;
    }
    return true;
}

bool dfe_ValueSet::AllBelow(const a_value &bound, bool inclusive) const {
    for (uint32_t i = 0; i < count_; i++) {
        const int c = compare(items_[i], bound);
        if (!(c == 4 || (inclusive && c == 2))) return false;
    }
    return true;
}

bool dfe_ValueSet::AllIn(const dfe_ValueSet &other) const {
    for (uint32_t i = 0; i < count_; i++)
        if (!other.Contains(items_[i])) return false;
    return true;
}

void dfe_ValueSet::Sort() {
    if (sorted_) return;
    // Values are moved as their words: a set's copies are its own.
    std::sort(items_, items_ + count_, [this](const a_value &a, const a_value &b) { return compare(a, b) == 4; });
    sorted_ = true;
}

dfe_ValueSet *dfe_ValueSet::Copy(const void *heap_anchor) const {
    dfe_ValueSet *s = Open(heap_anchor, class_, count_);
    // Set before the inserts, so each one searches by halves and, as the source is in order,
    // appends at the end.
    if (s != nullptr) s->sorted_ = sorted_;
    for (uint32_t i = 0; s != nullptr && i < count_; i++) s->Insert(items_[i]);
    return s;
}
