// Per-class operation tables (see class_tables.h).
#include "engine/builtins/class_tables.h"

#include <string.h>

#include "engine/builtins/type_rules_gen.h"
#include "engine/machine/dfm_opdesc.h"

namespace {

// Turns tables of operation names into per-class rows of operation codes, so that later reads are
// plain array indexing. The accessors and compare_operation all go through tables(), whose static
// instance is built on the first call; C++ builds it once even when several threads arrive
// together. Rows are picked through row_of, which reads a class outside 0-21 as 0.
struct Tables {
    a_field_access fields[22];
    a_mem_arg mem[22];
    a_compare_op_table compare;
    Tables() {
        for (int c = 0; c < 22; c++) {
            const a_field_format_data &f = blt_field_formats[blt_class_field_format[c]];
            uint32_t ops[7];
            for (int i = 0; i < 7; i++) ops[i] = machine_operation_code(f.ops[i]);
            fields[c] = a_field_access{ops[0], ops[1], ops[2], ops[3], ops[4], ops[5], ops[6], f.size};
            const a_mem_arg_data &m = blt_mem_args[blt_class_mem_arg[c]];
            mem[c] = a_mem_arg{m.wide, m.owned, machine_operation_code(m.ops[0]), machine_operation_code(m.ops[1]),
                               machine_operation_code(m.ops[2])};
            for (int i = 0; i < 6; i++)
                compare.ops[c][i] = machine_operation_code(blt_compare_families[blt_class_compare_family[c]][i]);
        }
        // Maps a comparison code to its column: code 4 (<) gives 1, less, and code 5 (<>) gives 0,
        // not equal. Entry 0 only fills the unused index.
        const uint8_t position[7] = {0, 5, 3, 4, 1, 0, 2};
        memcpy(compare.position, position, sizeof position);
    }
};

const Tables &tables() {
    static const Tables t;
    return t;
}

int row_of(int c) { return c >= 0 && c < 22 ? c : 0; }

}  // namespace

// Finds the opcode with this name, then the first operation mapped to it. An opcode that no
// operation maps to gives 0, like an unknown name.
uint32_t machine_operation_code(const char *opcode_name) {
    for (uint32_t opcode = 0; opcode < DFM_OPCODE_COUNT; opcode++) {
        const char *n = dfm_opcodeName(opcode);
        if (n == nullptr || strcmp(n, opcode_name) != 0) continue;
        for (uint32_t op = 0; op < DFM_OPERATION_COUNT; op++)
            if (dfm_operationOpcodes[op] == opcode) return op;
        return 0;
    }
    return 0;
}

const a_field_access &class_field_access(int storage_class) { return tables().fields[row_of(storage_class)]; }
const a_mem_arg &class_mem_arg(int storage_class) { return tables().mem[row_of(storage_class)]; }
const a_compare_op_table &compare_op_table() { return tables().compare; }

uint32_t compare_operation(int storage_class, int comparison_code) {
    if (comparison_code < 1 || comparison_code > 6) return 0;
    const a_compare_op_table &t = tables().compare;
    return t.ops[row_of(storage_class)][t.position[comparison_code]];
}
