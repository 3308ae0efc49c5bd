// The checkpoint log's region list: allocation of log pages, state changes
// at the checkpoint steps, restore runs, relocation planning, and merging to
// stay within the information page's room. Merging never lets allocation run
// over pre-images: the current region, the region right before it and the
// region before the open-ended one are never merged, so the current and the
// open-ended regions stay free.
#include "engine/store/log_region_list.h"

#include "utils/messages/err_assertion.h"

#include <algorithm>
#include <cstring>

uint32_t LogRegionList::End(uint32_t i) const { return i + 2 == count ? 0xFFFFFFFFu : Page(i + 1); }

uint32_t LogRegionList::Length(uint32_t i) const { return End(i) - Page(i); }

void LogRegionList::SetInitial(uint32_t a, uint32_t b) {
    if (a == 0 || a == 0xFFFFFFFFu) return;
    count = 2;
    current = 0;
    entries[0] = a & 0x3FFFFFFFu;
    entries[1] = b & 0x3FFFFFFFu;
}

void LogRegionList::RemoveAt(uint32_t i) {
    std::memmove(&entries[i], &entries[i + 1], (count - i - 1) * sizeof(uint32_t));
    --count;
    if (current > i) --current;
}

void LogRegionList::MergeIntoNext(uint32_t i) {
    uint32_t s = std::max(State(i), State(i + 1));
    entries[i + 1] = s << 30 | Page(i);
    RemoveAt(i);
}

void LogRegionList::Coalesce() {
    for (int32_t i = int32_t(count) - 3; i >= 0; --i)
        if (State(uint32_t(i)) == State(uint32_t(i) + 1)) MergeIntoNext(uint32_t(i));
}

bool LogRegionList::MergeSmallest() {
    if (count < 3) return false;
    // Merging the region before the current one would hand the current
    // region its state while allocation goes on from its start, over
    // pre-images; merging into the open-ended region would leave no free
    // region to allocate from. Neither is a candidate.
    int32_t best = -1;
    uint32_t best_len = 0;
    for (int32_t i = int32_t(count) - 3; i >= 0; --i) {
        uint32_t r = uint32_t(i);
        if (r == current || r + 1 == current || r + 3 == count) continue;
        uint32_t len = Length(r);
        if (best < 0 || len < best_len) {
            best = i;
            best_len = len;
        }
    }
    if (best < 0) return false;
    uint32_t j = uint32_t(best);
    if (j != 0 && j != current + 1 && State(j + 1) < State(j - 1)) j -= 1;
    MergeIntoNext(j);
    return true;
}

void LogRegionList::EnsureRoom(uint32_t k) {
    while (int64_t(capacity) - int64_t(k) < int64_t(count)) {
        if (!MergeSmallest()) return;
        Coalesce();
    }
}

void LogRegionList::InsertBoundary(uint32_t i, uint32_t s) {
    std::memmove(&entries[i + 1], &entries[i], (count - i) * sizeof(uint32_t));
    entries[i] = s << 30 | Page(i + 1);
    ++count;
    if (current >= i) ++current;
}

void LogRegionList::SplitAt(uint32_t i, uint32_t page) {
    InsertBoundary(i, State(i));
    SetPage(i + 1, page);
}

void LogRegionList::ChangeState(uint32_t s, uint32_t t) {
    for (uint32_t i = 0; i < count; ++i)
        if (State(i) == s) entries[i] = t << 30 | Page(i);
    Coalesce();
    for (uint32_t i = 0; i + 1 < count; ++i)
        if (State(i) == LOG_REGION_FREE) {
            current = i;
            break;
        }
}

void LogRegionList::ShiftAll(int32_t d) {
    for (uint32_t i = 0; i < count; ++i) SetPage(i, Page(i) + uint32_t(d));
}

