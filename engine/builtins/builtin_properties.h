// The built-ins' property words as expression nodes ask them: a 32-bit word
// per built-in id (0 to 251). The registry installs its table at start
// (blt_registry_start, engine/builtins/builtin_registry.h); without one every
// word is 0 (deterministic, folded always). Tests install stand-ins.
#pragma once

#include <stdint.h>

class blt_PropertyTable {
public:
    virtual uint32_t PropertyWord(int id) const = 0;

protected:
    ~blt_PropertyTable() = default;
};

// Bits of the property word read by the expression nodes.
enum : uint32_t {
    BLT_PROP_DETERMINISM_MASK = 0x000C0000u,  // byte 2 (the third), bits 2-3
    BLT_PROP_NON_DETERMINISTIC = 0x00040000u,
};

inline const blt_PropertyTable *&blt_property_table_slot() {
    static const blt_PropertyTable *table = nullptr;
    return table;
}
inline void blt_set_property_table(const blt_PropertyTable *table) { blt_property_table_slot() = table; }
// The word of a registered id (below 252); 0 for others and without a table.
inline uint32_t blt_property_word(int id) {
    const blt_PropertyTable *t = blt_property_table_slot();
    return t != nullptr && id >= 0 && id < 252 ? t->PropertyWord(id) : 0u;
}
