/*
 * Keeps the highest id used per kind of catalog object in atomic counters and hands out new ids
 * from them. A refresh reads the largest first-column value from the catalog table behind an entry
 * and stores it; afterwards ids come from the counter alone, without reading the catalog. Object
 * ids go one step further: the counter may first be raised to a floor, and the new id is recorded
 * as a row in the object table if there is one. The counters must therefore be refreshed before
 * ids are taken from them.
 */
#include "engine/catalog/id_counters.h"

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/values/datetime.h"
#include "engine/values/row.h"

namespace {
// Indexed by counter entry, so the order must match the ID_COUNTER_ values. A 0 marks an entry
// without a catalog table, which is never handed out from.
const uint32_t kSources[ID_COUNTER_COUNT] = {
    CATID_ISYSTAB,     CATID_ISYSPROCEDURE,        CATID_ISYSTRIGGER, CATID_ISYSPUBLICATION,
    CATID_ISYSSYNC,    0,                          CATID_ISYSREMOTETYPE, CATID_ISYSREMOTEOPTIONTYPE,
    CATID_ISYSJAR,     CATID_ISYSJARCOMPONENT,     CATID_ISYSJAVACLASS, CATID_ISYSEVENT,
    CATID_ISYSWEBSERVICE, 0,                       CATID_ISYSOBJECT,  0,
    0,
};

bool in_range(int entry) { return entry >= 0 && entry < ID_COUNTER_COUNT; }

// The largest value of the first column of the catalog table, read through
// a descending scan of its first column; 0 for an empty or missing table or
// a domain the entry does not take.
uint64_t largest_id(Database *db, uint32_t table_id, bool wide) {
    a_catalog_cursor *c = cat_catalog_cursor(db, table_id);
    if (!c) return 0;
    uint64_t answer = 0;
    a_column_def *first = c->table->columns;
    const uint32_t dom = first ? first->domain.code : 0;
    // A wide entry accepts only the 64-bit domain and a narrow one only the four smaller integer
    // domains, because the value words are read differently for each.
    const bool takes = wide ? dom == 8 /* unsigned bigint */
                            : (dom == DOM_SMALLINT || dom == DOM_UNSIGNED_SMALLINT || dom == DOM_INT ||
                               dom == DOM_UNSIGNED_INT);
    if (takes) {
        catcur_use_index_on1(c, 0, 0);
        a_value v;
        val_init(v);
        int used = 0;
        if (catcur_max_value(c, 0, v, &used) && !v.null) {
            // The wide value is joined from its low and high words: 5 and 1 give 4294967301. A
            // smallint is sign-extended to 32 bits first, so -1 reads as 4294967295, whereas an
            // unsigned smallint is zero-extended.
            if (wide)
                answer = uint64_t(uint32_t(v.word0)) | uint64_t(v.word1) << 32;
            else if (dom == DOM_SMALLINT)
                answer = uint32_t(int32_t(int16_t(v.word0)));
            else if (dom == DOM_UNSIGNED_SMALLINT)
                answer = uint16_t(v.word0);
            else
                answer = uint32_t(v.word0);
        }
        val_release(v);
    }
    catcur_free(c);
    return answer;
}
}  // namespace

a_cat_id_counters::a_cat_id_counters() {
    // Stored explicitly because before C++20 a default-constructed atomic holds no defined value.
    for (auto &n : narrow) n.store(0);
    for (auto &w : wide) w.store(0);
}

uint64_t a_cat_id_counters::Get(int entry) const {
    if (!in_range(entry)) return 0;
    if (entry < ID_COUNTER_FIRST_WIDE) return narrow[entry].load();
    // Wide entries have their own array starting at entry 13, so entry 14 is wide[1].
    return wide[entry - ID_COUNTER_FIRST_WIDE].load();
}

void a_cat_id_counters::Set(int entry, uint64_t value) {
    if (!in_range(entry)) return;
    if (entry < ID_COUNTER_FIRST_WIDE)
        narrow[entry].store(uint32_t(value));
    else
        wide[entry - ID_COUNTER_FIRST_WIDE].store(value);
}

uint32_t cat_id_counter_source(int entry) { return in_range(entry) ? kSources[entry] : 0; }

bool cat_refresh_id_counter(a_cat_id_counters *counters, Database *db, int entry) {
    if (!in_range(entry)) return false;
    const uint32_t source = kSources[entry];
    if (source == 0) {
        counters->Set(entry, ~uint64_t(0));
        return true;
    }
    a_request_error_state saved;
    req_save_error(&saved);
    // The scan starts with no error pending, and restoring the saved state afterwards keeps
    // whatever it raises away from the request.
    err_clear();
    const uint64_t value = largest_id(db, source, entry >= ID_COUNTER_FIRST_WIDE);
    req_restore_error(&saved);
    counters->Set(entry, value);
    return true;
}

