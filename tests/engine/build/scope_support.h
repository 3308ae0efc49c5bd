// What the scope, compile-set, optimizer-predicate and printer tests share:
// stand-in nodes (the classes of engine/expr's tests, which answer their
// kinds through DFE_NODE_KIND) made in a real build heap, so adoption,
// numbering and scope binding are the heap's own.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_scope.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_row.h"
#include "engine/store/heap.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/expr/expr_support.h"

namespace scope_test {

// A node of class T in the heap, not yet adopted, with an integer domain.
template <class T>
T *fresh(dfe_BuildHeap *heap) {
    const uint16_t tag = dfe_kind_heap_tags[T::kKind];
    T *n = ::new (heap_new(heap, tag != 0 ? tag : uint16_t(HEAP_TAG_MISC), sizeof(T))) T();
    dfe_domain_init(&n->domain, 5, 0, 0, 0);
    return n;
}

// The same, adopted by the heap.
template <class T>
T *made(dfe_BuildHeap *heap) {
    T *n = fresh<T>(heap);
    heap->Adopt(n);
    return n;
}

inline expr_test::TField *column(dfe_BuildHeap *heap, int32_t c) {
    auto *f = fresh<expr_test::TField>(heap);
    f->column = c;
    heap->Adopt(f);
    return f;
}

inline expr_test::TAdd *plus(dfe_BuildHeap *heap, dfe_Base *l, dfe_Base *r) {
    auto *a = fresh<expr_test::TAdd>(heap);
    a->left = l;
    a->right = r;
    heap->Adopt(a);
    return a;
}

template <class T>
T *over(dfe_BuildHeap *heap, std::initializer_list<dfe_Base *> children) {
    T *n = fresh<T>(heap);
    n->children = a_dfe_row::create(n, uint32_t(children.size()));
    uint32_t i = 0;
    for (dfe_Base *c : children) n->children->set_node(i++, c);
    n->childCount = uint16_t(children.size());
    heap->Adopt(n);
    return n;
}

inline a_dfe_row *row_of(dfe_BuildHeap *heap, std::initializer_list<dfe_Base *> nodes) {
    a_dfe_row *row = a_dfe_row::create(heap, uint32_t(nodes.size()));
    uint32_t i = 0;
    for (dfe_Base *n : nodes) row->set_node(i++, n);
    return row;
}

inline dfe_ValueLocation loc(uint32_t kind, uintptr_t object, uint32_t index) {
    return dfe_location(kind, reinterpret_cast<void *>(object), index);
}

inline bool same(const dfe_ValueLocation &a, const dfe_ValueLocation &b) {
    return a.object == b.object && a.code == b.code;
}

}  // namespace scope_test
