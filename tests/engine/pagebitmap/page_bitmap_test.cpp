// Page bitmaps: the hint and the edge cases of setting and clearing, every
// search checked against a reference set over several page sizes, the chain
// of bitmap pages written and loaded back (links, skipped clean segments,
// prepare-only, damaged chains refused), the stream form round trip and
// short or forged streams, merges, releases without leaks, the key-indexed
// set, and readers racing a writer on real threads.
#include "engine/store/page_bitmap.h"
#include "engine/values/value_string.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// An in-memory page store: pages of one file per dbspace, buffers counted.
class MemPages : public PageBitMapPages {
public:
    explicit MemPages(uint32_t page_size) : page_size_(page_size) {}
    ~MemPages() override {
        for (auto &p : pages) delete[] p.second;
    }
    uint8_t *AllocHeapPage(uint32_t *handle) override {
        ++buffers_out;
        *handle = ++next_handle_;
        uint8_t *b = new uint8_t[page_size_];
        std::memset(b, 0xA5, page_size_);  // garbage: the bitmap must clear it
        return b;
    }
    void FreeHeapPage(uint8_t *image, uint32_t) override {
        --buffers_out;
        delete[] image;
    }
    a_page_number AllocateBitmapPage(uint16_t dbspace) override {
        a_page_number pn = page_number_make(dbspace, next_index_++);
        uint8_t *img = new uint8_t[page_size_];
        std::memset(img, 0x5A, page_size_);
        page_format(img, page_size_, pn, PAGE_USAGE_BITMAP, false);
        pages[pn] = img;
        ++allocated;
        return pn;
    }
    const uint8_t *LatchShared(a_page_number pn) override {
        auto it = pages.find(pn);
        if (it == pages.end()) return nullptr;
        ++latched;
        return it->second;
    }
    uint8_t *LatchForChange(a_page_number pn) override {
        auto it = pages.find(pn);
        if (it == pages.end()) return nullptr;
        ++latched;
        ++changes;
        changed.insert(pn);
        return it->second;
    }
    void Unlatch(a_page_number) override { --latched; }
    void ReleasePage(a_page_number pn) override {
        released.insert(pn);
        delete[] pages[pn];
        pages.erase(pn);
    }

    std::map<a_page_number, uint8_t *> pages;
    std::set<a_page_number> released, changed;
    int buffers_out = 0, latched = 0, changes = 0, allocated = 0;

private:
    uint32_t page_size_;
    uint32_t next_index_ = 100;
    uint32_t next_handle_ = 0;
};

constexpr uint16_t kSpace = 3;
a_page_number pg(uint32_t index) { return page_number_make(kSpace, index); }

std::vector<uint8_t> save(PageBitMap &m) {
    std::vector<uint8_t> area(1 << 20);
    UTBufOStream out(area.data(), unsigned(area.size()));
    m.SaveToStream(&out);
    EXPECT_FALSE(out.Failed());
    area.resize(out.Length());
    return area;
}

std::set<uint32_t> members(PageBitMap &m) {
    std::set<uint32_t> s;
    for (a_page_number p = m.FindNext(0); p; p = m.FindNext(p)) {
        EXPECT_EQ(page_number_dbspace(p), kSpace);
        s.insert(page_number_index(p));
    }
    return s;
}

TEST(PageBitMap, EdgeCasesOfSetClearAndTheHint) {
    PageBitMap m(4096, 0, 15, false);
    m.Set(0);  // page 0 of dbspace 0 is never a member
    EXPECT_EQ(m.SegmentCount(), 0u);
    EXPECT_EQ(m.FindNext(0), 0u);
    EXPECT_EQ(m.LowestSetHint(), BITMAP_HINT_EMPTY);

    m.Set(5);
    EXPECT_EQ(m.LowestSetHint(), 5u);
    EXPECT_EQ(m.FindNext(0), 5u);
    EXPECT_EQ(m.Clear(5), 1);
    EXPECT_EQ(m.LowestSetHint(), 6u);
    EXPECT_EQ(m.FindNext(0), 0u);
    EXPECT_EQ(m.LowestSetHint(), BITMAP_HINT_EMPTY);

    uint32_t before = m.GetChangeCount();
    EXPECT_EQ(m.Clear(5), 0);       // segment present, bit clear
    EXPECT_EQ(m.Clear(900000), 0);  // segment never made
    EXPECT_EQ(m.GetChangeCount(), before + 2);

    PageBitMap other(4096, 1, 15, false);
    other.Set(page_number_make(1, 0));  // index 0 of another dbspace is a member
    EXPECT_TRUE(other.Test(page_number_make(1, 0)));
    EXPECT_EQ(other.FindPrev(0), page_number_make(1, 0));
    EXPECT_EQ(other.CountSet(), 1u);
}

