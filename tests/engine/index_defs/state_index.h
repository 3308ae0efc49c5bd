// A physical index with state and no pages, for the tests of the state
// alone: every operation answers as an index that holds nothing.
#pragma once

#include "engine/catalog/physical_index.h"

// Gives fixed answers to the operations it overrides: no method reads its arguments, changes a
// member or depends on an earlier call, so calls may come in any order. What state there is
// belongs to the base class, set up through the inherited constructors. Only LeafDensity and
// CheckAndHold write their out parameters; elsewhere the caller's variable keeps its earlier
// value.
class a_state_index : public a_physical_index {
public:
    using a_physical_index::a_physical_index;
    bool EntryExists(const an_index_key &) override { return false; }
    int ValidateIndex(a_blink_caller &, BLinkRowSet *, bool, a_blink_report *) override { return 1; }
    // Both pointers must be valid, since both are written on every call.
    uint32_t LeafDensity(double *density, uint32_t *leaves) override {
        *density = 0;
        *leaves = 0;
        return 0;
    }
    int PrefetchAll(a_blink_caller &) override { return 1; }
    // Clears the flag although the result is nonzero, so a caller can read it whatever code comes
    // back.
    int CheckAndHold(a_blink_caller &, const an_index *, const an_index_key &, bool *missing) override {
        *missing = false;
        return 607;
    }
    int InsertEntry(a_blink_caller &, const an_index_key &, const an_index **) override { return 715; }
    int DeleteEntry(a_blink_caller &, const an_index_key &, bool, const an_index **) override { return 612; }
    int PurgeDeletedEntry(const an_index_key &, BLinkPurgeRules &) override { return 716; }
    // No scan object is created, so a caller must test for null before using the result.
    BLinkScan *OpenScan(uint8_t) override { return nullptr; }
    int FindAndLockForUpdate(a_blink_caller &, const an_index_key &) override { return 716; }
    double EstimateFromValues(const dfv_Row &, bool) override { return 0; }
    double EstimateFromKey(const an_index_key &, bool) override { return 0; }
    int Reorganise(a_blink_caller &) override { return 715; }
    bool LongKeyRowMatch(const an_index_key &, const a_row_id &) override { return false; }
    int FindAndLock(a_blink_caller &, const an_index_key &) override { return 0; }
    // The row id stays unset, so it has no meaning after this false.
    bool FindRowId(const an_index_key &, a_row_id *) override { return false; }
    uint32_t Constant() const override { return 0; }
    uint32_t RowPageOfKey(const an_index_key &) override { return 0; }
    // The null returned here can be handed to the three Walker methods below, which never
    // dereference it.
    a_first_column_walker *OpenFirstColumnWalker(an_index_ref *, uint32_t, const a_value *, const a_value *) override {
        return nullptr;
    }
    uint32_t PageLimitWord(const uint8_t *) const override { return 0; }
    uint32_t PageIndexIdWord(const uint8_t *) const override { return 0; }
    uint32_t PageRightWord(const uint8_t *) const override { return 0; }
    int WalkerNext(a_first_column_walker *, a_value *) override { return 0; }
    void WalkerCurrent(a_first_column_walker *, a_value *) override {}
    void WalkerClose(a_first_column_walker *) override {}
    int32_t Truncate() override { return 0; }
    int CheckConstraint(a_blink_caller &, const an_index *, uint32_t *) override { return 715; }
    int Build(a_blink_caller &, BLinkBuildSource &, bool) override { return 715; }
};
