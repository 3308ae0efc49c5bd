// Grouping-set iterators and the GROUP BY builders (see grouping.h).
#include "engine/parser/grouping.h"

#include <new>

#include "engine/parser/expressions.h"
#include "engine/parser/queries.h"
#include "engine/semantic/equivalence.h"
#include "engine/store/heap.h"

namespace {

// Turns a parsed GROUP BY list into a merged column list and a chain of iterators that yield the
// grouping sets as masks over it. pa_build_grouping() takes the list apart, and cube_or_rollup()
// wraps each CUBE or ROLLUP round an inner iterator. Positions come from pa_group_column_index();
// masks and position arrays refer to them, so columns may be appended to the list but not moved or
// removed. Call Next() only while HasMore() holds, and Reset() to start again, as an enclosing
// iterator does with its inner one.
template <class T, class... A>
T *make_iter(pa_ParseContext *context, const void *heap, uint16_t tag, A &&...args) {
    if (context != nullptr) pa_check_heap(context);
    void *piece = heap_alloc(heap, tag, sizeof(T));
    return new (piece) T(static_cast<A &&>(args)...);
}

// A null element or item counts as no marker. Only the first item is looked at, since a marker
// stands ahead of its expressions.
bool is_marker(const pa_List *element, uint32_t type) {
    return element != nullptr && element->item != nullptr && static_cast<pa_Node *>(element->item)->type == type;
}

// The positions of a CUBE's or ROLLUP's expressions (merged).
pa_GroupPositions positions_of(pa_ParseContext *context, pa_List **columns, pa_List *expressions) {
    pa_GroupPositions p{};
    while (expressions != nullptr) {
        pa_List *cell = expressions;
        // The next cell is read first because pa_group_column_index() either frees this one or
        // links it into the column list.
        expressions = expressions->next;
        cell->next = nullptr;
        // Merging lets a position occur twice: on an empty column list CUBE(a, a) gets positions 0
        // and 0, and its four sets are the masks 0, 1, 1, 1.
        int pos = pa_group_column_index(context, columns, cell, 1);
        if (p.count >= PA_GROUP_MAX_COLUMNS) pa_raise(context, PA_STATUS_GROUPING_LIMIT, nullptr);
        p.position[p.count++] = uint8_t(pos);
    }
    return p;
}

// A CUBE or ROLLUP element (marker first) over the inner iterator; the
// limits are checked before anything is built.
pa_GroupIter *cube_or_rollup(pa_ParseContext *context, pa_List **columns, pa_List *element, pa_GroupIter *inner) {
    bool cube = is_marker(element, E_CUBE);
    pa_List *expressions = element->next;
    // Counted before equal expressions merge, so a CUBE of 16 copies of one column is refused
    // although it would fill a single position.
    size_t n = pa_list_length(expressions);
    if ((cube && n > PA_CUBE_MAX) || (!cube && n > PA_ROLLUP_MAX))
        pa_raise(context, PA_STATUS_GROUPING_LIMIT, nullptr);
    // Only the marker and its cell go here; the expression cells are still needed and are used up
    // by positions_of().
    heap_free(element->item);
    heap_free(element);
    pa_GroupPositions p = positions_of(context, columns, expressions);
    if (cube) return make_iter<CubeIter>(context, context->heap, PA_TAG_CUBE_ITER, p, inner);
    return make_iter<RollupIter>(context, context->heap, PA_TAG_ROLLUP_ITER, p, inner);
}

}  // namespace

// ---- the iterators ----------------------------------------------------------------

uint64_t SingleGroupIter::Next() {
    // One mask is the whole sequence, so a single call exhausts it until Reset().
    done_ = true;
    return mask_;
}

// The copied object carries done_ along with the mask, which keeps the point of the iteration.
// With no parse context at hand, make_iter() skips pa_check_heap().
pa_GroupIter *SingleGroupIter::Clone(const void *heap) const {
    return make_iter<SingleGroupIter>(nullptr, heap, PA_TAG_SINGLE_GROUP_ITER, *this);
}

