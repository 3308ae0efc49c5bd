// Relocatable heaps: request heaps of kind 0 whose pages are pages of a
// database's temporary file. While nobody uses such a heap it is unlocked:
// its pages are ordinary unpinned cache pages that may be written out and
// evicted, and its handle keeps only the first page's number. Locking
// brings every page back and pins it, possibly at another address, and then
// corrects every stored pointer into the heap through the pointer layout of
// each piece's tag (a list of byte offsets, or a relocation function).
//
// A tag with no layout is refused in a relocatable heap (internal error
// 101519 when the piece is allocated): a pointer the walk did not know
// about would dangle after the heap moved. Tags 599, 602, 606, 607 and 609
// (file paths and objects, cursor positions, page bitmaps, value strings,
// user types) have none, so they stay out of relocatable heaps.
//
// Invariants: only one task uses a relocatable heap's contents at a time;
// the handle's light lock serialises its lock and unlock; the pages of a
// locked heap are pinned, so nothing moves them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/store/heap.h"
#include "utils/tasking/light_lock.h"

struct CacheInfo;

enum : uint32_t {
    HEAP_RELOC_TAGS = 618,        // tags 0 to 617 may have a layout
    HEAP_RELOC_OFFSET_END = 255,  // ends an offset list
    HEAP_RELOC_CHAINS = 128,
};

// Where relocatable heaps take their pages: the temporary file of the
// current request's database through the page store. new_page answers a
// formatted page (usage 6, its page number in its header) latched
// exclusively; get_page fetches a page of the current database latched
// exclusively (null when it cannot be had); release_page gives a page back
// to its file (the caller holds no latch); handles answers the current
// database's list of handle records. Without a source a kind-0 heap takes
// ordinary pinned heap pages and never moves.
struct HeapHandleList;
struct HeapRelocatablePages {
    CacheInfo *(*new_page)(void *context);
    CacheInfo *(*get_page)(void *context, uint32_t page);
    void (*release_page)(void *context, uint32_t page);
    HeapHandleList *(*handles)(void *context);
    void *context;
};
// Installs the source (null: none). Heaps made from one source must be
// destroyed before another is installed.
void heap_set_relocatable_pages(const HeapRelocatablePages *source);
const HeapRelocatablePages *heap_relocatable_pages();

// The pages that moved while a heap was locked: 128 chains of pages, each
// linked through its relocation word, indexed by (former address >> log2 of
// the page size) modulo 128.
struct HeapMovedPages {
    uint32_t chains[HEAP_RELOC_CHAINS];
    uint32_t moved;
};

// Relocates one stored pointer: a value inside a page that moved becomes
// the same offset in the page's new address; anything else (null, a page
// that did not move, memory outside the heap) stays.
void heap_relocate_word(uint32_t *word, HeapMovedPages *table);

// What relocation functions hand stored pointers to.
struct HeapWordVisitor {
    void (*visit)(void *context, uint32_t *word);
    void *context;
};
// The visitor that relocates through a table of moved pages.
HeapWordVisitor heap_relocation_visitor(HeapMovedPages *table);

// Pointer layouts. An offset list is a run of byte offsets (0-254) into a
// piece, ended by 255; an empty list ({255}) says the piece holds no
// pointer. A relocation function is called with the piece and the visitor
// for pieces whose pointers do not lie at fixed offsets (after the list,
// when the tag has both). Registering replaces what the tag had.
typedef void (*HeapRelocateFn)(void *piece, const HeapWordVisitor &visitor);
void heap_register_reloc_table(uint16_t tag, const uint8_t *list);
void heap_register_reloc_function(uint16_t tag, HeapRelocateFn fn);
const uint8_t *heap_reloc_table(uint16_t tag);
// True when pieces of the tag may live in a relocatable heap.
bool heap_tag_relocatable(uint16_t tag);
// Relocates the words at a tag's offsets inside a record (an element of a
// vector of structures): 101516 for an offset beyond the record.
void heap_relocate_record(void *record, uint32_t record_size, uint16_t element_tag, const HeapWordVisitor &visitor);

// The handle record of a relocatable heap. The reference is an address in
// the heap's first page while locked, the first page's number while
// unlocked, 0 for no heap.
struct HeapHandle;
typedef void (*HeapRelocatedFn)(void *value, HeapMovedPages *table);
// stays_locked: bit 0 set by the relocation rule (cleared by
// heap_handle_release), bit 1 for a heap whose pages never move (made
// while no source of relocatable pages was installed).
enum : uint32_t { HEAP_HANDLE_STAYS = 1, HEAP_HANDLE_FIXED = 2 };
struct HeapHandle {
    uint32_t reference;
    HeapHandle *link;
    uint32_t lock_count;  // atomic
    uint32_t stays_locked;
    uint32_t relocations;
    LightLock lock;
    HeapRelocatedFn callback;
    void *callback_value;
};
// A database's list of handle records that live in shared heaps.
struct HeapHandleList {
    LightLock lock;
    HeapHandle *head;
};

// A fresh handle (unlocked, no heap). heap_handle_create_heap gives a
// locked handle (lock count at least 1) a new relocatable heap; its
// reference is the first page.
void heap_handle_init(HeapHandle *handle);
void heap_handle_create_heap(HeapHandle *handle);
// The heap's handle variable while locked (for heap_alloc's owner and
// heap_destroy); 0 while unlocked.
inline a_heap_handle heap_handle_heap(const HeapHandle *handle) {
    return handle->lock_count != 0 || handle->stays_locked ? a_heap_handle(handle->reference) : 0;
}

void heap_handle_lock(HeapHandle *handle);
void heap_handle_unlock(HeapHandle *handle);
void heap_lock_pages(HeapHandle *handle, HeapRelocatedFn callback, void *value);
void heap_unlock_pages(HeapHandle *handle);
// Destroys the heap of a locked handle; the handle is left with no heap.
void heap_handle_destroy(HeapHandle *handle);
void heap_track_handle(HeapHandle *handle);
void heap_untrack_handle(HeapHandle *handle);
void heap_handle_release(HeapHandle *handle);
void heap_unlock_all(HeapHandleList *list);
// Gives back the heap's bump area and clears the cached word of every piece
// of tags 83 (third word), 210 (second word) and 50 (eighth word).
void heap_clear_cached_words(const void *address_in_heap);

// Process-wide counters of relocatable heaps.
struct HeapRelocationCounters {
    uint32_t locked_heap_pages;       // LockedHeapPages
    uint32_t locked_heap_pages_peak;
    uint32_t relocatable_heap_pages;  // RelocatableHeapPages
    uint32_t page_relocations;        // PageRelocations
};
HeapRelocationCounters heap_relocation_counters();
