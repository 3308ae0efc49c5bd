// The database history: the details merge and the switch text as tables of
// cases, and the writer's rules for every kind on the ISYSHISTORY rows of a
// started database, with the facts (version, platform, times) given by the
// test; the architecture check over INIT and START rows.
#include <gtest/gtest.h>


#include <functional>
#include <string>
#include <vector>

#include "engine/catalog/db_history.h"
#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/internal_item.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server_object.h"
#include "engine/store/create_database_file.h"
#include "engine/table/table_layout_pages.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "tests/support/test_files.h"
#include "tests/engine/catalog_start/catalog_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/tasks/eventually.h"
#include "utils/config/os_env.h"
#include "utils/unix/os_file.h"

// After the engine headers: with _GNU_SOURCE it defines names the lock modes use.
#include <fcntl.h>

namespace {

// The expected strings give the merge rule. The switches of the two CL items are joined, repeats
// dropped and the rest put in byte order, so "-O" comes before "-f"; other items such as DT are
// kept, after CL. The changed flag tells whether the result differs from the first text: merging
// "CL=-f;" into "CL=-f -f;" counts as a change because the repeat disappears.
TEST(HistoryDetails, MergeTable) {
    struct Case {
        const char *a, *b, *merged;
        bool changed;
    } cases[] = {
        {"", "", "", false},
        {"CL=-f;", "CL=-f;", "CL=-f;", false},
        {"", "CL=-f;", "CL=-f;", true},
        {"CL=-f;", "", "CL=-f;", false},
        {"CL=-f;", "CL=-gf;", "CL=-f -gf;", true},
        {"CL=-gf -m;", "CL=-f -m;", "CL=-f -gf -m;", true},
        {"CL=-f;DT=REMOTE;", "CL=-O;", "CL=-O -f;DT=REMOTE;", true},
        {"DT=REMOTE;", "CL=-f;", "CL=-f;DT=REMOTE;", true},
        {"CL=-f -f;", "CL=-f;", "CL=-f;", true},
    };
    for (const Case &c : cases) {
        // Starts as the opposite of the expected answer, so a call that never writes the flag
        // fails the case.
        bool changed = !c.changed;
        EXPECT_EQ(cat_history_merge_details(c.a, c.b, &changed), c.merged) << c.a << " + " << c.b;
        EXPECT_EQ(changed, c.changed) << c.a << " + " << c.b;
    }
    // Cut at the limit.
    std::string longer = "CL=" + std::string(3000, 'x') + ";";
    // The input is 3004 characters long, and the null pointer shows that a caller may do without
    // the changed flag.
    EXPECT_EQ(cat_history_merge_details("", longer, nullptr).size(), size_t(HISTORY_DETAILS_LIMIT));
}

// The trigger flag works in reverse: "-gf" appears when DB_FLAG_FIRE_TRIGGERS is absent, so flags
// of 0 give "-gf;". The order is fixed as -f, -gf, -m, -O, unlike the sorted order of a merge, and
// an empty list has no closing semicolon.
TEST(HistoryDetails, SwitchTextTable) {
    struct Case {
        uint32_t flags;
        const char *text;
    } cases[] = {
        {DB_FLAG_FIRE_TRIGGERS, ""},
        {0, "-gf;"},
        {DB_FLAG_FIRE_TRIGGERS | DB_FLAG_NO_CHECKPOINT_RECORDS, "-f;"},
        {DB_FLAG_NO_CHECKPOINT_RECORDS, "-f -gf;"},
        {DB_FLAG_FIRE_TRIGGERS | DB_FLAG_TRUNCATE_LOG | DB_FLAG_SWITCH_O, "-m -O;"},
        {DB_FLAG_NO_CHECKPOINT_RECORDS | DB_FLAG_TRUNCATE_LOG | DB_FLAG_SWITCH_O, "-f -gf -m -O;"},
    };
    for (const Case &c : cases) EXPECT_EQ(cat_history_switch_text(c.flags), c.text) << std::hex << c.flags;
}

TEST(HistoryDetails, KindNamesRoundTrip) {
    for (int k = 0; k < HIST_KIND_COUNT; ++k) EXPECT_EQ(cat_history_kind_code(cat_history_kind_name(k)), k);
    // Code 10 has to stay without a name; a new kind that takes it needs another number here.
    EXPECT_EQ(cat_history_kind_name(10), nullptr);
    EXPECT_EQ(cat_history_kind_code("RESTART"), -1);
}

// An unknown word also gets class 0, the class of X86, so the class means something only when
// known is true. Words such as "i686X86" have the form the history rows store: platform text with
// the architecture joined on.
TEST(HistoryDetails, ArchitectureClasses) {
    struct Case {
        const char *word;
        int cls;
        bool known;
    } cases[] = {
        {"X86", 0, true},     {"i686X86", 0, true}, {"x86_64X86_64", 0, true},
        {"ppcPPC", 1, true},  {"SPARC", 1, true},   {"aarch64ARM", 0, true},
        {"toaster", 0, false}, {"", 0, false},
    };
    for (const Case &c : cases) {
        bool known = !c.known;
        EXPECT_EQ(platform_arch_class(c.word, &known), c.cls) << c.word;
        EXPECT_EQ(known, c.known) << c.word;
    }
}

// ---- the writer on a started database ----

using namespace life_test;

// A test changes facts, calls add, then reads the result back through rows. Each of these calls
// goes through run and so has a transaction and an open history table of its own.
class HistoryWriter : public ::testing::Test {
protected:
    void SetUp() override {
        db_set_catalog_seams(&kSeams);
        dir = scratch_dir_in("history", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::string path = dir + "/h.odb";
        create_file(path);
        DbStartSwitches sw;
        ASSERT_EQ(db_start("hist", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
        // The start wrote INIT and START rows of its own: start afresh.
        run([&](HistoryRows &rows) {
            // The loop ends only because Delete also takes the entry out of rows.rows, which
            // brings a new one to the front.
            ASSERT_TRUE(rows.Load());
            while (!rows.rows.empty()) ASSERT_TRUE(rows.Delete(rows.rows.front()));
        });
        facts.version = "10.0.1.3715";
        facts.platform = "Linux 6.1 #1 i686";
        facts.architecture = "X86";
        // The first number is the minutes that the tests compare with first_time and last_time.
        facts.now = {1000, 0};
    }
    // GoogleTest calls this even after a failed assertion in SetUp, so db may still be null. The
    // seams are taken away only after the database has been stopped and released.
    void TearDown() override {
        if (db) {
            EXPECT_EQ(db->Stop(0, 0), 715);
            db->Release();
        }
        db_set_catalog_seams(nullptr);
    }
    // Runs fn on a worker with a connection in a transaction and the
    // history table open.
    void run(std::function<void(HistoryRows &)> fn) {
        in_transaction(db, [&](Connection *) {
            table = cat_find_table(db, HISTORY_TABLE_ID, 0x20000, false, false);
            ASSERT_NE(table, nullptr);
            HistoryRows rows(table);
            fn(rows);
            // A failed ASSERT inside fn returns from fn alone, so the table is still released. The
            // member keeps its old value afterwards, so table may be used only inside a function
            // passed to run.
            table->Release();
        });
    }
    // Returns the writer's answer, or -1 if the writer was never reached, for instance because the
    // table was not found.
    int add(int kind, int32_t object = -1, const char *text = nullptr) {
        int written = -1;
        run([&](HistoryRows &) { written = cat_add_history_to(db, table, facts, kind, object, text); });
        return written;
    }
    std::vector<a_history_row> rows() {
        std::vector<a_history_row> out;
        run([&](HistoryRows &r) {
            EXPECT_TRUE(r.Load());
            for (auto &e : r.rows) out.push_back(e.row);
        });
        return out;
    }
    // The result points into all, so that vector must outlive it and must not be reassigned while
    // the pointers are in use.
    static std::vector<const a_history_row *> of(const std::vector<a_history_row> &all, const char *kind) {
        std::vector<const a_history_row *> out;
        for (auto &r : all)
            if (r.operation == kind) out.push_back(&r);
        return out;
    }

    std::string dir;
    Database *db = nullptr;
    TableDef *table = nullptr;
    a_history_facts facts;
};

// Version and platform are the same in both starts, so the second adds no row: "-f;" and then
// "-gf;" end as "CL=-f -gf;" in the one LAST_START row.
TEST_F(HistoryWriter, TwoStartsOfOneServerKeepOneRowEachWithTheUnionOfSwitches) {
    facts.switches = "-f;";
    ASSERT_EQ(add(HIST_START), 1);
    facts.switches = "-gf;";
    facts.now = {2000, 0};
    ASSERT_EQ(add(HIST_START), 1);
    auto all = rows();
    ASSERT_EQ(of(all, "START").size(), 1u);
    ASSERT_EQ(of(all, "LAST_START").size(), 1u);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(of(all, "LAST_START")[0]->details, "CL=-f -gf;");
    EXPECT_EQ(of(all, "START")[0]->platform, "Linux 6.1 #1 i686X86");
}

// The old START row keeps its first time of 1000 and gets the new server's start, 5000, as its
// last time, while the single LAST_START row is rewritten for the new version.
TEST_F(HistoryWriter, ANewServerVersionMovesLastStartAndDatesTheOldStart) {
    ASSERT_EQ(add(HIST_START), 1);
    facts.version = "10.0.2.4000";
    facts.now = {5000, 7};
    ASSERT_EQ(add(HIST_START), 1);
    auto all = rows();
    auto starts = of(all, "START");
    ASSERT_EQ(starts.size(), 2u);
    auto last = of(all, "LAST_START");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]->version, "10.0.2.4000");
    EXPECT_EQ(last[0]->first_time.minutes, 5000u);
    // Looks the rows up by version, so the test does not depend on the order in which they are
    // read.
    for (auto *s : starts) {
        if (s->version == "10.0.1.3715") {
            EXPECT_EQ(s->first_time.minutes, 1000u);
            EXPECT_EQ(s->last_time.minutes, 5000u);
        } else {
            EXPECT_EQ(s->first_time.minutes, 5000u);
        }
    }
}

// Unlike the switches of a start, backup details are replaced and not merged. The row keeps the
// first time of the first backup, 1000, and only its last time moves to 1500.
TEST_F(HistoryWriter, TwoBackupsLeaveOneRowDescribingTheSecond) {
    ASSERT_EQ(add(HIST_LAST_BACKUP, -1, "Type:Full 'Imag'"), 1);
    facts.now = {1500, 0};
    ASSERT_EQ(add(HIST_LAST_BACKUP, -1, "API"), 1);
    auto all = rows();
    auto b = of(all, "LAST_BACKUP");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]->details, "BU=API;");
    EXPECT_EQ(b[0]->first_time.minutes, 1000u);
    EXPECT_EQ(b[0]->last_time.minutes, 1500u);
    ASSERT_EQ(add(HIST_UPGRADE, -1, "to 10"), 1);
    // The temporary vector from rows() lives until the end of this comparison; keeping the pointer
    // in a variable would leave it dangling.
    EXPECT_EQ(of(rows(), "UPGRADE")[0]->details, "CA=to 10;");
}

