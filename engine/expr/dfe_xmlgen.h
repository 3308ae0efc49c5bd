// The node of an xmlgen call: a call whose arguments are the template's
// well-formedness bit, the template and then name/value pairs, any number
// of them. The call goes through the row the factory hands it, whose
// callback fills the template; every argument reaches the callback, NULL
// ones too (a NULL value writes nothing).
#pragma once

#include "engine/expr/dfe_builtin.h"

class dfe_XMLGen final : public dfe_BuiltinFunction {
    DFE_NODE_KIND(XMLGen)
public:
    dfe_XMLGen() = default;
    dfe_XMLGen(const dfe_XMLGen &source, dfe_BuildHeap *heap) : dfe_BuiltinFunction(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    bool AcceptsNullArguments() const override { return true; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};
