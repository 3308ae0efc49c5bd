// Relocatable heaps: letting a heap's pages go, bringing them back, and
// correcting the pointers into pages that came back elsewhere
// (heap_relocation.h). The layout words of heap pages are in
// heap_page_layout.h.
#include "engine/store/heap_relocation.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "engine/store/db_page.h"
#include "engine/store/heap_page_layout.h"
#include "engine/store/heap_reloc_tables_gen.h"
#include "engine/store/page_cache.h"
#include "utils/messages/err_assertion.h"

using namespace heap_layout;

namespace {

// Lets the pages of a relocatable heap leave memory between uses and repairs the heap's pointers
// when the pages return at other addresses. heap_handle_lock and heap_handle_unlock count users;
// the first one in runs heap_lock_pages and the last one out runs heap_unlock_pages. A handle's
// reference is therefore an address while the heap is in memory and a stored page number while it
// is not. On return, moved pages go into a hash table keyed by former address, and relocate_heap
// passes every registered pointer word through it. The registry says, by piece tag, where those
// words are. Handles in shared heaps can also be listed per database, so that heap_unlock_all can
// let go of heaps that were kept in memory.
std::atomic<uint32_t> g_page_relocations{0};

// The abort keeps the noreturn promise even if err_assertion comes back.
[[noreturn]] void fatal(uint32_t number, const char *text) {
    err_assertion(1, number, "%s", text);
    abort();
}

inline uintptr_t page_mask() { return ~uintptr_t(heap_page_size() - 1); }
inline uint32_t page_log2() { return uint32_t(__builtin_ctz(heap_page_size())); }
inline uint32_t chain_of(uintptr_t base) { return uint32_t((base >> page_log2()) % HEAP_RELOC_CHAINS); }

// ---- the registry of pointer layouts

// Tag 3 (page directory blocks): count, the next block, then count page
// addresses.
void relocate_count_pointer_array(void *piece, const HeapWordVisitor &v) {
    auto *w = static_cast<uint32_t *>(piece);
    // The link to the next block is visited even when it is 0; heap_relocate_word leaves a zero
    // word alone.
    v.visit(v.context, &w[1]);
    for (uint32_t i = 0; i < w[0]; ++i)
        if (w[2 + i] != 0) v.visit(v.context, &w[2 + i]);
}
// Tag 4: a word, count, then count pointers (last first).
void relocate_word_count_array(void *piece, const HeapWordVisitor &v) {
    auto *w = static_cast<uint32_t *>(piece);
    for (uint32_t i = w[1]; i-- > 0;) v.visit(v.context, &w[2 + i]);
}
// Tag 5: count, then count pointers (last first).
void relocate_count_array(void *piece, const HeapWordVisitor &v) {
    auto *w = static_cast<uint32_t *>(piece);
    for (uint32_t i = w[0]; i-- > 0;) v.visit(v.context, &w[1 + i]);
}
// Tag 6: a 16-bit count and a pointer to an array of count pointers (the
// pointer itself is in the tag's list): every non-null element, last first.
void relocate_short_count_array(void *piece, const HeapWordVisitor &v) {
    uint16_t count;
    memcpy(&count, piece, 2);
    // This reads the array pointer after it was corrected: relocate_heap applies a tag's offset
    // list before its function. In the other order the loop would walk the array's former address.
    auto *array = reinterpret_cast<uint32_t *>(uintptr_t(static_cast<uint32_t *>(piece)[1]));
    if (array == nullptr) return;
    for (uint32_t i = count; i-- > 0;)
        if (array[i] != 0) v.visit(v.context, &array[i]);
}
// Tag 28: two words, a pointer to an array and its 16-bit count.
void relocate_pointer_short_count(void *piece, const HeapWordVisitor &v) {
    auto *w = static_cast<uint32_t *>(piece);
    // The visit must come before w[2] is read below, because it rewrites that word to the array's
    // present address.
    v.visit(v.context, &w[2]);
    uint16_t count;
    memcpy(&count, &w[3], 2);
    auto *array = reinterpret_cast<uint32_t *>(uintptr_t(w[2]));
    if (array == nullptr) return;
    for (uint32_t i = 0; i < count; ++i)
        if (array[i] != 0) v.visit(v.context, &array[i]);
}

// One slot per tag for an offset list and one for a function; a tag may have both. The slots are
// atomic so that lookups need no lock while another task registers a layout.
struct Registry {
    std::atomic<const uint8_t *> lists[HEAP_RELOC_TAGS];
    std::atomic<HeapRelocateFn> functions[HEAP_RELOC_TAGS];
    Registry() {
        for (uint32_t t = 0; t < HEAP_RELOC_TAGS; ++t) {
            lists[t].store(nullptr, std::memory_order_relaxed);
            functions[t].store(nullptr, std::memory_order_relaxed);
        }
        for (const HeapRelocListRow &row : kHeapRelocLists)
            lists[row.tag].store(&kHeapRelocOffsets[row.start], std::memory_order_relaxed);
        functions[3].store(relocate_count_pointer_array, std::memory_order_relaxed);
        functions[4].store(relocate_word_count_array, std::memory_order_relaxed);
        functions[5].store(relocate_count_array, std::memory_order_relaxed);
        functions[6].store(relocate_short_count_array, std::memory_order_relaxed);
        functions[28].store(relocate_pointer_short_count, std::memory_order_relaxed);
    }
};

Registry &registry() {
    static Registry r;  // built on first use, whatever the order of start-up
    return r;
}

// Containers whose relocation functions walk records that do not exist yet.
bool needs_unbuilt_function(uint16_t tag) {
    // For these five tags an offset list is not enough: heap_tag_relocatable answers false until a
    // function is registered, so such a piece is not taken for one whose pointers can all be
    // corrected.
    return (tag == 2 || tag == 11 || tag == 12 || tag == 13 || tag == 15) &&
           registry().functions[tag].load(std::memory_order_acquire) == nullptr;
}

void visit_through_table(void *context, uint32_t *word) {
    heap_relocate_word(word, static_cast<HeapMovedPages *>(context));
}

// The words at the list's offsets inside a record of record_size bytes.
void relocate_offsets(uint8_t *record, uint32_t record_size, const uint8_t *list, uint32_t error,
                      const HeapWordVisitor &v) {
    for (const uint8_t *o = list; *o != HEAP_RELOC_OFFSET_END; ++o) {
        // The whole 4-byte word must lie inside the record: with 20 bytes, offset 16 is the last
        // that fits.
        if (uint32_t(*o) + 4 > record_size)
            err_assertion(1, error, "Relocating a pointer beyond the allocation size (offset %u of %u bytes)",
                          unsigned(*o), unsigned(record_size));
        v.visit(v.context, reinterpret_cast<uint32_t *>(record + *o));
    }
}

// Every stored pointer of the heap: the first page's list heads and
// directory, then every piece by its tag.
void relocate_heap(uintptr_t fp, HeapMovedPages *table) {
    // Relies on heap_lock_pages having rebuilt the ring first, since the page links are followed
    // here and not corrected.
    HeapWordVisitor v = heap_relocation_visitor(table);
    for (uint32_t l = 0; l < H_LIST_COUNT; ++l) heap_relocate_word(&w32(fp, H_LISTS + 4 * l), table);
    heap_relocate_word(&w32(fp, H_DIRECTORY), table);
    Registry &r = registry();
    uintptr_t page = fp;
    do {
        // A header of size 0 ends each page. The walk steps by piece size, so no gap may lie
        // between pieces; give_back_bump saw to that when the heap was let go.
        for (uintptr_t p = first_piece_of(page, fp); hdr(p)->size != 0; p += hdr(p)->size) {
            uint16_t tag = hdr(p)->tag;
            // A tag beyond the registry has no known layout, so pointers inside such a piece keep
            // their former values.
            if (tag >= HEAP_RELOC_TAGS) continue;
            uint32_t data_bytes = hdr(p)->size - 4u;
            // The list runs before the function, because a function such as the one for tag 6
            // follows a pointer that the list corrects.
            if (const uint8_t *list = r.lists[tag].load(std::memory_order_acquire))
                relocate_offsets(reinterpret_cast<uint8_t *>(p), data_bytes, list, 101513, v);
            if (HeapRelocateFn fn = r.functions[tag].load(std::memory_order_acquire))
                fn(reinterpret_cast<void *>(p), v);
        }
        page = w32(page, H_NEXT);
    } while (page != fp);
}

const HeapRelocatablePages &source() {
    const HeapRelocatablePages *src = heap_relocatable_pages();
    if (src == nullptr) fatal(101510, "Unable to lock a heap page in memory");
    return *src;
}

bool in_shared_heap(const void *address) { return heap_is_shared(heap_of(address)); }

}  // namespace

