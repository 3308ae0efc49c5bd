// The server program as a child process: start-up lines, an orderly stop on
// each shutdown signal with status 0, the status of a missing or broken
// message file (3), bad switches, database files served and refused, the
// usage text,
// the switch sources' order, inherited descriptors, the status pipe and
// daemon mode. Every wait is bounded and generous; nothing asserts speed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_files.h"

#include <chrono>
#include <string>
#include <vector>

namespace {

// Falls back to the current directory when ORV_BINARY_DIR is unset. The path goes into links and
// programs started from other directories, and a relative path would resolve differently there, so
// those uses need the variable to hold an absolute path.
std::string binary_dir() {
    const char *b = getenv("ORV_BINARY_DIR");
    return b ? b : ".";
}

std::string server_path() { return binary_dir() + "/bin/orvsrv"; }

// The tests share one "launcher" folder, so each test needs file names of its own, or must first
// remove what an earlier run left under the same name.
std::string scratch(const std::string &name) { return scratch_subdir("launcher") + "/" + name; }

// One started process and the read ends of its two output pipes. A descriptor of -1 means that
// stream has ended or was closed. There is no destructor: finish() is what reaps the process and
// closes the pipes. A copy shares the same pid and descriptors, so finish() belongs to one copy.
struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output
    int err = -1;  // the child's standard error
    // Text accumulates here from the start of the process, so a search also finds lines that
    // arrived during an earlier wait.
    std::string out_text, err_text;

