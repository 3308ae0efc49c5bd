// Sparse page sets: chunk slots made when the set is sized, chunks made on
// the first add of one of their pages. Readers take no lock; a chunk
// pointer is published only after its bytes are zero, and bits are set with
// atomic ORs, so a reader sees either the old or the new state of a bit.
#include "engine/store/sparse_page_set.h"

#include <string.h>

#include "utils/containers/mem_alloc.h"

namespace {

// Process memory that must not fail: a set that cannot grow would lose the
// record of which pages need their pre-images.
void *zeroed(uint32_t bytes) { return memset(mem_alloc(bytes), 0, bytes); }

void **new_block() { return static_cast<void **>(zeroed((PAGESET_BLOCK_SLOTS + 1) * sizeof(void *))); }

void **next_block(void **block) { return static_cast<void **>(block[PAGESET_BLOCK_SLOTS]); }

// The slot of chunk c, or null when the set has no such slot.
void **slot_of(const SparsePageSet *set, uint32_t c) {
    void **block = set->first_block;
    for (uint32_t b = c / PAGESET_BLOCK_SLOTS; block && b > 0; --b) block = next_block(block);
    return block ? &block[c % PAGESET_BLOCK_SLOTS] : nullptr;
}

uint8_t *chunk_of(const SparsePageSet *set, uint32_t index) {
    void **slot = slot_of(set, index / PAGESET_CHUNK_BITS);
    return slot ? static_cast<uint8_t *>(__atomic_load_n(slot, __ATOMIC_ACQUIRE)) : nullptr;
}

}  // namespace

SparsePageSet::~SparsePageSet() { pageset_clear(this); }

void pageset_clear(SparsePageSet *set) {
    void **block = set->first_block;
    while (block) {
        void **next = next_block(block);
        for (uint32_t i = 0; i < PAGESET_BLOCK_SLOTS; ++i) mem_free(block[i]);
        mem_free(block);
        block = next;
    }
    set->first_block = nullptr;
    set->limit = 0;
}

void pageset_size(SparsePageSet *set, uint32_t limit) {
    pageset_clear(set);
    const uint32_t slots = limit / PAGESET_CHUNK_BITS + 1;
    void **last = nullptr;
    for (uint32_t made = 0; made < slots; made += PAGESET_BLOCK_SLOTS) {
        void **block = new_block();
        if (last)
            last[PAGESET_BLOCK_SLOTS] = block;
        else
            set->first_block = block;
        last = block;
    }
    set->limit = limit;
}

bool pageset_test(const SparsePageSet *set, a_page_number page) {
    const uint32_t index = page_number_index(page - set->first_page);
    if (index >= set->limit) return false;
    const uint8_t *chunk = chunk_of(set, index);
    if (!chunk) return false;
    const uint8_t byte = __atomic_load_n(&chunk[(index >> 3) & 63], __ATOMIC_ACQUIRE);
    return (byte >> (index & 7)) & 1;
}

bool pageset_is_new(const SparsePageSet *set, a_page_number page) {
    const uint32_t index = page_number_index(page - set->first_page);
    return index < set->limit && !pageset_test(set, page);
}

bool pageset_covers(const SparsePageSet *set, a_page_number page) {
    const uint32_t index = page_number_index(page - set->first_page);
    return !set->first_block || index >= set->limit || pageset_test(set, page);
}

void pageset_add(SparsePageSet *set, a_page_number page) {
    const uint32_t index = page_number_index(page - set->first_page);
    if (index >= set->limit) return;
    void **slot = slot_of(set, index / PAGESET_CHUNK_BITS);
    if (!slot) return;
    std::unique_lock<std::mutex> guard;
    if (set->lock) guard = std::unique_lock<std::mutex>(*set->lock);
    uint8_t *chunk = static_cast<uint8_t *>(__atomic_load_n(slot, __ATOMIC_ACQUIRE));
    if (!chunk) {
        chunk = static_cast<uint8_t *>(zeroed(PAGESET_CHUNK_BYTES));
        __atomic_store_n(slot, static_cast<void *>(chunk), __ATOMIC_RELEASE);
    }
    __atomic_fetch_or(&chunk[(index >> 3) & 63], uint8_t(1u << (index & 7)), __ATOMIC_ACQ_REL);
}

void pageset_move(SparsePageSet *target, SparsePageSet *source) {
    pageset_clear(target);
    target->first_block = source->first_block;
    target->limit = source->limit;
    source->first_block = nullptr;
    source->limit = 0;
}

uint32_t pageset_count(const SparsePageSet *set) {
    uint32_t n = 0;
    uint32_t c = 0;
    for (void **block = set->first_block; block; block = next_block(block))
        for (uint32_t i = 0; i < PAGESET_BLOCK_SLOTS; ++i, ++c)
            if (const uint8_t *chunk = static_cast<const uint8_t *>(block[i]))
                for (uint32_t k = 0; k < PAGESET_CHUNK_BYTES; ++k) n += uint32_t(__builtin_popcount(chunk[k]));
    return n;
}
