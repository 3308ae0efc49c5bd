// The feature-usage file across faked dates: a new file, day and month
// shifting, files ignored for a wrong checksum, a future date or a newer
// version, the once-a-day flags across saves and process runs, refused
// names, the environment counters, and counting while saves run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/hashes.h"
#include "engine/values/datetime.h"
#include "tests/support/run_program.h"
#include "tests/support/test_files.h"
#include "utils/messages/diag_features.h"

namespace {

// Noon of the given date, as minutes plus 12 * 60. The conversion takes month, day and year in
// that order, unlike this helper.
a_timestamp day(unsigned y, unsigned m, unsigned d) { return a_timestamp{dt_minutes_from_date(m, d, y) + 12 * 60, 0}; }

// The 20 digest bytes become five groups of eight hex digits with dots between them: 40 digits and
// 4 dots, 44 characters, the length that nodes_of expects.
std::string sha1_words(const std::string &text) {
    Sha1Context c;
    uint8_t d[20];
    sha1_init(&c);
    sha1_update(&c, text.data(), text.size());
    sha1_final(&c, d);
    std::string out;
    char b[3];
    for (int i = 0; i < 20; i++) {
        if (i && i % 4 == 0) out += '.';
        snprintf(b, sizeof b, "%02x", d[i]);
        out += b;
    }
    return out;
}

// A file as a save writes it: header, nodes, then the checksum element.
std::string file_text(const std::string &date, const std::string &nodes, int version = 1) {
    // The checksum covers everything up to and including the opening quote of its own attribute,
    // so the text is built that far before it is hashed.
    std::string t = "<S V=\"" + std::to_string(version) + "\" T=\"" + date + "\">" + nodes + "<C C=\"";
    return t + sha1_words(t) + "\"/></S>";
}

// The nodes part of a saved file, after checking its frame and checksum.
std::string nodes_of(const std::string &file, const std::string &date) {
    // A wrong frame or checksum comes back as a message with the whole file in it. It cannot equal
    // the expected nodes, so the comparison fails and shows the cause.
    std::smatch m;
    std::regex frame("^<S V=\"1\" T=\"" + date + "\">(.*)<C C=\"([0-9a-f.]{44})\"/></S>$");
    if (!std::regex_match(file, m, frame)) return "bad frame: " + file;
    // The closing text has 7 characters and the checksum 44, so the hashed part ends 51 characters
    // before the end of the file.
    size_t through = file.size() - std::string("\"/></S>").size() - 44;
    if (m[2].str() != sha1_words(file.substr(0, through))) return "bad checksum: " + file;
    return m[1].str();
}

// Gives each test its own home directory, so that the usage file starts out missing and the user's
// real one is not touched. HOME has to be set before diag_init, and the collector is shut down
// before the directory is removed.
class DiagFile : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = make_temp_dir("diaghome");
        ASSERT_FALSE(home_.empty());
        setenv("HOME", home_.c_str(), 1);
        ASSERT_TRUE(diag_init(true));
        char p[4200];
        diag_path(p, sizeof p);
        path_ = p;
        ASSERT_NE(path_.find("ovdiags.xml"), std::string::npos);
    }
    void TearDown() override {
        diag_shutdown();
        diag_set_now(nullptr);
        remove_tree(home_);
    }
    // A new process run: a fresh collector over the same file.
    void restart() {
        diag_shutdown();
        ASSERT_TRUE(diag_init(true));
    }
    // Sets the faked date and saves at once; the result is false when there is nothing to save.
    bool save_on(unsigned y, unsigned m, unsigned d) {
        a_timestamp t = day(y, m, d);
        diag_set_now(&t);
        return diag_save_now();
    }
    std::string home_, path_;
};

