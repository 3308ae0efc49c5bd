// Pages of a handle table hold per_page entries and a trailer, 4 bytes each.
// A free entry is {u16 next free entry of the page, u16 0xFFFF}; the trailer
// is {u16 next page with free entries, u16 first free entry of this page}.
// An element that merely holds 0xFFFF in its upper half is told from a free
// entry by walking the page's free chain.
#include "utils/containers/handle_table.h"

#include <stddef.h>

namespace {

// Turns a handle into an entry by splitting handle - base into a page number and an entry number.
// Allocation pops the first free entry of the first page that has one, making a page only when
// none has; freeing puts the entry back at its sorted place. A page is in the page chain exactly
// while its own free chain is not empty, and both htab_alloc and htab_free must keep that true.
// Lookups read the same trailers to tell used entries from free ones.
inline uint32_t pack(uint16_t low, uint16_t high) { return uint32_t(low) | (uint32_t(high) << 16); }
inline uint16_t low_half(uint32_t e) { return uint16_t(e & 0xFFFF); }
inline uint16_t high_half(uint32_t e) { return uint16_t(e >> 16); }

bool small_elements(const htab_table *t) { return t->element_size <= 4; }

bool entry_is_free(const htab_table *t, const uint32_t *page, uint16_t e) {
    // A free entry has the marker in its upper half, so most used entries are settled here without
    // walking the chain.
    if (high_half(page[e]) != kHtabNone) return false;
    for (uint16_t f = high_half(page[t->per_page]); f != kHtabNone && f < t->per_page; f = low_half(page[f]))
        if (f == e) return true;
    return false;
}

}  // namespace

htab_table *htab_create(uint16_t base, uint16_t highest, uint16_t element_size, uint32_t block_bytes,
                        htab_alloc_fn allocate, htab_free_fn release) {
    if (block_bytes < 24 || allocate == nullptr || release == nullptr) return nullptr;
    // With base 0, index 0xFFFF would give a handle equal to kHtabNone, the failure value.
    if (highest == 0xFFFF) highest = 0xFFFE;
    // One word of the block is kept for the trailer: 1024 bytes give 255 entries, and htab_alloc
    // asks for 4 * (255 + 1) = 1024 bytes per page.
    uint32_t per_page = block_bytes / 4 - 1;
    uint32_t budget = (block_bytes - 20) / 4;
    if (per_page == 0 || budget == 0) return nullptr;
    // Entry numbers must stay below 0xFFFF, which ends a chain, and the uint16_t loops over a page
    // need a bound they can reach.
    if (per_page > 0xFFFE) per_page = 0xFFFE;
    uint32_t slots = (uint32_t(highest) + per_page - 1) / per_page;
    if (slots == 0) slots = 1;
    // The page pointers are limited by the block size too, and highest shrinks with them. For 1024
    // bytes the budget is 251 slots, so a highest of 65534, which wants 257, becomes 251 * 255 =
    // 64005.
    if (slots > budget) {
        slots = budget;
        uint32_t reach = slots * per_page;
        if (reach < uint32_t(highest)) highest = uint16_t(reach);
    }
    uint32_t size = uint32_t(offsetof(htab_table, pages)) + 4 * slots;
    htab_table *t = static_cast<htab_table *>(allocate(size));
    if (t == nullptr) return nullptr;
    t->element_size = element_size;
    t->highest = highest;
    t->base = base;
    t->page_slots = uint16_t(slots);
    t->per_page = uint16_t(per_page);
    t->first_free_page = kHtabNone;
    t->allocate = allocate;
    t->release = release;
    for (uint32_t i = 0; i < slots; i++) t->pages[i] = nullptr;
    return t;
}

void htab_destroy(htab_table *t) {
    if (t == nullptr) return;
    for (uint16_t p = 0; p < t->page_slots; p++) {
        uint32_t *page = t->pages[p];
        if (page == nullptr) continue;
        // Large elements are released through the pointers in the page, so they go before the page
        // does; the header goes last because it holds the page array and the release function.
        if (!small_elements(t)) {
            for (uint16_t e = 0; e < t->per_page; e++)
                if (!entry_is_free(t, page, e)) t->release(reinterpret_cast<void *>(uintptr_t(page[e])));
        }
        t->release(page);
    }
    t->release(t);
}

