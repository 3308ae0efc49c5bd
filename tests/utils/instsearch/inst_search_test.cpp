// The installation file search and the server's directories, over a
// scratch tree laid out like an installation: the order of the places,
// the program's directory winning over the installation directory, code
// never taken from the current directory, and the diagnostic, log, ini and
// per-user paths with owner-only directories.
#include "utils/messages/inst_search.h"

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// SetUp clears these variables and TearDown puts them back. A variable that a test sets but that
// is missing here would leak into later tests of the same process, and a value from the caller's
// shell could change a search result.
const char *const kVars[] = {"PATH",     "LD_LIBRARY_PATH", "OVDIR",    "ORVANE10", "KELMAR",
                             "HOME",     "OVDIAGDIR",       "OVLOGDIR", "ODBCINI",  "ODBC_INI",
                             "ODBCHOME", "OVTMP",           "TMP",      "TMPDIR",   "TEMP"};

// Makes each leading part of the path in turn, then the whole path when find gives npos:
// "/r/inst/bin" makes /r, /r/inst and /r/inst/bin. The results of mkdir are ignored, so levels
// that already exist do no harm.
void mkdirs(const std::string &path) {
    for (size_t at = 1; at != std::string::npos;) {
        at = path.find('/', at + 1);
        mkdir(path.substr(0, at).c_str(), 0755);
    }
}

// Makes the parent directories first, then writes the file, replacing any earlier content. The
// path must contain a slash: without one rfind gives npos and the file name itself would be made
// as a directory.
void touch(const std::string &path, const std::string &text = "x") {
    mkdirs(path.substr(0, path.rfind('/')));
    std::ofstream(path) << text;
}

// Resolves links, "." and ".." so that results can be compared as plain text. A path that does not
// exist gives an empty string, which therefore never equals an expected file.
std::string real(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Each test gets a fresh tree under the scratch directory, an environment
// with none of the search variables, and the program path pointing into
// the tree; everything is put back afterwards.
class InstTree : public ::testing::Test {
protected:
    // The root is resolved once here because find() returns resolved paths, and the tests compare
    // them with root_ as text. The counter gives each test of the process its own directory.
    void SetUp() override {
        static int n = 0;
        root_ = real(scratch_dir_in("instsearch", "t" + std::to_string(n++)));
        for (const char *v : kVars) {
            // The old value is copied before unsetenv, as the pointer from getenv need not stay
            // valid after the environment changes. Variables that were not set get no entry, which
            // TearDown relies on.
            if (const char *old = std::getenv(v)) saved_[v] = old;
            unsetenv(v);
        }
        char cwd[PATH_MAX];
        cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
        saved_prog_ = srv_program_path;
        // srv_program_path is a bare pointer into this string, so the text lives in a member that
        // outlasts the test body, and TearDown restores the old pointer before the member is
        // destroyed.
        prog_ = root_ + "/inst/bin/orvsrv";
        touch(prog_);
        srv_program_path = prog_.c_str();
        // The current directory is kept apart from inst/, so a hit there can be told from a hit
        // next to the program.
        mkdirs(root_ + "/work");
        ASSERT_EQ(chdir((root_ + "/work").c_str()), 0);
    }
    void TearDown() override {
        (void)!chdir(cwd_.c_str());
        srv_program_path = saved_prog_;
        // A variable without a saved value was unset before the test, so it is unset again,
        // whatever the test gave it.
        for (const char *v : kVars) {
            auto it = saved_.find(v);
            if (it != saved_.end())
                setenv(v, it->second.c_str(), 1);
            else
                unsetenv(v);
        }
    }
    // Runs the data search and checks that the returned length matches the text. The result may be
    // relative, such as "./file.dat", so it is resolved before it is returned; a miss gives an
    // empty string.
    std::string find(const char *name) {
        char out[INST_PATH_MAX + 1];
        size_t n = inst_find_file(name, out, sizeof out);
        EXPECT_EQ(n, std::strlen(out));
        return n ? real(out) : std::string();
    }
    // The same for the code search, so that a test can put one file name to both searches and
    // compare what they accept.
    std::string find_code(const char *name) {
        char out[INST_PATH_MAX + 1];
        size_t n = inst_find_code_file(name, out, sizeof out);
        return n ? real(out) : std::string();
    }
    std::string root_, cwd_, prog_;
    const char *saved_prog_ = nullptr;
    std::map<std::string, std::string> saved_;
};

}  // namespace

