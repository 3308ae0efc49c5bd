// Operand stack storage of the byte-code machine: a chain of cell chunks of
// 8-byte cells and a parallel chain of tag chunks of one tag byte per cell,
// each chunk as large as the record's heap can give. The machine's push and
// pop walk the chains; this file makes the chunks for a requested size and
// frees them.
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
