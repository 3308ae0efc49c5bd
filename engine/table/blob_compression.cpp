// One zlib stream per chunk (default level, window bits 15, memory level
// 8), its memory taken from the general allocator.
#include "engine/table/blob_compression.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>

#include "engine/request/request_error.h"
#include "engine/store/db_page.h"
#include "utils/containers/mem_alloc.h"

namespace {

// Turns a long value into separately compressed chunks and back, as two pull streams. Each Fill
// exposes one window between cur_ and end_ptr_: the compressor gives the value header and then one
// chunk per call, the decompressor the plain bytes of one chunk. Each stream keeps one z_stream
// structure and starts and ends zlib anew for each chunk, so every chunk can be inflated alone. An
// error is raised through fail(), which also ends the stream, so a reader must check failed() to
// tell it from a normal end.
const char kZlibVersion[] = "1.2.1";

voidpf z_alloc(voidpf, uInt items, uInt size) { return mem_alloc(uint32_t(items) * uint32_t(size)); }
void z_free(voidpf, voidpf p) { mem_free(p); }

// The structure is zeroed before zlib sees it. The destructors free only this block, so each
// successful init must be matched by an end call that frees zlib's own state.
z_stream *new_zstream() {
    z_stream *z = static_cast<z_stream *>(mem_alloc(uint32_t(sizeof(z_stream))));
    memset(z, 0, sizeof *z);
    z->zalloc = z_alloc;
    z->zfree = z_free;
    return z;
}

uint32_t deflate_bound_of(uint32_t n) {
    z_stream z;
    memset(&z, 0, sizeof z);
    z.zalloc = z_alloc;
    z.zfree = z_free;
    // zlib checks only the first character of the version string and the structure size. If it
    // refuses, a rough bound is used: 4672 for 4096 bytes.
    if (deflateInit_(&z, Z_DEFAULT_COMPRESSION, kZlibVersion, int(sizeof(z_stream))) != Z_OK) return n + n / 8 + 64;
    const uint32_t b = uint32_t(deflateBound(&z, n));
    deflateEnd(&z);
    return b;
}

void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
uint32_t get32(const uint8_t *p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

uint32_t blob_chunk_size(uint32_t page_size) { return 8 * (page_size - PAGE_TRAILER_SIZE); }

uint32_t compressed_size_bound(uint32_t length, uint32_t page_size) {
    const uint32_t b = blob_chunk_size(page_size);
    // Rounds up to whole chunks. With 32000-byte chunks, 70000 bytes make 3, the last holding
    // 6000. An empty value is just its header.
    const uint32_t c = length == 0 ? 0 : (length + b - 1) / b;
    if (c == 0) return ZCHUNK_VALUE_HEADER;
    const uint64_t bound = uint64_t(ZCHUNK_VALUE_HEADER) + uint64_t(ZCHUNK_HEADER) * c +
                           uint64_t(c - 1) * deflate_bound_of(b) + deflate_bound_of(length - b * (c - 1));
    // The sum is made in 64 bits and capped, so a huge value cannot wrap round to a small bound.
    return bound > 0xFFFFFFF0u ? 0xFFFFFFF0u : uint32_t(bound);
}

// ---- compression ---------------------------------------------------------

DbChunkCompressionStream::DbChunkCompressionStream(a_string *source, Connection *c, uint32_t chunk,
                                                   const UTCollationImplementationBase *count_chars)
    : chunk_(chunk), capacity_(chunk) {
    connection = c;
    // The reference keeps the source string alive as long as source_ reads from it; the destructor
    // releases it last.
    string = dbstr_ref(source);
    source_ = source->open_istream(&source_storage_, 0, c);
    in_ = static_cast<uint8_t *>(mem_alloc(chunk_));
    // The chunk header sits in front of the zlib data in the same buffer, so both leave as one
    // window. capacity_ counts the zlib part only.
    out_ = static_cast<uint8_t *>(mem_alloc(capacity_ + ZCHUNK_HEADER));
    zstream_ = new_zstream();
    feeder_.collation = count_chars;
    cur_ = end_ptr_ = out_;
}

DbChunkCompressionStream::~DbChunkCompressionStream() {
    // The source stream was built inside source_storage_, so it is destroyed but not freed.
    if (source_) source_->~IDbIStream();
    mem_free(zstream_);
    mem_free(in_);
    mem_free(out_);
    dbstr_release(string);
}

void DbChunkCompressionStream::fail(uint32_t code) {
    failed_ = true;
    char text[16];
    snprintf(text, sizeof text, "%u", unsigned(code));
    err_raise(ERR_COMPRESS_FAILED, text);
    SetEnd();
}

void DbChunkCompressionStream::Fill() {
    if (end_) return;
    if (!header_written_) {
        header_written_ = true;
        window_chunk_ = false;
        window_bytes_ = window_chars_ = window_carry_ = 0;
        cur_ = value_header_;
        end_ptr_ = value_header_ + ZCHUNK_VALUE_HEADER;
        // Counting the value header here makes the first chunk's offset 4.
        produced_ += ZCHUNK_VALUE_HEADER;
        return;
    }
    // Each chunk is a piece: a character the last chunk cut opens this one.
    feeder_.next_piece();
    window_carry_ = feeder_.carry;
    const uint32_t got = source_ ? piece_feed_read(&feeder_, source_, in_, chunk_) : 0;
    // An empty source therefore yields the value header and no chunk.
    if (got == 0) {
        cur_ = end_ptr_ = out_;
        SetEnd();
        return;
    }
    consumed_ += got;
    window_bytes_ = got;
    window_chars_ = feeder_.chars;
    window_chunk_ = true;
    z_stream *z = static_cast<z_stream *>(zstream_);
    if (deflateInit_(z, Z_DEFAULT_COMPRESSION, kZlibVersion, int(sizeof(z_stream))) != Z_OK) {
        fail(ZCHUNK_ERR_DEFLATE);
        return;
    }
    z->next_in = in_;
    z->avail_in = got;
    z->next_out = out_ + ZCHUNK_HEADER;
    z->avail_out = capacity_;
    for (;;) {
        // The chunk's whole input is already in place, so one finishing call is enough unless the
        // output buffer fills up. Z_OK with no room left means exactly that, and the call is
        // repeated with more space.
        const int r = deflate(z, Z_FINISH);
        if (r == Z_STREAM_END) break;
        if (r == Z_OK && z->avail_out == 0) {
            // Incompressible input: the buffer grows by a page's worth.
            const uint32_t used = capacity_ - z->avail_out;
            const uint32_t grown = capacity_ + chunk_ / 8;
            uint8_t *bigger = static_cast<uint8_t *>(mem_alloc(grown + ZCHUNK_HEADER));
            if (!bigger) {
                deflateEnd(z);
                fail(ZCHUNK_ERR_GROW);
                return;
            }
            // The header room is copied along, although it is still unwritten, so the zlib data
            // keeps its place in the buffer.
            memcpy(bigger, out_, used + ZCHUNK_HEADER);
            mem_free(out_);
            out_ = bigger;
            z->next_out = out_ + ZCHUNK_HEADER + used;
            z->avail_out = grown - used;
            // The larger size is kept for later chunks: 32000 grows to 36000 once and stays there.
            capacity_ = grown;
            continue;
        }
        deflateEnd(z);
        fail(ZCHUNK_ERR_DEFLATE);
        return;
    }
    const uint32_t n = uint32_t(z->total_out);
    deflateEnd(z);
    // The header is written last because the compressed length is known only now.
    out_[0] = 1;
    out_[1] = ZCHUNK_HEADER;
    put32(out_ + 2, n);
    // produced_ still excludes this chunk, so it is the offset of this header. A first chunk of
    // 500 compressed bytes records 4 and moves produced_ to 514, the offset of the second.
    put32(out_ + 6, produced_);
    produced_ += n + ZCHUNK_HEADER;
    cur_ = out_;
    end_ptr_ = out_ + n + ZCHUNK_HEADER;
}

// ---- decompression -------------------------------------------------------

DbChunkDecompressionStream::DbChunkDecompressionStream(a_string *s, IDbIStream *inner, uint32_t chunk,
                                                       uint32_t skip, Connection *c)
    : inner_(inner), chunk_(chunk), skip_(skip) {
    connection = c;
    string = dbstr_ref(s);
    // Room for what zlib may produce from a full chunk; Fill replaces the buffer when a chunk is
    // larger still.
    in_capacity_ = deflate_bound_of(chunk) + 64;
    in_ = static_cast<uint8_t *>(mem_alloc(in_capacity_));
    out_ = static_cast<uint8_t *>(mem_alloc(chunk_));
    zstream_ = new_zstream();
    cur_ = end_ptr_ = out_;
    if (!inner_) SetEnd();
}

DbChunkDecompressionStream::~DbChunkDecompressionStream() {
    if (inner_) {
        inner_->~IDbIStream();
        mem_free(inner_);
    }
    mem_free(zstream_);
    mem_free(in_);
    mem_free(out_);
    dbstr_release(string);
}

// Damaged headers, short input and zlib errors all report the same code.
void DbChunkDecompressionStream::fail() {
    failed_ = true;
    char text[16];
    snprintf(text, sizeof text, "%u", unsigned(ZCHUNK_ERR_DEFLATE));
    err_raise(ERR_DECOMPRESS_FAILED, text);
    SetEnd();
}

int DbChunkDecompressionStream::read_chunk_header(IDbIStream *in, uint8_t *value_header, bool *have_value_header,
                                                  uint32_t *n, uint32_t *offset) {
    uint8_t b;
    // Input that ends before a marker is a normal end; input that ends inside a header is damage.
    if (in->Read(&b, 1) != 1) return 0;
    if (b == 0) {
        uint8_t rest[3];
        if (in->Read(rest, 3) != 3) return -1;
        // The first value header is checked and remembered, and later ones must repeat it.
        if (!*have_value_header) {
            if (rest[1] != ZCHUNK_METHOD_ZLIB || rest[0] < ZCHUNK_VALUE_HEADER) return -1;
            value_header[0] = 0;
            memcpy(value_header + 1, rest, 3);
            *have_value_header = true;
            if (rest[0] > ZCHUNK_VALUE_HEADER && in->Skip(rest[0] - ZCHUNK_VALUE_HEADER) != rest[0] - 4u) return -1;
        } else if (memcmp(rest, value_header + 1, 3) != 0) {
            return -1;
        }
        // A value header with nothing after it is an empty value, not an error.
        if (in->Read(&b, 1) != 1) return 0;
    }
    if (b != 1) return -1;
    uint8_t h[9];
    if (in->Read(h, 9) != 9) return -1;
    if (h[0] < ZCHUNK_HEADER) return -1;
    // A longer header is accepted and its extra bytes are passed over.
    if (h[0] > ZCHUNK_HEADER && in->Skip(h[0] - ZCHUNK_HEADER) != h[0] - ZCHUNK_HEADER + 0u) return -1;
    *n = get32(h + 1);
    *offset = get32(h + 5);
    return 1;
}

void DbChunkDecompressionStream::Fill() {
    for (;;) {
        if (end_) return;
        cur_ = end_ptr_ = out_;
        uint32_t n = 0, offset = 0;
        const int h = read_chunk_header(inner_, value_header_, &have_value_header_, &n, &offset);
        if (h == 0) {
            SetEnd();
            return;
        }
        // Even empty data compresses to some bytes, so a length of zero is damage.
        if (h < 0 || n == 0) {
            fail();
            return;
        }
        if (n > in_capacity_) {
            // The old contents are no longer needed, so the buffer is replaced without a copy.
            mem_free(in_);
            in_capacity_ = n;
            in_ = static_cast<uint8_t *>(mem_alloc(n));
        }
        if (inner_->Read(in_, n) != n) {
            fail();
            return;
        }
        z_stream *z = static_cast<z_stream *>(zstream_);
        if (inflateInit_(z, kZlibVersion, int(sizeof(z_stream))) != Z_OK) {
            fail();
            return;
        }
        z->next_in = in_;
        z->avail_in = n;
        z->next_out = out_;
        // A chunk that inflates to more than chunk_ bytes runs out of room before Z_STREAM_END and
        // is rejected below.
        z->avail_out = chunk_;
        const int r = inflate(z, Z_FINISH);
        const uint32_t produced = uint32_t(z->total_out);
        inflateEnd(z);
        if (r != Z_STREAM_END) {
            fail();
            return;
        }
        // With 32000-byte chunks and a skip of 70000, two chunks are inflated and dropped, leaving
        // 6000 to pass in the third. The strict comparison sends a skip that ends exactly at a
        // chunk's end on to the next one, so no empty window is exposed.
        if (skip_ < produced) {
            cur_ = out_ + skip_;
            end_ptr_ = out_ + produced;
            skip_ = 0;
            return;
        }
        skip_ -= produced;
    }
}
