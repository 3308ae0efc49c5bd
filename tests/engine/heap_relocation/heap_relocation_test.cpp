// Relocatable heaps over a real database's temporary file in a small
// cache: a heap let go is written out and evicted when other pages need
// the frames, comes back at other addresses when locked again, and every
// stored pointer follows. Pointers out of the heap stay; tags with no
// pointer layout are refused; the stays-locked rule and its release; and
// several threads churning heaps of their own under eviction.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/store/heap.h"
#include "engine/store/heap_relocation.h"
#include "tests/engine/fileset/store_fixture.h"
#include "tests/engine/store/request_heap.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

// Size of the main file in pages. It is the supply of unrelated pages that push_out and the
// threaded test read to take frames away from unlocked heaps.
constexpr uint32_t kMainPages = 80;

// Test tags with layouts of their own: a node {next, payload, id, sum}, a
// root {head, count}, a holder of three foreign pointers.
enum : uint16_t { TAG_NODE = 501, TAG_ROOT = 502, TAG_FOREIGN = 503, TAG_PAYLOAD = 600 };
// A layout list holds the byte offsets of a piece's pointer words and ends with 255. Here next is
// at 0 and payload at 4, which relies on pointers being 4 bytes wide.
const uint8_t kNodeList[] = {0, 4, 255};
// Only head, at offset 0, is listed. The count at offset 4 is a plain number and must stay out of
// the list, or a move could take it for an address.
const uint8_t kRootList[] = {0, 255};
const uint8_t kForeignList[] = {0, 4, 8, 255};

// The field order is tied to kNodeList: moving next or payload without changing the list would
// make a relocation adjust the wrong words.
struct Node {
    Node *next;
    uint8_t *payload;
    uint32_t id;
    uint32_t sum;
};
struct Root {
    Node *head;
    uint32_t count;
};

// The payload bytes of a counted buffer (n + 2 of them follow its two words).
uint8_t *bytes_of(a_numeric_buffer *b) { return reinterpret_cast<uint8_t *>(b) + 8; }

// Filler that depends on both node and position, so bytes from another node or a shifted copy show
// up. The result wraps at 256: id 3, i 2 gives 93 + 14 + 0 = 107, and id 8, i 0 gives 248 + 0 + 1
// = 249.
uint8_t pattern(uint32_t id, uint32_t i) { return uint8_t(id * 31 + i * 7 + (id >> 3)); }
// Sizes run from 40 to 739 bytes, so the nodes leave pieces of mixed sizes on the pages. For id 1
// it is 40 + 97 = 137; for id 8 it is 40 + 776 % 700 = 116.
uint32_t payload_bytes(uint32_t id) { return 40 + (id * 97) % 700; }

