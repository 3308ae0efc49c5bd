// The registry's listings as internal procedures 13 and 14: a row per
// SQL-callable built-in and per overload row, matching the registry.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engine/build/dfe_factory.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_meta.h"
#include "engine/operators/builtin_listing.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"

namespace {

// Compares the rows of two internal listing procedures with what the built-in registry and the
// operator factory table answer when asked directly, and checks how a third listing refuses a
// call. SetUp registers the listings and starts the registry before a test creates a procedure.
// The row tests open a df_ProcCall, fetch into one reused row until Fetch stops returning
// DF_PROC_OK, then close it and delete both objects. The static helpers read a column by its
// index.
class Listings : public TempStringFixture {
protected:
    void SetUp() override {
        TempStringFixture::SetUp();
        df_register_builtin_listings();
        blt_registry_start();
    }
    static int64_t number(dfv_Row &row, unsigned n) { return row.GetInt64Or(n, -99999); }
    static bool null(dfv_Row &row, unsigned n) { return row.IsNullOrUndefined(n); }
    // A NULL column comes back as an empty string here, so a test that must tell the two apart
    // asks null() instead.
    static std::string text(dfv_Row &row, unsigned n) {
        const char *t = row.ColumnCString(n);
        return t != nullptr ? t : "";
    }
};

// Unpacks the property word bit by bit and expects each part in its own column. With 0x01440302,
// column 2 is 2, column 3 is 3, bits 18-19 give 1 (NOT DETERMINISTIC), bits 20-21 give 0
// (OPTIMIZE), and columns 7 and 9 are 1 from bits 22 and 24.
TEST_F(Listings, ARowPerSqlBuiltinWithItsPropertyWord) {
    EXPECT_STREQ(df_proc_internal_name(DF_PROC_DFE_BUILTINS), "ov_dbg_dfe_builtins");
    EXPECT_EQ(df_proc_internal_index("ov_dbg_dfe_overloads"), DF_PROC_DFE_OVERLOADS);
    df_ProcCall *p = df_proc_create_internal(DF_PROC_DFE_BUILTINS);
    ASSERT_NE(p, nullptr);
    dfv_RowValues &row = *dfv_RowValues::New(nullptr, DF_BUILTINS_COLUMNS);
    for (int pass = 0; pass < 2; ++pass) {  // opened twice, the same rows
        ASSERT_EQ(p->Open(nullptr), DF_PROC_OK);
        int id = 0;
        while (p->Fetch(&row) == DF_PROC_OK) {
            const uint32_t word = blt_builtin_property_word(id);
            EXPECT_EQ(number(row, 0), id);
            EXPECT_EQ(text(row, 1), blt_builtin_name(id));
            EXPECT_EQ(number(row, 2), word & 0xFF);
            EXPECT_EQ(number(row, 3), (word >> 8) & 0xFF);
            static const char *const kDet[] = {"DETERMINISTIC", "NOT DETERMINISTIC", "ADETERMINISTIC"};
            static const char *const kOpt[] = {"OPTIMIZE", "OPTIMIZATION_IF_NOT_REUSABLE", "OPEN"};
            // A two-bit part can hold 3, but the name arrays have three entries, so these
            // assertions must come before the lookups.
            ASSERT_LT((word >> 18) & 3, 3u);
            ASSERT_LT((word >> 20) & 3, 3u);
            EXPECT_EQ(text(row, 5), kDet[(word >> 18) & 3]);
            EXPECT_EQ(text(row, 6), kOpt[(word >> 20) & 3]);
            EXPECT_EQ(number(row, 7), (word >> 22) & 1);
            EXPECT_EQ(number(row, 8), (word >> 23) & 1);
            for (unsigned b = 0; b < 5; ++b) EXPECT_EQ(number(row, 9 + b), (word >> (24 + b)) & 1);
            // An id without a descriptor still has its row, with 0 in this column.
            EXPECT_EQ(number(row, 14), blt_find_by_id(id) != nullptr ? 1 : 0) << id;
            ++id;
        }
        // An error also ends the fetch loop, so the total is what catches a listing cut short. Ids
        // run from 0 to 235 without gaps.
        EXPECT_EQ(id, 236);
        p->Close();
    }
    delete p;
    delete &row;
}

TEST_F(Listings, ARowPerOverloadRowOfTheOperatorsThenTheBuiltins) {
    // What the registry holds: the factory table's operator descriptors,
    // then the built-ins by id.
    int expected = 0;
    for (uint32_t t = 0; t < DFE_FACTORY_TABLE_SIZE; ++t) {
        const dfe_Factory *f = dfe_factory_for(t);
        const a_dfe_meta *m = f != nullptr ? f->GetMeta() : nullptr;
        if (m != nullptr) expected += m->OverloadCount();
    }
    std::map<int, int> rows_of;  // built-in id: its rows
    for (int id = 0; id < BLT_ID_COUNT; ++id)
        if (const a_dfe_meta *m = blt_find_by_id(id)) {
            // The entry is made even for a count of 0, and such an entry would have no partner in
            // listed, so the final map comparison also demands at least one overload row per
            // descriptor.
            rows_of[id] = m->OverloadCount();
            expected += m->OverloadCount();
        }
    df_ProcCall *p = df_proc_create_internal(DF_PROC_DFE_OVERLOADS);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->Open(nullptr), DF_PROC_OK);
    dfv_RowValues &row = *dfv_RowValues::New(nullptr, DF_OVERLOADS_COLUMNS);
    int count = 0, last_id = -1;
    bool in_builtins = false;
    std::map<int, int> listed;
    while (p->Fetch(&row) == DF_PROC_OK) {
        ++count;
        // A NULL in column 1 marks a built-in's row; an operator's row has its NULL in column 2.
        // Once a built-in was seen, no operator may follow.
        if (null(row, 1)) {
            in_builtins = true;
            const int id = int(number(row, 2));
            EXPECT_GE(id, last_id);
            last_id = id;
            const a_dfe_meta *m = blt_find_by_id(id);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(text(row, 0), m->name);
            const int r = int(number(row, 5));
            // The overload number restarts at 0 for each id: two rows must carry 0 and then 1,
            // which leaves listed[id] at 2.
            EXPECT_EQ(r, listed[id]++);
            const dfe_Overload *o = m->Overload(r);
            EXPECT_EQ(number(row, 6), o->count);
            EXPECT_EQ(number(row, 8), o->flags & 1);
            EXPECT_EQ(number(row, 10), val_domain(o->result_type).catalog_id);
            // Four argument places fill two column groups, 11-14 and 15-18. With two arguments,
            // 11, 12, 15 and 16 hold values and the other four are NULL.
            for (unsigned a = 0; a < 4; ++a) {
                EXPECT_EQ(null(row, 11 + a), a >= o->count) << id;
                EXPECT_EQ(null(row, 15 + a), a >= o->count) << id;
            }
        } else {
            EXPECT_FALSE(in_builtins) << "operator rows come first";
            EXPECT_TRUE(null(row, 2));
        }
    }
    p->Close();
    delete p;
    delete &row;
    EXPECT_EQ(count, expected);
    // This must precede the lookups below, because listed[0] and listed[237] would insert an entry
    // if it were absent.
    EXPECT_EQ(listed, rows_of);
    EXPECT_GT(listed[0], 0);       // abs
    EXPECT_EQ(listed[237], 2);     // convert_str_to_time
    EXPECT_EQ(listed.count(35), 0u);  // cume_disc has no rows
}

