#include "engine/catalog/id_counters.h"

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"

namespace {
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
    const bool takes = wide ? dom == 8 /* unsigned bigint */
                            : (dom == DOM_SMALLINT || dom == DOM_UNSIGNED_SMALLINT || dom == DOM_INT ||
                               dom == DOM_UNSIGNED_INT);
    if (takes) {
        catcur_use_index_on1(c, 0, 0);
        a_value v;
        val_init(v);
        int used = 0;
        if (catcur_max_value(c, 0, v, &used) && !v.null) {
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
    for (auto &n : narrow) n.store(0);
    for (auto &w : wide) w.store(0);
}

uint64_t a_cat_id_counters::Get(int entry) const {
    if (!in_range(entry)) return 0;
    if (entry < ID_COUNTER_FIRST_WIDE) return narrow[entry].load();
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
    if (!in_range(entry) || kSources[entry] == 0) return 0;
    if (entry < ID_COUNTER_FIRST_WIDE) return counters->narrow[entry].fetch_add(1) + 1u;
    return counters->wide[entry - ID_COUNTER_FIRST_WIDE].fetch_add(1) + 1u;
}
