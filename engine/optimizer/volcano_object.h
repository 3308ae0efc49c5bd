// The optimizer's object base, shared by expression extras and optimizer
// objects: a class name for listings and a same-object test. Objects live
// in an engine heap and are destroyed through their deleting destructor.
#pragma once

#include <stddef.h>

#include "engine/store/heap.h"

class volcano_Object {
public:
    virtual ~volcano_Object() = default;
    virtual const char *ClassName() const { return "volcano_Object"; }
    virtual bool SameObject(const volcano_Object *other) const { return other == this; }

    // Pieces of the heap that holds `owner`.
    static void *operator new(size_t size, const void *owner, uint16_t tag) { return heap_new(owner, tag, size); }
    static void operator delete(void *p, const void *, uint16_t) { heap_delete(p); }
    static void operator delete(void *p) { heap_delete(p); }
};
