// Tests of message output, assertions and the fatal-error path. Fatal
// errors are recorded once per process, so every fatal case runs in a
// forked child and the parent reads what it left: its exit, its outputs
// (a console channel writing to a file) and its fatal-error log.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/net/strm_env.h"
#include "engine/request/request_context.h"
#include "engine/request/request_log.h"
#include "tests/support/test_files.h"
#include "utils/containers/mem_alloc.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_list.h"
#include "utils/messages/msg_output.h"
#include "utils/streams/output_router.h"

namespace {

std::string scratch(const char *sub) { return scratch_dir_in("msgout", sub); }

// Stores what a channel receives in a vector that belongs to the test, so the vector must outlive
// the channel and its clones. Tests can then compare level, text and title without reading a
// terminal or file.
struct Capture : OutputChannel {
    struct Line {
        int level;
        std::string text, extra;
        size_t bytes;  // bytes up to the terminator (for UTF-16 texts)
    };
    std::vector<Line> *lines;
    Capture(std::vector<Line> *l, const CharsetDef *cs) : OutputChannel(cs), lines(l) {}
    void Write(int level, const char *text, const char *extra) override {
        size_t n = 0;
        // In a set whose characters take at least two bytes, the terminator is two zero bytes.
        // strlen would stop inside UTF-16 text, since a plain letter such as 'h' already contains
        // one zero byte. Channels without a charset take the strlen branch.
        if (charset && charset->min_bytes == 2)
            while (text[n] || text[n + 1]) n += 2;
        else
            n = strlen(text);
        lines->push_back({level, std::string(text, n), extra ? extra : "", n});
    }
    // The copy writes to the same vector, so lines are seen by the test whichever of the two
    // channels the router uses.
    OutputChannel *Clone() override { return new Capture(lines, charset); }
};

// Routes all output to one capturing channel for the test's duration.
struct Routed {
    std::vector<Capture::Line> lines;
    OutputChannel_list list;
    // Takes the address of `lines`, so it stays declared after it: members are built in order of
    // declaration.
    Capture channel{&lines, nullptr};
    OutputRouter *router;
    Routed() {
        list.Add(&channel);
        router = new OutputRouter(&list, nullptr, nullptr, 0, nullptr, true);
        msg_set_router(router);
    }
    // Undone in reverse: the router is first taken out of use, then deleted, and only then does
    // the channel leave the list that the router was built on.
    ~Routed() {
        msg_set_router(nullptr);
        delete router;
        list.Remove(&channel);
    }
};

// Runs body in a forked child whose error output goes to `out_path`;
// answers the wait status.
int in_child(const std::string &out_path, const std::function<void()> &body) {
    // The child starts as a copy of the test process, so what the body sets, such as routers,
    // hooks and the recorded fatal error, ends with it and cannot disturb later tests.
    pid_t pid = fork();
    if (pid == 0) {
        // O_APPEND makes every write land at the end of the file. The fatal tests open the same
        // file again through other descriptors, which would otherwise overwrite each other's text.
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        dup2(fd, 2);
        dup2(fd, 1);
        // With the default action an abort ends the child by SIGABRT, which the parent can tell
        // from an ordinary exit.
        signal(SIGABRT, SIG_DFL);
        body();
        // _exit leaves out the exit handlers and stream buffers copied from the parent, which
        // would otherwise run or be written twice. A body that returns counts as success; one that
        // finds a fault leaves earlier with its own code.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(Assertions, PlainCheckPrintsNumberedTextAtErrorLevel) {
    Routed r;
    a_request req;
    // Makes the request current, so that the check at the end has a request that could have been
    // failed.
    RequestScope scope(&req);
    // A first argument of 0 makes this a check that only prints; the unwinding test further down
    // passes 1 for the fatal form.
    err_assertion(0, 104000, nullptr);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].level, OUT_LEVEL_ERROR);
    EXPECT_EQ(r.lines[0].text, "Internal error 104000 (10.0.1.3715)");
    EXPECT_EQ(req.error.entry, uint32_t(ERR_SUCCESS)) << "the request goes on";
    err_assertion(0, 100202, "file %s of %d", "x.db", 3);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[1].text, "Internal error 100202 (10.0.1.3715)\nfile x.db of 3");
    std::string long_detail(500, 'd');
    err_assertion(0, 100203, "%s", long_detail.c_str());
    // The heading has 35 characters, and with the newline and 500 letters the text would be 536
    // long. It stops at 199, which leaves one byte of a 200-byte buffer for the terminator.
    EXPECT_EQ(r.lines[2].text.size(), 199u) << "cut to the request's error text";
}

