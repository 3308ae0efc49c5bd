// Packet buffers and free lists: storage sizes, forwarding to the list of a
// buffer's own size, child limits, in-use marks, trimming, the counters, and
// many threads taking and returning buffers at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/net/shared_heap.h"
#include "engine/net/strm_buffer.h"

namespace {

// Runs the buffers, the heap behind them and the free lists through their life: a heap block is
// carved into buffers, an ordered list keeps one free list per size, and a child list sits on top
// of a parent. The tests follow buffers from get to put and compare each list's own count with the
// ordered list's shared totals of buffers made and buffers free. Lists are declared before
// whatever borrows from them, so children are destroyed, and give back what they hold, while the
// parent still exists.
TEST(PacketBuffers, StorageAndHeapBlocks) {
    c_shared_heapblk_list heap;
    c_strm_buffer *b = strm_buffer_new(&heap, 1460, true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->storage_length, 1465);
    EXPECT_EQ(b->packet_room(), 1460u);
    EXPECT_EQ(b->packet_length(), 0);
    EXPECT_FALSE(b->in_use());
    // 1460 & ~3 + 8 = 1468 bytes of a 4096-byte block; the next one follows.
    ASSERT_NE(b->storage.block, nullptr);
    EXPECT_EQ(b->storage.block->length, 4096);
    EXPECT_EQ(b->storage.offset, 0);
    c_strm_buffer *c = strm_buffer_new(&heap, 1460, true);
    EXPECT_EQ(c->storage.block, b->storage.block);
    EXPECT_EQ(c->storage.offset, 1468);
    // A request of exactly one page gets two; a private heap gives no
    // shared storage.
    EXPECT_EQ(shm_heap_block_length(4096), 8192u);
    EXPECT_EQ(shm_heap_block_length(4095), 4096u);
    EXPECT_EQ(strm_buffer_new(&heap, 1460, false), nullptr);
    // Size 0 is not a failure: it yields a buffer object without storage, unlike the null result
    // above.
    c_strm_buffer *empty = strm_buffer_new(&heap, 0, true);
    EXPECT_FALSE(empty->has_storage());
    EXPECT_EQ(empty->data, nullptr);
    delete b;
    delete c;
    delete empty;
}

TEST(PacketBuffers, OrderedListFindsAndMakesLists) {
    c_strm_buff_frlist_ord_list ordered(0);
    EXPECT_EQ(ordered.default_size, 1460);
    // Size 0 stands for the default size here as in the constructor, so no list of size 0 is made.
    EXPECT_EQ(ordered.find(0, true), ordered.default_list);
    c_strm_buff_frlist *big = ordered.find(4096, true);
    c_strm_buff_frlist *small = ordered.find(512, true);
    EXPECT_EQ(big->size, 4096);
    EXPECT_EQ(ordered.find(4096, true), big);
    // Inexact: the first larger list answers.
    EXPECT_EQ(ordered.find(3000, false), big);
    EXPECT_EQ(ordered.find(3000, true)->size, 3000);
    // Kept in size order.
    std::vector<uint16_t> sizes;
    for (c_utils_link *l = ordered.first(); l; l = ordered.after(l))
        sizes.push_back(static_cast<c_strm_buff_frlist *>(l)->size);
    EXPECT_EQ(sizes, (std::vector<uint16_t>{512, 1460, 3000, 4096}));
    (void)small;
}

// Two batches of 10 are made, one per size, and one buffer of each is out when the puts start.
// Each put goes by the buffer's size and not by the list it is called on, so both lists end at 10
// and the totals meet again at 20.
TEST(PacketBuffers, PutForwardsOtherSizesAndCounts) {
    c_strm_buff_frlist_ord_list ordered(1460);
    c_strm_buff_frlist *list = ordered.default_list;
    c_strm_buffer *b = list->get(true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ordered.total_buffers.load(), 10);  // made in a batch of 10
    EXPECT_EQ(ordered.free_buffers.load(), 9);
    c_strm_buff_frlist *other = ordered.find(4096, true);
    c_strm_buffer *big = other->get(true);
    other->put(b, true);  // a 1460 buffer put on the 4096 list
    EXPECT_EQ(list->p.count, 10u);
    list->put(big, true);
    EXPECT_EQ(other->p.count, 10u);
    EXPECT_EQ(ordered.free_buffers.load(), ordered.total_buffers.load());
}

TEST(PacketBuffers, InUseBuffersAreSkippedAndTheListGrows) {
    c_strm_buff_frlist_ord_list ordered(1460);
    c_strm_buff_frlist *list = ordered.default_list;
    list->grow(1, true);
    c_strm_buffer *only = list->p.list.first();
    ASSERT_NE(only, nullptr);
    only->set_in_use(true);
    // The list holds one buffer, but it is marked, so take finds nothing and does not grow the
    // list. The get below does grow it by a batch of 10, which gives 1 + 10 = 11 in total.
    EXPECT_EQ(list->take(true, true), nullptr);
    c_strm_buffer *b = list->get(true);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, only);
    EXPECT_EQ(ordered.total_buffers.load(), 11);
    list->put(b, true);
    only->set_in_use(false);
}

