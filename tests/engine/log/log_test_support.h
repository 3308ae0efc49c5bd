// What the transaction log tests share: a database record over test header
// settings in a scratch directory, a log made or opened there, a run of
// the log dump tool over a log file, and a kill of a forked child just
// before a chosen write of its log files.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log/log_table.h"
#include "engine/log/redo_log.h"
#include "engine/values/value_string.h"
#include "engine/store/database_file.h"
#include "engine/store/header_settings.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "tests/support/test_files.h"
#include "utils/unix/os_file.h"

class LogFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kPageSize = 4096;
    void SetUp() override {
        test_db_settings(&settings, 0x5A5A0000u, kPageSize);
        settings.log_end = 0x10000000ull;
        test_db_record(&db, &settings, 7);
        dir = make_scratch_dir("log");
        log_path = dir + "/db.log";
    }
    std::unique_ptr<RedoLog> create_log(const char *mirror = nullptr) {
        auto log = std::make_unique<RedoLog>(&db);
        OSStatus st = log->Create(log_path.c_str(), mirror, nullptr);
        EXPECT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
        return log;
    }
    std::unique_ptr<RedoLog> open_log(const std::string &path) {
        auto log = std::make_unique<RedoLog>(&db);
        OSStatus st = log->OpenForReading(path.c_str(), nullptr);
        EXPECT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
        return log;
    }
    // The dump tool's output over a log file; its exit code in *code.
    std::string dump(const std::string &path, int *code, const std::string &options = "--checksums") {
        const char *src = getenv("ORV_SOURCE_DIR");
        std::string tool = std::string(src ? src : ".") + "/tools/log_dump.py";
        std::string out;
        std::vector<std::string> argv = {"python3", tool};
        size_t at = 0;
        while (at < options.size()) {
            size_t sp = options.find(' ', at);
            if (sp == std::string::npos) sp = options.size();
            if (sp > at) argv.push_back(options.substr(at, sp - at));
            at = sp + 1;
        }
        argv.push_back(path);
        *code = run_program(argv, &out);
        return out;
    }

    // The dump's lines over a log file.
    std::vector<std::string> dump_lines(const std::string &path, int *code,
                                        const std::string &options = "--checksums") {
        std::istringstream in(dump(path, code, options));
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }

    HeaderSettings settings;
    DbFileDatabase db;
    std::string dir, log_path;
};

// A fixed clock for the minute times in records, a table definition and a
// row as the log sees them, and the hex text the dump tool prints.
inline constexpr uint32_t kMinute = 12345;
inline uint32_t fixed_minute() { return kMinute; }

// A table definition as the log sees it.
struct TestTable : LogTable {
    uint32_t id = 100;
    uint8_t type = 1;
    uint32_t creator = 1;
    std::string owner = "DBA";
    std::string name;
    std::vector<LogColumn> cols;
    std::vector<LogUniqueIndex> uniques;
    std::vector<LogArticle> arts;
    bool replicated = false;
    bool encrypted = false;
    LogTableState state;
    uint32_t TableId() const override { return id; }
    uint8_t TableType() const override { return type; }
    uint32_t Creator() const override { return creator; }
    const char *OwnerName() const override { return owner.empty() ? nullptr : owner.c_str(); }
    const std::string &Name() const override { return name; }
    const std::vector<LogColumn> &Columns() const override { return cols; }
    const std::vector<LogUniqueIndex> &UniqueIndexes() const override { return uniques; }
    const std::vector<LogArticle> &Articles() const override { return arts; }
    bool Replicated() const override { return replicated; }
    bool Encrypted() const override { return encrypted; }
    uint64_t rows = 0;
    uint64_t RowCount() const override { return rows; }
    LogTableState &LogState() override { return state; }
};

// A procedure whose calls are logged (two parameters unless a test adds more).
struct TestProc : LogProcedure {
    uint32_t id = 500;
    std::string owner = "DBA";
    std::string name = "replicate_me";
    std::vector<LogParameter> params = {{"a", 5}, {"t", 15}};
    bool logged = true;
    LogTableState state;
    uint32_t ProcedureId() const override { return id; }
    uint32_t Creator() const override { return 1; }
    const char *OwnerName() const override { return owner.c_str(); }
    const std::string &Name() const override { return name; }
    const std::vector<LogParameter> &Parameters() const override { return params; }
    bool CallsLogged() const override { return logged; }
    LogTableState &LogState() override { return state; }
};

// A row of int, varchar and bigint values (absent = not defined).
struct TestRow : LogRow {
    std::vector<a_value> vals;
    std::vector<bool> present;
    explicit TestRow(size_t n) : vals(n), present(n, true) {
        for (a_value &v : vals) val_init(v);
    }
    ~TestRow() override {
        for (a_value &v : vals) val_release(v);
    }
    const a_value *Value(uint32_t i) const override { return i < vals.size() && present[i] ? &vals[i] : nullptr; }
    void set_int(size_t i, int32_t x) { val_set_data(vals[i], uintptr_t(uint32_t(x)), 0, 5, false); }
    void set_big(size_t i, int64_t x) {
        val_set_data(vals[i], uintptr_t(uint32_t(uint64_t(x))), uint32_t(uint64_t(x) >> 32), 7, false);
    }
    void set_text(size_t i, const std::string &s) {
        val_set_string(vals[i], eval_new_temp_string(nullptr, uint32_t(s.size())), 15);
        val_append_bytes(vals[i], reinterpret_cast<const uint8_t *>(s.data()), uint32_t(s.size()));
    }
    void set_null(size_t i, int domain) {
        val_release(vals[i]);
        val_init(vals[i]);
        vals[i].domain = uint8_t(domain);
    }
};

inline std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}


// A kill (a real SIGKILL) just before write number log_kill_before of a
// log file (db.log) or its mirror (db.mlg), counting from when a forked
// child resets log_writes_seen and installs log_kill_before_write as
// osf_fault_hook. A random kill rarely lands between two particular
// writes; walking the number from 1 on visits every place between two.
inline int log_kill_before = 0;
inline int log_writes_seen = 0;

inline bool is_log_file(const OSFile *f) {
    if (!f || !f->name) return false;
    const size_t n = strlen(f->name);
    return n >= 6 && (strcmp(f->name + n - 6, "db.log") == 0 || strcmp(f->name + n - 6, "db.mlg") == 0);
}

inline int log_kill_before_write(int op, const OSFile *f, uint64_t, uint32_t) {
    if (op != OSF_FAULT_WRITE || !is_log_file(f)) return 0;
    if (++log_writes_seen == log_kill_before) raise(SIGKILL);
    return 0;
}