// Goes from the weakest place to the strongest. Earlier copies stay in place, so each new file
// must win over all those before it: OVDIR, then inst/res, then inst/bin, then the current
// directory.
TEST_F(InstTree, ProgramDirectoryWinsOverTheInstallationDirectory) {
    // The extra slashes check that a directory value may end in several of them.
    setenv("OVDIR", (root_ + "/ovdir///").c_str(), 1);
    touch(root_ + "/ovdir/orvlgen10.res");
    EXPECT_EQ(find("orvlgen10.res"), root_ + "/ovdir/orvlgen10.res") << "step 7";
    touch(root_ + "/inst/res/orvlgen10.res");
    EXPECT_EQ(find("orvlgen10.res"), root_ + "/inst/res/orvlgen10.res")
        << "the program directory's parent, res/ subdirectory";
    touch(root_ + "/inst/bin/orvlgen10.res");
    EXPECT_EQ(find("orvlgen10.res"), root_ + "/inst/bin/orvlgen10.res");
    touch(root_ + "/work/orvlgen10.res");
    EXPECT_EQ(find("orvlgen10.res"), root_ + "/work/orvlgen10.res") << "data: current dir first";
}

// With no slash in the program name, its directory must come from PATH. The first entry does not
// exist; the second holds the orvsrv file made by SetUp, and from there the search reaches the
// sibling lib32.
TEST_F(InstTree, ProgramGivenAsABareNameIsFoundAlongPath) {
    touch(root_ + "/inst/lib32/data.bin");
    srv_program_path = "orvsrv";
    setenv("PATH", (root_ + "/elsewhere:" + root_ + "/inst/bin").c_str(), 1);
    EXPECT_EQ(find("data.bin"), root_ + "/inst/lib32/data.bin");
}

TEST_F(InstTree, TypeSubdirectoriesAndSearchPaths) {
    setenv("OVDIR", (root_ + "/ovdir").c_str(), 1);
    touch(root_ + "/ovdir/scripts/x.sql");
    touch(root_ + "/ovdir/java/a.jar");
    touch(root_ + "/ovdir/charsets/unicode/m.uct");
    EXPECT_EQ(find("x.sql"), root_ + "/ovdir/scripts/x.sql") << "step 6";
    EXPECT_EQ(find("a.jar"), root_ + "/ovdir/java/a.jar");
    EXPECT_EQ(find("m.uct"), root_ + "/ovdir/charsets/unicode/m.uct");
    // The same script under ../scripts/ of a PATH directory: step 4 first.
    touch(root_ + "/p/scripts/x.sql");
    // The bin directory has to exist even though it stays empty: the system cannot resolve
    // p/bin/../scripts through a missing directory.
    mkdirs(root_ + "/p/bin");
    setenv("PATH", (root_ + "/nothing:" + root_ + "/p/bin").c_str(), 1);
    EXPECT_EQ(find("x.sql"), root_ + "/p/scripts/x.sql");
    // LD_LIBRARY_PATH comes after PATH, and the maker's directory before.
    touch(root_ + "/ld/y.so");
    setenv("LD_LIBRARY_PATH", (root_ + "/ld").c_str(), 1);
    EXPECT_EQ(find("y.so"), root_ + "/ld/y.so");
    // Both copies of y.so now exist, so the changed answer shows the order and not just that the
    // directory is searched.
    touch(root_ + "/maker/y.so");
    setenv("KELMAR", (root_ + "/maker/").c_str(), 1);
    EXPECT_EQ(find("y.so"), root_ + "/maker/y.so");
    EXPECT_EQ(find("none.such"), "");

    // The subdirectory depends on the exact extension: upper case "SQL", or a name without a dot,
    // gives an empty string rather than null, as does a type with no directory of its own.
    const std::pair<const char *, const char *> types[] = {
        {"a.sql", "scripts/"}, {"a.zip", "java/"}, {"a.jar", "java/"}, {"a.uct", "charsets/unicode/"},
        {"a.SQL", ""},         {"sql", ""},        {"a.res", ""},
    };
    for (const auto &[name, sub] : types) EXPECT_STREQ(inst_type_subdir(name), sub) << name;
}

TEST_F(InstTree, RootAsCurrentDirectoryIsNotSearched) {
    ASSERT_EQ(chdir("/"), 0);
    // The file does exist relative to "/", so an empty result can only mean that the root was
    // skipped. The same file found from /etc below shows that other current directories are still
    // searched.
    EXPECT_EQ(find("etc/passwd"), "");
    ASSERT_EQ(chdir("/etc"), 0);
    EXPECT_EQ(find("passwd"), "/etc/passwd");
}

