// Grouping sets: GROUP BY with ROLLUP, CUBE or GROUPING SETS stands for a
// list of grouping sets that the tree does not spell out. A group node
// holds its distinct grouping expressions in its column list and an
// iterator that enumerates the sets on demand, each a 64-bit mask over
// positions in that list (bit p: the expression at position p is grouped).
//
// SingleGroupIter yields one mask; RollupIter yields, for k = 0..n, each
// set of its inner iterator joined with the first k of its columns;
// CubeIter yields each inner set joined with every subset of its columns in
// binary counting order; GroupingSetIter yields its plain sets in written
// order, then the sets of each CUBE, ROLLUP and nested chunk in turn. The
// inner iterator always varies fastest. Iterators live in the statement
// heap and are never destroyed one by one.
#pragma once

#include <stdint.h>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"

enum : uint16_t {
    PA_TAG_SINGLE_GROUP_ITER = 1,
    PA_TAG_GROUPING_SET_ITER = 214,
    PA_TAG_CUBE_ITER = 215,
    PA_TAG_ROLLUP_ITER = 216,
};

// The limits of grouping: 64 distinct grouping expressions (the mask), 15
// expressions in a CUBE (2^15 sets for one inner set), 64 in a ROLLUP.
enum : int { PA_GROUP_MAX_COLUMNS = 64, PA_CUBE_MAX = 15, PA_ROLLUP_MAX = 64 };

// What GroupIter::Print writes through: the unparser's side.
struct pa_GroupSetPrinter {
    enum Word { ROLLUP, CUBE, GROUPING_SETS };
    // The elements of the GROUP BY list at the mask's positions: two or
    // more in parentheses, one bare unless `parenthesise_single`, none "()".
    virtual void PrintSet(uint64_t mask, bool parenthesise_single) = 0;
    // A ROLLUP's or CUBE's elements in parentheses, in the order given:
    // the order a ROLLUP's sets grow in.
    virtual void PrintColumns(const uint8_t *positions, int count) = 0;
    virtual void PrintWord(Word word) = 0;
    virtual void PrintToken(int token) = 0;  // '(', ')' or ','

protected:
    ~pa_GroupSetPrinter() = default;
};

struct pa_GroupIter {
    virtual uint64_t Next() = 0;
    virtual bool HasMore() const = 0;
    virtual void Reset() = 0;
    virtual void AddColumn(int position) = 0;
    // A deep copy in the heap, at the same point of the iteration.
    virtual pa_GroupIter *Clone(const void *heap) const = 0;
    // The GROUP BY text the iterator stands for; `nesting` 1 inside
    // GROUPING SETS, `continuation` set when more follows in the same list.
    virtual void Print(pa_GroupSetPrinter &out, int nesting, bool continuation) const = 0;
    virtual bool IsCube() const { return false; }
    virtual bool IsRollup() const { return false; }
    virtual bool IsSingle() const { return false; }
    virtual bool IsGroupingSets() const { return false; }

protected:
    ~pa_GroupIter() = default;  // heap pieces: never deleted one by one
};

struct SingleGroupIter final : pa_GroupIter {
    explicit SingleGroupIter(uint64_t mask) : mask_(mask) {}
    uint64_t Next() override;
    bool HasMore() const override { return !done_; }
    void Reset() override { done_ = false; }
    void AddColumn(int position) override { mask_ |= uint64_t(1) << position; }
    pa_GroupIter *Clone(const void *heap) const override;
    void Print(pa_GroupSetPrinter &out, int nesting, bool continuation) const override;
    bool IsSingle() const override { return true; }

private:
    bool done_ = false;
    uint64_t mask_;
};

// Positions of a CUBE's or ROLLUP's expressions, in written order.
struct pa_GroupPositions {
    uint8_t count;
    uint8_t position[PA_GROUP_MAX_COLUMNS + 1];
};