    // Reads what is available within ms milliseconds; false at end of both.
    bool pump(int ms) {
        // poll() skips entries with a negative descriptor, so a stream that has already ended can
        // stay in the array as -1.
        pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int n = poll(p, 2, ms);
        // A timeout or an interrupted poll is no end of output: the caller is told to go on, and
        // its own deadline limits the repeats.
        if (n <= 0) return true;
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0) continue;
            // When the writer has closed its end, poll may report POLLHUP without POLLIN. Reading
            // in both cases first collects what is still buffered and then gets the 0 that marks
            // the end.
            if (p[i].revents & (POLLIN | POLLHUP)) {
                char buf[4096];
                ssize_t r = read(p[i].fd, buf, sizeof buf);
                if (r > 0) {
                    (i == 0 ? out_text : err_text).append(buf, size_t(r));
                    open = true;
                } else {
                    // Reached on end of input and also on a read error; either way the stream
                    // counts as finished.
                    close(p[i].fd);
                    (i == 0 ? out : err) = -1;
                }
            } else {
                open = true;
            }
        }
        return open || out >= 0 || err >= 0;
    }

    // Waits up to limit_s seconds until stdout holds text.
    bool wait_for(const std::string &text, int limit_s = 120) {
        // The steady clock keeps the limit right even if the system time is changed during the
        // wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (out_text.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Each pump lasts at most 200 ms, so the deadline is looked at several times a second.
            // Once both streams have ended no more text can come, and one last search of what was
            // collected gives the answer. Reading stderr along with stdout keeps the child from
            // blocking on a full error pipe.
            if ((out < 0 && err < 0) || !pump(200)) return out_text.find(text) != std::string::npos;
        }
        return true;
    }

    // Reads to the end and reaps the child: its exit status, or 1000 + signal.
    int finish(int limit_s = 60) {
        // One deadline covers both the reading and the waiting. The output is drained first
        // because a child blocked on a full pipe would never exit. A process that inherited the
        // pipes and outlives the child also holds up the reading, until the deadline.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while ((out >= 0 || err >= 0) && std::chrono::steady_clock::now() < end) pump(200);
        int status = 0;
        for (;;) {
            // WNOHANG keeps control here, so a child that has closed its output but does not exit
            // still runs into the deadline instead of blocking the test.
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (std::chrono::steady_clock::now() > end) {
                // SIGKILL cannot be caught, so the blocking waitpid that follows returns soon and
                // leaves no zombie. The result -1 matches no status a test expects, so a hang
                // shows up as a failed comparison.
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            usleep(20000);
        }
        if (out >= 0) close(out);
        if (err >= 0) close(err);
        out = err = -1;
        // Exit statuses end at 255, so adding 1000 keeps signals apart from them: a child ended by
        // SIGINT (2) gives 1002, while a child that handled the signal and exited normally gives
        // 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
};

struct SpawnOptions {
    // Declaring the constructor below removes the implicit default one, which spawn()'s default
    // argument and the tests that fill the fields one by one need.
    SpawnOptions() = default;
    SpawnOptions(std::vector<std::string> e) : env(std::move(e)) {}
    // Entries are applied after the server's own variables have been cleared. "NAME=" sets an
    // empty value, which is not the same as leaving the variable unset.
    std::vector<std::string> env;  // NAME=value added to the environment
    std::string cwd;
    std::string program;     // default: the built server
    // The caller keeps its own copy open and must close it if it wants to see the end of input on
    // a pipe.
    int extra_fd = -1;       // placed as descriptor 9 in the child
    std::string stdin_path;  // default: /dev/null
};

// Starts the program with both outputs on pipes and returns at once, without knowing whether the
// program could be executed. Such failures come back later through finish(): 126 when the
// directory change fails, 127 when execv fails. Neither is a status the tests expect from the
// server.
Child spawn(const std::vector<std::string> &args, const SpawnOptions &opt = {}) {
    int o[2], e[2];
    EXPECT_EQ(pipe(o), 0);
    EXPECT_EQ(pipe(e), 0);
    std::string program = opt.program.empty() ? server_path() : opt.program;
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        // O_NOCTTY keeps a terminal given as standard input from becoming the child's controlling
        // terminal. Read and write access suits both /dev/null and a pseudo-terminal.
        int in = open(opt.stdin_path.empty() ? "/dev/null" : opt.stdin_path.c_str(), O_RDWR | O_NOCTTY);
        dup2(in, 0);
        if (opt.extra_fd >= 0) dup2(opt.extra_fd, 9);
        // _exit, not exit: the child is a copy of the test process and must not run its exit
        // handlers or flush its buffered output a second time.
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        // Removes values inherited from the developer's shell, which would change the switches or
        // add output. This has to come before the loop below, or it would wipe out the values a
        // test asks for.
        unsetenv("OV_SERVER_SWITCHES");
        unsetenv("OV_PRINT_VERSION_ON_SHUTDOWN");
        unsetenv("OV_PRINT_VERSION_ON_STARTUP");
        // putenv stores the pointer itself and makes no copy. The strings belong to opt, which
        // stays alive until execv replaces the process.
        for (const std::string &kv : opt.env) putenv(const_cast<char *>(kv.c_str()));
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent has to give up its write ends, or the pipes would never report end of input and
    // finish() would wait until its deadline.
    close(o[1]);
    close(e[1]);
    c.out = o[0];
    c.err = e[0];
    return c;
}

// The line the tests take as proof that the start is complete. Its absence from the output shows
// that a refused start never got that far.
const char kRunning[] = "Server is running";

struct SignalCase {
    int sig;
    const char *mode;    // "" fiber mode, "-tm" thread mode
    const char *reason;  // the reason line printed
};

TEST(ServerProgram, StartsAndStopsInOrderOnEveryShutdownSignal) {
    const SignalCase cases[] = {
        {SIGINT, "", "Interrupt (SIGINT)"}, {SIGTERM, "", "Termination (SIGTERM)"}, {SIGHUP, "-tm", "Hang-up (SIGHUP)"},
        {SIGQUIT, "-tm", "Quit (SIGQUIT)"}, {SIGINT, "-tm", "Interrupt (SIGINT)"},
    };
    for (const SignalCase &k : cases) {
        SCOPED_TRACE(k.reason + std::string(" ") + k.mode);
        std::vector<std::string> args = {"-gn", "4"};
        // An empty mode adds no argument at all; pushing the empty string would hand the server an
        // extra, empty argument.
        if (*k.mode) args.push_back(k.mode);
        Child c = spawn(args);
        ASSERT_TRUE(c.wait_for(kRunning)) << c.out_text << c.err_text;
        EXPECT_NE(c.out_text.find("Orvane Database Server Version 10.0.1.3715"), std::string::npos);
        // In thread mode the whole phrase is required; in fiber mode the check covers just the
        // worker count.
        EXPECT_NE(c.out_text.find(*k.mode ? "Tasks run as threads, with 4 request workers" : "with 4 request workers"),
                  std::string::npos)
            << c.out_text;
        // Sent after the running line, so the shutdown has to be an orderly one with status 0.
        // Death by the signal itself would come back as 1000 plus its number.
        kill(c.pid, k.sig);
        EXPECT_EQ(c.finish(), 0) << c.out_text << c.err_text;
        EXPECT_NE(c.out_text.find(k.reason), std::string::npos) << c.out_text;
        EXPECT_NE(c.out_text.find("Server stopped"), std::string::npos) << c.out_text;
        EXPECT_EQ(c.err_text, "");
    }
}

// Uses -h because that run ends by itself, so the shutdown output can be tested without a server
// to stop.
TEST(ServerProgram, PrintsItsVersionOnShutdownWhenAsked) {
    Child c = spawn({"-h"}, SpawnOptions({"OV_PRINT_VERSION_ON_SHUTDOWN=1"}));
    EXPECT_EQ(c.finish(), 0);
    // The number packs the version 10.0.1.3715: 10 * 2^24 + 1 * 2^16 + 3715 = 167772160 + 65536 +
    // 3715 = 167841411. It has to change together with the version text the other tests expect.
    EXPECT_NE(c.out_text.find("Version: 167841411\n"), std::string::npos) << c.out_text;
    // The variable is present but empty, which has to count as not asked.
    Child quiet = spawn({"-h"}, SpawnOptions({"OV_PRINT_VERSION_ON_SHUTDOWN="}));
    EXPECT_EQ(quiet.finish(), 0);
    EXPECT_EQ(quiet.out_text.find("Version: "), std::string::npos);
}

// A copy of the program in a tree of its own: the message file search finds
// whatever that tree holds under res/, and nothing of the build tree.
std::string lay_out(const std::string &name, const char *message_file_content) {
    // Passing null as the content leaves the message file out; an empty string creates a file of
    // zero bytes. The folder's path is returned.
    std::string top = scratch(name);
    mkdir(top.c_str(), 0755);
    mkdir((top + "/bin").c_str(), 0755);
    mkdir((top + "/res").c_str(), 0755);
    // A real copy is needed: $ORIGIN follows the location of the executable itself, and a symbolic
    // link would lead back to the build tree.
    EXPECT_EQ(run_program({"cp", server_path(), top + "/bin/orvsrv"}), 0);
    // The program finds its libraries through $ORIGIN/../lib.
    EXPECT_EQ(symlink((binary_dir() + "/lib").c_str(), (top + "/lib").c_str()), 0);
    // Clears what an earlier run may have left, so that null really means a missing file, and so
    // that a caller can create a FIFO or a link under this name without a failure because it
    // exists.
    unlink((top + "/res/orvlgen10.res").c_str());
    if (message_file_content) {
        FILE *f = fopen((top + "/res/orvlgen10.res").c_str(), "wb");
        fputs(message_file_content, f);
        fclose(f);
    }
    return top;
}

TEST(ServerProgram, AMessageFileThatCannotBeLoadedEndsWithStatusThree) {
    const char *contents[] = {nullptr, "this is not a message resource file\n", ""};
    // Gives each case a tree of its own: layout0, layout1 and layout2.
    int i = 0;
    for (const char *content : contents) {
        SCOPED_TRACE(content ? content : "(missing)");
        std::string top = lay_out("layout" + std::to_string(i++), content);
        SpawnOptions opt;
        opt.program = top + "/bin/orvsrv";
        opt.cwd = top;
        // Both directory variables name the private tree and the working directory is the tree
        // too, so values from the developer's environment cannot lead the search to a good message
        // file elsewhere.
        opt.env = {"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=", "OVDIR=" + top, "ORVANE10=" + top};
        Child c = spawn({}, opt);
        EXPECT_EQ(c.finish(), 3) << c.out_text << c.err_text;
        EXPECT_NE(c.err_text.find("orvlgen10.res"), std::string::npos) << c.err_text;
        EXPECT_EQ(c.out_text.find(kRunning), std::string::npos);
    }
    // A message file that is a FIFO or a device is refused at once, never
    // read without end.
    for (const char *kind : {"fifo", "/dev/zero"}) {
        SCOPED_TRACE(kind);
        // The device path contains slashes and cannot be part of a folder name, so the two trees
        // are called layout-fifo and layout-zero.
        std::string top = lay_out(std::string("layout-") + (kind[0] == '/' ? "zero" : kind), nullptr);
        std::string res = top + "/res/orvlgen10.res";
        if (kind[0] == '/')
            ASSERT_EQ(symlink(kind, res.c_str()), 0);
        else
            ASSERT_EQ(mkfifo(res.c_str(), 0600), 0);
        SpawnOptions opt;
        opt.program = top + "/bin/orvsrv";
        opt.cwd = top;
        opt.env = {"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=", "OVDIR=" + top, "ORVANE10=" + top};
        Child c = spawn({}, opt);
        // A server that blocked on the FIFO or read the device without end would be killed at the
        // deadline and give -1 instead of 3.
        EXPECT_EQ(c.finish(60), 3) << c.out_text << c.err_text;
        EXPECT_NE(c.err_text.find("orvlgen10.res"), std::string::npos) << c.err_text;
    }
}

// Each case checks three parts of the message separately: the item as typed, the rule it broke and
// the source it came from. The exact wording between them stays free.
TEST(ServerProgram, BadSwitchesSayWhichRuleFailedAndWhereTheyCameFrom) {
    std::string file = scratch("bad-switches.txt");
    write_file(file, "-gt 99999\n");
    struct Case {
        std::vector<std::string> args;
        std::string env;     // OV_SERVER_SWITCHES, when not empty
        std::string item;    // the item as typed
        std::string reason;  // the rule
        std::string from;    // the switch's source
    };
    // In the rows for the environment and the file, the command line itself holds just valid
    // switches, so the source named must be the other one. The 20-digit number has an empty
    // reason: a search for empty text succeeds at position 0, so that row leaves the rule's
    // wording open.
    const Case cases[] = {
        {{"-bogus"}, "", "'-bogus'", "unknown switch", "the command line"},
        {{"-gn"}, "", "'-gn'", "the value is missing", "the command line"},
        {{"-gn", "0"}, "", "'-gn 0'", "out of range: 1 to 1000", "the command line"},
        {{"-gn", "-1"}, "", "'-gn -1'", "out of range: 1 to 1000", "the command line"},
        {{"-gn", "99999999999999999999"}, "", "'-gn 99999999999999999999'", "", "the command line"},
        {{"-gn", "many"}, "", "'-gn many'", "not a number", "the command line"},
        {{"-ha", "sometimes"}, "", "'-ha sometimes'", "not one of: abort, defunct", "the command line"},
        {{"-tmx"}, "", "'-tmx'", "-tm takes no value", "the command line"},
        {{"-up", "1"}, "", "'-up 1'", "out of range: 3 to 65535", "the command line"},
        {{"-tm"}, "-gn 5000", "'-gn 5000'", "out of range: 1 to 1000", "from OV_SERVER_SWITCHES"},
        {{"-tm", "@" + file}, "", "'-gt 99999'", "out of range: 0 to 1024", "from @" + file},
        {{"-n", "a/b"}, "", "'-n a/b'", "no '/'", "the command line"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.item);
        SpawnOptions opt;
        // Without a value the variable stays unset, as spawn() left it, instead of being set to
        // nothing.
        if (!k.env.empty()) opt.env = {"OV_SERVER_SWITCHES=" + k.env};
        Child c = spawn(k.args, opt);
        EXPECT_EQ(c.finish(), 1) << c.err_text;
        EXPECT_NE(c.err_text.find(k.item), std::string::npos) << c.err_text;
        EXPECT_NE(c.err_text.find(k.reason), std::string::npos) << c.err_text;
        EXPECT_NE(c.err_text.find(k.from), std::string::npos) << c.err_text;
        // 4294967295 is 2^32 - 1, which is what -1 becomes in an unsigned 32-bit integer. The
        // message for "-gn -1" must show what was typed, not the wrapped value.
        EXPECT_EQ(c.err_text.find("4294967295"), std::string::npos) << c.err_text;
        EXPECT_EQ(c.out_text.find(kRunning), std::string::npos);
    }
}

// Hostile start-up input: every case ends at once with a message naming
// the limit or the reason; none hangs, aborts or starts the server.
TEST(ServerProgram, HostileStartUpInputIsRefusedAtOnce) {
    std::string fifo = scratch("switches.fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string self = scratch("self.txt");
    // The file names itself as an argument file, so a reader that followed it without a check
    // would never finish.
    write_file(self, "-tm \"@" + self + "\"\n");
    std::string big = scratch("big.txt");
    // 2 << 20 is 2097152 bytes, twice the 1 MB limit. Spaces hold no switch, so the size alone is
    // the reason for the refusal.
    write_file(big, std::string(2 << 20, ' '));
    std::vector<std::string> many;
    // Each argument is valid by itself, so the refusal can come just from their number.
    for (int i = 0; i < 20000; ++i) many.push_back("-tm");
    int read_only[2];
    // The read end goes to the child as descriptor 9: open, but not for writing. That is a
    // different fault from descriptor 99, which is not open at all. The pipe stays open here until
    // the loop is done.
    ASSERT_EQ(pipe(read_only), 0);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int extra_fd;
        int status;
        std::vector<std::string> said;  // each is on standard error
    };
    // Lengths are chosen against the limits: a 32-character name is the shortest that breaks the
    // limit of 31, and the OVTMP value has 91 characters (a slash and 90 letters) where 67 are
    // allowed.
    const Case cases[] = {
        {"64 KB server name", {"-n", std::string(65536, 'n')}, {}, -1, 1, {"at most 31 are allowed"}},
        {"32-character server name", {"-n", std::string(32, 'n')}, {}, -1, 1, {"at most 31 are allowed"}},
        {"empty server name", {"-n", ""}, {}, -1, 1, {"the name is empty"}},
        {"@/dev/zero", {"@/dev/zero"}, {}, -1, 1, {"/dev/zero", "not a regular file"}},
        {"@ FIFO", {"@" + fifo}, {}, -1, 1, {fifo, "not a regular file"}},
        {"@ directory", {"@/"}, {}, -1, 1, {"not a regular file"}},
        {"@ file over 1 MB", {"@" + big}, {}, -1, 1, {big, "larger than 1 MB"}},
        {"@ file including itself", {"@" + self}, {}, -1, 1, {self, "it includes itself"}},
        {"@ missing file", {"@" + scratch("none.txt")}, {}, -1, 1, {"none.txt", "No such file or directory"}},
        {"empty fatal action", {"-ha", ""}, {}, -1, 1, {"-ha", "the value is missing"}},
        {"closed status pipe", {"-up", "99"}, {}, -1, 1, {"99", "not an open descriptor"}},
        {"read-only status pipe", {"-up", "9"}, {}, read_only[0], 1, {"9", "not open for writing"}},
        {"20000 arguments", many, {}, -1, 1, {"20000 given, at most 4096"}},
        {"unwritable fatal log", {"-oe", "/proc/no-such/fatal.log"}, {}, -1, 1, {"/proc/no-such/fatal.log", "-oe"}},
        {"fatal log is a folder", {"-oe", "/"}, {}, -1, 1, {"'/'", "not a regular file"}},
        {"unwritable message log",
         {"-o", "/no/such/folder/server.log"},
         {},
         -1,
         1,
         {"/no/such/folder/server.log", "message log", "No such file or directory"}},
        {"link directory base too long",
         {"-gn", "2"},
         {"OVTMP=/" + std::string(90, 'd')},
         -1,
         1,
         {"OVTMP", "at most 67"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SpawnOptions opt;
        opt.env = k.env;
        opt.extra_fd = k.extra_fd;
        auto started = std::chrono::steady_clock::now();
        Child c = spawn(k.args, opt);
        int status = c.finish(60);
        // The output is cut to 400 characters because a message may repeat the input, which is 64
        // KB long in one case.
        EXPECT_EQ(status, k.status) << c.err_text.substr(0, 400);
        for (const std::string &text : k.said)
            EXPECT_NE(c.err_text.find(text), std::string::npos) << c.err_text.substr(0, 400);
        EXPECT_EQ(c.out_text.find(kRunning), std::string::npos);
        // The bound lies below the 60 seconds given to finish(), so a refusal that comes only
        // after a long wait fails here even if its status and text are right.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50)) << "refused only after a wait";
    }
    close(read_only[0]);
    close(read_only[1]);
    unlink(fifo.c_str());
}

// A server that skipped the argument would start and print the running line; both the status and
// the missing line rule that out.
TEST(ServerProgram, ADatabaseFileIsRefusedNeverIgnored) {
    Child c = spawn({"-gn", "2", "demo.db"});
    EXPECT_EQ(c.finish(), 1);
    EXPECT_NE(c.err_text.find("Database file 'demo.db' cannot be started"), std::string::npos) << c.err_text;
    EXPECT_EQ(c.out_text.find(kRunning), std::string::npos);
}

// Absolute: some runs start it from another directory.
std::string mkdb_path() {
    // realpath allocates the result, which has to be freed; free accepts the null it returns on
    // failure. In that case the unresolved path is used, and the failure shows when the program is
    // run.
    char *real = realpath((binary_dir() + "/bin/orvmkdb").c_str(), nullptr);
    std::string path = real ? real : binary_dir() + "/bin/orvmkdb";
    free(real);
    return path;
}

// A database made by orvmkdb is served until Ctrl-C (fibers and threads),
// stopped cleanly and served again; a second orvmkdb leaves it alone.
TEST(ServerProgram, ServesADatabaseFileUntilInterruptedAndStopsIt) {
    const std::string dir = scratch("served db");
    make_dirs(dir);
    // The spaces in folder and file name check that the path travels as one argument. The expected
    // database name, "demo base", is the file name without its extension.
    const std::string file = dir + "/demo base.odb";
    ASSERT_EQ(run_program({mkdb_path(), file}), 0);
    // The runs below use the same file after this refused second creation, so they also show that
    // it was left usable.
    EXPECT_NE(run_program({mkdb_path(), file}), 0) << "an existing file is never made again";
    // Fibers, threads, then fibers again on the same file: each later run has to open what the run
    // before it closed, across a change of mode in both directions.
    for (const char *mode : {"-tm-", "-tm", "-tm-"}) {
        Child c = spawn({"-gn", "3", mode, file});
        ASSERT_TRUE(c.wait_for(kRunning)) << c.out_text << c.err_text;
        EXPECT_NE(c.out_text.find("Starting database \"demo base\" (" + file + ")"), std::string::npos) << c.out_text;
        EXPECT_NE(c.out_text.find("Database \"demo base\" started"), std::string::npos) << c.out_text;
        // Compares positions in the collected output: the database has to be up before the server
        // announces that it is running.
        EXPECT_LT(c.out_text.find("Database \"demo base\" started"), c.out_text.find(kRunning));
        kill(c.pid, SIGINT);
        EXPECT_EQ(c.finish(), 0) << c.out_text << c.err_text;
        EXPECT_NE(c.out_text.find("Database \"demo base\" stopped"), std::string::npos) << c.out_text;
        // At the stop the order is reversed: the database is closed before the server reports its
        // own end.
        EXPECT_LT(c.out_text.find("Database \"demo base\" stopped"), c.out_text.find("Server stopped"));
        EXPECT_EQ(c.out_text.find("not stopped cleanly"), std::string::npos) << mode << c.out_text;
    }
}

// Missing, damaged and truncated files refuse the start with the file named
// and status 1; a creation whose boottabs.sql holds another statement makes
// no database.
TEST(ServerProgram, MissingOrDamagedDatabaseFilesRefuseTheStart) {
    const std::string dir = scratch("bad dbs");
    make_dirs(dir);
    write_file(dir + "/junk.odb", std::string(16384, 'j'));
    write_file(dir + "/short.odb", "ODB");
    const std::string good = dir + "/good.odb";
    ASSERT_EQ(run_program({mkdb_path(), good}), 0);
    std::string bytes = read_file(good);
    // Guarantees that the 600 bytes changed below exist, and that the file is of a real database's
    // size, not a stub.
    ASSERT_GT(bytes.size(), 8192u);
    // XOR with a nonzero value changes each of the first 600 bytes while the length stays the
    // same, so this case differs from the truncated one.
    for (size_t i = 0; i < 600; ++i) bytes[i] = char(bytes[i] ^ 0x5A);
    write_file(dir + "/damaged.odb", bytes);
    for (const char *name : {"missing.odb", "junk.odb", "short.odb", "damaged.odb"}) {
        const std::string file = dir + "/" + name;
        // The good file comes first, so it is already started when the second one fails. The
        // refusal then has to stop it again in order, not just exit.
        Child c = spawn({"-gn", "2", "-tm", good, file});
        EXPECT_EQ(c.finish(), 1) << name << c.out_text << c.err_text;
        EXPECT_NE(c.err_text.find("Database file '" + file + "' cannot be started"), std::string::npos)
            << name << c.err_text;
        EXPECT_EQ(c.out_text.find(kRunning), std::string::npos) << name;
        // The good database started before it was stopped again.
        EXPECT_NE(c.out_text.find("Database \"good\" stopped"), std::string::npos) << name << c.out_text;
    }
    const std::string scripts = dir + "/scripts here";
    make_dirs(scripts);
    write_file(scripts + "/boottabs.sql", "CREATE TABLE SYS.ISYSTAB (a INT NOT NULL)\ngo\nDROP TABLE x\ngo\n");
    SpawnOptions opt;
    // The altered script is placed in the working directory of the creation. Because spawn()
    // changes directory before execv, the program path must be absolute.
    opt.cwd = scripts;
    opt.program = mkdb_path();
    Child m = spawn({dir + "/never.odb"}, opt);
    const int made = m.finish();
    EXPECT_EQ(made, 1);
    // The two streams are joined because the test does not care which of them carries the message.
    EXPECT_NE((m.out_text + m.err_text).find("SQLCODE -82"), std::string::npos) << made << m.out_text << m.err_text;
    struct stat st;
    // stat must fail: the path may not exist after the refusal, not even as a partly written file.
    EXPECT_NE(stat((dir + "/never.odb").c_str(), &st), 0) << "a refused creation leaves no file";
}

// Anything but a regular file given as the database file is refused at
// once with the reason (a FIFO is opened without waiting for a writer).
TEST(ServerProgram, ADatabaseFileThatIsNoRegularFileIsRefusedAtOnce) {
    const std::string dir = scratch("odd dbs");
    make_dirs(dir);
    const std::string fifo = dir + "/fifo.odb";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir + "/folder.odb";
    make_dirs(folder);
    // Three kinds of non-regular file: a FIFO, a directory and a character device. The FIFO has no
    // writer, so an ordinary blocking open for reading would hang.
    for (const std::string &file : {fifo, folder, std::string("/dev/null")}) {
        SCOPED_TRACE(file);
        auto started = std::chrono::steady_clock::now();
        Child c = spawn({"-gn", "2", "-tm", file});
        EXPECT_EQ(c.finish(60), 1) << c.out_text << c.err_text;
        EXPECT_NE(c.err_text.find("Database file '" + file + "' cannot be started: not a regular file"),
                  std::string::npos)
            << c.err_text;
        EXPECT_EQ(c.out_text.find(kRunning), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50)) << "refused only after a wait";
    }
    unlink(fifo.c_str());
}

// A database file another running server has open is refused as in use by
// that server (not as missing or damaged); once that server stops, the
// file starts.
TEST(ServerProgram, ADatabaseFileAnotherServerRunsIsRefusedAsInUse) {
    const std::string dir = scratch("held db");
    make_dirs(dir);
    const std::string file = dir + "/held.odb";
    ASSERT_EQ(run_program({mkdb_path(), file}), 0);
    Child first = spawn({"-n", "first", "-gn", "2", "-tm", file});
    // Waiting for the running line makes sure that the first server has the file open before the
    // second one tries it.
    ASSERT_TRUE(first.wait_for(kRunning)) << first.out_text << first.err_text;
    Child second = spawn({"-n", "second", "-gn", "2", "-tm", file});
    EXPECT_EQ(second.finish(), 1) << second.out_text << second.err_text;
    EXPECT_NE(second.err_text.find("Database file '" + file + "' cannot be started: in use by another server"),
              std::string::npos)
        << second.err_text;
    EXPECT_EQ(second.err_text.find("damaged"), std::string::npos) << second.err_text;
    EXPECT_EQ(second.out_text.find(kRunning), std::string::npos);
    kill(first.pid, SIGINT);
    // finish() returns after the first process has been reaped, so the third start cannot collide
    // with a server that is still shutting down.
    EXPECT_EQ(first.finish(), 0) << first.out_text << first.err_text;
    Child third = spawn({"-n", "third", "-gn", "2", "-tm", file});
    ASSERT_TRUE(third.wait_for(kRunning)) << third.out_text << third.err_text;
    kill(third.pid, SIGINT);
    EXPECT_EQ(third.finish(), 0) << third.out_text << third.err_text;
}

TEST(ServerProgram, UsageListsEverySwitchWithItsValueRangeAndDefault) {
    for (const char *ask : {"-h", "--help"}) {
        SCOPED_TRACE(ask);
        Child c = spawn({ask});
        EXPECT_EQ(c.finish(), 0);
        EXPECT_NE(c.out_text.find("Usage: orvsrv"), std::string::npos) << c.out_text;
        // The trailing spaces matter: without them "-h" would also be found inside "-ha" and "-o"
        // inside "-oe", and a missing entry would go unnoticed.
        for (const char *sw : {"-gn", "-gt", "-ha", "-h ", "-n ", "-oe", "-o ", "-tm", "-ud", "-up", "-zt"})
            EXPECT_NE(c.out_text.find(sw), std::string::npos) << sw;
        for (const char *text : {"-gn <number>", "1 to 1000 (default 20)", "0 to 1024 (default 0)", "abort|defunct",
                                 "3 to 65535", "OV_SERVER_SWITCHES", "@name"})
            EXPECT_NE(c.out_text.find(text), std::string::npos) << text << "\n" << c.out_text;
        EXPECT_EQ(c.out_text.find(kRunning), std::string::npos);
        EXPECT_EQ(c.err_text, "");
    }
    Child v = spawn({"--version"});
    EXPECT_EQ(v.finish(), 0);
    // Compared as a whole, so any additional line printed with the version is an error.
    EXPECT_EQ(v.out_text, "orvsrv version 10.0.1.3715\n");
}

TEST(ServerProgram, SigUsr1IsSaidAndIgnored) {
    Child c = spawn({"-gn", "1", "-tm"});
    ASSERT_TRUE(c.wait_for(kRunning)) << c.out_text << c.err_text;
    // With one worker the word is singular. The newline is part of the search so that "workers"
    // does not match.
    EXPECT_NE(c.out_text.find("Tasks run as threads, with 1 request worker\n"), std::string::npos) << c.out_text;
    // The default action of SIGUSR1 ends a process, so surviving it requires that the server
    // handles or blocks the signal.
    ASSERT_EQ(kill(c.pid, SIGUSR1), 0);
    EXPECT_TRUE(c.wait_for("SIGUSR1 received: ignored")) << c.out_text;
    // With WNOHANG, 0 means that the child exists and has not ended. Checking after the message
    // has arrived makes sure that the signal was already dealt with.
    EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "SIGUSR1 ended the server";
    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.finish(), 0) << c.out_text << c.err_text;
    EXPECT_NE(c.out_text.find("Termination (SIGTERM)"), std::string::npos) << c.out_text;
}

// A SIGINT sent at any moment of the start stops the server: before the
// shutdown signals are blocked it ends the process by the signal; after,
// the server stops in order. It is never lost.
TEST(ServerProgram, AnEarlyInterruptIsNeverLost) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        Child c = spawn({"-gn", "2", round % 2 ? "-tm" : "-tm-"});
        // The delay grows by 40 ms a round, from 0 to 440 ms, to hit different moments of the
        // start. Even rounds use fibers and odd rounds threads.
        usleep(useconds_t(round) * 40000);
        kill(c.pid, SIGINT);
        int status = c.finish(90);
        // Either ending is right: 0 for an orderly stop, 1002 for death by SIGINT. A lost signal
        // would leave the server running until finish() kills it and returns -1.
        EXPECT_TRUE(status == 0 || status == 1000 + SIGINT) << status << "\n" << c.out_text << c.err_text;
    }
}

