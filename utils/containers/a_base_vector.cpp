// Growable vectors: flat while the elements fit one heap piece, paged beyond.
//
// Growth asks for exactly the new count (no over-allocation): callers that
// append many elements reserve first with set_capacity. A paged vector only
// reallocates its table and its last segment when it grows or shrinks, so
// existing elements never move between segments.
#include "utils/containers/a_base_vector.h"

#include <string.h>

#include <new>

#include "utils/containers/util_sort.h"
#include "utils/messages/err_assertion.h"

namespace {

// Keeps elements in one heap block while they fit, and otherwise in a table of equal segments of
// which only the last may be partial. A change of count or capacity goes through change_capacity,
// which picks allocate, grow, shrink or release; these keep storage, capacity and the flat flag in
// step, because segment counts are worked out from capacity rather than stored. The pointer
// vectors add searching, removal, insertion and sorting on top, and copy or move only pointers.
// The iterator walks such a vector and steps over null elements.
const char kTooLarge[] = "Internal vector size too large";

// Adding the remainder test instead of b - 1 to a keeps large values from wrapping. ceil_div(9, 4)
// is 2 + 1 = 3; b must not be zero.
uint32_t ceil_div(uint32_t a, uint32_t b) { return a / b + (a % b != 0); }

// The largest power of two p with p * element_size <= max_piece (at least 1).
uint32_t segment_geometry(uint32_t element_size, uint32_t max_piece, int32_t *shift) {
    uint32_t p = 1;
    int32_t s = 0;
    // Element size 0 has to stay out of the loop, which would never end for it. With 12-byte
    // elements and a 100-byte piece, p goes 1, 2, 4, 8 (96 bytes) and stops before 192, giving
    // shift 3.
    if (element_size != 0 && max_piece >= 2 * element_size) {
        while (uint64_t(p) * 2 * element_size <= max_piece) {
            p *= 2;
            ++s;
        }
    }
    *shift = s;
    return p;
}

}  // namespace

uint32_t heap_max_piece_for_object(const void *object) {
    // Every heap of process memory answers the process-wide maximum; heaps made
    // of cache pages answer their page size less the page header.
    (void)object;
    return static_cast<uint32_t>(heap_max_piece_size());
}

// The limit is reached when the table itself fills one piece, at 4 bytes an entry. A 100-byte
// piece and 12-byte elements give 25 entries of 8 elements, so 200. The product is formed in 64
// bits and capped at the largest 32-bit count.
uint32_t vec_max_count(uint32_t element_size, const void *object, uint32_t max_piece) {
    if (max_piece == 0) max_piece = heap_max_piece_for_object(object);
    int32_t shift;
    uint32_t p = segment_geometry(element_size, max_piece, &shift);
    uint64_t n = uint64_t(max_piece / 4) * p;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(n);
}

// The geometry must be known before set_count, since allocate divides by per_segment. Elements
// made through initial_count are not given a value here; zero_fill does that on request.
a_base_vector::a_base_vector(uint32_t tag, uint32_t size, uint32_t initial_count)
    : layout_tag(tag), element_size(size), max_piece(heap_max_piece_for_object(this)) {
    per_segment = segment_geometry(element_size, max_piece, &segment_shift);
    if (initial_count != 0) set_count(initial_count);
}

a_base_vector::~a_base_vector() { release(); }

// A smaller count gives memory back, a larger one uses spare room first. With count 10 and
// capacity 16, asking for 6 gives 6, for 12 gives 16, and for 20 gives 20.
uint32_t a_base_vector::capacity_for(uint32_t n) {
    if (n < count) return n;
    return n > capacity ? n : capacity;
}

uint32_t a_base_vector::segment_count() const {
    if (!storage) return 0;
    return is_flat() ? 1 : ceil_div(capacity, per_segment);
}

// Hands the visitor the address of each word that holds a heap pointer. The table is read from
// storage only after storage was visited, so a visitor that rewrites the word has its new value
// used for the entries.
void a_base_vector::relocate_storage(const HeapWordVisitor &visitor) {
    static_assert(sizeof(void *) == 4 || sizeof(void *) == 8, "pointer words");
    if (storage == nullptr || sizeof(void *) != 4) return;  // heap pointers are 32-bit words
    visitor.visit(visitor.context, reinterpret_cast<uint32_t *>(&storage));
    if (is_flat()) return;
    void **table = static_cast<void **>(storage);
    for (uint32_t i = 0, n = segment_count(); i < n; ++i)
        visitor.visit(visitor.context, reinterpret_cast<uint32_t *>(&table[i]));
}