// Fixture that plugs the database's temporary file in as the page source of relocatable heaps. A
// test builds a list of nodes through a locked handle, unlocks it, calls push_out, locks it again
// and then checks the list with ids_of.
class HeapRelocation : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        main_path = make_file(0, "main.odb", kMainPages);
        open_main(40);
        heap_register_reloc_table(TAG_NODE, kNodeList);
        heap_register_reloc_table(TAG_ROOT, kRootList);
        heap_register_reloc_table(TAG_FOREIGN, kForeignList);
        // The piece limit is not part of the fixture, so the old value is kept here for TearDown
        // to put back; otherwise later tests would run with this one.
        saved_db_max_ = heap_db_max_piece();
        // The database's usable page bytes: the trailer's 4 rounded to 8.
        heap_set_db_max_piece(kStorePageSize - 8 - 68);
        // The callbacks are static functions, so this travels along as their self argument and
        // each casts it back to reach db and list_. The heap code is given the address of source_,
        // which is why it is a member and not a local.
        source_ = HeapRelocatablePages{new_page, get_page, release_page, handles, this};
        heap_set_relocatable_pages(&source_);
    }
    void TearDown() override {
        // The page source is taken out before the files are dropped, so that no heap can ask for a
        // page of a database that is gone.
        heap_set_relocatable_pages(nullptr);
        heap_set_db_max_piece(saved_db_max_);
        drop_files();
        StoreFixture::TearDown();
    }

    static CacheInfo *new_page(void *self) {
        return tarrow_store()->NewTempPage(&static_cast<HeapRelocation *>(self)->db, PAGE_USAGE_HEAP);
    }
    static CacheInfo *get_page(void *self, uint32_t page) {
        return cache_get_page(page, static_cast<HeapRelocation *>(self)->db.database_number, 0, 0, 0);
    }
    static void release_page(void *self, uint32_t page) {
        tarrow_store()->ReleaseDbPage(&static_cast<HeapRelocation *>(self)->db, page, PAGE_USAGE_HEAP, 0xFFFFFFFFu);
    }
    // One list serves the whole fixture; heap_track_handle puts a handle on it and heap_unlock_all
    // walks it.
    static HeapHandleList *handles(void *self) { return &static_cast<HeapRelocation *>(self)->list_; }

    // Reads every page of the main file: the cache's frames are taken for
    // them, so the pages of unlocked heaps are written out and evicted.
    void push_out() {
        // Reads pages 1 to 79 one after another and releases each at once, so no frame stays held
        // and the next read may reuse it. An ASSERT failing here leaves push_out but not the
        // calling test.
        for (uint32_t i = 1; i < kMainPages; ++i) {
            CacheInfo *e = cache_get_page(page_number_make(0, i), db.database_number, 1, 0, 0);
            ASSERT_NE(e, nullptr);
            cache_release_page(e);
        }
    }

    // A locked handle with a heap whose first piece is a root.
    Root *make_heap(HeapHandle *h) {
        // The order matters: the handle is initialised, then locked, then given its heap, and only
        // then does its reference name something heap_alloc can allocate from. The handle is
        // returned locked.
        heap_handle_init(h);
        heap_handle_lock(h);
        heap_handle_create_heap(h);
        auto *root = static_cast<Root *>(heap_alloc(reinterpret_cast<void *>(h->reference), TAG_ROOT, sizeof(Root)));
        root->head = nullptr;
        root->count = 0;
        // From here on the reference is the root's address, which root_of depends on. The root is
        // the heap's first piece, so it lies on the first page, where unlocking demands the
        // reference to be.
        h->reference = uint32_t(uintptr_t(root));
        return root;
    }
    // Valid only while the handle is locked: unlocking turns the reference into a page number. A
    // Root pointer taken before an unlock must be fetched again after the next lock.
    static Root *root_of(const HeapHandle *h) { return reinterpret_cast<Root *>(uintptr_t(h->reference)); }

    static void add_node(HeapHandle *h, uint32_t id) {
        Root *root = root_of(h);
        auto *n = static_cast<Node *>(heap_alloc(root, TAG_NODE, sizeof(Node)));
        n->payload = static_cast<uint8_t *>(heap_alloc(root, TAG_PAYLOAD, payload_bytes(id)));
        n->id = id;
        n->sum = 0;
        for (uint32_t i = 0; i < payload_bytes(id); ++i) {
            n->payload[i] = pattern(id, i);
            n->sum += n->payload[i];
        }
        // New nodes go to the front, so the list runs from newest to oldest and the first node
        // made is its last. PointersOutOfTheHeapStay relies on that order.
        n->next = root->head;
        root->head = n;
        root->count++;
    }
    static void remove_node(HeapHandle *h, uint32_t id) {
        Root *root = root_of(h);
        // p points at the link that leads to the current node, either head or some next field, so
        // unlinking the first node needs no case of its own. An id that is not on the list changes
        // nothing.
        for (Node **p = &root->head; *p != nullptr; p = &(*p)->next)
            if ((*p)->id == id) {
                Node *n = *p;
                *p = n->next;
                // The payload goes first because its address is read from the node, which must
                // still be allocated then.
                heap_free(n->payload);
                heap_free(n);
                root->count--;
                return;
            }
    }
    // The ids on the list, each node's payload checked; empty on damage.
    static std::set<uint32_t> ids_of(const HeapHandle *h, std::string *damage) {
        std::set<uint32_t> ids;
        const Root *root = root_of(h);
        uint32_t seen = 0;
        // The bound on seen ends the walk even if a bad pointer made the list circular. With a
        // count of 2 the loop stops after 3 nodes, and the check after it reports 3 against 2.
        for (const Node *n = root->head; n != nullptr && seen <= root->count; n = n->next, ++seen) {
            // Both pointers must lead into the root's own heap before the payload is read; a stale
            // address from before a move would be caught here.
            if (heap_of(n) != heap_of(root) || heap_of(n->payload) != heap_of(root)) {
                *damage = "a pointer out of the heap at node " + std::to_string(n->id);
                return {};
            }
            uint32_t sum = 0;
            for (uint32_t i = 0; i < payload_bytes(n->id); ++i) {
                if (n->payload[i] != pattern(n->id, i)) {
                    *damage = "payload of node " + std::to_string(n->id) + " differs at " + std::to_string(i);
                    return {};
                }
                sum += n->payload[i];
            }
            // Unlike the checks above, a wrong sum is noted and the walk goes on, so the returned
            // set can look right. Callers have to test damage as well as the ids.
            if (sum != n->sum) *damage = "sum of node " + std::to_string(n->id);
            ids.insert(n->id);
        }
        if (seen != root->count) *damage = "the list has " + std::to_string(seen) + " nodes, not " +
                                           std::to_string(root->count);
        return ids;
    }

    std::vector<uintptr_t> pages_of(const HeapHandle *h) {
        std::vector<uintptr_t> pages;
        // A copy is passed by address, so the lookups cannot alter the handle's own reference. The
        // piece address at offset 64 minus 64 gives the start of each page.
        a_heap_handle hv = h->reference;
        for (uint32_t i = 0; i < heap_page_count(root_of(h)); ++i)
            pages.push_back(uintptr_t(heap_piece_address(i, 64, &hv)) - 64);
        return pages;
    }

    HeapRelocatablePages source_{};
    HeapHandleList list_{};
    size_t saved_db_max_ = 0;
};