// Every search against a reference set, for the page sizes with groups and
// one without.
TEST(PageBitMap, SearchesAgreeWithAReferenceSet) {
    for (uint32_t page_size : {2048u, 4096u, 8192u, 16384u}) {
        SCOPED_TRACE(page_size);
        PageBitMap m(page_size, kSpace, 15, false);
        std::set<uint32_t> ref;
        std::mt19937 rng(page_size);
        uint32_t span = m.BitsPerSegment() * 5 + 77;
        for (int k = 0; k < 3000; ++k) {
            uint32_t i = rng() % span;
            if (i / m.BitsPerSegment() == 2) continue;  // a hole of a whole segment
            if (rng() % 4 == 0) {
                EXPECT_EQ(m.Clear(pg(i)), int(ref.erase(i)));
            } else {
                m.Set(pg(i));
                ref.insert(i);
            }
        }
        ASSERT_FALSE(ref.empty());
        EXPECT_EQ(members(m), ref);
        EXPECT_EQ(m.CountSet(), ref.size());
        EXPECT_EQ(m.FindPrev(0), pg(*ref.rbegin()));
        // A start far past the last segment still finds the last member.
        EXPECT_EQ(m.FindPrev(pg(40 * m.BitsPerSegment())), pg(*ref.rbegin()));

        // From arbitrary points, both directions, plus the n-th forms.
        for (int k = 0; k < 400; ++k) {
            uint32_t i = rng() % (span + 100) + 1;
            auto up = ref.upper_bound(i);
            EXPECT_EQ(m.FindNext(pg(i)), up == ref.end() ? 0u : pg(*up)) << i;
            auto down = ref.lower_bound(i);
            EXPECT_EQ(m.FindPrev(pg(i)), down == ref.begin() ? 0u : pg(*std::prev(down))) << i;
            EXPECT_EQ(m.Test(pg(i)), ref.count(i) == 1);
        }
        auto third = std::next(ref.begin(), std::min<size_t>(2, ref.size() - 1));
        if (ref.size() >= 3) {
            EXPECT_EQ(m.FindNextNth(0, 3), pg(*third));
            EXPECT_EQ(m.FindPrevNth(0, 2), pg(*std::next(ref.rbegin())));
        }
        EXPECT_EQ(m.FindNextNth(0, uint32_t(ref.size()) + 1), 0u);

        // Groups: forward and backward walks give every group with members and
        // its bits.
        uint32_t g = m.GroupSize(), bits = 0;
        if (g < 8) {
            EXPECT_EQ(m.FindNextGroup(0, &bits), -1);
            EXPECT_EQ(m.FindPrevGroup(0xFFFFFFFFu, &bits), -1);
            continue;
        }
        std::map<uint32_t, uint32_t> groups;
        for (uint32_t i : ref) groups[i / g * g] |= 1u << (i % g);
        std::map<uint32_t, uint32_t> seen;
        for (int32_t p = m.FindNextGroup(0, &bits); p != -1; p = m.FindNextGroup(uint32_t(p), &bits)) {
            ASSERT_EQ(uint32_t(p) % g, 0u);
            ASSERT_EQ(seen.count(page_number_index(uint32_t(p))), 0u);
            seen[page_number_index(uint32_t(p))] = bits;
        }
        EXPECT_EQ(seen, groups);
        seen.clear();
        for (int32_t p = m.FindPrevGroup(0xFFFFFFFFu, &bits); p != -1; p = m.FindPrevGroup(uint32_t(p), &bits))
            seen[page_number_index(uint32_t(p))] = bits;
        EXPECT_EQ(seen, groups);
        EXPECT_EQ(m.GroupStart(pg(g * 7 + 3)), pg(g * 7));
    }
}