// The last -gn wins, so the worker count shows the order in which the sources are read. With 3 in
// the environment, 6 in the file and a later 2 on the command line, the result is 2; without the
// later switch it is 6.
TEST(ServerProgram, EnvironmentSwitchesComeFirstAndArgumentFilesInPlace) {
    std::string file = scratch("switches.txt");
    FILE *f = fopen(file.c_str(), "w");
    fputs("-gn 6\n", f);
    fclose(f);
    struct Case {
        std::string env;
        std::vector<std::string> args;
        const char *expect;
    };
    const Case cases[] = {
        {"OV_SERVER_SWITCHES=-gn 3", {}, "with 3 request workers"},
        {"OV_SERVER_SWITCHES=-gn 3", {"-gn", "5"}, "with 5 request workers"},
        {"OV_SERVER_SWITCHES=-gn 3", {"@" + file}, "with 6 request workers"},
        {"", {"-gn", "5", "@" + file}, "with 6 request workers"},
        {"OV_SERVER_SWITCHES=-gn 3", {"@" + file, "-gn", "2"}, "with 2 request workers"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.expect);
        std::vector<std::string> args = k.args;
        args.push_back("-tm");
        SpawnOptions opt;
        // An empty string is not a NAME=value entry, so the case without an environment value
        // passes no entry.
        if (!k.env.empty()) opt.env = {k.env};
        Child c = spawn(args, opt);
        ASSERT_TRUE(c.wait_for(kRunning)) << c.out_text << c.err_text;
        EXPECT_NE(c.out_text.find(k.expect), std::string::npos) << c.out_text;
        kill(c.pid, SIGTERM);
        EXPECT_EQ(c.finish(), 0);
    }
}