TEST_F(HeapRelocation, PagesThatComeBackElsewhereKeepEveryPointer) {
    HeapHandle h;
    make_heap(&h);
    std::set<uint32_t> want;
    for (uint32_t id = 1; id <= 60; ++id) {
        add_node(&h, id);
        want.insert(id);
    }
    // Removes the nine ids 3, 10, ... 59 and leaves 51. The freed pieces give the heap free lists
    // with entries, so that heap_verify has relocated ones to check afterwards.
    for (uint32_t id = 3; id <= 60; id += 7) {
        remove_node(&h, id);
        want.erase(id);
    }
    a_heap_handle hv = h.reference;
    ASSERT_NE(heap_page_directory(&hv), nullptr);
    const uint32_t pages = heap_page_count(root_of(&h));
    ASSERT_GE(pages, 5u) << "the heap spans several pages";
    std::vector<uintptr_t> before = pages_of(&h);
    HeapRelocationCounters c0 = heap_relocation_counters();
    EXPECT_EQ(c0.locked_heap_pages, pages);

    heap_handle_unlock(&h);
    EXPECT_GE(h.reference, page_number_make(DBFILE_DBSPACE_TEMP, 0)) << "unlocked: a page number of the temporary file";
    EXPECT_EQ(heap_relocation_counters().locked_heap_pages, 0u);
    push_out();
    heap_handle_lock(&h);

    HeapRelocationCounters c1 = heap_relocation_counters();
    EXPECT_EQ(c1.locked_heap_pages, pages);
    EXPECT_GT(c1.page_relocations, c0.page_relocations) << "the pages came back at other addresses";
    std::vector<uintptr_t> after = pages_of(&h);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(after, before);
    // A page keeps its index within the heap when its address changes. The tests below use this to
    // find a piece again by page index and offset.
    for (uint32_t i = 0; i < after.size(); ++i) EXPECT_EQ(heap_piece_location(reinterpret_cast<void *>(after[i] + 64)).page_index, i);
    std::string damage;
    EXPECT_EQ(ids_of(&h, &damage), want);
    EXPECT_EQ(damage, "");
    EXPECT_TRUE(heap_verify(root_of(&h))) << "free lists and ring relocated";
    // The relocated heap still allocates and frees normally.
    for (uint32_t id = 100; id < 140; ++id) add_node(&h, id), want.insert(id);
    EXPECT_EQ(ids_of(&h, &damage), want);
    EXPECT_TRUE(heap_verify(root_of(&h)));
    heap_handle_destroy(&h);
    EXPECT_EQ(heap_relocation_counters().relocatable_heap_pages, 0u);
    EXPECT_EQ(heap_relocation_counters().locked_heap_pages, 0u);
}

TEST_F(HeapRelocation, PagesThatStayCostNoRelocation) {
    HeapHandle h;
    make_heap(&h);
    for (uint32_t id = 1; id <= 30; ++id) add_node(&h, id);
    std::vector<uintptr_t> before = pages_of(&h);
    // There is no push_out between the unlock and the lock below, so the pages are still in their
    // frames; addresses and the relocation count must both be unchanged.
    uint32_t moved = heap_relocation_counters().page_relocations;
    heap_handle_unlock(&h);
    heap_handle_lock(&h);
    EXPECT_EQ(pages_of(&h), before);
    EXPECT_EQ(heap_relocation_counters().page_relocations, moved);
    std::string damage;
    EXPECT_EQ(ids_of(&h, &damage).size(), 30u);
    heap_handle_destroy(&h);
}

