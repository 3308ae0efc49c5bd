// Compressing and decompressing streams against real peers: gzip reads
// what the gzip kind writes; the decompressing kinds read what gzip and
// python3's zlib produce; input cut short or corrupted ends with an error.
#include "utils/streams/ut_zipstream.h"

#include "tests/support/test_files.h"
#include "tests/utils/streams/stream_doubles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The directory is asked for once, on the first call, and then shared by the tests here, so each
// file needs a name of its own.
std::string scratch(const std::string &name) {
    static const std::string dir = scratch_dir_in("zipstreams", "files");
    return dir + "/" + name;
}

// Text with repeats (compresses well) and a stretch of noise.
std::string sample(size_t n) {
    // The generator starts from a fixed seed, so a given n always yields the same bytes and a
    // shorter sample is a prefix of a longer one. Tests can therefore compare against it without
    // storing anything.
    std::string s;
    uint32_t x = 12345;
    while (s.size() < n) {
        s += "row " + std::to_string(s.size() % 977) + " of the sample table; ";
        for (int i = 0; i < 8; ++i) {
            x = x * 1103515245u + 12345u;
            // The top byte is used because the low bits of such a generator repeat after short
            // periods and would compress too well.
            s += char(x >> 24);
        }
    }
    // The last round usually overshoots n, and the surplus is cut here.
    s.resize(n);
    return s;
}

// Runs a peer tool without a shell; its standard output into *out.
int run(const std::vector<std::string> &argv, std::string *out = nullptr) { return run_program(argv, out); }

// Reads everything a stream gives, in chunks of `chunk` bytes; gives up
// after far more calls than the data can need, so a stream that never ends
// fails the test instead of hanging it.
std::string drain(UTIStream &in, unsigned chunk, bool *ended) {
    std::string out;
    std::vector<char> buf(chunk);
    // Reads that return 0 count as calls too. The largest need here is about 200000 calls, for
    // 200000 bytes read one at a time, well under the limit. Callers must check *ended, because
    // the text returned on giving up looks like any other.
    for (int calls = 0; calls < 1000000 && !in.AtEnd(); ++calls) out.append(buf.data(), in.Read(buf.data(), chunk));
    *ended = in.AtEnd();
    return out;
}

// Decompresses the same bytes through one of three sources: a memory block, an unbuffered stream
// of 300-byte chunks, or a 100-byte window refilled 77 bytes at a time. The chunk size has a
// second role: when it leaves 2 on division by 3, the refilled window is used and buffered_source
// is ignored. So 4097 and 998 pick the window, while 1, 1000, 4096 and 70000 do not.
std::string decompress_through(const std::string &compressed, int kind, bool buffered_source, unsigned chunk, int *last,
                               bool *ended) {
    UTBufIStream mem(compressed.data(), unsigned(compressed.size()));
    ChunkIStream chunks(compressed, 300);
    // Each source is declared before z, which keeps a pointer to the one chosen and so must be
    // destroyed first.
    UTIStream *src = buffered_source ? static_cast<UTIStream *>(&mem) : &chunks;
    // A buffered source whose window is refilled from an unbuffered one.
    ChunkIStream behind(compressed, 77);
    uint8_t window[100];
    UTIStreamBuffer refilled(&behind, window, sizeof window);
    if (chunk % 3 == 2) src = &refilled;
    UTZipIStream z(src, kind, 0, 15, 8, 0);
    std::string out = drain(z, chunk, ended);
    *last = z.LastResult();
    return out;
}

}  // namespace

