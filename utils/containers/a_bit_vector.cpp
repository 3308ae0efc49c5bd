// Bit vectors, paged arrays and subsets: word-wide set algebra over the
// common word range, with the words beyond the shorter vector handled per
// operation as the subset contract says.
#include "utils/containers/a_bit_vector.h"

#include <string.h>

#include <new>

#include "utils/containers/a_base_vector.h"
#include "utils/messages/err_assertion.h"

namespace {

const char kTooLarge[] = "Internal bit vector size too large";

uint32_t ceil_div(uint32_t a, uint32_t b) { return a / b + (a % b != 0); }
uint32_t words_for(uint32_t bits) { return bits / 32 + (bits % 32 != 0); }
uint32_t popcount(uint32_t w) { return uint32_t(__builtin_popcount(w)); }

}  // namespace

// ---------------------------------------------------------------------------
// a_bit_vector

a_bit_vector::a_bit_vector(uint32_t bits) : max_piece(heap_max_piece_for_object(this)) {
    uint32_t w = 1;
    uint16_t shift = 0;
    while (uint64_t(w) * 2 <= max_piece / 4) {
        w *= 2;
        ++shift;
    }
    segment_shift = shift;
    segment_mask = uint16_t(w - 1);
    resize(bits);
    clear_all();
}

uint32_t a_bit_vector::max_words() const { return (max_piece / 4) * words_per_segment(); }

a_bit_vector *a_bit_vector::clone(const void *owner) const {
    a_bit_vector *copy = new (owner) a_bit_vector(bit_count);
    copy->assign(*this);
    return copy;
}

void a_bit_vector::allocate(uint32_t w) {
    if (w == 0) return;
    uint32_t per = words_per_segment();
    if (w <= per) {
        words = static_cast<uint32_t *>(heap_alloc(this, HEAP_TAG_VECTOR, size_t(w) * 4));
        flat = 1;
    } else {
        if (w > max_words()) err_assertion(1, 104110, kTooLarge);
        uint32_t s = ceil_div(w, per);
        uint32_t **table = static_cast<uint32_t **>(heap_alloc(this, HEAP_TAG_VECTOR, size_t(s) * 4));
        for (uint32_t i = 0; i < s; ++i) {
            uint32_t n = i + 1 < s ? per : w - (s - 1) * per;
            table[i] = static_cast<uint32_t *>(heap_alloc(this, HEAP_TAG_VECTOR, size_t(n) * 4));
        }
        words = reinterpret_cast<uint32_t *>(table);
        flat = 0;
    }
    word_count = w;
}

void a_bit_vector::grow(uint32_t w) {
    uint32_t per = words_per_segment();
    if (w <= per) {
        words = static_cast<uint32_t *>(heap_realloc(words, size_t(w) * 4));
        word_count = w;
        return;
    }
    if (w > max_words()) err_assertion(1, 104100, kTooLarge);
    if (flat) {
        uint32_t **table = static_cast<uint32_t **>(heap_alloc(this, HEAP_TAG_VECTOR, 4));
        table[0] = words;
        words = reinterpret_cast<uint32_t *>(table);
        flat = 0;
    }
    uint32_t **table = reinterpret_cast<uint32_t **>(words);
    uint32_t s0 = ceil_div(word_count, per);
    uint32_t s1 = ceil_div(w, per);
    if (s1 == s0) {
        table[s0 - 1] = static_cast<uint32_t *>(heap_realloc(table[s0 - 1], size_t(w - (s1 - 1) * per) * 4));
    } else {
        table = static_cast<uint32_t **>(heap_realloc(table, size_t(s1) * 4));
        words = reinterpret_cast<uint32_t *>(table);
        table[s0 - 1] = static_cast<uint32_t *>(heap_realloc(table[s0 - 1], size_t(per) * 4));
        for (uint32_t i = s0; i < s1; ++i) {
            uint32_t n = i + 1 < s1 ? per : w - (s1 - 1) * per;
            table[i] = static_cast<uint32_t *>(heap_alloc(this, HEAP_TAG_VECTOR, size_t(n) * 4));
        }
    }
    word_count = w;
}

void a_bit_vector::ensure_words(uint32_t w) {
    if (w <= word_count) return;
    uint32_t old = word_count;
    if (!words)
        allocate(w);
    else
        grow(w);
    for (uint32_t i = old; i < word_count; ++i) word(i) = 0;
}

void a_bit_vector::resize(uint32_t n) {
    uint32_t w = words_for(n);
    bit_count = n;
    if (w == word_count) return;
    if (n == 0) {
        release();
        return;
    }
    // The vector never shrinks while it has bits; new words start cleared.
    ensure_words(w);
}

