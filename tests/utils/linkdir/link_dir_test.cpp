// Tests of the engine link directory: names, owner-only creation, claiming
// an entry against live and dead holders (forked children, one killed with
// SIGKILL), removal that never follows a planted symbolic link, sweeps, and
// the shared-memory files with their counted attachments.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tasks/os_mutex.h"
#include "tests/support/test_files.h"
#include "utils/unix/link_dir.h"

namespace {

// The expected base without its trailing '/', from which the tests form the paths they compare. It
// stays empty in a process started with LINKDIR_CHILD.
std::string g_base;

// The base directory is computed once per process: fix it before any test.
class LinkEnv : public ::testing::Environment {
public:
    void SetUp() override {
        if (getenv("LINKDIR_CHILD")) return;  // a child checks the environment it was given
        // The base must stay short (LINK_BASE_MAX), so it lives under the
        // system temporary directory, not under the tests' scratch root.
        const char *t = getenv("TMPDIR");
        // An unset, empty or long TMPDIR falls back to /tmp. A root of at most 39 characters
        // leaves 28 of the 67 allowed for the scratch name and "/base".
        std::string root = t && *t && strlen(t) < 40 ? t : "/tmp";
        g_base = make_scratch_dir_under(root, "linkdir") + "/base/";
        setenv("OVTMP", g_base.c_str(), 1);
        g_base.pop_back();  // one trailing '/' is dropped
    }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LinkEnv);

// Uses lstat, so a symbolic link is reported as a link and not as its target. The result 0 stands
// for a failed lstat, which the tests read as "nothing is there".
mode_t mode_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::string path_of(void (*fn)(char *, const char *), const char *name) {
    char buf[LINK_PATH_SIZE];
    fn(buf, name);
    return buf;
}

TEST(LinkDir, NamesInTheTree) {
    char base[LINK_PATH_SIZE];
    link_base_dir(base);
    EXPECT_EQ(base, g_base);
    std::string e = g_base + "/demo";
    EXPECT_EQ(path_of(link_entry_dir, "demo"), e);
    EXPECT_EQ(path_of(link_path_loc, "demo"), e + "/loc");
    EXPECT_EQ(path_of(link_path_pid, "demo"), e + "/pid");
    EXPECT_EQ(path_of(link_path_lrm_socket, "demo"), e + "/lrm_socket");
    EXPECT_EQ(path_of(link_path_fifo_dir, "demo"), e + "/fifo");
    EXPECT_EQ(path_of(link_path_tmp_dir, "demo"), e + "/tmp");
    EXPECT_EQ(path_of(link_entry_dir, ""), g_base + "/__Orvane__");
    EXPECT_EQ(path_of(link_entry_dir, nullptr), g_base + "/__Orvane__");
    // Names are cut to 31 characters, so two names that differ only after that point share one
    // entry.
    std::string long_name(40, 'n');
    EXPECT_EQ(path_of(link_path_loc, long_name.c_str()), g_base + "/" + std::string(31, 'n') + "/loc");
    char buf[LINK_PATH_SIZE];
    // Numbers are written as eight lower-case hex digits. The special LINK_SEM_NUMBER leads to the
    // sem file beside the shm directory instead, and a named file gets a leading '_', which keeps
    // it apart from the numbered shm_ files.
    link_path_sem_or_shm(buf, "demo", 0x1A2B);
    EXPECT_EQ(std::string(buf), e + "/shm/shm_00001a2b");
    link_path_sem_or_shm(buf, "demo", LINK_SEM_NUMBER);
    EXPECT_EQ(std::string(buf), e + "/sem");
    link_path_shm_named(buf, "demo", "area");
    EXPECT_EQ(std::string(buf), e + "/shm/_area");
    link_path_pmark(buf, "demo", 1234);
    EXPECT_EQ(std::string(buf), e + "/p.1234");
}

TEST(LinkDir, BaseFromTheEnvironmentInAFreshProcess) {
    // The base is computed once, so each environment is tried in a child.
    struct Case {
        // The given_ flags tell an unset variable from one that is set but empty, which the text
        // alone cannot do.
        std::string ovtmp_text, tmp_text;
        const char *expect;
        bool given_ovtmp = true, given_tmp = true;
    };
    // The longest base that still holds the tree's names, and one more.
    const std::string longest = "/" + std::string(LINK_BASE_MAX - 1, 'd');
    const std::string too_long = longest + "d";
    const std::string refused_ovtmp = "REFUSED=The link directory's base from OVTMP is 68 characters long; at most 67";
    const std::string refused_tmp = "REFUSED=The link directory's base from TMP is 68 characters long; at most 67";
    const std::string fits = "ENTRY=" + longest + "/demo";
    // The trailing '/' is dropped before the length is checked: longest plus '/' has 68 characters
    // and is accepted, and too_long plus '/' is reported as 68, not 69. A lone "/" is kept, which
    // is why its entry reads "//demo".
    const Case cases[] = {
        {"", "/var/tmp", "ENTRY=/var/tmp/demo", false, true},
        {"/srv/x/", "", "ENTRY=/srv/x/demo", true, false},
        {"/", "", "ENTRY=//demo", true, false},
        {longest, "", fits.c_str(), true, false},
        {longest + "/", "", fits.c_str(), true, false},
        {too_long, "", refused_ovtmp.c_str(), true, false},
        {"", too_long, refused_tmp.c_str(), false, true},
        {too_long + "/", "", refused_ovtmp.c_str(), true, false},
    };
    for (const Case &c : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // A fork alone would inherit the base already computed in this process, so the child also
        // runs the test program anew.
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            char self[512];
            ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            // readlink adds no terminator. If it fails, the path becomes empty, execl fails too
            // and the child ends with 127.
            self[n > 0 ? n : 0] = '\0';
            unsetenv("OVTMP");
            unsetenv("TMP");
            unsetenv("TMPDIR");
            unsetenv("TEMP");
            if (c.given_ovtmp) setenv("OVTMP", c.ovtmp_text.c_str(), 1);
            if (c.given_tmp) setenv("TMP", c.tmp_text.c_str(), 1);
            // This variable makes LinkEnv leave OVTMP alone in the new process and lets
            // PrintEntryChild run instead of being skipped.
            setenv("LINKDIR_CHILD", "1", 1);
            dup2(p[1], 1);
            execl(self, self, "--gtest_filter=LinkDir.PrintEntryChild", (char *)nullptr);
            _exit(127);
        }
        // The parent's copy of the write end must go, or the read loop below would never see the
        // end of the output.
        close(p[1]);
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
        close(p[0]);
        waitpid(pid, nullptr, 0);
        // The test framework prints to the same pipe, so the expected line is searched for within
        // the output.
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    }
}