TEST(Assertions, RequestCheckFailsOnlyTheRequest) {
    Routed r;
    a_request req;
    {
        // The inner block ends the scope early, so the last call of the test runs without a
        // current request. The error stays in the request object and can be read after the scope
        // has gone.
        RequestScope scope(&req);
        err_assertion_request(105000, "bad %d", 7);
    }
    EXPECT_EQ(req.error.entry, uint32_t(ERR_RUNTIME));
    EXPECT_STREQ(req_error_param(&req.error, 0), "Internal error 105000 (10.0.1.3715)\nbad 7");
    // A failed request check is carried by the request alone; nothing goes to the output.
    EXPECT_TRUE(r.lines.empty());
    err_assertion_request(105000, nullptr);  // no request: nothing happens
}

TEST(Output, MessagesPrintByLevel) {
    Routed r;
    msg_print("notice");
    msg_error("error");
    // The typed prints shift their type by three: types 0, 1 and 2 arrive as levels 3, 4 and 5.
    msg_print_typed("log1", 1);
    msg_print_typed("log2", 2);
    msg_print_typed("log0", 0);
    msg_info("info");
    msg_print_callback(nullptr, "cb-notice");
    msg_error_callback(nullptr, "cb-error");
    // The last argument is the wish to be shown in spite of quiet mode; 0 is enough here, and the
    // box arrives as level 8.
    msg_print_box("boxed", MSG_ID_BOX_TITLE, 0);
    const std::vector<std::pair<int, std::string>> expect = {
        {0, "notice"}, {2, "error"},     {4, "log1"},     {5, "log2"},  {3, "log0"},
        {7, "info"},   {0, "cb-notice"}, {2, "cb-error"}, {8, "boxed"},
    };
    ASSERT_EQ(r.lines.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(r.lines[i].level, expect[i].first) << i;
        EXPECT_EQ(r.lines[i].text, expect[i].second) << i;
    }
    EXPECT_EQ(msg_list_capacity(), 400u);
}

// A box shown in spite of quiet mode (-qs) leaves quiet mode on for the
// boxes after it.
TEST(Output, AnUnquietBoxLeavesQuietModeAsItWas) {
    Routed r;
    const uint32_t mode = output_mode();
    // The test runs once with the quiet bit set and once with it cleared. A box that simply
    // switched the bit on afterwards would pass the first half and fail the second.
    output_mode_set(mode | OUT_MODE_QUIET_BOX);
    msg_print_box("shown anyway", MSG_ID_BOX_TITLE, 1);
    EXPECT_EQ(output_mode(), mode | OUT_MODE_QUIET_BOX) << "quiet mode restored";
    output_mode_set(mode & ~uint32_t(OUT_MODE_QUIET_BOX));
    msg_print_box("not quiet", MSG_ID_BOX_TITLE, 1);
    EXPECT_EQ(output_mode(), mode & ~uint32_t(OUT_MODE_QUIET_BOX)) << "and not made quiet";
    // The mode belongs to the whole process, so the value found at the start is put back before
    // the checks.
    output_mode_set(mode);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0].text, "shown anyway");
}

TEST(Output, ThreadsThatAreNotTasksMayPrint) {
    // Printing into the server list from plain threads after the start-up
    // hold is released adopts them as thread tasks instead of crashing.
    DBMsgList list;
    msg_list_setup(&list, 16, nullptr, nullptr);
    // Without this the list would still use its start-up lock, and the adoption of plain threads
    // would not be exercised.
    list.release_startup_hold();
    std::vector<Capture::Line> lines;
    OutputChannel_list channels;
    MsgListOutput to_list(nullptr, &list);
    channels.Add(&to_list);
    OutputRouter router(&channels, nullptr, nullptr, 0, nullptr, false);
    msg_set_router(&router);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) msg_info("from a worker thread");
        });
    for (auto &th : threads) th.join();
    // Output is detached only after all threads have ended and before the local router, channel
    // and list go out of scope.
    msg_set_router(nullptr);
    channels.Remove(&to_list);
    // Four threads with 100 messages each. The count covers all lines ever finished, far more than
    // the 16 entries kept, and shows that each text without a newline became one line of its own.
    EXPECT_EQ(list.lines_total, 400u);
}

