// Converting streams against iconv: writes byte by byte and in pieces into
// buffered and unbuffered targets, reads in pieces from buffered and
// unbuffered sources, targets that fill up or fail, malformed input stopping
// the stream with its worst status, and the one-call copy.
#include <gtest/gtest.h>

#include <string>

#include "tests/utils/locale/locale_test_util.h"
#include "utils/locale/conv_streams.h"

namespace {

using locale_test::hex;
using locale_test::run_tool;

// kSchemeAny lets the tests use a set's name from whichever naming scheme knows it.
const CharsetDef *cs(const char *n) { return cs_find_charset(n, kSchemeAny); }

// 38 bytes of UTF-8 with characters of one to four bytes, which become 46 bytes of UTF-16. The
// literal is broken before "e" and "b" because both are hex digits and would otherwise be read as
// part of the preceding \x escape.
const char kSample[] =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC a\xF0\x9F\x98\x80"
    "b "
    "\xED\x95\x9C\xEA\xB5\xAD caf\xC3\xA9";

// An ASSERT cannot be used in a function that returns a value, so a failing command is recorded
// here and the test goes on with whatever output came back.
std::string tool(const std::string &cmd, const std::string &in) {
    bool ok = false;
    std::string out = run_tool(cmd, in, &ok);
    EXPECT_TRUE(ok) << cmd;
    return out;
}

// Unbuffered target collecting everything; with a limit it accepts no more
// than `limit` bytes in total and then refuses.
struct CollectOStream : UTOStream {
    std::string data;
    // The largest size_t stands for no limit.
    size_t limit = size_t(-1);
    unsigned Write(const void *src, unsigned n) override {
        if (failed_) return 0;
        // data never grows past limit, as each write is clamped here, so the subtraction cannot
        // wrap. With limit 9 and 8 bytes held, a write of 4 takes 1 and sets the error.
        size_t take = std::min<size_t>(n, limit - data.size());
        data.append(static_cast<const char *>(src), take);
        if (take < n) SetError();
        return unsigned(take);
    }
};

// Unbuffered source handing out at most `piece` bytes per read.
struct PieceIStream : UTIStream {
    std::string data;
    size_t pos = 0;
    size_t piece = 1;
    unsigned Read(void *dst, unsigned n) override {
        // The smallest of the caller's room, the piece size and what is left. piece must stay
        // above 0, or the source ends on its first read.
        size_t take = std::min<size_t>({n, piece, data.size() - pos});
        memcpy(dst, data.data() + pos, take);
        pos += take;
        // The end is set by the read that finds nothing, not by the one handing out the last byte,
        // so a reader needs one more call to learn of it.
        if (take == 0) SetEnd();
        return unsigned(take);
    }
};

// Declared before the stream that points to h, so it is destroyed after that stream and closes the
// converter last.
struct Holder {
    CSConverter h;
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor.
    Holder(const char *target, const char *source) { EXPECT_EQ(h.Init(&cs_context(), cs(target), cs(source)), 1); }
    ~Holder() { h.Close(); }
};

TEST(ConvOStream, ByteByByteEqualsOneWriteAndIconv) {
    std::string expect = tool("iconv -f UTF-8 -t UTF-16LE", kSample);
    std::string in(kSample);
    for (int buffered = 0; buffered < 2; ++buffered) {
        // Pieces of 1, 2, 3 and 7 bytes cut multibyte characters between two writes, so the
        // partial character has to survive until the next call.
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), in.size()}) {
            Holder hold("UTF-16", "UTF-8");
            CollectOStream sink;
            // An odd size, so that two-byte UTF-16 units also straddle the window's edge.
            uint8_t window[5];
            UTOStreamBuffer buf(&sink, window, sizeof window);  // tiny window: drained often
            UTOStream *target = buffered ? static_cast<UTOStream *>(&buf) : &sink;
            {
                CSConvOStream conv(&hold.h, target);
                for (size_t at = 0; at < in.size(); at += piece) {
                    // The last piece may be short: with pieces of 7, the 38 bytes end in a piece
                    // of 3.
                    unsigned n = unsigned(std::min(piece, in.size() - at));
                    // All n bytes count as taken even when the piece ends inside a character and
                    // nothing can be put out for it yet.
                    ASSERT_EQ(conv.Write(in.data() + at, n), n) << "piece " << piece << " at " << at;
                    ASSERT_FALSE(conv.Failed());
                }
                EXPECT_EQ(conv.Flush(true), 0);
                // The totals run over all writes: 38 bytes in, 46 bytes out, whatever the piece
                // size.
                EXPECT_EQ(conv.bytes_consumed, in.size());
                EXPECT_EQ(conv.bytes_produced, expect.size());
                // Finished: a further write takes nothing.
                EXPECT_EQ(conv.Write("x", 1), 0u);
            }
            // Converted bytes may still sit in the window; they must reach the sink before its
            // data is compared. In the unbuffered round the window was never used.
            buf.Drain();
            EXPECT_EQ(hex(sink.data), hex(expect)) << "buffered " << buffered << " piece " << piece;
        }
    }
}

