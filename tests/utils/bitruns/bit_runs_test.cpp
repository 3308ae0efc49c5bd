// Run-compressed bit streams: byte-exact encodings of hand-checked cases,
// the reader's word limit and short inputs, round trips of random bit sets
// of many sizes and densities, skips that never touch run words, copies of
// words and of bit ranges at any offset, and the bit conversions.
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Words = std::vector<uint32_t>;

// Encodes through a writer into memory; the area is sized for the worst case.
struct Encoded {
    // The worst case is all literals: one marker word for every 63 of them, plus sixteen words to
    // spare. The member area must be declared before out, because out is built on its memory.
    explicit Encoded(size_t words) : area(4 * (words + words / 63 + 16)), out(area.data(), unsigned(area.size())) {}
    Words Stored() const {
        // Takes only the bytes written so far, so the writer has to be flushed first or its
        // pending group is absent from the result.
        Words w(out.Length() / 4);
        std::memcpy(w.data(), area.data(), w.size() * 4);
        return w;
    }
    std::vector<uint8_t> area;
    UTBufOStream out;
};

// A reader started for `words` words over stored bytes, the counterpart of
// Encoded.
struct Decoding {
    // The member in is declared before r because r is built on its address, and Start sets the
    // word limit before the first read.
    Decoding(const void *data, unsigned bytes, uint32_t words) : in(data, bytes), r(&in) { r.Start(words); }
    Decoding(const Words &stored, uint32_t words) : Decoding(stored.data(), unsigned(stored.size() * 4), words) {}
    UTBufIStream in;
    BitRunReader r;
};

Words encode(const Words &words) {
    Encoded e(words.size());
    BitRunWriter w(&e.out);
    // Words go in one at a time, so the writer alone decides what joins a run and what stays a
    // literal. Other tests take this result as the reference encoding.
    for (uint32_t x : words) w.PutWord(x);
    w.Flush();
    EXPECT_FALSE(e.out.Failed());
    return e.Stored();
}

Words decode(const Words &stored, uint32_t count) {
    Decoding src(stored, count);
    BitRunReader &r = src.r;
    Words out;
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(r.NextWord());
        // AtEnd stays false even after the last real word has been read. Only a read past it
        // returns 0 and sets the end, which is how a caller tells that 0 from a stored zero word.
        EXPECT_FALSE(r.AtEnd()) << "word " << i;
    }
    EXPECT_EQ(r.NextWord(), 0u);
    EXPECT_TRUE(r.AtEnd());
    return out;
}

// The bit order written out from its definition: bit i of a word is bit
// 7 - (i mod 8) of byte i / 8.
Words words_from_bits(const std::vector<bool> &bits) {
    // Rounds up to whole 32-bit words and leaves the spare bits zero: 33 bits take 2 words, 8
    // bytes.
    std::vector<uint8_t> bytes((bits.size() + 31) / 32 * 4, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) bytes[i / 8] |= uint8_t(0x80 >> (i % 8));
    Words w(bytes.size() / 4);
    // The bytes are copied as they lie in memory, so the numeric value of a word depends on the
    // host: bit 0 alone is the bytes 80 00 00 00, which a little-endian machine reads as 0x80.
    std::memcpy(w.data(), bytes.data(), bytes.size());
    return w;
}

// Bit sets in stretches: long empty and full runs with noisy parts between.
std::vector<bool> random_bits(std::mt19937 &rng, size_t n, double density) {
    std::vector<bool> bits(n);
    std::uniform_real_distribution<double> u(0, 1);
    size_t i = 0;
    while (i < n) {
        size_t len = 1 + rng() % 3000;
        // One draw settles a whole stretch: below 0.3 it is empty, below 0.5 full, and otherwise
        // each bit is drawn with the given density. Even density 0 or 1 therefore gives a mix of
        // runs.
        double kind = u(rng);
        for (size_t j = 0; j < len && i < n; ++j, ++i)
            bits[i] = kind < 0.3 ? false : kind < 0.5 ? true : u(rng) < density;
    }
    return bits;
}