TEST(FatalLog, NewlineOnlyWhenMissing) {
    std::string path = scratch("fatallog") + "/fatal.log";
    unlink(path.c_str());
    // Before a path is set a text is dropped but still answered with 1. Null gives 0, and an empty
    // text gives 1 without leaving a line, as the two lines read back below show.
    EXPECT_EQ(fatal_log_append("ignored: no path yet"), 1);
    fatal_log_set_path(path.c_str());
    EXPECT_EQ(fatal_log_append(nullptr), 0);
    EXPECT_EQ(fatal_log_append(""), 1);
    fatal_log_append("first");
    fatal_log_append("second\n");
    fatal_log_free_path();
    std::string text = read_file(path);
    // Each line: "MM/DD HH:NN:SS. " (16 bytes), then the text.
    std::istringstream in(text);
    std::string a, b, extra;
    ASSERT_TRUE(std::getline(in, a));
    ASSERT_TRUE(std::getline(in, b));
    EXPECT_FALSE(std::getline(in, extra));
    EXPECT_EQ(a.substr(16), "first");
    EXPECT_EQ(b.substr(16), "second");
    EXPECT_EQ(a[2], '/');
    // "first" got its newline from the log while "second\n" kept its own; a doubled newline would
    // have shown up as a third line above.
    EXPECT_EQ(text.back(), '\n');
}

// The fatal path in the order it must run: the fatal-error log, the error
// output, the crash information, then abort. The console, the fatal log and
// the crash hook all append to one file, so the file shows the order.
int g_order_fd = -1;
// dprintf writes to the descriptor without a stream buffer, so the line is in the file even if the
// process aborts right afterwards.
void crash_hook(uint32_t index, const char *text) { dprintf(g_order_fd, "CRASH %u %s\n", index, text); }
int running() { return 1; }
void shutdown_hook(int reason) { dprintf(g_order_fd, "SHUTDOWN %d\n", reason); }

struct FatalCase {
    const char *what;
    int action;
    uint32_t index;
    bool aborts;
};

TEST(FatalPath, AbortDecisionAndOrder) {
    // Under the default action the index decides: 533 aborts, 530 leaves the process defunct. The
    // other two rows show the action overriding the index in both directions.
    const FatalCase cases[] = {
        {"default, -301", ERR_FATAL_DEFAULT, 533, true},
        {"default, -304 stays defunct", ERR_FATAL_DEFAULT, 530, false},
        {"abort, -304", ERR_FATAL_ABORT, 530, true},
        {"defunct, -301", ERR_FATAL_DEFUNCT, 533, false},
    };
    std::string dir = scratch("fatal");
    for (const FatalCase &c : cases) {
        std::string out = dir + "/order.txt";
        int status = in_child(out, [&] {
            // The log path is the very file that receives the console and hook output, so the
            // position of a text in it gives the moment it was written.
            std::string log = out;
            g_order_fd = open(out.c_str(), O_WRONLY | O_APPEND);
            OutputChannel_list list;
            ConsoleOutput console(nullptr, g_order_fd, g_order_fd);
            list.Add(&console);
            OutputRouter router(&list, nullptr, nullptr, 0, nullptr, true);
            // Router, log path, hooks and action must all be in place before the first fatal
            // error, because only that one is recorded and goes the whole way.
            msg_set_router(&router);
            fatal_log_set_path(log.c_str());
            err_set_fatal_hooks(ErrFatalHooks{crash_hook, running, shutdown_hook});
            err_set_fatal_action(c.action);
            err_fatal(c.index, "the first fatal error");
            // Returned: the process is defunct. A second one is only printed.
            err_fatal(533, "a second fatal error");
            // Reached only by the defunct cases. Index and text must still be those of the first
            // error after the second one, and the code 3 tells the parent if they are not.
            if (err_fatal_index() != c.index || strcmp(err_fatal_text(), "the first fatal error") != 0) _exit(3);
            _exit(0);
        });
        std::string got = read_file(out);
        if (c.aborts) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << c.what << " " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << " " << status;
        }
        // The same text is told apart by what stands before it: the log line has its time prefix,
        // which ends in ". ", while the console text starts at the beginning of a line. Neither
        // pattern can match the other's line.
        size_t logged = got.find(". the first fatal error\n");
        size_t printed = got.find("\nthe first fatal error\n");
        size_t crash = got.find("CRASH " + std::to_string(c.index) + " the first fatal error");
        ASSERT_NE(logged, std::string::npos) << c.what << ":\n" << got;
        ASSERT_NE(printed, std::string::npos) << c.what << ":\n" << got;
        ASSERT_NE(crash, std::string::npos) << c.what << ":\n" << got;
        EXPECT_LT(logged, printed) << c.what;
        EXPECT_LT(printed, crash) << c.what;
        // The shutdown hook runs just when the process stays alive as defunct; in the aborting
        // cases it must be absent.
        EXPECT_EQ(got.find("SHUTDOWN") != std::string::npos, !c.aborts) << c.what << ":\n" << got;
        if (!c.aborts) {
            EXPECT_NE(got.find("a second fatal error"), std::string::npos) << "printed";
            // The second error reaches the console but not the crash hook, so the crash
            // information keeps describing the first one.
            EXPECT_EQ(got.find("CRASH 533 a second"), std::string::npos) << "not recorded";
        }
    }
}