TEST(ConvOStream, FailingTargetStopsTheStream) {
    std::string in(kSample);
    // A memory area too small: the buffered target fails, the write returns
    // what was consumed before that.
    {
        Holder hold("UTF-16", "UTF-8");
        // Room for five UTF-16 units, where the whole sample needs 23.
        uint8_t area[10];
        UTBufOStream mem(area, sizeof area);
        CSConvOStream conv(&hold.h, &mem);
        unsigned took = conv.Write(in.data(), unsigned(in.size()));
        EXPECT_TRUE(conv.Failed());
        EXPECT_LT(took, in.size());
        EXPECT_GE(took, 4u);  // "Gr" + u-umlaut fill 8 of the 10 bytes at least
        EXPECT_EQ(conv.Write("a", 1), 0u);
    }
    // An unbuffered target refusing part of a chunk: no converted byte is
    // silently dropped while the stream still reports success.
    {
        Holder hold("UTF-16", "UTF-8");
        CollectOStream sink;
        // An odd limit, so the refusal falls in the middle of the fifth UTF-16 unit.
        sink.limit = 9;
        CSConvOStream conv(&hold.h, &sink);
        conv.Write(in.data(), unsigned(in.size()));
        EXPECT_TRUE(conv.Failed());
    }
}

TEST(ConvOStream, MalformedInputRecordsWorstStatus) {
    Holder hold("UTF-16", "UTF-8");
    // With this flag set the converter stops at a malformed sequence instead of substituting
    // U+FFFD and going on.
    hold.h->mode = kCsMalformed;
    CollectOStream sink;
    CSConvOStream conv(&hold.h, &sink);
    const char bad[] =
        "ab\xC0\x80"
        "cd";
    conv.Write(bad, 6);
    EXPECT_TRUE(conv.Failed());
    EXPECT_EQ(conv.worst_status, kConvMalformed);
    // Neither a substitute nor the "cd" behind the bad bytes may reach the sink. The explicit
    // length 4 keeps the zero bytes in the expected string.
    EXPECT_EQ(hex(sink.data), hex(std::string("a\0b\0", 4)));
}

TEST(ConvIStream, PiecesFromBothSourceKindsEqualIconv) {
    struct Case {
        const char *target;
        const char *source;
        const char *tool;
    };
    const Case cases[] = {
        {"UTF-16", "UTF-8", "iconv -f UTF-8 -t UTF-16LE"},
        {"UTF-8", "windows-1252", "iconv -f CP1252 -t UTF-8"},
        {"Shift_JIS", "UTF-8", "iconv -f UTF-8 -t SHIFT_JIS"},
        {"UTF-8", "EUC-KR", "iconv -f EUC-KR -t UTF-8"},
    };
    const std::string jp = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ABC \xE6\xBC\xA2\xE5\xAD\x97";
    const std::string kr = "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 ABC";
    for (const Case &c : cases) {
        // Each pair gets a text that both of its sets can hold, because iconv fails on a character
        // missing from the target.
        std::string utf8 = std::string(c.source) == "windows-1252" ? "caf\xC3\xA9 \xE2\x82\xAC \xC3\xBF"
                           : std::string(c.target) == "Shift_JIS"  ? jp
                           : std::string(c.source) == "EUC-KR"     ? kr
                                                                   : kSample;
        std::string in =
            std::string(c.source) == "UTF-8"
                ? utf8
                : tool(std::string("iconv -f UTF-8 -t ") + (std::string(c.source) == "EUC-KR" ? "EUC-KR" : "CP1252"),
                       utf8);
        // Repeat so the text crosses the 512-byte staging area.
        std::string big;
        // For the UTF-8 to UTF-16 pair this makes 1520 bytes of input and 1840 of output.
        for (int i = 0; i < 40; ++i) big += in;
        std::string expect = tool(c.tool, big);
        for (int buffered = 0; buffered < 2; ++buffered) {
            // Reads of 1 and 3 bytes cut output characters apart; 5000 exceeds the whole output
            // and sets the size of chunk.
            for (unsigned read_size : {1u, 3u, 64u, 5000u}) {
                Holder hold(c.target, c.source);
                PieceIStream raw;
                raw.data = big;
                // 13 for the source and 7 for the window do not line up with character lengths, so
                // input characters get split at changing places.
                raw.piece = 13;
                uint8_t window[7];
                UTIStreamBuffer buf(&raw, window, sizeof window);
                UTIStream *source = buffered ? static_cast<UTIStream *>(&buf) : &raw;
                CSConvIStream conv(&hold.h, source);
                std::string got;
                char chunk[5000];
                // The guard keeps a stream that never reports its end from looping forever;
                // reading one byte at a time needs only some two thousand rounds.
                for (int guard = 0; guard < 1000000 && !conv.AtEnd(); ++guard)
                    got.append(chunk, conv.Read(chunk, read_size));
                EXPECT_EQ(conv.worst_status, 0);
                EXPECT_EQ(got.size(), expect.size()) << c.source << " -> " << c.target << " read " << read_size;
                // Compared as a bool so that a mismatch does not print both long strings.
                EXPECT_TRUE(got == expect) << c.source << " -> " << c.target << " buffered " << buffered;
            }
        }
    }
}

