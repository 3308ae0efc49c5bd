// The id counters of a database: for 17 kinds of catalog object the highest
// id in use, recomputed from the catalog at start and on demand, and the
// hand-out of the next id of a kind. Entries 0-12 are 32-bit, 13-16 64-bit.
//
// Entry: source (the largest value of the table's first column)
//   0 ISYSTAB, 1 ISYSPROCEDURE, 2 ISYSTRIGGER, 3 ISYSPUBLICATION, 4 ISYSSYNC,
//   5 none (-1), 6 ISYSREMOTETYPE, 7 ISYSREMOTEOPTIONTYPE, 8 ISYSJAR,
//   9 ISYSJARCOMPONENT, 10 ISYSJAVACLASS, 11 ISYSEVENT, 12 ISYSWEBSERVICE,
//   13 none (-1), 14 ISYSOBJECT, 15 none (-1), 16 none (-1).
//
// Concurrency: every entry is one atomic word; cat_next_id adds one and
// answers the sum in a single atomic step, so ids handed out at the same
// time by many workers are all different. A refresh stores the catalog's
// largest value; a refresh running beside hand-outs would hand out ids
// again, so callers refresh only while they hold the catalog exclusively
// (the database start, or a statement that holds it).
#pragma once

#include <stdint.h>

#include <atomic>

class Database;

enum : int {
    ID_COUNTER_TABLE = 0,
    ID_COUNTER_PROCEDURE = 1,
    ID_COUNTER_TRIGGER = 2,
    ID_COUNTER_PUBLICATION = 3,
    ID_COUNTER_SYNC = 4,
    ID_COUNTER_UNUSED_5 = 5,
    ID_COUNTER_REMOTE_TYPE = 6,
    ID_COUNTER_REMOTE_OPTION = 7,
    ID_COUNTER_JAR = 8,
    ID_COUNTER_JAR_COMPONENT = 9,
    ID_COUNTER_JAVA_CLASS = 10,
    ID_COUNTER_EVENT = 11,
    ID_COUNTER_WEB_SERVICE = 12,
    ID_COUNTER_UNUSED_13 = 13,
    ID_COUNTER_OBJECT = 14,
    ID_COUNTER_UNUSED_15 = 15,
    ID_COUNTER_UNUSED_16 = 16,
    ID_COUNTER_COUNT = 17,
    ID_COUNTER_FIRST_WIDE = 13,
};

struct a_cat_id_counters {
    std::atomic<uint32_t> narrow[ID_COUNTER_FIRST_WIDE];
    std::atomic<uint64_t> wide[ID_COUNTER_COUNT - ID_COUNTER_FIRST_WIDE];
    a_cat_id_counters();
    // The entry's value (a 32-bit entry zero-extended); 0 for an entry out
    // of range.
    uint64_t Get(int entry) const;
    void Set(int entry, uint64_t value);
};

// The catalog table an entry is computed from; 0 for the entries set to -1.
uint32_t cat_id_counter_source(int entry);
// Recomputes one entry from the catalog (the error state of the request is
// kept as it was); false for an entry out of range.
bool cat_refresh_id_counter(a_cat_id_counters *counters, Database *db, int entry);
// Every entry.
void cat_refresh_id_counters(a_cat_id_counters *counters, Database *db);
// The next id of the kind: the entry plus one, stored back in the same
// atomic step. 0 for an entry out of range or one set to -1.
uint64_t cat_next_id(a_cat_id_counters *counters, int entry);

// Object ids: every table, index and other catalog object carries a 64-bit
// object id unique in the database, with its ISYSOBJECT row.
enum : int {
    OBJECT_KIND_FIRST = 1,   // 1 table, 2 view, 3 materialized view, 4 column,
    OBJECT_KIND_INDEX = 5,   // 5 index, 6 procedure, ... 16 web service
    OBJECT_KIND_USER = 9,
    OBJECT_KIND_LAST = 16,
};
// The display name of an object kind (a 15-character text, blank-padded;
// the empty text for 0 and kinds outside 1-16).
const char *cat_object_type_name(int type);
// A new object id of the type with the status (1-254): entry 14 raised to
// at least floor first (the largest id the caller knows to be in use), then
// one more; its ISYSOBJECT row (type, status, now) inserted when the
// database has its object table. 0 for a type outside 1-16 or a status
// outside 1-254 (the counter is not advanced) and when the row could not
// be inserted (its error pending).
uint64_t cat_alloc_object_id(Database *db, int type, int status, uint64_t floor = 0);
// The ISYSOBJECT row of an object id that was handed out before the
// database had its object table; false (error pending) when not inserted.
bool cat_insert_object_row(Database *db, uint64_t object_id, int type, int status);

