// Procedure cost histories in their ISYSPROCEDURE rows of a database made
// by the creating start and given the procedure table as the system scripts
// make it (ten columns, keyed on proc_id): a history saved into its row
// (avg_num_rows and avg_cost as REAL, stats as 12-byte entries read back by
// python3 struct) comes back after a stop and a start with the same
// averages and entries, and its averages go on decaying from there; the
// other procedure's row is left as it was; a procedure without a row reads
// and writes nothing. A database without the table, or with the table's
// five leading columns only, reads no figures and is never written, and
// neither leaves an error behind.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/catalog_init.h"
#include "engine/log/commit.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/stats/cost_model.h"
#include "engine/stats/disk_model.h"
#include "engine/stats/proc_cost_history.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "tests/engine/colstat_store/colstat_support.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/stats/call_args.h"
#include "tests/support/python_oracle.h"

namespace {

using namespace colstat_test;

enum : uint32_t { D_UINT = 6, D_UBIGINT = 8, D_FLOAT = 11, D_CHAR = 14, D_VARCHAR = 15, D_LONG_BINARY = 23 };

constexpr const char *kName = "proccost";

// ISYSPROCEDURE owned by the system user (so it gets catalog id 14), with
// its first `columns` columns and a primary key on proc_id, and one row per
// procedure id (the figures NULL); committed.
void make_procedure_table(life_test::DbaSession &s, size_t columns, const std::vector<uint32_t> &ids) {
    const std::vector<a_new_column> all = {
        {"proc_id", D_UINT, 0, false},      {"creator", D_UINT, 0, false},   {"object_id", D_UBIGINT, 0, false},
        {"proc_name", D_VARCHAR, 128, false}, {"proc_defn", D_VARCHAR, 400, true}, {"replicate", D_CHAR, 1, true},
        {"srvid", D_UINT, 0, true},         {"avg_num_rows", D_FLOAT, 0, true}, {"avg_cost", D_FLOAT, 0, true},
        {"stats", D_LONG_BINARY, 0, true}};
    s.begin();
    int status = 0;
    TableDef *t = ddl_create_table(s.c, "ISYSPROCEDURE", 0,
                                   std::vector<a_new_column>(all.begin(), all.begin() + columns), &status);
    ASSERT_NE(t, nullptr) << status << " " << err_current_index();
    EXPECT_EQ(t->table_id, uint32_t(CATID_ISYSPROCEDURE));
    a_new_index pk{"procedure_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}};
    ASSERT_NE(ddl_create_index(t, pk), nullptr) << err_current_index();
    a_catalog_cursor *c = catcur_create(t, 0);
    for (uint32_t id : ids) {
        catcur_set_column_uint(c, SYSPROC_PROC_ID, id);
        catcur_set_column_uint(c, SYSPROC_CREATOR, 1);
        catcur_set_column_bigint(c, SYSPROC_OBJECT_ID, 7000 + id, 0);
        catcur_set_column_string(c, SYSPROC_PROC_NAME, ("p" + std::to_string(id)).c_str());
        ASSERT_EQ(catcur_insert_row(c, 1, 0), 1) << err_current_index();
    }
    catcur_free(c);
    t->Release();
    ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
}

// The figures of a procedure's row as one line ("none" without a row,
// "-" for NULL): avg_num_rows, avg_cost, the stats bytes in hex.
std::string row_text(uint32_t id) {
    a_catalog_cursor *c = catcur_open(CATID_ISYSPROCEDURE);
    if (c == nullptr) return "none";
    catcur_set_key(c, SYSPROC_PROC_ID, id);
    std::string out = "none";
    if (catcur_fetch_next(c) == 1) {
        char b[64];
        out.clear();
        for (uint32_t n : {uint32_t(SYSPROC_AVG_NUM_ROWS), uint32_t(SYSPROC_AVG_COST)}) {
            if (catcur_is_null(c, n)) {
                out += "- ";
            } else {
                snprintf(b, sizeof b, "%.9g ", catcur_get_float(c, n));
                out += b;
            }
        }
        if (catcur_is_null(c, SYSPROC_STATS)) {
            out += "-";
        } else {
            for (unsigned char ch : bytes_of(c, SYSPROC_STATS)) {
                snprintf(b, sizeof b, "%02x", ch);
                out += b;
            }
        }
    }
    catcur_free(c);
    return out;
}

using Args = proc_cost_test::CallArgs;

struct Figures {
    float avg_cost = 0, avg_rows = 0;
    std::vector<int32_t> keys;
    std::vector<float> costs, rows;
};

Figures figures_of(const ProcCostHistory &h) {
    Figures f;
    f.avg_cost = h.average_cost();
    f.avg_rows = h.average_rows();
    for (uint16_t i = 0; i < h.count(); ++i) {
        f.keys.push_back(h.key(i));
        f.costs.push_back(h.entry_cost(i));
        f.rows.push_back(h.entry_rows(i));
    }
    return f;
}

class ProcCostStore : public CreatedDatabaseTest {
protected:
    ProcCostStore() : CreatedDatabaseTest("proc cost store", "proccost.odb", kName) {}
    void session(const std::function<void(life_test::DbaSession &)> &body) {
        life_test::in_dba_session<life_test::DbaSession>(db, [&](life_test::DbaSession &s) {
            body(s);
            EXPECT_FALSE(err_pending()) << err_current_index();
            err_clear();
        });
    }
    void restart() {
        ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
        db->Release();
        db = nullptr;
        ASSERT_EQ(db_start(kName, path.c_str(), DbStartSwitches(), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    }
};

}  // namespace

TEST_F(ProcCostStore, AHistorySavedInItsRowSurvivesARestart) {
    Figures saved;
    std::string other_before;
    session([&](life_test::DbaSession &s) {
        make_procedure_table(s, 10, {7, 8});
        other_before = row_text(8);
        EXPECT_EQ(other_before, "- - -");
        CatalogProcCostStore store(db, 7);
        EXPECT_EQ(store.ColumnCount(), 10u);
        ProcCostHistory h(&store);
        EXPECT_TRUE(h.flags() & ProcCostHistory::NO_SAMPLE_YET) << "NULL figures: the defaults stay";
        EXPECT_EQ(h.average_cost(), 10000.0f);
        // Averages of about 1 s and 100 rows, and calls with arguments that
        // deviate from them: each gets its entry.
        h.RecordSample(nullptr, 1.0f, 100.0f);
        for (int k = 0; k < 6; ++k) {
            Args a{k, 40 + k};
            h.RecordSample(&a.row, 4.0f + k, 300.0f + 500.0f * k);
            for (int i = 0; i < 20; ++i) h.RecordSample(nullptr, 1.0f, 100.0f);
        }
        ASSERT_GT(h.count(), 2);
        h.SaveIfWritable();
        saved = figures_of(h);
        ASSERT_GT(saved.keys.size(), 0u) << "entries that still deviate are kept";
        // The stored bytes: 12 an entry, read by python3 struct as key,
        // rows, cost; the averages as REAL.
        const std::string text = row_text(7);
        const size_t sp = text.rfind(' ');
        ASSERT_NE(sp, std::string::npos);
        const std::string hex = text.substr(sp + 1);
        ASSERT_EQ(hex.size(), 24u * saved.keys.size()) << text;
        char line[160];
        snprintf(line, sizeof line, "%.9g %.9g", saved.avg_rows, saved.avg_cost);
        EXPECT_EQ(text.substr(0, sp), line);
        std::vector<std::string> expect;
        for (size_t i = 0; i < saved.keys.size(); ++i) {
            snprintf(line, sizeof line, "%d %.9g %.9g", saved.keys[i], saved.rows[i], saved.costs[i]);
            expect.push_back(line);
        }
        const std::string script = R"(
import sys, struct
data = bytes.fromhex(open(sys.argv[1]).read().split()[0])
assert len(data) % 12 == 0
out = open(sys.argv[2], 'w')
for k, r, c in struct.iter_unpack('<iff', data):
    out.write('%d %.9g %.9g\n' % (k, r, c))
)";
        EXPECT_EQ(python_oracle(script, {hex}), expect);
        EXPECT_EQ(row_text(8), other_before) << "another procedure's row is not written";
        // A procedure without a row: nothing read, nothing written.
        CatalogProcCostStore missing(db, 99);
        ProcCostHistory m(&missing);
        m.RecordSample(nullptr, 2.0f, 10.0f);
        m.SaveIfWritable();
        EXPECT_EQ(row_text(99), "none");
        // Private procedures neither read nor write their row.
        CatalogProcCostStore priv(db, 7, true);
        ProcCostHistory p(&priv);
        EXPECT_EQ(p.average_cost(), 10000.0f);
        p.RecordSample(nullptr, 9.0f, 9.0f);
        p.SaveIfWritable();
        EXPECT_EQ(row_text(7), text);
    });
    restart();
    session([&](life_test::DbaSession &) {
        CatalogProcCostStore store(db, 7);
        ProcCostHistory h(&store);
        EXPECT_FALSE(h.flags() & ProcCostHistory::NO_SAMPLE_YET);
        const Figures back = figures_of(h);
        EXPECT_EQ(back.avg_cost, saved.avg_cost);
        EXPECT_EQ(back.avg_rows, saved.avg_rows);
        EXPECT_EQ(back.keys, saved.keys);
        EXPECT_EQ(back.costs, saved.costs);
        EXPECT_EQ(back.rows, saved.rows);
        // The averages go on from the stored ones a tenth of the way.
        h.RecordSample(nullptr, 2.0f, 50.0f);
        EXPECT_EQ(h.average_cost(), static_cast<float>(0.1 * 2e6 + 0.9 * saved.avg_cost));
        EXPECT_EQ(h.average_rows(), static_cast<float>(0.1 * 50 + 0.9 * saved.avg_rows));
        // The oldest stored entry met again after the restart moves to the
        // newest place with its figures decayed.
        int k = 0;
        while (k < 6 && ProcCostHistory::KeyOf(Args{k, 40 + k}.row) != saved.keys[0]) ++k;
        ASSERT_LT(k, 6);
        Args again{k, 40 + k};
        ASSERT_EQ(h.FindKey(saved.keys[0]), 0);
        h.RecordSample(&again.row, 30.0f, 100.0f);
        ASSERT_EQ(h.FindKey(saved.keys[0]), h.count() - 1);
        EXPECT_EQ(h.entry_cost(h.count() - 1), static_cast<float>(0.1 * 30e6 + 0.9 * saved.costs[0]));
        EXPECT_EQ(row_text(8), other_before);
    });
}

TEST_F(ProcCostStore, NoTableOrTheLeadingColumnsOnlyReadNothingAndWriteNothing) {
    session([&](life_test::DbaSession &s) {
        // A new database has no procedure table.
        CatalogProcCostStore store(db, 7);
        IProcCostStore::a_row row;
        EXPECT_FALSE(store.Read(&row));
        EXPECT_EQ(store.ColumnCount(), 0u);
        ProcCostHistory h(&store);
        h.RecordSample(nullptr, 1.0f, 1.0f);
        h.SaveIfWritable();
        EXPECT_FALSE(err_pending()) << err_current_index();
        // The table's five leading columns: the figures read as NULL, and a
        // save writes nothing.
        make_procedure_table(s, 5, {7});
        EXPECT_TRUE(store.Read(&row));
        EXPECT_FALSE(row.has_averages);
        EXPECT_FALSE(row.has_stats);
        EXPECT_EQ(store.ColumnCount(), 5u);
        ProcCostHistory n(&store);
        EXPECT_EQ(n.average_cost(), 10000.0f);
        n.RecordSample(nullptr, 1.0f, 1.0f);
        n.SaveIfWritable();
        IProcCostStore::a_row written;
        written.has_averages = true;
        EXPECT_FALSE(store.Write(written)) << "no columns to write the figures into";
    });
}

// A procedure call used as a table is costed from its history: the cost
// as CPU time plus 2.5 us a row, the rows' pages at 100 bytes each read at
// the temporary file's one-page time; a call whose arguments are known and
// have their own entry takes that entry's figures; without a history
// nothing is known.
TEST_F(ProcCostStore, AProcedureCallIsCostedFromItsHistory) {
    CostModel *cm = db_cost_model(db);
    ASSERT_NE(cm, nullptr);
    KP_IOCostModel kp(db);
    qog_Estimate e;
    e.level = 9;
    e.writeTime = 5;
    cm->EstimateProcedureCall(kp, nullptr, nullptr, e);
    EXPECT_EQ(e.Total(), 0.0);
    EXPECT_EQ(e.pagesRead, 0.0f);
    EXPECT_EQ(e.level, 0) << "the estimate starts from zero";
    ProcCostHistory h(nullptr);
    h.RecordSample(nullptr, 0.25f, 300.0f);  // 250,000 us and 300 rows
    cm->EstimateProcedureCall(kp, &h, nullptr, e);
    EXPECT_EQ(e.cpuTime, 250000.0f + 750.0f);
    EXPECT_EQ(e.pagesRead, 8.0f) << "ceil(300 x 100 / 4096)";
    EXPECT_EQ(e.readTime, 8.0f * 1200.0f);
    EXPECT_EQ(e.writeTime, 0.0f);
    // The temporary file's model of the database.
    IOCostModel io(db);
    cm->EstimateProcedureCall(io, &h, nullptr, e);
    EXPECT_EQ(e.readTime, 8.0f * float(io.ReadTime(DISK_FILE_TEMPORARY, 1)));
    // A deviating call of known arguments: its own entry.
    Args known{3};
    h.RecordSample(&known.row, 5.0f, 300.0f);
    ASSERT_EQ(h.count(), 1);
    cm->EstimateProcedureCall(kp, &h, &known.row, e);
    EXPECT_EQ(e.cpuTime, static_cast<float>(double(h.entry_cost(0)) + 750.0));
    Args other{4};
    cm->EstimateProcedureCall(kp, &h, &other.row, e);
    EXPECT_EQ(e.cpuTime, static_cast<float>(double(h.average_cost()) + double(h.average_rows()) * 2.5));
}
