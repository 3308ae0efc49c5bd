// Process services with real processes: the daemon reports its start status
// through the pipe from a new session with umask 077; signal handlers; a
// System V semaphore member; directories from the environment.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>

#include "utils/unix/process_services.h"

namespace {

// Runs daemonize in this process. The daemon writes `bytes` (count of them)
// to the pipe and ends; the parent's answer and status come back.
int run_daemonize(const unsigned char *bytes, int count, int16_t *status, bool report_facts) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t me = getpid();
    int r = daemonize(fds[0], status);
    if (getpid() != me) {
        // The daemon: a new session it does not lead, and a tight umask.
        if (r != 1) _exit(1);
        unsigned char out[2] = {bytes[0], bytes[1]};
        if (report_facts) {
            mode_t old = umask(0);
            out[0] = (unsigned char)old;
            out[1] = (unsigned char)(getsid(0) != getpid() ? 1 : 0);
        }
        (void)!write(fds[1], out, size_t(count));
        _exit(0);
    }
    close(fds[1]);
    close(fds[0]);
    // The middle process ends with status 0; reap it.
    int st = 0;
    pid_t p = wait(&st);
    EXPECT_GT(p, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    return r;
}

TEST(Daemonize, ChildReportsStatusBytesToTheParent) {
    const unsigned char one[2] = {0x01, 0x00};  // 0x0001 in native (little-endian) order
    int16_t status = -7;
    EXPECT_EQ(run_daemonize(one, 2, &status, false), 1);
    EXPECT_EQ(status, 1);
}

TEST(Daemonize, DaemonRunsInItsOwnSessionWithUmask077) {
    const unsigned char unused[2] = {0, 0};
    int16_t status = 0;
    EXPECT_EQ(run_daemonize(unused, 2, &status, true), 1);
    EXPECT_EQ(status & 0xFF, 077);       // the daemon's umask
    EXPECT_EQ((status >> 8) & 0xFF, 1);  // not the session leader (second fork)
}

TEST(Daemonize, ReadErrorGivesMinusTwo) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t me = getpid();
    int16_t status = 0;
    int r = daemonize(fds[1], &status);  // the write end cannot be read
    if (getpid() != me) _exit(0);
    int st;
    wait(&st);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(status, -2);
    close(fds[0]);
    close(fds[1]);
}

void handler_a(int, siginfo_t *, void *) {}
void handler_b(int, siginfo_t *, void *) {}

TEST(SignalInstall, ReportsThePreviousHandler) {
    signal(SIGUSR2, SIG_IGN);
    signal_handler_fn old = handler_b;
    ASSERT_TRUE(signal_install(SIGUSR2, handler_a, &old));
    EXPECT_EQ(old, nullptr);  // SIG_IGN reads as none
    ASSERT_TRUE(signal_install(SIGUSR2, handler_b, &old));
    EXPECT_EQ(old, handler_a);
    struct sigaction now;
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_TRUE(now.sa_flags & SA_RESTART);
    EXPECT_TRUE(now.sa_flags & SA_SIGINFO);
    EXPECT_TRUE(sigismember(&now.sa_mask, SIGUSR2));
    EXPECT_FALSE(signal_install(SIGKILL, handler_a, nullptr));
    signal(SIGUSR2, SIG_DFL);
}

TEST(SysvSem, SetWaitPositive) {
    int id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    if (id < 0) GTEST_SKIP() << "no System V semaphores here: " << strerror(errno);
    sysv_sem_ref ref{id, 1};
    EXPECT_FALSE(sysv_sem_positive(ref));
    EXPECT_TRUE(sysv_sem_set_one(ref));
    EXPECT_TRUE(sysv_sem_positive(ref));
    EXPECT_TRUE(sysv_sem_wait(ref));
    EXPECT_FALSE(sysv_sem_positive(ref));
    EXPECT_TRUE(sysv_sem_set(ref, 3));
    EXPECT_EQ(semctl(id, 1, GETVAL), 3);
    // A child that waits with SEM_UNDO gives its unit back when it ends.
    pid_t pid = fork();
    if (pid == 0) _exit(sysv_sem_wait(ref) ? 0 : 1);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(semctl(id, 1, GETVAL), 3);
    semctl(id, 0, IPC_RMID);
    EXPECT_FALSE(sysv_sem_set_one(ref));
}

TEST(Directories, HomeAndInstallTables) {
    char buf[4096];
    struct Case {
        const char *home;
        const char *expected;
    } homes[] = {{"/home/u/", "/home/u"}, {"/", ""}, {"/home/u", "/home/u"}, {"/a//", "/a/"}};
    for (const auto &c : homes) {
        setenv("HOME", c.home, 1);
        EXPECT_TRUE(home_dir(buf, sizeof buf, false)) << c.home;
        EXPECT_STREQ(buf, c.expected) << c.home;
    }
    char small[4];
    setenv("HOME", "/home/user", 1);
    EXPECT_FALSE(home_dir(small, sizeof small, false));
    EXPECT_TRUE(home_dir_from_passwd(buf, sizeof buf));
    EXPECT_EQ(buf[0], '/');

    int removed = -1;
    setenv("OVDIR", "/opt/x///", 1);
    char *end = install_dir_from_env(buf, &removed);
    EXPECT_STREQ(buf, "/opt/x");
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(end, buf + 6);
    unsetenv("OVDIR");
    setenv("ORVANE10", "/srv/o", 1);
    install_dir_from_env(buf, &removed);
    EXPECT_STREQ(buf, "/srv/o");
    EXPECT_EQ(removed, 0);
    unsetenv("ORVANE10");
    end = install_dir_from_env(buf, &removed);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(end, buf);
    std::string long_value(5000, 'a');
    setenv("KELMAR", long_value.c_str(), 1);
    errno = 0;
    company_dir_from_env(buf, &removed);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(errno, ENAMETOOLONG);
    setenv("KELMAR", "/k/", 1);
    company_dir_from_env(buf, &removed);
    EXPECT_STREQ(buf, "/k");
    unsetenv("KELMAR");
}

TEST(ProcessFacts, Cached) {
    EXPECT_GT(open_file_limit(), 0);
    EXPECT_EQ(open_file_limit(), open_file_limit());
    EXPECT_TRUE(threads_present());
}

}  // namespace
