#include "engine/expr/dfe_base.h"

#include <new>

#include "engine/store/heap.h"

a_dfe_row *a_dfe_row::create(const void *heap_anchor, uint32_t count) {
    void *piece = heap_new(heap_anchor, HEAP_TAG_DFE_ROW, sizeof(a_dfe_row));
    if (!piece) return nullptr;
    auto *row = ::new (piece) a_dfe_row(count);
    if (row->get_count() != count) {
        destroy(row);
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) row->set_node(i, nullptr);
    return row;
}

void a_dfe_row::destroy(a_dfe_row *row) {
    if (!row) return;
    row->~a_dfe_row();
    heap_free(row);
}