TEST(BitRunWriter, HandCheckedEncodings) {
    {
        Encoded e(4);
        BitRunWriter w(&e.out);
        w.PutZeroWords(1000);
        w.Flush();
        // A marker holds the run length from bit 7 up, the fill in bit 6 and the number of
        // literals in the low six bits. 1000 zero words without literals give 1000 * 128 = 128000.
        EXPECT_EQ(e.Stored(), Words{128000u});
    }
    {
        Encoded e(8);
        BitRunWriter w(&e.out);
        w.PutZeroWords(3);
        w.PutWord(5);
        w.PutOneWords(2);
        w.Flush();
        // The first marker, 385, stands for three zero words and one literal, the 5 behind it. The
        // second, 320, is two words of ones with no literals.
        EXPECT_EQ(e.Stored(), (Words{3 * 128 + 1, 5, 2 * 128 + 64}));
    }
    {
        Words lits;
        // Values start at 2, so none is zero and none is all ones, and each must be stored as a
        // literal.
        for (uint32_t i = 0; i < 64; ++i) lits.push_back(i + 2);
        Words got = encode(lits);
        ASSERT_EQ(got.size(), 64u + 2u);  // 256 bytes, then 8
        // Six bits count at most 63 literals, so the 64th needs a marker of its own. got[63] is
        // the last literal of the first group, 62 + 2, and got[65] is the 64th, 63 + 2.
        EXPECT_EQ(got[0], 63u);
        EXPECT_EQ(got[64], 1u);
        EXPECT_EQ(got[63], 64u);
        EXPECT_EQ(got[65], 65u);
    }
    {
        Encoded e(4);
        BitRunWriter w(&e.out);
        // One word more than the 25-bit run length can hold: the first marker carries 33554431
        // zero words and the second the one left over.
        w.PutZeroWords(33554432u);
        w.Flush();
        EXPECT_EQ(e.Stored(), (Words{0xFFFFFF80u, 128u}));
    }
    {
        // Runs of both fills in pieces join; a run after literals starts a
        // new group; nothing pending writes nothing.
        Encoded e(8);
        BitRunWriter w(&e.out);
        w.Flush();
        w.PutOneWords(2);
        // An empty run must neither end the pending run nor write a marker.
        w.PutOneWords(0);
        // A word of all ones given as a literal joins the run of ones, which makes three in all.
        w.PutWord(0xFFFFFFFFu);
        w.PutZeroWords(0);
        w.PutZeroWords(1);
        w.PutWord(7);
        w.PutWord(9);
        w.PutZeroWords(4);
        w.Flush();
        w.Flush();
        // Three words of ones, then one zero word with the literals 7 and 9, then four zero words.
        // The second Flush adds nothing.
        EXPECT_EQ(e.Stored(), (Words{3 * 128 + 64, 1 * 128 + 2, 7, 9, 4 * 128}));
    }
    {
        // A full-length one run followed by more ones splits at the limit.
        Encoded e(4);
        BitRunWriter w(&e.out);
        w.PutOneWords(33554431u);
        w.PutOneWords(5);
        w.Flush();
        // 0xFFFFFFC0 is the greatest run length with the fill bit set and no literals; the five
        // words left over get a second marker.
        EXPECT_EQ(e.Stored(), (Words{0xFFFFFFC0u, 5 * 128 + 64}));
    }
}