// The capacity is a parameter so that allocate and grow can size segments for a capacity not yet
// stored. With 4 per segment and cap 10, segments 0 and 1 hold 4 and segment 2 holds 10 - 8 = 2.
uint32_t a_base_vector::segment_elements(uint32_t segment, uint32_t cap) const {
    uint32_t segments = ceil_div(cap, per_segment);
    return segment + 1 < segments ? per_segment : cap - (segments - 1) * per_segment;
}

void a_base_vector::change_capacity(uint32_t c) {
    if (c == capacity) return;
    // Missing storage is tested first because grow and shrink work on an existing block or table.
    if (!storage)
        allocate(c);
    else if (c == 0)
        release();
    else if (c > capacity)
        grow(c);
    else
        shrink(c);
}

// Returns the new capacity when it changed, else 0; releasing everything also returns 0.
uint32_t a_base_vector::set_count(uint32_t n) {
    if (n == count) return 0;
    uint32_t c = capacity_for(n);
    uint32_t result = 0;
    if (c != capacity) {
        if (n == 0 && c == 0)
            release();
        else
            change_capacity(c);
        result = capacity;
    }
    // Set last: capacity_for compares against the old count, and release clears the field.
    count = n;
    return result;
}

uint32_t a_base_vector::set_capacity(uint32_t n) {
    if (n == capacity) return capacity;
    // The capacity never drops below the elements in use: with count 5 and capacity 8, a request
    // for 3 yields 5. A request for 0 frees the storage only when the vector is empty.
    uint32_t c = n > count ? n : count;
    change_capacity(c);
    return capacity;
}

void a_base_vector::allocate(uint32_t c) {
    if (c == 0) return;
    if (c <= per_segment) {
        storage = heap_alloc(this, HEAP_TAG_VECTOR, size_t(c) * element_size);
        flags |= FLAG_FLAT;
    } else {
        if (c > vec_max_count(element_size, this, max_piece)) err_assertion(1, 104000, kTooLarge);
        uint32_t s = ceil_div(c, per_segment);
        void **table = static_cast<void **>(heap_alloc(this, HEAP_TAG_VECTOR, size_t(s) * 4));
        for (uint32_t i = 0; i < s; ++i)
            table[i] = heap_alloc(this, HEAP_TAG_VECTOR, size_t(segment_elements(i, c)) * element_size);
        storage = table;
        flags &= uint8_t(~FLAG_FLAT);
    }
    capacity = c;
}

// Expects storage to exist and c to exceed the capacity. A vector is paged exactly when its
// capacity exceeds per_segment, so the first branch can treat storage as the flat block.
void a_base_vector::grow(uint32_t c) {
    if (c <= per_segment) {
        storage = heap_realloc(storage, size_t(c) * element_size);
        capacity = c;
        return;
    }
    if (c > vec_max_count(element_size, this, max_piece)) err_assertion(1, 104010, kTooLarge);
    if (is_flat()) {
        void **table = static_cast<void **>(heap_alloc(this, HEAP_TAG_VECTOR, 4));
        // The flat block becomes segment 0 without copying. Its capacity counts as one segment
        // below, and c needs at least two, so the table is then lengthened and this segment filled
        // out to full size.
        table[0] = storage;
        storage = table;
        flags &= uint8_t(~FLAG_FLAT);
    }
    void **table = static_cast<void **>(storage);
    uint32_t s0 = ceil_div(capacity, per_segment);
    uint32_t s1 = ceil_div(c, per_segment);
    // With 4 per segment, going from 5 to 7 only stretches the last segment to 3 elements. Going
    // from 5 to 10 fills segment 1 up to 4 and adds a segment of 2.
    if (s1 == s0) {
        table[s0 - 1] = heap_realloc(table[s0 - 1], size_t(segment_elements(s0 - 1, c)) * element_size);
    } else {
        table = static_cast<void **>(heap_realloc(table, size_t(s1) * 4));
        storage = table;
        table[s0 - 1] = heap_realloc(table[s0 - 1], size_t(per_segment) * element_size);
        for (uint32_t i = s0; i < s1; ++i)
            table[i] = heap_alloc(this, HEAP_TAG_VECTOR, size_t(segment_elements(i, c)) * element_size);
    }
    // Stored only now, because the old capacity was needed to find the old last segment.
    capacity = c;
}

