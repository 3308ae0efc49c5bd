// The opcode descriptor table: for every opcode, how many 8-byte slots its
// instruction takes (its shape) and what each operand slot holds. Every
// walker of compiled code reads it: destruction, heap relocation, rebinding,
// the jump-table opcode and the disassembler. The table, the opcode names
// and the operation table are generated from dfm_opcodes.txt.
//
// Descriptor layout (4 bytes): byte 0 bit 0 hasRef (an extra slot holds a
// heap pointer to relocate), bits 1-3 the shape, bits 4-7 zero; bytes 1-3
// the operand types of operand slots 0-2 (DFM_OPT_NONE when absent).
#pragma once

#include <stdint.h>

#include "engine/machine/dfm_opcodes_gen.h"

enum : uint8_t {
    DFM_OPT_POS = 0,         // code position (operand word)
    DFM_OPT_INDEX = 1,       // argument, column, aggregate or value slot number
    DFM_OPT_LOCWORD = 2,     // value-location code word
    DFM_OPT_LOCOBJ = 3,      // value-location object pointer (extra slot)
    DFM_OPT_CONST = 4,       // signed 16- or 32-bit constant
    DFM_OPT_IMM = 5,         // 32-bit immediate
    DFM_OPT_FLOAT = 6,       // 32-bit float
    DFM_OPT_INT64 = 7,       // signed 64-bit constant (extra slot)
    DFM_OPT_8BYTE = 8,       // 64-bit constant or two words (extra slot)
    DFM_OPT_STRING = 9,      // string object, one reference held by the code
    DFM_OPT_BUFFER = 10,     // counted buffer, one reference held by the code
    DFM_OPT_CALL = 12,       // builtin call site
    DFM_OPT_COLLATION = 13,  // collation object
    DFM_OPT_VARNAME = 14,    // interned variable name
    DFM_OPT_COLUMN = 15,     // column descriptor of a stored-row field
    DFM_OPT_PRECSCALE = 16,  // precision and scale word
    DFM_OPT_NONE = 17,
};
// Operand types whose slot holds a pointer into the heap: 3, 9, 10, 12.
constexpr uint32_t DFM_OPT_REF_SET = 0x1608;

struct dfm_OpDesc {
    uint8_t bits;
    uint8_t operandType[3];

    bool hasRef() const { return (bits & 1) != 0; }
    uint32_t shape() const { return (bits >> 1) & 7; }
    // 1..4 slots by shape (shape 6 is one slot; its table follows as slots
    // of their own).
    static uint32_t SlotCount(const dfm_OpDesc &desc) {
        static constexpr uint8_t kSlots[8] = {1, 1, 2, 2, 3, 4, 1, 1};
        return kSlots[desc.shape()];
    }
};
static_assert(sizeof(dfm_OpDesc) == 4, "descriptors are 4 bytes");

// Filled at static initialisation by dfm_initOpcodeTable.
extern dfm_OpDesc dfm_opDescs[DFM_OPDESC_COUNT];
void dfm_setOpDesc(dfm_OpDesc *desc, int shape, int t0, int t1, int t2);
void dfm_initOpcodeTable();

// The descriptor of an opcode; opcodes beyond the table read entry 376 (one
// slot, no operands).
inline const dfm_OpDesc &dfm_opDesc(uint32_t opcode) {
    return dfm_opDescs[opcode < DFM_OPCODE_COUNT ? opcode : DFM_OPCODE_COUNT];
}
inline uint32_t dfm_slotCount(uint32_t opcode) { return dfm_OpDesc::SlotCount(dfm_opDesc(opcode)); }

// The opcode's name, or null above 375.
const char *dfm_opcodeName(uint32_t opcode);

// Operation code (the node's GetOperation) -> opcode, DFM_OPERATION_COUNT
// entries; operation 1 means no instruction is needed.
extern const uint32_t *const dfm_operationOpcodes;
enum : uint32_t { DFM_OPERATION_NONE = 1, DFM_OPERATION_CALL = 290 };
