// Bounded text routines, the size parser, UUID text forms and the
// deliberate crash, as tables of cases.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "utils/streams/dbg_hooks.h"
#include "utils/streams/txt_buffer.h"
#include "utils/streams/uuid_text.h"

namespace {

// A buffer with guard bytes on both sides to catch any write outside it.
struct Guarded {
    // The writable area starts 8 bytes in, so a case of capacity n has 8 guard bytes in front and
    // 72 - n behind. The sizes used in this file stay at 11 or below, which leaves a long stretch
    // behind to catch an overrun.
    char bytes[80];
    char *buf() { return bytes + 8; }
    Guarded() { memset(bytes, '#', sizeof bytes); }
    // Here size is the capacity handed to the routine, not the length of the text. Bytes after the
    // terminator but inside the capacity may change; bytes before buf() or from buf() + size on
    // may not.
    bool guards_intact(size_t size) const {
        for (size_t i = 0; i < 8; ++i)
            if (bytes[i] != '#') return false;
        for (size_t i = 8 + size; i < sizeof bytes; ++i)
            if (bytes[i] != '#') return false;
        return true;
    }
};

}  // namespace

// The result is 1 when the whole source and its terminator fit, 0 when it was cut. A cut copy is
// still terminated: "abcdef" into 4 gives "abc".
TEST(TxtBuffer, Copy) {
    struct Case {
        const char *src;
        size_t size;
        const char *text;
        int result;
        // Room left, counting the byte the terminator occupies: "ab" into 4 leaves 2. When only
        // the terminator's byte would remain, 0 is reported instead, as for "abc" into 4.
        size_t left;
        // Goes with left, since the two add up to size. With room left, end is on the terminator,
        // ready for more text; with none left it is dst + size, one past the terminator.
        long end_offset;  // end - dst
    } cases[] = {
        {"abcdef", 4, "abc", 0, 0, 4}, {"ab", 4, "ab", 1, 2, 2},   {"abc", 4, "abc", 1, 0, 4},
        {"", 4, "", 1, 4, 0},          {"abcdef", 1, "", 0, 0, 1}, {"x", 2, "x", 1, 0, 2},
    };
    for (const Case &c : cases) {
        Guarded g;
        char *end = nullptr;
        // No case expects 99, so a match proves that the routine stored the value itself.
        size_t left = 99;
        EXPECT_EQ(txt_copy(g.buf(), c.size, c.src, &end, &left), c.result) << c.src << " into " << c.size;
        EXPECT_STREQ(g.buf(), c.text);
        EXPECT_EQ(left, c.left) << c.src << " into " << c.size;
        EXPECT_EQ(end - g.buf(), c.end_offset) << c.src << " into " << c.size;
        EXPECT_TRUE(g.guards_intact(c.size));
    }
    // Size 0 writes nothing; a null source touches nothing.
    Guarded g;
    char *end = nullptr;
    size_t left = 99;
    // With no capacity there is no room even for a terminator, so the copy counts as cut, yet left
    // is still stored as 0.
    EXPECT_EQ(txt_copy(g.buf(), 0, "abc", &end, &left), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(g.guards_intact(0));
    // A marker address that is only compared, never dereferenced. It shows that the null-source
    // call returns without storing end, just as 99 shows it for left.
    end = reinterpret_cast<char *>(1);
    left = 99;
    EXPECT_EQ(txt_copy(g.buf(), 10, nullptr, &end, &left), 0);
    EXPECT_EQ(left, 99u);
    EXPECT_EQ(end, reinterpret_cast<char *>(1));
    EXPECT_EQ(txt_copy(g.buf(), 10, "ok", nullptr, nullptr), 1) << "out values are optional";
}

TEST(TxtBuffer, CopyNStopsAtLengthOrZeroByte) {
    struct Case {
        const char *src;
        // An upper bound on the characters taken. Reaching it counts as a complete copy, so
        // "abcdef" with 3 gives 1, and so does the zero byte that ends "ab\0cd" early. Only a lack
        // of room gives 0.
        size_t srclen;
        size_t size;
        const char *text;
        int result;
    } cases[] = {
        {"abcdef", 3, 10, "abc", 1},
        {"ab\0cd", 5, 10, "ab", 1},
        {"abcdef", 6, 4, "abc", 0},
        {"abc", 0, 4, "", 1},
    };
    for (const Case &c : cases) {
        Guarded g;
        EXPECT_EQ(txt_copy_n(g.buf(), c.size, c.src, c.srclen, nullptr, nullptr), c.result);
        EXPECT_STREQ(g.buf(), c.text);
        EXPECT_TRUE(g.guards_intact(c.size));
    }
}

// The capacity covers the text already there: "ab" plus "cdef" in 4 keeps one new character and
// returns 0. Appending an empty text to a full buffer succeeds, because nothing was lost.
TEST(TxtBuffer, Append) {
    struct Case {
        const char *start;
        size_t size;
        const char *src;
        const char *text;
        int result;
        size_t left;
    } cases[] = {
        {"ab", 5, "cd", "abcd", 1, 0}, {"ab", 8, "cd", "abcd", 1, 4}, {"ab", 4, "cdef", "abc", 0, 0},
        {"abc", 4, "d", "abc", 0, 0},  {"abc", 4, "", "abc", 1, 0},   {"", 3, "xy", "xy", 1, 0},
    };
    for (const Case &c : cases) {
        Guarded g;
        // Every start text is shorter than its size, so this setup step cannot disturb the guards.
        strcpy(g.buf(), c.start);
        size_t left = 99;
        char *end = nullptr;
        EXPECT_EQ(txt_append(g.buf(), c.size, c.src, &end, &left), c.result) << c.start << "+" << c.src;
        EXPECT_STREQ(g.buf(), c.text);
        EXPECT_EQ(left, c.left) << c.start << "+" << c.src;
        // With "ab" + "cd" in 8, left is 4 and end is buf + 4, the terminator. With the same texts
        // in 5, left is 0 and end is buf + 5, past it.
        EXPECT_EQ(end, g.buf() + c.size - c.left);
        EXPECT_TRUE(g.guards_intact(c.size));
    }
    // An existing text that fills the whole buffer (no terminator) takes
    // nothing more.
    Guarded g;
    // Copies no terminator, and the bytes that follow are '#', so a search for the end of the text
    // that ignored the capacity would run on into the guards.
    memcpy(g.buf(), "full", 4);
    EXPECT_EQ(txt_append(g.buf(), 4, "x", nullptr, nullptr), 0);
    // Compared as raw bytes because the buffer holds no terminator for a string comparison.
    EXPECT_EQ(memcmp(g.buf(), "full", 4), 0);
    EXPECT_TRUE(g.guards_intact(4));
    EXPECT_EQ(txt_append_n(g.buf(), 4, "xyz", 2, nullptr, nullptr), 0);
}

// The result is the text length, or -1 when text and terminator do not fit. Ten digits need 11
// bytes; in 8 the first seven remain, terminated, and the result is -1.
TEST(TxtBuffer, Format) {
    struct Case {
        size_t size;
        const char *arg;
        const char *text;
        int result;
    } cases[] = {
        {8, "0123456789", "0123456", -1},
        {11, "0123456789", "0123456789", 10},
        {1, "abc", "", -1},
        {4, "", "", 0},
    };
    for (const Case &c : cases) {
        Guarded g;
        EXPECT_EQ(txt_format(g.buf(), c.size, "%s", c.arg), c.result) << c.arg << " into " << c.size;
        EXPECT_STREQ(g.buf(), c.text);
        EXPECT_TRUE(g.guards_intact(c.size));
    }
    char buf[32];
    EXPECT_EQ(txt_format(buf, sizeof buf, "%d-%s-%03x", 42, "k", 10), 8);
    EXPECT_STREQ(buf, "42-k-00a");
}

TEST(TxtParseSize, Table) {
    struct Case {
        const char *text;
        // The base for percentages: "50%" of 1000 is 500. With a total of 0 a percentage is
        // refused, and value keeps the bare number.
        uint64_t total;
        // When 0, size suffixes are not recognised, so "5k" stops at the 'k' with value 5.
        int units;
        // Makes leftover text after a plain number a failure: "12x" gives 0 when set and 1 when
        // not, with the same value and stop. Text after an accepted suffix is left to the caller
        // through stop, so "5kxyz" succeeds even when strict.
        int strict;
        int result;
        // Stored on failure too. On overflow it is the number before the digit that no longer
        // fits, with stop on that digit; if the suffix would overflow, it is the unscaled number.
        // 17179869184G is 2^34 * 2^30 = 2^64, so value stays 17179869184 and stop is 11, at the
        // 'G'.
        uint64_t value;
        long stop;  // offset of stop in text; -1: end of text
    } cases[] = {
        {"  64k", 0, 1, 1, 1, 65536, -1},
        {"0x10", 0, 1, 1, 1, 16, -1},
        {"0xFFff", 0, 0, 1, 1, 65535, -1},
        {"2G", 0, 1, 1, 1, 2147483648ull, -1},
        {"3m", 0, 1, 1, 1, 3u << 20, -1},
        {"5kxyz", 0, 1, 1, 1, 5120, 2},
        {"5k", 0, 0, 1, 0, 5, 1},
        {"50%", 1000, 1, 1, 1, 500, -1},
        {"50p", 1000, 1, 1, 1, 500, -1},
        {"100P", 7, 1, 1, 1, 7, -1},
        {"150p", 1000, 1, 1, 0, 150, 3},
        {"50%", 0, 1, 1, 0, 50, 2},
        {"12x", 0, 1, 1, 0, 12, 2},
        {"12x", 0, 1, 0, 1, 12, 2},
        {"12 ", 0, 1, 1, 0, 12, 2},
        {"", 0, 1, 1, 1, 0, -1},
        {"   ", 0, 1, 1, 1, 0, -1},
        {"0x", 0, 1, 1, 1, 0, -1},
        {"0X10", 0, 1, 1, 0, 0, 1},
        {"18446744073709551615", 0, 1, 1, 1, UINT64_MAX, -1},
        // Values beyond 64 bits are refused instead of wrapping to a small size.
        {"18446744073709551616", 0, 1, 1, 0, 1844674407370955161ull, 19},
        {"0x10000000000000000", 0, 1, 1, 0, 0x1000000000000000ull, 18},
        {"17179869184G", 0, 1, 1, 0, 17179869184ull, 11},
        {"17179869183G", 0, 1, 1, 1, 17179869183ull << 30, -1},
        {"50%", UINT64_MAX, 1, 1, 1, UINT64_MAX / 2, -1},
    };
    for (const Case &c : cases) {
        uint64_t value = 12345;
        const char *stop = nullptr;
        int r = txt_parse_size(c.text, &value, c.total, c.units, c.strict, &stop);
        EXPECT_EQ(r, c.result) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        long expected_stop = c.stop < 0 ? static_cast<long>(strlen(c.text)) : c.stop;
        EXPECT_EQ(stop - c.text, expected_stop) << '"' << c.text << '"';
    }
    uint64_t value = 9;
    // A null text reads like an empty one: success with value 0.
    EXPECT_EQ(txt_parse_size(nullptr, &value, 0, 1, 1, nullptr), 1);
    EXPECT_EQ(value, 0u);
}

TEST(UuidText, Forms) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
    char text[40];
    memset(text, '#', sizeof text);
    EXPECT_EQ(uuid_to_text(bytes, text), 36);
    EXPECT_STREQ(text, "00010203-0405-0607-0809-0a0b0c0d0e0f");
    // The 36 characters end with a terminator at index 36, so index 37 is the first byte that must
    // stay untouched.
    EXPECT_EQ(text[37], '#');
    uint8_t high[16];
    memset(high, 0xAB, sizeof high);
    EXPECT_EQ(uuid_to_hex(high, text), 32);
    EXPECT_STREQ(text, "abababababababababababababababab");
}

TEST(UuidText, CopyBothOrders) {
    a_uuid_record a = {0x01020304u, 0x0506, 0x0708, 0x09, 0x0A, {1, 2, 3, 4, 5, 6}};
    a_uuid_record b, c;
    memset(&b, 0, sizeof b);
    memset(&c, 0, sizeof c);
    // Source first here; uuid_assign below takes the destination first. Swapping the arguments
    // would overwrite a with zeros.
    uuid_copy(&a, &b);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    uuid_assign(&c, &b);
    EXPECT_EQ(memcmp(&a, &c, sizeof a), 0);
}

TEST(DebugHooks, AnswersAndTheDeliberateCrash) {
    EXPECT_EQ(dbg_hook_command_line(), 0);
    EXPECT_EQ(dbg_hook_assert(), 0);
    EXPECT_EQ(os_getpid(), getpid());
    // The crash ends the process it runs in, so it happens in a child and the parent reads the
    // signal from the wait status.
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        // An inherited handler or ignored signal could keep SIGFPE from ending the child as the
        // parent expects.
        signal(SIGFPE, SIG_DFL);
        dbg_crash_now();
        // Reached only if the crash call returns; the normal exit then makes the WIFSIGNALED check
        // fail.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGFPE);
}
