// Stand-ins for built-in descriptors the built-ins' library registers once
// it exists (string, datetime_add, datetime_sub, sum, min, max, greater,
// lesser, coalesce): a descriptor of one row over arguments of any class
// whose factory makes the node class the real built-in makes. Registered
// for the life of the object, taken out again after.
#pragma once

#include <vector>

#include "engine/build/dfe_factory.h"
#include "engine/expr/dfe_meta.h"

class StandinFactory final : public dfe_FactoryOverload {
public:
    explicit StandinFactory(dfe_NodeCreator create) : dfe_FactoryOverload(create) {}
};

struct StandinBuiltin {
    dfe_Overload row;
    StandinFactory factory;
    dfe_OverloadedMeta meta;
    // A row of `count` arguments of any class (DFE_OVERLOAD_VARIABLE_COUNT
    // in flags for any number) with the result domain code and opcode.
    StandinBuiltin(const char *name, int id, dfe_NodeCreator create, int result, uint32_t count, uint32_t opcode = 290,
                   uint8_t flags = 0)
        : row(nullptr, result, opcode, count, flags, kAny),
          factory(create),
          meta(name, &factory, id, false, &row, 1) {
        dfe_factories_init();
        a_dfe_meta::register_by_id(&meta);
    }
    ~StandinBuiltin() { a_dfe_meta::unregister_id(meta.id); }
    StandinBuiltin(const StandinBuiltin &) = delete;
    StandinBuiltin &operator=(const StandinBuiltin &) = delete;

    static constexpr uint8_t kAny[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};