TEST_F(InstTree, CodeIsNeverTakenFromTheCurrentDirectory) {
    touch(root_ + "/work/libmodule.so");
    EXPECT_EQ(find("libmodule.so"), root_ + "/work/libmodule.so") << "data search finds it";
    EXPECT_EQ(find_code("libmodule.so"), "") << "the code search does not";
    // Relative and empty entries of the search paths mean the current
    // directory too: passed over.
    setenv("PATH", ":.:work", 1);
    // From the root the relative PATH entry "work" names the directory that gets orvsupport, so a
    // search that followed relative entries would find it.
    ASSERT_EQ(chdir(root_.c_str()), 0);
    touch(root_ + "/work/orvsupport");
    EXPECT_EQ(find_code("orvsupport"), "");
    // The "." entry is skipped without ending the list: the absolute directory after it still
    // supplies the module.
    setenv("LD_LIBRARY_PATH", (std::string(".:") + root_ + "/libs").c_str(), 1);
    touch(root_ + "/libs/libmodule.so");
    EXPECT_EQ(find_code("libmodule.so"), root_ + "/libs/libmodule.so");
    // The installation's own places come first.
    setenv("OVDIR", (root_ + "/ovdir").c_str(), 1);
    // The copy in libs stays, so OVDIR has to win over LD_LIBRARY_PATH; the copy in lib32 beside
    // the program then has to win over both.
    touch(root_ + "/ovdir/libmodule.so");
    EXPECT_EQ(find_code("libmodule.so"), root_ + "/ovdir/libmodule.so");
    touch(root_ + "/inst/lib32/libmodule.so");
    EXPECT_EQ(find_code("libmodule.so"), root_ + "/inst/lib32/libmodule.so");
}

TEST_F(InstTree, ResultThatDoesNotFitIsNotCopied) {
    touch(root_ + "/work/file.dat");
    // Filled beforehand, so that the empty text checked below proves the search cleared the
    // buffer.
    char small[4] = "abc";
    size_t n = inst_find_file("file.dat", small, sizeof small);
    // The return value is the length the path needs, here 10, even though the buffer holds 4. A
    // caller must compare it with its buffer size before using the text.
    EXPECT_EQ(n, std::strlen("./file.dat"));
    EXPECT_STREQ(small, "");
    EXPECT_EQ(inst_find_file("", small, sizeof small), 0u);
    EXPECT_EQ(inst_search_dir("file.dat", "", small, sizeof small), 0u);
}

