// The shared-memory link's parts on their own: ring puts and gets with
// their signal answers and the index checks, shared heap blocks in the
// own set's object, signal slots of the port's bit-signal blocks (the
// 257th goes to a second block, a freed slot is handed out next), packet
// references checked against their block, the marker links a port
// publishes (the default server, alternate names), and the SIGBUS guard
// mending the very page that faulted.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/net/shared_heap.h"
#include "engine/net/shm_conn.h"
#include "engine/net/shm_guard.h"
#include "engine/net/strm_buffer.h"
#include "tests/engine/net_shm/shm_fixture.h"
#include "utils/unix/link_dir.h"

namespace {

shm_ring_entry entry_with(uint32_t n) {
    shm_ring_entry e{};
    e.ref.id = n;
    return e;
}

TEST(ShmRing, CapacityNHoldsNMinusOneAndTellsWhenToSignal) {
    for (int kind : {0, 1}) {
        const uint32_t n = 5;
        std::vector<uint8_t> segment(shm_segment_size(kind, n), 0);
        shm_ring r1 = shm_ring_of(segment.data(), kind, 1, n);
        shm_ring r2 = shm_ring_of(segment.data(), kind, 2, n);
        // The two rings and their slots do not overlap and fit the segment.
        EXPECT_LE(r1.slots + 56 * (n + 1), r2.header) << kind;
        EXPECT_EQ(segment.data() + segment.size(), r2.slots + 56 * (n + 1)) << kind;
        // Into an empty ring: 3 (the reader may wait); then 0; full at N - 1.
        EXPECT_EQ(3, shm_ring_put(r1, entry_with(1)));
        for (uint32_t i = 2; i < n; ++i) EXPECT_EQ(0, shm_ring_put(r1, entry_with(i)));
        EXPECT_EQ(2, shm_ring_put(r1, entry_with(99)));
        EXPECT_FALSE(shm_ring_has_room(r1));
        shm_ring_entry got;
        // From a full ring: 4 (the writer may wait); then 0; in order.
        EXPECT_EQ(4, shm_ring_get(r1, &got));
        EXPECT_EQ(1u, got.ref.id);
        EXPECT_TRUE(shm_ring_has_room(r1));
        for (uint32_t i = 2; i < n; ++i) {
            EXPECT_EQ(0, shm_ring_get(r1, &got));
            EXPECT_EQ(i, got.ref.id);
        }
        EXPECT_EQ(1, shm_ring_get(r1, &got));
        // Wrapping around several times keeps the order.
        for (uint32_t i = 0; i < 3 * n; ++i) {
            EXPECT_EQ(3, shm_ring_put(r1, entry_with(100 + i)));
            EXPECT_EQ(0, shm_ring_get(r1, &got));
            EXPECT_EQ(100 + i, got.ref.id);
        }
        // Ring 2 is untouched by all this.
        EXPECT_EQ(1, shm_ring_get(r2, &got));
        // An index the other side wrote past the ring: -1, nothing touched.
        uint32_t bad = n + 7;
        memcpy(r1.header + r1.write_at, &bad, 4);
        EXPECT_EQ(-1, shm_ring_get(r1, &got));
        EXPECT_EQ(-1, shm_ring_put(r1, entry_with(5)));
        EXPECT_FALSE(shm_ring_has_room(r1));
        memcpy(r1.header + r1.read_at, &bad, 4);
        bad = 0;
        memcpy(r1.header + r1.write_at, &bad, 4);
        EXPECT_EQ(-1, shm_ring_get(r1, &got));
    }
}

class ShmPartsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(shm_link_dir().empty());
        set = "parts" + std::to_string(getpid());
        ASSERT_TRUE(link_entry_create(set.c_str()));
        shm_set_own_set(set.c_str());
        shm_attach_users_add();
    }
    void TearDown() override {
        shm_attach_users_release();
        shm_set_own_set("");
        link_entry_remove(set.c_str());
    }
    std::string set;
};

TEST_F(ShmPartsTest, SharedHeapBlocksGrowOneObjectOfTheOwnSet) {
    const uint32_t page = uint32_t(sysconf(_SC_PAGESIZE));
    uint32_t id = 0;
    {
        c_shared_heapblk_list heap;
        c_shared_heapref a, b, c, d;
        ASSERT_EQ(1, shm_heap_alloc(&heap, 1460 + 8, &a, false));
        ASSERT_NE(nullptr, a.block);
        EXPECT_EQ(0u, a.block->private_flag);
        EXPECT_EQ(page, a.block->length);
        EXPECT_EQ(0, a.offset);
        ASSERT_EQ(1, shm_heap_alloc(&heap, 1460 + 8, &b, false));
        EXPECT_EQ(a.block, b.block);
        EXPECT_EQ(1468, b.offset);
        // Exactly a page asks for a block of two; it lies after the first.
        ASSERT_EQ(1, shm_heap_alloc(&heap, page, &c, false));
        EXPECT_EQ(2 * page, c.block->length);
        EXPECT_EQ(page, c.block->offset);
        // A private request opens a private block even with shared room left.
        ASSERT_EQ(1, shm_heap_alloc(&heap, 16, &d, true));
        EXPECT_EQ(1u, d.block->private_flag);
        id = heap.object_id;
        ASSERT_NE(0u, id);
        // The object holds both shared blocks; what one writes the file has.
        uint64_t size = 0;
        ASSERT_TRUE(shm_file_size(set.c_str(), id, &size));
        EXPECT_EQ(uint64_t(3 * page), size);
        memcpy(c.block->address + c.offset, "xyz", 3);
        void *again = shm_file_map(set.c_str(), id, page, page, nullptr);
        ASSERT_NE(nullptr, again);
        EXPECT_EQ(0, memcmp(again, "xyz", 3));
        shm_unmap(again, page);
    }
    // The heap's object goes with it.
    uint64_t size = 0;
    EXPECT_FALSE(shm_file_size(set.c_str(), id, &size));
}