void a_bit_vector::assign(const a_bit_vector &source) {
    resize(source.bit_count);
    ensure_words(source.word_count);
    for (uint32_t i = 0; i < source.word_count; ++i) word(i) = source.word(i);
    for (uint32_t i = source.word_count; i < word_count; ++i) word(i) = 0;
}

void a_bit_vector::clear_all() {
    for (uint32_t i = 0; i < word_count; ++i) word(i) = 0;
}

void a_bit_vector::release() {
    if (words) {
        if (flat) {
            heap_free(words);
        } else {
            uint32_t **table = reinterpret_cast<uint32_t **>(words);
            uint32_t s = ceil_div(word_count, words_per_segment());
            for (uint32_t i = 0; i < s; ++i) heap_free(table[i]);
            heap_free(table);
        }
    }
    words = nullptr;
    word_count = bit_count = 0;
    flat = 1;
}

uint32_t a_bit_vector::count() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < word_count; ++i) n += popcount(word(i));
    return n;
}

// ---------------------------------------------------------------------------
// a_paged_array

a_paged_array *a_paged_array::create(const void *owner, uint16_t tag, uint32_t user_word, uint32_t element_size,
                                     uint32_t count) {
    uint32_t m = heap_max_piece_for_object(owner);
    uint32_t per = 1, shift = 0;
    while (uint64_t(per) * 2 * element_size <= m) {
        per *= 2;
        ++shift;
    }
    uint64_t whole = uint64_t(count) * element_size + sizeof(a_paged_array);
    a_paged_array *array;
    if (whole > m) {
        uint32_t pages = ceil_div(count, per);
        array = static_cast<a_paged_array *>(heap_alloc(owner, tag, sizeof(a_paged_array) + size_t(pages) * 4));
        array->single = 0;
        for (uint32_t i = 0; i < pages; ++i) {
            uint32_t n = i + 1 < pages ? per : count - i * per;
            void *page = heap_alloc(array, HEAP_TAG_MISC, size_t(n) * element_size);
            memset(page, 0, size_t(n) * element_size);
            array->pages()[i] = page;
        }
    } else {
        array = static_cast<a_paged_array *>(heap_alloc(owner, tag, size_t(whole)));
        memset(array + 1, 0, size_t(count) * element_size);
        array->single = 1;
    }
    array->user_word = user_word;
    array->element_size = element_size;
    array->per_page = per;
    array->page_shift = shift;
    array->count = count;
    array->bit_count = 0;
    return array;
}

a_paged_array *a_paged_array::create_bits(const void *owner, uint32_t bits, uint16_t tag) {
    a_paged_array *array = create(owner, tag, 1, 4, words_for(bits));
    array->bit_count = bits;
    return array;
}

uint32_t a_paged_array::max_elements(uint32_t element_size, const void *object) {
    uint32_t m = heap_max_piece_for_object(object);
    uint32_t p = 1;
    while (uint64_t(p) * 2 <= m) p *= 2;
    return ((m - 32) / 4) * (p / element_size);
}

void a_paged_array::clear() {
    if (single) {
        memset(this + 1, 0, size_t(count) * element_size);
        return;
    }
    for (uint32_t i = 0, np = page_count(); i < np; ++i) {
        uint32_t n = i + 1 < np ? per_page : count - i * per_page;
        memset(pages()[i], 0, size_t(n) * element_size);
    }
}

void a_paged_array::free_pages() {
    if (single) return;
    for (uint32_t i = 0, np = page_count(); i < np; ++i) {
        heap_free(pages()[i]);
        pages()[i] = nullptr;
    }
}

uint32_t a_paged_array::unite_count(a_paged_array *other) {
    uint32_t n = 0;
    for (uint32_t i = 0, w = words_for(other->bit_count); i < w; ++i) {
        uint32_t &mine = *static_cast<uint32_t *>(at(i));
        mine |= *static_cast<uint32_t *>(other->at(i));
        n += popcount(mine);
    }
    return n;
}

// ---------------------------------------------------------------------------
// Subsets

a_base_subset::a_base_subset(uint32_t n) : bits(new (this) a_bit_vector(n)), owns_bits(1) {}

a_base_subset::a_base_subset(a_bit_vector *adopted) : bits(adopted), owns_bits(0) {}

a_base_subset::a_base_subset(const a_base_subset *other) : bits(new (this) a_bit_vector(0)), owns_bits(1) {
    if (other && other->bits) bits->assign(*other->bits);
}

a_base_subset::~a_base_subset() {
    if ((owns_bits & 1) && bits) delete bits;
}

int a_base_subset::add(uint32_t position) {
    if (position == 0xFFFFFFFFu) return 0;
    if (position >= bits->get_bit_count()) resize(position + 1);
    bits->set(position);
    return 1;
}