TEST(LinkDir, PrintEntryChild) {
    if (!getenv("LINKDIR_CHILD")) GTEST_SKIP() << "run by BaseFromTheEnvironmentInAFreshProcess";
    char buf[LINK_PATH_SIZE];
    // On refusal the buffer holds the message to print; otherwise it is reused for the entry's
    // path.
    if (!link_base_check(buf, sizeof buf)) {
        printf("REFUSED=%s\n", buf);
    } else {
        link_entry_dir(buf, "demo");
        printf("ENTRY=%s\n", buf);
    }
    fflush(stdout);
}

TEST(LinkDir, EntriesAreOwnerOnly) {
    ASSERT_TRUE(link_entry_create("own"));
    EXPECT_EQ(mode_of(g_base) & 0777, 0700u);
    for (auto fn : {link_entry_dir, link_path_fifo_dir, link_path_tmp_dir, link_path_shm_dir}) {
        mode_t m = mode_of(path_of(fn, "own"));
        EXPECT_TRUE(S_ISDIR(m));
        EXPECT_EQ(m & 0777, 0700u);
    }
    int fd = -1;
    ASSERT_TRUE(link_entry_claim("own", &fd));
    EXPECT_EQ(mode_of(path_of(link_path_loc, "own")) & 0777, 0600u);
    EXPECT_EQ(mode_of(path_of(link_path_pid, "own")) & 0777, 0600u);
    EXPECT_EQ(link_pid_read("own"), OS_GetRootPid());
    ASSERT_TRUE(shm_file_create("own", 7, 8192));
    char shm[LINK_PATH_SIZE];
    link_path_sem_or_shm(shm, "own", 7);
    EXPECT_EQ(mode_of(shm) & 0777, 0600u);
    EXPECT_FALSE(shm_file_create("own", 7, 8192)) << "never replaces an existing file";
    close(fd);
    // A planted entry that is a symbolic link is not taken for ours.
    std::string elsewhere = g_base + "/../elsewhere";
    // The link leads to a real directory, so a check that followed links would accept it. The
    // create call has to look at the link itself.
    mkdir(elsewhere.c_str(), 0755);
    symlink(elsewhere.c_str(), path_of(link_entry_dir, "planted").c_str());
    EXPECT_FALSE(link_entry_create("planted"));
}

