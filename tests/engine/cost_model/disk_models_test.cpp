// Disk models in a database made by the creating start: calibration over
// small fake files (a fake device whose reads cost time on a clock the test
// moves, a seeded random source) writes ISYSOPTSTAT rows of the 92-byte
// model form and the 4-byte parallel-read form, read back by python3
// struct; a 60-byte row made by python3 loads as format 1; the stored
// models come back after a stop and a start (db_start); ov_get_dtt lists
// nine rows; an unreadable stored row leaves its file at the defaults and
// is kept; ov_load_cost_model needs DBA authority and a good table, a bad
// row raising -1090 ("ov_load_cost_model", "1", "INVALID") with the stored
// models back; restoring the default calibration; the calibrate-all form
// skipping a small dbspace that one-dbspace calibration measures.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <fstream>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/catalog_init.h"
#include "engine/ddl/new_catalog.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/utility_builders.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/version_manager.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/stats/cost_model.h"
#include "engine/stats/disk_model.h"
#include "tests/engine/colstat_store/colstat_support.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/support/captured_output.h"
#include "tests/support/python_oracle.h"

namespace {

using namespace life_test;
using namespace colstat_test;

// A device of `pages` pages: a random read costs 40 us plus 0.02 us for
// every page between it and the last one read, a 64 KB sequential read
// 250 us; reads started together are served eight at a time, 300 us a
// round. The clock moves only when the device works.
struct FakeClock final : ICalibrationClock {
    double now = 1000;
    double NowMs() override { return now; }
};

struct FakeFiles final : IDiskModelFiles {
    FakeClock *clock;
    std::map<uint16_t, uint32_t> sizes;  // file -> pages
    uint32_t last = 0;
    uint32_t pending = 0;
    uint64_t reads = 0, seq_reads = 0, emptied = 0, outside = 0;
    explicit FakeFiles(FakeClock *c) : clock(c) {}
    bool Exists(uint16_t f) override { return sizes.count(f) != 0; }
    bool IsOpen(uint16_t f) override { return Exists(f); }
    uint32_t SizePages(uint16_t f) override { return Exists(f) ? sizes[f] : 0; }
    uint32_t PagesInUse(uint16_t f) override { return SizePages(f); }
    bool ReadPage(uint16_t f, uint32_t page, void *) override {
        if (page >= SizePages(f)) ++outside;
        const double distance = page > last ? page - last : last - page;
        clock->now += (40 + 0.02 * distance) / 1000.0;
        last = page;
        ++reads;
        return true;
    }
    bool ReadPages(uint16_t f, uint32_t first, uint32_t n, void *) override {
        if (first + n > SizePages(f)) ++outside;
        clock->now += 0.25;
        ++seq_reads;
        return true;
    }
    void EmptyCache() override { ++emptied; }
    void StartRead(uint16_t f, uint32_t page) override {
        if (page >= SizePages(f)) ++outside;
        ++pending;
    }
    void WaitRead(uint16_t, uint32_t) override {
        clock->now += ((pending + 7) / 8) * 0.3;
        pending = 0;
    }
    void ReleaseRead(uint16_t, uint32_t) override {}
};

struct StoredRow {
    uint32_t stat, group, format;
    std::string data;
};

std::vector<StoredRow> stored_rows() {
    std::vector<StoredRow> out;
    a_catalog_cursor *c = catcur_open(CATID_ISYSOPTSTAT);
    if (c == nullptr) return out;
    while (catcur_fetch_next(c) == 1)
        out.push_back({catcur_get_int(c, SYSOPTSTAT_STAT_ID), catcur_get_int(c, SYSOPTSTAT_GROUP_ID),
                       catcur_get_ushort(c, SYSOPTSTAT_FORMAT_ID), bytes_of(c, SYSOPTSTAT_DATA)});
    catcur_free(c);
    return out;
}

std::string hex(const std::string &b) {
    static const char *digits = "0123456789abcdef";
    std::string h;
    for (unsigned char ch : b) {
        h.push_back(digits[ch >> 4]);
        h.push_back(digits[ch & 15]);
    }
    return h;
}

void insert_row(uint32_t stat, uint32_t group, uint32_t format, const std::string &data) {
    a_catalog_cursor *c = catcur_open(CATID_ISYSOPTSTAT);
    ASSERT_NE(c, nullptr);
    catcur_set_column_uint(c, SYSOPTSTAT_STAT_ID, stat);
    catcur_set_column_uint(c, SYSOPTSTAT_GROUP_ID, group);
    catcur_set_column_short(c, SYSOPTSTAT_FORMAT_ID, format);
    catcur_set_column_bytes(c, SYSOPTSTAT_DATA, reinterpret_cast<const uint8_t *>(data.data()),
                            static_cast<uint32_t>(data.size()));
    EXPECT_EQ(catcur_insert_row(c, 0, 0), 1) << err_current_index();
    catcur_free(c);
}

bool same_model(const DiskModel &a, const DiskModel &b) {
    return memcmp(a.bandSize, b.bandSize, sizeof a.bandSize) == 0 &&
           memcmp(a.readTime, b.readTime, sizeof a.readTime) == 0 &&
           memcmp(a.writeTime, b.writeTime, sizeof a.writeTime) == 0 &&
           a.seqFactor == b.seqFactor;
}

DiskModel defaults_4k() {
    DiskModel m;
    disk_model_set_defaults(m, 4096);
    return m;
}

class DiskModels : public CreatedDatabaseTest {
protected:
    DiskModels() : CreatedDatabaseTest("disk models", "dm.odb", "diskmodels") {}
    // Stops the database and starts it again from its file.
    void restart() {
        ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
        db->Release();
        db = nullptr;
        ASSERT_EQ(db_start("diskmodels", path.c_str(), DbStartSwitches(), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    }
    CostModel *cm() { return db_cost_model(db); }
    // A DBA session whose transaction is begun first and committed after.
    void in_transaction(const std::function<void(Connection *)> &body) {
        in_dba_session<DbaSession>(db, [&](DbaSession &s) {
            s.begin();
            body(s.c);
            EXPECT_FALSE(err_pending()) << err_current_index();
            vm_commit_transaction(db->version_manager, s.c->transaction);
            s.c->transaction = nullptr;
            locks_end_transaction(&s.c->lock_state);
            err_clear();
        });
    }
};

// The python3 reading of a row: its words by struct, checked against the
// model the cost model holds (format 2) or the count (format 3).
const char *kRowScript = R"PY(
import struct, sys
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    kind, data, want = line.split()
    b = bytes.fromhex(data)
    if kind == 'model':
        if len(b) != 92:
            out.write('length %d\n' % len(b)); continue
        w = struct.unpack('<23I', b)
        got = ','.join(str(x) for x in w)
    elif kind == 'parallel':
        if len(b) != 4:
            out.write('length %d\n' % len(b)); continue
        got = str(struct.unpack('<I', b)[0])
    out.write('ok\n' if got == want else 'got ' + got + '\n')
)PY";

std::string model_words(const DiskModel &m) {
    std::string s = "7";
    for (int i = 0; i < 7; ++i) s += "," + std::to_string(m.bandSize[i]);
    for (int i = 0; i < 7; ++i) s += "," + std::to_string(m.readTime[i]);
    for (int i = 0; i < 7; ++i) s += "," + std::to_string(m.writeTime[i]);
    s += "," + std::to_string(disk_model_seq_millionths(m.seqFactor));
    return s;
}

}  // namespace

TEST_F(DiskModels, CalibrationWritesRowsThatReloadAtRestart) {
    FakeClock clock;
    FakeFiles files(&clock);
    files.sizes[0] = 12000;  // bands of a measured file, sequential reads, parallel reads
    files.sizes[15] = 5000;  // the temporary file: bands up to the size asked for, no parallel reads
    HistRandom rnd(17);
    DiskModel calibrated0, calibrated15;
    uint16_t parallel = 0;
    in_session([&] {
        cm()->SetDiskEnvironment(&files, &clock, &rnd);
        ASSERT_EQ(cm()->CalibrateDbspace(0, 0, false), 1) << err_current_index();
        ASSERT_EQ(cm()->CalibrateDbspace(15, 4000, false), 1) << err_current_index();
        calibrated0 = *cm()->disk_model(0);
        calibrated15 = *cm()->disk_model(15);
        parallel = calibrated0.parallelReads;
        EXPECT_EQ(files.outside, 0u);
        EXPECT_GT(files.reads, 0u);
        EXPECT_EQ(files.seq_reads, 4u * 400u);  // 6400 pages in 16-page reads, four times
        EXPECT_EQ(files.emptied, 7u);           // the levels 1, 2, ..., 64 each began with an empty cache
        const std::vector<StoredRow> rows = stored_rows();
        std::vector<std::string> lines;
        int models = 0, parallels = 0;
        for (const StoredRow &r : rows) {
            if (r.stat == 1) {
                ++models;
                EXPECT_EQ(r.format, 2u);
                lines.push_back("model " + hex(r.data) + " " + model_words(*cm()->disk_model(uint16_t(r.group))));
            } else {
                ++parallels;
                EXPECT_EQ(r.stat, 2u);
                EXPECT_EQ(r.group, 0u);
                EXPECT_EQ(r.format, 3u);
                lines.push_back("parallel " + hex(r.data) + " " + std::to_string(parallel));
            }
        }
        EXPECT_EQ(models, 2);
        EXPECT_EQ(parallels, 1);
        expect_oracle_agrees(kRowScript, lines);
        cm()->SetDiskEnvironment(nullptr, nullptr, nullptr);
    }, true);

    // The measured model follows the device: the bands of a 12000-page file,
    // times growing with the band, writes as reads up to band 3 and 0.6 of
    // them beyond, a sequential factor below 1 (16-page reads are cheaper
    // per page), and the parallel-read level where eight at a time stops
    // paying (64 reads at once: 32).
    // m = 12000 / 8 - 100 = 1400: 800 + m, 800 + 2m, 800 + 4m, 800 + 8m; B[4]
    // is 3600, not above 6399, so B[3] stays.
    const uint32_t bands0[8] = {1, 200, 800, 2200, 3600, 6400, 12000, 12001};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(calibrated0.bandSize[i], bands0[i]) << i;
    // The device's reads cost more the farther apart they are, so the
    // measured times already grow with the band: writes are the reads up to
    // band 3 and 0.6 of them beyond. Band 1 reads neighbours: 40.02 us,
    // truncated.
    for (int i = 1; i < 7; ++i) EXPECT_GT(calibrated0.readTime[i], calibrated0.readTime[i - 1]) << i;
    EXPECT_EQ(calibrated0.readTime[0], 40u);
    EXPECT_EQ(calibrated0.readTime[7], calibrated0.readTime[6]);
    for (int i = 0; i < 8; ++i) {
        const uint32_t want = i <= 3 ? calibrated0.readTime[i] : uint32_t(calibrated0.readTime[i] * 0.6);
        EXPECT_EQ(calibrated0.writeTime[i], want) << i;
    }
    // 16-page reads of 250 us: 15.625 us a page, truncated to 15, against 40.
    EXPECT_EQ(calibrated0.seqFactor, 0.375f);
    EXPECT_EQ(parallel, 32);
    // The temporary file measured 4000 pages (rounded to 8: 4000): m = 400.
    EXPECT_EQ(calibrated15.bandSize[3], 1200u);
    EXPECT_EQ(calibrated15.bandSize[6], 4000u);

    restart();
    in_session([&] {
        // File 0 (open at the start) takes its stored model and count again.
        EXPECT_TRUE(same_model(*cm()->disk_model(0), calibrated0));
        EXPECT_EQ(cm()->disk_model(0)->parallelReads, parallel);
        const auto list = ov_get_dtt(db, 0);
        ASSERT_EQ(list.size(), 9u);
        EXPECT_EQ(list[0][0], 0);
        EXPECT_EQ(list[0][1], 4096);
        EXPECT_GT(list[0][2], 0);
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(list[1 + i][0], calibrated0.bandSize[i]);
            EXPECT_EQ(list[1 + i][1], calibrated0.readTime[i]);
            EXPECT_EQ(list[1 + i][2], calibrated0.writeTime[i]);
        }
        EXPECT_EQ(list[8][0], calibrated0.bandSize[7]);
        EXPECT_EQ(list[8][1], int64_t(disk_model_seq_millionths(calibrated0.seqFactor)));
        EXPECT_EQ(list[8][2], 65536);
        EXPECT_TRUE(ov_get_dtt(db, 9).empty());   // no such file
        EXPECT_TRUE(ov_get_dtt(db, 99).empty());  // beyond the files
    }, true);
}

