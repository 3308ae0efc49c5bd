// The id counters: each entry recomputed from its catalog table's first
// column (by domain; the unsourced entries -1), the request's error state
// kept across a refresh, and ids handed out by 8 workers at once all
// different and without gaps.
#include <algorithm>
#include <mutex>
#include <set>

#include "engine/catalog/id_counters.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "tests/engine/catalog_services/catalog_fixture.h"

namespace {

using catalog_test::CatalogTables;
using catalog_test::D_BIGINT;
using catalog_test::D_SMALLINT;
using catalog_test::D_UBIGINT;
using catalog_test::D_UINT;
using catalog_test::D_VARCHAR;

// Exercises the counter array kept in db->catalog in two ways. The first test fills published
// catalog tables with rows, commits, refreshes the counters from them and reads the results with
// Get. The second starts from values written with Set and lets concurrent sessions draw ids
// through cat_next_id. In both, a counter holds the last id given out, so the next draw returns
// one more.
class IdCounters : public CatalogTables {};

TEST_F(IdCounters, EachEntryTakesTheLargestIdOfItsTable) {
    make_published(CATID_ISYSOBJECT, "ISYSOBJECT", {{"object_id", D_UBIGINT, 0, false}}, {{0}});
    make_published(CATID_ISYSPROCEDURE, "ISYSPROCEDURE", {{"proc_id", D_BIGINT, 0, false}}, {{0}});
    make_published(CATID_ISYSEVENT, "ISYSEVENT", {{"event_id", D_SMALLINT, 0, false}}, {{0}});
    make_published(CATID_ISYSWEBSERVICE, "ISYSWEBSERVICE", {{"service_id", D_UINT, 0, false}}, {{0}});
    make_published(CATID_ISYSTRIGGER, "ISYSTRIGGER",
                   {{"trigger_id", D_UINT, 0, false}, {"name", D_VARCHAR, 20, false}}, {});  // no index
    session([&](table_test::Session &s) {
        s.begin();
        const std::string name(30, 'n');
        // The largest id sits in the middle, so neither the first nor the last row inserted gives
        // the expected 900.
        for (int64_t id : {5, 900, 77})
            insert(CATID_ISYSTAB, {I(id), I(0), B(0), I(1), I(0), I(0), I(0), I(0), B(id), N(), S(name), I(1),
                                   S("N"), I(1), N(), N(), N(), N(), S("N")});
        // Two of these need more than 32 bits: cut to the low half, (1 << 40) + 5 would read as 5
        // and 1 << 40 as 0.
        for (int64_t id : {int64_t(1) << 40, int64_t(3), (int64_t(1) << 40) + 5}) insert(CATID_ISYSOBJECT, {B(id)});
        // A row is present, so the 0 expected below comes from the column's domain and not from an
        // empty table.
        insert(CATID_ISYSPROCEDURE, {B(44)});
        for (int64_t id : {12, 300, 7}) insert(CATID_ISYSEVENT, {I(id)});
        for (int64_t id : {8, 61, 19}) insert(CATID_ISYSTRIGGER, {I(id), S("t")});
        s.commit();

        a_cat_id_counters &k = db->catalog.id_counters;
        // A pending error survives the refresh as it was.
        err_raise(CAT_ST_NOT_FOUND);
        cat_refresh_id_counters(&k, db);
        EXPECT_EQ(err_current_index(), CAT_ST_NOT_FOUND);
        err_clear();
        EXPECT_EQ(k.Get(ID_COUNTER_TABLE), 900u);
        EXPECT_EQ(k.Get(ID_COUNTER_OBJECT), (uint64_t(1) << 40) + 5);
        EXPECT_EQ(k.Get(ID_COUNTER_PROCEDURE), 0u) << "a bigint id column gives 0";
        EXPECT_EQ(k.Get(ID_COUNTER_EVENT), 300u);
        EXPECT_EQ(k.Get(ID_COUNTER_TRIGGER), 61u) << "found by a scan without an index";
        EXPECT_EQ(k.Get(ID_COUNTER_WEB_SERVICE), 0u) << "an empty table gives 0";
        EXPECT_EQ(k.Get(ID_COUNTER_JAR), 0u) << "a missing table gives 0";
        EXPECT_EQ(k.Get(ID_COUNTER_UNUSED_5), 0xFFFFFFFFu);
        for (int e : {13, 15, 16}) EXPECT_EQ(k.Get(e), ~uint64_t(0)) << e;
        EXPECT_EQ(cat_next_id(&k, ID_COUNTER_TABLE), 901u);
        // This entry counts in 32 bits: 0xFFFFFFFF plus one wraps to 0 instead of becoming
        // 0x100000000.
        EXPECT_EQ(cat_next_id(&k, ID_COUNTER_UNUSED_5), 0u);
        EXPECT_FALSE(cat_refresh_id_counter(&k, db, 17));
    });
}

TEST_F(IdCounters, EightWorkersGetDistinctIdsOfEveryKind) {
    a_cat_id_counters &k = db->catalog.id_counters;
    k.Set(ID_COUNTER_TABLE, 1000);
    // The 100th draw returns 1 << 33, where the low half wraps to 0 and the high half goes from 1
    // to 2.
    k.Set(ID_COUNTER_OBJECT, (uint64_t(1) << 33) - 100);  // crosses the 32-bit boundary
    k.Set(ID_COUNTER_EVENT, 0);
    constexpr int kWorkers = 8, kEach = 3000;
    std::mutex lock;
    std::vector<uint64_t> tables, objects, events;
    std::vector<std::function<void(table_test::Session &)>> fns;
    for (int w = 0; w < kWorkers; w++)
        fns.push_back([&](table_test::Session &) {
            // Ids are gathered per worker and merged once at the end, so the mutex does not space
            // out the draws that should collide.
            std::vector<uint64_t> t, o, e;
            for (int i = 0; i < kEach; i++) {
                t.push_back(cat_next_id(&k, ID_COUNTER_TABLE));
                o.push_back(cat_next_id(&k, ID_COUNTER_OBJECT));
                e.push_back(cat_next_id(&k, ID_COUNTER_EVENT));
            }
            std::lock_guard<std::mutex> g(lock);
            tables.insert(tables.end(), t.begin(), t.end());
            objects.insert(objects.end(), o.begin(), o.end());
            events.insert(events.end(), e.begin(), e.end());
        });
    // The vectors are read below without the lock, which relies on every worker having finished
    // here.
    sessions(fns);
    auto check = [](std::vector<uint64_t> v, uint64_t first) {
        std::sort(v.begin(), v.end());
        ASSERT_EQ(v.size(), size_t(kWorkers * kEach));
        // After sorting, one comparison catches both faults: 1001, 1002, 1002 fails at index 2,
        // where 1003 is due, and a gap fails the same way.
        for (size_t i = 0; i < v.size(); i++) ASSERT_EQ(v[i], first + i) << "a repeated or skipped id";
    };
    check(tables, 1001);
    check(objects, (uint64_t(1) << 33) - 99);
    check(events, 1);
    EXPECT_EQ(k.Get(ID_COUNTER_TABLE), 1000u + kWorkers * kEach);
}

}  // namespace
