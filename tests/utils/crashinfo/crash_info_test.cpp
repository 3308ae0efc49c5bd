// Crash information under real crashes: forked children set up the crash
// record and then die from a fault, a raised signal or abort; the parent
// reads what they left in the diagnostics directory, checks the mini core
// with readelf and waits for the stand-in support tool's record.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_files.h"
#include "utils/messages/crash_info.h"

namespace fs = std::filesystem;

namespace {

// Wiping the directory first lets the tests count files and find only those of the current run.
// The owner-only mode matters too: crash_diag_dir uses a private directory as it is, but puts a
// subdirectory into a shared one.
std::string case_dir(const std::string &name) {
    fs::path p = fs::path(process_scratch_dir()) / "crashinfo" / name;
    fs::remove_all(p);
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    return p.string();
}

// A file that cannot be opened gives an empty string, so a missing file shows up in the caller's
// content checks.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The name must be longer than the suffix, so a file called just ".crash_log" does not count. The
// order of the result is whatever the directory iteration gives.
std::vector<std::string> files_with(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e.path().string());
    }
    return out;
}

// Only standard output is captured; callers that want error messages as well add 2>&1 to the
// command. A failed popen gives an empty string.
std::string run_output(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Forks a child that sets up crash information into `dir` and runs `act`;
// returns the child's wait status and its pid.
int crash_child(const std::string &dir, const std::function<void(crash_info *)> &act, pid_t *pid_out,
                const char *base_override = nullptr) {
    // The environment changes, the handlers and the crash itself stay in the child, so the test
    // process keeps running. The child ends by the signal, with 90 if the setup fails, or with 0
    // if act returns.
    pid_t pid = fork();
    if (pid == 0) {
        // A core limit of zero stops the kernel from writing a core file of its own next to the
        // mini core.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        setenv("OVDIAGDIR", dir.c_str(), 1);
        const char *bin = std::getenv("ORV_BINARY_DIR");
        // The environment must be complete before crash_info_setup runs, since the setup takes the
        // directories and the support tool's location from it.
        setenv("OVDIR", (std::string(bin ? bin : ".") + "/bin").c_str(), 1);
        if (base_override)
            setenv("OVDIAGFILE_BASENAME", base_override, 1);
        else
            unsetenv("OVDIAGFILE_BASENAME");
        unsetenv("OV_INSTALL_SIG_HANDLERS");
        // Static storage keeps the record alive after this scope, as the crash handling still
        // needs it when the process is dying.
        static crash_info record;
        crash_info_init(&record);
        // The prefix is filled in after the init and before the setup; it becomes the start of the
        // file names, as in OV10_<date>_<time>_<pid>.crash_log.
        std::strcpy(record.prefix, "OV10_");
        if (!crash_info_setup(&record, nullptr)) _exit(90);
        crash_info_register_callback(&record);
        crash_info_set_process_name(&record, "orvsrv10");
        crash_info_set_server_name(&record, "demo");
        act(&record);
        // _exit skips the exit handlers and the stdio flush, so output that the parent had
        // buffered before the fork is not printed twice.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (pid_out) *pid_out = pid;
    return status;
}

// Waits (generously) for the support tool's record; the tool runs on after
// the crashed process is gone.
std::string wait_for_support(const std::string &stem) {
    std::string path = stem + ".support";
    // 1200 rounds of 100 ms wait up to two minutes. A timeout gives an empty string, which then
    // fails the caller's search for its lines.
    for (int i = 0; i < 1200; ++i) {
        if (fs::exists(path)) return read_text(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) out.push_back(line);
    return out;
}

// Writes to address 0, which the log then shows as si_add=00000000. Without volatile the compiler
// could drop the store or turn it into something else.
void segfault() {
    volatile int *p = nullptr;
    *p = 42;
}

TEST(CrashInfo, SegfaultLeavesLogCoreAndStartsTool) {
    std::string dir = case_dir("segv");
    pid_t pid = 0;
    int status = crash_child(
        dir, [](crash_info *) { segfault(); }, &pid);
    // The process must still die from the signal after the crash information is written; a handler
    // that called exit would fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    auto logs = files_with(dir, ".crash_log");
    ASSERT_EQ(logs.size(), 1u);
    std::string log = logs[0];
    std::string name = fs::path(log).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("OV10_[0-9]{8}_[0-9]{6}_" + std::to_string(pid) + "\\.crash_log")))
        << name;
    // ".crash_log" has 10 characters. Cutting them off leaves the stem that the log, the mini core
    // and the support record share.
    std::string stem = log.substr(0, log.size() - 10);
    std::string core = stem + ".mini_core";
    ASSERT_TRUE(fs::exists(core));
    for (const std::string &f : {log, core}) {
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link would show its own mode and not that
        // of its target.
        ASSERT_EQ(lstat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }

    auto lines = lines_of(read_text(log));
    // Twelve headings, at least one map line and the closing brace make 14 lines.
    ASSERT_GE(lines.size(), 14u);
    const char *order[] = {
        "TIMESTAMP=", "VERSION=10.0.1.3715", "FILENAME=",  "OS=",      "PROCESSOR=", "EXEC_ARCH=", "EXEC_PATH=",
        "PID=",       "SIG_CAUGHT=11",       "SIG_INFO={", "CONTEXT=", "MAP={"};
    for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
        EXPECT_EQ(lines[i].rfind(order[i], 0), 0u) << i << ": " << lines[i];
    EXPECT_EQ(lines[2], "FILENAME=" + log);
    EXPECT_EQ(lines[7], "PID=" + std::to_string(pid));
    EXPECT_NE(lines[9].find("si_signo=11,"), std::string::npos) << lines[9];
    EXPECT_NE(lines[9].find(",si_add=00000000,"), std::string::npos) << lines[9];
    // The context is dumped as 87 words of 4 bytes, 348 bytes in all, each as eight hex digits and
    // a blank.
    EXPECT_TRUE(std::regex_match(lines[10], std::regex("CONTEXT=([0-9a-f]{8} ){87}"))) << lines[10];
    // The map is the process's own, and closes with a brace line.
    std::string text = read_text(log);
    size_t map = text.find("MAP={\n");
    // The search for the closing brace starts at the map heading, so a brace from an earlier part
    // of the log cannot be taken for it.
    size_t end = text.find("\n}\n", map);
    ASSERT_NE(end, std::string::npos);
    // The name of the test program among the mappings shows that the map belongs to the crashed
    // process.
    EXPECT_NE(text.substr(map, end - map).find("crashinfo_test"), std::string::npos);

    // Standard error is merged in so that readelf's complaints about a malformed core reach the
    // Warning and Error checks below.
    std::string elf = run_output("readelf -h -l -n '" + core + "' 2>&1");
    EXPECT_NE(elf.find("CORE (Core file)"), std::string::npos) << elf;
    EXPECT_NE(elf.find("Intel 80386"), std::string::npos) << elf;
    EXPECT_NE(elf.find("ELF32"), std::string::npos) << elf;
    EXPECT_NE(elf.find("NOTE"), std::string::npos) << elf;
    EXPECT_NE(elf.find("LOAD"), std::string::npos) << elf;
    EXPECT_NE(elf.find("NT_PRPSINFO"), std::string::npos) << elf;
    EXPECT_NE(elf.find("NT_PRSTATUS"), std::string::npos) << elf;
    EXPECT_NE(elf.find("NT_AUXV"), std::string::npos) << elf;
    EXPECT_EQ(elf.find("Warning"), std::string::npos) << elf;
    EXPECT_EQ(elf.find("Error"), std::string::npos) << elf;

    std::string support = wait_for_support(stem);
    // The newline in the searched text makes the whole path match, not just the beginning of a
    // longer one.
    EXPECT_NE(support.find("CRASH_LOG=" + log + "\n"), std::string::npos) << support;
    EXPECT_NE(support.find("CRASH_LOG_STATE=present"), std::string::npos) << support;
    EXPECT_NE(support.find("MINI_CORE_STATE=present"), std::string::npos) << support;
    EXPECT_NE(support.find("PROGRAM=orvsrv10"), std::string::npos) << support;
    EXPECT_NE(support.find("SERVER=demo"), std::string::npos) << support;
    EXPECT_NE(support.find("GUI=0"), std::string::npos) << support;
}

// The register set in the mini core is the crashing thread's: gdb reads
// the same instruction pointer from the core as the crash log's context
// holds (mcontext's eip is word 19 of the user context).
TEST(CrashInfo, DebuggerReadsTheCrashingThreadsRegisters) {
    // "command -v" prints nothing for a program that is not there, so empty output means skip.
    if (run_output("command -v gdb").empty()) GTEST_SKIP() << "gdb is not installed";
    std::string dir = case_dir("gdb");
    int status = crash_child(
        dir, [](crash_info *) { segfault(); }, nullptr);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto logs = files_with(dir, ".crash_log");
    ASSERT_EQ(logs.size(), 1u);
    std::string stem = logs[0].substr(0, logs[0].size() - 10);
    std::smatch m;
    std::string text = read_text(logs[0]);
    ASSERT_TRUE(std::regex_search(text, m, std::regex("CONTEXT=((?:[0-9a-f]{8} ){87})")));
    // Each word takes 9 characters with its blank, so word 19 starts at character 171 and its
    // eight digits follow.
    std::string eip = m[1].str().substr(19 * 9, 8);
    std::string regs = run_output("gdb -nx -batch -ex 'info registers eip' -c '" + stem + ".mini_core' 2>&1");
    std::smatch r;
    ASSERT_TRUE(std::regex_search(regs, r, std::regex("eip +0x([0-9a-f]+)"))) << regs;
    std::string got = r[1].str();
    // gdb prints the address without leading zeros, while the log has eight digits. A seven-digit
    // value such as 8049abc becomes 08049abc before the comparison.
    EXPECT_EQ(std::string(8 - got.size(), '0') + got, eip) << regs;
    // The tool outlives the crashed child; waiting for its record keeps it from still working in
    // this directory while later tests run.
    wait_for_support(stem);
}

// Several threads fault at once: one of them writes the crash information,
// the others wait for it, so the log and the core are both complete.
TEST(CrashInfo, ThreadsCrashingTogetherLeaveOneCompleteSet) {
    // The outcome depends on thread timing, so three rounds give the race more than one chance.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::string dir = case_dir("together_" + std::to_string(round));
        int status = crash_child(
            dir,
            [](crash_info *) {
                // A static barrier can be named inside a lambda without a capture, and only a
                // lambda without captures converts to the plain function pointer that
                // pthread_create takes.
                static pthread_barrier_t barrier;
                // The count of 5 is the four new threads plus the child's main thread. They are
                // released together, so their faults come as close to each other as possible.
                pthread_barrier_init(&barrier, nullptr, 5);
                auto body = [](void *) -> void * {
                    pthread_barrier_wait(&barrier);
                    segfault();
                    return nullptr;
                };
                pthread_t t[4];
                for (pthread_t &x : t) pthread_create(&x, nullptr, body, nullptr);
                pthread_barrier_wait(&barrier);
                segfault();
            },
            nullptr);
        ASSERT_TRUE(WIFSIGNALED(status));
        auto logs = files_with(dir, ".crash_log");
        ASSERT_EQ(logs.size(), 1u);
        std::string text = read_text(logs[0]);
        // Equal first and last positions mean that no second heading follows, as it would if two
        // threads had both written the log.
        EXPECT_EQ(text.find("TIMESTAMP="), text.rfind("TIMESTAMP="));
        EXPECT_NE(text.find("\n}\n"), std::string::npos);
        std::string stem = logs[0].substr(0, logs[0].size() - 10);
        std::string elf = run_output("readelf -n '" + stem + ".mini_core' 2>&1");
        EXPECT_NE(elf.find("NT_PRSTATUS"), std::string::npos) << elf;
        std::string support = wait_for_support(stem);
        EXPECT_NE(support.find("MINI_CORE_STATE=present"), std::string::npos) << support;
    }
}

// One row of the signal table: the label for the trace and the directory, the signal to send, and
// whether a log and a mini core are expected.
struct SignalCase {
    const char *name;
    int sig;
    bool writes;
};

TEST(CrashInfo, OnlyTheCrashSignalsWriteCrashInformation) {
    const SignalCase cases[] = {
        {"fpe", SIGFPE, true},    {"bus", SIGBUS, true},     {"ill", SIGILL, true},
        {"usr1", SIGUSR1, false}, {"abort", SIGABRT, false}, {"term", SIGTERM, false},
    };
    for (const SignalCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = case_dir(std::string("sig_") + c.name);
        int sig = c.sig;
        int status = crash_child(
            dir,
            [sig](crash_info *) {
                // SIGABRT is sent through abort itself, the way a program normally gets it; the
                // other signals are raised directly.
                if (sig == SIGABRT) abort();
                raise(sig);
            },
            nullptr);
        // Death by a signal and a normal exit with 0 both pass, because raise may return where the
        // signal does not end the process. A failed setup, which exits with 90, does not pass.
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        auto logs = files_with(dir, ".crash_log");
        EXPECT_EQ(logs.size(), c.writes ? 1u : 0u);
        EXPECT_EQ(files_with(dir, ".mini_core").size(), c.writes ? 1u : 0u);
        if (c.writes && logs.size() == 1) {
            std::string text = read_text(logs[0]);
            // The newlines on both sides pin the whole number, so a search for 8 could not match
            // 80.
            EXPECT_NE(text.find("\nSIG_CAUGHT=" + std::to_string(c.sig) + "\n"), std::string::npos);
        }
    }
}

// The name from the environment replaces the whole generated name, with its prefix, date, time and
// pid; only the suffixes are still added.
TEST(CrashInfo, BaseNameFromTheEnvironment) {
    std::string dir = case_dir("basename");
    int status = crash_child(
        dir, [](crash_info *) { segfault(); }, nullptr, "x");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(fs::exists(dir + "/x.crash_log"));
    EXPECT_TRUE(fs::exists(dir + "/x.mini_core"));
    wait_for_support(dir + "/x");
}

TEST(CrashInfo, FatalErrorThenCrashWritesOneLog) {
    std::string dir = case_dir("fatal");
    int status = crash_child(
        dir,
        [](crash_info *) {
            int r = crash_info_write_fatal();
            // An unexpected result is turned into an exit code that the failed assertion prints: 0
            // gives 80, 2 gives 82 and a negative result gives 89.
            if (r != 1) _exit(80 + (r < 0 ? 9 : r));
            segfault();
        },
        nullptr);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    auto logs = files_with(dir, ".crash_log");
    ASSERT_EQ(logs.size(), 1u);
    std::string text = read_text(logs[0]);
    // A fatal error has no signal behind it, so the signal number is 0 and the signal information
    // and context are NULL, while the map is still written. The later fault must neither replace
    // this log nor add to it.
    EXPECT_NE(text.find("\nSIG_CAUGHT=0\nSIG_INFO=NULL\nCONTEXT=NULL\nMAP={\n"), std::string::npos)
        << text.substr(0, 600);
    EXPECT_EQ(text.find("SIG_CAUGHT=11"), std::string::npos);
    std::string core = logs[0].substr(0, logs[0].size() - 10) + ".mini_core";
    std::string elf = run_output("readelf -n '" + core + "' 2>&1");
    EXPECT_NE(elf.find("NT_PRSTATUS"), std::string::npos) << elf;
    wait_for_support(logs[0].substr(0, logs[0].size() - 10));
}

// LOAD segments of a core as (virtual address, memory size, file size).
struct Segment {
    unsigned long addr, mem, file;
};

std::vector<Segment> load_segments(const std::string &core) {
    std::vector<Segment> out;
    // The -W option keeps each program header on one line, so a line can be split into its
    // columns.
    std::stringstream s(run_output("readelf -W -l '" + core + "' 2>&1"));
    std::string line;
    while (std::getline(s, line)) {
        std::stringstream w(line);
        std::string type, off, vaddr, paddr, fsz, msz;
        // Lines with fewer than six words, and segments of another type, are skipped. The file
        // size comes before the memory size in readelf's columns, the reverse of their order in
        // Segment.
        if (!(w >> type >> off >> vaddr >> paddr >> fsz >> msz) || type != "LOAD") continue;
        out.push_back({std::stoul(vaddr, nullptr, 16), std::stoul(msz, nullptr, 16), std::stoul(fsz, nullptr, 16)});
    }
    return out;
}

// 8 shifted left by 20 bits is 8388608 bytes.
constexpr size_t kBig = 8u << 20;

// An 8 MB anonymous mapping between two inaccessible pages, so that it is a
// mapping of its own.
char *big_mapping() {
    long page = sysconf(_SC_PAGESIZE);
    // Two extra pages are mapped for the borders. With 4096-byte pages that is 8388608 + 8192
    // bytes, and the caller gets base + 4096.
    char *base =
        static_cast<char *>(mmap(nullptr, kBig + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) _exit(70);
    // Different protection keeps the kernel from joining the middle part with a neighbouring
    // anonymous mapping, which would change the segment bounds the test compares.
    mprotect(base, page, PROT_NONE);
    mprotect(base + page + kBig, page, PROT_NONE);
    return base + page;
}

void *crash_on_thread(void *) {
    segfault();
    return nullptr;
}

// Runs the same crash twice, and the only difference is whether the 8 MB mapping serves as a
// thread's stack. The mini core must contain it in that case and leave it out otherwise.
TEST(CrashInfo, BigAnonymousMappingOnlyWhenItHoldsAStack) {
    for (bool as_stack : {false, true}) {
        SCOPED_TRACE(as_stack ? "stack" : "plain");
        std::string dir = case_dir(as_stack ? "big_stack" : "big_plain");
        std::string addr_file = dir + "/addr";
        int status = crash_child(
            dir,
            [&](crash_info *) {
                char *big = big_mapping();
                // The child will not survive to return the address, so it leaves it in a file.
                // Closing the file before the crash matters, since death by a signal does not
                // flush stdio buffers.
                FILE *f = std::fopen(addr_file.c_str(), "w");
                std::fprintf(f, "%lx\n", reinterpret_cast<unsigned long>(big));
                std::fclose(f);
                if (!as_stack) segfault();
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                // From here the thread runs on the big mapping, so its stack pointer lies inside
                // it when it faults.
                pthread_attr_setstack(&attr, big, kBig);
                pthread_t t;
                pthread_create(&t, &attr, crash_on_thread, nullptr);
                // The join only holds the main thread back; the fault on the other thread ends the
                // whole process.
                pthread_join(t, nullptr);
            },
            nullptr);
        ASSERT_TRUE(WIFSIGNALED(status));
        unsigned long start = std::stoul(read_text(addr_file), nullptr, 16);
        unsigned long end = start + kBig;
        auto logs = files_with(dir, ".crash_log");
        ASSERT_EQ(logs.size(), 1u);
        std::string stem = logs[0].substr(0, logs[0].size() - 10);
        auto segments = load_segments(stem + ".mini_core");
        ASSERT_FALSE(segments.empty());
        bool present = false;
        // A segment counts if it starts inside the mapping, reaches its exact end and has all its
        // bytes in the file. The start may lie higher than the mapping's, because a stack fills
        // from the top down.
        for (const Segment &s : segments)
            if (s.addr >= start && s.addr < end && s.addr + s.mem == end && s.file == s.mem) present = true;
        EXPECT_EQ(present, as_stack);
        wait_for_support(stem);
    }
}

TEST(CrashInfo, BaseNames) {
    // An override inherited from the caller's environment would replace the generated names tested
    // first.
    unsetenv("OVDIAGFILE_BASENAME");
    char out[300];
    ASSERT_GT(crash_log_base_name(out, sizeof out, "OV10_"), 0u);
    EXPECT_TRUE(
        std::regex_match(out, std::regex("OV10_[0-9]{8}_[0-9]{6}_" + std::to_string(getpid()) + "\\.crash_log")))
        << out;
    ASSERT_GT(mini_core_base_name(out, sizeof out, ""), 0u);
    EXPECT_TRUE(std::regex_match(out, std::regex("[0-9]{8}_[0-9]{6}_[0-9]+\\.mini_core"))) << out;
    std::string long_prefix(240, 'p');
    // 240 characters plus the date, time, pid and suffix come to at least 267. That still fits the
    // 300-byte buffer, so it is the length of the name that gets refused.
    EXPECT_EQ(crash_log_base_name(out, sizeof out, long_prefix.c_str()), 0u);
    // Here the buffer is what is too small. The result is 0, and the buffer holds an empty string
    // instead of a cut-off name.
    EXPECT_EQ(crash_log_base_name(out, 20, "OV10_"), 0u);
    EXPECT_STREQ(out, "");

    struct Override {
        const char *value;
        const char *expected;  // null: refused
    };
    std::string at_limit(244, 'b');  // + ".crash_log" = 254
    std::string over_limit(245, 'b');
    // Names with a slash and the name ".." are refused, as they could lead out of the diagnostics
    // directory. The row at the limit also has null, but it is checked separately below.
    const Override cases[] = {
        {"x", "x.crash_log"},          {"a/b", nullptr}, {"..", nullptr}, {at_limit.c_str(), nullptr},
        {over_limit.c_str(), nullptr},
    };
    std::string expect_limit = at_limit + ".crash_log";
    for (const Override &c : cases) {
        setenv("OVDIAGFILE_BASENAME", c.value, 1);
        size_t n = crash_log_base_name(out, sizeof out, "OV10_");
        // Comparing pointers picks out the row whose 244 characters give a name of 254, which is
        // accepted. One character more gives 255 and is refused.
        bool limit_case = c.value == at_limit.c_str();
        if (limit_case) {
            EXPECT_EQ(n, 254u);
            EXPECT_EQ(std::string(out), expect_limit);
        } else if (c.expected) {
            EXPECT_STREQ(out, c.expected);
        } else {
            EXPECT_EQ(n, 0u) << c.value;
        }
    }
    unsetenv("OVDIAGFILE_BASENAME");
}

TEST(CrashInfo, SharedDiagnosticsDirectoryGetsAPrivateSubdirectory) {
    std::string dir = case_dir("shared");
    // This is mode 1777, the usual mode of a shared temporary directory: everyone may write, and
    // the sticky bit restricts who may delete.
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    const char *old = std::getenv("OVDIAGDIR");
    // The value is copied, since a later setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("OVDIAGDIR", dir.c_str(), 1);
    char out[CRASH_PATH_MAX];
    size_t n = crash_diag_dir(out, sizeof out);
    ASSERT_GT(n, 0u);
    std::string expected = dir + "/orv-diag-" + std::to_string(geteuid());
    EXPECT_EQ(std::string(out), expected);
    struct stat st;
    // lstat does not follow links, so S_ISDIR proves a real directory here.
    ASSERT_EQ(lstat(out, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A planted link in its place is refused, not followed.
    fs::remove(expected);
    std::string elsewhere = case_dir("shared_target");
    fs::create_directory_symlink(elsewhere, expected);
    EXPECT_EQ(crash_diag_dir(out, sizeof out), 0u);

    // A private directory is used as it is.
    std::string own = case_dir("private");
    setenv("OVDIAGDIR", own.c_str(), 1);
    ASSERT_GT(crash_diag_dir(out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), own);
    if (old)
        setenv("OVDIAGDIR", saved.c_str(), 1);
    else
        unsetenv("OVDIAGDIR");
}

// The support tool is code the crash path runs: a planted "orvsupport" in
// the current directory or in a relative PATH entry is never taken.
TEST(CrashInfo, SupportToolNotTakenFromTheCurrentDirectory) {
    std::string dir = case_dir("planted");
    std::string empty = case_dir("empty_install");
    std::string tool = dir + "/orvsupport";
    std::ofstream(tool) << "#!/bin/sh\ntouch planted_ran\n";
    fs::permissions(tool, fs::perms::owner_all);
    // This test forks by itself because crash_child would point OVDIR at the real tools. The
    // change of directory also stays in the child.
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(91);
        setenv("OVDIAGDIR", dir.c_str(), 1);
        setenv("OVDIR", empty.c_str(), 1);
        // The current directory comes first in PATH, so a plain PATH search would find the planted
        // script before anything else.
        setenv("PATH", ".:/usr/bin:/bin", 1);
        unsetenv("KELMAR");
        static crash_info record;
        crash_info_init(&record);
        if (!crash_info_setup(&record, nullptr)) _exit(90);
        // The exit code carries the answer: 1 if a tool path was recorded, 0 if none was. Codes 90
        // and 91 mean that the setup or chdir failed.
        _exit(record.tool_path[0] ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a support tool was found outside the installation";
}

// One made-up etc directory: file names with their contents, and the text expected from them.
struct DistroCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> files;
    const char *expected;  // null: none
};

TEST(OsDistribution, ReleaseFilesAndIssue) {
    // A single release file supplies the text. With two of them, or none, the issue file is read
    // instead, without its backslash escapes, greeting words and punctuation. So "Welcome to the
    // Kernel 6.1 (\l)." leaves "6.1".
    const DistroCase cases[] = {
        {"one release file", {{"os-release", "NAME=\"Demo\"\n"}, {"issue", "Other\n"}}, "NAME=\"Demo\""},
        {"two release files",
         {{"lsb-release", "A 1\n"}, {"redhat-release", "B 2\n"}, {"issue", "Debian GNU/Linux 12 \\n \\l\n\n"}},
         "Debian GNU/Linux 12"},
        {"greeting words", {{"issue", "Welcome to  the\tKernel 6.1 (\\l).\r\n"}}, "6.1"},
        {"blanks collapse", {{"debian_version", "  12.4 \n\n"}}, "12.4"},
        {"punctuation before blanks", {{"issue", "Demo, Linux; 3 \\r\n"}}, "Demo Linux 3"},
        {"nothing", {}, nullptr},
        {"empty issue", {{"issue", " \n \\l\n"}}, nullptr},
    };
    for (const DistroCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty directory; a release file left from the case before would
        // change which source is chosen.
        std::string dir = case_dir("etc");
        // The temporary stream is destroyed at the end of the statement, so the file is complete
        // before it is read.
        for (const auto &f : c.files) std::ofstream(dir + "/" + f.first) << f.second;
        char buf[256];
        const char *r = os_distribution_text_in(dir.c_str(), buf, sizeof buf);
        if (!c.expected) {
            EXPECT_EQ(r, nullptr) << (r ? r : "");
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r, c.expected);
        }
    }
    char buf[256];
    const char *real = os_distribution_text(buf, sizeof buf);
    // The machine that runs the test may have no distribution text at all, so only an empty one
    // counts as an error.
    if (real) {
        EXPECT_GT(std::strlen(real), 0u);
    }
}

}  // namespace