TEST_F(ShmPartsTest, PacketReferencesAreCheckedAgainstTheirBlock) {
    // A client's set with a heap object of two pages.
    std::string client = "__OrvaneCli__" + std::to_string(getpid());
    ASSERT_TRUE(link_entry_create(client.c_str()));
    const uint32_t page = uint32_t(sysconf(_SC_PAGESIZE));
    ASSERT_TRUE(shm_file_create(client.c_str(), 1, 2 * page));
    auto *heap = static_cast<uint8_t *>(shm_file_map(client.c_str(), 1, 0, 2 * page, nullptr));
    ASSERT_NE(nullptr, heap);
    // A packet of 40 bytes at 100 in the first page.
    uint16_t len = 40, h = 0;
    memcpy(heap + 100, &len, 2);
    memcpy(heap + 102, &h, 2);
    c_strm_procmap map;
    c_strm_procref *p = shm_procmap_get(&map, getpid(), 1);
    EXPECT_EQ(p, shm_procmap_get(&map, getpid(), 1));  // one entry per process
    p->release();
    auto ref = [&](const char *s, uint32_t id, uint32_t offset, uint32_t length, uint32_t data) {
        shm_packet_ref r{};
        memcpy(r.set, s, strnlen(s, 31));
        r.id = id;
        r.block_offset = offset;
        r.block_length = length;
        r.data_offset = data;
        return r;
    };
    uint32_t room = 0;
    shm_packet_ref good = ref(client.c_str(), 1, 0, page, 100);
    uint8_t *at = shm_packet_ref_resolve(&good, p, &room);
    ASSERT_NE(nullptr, at);
    EXPECT_EQ(0, memcmp(at, heap + 100, 5));  // the same bytes, mapped for the server
    EXPECT_EQ(page - 100, room);
    struct Case {
        shm_packet_ref r;
        const char *why;
    } bad[] = {
        {ref("__OrvaneCli__1", 1, 0, page, 100), "another client's set"},
        {ref(set.c_str(), 1, 0, page, 100), "the server's own set"},
        {ref(client.c_str(), 2, 0, page, 100), "an object that does not exist"},
        {ref(client.c_str(), 1, 2 * page, page, 100), "a block past the object"},
        {ref(client.c_str(), 1, 0, 3 * page, 100), "a block longer than the object"},
        {ref(client.c_str(), 1, 100, page, 0), "a block not on a page"},
        {ref(client.c_str(), 1, 0, page, page - 2), "a data header past the block"},
        {ref(client.c_str(), 1, 0, 120, 100), "a packet past the block"},
        {ref(client.c_str(), 1, 0, 0x10000, 100), "a length beyond 16 bits"},
        {ref(client.c_str(), 0, 0, page, 100), "object id 0"},
    };
    for (const Case &c : bad) EXPECT_EQ(nullptr, shm_packet_ref_resolve(&c.r, p, &room)) << c.why;
    // A control object of a connection is never a heap block.
    p->add_control_object(1);
    EXPECT_EQ(nullptr, shm_packet_ref_resolve(&good, p, &room));
    p->remove_control_object(1);
    EXPECT_NE(nullptr, shm_packet_ref_resolve(&good, p, &room));
    p->release();
    shm_unmap(heap, 2 * page);
    link_entry_remove(client.c_str());
}

TEST(ShmSlots, TheTwoHundredFiftySeventhSlotIsInASecondBlock) {
    ShmEnv e;
    ASSERT_EQ(1, e.start("slots" + std::to_string(getpid()))) << e.error;
    c_strm_shm_port *port = e.port();
    ASSERT_NE(nullptr, port);
    std::vector<std::pair<c_ptshm_bitsignal *, int>> taken;
    for (int i = 0; i < 257; ++i) {
        c_ptshm_bitsignal *b = nullptr;
        int slot = -1;
        ASSERT_TRUE(port->alloc_slot(&b, &slot));
        taken.emplace_back(b, slot);
    }
    EXPECT_EQ(0, taken[0].second);
    EXPECT_EQ(255, taken[255].second);
    EXPECT_EQ(taken[0].first, taken[255].first);
    EXPECT_NE(taken[0].first, taken[256].first);
    EXPECT_EQ(0, taken[256].second);
    // A freed slot is the next one handed out.
    taken[17].first->free_slot(17);
    c_ptshm_bitsignal *b = nullptr;
    int slot = -1;
    ASSERT_TRUE(port->alloc_slot(&b, &slot));
    EXPECT_EQ(taken[17].first, b);
    EXPECT_EQ(17, slot);
    for (auto &t : taken) t.first->free_slot(t.second);
}

