// Operand stack storage of the byte-code machine: a chain of cell chunks of
// 8-byte cells and a parallel chain of tag chunks of one tag byte per cell,
// each chunk as large as the record's heap can give. The machine's push and
// pop walk the chains; this file makes the chunks for a requested size and
// frees them, and pushes, pops and releases cells.
//
// A cell holds a 32-bit value in its first word, a 64-bit value in both, or
// an owner pointer in the first word; its tag says how to release it: 0x00
// plain, 0x80 counted buffer (owner kind 2), 0xC0 string object (owner kind
// 1). The stack is empty when the current chunk is the head and top is 0;
// pushing past a full chunk moves on to `next`, popping an empty chunk back
// to `prev`. Pushes and pops trust the depth the compiler computed.
//
// Chains are doubly linked; the head of each is the chunk made last. Only
// the first chunk made may be short, and it ends up at the far end, so the
// head is always a full chunk when there is more than one. A tag chunk holds
// exactly the tags of the cell chunk made with it, plus 3 spare bytes.
#pragma once

#include <stdint.h>

enum : uint16_t { HEAP_TAG_OPERAND_STACK = 465, HEAP_TAG_STACK_CELLS = 466, HEAP_TAG_STACK_TAGS = 467 };
enum : uint32_t { STACK_CHUNK_LINKS = 8, STACK_TAG_SPARE = 3 };

struct a_stack_chunk {
    a_stack_chunk *prev;
    a_stack_chunk *next;
    // cells (8 bytes each) or tags (1 byte each) follow
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};
static_assert(sizeof(a_stack_chunk) == 2 * sizeof(void *), "two links before the data");

struct a_operand_stack {
    a_stack_chunk *cells;      // head of the cell chain (made last)
    a_stack_chunk *current;    // the chunk in use; the head after construction
    a_stack_chunk *tags;       // head of the tag chain
    uint32_t top;              // next free cell of the current chunk
    uint32_t cells_per_chunk;  // cells of a full chunk
};

// The largest piece the heap that would hold a piece near owner can give.
uint32_t stack_max_piece_for(const void *owner);

// Zeroes the record; unless n is 0, makes the chunks for n / 4 cells (the
// request is in 4-byte slots) on the record's heap.
void stack_chunks_init(a_operand_stack *stack, uint32_t n);
// Frees every cell and tag chunk (the tag field may point anywhere in its
// chain); the record itself stays for its owner to free.
void stack_chunks_free(a_operand_stack *stack);

enum : uint8_t { STACK_TAG_PLAIN = 0x00, STACK_TAG_BUFFER = 0x80, STACK_TAG_STRING = 0xC0 };

struct a_stack_cell {
    uint32_t w0;
    uint32_t w1;
};
static_assert(sizeof(a_stack_cell) == 8, "a stack cell is 8 bytes");

inline a_stack_cell *stack_cell(a_stack_chunk *chunk, uint32_t i) {
    return reinterpret_cast<a_stack_cell *>(chunk->data()) + i;
}
inline bool stack_empty(const a_operand_stack *s) { return s->current == s->cells && s->top == 0; }
inline void stack_push(a_operand_stack *s, uint32_t w0, uint32_t w1, uint8_t tag) {
    if (s->top == s->cells_per_chunk) {
        s->current = s->current->next;
        s->tags = s->tags->next;
        s->top = 0;
    }
    a_stack_cell *c = stack_cell(s->current, s->top);
    c->w0 = w0;
    c->w1 = w1;
    s->tags->data()[s->top] = tag;
    ++s->top;
}
// The popped cell stays readable until the next push; tag (when given)
// receives its tag.
inline a_stack_cell *stack_pop(a_operand_stack *s, uint8_t *tag = nullptr) {
    if (s->top > 0) {
        --s->top;
    } else {
        s->current = s->current->prev;
        s->tags = s->tags->prev;
        s->top = s->cells_per_chunk - 1;
    }
    if (tag != nullptr) *tag = s->tags->data()[s->top];
    return stack_cell(s->current, s->top);
}
// The top cell and its tag byte.
inline a_stack_cell *stack_top(a_operand_stack *s, uint8_t **tag = nullptr) {
    a_stack_chunk *c = s->current, *t = s->tags;
    uint32_t i = s->top;
    if (i == 0) {
        c = c->prev;
        t = t->prev;
        i = s->cells_per_chunk;
    }
    if (tag != nullptr) *tag = t->data() + i - 1;
    return stack_cell(c, i - 1);
}
// Drops the reference a cell holds by its tag (a null owner is skipped).
void stack_release_cell(uint32_t w0, uint8_t tag);
// Pops every cell down to the empty stack, releasing each by its tag.
void stack_release_all(a_operand_stack *s);