TEST_F(HeapRelocation, PointersOutOfTheHeapStay) {
    HeapHandle h;
    Root *root = make_heap(&h);
    for (uint32_t id = 1; id <= 20; ++id) add_node(&h, id);
    static uint32_t outside_word;
    // A null owner allocates from the main heap, which does not move. Together with the static
    // word this gives one target in another heap and one in no heap at all.
    void *main_piece = heap_alloc(nullptr, HEAP_TAG_MISC, 24);
    auto *f = static_cast<uint32_t *>(heap_alloc(root, TAG_FOREIGN, 12));
    Node *last = root->head;
    while (last->next) last = last->next;  // the first node made, on the first page
    Node *first_made = last;
    f[0] = uint32_t(uintptr_t(first_made));
    f[1] = uint32_t(uintptr_t(main_piece));
    f[2] = uint32_t(uintptr_t(&outside_word));
    // The holder's place, found again after the move by its offset.
    HeapPieceLocation at = heap_piece_location(f);
    heap_handle_unlock(&h);
    push_out();
    heap_handle_lock(&h);
    a_heap_handle hv = h.reference;
    auto *g = static_cast<uint32_t *>(heap_piece_address(at.page_index, at.offset, &hv));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(heap_piece_tag(g), TAG_FOREIGN);
    Node *n = root_of(&h)->head;
    while (n->next) n = n->next;
    // The list's last node is id 1, the same node f[0] pointed at before, so its new address is
    // what the stored word must now hold.
    EXPECT_EQ(g[0], uint32_t(uintptr_t(n))) << "a pointer into the heap follows its page";
    EXPECT_EQ(n->id, 1u);
    EXPECT_EQ(g[1], uint32_t(uintptr_t(main_piece))) << "a pointer into the main heap stays";
    EXPECT_EQ(g[2], uint32_t(uintptr_t(&outside_word))) << "a pointer outside every heap stays";
    heap_free(main_piece);
    heap_handle_destroy(&h);
}

TEST_F(HeapRelocation, TagsWithoutALayoutAreRefused) {
    HeapHandle h;
    Root *root = make_heap(&h);
    // File paths and objects, cursor positions, page bitmaps, value
    // strings, user types: their pointers would dangle once the heap moved.
    for (uint16_t tag : {599, 602, 606, 607, 609, 1, 2, 15}) {
        EXPECT_FALSE(heap_tag_relocatable(tag)) << tag;
        // A death test runs its statement in a child process and matches the text it prints, so
        // the parent's heap is untouched and the loop can go on with the next tag.
        EXPECT_DEATH(heap_alloc(root, tag, 16), "101519") << tag;
    }
    // The cast keeps the braced list to one element type, which the range loop needs to deduce it.
    // TAG_NODE is accepted because SetUp registered a layout for it.
    for (uint16_t tag : {0, 3, 30, 52, 549, 600, int(TAG_NODE)}) EXPECT_TRUE(heap_tag_relocatable(tag)) << tag;
    // The load-time additions follow the list's own offsets.
    const uint8_t *l52 = heap_reloc_table(52);
    std::vector<int> offsets;
    // Counts the offsets up to the closing 255. There are 25 of them, so indexes 22 to 24 are the
    // last three.
    for (const uint8_t *o = l52; *o != 255; ++o) offsets.push_back(*o);
    ASSERT_EQ(offsets.size(), 25u);
    EXPECT_EQ(offsets[22], 104);
    EXPECT_EQ(offsets[23], 148);
    EXPECT_EQ(offsets[24], 152);
    // An ordinary request heap never moves and takes any tag.
    RequestHeap plain;
    EXPECT_NE(heap_alloc(plain.owner(), 607, 16), nullptr);
    heap_handle_destroy(&h);
}

TEST_F(HeapRelocation, OffsetsBeyondThePieceAreFatal) {
    static const uint8_t kTooFar[] = {0, 20, 255};
    heap_register_reloc_table(504, kTooFar);
    HeapHandle h;
    Root *root = make_heap(&h);
    for (uint32_t id = 1; id <= 20; ++id) add_node(&h, id);
    heap_alloc(root, 504, 8);  // a 16-byte piece: offset 20 is beyond it
    heap_handle_unlock(&h);
    push_out();
    // The allocation and the unlock go through with the bad list; the lock that has to relocate
    // the evicted pages is where it is refused. That happens in the child process, so here the
    // handle is still unlocked.
    EXPECT_DEATH(heap_handle_lock(&h), "101513");
    // The layout is withdrawn before the parent locks the heap itself, since that lock would
    // otherwise end in the same fatal error.
    heap_register_reloc_table(504, nullptr);
    heap_handle_lock(&h);
    heap_handle_destroy(&h);
}