TEST(PageBitMap, GroupSearchOnAnEmptyBitmapAndOddPageSizes) {
    uint32_t bits = 7;
    PageBitMap empty(4096, kSpace, 15, false);
    EXPECT_EQ(empty.FindNextGroup(0, &bits), 0);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(empty.FindPrevGroup(0xFFFFFFFFu, &bits), -1);
    // 1024-byte pages: groups would straddle segment ends, so none are searched.
    PageBitMap small(1024, kSpace, 15, false);
    small.Set(pg(10));
    EXPECT_EQ(small.FindNextGroup(0, &bits), -1);
    EXPECT_EQ(small.FindNext(0), pg(10));
}

TEST(PageBitMap, WriteMakesOneChainAndLoadReadsItBack) {
    const uint32_t P = 2048;
    MemPages pages(P);
    {
        PageBitMap only(P, kSpace, 15, false, &pages);
        only.Set(pg(2 * only.BitsPerSegment() + 9));
        only.Write(false);
        ASSERT_EQ(pages.allocated, 1);
        const uint8_t *img = pages.pages.begin()->second;
        EXPECT_EQ(page_usage(img), PAGE_USAGE_BITMAP);
        EXPECT_EQ(page_get16(img, BITMAP_OFF_SEGMENT), 2u);
        EXPECT_EQ(page_get32(img, BITMAP_OFF_NEXT), 0u);
        EXPECT_EQ(page_get32(img, BITMAP_OFF_PREV), 0u);
        EXPECT_EQ(img[PAGE_OFF_FLAGS] & 1, 1);
        only.ReleaseAllPages();
    }
    EXPECT_EQ(pages.buffers_out, 0);
    EXPECT_TRUE(pages.pages.empty());

    PageBitMap m(P, kSpace, 15, false, &pages);
    std::set<uint32_t> ref;
    for (uint32_t seg : {0u, 3u, 4u, 9u})
        for (uint32_t k = 0; k < 50; ++k) {
            uint32_t i = seg * m.BitsPerSegment() + k * 97 % m.BitsPerSegment() + 1;
            m.Set(pg(i));
            ref.insert(i);
        }
    m.Write(false);
    EXPECT_EQ(pages.latched, 0);
    a_page_number first = m.FirstBitmapPage();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(page_number_dbspace(first), 15u);

    // Clean segments with unchanged links are not rewritten.
    pages.changes = 0;
    m.Write(false);
    EXPECT_EQ(pages.changes, 0);
    // A change rewrites its own page; a new segment in the middle rewrites
    // itself and its two neighbours' links.
    m.Set(pg(3 * m.BitsPerSegment() + 5));
    ref.insert(3 * m.BitsPerSegment() + 5);
    m.Write(false);
    EXPECT_EQ(pages.changes, 1);
    m.Set(pg(6 * m.BitsPerSegment() + 5));
    ref.insert(6 * m.BitsPerSegment() + 5);
    pages.changes = 0;
    m.Write(false);
    EXPECT_EQ(pages.changes, 3);

    // Prepare-only marks pages changed but leaves them as they were.
    m.Set(pg(9 * m.BitsPerSegment() + 6));
    std::vector<uint8_t> before(pages.pages[m.Segment(9).page], pages.pages[m.Segment(9).page] + P);
    pages.changed.clear();
    m.Write(true);
    EXPECT_EQ(pages.changed.count(m.Segment(9).page), 1u);
    EXPECT_EQ(std::memcmp(before.data(), pages.pages[m.Segment(9).page], P), 0);
    EXPECT_EQ(m.Segment(9).dirty, 1u);
    m.Write(false);
    ref.insert(9 * m.BitsPerSegment() + 6);

    PageBitMap back(P, kSpace, 15, false, &pages);
    ASSERT_TRUE(back.Load(m.FirstBitmapPage()));
    EXPECT_EQ(pages.latched, 0);
    EXPECT_EQ(members(back), ref);
    for (uint32_t i = 0; i < m.SegmentCount(); ++i) {
        EXPECT_EQ(back.Segment(i).page, m.Segment(i).page);
        EXPECT_EQ(back.Segment(i).prev, m.Segment(i).prev);
        EXPECT_EQ(back.Segment(i).next, m.Segment(i).next);
    }
    back.DropBuffers();
    m.ReleaseAllPages();
    EXPECT_TRUE(pages.pages.empty());
    EXPECT_EQ(pages.buffers_out, 0);
}

