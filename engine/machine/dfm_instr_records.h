// The instruction records of the storage classes: which operations read,
// write and pass a value of a class (the value record) and which row-field
// opcodes read, skip and write it in a stored row (the field record). The
// code generator takes its memory reads, stores and call-argument
// instructions from the value record of a node's class, the read-machine
// and row-program builders their field instructions from the field record.
//
// Both tables are constant data; a class id outside 0..21 reads the record
// of class 0.
#pragma once

#include <stdint.h>

// Four shapes: V4 (one 32-bit word), V8 (two words), string (a counted
// string object) and numeric (a counted decimal buffer). readOp, writeOp and
// argOp are operation codes (dfm_operationOpcodes gives the opcode).
struct dfm_ValueInstrRecord {
    uint32_t twoWords;
    uint32_t isRef;
    uint32_t readOp;
    uint32_t writeOp;
    uint32_t argOp;
};

// Seven opcodes in order (skip, skip nullable, read, read nullable, read to
// destination, read nullable to destination, write) and the stored width
// (0 for the varying types).
struct dfm_FieldInstrRecord {
    uint16_t ops[7];
    uint16_t width;
};
enum : uint32_t {
    DFM_FIELD_SKIP = 0,
    DFM_FIELD_SKIPN = 1,
    DFM_FIELD_READ = 2,
    DFM_FIELD_READN = 3,
    DFM_FIELD_READ_DEST = 4,
    DFM_FIELD_READN_DEST = 5,
    DFM_FIELD_WRITE = 6,
};

enum : uint32_t { DFM_VALUE_V4 = 0, DFM_VALUE_V8 = 1, DFM_VALUE_STR = 2, DFM_VALUE_NUM = 3 };
extern const dfm_ValueInstrRecord dfm_valueInstrRecords[4];
// f1, i16, f2, f4, f8, rid, str, apmath, date, time, timestamp.
extern const dfm_FieldInstrRecord dfm_fieldInstrRecords[11];

const dfm_ValueInstrRecord &dfm_valueInstrRecordOf(int classId);
const dfm_FieldInstrRecord &dfm_fieldInstrRecordOf(int classId);
