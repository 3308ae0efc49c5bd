// Operand stack chunks (see operand_stack.h).
#include "engine/values/operand_stack.h"

#include "engine/store/heap.h"
#include "engine/store/heap_relocation.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"

// A record on no heap, or on a shared one, is measured by the current heap instead. If that is
// missing or shared too, the answer is the general piece limit.
uint32_t stack_max_piece_for(const void *owner) {
    a_heap_handle heap = heap_of(owner);
    if (heap == 0 || heap_is_shared(heap)) heap = heap_current();
    size_t m = heap == 0 || heap_is_shared(heap) ? heap_max_piece_size() : heap_db_max_piece();
    return uint32_t(m);
}

namespace {

void push_front(a_stack_chunk **head, a_stack_chunk *chunk) {
    chunk->prev = nullptr;
    chunk->next = *head;
    if (*head != nullptr) (*head)->prev = chunk;
    *head = chunk;
}

// Pointer layouts for relocatable heaps: the record's three chain pointers,
// each chunk's two links (cells hold no pointer between runs).
const uint8_t kStackRecordLayout[] = {0, 4, 8, 255};
const uint8_t kChunkLayout[] = {0, 4, 255};
const bool kStackLayouts = (heap_register_reloc_table(HEAP_TAG_OPERAND_STACK, kStackRecordLayout),
                            heap_register_reloc_table(HEAP_TAG_STACK_CELLS, kChunkLayout),
                            heap_register_reloc_table(HEAP_TAG_STACK_TAGS, kChunkLayout), true);

}  // namespace

// With 4088 cell bytes in a full chunk, n = 4096 asks for 1024 cells or 8192 bytes: the first
// chunk made takes the remainder of 16 bytes (2 cells) and two full ones follow. A remainder of 0
// makes the first chunk full as well. An n of 1 to 3 rounds down to no cells, so no chunk is made.
void stack_chunks_init(a_operand_stack *stack, uint32_t n) {
    stack->cells = stack->current = stack->tags = nullptr;
    stack->top = 0;
    stack->cells_per_chunk = 0;
    if (n == 0) return;
    // Rounding down to a multiple of 8 leaves, after the 8 bytes of links, room for a whole number
    // of cells.
    const uint32_t piece = stack_max_piece_for(stack) & ~7u;
    const uint32_t full = piece - STACK_CHUNK_LINKS;  // cell bytes of a full chunk
    stack->cells_per_chunk = full / 8;
    uint32_t bytes = (n / 4) * 8;
    bool first = true;
    while (bytes > 0) {
        uint32_t l = full;
        if (first) {
            l = bytes % full;
            if (l == 0) l = full;
            first = false;
        }
        auto *cells = static_cast<a_stack_chunk *>(heap_alloc(stack, HEAP_TAG_STACK_CELLS, l + STACK_CHUNK_LINKS));
        push_front(&stack->cells, cells);
        auto *tags = static_cast<a_stack_chunk *>(
            heap_alloc(stack, HEAP_TAG_STACK_TAGS, l / 8 + STACK_CHUNK_LINKS + STACK_TAG_SPARE));
        push_front(&stack->tags, tags);
        bytes -= l;
    }
    stack->current = stack->cells;
}

// Frees the chunks but drops no reference held by a cell; stack_release_all has to run first when
// cells may still hold owners.
void stack_chunks_free(a_operand_stack *stack) {
    for (a_stack_chunk *c = stack->cells; c != nullptr;) {
        a_stack_chunk *next = c->next;
        heap_free(c);
        c = next;
    }
    // Pushes move the tag field along with the current chunk, so it is walked back to the head
    // first; the chunks before it would otherwise stay allocated.
    a_stack_chunk *t = stack->tags;
    while (t != nullptr && t->prev != nullptr) t = t->prev;
    while (t != nullptr) {
        a_stack_chunk *next = t->next;
        heap_free(t);
        t = next;
    }
    stack->cells = stack->current = stack->tags = nullptr;
    stack->top = 0;
}

void stack_release_cell(uint32_t w0, uint8_t tag) {
    if (w0 == 0) return;
    if (tag == STACK_TAG_STRING) {
        dbstr_release(reinterpret_cast<a_string *>(uintptr_t(w0)));
    } else if (tag == STACK_TAG_BUFFER) {
        auto *b = reinterpret_cast<a_numeric_buffer *>(uintptr_t(w0));
        // A static buffer is counted like the others but stays allocated when its count reaches
        // zero.
        if (--b->refs == 0 && (b->flags & VAL_BUFFER_STATIC) == 0) heap_delete(b);
    }
}

void stack_release_all(a_operand_stack *s) {
    if (s->cells == nullptr) return;
    while (!stack_empty(s)) {
        uint8_t tag;
        a_stack_cell *c = stack_pop(s, &tag);
        stack_release_cell(c->w0, tag);
    }
}
