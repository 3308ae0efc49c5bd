/*
 * Keeps substitute statistics per id, four independent figures with a presence flag for each. A
 * setter creates the id's entry on first use and raises just its own flag, so a getter can tell a
 * figure set to 0 from one that was not set. The caller falls back to its own figure when a getter
 * answers false.
 */
#include "engine/tracing/stats_override.h"

void a_stats_override::SetRowCount(uint64_t id, uint64_t rows) {
    a_stats_override_entry &e = entries_[id];
    e.has_rows = true;
    e.rows = rows;
}
void a_stats_override::SetPageCount(uint64_t id, uint32_t pages) {
    a_stats_override_entry &e = entries_[id];
    e.has_pages = true;
    e.pages = pages;
}
void a_stats_override::SetTablePageCount(uint64_t id, float pages) {
    a_stats_override_entry &e = entries_[id];
    e.has_table_pages = true;
    e.table_pages = pages;
}
void a_stats_override::SetCachedPages(uint64_t id, uint32_t pages) {
    a_stats_override_entry &e = entries_[id];
    e.has_cached_pages = true;
    e.cached_pages = pages;
}
// Drops the four figures of the id together; an unknown id is no error.
void a_stats_override::Forget(uint64_t id) { entries_.erase(id); }

bool a_stats_override::RowCount(uint64_t id, uint64_t *out) const {
    auto it = entries_.find(id);
    // On false, *out is left as it was.
    if (it == entries_.end() || !it->second.has_rows) return false;
    *out = it->second.rows;
    return true;
}
bool a_stats_override::PageCount(uint64_t id, uint32_t *out) const {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.has_pages) return false;
    *out = it->second.pages;
    return true;
}
bool a_stats_override::TablePageCount(uint64_t id, float *out) const {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.has_table_pages) return false;
    *out = it->second.table_pages;
    return true;
}
bool a_stats_override::CachedPages(uint64_t id, uint32_t *out) const {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.has_cached_pages) return false;
    *out = it->second.cached_pages;
    return true;
}