// Inside a ROLLUP or CUBE an empty mask writes nothing, so ROLLUP(a) gets no leading "()". When
// nothing follows, the empty set has to be spelled out.
void SingleGroupIter::Print(pa_GroupSetPrinter &out, int, bool continuation) const {
    if (mask_ == 0) {
        if (continuation) return;
        out.PrintToken('(');
        out.PrintToken(')');
        return;
    }
    out.PrintSet(mask_, false);
    out.PrintToken(',');
}

// The inner text goes out first with continuation set. As the last ROLLUP or CUBE of a GROUP BY is
// the outermost iterator, the clauses come out in the order they were wrapped.
void pa_NestedGroupIter::print_as(pa_GroupSetPrinter &out, pa_GroupSetPrinter::Word word, int nesting,
                                  bool continuation) const {
    inner_->Print(out, nesting, true);
    out.PrintWord(word);
    out.PrintColumns(columns_.position, columns_.count);
    if (continuation) out.PrintToken(',');
}

void RollupIter::Print(pa_GroupSetPrinter &out, int nesting, bool continuation) const {
    print_as(out, pa_GroupSetPrinter::ROLLUP, nesting, continuation);
}

void CubeIter::Print(pa_GroupSetPrinter &out, int nesting, bool continuation) const {
    print_as(out, pa_GroupSetPrinter::CUBE, nesting, continuation);
}

// The prefix grows by one column each time the inner iterator runs out. For ROLLUP(a, b) at
// positions 0 and 1 over the single mask 0, the calls return 0, 1 and 3.
uint64_t RollupIter::Next() {
    uint64_t result = prefix_ | inner_->Next();
    if (!inner_->HasMore()) {
        inner_->Reset();
        // After the full prefix there is no column left to add, but k_ must still step past the
        // count for HasMore() to turn false: with two columns it ends at 3.
        if (k_ < columns_.count) prefix_ |= uint64_t(1) << columns_.position[k_];
        ++k_;
    }
    return result;
}

// Copying T brings the columns, the counters and the old inner pointer. That pointer must be
// replaced, or both iterators would advance the same inner one.
template <class T>
pa_GroupIter *pa_NestedGroupIter::clone_as(const void *heap, uint16_t tag) const {
    T *c = make_iter<T>(nullptr, heap, tag, static_cast<const T &>(*this));
    c->inner_ = inner_->Clone(heap);
    return c;
}

void RollupIter::Reset() {
    k_ = 0;
    prefix_ = 0;
    inner_->Reset();
}

pa_GroupIter *RollupIter::Clone(const void *heap) const { return clone_as<RollupIter>(heap, PA_TAG_ROLLUP_ITER); }

// Bit i of number_ stands for the i-th column of the CUBE, not for position i. With columns at
// positions 3 and 5 over the mask 0, the calls return 0, 8, 32 and 40.
uint64_t CubeIter::Next() {
    uint64_t result = subset_ | inner_->Next();
    if (!inner_->HasMore()) {
        inner_->Reset();
        ++number_;
        subset_ = 0;
        // Stops at the highest bit number_ can have. On the last step number_ equals subsets_,
        // whose one bit lies past the columns, so subset_ falls back to 0.
        for (int i = 0; i < columns_.count && i <= 63 && (uint64_t(1) << i) <= number_; ++i)
            if (number_ & (uint64_t(1) << i)) subset_ |= uint64_t(1) << columns_.position[i];
    }
    return result;
}

void CubeIter::Reset() {
    number_ = 0;
    subset_ = 0;
    inner_->Reset();
}

pa_GroupIter *CubeIter::Clone(const void *heap) const { return clone_as<CubeIter>(heap, PA_TAG_CUBE_ITER); }