TEST_F(InstTree, DiagnosticDirectoryFollowsItsOrder) {
    const std::string home = root_ + "/home";
    mkdirs(home);
    // The trailing slash must not show up doubled in the paths expected below, which are compared
    // as text without being resolved.
    setenv("HOME", (home + "/").c_str(), 1);
    const std::string diag = root_ + "/diag";
    mkdirs(diag);
    char out[INST_PATH_MAX + 1];

    setenv("OVDIAGDIR", diag.c_str(), 1);
    ASSERT_GT(diag_dir(out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), diag);

    // A file in place of the directory: the per-user diagnostics directory,
    // both levels created owner-only even with a permissive umask.
    touch(root_ + "/notadir");
    setenv("OVDIAGDIR", (root_ + "/notadir").c_str(), 1);
    // With an empty umask nothing is masked out, so the 0700 checked below must come from the code
    // that makes the directories. The umask belongs to the whole process and is put back straight
    // after the call.
    mode_t old = umask(0);
    ASSERT_GT(diag_dir(out, sizeof out), 0u);
    umask(old);
    EXPECT_EQ(std::string(out), home + "/.orvanehome10/diagnostics");
    struct stat st;
    ASSERT_EQ(stat((home + "/.orvanehome10").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(out, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_GT(diag_file_path("crash.log", out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), home + "/.orvanehome10/diagnostics/crash.log");

    // No usable home: the current directory.
    setenv("HOME", "/proc/no/home", 1);
    // OVDIAGDIR still names the plain file and HOME now lies under /proc, where no directory can
    // be made, so both earlier choices fail.
    ASSERT_GT(diag_dir(out, sizeof out), 0u);
    EXPECT_STREQ(out, ".");
    // ... unless it is not writable: the temporary directory. (Every
    // directory is writable for the superuser.)
    if (geteuid() != 0) {
        // An ordinary user cannot write in /proc, so the current directory drops out too. SetUp
        // cleared the other temporary directory variables, which leaves TMPDIR to decide.
        ASSERT_EQ(chdir("/proc"), 0);
        setenv("TMPDIR", diag.c_str(), 1);
        ASSERT_GT(diag_dir(out, sizeof out), 0u);
        EXPECT_EQ(std::string(out), diag);
    }
}

TEST_F(InstTree, LogIniAndUserSettingsPaths) {
    const std::string home = root_ + "/home";
    mkdirs(home);
    setenv("HOME", home.c_str(), 1);
    char out[INST_PATH_MAX + 1];

    // In the home directory the log name gets a leading dot, "hist.log" becoming ".hist.log";
    // under OVLOGDIR, further down, it keeps its plain name.
    ASSERT_GT(log_file_path("hist.log", out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), home + "/.hist.log");
    setenv("OVLOGDIR", (root_ + "/nologdir").c_str(), 1);
    log_file_path("hist.log", out, sizeof out);
    EXPECT_EQ(std::string(out), home + "/.hist.log") << "a missing log directory is passed over";
    mkdirs(root_ + "/logs");
    setenv("OVLOGDIR", (root_ + "/logs").c_str(), 1);
    log_file_path("hist.log", out, sizeof out);
    EXPECT_EQ(std::string(out), root_ + "/logs/hist.log");

    struct IniCase {
        const char *name;
        std::string want;
    };
    // The place depends on the file name: util_db.ini goes to the root directory, the other two to
    // the home directory. None of these files is created, so the path is built without looking for
    // the file.
    const IniCase ini[] = {
        {"ovsrv.ini", home + "/ovsrv.ini"},
        {"util_db.ini", "/util_db.ini"},
        {".odbc.ini", home + "/.odbc.ini"},
    };
    for (const IniCase &c : ini) {
        EXPECT_EQ(ini_file_path(c.name, out, sizeof out), c.want.size());
        EXPECT_EQ(std::string(out), c.want);
    }
    // This directory is never made, yet it replaces the home directory in the answer. ODBCINI
    // below then overrides it and gives the whole file path, not a directory.
    setenv("ODBCHOME", (root_ + "/odbc").c_str(), 1);
    ini_file_path(".odbc.ini", out, sizeof out);
    EXPECT_EQ(std::string(out), root_ + "/odbc/.odbc.ini");
    setenv("ODBCINI", "/etc/odbc-custom.ini", 1);
    ini_file_path(".odbc.ini", out, sizeof out);
    EXPECT_STREQ(out, "/etc/odbc-custom.ini");
    char tiny[5];
    // "/util_db.ini" has 12 characters and the buffer 5, so the needed length comes back while the
    // text is left empty.
    EXPECT_EQ(ini_file_path("util_db.ini", tiny, sizeof tiny), 12u) << "the length either way";
    EXPECT_STREQ(tiny, "");

    // This form only reports a file that is there. user_settings_file below gives the path of a
    // missing file as well and makes its directory, but not the file, so touch() is needed before
    // this form succeeds.
    EXPECT_EQ(user_settings_file_existing("prefs.ini", out, sizeof out), 0u);
    ASSERT_GT(user_settings_file("prefs.ini", out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), home + "/.orvanehome10/prefs.ini");
    struct stat st;
    ASSERT_EQ(stat((home + "/.orvanehome10").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    touch(out);
    EXPECT_GT(user_settings_file_existing("prefs.ini", out, sizeof out), 0u);
    setenv("HOME", "/", 1);
    EXPECT_EQ(user_settings_file("prefs.ini", out, sizeof out), 0u) << "HOME=/ is no home";
}

TEST_F(InstTree, ClassFileSearch) {
    touch(root_ + "/cp1/a.jar");
    touch(root_ + "/cp2/lib/b.zip");
    touch(root_ + "/work/c.class");
    touch(root_ + "/work/a.txt");
    char out[INST_PATH_MAX + 1];
    // The two empty entries and the missing directory in front must be passed over without ending
    // the search. An entry can be a directory or, like the last one, the archive itself.
    const std::string cp = "::" + root_ + "/nothing:" + root_ + "/cp1:" + root_ + "/cp2/lib/b.zip";
    struct Case {
        const char *name;
        std::string want;
    };
    const Case cases[] = {
        {"a.jar", root_ + "/cp1/a.jar"},
        {"b.zip", root_ + "/cp2/lib/b.zip"},  // the entry itself names it
        {"C.CLASS", ""},                      // names are exact
        {"c.class", "c.class"},               // the current directory last
        {"a.txt", ""},                        // not a class file name
    };
    for (const Case &c : cases) {
        // The return value is not looked at: a miss must leave the buffer empty, or the text of
        // the previous case would still be there.
        class_file_find(c.name, cp.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.want) << c.name;
    }
    // Without a class path: the installation search.
    class_file_find("a.txt", nullptr, out, sizeof out);
    EXPECT_EQ(real(out), root_ + "/work/a.txt");
    // An entry too long for a path ends the search along the class path.
    const std::string longcp = std::string(5000, 'x') + ":" + root_ + "/cp1";
    class_file_find("a.jar", longcp.c_str(), out, sizeof out);
    // cp1 does hold a.jar, so the empty result shows that the search stopped at the long entry and
    // did not skip it.
    EXPECT_STREQ(out, "");
}

TEST_F(InstTree, ProgramPathAndDirectoryChecks) {
    char out[INST_PATH_MAX + 1];
    ASSERT_GT(exe_path(out, sizeof out), 0u);
    char link[INST_PATH_MAX + 1];
    // readlink adds no terminator, so one byte is kept free and the end is written by hand.
    ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
    ASSERT_GT(n, 0);
    link[n] = '\0';
    EXPECT_STREQ(out, link);
    char tiny[4];
    // Here a buffer that is too small gives 0, unlike inst_find_file, which returns the needed
    // length.
    EXPECT_EQ(exe_path(tiny, sizeof tiny), 0u);
    ASSERT_GT(exe_dir(out, sizeof out), 0u);
    // The directory comes with its slash, so a file name can be appended directly.
    EXPECT_EQ(out[std::strlen(out) - 1], '/');

    EXPECT_TRUE(dir_writable((root_ + "/").c_str()));
    EXPECT_FALSE(dir_writable((root_ + "/none").c_str()));
    touch(root_ + "/plainfile");
    EXPECT_FALSE(dir_writable((root_ + "/plainfile").c_str()));
    // A plain file in the way is refused, and in the next check so is a path whose parent is
    // missing: at most the last level gets created.
    EXPECT_FALSE(dir_usable_or_create((root_ + "/plainfile").c_str()));
    EXPECT_FALSE(dir_usable_or_create((root_ + "/no/parent").c_str()));
    EXPECT_TRUE(file_readable((root_ + "/plainfile").c_str()));
    EXPECT_FALSE(file_readable((root_ + "/none").c_str()));
}

// Four threads each run 50 rounds of both searches, 400 results in all. Every thread has its own
// buffer, so a wrong path would point to state shared inside the searches.
TEST_F(InstTree, ConcurrentSearchesAgree) {
    setenv("OVDIR", (root_ + "/ovdir").c_str(), 1);
    touch(root_ + "/ovdir/scripts/s.sql");
    touch(root_ + "/inst/res/m.res");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    const std::string want_sql = root_ + "/ovdir/scripts/s.sql";
    const std::string want_res = root_ + "/inst/res/m.res";
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            char out[INST_PATH_MAX + 1];
            for (int i = 0; i < 50; ++i) {
                if (!inst_find_file("s.sql", out, sizeof out) || real(out) != want_sql) wrong++;
                if (!inst_find_code_file("m.res", out, sizeof out) || real(out) != want_res) wrong++;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The searches also run on fibers, whose stacks are 16 KB: they must keep
// their 4 KB path texts off the stack. A thread with the smallest stack
// the system allows stands in for a fiber here.
TEST_F(InstTree, SearchesFitASmallStack) {
    setenv("OVDIR", (root_ + "/ovdir").c_str(), 1);
    setenv("HOME", root_.c_str(), 1);
    touch(root_ + "/ovdir/java/deep.jar");
    // Carries the expected path into the thread and the verdict back. It lives on the test's
    // stack, which is sound because the thread is joined before ok is read.
    struct Job {
        std::string want;
        bool ok = false;
    } job{root_ + "/ovdir/java/deep.jar"};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 16384), 0);
    pthread_t th;
    // Captures nothing, as only such a lambda converts to the plain function pointer
    // pthread_create takes; its data comes through the argument.
    auto body = [](void *arg) -> void * {
        auto *j = static_cast<Job *>(arg);
        // Static to keep the test's own path buffer off the small stack. Only one thread runs this
        // body, so sharing it is no problem.
        static char out[INST_PATH_MAX + 1];
        size_t n = inst_find_file("deep.jar", out, sizeof out);
        // Compared directly rather than through real(), whose PATH_MAX buffer would itself use up
        // much of the stack. OVDIR is absolute, so the text already matches.
        bool found = n > 0 && j->want == out;
        n = inst_find_code_file("deep.jar", out, sizeof out);
        found = found && n > 0;
        found = found && diag_dir(out, sizeof out) > 0;
        // None of the class path directories holds the file, so 0 is the right answer; the call is
        // here to run the whole walk on the small stack.
        found = found && class_file_find("deep.jar", "/a:/b:/c", out, sizeof out) == 0;
        j->ok = found;
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&th, &attr, body, &job), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.ok);
}