TEST_F(HistoryWriter, FixedDrivesGetNoDriveTypeItem) {
    facts.drive_type = "FIXED";
    ASSERT_EQ(add(HIST_START), 1);
    EXPECT_EQ(of(rows(), "LAST_START")[0]->details, "");
    facts.drive_type = "REMOTE";
    // A new version makes this start rewrite LAST_START, so the details come from this start
    // alone.
    facts.version = "other";
    ASSERT_EQ(add(HIST_START), 1);
    EXPECT_EQ(of(rows(), "LAST_START")[0]->details, "DT=REMOTE;");
}

// The object number is the dbspace. LAST_DTT has a row for each dbspace, but DTT does not: setting
// 0, 0 and 3 leaves two LAST_DTT rows and one DTT row, and unsetting both adds a single DTT row.
TEST_F(HistoryWriter, DiskModelsSetUnsetAndRemove) {
    facts.dbspace_file = "/data/x.odb";
    facts.dbspace_size = "4096";
    ASSERT_EQ(add(HIST_DTT_SET, 0), 1);
    ASSERT_EQ(add(HIST_DTT_SET, 0), 1);
    ASSERT_EQ(add(HIST_DTT_SET, 3), 1);
    auto all = rows();
    EXPECT_EQ(of(all, "DTT").size(), 1u);
    EXPECT_EQ(of(all, "LAST_DTT").size(), 2u);
    EXPECT_EQ(of(all, "LAST_DTT")[0]->details, "FN=/data/x.odb;FS=4096;FZ=0");
    // Unset of every dbspace touches only 0 and 3; a second one nothing.
    ASSERT_EQ(add(HIST_DTT_UNSET, -1), 1);
    all = rows();
    EXPECT_EQ(of(all, "LAST_DTT").size(), 2u);
    for (auto *r : of(all, "LAST_DTT")) EXPECT_EQ(r->sub_operation, "DTT_UNSET");
    EXPECT_EQ(of(all, "DTT").size(), 2u);
    ASSERT_EQ(add(HIST_DTT_UNSET, -1), 1);
    // The second unset still answered 1, so that answer is no count of changed rows; the unchanged
    // total is what shows that nothing was added.
    EXPECT_EQ(rows().size(), all.size());
    ASSERT_EQ(add(HIST_DTT_REMOVE, 0), 1);
    all = rows();
    // The number counts only when has_object_id is set, so a row without an object is not mistaken
    // for one of dbspace 0.
    for (auto &r : all) EXPECT_FALSE(r.has_object_id && r.object_id == 0) << r.operation;
    EXPECT_EQ(of(all, "LAST_DTT").size(), 1u);
}

