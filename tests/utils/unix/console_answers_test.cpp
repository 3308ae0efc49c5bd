// Console answers against a stand-in message source, the prompt hook, and
// the assertion report seen from a forked child that aborts.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <string>

#include "utils/unix/console_answers.h"

namespace {

// Looks a text up by id. False means there is no such message; a text longer than the buffer is
// cut by snprintf but still counts as found.
bool fetch(void *messages, int id, char *buf, size_t size) {
    auto *m = static_cast<std::map<int, std::string> *>(messages);
    auto it = m->find(id);
    if (it == m->end()) return false;
    snprintf(buf, size, "%s", it->second.c_str());
    return true;
}

TEST(ConsoleAnswers, YesNoQuitTable) {
    // Each answer has a long and a short text under neighbouring ids, and either one is accepted.
    std::map<int, std::string> texts = {{8589, "yes"}, {8590, "y"},    {8591, "no"},
                                        {8592, "n"},   {8594, "quit"}, {8595, "q"}};
    msg_text_source src{fetch, &texts};
    struct Case {
        const char *answer;
        // For yes_no, 1 is yes and 0 is no; for quit, 2 is a match. In both, 3 means not
        // recognised. Case and surrounding white space are ignored, but the whole word must match,
        // so "yess" gives 3.
        int yes_no, quit;
    } cases[] = {
        {"yes", 1, 3},   {"  YES \n", 1, 3}, {"Y", 1, 3},      {"no\r\n", 0, 3}, {"N", 0, 3},
        {"maybe", 3, 3}, {"", 3, 3},         {" Quit ", 3, 2}, {"q", 3, 2},      {"yess", 3, 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(answer_yes_no(src, c.answer), c.yes_no) << "'" << c.answer << "'";
        EXPECT_EQ(answer_quit(src, c.answer), c.quit) << "'" << c.answer << "'";
    }
    // With no messages every lookup fails, so even "yes" is not recognised: the accepted words
    // come from the source alone.
    msg_text_source empty{fetch, new std::map<int, std::string>()};
    EXPECT_EQ(answer_yes_no(empty, "yes"), 3);
    // The source holds a void pointer, so the cast is needed for the map's destructor to run.
    delete static_cast<std::map<int, std::string> *>(empty.messages);
}

TEST(ConsoleAnswers, TrimCopy) {
    char buf[8];
    txt_trim_copy(buf, sizeof buf, " \t abc \n");
    EXPECT_STREQ(buf, "abc");
    // Eight bytes hold seven characters and the terminator, so the text is cut after 'g'.
    txt_trim_copy(buf, sizeof buf, "abcdefghijk");
    EXPECT_STREQ(buf, "abcdefg");
    txt_trim_copy(buf, sizeof buf, "   ");
    EXPECT_STREQ(buf, "");
}

// The hook is a plain function without a context argument, so what it saw is passed to the test
// through globals.
std::string g_seen_text, g_seen_title;
void recording_hook(const char *text, const char *title, int, int *answer) {
    g_seen_text = text;
    g_seen_title = title;
    *answer = 7;
}

TEST(PromptHook, ReplacedAndRestored) {
    prompt_hook_set(recording_hook);
    int answer = 0;
    prompt_hook_call("hello", "Title", 0, &answer);
    EXPECT_EQ(answer, 7);
    EXPECT_EQ(g_seen_text, "hello");
    EXPECT_EQ(g_seen_title, "Title");
    // The setting outlives this test, so the recording hook is taken out before the assertion
    // tests, which expect their text on descriptor 2.
    prompt_hook_set(nullptr);
}

TEST(AssertFail, ReportsThroughTheDefaultPromptAndAborts) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        assert_fail("value was %d", "some/file.cpp", 42, 17);
    }
    // The read loop ends only when every write end is closed. If the parent kept its own copy
    // open, it would wait forever after the child died.
    close(err[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(err[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so the child cannot block on a full pipe while the
    // parent waits for it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // The report comes first; an emulator may add its own line about the abort.
    const std::string report =
        "*** Assertion Failure ***\n"
        "value was 17\nFile 'some/file.cpp' at line #42\nAborting execution...\n\n";
    EXPECT_EQ(out.substr(0, report.size()), report);
}

TEST(AssertFail, LongTextIsCutTo287Bytes) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        std::string big(1000, 'x');
        // The limit covers the whole body after the heading, so 1000 characters push out the file,
        // line and "Aborting" parts as well.
        assert_fail("%s", "f.cpp", 1, big.c_str());
    }
    close(err[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    const std::string head = "*** Assertion Failure ***\n";
    // Makes sure the pieces compared below exist: heading, 287 characters and two newlines.
    ASSERT_GE(out.size(), head.size() + 287 + 2);
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.substr(head.size(), 287), std::string(287, 'x'));
    EXPECT_EQ(out.substr(head.size() + 287, 2), "\n\n");  // nothing more of the text
}

}  // namespace