TEST_F(DiskModels, ShortRowsLoadAndUnreadableRowsAreKeptWithTheDefaults) {
    // A format 1 row (60 bytes) made by python3: times only.
    const std::vector<std::string> made = python_oracle(R"PY(
import struct, sys
out = open(sys.argv[2], 'w')
r = [100, 200, 300, 400, 500, 600, 700]
w = [110, 210, 310, 410, 510, 610, 710]
out.write(struct.pack('<15I', 7, *(r + w)).hex() + '\n')
out.write(struct.pack('<23I', 6, *([1] * 22)).hex() + '\n')
)PY",
                                                        {});
    ASSERT_EQ(made.size(), 2u);
    auto unhex = [](const std::string &h) {
        std::string b;
        for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
        return b;
    };
    const std::string short_row = unhex(made[0]), version6 = unhex(made[1]);
    ASSERT_EQ(short_row.size(), 60u);
    in_session([&] {
        insert_row(1, 0, 1, short_row);
        insert_row(1, 14, 2, version6);      // file 14 does not exist: ignored
        insert_row(2, 0, 3, std::string("\x00\x01\x00\x00", 4));  // 256 reads at once
    }, true);
    restart();
    in_session([&] {
        const DiskModel &m = *cm()->disk_model(0);
        const DiskModel d = defaults_4k();
        EXPECT_EQ(memcmp(m.bandSize, d.bandSize, sizeof d.bandSize), 0);
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(m.readTime[i], 100u * (i + 1));
            EXPECT_EQ(m.writeTime[i], 100u * (i + 1) + 10);
        }
        EXPECT_EQ(m.readTime[7], 700u);
        EXPECT_EQ(m.writeTime[7], 710u);
        EXPECT_EQ(m.seqFactor, 1.0f);
        EXPECT_EQ(m.parallelReads, 256);
        // Now an unreadable row for file 0 replaces the good one.
        a_catalog_cursor *c = catcur_open(CATID_ISYSOPTSTAT);
        catcur_set_key(c, SYSOPTSTAT_STAT_ID, 1);
        catcur_set_key(c, SYSOPTSTAT_GROUP_ID, 0);
        ASSERT_EQ(catcur_fetch_next(c), 1);
        catcur_set_column_short(c, SYSOPTSTAT_FORMAT_ID, 2);
        catcur_set_column_bytes(c, SYSOPTSTAT_DATA, reinterpret_cast<const uint8_t *>(version6.data()), 92);
        EXPECT_EQ(catcur_update_row(c, 0, 0), 1);
        catcur_free(c);
        // And a row of a kind no model has (stat_id 0): ignored.
        insert_row(0, 0, 2, short_row);
    }, true);
    {
        // The start says which file's row it could not read, and which it ignored.
        Captured said;
        restart();
        EXPECT_TRUE(said.has("stored disk model of file 0 cannot be read")) << said.lines.size();
        EXPECT_TRUE(said.has("statistic of file 0 of an unknown kind was ignored"));
    }
    in_session([&] {
        EXPECT_TRUE(same_model(*cm()->disk_model(0), defaults_4k()));
        // The row stays for a later calibration to replace.
        int kept = 0;
        for (const StoredRow &r : stored_rows())
            if (r.stat == 1 && r.group == 0 && r.data == version6) ++kept;
        EXPECT_EQ(kept, 1);
    }, true);
}