// A child claims the name and then either keeps running or is killed.
pid_t child_holding(const char *name, int *ready_fd, int *release_fd) {
    // The child reports 'y' or 'n' on the ready pipe when its claim is decided, then blocks on the
    // release pipe until the parent writes to it or closes it. The caller owns both returned
    // descriptors and must reap the child.
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(release[1]);
        // The root pid was inherited from the parent. Without setting it anew, the pid file would
        // not name the child, which the callers compare with the holder's pid.
        OS_ResetRootPid();
        OS_SetRootPid(getpid());
        int fd = -1;
        char ok = link_entry_claim(name, &fd) ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        char b;
        (void)!read(release[0], &b, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    *ready_fd = ready[0];
    *release_fd = release[1];
    return pid;
}

// Touching an entry through its lock descriptor moves the lock file's times,
// also when the descriptor cannot write (the times are then set directly);
// a descriptor that touches nothing is reported.
TEST(LinkDir, TouchingAnEntryMovesItsLockFilesTimes) {
    ASSERT_TRUE(link_entry_create("touched"));
    int fd = -1;
    ASSERT_TRUE(link_entry_claim("touched", &fd));
    const std::string loc = path_of(link_path_loc, "touched");
    // Both times are set to 1000000 seconds after the epoch, long past, so any touch shows as a
    // larger value. The mtime helper gives 0 when stat fails, which fails the comparison as well.
    const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    auto mtime = [&] {
        struct stat st;
        return stat(loc.c_str(), &st) == 0 ? st.st_mtime : 0;
    };
    ASSERT_EQ(utimensat(AT_FDCWD, loc.c_str(), old, 0), 0);
    EXPECT_TRUE(link_entry_touch("touched", fd));
    EXPECT_GT(mtime(), 1000000) << "written through the lock descriptor";
    const int reader = open(loc.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(utimensat(AT_FDCWD, loc.c_str(), old, 0), 0);
    EXPECT_TRUE(link_entry_touch("touched", reader));
    EXPECT_GT(mtime(), 1000000) << "a descriptor that cannot write still touches the file";
    close(reader);
    // Closing a duplicate yields a number that is no longer open while fd keeps the claim. Nothing
    // may open a file before the check, since the number could be reused.
    const int closed = dup(fd);
    ASSERT_GE(closed, 0);
    close(closed);
    EXPECT_FALSE(link_entry_touch("touched", closed)) << "a closed descriptor touches nothing";
    close(fd);
}

TEST(LinkDir, LiveHolderKeepsTheNameAndAStaleLockIsReclaimed) {
    ASSERT_TRUE(link_entry_create("eng"));
    int ready, release;
    pid_t holder = child_holding("eng", &ready, &release);
    ASSERT_GT(holder, 0);
    char answer = 0;
    ASSERT_EQ(read(ready, &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    int fd = -1;
    EXPECT_FALSE(link_entry_claim("eng", &fd)) << "a live engine holds it";
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(link_entry_alive("eng"));
    EXPECT_EQ(link_pid_read("eng"), int(holder));
    EXPECT_TRUE(process_alive(holder));
    // The holder dies without cleaning up: its loc and pid stay behind.
    kill(holder, SIGKILL);
    int status = 0;
    // The child has to be reaped before process_alive is asked, because a killed child keeps its
    // pid until it is waited for.
    waitpid(holder, &status, 0);
    close(ready);
    close(release);
    EXPECT_FALSE(process_alive(holder));
    EXPECT_EQ(access(path_of(link_path_loc, "eng").c_str(), F_OK), 0) << "the stale lock file is left";
    EXPECT_FALSE(link_entry_alive("eng"));
    ASSERT_TRUE(link_entry_claim("eng", &fd));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(link_pid_read("eng"), OS_GetRootPid());
    EXPECT_EQ(access(path_of(link_path_pid, "eng").c_str(), F_OK), 0);
    char mark[LINK_PATH_SIZE];
    // A successful claim also leaves a mark for number 0, the file p.0 in the entry.
    link_path_pmark(mark, "eng", 0);
    EXPECT_EQ(access(mark, F_OK), 0);
    close(fd);
    EXPECT_FALSE(process_alive(0)) << "0 names a process group, not a process";
}

TEST(LinkDir, RacingClaimersGetTheNameOnce) {
    ASSERT_TRUE(link_entry_create("race"));
    for (int round = 0; round < 5; ++round) {
        constexpr int kClaimers = 4;
        std::vector<pid_t> pids;
        std::vector<int> readies, releases;
        for (int i = 0; i < kClaimers; ++i) {
            int r, rel;
            pids.push_back(child_holding("race", &r, &rel));
            readies.push_back(r);
            releases.push_back(rel);
        }
        int winners = 0;
        // Every answer is read before any child is released, so the winner still holds the name
        // while the others try. Releasing earlier could let a second child win in the same round.
        for (int r : readies) {
            char a = 0;
            if (read(r, &a, 1) == 1 && a == 'y') ++winners;
            close(r);
        }
        EXPECT_EQ(winners, 1) << "round " << round;
        // All release pipes must be closed before the first wait. Each later child inherited the
        // write ends of the earlier ones, so the children end from last to first; closing and
        // waiting one by one would hang on the first child.
        for (int rel : releases) close(rel);
        for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
}

TEST(LinkDir, RemovalNeverFollowsAPlantedLink) {
    ASSERT_TRUE(link_entry_create("gone"));
    // A victim file and directory outside the tree, linked from inside it.
    std::string victim_dir = g_base + "/../victim";
    mkdir(victim_dir.c_str(), 0700);
    std::string victim_file = victim_dir + "/precious";
    close(open(victim_file.c_str(), O_WRONLY | O_CREAT, 0600));
    std::string tmp = path_of(link_path_tmp_dir, "gone");
    symlink(victim_dir.c_str(), (tmp + "/dirlink").c_str());
    symlink(victim_file.c_str(), (tmp + "/filelink").c_str());
    // The real subdirectory forces the removal to descend, so it meets a link at a deeper level as
    // well as at the top of tmp and in place of the socket.
    mkdir((tmp + "/sub").c_str(), 0700);
    symlink(victim_dir.c_str(), (tmp + "/sub/deeper").c_str());
    close(open((tmp + "/sub/f").c_str(), O_WRONLY | O_CREAT, 0600));
    symlink(victim_file.c_str(), path_of(link_path_lrm_socket, "gone").c_str());
    link_entry_remove("gone");
    EXPECT_NE(access(path_of(link_entry_dir, "gone").c_str(), F_OK), 0) << "entry removed";
    EXPECT_EQ(access(victim_file.c_str(), F_OK), 0) << "nothing outside the tree was touched";
    // An entry that is itself a link: only the link goes.
    symlink(victim_dir.c_str(), path_of(link_entry_dir, "gone").c_str());
    link_entry_remove("gone");
    // access would follow the link to the victim directory, which still exists; mode_of shows that
    // the link itself is gone.
    EXPECT_EQ(mode_of(path_of(link_entry_dir, "gone")), 0u);
    EXPECT_EQ(access(victim_file.c_str(), F_OK), 0);
}

TEST(LinkDir, SweepsRemoveWhatTheDeadLeft) {
    std::string dead = std::string(kLinkClientPrefix) + "dead";
    std::string live = std::string(kLinkClientPrefix) + "live";
    ASSERT_TRUE(link_entry_create(dead.c_str()));
    ASSERT_TRUE(link_entry_create(live.c_str()));
    // The dead client's lock file exists but nobody holds it.
    close(open(path_of(link_path_loc, dead.c_str()).c_str(), O_RDWR | O_CREAT, 0600));
    int ready, release;
    pid_t holder = child_holding(live.c_str(), &ready, &release);
    char a = 0;
    ASSERT_EQ(read(ready, &a, 1), 1);
    ASSERT_EQ(a, 'y');
    // Aliases: one dangling, one to the live client, one to the dead one.
    ASSERT_TRUE(link_alias_create("alias_dangling", "nothing_here"));
    ASSERT_TRUE(link_alias_create("alias_live", live.c_str()));
    // This alias still has an existing target when the sweep starts, yet the one sweep below has
    // to remove both the dead client and the alias.
    ASSERT_TRUE(link_alias_create("alias_dead", dead.c_str()));
    char target[140];
    ASSERT_TRUE(link_alias_target("alias_live", target, sizeof target));
    EXPECT_EQ(std::string(target), live);
    link_sweep_clients();
    EXPECT_EQ(mode_of(path_of(link_entry_dir, dead.c_str())), 0u) << "dead client removed";
    EXPECT_TRUE(S_ISDIR(mode_of(path_of(link_entry_dir, live.c_str())))) << "live client kept";
    EXPECT_EQ(mode_of(g_base + "/alias_dangling"), 0u);
    EXPECT_EQ(mode_of(g_base + "/alias_dead"), 0u);
    EXPECT_TRUE(S_ISLNK(mode_of(g_base + "/alias_live")));
    // Closing the pipe ends the holder's read, and its exit gives up the claim.
    close(release);
    waitpid(holder, nullptr, 0);
    close(ready);
    EXPECT_TRUE(link_alias_remove("alias_live"));
}

TEST(LinkDir, SharedMemoryFilesAndCountedAttachments) {
    ASSERT_TRUE(link_entry_create("shm"));
    // Picks a number itself and returns it; 0 means that no file was created.
    uint32_t n = shm_file_create_any("shm", 4096);
    ASSERT_NE(n, 0u);
    uint64_t size = 0;
    EXPECT_TRUE(shm_file_size("shm", n, &size));
    EXPECT_EQ(size, 4096u);
    ASSERT_TRUE(shm_file_create_named("shm", "area", 4096));
    shm_attach_users_add();
    // The last argument chooses the kind of attachment: 1 is counted and unmapped by the last
    // detach, 0 is permanent. The second call below returns the same address and raises the count,
    // so two detaches are needed.
    void *a = shm_attach(1, "shm", n, nullptr, 0, 4096, 1);
    ASSERT_NE(a, nullptr);
    void *b = shm_attach(1, "shm", n, nullptr, 0, 4096, 1);
    EXPECT_EQ(a, b) << "mapped once";
    static_cast<char *>(a)[10] = 'Q';
    // Another mapping of the same file sees the write.
    void *other = shm_file_map("shm", n, 0, 4096, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(static_cast<char *>(other)[10], 'Q');
    EXPECT_TRUE(shm_unmap(other, 4096));
    EXPECT_TRUE(shm_detach(a));
    EXPECT_EQ(static_cast<char *>(a)[10], 'Q') << "still mapped after the first detach";
    EXPECT_TRUE(shm_detach(a));
    EXPECT_FALSE(shm_detach(a)) << "unmapped and forgotten after the second";
    void *perm = shm_attach(2, "shm", 0, "area", 0, 4096, 0);
    ASSERT_NE(perm, nullptr);
    EXPECT_TRUE(shm_detach(perm));
    EXPECT_TRUE(shm_detach(perm)) << "a permanent attachment survives detaches";
    // The write itself is the check: if the detaches had unmapped the area, the process would
    // crash here.
    static_cast<char *>(perm)[0] = 1;
    EXPECT_EQ(shm_attach(3, "shm", 0, "missing", 0, 4096, 1), nullptr);
    shm_attach_users_release();
    // Removal only while the switch is on.
    EXPECT_TRUE(shm_file_remove("shm", n));
    EXPECT_TRUE(shm_file_size("shm", n, &size)) << "switch off: kept";
    shm_remove_switch_set(1);
    EXPECT_TRUE(shm_file_remove("shm", n));
    EXPECT_FALSE(shm_file_size("shm", n, &size));
    // The switch is not tied to an entry, so it is turned off again for whatever runs later in
    // this process.
    shm_remove_switch_set(0);
    link_entry_remove("shm");
}

}  // namespace
