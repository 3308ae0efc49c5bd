// The table scan position (see scan_position.h).
#include "engine/table/scan_position.h"

#include <string.h>

#include <new>

#include "engine/request/request_context.h"
#include "engine/store/heap.h"
#include "engine/table/blink_scan.h"

// Builds a scan position as two owner-heap allocations, the record and a cursor position
// constructed in place, and takes them down again in reverse.
a_table_scan_position *table_scan_position_create(TableDef *def, const void *owner_heap) {
    auto *p = static_cast<a_table_scan_position *>(heap_alloc(owner_heap, HEAP_TAG_SCAN_POSITION, sizeof(a_table_scan_position)));
    memset(p, 0, sizeof *p);
    p->table = def;
    p->row = a_row_id{0, 0, ROW_NO_SLOT};
    void *at = heap_alloc(owner_heap, HEAP_TAG_CURSOR_POS, sizeof(CursorPos));
    memset(at, 0, sizeof(CursorPos));
    p->position = new (at) CursorPos(conn_current());
    return p;
}

void table_scan_position_free(a_table_scan_position *p) {
    if (p == nullptr) return;
    if (p->position != nullptr) {
        // Placement new built this object, so its destructor must be called by hand, before
        // heap_free takes back the memory it lives in.
        p->position->~CursorPos();
        heap_free(p->position);
    }
    heap_free(p);
}