TEST_F(HistoryWriter, ArchitectureCheck) {
    ASSERT_EQ(add(HIST_INIT), 1);
    ASSERT_EQ(add(HIST_START), 1);
    int cls = -1;
    bool complete = false;
    // Starts as true so that the false expected below must come from the check itself.
    bool other = true;
    run([&](HistoryRows &) { other = cat_history_other_architecture(table, &cls, &complete); });
    EXPECT_FALSE(other);
    EXPECT_TRUE(complete);
    EXPECT_EQ(cls, 0);
    // PPC is class 1 while the INIT row is of class 0, so the next check must report another
    // architecture.
    facts.architecture = "PPC";
    facts.platform = "AIX 7 ppc";
    ASSERT_EQ(add(HIST_START), 1);
    run([&](HistoryRows &) { other = cat_history_other_architecture(table, &cls, &complete); });
    EXPECT_TRUE(other);
    EXPECT_TRUE(complete);
    // A word of no known class, which can leave the check incomplete.
    facts.architecture = "Z80";
    facts.platform = "CP/M";
    ASSERT_EQ(add(HIST_START), 1);
    facts.architecture = "X86";
    facts.platform = "Linux 6.1 #1 i686";
    ASSERT_EQ(add(HIST_START), 1);
    // The unknown START row may be met before the PPC one: either the check
    // ends incomplete, or it found the other class.
    run([&](HistoryRows &) { other = cat_history_other_architecture(table, &cls, &complete); });
    // Fails only if the check claims to be complete and yet found no other architecture.
    EXPECT_TRUE(other || !complete);
}

TEST_F(HistoryWriter, ReadOnlyDatabasesGetNothing) {
    db->SetReadOnly(true);
    EXPECT_EQ(add(HIST_START), 0);
    db->SetReadOnly(false);
    // Empty only because SetUp deleted the rows written by the start itself.
    EXPECT_TRUE(rows().empty());
}

}  // namespace