void a_base_subset::remove(uint32_t position) {
    if (position == 0xFFFFFFFFu || !bits || position >= bits->get_bit_count()) return;
    bits->clear(position);
}

int a_base_subset::intersects(const a_base_subset *other) const {
    if (!other || !bits || !other->bits) return 0;
    uint32_t w =
        bits->get_word_count() < other->bits->get_word_count() ? bits->get_word_count() : other->bits->get_word_count();
    for (uint32_t i = 0; i < w; ++i)
        if (bits->word(i) & other->bits->word(i)) return 1;
    return 0;
}

uint32_t a_base_subset::count_not_in(const a_base_subset *other) const {
    if (!bits) return 0;
    if (!other || !other->bits) return bits->count();
    uint32_t n = 0, ow = other->bits->get_word_count();
    for (uint32_t i = 0; i < bits->get_word_count(); ++i)
        n += popcount(bits->word(i) & ~(i < ow ? other->bits->word(i) : 0u));
    return n;
}

uint32_t a_base_subset::count_common(const a_base_subset *other) const {
    if (!other || !bits || !other->bits) return 0;
    uint32_t n = 0, ow = other->bits->get_word_count();
    for (uint32_t i = 0; i < bits->get_word_count() && i < ow; ++i) n += popcount(bits->word(i) & other->bits->word(i));
    return n;
}

int a_base_subset::contains(const a_base_subset *other) const {
    if (!other) return 1;
    if (!bits) return 0;
    if (!other->bits) return 1;
    uint32_t mw = bits->get_word_count();
    for (uint32_t i = 0; i < other->bits->get_word_count(); ++i) {
        uint32_t o = other->bits->word(i);
        uint32_t m = i < mw ? bits->word(i) : 0u;
        if (o & ~m) return 0;
    }
    return 1;
}

int a_base_subset::is_within(const a_base_subset *other) const {
    if (!other) return 0;
    if (!bits) return 1;
    return other->contains(this);
}

void a_base_subset::unite(const a_base_subset *other) {
    if (!other || !other->bits) return;
    if (other->bits->get_bit_count() > bits->get_bit_count()) resize(other->bits->get_bit_count());
    bits->ensure_words(other->bits->get_word_count());
    for (uint32_t i = 0; i < other->bits->get_word_count(); ++i) bits->word(i) |= other->bits->word(i);
}

void a_base_subset::intersect(const a_base_subset *other) {
    if (!bits) return;
    if (!other || !other->bits) {
        bits->clear_all();
        return;
    }
    uint32_t ow = other->bits->get_word_count();
    for (uint32_t i = 0; i < bits->get_word_count(); ++i)
        bits->word(i) = i < ow ? bits->word(i) & other->bits->word(i) : 0u;
}

void a_base_subset::assign_intersection(const a_base_subset *a, const a_base_subset *b) {
    if (!a || !b || !a->bits || !b->bits) {
        if (bits) bits->clear_all();
        return;
    }
    uint32_t na = a->bits->get_bit_count(), nb = b->bits->get_bit_count();
    uint32_t wa = a->bits->get_word_count(), wb = b->bits->get_word_count();
    uint32_t w = wa < wb ? wa : wb;
    resize(na < nb ? na : nb);
    bits->ensure_words(w);
    for (uint32_t i = 0; i < bits->get_word_count(); ++i)
        bits->word(i) = i < w ? a->bits->word(i) & b->bits->word(i) : 0u;
}

void a_base_subset::subtract(const a_base_subset *other) {
    if (!other || !other->bits || !bits) return;
    uint32_t w =
        bits->get_word_count() < other->bits->get_word_count() ? bits->get_word_count() : other->bits->get_word_count();
    for (uint32_t i = 0; i < w; ++i) bits->word(i) &= ~other->bits->word(i);
}

int a_base_subset::equals(const a_base_subset *other) const {
    if (other == this) return 1;
    if (!other) return count() == 0;
    uint32_t mw = bits ? bits->get_word_count() : 0;
    uint32_t ow = other->bits ? other->bits->get_word_count() : 0;
    uint32_t w = mw > ow ? mw : ow;
    for (uint32_t i = 0; i < w; ++i) {
        uint32_t m = i < mw ? bits->word(i) : 0u;
        uint32_t o = i < ow ? other->bits->word(i) : 0u;
        if (m != o) return 0;
    }
    return 1;
}

void a_base_subset::resize(uint32_t n) { bits->resize(n); }

volcano_vector_subset::volcano_vector_subset(volcano_vector *s) : a_base_subset(s ? s->get_count() : 0u), set(s) {
    if (set) set->positions_fixed = 1;
}

