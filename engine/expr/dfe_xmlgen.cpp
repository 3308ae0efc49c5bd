// The xmlgen call node (see dfe_xmlgen.h).
#include "engine/expr/dfe_xmlgen.h"

#include <new>

dfe_Base *dfe_XMLGen::Create(dfe_BuildHeap *heap) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_XMLGen))) dfe_XMLGen();
}

// The share argument is ignored: each call builds a separate node in the given heap from this one.
dfe_Base *dfe_XMLGen::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_XMLGen))) dfe_XMLGen(*this, heap);
}