TEST(ServerProgram, AQuitTypedOnTheConsoleStopsTheServer) {
    // A terminal as standard input: the console handler reads it.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    // The terminal side can be opened by the child only after grantpt and unlockpt have both
    // succeeded.
    ASSERT_EQ(unlockpt(master), 0);
    SpawnOptions opt;
    // ptsname returns a buffer that a later call may overwrite; the assignment copies the name.
    opt.stdin_path = ptsname(master);
    Child c = spawn({"-gn", "2", "-tm"}, opt);
    ASSERT_TRUE(c.wait_for(kRunning)) << c.out_text << c.err_text;
    EXPECT_NE(c.out_text.find("stop it with q and Enter"), std::string::npos) << c.out_text;
    // Other lines are ignored; "q" stops.
    ASSERT_EQ(write(master, "hello\n", 6), 6);
    // The terminal hands input over line by line, so the newline is what delivers the "q".
    ASSERT_EQ(write(master, "q\n", 2), 2);
    EXPECT_EQ(c.finish(), 0) << c.out_text << c.err_text;
    EXPECT_NE(c.out_text.find("Shutdown requested"), std::string::npos) << c.out_text;
    EXPECT_EQ(c.out_text.find("Hang-up"), std::string::npos) << "the request's own reason stands";
    EXPECT_NE(c.out_text.find("Server stopped"), std::string::npos);
    // Closed after the server has ended: closing the master hangs up the terminal, which could end
    // the server for another reason than the typed "q".
    close(master);
}

