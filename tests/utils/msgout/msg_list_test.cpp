// Tests of the message list: line splitting, the ring, line numbers, the
// log file with its prefixes and its archiving at the size limit, and both
// lock modes of the server's list under real threads.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/values/datetime.h"
#include "tests/support/test_files.h"
#include "utils/messages/msg_list.h"
#include "utils/messages/msg_output.h"

namespace {

std::string scratch(const char *sub) { return scratch_dir_in("msglist", sub); }

// Names that begin with a dot are left out, which drops the entries for the directory itself and
// its parent. The order is whatever readdir gives, so callers must not rely on it.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::string line(MsgList &l, uint32_t n) {
    const MsgListEntry *e = msg_list_get_by_line(&l, n);
    return e ? std::string(e->text ? e->text : "") : std::string("<none>");
}

TEST(MsgList, SplitsAtBreaks) {
    struct Case {
        const char *text;
        int complete;
        uint32_t finished;
        const char *waiting;  // text of the entry being filled
    };
    // A CR LF pair is one break, and a lone CR or LF is one too. "a\n\nb\n" therefore finishes
    // three lines, the middle one empty. The complete flag ends a trailing piece: "a\r\nb" gives
    // two lines with it, but one line and a waiting "b" without it. An empty text finishes nothing
    // even when marked complete.
    const Case cases[] = {
        {"a\r\nb", 1, 2, nullptr}, {"a\r\nb", 0, 1, "b"}, {"a\n\nb\n", 0, 3, nullptr},
        {"a\rb\n", 1, 2, nullptr}, {"", 1, 0, nullptr},   {"plain", 0, 0, "plain"},
    };
    for (const Case &c : cases) {
        MsgList l;
        ASSERT_EQ(msg_list_setup(&l, 8, nullptr, nullptr), 1);
        msg_list_add_text(&l, 0, c.text, c.complete);
        EXPECT_EQ(l.lines_total, c.finished) << c.text;
        // `current` is the slot being filled. After a finished line it must be empty, or the next
        // text would be joined to old content.
        const MsgListEntry *cur = &l.entries[l.current];
        if (c.waiting)
            EXPECT_STREQ(cur->text, c.waiting) << c.text;
        else
            EXPECT_EQ(cur->type, MSG_TYPE_EMPTY) << c.text;
    }
    MsgList l;
    msg_list_setup(&l, 8, nullptr, nullptr);
    msg_list_add_text(&l, 0, "a\r\nb", 1);
    EXPECT_EQ(line(l, 0), "a");
    EXPECT_EQ(line(l, 1), "b");
}

TEST(MsgList, PiecesJoinAndKeepTheFirstTime) {
    MsgList l;
    msg_list_setup(&l, 4, nullptr, nullptr);
    msg_list_add_text(&l, 1, "x", 0);
    a_timestamp first = l.entries[l.current].time;
    EXPECT_NE(first.minutes, 0u);
    // The pause sets the clock readings of the two pieces apart, so the comparison at the end can
    // tell whether the line kept the first time or took the second.
    usleep(20000);
    // Type 2 differs from the first piece's type 1, so the check on e->type shows which piece
    // decided it.
    msg_list_add_text(&l, 2, "y\n", 0);
    ASSERT_EQ(l.lines_total, 1u);
    const MsgListEntry *e = msg_list_get_by_line(&l, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "xy");
    EXPECT_EQ(e->type, 1) << "the first piece sets the type";
    EXPECT_TRUE(e->time == first);
}

TEST(MsgList, RingKeepsTheNewestLines) {
    MsgList l;
    // Of the three slots one is always the entry being filled, so only two finished lines stay
    // readable.
    msg_list_setup(&l, 3, nullptr, nullptr);
    for (int i = 1; i <= 5; ++i) msg_list_add_text(&l, 0, ("line" + std::to_string(i)).c_str(), 1);
    // Lines numbered from 0: after five lines, 3 and 4 (the 4th and 5th) stay.
    EXPECT_EQ(l.lines_total, 5u);
    EXPECT_EQ(line(l, 3), "line4");
    EXPECT_EQ(line(l, 4), "line5");
    EXPECT_EQ(line(l, 2), "<none>");
    EXPECT_EQ(line(l, 5), "<none>") << "the entry being filled is empty";
    msg_list_add_text(&l, 0, "part", 0);
    // An unfinished line can already be read under the number it will get, 5, although lines_total
    // is still 5 and not 6.
    EXPECT_EQ(line(l, 5), "part");
    EXPECT_EQ(line(l, 6), "<none>");
    ASSERT_NE(msg_list_get(&l, 0), nullptr);
    EXPECT_STREQ(msg_list_get(&l, 0)->text, "line4");
    char buf[4];
    a_timestamp t{0, 0};
    EXPECT_EQ(msg_list_line(&l, 4, buf, sizeof buf, &t), 1);
    EXPECT_STREQ(buf, "lin") << "cut to the buffer";
    EXPECT_NE(t.minutes, 0u);
}