TEST_F(HeapRelocation, AReferenceOutsideTheFirstPageIsFatal) {
    HeapHandle h;
    make_heap(&h);
    for (uint32_t id = 1; id <= 30; ++id) add_node(&h, id);
    uint32_t root_ref = h.reference;
    a_heap_handle hv = h.reference;
    heap_page_directory(&hv);
    // Points the reference into the third page, index 2, which is why the test first adds 30 nodes
    // to make the heap that long.
    h.reference = uint32_t(uintptr_t(heap_piece_address(2, 64, &hv)));
    EXPECT_DEATH(heap_unlock_pages(&h), "101508");
    // The true root address is put back because the death happened in the child only, and this
    // process still has to destroy the heap.
    h.reference = root_ref;
    heap_handle_destroy(&h);
}

TEST_F(HeapRelocation, AHandleInASharedHeapStaysLockedAfterAHundredRelocations) {
    // The handle itself is a piece of the main heap, unlike the local one further down. That
    // difference decides whether a hundred relocations mark it as staying locked.
    auto *h = static_cast<HeapHandle *>(heap_alloc(nullptr, HEAP_TAG_MISC, sizeof(HeapHandle)));
    make_heap(h);
    for (uint32_t id = 1; id <= 10; ++id) add_node(h, id);
    heap_track_handle(h);
    EXPECT_EQ(list_.head, h);
    const uint32_t pages = heap_page_count(root_of(h));
    // Runs 99 cycles without push_out, so what is counted is the heap being brought back by a
    // lock, not pages landing at new addresses.
    for (int cycle = 1; cycle < 100; ++cycle) {
        heap_handle_unlock(h);
        ASSERT_EQ(heap_relocation_counters().locked_heap_pages, 0u) << cycle;
        heap_handle_lock(h);
    }
    // The 100th bringing back (the first lock made the heap) marks it.
    heap_handle_unlock(h);
    heap_handle_lock(h);
    EXPECT_TRUE(h->stays_locked & HEAP_HANDLE_STAYS);
    heap_handle_unlock(h);
    EXPECT_EQ(heap_relocation_counters().locked_heap_pages, pages) << "the heap stays in memory";
    EXPECT_NE(heap_handle_heap(h), 0u);
    // The checkpoint's sweep lets it go and restarts the count.
    heap_unlock_all(&list_);
    EXPECT_EQ(heap_relocation_counters().locked_heap_pages, 0u);
    EXPECT_EQ(h->relocations, 0u);
    EXPECT_EQ(h->stays_locked, 0u);
    push_out();
    heap_handle_lock(h);
    std::string damage;
    EXPECT_EQ(ids_of(h, &damage).size(), 10u);
    EXPECT_EQ(damage, "");
    // The list points at the handle, so it is taken off before the heap is destroyed and the
    // handle's own memory is freed.
    heap_untrack_handle(h);
    EXPECT_EQ(list_.head, nullptr);
    heap_handle_destroy(h);
    heap_free(h);

    // A handle outside the shared heaps restarts its count instead.
    HeapHandle local;
    make_heap(&local);
    // 150 cycles go past the limit of 100. A count still below 100 afterwards shows that it was
    // restarted on the way.
    for (int cycle = 0; cycle < 150; ++cycle) {
        heap_handle_unlock(&local);
        heap_handle_lock(&local);
    }
    EXPECT_EQ(local.stays_locked, 0u);
    EXPECT_LT(local.relocations, 100u);
    heap_handle_unlock(&local);
    EXPECT_EQ(heap_relocation_counters().locked_heap_pages, 0u);
    heap_handle_lock(&local);
    heap_handle_destroy(&local);
}

TEST_F(HeapRelocation, NestedLocksCountAndOnlyTheLastUnlockLetsGo) {
    HeapHandle h;
    make_heap(&h);
    add_node(&h, 1);
    heap_handle_lock(&h);
    heap_handle_unlock(&h);
    // make_heap left one lock and the test added a second, so the first unlock goes from 2 to 1
    // and the heap's single page stays locked. The next unlock reaches 0 and lets it go.
    EXPECT_EQ(heap_relocation_counters().locked_heap_pages, 1u);
    heap_handle_unlock(&h);
    EXPECT_EQ(heap_relocation_counters().locked_heap_pages, 0u);
    // Locked again first, as the tests here call heap_handle_destroy on a locked handle.
    heap_handle_lock(&h);
    heap_handle_destroy(&h);
}

