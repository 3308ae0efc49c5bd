// The checkpoint log's region list: allocation and state changes on small
// hand-made lists, restore runs, relocation below a growing data area, the
// merge choice, the numbered assertions (in forked children), and a long
// random run of checkpoint cycles on a tiny list that checks no live
// pre-image page is ever handed out again and every one stays in a run the
// restore scans.
#include "engine/store/log_region_list.h"
#include "utils/messages/err_assertion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

struct List {
    explicit List(uint32_t capacity) : room(capacity, 0) {
        l.capacity = capacity;
        l.entries = room.data();
        l.recovering = 0;
    }
    // Entries as (page, state) pairs, the end mark last.
    void Set(const std::vector<std::pair<uint32_t, uint32_t>> &e, uint32_t current) {
        l.count = uint32_t(e.size());
        for (size_t i = 0; i < e.size(); ++i) room[i] = e[i].second << 30 | e[i].first;
        l.current = current;
    }
    std::vector<std::pair<uint32_t, uint32_t>> Get() const {
        std::vector<std::pair<uint32_t, uint32_t>> e;
        for (uint32_t i = 0; i < l.count; ++i) e.emplace_back(l.Page(i), l.State(i));
        return e;
    }
    std::vector<uint32_t> room;
    LogRegionList l;
};

using E = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(LogRegionList, AllocateAndChangeState) {
    const uint32_t n = 40;
    List t(16);
    t.l.SetInitial(n, n + 1);
    EXPECT_EQ(t.Get(), (E{{n, 0}, {n + 1, 0}}));
    uint32_t got = 0;
    EXPECT_EQ(t.l.Allocate(1, &got, 2), n);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(t.Get(), (E{{n, 2}, {n + 1, 0}, {n + 1, 0}}));
    EXPECT_EQ(t.l.Allocate(1, &got, 2), n + 1);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(t.Get(), (E{{n, 2}, {n + 2, 0}, {n + 2, 0}}));
    t.l.ChangeState(2, 1);
    t.l.ChangeState(1, 0);
    EXPECT_EQ(t.Get(), (E{{n, 0}, {n + 2, 0}}));
    EXPECT_EQ(t.l.current, 0u);

    // 0 and all ones are not log starts; the list stays empty.
    List e(16);
    e.l.SetInitial(0, 5);
    e.l.SetInitial(0xFFFFFFFFu, 5);
    EXPECT_EQ(e.l.count, 0u);
    EXPECT_EQ(e.l.Allocate(1, &got, 2), 0u);
    EXPECT_EQ(got, 0u);

    // Filling a free hole removes it and moves on to the next free region.
    List h(16);
    h.Set({{10, 1}, {12, 0}, {14, 1}, {20, 0}, {20, 0}}, 1);
    EXPECT_EQ(h.l.Allocate(5, &got, 2), 12u);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(h.Get(), (E{{10, 1}, {12, 2}, {14, 1}, {20, 0}, {20, 0}}));
    EXPECT_EQ(h.l.current, 3u);
}

TEST(LogRegionList, UsedPagesAndRestoreRuns) {
    const uint32_t n = 40;
    List t(16);
    t.Set({{n, 2}, {n + 1, 0}, {n + 1, 0}}, 1);
    EXPECT_EQ(t.l.UsedPages(true), 1u);
    uint32_t pos = 0;
    EXPECT_EQ(t.l.NextRun(&pos), 1u);
    EXPECT_EQ(pos, n);
    pos = n + 1;
    EXPECT_EQ(t.l.NextRun(&pos), 0u);

    // While recovering every state counts, the open-ended region up to the
    // end mark: the list as loaded at open is one free region.
    List r(16);
    r.l.recovering = 1;
    r.l.SetInitial(30, 47);
    pos = 0;
    EXPECT_EQ(r.l.NextRun(&pos), 17u);
    EXPECT_EQ(pos, 30u);

    // Runs of state 2 are joined; states 1 and 0 end them.
    List m(16);
    m.Set({{10, 2}, {12, 1}, {15, 2}, {18, 2}, {20, 0}, {25, 0}}, 4);
    EXPECT_EQ(m.l.UsedPages(false), 10u);
    pos = 0;
    EXPECT_EQ(m.l.NextRun(&pos), 2u);
    EXPECT_EQ(pos, 10u);
    pos = 11;
    EXPECT_EQ(m.l.NextRun(&pos), 5u);
    EXPECT_EQ(pos, 15u);
}

TEST(LogRegionList, MergeChoice) {
    // Two shortest regions of equal length: the higher index is merged.
    List t(16);
    t.Set({{0, 1}, {3, 0}, {10, 2}, {13, 0}, {20, 1}, {30, 0}, {40, 0}}, 5);
    ASSERT_TRUE(t.l.MergeSmallest());
    EXPECT_EQ(t.Get(), (E{{0, 1}, {3, 0}, {10, 2}, {20, 1}, {30, 0}, {40, 0}}));

    // The region before the current one is never merged into it, even when
    // it is the shortest: allocation would go on over its pre-images.
    List c(16);
    c.Set({{0, 1}, {10, 0}, {20, 2}, {21, 0}, {30, 0}}, 3);
    ASSERT_TRUE(c.l.MergeSmallest());
    EXPECT_EQ(c.Get(), (E{{0, 1}, {10, 2}, {21, 0}, {30, 0}}));
    EXPECT_EQ(c.l.current, 2u);
    uint32_t got = 0;
    EXPECT_EQ(c.l.Allocate(1, &got, 2), 21u);

    // Moved to the region before when the one after has the lower state.
    List b(16);
    b.Set({{0, 1}, {10, 2}, {12, 0}, {20, 1}, {30, 2}, {31, 0}, {40, 0}}, 5);
    ASSERT_TRUE(b.l.MergeSmallest());
    EXPECT_EQ(b.Get(), (E{{0, 2}, {12, 0}, {20, 1}, {30, 2}, {31, 0}, {40, 0}}));
}