TEST(BitRunReader, WordLimitAndShortInput) {
    Words stored = {10 * 128};  // ten zero words
    // The stored run always holds ten words, so for 0, 1 and 3 it is the limit given to Start that
    // ends the reading, not the data.
    for (uint32_t allowed : {0u, 1u, 3u, 10u}) {
        Decoding src(stored.data(), 4, allowed);
        BitRunReader &r = src.r;
        for (uint32_t i = 0; i < allowed; ++i) {
            EXPECT_EQ(r.NextWord(), 0u);
            EXPECT_FALSE(r.AtEnd());
        }
        EXPECT_EQ(r.NextWord(), 0u);
        EXPECT_TRUE(r.AtEnd());
    }
    {
        // Literals past the limit are never handed out.
        Words lits = {5, 0x11, 0x22, 0x33, 0x44, 0x55};
        // The marker promises five literals, the limit allows three.
        Decoding src(lits, 3);
        BitRunReader &r = src.r;
        EXPECT_EQ(r.NextWord(), 0x11u);
        EXPECT_EQ(r.NextWord(), 0x22u);
        EXPECT_EQ(r.NextWord(), 0x33u);
        EXPECT_EQ(r.NextWord(), 0u);
        EXPECT_TRUE(r.AtEnd());
        EXPECT_EQ(r.NextWord(), 0u);
    }
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        Words before_end;
    };
    // The bytes are in stored order, low byte first: C0 00 00 00 is 128 + 64, one word of ones,
    // and 02 00 00 00 promises two literals. A word cut short is dropped whole, not filled up with
    // zeros.
    const std::vector<Case> cases = {
        {"empty input", {}, {}},
        {"marker cut", {0x80, 0x00}, {}},
        {"one run then cut marker", {0xC0, 0x00, 0x00, 0x00, 0x01}, {0xFFFFFFFFu}},
        {"literal cut", {0x02, 0, 0, 0, 0x07, 0, 0, 0, 0x09, 0}, {7u}},
    };
    for (const Case &c : cases) {
        // A limit of 100 words is more than any of these inputs holds, so the end must come from
        // the missing bytes.
        Decoding src(c.bytes.data(), unsigned(c.bytes.size()), 100);
        BitRunReader &r = src.r;
        for (uint32_t want : c.before_end) {
            EXPECT_EQ(r.NextWord(), want) << c.name;
            EXPECT_FALSE(r.AtEnd()) << c.name;
        }
        EXPECT_EQ(r.NextWord(), 0u) << c.name;
        EXPECT_TRUE(r.AtEnd()) << c.name;
        // Once at the end nothing can be skipped, so the whole request comes back as the
        // remainder.
        EXPECT_EQ(r.SkipWords(5), 5u) << c.name;
    }
}

TEST(BitRunStreams, RandomRoundTrips) {
    std::mt19937 rng(12345);
    // The sizes lie around the edges of the format: one word is 32 bits, and 63 * 32 bits is the
    // largest group of literals, with 2017 one bit beyond it.
    const std::vector<size_t> sizes = {0, 1, 31, 32, 33, 63 * 32, 64 * 32 + 5, 2017, 40000, 250000};
    for (size_t n : sizes) {
        for (double density : {0.0, 0.001, 0.1, 0.5, 0.9, 0.999, 1.0}) {
            Words words = words_from_bits(random_bits(rng, n, density));
            Words stored = encode(words);
            // Reading back what was written must give the same words, and the walk below then
            // checks the stored form itself, which a round trip cannot show.
            ASSERT_EQ(decode(stored, uint32_t(words.size())), words) << n << " bits, density " << density;
            // Every group is well formed: a run and its literals, literals
            // never 0 or all ones (those always join runs).
            size_t i = 0;
            uint32_t total = 0;
            while (i < stored.size()) {
                uint32_t m = stored[i++];
                ASSERT_TRUE((m >> 7) || (m & 63)) << "empty group";
                // Each group accounts for its run and its literals. The sum must match the input,
                // so no word is lost or counted twice.
                total += (m >> 7) + (m & 63);
                for (uint32_t k = 0; k < (m & 63); ++k, ++i) {
                    ASSERT_LT(i, stored.size());
                    ASSERT_NE(stored[i], 0u);
                    ASSERT_NE(stored[i], 0xFFFFFFFFu);
                }
            }
            EXPECT_EQ(total, words.size());
        }
    }
}