// Value records and value vectors in a relocatable heap: their counted
// buffers follow the heap (the vector's storage segments too); a buffer in
// the main heap and inline values stay as they were.
TEST_F(HeapRelocation, ValueOwnersFollowTheHeap) {
    enum : uint16_t { TAG_VALUE_ROOT = 505 };
    static const uint8_t kValueRoot[] = {0, 4, 255};
    heap_register_reloc_table(TAG_VALUE_ROOT, kValueRoot);
    HeapHandle h;
    Root *root = make_heap(&h);
    for (uint32_t id = 1; id <= 12; ++id) add_node(&h, id);
    auto *holder = static_cast<uint32_t *>(heap_alloc(root, TAG_VALUE_ROOT, 8));
    // More records than one piece holds: the vector is segmented.
    const uint32_t n = 600;
    a_value_base_vector *vec = a_value_base_vector::create(root, n);
    ASSERT_FALSE(vec->is_flat());
    a_numeric_buffer *outside = eval_new_numeric_buffer(nullptr, 6);
    memcpy(bytes_of(outside), "\x04\x80\x01\x02\x03\x04", 6);
    auto fill = [](a_numeric_buffer *b, uint32_t i) {
        for (uint32_t k = 0; k < 6; ++k) bytes_of(b)[k] = uint8_t(i * 13 + k);
    };
    // Three kinds of record share the vector. Of 600, the 120 multiples of 5 are inline, 68
    // further multiples of 7 share the outside buffer, and the other 412 own a buffer in the
    // relocatable heap.
    for (uint32_t i = 0; i < n; ++i) {
        a_value &v = vec->get(i);
        if (i % 5 == 0) {
            val_set_data(v, 1000 + i, i, 2, false);  // inline
        } else if (i % 7 == 0) {
            // val_set_buffer takes over a reference and does not add one, so the count is raised
            // first for each sharer: 1 + 68 = 69 in the end.
            outside->refs++;
            val_set_buffer(v, outside, 9, 0);
        } else {
            a_numeric_buffer *b = eval_new_numeric_buffer(root, 6);
            fill(b, i);
            val_set_buffer(v, b, 9, uint16_t(i));
        }
    }
    a_value *lone = val_new_null(root);
    a_numeric_buffer *lb = eval_new_numeric_buffer(root, 6);
    fill(lb, 7777);
    val_set_buffer(*lone, lb, 9, 0);
    // The vector object starts 4 bytes into its piece. The holder stores the piece's start, and
    // the same 4 are added back after the move.
    holder[0] = uint32_t(uintptr_t(vec) - 4);  // the tag-16 piece
    holder[1] = uint32_t(uintptr_t(lone));
    HeapPieceLocation at = heap_piece_location(holder);
    uint32_t moved = heap_relocation_counters().page_relocations;

    heap_handle_unlock(&h);
    push_out();
    heap_handle_lock(&h);
    ASSERT_GT(heap_relocation_counters().page_relocations, moved);
    a_heap_handle hv = h.reference;
    auto *held = static_cast<uint32_t *>(heap_piece_address(at.page_index, at.offset, &hv));
    ASSERT_EQ(heap_piece_tag(held), TAG_VALUE_ROOT);
    ASSERT_EQ(heap_piece_tag(reinterpret_cast<void *>(uintptr_t(held[0]))), 16);
    vec = reinterpret_cast<a_value_base_vector *>(uintptr_t(held[0]) + 4);
    lone = reinterpret_cast<a_value *>(uintptr_t(held[1]));
    ASSERT_EQ(vec->get_count(), n);
    for (uint32_t i = 0; i < n; ++i) {
        const a_value &v = vec->get(i);
        if (i % 5 == 0) {
            EXPECT_EQ(v.owner, VAL_OWNER_INLINE);
            EXPECT_EQ(v.word0, 1000 + i);
            continue;
        }
        auto *b = reinterpret_cast<a_numeric_buffer *>(v.word0);
        if (i % 7 == 0) {
            ASSERT_EQ(b, outside) << i << ": a buffer outside the heap stays";
            continue;
        }
        ASSERT_EQ(heap_of(b), heap_of(vec)) << i;
        ASSERT_EQ(heap_piece_tag(b), HEAP_TAG_NUMERIC_BUFFER) << i;
        EXPECT_EQ(b->refs, 1u);
        EXPECT_EQ(v.prec_scale, uint16_t(i));
        for (uint32_t k = 0; k < 6; ++k) ASSERT_EQ(bytes_of(b)[k], uint8_t(i * 13 + k)) << i;
    }
    auto *b = reinterpret_cast<a_numeric_buffer *>(lone->word0);
    ASSERT_EQ(heap_of(b), heap_of(vec));
    EXPECT_EQ(bytes_of(b)[0], uint8_t(7777 * 13));
    a_value_base_vector::destroy(vec);
    val_release_to_null(*lone);
    // Destroying the vector gives back the 68 shared references, so 69 falls to the 1 held by this
    // test. An altered pointer or a skipped record would leave another count.
    EXPECT_EQ(outside->refs, 1u) << "every record's reference to the outside buffer was dropped";
    heap_free(outside);
    EXPECT_TRUE(heap_verify(root_of(&h)));
    heap_handle_destroy(&h);
}