TEST_F(DiagFile, NewFileHoldsTheCounts) {
    diag_feature_count(nullptr, "a.b", 0);
    diag_node *cache = nullptr;
    // The first call through an empty cache pointer looks the name up and fills the pointer. It
    // reaches the same node as the call by name, so the two counts add up to 2.
    diag_feature_count(&cache, "a.b", 0);
    EXPECT_NE(cache, nullptr);
    diag_feature_count(nullptr, "a.c", 0);
    mode_t old_mask = umask(0);  // as in a daemon: the file still is the user's own
    ASSERT_TRUE(save_on(2026, 3, 10));
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(nodes_of(read_file(path_), "2026-03-10"),
              "<F N=\"a\"><F N=\"b\" D=\"2\" M=\"2\"/><F N=\"c\" D=\"1\" M=\"1\"/></F>");
    // Counts went into the file: a second save adds nothing.
    ASSERT_TRUE(save_on(2026, 3, 10));
    EXPECT_EQ(nodes_of(read_file(path_), "2026-03-10"),
              "<F N=\"a\"><F N=\"b\" D=\"2\" M=\"2\"/><F N=\"c\" D=\"1\" M=\"1\"/></F>");
}

TEST_F(DiagFile, DaysAndMonthsShift) {
    // D lists counts per day and M per month, newest first. One day after 2026-03-09, three new
    // counts turn D "5" into "3,5" and M "7" into "10". From 2026-03-07 the two days between
    // become zeros: "3,0,0,5,0,4". From 2026-02-27, eleven days back, the old day count has
    // dropped out, and the new month starts its own entry: "3,7".
    struct Case {
        const char *stored_date;
        const char *stored;
        unsigned y, m, d;
        const char *expect;
    } cases[] = {
        {"2026-03-09", "<F N=\"a\"><F N=\"b\" D=\"5\" M=\"7\"/></F>", 2026, 3, 10,
         "<F N=\"a\"><F N=\"b\" D=\"3,5\" M=\"10\"/></F>"},
        {"2026-02-27", "<F N=\"a\"><F N=\"b\" D=\"5\" M=\"7\"/></F>", 2026, 3, 10,
         "<F N=\"a\"><F N=\"b\" D=\"3\" M=\"3,7\"/></F>"},
        {"2026-03-07", "<F N=\"a\"><F N=\"b\" D=\"5,0,4\" M=\"9,1\"/></F>", 2026, 3, 10,
         "<F N=\"a\"><F N=\"b\" D=\"3,0,0,5,0,4\" M=\"12,1\"/></F>"},
        {"2025-12-31", "<F N=\"x\" D=\"1\" M=\"2\"/>", 2026, 1, 1, "<F N=\"x\" D=\"0,1\" M=\"0,2\"/>"},
    };
    for (const Case &c : cases) {
        write_file(path_, file_text(c.stored_date, c.stored));
        diag_feature_count(nullptr, "a.b", 0);
        diag_feature_count(nullptr, "a.b", 0);
        diag_feature_count(nullptr, "a.b", 0);
        ASSERT_TRUE(save_on(c.y, c.m, c.d));
        char date[16];
        snprintf(date, sizeof date, "%04u-%02u-%02u", c.y, c.m, c.d);
        std::string got = nodes_of(read_file(path_), date);
        // The case that stores "x" has no counts for it in this run, so its lists only shift and
        // gain a leading 0. The new a.b node is written before it.
        if (std::string(c.stored).find("\"x\"") != std::string::npos)
            EXPECT_EQ(got, std::string("<F N=\"a\"><F N=\"b\" D=\"3\" M=\"3\"/></F>") + c.expect) << c.stored_date;
        else
            EXPECT_EQ(got, c.expect) << c.stored_date;
        // A fresh collector keeps counts and dates of this case out of the next one.
        restart();
    }
}

TEST_F(DiagFile, UnreadableOldFilesAreIgnored) {
    std::string good = "<F N=\"a\"><F N=\"b\" D=\"5\" M=\"7\"/></F>";
    std::string bad_sum = file_text("2026-03-09", good);
    // The last 7 characters are the closing text, so this position is the third digit from the end
    // of the checksum. Swapping it for another valid digit leaves the format right and only the
    // sum wrong.
    bad_sum[bad_sum.size() - 10] = bad_sum[bad_sum.size() - 10] == '0' ? '1' : '0';
    // The last three entries carry a correct checksum or none at all: a node without its month
    // list, a name with a blank, and text that is no usage file. Whatever the reason, the old
    // counts are dropped as a whole and the new file starts at 1.
    std::vector<std::string> files = {
        bad_sum,
        file_text("2026-03-11", good),     // dated after now
        file_text("2026-03-09", good, 2),  // a newer version
        file_text("2026-02-30", good),     // no such date
        file_text("2026-03-09", "<F N=\"a\"><F N=\"b\" D=\"5\"/></F>"),
        file_text("2026-03-09", "<F N=\"a b\" D=\"5\" M=\"1\"/>"),
        "garbage",
    };
    for (const std::string &f : files) {
        write_file(path_, f);
        diag_feature_count(nullptr, "a.b", 0);
        ASSERT_TRUE(save_on(2026, 3, 10));
        EXPECT_EQ(nodes_of(read_file(path_), "2026-03-10"), "<F N=\"a\"><F N=\"b\" D=\"1\" M=\"1\"/></F>") << f;
        restart();
    }
}