void cat_refresh_id_counters(a_cat_id_counters *counters, Database *db) {
    for (int e = 0; e < ID_COUNTER_COUNT; e++) cat_refresh_id_counter(counters, db, e);
}

uint64_t cat_next_id(a_cat_id_counters *counters, int entry) {
    // Entries without a source are turned away before the add, so their all-ones mark is not
    // changed.
    if (!in_range(entry) || kSources[entry] == 0) return 0;
    // fetch_add answers the old value, so one is added again to get the stored one: two workers
    // meeting a counter at 41 receive 42 and 43.
    if (entry < ID_COUNTER_FIRST_WIDE) return counters->narrow[entry].fetch_add(1) + 1u;
    return counters->wide[entry - ID_COUNTER_FIRST_WIDE].fetch_add(1) + 1u;
}

namespace {
// Indexed by object kind, with an empty text for 0. A new kind needs its text here, since an
// element without an initializer would be a null pointer.
const char *const kObjectTypeNames[OBJECT_KIND_LAST + 1] = {
    "",
    "TABLE          ", "VIEW           ", "MAT VIEW       ", "COLUMN         ", "INDEX          ",
    "PROCEDURE      ", "TRIGGER        ", "EVENT          ", "USER           ", "PUB            ",
    "RMT TYPE       ", "LOGIN          ", "JAR            ", "JAVA CLASS     ", "JOIN INDEX     ",
    "SERVICE        ",
};

// Zero-based column positions in an ISYSOBJECT row, as used by the cursor's set calls.
enum : uint32_t { OBJECT_ID = 0, OBJECT_STATUS = 1, OBJECT_TYPE = 2, OBJECT_CREATION_TIME = 3 };

// The object table when the database has one (with its columns); looking
// for it raises nothing.
TableDef *object_table(Database *db) {
    TableDef *t = cat_table_find_loaded(db, CATID_ISYSOBJECT);
    // Opening is tried only while the catalog is open. On both paths the caller ends up with a
    // reference it must release.
    if (!t && (db->catalog.state_bits & CAT_STATE_CATALOG_OPEN)) {
        a_request_error_state saved;
        req_save_error(&saved);
        int status = 0;
        t = cat_open_table(db, &status, CATID_ISYSOBJECT, 0x20000, false, false);
        req_restore_error(&saved);
    }
    if (t && !t->columns) {
        t->Release();
        return nullptr;
    }
    return t;
}
}  // namespace

const char *cat_object_type_name(int type) {
    return type >= 0 && type <= OBJECT_KIND_LAST ? kObjectTypeNames[type] : "";
}

bool cat_insert_object_row(Database *db, uint64_t object_id, int type, int status) {
    TableDef *t = object_table(db);
    // Having no object table is not a failure: the id stays valid and its row can be inserted
    // later.
    if (!t) return true;
    a_timestamp now{0, 0};
    dt_now_timestamp(&now);
    a_catalog_cursor *c = catcur_create(t, 0);
    catcur_set_column_bigint(c, OBJECT_ID, uint32_t(object_id), uint32_t(object_id >> 32));
    catcur_set_column_data(c, OBJECT_STATUS, uint32_t(status));
    catcur_set_column_data(c, OBJECT_TYPE, uint32_t(type));
    catcur_set_column_timestamp(c, OBJECT_CREATION_TIME, now.minutes, now.micros);
    // A pending error counts as failure even if the insert itself answers success.
    const bool ok = catcur_insert_row(c, 0, 0) != 0 && !err_pending();
    catcur_free(c);
    t->Release();
    return ok;
}

uint64_t cat_alloc_object_id(Database *db, int type, int status, uint64_t floor) {
    if (type < OBJECT_KIND_FIRST || type > OBJECT_KIND_LAST || status < 1 || status > 254) return 0;
    std::atomic<uint64_t> &counter = db->catalog.id_counters.wide[ID_COUNTER_OBJECT - ID_COUNTER_FIRST_WIDE];
    uint64_t seen = counter.load();
    // Raises the counter to the floor and never lowers it; a failed exchange reloads seen, so the
    // loop ends once another worker has gone past the floor. With the counter at 100 and a floor
    // of 250 the id is 251; with the counter at 300 it is 301.
    while (seen < floor && !counter.compare_exchange_weak(seen, floor)) {
    }
    const uint64_t id = counter.fetch_add(1) + 1;
    // If the row cannot be inserted the counter stays advanced, which leaves a gap and not an id
    // that could be given out twice.
    return cat_insert_object_row(db, id, type, status) ? id : 0;
}