volcano_vector_subset::volcano_vector_subset(const volcano_vector_subset *other)
    : a_base_subset(static_cast<const a_base_subset *>(other)), set(other ? other->set : nullptr) {
    if (set) set->positions_fixed = 1;
}

namespace {

volcano_vector_subset *subset_in_slot(volcano_vector_subset **slot, volcano_vector *set, const void *owner) {
    if (!*slot) {
        void *piece = heap_new(owner, 336, sizeof(volcano_vector_subset));
        *slot = ::new (piece) volcano_vector_subset(set);
    }
    return *slot;
}

}  // namespace

int subset_add_creating(uint32_t position, volcano_vector_subset **slot, volcano_vector *set, const void *owner) {
    return subset_in_slot(slot, set, owner)->add(position);
}

void subset_unite_creating(const a_base_subset *other, volcano_vector_subset **slot, volcano_vector *set,
                           const void *owner) {
    subset_in_slot(slot, set, owner)->unite(other);
}

int base_subset_add_creating(uint32_t position, a_base_subset **slot, const void *owner) {
    if (!*slot) {
        void *piece = heap_new(owner, 335, sizeof(a_base_subset));
        *slot = ::new (piece) a_base_subset(uint32_t(10));
    }
    return (*slot)->add(position);
}

int subset_add_element(void *element, volcano_vector_subset **slot, volcano_vector *set, const void *owner) {
    uint32_t position = set ? set->vec_find(element, 0, 0) : a_ptr_vector::NOT_FOUND;
    return subset_add_creating(position, slot, set, owner);
}

void subset_rebind(volcano_vector_subset *subset, volcano_vector *set) {
    subset->set = set;
    if (set) set->positions_fixed = 1;
    subset->resize(set ? set->get_count() : 0);
    if (subset->get_bits()) subset->get_bits()->clear_all();
}

void subset_assign(volcano_vector_subset *subset, const volcano_vector_subset *other) {
    subset_rebind(subset, other->set);
    subset->unite(other);
}

void subset_fill(volcano_vector_subset *subset) {
    if (!subset->set) return;
    for (uint32_t i = 0, n = subset->set->get_count(); i < n; ++i) subset->add(i);
}

void subset_for_each(const volcano_vector_subset *subset, subset_each_fn callback, void *user) {
    subset_member_iter it;
    for (subset_iter_start(&it, subset); !subset_iter_at_end(&it); subset_iter_advance(&it)) {
        void *element = subset->set->get(subset_iter_current(&it));
        if (!element) return;
        callback(element, user);
    }
}

// ---------------------------------------------------------------------------
// Member iterator

namespace {

// Fills the cache from the low four bits of it->word at base b; a group
// with no member puts only its end marker b + 4 in cache[0].
void decode_group(subset_member_iter *it, uint32_t b) {
    uint32_t group = it->word & 15u;
    uint8_t n = 0;
    for (uint32_t k = 0; k < 4; ++k)
        if (group >> k & 1u) it->cache[n++] = b + k;
    it->cache[n] = b + 4;
    it->index = 0;
}

// Moves from the end marker at cache[index] to the next group with a member,
// or to the end.
void next_group(subset_member_iter *it) {
    for (;;) {
        uint32_t b = it->cache[it->index];  // the end marker, a multiple of 4
        if (b >= it->end) {
            it->cache[0] = b;
            it->index = 0;
            return;
        }
        if (b % 32 == 0)
            it->word = it->subset->get_bits()->word(b >> 5);
        else
            it->word >>= 4;
        decode_group(it, b);
        if (it->cache[0] % 4 != 0) return;
        // cache[0] is b itself only when bit b is set: a member at a multiple of 4.
        if (it->cache[0] == b && (it->word & 1u)) return;
    }
}

}  // namespace

bool subset_iter_start(subset_member_iter *it, const a_base_subset *subset) {
    it->subset = subset;
    it->end = subset && subset->get_bits() ? subset->get_bits()->get_bit_count() : 0;
    it->index = 0;
    it->cache[0] = 0;
    if (it->end == 0) return false;
    it->word = subset->get_bits()->word(0);
    decode_group(it, 0);
    if (!(it->word & 1u) && it->cache[0] == 4) {
        // No member in the first group: continue from its end marker.
        next_group(it);
    }
    return !subset_iter_at_end(it);
}

bool subset_iter_at_end(const subset_member_iter *it) { return it->cache[it->index] >= it->end; }

uint32_t subset_iter_current(const subset_member_iter *it) { return it->cache[it->index]; }

void subset_iter_advance(subset_member_iter *it) {
    ++it->index;
    uint32_t v = it->cache[it->index];
    if (v % 4 != 0) return;
    // A multiple of 4 past cache[0] is the group's end marker.
    next_group(it);
}
