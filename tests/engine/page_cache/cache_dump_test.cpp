// The cache dump: written owner-only into the diagnostics directory,
// appended by a second dump, one image and one info line per entry, a
// symbolic link in its place refused, nothing of the image of a page of an
// encrypted database written, and every listed worker shown with its heap.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/store/cache_dump.h"
#include "engine/store/heap.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/page_cache/cache_fixture.h"

namespace cache_test {
namespace {

class CacheDump : public PageCache {
protected:
    void SetUp() override {
        PageCache::SetUp();
        setenv("OV_DIAG_DIR", dir_.c_str(), 1);
        dump_ = dir_ + "/OV_cache.dmp." + std::to_string(getpid());
        unlink(dump_.c_str());
        // Table pages of table 0x5151 (its number at byte 24).
        for (uint32_t p = 0; p < 6; ++p) {
            CacheInfo *e = cache_get_page(p, kDb, 0, 0, 0);
            ASSERT_NE(e, nullptr);
            e->image[PAGE_OFF_USAGE] = PAGE_USAGE_TABLE;
            page_put32(e->image, 24, 0x5151);
            cache_release_page(e);
        }
    }
    void TearDown() override {
        unsetenv("OV_DIAG_DIR");
        PageCache::TearDown();
    }
    std::string text() {
        std::ifstream in(dump_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static int count(const std::string &t, const std::string &what) {
        int n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) n++;
        return n;
    }
    std::string dump_;
};

TEST_F(CacheDump, OwnerOnlyAppendedOneLinePerEntry) {
    cache_dump();
    struct stat st;
    ASSERT_EQ(stat(dump_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string t = text();
    EXPECT_EQ(t.rfind("VERSION:10.0.1.3715\n", 0), 0u);
    EXPECT_NE(t.find("PSIZE:4096\n"), std::string::npos);
    EXPECT_NE(t.find("NUM:16\n"), std::string::npos);
    EXPECT_EQ(count(t, "\nIMG:"), 1) << "16 contiguous images fit one line";
    EXPECT_EQ(count(t, "\nINF:"), 16);
    EXPECT_EQ(count(t, "\nATYPE:"), 618);
    EXPECT_NE(t.find(",4:3:5151"), std::string::npos) << "a table page shows its number and table";
    EXPECT_NE(t.find("\nHEAP:0,"), std::string::npos);
    cache_dump();
    EXPECT_EQ(count(text(), "VERSION:"), 2) << "a second dump appends";
}

TEST_F(CacheDump, EveryWorkerIsShownWithItsHeap) {
    WorkerContext *w = wrk_current();
    if (!w) {
        wrk_context_create(tsk_current_or_adopt());
        w = wrk_current();
    }
    ASSERT_NE(w, nullptr);
    const bool linked = w->access.listed;
    if (!linked) wrk_context_link(w);
    const a_heap_handle own_heap = wrk_private_heap(w);
    ASSERT_NE(own_heap, 0u);
    // A piece with no owner comes from the running worker's heap.
    const a_heap_handle before = heap_current();
    heap_set_current(own_heap);
    void *piece = heap_alloc(nullptr, 77, 40);
    heap_set_current(before);
    cache_dump();
    std::string t = text();
    const size_t heaps = t.find("================ HEAPS ================");
    ASSERT_NE(heaps, std::string::npos);
    const size_t worker = t.find("WRKR:", heaps);
    ASSERT_NE(worker, std::string::npos);
    EXPECT_NE(t.find("HEAP:0,", heaps), std::string::npos) << "the main heap first";
    const size_t own = t.find("HEAP:1,", worker);
    ASSERT_NE(own, std::string::npos) << "the worker's heap after its line, numbered 1";
    EXPECT_NE(t.find(",4d:", own), std::string::npos) << "its piece of tag 77";
    heap_free(piece);
    if (!linked) wrk_context_unlink(w);
}

TEST_F(CacheDump, PagesOfAnEncryptedDatabaseShowNoContent) {
    settings_.encryption_kind = 1;
    settings_.stamp |= 1;
    cache_dump();
    std::string t = text();
    EXPECT_EQ(t.find("5151"), std::string::npos) << "no word of an encrypted page's image";
    EXPECT_EQ(count(t, "\nINF:"), 16);
}

TEST_F(CacheDump, ASymbolicLinkInItsPlaceIsRefused) {
    std::string target = dir_ + "/elsewhere";
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(symlink(target.c_str(), dump_.c_str()), 0);
    cache_dump();
    // The opener goes on to its next directory: the dump lands elsewhere.
    std::string landed = cache_dump_last_path();
    if (!landed.empty() && landed != dump_) unlink(landed.c_str());
    std::ifstream in(target);
    std::string got;
    std::getline(in, got);
    EXPECT_EQ(got, "keep");
}

}  // namespace
}  // namespace cache_test