namespace heap_layout {
uint32_t page_relocations() { return g_page_relocations.load(std::memory_order_relaxed); }
}  // namespace heap_layout

void heap_register_reloc_table(uint16_t tag, const uint8_t *list) {
    // Only the address of the list is kept, so the list must outlive its registration. Tags beyond
    // the registry are ignored.
    if (tag < HEAP_RELOC_TAGS) registry().lists[tag].store(list, std::memory_order_release);
}

void heap_register_reloc_function(uint16_t tag, HeapRelocateFn fn) {
    if (tag < HEAP_RELOC_TAGS) registry().functions[tag].store(fn, std::memory_order_release);
}

const uint8_t *heap_reloc_table(uint16_t tag) {
    return tag < HEAP_RELOC_TAGS ? registry().lists[tag].load(std::memory_order_acquire) : nullptr;
}

bool heap_tag_relocatable(uint16_t tag) {
    if (tag >= HEAP_RELOC_TAGS || needs_unbuilt_function(tag)) return false;
    Registry &r = registry();
    return r.lists[tag].load(std::memory_order_acquire) != nullptr ||
           r.functions[tag].load(std::memory_order_acquire) != nullptr;
}

void heap_relocate_record(void *record, uint32_t record_size, uint16_t element_tag, const HeapWordVisitor &visitor) {
    // Serves records embedded in a larger piece, which have no header of their own to give a tag.
    // Only the offset list is applied, not a function registered for the tag.
    if (const uint8_t *list = heap_reloc_table(element_tag))
        relocate_offsets(static_cast<uint8_t *>(record), record_size, list, 101516, visitor);
}