TEST(PacketBuffers, ChildLimitPassesSurplusToParent) {
    c_strm_buff_frlist_ord_list ordered(1460);
    c_strm_buff_frlist *root = ordered.default_list;
    std::vector<c_strm_buffer *> taken;
    // The first get makes 10 buffers, so the root is left with 4.
    for (int i = 0; i < 6; ++i) taken.push_back(root->get(true));
    {
        c_strm_buff_frlist child(root, 2, 2);
        EXPECT_EQ(child.size, 1460);
        // The child keeps 2 of the six and passes 4 on, taking the root from 4 to 8.
        for (c_strm_buffer *b : taken) child.put(b, true);
        EXPECT_EQ(child.p.count, 2u);
        EXPECT_EQ(root->p.count, 10u - 2u);
        // The child hands out its own first, then the parent's.
        c_strm_buffer *x = child.get(true);
        c_strm_buffer *y = child.get(true);
        c_strm_buffer *z = child.get(true);
        EXPECT_EQ(child.p.count, 0u);
        // Two gets empty the child and the third comes from the root: 8 - 1 = 7.
        EXPECT_EQ(root->p.count, 7u);
        child.put(x, true);
        child.put(y, true);
        child.put(z, true);
        child.release_to_parent();
        EXPECT_EQ(child.p.count, 0u);
        EXPECT_EQ(root->p.count, 10u);
        // The child is empty after the release, so this buffer comes from the root and then goes
        // back to the child still marked.
        x = child.get(true);
        x->set_in_use(true);
        child.put(x, true);
    }  // destruction gives the rest back with marks cleared
    EXPECT_EQ(root->p.count, 10u);
    EXPECT_EQ(ordered.free_buffers.load(), 10);
    for (c_strm_buffer *b = root->p.list.first(); b; b = root->p.list.after(b)) EXPECT_FALSE(b->in_use());
}

TEST(PacketBuffers, TrimDeletesHalfOfTheIdleBuffers) {
    c_strm_buff_frlist_ord_list ordered(1460);
    c_strm_buff_frlist *list = ordered.default_list;
    list->grow(7, true);
    // Half is rounded down: 7 / 2 = 3 are deleted and 4 stay. The result tells whether anything
    // was deleted, hence false below once every buffer is marked.
    EXPECT_TRUE(list->trim());
    EXPECT_EQ(list->p.count, 4u);
    EXPECT_EQ(ordered.total_buffers.load(), 4);
    EXPECT_EQ(ordered.free_buffers.load(), 4);
    // Buffers the peer still reads stay.
    for (c_strm_buffer *b = list->p.list.first(); b; b = list->p.list.after(b)) b->set_in_use(true);
    EXPECT_FALSE(ordered.trim());
    for (c_strm_buffer *b = list->p.list.first(); b; b = list->p.list.after(b)) b->set_in_use(false);
}

TEST(PacketBuffers, ChildrenOnThreadsGiveEveryBufferBack) {
    c_strm_buff_frlist_ord_list ordered(1460);
    c_strm_buff_frlist *root = ordered.default_list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // The child belongs to the thread's function, so it has returned its buffers to the
            // root before join comes back.
            c_strm_buff_frlist child(root, 3, 3);
            std::vector<c_strm_buffer *> held;
            for (int round = 0; round < 300; ++round) {
                // The target swings between 2 and 8, past the child's limit of 3, so threads keep
                // meeting at the root. The else branch runs only with at least 2 buffers held, so
                // back() never sees an empty vector.
                if (held.size() < size_t(2 + (round + t) % 7)) {
                    c_strm_buffer *b = child.get(true);
                    ASSERT_NE(b, nullptr);
                    b->packet()[0] = uint8_t(t);
                    held.push_back(b);
                } else {
                    child.put(held.back(), true);
                    held.pop_back();
                }
            }
            // The child knows only the buffers put on it; those still held must go back before it
            // is destroyed.
            for (c_strm_buffer *b : held) child.put(b, true);
        });
    }
    for (auto &t : threads) t.join();
    // Read only after the joins, when no thread can still move a counter.
    EXPECT_EQ(ordered.free_buffers.load(), ordered.total_buffers.load());
    EXPECT_EQ(uint32_t(ordered.total_buffers.load()), root->p.count);
}

}  // namespace
