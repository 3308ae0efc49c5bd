// The checkpoint log's region list: the log area of the system file as an
// ordered list of page regions, each free (0), holding pre-images of the
// interval a running checkpoint closes (1), or of the current interval (2).
// Entries are state << 30 | page index, in page order; entry i starts region
// i, region count - 2 is open-ended and the last entry is the end mark (one
// past the highest log page handed out). The entries live in the log's
// information page image, so writing that page records them. What must stay
// true: no page of a region in state 1 or 2 is handed out again. No lock of
// its own: callers hold the checkpoint log.
#pragma once

#include <cstdint>

enum : uint32_t {
    LOG_REGION_FREE = 0,
    LOG_REGION_CLOSING = 1,  // pre-images of the interval a checkpoint closes
    LOG_REGION_CURRENT = 2,  // pre-images of the current interval
    LOG_REGION_NONE = 0xFFFFFFFFu,
    LOG_REGION_ERR_ALLOCATE_RECOVERING = 201822,
    LOG_REGION_ERR_TOO_MANY_REGIONS = 201849,
    LOG_REGION_ERR_UNEXPECTED_REGION = 201850,
};

struct LogRegionList {
    void *database = nullptr;
    uint32_t capacity = 0;        // (page size - 72) / 4; at least 8 for merging to make room
    uint32_t count = 0;           // entries in use, 0 while the log is empty
    uint32_t current = 0;         // the free region the next allocation takes pages from
    uint32_t *entries = nullptr;  // inside the information page image
    int32_t recovering = 1;       // allocation refused, NextRun takes every state

    uint32_t Page(uint32_t i) const { return entries[i] & 0x3FFFFFFFu; }
    uint32_t State(uint32_t i) const { return entries[i] >> 30; }
    // Region i's length; the open-ended region's is unbounded.
    uint32_t Length(uint32_t i) const;

    void SetInitial(uint32_t a, uint32_t b);
    void RemoveAt(uint32_t i);
    void MergeIntoNext(uint32_t i);
    void Coalesce();
    // Merges the shortest region that may be merged; false when none may.
    bool MergeSmallest();
    void EnsureRoom(uint32_t k);
    void InsertBoundary(uint32_t i, uint32_t s);
    void SplitAt(uint32_t i, uint32_t page);
    void ChangeState(uint32_t s, uint32_t t);
    void ShiftAll(int32_t d);

    // The first page of a run of *got pages (1 to n) now in state s.
    uint32_t Allocate(uint32_t n, uint32_t *got, uint32_t s);
    uint32_t AllocateWithRoom(uint32_t n, uint32_t *got, uint32_t s);
    // Pages in states 1 and 2, the open-ended region not counted.
    uint32_t UsedPages(bool check);
    void StartAllocationAt(uint32_t page);
    // The destination of the next used run below page (the caller copies
    // [*from, *to) there), or LOG_REGION_NONE.
    uint32_t NextRelocation(uint32_t page, uint32_t *from, uint32_t *to);
    // The length of the next run a restore scans at or above *pos, which is
    // moved to its start; 0 when there is none.
    uint32_t NextRun(uint32_t *pos);

private:
    void SetPage(uint32_t i, uint32_t page) { entries[i] = (entries[i] & 0xC0000000u) | (page & 0x3FFFFFFFu); }
    uint32_t End(uint32_t i) const;  // end page of region i; unbounded for the open-ended one
};
