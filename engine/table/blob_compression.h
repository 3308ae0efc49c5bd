// The chunked compressed form of stored long values. The value is cut into
// chunks of C uncompressed bytes (the last may be shorter), each one
// complete zlib stream behind a chunk header, so that a reader can start at
// any chunk. All integers little-endian.
//   value header: 0, 4 (header length; more bytes are skipped), 2 (zlib), 0
//   chunk:        1, 10 (header length), u32 n (compressed bytes), u32
//                 offset of this header from the value's start, n bytes
// A 0 where a chunk marker is expected begins a repeated value header
// (bytes 1-3 equal the first one's), followed by a chunk.
#pragma once

#include <stdint.h>

#include "engine/table/piece_index.h"
#include "engine/values/value_string.h"

class UTCollationImplementationBase;

enum : uint32_t {
    ZCHUNK_VALUE_HEADER = 4,
    ZCHUNK_HEADER = 10,
    ZCHUNK_METHOD_ZLIB = 2,
    ZCHUNK_ERR_DEFLATE = 5072,
    ZCHUNK_ERR_GROW = 5076,
    ERR_COMPRESS_FAILED = 178,    // SQLCODE -959
    ERR_DECOMPRESS_FAILED = 177,  // SQLCODE -960
};

// Uncompressed bytes per chunk for a page size.
uint32_t blob_chunk_size(uint32_t page_size);
// An upper bound of the compressed size of L bytes.
uint32_t compressed_size_bound(uint32_t length, uint32_t page_size);

// Delivers the compressed form of a string: first the 4-byte value header,
// then one window per chunk (header and zlib stream). With a collation the
// characters of each chunk are counted for the piece index.
class DbChunkCompressionStream final : public IDbIStream {
public:
    DbChunkCompressionStream(a_string *source, Connection *c, uint32_t chunk,
                             const UTCollationImplementationBase *count_chars = nullptr);
    ~DbChunkCompressionStream() override;
    void Fill() override;
    bool is_compressing() const override { return true; }
    bool has_pinned_page() override { return source_ && source_->has_pinned_page(); }
    void unpin_page() override {
        if (source_) source_->unpin_page();
    }

    // A compression error was raised (the stream ended).
    bool failed() const { return failed_; }
    uint32_t produced() const { return produced_; }
    // Source bytes read, and the source's length: fewer read at the end
    // means the source ended short.
    uint32_t consumed() const { return consumed_; }
    uint32_t source_length() const { return string ? string->length : 0; }
    // The window now exposed: a chunk (else the value header), its
    // uncompressed bytes and characters, and the bytes at its start that
    // finish a character begun in the chunk before.
    bool window_is_chunk() const { return window_chunk_; }
    uint32_t window_bytes() const { return window_bytes_; }
    uint32_t window_chars() const { return window_chars_; }
    uint32_t window_carry() const { return window_carry_; }

private:
    void fail(uint32_t code);
    a_dbstr_stream_storage source_storage_;
    IDbIStream *source_ = nullptr;
    void *zstream_ = nullptr;
    uint8_t *in_ = nullptr;
    uint8_t *out_ = nullptr;
    uint32_t chunk_, capacity_;
    bool header_written_ = false, failed_ = false;
    uint32_t produced_ = 0, consumed_ = 0;
    bool window_chunk_ = false;
    uint32_t window_bytes_ = 0, window_chars_ = 0, window_carry_ = 0;
    a_piece_feeder feeder_;
    uint8_t value_header_[4] = {0, ZCHUNK_VALUE_HEADER, ZCHUNK_METHOD_ZLIB, 0};
};

// Delivers the uncompressed bytes of a chunked value read from `inner`
// (which it owns: a stream in process memory, destroyed and freed with
// this one), positioned at the value's start or at a chunk; `skip`
// uncompressed bytes are passed first. Holds one reference on the string.
class DbChunkDecompressionStream final : public IDbIStream {
public:
    DbChunkDecompressionStream(a_string *s, IDbIStream *inner, uint32_t chunk, uint32_t skip, Connection *c);
    ~DbChunkDecompressionStream() override;
    void Fill() override;
    bool has_pinned_page() override { return inner_ && inner_->has_pinned_page(); }
    void unpin_page() override {
        if (inner_) inner_->unpin_page();
    }
    bool failed() const { return failed_; }
    // Reads a chunk header: 1 and its n and offset; 0 at the input's end;
    // -1 for damage.
    static int read_chunk_header(IDbIStream *in, uint8_t *value_header, bool *have_value_header, uint32_t *n,
                                 uint32_t *offset);

private:
    void fail();
    IDbIStream *inner_;
    void *zstream_ = nullptr;
    uint8_t *in_ = nullptr, *out_ = nullptr;
    uint32_t in_capacity_, chunk_;
    uint32_t skip_;
    bool failed_ = false;
    bool have_value_header_ = false;
    uint8_t value_header_[4] = {};
};