uint16_t htab_alloc(htab_table *t) {
    if (t->first_free_page == kHtabNone || t->first_free_page >= t->page_slots) {
        uint16_t p = 0;
        while (p < t->page_slots && t->pages[p] != nullptr) p++;
        if (p == t->page_slots) return kHtabNone;
        uint32_t *page = static_cast<uint32_t *>(t->allocate(4u * (t->per_page + 1u)));
        if (page == nullptr) return kHtabNone;
        // Links the entries as 0, 1, 2 and so on up to the last, which ends the chain. The trailer
        // then starts at entry 0 and names no next page, since this point is reached only when no
        // page has a free entry.
        for (uint16_t e = 0; e < t->per_page; e++)
            page[e] = pack(e + 1 < t->per_page ? uint16_t(e + 1) : uint16_t(kHtabNone), kHtabNone);
        page[t->per_page] = pack(kHtabNone, 0);
        t->pages[p] = page;
        t->first_free_page = p;
    }
    uint16_t p = t->first_free_page;
    uint32_t *page = t->pages[p];
    uint16_t e = high_half(page[t->per_page]);
    uint32_t index = uint32_t(p) * t->per_page + e;
    // The last page may reach beyond highest. Its surplus entries stay in the chain but are never
    // handed out.
    if (index > t->highest) return kHtabNone;
    // The element is taken before any chain changes, so a failed allocation leaves the entry free.
    void *element = nullptr;
    if (!small_elements(t)) {
        element = t->allocate(t->element_size);
        if (element == nullptr) return kHtabNone;
    }
    // The link has to be read before the entry is overwritten, as it lives in the entry's lower
    // half.
    uint16_t next = low_half(page[e]);
    page[t->per_page] = pack(low_half(page[t->per_page]), next);
    if (next == kHtabNone) t->first_free_page = low_half(page[t->per_page]);
    page[e] = small_elements(t) ? 0 : uint32_t(reinterpret_cast<uintptr_t>(element));
    return uint16_t(t->base + index);
}

void *htab_entry(htab_table *t, uint16_t handle) {
    // The subtraction wraps for handles below base: with base 100, handle 99 gives 65535, above
    // any stored highest. Handle 360 with 255 entries per page gives index 260, which is page 1,
    // entry 5.
    uint16_t index = uint16_t(handle - t->base);
    if (index > t->highest || index / t->per_page >= t->page_slots) return nullptr;
    uint32_t *page = t->pages[index / t->per_page];
    if (page == nullptr) return nullptr;
    uint32_t *entry = &page[index % t->per_page];
    if (small_elements(t)) return entry;
    return reinterpret_cast<void *>(uintptr_t(*entry));
}

void *htab_find(htab_table *t, uint16_t handle) {
    uint16_t index = uint16_t(handle - t->base);
    if (index > t->highest) return nullptr;
    uint16_t p = index / t->per_page;
    if (p >= t->page_slots || t->pages[p] == nullptr) return nullptr;
    if (entry_is_free(t, t->pages[p], uint16_t(index % t->per_page))) return nullptr;
    return htab_entry(t, handle);
}

void htab_free(htab_table *t, uint16_t handle) {
    uint16_t index = uint16_t(handle - t->base);
    if (index > t->highest) return;
    uint16_t p = index / t->per_page;
    uint16_t e = index % t->per_page;
    if (p >= t->page_slots || t->pages[p] == nullptr) return;
    uint32_t *page = t->pages[p];
    // Freeing a free entry would tie its chain into a loop.
    if (entry_is_free(t, page, e)) return;
    // The entry holds the only pointer the table has to the element, so the release comes before
    // the entry becomes a free link.
    if (!small_elements(t)) t->release(reinterpret_cast<void *>(uintptr_t(page[e])));
    uint32_t &trailer = page[t->per_page];
    if (high_half(trailer) == kHtabNone) {
        // The page was full: back into the ascending chain of pages.
        if (t->first_free_page == kHtabNone || t->first_free_page > p) {
            trailer = pack(t->first_free_page, high_half(trailer));
            t->first_free_page = p;
        } else {
            // Finds the last chained page below p and links p behind it. With chain 1, 4 and p = 3
            // the walk stops at 1; page 3 then points to 4 and page 1 to 3.
            uint16_t q = t->first_free_page;
            uint32_t *qp = t->pages[q];
            while (low_half(qp[t->per_page]) != kHtabNone && low_half(qp[t->per_page]) < p) {
                q = low_half(qp[t->per_page]);
                qp = t->pages[q];
            }
            trailer = pack(low_half(qp[t->per_page]), high_half(trailer));
            qp[t->per_page] = pack(p, high_half(qp[t->per_page]));
        }
    }
    uint16_t first = high_half(trailer);
    if (first == kHtabNone || first > e) {
        page[e] = pack(first, kHtabNone);
        trailer = pack(low_half(trailer), e);
        return;
    }
    // The same sorted insertion among entries: with free entries 2 and 7, freeing 5 stops at 2,
    // links 5 to 7 and then 2 to 5. The order is what lets htab_alloc take the lowest entry
    // without searching.
    uint16_t f = first;
    while (low_half(page[f]) != kHtabNone && low_half(page[f]) < e) f = low_half(page[f]);
    page[e] = pack(low_half(page[f]), kHtabNone);
    page[f] = pack(e, kHtabNone);
}