TEST(BitRunReader, SkipsMatchWalkingAndLeaveRunsUnread) {
    std::mt19937 rng(777);
    for (int round = 0; round < 40; ++round) {
        Words words = words_from_bits(random_bits(rng, 1 + rng() % 60000, 0.3));
        Words stored = encode(words);
        Decoding src(stored, uint32_t(words.size()));
        BitRunReader &r = src.r;
        // The position the reader should have reached, counted in words; it moves with each skip
        // and each read.
        size_t at = 0;
        while (at < words.size()) {
            // Steps run from 0 to 199, so empty skips occur as well as skips that cross several
            // groups.
            uint32_t step = rng() % 200;
            uint32_t left = r.SkipWords(step);
            size_t want = std::min(words.size(), at + step);
            // SkipWords returns the words it could not skip, which is above zero only where the
            // step passes the end.
            EXPECT_EQ(left, at + step - want);
            at = want;
            // Leaves the loop before a read, so that the checks below see the first read past the
            // end.
            if (at == words.size()) break;
            ASSERT_EQ(r.NextWord(), words[at]) << "round " << round << " word " << at;
            ++at;
        }
        EXPECT_EQ(r.NextWord(), 0u);
        EXPECT_TRUE(r.AtEnd());
    }
    // Skipping a run reads no bytes: the literal after it is next in line.
    Words stored = {1000000u * 128 + 1, 0xABCDu};
    Decoding src(stored, 1000001);
    BitRunReader &r = src.r;
    // Noted after Start, so only bytes taken by the skip itself would move it.
    const uint8_t *before = src.in.cur_;
    EXPECT_EQ(r.SkipWords(1000000), 0u);
    EXPECT_EQ(src.in.cur_, before);
    EXPECT_EQ(r.NextWord(), 0xABCDu);
}

TEST(BitRunWriter, CopyWordsKeepsTheCanonicalForm) {
    std::mt19937 rng(99);
    for (int round = 0; round < 60; ++round) {
        Words words = words_from_bits(random_bits(rng, rng() % 80000, round % 2 ? 0.05 : 0.7));
        Words stored = encode(words);
        // Any prefix length from 0 to the whole stream, so the cut may fall inside a run or among
        // literals.
        uint32_t n = words.empty() ? 0 : uint32_t(rng() % (words.size() + 1));
        uint32_t extra = round % 3 == 0 ? 10 : 0;  // sometimes ask for more than there is
        Decoding src(stored, uint32_t(words.size()));
        BitRunReader &r = src.r;
        Encoded e(words.size() + extra);
        BitRunWriter w(&e.out);
        // With extra set, the random prefix is dropped and ten words more than the stream holds
        // are asked for; ten must then be reported missing.
        uint32_t want = extra ? uint32_t(words.size()) + extra : n;
        uint32_t missing = w.CopyWords(&r, want);
        w.Flush();
        uint32_t copied = want - missing;
        EXPECT_EQ(copied, extra ? words.size() : n);
        Words prefix(words.begin(), words.begin() + copied);
        // The copy must match the words of the prefix encoded one by one, so a run cut by the
        // prefix has to be shortened and no group may be split in another way.
        EXPECT_EQ(e.Stored(), encode(prefix)) << "round " << round;
    }
}