TEST(MsgList, LogLinesCarryTypePrefixAndTime) {
    std::string dir = scratch("prefix");
    std::string path = dir + "/server.log";
    // The log is appended to, so a file left by an earlier run would put its lines before the ones
    // checked here.
    unlink(path.c_str());
    MsgList l;
    ASSERT_EQ(msg_list_setup(&l, 8, path.c_str(), "HH:NN "), 1);
    EXPECT_EQ(l.suspended, 0);
    const char *expect[] = {"I. ", "W. ", "E. ", "i. ", "w. ", "e. "};
    for (int type = 0; type < 6; ++type) msg_list_add_text(&l, type, ("t" + std::to_string(type)).c_str(), 1);
    // The list is freed before the file is read, so the log is closed and its contents are final.
    msg_list_free(&l);
    std::istringstream in(read_file(path));
    std::string got;
    for (int type = 0; type < 6; ++type) {
        ASSERT_TRUE(std::getline(in, got));
        EXPECT_EQ(got.substr(0, 3), expect[type]);
        // Three bytes of type prefix, six for "HH:NN " and two for the text, 11 in all. The colon
        // of the time is thus at index 5 and the text starts at 9.
        ASSERT_EQ(got.size(), 3u + 6u + 2u) << got;
        EXPECT_EQ(got[5], ':');
        EXPECT_EQ(got.substr(9), "t" + std::to_string(type));
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A umask of 0022 only takes write permission from group and others, which 0644 does not give,
    // so the expected mode stays 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u & 0777u) << "created 0644 under the usual umask";
}

TEST(MsgList, LogIsArchivedAtItsSizeLimit) {
    for (int dated : {1, 0}) {
        std::string dir = scratch(dated ? "dated" : "old");
        // Leftovers go first, because the checks below count the files in the directory.
        for (const std::string &n : files_in(dir)) unlink((dir + "/" + n).c_str());
        std::string path = dir + "/server.log";
        MsgList l;
        // These fields are set before setup, and without line prefixes each line costs just its
        // text and one newline, which makes the size sums below exact.
        l.prefix_lines = 0;
        l.archive_dated = dated;
        l.max_log_size = 100;
        ASSERT_EQ(msg_list_setup(&l, 8, path.c_str(), nullptr), 1);
        // 9 lines of 10 bytes each plus newline: 99 bytes, under the limit.
        for (int i = 0; i < 9; ++i) msg_list_add_text(&l, 0, "0123456789", 1);
        EXPECT_EQ(files_in(dir).size(), 1u);
        // The line that reaches 100 bytes is written, then the file moves.
        msg_list_add_text(&l, 0, "x", 1);
        std::vector<std::string> names = files_in(dir);
        ASSERT_EQ(names.size(), 2u) << "archive and a new file";
        std::string archive;
        for (const std::string &n : names)
            if (n != "server.log") archive = n;
        if (dated) {
            // Eight characters of name and the four of ".slg" make 12; only the ending is
            // compared, as the first part depends on the day of the run.
            EXPECT_EQ(archive.size(), 12u) << archive;
            EXPECT_EQ(archive.substr(8), ".slg");
        } else {
            EXPECT_EQ(archive, "server.log.old");
        }
        std::string old = read_file(dir + "/" + archive);
        // The limit is checked after a line is written, never splitting it: 99 bytes and the two
        // of "x\n" give an archive of 101 bytes, one more than the limit.
        EXPECT_EQ(old.size(), 101u);
        EXPECT_EQ(old.substr(99), "x\n");
        EXPECT_EQ(read_file(path), "");
        msg_list_add_text(&l, 0, "next", 1);
        EXPECT_EQ(read_file(path), "next\n");
        msg_list_free(&l);
    }
}

TEST(MsgList, UnopenableLogKeepsLinesInMemory) {
    MsgList l;
    std::string bad = scratch("bad") + "/no/such/dir/log";
    // A log that cannot be opened makes setup answer 0 and suspends logging, yet the list itself
    // is ready for use.
    EXPECT_EQ(msg_list_setup(&l, 4, bad.c_str(), nullptr), 0);
    EXPECT_EQ(l.suspended, 1);
    msg_list_add_text(&l, 0, "kept", 1);
    EXPECT_EQ(line(l, 0), "kept");
    // The buffer starts with "x" so that the check proves the call emptied it and did not merely
    // leave it alone.
    char path[8] = "x";
    msg_list_log_path(&l, path, sizeof path);
    EXPECT_STREQ(path, "");
}

// Many threads print at once, first in start-up mode (pooled mutex), then in
// task mode (light lock, threads adopted as tasks): no line is lost or torn.
TEST(MsgList, ServerListUnderThreadsInBothModes) {
    std::string path = scratch("threads") + "/server.log";
    unlink(path.c_str());
    DBMsgList l;
    l.prefix_lines = 0;
    ASSERT_EQ(msg_list_setup(&l, 64, path.c_str(), nullptr), 1);
    constexpr int kThreads = 4, kLines = 200;
    for (int mode = 0; mode < 2; ++mode) {
        // The hold is released between the two rounds, when the first round's threads have been
        // joined, so no thread is inside the list while its lock mode changes.
        if (mode == 1) l.release_startup_hold();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&l, t, mode] {
                for (int i = 0; i < kLines; ++i) {
                    // The same text stands on both sides of the bar, and it names mode, thread and
                    // number. If two threads' bytes mixed in one line, the halves would differ and
                    // the line would count as torn.
                    std::string text = "m" + std::to_string(mode) + "-t" + std::to_string(t) + "-" + std::to_string(i);
                    // One call per line: its line must never mix with another's.
                    msg_list_add_text(&l, 0, (text + "|" + text + "\n").c_str(), 0);
                }
            });
        for (auto &th : threads) th.join();
    }
    EXPECT_EQ(l.startup_hold, 0);
    // Two modes of four threads with 200 lines each make 1600. The ring holds only 64 entries, so
    // the lines themselves are counted in the log file below.
    EXPECT_EQ(l.lines_total, uint32_t(2 * kThreads * kLines));
    msg_list_close(&l);
    std::istringstream in(read_file(path));
    std::string got;
    int count = 0, torn = 0;
    while (std::getline(in, got)) {
        ++count;
        size_t bar = got.find('|');
        if (bar == std::string::npos || got.substr(0, bar) != got.substr(bar + 1)) ++torn;
    }
    EXPECT_EQ(count, 2 * kThreads * kLines);
    EXPECT_EQ(torn, 0);
}