TEST_F(DiskModels, LoadingAModelTableNeedsDbaAndGoodRows) {
    // A four-column table of models: file 0 with one good 92-byte row.
    DiskModel good = defaults_4k();
    for (int i = 0; i < 7; ++i) good.readTime[i] = good.writeTime[i] = 1000 + 10 * i;
    good.readTime[7] = good.readTime[6];
    good.writeTime[7] = good.writeTime[6];
    good.seqFactor = 0.5f;
    std::string bad = disk_model_encode(good);
    bad[0] = 6;  // version 6
    uint32_t table_id = 0;
    in_transaction([&](Connection *c) {
        int status = 0;
        TableDef *def = ddl_create_table(c, "models", 1,
                                         {{"stat_id", 5, 0, false}, {"file_no", 5, 0, false},
                                          {"format_id", 3, 0, false}, {"data", 23, 0, true}},
                                         &status);
        ASSERT_NE(def, nullptr) << status;
        table_id = def->table_id;
        a_catalog_cursor *cur = catcur_create(def, 0);
        catcur_set_column_int(cur, 0, 1);
        catcur_set_column_int(cur, 1, 0);
        catcur_set_column_short(cur, 2, 2);
        const std::string g = disk_model_encode(good);
        catcur_set_column_bytes(cur, 3, reinterpret_cast<const uint8_t *>(g.data()), uint32_t(g.size()));
        EXPECT_EQ(catcur_insert_row(cur, 0, 0), 1);
        catcur_free(cur);
        def->Release();
        // A user without DBA authority (alice, id 3; 2 is the PUBLIC group).
        TableDef *users = cat_catalog_table(db, CATID_ISYSUSER);
        a_catalog_cursor *u = catcur_create(users, 0);
        const uint64_t object_id = cat_alloc_object_id(db, OBJECT_KIND_USER, 1);
        catcur_set_column_data(u, SYSUSER_USER_ID, 3);
        catcur_set_column_bigint(u, SYSUSER_OBJECT_ID, uint32_t(object_id), uint32_t(object_id >> 32));
        catcur_set_column_string(u, SYSUSER_USER_NAME, "alice");
        catcur_set_column_null(u, SYSUSER_PASSWORD);
        EXPECT_NE(catcur_insert_row(u, ddl_catalog_row_log(db), 0), 0) << err_current_index();
        catcur_free(u);
        users->Release();
    });
    // Refused without DBA authority: nothing changes.
    in_transaction([&](Connection *c) {
        c->user = "alice";
        c->user_id = 3;
        ov_load_cost_model(c, "DBA", "models");
        EXPECT_EQ(err_current_index(), ERR_PERMISSION);
        err_clear();
        EXPECT_TRUE(same_model(*cm()->disk_model(0), defaults_4k()));
        EXPECT_TRUE(stored_rows().empty());
        c->user = "DBA";
        c->user_id = 1;
    });
    // As DBA: loaded, stored and kept across a restart.
    in_transaction([&](Connection *c) {
        ov_load_cost_model(c, "DBA", "models");
        EXPECT_FALSE(err_pending()) << err_current_index();
        EXPECT_TRUE(same_model(*cm()->disk_model(0), good));
        ASSERT_EQ(stored_rows().size(), 1u);
        // A catalog table is no source of models.
        ov_load_cost_model(c, "SYS", "ISYSOPTSTAT");
        EXPECT_EQ(err_current_index(), ERR_PERMISSION);
        err_clear();
    });
    restart();
    in_transaction([&](Connection *c) {
        EXPECT_TRUE(same_model(*cm()->disk_model(0), good));
        // A bad row: -1090 naming the procedure, and the stored model back.
        TableDef *def = cat_find_table(db, table_id, 0x20000, true, false);
        ASSERT_NE(def, nullptr);
        a_catalog_cursor *cur = catcur_create(def, 0);
        catcur_set_column_int(cur, 0, 1);
        catcur_set_column_int(cur, 1, 0);
        catcur_set_column_short(cur, 2, 2);
        catcur_set_column_bytes(cur, 3, reinterpret_cast<const uint8_t *>(bad.data()), uint32_t(bad.size()));
        EXPECT_EQ(catcur_insert_row(cur, 0, 0), 1);
        catcur_free(cur);
        def->Release();
        ov_load_cost_model(c, "DBA", "models");
        EXPECT_EQ(err_current_index(), 59);
        const a_request_error_state *e = c->GetErrorParameters();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(req_error_param(e, 0), "ov_load_cost_model");
        EXPECT_STREQ(req_error_param(e, 1), "1");
        EXPECT_STREQ(req_error_param(e, 2), "INVALID");
        err_clear();
        EXPECT_TRUE(same_model(*cm()->disk_model(0), good));
        // No such table: the same error.
        ov_load_cost_model(c, "DBA", "nosuch");
        EXPECT_EQ(err_current_index(), 59);
        err_clear();
        // Restoring the default calibration deletes the rows and the models.
        cm()->RestoreDefaultCalibration();
        EXPECT_FALSE(err_pending());
        EXPECT_TRUE(stored_rows().empty());
        EXPECT_TRUE(same_model(*cm()->disk_model(0), defaults_4k()));
        // Again, with nothing stored: no model changes.
        DiskModel *m0 = const_cast<DiskModel *>(cm()->disk_model(0));
        m0->readTime[0] = 4242;  // held in memory only
        cm()->RestoreDefaultCalibration();
        EXPECT_EQ(cm()->disk_model(0)->readTime[0], 4242u);
        cm()->SetDefaultDiskModel(0);
    });
}

