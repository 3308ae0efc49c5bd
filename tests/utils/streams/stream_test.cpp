// Byte streams: the window protocol of the buffered forms, the memory and
// buffering forms, the unbuffered fall-backs, and the file streams with a
// lock held by another process.
#include "utils/streams/ut_stream.h"

#include "tests/support/test_files.h"
#include "tests/utils/streams/stream_doubles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Byte i is i * 131 + i / 7, cut to 8 bits. The product alone would repeat every 256 bytes; the
// quotient shifts each round, so byte 0 is 0 but byte 256 is 36. A block that is lost, doubled or
// swapped therefore shows up in a comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 7) & 0xFF);
    return s;
}

}  // namespace

TEST(BufIStream, ReadsTheBlockThenEnds) {
    const std::string data = "hello, stream";
    UTBufIStream in(data.data(), unsigned(data.size()));
    char buf[32] = {};
    EXPECT_EQ(ut_read_inline(&in, buf, 0), 0u);
    EXPECT_FALSE(in.AtEnd()) << "a read of 0 bytes must not fill";
    EXPECT_EQ(ut_read_inline(&in, buf, 5), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Asking for more than is left delivers the rest and ends the stream.
    EXPECT_EQ(in.Read(buf, 20), unsigned(data.size() - 5));
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(in.Read(buf, 1), 0u);
}

TEST(BufIStream, EmptyBlockEndsOnFirstRead) {
    UTBufIStream in("", 0);
    char c;
    EXPECT_EQ(in.Read(&c, 1), 0u);
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(in.cur_, nullptr);
}

TEST(IStreamBuffer, ReassemblesAnUnbufferedSourceAcrossFills) {
    // Buffer sizes around the source's chunking and the read sizes.
    for (unsigned bufsize : {1u, 3u, 7u, 64u, 4096u}) {
        for (unsigned chunk : {1u, 5u, 1000u}) {
            // 10007 is prime, so no buffer, chunk or read size above 1 divides it and the data
            // ends in a short piece: reads of 37 leave 17 bytes for the last one.
            const std::string data = pattern(10007);
            ChunkIStream src(data, chunk);
            std::vector<uint8_t> buffer(bufsize);
            UTIStreamBuffer in(&src, buffer.data(), bufsize);
            std::string got;
            char buf[37];
            // The loop relies on AtEnd and not on a short count, since the last read may both
            // deliver bytes and end the stream.
            while (!in.AtEnd()) {
                unsigned k = ut_read_inline(&in, buf, sizeof buf);
                got.append(buf, k);
            }
            EXPECT_EQ(got, data) << "buffer " << bufsize << " chunk " << chunk;
        }
    }
}

TEST(IStreamBuffer, SkipAndCopyTo) {
    const std::string data = pattern(9000);
    ChunkIStream src(data, 333);
    uint8_t buffer[100];
    UTIStreamBuffer in(&src, buffer, sizeof buffer);
    EXPECT_EQ(in.Skip(1234), 1234u);
    // The sink and obuf are declared outside the block because the destructor of out still uses
    // both; sink.text is complete only once that block has closed.
    CollectOStream sink;
    uint8_t obuf[50];
    {
        UTOStreamBuffer out(&sink, obuf, sizeof obuf);
        in.CopyTo(&out, 5000);
        EXPECT_FALSE(out.Failed());
    }  // the destructor writes what is pending
    // 1234 bytes were skipped and 5000 copied, so the stream stands at 6234 and 2766 of the 9000
    // bytes are left for the last Skip.
    EXPECT_EQ(sink.text, data.substr(1234, 5000));
    // Skipping past the end reports what was skipped and ends the stream.
    EXPECT_EQ(in.Skip(100000), unsigned(data.size() - 6234));
    EXPECT_TRUE(in.AtEnd());
}

TEST(UnbufferedIStream, SkipPastTheEndCountsWholeChunks) {
    ChunkIStream in(std::string(100, 'x'), 100);
    // Only 100 bytes exist, yet the unbuffered Skip reports the 5000 asked for, unlike
    // UTIStreamBuffer, which reports the bytes it really passed. A caller learns from AtEnd, not
    // from the count, that the source ran out. Once ended, a further Skip gives 0.
    EXPECT_EQ(in.Skip(5000), 5000u);
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(in.Skip(10), 0u);
}

TEST(UnbufferedIStream, CopyToStopsAtTheEnd) {
    const std::string data = pattern(10000);
    ChunkIStream in(data, 777);
    // The area is twice the size of the data, so only the end of the source can stop the copy.
    char area[20000];
    UTBufOStream out(area, sizeof area);
    in.CopyTo(&out, 50000);
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(std::string(area, out.Length()), data);
}

TEST(BufOStream, FullAreaRefusesTheRest) {
    char area[8];
    UTBufOStream out(area, sizeof area);
    // The inline path never fills the window to its last byte.
    EXPECT_EQ(ut_write_inline(&out, "abcdefg", 7), 7u);
    EXPECT_EQ(out.Length(), 7u);
    // Seven of the eight bytes are taken, so X fits while Y and Z do not. The short count comes
    // with a failed state that lasts: the next Write gets 0 even for a single byte.
    EXPECT_EQ(ut_write_inline(&out, "XYZ", 3), 1u) << "only the byte that fits";
    EXPECT_TRUE(out.Failed());
    EXPECT_EQ(out.Write("Q", 1), 0u);
    EXPECT_EQ(std::string(area, 8), "abcdefgX");
}

TEST(BufOStream, WriteOfExactlyTheFreeSpaceFillsTheWindow) {
    char area[4];
    UTBufOStream out(area, sizeof area);
    // Filling the area exactly is still a success; the stream fails only when a byte has to be
    // refused.
    EXPECT_EQ(out.Write("wxyz", 4), 4u);
    EXPECT_FALSE(out.Failed());
    EXPECT_EQ(out.Length(), 4u);
}

TEST(BufferedOStream, NumberWritersChain) {
    char area[128];
    UTBufOStream out(area, sizeof area);
    // The writers add no separators, so the expected text is the five numbers run together:
    // 4294967295, -2147483648, 0, 0.5 and -1e+300. The smallest int is spelled as a subtraction
    // because 2147483648 itself does not fit an int.
    out.WriteUInt(4294967295u).WriteInt(-2147483647 - 1).WriteUInt(0).WriteDouble(0.5).WriteDouble(-1e300);
    std::string text(area, out.Length());
    EXPECT_EQ(text, "4294967295-214748364800.5-1e+300");
}

// Formatted text: a text longer than the 1024-byte format buffer is cut to
// its first 1023 bytes; a formatting that fails (a wide character the C
// locale cannot write) still writes what came before the failure.
TEST(BufferedOStream, PrintfCutsLongTextsAndKeepsWhatAFailureLeft) {
    static char area[4096];
    UTBufOStream out(area, sizeof area);
    const std::string longText(2000, 'x');
    // The prefix "12.5|" takes 5 of the 1023 characters that are kept, which leaves 1018 for the
    // x's.
    out.Printf("%.5g|%s", 12.5, longText.c_str());
    EXPECT_EQ(std::string(area, out.Length()), "12.5|" + std::string(1018, 'x'));
    UTBufOStream again(area, sizeof area);
    // The conversion fails at the euro sign, so the c after it is never formatted. A formatting
    // failure is not a stream failure: out of room and bad text are kept apart.
    again.Printf("ab%lsc", L"\x20AC");
    EXPECT_EQ(std::string(area, again.Length()), "ab");
    EXPECT_FALSE(again.Failed());
}

TEST(OStreamBuffer, FailedTargetFailsTheBuffer) {
    char small[10];
    UTBufOStream target(small, sizeof small);
    uint8_t buf[4];
    UTOStreamBuffer out(&target, buf, sizeof buf);
    const std::string data = pattern(100);
    // The target takes 10 bytes at most. The exact count returned depends on how much sat in the
    // 4-byte buffer when the target refused, so the test asks only for less than 100.
    unsigned put = out.Write(data.data(), unsigned(data.size()));
    EXPECT_LT(put, 100u);
    EXPECT_TRUE(out.Failed());
    EXPECT_EQ(out.Write("a", 1), 0u);
}

TEST(ReadChar, CharactersOfTheClassTable) {
    uint8_t classes[256] = {};
    // A class is the number of bytes that follow the lead byte: 0 for a plain character, 1 after
    // 0xC3, 2 after 0xE2. The record's count is thus class + 1, unless the input ends first.
    classes[0xC3] = 1;                                    // two-byte characters
    classes[0xE2] = 2;                                    // three-byte characters
    const char text[] = "a\xC3\xA9\xE2\x82\xAC\xE2\x82";  // last one cut short
    // The terminating NUL is left out; otherwise it would be taken as the third byte of the cut
    // character.
    UTBufIStream in(text, sizeof text - 1);
    UTBufferedIStream::CharRecord rec;
    rec.class_table = classes;
    struct Want {
        unsigned count;
        unsigned state;
        std::string bytes;
    };
    // The cut character gives the 2 bytes there are, still with state 3; only a call that finds
    // nothing at all gives count 0 and state 0.
    const Want wants[] = {{1, 3, "a"}, {2, 3, "\xC3\xA9"}, {3, 3, "\xE2\x82\xAC"}, {2, 3, "\xE2\x82"}, {0, 0, ""}};
    for (const Want &w : wants) {
        in.ReadChar(&rec);
        EXPECT_EQ(rec.count, w.count);
        EXPECT_EQ(rec.state, w.state);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.bytes), rec.count), w.bytes);
    }
    EXPECT_TRUE(in.AtEnd());
}

