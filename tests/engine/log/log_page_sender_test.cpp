// The log page sender on real workers: on a running database whose log is
// open for appending its timer's runs force the partly filled page to the
// file; once the database stops running the sender leaves its timer unarmed.
#include "engine/log/log_page_sender.h"

#include <gtest/gtest.h>

#include "engine/log/redo_log.h"
#include "engine/server/database.h"
#include "engine/server/server.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/utils/tasking/tasking_helpers.h"

namespace {

using tasking_test::eventually;

class LogPageSenderTest : public LogFixture {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(srv_start_workers(2), 2); }
    static void TearDownTestSuite() { srv_stop_workers(); }
};

TEST_F(LogPageSenderTest, RunsFlushThePartlyFilledPageWhileTheDatabaseRuns) {
    Database *database = new Database("logdb", (dir + "/logdb.db").c_str());
    database->SetState(DB_STATE_RUNNING);
    database->SetFlags(DB_FLAG_LOG_APPENDING, 0);
    auto log = create_log();
    // Written at offset 20 of page 1; on disk bytes [8, 24) trade places
    // with the page's tail, so the file is searched for the part after them.
    const std::string marker = "1234PAGE-SENDER-MARKER", on_disk = "PAGE-SENDER-MARKER";
    log->BeginAppend();
    log->Write(marker.data(), uint32_t(marker.size()));
    log->EndAppend();
    EXPECT_EQ(read_file(log_path).find(on_disk), std::string::npos) << "nothing written before the first run";
    uint32_t runs_before_stop = 0;
    {
        LogPageSender sender(database, log.get(), 1);
        ASSERT_TRUE(eventually([&] { return sender.flushes() >= 1; }, 20000));
        ASSERT_TRUE(eventually([&] { return read_file(log_path).find(on_disk) != std::string::npos; }, 5000));
        ASSERT_TRUE(eventually([&] { return sender.flushes() >= 2; }, 20000)) << "each run arms the timer again";
        database->SetState(DB_STATE_STOPPING);
        runs_before_stop = sender.flushes();
        tsk_sleep_ms(2500);
        EXPECT_LE(sender.flushes(), runs_before_stop + 1) << "a stopped database leaves the timer unarmed";
    }
    EXPECT_GE(runs_before_stop, 2u);
    database->Release();
}

}  // namespace
