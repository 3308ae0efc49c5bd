// I/O tracing, each case in a forked child (tracing starts once per
// process): the child sets OV_IO_TRACE, starts, records events and stops;
// the parent decodes the file with tools/io_trace_dump.py and checks the
// records, the option parsing, the data-length settings, errno and records
// from several threads at once.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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

#include "tests/support/test_files.h"
#include "utils/unix/io_trace.h"

namespace {

std::string dir() { return scratch_subdir("iotrace"); }

// Runs body in a child with OV_IO_TRACE set; returns its exit status.
int in_child(const std::string &option, const std::function<int()> &body) {
    // Output still buffered at the fork would be copied into the child and printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Must be set before io_trace_start, which takes its options from the environment. All of
        // this happens in the child, so the parent's environment and trace mask stay untouched.
        setenv("OV_IO_TRACE", option.c_str(), 1);
        io_trace_print_hook = [](const char *t) { fprintf(stdout, "[%s]\n", t); };
        io_trace_start();
        int rc = body();
        io_trace_stop();
        // _exit does not flush stdio, so it is done here. Leaving through _exit also keeps the
        // child from running the exit handlers it inherited from the test program.
        fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal number, 139 for SIGSEGV (11), so a
    // crash is never taken for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the dump tool and splits its output into lines; a last line without a newline is kept too.
// ORV_SOURCE_DIR must be set, as a null pointer cannot make a std::string.
std::vector<std::string> decode(const std::string &file) {
    std::string out;
    int rc = run_program({"python3", std::string(getenv("ORV_SOURCE_DIR")) + "/tools/io_trace_dump.py", file}, &out);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string l = out.substr(at, end - at);
        at = end + 1;
        lines.push_back(l);
    }
    EXPECT_EQ(rc, 0) << file;
    return lines;
}

// The record lines without their clock and thread columns.
std::vector<std::string> bodies(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        // Keeps what follows the second space. A line with fewer than two spaces comes back whole,
        // because npos + 1 wraps round to 0.
        size_t a = l.find(' ');
        size_t b = l.find(' ', a + 1);
        out.push_back(l.substr(b + 1));
    }
    return out;
}