// With a request current, the fatal path fails the request and unwinds it
// to its error frame; destructors on the way run.
TEST(FatalPath, UnwindsTheCurrentRequest) {
    std::string out = scratch("unwind") + "/out.txt";
    int status = in_child(out, [] {
        // The process has to survive its fatal error here, otherwise nothing after the unwinding
        // could be checked.
        err_set_fatal_action(ERR_FATAL_DEFUNCT);
        static a_request req;
        // Static, because the local struct's destructor may not use an automatic variable of the
        // enclosing function.
        static bool destroyed = false;
        struct Guard {
            ~Guard() { destroyed = true; }
        };
        RequestScope scope(&req);
        // The frame is where the fatal path comes back to: the inner function never returns
        // normally, and the call answers -1 in its place.
        int rc = req_run_under_frame(
            [](void *) {
                Guard g;
                err_assertion(1, 104000, "size %d", 9);
                _exit(4);  // never reached
            },
            nullptr);
        if (rc != -1) _exit(5);
        // Shows that the way back to the frame is a real unwinding, which runs destructors, and
        // not a bare jump over them.
        if (!destroyed) _exit(6);
        if (req.error.entry != 533) _exit(7);
        if (!strstr(req_error_param(&req.error, 0), "Internal error 104000 (10.0.1.3715)\nsize 9")) _exit(8);
        // After a fatal error, a request check changes nothing.
        a_request_error_state before = req.error;
        err_assertion_request(105000, nullptr);
        if (memcmp(&before, &req.error, sizeof before) != 0) _exit(9);
        _exit(0);
    });
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out);
}

TEST(FatalPath, FatalExitShowsTextAndExitsOne) {
    struct Case {
        const char *text, *shown;
    };
    const Case cases[] = {{nullptr, "Unknown fatal error"}, {"disk on fire", "disk on fire"}};
    for (const Case &c : cases) {
        std::string out = scratch("exit") + "/out.txt";
        // The call is not expected to come back. If it did, in_child would end with status 0 and
        // the check for 1 would fail. A null text is replaced by a standard one.
        int status = in_child(out, [&] { err_fatal_exit(c.text); });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::string got = read_file(out);
        EXPECT_NE(got.find(c.shown), std::string::npos) << got;
    }
}

// Stands for a buffer pool that can give memory back once: the first call answers true, later ones
// false.
struct Releaser : StrmEnv {
    int calls = 0;
    bool ReleaseSpareBuffers() override { return ++calls == 1; }
};

