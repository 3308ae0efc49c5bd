// The message and error print hooks: the default writers, registered
// callbacks, the bound of the formatting buffer, concurrent printing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tasks/print_hooks.h"
#include "tests/tasks/child_process.h"

using tasks_test::run_child;

namespace {

// Checks the print hooks in two ways: the default writers in a child process whose stream is
// redirected, and registered callbacks inside the test process. A Capture is the user value given
// at registration; capture casts it back, stores the text under the lock and returns the answer
// that the print call then hands to its caller. Registrations are shared by all threads and point
// at a Capture on the test's stack, so they must be undone before it leaves scope.
struct Capture {
    std::mutex lock;
    std::vector<std::string> texts;
    int calls = 0;
    int answer = 0;
};

int capture(void *user, const char *text) {
    Capture *c = static_cast<Capture *>(user);
    std::lock_guard<std::mutex> g(c->lock);
    // Stores a copy, so the text stays readable after the print call has returned.
    c->texts.push_back(text);
    ++c->calls;
    return c->answer;
}

}  // namespace

// Without hooks the texts go unchanged (never as formats) to standard
// output and standard error.
TEST(PrintHooks, DefaultsWriteTextsUnchanged) {
    for (int stream : {1, 2}) {
        tasks_test::ChildResult r = run_child([stream](int out, int) {
            dup2(out, stream);
            if (stream == 1) {
                ut_MsgPrint("50% done");
                ut_MsgPrintf("|%d%%|%s", 7, "x");
                // No arguments follow, so using this text as a format would read a missing string
                // and write through a missing pointer.
                ut_MsgPrint("%s%n");
            } else {
                ut_ErrPrint("50% done");
                ut_ErrPrintf("|%d%%|%s", 7, "x");
                ut_ErrPrint("%s%n");
            }
            return 0;
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.output, "50% done|7%|x%s%n") << "stream " << stream;
    }
}

TEST(PrintHooks, RegisteredCallbackGetsTextAndUserValue) {
    Capture msg, err;
    // Different answers show which hook handled a call.
    msg.answer = 11;
    err.answer = 77;
    EXPECT_EQ(ut_MsgPrint_Register(capture, &msg), &msg);
    EXPECT_EQ(ut_ErrPrint_Register(capture, &err), &err);
    EXPECT_EQ(ut_ErrPrintf("%s=%d", "answer", 42), 77);
    EXPECT_EQ(ut_MsgPrint("plain 100%"), 11);
    EXPECT_EQ(ut_MsgPrintf("%05.1f|%c", 2.5, 'z'), 11);
    EXPECT_EQ(err.texts, (std::vector<std::string>{"answer=42"}));
    EXPECT_EQ(msg.texts, (std::vector<std::string>{"plain 100%", "002.5|z"}));

    // A registration replaces the previous one.
    Capture other;
    ut_MsgPrint_Register(capture, &other);
    ut_MsgPrint("to the other");
    EXPECT_EQ(other.texts, (std::vector<std::string>{"to the other"}));
    // Still the two message prints made before the replacement.
    EXPECT_EQ(msg.calls, 2);
    ut_MsgPrint_Register(nullptr, nullptr);
    ut_ErrPrint_Register(nullptr, nullptr);
}

// Formatted texts are cut to the 4096-byte buffer, never beyond it.
TEST(PrintHooks, FormattedTextIsCutToTheBuffer) {
    Capture c;
    ut_MsgPrint_Register(capture, &c);
    struct Case {
        size_t length;
        // The terminating null takes one of the 4096 bytes, so 4096 characters lose their last
        // one.
        size_t expected;
    } cases[] = {{10, 10}, {4095, 4095}, {4096, 4095}, {10000, 4095}};
    for (const Case &k : cases) {
        std::string text(k.length, 'q');
        // The distinct first character proves that the head of the text is kept.
        text[0] = 'A';
        ut_MsgPrintf("%s", text.c_str());
        ASSERT_FALSE(c.texts.empty());
        EXPECT_EQ(c.texts.back().size(), k.expected) << "length " << k.length;
        EXPECT_EQ(c.texts.back(), text.substr(0, k.expected));
    }
    ut_MsgPrint_Register(nullptr, nullptr);
}

TEST(PrintHooks, ConcurrentPrintersAllArrive) {
    Capture c;
    ut_ErrPrint_Register(capture, &c);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) ut_ErrPrintf("t%d-%d", t, i);
        });
    // Joining first means no printer can still reach c, and calls can be read without the lock.
    for (auto &th : threads) th.join();
    ut_ErrPrint_Register(nullptr, nullptr);
    EXPECT_EQ(c.calls, kThreads * kEach);
}
