// The engine heap allocation interface.
//
// Engine objects and buffers are pieces of a heap: the heap that holds a given
// owner address, or the current heap when the owner is none or lies in a
// shared heap. A heap is a ring of heap pages (usage code 6); every piece has
// a 4-byte header {16-bit size incl. header, 16-bit tag}; tag 0 is a free
// piece. Shared heaps (the main heap) are guarded by their lock record;
// request heaps (heap_create) are used by one task at a time, without a lock.
// Callers do not test for null: a piece that cannot be had ends the process
// through a fatal internal error.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <stdint.h>

class CacheImpl;
struct CacheInfo;

// Tags used by the platform layer.
enum : uint16_t {
    HEAP_TAG_FREE = 0,
    HEAP_TAG_MISC = 1,
    HEAP_TAG_DIRECTORY = 3,
    HEAP_TAG_COPY_CHAIN = 30,
    HEAP_TAG_LARGE = 598,  // the only tag that may exceed a heap page in a shared heap
    HEAP_TAG_VECTOR = 549,
    HEAP_TAG_PATH = 599,
};

void *heap_alloc(const void *owner, uint16_t tag, size_t size);
void *heap_new(const void *owner, uint16_t tag, size_t size);
// Frees a piece into its heap and answers its size; freeing a piece twice is
// internal error 101518 (the process ends).
size_t heap_free(void *piece);
size_t heap_delete(void *piece);
// Grows or shrinks a piece (none allocates with tag HEAP_TAG_MISC); the tag and
// heap stay. A size the heap cannot give is internal error 101506 or 101507.
void *heap_realloc(void *piece, size_t size);
// The size in a piece's header (header included; 0 for none) and its tag.
size_t heap_piece_size(const void *piece);
uint16_t heap_piece_tag(const void *piece);
// The largest piece a shared heap page can give (heap page size less 68).
// heap_set_max_piece_size lowers the answered value (never above what the
// geometry allows); it must stay stable once callers have read it.
size_t heap_max_piece_size();
void heap_set_max_piece_size(size_t size);

// heap_alloc with no owner and tag 1.
void *heap_alloc_current(size_t size);

// Heap geometry: the heap page size, fixed by the first shared heap (the main
// heap). Before any heap exists it may be chosen (a power of two, 1024 to
// 32768); later calls are ignored. Default 4096.
void heap_set_page_size(uint32_t page_size);
uint32_t heap_page_size();
// Largest piece of request heaps (the database's usable page bytes less 68);
// never above heap_max_piece_size(). Databases of different page sizes each
// have their own: heap_db_max_piece asks the installed source for the
// current database's (0: none current), and answers the value last set with
// heap_set_db_max_piece when it gives none.
void heap_set_db_max_piece(size_t size);
void heap_set_db_max_piece_source(size_t (*current_database_piece)());
size_t heap_db_max_piece();

// Where heap pages come from until the cache hands out its own: a reserved
// region of process memory, page-aligned, so a page of any piece is its
// address AND the page mask. The cache installs itself with
// heap_set_page_source before the main heap exists.
struct HeapPageSource {
    void *(*alloc_page)(void *context);  // null when none is left
    void (*free_page)(void *context, void *page);
    bool (*contains)(void *context, const void *address);  // inside the page region
    void *context;
};
void heap_set_page_source(const HeapPageSource &source);

// A request heap's handle: an address inside the heap (its first page after
// heap_create) or 0.
typedef uintptr_t a_heap_handle;
enum : int { HEAP_KIND_RELOCATABLE = 0, HEAP_KIND_QUERY1 = 1, HEAP_KIND_PLAIN = 2, HEAP_KIND_QUERY = 3 };
void heap_create(a_heap_handle *handle, int kind);
void heap_destroy(a_heap_handle *handle);
inline void heap_clear_handle(a_heap_handle *handle) { *handle = 0; }
// The heap holding an address: its first page as a handle, or 0 for none,
// process memory (large pieces included) and pages that are not heap pages.
// Safe without a lock for an address of a piece in use.
a_heap_handle heap_of(const void *address);
// True for a heap guarded by a lock record (the main heap): allocations near
// its addresses go to the current heap. False for request heaps and 0.
bool heap_is_shared(a_heap_handle heap);
// Pages of the heap holding the address (0 for none or an address outside heaps).
uint32_t heap_page_count(const void *address);
// Pages of the heap holding the address for its owner's accounting: 0 for a
// shared heap (and none), else heap_page_count.
uint32_t heap_owner_page_count(const void *address);

