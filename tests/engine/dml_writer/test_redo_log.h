// A transaction log the database writes while a test runs, read back
// record by record afterwards.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/log/log_reader.h"
#include "engine/log/redo_log.h"
#include "engine/server/database.h"

namespace dml_test {

class a_test_redo_log {
public:
    a_test_redo_log(Database *db, const std::string &path) : db_(db), path_(path), log_(new RedoLog(db)) {
        OSStatus st = log_->Create(path.c_str(), nullptr, nullptr);
        EXPECT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
        db->logs.redo_log = log_;
    }
    ~a_test_redo_log() { close(); }
    a_test_redo_log(const a_test_redo_log &) = delete;
    a_test_redo_log &operator=(const a_test_redo_log &) = delete;

    // Closes the log (nothing more is written to it), then hands every
    // record to fn in log order; a read error fails the test.
    void each_record(const std::function<void(const LogRecord &)> &fn) {
        close();
        RedoLog log(db_);
        OSStatus st = log.OpenForReading(path_.c_str(), nullptr);
        ASSERT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
        LogReader reader(&log);
        LogRecord r;
        while (reader.Next(&r) == LOG_READ_RECORD) fn(r);
        EXPECT_TRUE(reader.error().empty()) << reader.error();
    }

private:
    void close() {
        if (log_ == nullptr) return;
        db_->logs.redo_log = nullptr;
        log_->Close(false);
        delete log_;
        log_ = nullptr;
    }
    Database *db_;
    std::string path_;
    RedoLog *log_;
};

}  // namespace dml_test