TEST(PosixStreams, WriteThenReadBackAndErrors) {
    const std::string path = scratch_dir_in("streams", "posix") + "/posix.bin";
    const std::string data = pattern(70000);
    {
        PosixOStream out;
        ASSERT_TRUE(out.Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        EXPECT_NE(fcntl(out.Fd(), F_GETFD) & FD_CLOEXEC, 0) << "descriptors are close-on-exec";
        uint8_t buf[1000];
        UTOStreamBuffer b(&out, buf, sizeof buf);
        UTBufIStream src(data.data(), unsigned(data.size()));
        src.CopyTo(&b, unsigned(data.size()));
        // Up to 1000 bytes may still wait in buf, so they are drained before Failed is asked;
        // otherwise a late write error would go unnoticed.
        b.Drain();
        EXPECT_FALSE(out.Failed());
        // A write of zero bytes marks the stream failed.
        EXPECT_EQ(out.Write("", 0), 0u);
        EXPECT_TRUE(out.Failed());
        EXPECT_EQ(out.Write("x", 1), 0u);
    }
    PosixIStream in;
    ASSERT_TRUE(in.Open(path.c_str(), O_RDONLY, 0));
    std::string got;
    char chunk[4096];
    while (!in.AtEnd()) {
        unsigned k = in.Read(chunk, sizeof chunk);
        got.append(chunk, k);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(in.error_.code, 0);
    EXPECT_EQ(in.Close(), 0);
    // The first Close gives up the descriptor, so a second one has nothing to close and returns
    // -1.
    EXPECT_EQ(in.Close(), -1);

    PosixIStream missing;
    EXPECT_FALSE(missing.Open((path + ".none").c_str(), O_RDONLY, 0));
    EXPECT_EQ(missing.error_.kind, 0);
    EXPECT_EQ(missing.error_.code, ENOENT);
}

TEST(PosixStreams, OpenSharedRefusedWhileAnotherProcessHoldsTheLock) {
    const std::string path = scratch_dir_in("streams", "locked") + "/locked.bin";
    {
        PosixOStream create;
        ASSERT_TRUE(create.Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        create.Write("data", 4);
    }
    // Two pipes set the order: the child reports on ready once it holds the lock, then blocks on
    // release until the parent has made its attempts. The holder must be another process, since
    // such locks never conflict within one process.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // lockf needs a descriptor open for writing, even though the child writes nothing to the
        // file.
        int fd = open(path.c_str(), O_WRONLY);
        char c = (fd >= 0 && lockf(fd, F_LOCK, 0) == 0) ? 'L' : 'E';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        // _exit keeps the child from running the test program's exit handlers and flushing its
        // copied output buffers.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    PosixOStream writer;
    EXPECT_FALSE(writer.OpenShared(path.c_str(), O_WRONLY, 0, 0));
    // POSIX allows either error for a lock held elsewhere.
    EXPECT_TRUE(writer.error_.code == EAGAIN || writer.error_.code == EACCES) << "errno " << writer.error_.code;
    PosixIStream reader;
    EXPECT_FALSE(reader.OpenShared(path.c_str(), O_RDONLY, UT_SHARE_DENY_WRITE, 0))
        << "a deny-write open tests the lock";
    PosixIStream plain;
    EXPECT_TRUE(plain.OpenShared(path.c_str(), O_RDONLY, 0, 0)) << "plain reading takes no lock";

    (void)!write(release[1], "x", 1);
    int status = 0;
    // The lock goes away when its holder exits, so the parent waits for that before it tries
    // again.
    waitpid(child, &status, 0);
    EXPECT_TRUE(writer.OpenShared(path.c_str(), O_WRONLY, 0, 0)) << "free once the holder left";
    close(ready[0]);
    close(ready[1]);
    close(release[0]);
    close(release[1]);
}
