// The descriptor table, names and operation table (see dfm_opdesc.h); the
// rows come from the generated header.
#define DFM_OPCODE_TABLES
#include "engine/machine/dfm_opdesc.h"

dfm_OpDesc dfm_opDescs[DFM_OPDESC_COUNT];

const uint32_t *const dfm_operationOpcodes = dfm_operationTable;

void dfm_setOpDesc(dfm_OpDesc *desc, int shape, int t0, int t1, int t2) {
    desc->operandType[0] = uint8_t(t0);
    desc->operandType[1] = uint8_t(t1);
    desc->operandType[2] = uint8_t(t2);
    desc->bits = uint8_t((desc->bits & 0xF0) | (shape & 7) << 1);
    const int types[3] = {t0, t1, t2};
    for (int t : types) {
        if (t >= 0 && t <= 12 && (DFM_OPT_REF_SET >> t & 1) != 0) desc->bits |= 1;
    }
}

void dfm_initOpcodeTable() {
    for (uint32_t i = 0; i < DFM_OPDESC_COUNT; ++i) {
        const dfm_OpShapeRow &r = dfm_opcodeShapes[i];
        dfm_setOpDesc(&dfm_opDescs[i], r.shape, r.t0, r.t1, r.t2);
    }
}

namespace {
// Every user of the table reaches this file through dfm_opDescs, so the
// initialiser is linked wherever the table is.
__attribute__((constructor)) void init_opcode_table() { dfm_initOpcodeTable(); }
}  // namespace

const char *dfm_opcodeName(uint32_t opcode) { return opcode < DFM_OPCODE_COUNT ? dfm_opcodeNames[opcode] : nullptr; }