TEST(ShmNames, TheDefaultMarkerAndAlternateNamesAreLinksToTheServerDirectory) {
    const std::string name = "names" + std::to_string(getpid());
    const std::string base = shm_link_dir();
    auto target_of = [&](const std::string &entry) {
        char buf[512];
        ssize_t n = readlink((base + "/" + entry).c_str(), buf, sizeof buf - 1);
        buf[n > 0 ? n : 0] = 0;
        return std::string(buf);
    };
    struct stat st{};
    {
        ShmEnv e;
        ASSERT_EQ(1, e.start(name)) << e.error;
        c_strm_shm_port *port = e.port();
        // The first server claims the default marker (none was there).
        EXPECT_EQ(base + "/" + name, target_of(kLinkDefaultName));
        EXPECT_EQ(1, port->add_name("alt_one", 0));
        EXPECT_EQ(base + "/" + name, target_of("alt_one"));
        // A name that is taken is not published again.
        EXPECT_EQ(0, port->add_name("alt_one", 0));
        EXPECT_EQ(1, port->remove_name("ALT_ONE"));
        EXPECT_NE(0, lstat((base + "/alt_one").c_str(), &st));
        // A name never added: 1, nothing changes.
        EXPECT_EQ(1, port->remove_name("never_added"));
        EXPECT_EQ(1, port->add_name("alt_two", 0));
    }
    // Stopped: the marker it claimed and its names are gone.
    EXPECT_NE(0, lstat((base + "/" + kLinkDefaultName).c_str(), &st));
    EXPECT_NE(0, lstat((base + "/alt_two").c_str(), &st));
    // A marker left by a server that no longer runs is replaced.
    ASSERT_EQ(0, symlink((base + "/gone_server").c_str(), (base + "/" + kLinkDefaultName).c_str()));
    {
        ShmEnv e;
        ASSERT_EQ(1, e.start(name)) << e.error;
        EXPECT_EQ(base + "/" + name, target_of(kLinkDefaultName));
    }
    EXPECT_NE(0, lstat((base + "/" + kLinkDefaultName).c_str(), &st));
}

// A client's object cut under a mapping: the fault in its second page
// replaces that page (the access then lands), leaves the first page's
// bytes as they were and raises the fault word once; afterwards the thread
// that faulted still runs on its own thread storage (a thread started
// before the fault is joined). Run in a child, since
// a guard that mends another page than the faulting one leaves the access
// faulting for ever (the child is then killed at the bound) and one that
// finds no mapping lets the fault end the process.
TEST(ShmGuard, TheFaultingPageIsTheOneReplaced) {
    const int fd = memfd_create("shm-guard-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    ASSERT_EQ(0, ftruncate(fd, off_t(3 * page)));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        shm_guard_install();
        auto *p = static_cast<volatile uint8_t *>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (p == MAP_FAILED) _exit(10);
        static int32_t faults = 0;
        int wake[2];
        if (pipe(wake) != 0) _exit(16);
        pthread_t other;
        if (pthread_create(&other, nullptr, [](void *fd) -> void * {
                char c;
                (void)!read(*static_cast<int *>(fd), &c, 1);
                return nullptr;
            }, &wake[0]) != 0)
            _exit(17);
        if (!shm_guard_add(const_cast<uint8_t *>(p), uint32_t(3 * page), -1, 0, &faults)) _exit(11);
        for (size_t i = 0; i < 3 * page; ++i) p[i] = uint8_t(i % 251);
        if (ftruncate(fd, off_t(page)) != 0) _exit(12);
        p[page + 100] = 7;  // faults: the second page is past the end
        if (p[page + 100] != 7) _exit(13);
        if (shm_guard_faults(&faults) != 1) _exit(14);
        for (size_t i = 0; i < page; ++i)
            if (p[i] != uint8_t(i % 251)) _exit(15);
        shm_guard_remove(const_cast<uint8_t *>(p));
        if (write(wake[1], "x", 1) != 1) _exit(18);
        if (pthread_join(other, nullptr) != 0) _exit(19);
        _exit(0);
    }
    close(fd);
    int status = 0;
    pid_t got = 0;
    for (int k = 0; k < 1200 && (got = waitpid(child, &status, WNOHANG)) == 0; ++k) usleep(50000);
    if (got == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the fault was never mended: the guard replaced another page than the one that faulted";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