HeapWordVisitor heap_relocation_visitor(HeapMovedPages *table) { return HeapWordVisitor{visit_through_table, table}; }

// Corrects one word, and must see each word only once. If page A moved from 0x1000 to 0x2000 and
// page B from 0x2000 to 0x3000, a word 0x1010 becomes 0x2010; a second pass would take that for a
// pointer into B and make it 0x3010.
void heap_relocate_word(uint32_t *word, HeapMovedPages *table) {
    uintptr_t value = *word;
    if (value == 0) return;
    uintptr_t base = value & page_mask();
    uint32_t *link = &table->chains[chain_of(base)];
    // A word whose page is not in the table is left as it is: it points into a page that did not
    // move, or outside this heap.
    for (uintptr_t page = *link; page != 0; page = w32(page, H_RELOC)) {
        // With 4096-byte pages, word 0x351234 has base 0x351000. If that page now lies at
        // 0x7A2000, the word becomes 0x7A2234.
        if (former_address(page) == base) {
            *word = uint32_t(page + (value - base));
            // To the front of its chain: pointers into one page come in runs.
            uint32_t &head = table->chains[chain_of(base)];
            // The predecessor must take over the page's successor before the page's own link is
            // overwritten, or the rest of the chain would be lost.
            if (uint32_t(page) != head) {
                *link = w32(page, H_RELOC);
                w32(page, H_RELOC) = head;
                head = uint32_t(page);
            }
            return;
        }
        link = &w32(page, H_RELOC);
    }
}

void heap_unlock_pages(HeapHandle *handle) {
    uintptr_t ref = handle->reference;
    if (ref == 0) return;
    uintptr_t fp = heap_of(reinterpret_cast<void *>(ref));
    // Only an offset within the first page is saved below, so a reference into a later page could
    // not be restored.
    if (fp == 0 || (ref & page_mask()) != fp) fatal(101508, "Reference to heap memory is not in first page of heap");
    if (!(b8(fp, H_FLAGS) & FLAG_TEMP_FILE)) return;  // its pages never move
    give_back_bump(fp);
    // Saves the reference's offset, for instance 0x234 for 0x351234 in a page at 0x351000.
    // heap_lock_pages adds it to the first page's new address.
    w32(fp, H_RELOC) = uint32_t(ref - fp);
    // From the last page back to the first: each page's next word becomes
    // the number of the page after it. Everything is read and written
    // before the page is unpinned, since the cache may take it at once.
    uint32_t next_number = 0, pages = 0;
    // For pages stored as 7, 9 and 12, page 12 gets next number 0, page 9 gets 12 and page 7 gets
    // 9. The handle ends up with 7, and the 0 ends the loop in heap_lock_pages.
    uintptr_t page = w32(fp, H_PREV);
    for (;;) {
        uintptr_t prev = w32(page, H_PREV);
        auto *entry = reinterpret_cast<CacheInfo *>(uintptr_t(w32(page, H_ENTRY)));
        uint32_t number = page_stored_number(reinterpret_cast<void *>(page));
        // Records where the page lies now; on return, a difference from this address is what marks
        // the page as moved.
        set_former_address(page, page);
        w32(page, H_NEXT) = next_number;
        w32(page, H_ENTRY) = 0;
        ++pages;
        bool last = page == fp;
        tsk_rwlock_exclusive(&entry->latch);
        cache_unpin_entry(entry);
        cache_release_page(entry);
        next_number = number;
        if (last) break;
        page = prev;
    }
    count_locked_pages(-int32_t(pages));
    handle->reference = next_number;
}