TEST(BitRunWriter, CopyBitRangesAtAnyOffset) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 300; ++round) {
        // The density steps through 0, 0.25, 0.5, 0.75 and 1 from round to round.
        std::vector<bool> bits = random_bits(rng, 1 + rng() % 20000, (round % 5) / 4.0);
        Words stored = encode(words_from_bits(bits));
        // Every fourth round starts on a word boundary, where no shifting between words is needed;
        // the others start at any bit.
        uint32_t offset = round % 4 == 0 ? 32 * (rng() % 8) : rng() % uint32_t(bits.size());
        // The aligned offset is drawn without regard to the length, so in a short set it may lie
        // past the end. It falls back to 0 before the subtraction below could wrap.
        if (offset > bits.size()) offset = 0;
        // The + 1 lets the range reach the last bit and also be empty.
        uint32_t nbits = rng() % (uint32_t(bits.size()) - offset + 1);
        // Every seventh round rounds down to whole words, which leaves no partial word at the end.
        if (round % 7 == 0) nbits = (nbits / 32) * 32;
        Decoding src(stored, uint32_t((bits.size() + 31) / 32));
        BitRunReader &r = src.r;
        Encoded e(nbits / 32 + 2);
        BitRunWriter w(&e.out);
        uint32_t last = 0;
        // Without an offset both calls must give the same result, so odd rounds use CopyBits
        // there. CopyBitsAt takes all other cases.
        uint32_t missing =
            offset == 0 && round % 2 ? w.CopyBits(&r, &last, nbits) : w.CopyBitsAt(&r, &last, offset, nbits);
        w.Flush();
        ASSERT_EQ(missing, 0u) << "round " << round;
        // The wanted range moves down to bit 0 and its last word is filled up with zeros, so the
        // copy must clear the source bits that follow the range.
        std::vector<bool> want(bits.begin() + offset, bits.begin() + offset + nbits);
        Words want_words = words_from_bits(want);
        EXPECT_EQ(e.Stored(), encode(want_words)) << "round " << round << " offset " << offset << " nbits " << nbits;
    }
}

TEST(BitRunWriter, CopiesReportWhatTheReaderLacked) {
    Words stored = encode({0x01020304u, 0, 0});  // 96 bits
    struct Case {
        uint32_t offset, nbits, missing;
    };
    // The source holds 96 bits. 100 bits from 0 leave 4 missing; after skipping 64 only 32 of the
    // 40 are there, which leaves 8; an offset of 128 lies past the end, so all 10 are missing.
    const std::vector<Case> cases = {
        // A word the reader lacks is not copied in part: offset 8, 96 bits
        // copies two whole words and reports 32 bits missing.
        {0, 96, 0}, {0, 100, 4}, {0, 160, 64}, {8, 88, 0}, {8, 96, 32}, {64, 40, 8}, {128, 10, 10},
    };
    for (const Case &c : cases) {
        // Copying uses up the reader, so each case starts a new one.
        Decoding src(stored, 3);
        BitRunReader &r = src.r;
        Encoded e(8);
        BitRunWriter w(&e.out);
        uint32_t last = 0;
        EXPECT_EQ(w.CopyBitsAt(&r, &last, c.offset, c.nbits), c.missing) << c.offset << "+" << c.nbits;
    }
    // The partial word keeps its leading bits; last is the source word.
    Decoding src(stored, 3);
    BitRunReader &r = src.r;
    Encoded e(4);
    BitRunWriter w(&e.out);
    uint32_t last = 0;
    // Twelve bits fill only part of a word, yet a whole output word is written.
    EXPECT_EQ(w.CopyBits(&r, &last, 12), 0u);
    w.Flush();
    EXPECT_EQ(last, 0x01020304u);  // bytes 04 03 02 01 as stored
    // Leading 12 bits of bytes 04 03 02 01: bytes 04 00 00 00.
    EXPECT_EQ(e.Stored(), (Words{1, 0x00000004u}));
}

TEST(BitConversions, FromUint64) {
    // From the top, v has bit 0 and bits 8 to 11 set (bytes 80 F0), and its lowest bit is bit 63.
    uint64_t v = 0x8000000000000001ull | 0x00F0000000000000ull;
    uint32_t pos = 0;
    // pos counts the bits taken so far and moves by 32 with each full word. Every call works on
    // the same v and pos, so the order of the calls matters.
    uint32_t w1 = bits_from_uint64(&v, &pos, 64);
    uint32_t w2 = bits_from_uint64(&v, &pos, 64);
    EXPECT_EQ(pos, 64u);
    EXPECT_EQ(w1, words_from_bits({1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1})[0]);
    std::vector<bool> tail(32, false);
    // Bit 63 of the value is bit 31 of the second word.
    tail[31] = true;
    EXPECT_EQ(w2, words_from_bits(tail)[0]);
    // With pos at the limit no bits are left and the result is 0.
    EXPECT_EQ(bits_from_uint64(&v, &pos, 64), 0u);

    uint64_t u = ~0ull;
    pos = 0;
    EXPECT_EQ(bits_from_uint64(&u, &pos, 5), words_from_bits({1, 1, 1, 1, 1})[0]);
    EXPECT_EQ(pos, 5u);
    // The value is shifted left by the bits taken, so the next call finds its first bit at the top
    // again.
    EXPECT_EQ(u, ~0ull << 5);
}

