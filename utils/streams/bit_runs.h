// Run-compressed bit streams: the stored form of page bitmaps and of long
// bit-string values. A bit array is a sequence of 32-bit data words kept as
// groups: one marker word (bits 0-5 literal count 0-63, bit 6 fill value,
// bits 7-31 run length up to 2^25 - 1) followed by its literal words. A group
// stands for its run of fill words first, then its literals. Words are stored
// in the machine's (little-endian) byte order; inside a word the first bit is
// the most significant bit of its first byte. The bit-count word in front of
// the groups belongs to the caller's framing. Not thread-safe.
#pragma once

#include <cstdint>

class UTIStream;
class UTBufferedIStream;
class UTBufferedOStream;

// Gives words back one at a time or skips over them without expanding runs.
// States: ended (initial, and once the words allowed are used up or the input
// is short) and reading (after Start with a word count above 0).
class BitRunReader {
public:
    explicit BitRunReader(UTIStream *in) : in_(in) {}

    // Allows `words` data words (from the caller's bit count) and, when that
    // is above 0, reads the first marker and leaves the ended state.
    void Start(uint32_t words);

    // The next data word in stored form; 0 once ended. The call after the
    // last allowed word ends the reader.
    void GetWord(uint32_t *w);
    uint32_t NextWord() {
        uint32_t w;
        GetWord(&w);
        return w;
    }
    // Passes over up to n words, runs without expanding them; returns the
    // words not skipped.
    uint32_t SkipWords(uint32_t n);

    bool AtEnd() const { return end_ != 0; }

private:
    friend class BitRunWriter;
    bool ReadMarker();
    uint32_t PendingRun() const { return end_ ? 0 : marker_ >> 7; }
    uint32_t PendingFill() const { return (marker_ >> 6) & 1; }
    uint32_t PendingLiterals() const { return end_ ? 0 : marker_ & 63; }

    UTIStream *in_;                  // not owned
    uint32_t marker_ = 0xFFFFFF80u;  // -128: the largest zero run, no literals
    int32_t end_ = 1;
    int32_t allowed_ = 0;  // data words still allowed
};

// Appends data words to a buffered output in the grouped form. The caller
// writes the bit-count word first and calls Flush at the end. Write failures
// show in the output's failed flag.
class BitRunWriter {
public:
    explicit BitRunWriter(UTBufferedOStream *out) : out_(out) {}

    void PutZeroWords(uint32_t n) { PutRun(n, 0); }
    void PutOneWords(uint32_t n) { PutRun(n, 1); }
    // One word in stored form: 0 and all ones join runs, anything else is a
    // literal.
    void PutWord(uint32_t w) {
        if (w == 0)
            PutRun(1, 0);
        else if (w == 0xFFFFFFFFu)
            PutRun(1, 1);
        else
            PutLiteral(w);
    }
    // Writes the current group when it holds a run or literals.
    void Flush();

    // Moves n words from the reader, keeping runs compressed and literals in
    // blocks; returns the words not copied (the reader ended first).
    uint32_t CopyWords(BitRunReader *r, uint32_t n);
    // Copies the first nbits bits of the reader; the partial last word keeps
    // only its leading bits. *last receives the last source word read (0 when
    // nbits is a whole number of words). Returns the bits not copied.
    uint32_t CopyBits(BitRunReader *r, uint32_t *last, uint32_t nbits);
    // The same for nbits bits starting `offset` bits into the reader.
    uint32_t CopyBitsAt(BitRunReader *r, uint32_t *last, uint32_t offset, uint32_t nbits);

private:
    void PutRun(uint32_t n, uint32_t fill);
    void PutLiteral(uint32_t w);
    void WriteGroup();

    UTBufferedOStream *out_;  // not owned
    uint32_t marker_ = 0;
    uint32_t block_[64] = {};  // marker copy, then room for 63 literals
};

// Bit conversions for bit-string values. Words are in stored form.

// Shifts up to 32 bits out of the top of *value (shifting it left), stopping
// when *pos reaches count; the bits fill the word from its first bit on.
uint32_t bits_from_uint64(uint64_t *value, uint32_t *pos, uint32_t count);
// Reads up to 32 characters '0'/'1' while *pos < count into *word. Any other
// character sets *stop and returns 0; else returns 1, setting *stop when no
// bit was read (it stays set once set). End of input ends the word.
int bits_from_text(UTIStream *in, int *stop, uint32_t *word, uint32_t *pos, uint32_t count);
// Reads the next ceil((count - *pos) / 8) bytes, at most 4, into a word with
// the bits past count cleared; *pos advances (not past count); *end is set
// when a byte was wanted and none could be read.
uint32_t bits_read_bytes(UTBufferedIStream *in, int *end, uint32_t *pos, uint32_t count);