TEST(MsgList, TimePictures) {
    a_datetime_parts p;
    // Parts are initialised first because only the fields down to seconds are set here. Months
    // count from 0, so 2 prints as 03.
    dt_parts_init(&p);
    p.year = 2026;
    p.month = 2;  // March
    p.day = 5;
    p.hour = 7;
    p.minute = 9;
    p.second = 4;
    a_timestamp ts;
    p.to_timestamp(&ts);
    struct Case {
        const char *picture, *expect;
    };
    // MM means the month except after the hours, where it means minutes: "MM/DD HH:MM:SS" prints
    // 03 first and 09 later. NN is minutes too, and letter case makes no difference.
    const Case cases[] = {
        {"MM/DD HH:MM:SS. ", "03/05 07:09:04. "},
        {"mm/dd hh:nn:ss. ", "03/05 07:09:04. "},
        {"YYYY-MM-DD", "2026-03-05"},
        {"YY", "26"},
    };
    for (const Case &c : cases) {
        char buf[40];
        msg_format_picture(c.picture, ts, buf, sizeof buf);
        EXPECT_STREQ(buf, c.expect) << c.picture;
    }
    char small[5];
    // The answer is the number of characters stored, not the length the whole picture would need:
    // five bytes hold "2026" and the terminator.
    EXPECT_EQ(msg_format_picture("YYYY-MM", ts, small, sizeof small), 4u);
    EXPECT_STREQ(small, "2026");
    // The server's date/time picture (message 8541; its built-in text
    // without a catalog), cut like any picture.
    char full[40];
    EXPECT_EQ(msg_format_timestamp(full, sizeof full, ts), 19u);
    EXPECT_STREQ(full, "2026-03-05 07:09:04");
    EXPECT_EQ(msg_format_timestamp(small, sizeof small, ts), 4u);
    EXPECT_STREQ(small, "2026");
    // With a size of 0 there is not even room for a terminator, so nothing is stored and the
    // answer is 0.
    EXPECT_EQ(msg_format_timestamp(small, 0, ts), 0u);
}

}  // namespace
