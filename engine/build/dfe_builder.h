// The expression builder as node initialisation sees it, until the builder
// is built: the option snapshot of its build heap and the heap itself. The
// builder implements it; tests use stand-ins.
#pragma once

struct a_option_snapshot;
class dfe_BuildHeap;

class dfe_Builder {
public:
    virtual const a_option_snapshot *Options() const = 0;
    virtual dfe_BuildHeap *Heap() const = 0;

protected:
    ~dfe_Builder() = default;
};
