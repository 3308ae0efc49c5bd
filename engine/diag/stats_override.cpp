/*
 * Holds row, page, table page and cached page counts that callers set per id, all in the one map
 * entries_. Each figure is a value paired with a flag, so a figure set to 0 differs from one never
 * set. The setters go through set_figure and the getters through figure, which take pointers to
 * the members to use.
 */
#include "engine/diag/stats_override.h"

namespace {
template <class T>
void set_figure(std::map<uint64_t, a_stats_override_entry> &entries, uint64_t id, bool a_stats_override_entry::*has,
                T a_stats_override_entry::*value, T v) {
    // operator[] creates the entry on the first figure for an id; later figures join it, and
    // setting one again overwrites it.
    a_stats_override_entry &e = entries[id];
    e.*has = true;
    e.*value = v;
}
}  // namespace

void a_stats_override::SetRowCount(uint64_t id, uint64_t rows) {
    set_figure(entries_, id, &a_stats_override_entry::has_rows, &a_stats_override_entry::rows, rows);
}
void a_stats_override::SetPageCount(uint64_t id, uint32_t pages) {
    set_figure(entries_, id, &a_stats_override_entry::has_pages, &a_stats_override_entry::pages, pages);
}
void a_stats_override::SetTablePageCount(uint64_t id, float pages) {
    set_figure(entries_, id, &a_stats_override_entry::has_table_pages, &a_stats_override_entry::table_pages, pages);
}
void a_stats_override::SetCachedPages(uint64_t id, uint32_t pages) {
    set_figure(entries_, id, &a_stats_override_entry::has_cached_pages, &a_stats_override_entry::cached_pages,
               pages);
}
// Drops all figures of the id together; an id without an entry is no error.
void a_stats_override::Forget(uint64_t id) { entries_.erase(id); }

namespace {
// The figure of the entry for the id when it holds one.
template <class T>
bool figure(const std::map<uint64_t, a_stats_override_entry> &entries, uint64_t id, bool a_stats_override_entry::*has,
            T a_stats_override_entry::*value, T *out) {
    auto it = entries.find(id);
    // An entry may exist for another figure only: after SetRowCount alone, PageCount for that id
    // is still false. On false, out is left untouched.
    if (it == entries.end() || !(it->second.*has)) return false;
    *out = it->second.*value;
    return true;
}
}  // namespace

bool a_stats_override::RowCount(uint64_t id, uint64_t *out) const {
    return figure(entries_, id, &a_stats_override_entry::has_rows, &a_stats_override_entry::rows, out);
}
bool a_stats_override::PageCount(uint64_t id, uint32_t *out) const {
    return figure(entries_, id, &a_stats_override_entry::has_pages, &a_stats_override_entry::pages, out);
}
bool a_stats_override::TablePageCount(uint64_t id, float *out) const {
    return figure(entries_, id, &a_stats_override_entry::has_table_pages, &a_stats_override_entry::table_pages, out);
}
bool a_stats_override::CachedPages(uint64_t id, uint32_t *out) const {
    return figure(entries_, id, &a_stats_override_entry::has_cached_pages, &a_stats_override_entry::cached_pages,
                  out);
}