// What ROLLUP and CUBE share: their columns' positions and the inner
// iterator they join with every set of their own.
struct pa_NestedGroupIter : pa_GroupIter {
    pa_NestedGroupIter(const pa_GroupPositions &columns, pa_GroupIter *inner) : columns_(columns), inner_(inner) {}
    void AddColumn(int position) override { inner_->AddColumn(position); }

protected:
    ~pa_NestedGroupIter() = default;
    // A copy of the iterator of type T in the heap with its inner iterator cloned.
    template <class T>
    pa_GroupIter *clone_as(const void *heap, uint16_t tag) const;
    // The inner iterator's sets, then the word and this iterator's columns.
    void print_as(pa_GroupSetPrinter &out, pa_GroupSetPrinter::Word word, int nesting, bool continuation) const;
    pa_GroupPositions columns_;
    pa_GroupIter *inner_;
};

struct RollupIter final : pa_NestedGroupIter {
    RollupIter(const pa_GroupPositions &columns, pa_GroupIter *inner) : pa_NestedGroupIter(columns, inner) {}
    uint64_t Next() override;
    bool HasMore() const override { return k_ <= columns_.count; }
    void Reset() override;
    pa_GroupIter *Clone(const void *heap) const override;
    void Print(pa_GroupSetPrinter &out, int nesting, bool continuation) const override;
    bool IsRollup() const override { return true; }

private:
    uint8_t k_ = 0;
    uint64_t prefix_ = 0;
};

struct CubeIter final : pa_NestedGroupIter {
    CubeIter(const pa_GroupPositions &columns, pa_GroupIter *inner) : pa_NestedGroupIter(columns, inner) {
        subsets_ = uint64_t(1) << columns.count;
    }
    uint64_t Next() override;
    bool HasMore() const override { return number_ < subsets_; }
    void Reset() override;
    pa_GroupIter *Clone(const void *heap) const override;
    void Print(pa_GroupSetPrinter &out, int nesting, bool continuation) const override;
    bool IsCube() const override { return true; }

private:
    uint64_t subsets_;
    uint64_t number_ = 0;
    uint64_t subset_ = 0;
};

struct GroupingSetIter final : pa_GroupIter {
    // Takes the elements of GROUPING SETS (each a list of expressions, or
    // a CUBE or ROLLUP marker and its expressions) apart.
    GroupingSetIter(pa_ParseContext *context, pa_List **columns, pa_List *elements);
    uint64_t Next() override;
    bool HasMore() const override;
    void Reset() override;
    void AddColumn(int position) override;
    pa_GroupIter *Clone(const void *heap) const override;
    void Print(pa_GroupSetPrinter &out, int nesting, bool continuation) const override;
    bool IsGroupingSets() const override { return true; }

private:
    GroupingSetIter() = default;
    uint64_t *masks_ = nullptr;
    uint32_t count_ = 0;
    uint32_t next_ = 0;
    pa_List *subs_ = nullptr;     // of pa_GroupIter
    pa_List *current_ = nullptr;  // cell of subs_
};

// The position of the cell's expression in the column list: with merge, an
// equivalent expression already listed gives its position (the cell is
// freed); otherwise the cell is appended. Raises -944 past 64 columns.
int pa_group_column_index(pa_ParseContext *context, pa_List **columns, pa_List *cell, int merge);
// The mask of a list's expressions (each cell unlinked as it is taken;
// empty groupings add nothing).
uint64_t pa_group_column_mask(pa_ParseContext *context, pa_List **columns, pa_List *expressions, int merge);

// The group node's column list and iterator chain from a GROUP BY list
// (a marker node first, then the elements); raises -944 over the limits.
pa_Group *pa_build_grouping(pa_ParseContext *context, pa_Group *group, pa_List *group_by);
// GROUP BY ... WITH CUBE / WITH ROLLUP: the list as one CUBE or ROLLUP
// element; every element must be one expression.
pa_List *pa_group_by_cube_rollup(pa_ParseContext *context, pa_List *elements, int marker);
