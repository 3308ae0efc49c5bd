// Compressing and decompressing streams on zlib. UTZipIStream delivers the
// compressed or decompressed form of what it reads from a source stream;
// UTZipOStream passes what is written to it through zlib into a target.
// Kinds: 0 compress (wrapper from the window bits), 1 compress gzip,
// 2 decompress as the window bits say, 3 decompress gzip, 4 decompress zlib
// or gzip detected from the header.
// Contract: a zlib error, or compressed input that ends before zlib's end of
// stream, ends the input stream (or fails the output stream) with a nonzero
// LastResult(); a clean end leaves LastResult() 0. No loop waits for input
// that cannot come. Not thread-safe.
#pragma once

#include "utils/streams/ut_stream.h"

struct z_stream_s;

enum UTZipKind : int {
    UT_ZIP_COMPRESS = 0,
    UT_ZIP_COMPRESS_GZIP = 1,
    UT_ZIP_DECOMPRESS = 2,
    UT_ZIP_DECOMPRESS_GZIP = 3,
    UT_ZIP_DECOMPRESS_AUTO = 4,
};

class UTZipIStream : public UTIStream {
public:
    UTZipIStream(UTIStream *source, int kind, int level = 6, int window_bits = 15, int mem_level = 8, int strategy = 0);
    // The second form: reports the initialiser's result.
    UTZipIStream(UTIStream *source, int kind, int level, int window_bits, int mem_level, int strategy,
                 int *init_result);
    ~UTZipIStream() override;
    unsigned Read(void *dst, unsigned n) override;
    // 0 after a clean end or while reading; else the zlib result that ended
    // the stream (Z_BUF_ERROR when the compressed input was cut short).
    int LastResult() const { return last_; }

private:
    UTIStream *source_;
    z_stream_s *z_;
    int compress_;
    int last_ = 0;
    bool source_done_ = false;  // no more input can come from the source
    unsigned fill_ = 0;
    unsigned char inbuf_[1024];
};

class UTZipOStream : public UTOStream {
public:
    UTZipOStream(UTOStream *target, int kind, int level = 6, int window_bits = 15, int mem_level = 8, int strategy = 0);
    UTZipOStream(UTOStream *target, int kind, int level, int window_bits, int mem_level, int strategy,
                 int *init_result);
    ~UTZipOStream() override;
    unsigned Write(const void *src, unsigned n) override;
    // Flushes with the finish mark until zlib reports the end of the stream;
    // afterwards the stream accepts nothing more.
    void Finish();
    int LastResult() const { return last_; }
    // True once Finish reached zlib's end of stream.
    bool Complete() const { return complete_; }

private:
    unsigned Run(const void *src, unsigned n, bool finish);
    UTOStream *target_;
    z_stream_s *z_;
    int compress_;
    int last_ = 0;
    bool complete_ = false;
};

// The engine's reading form: decompression with automatic header detection.
class UTZipDecompressIStream : public UTZipIStream {
public:
    explicit UTZipDecompressIStream(UTIStream *source) : UTZipIStream(source, UT_ZIP_DECOMPRESS_AUTO, 0, 15, 8, 0) {}
};