TEST(BitConversions, FromText) {
    struct Case {
        std::string text;
        uint32_t count;
        std::vector<int> results;  // per call
        int stop_after;
    };
    // One call gives at most 32 bits, so 40 ones take two calls, 32 and 8, and a third finds
    // nothing more. A character other than 0 or 1 returns 0. With a count of 2, only the first two
    // of "1111" are used.
    const std::vector<Case> cases = {
        {"101", 3, {1, 1}, 1},  {"10x1", 10, {0}, 1}, {"", 5, {1}, 1}, {std::string(40, '1'), 40, {1, 1, 1}, 1},
        {"1111", 2, {1, 1}, 1},
    };
    for (const Case &c : cases) {
        UTBufIStream in(c.text.data(), unsigned(c.text.size()));
        int stop = 0;
        uint32_t pos = 0;
        std::vector<bool> got_bits;
        for (size_t i = 0; i < c.results.size(); ++i) {
            uint32_t word = 0;
            uint32_t before = pos;
            EXPECT_EQ(bits_from_text(&in, &stop, &word, &pos, c.count), c.results[i]) << c.text;
            Words one = {word};
            uint8_t bytes[4];
            std::memcpy(bytes, one.data(), 4);
            // The growth of pos tells how many bits of the word this call filled, from the top bit
            // of byte 0 onwards.
            for (uint32_t b = 0; b < pos - before; ++b) got_bits.push_back(bytes[b / 8] & (0x80 >> (b % 8)));
        }
        EXPECT_EQ(stop, c.stop_after) << c.text;
        // After a refused text the bits are not compared, only the results and the stop flag.
        if (c.results.back() == 1) {
            std::vector<bool> want;
            // Bits end at the count or at the end of the text, whichever comes first.
            for (size_t i = 0; i < std::min<size_t>(c.count, c.text.size()); ++i) want.push_back(c.text[i] == '1');
            EXPECT_EQ(got_bits, want) << c.text;
        }
    }
    // A stop once set stays set even when bits follow.
    UTBufIStream in("11", 2);
    int stop = 1;
    uint32_t word = 0, pos = 0;
    EXPECT_EQ(bits_from_text(&in, &stop, &word, &pos, 2), 1);
    EXPECT_EQ(stop, 1);
    EXPECT_EQ(pos, 2u);
}

TEST(BitConversions, ReadBytes) {
    const uint8_t data[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB};
    UTBufIStream in(data, sizeof data);
    int end = 0;
    uint32_t pos = 0;
    // 45 bits are wanted in all and the first call takes a full word of them.
    EXPECT_EQ(bits_read_bytes(&in, &end, &pos, 45), 0xFFFFFFFFu);
    EXPECT_EQ(pos, 32u);
    // 13 bits left: two bytes, the last three bits of the second cleared.
    uint32_t w = bits_read_bytes(&in, &end, &pos, 45);
    uint8_t b[4];
    std::memcpy(b, &w, 4);
    EXPECT_EQ(b[0], 0xFF);
    // 0xAB is 10101011. Five of its bits belong to the 13, which leaves 10101000, 0xA8.
    EXPECT_EQ(b[1], 0xA8);
    EXPECT_EQ(b[2] | b[3], 0);
    EXPECT_EQ(pos, 45u);
    // All six bytes are now used, but the end is reported only by a read that finds too little.
    EXPECT_EQ(end, 0);
    // Moves the position back by hand so that 8 bits are still wanted from a stream with no bytes
    // left.
    pos = 40;
    EXPECT_EQ(bits_read_bytes(&in, &end, &pos, 48), 0u);
    EXPECT_EQ(end, 1);
}

}  // namespace