TEST_F(DiskModels, SmallDbspacesAreSkippedByCalibrateAllButMeasuredAlone) {
    FakeClock clock;
    FakeFiles files(&clock);
    files.sizes[0] = 3199;
    HistRandom rnd(5);
    in_session([&] {
        cm()->SetDiskEnvironment(&files, &clock, &rnd);
        cm()->CalibrateAllDbspaces();
        EXPECT_EQ(err_current_index(), 269);  // no dbspace large enough
        err_clear();
        EXPECT_EQ(files.reads, 0u);
        EXPECT_TRUE(stored_rows().empty());
        // Alone: the default bands up to its size (800 is the largest below
        // 3192); no sequential factor (below 6400 pages), no parallel reads
        // (below 10000).
        ASSERT_EQ(cm()->CalibrateDbspace(0, 0, false), 1);
        const DiskModel &m = *cm()->disk_model(0);
        const DiskModel d = defaults_4k();
        EXPECT_EQ(memcmp(m.bandSize, d.bandSize, sizeof d.bandSize), 0);
        // Band 3200 is beyond the file: its default time stays, made no
        // smaller than the band below it.
        EXPECT_EQ(m.readTime[6], std::max(d.readTime[6], m.readTime[5]));
        EXPECT_EQ(m.seqFactor, 1.0f);
        EXPECT_EQ(files.seq_reads, 0u);
        EXPECT_EQ(files.emptied, 0u);
        EXPECT_EQ(files.outside, 0u);
        EXPECT_EQ(stored_rows().size(), 1u);
        // A file that is not there: 269; quietly, nothing.
        EXPECT_EQ(cm()->CalibrateDbspace(3, 0, false), 0);
        EXPECT_EQ(err_current_index(), 269);
        err_clear();
        EXPECT_EQ(cm()->CalibrateDbspace(3, 0, true), 0);
        EXPECT_FALSE(err_pending());
        // A temporary file smaller than asked for: 269.
        files.sizes[15] = 1000;
        EXPECT_EQ(cm()->CalibrateDbspace(15, 2000, false), 0);
        EXPECT_EQ(err_current_index(), 269);
        err_clear();
        cm()->SetDiskEnvironment(nullptr, nullptr, nullptr);
    });
}

