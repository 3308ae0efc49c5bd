// Start-up pieces in process: the order of switch sources, the switch
// tables' values and faults, shutdown reasons (the first stands), the file
// error raised into the current request, and deferred calls run by worker
// tasks through wrk_worker_main with a worker context.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/command_line.h"
#include "engine/server/debug_flags.h"
#include "engine/server/real_main.h"
#include "engine/server/server.h"
#include "engine/server/switch_tables.h"
#include "engine/store/cache_sizing.h"
#include "engine/txn/deadlock_report.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "tests/support/test_files.h"
#include "utils/tasking/deferral.h"

namespace {

// Names a file in the scratch directory that the tests here share, so two tests must not use one
// name for different purposes.
std::string scratch(const std::string &name) { return scratch_subdir("engine_server") + "/" + name; }

// Runs srv_build_arguments and returns the resulting words, program name first. On failure *ok is
// false and the single element is the error text, so callers may read element 0 either way.
std::vector<std::string> build(const char *env, std::vector<std::string> args, bool *ok) {
    if (env)
        setenv("OV_SERVER_SWITCHES", env, 1);
    else
        unsetenv("OV_SERVER_SWITCHES");
    // The pointers lead into the by-value args, which stay in place until this function returns.
    std::vector<char *> argv;
    static char prog[] = "orvsrv";
    argv.push_back(prog);
    for (std::string &a : args) argv.push_back(a.data());
    // Ends the list with a null pointer as main's argv does; the count passed below leaves it out.
    argv.push_back(nullptr);
    int count = 0;
    char error[256] = "";
    char **out = srv_build_arguments(int(argv.size()) - 1, argv.data(), &count, error, sizeof error);
    // Cleared again so that later tests and the child programs they start do not inherit the
    // switches.
    unsetenv("OV_SERVER_SWITCHES");
    std::vector<std::string> words;
    *ok = out != nullptr;
    if (!out) {
        words.push_back(error);
        return words;
    }
    // The words are copied out before the array they stand in is released.
    for (int i = 0; i < count; ++i) words.push_back(out[i]);
    srv_free_arguments(out);
    return words;
}

TEST(SwitchSources, EnvironmentWordsStandAheadAndFilesExpandInPlace) {
    std::string file = scratch("args.txt");
    FILE *f = fopen(file.c_str(), "w");
    // Two lines that expand to four words: the line end separates like a blank, and the quotes
    // keep "two words" together.
    fputs("-gn 7\n-n \"two words\"\n", f);
    fclose(f);
    struct Case {
        std::string env;  // empty: no OV_SERVER_SWITCHES
        std::vector<std::string> args;
        std::vector<std::string> expect;
    };
    // With "-tm  -gn 3" in the variable and -gn 2 given, the result is -tm -gn 3 -gn 2: the double
    // blank makes no empty word. As the latest value wins in parsing, the command line overrides
    // the variable.
    const Case cases[] = {
        {"", {}, {"orvsrv"}},
        {"", {"-gn", "2"}, {"orvsrv", "-gn", "2"}},
        {"-tm  -gn 3", {"-gn", "2"}, {"orvsrv", "-tm", "-gn", "3", "-gn", "2"}},
        // Spaces, CR and LF separate words; a tab does not.
        {"-n a\tb", {}, {"orvsrv", "-n", "a\tb"}},
        {"-gn 3\r\n-zt", {}, {"orvsrv", "-gn", "3", "-zt"}},
        {"-tm", {"@" + file, "-zt"}, {"orvsrv", "-tm", "-gn", "7", "-n", "two words", "-zt"}},
        // The variable's words are split at spaces: a path in it is quoted.
        {"@\"" + file + "\"", {"-gn", "1"}, {"orvsrv", "-gn", "7", "-n", "two words", "-gn", "1"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.env);
        bool ok = false;
        std::vector<std::string> got = build(k.env.empty() ? nullptr : k.env.c_str(), k.args, &ok);
        ASSERT_TRUE(ok) << got[0];
        EXPECT_EQ(got, k.expect);
    }
}

TEST(SwitchSources, AnUnreadableArgumentFileFailsWithItsName) {
    // Starts as true so that the check below sees the failure being reported, not a leftover
    // false.
    bool ok = true;
    std::vector<std::string> got = build(nullptr, {"-tm", "@/no/such/dir/switches"}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(got[0].find("/no/such/dir/switches"), std::string::npos) << got[0];
}

// Returns the parser's result, 0 for success, and puts the faulty item's text in *bad, which is
// empty if none was written. The argument words are gone when this returns, yet tests read the
// texts in the settings afterwards, so the settings must hold their own copies.
int parse(std::vector<std::string> args, SrvSettings *s, std::string *bad) {
    std::vector<char *> argv;
    static char prog[] = "orvsrv";
    argv.push_back(prog);
    for (std::string &a : args) argv.push_back(a.data());
    char text[256] = "";
    // No null pointer ends this list, unlike in build: the count is the parser's only bound.
    int r = srv_parse_switches(int(argv.size()), argv.data(), s, text, sizeof text);
    *bad = text;
    return r;
}

TEST(SwitchTables, DefaultsValuesAndTheLatestValueWins) {
    SrvSettings s;
    std::string bad;
    // An empty command line must yield the defaults; the same settings object is then parsed into
    // again by the later calls.
    ASSERT_EQ(parse({}, &s, &bad), 0);
    EXPECT_EQ(s.worker_count, 20);
    EXPECT_EQ(s.processors, 0);
    EXPECT_EQ(s.help, 0);
    EXPECT_EQ(s.thread_mode, 0);
    EXPECT_EQ(s.status_fd, -1);
    EXPECT_EQ(s.database_count, 0);

    // A value may stand apart or attached: -gn 3 is followed by -gn5, and 5 wins. With no database
    // named yet, -n gives the server's name.
    ASSERT_EQ(parse({"-gn", "3", "-gn5", "-tm", "-zt", "-n", "alpha", "-ha", "abort", "-oe", "/tmp/f.log", "-up", "12",
                     "-o", "/tmp/m.log"},
                    &s, &bad),
              0)
        << bad;
    EXPECT_EQ(s.worker_count, 5);
    EXPECT_EQ(s.thread_mode, 1);
    EXPECT_EQ(s.lock_wait_timing, 1);
    EXPECT_STREQ(s.server_name, "alpha");
    EXPECT_EQ(s.fatal_action, 1);
    EXPECT_STREQ(s.fatal_log, "/tmp/f.log");
    EXPECT_STREQ(s.message_log, "/tmp/m.log");
    EXPECT_EQ(s.status_fd, 12);

    // A trailing minus turns a switch off, so -tm followed by -tm- ends at 0.
    ASSERT_EQ(parse({"-tm", "-tm-", "-h"}, &s, &bad), 0);
    EXPECT_EQ(s.thread_mode, 0);
    EXPECT_EQ(s.help, 1);

    // Words that are neither switches nor switch values are database files, kept in the order
    // given.
    ASSERT_EQ(parse({"-gn", "2", "one.db", "two.db"}, &s, &bad), 0);
    EXPECT_EQ(s.database_count, 2);
    EXPECT_STREQ(s.first_database, "one.db");
}

TEST(SwitchTables, FaultsNameTheItem) {
    struct Case {
        std::vector<std::string> args;
        const char *bad;
    };
    // A bad value is reported together with its switch, as in "-gn x", and a missing value with
    // the switch alone. For -gn both 0 and 1001 lie out of range. In the last case the sound -tm
    // is not mentioned.
    const Case cases[] = {
        {{"-bogus"}, "-bogus"},        {{"-gn"}, "-gn"},      {{"-gn", "x"}, "-gn x"},         {{"-gn", "0"}, "-gn 0"},
        {{"-gn", "1001"}, "-gn 1001"}, {{"-tmz"}, "-tmz"},    {{"-ha", "later"}, "-ha later"}, {{"-up", "2"}, "-up 2"},
        {{"-gt", "5000"}, "-gt 5000"}, {{"-tm", "-q"}, "-q"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.bad);
        // Fresh settings for each case, so nothing a failed parse left behind reaches the next.
        SrvSettings s;
        std::string bad;
        EXPECT_NE(parse(k.args, &s, &bad), 0);
        EXPECT_EQ(bad, k.bad);
    }
}

TEST(ShutdownReason, TheFirstRecordedReasonStands) {
    // The process records one reason in its life: this is the only test that
    // records one.
    EXPECT_EQ(srv_shutdown_reason(), SRV_SHUTDOWN_NONE);
    // Mapping a signal must not record it: had one of these calls done so, no thread below could
    // be first and the sum would be 0.
    EXPECT_EQ(srv_reason_of_signal(SIGINT), SRV_SHUTDOWN_SIGINT);
    EXPECT_EQ(srv_reason_of_signal(SIGHUP), SRV_SHUTDOWN_SIGHUP);
    EXPECT_EQ(srv_reason_of_signal(SIGQUIT), SRV_SHUTDOWN_SIGQUIT);
    EXPECT_EQ(srv_reason_of_signal(SIGTERM), SRV_SHUTDOWN_SIGTERM);
    // Each call adds 1 if it recorded its reason and 0 if another came earlier, so eight racing
    // threads must add up to exactly 1.
    std::atomic<int> recorded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&, i] { recorded += srv_set_shutdown_reason(i % 2 ? SRV_SHUTDOWN_SIGTERM : SRV_SHUTDOWN_SIGINT); });
    for (auto &t : threads) t.join();
    EXPECT_EQ(recorded.load(), 1);
    // Which thread wins is open, so either signal's reason is accepted; a later, different reason
    // must then answer 0 and leave it in place.
    int first = srv_shutdown_reason();
    EXPECT_TRUE(first == SRV_SHUTDOWN_SIGTERM || first == SRV_SHUTDOWN_SIGINT);
    EXPECT_EQ(srv_set_shutdown_reason(SRV_SHUTDOWN_REQUEST), 0);
    EXPECT_EQ(srv_shutdown_reason(), first);
    EXPECT_EQ(srv_fatal_status(), 715u);
}

TEST(FileError, RaisesTheOpenFailureWithTheFileNameOnce) {
    a_request request;
    RequestScope scope(&request);
    srv_set_file_error(ENOENT, "/data/missing.db");
    EXPECT_EQ(err_current_index(), ERR_CANNOT_OPEN_FILE);
    // The file name travels as the error's first parameter, which the message is searched for.
    const char *p = req_error_param(&request.error, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(strstr(p, "/data/missing.db"), nullptr) << p;
    // The first error stands.
    srv_set_file_error(EACCES, "/data/other.db");
    // A second failure with another code and file must not replace the parameter of the first.
    EXPECT_NE(strstr(req_error_param(&request.error, 0), "/data/missing.db"), nullptr);
    // Without a current request nothing is raised and nothing breaks.
}

TEST(FileError, WithoutARequestNothingIsRaised) {
    // Makes sure that no earlier test left its request current, as the check below would then be
    // about something else.
    ASSERT_EQ(req_current(), nullptr);
    srv_set_file_error(ENOENT, "x");
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
}

// A call that records the worker context it ran with and raises an error
// into a request of its own, under its own request scope.
struct ProbeCall : DeferredCall {
    // The fields are atomic because a worker writes them while the test's task polls them.
    std::atomic<int> ran{0};
    std::atomic<int> had_context{0};
    std::atomic<int> raised_entry{0};
    int Run(WorkerContext *context) override {
        // The context handed in must also be the one the worker has as its current one.
        had_context = context != nullptr && wrk_current() == context;
        a_request request;
        {
            RequestScope scope(&request);
            err_raise(ERR_NO_MEMORY);
            err_raise(ERR_COMM_ERROR);  // the first stands
            // Read while the scope is open, because the error index belongs to the current
            // request.
            raised_entry = err_current_index();
        }
        // Set last: once the test sees it, the two results above are already stored.
        ran = 1;
        return 1;
    }
};

// Polls every 5 ms, at most 12000 times, which makes about 60 seconds before it gives up.
bool eventually(const std::function<bool()> &cond) {
    for (int i = 0; i < 60000 / 5; ++i) {
        // Returns at the first success without asking again. The condition used with waitpid
        // relies on this, as a child can be collected only once.
        if (cond()) return true;
        usleep(5000);
    }
    // One more look, since the condition may have come true during the last sleep.
    return cond();
}

TEST(Workers, DeferredCallsRunOnWorkersWithAContextAndWorkersStop) {
    ASSERT_EQ(srv_live_workers(), 0);
    // Workers may already be listed before the start, so the checks compare with this number and
    // not with 0.
    const uint32_t listed = wrk_worker_count();
    ASSERT_EQ(srv_start_workers(3), 3);
    EXPECT_EQ(srv_live_workers(), 3);
    // Joining the worker list is an engine-wide exclusive access: none may
    // come after the start answered (a late one would end lock waits and
    // wait for the activity lock of every worker already at work).
    EXPECT_EQ(wrk_worker_count(), listed + 3) << "every worker is in the worker list once the start answers";
    // 200 calls for three workers, so the workers have to take calls repeatedly. The vector must
    // outlive the workers: a call still touches its own state after ran is set, and it is only
    // destroyed after the stop below.
    std::vector<ProbeCall> calls(200);
    for (ProbeCall &c : calls) tsk_queue_deferred_call(&c);
    // Waits until every call has run; a single missing one makes the whole condition false and the
    // polling go on.
    ASSERT_TRUE(eventually([&] {
        for (ProbeCall &c : calls)
            if (!c.ran) return false;
        return true;
    }));
    for (ProbeCall &c : calls) {
        EXPECT_EQ(c.had_context.load(), 1);
        EXPECT_EQ(c.raised_entry.load(), ERR_NO_MEMORY);
    }
    // The calling task's own request state is untouched by the workers'.
    EXPECT_EQ(req_current(), nullptr);
    // Must come before the counts are checked and before the calls go out of scope, since it
    // answers only when the workers are gone.
    srv_stop_workers();
    EXPECT_EQ(srv_live_workers(), 0);
    EXPECT_EQ(tsk_idle_worker_count(), 0);
    EXPECT_EQ(wrk_worker_count(), listed) << "every worker has left the worker list once the stop answers";
}

}  // namespace

// Runs the in-process server program with extra environment words; its
// exit status (1000 + signal when killed) and its output. (Also used by the
// client links' tests of this program.)
int run_child(const std::vector<std::string> &env, const std::vector<std::string> &args, std::string *text) {
    // Without ORV_BINARY_DIR the program is looked for below the current directory.
    const char *bin = getenv("ORV_BINARY_DIR");
    std::string program = std::string(bin ? bin : ".") + "/testbin/orv_fatal_child";
    // Each run writes to this same file and truncates it first, so two runs must not overlap.
    std::string out_path = scratch("child.out");
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both output streams go to the one file, because the tests look for messages without
        // caring which stream carried them.
        dup2(fd, 1);
        dup2(fd, 2);
        // This runs in the child only, so the caller's environment stays as it is. putenv keeps
        // the pointer itself, and the strings live until execv replaces the process.
        for (const std::string &kv : env) putenv(const_cast<char *>(kv.c_str()));
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv fails; _exit leaves without running the exit handlers inherited
        // from the test program.
        _exit(127);
    }
    int status = 0;
    // Asks without blocking, so a child that hangs costs about a minute and not the whole test
    // run.
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        // Blocks until the killed child is collected, so that no zombie process remains.
        waitpid(pid, &status, 0);
    }
    text->clear();
    if (FILE *f = fopen(out_path.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, f)) *text += buf;
        fclose(f);
    }
    // A child that had to be killed gives -1, which no other ending can produce: exits give 0 to
    // 255 and signals 1000 and more, for example 1011 for signal 11.
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

