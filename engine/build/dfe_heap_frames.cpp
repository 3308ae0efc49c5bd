// The build heap's built-in call frames and its procedure-variable look-up.
//
// A frame made for a node of the heap is pushed on `callFrames` (newest
// first, linked through the frame's next word, which the frame leaves to its
// owner). Release and rollback walk the list before the nodes go, so a
// frame's node is still there when its number is read; a frame whose node
// goes goes with it, released and freed.
#include "engine/build/dfe_build_heap.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/machine/dfm_call_frame.h"

dfm_CallFrame *dfe_heap_new_call_frame(dfe_BuildHeap *heap, dfe_Base *node) {
    dfm_CallFrame *frame = dfm_CallFrame::Create(heap, node);
    frame->next = heap->callFrames;
    heap->callFrames = frame;
    return frame;
}

void dfe_heap_reset_call_frames(dfe_BuildHeap *heap) {
    for (dfm_CallFrame *f = heap->callFrames; f != nullptr; f = static_cast<dfm_CallFrame *>(f->next)) f->Clear();
}

void dfe_heap_release_call_frames(dfe_BuildHeap *heap, bool all, int32_t from) {
    dfm_CallFrame *kept = nullptr, *last = nullptr;
    dfm_CallFrame *f = heap->callFrames;
    while (f != nullptr) {
        auto *next = static_cast<dfm_CallFrame *>(f->next);
        if (all || f->owner == nullptr || f->owner->nodeNumber >= from) {
            dfm_CallFrame::Destroy(f);
        } else {
            // Kept in their order.
            f->next = nullptr;
            if (last == nullptr) kept = f;
            else last->next = f;
            last = f;
        }
        f = next;
    }
    heap->callFrames = kept;
}

uint32_t dfe_heap_call_frame_count(const dfe_BuildHeap *heap) {
    uint32_t n = 0;
    for (const dfm_CallFrame *f = heap->callFrames; f != nullptr; f = static_cast<const dfm_CallFrame *>(f->next)) n++;
    return n;
}

dfe_Base *dfe_heap_find_variable(const dfe_BuildHeap *heap, const void *name, int32_t level, uint32_t flag) {
    for (a_dfe *n = heap->nodes; n != nullptr; n = n->nextInHeap) {
        auto *node = static_cast<dfe_Base *>(n);
        if (!node->IsKind(DFE_KIND_Variable)) continue;
        const auto *v = static_cast<const dfe_Variable *>(node);
        if (v->varName == name && int32_t(v->varNumber) == level && v->varFlag == flag) return node;
    }
    return nullptr;
}
