// The instruction records of the storage classes (see dfm_instr_records.h).
#include "engine/machine/dfm_instr_records.h"

#include "engine/machine/dfm_opcodes_gen.h"

namespace {

// Operation codes of the memory and call-argument instructions (operations
// 158-174 map to opcodes 136-152, 286-294 to 265-273).
enum : uint32_t {
    OPN_MEM_READ_V4 = 158,
    OPN_MEM_WRITE_V4 = 162,
    OPN_FCN_ARG_V4 = 286,
};

constexpr dfm_ValueInstrRecord value_record(uint32_t shape) {
    return {shape != DFM_VALUE_V4 ? 1u : 0u, shape >= DFM_VALUE_STR ? 1u : 0u, OPN_MEM_READ_V4 + shape,
            OPN_MEM_WRITE_V4 + shape, OPN_FCN_ARG_V4 + shape};
}

#define DFM_FIELD_RECORD(t, skipT, writeT, w)                                                                \
    dfm_FieldInstrRecord {                                                                                   \
        {DFM_OP_field_skip_##skipT, DFM_OP_field_skipn_##skipT, DFM_OP_field_r_##t,     DFM_OP_field_rn_##t, \
         DFM_OP_field_r_w_##t,      DFM_OP_field_rn_w_##t,      DFM_OP_field_w_##writeT},                    \
            w                                                                                                \
    }

// Value shape by storage class id: 0 any, 1 bit, 2 tinyint, 3 smallint,
// 4 unsigned smallint, 5 int, 6 unsigned int, 7 bigint, 8 unsigned bigint,
// 9 numeric, 10 float, 11 double, 12 string, 13 nstring, 14 binary,
// 15 uniqueidentifier, 16 time, 17 date, 18 timestamp, 19 record id,
// 20 varbit, 21 xml. "any" takes two words: a value of no known class is
// moved whole.
constexpr uint8_t kValueShape[22] = {
    DFM_VALUE_V8, DFM_VALUE_V4,  DFM_VALUE_V4, DFM_VALUE_V4, DFM_VALUE_V4,  DFM_VALUE_V4,  DFM_VALUE_V4,  DFM_VALUE_V8,
    DFM_VALUE_V8, DFM_VALUE_NUM, DFM_VALUE_V4, DFM_VALUE_V8, DFM_VALUE_STR, DFM_VALUE_STR, DFM_VALUE_STR, DFM_VALUE_STR,
    DFM_VALUE_V8, DFM_VALUE_V4,  DFM_VALUE_V8, DFM_VALUE_V8, DFM_VALUE_STR, DFM_VALUE_STR};

enum : uint8_t { F1, I16, F2, F4, F8, RID, STR, APMATH, DATE, TIME, TIMESTAMP };
// Field record by storage class id (same order as above).
constexpr uint8_t kFieldRecord[22] = {F2, F1,  F1,  I16, F2,  F4,   F4,   F8,        F8,  APMATH, F4,
                                      F8, STR, STR, STR, STR, TIME, DATE, TIMESTAMP, RID, STR,    STR};

}  // namespace

const dfm_ValueInstrRecord dfm_valueInstrRecords[4] = {value_record(DFM_VALUE_V4), value_record(DFM_VALUE_V8),
                                                       value_record(DFM_VALUE_STR), value_record(DFM_VALUE_NUM)};

// smallint reads with the i16 opcodes (sign extension) and skips and writes
// with the f2 ones.
const dfm_FieldInstrRecord dfm_fieldInstrRecords[11] = {
    DFM_FIELD_RECORD(f1, f1, f1, 1),
    DFM_FIELD_RECORD(i16, f2, f2, 2),
    DFM_FIELD_RECORD(f2, f2, f2, 2),
    DFM_FIELD_RECORD(f4, f4, f4, 4),
    DFM_FIELD_RECORD(f8, f8, f8, 8),
    DFM_FIELD_RECORD(rid, rid, rid, 8),
    DFM_FIELD_RECORD(str, str, str, 0),
    DFM_FIELD_RECORD(apmath, apmath, apmath, 0),
    DFM_FIELD_RECORD(date, date, date, 4),
    DFM_FIELD_RECORD(time, time, time, 8),
    DFM_FIELD_RECORD(timestamp, timestamp, timestamp, 8),
};

const dfm_ValueInstrRecord &dfm_valueInstrRecordOf(int classId) {
    return dfm_valueInstrRecords[kValueShape[classId >= 0 && classId < 22 ? classId : 0]];
}

const dfm_FieldInstrRecord &dfm_fieldInstrRecordOf(int classId) {
    return dfm_fieldInstrRecords[kFieldRecord[classId >= 0 && classId < 22 ? classId : 0]];
}
