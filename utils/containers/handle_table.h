// Paged handle table: hands out small 16-bit handles for objects and finds
// the object of a handle again. Handles are always the lowest free ones
// (free entries of a page and pages with free entries are both kept in
// ascending chains, and pages are made lowest first), so they stay small and
// dense. Memory grows one page at a time and is given back only by
// htab_destroy. Elements of 4 bytes or less live in the entry itself; larger
// ones are allocated separately and the entry holds their pointer. The table
// does not lock: its users hold their own lock around every call.
#pragma once

#include <stdint.h>

typedef void *(*htab_alloc_fn)(uint32_t bytes);
typedef void (*htab_free_fn)(void *memory);

enum : uint16_t { kHtabNone = 0xFFFF };

struct htab_table {
    uint16_t element_size;
    uint16_t highest;  // highest index (handle - base)
    uint16_t base;     // the first handle
    uint16_t page_slots;
    uint16_t per_page;         // entries per page (the trailer not counted)
    uint16_t first_free_page;  // kHtabNone when no page has a free entry
    htab_alloc_fn allocate;
    htab_free_fn release;
    uint32_t *pages[1];  // page_slots pointers, null until made
};

// Null when block_bytes is below 24 or leaves no page slot or no entry, or
// when the header cannot be allocated. A highest index of 0xFFFF is stored as
// 0xFFFE.
htab_table *htab_create(uint16_t base, uint16_t highest, uint16_t element_size, uint32_t block_bytes,
                        htab_alloc_fn allocate, htab_free_fn release);
void htab_destroy(htab_table *t);
// The lowest free handle, or kHtabNone when full or out of memory.
uint16_t htab_alloc(htab_table *t);
// The entry (small elements) or the element (large ones); null beyond the
// highest index. Does not check that the handle is in use.
void *htab_entry(htab_table *t, uint16_t handle);
// As htab_entry, but null also for a missing page or a free entry.
void *htab_find(htab_table *t, uint16_t handle);
// Ignored beyond the highest index and for a handle not in use.
void htab_free(htab_table *t, uint16_t handle);
