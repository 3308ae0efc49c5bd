// The temporary-space limits and governors, one word per database number, read without a
// lock (a limit changes rarely and a stale read only delays the refusal).
#include "engine/catalog/temp_space.h"

#include <atomic>

#include "engine/catalog/file_governor.h"

namespace {
std::atomic<uint32_t> g_limits[256];
std::atomic<FileGovernor *> g_governors[256];
}  // namespace

void tempspace_set_governor(uint32_t database_number, FileGovernor *governor) {
    g_governors[database_number & 0xFF].store(governor, std::memory_order_release);
}

void tempspace_set_limit(uint32_t database_number, uint32_t pages) {
    g_limits[database_number & 0xFF].store(pages, std::memory_order_relaxed);
}

bool tempspace_limit_reached(uint32_t database_number, uint32_t page_count) {
    uint32_t limit = g_limits[database_number & 0xFF].load(std::memory_order_relaxed);
    if (limit != 0 && page_count >= limit) return true;
    FileGovernor *g = g_governors[database_number & 0xFF].load(std::memory_order_acquire);
    return g != nullptr && g->CheckTempSpace(page_count) != 0;
}