TEST(FatalPath, OutOfMemoryRetriesOnceAfterBuffersWereReleased) {
    Releaser env;
    strm_env_set(&env);
    // An answer of 1 tells the allocator to try again, because the environment reported that it
    // had released buffers.
    EXPECT_EQ(err_out_of_memory(), 1);
    // The environment is a local object, so it is unregistered before it goes; the child below
    // then starts without one and has nothing to release.
    strm_env_set(nullptr);
    // With nothing to release: the "Out of memory" stop, exit status 1.
    std::string out = scratch("oom") + "/out.txt";
    int status = in_child(out, [] {
        err_install_memory_hooks();
        void *p = mem_alloc(0xFFFFF000u);  // cannot be had in 32 bits
        (void)p;
        // Status 2 would mean that the allocation came back to the caller instead of stopping the
        // process with status 1.
        _exit(2);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string got = read_file(out);
    EXPECT_NE(got.find("Out of memory"), std::string::npos) << got;
}

TEST(Router, ChannelSetsFollowAddAndRemove) {
    const CharsetDef *utf8 = cs_find_charset("UTF-8", -1);
    const CharsetDef *utf16 = cs_find_charset("UTF-16", -1);
    ASSERT_TRUE(utf8 && utf16);
    std::vector<Capture::Line> lines;
    OutputChannel_list list;
    Capture a(&lines, utf8), b(&lines, utf8), c(&lines, utf16);
    list.Add(&a);
    list.Add(&b);
    list.Add(&c);
    // A null channel is ignored: the counts below still describe three channels in two charsets.
    list.Add(nullptr);
    EXPECT_EQ(list.charset_count(), 2);
    const CharsetDef **sets = nullptr;
    // The array holds each set once, in the order in which the channels brought them in, and the
    // caller has to give it back with mem_free.
    ASSERT_EQ(list.Charsets(&sets), 2);
    EXPECT_EQ(sets[0], utf8);
    EXPECT_EQ(sets[1], utf16);
    mem_free(sets);
    // A set is counted as long as one channel uses it, so it goes with the second UTF-8 channel
    // and not with the first.
    list.Remove(&a);
    EXPECT_EQ(list.charset_count(), 2) << "b still has the set";
    list.Remove(&b);
    EXPECT_EQ(list.charset_count(), 1);
    list.Remove(&c);
    EXPECT_EQ(list.charset_count(), 0);
    // For an empty list the pointer is set to null as well, so the freed array from above is no
    // longer reachable through it.
    EXPECT_EQ(list.Charsets(&sets), 0);
    EXPECT_EQ(sets, nullptr);
}

TEST(Router, ConvertsOncePerSetAndTerminatesWideText) {
    CharsetContext &ctx = cs_context();
    const CharsetDef *utf8 = cs_find_charset("UTF-8", -1);
    const CharsetDef *utf16 = cs_find_charset("UTF-16", -1);
    std::vector<Capture::Line> lines;
    OutputChannel_list list;
    Capture console(&lines, utf8), monitor(&lines, utf16), monitor2(&lines, utf16);
    list.Add(&console);
    list.Add(&monitor);
    list.Add(&monitor2);
    OutputRouter router(&list, utf8, &ctx, 0, nullptr, false);
    // The text is "hé" in UTF-8. The console has the router's own set and needs no conversion; the
    // two UTF-16 channels share one result.
    router.Write(OUT_LEVEL_NOTICE, "h\xC3\xA9", 0);
    EXPECT_EQ(router.conversions(), 1u) << "one conversion for both UTF-16 channels";
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "h\xC3\xA9");
    // Two characters of two bytes each. This also shows that the converted text ended in a double
    // zero byte, since the capturing channel looks for one to find the end.
    ASSERT_EQ(lines[1].bytes, 4u);
    const unsigned char *w = reinterpret_cast<const unsigned char *>(lines[1].text.data());
    // The pairs are read in both byte orders, because the test does not settle which one the
    // UTF-16 set uses. Either way they must be 'h' and 0xE9.
    uint16_t c0 = uint16_t(w[0] | w[1] << 8), c1 = uint16_t(w[2] | w[3] << 8);
    uint16_t c0b = uint16_t(w[0] << 8 | w[1]), c1b = uint16_t(w[2] << 8 | w[3]);
    EXPECT_TRUE((c0 == 'h' && c1 == 0xE9) || (c0b == 'h' && c1b == 0xE9));
    EXPECT_EQ(lines[2].text, lines[1].text);
    // Level 8 carries the title to the channels.
    router.Write(OUT_LEVEL_BOX, "box", 5050);
    // Three channels have now received two texts each, and this count must stay at 6 after the
    // write to the empty router.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back().level, OUT_LEVEL_BOX);
    // A router over an empty list writes nothing.
    OutputChannel_list empty;
    OutputRouter quiet(&empty, utf8, &ctx, 0, nullptr, true);
    quiet.Write(OUT_LEVEL_ERROR, "nothing", 0);
    EXPECT_EQ(quiet.set_count(), 0);
    EXPECT_EQ(lines.size(), 6u);
    // The channels are local objects and are taken off the list before they are destroyed.
    list.Remove(&console);
    list.Remove(&monitor);
    list.Remove(&monitor2);
}

TEST(Router, MessageListChannelMapsLevelsToTypes) {
    // Levels 0 to 5 keep their number as type where listed, information (7) is logged like a
    // notice, a box (8) like an error, and 9 falls back to type 0.
    const std::pair<int, int> table[] = {{0, 0}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {7, 0}, {8, 2}, {1, 1}, {9, 0}};
    for (auto &row : table) EXPECT_EQ(MsgListOutput::TypeForLevel(row.first), row.second) << row.first;
}

TEST(Router, ConsoleInformationIsCutIntoLines) {
    std::string path = scratch("console") + "/console.txt";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ConsoleOutput console(nullptr, fd, fd);
    // Chosen to be four characters longer than the 126 that fit on one line, so the cut leaves a
    // second line "aaaa".
    std::string long_line(130, 'a');
    console.Write(OUT_LEVEL_INFO, ("one\r\ntwo\n" + long_line).c_str(), nullptr);
    // Quiet mode suppresses the box completely, its title included; neither appears in the
    // expected text.
    output_mode_set(OUT_MODE_QUIET_BOX);
    console.Write(OUT_LEVEL_BOX, "hidden box", "title");
    output_mode_set(0);
    console.Write(OUT_LEVEL_BOX, "shown box", "title");
    close(fd);
    // Information is written line by line, with CR LF turned into a single newline. The box puts
    // its title on a line before the text.
    EXPECT_EQ(read_file(path), "one\ntwo\n" + std::string(126, 'a') + "\naaaa\ntitle\nshown box\n");
}

}  // namespace