void a_base_vector::shrink(uint32_t c) {
    void **table = static_cast<void **>(storage);
    // The old capacity is larger still, so the vector is certainly paged here and storage is a
    // table.
    if (c > per_segment) {
        uint32_t s0 = ceil_div(capacity, per_segment);
        uint32_t s1 = ceil_div(c, per_segment);
        // Surplus segments go before the table is cut, while their entries can still be read.
        for (uint32_t i = s1; i < s0; ++i) heap_free(table[i]);
        if (s1 != s0) {
            table = static_cast<void **>(heap_realloc(table, size_t(s1) * 4));
            storage = table;
        }
        // The form (c - 1) % per_segment + 1 gives a full last segment its whole size: with 4 per
        // segment, 8 gives 4 and 9 gives 1, where c % per_segment would give 0 for 8.
        table[s1 - 1] = heap_realloc(table[s1 - 1], size_t((c - 1) % per_segment + 1) * element_size);
    } else {
        if (!is_flat()) {
            uint32_t s0 = ceil_div(capacity, per_segment);
            // Segment 0 is picked out before the table is freed and becomes the flat block, which
            // is then cut to c elements.
            void *first = table[0];
            for (uint32_t i = 1; i < s0; ++i) heap_free(table[i]);
            heap_free(table);
            storage = first;
            flags |= FLAG_FLAT;
        }
        storage = heap_realloc(storage, size_t(c) * element_size);
    }
    capacity = c;
}

// Clears the whole capacity, not just the count, so a later set_count within that capacity exposes
// zeroed elements.
void a_base_vector::zero_fill() {
    if (!storage) return;
    if (is_flat()) {
        memset(storage, 0, size_t(capacity) * element_size);
        return;
    }
    void **table = static_cast<void **>(storage);
    uint32_t s = ceil_div(capacity, per_segment);
    for (uint32_t i = 0; i < s; ++i) memset(table[i], 0, size_t(segment_elements(i, capacity)) * element_size);
}

// Copies raw bytes, so both vectors must have the same element size, and pointers end up shared.
// The target may keep a larger capacity than the source, which is how one side can be paged and
// the other flat.
void a_base_vector::assign(const a_base_vector &source) {
    set_count(source.count);
    uint32_t n = source.count;
    // An empty target may have no storage at all, so nothing below may touch it.
    if (n == 0) return;
    if (is_flat() && source.is_flat()) {
        memcpy(storage, source.storage, size_t(n) * element_size);
    } else if (!is_flat() && !source.is_flat()) {
        void **dst = static_cast<void **>(storage);
        void **src = static_cast<void **>(source.storage);
        for (uint32_t i = 0, done = 0; done < n; ++i) {
            uint32_t part = n - done < per_segment ? n - done : per_segment;
            memcpy(dst[i], src[i], size_t(part) * element_size);
            done += part;
        }
    } else {
        // One side is flat, so the count fits one segment of the other.
        void *dst = is_flat() ? storage : static_cast<void **>(storage)[0];
        const void *src = source.is_flat() ? source.storage : static_cast<void **>(source.storage)[0];
        memcpy(dst, src, size_t(n) * element_size);
    }
}

// Frees the element memory but not what pointer elements refer to. The vector ends up empty and
// flat, so it can be filled again, and a second call frees nothing.
void a_base_vector::release() {
    if (storage) {
        if (is_flat()) {
            heap_free(storage);
        } else {
            void **table = static_cast<void **>(storage);
            uint32_t s = ceil_div(capacity, per_segment);
            for (uint32_t i = 0; i < s; ++i) heap_free(table[i]);
            heap_free(table);
        }
    }
    storage = nullptr;
    count = capacity = 0;
    flags |= FLAG_FLAT;
}