// Ten calls count as 1, and ten more on the same day add nothing. A restart forgets that the day
// was already counted, so the next call makes it 2. On the following day the kept count adds 1
// without a new call, which gives D "1,2" and M "3".
TEST_F(DiagFile, OnceADayFlagsAcrossSavesAndRuns) {
    const uint8_t all = DIAG_KEEP_COUNT | DIAG_ONE_PER_SAVE | DIAG_ONCE_A_DAY | DIAG_FIRST_SAVE_TOO;
    for (int i = 0; i < 10; i++) diag_feature_count(nullptr, "env", all);
    ASSERT_TRUE(save_on(2026, 3, 10));
    EXPECT_EQ(nodes_of(read_file(path_), "2026-03-10"), "<F N=\"env\" D=\"1\" M=\"1\"/>");
    for (int i = 0; i < 10; i++) diag_feature_count(nullptr, "env", all);
    ASSERT_TRUE(save_on(2026, 3, 10));
    EXPECT_EQ(nodes_of(read_file(path_), "2026-03-10"), "<F N=\"env\" D=\"1\" M=\"1\"/>");
    restart();
    diag_feature_count(nullptr, "env", all);
    ASSERT_TRUE(save_on(2026, 3, 10));
    EXPECT_EQ(nodes_of(read_file(path_), "2026-03-10"), "<F N=\"env\" D=\"2\" M=\"2\"/>");
    ASSERT_TRUE(save_on(2026, 3, 11));  // the kept count adds 1 on a new day
    EXPECT_EQ(nodes_of(read_file(path_), "2026-03-11"), "<F N=\"env\" D=\"1,2\" M=\"3\"/>");
}

TEST_F(DiagFile, RefusedNamesAreNotCounted) {
    // A segment of 256 characters is refused, while the same text without its first character, 255
    // long, is counted below.
    const std::string long_segment(256, 'x');
    const char *refused[] = {"", "a..b", ".a", "a.", "a b", "a\"b", "a<b"};
    for (const char *n : refused) diag_feature_count(nullptr, n, 0);
    diag_feature_count(nullptr, ("a." + long_segment).c_str(), 0);
    EXPECT_FALSE(save_on(2026, 3, 10));  // nothing was counted
    diag_feature_count(nullptr, ("a." + long_segment.substr(1)).c_str(), 0);
    // The number and the suffix join into one segment under the name, giving "42_kb" below "n".
    diag_feature_count_number(nullptr, "n", 42, "_kb", 0);
    diag_node *parent = nullptr;
    diag_feature_count(&parent, "p", 0);
    diag_node *child = nullptr;
    // The child is named relative to the parent's cached node. A node can have counts of its own
    // and children as well, as "p" does in the result.
    diag_feature_count_in(&child, &parent, "q", 0);
    ASSERT_TRUE(save_on(2026, 3, 10));
    std::string nodes = nodes_of(read_file(path_), "2026-03-10");
    EXPECT_NE(nodes.find("<F N=\"" + long_segment.substr(1) + "\" D=\"1\" M=\"1\"/>"), std::string::npos);
    EXPECT_NE(nodes.find("<F N=\"n\"><F N=\"42_kb\" D=\"1\" M=\"1\"/></F>"), std::string::npos);
    EXPECT_NE(nodes.find("<F N=\"p\" D=\"1\" M=\"1\"><F N=\"q\" D=\"1\" M=\"1\"/></F>"), std::string::npos);
}