TEST(ServerProgram, TheMessageLogReceivesTheStartAndStopLines) {
    std::string log = scratch("server.log");
    // Removes the log of an earlier run, whose lines would spoil the exact counts below.
    unlink(log.c_str());
    Child c = spawn({"-gn", "2", "-o", log});
    ASSERT_TRUE(c.wait_for(kRunning)) << c.out_text << c.err_text;
    kill(c.pid, SIGINT);
    EXPECT_EQ(c.finish(), 0);
    FILE *f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) text += buf;
    fclose(f);
    EXPECT_NE(text.find(kRunning), std::string::npos) << text;
    // One output router hands every line once to the console and once to the
    // message list that feeds the log.
    auto count = [](const std::string &in, const char *what) {
        int n = 0;
        // Continues one character after each match, so each occurrence is counted once and the
        // search ends at npos.
        for (size_t at = in.find(what); at != std::string::npos; at = in.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(text, "Server stopped"), 1) << text;
    EXPECT_EQ(count(text, kRunning), 1) << text;
    EXPECT_EQ(count(c.out_text, "Server stopped"), 1) << c.out_text;
    EXPECT_EQ(count(c.out_text, kRunning), 1) << c.out_text;

    Child bad = spawn({"-gn", "2", "-o", "/no/such/folder/server.log"});
    EXPECT_EQ(bad.finish(), 1);
    EXPECT_NE(bad.err_text.find("message log"), std::string::npos) << bad.err_text;
    EXPECT_EQ(bad.out_text.find(kRunning), std::string::npos);
}

