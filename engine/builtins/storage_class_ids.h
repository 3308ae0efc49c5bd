// The storage classes by their numbers, short names for the tables that
// list classes by the dozen (the CAST table, host values).
#pragma once

namespace storage_class_ids {
enum : int {
    ANY = 0,
    BIT = 1,
    TINY = 2,
    SMALL = 3,
    USMALL = 4,
    INT = 5,
    UINT = 6,
    BIG = 7,
    UBIG = 8,
    NUM = 9,
    FLOAT = 10,
    DOUBLE = 11,
    STR = 12,
    NSTR = 13,
    BIN = 14,
    UUID = 15,
    TIME = 16,
    DATE = 17,
    TS = 18,
    RID = 19,
    VARBIT = 20,
    XML = 21,
};
}  // namespace storage_class_ids
