// The build heap as nodes see it, until build heaps are built: the object
// whose engine heap holds the nodes of one unit of building (nodes and
// their records are allocated near it) and that adopts every finished node
// into its lists, numbering it. A node is adopted exactly once. Build heaps
// never relocate (the node tags have no pointer layouts). The build heap
// implements it; tests use stand-ins, allocated in an engine heap.
#pragma once

class dfe_Base;

class dfe_BuildHeap {
public:
    virtual void Adopt(dfe_Base *node) = 0;

protected:
    ~dfe_BuildHeap() = default;
};