// The calibration statement's forms over the database's own files (direct
// reads of the real main file, the monotonic clock).
TEST_F(DiskModels, TheCalibrationStatementOverTheRealFiles) {
    pa_DbspaceName system{nullptr, const_cast<char *>("system")}, none{nullptr, const_cast<char *>("nosuch")};
    in_transaction([&](Connection *c) {
        // Without DBA authority (a user the database does not know): refused.
        c->user_id = 77;
        pa_Calibrate all{nullptr, PA_CALIBRATE_SERVER, 0, 0};
        stats_calibrate_statement(c, &all);
        EXPECT_EQ(err_current_index(), ERR_PERMISSION);
        err_clear();
        c->user_id = 1;
        // Every dbspace: the new main file is below 3200 pages: none measured.
        stats_calibrate_statement(c, &all);
        EXPECT_EQ(err_current_index(), 269);
        err_clear();
        EXPECT_TRUE(stored_rows().empty());
        // The main dbspace by name: measured with the default bands.
        pa_Calibrate one{&system, PA_CALIBRATE_DBSPACE, 0, 0};
        stats_calibrate_statement(c, &one);
        EXPECT_FALSE(err_pending()) << err_current_index();
        const std::vector<StoredRow> rows = stored_rows();
        ASSERT_EQ(rows.size(), 1u);  // no parallel-read row below 10000 pages
        EXPECT_EQ(rows[0].stat, 1u);
        EXPECT_EQ(rows[0].group, 0u);
        EXPECT_EQ(rows[0].data.size(), 92u);
        const DiskModel &m = *cm()->disk_model(0);
        for (int i = 1; i < 8; ++i) EXPECT_GE(m.readTime[i], m.readTime[i - 1]);
        EXPECT_GT(cm()->average_write_ms(), 0.0);
        // An unknown dbspace: an error, nothing stored.
        pa_Calibrate unknown{&none, PA_CALIBRATE_DBSPACE, 0, 0};
        stats_calibrate_statement(c, &unknown);
        EXPECT_TRUE(err_pending());
        err_clear();
        // Parallel reads of a small file: nothing measured or stored.
        pa_Calibrate reads{nullptr, PA_CALIBRATE_READ, 0, 0};
        stats_calibrate_statement(c, &reads);
        EXPECT_FALSE(err_pending());
        EXPECT_EQ(stored_rows().size(), 1u);
        // The default calibration back.
        pa_Calibrate restore{nullptr, PA_CALIBRATE_RESTORE, 0, 0};
        stats_calibrate_statement(c, &restore);
        EXPECT_FALSE(err_pending());
        EXPECT_TRUE(stored_rows().empty());
        EXPECT_TRUE(same_model(*cm()->disk_model(0), defaults_4k()));
    });
}