// A CUBE or ROLLUP becomes a nested iterator at once, while plain elements wait in a list, and
// this decides the positions: on an empty column list GROUPING SETS(a, CUBE(b)) puts b at 0 and a
// at 1, so the plain set has mask 2.
GroupingSetIter::GroupingSetIter(pa_ParseContext *context, pa_List **columns, pa_List *elements) {
    // A mask array of more than one heap piece is split into nested chunks.
    size_t limit = heap_db_max_piece() / sizeof(uint64_t);
    // With a limit of 1 the chunk test below would fire before any plain set was waiting and build
    // an empty chunk.
    if (limit < 2) limit = 2;
    pa_List *plain = nullptr;
    size_t plain_count = 0;
    pa_List *subs_last = nullptr;
    auto add_sub = [&](pa_GroupIter *it) {
        pa_List *cell = pa_list_cell(context->heap, it, 0);
        if (subs_last == nullptr)
            subs_ = cell;
        else
            subs_last->next = cell;
        subs_last = cell;
    };
    while (elements != nullptr) {
        pa_List *cell = elements;
        elements = elements->next;
        cell->next = nullptr;
        pa_List *element = static_cast<pa_List *>(cell->item);
        if (is_marker(element, E_CUBE) || is_marker(element, E_ROLLUP)) {
            // Inside GROUPING SETS a CUBE or ROLLUP joins with no other columns, so its innermost
            // mask is 0.
            pa_GroupIter *inner = make_iter<SingleGroupIter>(context, context->heap, PA_TAG_SINGLE_GROUP_ITER, 0);
            add_sub(cube_or_rollup(context, columns, element, inner));
            heap_free(cell);
            continue;
        }
        // A chunk gets limit - 1 sets, so its own constructor, working with the same limit, splits
        // no further. With a limit of 4, seven plain sets become two chunks of three and one set
        // held here.
        if (plain_count + 1 == limit) {
            pa_GroupIter *chunk = make_iter<GroupingSetIter>(context, context->heap, PA_TAG_GROUPING_SET_ITER, context,
                                                             columns, plain);
            add_sub(chunk);
            plain = nullptr;
            plain_count = 0;
        }
        plain = pa_list_append_one(plain, cell);
        ++plain_count;
    }
    if (plain_count > 0) {
        masks_ = static_cast<uint64_t *>(heap_alloc(context->heap, PA_TAG_GROUPING_SET_ITER,
                                                    plain_count * sizeof(uint64_t)));
        while (plain != nullptr) {
            pa_List *cell = plain;
            plain = plain->next;
            // The call frees or moves the element's own cells, which leaves only the outer cell to
            // free.
            masks_[count_++] = pa_group_column_mask(context, columns, static_cast<pa_List *>(cell->item), 1);
            heap_free(cell);
        }
    }
    current_ = subs_;
}

// The own masks come first, then each nested iterator in turn. current_ moves on as soon as one
// runs out, so HasMore() need not look inside; this relies on every nested iterator having at
// least one set. Past the end the result is 0, which is also the empty set's mask, so it can't
// serve as an end mark.
uint64_t GroupingSetIter::Next() {
    if (next_ < count_) return masks_[next_++];
    if (current_ == nullptr) return 0;
    pa_GroupIter *it = static_cast<pa_GroupIter *>(current_->item);
    uint64_t result = it->Next();
    if (!it->HasMore()) current_ = current_->next;
    return result;
}

bool GroupingSetIter::HasMore() const { return next_ < count_ || current_ != nullptr; }

void GroupingSetIter::Print(pa_GroupSetPrinter &out, int nesting, bool) const {
    bool any = false;
    auto separate = [&out, &any] {
        if (any) out.PrintToken(',');
        any = true;
    };
    // A chunk is printed with nesting 1 and holds plain sets only, so it just adds its masks to
    // the enclosing list. At the outer level nested iterators are written ahead of the plain sets,
    // the reverse of the order in Next().
    if (nesting == 0) {
        out.PrintWord(pa_GroupSetPrinter::GROUPING_SETS);
        out.PrintToken('(');
        for (pa_List *l = subs_; l != nullptr; l = l->next) {
            separate();
            static_cast<const pa_GroupIter *>(l->item)->Print(out, 1, false);
        }
    }
    for (uint32_t i = 0; i < count_; ++i) {
        separate();
        out.PrintSet(masks_[i], false);
    }
    if (nesting == 0) out.PrintToken(')');
}

