// The release hooks of the statistics views (stats_release.h).
#include "engine/catalog/stats_release.h"

#include <atomic>

namespace {

std::atomic<a_column_release_hook> g_column{nullptr};
std::atomic<a_table_release_hook> g_table{nullptr};

}  // namespace

// The two stores are separate, so a release running at the same moment may see one new hook and
// one old one.
void cat_set_stats_release_hooks(a_column_release_hook column, a_table_release_hook table) {
    g_column.store(column, std::memory_order_release);
    g_table.store(table, std::memory_order_release);
}

// The hook is loaded once into a local, so the pointer tested is the pointer called, even if the
// hooks are replaced in between.
void cat_stats_column_released(a_column_def *column) {
    if (a_column_release_hook h = g_column.load(std::memory_order_acquire)) h(column);
}

void cat_stats_table_released(TableDef *table) {
    if (a_table_release_hook h = g_table.load(std::memory_order_acquire)) h(table);
}