// Orders by address, so two elements compare equal only when they are the same object.
int a_vector_element::compare(const a_vector_element *other) const { return this < other ? -1 : this > other ? 1 : 0; }

// ---------------------------------------------------------------------------
// Pointer vectors

uint32_t a_ptr_vector::append(void *element) {
    uint32_t index = count;
    if (count < capacity)
        ++count;
    else
        set_count(count + 1);
    *static_cast<void **>(at(index)) = element;
    return index;
}

// With by_equality the stored element's equals is called, so stored pointers from start on must
// not be null; otherwise only the pointers are compared. A start at or past the count finds
// nothing.
uint32_t a_ptr_vector::vec_find(const void *element, uint32_t start, int by_equality) const {
    for (uint32_t i = start; i < count; ++i) {
        void *e = get(i);
        if (by_equality ? static_cast<a_vector_element *>(e)->equals(static_cast<const a_vector_element *>(element))
                        : e == element)
            return i;
    }
    return NOT_FOUND;
}

void *a_ptr_vector::find_first_match(match_fn callback, void *user, uint32_t start) const {
    for (uint32_t i = start; i < count; ++i) {
        void *e = get(i);
        // Null elements reach the callback too, and a match on one looks the same to the caller as
        // no match.
        if (callback(user, e)) return e;
    }
    return nullptr;
}

void a_ptr_vector::vec_for_each(each_fn callback, void *user) const {
    // The count is read again after each call: appended elements are visited.
    for (uint32_t i = 0; i < count; ++i) {
        // If the callback removes the current element and the rest close up, the next one moves
        // into index i and is passed over.
        void *e = get(i);
        if (e) callback(user, e);
    }
}

// Changes the first occurrence only, found by pointer; without one the vector stays as it is.
void a_ptr_vector::vec_replace(void *old_element, void *new_element) {
    uint32_t i = vec_find(old_element, 0, 0);
    if (i != NOT_FOUND) *static_cast<void **>(at(i)) = new_element;
}

void *a_ptr_vector::vec_set_at(uint32_t index, void *element) {
    void **place = static_cast<void **>(at(index));
    void *old = *place;
    *place = element;
    return old;
}

void a_ptr_vector::reset(int delete_elements) {
    if (delete_elements) {
        // For a, b, a the first a is skipped because vec_find sees it again at index 2, b is
        // deleted, then the last a. The search compares pointers only and never reads through
        // them.
        for (uint32_t i = 0; i < count; ++i) {
            void *e = get(i);
            if (!e) continue;
            // Delete at the last occurrence only, so duplicates die once.
            if (vec_find(e, i + 1, 0) != NOT_FOUND) continue;
            *static_cast<void **>(at(i)) = nullptr;
            delete static_cast<HeapObject *>(e);
        }
    }
    release();
}

// ---------------------------------------------------------------------------
// volcano_vector

volcano_vector::volcano_vector(uint32_t initial_capacity, int fixed) : volcano_vector_base(0), positions_fixed(fixed) {
    // Reserves room but leaves the count at 0, so the first append lands at index 0.
    set_capacity(initial_capacity);
}

volcano_vector::volcano_vector(const volcano_vector &source, int fixed)
    : volcano_vector_base(0), positions_fixed(fixed) {
    // Reserving first lets every append below take the path without reallocation. Nulls are copied
    // as well, so positions match the source.
    set_capacity(source.count);
    for (uint32_t i = 0; i < source.count; ++i) append(source.get(i));
}

// Keeps its room when the count falls: with capacity 16, set_count(3) leaves 16. Only
// set_capacity, which does not ask this method, cuts it.
uint32_t volcano_vector::capacity_for(uint32_t n) { return n > capacity ? n : capacity; }

void *volcano_vector::vec_remove_at(uint32_t index) {
    void *old = get(index);
    // With fixed positions the slot is emptied and the count stays, so the other elements keep
    // their indexes.
    if (positions_fixed) {
        *static_cast<void **>(at(index)) = nullptr;
        return old;
    }
    // Closes the gap from the left: removing index 1 from a, b, c, d leaves a, c, d. Capacity is
    // untouched.
    for (uint32_t i = index; i + 1 < count; ++i) *static_cast<void **>(at(i)) = get(i + 1);
    --count;
    return old;
}

