// The value set of an IN list: distinct one-column values kept in a vector
// in the heap of its anchor, in insertion order, compared in the storage
// class of the tested expression. It stands in for the execution layer's
// in-memory tables until they exist, and offers only what IN lists and
// range implication ask: insert without duplicates, look up, count, every
// value above or below a bound, every value in another set, the same
// values as another set, a copy, and a sorted form for the optimizer's
// scans over the values.
//
// A set starts in insertion order; Sort puts it in ascending order once
// (the order of the tested expression's class) and it stays so: later
// inserts go to their place and look-ups search by halves.
//
// The set owns its copies of the values (string references, counted
// buffers) and gives them back when released.
#pragma once

#include <stdint.h>

#include "engine/store/heap.h"
#include "engine/values/value.h"

class dfe_ValueSet : public HeapObject {
public:
    // An empty set for values compared in the class, in the anchor's heap.
    static dfe_ValueSet *Open(const void *heap_anchor, int storage_class, uint32_t expected);
    ~dfe_ValueSet() override;
    dfe_ValueSet(const dfe_ValueSet &) = delete;
    dfe_ValueSet &operator=(const dfe_ValueSet &) = delete;

    // False (the set unchanged) when an equal value is present.
    bool Insert(const a_value &v);
    bool Contains(const a_value &v) const;
    uint32_t Count() const { return count_; }
    const a_value &At(uint32_t i) const { return items_[i]; }
    // Every value compares above (or not below, when inclusive) the bound.
    bool AllAbove(const a_value &bound, bool inclusive) const;
    bool AllBelow(const a_value &bound, bool inclusive) const;
    // Every value of this set is found in the other.
    bool AllIn(const dfe_ValueSet &other) const;
    bool SameValues(const dfe_ValueSet &other) const { return AllIn(other) && other.AllIn(*this); }
    // A new set in the anchor's heap holding the same values.
    dfe_ValueSet *Copy(const void *heap_anchor) const;
    int StorageClass() const { return class_; }
    // Ascending order from now on; nothing changes when already sorted.
    void Sort();
    bool IsSorted() const { return sorted_; }

private:
    dfe_ValueSet() = default;
    int compare(const a_value &a, const a_value &b) const;
    // The first position whose value is not below v (sorted sets only).
    uint32_t lower_bound(const a_value &v) const;

    a_value *items_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
    int class_ = 0;
    bool sorted_ = false;
};