uint32_t LogRegionList::Allocate(uint32_t n, uint32_t *got, uint32_t s) {
    *got = 0;
    if (recovering) {
        err_assertion(1, LOG_REGION_ERR_ALLOCATE_RECOVERING,
                      "Checkpoint log: attempt to allocate before recovery is complete");
        return 0;
    }
    if (count + 1 > capacity) EnsureRoom(1);
    if (count < 2 || current + 2 > count || State(current) != LOG_REGION_FREE)
        return 0;  // no free region: nothing is handed out
    if (current == 0 || State(current - 1) != s) {
        if (count + 1 > capacity) return 0;  // no room for the boundary: refuse rather than overrun the page
        InsertBoundary(current, s);
    }
    uint32_t answer = Page(current);
    *got = std::min(n, Length(current));
    if (count > 0 && Page(count - 1) < answer + *got) SetPage(count - 1, answer + *got);
    SetPage(current, answer + *got);
    if (current + 2 != count && Page(current) == Page(current + 1)) {
        RemoveAt(current);
        while (current + 2 < count && State(current) != LOG_REGION_FREE) ++current;
    }
    return answer;
}

uint32_t LogRegionList::AllocateWithRoom(uint32_t n, uint32_t *got, uint32_t s) {
    EnsureRoom(1);
    return Allocate(n, got, s);
}

uint32_t LogRegionList::UsedPages(bool check) {
    if (check && count != 2 && count != 3)
        err_assertion(1, LOG_REGION_ERR_TOO_MANY_REGIONS, "Checkpoint log should have at most one non-empty region.");
    if (count <= 2) return 0;
    uint32_t sum = 0;
    for (uint32_t i = 0; i + 3 <= count; ++i) {
        if (check && State(i) != LOG_REGION_CURRENT)
            err_assertion(1, LOG_REGION_ERR_UNEXPECTED_REGION, "Checkpoint log region is unexpected.");
        if (State(i) == LOG_REGION_CLOSING || State(i) == LOG_REGION_CURRENT) sum += Length(i);
    }
    return sum;
}

void LogRegionList::StartAllocationAt(uint32_t page) {
    EnsureRoom(1);
    current = 0;
    for (uint32_t i = 0; i + 2 <= count; ++i) {
        if (State(i) != LOG_REGION_FREE || (End(i) <= page && Page(i) != page)) continue;
        if (Page(i) < page) {
            SplitAt(i, page);
            current = i + 1;
        } else {
            current = i;
        }
        return;
    }
    // No free region (merges keep the open-ended one free, so only a list
    // not built here gets this far): allocation finds nothing to hand out.
    current = count ? count - 1 : 0;
}

uint32_t LogRegionList::NextRelocation(uint32_t page, uint32_t *from, uint32_t *to) {
    for (;;) {
        EnsureRoom(2);
        *from = *to = LOG_REGION_NONE;
        if (count < 2 || Page(0) >= page) return LOG_REGION_NONE;
        *from = Page(0);
        if (End(0) > page) {
            SplitAt(0, page);
            *to = page;
        } else {
            *to = End(0);
        }
        if (State(0) == LOG_REGION_FREE) {
            RemoveAt(0);
            continue;
        }
        uint32_t got = 0;
        uint32_t dest = Allocate(*to - *from, &got, State(0));
        if (got == 0) return LOG_REGION_NONE;
        if (got < Length(0)) {
            SetPage(0, Page(0) + got);
            *to = *from + got;
        } else {
            RemoveAt(0);
        }
        return dest;
    }
}

uint32_t LogRegionList::NextRun(uint32_t *pos) {
    auto qualifies = [&](uint32_t i) {
        return Page(i) >= *pos && Length(i) != 0 && (State(i) == LOG_REGION_CURRENT || recovering);
    };
    for (uint32_t i = 0; i + 2 <= count; ++i) {
        if (!qualifies(i)) continue;
        *pos = Page(i);
        uint32_t sum = 0;
        for (uint32_t k = i; k + 2 <= count && qualifies(k); ++k)
            sum += k + 2 == count ? std::max(Page(count - 1), Page(k)) - Page(k) : Length(k);
        return sum;
    }
    return 0;
}