void *volcano_vector::vec_remove(void *element, int by_equality) {
    uint32_t i = vec_find(element, 0, by_equality);
    return i == NOT_FOUND ? nullptr : vec_remove_at(i);
}

int volcano_vector::insert_at(void *element, uint32_t position) {
    // A position past the end is not kept: with 3 elements, position 9 puts the element at index
    // 3, also when positions are fixed.
    if (position >= count) {
        append(element);
        return 1;
    }
    if (positions_fixed) {
        void **place = static_cast<void **>(at(position));
        // An occupied fixed slot is refused with 0 and left unchanged.
        if (*place) return 0;
        *place = element;
        return 1;
    }
    append(nullptr);
    // Moves from the top down so no pointer is overwritten before it is copied. Inserting x at 1
    // in a, b, c goes through a, b, b, c to a, x, b, c.
    for (uint32_t i = count - 1; i > position; --i) *static_cast<void **>(at(i)) = get(i - 1);
    *static_cast<void **>(at(position)) = element;
    return 1;
}

namespace {

int vec_less(void *data, int i, int j) {
    volcano_vector *v = static_cast<volcano_vector *>(data);
    void *a = v->get(uint32_t(i));
    void *b = v->get(uint32_t(j));
    // A caller's order function is handed nulls as they are; the null rule below serves only the
    // elements' own compare.
    if (v->compare) return v->compare(a, b) < 0;
    if (!a || !b) return !a && b;  // nulls first, two nulls are equal
    return static_cast<a_vector_element *>(a)->compare(static_cast<a_vector_element *>(b)) < 0;
}

void vec_swap(void *data, int i, int j) {
    volcano_vector *v = static_cast<volcano_vector *>(data);
    void *a = v->get(uint32_t(i));
    v->vec_set_at(uint32_t(i), v->get(uint32_t(j)));
    v->vec_set_at(uint32_t(j), a);
}

}  // namespace

void volcano_vector::vec_sort(order_fn order) {
    if (count == 0) return;
    // The sort callbacks receive only the vector, so the order function travels in it for the
    // duration of the sort. A null order selects the elements' own compare.
    compare = order;
    util_quicksort(this, vec_less, vec_swap, 0, int(count) - 1);
    compare = nullptr;
}

void vec_append_creating(void *element, volcano_vector **slot, uint32_t initial_capacity, const void *owner) {
    // initial_capacity and owner matter only on the call that creates the vector; later calls just
    // append.
    if (!*slot) {
        void *piece = heap_new(owner, 7, sizeof(volcano_vector));
        *slot = ::new (piece) volcano_vector(initial_capacity, 0);
    }
    (*slot)->append(element);
}

// ---------------------------------------------------------------------------
// Iterator

void vec_iter_clear(vec_iter *it) {
    it->vector = nullptr;
    it->index = 0;
}

void vec_iter_init(vec_iter *it, const a_ptr_vector *vector) {
    it->vector = vector;
    vec_iter_rewind(it);
}

static void vec_iter_skip_nulls(vec_iter *it) {
    while (it->index < it->vector->get_count() && !it->vector->get(it->index)) ++it->index;
}

// Leaves the index on the first non-null element or at the end, the state vec_iter_next relies on.
void *vec_iter_rewind(vec_iter *it) {
    it->index = 0;
    if (!it->vector) return nullptr;
    vec_iter_skip_nulls(it);
    return vec_iter_current(it);
}

// Reads the count afresh, so elements appended during the walk are still reached.
bool vec_iter_at_end(const vec_iter *it) { return !it->vector || it->index >= it->vector->get_count(); }

void *vec_iter_current(const vec_iter *it) { return vec_iter_at_end(it) ? nullptr : it->vector->get(it->index); }

// Returns the element it stands on, then advances. For null, a, null, b the walk starts at index
// 1, returns a and moves to 3, returns b and moves to 4, then returns null.
void *vec_iter_next(vec_iter *it) {
    if (vec_iter_at_end(it)) return nullptr;
    void *current = it->vector->get(it->index);
    ++it->index;
    vec_iter_skip_nulls(it);
    return current;
}