void heap_lock_pages(HeapHandle *handle, HeapRelocatedFn callback, void *value) {
    uint32_t number = handle->reference;
    if (number == 0) return;
    const HeapRelocatablePages &src = source();
    HeapMovedPages table;
    // The chains stay uninitialised until the first moved page clears them, so moved must be
    // tested before the table is used.
    table.moved = 0;
    uintptr_t fp = 0, prev = 0;
    uint32_t pages = 0;
    while (number != 0) {
        CacheInfo *entry = src.get_page(src.context, number);
        if (entry == nullptr) fatal(101510, "Unable to lock a heap page in memory");
        cache_note_page_change(entry);
        // The pin is taken before the page is released, so the page is held without a gap.
        cache_pin_entry(entry);
        cache_release_page(entry);
        uintptr_t page = uintptr_t(entry->image);
        ++pages;
        if (fp == 0) {
            fp = page;
            // Must be read before the first page joins a hash chain below, which reuses the same
            // word for the chain link.
            handle->reference = uint32_t(page + w32(page, H_RELOC));
        } else {
            // The previous page's next word held this page's number, already read into number, and
            // can now become an address.
            w32(prev, H_NEXT) = uint32_t(page);
        }
        w32(page, H_ENTRY) = uint32_t(uintptr_t(entry));
        w32(page, H_PREV) = uint32_t(prev);
        w32(page, H_FIRST) = uint32_t(fp);
        number = w32(page, H_NEXT);
        uintptr_t former = former_address(page);
        // Only moved pages enter the table. Their relocation words link the chains, so the table
        // needs no memory beyond the chain heads.
        if (former != page) {
            if (table.moved == 0) memset(table.chains, 0, sizeof table.chains);
            uint32_t &head = table.chains[chain_of(former)];
            w32(page, H_RELOC) = head;
            head = uint32_t(page);
            ++table.moved;
        }
        prev = page;
    }
    // Closes the ring; the first page's previous word was set to 0 in the loop and gets its real
    // value here.
    w32(prev, H_NEXT) = uint32_t(fp);
    w32(fp, H_PREV) = uint32_t(prev);
    count_locked_pages(int32_t(pages));
    // With every page back in place all stored pointers still hold, so the callback is not called
    // either.
    if (table.moved == 0) return;
    g_page_relocations.fetch_add(table.moved, std::memory_order_relaxed);
    relocate_heap(fp, &table);
    // The callback corrects pointers into the heap that are kept outside it. The table is a local
    // of this function, so it must not be kept after the call.
    if (callback != nullptr) callback(value, &table);
}

void heap_handle_init(HeapHandle *handle) { memset(handle, 0, sizeof *handle); }

void heap_handle_create_heap(HeapHandle *handle) {
    a_heap_handle heap = 0;
    heap_create(&heap, HEAP_KIND_RELOCATABLE);
    // The new heap is in memory, so reference holds an address; that form goes with a nonzero
    // lock_count or a bit in stays_locked.
    handle->reference = uint32_t(heap);
    // Without the temporary file the heap's pages are ordinary heap pages.
    if (!(b8(heap, H_FLAGS) & FLAG_TEMP_FILE)) handle->stays_locked |= HEAP_HANDLE_FIXED;
}

void heap_handle_lock(HeapHandle *handle) {
    tsk_lock(&handle->lock);
    uint32_t count = __atomic_add_fetch(&handle->lock_count, 1, __ATOMIC_ACQ_REL);
    // Only the step from 0 to 1 brings the pages in. The handle's lock is held meanwhile, so a
    // second user waits until the pointers are corrected.
    if (count == 1 && handle->stays_locked == 0 && handle->reference != 0) {
        // On the 100th return a handle in a shared heap is marked to stay, and later unlocks leave
        // its pages in memory. Other handles are not listed, so heap_unlock_all could not reach
        // them; they just start counting again.
        if (++handle->relocations > 99) {
            if (in_shared_heap(handle))
                handle->stays_locked |= HEAP_HANDLE_STAYS;
            else
                handle->relocations = 0;
        }
        heap_lock_pages(handle, handle->callback, handle->callback_value);
    }
    tsk_unlock(&handle->lock);
}