TEST(ZipOStream, GzipKindIsReadByGzip) {
    const std::string data = sample(300000);
    const std::string path = scratch("out.gz");
    {
        // Destruction runs backwards: z, then the buffer, which writes its pending bytes, then the
        // file. gzip may read the path only after this block has closed.
        PosixOStream file;
        ASSERT_TRUE(file.Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        uint8_t buf[512];
        UTOStreamBuffer buffered(&file, buf, sizeof buf);
        UTZipOStream z(&buffered, UT_ZIP_COMPRESS_GZIP, 9, 15, 8, 0);
        // Odd write sizes cross every window boundary.
        for (size_t at = 0; at < data.size();) {
            // The write sizes start at 1, 2, 4, 8 and double up to 4096 at offset 4095; then the
            // remainder by 5000 makes them irregular, with 3192 at offset 8191.
            unsigned n = unsigned(std::min<size_t>(data.size() - at, 1 + (at % 5000)));
            ASSERT_EQ(z.Write(data.data() + at, n), n);
            at += n;
        }
        z.Finish();
        EXPECT_TRUE(z.Complete());
        EXPECT_EQ(z.Write("more", 4), 0u) << "nothing is accepted after the finish";
    }
    // gzip checks the trailer's checksum and length itself, so a stream that merely decompresses
    // is not enough to pass.
    ASSERT_EQ(run({"gzip", "-t", path}), 0);
    std::string plain;
    ASSERT_EQ(run({"gzip", "-d", "-c", path}, &plain), 0);
    EXPECT_EQ(plain, data);
}

TEST(ZipIStream, CompressingKindReadsPlainAndGivesGzip) {
    const std::string data = sample(100000);
    ChunkIStream src(data, 999);
    // The compressor sits on the reading side here: plain text is pulled from src in pieces of up
    // to 999 bytes, and each Read hands out compressed bytes.
    UTZipIStream z(&src, UT_ZIP_COMPRESS_GZIP, 6, 15, 8, 0);
    bool ended = false;
    const std::string gz = drain(z, 700, &ended);
    ASSERT_TRUE(ended);
    EXPECT_EQ(z.LastResult(), 0);
    const std::string path = scratch("pulled.gz");
    write_file(path, gz);
    std::string plain;
    ASSERT_EQ(run({"gzip", "-d", "-c", path}, &plain), 0);
    EXPECT_EQ(plain, data);
}

// The name serves only the failure messages. The test appends the input path to the command, so
// for python3 -c it arrives as sys.argv[1].
struct PeerCase {
    const char *name;
    std::vector<std::string> command;  // the input file follows; output on stdout
    int kind;
};

TEST(ZipIStream, DecompressingKindsReadWhatThePeersWrote) {
    const std::string data = sample(200000);
    const std::string plain = scratch("peer.plain");
    write_file(plain, data);
    // Both wrappers are tried, each with the automatic kind and with the kind that names it. The
    // window value 31 in the last script is zlib's 15 plus 16, which asks for gzip framing instead
    // of a zlib header.
    const PeerCase cases[] = {
        {"gzip, auto", {"gzip", "-c", "-9"}, UT_ZIP_DECOMPRESS_AUTO},
        {"gzip, gzip kind", {"gzip", "-c", "-1"}, UT_ZIP_DECOMPRESS_GZIP},
        {"python zlib, auto",
         {"python3", "-c", "import sys,zlib;sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],'rb').read(),9))"},
         UT_ZIP_DECOMPRESS_AUTO},
        {"python zlib, zlib kind",
         {"python3", "-c", "import sys,zlib;sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],'rb').read()))"},
         UT_ZIP_DECOMPRESS},
        {"python gzip framing, auto",
         {"python3", "-c",
          "import sys,zlib;c=zlib.compressobj(6,zlib.DEFLATED,31);"
          "sys.stdout.buffer.write(c.compress(open(sys.argv[1],'rb').read())+c.flush())"},
         UT_ZIP_DECOMPRESS_AUTO},
    };
    for (const PeerCase &c : cases) {
        std::vector<std::string> argv = c.command;
        argv.push_back(plain);
        std::string compressed;
        ASSERT_EQ(run(argv, &compressed), 0) << c.name;
        for (bool buffered : {true, false}) {
            for (unsigned chunk : {1u, 4096u, 4097u, 70000u}) {
                if (chunk == 1 && !buffered) continue;  // byte-at-a-time is slow under emulation; once is enough
                // A start value other than 0 makes sure that a success really was reported.
                int last = -99;
                bool ended = false;
                std::string got = decompress_through(compressed, c.kind, buffered, chunk, &last, &ended);
                EXPECT_TRUE(ended) << c.name;
                EXPECT_EQ(last, 0) << c.name;
                // The comparison is made outside the macro so that a mismatch does not print
                // 200000 bytes twice.
                EXPECT_TRUE(got == data) << c.name << " buffered " << buffered << " chunk " << chunk;
            }
        }
    }
}

TEST(ZipIStream, TruncatedInputEndsWithAnError) {
    const std::string data = sample(50000);
    std::string gz;
    {
        CollectOStream sink;
        UTZipOStream z(&sink, UT_ZIP_COMPRESS_GZIP, 6, 15, 8, 0);
        z.Write(data.data(), unsigned(data.size()));
        z.Finish();
        // The copy is taken after Finish, since until then the compressor may hold back data and
        // the trailer.
        gz = sink.text;
    }
    // Besides guarding against an empty result, this keeps the subtractions below from wrapping
    // around in size_t.
    ASSERT_GT(gz.size(), 100u);
    // Cut inside the header, inside the deflate data, and inside the trailer.
    const size_t cuts[] = {0, 1, 5, 10, 11, 200, gz.size() / 2, gz.size() - 9, gz.size() - 4, gz.size() - 1};
    for (size_t cut : cuts) {
        for (bool buffered : {true, false}) {
            int last = 0;
            bool ended = false;
            std::string got =
                decompress_through(gz.substr(0, cut), UT_ZIP_DECOMPRESS_AUTO, buffered, 1000, &last, &ended);
            EXPECT_TRUE(ended) << "cut " << cut;
            EXPECT_NE(last, 0) << "cut " << cut << " must end with an error";
            EXPECT_EQ(got, data.substr(0, got.size())) << "what came out is a true prefix";
            // The same through a refilled window (a chunk size of 2 mod 3).
            got = decompress_through(gz.substr(0, cut), UT_ZIP_DECOMPRESS_AUTO, buffered, 998, &last, &ended);
            EXPECT_TRUE(ended) << "cut " << cut;
            EXPECT_NE(last, 0) << "cut " << cut << " must end with an error";
            EXPECT_EQ(got, data.substr(0, got.size())) << "what came out is a true prefix";
        }
    }
}

TEST(ZipIStream, CorruptInputEndsWithAnError) {
    const std::string data = sample(20000);
    CollectOStream sink;
    {
        UTZipOStream z(&sink, UT_ZIP_COMPRESS, 6, 15, 8, 0);
        z.Write(data.data(), unsigned(data.size()));
    }  // the destructor finishes
    std::string bad = sink.text;
    // XOR with a nonzero value is sure to change the byte. The damage may break the deflate codes
    // or only alter the text, in which case the Adler-32 checksum at the end catches it; hence the
    // test asks for an error but not for a particular one.
    bad[bad.size() / 2] ^= 0x55;
    bad[bad.size() / 2 + 1] ^= 0xAA;
    int last = 0;
    bool ended = false;
    decompress_through(bad, UT_ZIP_DECOMPRESS_AUTO, true, 4096, &last, &ended);
    EXPECT_TRUE(ended);
    EXPECT_NE(last, 0);

    // The first byte, 0x70, starts neither a gzip header nor a zlib one, whose low four bits must
    // be 8, so the error comes from the header and is known exactly.
    const std::string not_compressed = "plain text, no header at all";
    decompress_through(not_compressed, UT_ZIP_DECOMPRESS_AUTO, false, 64, &last, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(last, Z_DATA_ERROR);
}

TEST(ZipOStream, RawRoundTripAndTruncatedDecompression) {
    const std::string data = sample(80000);
    CollectOStream raw;
    {
        // Negative window bits mean raw deflate in zlib, without header or trailer. Nothing in the
        // data says so, so the reading side must pass -15 too.
        UTZipOStream z(&raw, UT_ZIP_COMPRESS, 9, -15, 8, 0);
        EXPECT_EQ(z.Write(data.data(), unsigned(data.size())), unsigned(data.size()));
    }
    // Decompressing on the output side, into a memory area.
    std::vector<char> area(data.size() + 1);
    {
        UTBufOStream target(area.data(), unsigned(area.size()));
        UTZipOStream z(&target, UT_ZIP_DECOMPRESS, 0, -15, 8, 0);
        z.Write(raw.text.data(), unsigned(raw.text.size()));
        z.Finish();
        EXPECT_TRUE(z.Complete());
        EXPECT_EQ(z.LastResult(), 0);
        EXPECT_EQ(std::string(area.data(), target.Length()), data);
    }
    // The same, cut short: finishing stops with an error and no hang.
    {
        UTBufOStream target(area.data(), unsigned(area.size()));
        UTZipOStream z(&target, UT_ZIP_DECOMPRESS, 0, -15, 8, 0);
        // Raw data has no checksum; what gives the cut away is that the final deflate block never
        // ends.
        z.Write(raw.text.data(), unsigned(raw.text.size() / 2));
        z.Finish();
        EXPECT_FALSE(z.Complete());
        EXPECT_NE(z.LastResult(), 0);
        EXPECT_EQ(z.Write("x", 1), 0u);
    }
}

TEST(ZipStreams, BadParametersLeaveADeadStream) {
    UTBufIStream src("abc", 3);
    int init = 0;
    // Level 42 lies outside zlib's -1 to 9, and so do window bits of 99 below. The constructor
    // reports this through init; the stream then acts as ended, so a loop that reads until AtEnd
    // still stops.
    UTZipIStream z(&src, UT_ZIP_COMPRESS, 42, 15, 8, 0, &init);
    EXPECT_EQ(init, Z_STREAM_ERROR);
    char buf[8];
    EXPECT_EQ(z.Read(buf, sizeof buf), 0u);
    EXPECT_TRUE(z.AtEnd());
    CollectOStream sink;
    UTZipOStream o(&sink, UT_ZIP_COMPRESS, 6, 99, 8, 0, &init);
    EXPECT_EQ(init, Z_STREAM_ERROR);
    EXPECT_EQ(o.Write("abc", 3), 0u);
}

TEST(ZipDecompressIStream, DetectsEitherWrapperOverAFile) {
    const std::string data = sample(123457);
    for (int kind : {UT_ZIP_COMPRESS, UT_ZIP_COMPRESS_GZIP}) {
        const std::string path = scratch("detect.z");
        {
            PosixOStream file;
            ASSERT_TRUE(file.Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
            // z is declared after the file so that its destructor can write the last compressed
            // bytes while the file is still open.
            UTZipOStream z(&file, kind, 6, 15, 8, 0);  // an unbuffered target
            z.Write(data.data(), unsigned(data.size()));
        }
        PosixIStream file;
        ASSERT_TRUE(file.Open(path.c_str(), O_RDONLY, 0));
        // No kind is passed: the wrapper has to be recognised from the first bytes of the file.
        UTZipDecompressIStream z(&file);  // an unbuffered source
        bool ended = false;
        EXPECT_TRUE(drain(z, 5000, &ended) == data) << "kind " << kind;
        EXPECT_TRUE(ended);
        EXPECT_EQ(z.LastResult(), 0);
    }
}
