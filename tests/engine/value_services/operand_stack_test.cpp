// Operand stack chunks: no chunks for 0, one short chunk for a small stack,
// full chunks with the short one at the far end of both chains for a large
// stack, and every chunk freed even when the tag field points mid-chain.
#include <gtest/gtest.h>

#include "engine/store/heap.h"
#include "engine/values/operand_stack.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using value_test::pieces_tagged;
using value_test::RequestHeap;

a_operand_stack *new_stack(const RequestHeap &heap) {
    return static_cast<a_operand_stack *>(heap_alloc(heap.owner(), HEAP_TAG_OPERAND_STACK, sizeof(a_operand_stack)));
}

int chain_length(const a_stack_chunk *head) {
    int n = 0;
    for (const a_stack_chunk *c = head; c != nullptr; c = c->next) {
        if (c->next != nullptr) {
            EXPECT_EQ(c->next->prev, c);
        }
        ++n;
    }
    return n;
}

TEST(OperandStack, ZeroMakesNothing) {
    RequestHeap heap;
    a_operand_stack *s = new_stack(heap);
    s->top = 7;
    stack_chunks_init(s, 0);
    EXPECT_EQ(s->cells, nullptr);
    EXPECT_EQ(s->current, nullptr);
    EXPECT_EQ(s->tags, nullptr);
    EXPECT_EQ(s->top, 0u);
    EXPECT_EQ(s->cells_per_chunk, 0u);
    stack_chunks_free(s);
    heap_free(s);
}

TEST(OperandStack, SmallStackIsOneShortChunk) {
    RequestHeap heap;
    a_operand_stack *s = new_stack(heap);
    stack_chunks_init(s, 4);
    ASSERT_NE(s->cells, nullptr);
    EXPECT_EQ(s->current, s->cells);
    EXPECT_EQ(chain_length(s->cells), 1);
    EXPECT_EQ(chain_length(s->tags), 1);
    EXPECT_EQ(heap_piece_tag(s->cells), HEAP_TAG_STACK_CELLS);
    EXPECT_EQ(heap_piece_tag(s->tags), HEAP_TAG_STACK_TAGS);
    // 16 and 12 bytes asked: each piece holds them (header and rounding aside).
    EXPECT_GE(heap_piece_size(s->cells), 16u + 4);
    EXPECT_GE(heap_piece_size(s->tags), 12u + 4);
    EXPECT_LT(heap_piece_size(s->cells), 40u);
    EXPECT_EQ(s->cells_per_chunk, ((stack_max_piece_for(s) & ~7u) - 8) / 8);
    stack_chunks_free(s);
    EXPECT_EQ(pieces_tagged(heap, HEAP_TAG_STACK_CELLS), 0);
    EXPECT_EQ(pieces_tagged(heap, HEAP_TAG_STACK_TAGS), 0);
    heap_free(s);
}

TEST(OperandStack, LargeStackHasFullChunksAndTheShortOneLast) {
    RequestHeap heap;
    a_operand_stack *s = new_stack(heap);
    const uint32_t full_bytes = (stack_max_piece_for(s) & ~7u) - 8;
    struct {
        uint32_t cells;
        int chunks;
    } cases[] = {{full_bytes / 8, 1}, {full_bytes / 8 + 1, 2}, {3 * full_bytes / 8, 3}, {3 * full_bytes / 8 + 5, 4}};
    for (auto &c : cases) {
        stack_chunks_init(s, c.cells * 4);
        EXPECT_EQ(chain_length(s->cells), c.chunks) << c.cells;
        EXPECT_EQ(chain_length(s->tags), c.chunks) << c.cells;
        EXPECT_EQ(s->cells->prev, nullptr);
        EXPECT_EQ(s->tags->prev, nullptr);
        // The head is full; only the last in the chain may be short.
        size_t full_piece = heap_piece_size(s->cells);
        EXPECT_GE(full_piece, full_bytes + 8);
        const a_stack_chunk *last = s->cells;
        while (last->next != nullptr) {
            last = last->next;
            if (last->next != nullptr) {
                EXPECT_EQ(heap_piece_size(last), full_piece);
            }
        }
        uint32_t short_cells = c.cells % (full_bytes / 8);
        if (short_cells != 0) {
            EXPECT_LT(heap_piece_size(last), full_piece);
            EXPECT_GE(heap_piece_size(last), short_cells * 8 + 8);
        }
        // Writing every cell and tag stays inside the pieces.
        uint32_t written = 0;
        for (a_stack_chunk *cell = s->cells, *tag = s->tags; cell != nullptr; cell = cell->next, tag = tag->next) {
            uint32_t n = uint32_t(heap_piece_size(cell) - 4 - 8) / 8;
            if (cell->next == nullptr && short_cells != 0)
                n = short_cells;
            else if (n > s->cells_per_chunk)
                n = s->cells_per_chunk;
            memset(cell->data(), 0xA5, size_t(n) * 8);
            memset(tag->data(), 0x5A, size_t(n) + STACK_TAG_SPARE);
            written += n;
        }
        EXPECT_EQ(written, c.cells);
        EXPECT_TRUE(heap_verify(heap.owner()));
        // Free with the tag field moved into the middle of its chain.
        while (s->tags->next != nullptr && s->tags->next->next != nullptr) s->tags = s->tags->next;
        stack_chunks_free(s);
        EXPECT_EQ(pieces_tagged(heap, HEAP_TAG_STACK_CELLS), 0) << c.cells;
        EXPECT_EQ(pieces_tagged(heap, HEAP_TAG_STACK_TAGS), 0) << c.cells;
    }
    heap_free(s);
}

}  // namespace
