// The per-class operation tables the expression compiler reads through the
// storage-class row instead of switching on the class: which operations
// read, skip and write a column of the class in a row image, which move a
// value of the class through machine memory and hand it to a routine, and
// which compare operation a comparison in the class uses. Data
// (type_rules.txt) naming the byte-machine operations; resolved to the
// compiler's operation codes once, on first use, and read-only afterwards.
#pragma once

#include <stdint.h>

// One row format: skip, skip when nullable, read, read when nullable, read
// for update, read for update when nullable, write; the fixed size in bytes
// (0 for variable-length formats).
struct a_field_access {
    uint32_t skip, skip_nullable, read, read_nullable, read_update, read_update_nullable, write;
    uint32_t size;
};
// A class's memory and argument record: wide (0 for 4-byte values), owned
// (strings and numerics), memory read, memory write, routine argument.
struct a_mem_arg {
    uint32_t wide, owned, mem_read, mem_write, fcn_arg;
};
// 22 rows of six compare operations in the positions (not equal, less,
// less or equal, equal, greater or equal, greater), and the position of
// each comparison code 1-6 (index 0 unused).
struct a_compare_op_table {
    uint32_t ops[22][6];
    uint8_t position[7];
};

// Class 0-21; a class outside gives class 0's row.
const a_field_access &class_field_access(int storage_class);
const a_mem_arg &class_mem_arg(int storage_class);
const a_compare_op_table &compare_op_table();
// The compare operation of a comparison code (1 >, 2 =, 3 >=, 4 <, 5 <>,
// 6 <=) in a class; 0 for a code outside 1-6.
uint32_t compare_operation(int storage_class, int comparison_code);
// The compiler's operation code of a byte-machine operation name (the
// first operation mapped to it); 0 for a name the machine does not have.
uint32_t machine_operation_code(const char *opcode_name);