// Internal procedure 12 is the expression listing: a plain user is refused
// before anything is prepared; a DBA's call without its one argument fails
// with the listing's own error.
TEST_F(Listings, TheExpressionListingIsProcedureTwelve) {
    EXPECT_STREQ(df_proc_internal_name(DF_PROC_DFE_LIST), "ov_dbg_dfe_list");
    EXPECT_EQ(df_proc_internal_index("ov_dbg_dfe_list"), DF_PROC_DFE_LIST);
    std::unique_ptr<df_ProcCall> p(df_proc_create_internal(DF_PROC_DFE_LIST));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Open(nullptr), DF_PROC_ERROR);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_PERMISSION));
    EXPECT_FALSE(p->IsOpen());
    // The refusal is cleared so that the error read after the next Open can only come from that
    // call.
    err_clear();
    conn.log_flags |= CONN_LOG_INTERNAL;  // every authority
    EXPECT_EQ(p->Open(nullptr), DF_PROC_ERROR);
    const char *text = req_error_param(&request.error, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("108600"), std::string::npos) << text;
    dfv_RowValues &row = *dfv_RowValues::New(nullptr, DFE_DEBUG_LIST_COLUMNS);
    // Fetching after a failed Open reports the end of the rows, not another error.
    EXPECT_EQ(p->Fetch(&row), DF_PROC_END);
    p->Close();
    delete &row;
    conn.log_flags &= ~CONN_LOG_INTERNAL;
    err_clear();
}

}  // namespace