TEST(IoTrace, RecordsEveryKindAndDecodes) {
    std::string f = dir() + "/all.trc";
    // A file left from an earlier run would keep its old permissions, and the check for 0600 would
    // then say nothing about how it is created.
    unlink(f.c_str());
    int rc = in_child("log=" + f, [] {
        // Without an events option every bit of the mask is set. The status 2 tells the parent
        // that this check failed.
        if (io_trace_mask != 0xFFFFFFFFu) return 2;
        static const char data[] = "hello";
        io_trace_event(IOT_OPEN, uintptr_t("/db/demo.db"), 7, O_RDWR | O_CREAT);
        // The offset is passed in two halves, low then high: 1 * 4294967296 + 0x2000 gives the
        // 4294975488 expected below.
        io_trace_event(IOT_READ, 7, uintptr_t(data), 5, 0x2000, 1);
        io_trace_event(IOT_READ_DONE, 5, 0, uintptr_t(data));
        // A failed transfer has no valid bytes, so although a buffer address is passed the record
        // must show empty data.
        io_trace_event(IOT_WRITE_DONE, uintptr_t(-1), EIO, uintptr_t(data));
        io_trace_event(IOT_SETLEN, 7, 4096, 0);
        io_trace_event(IOT_SETLEN_DONE, 0, 0);
        io_trace_event(IOT_DSYNC_DONE, 7, 0);
        io_trace_event(IOT_TEXT, uintptr_t("note"));
        io_trace_event(IOT_OTHER_B, uintptr_t(-2), 3, 4);
        io_trace_event(IOT_CLOSE, 7);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> b = bodies(decode(f));
    // One start record, two text records with versions, the ten events above and one stop record.
    // The first event is therefore at index 3.
    ASSERT_EQ(b.size(), 14u);
    EXPECT_EQ(b[0].rfind("start time=", 0), 0u);
    EXPECT_NE(b[0].find("options='log=" + f + "'"), std::string::npos);
    EXPECT_EQ(b[1], "s text='IOTRACE_VERSION=1'");
    EXPECT_EQ(b[2], "s text='10.0.1.3715'");
    // The flag values differ between systems, so the expected text is built from the same
    // constants.
    char flags[32];
    snprintf(flags, sizeof flags, "0x%x", O_RDWR | O_CREAT);
    EXPECT_EQ(b[3], std::string("o name='/db/demo.db' fd=7 flags=") + flags);
    EXPECT_EQ(b[4].rfind("r fd=7 addr=0x", 0), 0u);
    EXPECT_NE(b[4].find(" len=5 off=4294975488 data=68656c6c6f"), std::string::npos) << b[4];
    EXPECT_EQ(b[5], "rd count=5 error=0 data=68656c6c6f");
    EXPECT_EQ(b[6], "wd count=-1 error=5 data=");
    EXPECT_EQ(b[7], "sl fd=7 length=4096");
    EXPECT_EQ(b[8], "sld result=0 errno=0");
    EXPECT_EQ(b[9], "dsd fd=7 result=0");
    EXPECT_EQ(b[10], "s text='note'");
    // Arguments of this kind are shown unsigned, so -2 appears as 2^64 - 2.
    EXPECT_EQ(b[11], "other_b a=18446744073709551614 b=3 c=4");
    EXPECT_EQ(b[12], "c fd=7");
    EXPECT_EQ(b[13].rfind("stop time=", 0), 0u);
}

TEST(IoTrace, EventListsAndDataLengths) {
    std::string f = dir() + "/reads.trc";
    int rc = in_child("log=" + f + ";events=r,rd;rdlength=0;rlength=2", [] {
        // The mask has more bits than the two named events need, which is why the close completion
        // below is recorded without being asked for.
        if (io_trace_mask != 0x38006u) return 2;
        static const char data[] = "abcdef";
        io_trace_event(IOT_READ, 3, uintptr_t(data), 6, 0, 0);
        io_trace_event(IOT_READ_DONE, 6, 0, uintptr_t(data));
        io_trace_event(IOT_WRITE, 3, uintptr_t(data), 6, 0, 0);  // not selected
        io_trace_event(IOT_CLOSE_DONE, 3, 0);                    // always selected
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::vector<std::string> b = bodies(decode(f));
    // Start, two texts, the three recorded events and stop; the write is missing.
    ASSERT_EQ(b.size(), 7u);
    // rlength=2 cuts the data to "ab", hex 6162, while len still gives the full 6. In the next
    // record rdlength=0 removes the data altogether but leaves the count.
    EXPECT_NE(b[3].find("len=6 off=0 data=6162"), std::string::npos) << b[3];
    EXPECT_EQ(b[4], "rd count=6 error=0 data=");
    EXPECT_EQ(b[5], "cd fd=3 result=0");
}

TEST(IoTrace, OptionsThatLeaveTracingOff) {
    // Options take effect from left to right, so whether the file gets made depends on whether
    // log= comes before the bad item.
    const struct {
        std::string option;
        bool file_made;
    } cases[] = {
        {"events=r,xyz;log=" + dir() + "/bad.trc", false},
        {"log=" + dir() + "/bad2.trc;events=zz", true},
        {"log=" + dir() + "/no/such/dir/x.trc", false},
        {";log=" + dir() + "/bad3.trc", false},  // an empty item ends the parse
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.option);
        // Takes the file name out of the option: the text after "log=" up to the next semicolon,
        // or to the end if there is none.
        std::string file = c.option.substr(c.option.find("log=") + 4);
        file = file.substr(0, file.find(';'));
        // A file from an earlier run would make the existence check below pass or fail wrongly.
        unlink(file.c_str());
        int rc = in_child(c.option, [] {
            io_trace_event(IOT_TEXT, uintptr_t("x"));
            return io_trace_mask == 0 ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
        struct stat st;
        bool made = stat(file.c_str(), &st) == 0;
        EXPECT_EQ(made, c.file_made);
        if (made) {
            EXPECT_EQ(st.st_size, 0);  // opened, then closed without records
        }
    }
    EXPECT_EQ(in_child("", [] { return io_trace_mask == 0 ? 0 : 2; }), 0);
}

TEST(IoTrace, KeepsTheCallersErrno) {
    std::string f = dir() + "/errno.trc";
    int rc = in_child("log=" + f, [] {
        char buf[8];
        errno = 0;
        ssize_t n = read(-1, buf, sizeof buf);  // a failing traced read
        int e = errno;
        io_trace_event(IOT_READ_DONE, uintptr_t(n), uintptr_t(e), uintptr_t(buf));
        // Checked after the event call, so tracing itself must leave errno alone: a caller reads
        // it only once the traced call has returned.
        return errno == EBADF && n == -1 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    std::vector<std::string> b = bodies(decode(f));
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ(b[3], "rd count=-1 error=9 data=");
}

TEST(IoTrace, ThreadsNeverInterleaveRecords) {
    std::string f = dir() + "/threads.trc";
    const int kThreads = 4, kEvents = 300;
    // The noflush option is on, so the counts at the end also show that stopping the trace writes
    // out whatever is still pending.
    int rc = in_child("log=" + f + ";noflush", [&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([t] {
                // Each thread has its own letter and length, thread 2 writing 200 times 'c', so
                // bytes from another thread or a cut record would show up in the data.
                std::string data(100 + t * 50, char('a' + t));
                for (int i = 0; i < kEvents; ++i)
                    io_trace_event(IOT_WRITE, uintptr_t(t), uintptr_t(data.data()), data.size(), uintptr_t(i), 0);
            });
        for (auto &th : ts) th.join();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::vector<std::string> b = bodies(decode(f));
    std::vector<int> seen(kThreads, 0);
    for (const std::string &l : b) {
        if (l.rfind("w ", 0) != 0) continue;
        // The line starts like "w fd=2", so the digit at index 5 is the thread number. This holds
        // only while there are at most ten threads.
        int t = l[5] - '0';
        // The number comes from decoded text, so it is checked before it is used as an index into
        // seen.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        std::string hex;
        char h[3];
        snprintf(h, sizeof h, "%02x", 'a' + t);
        for (int k = 0; k < 100 + t * 50; ++k) hex += h;
        EXPECT_NE(l.find("data=" + hex), std::string::npos);
        ++seen[t];
    }
    // Exactly 300 records for each thread, 1200 together: none lost and none written twice.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kEvents);
}

}  // namespace