void GroupingSetIter::Reset() {
    next_ = 0;
    // Next() leaves the nested iterators it has passed exhausted, so each one needs its own reset.
    for (pa_List *l = subs_; l != nullptr; l = l->next) static_cast<pa_GroupIter *>(l->item)->Reset();
    current_ = subs_;
}

// Puts the column into every set: directly into the plain masks, and through a ROLLUP or CUBE into
// the mask at the core of its chain. The position must be below 64, the width of the shifted
// value.
void GroupingSetIter::AddColumn(int position) {
    for (uint32_t i = 0; i < count_; ++i) masks_[i] |= uint64_t(1) << position;
    for (pa_List *l = subs_; l != nullptr; l = l->next) static_cast<pa_GroupIter *>(l->item)->AddColumn(position);
}

pa_GroupIter *GroupingSetIter::Clone(const void *heap) const {
    GroupingSetIter *c = static_cast<GroupingSetIter *>(heap_alloc(heap, PA_TAG_GROUPING_SET_ITER, sizeof *c));
    // The default constructor is private, so make_iter() can't call it and the object is placed
    // here.
    new (c) GroupingSetIter();
    c->count_ = count_;
    c->next_ = next_;
    if (count_ > 0) {
        c->masks_ = static_cast<uint64_t *>(heap_alloc(heap, PA_TAG_GROUPING_SET_ITER, count_ * sizeof(uint64_t)));
        for (uint32_t i = 0; i < count_; ++i) c->masks_[i] = masks_[i];
    }
    pa_List *last = nullptr;
    for (pa_List *l = subs_; l != nullptr; l = l->next) {
        pa_List *cell = pa_list_cell(heap, static_cast<pa_GroupIter *>(l->item)->Clone(heap), 0);
        if (last == nullptr)
            c->subs_ = cell;
        else
            last->next = cell;
        last = cell;
        // The copy must point at its own cell. An exhausted source has a null current_, which
        // matches no cell and stays null in the copy.
        if (l == current_) c->current_ = cell;
    }
    return c;
}

// ---- grouping columns and the GROUP BY builders ----------------------------------------

int pa_group_column_index(pa_ParseContext *context, pa_List **columns, pa_List *cell, int merge) {
    pa_Node *expr = static_cast<pa_Node *>(cell->item);
    int position = 0;
    pa_List *last = nullptr;
    // With merge, a, b, a on an empty list give 0, 1, 0. Without it the walk still runs to the
    // end, to find the next position and the tail.
    for (pa_List *l = *columns; l != nullptr; l = l->next, ++position) {
        if (merge && ExprEquivalent(context->collation, static_cast<pa_Node *>(l->item), expr, 1)) {
            // The expression itself stays: it may be shared (constants are).
            heap_free(cell);
            return position;
        }
        last = l;
    }
    // Only an expression with no equal in the list gets here under merge, so a full list still
    // accepts repeats. Position 63 is the last one a mask can hold.
    if (position >= PA_GROUP_MAX_COLUMNS) pa_raise(context, PA_STATUS_GROUPING_LIMIT, nullptr);
    cell->next = nullptr;
    if (last == nullptr)
        *columns = cell;
    else
        last->next = cell;
    return position;
}

uint64_t pa_group_column_mask(pa_ParseContext *context, pa_List **columns, pa_List *expressions, int merge) {
    uint64_t mask = 0;
    while (expressions != nullptr) {
        pa_List *cell = expressions;
        expressions = expressions->next;
        cell->next = nullptr;
        pa_Node *item = static_cast<pa_Node *>(cell->item);
        // An empty grouping sets no bit, so an element of "()" alone gives 0.
        if (item != nullptr && item->type == E_EMPTY_GROUPING) {
            heap_free(item);
            heap_free(cell);
            continue;
        }
        // The mask keeps no order: (a, b) and (b, a) give the same one. That is why a ROLLUP
        // stores a position array instead.
        mask |= uint64_t(1) << pa_group_column_index(context, columns, cell, merge);
    }
    return mask;
}