// A program's code object and pages, the counted-buffer constants it holds
// and a value stack with cells in several chunks, all in one heap: after the
// heap comes back elsewhere the code walks to "end" with every instruction
// and constant intact, and the stack pops what was pushed.
TEST_F(HeapRelocation, MachineCodeAndValueStackFollowTheHeap) {
    HeapHandle h;
    Root *root = make_heap(&h);
    for (uint32_t id = 1; id <= 6; ++id) add_node(&h, id);
    auto *holder = static_cast<uint32_t *>(heap_alloc(root, TAG_FOREIGN, 12));
    auto *code = static_cast<dfm_Code *>(heap_alloc(root, HEAP_TAG_CODE, sizeof(dfm_Code)));
    code->Init(code);
    // The emitter and its targets live in the current heap, not this one.
    dfm_Emitter *e = dfm_Emitter::Create(nullptr, code, 0);
    e->Begin(-1);
    const uint32_t n = 1500;
    for (uint32_t i = 0; i < n; ++i) {
        e->Emit1(dfm_slot(DFM_OP_push_32, 0, i));
        if (i % 10 == 0) {
            // Every tenth push is followed by a constant, 150 in all. Its buffer lies in the same
            // heap as the code, and its address is written into the instruction stream, so those
            // words have to follow the move too.
            a_numeric_buffer *b = eval_new_numeric_buffer(root, 6);
            for (uint32_t k = 0; k < 6; ++k) bytes_of(b)[k] = uint8_t(i + k);
            e->Emit2(dfm_slot(DFM_OP_push_num), dfm_words(uint32_t(uintptr_t(b))));
        }
    }
    e->Emit1(dfm_slot(DFM_OP_end));
    ASSERT_GT(e->pageNo, 1);
    // The emitter lives in a heap this move does not rewrite, so it is finished with before the
    // code pages can change address.
    dfm_Emitter::Destroy(e);
    auto *vs = static_cast<dfm_ValueStack *>(heap_alloc(root, HEAP_TAG_OPERAND_STACK, sizeof(dfm_ValueStack)));
    stack_chunks_init(&vs->chunks, n * 8);
    for (uint32_t i = 0; i < n; ++i) stack_push(&vs->chunks, i, ~i, STACK_TAG_PLAIN);
    ASSERT_NE(vs->chunks.current, vs->chunks.cells) << "the cells reach a second chunk";
    holder[0] = uint32_t(uintptr_t(code));
    holder[1] = uint32_t(uintptr_t(vs));
    // The third word is in TAG_FOREIGN's layout as well, so it is cleared and not left with
    // whatever the piece held.
    holder[2] = 0;
    HeapPieceLocation at = heap_piece_location(holder);
    uint32_t moved = heap_relocation_counters().page_relocations;

    heap_handle_unlock(&h);
    push_out();
    heap_handle_lock(&h);
    ASSERT_GT(heap_relocation_counters().page_relocations, moved);
    a_heap_handle hv = h.reference;
    auto *held = static_cast<uint32_t *>(heap_piece_address(at.page_index, at.offset, &hv));
    code = reinterpret_cast<dfm_Code *>(uintptr_t(held[0]));
    vs = reinterpret_cast<dfm_ValueStack *>(uintptr_t(held[1]));
    ASSERT_EQ(heap_piece_tag(code), HEAP_TAG_CODE);
    ASSERT_EQ(heap_piece_tag(vs), HEAP_TAG_OPERAND_STACK);
    dfm_CodeCursor c;
    c.Start(code);
    uint32_t next = 0;
    while (c.cur->instr.opcode != DFM_OP_end) {
        ASSERT_EQ(heap_of(c.page), heap_of(code));
        uint16_t op = c.cur->instr.opcode;
        if (op == DFM_OP_push_32) {
            ASSERT_EQ(c.cur->instr.operand, next);
            ++next;
        } else if (op == DFM_OP_push_num) {
            // push_num takes two slots: the opcode, then the buffer's address in w[0]. The cursor
            // steps onto the second to read it, and the step at the loop's end then leaves it.
            c.NextSlot();
            auto *b = reinterpret_cast<a_numeric_buffer *>(uintptr_t(c.cur->w[0]));
            ASSERT_EQ(heap_piece_tag(b), HEAP_TAG_NUMERIC_BUFFER);
            // next was already raised by the push_32 before this constant, so the index that
            // filled the buffer is next - 1.
            for (uint32_t k = 0; k < 6; ++k) ASSERT_EQ(bytes_of(b)[k], uint8_t(next - 1 + k));
        } else {
            ASSERT_EQ(op, DFM_OP_pagepad);
        }
        c.NextSlot();
    }
    EXPECT_EQ(next, n);
    // Counts down from 1499 to 0. The test happens before the decrement, so the unsigned index
    // ends the loop at 0 without an extra round.
    for (uint32_t i = n; i-- > 0;) {
        a_stack_cell *cell = stack_pop(&vs->chunks);
        ASSERT_EQ(cell->w0, i);
        ASSERT_EQ(cell->w1, ~i);
    }
    EXPECT_TRUE(stack_empty(&vs->chunks));
    code->Destroy();  // drops the constants: each buffer was held by the code alone
    heap_free(code);
    stack_chunks_free(&vs->chunks);
    heap_free(vs);
    EXPECT_TRUE(heap_verify(root_of(&h)));
    heap_handle_destroy(&h);
}