TEST(ConvIStream, MalformedSequenceEndsTheStream) {
    for (int buffered = 0; buffered < 2; ++buffered) {
        Holder hold("UTF-16", "UTF-8");
        hold.h->mode = kCsMalformed;
        PieceIStream raw;
        raw.data = "abc\x80zzz";
        // More than the 7 bytes of data, so the unbuffered source hands out everything, bad byte
        // included, in one read.
        raw.piece = 100;
        // Reads from raw.data's own storage, so that string must not change while mem is in use.
        UTBufIStream mem(raw.data.data(), unsigned(raw.data.size()));
        UTIStream *source = buffered ? static_cast<UTIStream *>(&mem) : &raw;
        CSConvIStream conv(&hold.h, source);
        char out[64];
        unsigned n = conv.Read(out, sizeof out);
        EXPECT_EQ(hex(std::string(out, n)), hex(std::string("a\0b\0c\0", 6)));
        EXPECT_TRUE(conv.AtEnd());
        EXPECT_EQ(conv.worst_status, kConvMalformed);
        EXPECT_EQ(conv.Read(out, sizeof out), 0u);
    }
}

TEST(ConvIStream, TruncatedTailIsReportedAtTheEnd) {
    Holder hold("UTF-16", "UTF-8");
    hold.h->mode = kCsTruncated;
    // E2 82 are the first two of the euro sign's three bytes; only the end of the source shows
    // that the third will not come.
    UTBufIStream mem("ab\xE2\x82", 4);
    CSConvIStream conv(&hold.h, &mem);
    char out[64];
    unsigned n = conv.Read(out, sizeof out);
    EXPECT_EQ(hex(std::string(out, n)), hex(std::string("a\0b\0", 4)));
    EXPECT_TRUE(conv.AtEnd());
    EXPECT_EQ(conv.worst_status, kConvTruncated);
}

TEST(ConvertObject, WholeSourceInOneCall) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += kSample;
    std::string expect = tool("iconv -f UTF-8 -t UTF-16LE", text);
    Holder hold("UTF-16", "UTF-8");
    // Leave a partial character in the holder: the call resets it first.
    ConvertScratch scratch;
    uint8_t junk[8];
    uint8_t *o = junk;
    // A lone lead byte passed with the final flag false stays pending in the converter. Without a
    // reset it would put a U+FFFD before the first "G" of the text.
    const uint8_t *in = reinterpret_cast<const uint8_t *>("\xE2");
    hold.h->Convert(&scratch, &o, junk + sizeof junk, &in, in + 1, false);

    UTBufIStream src(text.data(), unsigned(text.size()));
    CollectOStream sink;
    uint32_t len = 0;
    // The largest unsigned value as byte count means the whole source, here 11400 bytes.
    EXPECT_EQ(cs_convert_object(&hold.h, &sink, &len, &src, unsigned(-1)), 0);
    EXPECT_EQ(len, expect.size());
    EXPECT_TRUE(sink.data == expect);

    // Only the first n bytes.
    UTBufIStream src2(text.data(), unsigned(text.size()));
    CollectOStream sink2;
    // The count is in source bytes: 2 bytes, "Gr", give 4 bytes of UTF-16.
    EXPECT_EQ(cs_convert_object(&hold.h, &sink2, &len, &src2, 2), 0);
    EXPECT_EQ(hex(sink2.data), hex(std::string("G\0r\0", 4)));
}

}  // namespace