// Reads from fd until end of input or limit_s seconds; the bytes read.
std::string read_until_eof(int fd, int limit_s, bool *eof) {
    std::string got;
    *eof = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            *eof = true;
            break;
        }
    }
    return got;
}

TEST(ServerProgram, InheritedDescriptorsAreClosedAndTheStatusPipeAnswered) {
    // The same pipe is passed in both rounds; the only difference is whether -up names it.
    // Unnamed, it must be closed without a byte written; named, it gets the answer first.
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named as the status pipe" : "not named");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        SpawnOptions opt;
        opt.extra_fd = p[1];
        std::vector<std::string> args = {"-gn", "2"};
        if (named) args.insert(args.end(), {"-up", "9"});
        Child c = spawn(args, opt);
        // With the parent's write end gone, the end of input depends on the server alone. The
        // child inherited the write end twice, as descriptor 9 and under its original number, and
        // both have to be closed before the pipe reports its end.
        close(p[1]);
        ASSERT_TRUE(c.wait_for(kRunning)) << c.out_text << c.err_text;
        bool eof = false;
        std::string got = read_until_eof(p[0], 60, &eof);
        // While the server still runs, its copy of the descriptor is closed.
        EXPECT_TRUE(eof);
        EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "the server ended early";
        if (named)
            EXPECT_EQ(got, std::string("\0\0", 2));
        else
            EXPECT_EQ(got, "");
        close(p[0]);
        kill(c.pid, SIGINT);
        EXPECT_EQ(c.finish(), 0);
    }
}

