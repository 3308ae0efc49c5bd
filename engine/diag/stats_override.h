// The statistics override of a connection: figures a connection sets for
// tables by their 64-bit object id, which the table estimates answer in
// place of their own while the override is active (row and page figures
// only while its override-counts switch is on too).
#pragma once

#include <stdint.h>

#include <map>

struct a_stats_override_entry {
    bool has_rows = false, has_pages = false, has_table_pages = false, has_cached_pages = false;
    uint64_t rows = 0;
    uint32_t pages = 0;
    float table_pages = 0;
    uint32_t cached_pages = 0;
};

class a_stats_override {
public:
    bool active = false;
    bool override_counts = false;

    void SetRowCount(uint64_t object_id, uint64_t rows);
    void SetPageCount(uint64_t object_id, uint32_t pages);
    void SetTablePageCount(uint64_t object_id, float pages);
    void SetCachedPages(uint64_t object_id, uint32_t pages);
    void Forget(uint64_t object_id);

    // Each answers whether the override holds the figure for the table.
    bool RowCount(uint64_t object_id, uint64_t *out) const;
    bool PageCount(uint64_t object_id, uint32_t *out) const;
    bool TablePageCount(uint64_t object_id, float *out) const;
    bool CachedPages(uint64_t object_id, uint32_t *out) const;

private:
    std::map<uint64_t, a_stats_override_entry> entries_;
};