void heap_handle_unlock(HeapHandle *handle) {
    tsk_lock(&handle->lock);
    uint32_t count = __atomic_sub_fetch(&handle->lock_count, 1, __ATOMIC_ACQ_REL);
    if (count == 0 && handle->stays_locked == 0) heap_unlock_pages(handle);
    tsk_unlock(&handle->lock);
}

void heap_handle_destroy(HeapHandle *handle) {
    tsk_lock(&handle->lock);
    // The heap must be in memory to be given back.
    if (handle->lock_count == 0 && handle->stays_locked == 0) heap_lock_pages(handle, nullptr, nullptr);
    a_heap_handle heap = handle->reference;
    if (heap != 0) heap_destroy(&heap);
    handle->reference = 0;
    handle->stays_locked = 0;
    handle->relocations = 0;
    tsk_unlock(&handle->lock);
}

namespace {
// The current database's list for a handle record in a shared heap (none
// for records elsewhere: they are not listed).
HeapHandleList *list_for(const HeapHandle *handle) {
    const HeapRelocatablePages *src = heap_relocatable_pages();
    // Tracking and untracking both look up the current database's list, so they must run under the
    // same database.
    if (src == nullptr || src->handles == nullptr || !in_shared_heap(handle)) return nullptr;
    return src->handles(src->context);
}
}  // namespace

void heap_track_handle(HeapHandle *handle) {
    HeapHandleList *list = list_for(handle);
    if (list == nullptr) return;
    tsk_lock(&list->lock);
    // There is no test for duplicates: a handle already at the head would be linked to itself, and
    // a walk over the list would not end.
    handle->link = list->head;
    list->head = handle;
    tsk_unlock(&list->lock);
}

void heap_untrack_handle(HeapHandle *handle) {
    HeapHandleList *list = list_for(handle);
    if (list == nullptr) return;
    tsk_lock(&list->lock);
    // Stepping through the address of each link lets the head be unlinked in the same way as a
    // later entry.
    for (HeapHandle **p = &list->head; *p != nullptr; p = &(*p)->link)
        if (*p == handle) {
            *p = handle->link;
            break;
        }
    handle->link = nullptr;
    tsk_unlock(&list->lock);
}

void heap_handle_release(HeapHandle *handle) {
    tsk_lock(&handle->lock);
    // Without the STAYS bit, a handle with no users has already let its pages go and its reference
    // is a page number, which heap_unlock_pages must not take for an address.
    if (__atomic_load_n(&handle->lock_count, __ATOMIC_ACQUIRE) == 0 && (handle->stays_locked & HEAP_HANDLE_STAYS) &&
        !(handle->stays_locked & HEAP_HANDLE_FIXED))
        heap_unlock_pages(handle);
    // If the heap still has users, clearing the bit is enough: the last heap_handle_unlock then
    // lets the pages go. The FIXED bit is kept.
    handle->stays_locked &= ~uint32_t(HEAP_HANDLE_STAYS);
    handle->relocations = 0;
    tsk_unlock(&handle->lock);
}

void heap_unlock_all(HeapHandleList *list) {
    tsk_lock(&list->lock);
    // Each handle's lock is taken while the list lock is held, so a task holding a handle's lock
    // must not go on to take the list lock.
    for (HeapHandle *h = list->head; h != nullptr; h = h->link) heap_handle_release(h);
    tsk_unlock(&list->lock);
}

void heap_clear_cached_words(const void *address_in_heap) {
    uintptr_t fp = heap_of(address_in_heap);
    if (fp == 0 || heap_is_shared(fp)) return;
    // Turns the unused bump area into a piece with a header, so that the walk below can step over
    // it.
    give_back_bump(fp);
    uintptr_t page = fp;
    do {
        for (uintptr_t p = first_piece_of(page, fp); hdr(p)->size != 0; p += hdr(p)->size) {
            // Picks the word to clear by tag, with 0 meaning none. For tag 50 it is word 7, bytes
            // 28 to 31 of the data, so a piece with less than 32 data bytes is left unchanged.
            uint32_t word = hdr(p)->tag == 83 ? 2 : hdr(p)->tag == 210 ? 1 : hdr(p)->tag == 50 ? 7 : 0;
            if (word != 0 && (word + 1) * 4 <= hdr(p)->size - 4u) w32(p, 4 * word) = 0;
        }
        page = w32(page, H_NEXT);
    } while (page != fp);
}
