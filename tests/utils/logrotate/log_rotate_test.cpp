// Log rotation (.old, numbered series, dated names), disk space compared with
// df, and secret console input through a real pseudo-terminal: the typed
// secret must never appear in what the terminal shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/utils/lognames/scratch_files.h"
#include "utils/config/os_env.h"
#include "utils/messages/msg_catalog.h"
#include "utils/unix/log_rotate.h"
#include "utils/unix/path_names.h"
#include "utils/unix/secret_input.h"

namespace {

// Rotates logs in freshly emptied folders and follows each file by its content, since a rotation
// changes the names. Later steps in a test build on the files earlier steps left behind, so their
// order matters. Secret input is driven in two ways: through a child process on its own terminal,
// where the parent types and watches the screen, and through a pipe put in place of standard
// input. Results are compared as both text and length.
std::string scratch(const std::string &leaf) { return scratch_folder("logrotate", leaf); }

TEST(LogRotate, OldFileIsReplaced) {
    std::string d = scratch("old");
    put(d + "/server.log", "new");
    put(d + "/server.log.old", "older");
    // A count of -1 selects the single ".old" file, which is overwritten if present.
    EXPECT_TRUE(log_rotate((d + "/server.log").c_str(), -1));
    EXPECT_EQ(get(d + "/server.log.old"), "new");
    EXPECT_EQ(get(d + "/server.log"), "<missing>");
    EXPECT_FALSE(log_rotate((d + "/server.log").c_str(), -1));  // nothing to move
}

TEST(LogRotate, NumberedSeries) {
    std::string d = scratch("numbered");
    std::string log = d + "/req.log";
    // A free slot: the first one not present.
    put(log, "A");
    put(log + ".1", "1");
    // With ".1" taken and ".2" free the log simply becomes ".2"; nothing is shifted while a slot
    // is open.
    EXPECT_TRUE(log_rotate(log.c_str(), 3));
    EXPECT_EQ(get(log + ".2"), "A");
    // All present: 1 dropped, 2->1, 3->2, the log becomes 3 (newest highest).
    put(log + ".3", "3");
    put(log, "B");
    EXPECT_TRUE(log_rotate(log.c_str(), 3));
    // The slots held "1", "A" and "3" before the call. Each moves down by one, "1" is lost, and
    // "B" takes the top slot.
    EXPECT_EQ(get(log + ".1"), "A");
    EXPECT_EQ(get(log + ".2"), "3");
    EXPECT_EQ(get(log + ".3"), "B");
    EXPECT_EQ(get(log), "<missing>");
    // Count 0: the first free of up to 1000.
    put(log, "C");
    // Slots 1 to 3 are taken from the steps above, so the log lands in ".4" and the others stay
    // put.
    EXPECT_TRUE(log_rotate(log.c_str(), 0));
    EXPECT_EQ(get(log + ".4"), "C");
    char b[64];
    name_with_number(b, sizeof b, "x.log", 17);
    EXPECT_STREQ(b, "x.log.17");
    // Six bytes hold "x.log" and its terminator exactly. The number is then left out whole, not
    // cut to a part that would name another file.
    name_with_number(b, 6, "x.log", 17);
    EXPECT_STREQ(b, "x.log");
}

void fixed_date(LogDate *d) { *d = LogDate{2006, 3, 15}; }

TEST(LogRotate, DatedNames) {
    logname_date_hook = fixed_date;
    std::string d = scratch("dated");
    put(d + "/http.log", "one");
    put(d + "/06031500.txt", "taken");
    // The given extension replaces the log's own, and number 00 is taken, so 01 is used.
    EXPECT_TRUE(log_rename_dated((d + "/http.log").c_str(), "txt"));
    EXPECT_EQ(get(d + "/06031501.txt"), "one");
    EXPECT_EQ(get(d + "/06031500.txt"), "taken");
    // From 100 on the number is written without padding to two digits.
    for (int n = 2; n < 100; ++n) {
        // Together with 00 and 01 from above, this fills all hundred two-digit names.
        char name[32];
        snprintf(name, sizeof name, "/060315%02d.txt", n);
        put(d + name, "");
    }
    put(d + "/http.log", "two");
    // The extension works with or without its leading dot.
    EXPECT_TRUE(log_rename_dated((d + "/http.log").c_str(), ".txt"));
    EXPECT_EQ(get(d + "/060315100.txt"), "two");
    EXPECT_FALSE(log_rename_dated((d + "/absent.log").c_str(), "txt"));
}

TEST(DiskSpace, AgreesWithDf) {
    uint64_t free_bytes = 0, total = 0;
    std::string d = scratch("df");
    ASSERT_TRUE(os_disk_space(d.c_str(), &free_bytes, &total));
    EXPECT_GT(total, 0u);
    EXPECT_LE(free_bytes, total);
    // The options give one line per file system with sizes in bytes, and tail drops the heading.
    FILE *p = popen(("df -P -B1 '" + d + "' | tail -1").c_str(), "r");
    ASSERT_TRUE(p);
    char fs[512];
    unsigned long long blocks = 0, used = 0, avail = 0;
    ASSERT_EQ(fscanf(p, "%511s %llu %llu %llu", fs, &blocks, &used, &avail), 4);
    pclose(p);
    // Only the total is compared exactly, because free space can change between the two readings.
    EXPECT_EQ(total, blocks);
    EXPECT_FALSE(os_disk_space(nullptr, &free_bytes, &total));
    EXPECT_FALSE(os_disk_space("/no/such/dir/anywhere", &free_bytes, &total));
}

void print_to_stdout(const char *text) {
    // Writing straight to the descriptor makes the prompt visible at once; text held in a stdio
    // buffer would also be lost at _exit.
    ssize_t n = write(1, text, strlen(text));
    (void)n;
}

// Reads from the terminal until `want` shows up (or it closes); returns all.
std::string read_until(int fd, const std::string &want) {
    std::string seen;
    // At most 600 waits of 100 ms, so a silent terminal ends the test after about a minute instead
    // of hanging it.
    for (int i = 0; i < 600 && seen.find(want) == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char b[256];
        ssize_t n = read(fd, b, sizeof b);
        // Reading the master side fails once the child's side has closed, which ends the loop with
        // what was seen.
        if (n <= 0) break;
        seen.append(b, size_t(n));
    }
    return seen;
}

TEST(SecretInput, NoEchoStarsLimitAndBackspace) {
    // The child returns the secret through this pipe, because anything sent over the terminal
    // would show up in the text being searched. It must exist before the fork to be shared.
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(results[0]);
        // Eight characters and the terminator. The length goes in as the limit without the
        // terminator and comes back as the count read.
        char secret[9];
        size_t length = 8;
        read_secret_line(print_to_stdout, "Key: ", secret, &length);
        std::string r = std::to_string(length) + ":" + secret;
        ssize_t n = write(results[1], r.data(), r.size());
        // _exit keeps the child from running the test program's exit handlers and flushing its
        // copied buffers.
        _exit(n == ssize_t(r.size()) ? 0 : 1);
    }
    // With the parent's write end closed, the read below sees end of file if the child dies
    // without answering.
    close(results[1]);
    // A new terminal echoes by default, so nothing may be typed until the child has shown its
    // prompt.
    std::string shown = read_until(master, "Key: ");
    ASSERT_NE(shown.find("Key: "), std::string::npos) << shown;
    // Ten characters with a limit of 8, then delete, one more, return.
    const char typed[] = "hunter2XYZ\x7f!\r";
    // The limit keeps "hunter2X" and drops Y and Z. Delete removes the X, and "!" becomes the
    // eighth character. The array's terminator is not sent.
    ASSERT_EQ(write(master, typed, sizeof typed - 1), ssize_t(sizeof typed - 1));
    shown += read_until(master, "\r\n");
    int status = 0;
    // Waiting before reading cannot block the child, as its short answer fits in the pipe.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char r[64] = {};
    ssize_t n = read(results[0], r, sizeof r - 1);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(r, "8:hunter2!");
    close(results[0]);
    close(master);
    EXPECT_EQ(shown.find("hunter"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("XYZ"), std::string::npos) << shown;
    EXPECT_NE(shown.find("********"), std::string::npos) << shown;
    // Deleting a star means stepping back, writing a blank over it and stepping back again.
    EXPECT_NE(shown.find("\b \b"), std::string::npos) << shown;
}

// A message file with one prompt text, standing in for the server's files.
class PromptFile : public UTResFile {
public:
    int open(const char *) override { return is_open = 1; }
    void close() override { is_open = 0; }
    // Only message 77 has a text. The returned length is that of the text as it fitted the buffer,
    // so size must not be 0.
    size_t get_text(uint32_t id, char *buffer, size_t size) override {
        const char *t = id == 77 ? "Key for %1: " : "";
        snprintf(buffer, size, "%s", t);
        return strlen(buffer);
    }
    size_t get_wide_text(uint32_t, uint16_t *, size_t) override { return 0; }
    void make_file_name(char *buffer, const char *) override { buffer[0] = '\0'; }
};

// Global because the printing lambda below captures nothing.
std::string g_printed;

// Standard input reads the given text, then end of input, until destroyed.
class StdinText {
public:
    // The text is written before anyone reads, so it must fit in the pipe's buffer. Closing the
    // write end is what makes the reader see end of input. If a step fails, ok() stays false.
    explicit StdinText(const char *text) {
        int in[2];
        if (pipe(in) != 0) return;
        ssize_t n = ssize_t(strlen(text));
        bool written = write(in[1], text, size_t(n)) == n;
        close(in[1]);
        // Standard input is saved before dup2 replaces it, or it could not be restored.
        saved_ = dup(0);
        ok_ = written && saved_ >= 0 && dup2(in[0], 0) == 0;
        close(in[0]);
    }
    ~StdinText() {
        if (saved_ >= 0) {
            dup2(saved_, 0);
            close(saved_);
        }
    }
    // A copy would restore and close the same saved descriptor a second time.
    StdinText(const StdinText &) = delete;
    StdinText &operator=(const StdinText &) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

TEST(SecretInput, PromptFromAMessageAndEndOfInput) {
    PromptFile file;
    file.open("");
    msg_catalog cat;
    msg_catalog_init(&cat, nullptr);
    UTResFile *files[] = {&file};
    msg_catalog_set_files(&cat, files, 1);
    StdinText input("k3y\n");
    ASSERT_TRUE(input.ok());
    char secret[16];
    size_t length = 15;
    g_printed.clear();
    EXPECT_TRUE(prompt_secret(
        &cat, 77, [](const char *t) { g_printed += t; }, secret, &length, "demo.db"));
    // "%1" in the message is replaced by the last argument, "demo.db".
    EXPECT_EQ(g_printed, "Key for demo.db: ");
    // The newline ends the text and is not counted.
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(secret, "k3y");
    msg_catalog_destroy(&cat);
}

// The identifier differs between machines, so only the agreement of the two calls can be tested.
TEST(DiskSpace, PartitionOfAPath) { EXPECT_EQ(path_partition_query("/"), os_disk_id("/")); }

TEST(SecretInput, EndOfInputEndsTheText) {
    StdinText input("abc");
    ASSERT_TRUE(input.ok());
    char secret[16];
    size_t length = 15;
    // Without a print function or prompt the line is still read, and end of input after "abc"
    // counts as success.
    EXPECT_TRUE(read_secret_line(nullptr, nullptr, secret, &length));
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(secret, "abc");
}

}  // namespace
