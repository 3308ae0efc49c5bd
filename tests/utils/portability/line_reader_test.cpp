// FdLineReader over pipes and files: a table of inputs with the lines each
// must give, including lines longer than the buffer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "utils/containers/fd_line_reader.h"

namespace {

// Runs FdLineReader over real descriptors and compares the lines it returns with fixed tables,
// generated lines and a simple model. read_all sends the input through a pipe from a second thread
// while the reader drains it, so inputs larger than the pipe can hold do not block. The random
// test passes the same input, size and skip setting to read_all and to reference, whose results
// must match piece for piece.
std::vector<std::string> read_all(const std::string &input, uint32_t size, int skip_long) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fds[1], input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        // Closing the write end is what gives the reader its end of input; without it the last
        // ReadLine would wait forever.
        close(fds[1]);
    });
    FdLineReader r;
    r.Init(fds[0], size, skip_long);
    std::vector<std::string> lines;
    while (char *l = r.ReadLine()) lines.emplace_back(l);
    EXPECT_EQ(r.ReadLine(), nullptr);  // stays at the end
    r.Release();
    // The read end stays open until the writer is done, since writing to a pipe with no reader
    // raises SIGPIPE.
    writer.join();
    close(fds[0]);
    return lines;
}

struct Case {
    const char *name;
    std::string input;
    uint32_t size;
    int skip_long;
    std::vector<std::string> lines;
};

// A size of 8 leaves 7 bytes for text, so "abcdefghij\n" comes as "abcdefg" and "hij\n". In the
// exact fit case the line feed is the eighth byte: it falls into the skipped rest and "abcdefg"
// comes without it.
TEST(FdLineReader, TableOfInputs) {
    const Case cases[] = {
        {"no final line feed", "a\nb", 4096, 0, {"a\n", "b"}},
        {"empty input", "", 4096, 0, {}},
        {"empty lines", "\n\n", 4096, 0, {"\n", "\n"}},
        {"line spans reads", "abc\ndefgh\nij\n", 8, 0, {"abc\n", "defgh\n", "ij\n"}},
        {"long line cut", "abcdefghij\nxy\n", 8, 0, {"abcdefg", "hij\n", "xy\n"}},
        {"long line skipped", "abcdefghij\nxy\n", 8, 1, {"abcdefg", "xy\n"}},
        {"exact fit then more", "abcdefg\nz\n", 8, 1, {"abcdefg", "z\n"}},
        {"size 1024 gets a byte more",
         std::string(1023, 'q') + "\nr\n",
         1024,
         0,
         {std::string(1023, 'q') + "\n", "r\n"}},
    };
    for (const auto &c : cases) EXPECT_EQ(read_all(c.input, c.size, c.skip_long), c.lines) << c.name;
}

TEST(FdLineReader, ManyLinesThroughASmallBuffer) {
    std::string input;
    std::vector<std::string> expected;
    // Lines have at most 46 bytes and fit in 99, so none is cut, while their changing lengths move
    // the buffer's edge through them.
    for (int i = 0; i < 3000; ++i) {
        std::string l = "line " + std::to_string(i) + std::string(size_t(i % 37), '.') + "\n";
        input += l;
        expected.push_back(l);
    }
    EXPECT_EQ(read_all(input, 100, 0), expected);
}

TEST(FdLineReader, ReadErrorEndsLikeEndOfInput) {
    FdLineReader r;
    // Reading descriptor -1 fails at once, and the caller gets the same nullptr as at end of
    // input.
    r.Init(-1, 4096, 0);
    EXPECT_EQ(r.ReadLine(), nullptr);
    r.Release();
}

}  // namespace

namespace {

// The lines a reader must give, computed the plain way: split at line feeds;
// a line that does not fit (size - 1 bytes without its line feed) comes in
// pieces of size - 1 bytes, or, with skip_long, its first piece only.
std::vector<std::string> reference(const std::string &input, uint32_t size, bool skip_long) {
    // Follows the reader's rule that a multiple of 1024 gets one byte more: 1024 becomes 1025 and
    // a piece holds 1024 bytes.
    if (size % 1024 == 0) size += 1;
    const size_t piece = size - 1;
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < input.size()) {
        size_t lf = input.find('\n', pos);
        // The line feed counts as part of its line, so it can push a line over the limit.
        size_t end = lf == std::string::npos ? input.size() : lf + 1;
        std::string line = input.substr(pos, end - pos);
        if (line.size() <= piece) {
            out.push_back(line);
        } else if (skip_long) {
            out.push_back(line.substr(0, piece));
        } else {
            for (size_t i = 0; i < line.size(); i += piece) out.push_back(line.substr(i, piece));
        }
        pos = end;
    }
    return out;
}

TEST(FdLineReader, RandomInputsAgainstAPlainSplit) {
    // The fixed seed gives the same inputs in each run, so a failure can be repeated.
    std::mt19937 g(5);
    for (int round = 0; round < 150; ++round) {
        // Sizes run from 4 to 43, giving pieces of 3 to 42 bytes.
        uint32_t size = 4 + g() % 40;
        bool skip = g() % 2 == 0;
        std::string input;
        int lines = int(g() % 30);
        for (int i = 0; i < lines; ++i) {
            // About a third of the lines may reach 99 bytes and the rest stay below 12, which
            // mixes cut lines with whole ones.
            size_t len = g() % 3 == 0 ? g() % 100 : g() % 12;
            for (size_t c = 0; c < len; ++c) input += char('a' + g() % 26);
            // Only the last line may lack its line feed.
            if (i + 1 < lines || g() % 2) input += '\n';
        }
        ASSERT_EQ(read_all(input, size, skip ? 1 : 0), reference(input, size, skip))
            << "size " << size << " skip " << skip << " input '" << input << "'";
    }
}

}  // namespace
