// What the transaction log tests share: a database record over test header
// settings in a scratch directory, a log made or opened there, and a run of
// the log dump tool over a log file.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "engine/log/redo_log.h"
#include "engine/store/database_file.h"
#include "engine/store/header_settings.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "tests/support/test_files.h"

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

    HeaderSettings settings;
    DbFileDatabase db;
    std::string dir, log_path;
};