TEST(ServerProgram, DaemonAnswersThroughTheStatusPipeAndStopsOnSignal) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    SpawnOptions opt;
    opt.extra_fd = p[1];
    Child c = spawn({"-ud", "-up", "9", "-gn", "2", "-tm"}, opt);
    close(p[1]);
    // The program started from the shell ends at once with 0; the daemon goes on.
    int status = 0;
    // Reaps the starting process here, so finish() cannot be used on this child later: its waitpid
    // would never return that pid.
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    bool eof = false;
    std::string got = read_until_eof(p[0], 120, &eof);
    // The length is given explicitly because a string built from the literal alone would stop at
    // the first zero byte.
    EXPECT_EQ(got, std::string("\0\0", 2));
    close(p[0]);
    // The daemon writes to the output pipes it inherited, so they still deliver text after the
    // starting process has ended.
    ASSERT_TRUE(c.wait_for(kRunning)) << c.out_text << c.err_text;
    size_t at = c.out_text.find("Server process id ");
    ASSERT_NE(at, std::string::npos);
    // The daemon is not a child of this process, so its id is taken from the printed line. atoi
    // stops at the first character that is not a digit and gives 0 if there is none.
    pid_t daemon = pid_t(atoi(c.out_text.c_str() + at + strlen("Server process id ")));
    EXPECT_NE(c.out_text.find("Server is running as a daemon"), std::string::npos) << c.out_text;
    EXPECT_EQ(c.out_text.find("Ctrl-C"), std::string::npos) << "a daemon has no console" << c.out_text;
    // Guards the kill calls below: an id of 0 would signal the test's own process group, -1 every
    // process it may reach, and 1 is the init process.
    ASSERT_GT(daemon, 1);
    EXPECT_NE(daemon, c.pid);
    EXPECT_NE(getsid(daemon), getsid(0)) << "the daemon runs in a session of its own";
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    // The daemon's output pipe closes when it has ended.
    EXPECT_TRUE(c.wait_for("Server stopped")) << c.out_text;
    // waitpid does not work for a process that is not a child, so the end of the output pipes
    // stands in for the daemon's exit.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((c.out >= 0 || c.err >= 0) && std::chrono::steady_clock::now() < end) c.pump(200);
    EXPECT_LT(c.out, 0) << "the daemon did not end";
    // Keeps a daemon that did not stop from outliving the test.
    if (c.out >= 0) kill(daemon, SIGKILL);
}

}  // namespace