// The server's files as calibration reads them: the main file's pages read
// directly are the bytes on disk (as a plain file read gives them), 64 KB reads too;
// pages read through the cache are let go again; the log slot carries no
// model.
TEST_F(DiskModels, TheServersFilesReadAsTheOperatingSystemHasThem) {
    in_session([&] {
        std::unique_ptr<IDiskModelFiles> files(disk_files_of(db));
        ASSERT_TRUE(files->Exists(0));
        ASSERT_TRUE(files->IsOpen(0));
        EXPECT_FALSE(files->Exists(DISK_FILE_LOG));
        EXPECT_FALSE(files->Exists(7));
        const uint32_t pages = files->SizePages(0);
        ASSERT_GE(pages, 16u);
        EXPECT_LE(files->PagesInUse(0), pages);
        // The file as a plain read has it, before and after each direct read
        // (a page the server writes meanwhile matches one of the two).
        auto plain = [&](std::vector<uint8_t> &out) {
            out.assign(16 * 4096, 0);
            std::ifstream in(path, std::ios::binary);
            return bool(in.read(reinterpret_cast<char *>(out.data()), std::streamsize(out.size())));
        };
        std::vector<uint8_t> one(4096), many(16 * 4096), before, after;
        for (uint32_t p : {0u, 3u, 15u}) {
            ASSERT_TRUE(plain(before));
            ASSERT_TRUE(files->ReadPage(0, p, one.data()));
            ASSERT_TRUE(plain(after));
            EXPECT_TRUE(memcmp(one.data(), before.data() + p * 4096, 4096) == 0 ||
                        memcmp(one.data(), after.data() + p * 4096, 4096) == 0)
                << p;
        }
        ASSERT_TRUE(plain(before));
        ASSERT_TRUE(files->ReadPages(0, 0, 16, many.data()));
        ASSERT_TRUE(plain(after));
        for (uint32_t p = 0; p < 16; ++p)
            EXPECT_TRUE(memcmp(many.data() + p * 4096, before.data() + p * 4096, 4096) == 0 ||
                        memcmp(many.data() + p * 4096, after.data() + p * 4096, 4096) == 0)
                << p;
        EXPECT_FALSE(files->ReadPage(0, pages + 100, one.data()));
        for (uint32_t p = 11; p < 15; ++p) files->StartRead(0, p);
        files->WaitRead(0, 14);
        for (uint32_t p = 11; p < 15; ++p) files->ReleaseRead(0, p);
        files->EmptyCache();
    }, true);
}