TEST_F(DiagFile, SiblingsSortIgnoringCaseShorterFirst) {
    // "Alpha" and "ALPHA" are one node with a count of 2, written in the spelling that came first.
    // "alp" is a prefix of it and so sorts ahead.
    const char *names[] = {"beta", "Alpha", "alp", "ALPHA", "b"};
    for (const char *n : names) diag_feature_count(nullptr, n, 0);
    ASSERT_TRUE(save_on(2026, 3, 10));
    EXPECT_EQ(nodes_of(read_file(path_), "2026-03-10"),
              "<F N=\"alp\" D=\"1\" M=\"1\"/><F N=\"Alpha\" D=\"2\" M=\"2\"/><F N=\"b\" D=\"1\" M=\"1\"/>"
              "<F N=\"beta\" D=\"1\" M=\"1\"/>");
}

TEST_F(DiagFile, EnvironmentCounters) {
    diag_record_environment("sys");
    ASSERT_TRUE(save_on(2026, 3, 10));
    std::string nodes = nodes_of(read_file(path_), "2026-03-10");
    // The dots of the version 10.0.1.3715 split it into nested nodes, and only the innermost
    // carries the counts.
    EXPECT_EQ(nodes.rfind("<F N=\"sys\"><F N=\"10\"><F N=\"0\"><F N=\"1\"><F N=\"3715\" D=\"1\" M=\"1\"/>", 0), 0u)
        << nodes;
    EXPECT_TRUE(std::regex_search(nodes, std::regex("<F N=\"cpu\"><F N=\"A[0-9]+_P[0-9]+_C[0-9]+(_HT)?\" D=\"1\"")));
    EXPECT_NE(nodes.find("<F N=\"os\">"), std::string::npos);
}

// The first flag keeps dots. The second turns other punctuation into underscores instead of
// dropping it, so "(R)" leaves just "R" when it is off. Runs of separators shrink to one, and
// those at either end go away.
TEST(DiagNameReduce, Table) {
    struct Case {
        const char *in;
        bool dots, others;
        const char *out;
    } cases[] = {
        {"Linux 6.1.0-13 (x86)", false, true, "Linux_6_1_0_13_x86"},
        {"Linux 6.1.0-13 (x86)", true, true, "Linux_6.1.0_13_x86"},
        {"  Intel(R) Core  ", false, false, "IntelR_Core"},
        {"a..b", true, false, "a.b"},
        {"__a__b__", false, false, "a_b"},
        {"x.", true, false, "x"},
    };
    for (const Case &c : cases) {
        char buf[64];
        // The name is reduced in place, so the literal is first copied into a writable buffer.
        snprintf(buf, sizeof buf, "%s", c.in);
        diag_name_reduce(buf, c.dots, c.others);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST_F(DiagFile, CountingWhileSaving) {
    std::atomic<bool> stop{false};
    std::atomic<int> counting{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            // Each thread has its own cache pointer, so the threads share the tree's nodes but not
            // this variable.
            diag_node *cache = nullptr;
            int i = 0;
            bool first = true;
            while (!stop) {
                diag_feature_count(&cache, "busy.cached", 0);
                // The four threads step through the same 50 names from different starting points,
                // so new nodes and repeated counts both happen while saves run.
                diag_feature_count(nullptr, ("busy.n" + std::to_string((t * 7 + i++) % 50)).c_str(), 0);
                // Each thread reports once, after its first counts are in; the main thread waits
                // for all four reports before it saves.
                if (first) counting++;
                first = false;
            }
        });
    }
    // A save of an empty tree answers false: the first save waits until
    // every thread has counted (on a loaded machine they may not have begun).
    while (counting < 4) std::this_thread::yield();
    for (int s = 0; s < 20; s++) EXPECT_TRUE(save_on(2026, 3, 10));
    stop = true;
    // With the threads joined, the last save runs without competing counts, and its file is the
    // one checked for frame and checksum.
    for (auto &th : threads) th.join();
    ASSERT_TRUE(save_on(2026, 3, 10));
    std::string nodes = nodes_of(read_file(path_), "2026-03-10");
    EXPECT_EQ(nodes.rfind("<F N=\"busy\">", 0), 0u) << nodes.substr(0, 200);
}

}  // namespace