#include "utils/messages/msg_catalog.h"
#include "utils/messages/tres_res_file.h"

namespace {

// With the server's catalog over the message file the build makes of
// messages.txt: the assertion and fatal texts come from it.
TEST(FatalPath, TextsFromTheServersMessageFile) {
    std::string out = scratch("catalog") + "/out.txt";
    // A child again, both for the fatal error and because the server catalog is a process-wide
    // setting that other tests must not inherit.
    int status = in_child(out, [] {
        const char *b = getenv("ORV_BINARY_DIR");
        static UTTresResFile file;
        if (file.open((std::string(b ? b : ".") + "/res/orvlgen10.res").c_str()) != 1) _exit(2);
        static msg_catalog catalog;
        msg_catalog_init(&catalog, nullptr);
        UTResFile *files[] = {&file};
        // The catalog looks through this array of files for its texts. It is then made the
        // server's catalog, which is where the assertion and fatal calls look.
        msg_catalog_set_files(&catalog, files, 1);
        msg_set_server_catalog(&catalog);
        char text[200];
        err_assertion_text(text, sizeof text, 104000, nullptr);
        if (strcmp(text, "Internal error 104000 (10.0.1.3715)") != 0) _exit(3);
        err_set_fatal_action(ERR_FATAL_DEFUNCT);
        static a_request req;
        RequestScope scope(&req);
        // The three numbers are filled into the catalog's text, and the result becomes the
        // request's first error parameter. As before, -1 shows the return through the frame.
        int rc = req_run_under_frame([](void *) { err_fatal_numbers(1, 2, 3); }, nullptr);
        if (rc != -1 || req.error.entry != 533) _exit(4);
        if (strcmp(req_error_param(&req.error, 0), "Fatal error: internal state 1 2 3") != 0) _exit(5);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out);
    // A fatal message: the prefix, a blank and the message.
    status = in_child(out, [] {
        const char *b = getenv("ORV_BINARY_DIR");
        static UTTresResFile file;
        file.open((std::string(b ? b : ".") + "/res/orvlgen10.res").c_str());
        static msg_catalog catalog;
        msg_catalog_init(&catalog, nullptr);
        UTResFile *files[] = {&file};
        msg_catalog_set_files(&catalog, files, 1);
        msg_set_server_catalog(&catalog);
        err_set_fatal_action(ERR_FATAL_DEFUNCT);
        err_fatal_message(530, MSG_ID_MSGLOG_OPEN_FAILED);
        // The recorded text is compared as a whole, so a lost blank between prefix and message
        // gives exit code 6.
        _exit(strcmp(err_fatal_text(), "*** Fatal error: The server message log file could not be opened") ? 6 : 0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out);
}

}  // namespace

namespace {

TEST(EngineStart, OpensTheMessageLogOrReportsWhy) {
    std::string dir = scratch("start");
    std::string out = dir + "/out.txt";
    int status = in_child(out, [dir] {
        static DBMsgList list;
        msg_server_list_init(&list, msg_list_capacity());
        // A fresh server list has the standard capacity and is still in its start-up lock mode,
        // which msg_engine_start ends below.
        if (list.entry_count != 400 || list.startup_hold != 1) _exit(2);
        msg_list_append_line("before start");
        setenv("OV_DEBUG_FLAGS", "-12", 1);
        setenv("OV_EXTRA_ASSERTIONS", "", 1);
        uint32_t id = 0;
        std::string bad = dir + "/no/such/dir/server.log";
        MsgEngineParams p{bad.c_str(), nullptr};
        // A log that cannot be opened makes the start answer 0 and hands back the number of the
        // message that explains it, for the caller to show.
        if (msg_engine_start(&p, &id) != 0 || id != MSG_ID_MSGLOG_OPEN_FAILED) _exit(3);
        // Even the failed start has released the hold and read the environment, here the signed
        // value -12, so these steps do not depend on the log.
        if (list.startup_hold != 0 || msg_debug_flags() != -12 || msg_extra_assertions() != 1) _exit(4);
        std::string good = dir + "/server.log";
        unlink(good.c_str());
        MsgEngineParams q{good.c_str(), nullptr};
        // Starting again after the failure works on the same list and brings the log to the new
        // path.
        if (msg_engine_start(&q, &id) != 1) _exit(5);
        char path[256];
        msg_list_log_path(&list, path, sizeof path);
        if (good != path) _exit(6);
        msg_list_append_line("after start");
        if (reqlog_active()) _exit(9);  // no request log named
        // The engine is stopped before the file is read back, so that the log is closed.
        msg_engine_stop();
        std::string text = read_file(good);
        // Lines before the log was open stay in memory only.
        if (text.find("after start") == std::string::npos || text.find("before start") != std::string::npos) _exit(7);
        if (text.substr(0, 3) != "I. ") _exit(8);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out);
}

}  // namespace

namespace {

// The request log named at start is opened with the message engine, takes
// whole lines led by the time, and is closed when the engine stops; a file
// that cannot be used (a FIFO, a device, a missing directory) is reported with its
// name and the start goes on without request logging.
TEST(EngineStart, StartsAndStopsRequestLogging) {
    std::string dir = scratch("reqlog");
    std::string out = dir + "/out.txt";
    int status = in_child(out, [dir] {
        static DBMsgList list;
        msg_server_list_init(&list, msg_list_capacity());
        uint32_t id = 0;
        const std::string log = dir + "/requests.log";
        // The first name is for the message log and null means none; the start still answers 1 and
        // opens the request log alone.
        MsgEngineParams p{nullptr, log.c_str()};
        if (msg_engine_start(&p, &id) != 1 || !reqlog_active()) _exit(2);
        if (!reqlog_write("first request") || !reqlog_write("second request\n")) _exit(3);
        struct stat st;
        // The request log may be read and written by its owner only, unlike the message log, which
        // is created 0644.
        if (stat(log.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) _exit(4);
        msg_engine_stop();
        // After the stop a write is still answered as successful but goes nowhere: the count below
        // finds only the first two lines.
        if (reqlog_active() || !reqlog_write("after stop")) _exit(5);
        const std::string text = read_file(log);
        std::istringstream lines(text);
        std::string line;
        int n = 0;
        while (std::getline(lines, line)) {
            // "YYYY-MM-DD HH:NN:SS text"
            if (line.size() < 21 || line[4] != '-' || line[10] != ' ' || line[19] != ' ') _exit(6);
            if (line.substr(20) != (n == 0 ? "first request" : "second request")) _exit(7);
            ++n;
        }
        if (n != 2) _exit(8);
        const std::string fifo = dir + "/fifo";
        if (mkfifo(fifo.c_str(), 0600) != 0) _exit(9);
        static DBMsgList list2;
        msg_server_list_init(&list2, msg_list_capacity());
        // Three unusable targets of different kinds. Opening a FIFO for writing normally waits for
        // a reader, so the start must recognise it without blocking.
        for (const std::string &bad : {fifo, std::string("/dev/null"), dir + "/no/such/dir/requests.log"}) {
            MsgEngineParams q{nullptr, bad.c_str()};
            // Other than with the message log, an unusable request log does not fail the start; it
            // only leaves request logging off.
            if (msg_engine_start(&q, &id) != 1) _exit(10);  // never hangs on the FIFO
            if (reqlog_active()) _exit(11);
        }
        msg_engine_stop();
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out);
    // Read by the parent from the child's captured error output, where each refused file has to be
    // named.
    const std::string said = read_file(out);
    EXPECT_NE(said.find(dir + "/fifo"), std::string::npos) << said;
    EXPECT_NE(said.find("/dev/null cannot be used: it is not a regular file"), std::string::npos) << said;
    EXPECT_NE(said.find("no/such/dir/requests.log"), std::string::npos) << said;
}

// The text of a status pair with the server catalog: an OS error number's
// text, nothing for a kind that is neither.
TEST(Output, StatusTextsWithTheServerCatalog) {
    char text[200];
    // Kind 0 takes the number as an OS error. The answer is the caller's own buffer, so the call
    // can be used directly as an argument.
    EXPECT_EQ(msg_status_text_server(0, ENOENT, text, sizeof text, nullptr, nullptr), text);
    EXPECT_GT(strlen(text), 0u);
    EXPECT_STREQ(msg_status_text_server(7, 1, text, sizeof text, "a", "b"), "");
    // With a size of 0 the buffer address is still returned, though nothing may be stored in it.
    EXPECT_EQ(msg_status_text_server(0, ENOENT, text, 0, nullptr, nullptr), text);
}

}  // namespace

namespace {

// A print that starts on a thread already inside a write (as a signal
// handler's print does when the signal lands mid-write) goes straight to
// standard error instead of waiting for locks its own thread holds.
DBMsgList *g_nested_list = nullptr;

struct NestingChannel : OutputChannel {
    NestingChannel() : OutputChannel(nullptr) {}
    // Runs inside the router's write and takes the list lock before it prints again. If that inner
    // print went through the router, it would come back to locks this same thread holds and never
    // finish.
    void Write(int level, const char *text, const char *) override {
        g_nested_list->lock();
        msg_error("printed while the list is locked");  // what a handler would do
        g_nested_list->unlock();
        // The outer text is added after the unlock and not marked complete, so it stays in the
        // entry being filled, where the test looks for it.
        msg_list_add_text(g_nested_list, MsgListOutput::TypeForLevel(level), text, 0);
    }
    OutputChannel *Clone() override { return new NestingChannel(); }
};

TEST(Output, NestedPrintOnTheSameThreadNeverWaitsForItself) {
    std::string out = scratch("nested") + "/out.txt";
    int status = in_child(out, [] {
        alarm(60);  // a deadlock ends the child instead of hanging the test
        static DBMsgList list;
        msg_list_setup(&list, 8, nullptr, nullptr);
        list.release_startup_hold();
        // Set before the print, since the channel reaches the list only through this pointer.
        g_nested_list = &list;
        OutputChannel_list channels;
        NestingChannel ch;
        channels.Add(&ch);
        OutputRouter router(&channels, nullptr, nullptr, 0, nullptr, true);
        msg_set_router(&router);
        msg_print("a notice");
        msg_set_router(nullptr);
        channels.Remove(&ch);
        // The entry must hold exactly the outer text; anything of the nested message in it would
        // show that the inner print had reached the list.
        _exit(list.entries[list.current].text && !strcmp(list.entries[list.current].text, "a notice") ? 0 : 2);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The nested message is not lost: it is found in the child's error output, which in_child
    // sends to this file.
    EXPECT_NE(read_file(out).find("printed while the list is locked"), std::string::npos);
}

}  // namespace