// Heap pages from the cache. Once attached (the cache's page size must be
// the heap page size), every new heap page is a pinned cache page: the
// clock sweep never replaces it, and it goes back through FreeHeapPage.
// Pages taken before stay where they came from. Detaching answers false
// (and keeps the cache) while any heap still holds a cache page.
bool heap_attach_cache(CacheImpl *cache);
bool heap_detach_cache();
uint32_t heap_cache_page_count();

// Shared heaps besides the main heap: one per worker. heap_init_shared makes
// a page-aligned image of the heap page size (a pinned cache page, its
// entry, or null entry for another source) the first page of a new shared
// heap and links it into the list of shared heaps; it answers the heap (0
// when the image does not fit the geometry). heap_create_worker_heap does
// the same with a page of its own. Shared heaps live until the process ends.
a_heap_handle heap_init_shared(void *image, CacheInfo *entry, uint32_t page_size);
a_heap_handle heap_create_worker_heap();
// The current heap of the running thread: the worker installs its heap for
// the requests it runs (0 or a heap that is not shared: the main heap).
// Pieces with no owner, or an owner in a shared heap, come from it.
void heap_set_current(a_heap_handle heap);
a_heap_handle heap_current();

// The page directory of a request heap: a chain of blocks {count, next
// block, 235 page addresses}, entry i the page of index i; built on first
// use, then kept exact by every page added or given back. Null for shared
// heaps and none.
const uint32_t *heap_page_directory(a_heap_handle *handle);
// Where a piece lies: page index (0 for the first page) and offset from the
// page start; (0, 0) for none. The index is exact while the heap has a
// directory. heap_piece_address answers the address again through the
// directory (building it when needed); null for (0, 0) or a position
// outside the heap.
struct HeapPieceLocation {
    uint32_t page_index;
    uint32_t offset;
};
HeapPieceLocation heap_piece_location(const void *address);
void *heap_piece_address(uint32_t page_index, uint32_t offset, a_heap_handle *handle);

// Merges adjacent free pieces of the piece's heap (the main heap and every
// worker's heap for none) and gives wholly free pages back; answers whether
// anything merged.
bool heap_compact(const void *piece);
// Calls fn on every piece in use until it answers 0.
void heap_for_each_piece(const void *address, int (*fn)(void *piece, void *user), void *user);
// Walks every piece and free list of a heap; answers false on any
// inconsistency (no report, no change).
bool heap_verify(const void *address);
// One line per page of the heap holding address (null: the main heap), in
// ring order: "HEAP:number,page,kind" and ",tag:size" for each piece. Takes
// no lock: for the dump written just before the server ends.
void heap_dump_text(const void *address, FILE *out, int number);
void heap_debug_check();

// Copies n bytes into a new request heap as a chain of tag-30 pieces, and
// back out (freeing the pieces and destroying the heap).
void heap_copy_in(a_heap_handle *handle, const void *bytes, size_t n);
void heap_copy_out(void *buffer, a_heap_handle *handle);

// Process-wide counters of the shared heaps, and the merge passes every heap
// ran over its free lists.
struct HeapCounters {
    uint32_t main_heap_pages;
    uint32_t main_heap_pages_peak;
    uint32_t main_heap_bytes;
    uint32_t query_heap_pages;
    uint32_t merge_passes;
};
HeapCounters heap_counters();

// Quota of query pages. The facts come from the cache and the server (set by
// them; tests set them directly).
struct HeapQuotaFacts {
    uint32_t cache_max_pages;        // X
    uint32_t worker_tasks;           // the server's number of worker tasks
    uint32_t active_requests;        // ActiveReq
    uint32_t cache_available_pages;  // cache_available_pages()
    int32_t query_page_percent;      // configured share, <= 0 for none
    bool (*worker_exempt)();         // the current worker is exempt; null: never
};
void heap_set_quota_facts(const HeapQuotaFacts &facts);
uint32_t heap_query_quota(bool first);
bool heap_over_quota(uint32_t pages);
uint32_t heap_query_pages_available();

// The server's memory limit of one request, in heap pages (0: none, the
// default until the server sets it).
void heap_set_request_page_limit(uint32_t pages);
uint32_t heap_request_page_limit();
// True when the pages of the statement heap that holds the owner reach the
// request limit and the query-page quota says the cache cannot give more.
bool heap_usage_over_limit(const void *statement_heap);

// Base class of objects that live in a heap: operator new takes a piece of the
// current connection's heap (tag 1) and the deleting destructor frees it.
class HeapObject {
public:
    virtual ~HeapObject() = default;
    static void *operator new(size_t size) { return heap_new(nullptr, HEAP_TAG_MISC, size); }
    static void operator delete(void *p) { heap_delete(p); }
};