// Several threads, each with heaps of its own, add and remove nodes, let
// their heaps go and bring them back while the others' pages and the main
// file's push them out of a cache smaller than all of them together.
TEST_F(HeapRelocation, ThreadsChurningTheirOwnHeapsKeepEveryHandlesData) {
    constexpr int kThreads = 3, kHeaps = 2, kRounds = 120;
    std::atomic<int> failures{0};
    std::atomic<uint32_t> start_moves{heap_relocation_counters().page_relocations};
    auto worker = [&](int t) {
        std::mt19937 rng(1234 + t);
        HeapHandle handles[kHeaps];
        std::set<uint32_t> want[kHeaps];
        // Each thread numbers its nodes from t * 1048576. At most 120 * 12 = 1440 nodes are added
        // per thread, so ids do not overlap and the payload patterns tell the threads' nodes
        // apart.
        uint32_t next_id = uint32_t(t) << 20;
        for (int k = 0; k < kHeaps; ++k) {
            make_heap(&handles[k]);
            heap_handle_unlock(&handles[k]);
        }
        // A failure in one thread ends the rounds of the others too, as failures is shared.
        for (int round = 0; round < kRounds && failures.load() == 0; ++round) {
            int k = int(rng() % kHeaps);
            HeapHandle *h = &handles[k];
            heap_handle_lock(h);
            std::string damage;
            if (ids_of(h, &damage) != want[k] || !damage.empty() || !heap_verify(root_of(h))) {
                ADD_FAILURE() << "thread " << t << " heap " << k << " round " << round << ": " << damage;
                failures++;
            }
            int ops = 1 + int(rng() % 12);
            for (int i = 0; i < ops; ++i) {
                // Adds with a chance of about two in three, but must add when the set is empty and
                // must remove at 40. So the modulo below is never taken by 0, and a heap holds at
                // most 40 nodes.
                if (want[k].size() < 40 && (want[k].empty() || rng() % 3 != 0)) {
                    add_node(h, next_id);
                    want[k].insert(next_id++);
                } else {
                    auto it = want[k].begin();
                    std::advance(it, rng() % want[k].size());
                    remove_node(h, *it);
                    want[k].erase(it);
                }
            }
            heap_handle_unlock(h);
            // Other pages take the frames now and then.
            for (uint32_t i = 1 + rng() % 20; i < kMainPages; i += 3) {
                CacheInfo *e = cache_get_page(page_number_make(0, i), db.database_number, 1, 0, 0);
                if (e) cache_release_page(e);
            }
        }
        for (int k = 0; k < kHeaps; ++k) {
            heap_handle_lock(&handles[k]);
            std::string damage;
            if (ids_of(&handles[k], &damage) != want[k] || !damage.empty()) {
                ADD_FAILURE() << "thread " << t << " heap " << k << " at the end: " << damage;
                failures++;
            }
            heap_handle_destroy(&handles[k]);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Without this check the test could pass with every heap staying in its frames, which would
    // prove nothing about relocation.
    EXPECT_GT(heap_relocation_counters().page_relocations, start_moves.load()) << "pages moved during the run";
    EXPECT_EQ(heap_relocation_counters().relocatable_heap_pages, 0u);
    EXPECT_EQ(heap_relocation_counters().locked_heap_pages, 0u);
}

}  // namespace