namespace {

TEST(FatalPath, AFatalErrorWhileRunningSkipsTheOrderlyStopWithStatus17) {
    std::string text;
    int status = run_child({"ORV_TEST_FATAL=1"}, {"-tm", "-gn", "2", "-ha", "defunct"}, &text);
    EXPECT_EQ(status, 17) << text;
    // Shows that status 17 belongs to the error raised once the server was running and not to a
    // failed start.
    EXPECT_NE(text.find("fatal error raised by the test"), std::string::npos) << text;
    EXPECT_EQ(text.find("Server stopped"), std::string::npos) << "the orderly stop ran: " << text;
}

// The names of the crash logs in dir.
std::vector<std::string> crash_logs(const std::string &dir) {
    // A directory that cannot be opened gives an empty list, the same as one without crash logs.
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The length is tested first because n.size() - 10 would wrap around for shorter
            // names. A match starts with OV10_ and ends in .crash_log, which is 10 characters
            // long.
            if (n.size() > 10 && n.rfind("OV10_", 0) == 0 && n.compare(n.size() - 10, 10, ".crash_log") == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// Reads the file whole; one that cannot be opened gives an empty text, so the searches in it
// simply fail.
std::string read_file(const std::string &path) {
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

// A started server that crashes, or meets a fatal error, leaves one crash log
// in its diagnostics directory, with the signal it caught (0: a fatal error).
TEST(CrashInfo, ACrashOrAFatalErrorOfARunningServerWritesACrashLog) {
    // The expected line carries its line ends on both sides, so SIG_CAUGHT=1 would not pass for
    // 11, the number of SIGSEGV that the child raises.
    struct Case {
        const char *env;
        const char *dir;
        const char *line;
    } cases[] = {{"ORV_TEST_CRASH=1", "diag-crash", "\nSIG_CAUGHT=11\n"},
                 {"ORV_TEST_FATAL=1", "diag-fatal", "\nSIG_CAUGHT=0\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env);
        std::string dir = scratch(c.dir);
        // The result is ignored, as the directory may exist from an earlier run.
        mkdir(dir.c_str(), 0700);
        // Logs of earlier runs are removed, because exactly one is expected afterwards.
        for (const std::string &n : crash_logs(dir)) unlink((dir + "/" + n).c_str());
        std::string text;
        int status = run_child({c.env, "OVDIAGDIR=" + dir}, {"-tm", "-gn", "2", "-ha", "defunct"}, &text);
        EXPECT_NE(status, 0) << text;
        // A child that had to be killed also gives a status other than 0, so that case is ruled
        // out separately.
        EXPECT_NE(status, -1) << "the server did not end: " << text;
        std::vector<std::string> logs = crash_logs(dir);
        ASSERT_EQ(logs.size(), 1u) << text;
        std::string log = read_file(dir + "/" + logs[0]);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("/orv_fatal_child\n"), std::string::npos) << log;
    }
}

// What a running server has set up: the lead-byte table, the message file as
// the configuration messages' catalog (the id has no built-in text), the
// running-worker count of -gn and the crash information.
TEST(StartChecks, ARunningServerHasItsStartUpServicesInPlace) {
    std::string dir = scratch("diag-report");
    mkdir(dir.c_str(), 0700);
    std::string text;
    // The status is not looked at: after printing its report the child goes on into the fatal
    // error, which is what ends it.
    run_child({"ORV_TEST_REPORT=1", "OVDIAGDIR=" + dir}, {"-tm", "-gn", "3", "-ha", "defunct"}, &text);
    EXPECT_NE(text.find("report: lead-bytes=1 running=3 crash-info=1 config-text=[Server stopped]"), std::string::npos)
        << text;
}

TEST(StartChecks, UserInterfaceKindAndVersionMessages) {
    std::string text;
    // Only the console interface exists.
    EXPECT_EQ(run_child({"ORV_TEST_UI_KIND=1"}, {"-h"}, &text), 1);
    EXPECT_NE(text.find("Failed to initialize UI (type 1)"), std::string::npos) << text;
    // A foreign version is reported only when asked for.
    EXPECT_EQ(run_child({"ORV_TEST_VERSION=5", "OV_PRINT_VERSION_ON_STARTUP=1"}, {"-h"}, &text), 0);
    EXPECT_NE(text.find("[0] Version: 5 vs 167841411"), std::string::npos) << text;
    // The foreign number without the variable stays silent, and so does the variable with the
    // default number; only both together give the message.
    EXPECT_EQ(run_child({"ORV_TEST_VERSION=5"}, {"-h"}, &text), 0);
    EXPECT_EQ(text.find("Version:"), std::string::npos) << text;
    EXPECT_EQ(run_child({"OV_PRINT_VERSION_ON_STARTUP=1"}, {"-h"}, &text), 0);
    EXPECT_EQ(text.find("Version:"), std::string::npos) << "the engine's own number is not reported: " << text;
}

TEST(SwitchTables, CacheStoreAndDebugFlagRowsAndDatabaseSwitches) {
    SrvSettings s;
    std::string bad;
    ASSERT_EQ(parse({}, &s, &bad), 0) << bad;
    EXPECT_EQ(s.cache_auto_resize, 1);
    EXPECT_EQ(s.cache_min_bytes, 0u);
    EXPECT_EQ(s.cache_max_bytes, 0u);
    EXPECT_EQ(s.cache_initial_bytes, 0u);
    EXPECT_EQ(s.page_size, 4096u);
    EXPECT_EQ(s.checkpoint_log_buffer, 0u);
    // This flag is on from the start, which makes the -IndexHashSort in the list below a visible
    // change.
    EXPECT_EQ(srv_debug_flag(DBG_INDEX_HASH_SORT), 1);

    // In the -zd list a leading minus clears a flag, names match in either case, and a bare number
    // goes to the flag ahead of it: "lowmemory,4" sets that flag to 4. Sizes take units, so 64K is
    // 65536.
    ASSERT_EQ(parse({"-c", "64M", "-cl", "16M", "-ch", "1024M", "-ca-", "-cs", "-gp", "8192", "-gb", "64K", "-zd",
                     "AutoCkpt,-IndexHashSort,lowmemory,4", "one.db", "-n", "first", "-r", "two.db"},
                    &s, &bad),
              0)
        << bad;
    EXPECT_EQ(s.cache_initial_bytes, 64u << 20);
    EXPECT_EQ(s.cache_min_bytes, 16u << 20);
    EXPECT_EQ(s.cache_max_bytes, uint64_t(1024) << 20);
    EXPECT_EQ(s.cache_auto_resize, 0);
    EXPECT_EQ(s.cache_sizing_statistics, 1);
    EXPECT_EQ(s.page_size, 8192u);
    EXPECT_EQ(s.checkpoint_log_buffer, 65536u);
    EXPECT_EQ(srv_debug_flag(DBG_AUTO_CKPT), 1);
    EXPECT_EQ(srv_debug_flag(DBG_INDEX_HASH_SORT), 0);
    EXPECT_EQ(srv_debug_flag(DBG_LOW_MEMORY), 4);
    // -n and -r now follow a file, so they belong to one.db and not to the server; two.db, named
    // after them, keeps an empty name and stays writable.
    ASSERT_EQ(s.database_count, 2);
    EXPECT_STREQ(s.databases[0].file, "one.db");
    EXPECT_STREQ(s.databases[0].name, "first");
    EXPECT_EQ(s.databases[0].read_only, 1);
    EXPECT_STREQ(s.databases[1].file, "two.db");
    EXPECT_STREQ(s.databases[1].name, "");
    EXPECT_EQ(s.databases[1].read_only, 0);
    // A bare size up to 9999 is in KB.
    ASSERT_EQ(parse({"-c", "2000"}, &s, &bad), 0) << bad;
    EXPECT_EQ(s.cache_initial_bytes, 2000u * 1024);
    // The debug flags belong to the process and not to the settings object, so they would
    // otherwise last into later tests.
    srv_reset_debug_flags();

    struct Case {
        std::vector<std::string> args;
        const char *bad;
    };
    // The page sizes fail for different reasons: 3000 is no power of two, while 256 and 131072 lie
    // outside the 512 to 65536 that the help gives. A number in -zd needs a flag ahead of it, so
    // "7" alone is refused.
    const Case faults[] = {
        {{"-gp", "3000"}, "-gp 3000"},     {{"-gp", "256"}, "-gp 256"},
        {{"-gp", "131072"}, "-gp 131072"}, {{"-zd", "Bogus"}, "-zd Bogus"},
        {{"-zd", "7"}, "-zd 7"},           {{"-zd", "HashFilter=x"}, "-zd HashFilter=x"},
        {{"-c", "12Q"}, "-c 12Q"},         {{"-ch"}, "-ch"},
    };
    for (const Case &k : faults) {
        SCOPED_TRACE(k.bad);
        EXPECT_NE(parse(k.args, &s, &bad), 0);
        EXPECT_EQ(bad, k.bad);
    }
    srv_reset_debug_flags();
}

// The mirroring switches: the arbiter's parameters and the state file for
// the server, the mirroring parameters per database; the parameters hold
// authentication texts and show masked, attached or given alone.
TEST(SwitchTables, MirroringSwitchesAndTheirMaskedValues) {
    SrvSettings s;
    std::string bad;
    ASSERT_EQ(parse({}, &s, &bad), 0) << bad;
    EXPECT_STREQ(s.arbiter_options, "");
    EXPECT_STREQ(s.mirror_state_file, "");
    // Four switches share the start -x, so the longer names must be told from -x with a value. The
    // -xp after one.db belongs to that database, as -n does.
    ASSERT_EQ(parse({"-xa", "DBN=a;AUTH=k", "-xf", "here.mirror_state", "-x", "tcpip(port=1)", "one.db", "-xp",
                     "AUTH=p;Partner=(ENG=b)", "two.db"},
                    &s, &bad),
              0)
        << bad;
    EXPECT_STREQ(s.arbiter_options, "DBN=a;AUTH=k");
    EXPECT_STREQ(s.mirror_state_file, "here.mirror_state");
    EXPECT_STREQ(s.links, "tcpip(port=1)");
    ASSERT_EQ(s.database_count, 2);
    EXPECT_STREQ(s.databases[0].mirror_options, "AUTH=p;Partner=(ENG=b)");
    EXPECT_STREQ(s.databases[1].mirror_options, "");
    // 3000 characters are more than the parser accepts, and the message about it must still hide
    // the value.
    EXPECT_NE(parse({"-xa", std::string(3000, 'a')}, &s, &bad), 0);
    EXPECT_EQ(bad, "-xa ****");
    // An attached value is masked together with its switch and the answer is 0; a switch standing
    // alone answers 1, telling the caller that the next word is the value to hide. For -xf and -x
    // the text passes unchanged with 0.
    struct Case {
        const char *arg;
        const char *shown;
        int next_is_value;
    } cases[] = {{"-xaDBN=a;AUTH=k", "-xa ****", 0}, {"-xa", "-xa ****", 1}, {"-xpAUTH=p", "-xp ****", 0},
                 {"-xp", "-xp ****", 1},             {"-xf", "-xf", 0},          {"-x", "-x", 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.arg);
        char shown[64] = "";
        EXPECT_EQ(switch_text_masked(shown, sizeof shown, k.arg), k.next_is_value);
        EXPECT_STREQ(shown, k.shown);
    }
}

TEST(DebugFlags, ListsSetClearAndNumberFlags) {
    struct Case {
        const char *list;
        SrvDebugFlag flag;
        int32_t value;
    };
    // The flags are not reset between cases. The first case reads a default, so it stands ahead of
    // the list that clears that flag. Blanks around names are skipped, and of two entries for one
    // flag the later counts.
    const Case cases[] = {
        {"", DBG_EXPR_CSE, 1},
        {"-ExprCSEEnabled", DBG_EXPR_CSE, 0},
        {"cacheguard", DBG_CACHE_GUARD, 1},
        {"CacheGuard=3", DBG_CACHE_GUARD, 3},
        {"HashFilter=0", DBG_HASH_FILTER, 0},
        {"LowMemory", DBG_LOW_MEMORY, 1},
        {" ShowSched , DFOPrepare ", DBG_DFO_PREPARE, 1},
        {"AutoCkpt,-AutoCkpt", DBG_AUTO_CKPT, 0},
        {"StayDeadlock", DBG_STAY_DEADLOCK, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.list);
        char bad[64] = "";
        ASSERT_EQ(srv_parse_debug_flags(k.list, bad, sizeof bad), 0) << bad;
        EXPECT_EQ(srv_debug_flag(k.flag), k.value);
    }
    // Relies on the last case having left StayDeadlock set, as does the check after the failing
    // list below.
    EXPECT_EQ(wrk_stay_deadlock(), 1) << "the lock code reads its flag";
    char bad[64] = "";
    // The first name is valid, so the list fails only at its second entry, and just that entry is
    // reported.
    EXPECT_EQ(srv_parse_debug_flags("RowBuffer,NoSuchFlag", bad, sizeof bad), 1);
    EXPECT_STREQ(bad, "NoSuchFlag");
    EXPECT_EQ(srv_debug_flag(DBG_STAY_DEADLOCK), 1) << "a list that fails changes nothing";
    srv_reset_debug_flags();
    // The reset must reach the lock code too, or later tests would run with the changed behaviour.
    EXPECT_EQ(wrk_stay_deadlock(), 0);
}

TEST(CacheSizes, FromTheOptionsAndTheMachine) {
    const uint64_t M = 1 << 20;
    CacheMemoryFacts facts;
    facts.known = true;
    facts.physical = 2048 * M;
    facts.swap_total = 1024 * M;
    facts.free_memory = 1024 * M;
    facts.free_swap = 512 * M;
    facts.address_space = 1536 * M;
    struct Case {
        const char *what;
        uint64_t min, max, initial, files;
        int status;
        uint64_t want_min, want_max, want_initial;
    };
    // 0.9 * (2048 - 4) MB is 1839.6 MB. That lies above the 1536 MB address space, which therefore
    // sets the maximum in the table; once the address space is 4000 MB, this figure is the limit.
    const uint64_t by_memory = uint64_t(0.9 * double(2048 * M - 4 * M));
    // The columns after the name are minimum, maximum, initial and file bytes, with 0 for not
    // given. 100 MB of files ask for 110 MB, while 4096 MB of files are held to 153.6 MB. 3500 MB
    // is refused because memory and swap together come to 3072 MB.
    const Case cases[] = {
        {"nothing given", 0, 0, 0, 0, CACHE_SIZES_OK, 8 * M, 1536 * M, 8 * M},
        {"database files", 0, 0, 0, 100 * M, CACHE_SIZES_OK, 8 * M, 1536 * M, 110 * M},
        {"files beyond a tenth of free memory", 0, 0, 0, 4096 * M, CACHE_SIZES_OK, 8 * M, 1536 * M, 1536 * M / 10},
        {"small initial", 0, 0, 4 * M, 0, CACHE_SIZES_OK, 8 * M, 1536 * M, 8 * M},
        {"initial gives the minimum", 0, 0, 64 * M, 0, CACHE_SIZES_OK, 64 * M, 1536 * M, 64 * M},
        {"minimum lifts the initial", 32 * M, 0, 0, 0, CACHE_SIZES_OK, 32 * M, 1536 * M, 32 * M},
        {"maximum caps the initial", 0, 16 * M, 0, 1000 * M, CACHE_SIZES_OK, 8 * M, 16 * M, 16 * M},
        {"maximum below minimum", 64 * M, 16 * M, 0, 0, CACHE_SIZES_MAX_BELOW_MIN, 0, 0, 0},
        {"initial beyond memory and swap", 0, 0, 3500 * M, 0, CACHE_SIZES_INITIAL_TOO_LARGE, 0, 0, 0},
        {"maximum beyond memory and swap", 0, 3500 * M, 0, 0, CACHE_SIZES_MAX_TOO_LARGE, 0, 0, 0},
    };
    (void)by_memory;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        CacheOptions o;
        o.min_bytes = k.min;
        o.max_bytes = k.max;
        o.initial_bytes = k.initial;
        o.database_bytes = k.files;
        CacheSizes sizes;
        ASSERT_EQ(cache_initial_sizes(o, facts, &sizes), k.status);
        // A refused case has zeros in its last columns only to fill the row; the sizes are not
        // compared.
        if (k.status != CACHE_SIZES_OK) continue;
        EXPECT_EQ(sizes.min_bytes, k.want_min);
        EXPECT_EQ(sizes.max_bytes, k.want_max);
        EXPECT_EQ(sizes.initial_bytes, k.want_initial);
        EXPECT_GT(sizes.current.images, 0u);
        // The page counts must keep the order of the byte sizes they come from: minimum, current,
        // maximum.
        EXPECT_LE(sizes.minimum.images, sizes.current.images);
        EXPECT_LE(sizes.current.images, sizes.maximum.images);
    }
    // The maximum from physical memory when it is below the address space.
    facts.address_space = 4000 * M;
    CacheSizes sizes;
    ASSERT_EQ(cache_initial_sizes(CacheOptions(), facts, &sizes), CACHE_SIZES_OK);
    EXPECT_EQ(sizes.max_bytes, by_memory);
    // Nothing known about the memory: 8 MB and no automatic resizing.
    CacheMemoryFacts none;
    none.address_space = 1536 * M;
    ASSERT_EQ(cache_initial_sizes(CacheOptions(), none, &sizes), CACHE_SIZES_OK);
    EXPECT_EQ(sizes.initial_bytes, 8 * M);
    EXPECT_FALSE(sizes.auto_resize);
    // A record's pages and overheads fit its budget.
    for (uint32_t page : {1024u, 4096u, 32768u}) {
        // The third argument is the larger of the page size and 4096, taken here as the system's
        // page: a page of 1024 gives 4096, one of 32768 gives 32768.
        CacheSizeRecord r = cache_size_for_bytes(16 * M, page, page < 4096 ? 4096 : page);
        EXPECT_GT(r.images, 0u);
        // Works the bytes out again from the record, so overheads that push the total past 16 MB
        // are caught.
        EXPECT_LE(cache_record_bytes(r, page, page < 4096 ? 4096 : page), 16 * M);
        EXPECT_GE(r.buckets, r.images);
    }
}

TEST(StartChecks, HelpListsTheCacheStoreAndDatabaseSwitches) {
    std::string text;
    EXPECT_EQ(run_child({}, {"-h"}, &text), 0);
    // The blank after -ca keeps a longer switch name from passing for it.
    for (const char *want :
         {"-ca ", "-ch <size>", "maximum page cache size", "-cl <size>", "minimum page cache size", "-c <size>",
          "initial page cache size", "-gp <bytes>", "512 to 65536 (default 4096)", "-gb <size>", "-zd <flags>",
          "debug flags", "Database switches:", "DatabaseName", "ReadOnly"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
}

TEST(StartChecks, TheCacheIsSizedFromTheSwitchesAndRefusedWhenTheMinimumExceedsTheMaximum) {
    std::string text;
    // Nothing tells this child to end by itself, so it ends in time only if the start is refused;
    // a server that came up would be killed and give -1. In KB, 64M is 65536 and 16M is 16384.
    EXPECT_EQ(run_child({}, {"-tm", "-gn", "2", "-cl", "64M", "-ch", "16M"}, &text), 1);
    EXPECT_NE(text.find("The minimum cache size (65536 KB) is above the maximum cache size (16384 KB)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Server is running"), std::string::npos) << text;

    // A running server's cache has the pages the switches ask for.
    long os_page = sysconf(_SC_PAGESIZE);
    // The page count depends on the system's page size, so it is worked out here with the same
    // function instead of being written down as a number.
    CacheSizeRecord r = cache_size_for_bytes(16u << 20, 8192, os_page > 8192 ? uint32_t(os_page) : 8192);
    std::string want = "(" + std::to_string(r.images) + " pages of 8192 bytes)";
    // The fatal error serves only to end the server once it is running, hence the 17.
    EXPECT_EQ(run_child({"ORV_TEST_FATAL=1"}, {"-tm", "-gn", "2", "-ha", "defunct", "-c", "16M", "-gp", "8192"}, &text),
              17);
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

}  // namespace
