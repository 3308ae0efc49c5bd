// Path pieces, absolute names, temporary files and log archiving. The race
// test runs an archiver against a thread that keeps creating files under the
// very names the archiver is about to choose: no file may ever be replaced.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "engine/store/heap.h"
#include "tests/utils/lognames/scratch_files.h"
#include "utils/unix/path_names.h"

namespace {

// Checks the path helpers on plain strings first, then on real files in scratch folders that each
// test fills itself. The string tests write into small fixed buffers and compare the whole result,
// including the refusal when the result would not fit. The archiving tests share a fixture that
// pins the date, so a dated name can be predicted down to its last two letters. They plant files
// under the names that should count as taken, call log_rename, then compare the reported name, the
// status and the file contents.
std::string scratch(const std::string &leaf) { return scratch_folder("lognames", leaf); }

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The working directory belongs to the whole process, so a change lasts only as long as the
// object. Tests wrap it in a block to be back in the old directory before the next step.
struct Cwd {
    explicit Cwd(const std::string &d) {
        // The old directory has to be read before chdir, or the destructor would have nowhere to
        // return to.
        EXPECT_TRUE(getcwd(old, sizeof old));
        EXPECT_EQ(chdir(d.c_str()), 0);
    }
    ~Cwd() { EXPECT_EQ(chdir(old), 0); }
    char old[4096];
};

// With this date the year, month and day give the prefix 060315 that the expected names below
// start with.
void fixed_date(LogDate *d) { *d = LogDate{2006, 3, 15}; }

TEST(PathPieces, SeparatorsExtensionsAndLeadBytes) {
    char b[64];
    // An extension is added only when the last piece has none: the dot in "dir.v2" does not count,
    // and "demo.db" stays as it is. A leading dot in the extension is not doubled, and a null
    // extension changes nothing.
    const struct {
        const char *in, *ext, *out;
    } defaults[] = {
        {"demo", "db", "demo.db"},    {"demo.db", "db", "demo.db"}, {"dir.v2/demo", "db", "dir.v2/demo.db"},
        {"demo", ".log", "demo.log"}, {"demo", nullptr, "demo"},
    };
    for (auto &c : defaults) {
        strcpy(b, c.in);
        EXPECT_TRUE(path_add_default_ext(nullptr, b, sizeof b, c.ext));
        EXPECT_STREQ(b, c.out);
    }
    strcpy(b, "a/b.c/demo.txt");
    EXPECT_TRUE(path_replace_ext(nullptr, b, sizeof b, "log"));
    EXPECT_STREQ(b, "a/b.c/demo.log");
    // A null extension removes the old one together with its dot.
    EXPECT_TRUE(path_replace_ext(nullptr, b, sizeof b, nullptr));
    EXPECT_STREQ(b, "a/b.c/demo");
    // "abcdef.db" needs 10 bytes with its terminator and the buffer has 8. The call must refuse
    // and leave the text as it was, not cut it.
    char tiny[8] = "abcdef";
    EXPECT_FALSE(path_add_default_ext(nullptr, tiny, sizeof tiny, "db"));
    EXPECT_STREQ(tiny, "abcdef");

    EXPECT_STREQ(path_basename(nullptr, "/x/y/z.db", 0), "z.db");
    EXPECT_STREQ(path_basename(nullptr, "c:\\x\\y", 2), "y");
    EXPECT_STREQ(path_basename(nullptr, "plain", 0), "plain");
    path_stem_copy(nullptr, "/x/y.v/z.db", b, sizeof b);
    EXPECT_STREQ(b, "z");
    strcpy(b, "/x/y/z.db");
    // The closing slash is kept, so a file name can be appended directly. A name without a slash,
    // as in the next case, becomes empty.
    path_dirname_inplace(nullptr, b);
    EXPECT_STREQ(b, "/x/y/");
    strcpy(b, "z.db");
    path_dirname_inplace(nullptr, b);
    EXPECT_STREQ(b, "");
    strcpy(b, "/x");
    path_add_slash(nullptr, b, sizeof b);
    // The second call finds a slash already at the end and adds none.
    path_add_slash(nullptr, b, sizeof b);
    EXPECT_STREQ(b, "/x/");
    EXPECT_TRUE(path_is_absolute("/a"));
    // A lone slash does not count as an absolute name; something has to follow it.
    EXPECT_FALSE(path_is_absolute("/"));
    EXPECT_FALSE(path_is_absolute("a/b"));

    // A trail byte equal to '/' or '.' is part of its character.
    uint8_t table[256] = {};
    // Marks 0x81 as the first byte of a two-byte character. In "d/a\x81/b" the slash at index 4
    // then belongs to that character, so the last separator is the one at index 1. With a null
    // table, index 4 separates and only "b" remains.
    table[0x81] = 1;
    const char mb[] = "d/a\x81/b";
    EXPECT_STREQ(path_basename(table, mb, 0), "a\x81/b");
    EXPECT_STREQ(path_basename(nullptr, mb, 0), "b");
    EXPECT_EQ(path_ext_dot(table, "x\x81.y"), nullptr);
    EXPECT_NE(path_ext_dot(nullptr, "x\x81.y"), nullptr);
}

TEST(PathPieces, SplitComposeAndPlacing) {
    // The drive starts as "x" so that the empty result below proves the call wrote to it.
    char drive[8] = "x", dir[64], stem[64], ext[16];
    EXPECT_TRUE(path_split(nullptr, "/a.b/c/demo.v2.db", drive, sizeof drive, dir, sizeof dir, stem, sizeof stem, ext,
                           sizeof ext));
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(dir, "/a.b/c/");
    // Only the last dot starts the extension, so "demo.v2" stays whole; the extension keeps its
    // dot.
    EXPECT_STREQ(stem, "demo.v2");
    EXPECT_STREQ(ext, ".db");
    // Pieces the caller does not want are passed as null with size 0.
    EXPECT_TRUE(path_split(nullptr, "plain", nullptr, 0, dir, sizeof dir, stem, sizeof stem, ext, sizeof ext));
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(stem, "plain");
    EXPECT_STREQ(ext, "");
    char small[4];
    EXPECT_FALSE(path_split(nullptr, "/long/dir/x", nullptr, 0, small, sizeof small, nullptr, 0, nullptr, 0));

    char b[64];
    // One separator stands between folder and stem. In the third case the trailing '/' gives way
    // to the requested backslash, while the earlier '/' stays. A null or empty folder adds no
    // separator, which would otherwise turn a relative name into one at the root.
    const struct {
        const char *dir, *stem, *ext;
        char sep;
        const char *out;
    } compose[] = {
        {"/d", "s", "e", '/', "/d/s.e"},   {"/d/", "s", ".e", '/', "/d/s.e"}, {"c:/d/", "s", "e", '\\', "c:/d\\s.e"},
        {nullptr, "s", nullptr, '/', "s"}, {"", "s", "", '/', "s"},
    };
    for (auto &c : compose) {
        EXPECT_TRUE(path_compose(b, sizeof b, c.dir, c.stem, c.ext, c.sep));
        EXPECT_STREQ(b, c.out);
    }
    EXPECT_FALSE(path_compose(small, sizeof small, "/d", "stem", "e", '/'));

    // With 3 as the first argument the folder is swapped for "/logs"; with 0 and 15 the name comes
    // out as given. A null folder leaves the name alone, and an empty name stays empty instead of
    // turning into "/logs/".
    EXPECT_TRUE(path_in_dir(3, "/x/y/demo.log", "/logs", b, sizeof b));
    EXPECT_STREQ(b, "/logs/demo.log");
    EXPECT_TRUE(path_in_dir(0, "/x/y/demo.log", "/logs", b, sizeof b));
    EXPECT_STREQ(b, "/x/y/demo.log");
    EXPECT_TRUE(path_in_dir(15, "demo.log", "/logs", b, sizeof b));
    EXPECT_STREQ(b, "demo.log");
    EXPECT_TRUE(path_in_dir(3, "demo.log", nullptr, b, sizeof b));
    EXPECT_STREQ(b, "demo.log");
    EXPECT_TRUE(path_in_dir(3, "", "/logs", b, sizeof b));
    EXPECT_STREQ(b, "");

    EXPECT_EQ(path_split_after_first_sep(nullptr, "plain"), nullptr);
    const char one[] = "dir/file";
    // For a slash the result points at the slash itself, index 3. For a drive, as below, it points
    // just past the colon, index 2.
    EXPECT_EQ(path_split_after_first_sep(nullptr, one), one + 3);
    const char drv[] = "c:dir/file";
    EXPECT_EQ(path_split_after_first_sep(nullptr, drv), drv + 2);
}

TEST(PathAbsolute, ResolvesFromTheCurrentDirectory) {
    std::string d = scratch("abs");
    char b[4096];
    {
        Cwd in(d);
        // "." and ".." steps are folded as text, since "sub" is never created here. A doubled
        // slash stays, and so does a ".." at the very end of the name. The extension is added to
        // absolute names too.
        const struct {
            const char *name, *ext;
            std::string out;
        } cases[] = {
            {"sub/../a.db", nullptr, d + "/a.db"}, {"./x/./y", "db", d + "/x/y.db"},
            {"a//b", nullptr, d + "/a//b"},        {"a/..", nullptr, d + "/a/.."},
            {"/abs/name", "log", "/abs/name.log"},
        };
        for (auto &c : cases) {
            ASSERT_TRUE(path_absolute(b, sizeof b, c.name, c.ext)) << c.name;
            EXPECT_EQ(std::string(b), c.out) << c.name;
        }
        char small[8];
        // The name needs 15 bytes with its terminator; a result that does not fit gives null, not
        // a shortened path.
        EXPECT_EQ(path_absolute(small, sizeof small, "/much/too/long", nullptr), nullptr);
    }
    {
        Cwd in("/tmp");
        // Three steps up from /tmp would climb above the root. The name is then left as it was
        // given, and the call still succeeds.
        ASSERT_TRUE(path_absolute(b, sizeof b, "../../../a", nullptr));
        EXPECT_STREQ(b, "../../../a");
    }
    {
        Cwd in("/");
        ASSERT_TRUE(path_absolute(b, sizeof b, "x", nullptr));
        // The root directory already ends in a slash, so joining must not give "//x".
        EXPECT_STREQ(b, "/x");
    }
    // Readable-file check.
    put(d + "/r.db", "x");
    // Each code is an errno value, with 0 for a readable file. The folder alone gives EISDIR, but
    // with "db" added it names a file that does not exist, hence ENOENT. The 5000-letter name
    // cannot fit the 4096-byte buffer.
    const struct {
        std::string name;
        const char *ext;
        int code;
    } checks[] = {
        {d + "/r", "db", 0}, {d + "/missing", "db", ENOENT},         {d, nullptr, EISDIR},
        {d, "db", ENOENT},   {d + "/r.db/inside", nullptr, ENOTDIR}, {std::string(5000, 'a'), nullptr, ENAMETOOLONG},
    };
    for (auto &c : checks) {
        PathStatus s = path_check_readable(b, sizeof b, c.name.c_str(), c.ext);
        EXPECT_EQ(s.kind, 0);
        EXPECT_EQ(s.code, c.code) << c.name.substr(0, 60);
    }
    // Only the folder part of the first name is used; main.db itself is never created. The result
    // is a heap piece that the caller has to release with heap_free.
    char *beside = path_resolve_beside((d + "/main.db").c_str(), "other", "log");
    ASSERT_TRUE(beside);
    EXPECT_EQ(std::string(beside), d + "/other.log");
    EXPECT_EQ(heap_piece_tag(beside), HEAP_TAG_PATH);
    heap_free(beside);
}

TEST(TempFiles, NamesCounterAndDirectory) {
    std::string d = scratch("tmp");
    // The counter is written in base 16 with the lowest digit first and A for 0: 0x12 gives C for
    // 2, B for 1, then four A's.
    tmp_name_counter_set(0x12);
    std::string tpl = d + "/f_XXXXXX";
    std::string p1 = tpl;
    // The X's are overwritten in place, so the argument must be writable, and the file comes back
    // already open.
    int fd = tmp_name_fill(&p1[0]);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(p1, d + "/f_CBAAAA");
    struct stat st;
    ASSERT_EQ(stat(p1.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The taken name is passed over.
    tmp_name_counter_set(0x12);
    std::string p2 = tpl;
    fd = tmp_name_fill(&p2[0]);
    ASSERT_GE(fd, 0);
    close(fd);
    // 0x12 is set again while its file still exists, so the next value, 0x13, gives D and B.
    EXPECT_EQ(p2, d + "/f_DBAAAA");
    std::string bad = d + "/f_XXXXX";
    // errno is cleared first so that an older value cannot pass for the EINVAL expected from five
    // X's.
    errno = 0;
    EXPECT_EQ(tmp_name_fill(&bad[0]), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_TRUE(tmp_dir_set_and_check(d.c_str()));
    char dir[4096];
    tmp_dir_get(dir, sizeof dir);
    EXPECT_EQ(std::string(dir), d);
    int keep = -1;
    // The caller owns three things afterwards: the open descriptor, the file on disk and the heap
    // piece holding its name.
    char *name = tmp_file_create(true, &keep);
    ASSERT_TRUE(name);
    EXPECT_GE(keep, 0);
    EXPECT_EQ(std::string(name).rfind(d + "/tmp_", 0), 0u);
    close(keep);
    unlink(name);
    heap_free(name);
    EXPECT_FALSE(tmp_dir_set_and_check((d + "/absent").c_str()));
    tmp_dir_get(dir, sizeof dir);
    // A folder that failed the check must not become the current temporary directory.
    EXPECT_NE(std::string(dir), d + "/absent");
}

// The date hook, the dated flag and the archive hook are globals, so they are set before each
// test. TearDown turns dated names back on because one test switches them off, and drops the
// archive hook.
class LogRename : public ::testing::Test {
protected:
    void SetUp() override {
        logname_date_hook = fixed_date;
        logname_dated = 1;
        log_archived_hook = [](const char *n) { archived().push_back(n); };
        archived().clear();
    }
    void TearDown() override {
        logname_dated = 1;
        log_archived_hook = nullptr;
    }
    // The hook is a lambda without captures and cannot reach the fixture's members, so the list is
    // static. It outlives a single test, which is why SetUp clears it.
    static std::vector<std::string> &archived() {
        static std::vector<std::string> v;
        return v;
    }
    char out[4096], mout[4096];
};

TEST_F(LogRename, DatedNamesSkipTakenOnes) {
    std::string d = scratch("dated");
    put(d + "/demo.log", "one");
    PathStatus s = log_rename((d + "/demo.log").c_str(), out, sizeof out, nullptr, nullptr, 0, false, 0, 0);
    EXPECT_EQ(s.kind, 0);
    EXPECT_EQ(s.code, 0);
    // The date and letters replace the stem, while the folder and extension come from the log.
    EXPECT_EQ(std::string(out), d + "/060315AA.log");
    EXPECT_EQ(get(d + "/060315AA.log"), "one");
    EXPECT_FALSE(exists(d + "/demo.log"));
    put(d + "/demo.log", "two");
    log_rename((d + "/demo.log").c_str(), out, sizeof out, nullptr, nullptr, 0, false, 0, 0);
    EXPECT_EQ(std::string(out), d + "/060315AB.log");
    // The hook ran once per successful archive and was given the new name.
    ASSERT_EQ(archived().size(), 2u);
    EXPECT_EQ(archived()[1], d + "/060315AB.log");
    // A missing log is an error, not an archive.
    s = log_rename((d + "/demo.log").c_str(), out, sizeof out, nullptr, nullptr, 0, false, 0, 0);
    EXPECT_EQ(s.kind, 0);
    EXPECT_EQ(s.code, ENOENT);
}

TEST_F(LogRename, UndatedCounterAndExhaustion) {
    logname_dated = 0;
    std::string d = scratch("undated");
    // L00 ... L0Z are taken: the next is L1A.
    for (char c = '0'; c <= 'Z'; ++c) put(d + "/demo.L0" + c, "taken");
    // The loop above steps through character codes, so it also creates seven files with the
    // punctuation between '9' and 'A'.
    put(d + "/demo.log", "log");
    PathStatus s = log_rename((d + "/demo.log").c_str(), out, sizeof out, nullptr, nullptr, 0, false, 0, 0);
    EXPECT_EQ(s.code, 0);
    // When the last place runs past Z it restarts at A, not 0, so L0Z is followed by L1A.
    EXPECT_EQ(std::string(out), d + "/demo.L1A");
    EXPECT_EQ(get(d + "/demo.L0Z"), "taken");
    // Counter used up: ZZ taken and nothing after it.
    logname_dated = 1;
    std::string e = scratch("full");
    char n[64];
    // Two letters give 26 * 26 = 676 names for one day, and all of them are created here.
    for (char a = 'A'; a <= 'Z'; ++a)
        for (char b = 'A'; b <= 'Z'; ++b) {
            snprintf(n, sizeof n, "/060315%c%c.log", a, b);
            put(e + n, "");
        }
    put(e + "/x.log", "log");
    s = log_rename((e + "/x.log").c_str(), out, sizeof out, nullptr, nullptr, 0, false, 0, 0);
    // Kind 1 marks a status of the path code's own; with kind 0 the code is an errno value. The
    // log keeps its old name.
    EXPECT_EQ(s.kind, 1);
    EXPECT_EQ(s.code, PATH_STATUS_NO_ARCHIVE_NAME);
    EXPECT_EQ(get(e + "/x.log"), "log");
}

TEST_F(LogRename, MirrorPairAndFailedMirror) {
    std::string d = scratch("mirror");
    put(d + "/db.log", "log");
    put(d + "/db.mlg", "mirror");
    put(d + "/060315AA.mlg", "old mirror");  // AA is not free for the pair
    PathStatus s =
        log_rename((d + "/db.log").c_str(), out, sizeof out, (d + "/db.mlg").c_str(), mout, sizeof mout, false, 0, 0);
    EXPECT_EQ(s.code, 0);
    // 060315AA.log was free, but log and mirror must share the same letters, so both move on to
    // AB.
    EXPECT_EQ(std::string(out), d + "/060315AB.log");
    EXPECT_EQ(std::string(mout), d + "/060315AB.mlg");
    EXPECT_EQ(get(mout), "mirror");
    EXPECT_EQ(get(d + "/060315AA.mlg"), "old mirror");

    // The mirror cannot move: the log is back under its old name.
    put(d + "/db.log", "again");
    s = log_rename((d + "/db.log").c_str(), out, sizeof out, (d + "/gone.mlg").c_str(), mout, sizeof mout, false, 0, 0);
    EXPECT_EQ(s.code, ENOENT);
    EXPECT_EQ(get(d + "/db.log"), "again");
    // 060315AB.log from the first half still exists, so this also requires the second call to have
    // rewritten out.
    EXPECT_FALSE(exists(out));
}

TEST_F(LogRename, ReadOnlyArchiveIsCutAndMadeReadOnly) {
    std::string d = scratch("readonly");
    put(d + "/db.log", std::string(100000, 'x'));
    // The mode is set explicitly because the one given at creation depends on the umask.
    chmod((d + "/db.log").c_str(), 0640);
    PathStatus s = log_rename((d + "/db.log").c_str(), out, sizeof out, nullptr, nullptr, 0, true, 2, 12);
    EXPECT_EQ(s.code, 0);
    struct stat st;
    ASSERT_EQ(stat(out, &st), 0);
    // The 100000 bytes are cut to 8192, which is 2 shifted left by 12, the last two arguments.
    EXPECT_EQ(st.st_size, 8192);
    // Only the write permission goes: 0640 becomes 0440, and the group can still read.
    EXPECT_EQ(st.st_mode & 0777, 0440u);
}

// The archiver picks names while another thread keeps creating files under
// the next names: every file keeps the content its creator gave it.
TEST_F(LogRename, NeverReplacesAFileCreatedDuringTheRename) {
    std::string d = scratch("race");
    std::atomic<bool> stop{false};
    std::thread racer([&] {
        char n[64];
        for (int round = 0; !stop; ++round)
            for (char a = 'A'; a <= 'Z' && !stop; ++a)
                for (char b = 'A'; b <= 'Z' && !stop; ++b) {
                    snprintf(n, sizeof n, "/060315%c%c.log", a, b);
                    std::string p = d + n;
                    // O_EXCL keeps the racer from ever opening an archived log, so a lost file can
                    // only come from the rename.
                    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                    if (fd >= 0) {
                        // The text holds the file's own name, so a file that ends up elsewhere can
                        // be recognised.
                        std::string text = std::string("racer ") + n;
                        EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
                        close(fd);
                    }
                }
    });
    int archived_count = 0;
    std::string log = d + "/demo.log";
    // There are only 676 names, so the loop ends through the break long before 2000 rounds. The
    // log left over then is not counted, and the scan below skips demo.log.
    for (int i = 0; i < 2000; ++i) {
        put(log, "log " + std::to_string(i));
        PathStatus s = log_rename(log.c_str(), out, sizeof out, nullptr, nullptr, 0, false, 0, 0);
        if (s.kind == 1) break;  // every name taken
        ASSERT_EQ(s.code, 0);
        ++archived_count;
    }
    stop = true;
    // The folder is read only after the racer has finished, so no file is seen half written.
    racer.join();
    // Every archived log is somewhere, once; every racer file is intact.
    std::multiset<std::string> logs;
    DIR *dir = opendir(d.c_str());
    ASSERT_TRUE(dir);
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "demo.log") continue;
        std::string text = get(d + "/" + name);
        if (text.rfind("racer ", 0) == 0) {
            EXPECT_EQ(text, "racer /" + name);
        } else {
            logs.insert(text);
        }
    }
    closedir(dir);
    // A replaced archive would make this count too small; the loop after it checks that each text
    // occurs exactly once.
    EXPECT_EQ(int(logs.size()), archived_count);
    for (int i = 0; i < archived_count; ++i) EXPECT_EQ(logs.count("log " + std::to_string(i)), 1u) << i;
}

TEST(RenameNoReplace, RefusesAnExistingTarget) {
    std::string d = scratch("noreplace");
    put(d + "/a", "a");
    put(d + "/b", "b");
    // After the refusal "a" must still be in place, since the next rename moves the same file.
    EXPECT_EQ(path_rename_noreplace((d + "/a").c_str(), (d + "/b").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(get(d + "/b"), "b");
    EXPECT_EQ(path_rename_noreplace((d + "/a").c_str(), (d + "/c").c_str()), 0);
    EXPECT_EQ(get(d + "/c"), "a");
    EXPECT_FALSE(exists(d + "/a"));
}

}  // namespace