TEST(PageBitMap, LoadRefusesDamagedChains) {
    const uint32_t P = 4096;
    MemPages pages(P);
    PageBitMap m(P, kSpace, 15, true, &pages);
    for (uint32_t seg = 0; seg < 3; ++seg) m.Set(pg(seg * m.BitsPerSegment() + 1));
    m.Write(false);
    a_page_number second = m.Segment(1).page, third = m.Segment(2).page;

    struct Case {
        const char *what;
        a_page_number page;
        uint32_t offset;
        uint32_t value;  // 32-bit value written at offset, or the usage byte
    };
    const Case cases[] = {
        {"second page names another previous page", second, BITMAP_OFF_PREV, page_number_index(third)},
        {"third page is not a bitmap page", third, PAGE_OFF_USAGE, 1},
        {"second page points back to itself", second, BITMAP_OFF_NEXT, page_number_index(second)},
        {"chain runs to a missing page", third, BITMAP_OFF_NEXT, 0x0FFFFFF0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t *img = pages.pages[c.page];
        std::vector<uint8_t> keep(img, img + P);
        if (c.offset == PAGE_OFF_USAGE)
            img[c.offset] = uint8_t(c.value);
        else
            page_put32(img, c.offset, c.value);
        int buffers = pages.buffers_out;
        {
            PageBitMap back(P, kSpace, 15, false, &pages);
            EXPECT_FALSE(back.Load(m.FirstBitmapPage()));
            EXPECT_EQ(pages.latched, 0);
        }
        EXPECT_EQ(pages.buffers_out, buffers);
        std::memcpy(img, keep.data(), P);
    }
}

TEST(PageBitMap, StreamFormRoundTripsAndRefusesBadInput) {
    const uint32_t P = 4096;
    {
        // Only index 0: the bit count, one literal word 1, zero runs after it.
        PageBitMap m(P, 0, 15, false);
        EXPECT_EQ(m.EnsureSegment(0, 0), 0u);  // memory-only: no bitmap page
        m.MergeFrom(&m);
        std::vector<uint8_t> s;
        {
            PageBitMap one(P, kSpace, 15, false);
            one.Set(pg(0));
            s = save(one);
        }
        ASSERT_GE(s.size(), 8u);
        EXPECT_LE(s.size(), 4u + 4 * 4);
        uint32_t count;
        std::memcpy(&count, s.data(), 4);
        EXPECT_EQ(count, (P - 36) * 8 / 32 * 32);
        UTBufIStream in(s.data() + 4, unsigned(s.size() - 4));
        BitRunReader r(&in);
        r.Start(count / 32);
        EXPECT_EQ(r.NextWord(), 1u);
        for (uint32_t k = 1; k < count / 32; ++k) ASSERT_EQ(r.NextWord(), 0u);
        EXPECT_FALSE(r.AtEnd());
    }

    MemPages pages(P);
    PageBitMap m(P, kSpace, 15, false, &pages);
    std::set<uint32_t> ref;
    std::mt19937 rng(7);
    for (int k = 0; k < 2000; ++k) {
        uint32_t i = rng() % (m.BitsPerSegment() * 6);
        if (i / m.BitsPerSegment() != 3) {
            m.Set(pg(i));
            ref.insert(i);
        }
    }
    for (uint32_t i = 0; i < 3000; ++i) {  // a run of ones
        m.Set(pg(4 * m.BitsPerSegment() + i));
        ref.insert(4 * m.BitsPerSegment() + i);
    }
    std::vector<uint8_t> s = save(m);
    {
        PageBitMap back(P, kSpace, 15, false, &pages);
        EXPECT_EQ(back.FindNext(0), 0u);  // known empty before the load
        UTBufIStream in(s.data(), unsigned(s.size()));
        ASSERT_TRUE(back.LoadFromStream(&in));
        EXPECT_EQ(members(back), ref);
        EXPECT_EQ(back.CountSet(), ref.size());
        EXPECT_EQ(back.Segment(3).bits, nullptr);
        // Loaded segments have no pages yet; Write gives them some.
        back.Write(false);
        PageBitMap again(P, kSpace, 15, false, &pages);
        EXPECT_EQ(again.FindNext(0), 0u);
        ASSERT_TRUE(again.Load(back.FirstBitmapPage()));
        EXPECT_EQ(members(again), ref);
        back.ReleaseAllPages();
    }
    const int held = pages.buffers_out;  // m's own segments
    // Every cut of the stream ends in a refusal or a prefix of the bits,
    // never a hang, a crash or a leak.
    for (size_t cut = 1; cut < s.size(); cut += (cut < 64 ? 1 : 37)) {
        PageBitMap back(P, kSpace, 15, false, &pages);
        UTBufIStream in(s.data(), unsigned(cut));
        EXPECT_FALSE(back.LoadFromStream(&in)) << cut;
        for (uint32_t i : members(back)) ASSERT_EQ(ref.count(i), 1u) << cut;
    }
    EXPECT_EQ(pages.buffers_out, held);
    // A bit count beyond 28-bit page indexes is refused at once.
    // (The run of ones would otherwise fill segments past the last page.)
    uint32_t forged[2] = {0xFFFFFFFFu, (0x1FFFFFFu << 7) | (1u << 6)};
    PageBitMap back(P, kSpace, 15, false, &pages);
    UTBufIStream in(forged, sizeof forged);
    EXPECT_FALSE(back.LoadFromStream(&in));
    EXPECT_EQ(back.SegmentCount(), 0u);
    UTBufIStream none(forged, 0);
    EXPECT_TRUE(back.LoadFromStream(&none));
}

// The same run-compressed form in a temporary string value, and back.
TEST(PageBitMap, StringFormHoldsTheStreamFormAndLoadsBack) {
    const uint32_t P = 4096;
    PageBitMap m(P, kSpace, 15, false);
    std::set<uint32_t> ref;
    std::mt19937 rng(11);
    for (int k = 0; k < 150; ++k) {
        const uint32_t i = rng() % (m.BitsPerSegment() * 3);
        m.Set(pg(i));
        ref.insert(i);
    }
    const std::vector<uint8_t> stream = save(m);
    a_string *s = m.SaveToString(nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->length, stream.size());
    std::vector<uint8_t> bytes(stream.size());
    EXPECT_EQ(dbstr_read(s, 0, bytes.data(), uint32_t(bytes.size())), uint32_t(bytes.size()));
    EXPECT_EQ(bytes, stream);
    PageBitMap back(P, kSpace, 15, false);
    ASSERT_TRUE(back.LoadFromString(s));
    EXPECT_EQ(members(back), ref);
    dbstr_release(s);
    PageBitMap none(P, kSpace, 15, false);
    EXPECT_TRUE(none.LoadFromString(nullptr)) << "no string: nothing to load";
    EXPECT_EQ(none.FindNext(0), 0u);
}

TEST(PageBitMap, MergesCoverAndRelease) {
    const uint32_t P = 2048;
    MemPages pages(P);
    uint32_t B;
    {
        PageBitMap a(P, kSpace, 15, true, &pages), b(P, kSpace, 15, true, &pages);
        B = a.BitsPerSegment();
        a.Set(pg(10));
        b.Set(pg(11));
        b.Set(pg(2 * B + 3));
        a.Write(false);
        b.Write(false);
        a_page_number moved_page = b.Segment(2).page;
        a.MergeFrom(&b);
        EXPECT_EQ(members(a), (std::set<uint32_t>{10, 11, 2 * B + 3}));
        EXPECT_EQ(a.Segment(2).page, moved_page);  // the whole record moved
        EXPECT_EQ(b.Segment(2).bits, nullptr);
        EXPECT_EQ(b.FindNext(0), 0u);

        PageBitMap c(P, kSpace, 15, true, &pages);
        c.Set(pg(5 * B + 1));
        int made = pages.allocated;
        a.MergeFromLocked(&c);
        EXPECT_EQ(pages.allocated, made + 1);  // a new segment with its own page
        EXPECT_NE(c.Segment(5).bits, nullptr);
        EXPECT_EQ(c.FindNext(0), 0u);
        EXPECT_TRUE(a.Test(pg(5 * B + 1)));

        // Cover the pages where a stores its segments (dbspace 15, index >= 100).
        PageBitMap cover(P, 15, 15, true, &pages);
        EXPECT_EQ(cover.CoverBitmapPagesOf(&a), 0);
        EXPECT_EQ(cover.CoverBitmapPagesOf(&a), 1);
        EXPECT_EQ(cover.EnsureSegment(page_number_make(15, 3 * B), 0), 0u);
        EXPECT_EQ(cover.EnsureSegment(page_number_make(15, 3 * B), 0), 0u);
    }
    // Release-on-destroy gave every page and every buffer back.
    EXPECT_TRUE(pages.pages.empty());
    EXPECT_EQ(pages.buffers_out, 0);
    EXPECT_EQ(pages.latched, 0);
}

TEST(PageBitMap, KeyIndexedSet) {
    static MemPages pages(4096);
    KeyBitmapSet set;
    set.create = [](void *) -> a_page_bit_map * { return new PageBitMap(4096, 15, 15, true, &pages); };
    auto ref = [](uint32_t page, uint16_t key) {
        std::vector<uint8_t> r(8, 0);
        page_put32(r.data(), 0, page);
        page_put16(r.data(), 6, key);
        return r;
    };
    EXPECT_EQ(GetKeyBitmap(&set, ref(1, 7).data(), false), nullptr);
    for (uint16_t key : {0, 63, 64, 4095}) SetKeyPage(&set, ref(page_number_make(2, 1000u + key), key).data());
    for (uint16_t key : {0, 63, 64, 4095}) {
        EXPECT_TRUE(TestKeyPage(&set, ref(1000u + key, key).data()));
        EXPECT_FALSE(TestKeyPage(&set, ref(999u, key).data()));
    }
    EXPECT_FALSE(TestKeyPage(&set, ref(1000, 1).data()));
    // Keys past the set's slots have no bitmap.
    SetKeyPage(&set, ref(1000, 4096).data());
    EXPECT_EQ(GetKeyBitmap(&set, ref(1000, 65535).data(), true), nullptr);
    FreeKeyBitmaps(&set);
    for (auto *b : set.blocks) EXPECT_EQ(b, nullptr);
    EXPECT_EQ(pages.buffers_out, 0);
    EXPECT_TRUE(pages.pages.empty());
}

TEST(PageBitMap, RoomForKeyBitmaps) {
    struct Cache {
        uint32_t unpinned, after_ensure;
        bool ensure_ok;
        uint32_t asked = 0;
    };
    KeyBitmapCacheRoom room{[](void *c) { return static_cast<Cache *>(c)->unpinned; },
                            [](void *c, uint32_t n, bool) {
                                Cache *k = static_cast<Cache *>(c);
                                k->asked = n;
                                k->unpinned = k->after_ensure;
                                return k->ensure_ok;
                            },
                            nullptr};
    // Highest data page index 3 x 8 x 4096 + 5 gives d = 3 x 255 + 255 = 1020.
    PageBitMap data(4096, kSpace, 15, false);
    data.Set(pg(3 * 8 * 4096 + 5));
    struct Case {
        uint32_t unpinned, after_ensure;
        bool ensure_ok, room;
        uint32_t asked;
    };
    const Case cases[] = {
        {2040, 0, false, true, 0},                                      // half the cache is enough
        {2039, 1000, false, false, 2040}, {2039, 0, true, true, 2040},  // the cache made room
        {100, 1020, false, true, 2040},                                 // enough unpinned after asking
        {100, 1019, false, false, 2040},
    };
    for (const Case &c : cases) {
        Cache k{c.unpinned, c.after_ensure, c.ensure_ok};
        room.context = &k;
        EXPECT_EQ(HasRoomForKeyBitmaps(&data, 4096, room), c.room) << c.unpinned;
        EXPECT_EQ(k.asked, c.asked) << c.unpinned;
    }
    Cache none{0, 0, false};
    room.context = &none;
    EXPECT_TRUE(HasRoomForKeyBitmaps(nullptr, 4096, room));
}

// Readers search and test under the shared lock while a writer sets and
// clears bits above them; the readers' members and the hint never go wrong.
TEST(PageBitMap, ReadersRaceAWriter) {
    PageBitMap m(2048, kSpace, 15, false);
    const uint32_t B = m.BitsPerSegment();
    const std::vector<uint32_t> fixed = {B + 7, 3 * B + 100, 3 * B + 101};
    for (uint32_t i : fixed) m.Set(pg(i));
    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (m.FindNext(0) != pg(fixed[0])) ++faults;
                for (uint32_t i : fixed)
                    if (!m.Test(pg(i))) ++faults;
                if (m.FindNext(pg(fixed[1])) != pg(fixed[2])) ++faults;
                uint32_t bits;
                if (m.FindNextGroup(0, &bits) != int32_t(pg(fixed[0] & ~31u))) ++faults;
            }
        });
    std::mt19937 rng(3);
    for (int k = 0; k < 20000; ++k) {
        uint32_t i = 4 * B + rng() % (4 * B);
        if (k % 3)
            m.Set(pg(i));
        else
            m.Clear(pg(i));
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(faults.load(), 0);
}

}  // namespace