namespace {

// `cmake --install` into a scratch prefix, the tree moved elsewhere (a
// folder name with spaces), and the server started from there: every file
// the server needs is installed, and nothing points back into the build.
TEST(Installation, AMovedInstallationStartsAndFindsItsFiles) {
    const char *cmake = getenv("ORV_CMAKE");
    if (cmake == nullptr || !*cmake) GTEST_SKIP() << "ORV_CMAKE is not set";
    std::string dir = make_scratch_dir("install");
    std::string prefix = dir + "/prefix";
    std::string out, err;
    ASSERT_EQ(run_program({cmake, "--install", binary_dir(), "--prefix", prefix}, &out, &err), 0) << out << err;
    std::string moved = dir + "/moved install directory";
    // The move makes the original prefix disappear, so an absolute path recorded at installation
    // would no longer lead anywhere.
    ASSERT_EQ(rename(prefix.c_str(), moved.c_str()), 0);
    const char *files[] = {"bin/orvsrv",           "bin/orvsupport",   "lib/liborvengine.so", "lib/liborvtasks.so",
                           "lib/liborvicu_r.so",   "lib/liborvicu.so", "lib/liborvrsa_r.so",  "lib/liborvecc_r.so",
                           "lib/libovcistub_r.so", "res/orvlgen10.res"};
    for (const char *f : files) {
        struct stat st;
        EXPECT_EQ(stat((moved + "/" + f).c_str(), &st), 0) << f << " is not installed";
    }
    for (const char *f : files) {
        std::string name = f;
        // Only ELF files that must find libraries are inspected: the shared libraries and the
        // server. The support program and the message file are checked just for being there.
        if (name.find(".so") == std::string::npos && name != "bin/orvsrv") continue;
        std::string dynamic;
        ASSERT_EQ(run_program({"readelf", "-d", moved + "/" + f}, &dynamic), 0) << f;
        // $ORIGIN in the dynamic section makes the library search relative to the file itself,
        // which is what lets the tree be moved. A build path there would hide a missing library on
        // this machine.
        EXPECT_NE(dynamic.find("$ORIGIN"), std::string::npos) << f << "\n" << dynamic;
        EXPECT_EQ(dynamic.find(binary_dir()), std::string::npos) << f << " points into the build tree\n" << dynamic;
    }
    SpawnOptions opt;
    opt.program = moved + "/bin/orvsrv";
    opt.cwd = moved;
    // Cleared so that neither the library path nor the installation variables of the test's
    // environment can help: the server has to find its files from its own location.
    opt.env = {"LD_LIBRARY_PATH=", "OVDIR=", "ORVANE10="};
    Child c = spawn({"-gn", "2", "-tm"}, opt);
    ASSERT_TRUE(c.wait_for(kRunning)) << c.out_text << c.err_text;
    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.finish(), 0) << c.out_text << c.err_text;
    EXPECT_NE(c.out_text.find("Server stopped"), std::string::npos) << c.out_text;
}

}  // namespace