// The list must not be empty, as its first cell is read at once. On an empty column list, GROUP BY
// c, ROLLUP(a), CUBE(b) puts c, a, b at 0, 1, 2. The chain starts with the mask 1, the ROLLUP
// makes that 1, 3, and the CUBE round it 1, 3, 5, 7.
pa_Group *pa_build_grouping(pa_ParseContext *context, pa_Group *group, pa_List *group_by) {
    pa_Node *marker = static_cast<pa_Node *>(group_by->item);
    pa_List *elements = group_by->next;
    heap_free(group_by);
    uint32_t kind = marker->type;
    heap_free(marker);
    if (kind == E_GROUPING_SETS) {
        group->grouping_iter = make_iter<GroupingSetIter>(context, context->heap, PA_TAG_GROUPING_SET_ITER, context,
                                                          &group->group_list, elements);
        return group;
    }
    uint64_t mask = 0;
    pa_List *waiting = nullptr;
    while (elements != nullptr) {
        pa_List *cell = elements;
        elements = elements->next;
        cell->next = nullptr;
        pa_List *element = static_cast<pa_List *>(cell->item);
        if (is_marker(element, E_CUBE) || is_marker(element, E_ROLLUP)) {
            // Held back because the chain starts from the finished mask of all plain elements.
            // Plain columns therefore take their positions first, even when written last: in GROUP
            // BY ROLLUP(a), b it is b that gets 0.
            waiting = pa_list_append_one(waiting, cell);
            continue;
        }
        mask |= pa_group_column_mask(context, &group->group_list, element, 1);
        heap_free(cell);
    }
    // In a GROUP BY without CUBE or ROLLUP the column list says it all, and grouping_iter is left
    // untouched.
    if (waiting == nullptr) return group;
    pa_GroupIter *chain = make_iter<SingleGroupIter>(context, context->heap, PA_TAG_SINGLE_GROUP_ITER, mask);
    while (waiting != nullptr) {
        pa_List *cell = waiting;
        waiting = waiting->next;
        chain = cube_or_rollup(context, &group->group_list, static_cast<pa_List *>(cell->item), chain);
        heap_free(cell);
    }
    if (pa_list_longer_than(group->group_list, PA_GROUP_MAX_COLUMNS))
        pa_raise(context, PA_STATUS_GROUPING_LIMIT, nullptr);
    group->grouping_iter = chain;
    return group;
}

pa_List *pa_group_by_cube_rollup(pa_ParseContext *context, pa_List *elements, int marker) {
    pa_List *expressions = nullptr;
    for (pa_List *l = elements; l != nullptr; l = l->next) {
        pa_List *element = static_cast<pa_List *>(l->item);
        if (is_marker(element, E_EMPTY_GROUPING)) pa_syntax_error(context, "(");
        if (is_marker(element, E_CUBE)) pa_syntax_error(context, "cube");
        if (is_marker(element, E_ROLLUP)) pa_syntax_error(context, "rollup");
        // An element such as (a, b) holds two expressions and ends in a syntax error here.
        if (element == nullptr || element->next != nullptr) pa_syntax_error(context, "(");
        expressions = pa_list_append(context, expressions, element->item);
    }
    if (expressions != nullptr && expressions->next == nullptr)
        expressions->item = pa_unary(context, E_PAREN, static_cast<pa_Node *>(expressions->item));
    // Builds the shape pa_build_grouping() takes apart: a, b WITH ROLLUP becomes a group-list
    // marker followed by one element, which is the ROLLUP marker, a and b.
    pa_List *inner = pa_list_push(context, expressions, pa_special_value(context, uint32_t(marker)));
    pa_List *outer = pa_list_push(context, nullptr, inner);
    return pa_list_push(context, outer, pa_special_value(context, E_GROUP_LIST));
}
