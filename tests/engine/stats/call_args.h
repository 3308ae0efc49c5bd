// What the tests of procedure cost histories share: a call's argument
// values as the row a history keys its entries by.
#pragma once

#include <stdint.h>

#include <initializer_list>

#include "engine/values/row.h"
#include "engine/values/value.h"

namespace proc_cost_test {

// A row of int arguments.
struct CallArgs {
    dfv_RowValuesSmall row;
    explicit CallArgs(std::initializer_list<int> values) : row(static_cast<unsigned>(values.size())) {
        unsigned i = 0;
        for (int v : values) {
            a_value x;
            val_init(x);
            val_set_data(x, uintptr_t(uint32_t(v)), 0, 5, false);
            row.SetValue(i++, x);
        }
    }
};

}  // namespace proc_cost_test