TEST(LogRegionList, RelocationBelowAGrowingDataArea) {
    List t(16);
    t.l.SetInitial(100, 100);
    uint32_t got = 0;
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(t.l.AllocateWithRoom(1, &got, 2), 100 + i);
    t.l.StartAllocationAt(103);
    uint32_t from = 0, to = 0;
    EXPECT_EQ(t.l.NextRelocation(103, &from, &to), 105u);
    EXPECT_EQ(from, 100u);
    EXPECT_EQ(to, 103u);
    EXPECT_EQ(t.Get(), (E{{103, 2}, {108, 0}, {108, 0}}));
    EXPECT_EQ(t.l.NextRelocation(103, &from, &to), LOG_REGION_NONE);
    EXPECT_EQ(from, LOG_REGION_NONE);

    // Allocation restarts in a free region split at the page; free pages
    // below are dropped, not copied.
    List f(16);
    f.Set({{50, 0}, {60, 2}, {62, 0}, {62, 0}}, 2);
    f.l.StartAllocationAt(70);
    EXPECT_EQ(f.Get(), (E{{50, 0}, {60, 2}, {62, 0}, {70, 0}, {62, 0}}));
    EXPECT_EQ(f.l.current, 3u);
    EXPECT_EQ(f.l.NextRelocation(70, &from, &to), 70u);
    EXPECT_EQ(from, 60u);
    EXPECT_EQ(to, 62u);
    EXPECT_EQ(f.l.Page(0), 62u);

    f.l.ShiftAll(-2);
    EXPECT_EQ(f.l.Page(0), 60u);
}

TEST(LogRegionListDeath, NumberedAssertions) {
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            List t(16);
            t.l.recovering = 1;
            t.l.SetInitial(10, 10);
            uint32_t got;
            t.l.Allocate(1, &got, 2);
        },
        "201822");
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            List t(16);
            t.Set({{10, 1}, {11, 2}, {12, 0}, {12, 0}}, 2);
            t.l.UsedPages(true);
        },
        "201849");
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            List t(16);
            t.Set({{10, 1}, {11, 0}, {11, 0}}, 1);
            t.l.UsedPages(true);
        },
        "201850");
}

// Checkpoint cycles on a list with room for 8 entries: pre-images saved one
// page at a time (state 2), checkpoints begun (2 -> 1) and ended (1 -> 0),
// allocation restarted at random pages. A model keeps the state of every
// page holding a live pre-image.
TEST(LogRegionList, RandomCyclesNeverReuseLivePreImages) {
    std::mt19937 rng(2024);
    for (int run = 0; run < 20; ++run) {
        List t(8);
        const uint32_t base = 1000;
        t.l.SetInitial(base, base);
        std::map<uint32_t, uint32_t> live;  // page -> 1 or 2
        bool closing = false;
        uint32_t max_count = 0;
        for (int step = 0; step < 3000; ++step) {
            uint32_t op = rng() % 100;
            if (op < 75) {
                uint32_t got = 0;
                uint32_t p = t.l.AllocateWithRoom(1, &got, 2);
                ASSERT_EQ(got, 1u) << "run " << run << " step " << step;
                ASSERT_EQ(live.count(p), 0u) << "page " << p << " handed out twice, step " << step;
                live[p] = 2;
            } else if (op < 85 && !closing) {
                t.l.ChangeState(2, 1);
                for (auto &[p, s] : live) s = 1;
                closing = true;
            } else if (op < 95 && closing) {
                t.l.ChangeState(1, 0);
                for (auto it = live.begin(); it != live.end();) it = it->second == 1 ? live.erase(it) : std::next(it);
                closing = false;
            } else {
                uint32_t end = t.l.Page(t.l.count - 1);
                t.l.StartAllocationAt(base + rng() % (end - base + 8));
            }
            ASSERT_LE(t.l.count, t.l.capacity);
            max_count = std::max(max_count, t.l.count);
            for (uint32_t i = 0; i + 2 < t.l.count; ++i) ASSERT_LE(t.l.Page(i), t.l.Page(i + 1));
            ASSERT_EQ(t.l.State(t.l.count - 2), 0u) << "open-ended region must stay free";
            // Every live pre-image lies in a region of at least its state.
            for (auto &[p, s] : live) {
                uint32_t i = 0;
                while (i + 2 < t.l.count && t.l.Page(i + 1) <= p) ++i;
                ASSERT_LT(p, t.l.Page(t.l.count - 1));
                ASSERT_GE(t.l.State(i), s) << "page " << p << " step " << step;
            }
        }
        // The restore scan of state 2 finds every current pre-image.
        uint32_t pos = 0;
        std::set<uint32_t> covered;
        while (uint32_t len = t.l.NextRun(&pos)) {
            ASSERT_LT(len, 1000000u);
            for (uint32_t k = 0; k < len; ++k) covered.insert(pos + k);
            pos += len;
        }
        for (auto &[p, s] : live) {
            if (s == 2) {
                EXPECT_EQ(covered.count(p), 1u) << "page " << p;
            }
        }
        EXPECT_EQ(max_count, t.l.capacity) << "the run never filled the list";
    }
}

}  // namespace
