// zlib between a stream and its user. The input form pulls from its source
// (straight out of a buffered source's window, else through a 1024-byte
// buffer); the output form pushes into its target (straight into a
// buffered target's window, else through a 4096-byte stack buffer).
// What must stay true: every pass through a loop either moves bytes or ends
// the loop, so input cut short ends the stream with an error result instead
// of spinning, and a failed target fails this stream.
#include "utils/streams/ut_zipstream.h"

#include <zlib.h>
#include <algorithm>
#include <cstring>

#include "utils/containers/mem_alloc.h"

namespace {

// zlib checks only the first character of the version text.
constexpr const char *kZlibVersion = "1.2.1";

int window_bits_for(int kind, int window_bits) {
    switch (kind) {
    case UT_ZIP_COMPRESS_GZIP:
    case UT_ZIP_DECOMPRESS_GZIP:
        return window_bits + 16;
    case UT_ZIP_DECOMPRESS_AUTO:
        return window_bits + 32;
    default:
        return window_bits;
    }
}

bool compresses(int kind) { return kind == UT_ZIP_COMPRESS || kind == UT_ZIP_COMPRESS_GZIP; }

// zlib allocates through the process allocator, which stops the server
// with its out-of-memory error when memory is exhausted.
voidpf zip_alloc(voidpf, uInt items, uInt size) {
    if (size != 0 && items > 0xFFFFFFFFu / size) return Z_NULL;
    return mem_alloc(uint32_t(items) * uint32_t(size));
}

void zip_free(voidpf, voidpf block) { mem_free(block); }

int init_stream(z_stream *z, int kind, int level, int window_bits, int mem_level, int strategy) {
    std::memset(z, 0, sizeof *z);
    z->zalloc = zip_alloc;
    z->zfree = zip_free;
    int bits = window_bits_for(kind, window_bits);
    if (compresses(kind))
        return deflateInit2_(z, level, Z_DEFLATED, bits, mem_level, strategy, kZlibVersion, int(sizeof(z_stream)));
    return inflateInit2_(z, bits, kZlibVersion, int(sizeof(z_stream)));
}

// One zlib step in the stream's direction.
int zip_step(z_stream *z, bool compress, int flush) { return compress ? deflate(z, flush) : inflate(z, flush); }

// Releases zlib's state of the stream and the record itself.
void end_stream(z_stream *z, bool compress) {
    if (compress)
        deflateEnd(z);
    else
        inflateEnd(z);
    delete z;
}

}  // namespace

// ---- UTZipIStream ---------------------------------------------------------

UTZipIStream::UTZipIStream(UTIStream *source, int kind, int level, int window_bits, int mem_level, int strategy)
    : UTZipIStream(source, kind, level, window_bits, mem_level, strategy, nullptr) {}

UTZipIStream::UTZipIStream(UTIStream *source, int kind, int level, int window_bits, int mem_level, int strategy,
                           int *init_result)
    : source_(source), z_(new z_stream), compress_(compresses(kind)) {
    last_ = init_stream(z_, kind, level, window_bits, mem_level, strategy);
    if (last_ != Z_OK) {
        // A stream that could not be set up delivers nothing.
        end_ = 1;
    }
    if (init_result) *init_result = last_;
}

UTZipIStream::~UTZipIStream() { end_stream(z_, compress_); }

unsigned UTZipIStream::Read(void *dst, unsigned n) {
    if (end_ || n == 0) return 0;
    z_->next_out = static_cast<Bytef *>(dst);
    z_->avail_out = n;
    for (;;) {
        // 1. Input.
        bool direct = source_->buffered_ != 0;
        if (direct) {
            if (source_->cur_ == source_->end_ptr_ && !source_->end_) static_cast<UTBufferedIStream *>(source_)->Fill();
            z_->next_in = source_->cur_;
            z_->avail_in = unsigned(source_->end_ptr_ - source_->cur_);
            if (source_->end_ && z_->avail_in == 0) source_done_ = true;
        } else {
            if (fill_ < sizeof inbuf_ && !source_done_) {
                unsigned got = 0;
                if (!source_->end_) got = source_->Read(inbuf_ + fill_, unsigned(sizeof inbuf_ - fill_));
                fill_ += got;
                // An unbuffered source that gives nothing has nothing more.
                if (got == 0) source_done_ = true;
            }
            z_->next_in = inbuf_;
            z_->avail_in = fill_;
        }
        unsigned in_before = z_->avail_in;
        unsigned out_before = z_->avail_out;

        // 2. Run zlib.
        int flush = source_done_ || source_->end_ ? Z_FINISH : Z_NO_FLUSH;
        int r = zip_step(z_, compress_, flush);

        // 3. Consume.
        unsigned took = in_before - z_->avail_in;
        if (direct) {
            source_->cur_ += took;
        } else {
            fill_ -= took;
            if (fill_) std::memmove(inbuf_, inbuf_ + took, fill_);
        }
        unsigned produced = n - z_->avail_out;
        bool progressed = took != 0 || z_->avail_out != out_before;

        if (r == Z_STREAM_END) {
            last_ = 0;
            end_ = 1;
            return produced;
        }
        if (r == Z_OK || r == Z_BUF_ERROR) {
            if (!progressed && flush == Z_FINISH) {
                // The input is used up and zlib still wants more: the
                // compressed data was cut short.
                last_ = Z_BUF_ERROR;
                end_ = 1;
                return produced;
            }
            last_ = 0;
            if (z_->avail_out == 0) return produced;
            continue;
        }
        last_ = r;
        end_ = 1;
        return produced;
    }
}

// ---- UTZipOStream ---------------------------------------------------------

UTZipOStream::UTZipOStream(UTOStream *target, int kind, int level, int window_bits, int mem_level, int strategy)
    : UTZipOStream(target, kind, level, window_bits, mem_level, strategy, nullptr) {}

UTZipOStream::UTZipOStream(UTOStream *target, int kind, int level, int window_bits, int mem_level, int strategy,
                           int *init_result)
    : target_(target), z_(new z_stream), compress_(compresses(kind)) {
    last_ = init_stream(z_, kind, level, window_bits, mem_level, strategy);
    if (last_ != Z_OK) failed_ = 1;  // a stream that could not be set up accepts nothing
    if (init_result) *init_result = last_;
}

UTZipOStream::~UTZipOStream() {
    Finish();
    end_stream(z_, compress_);
}

unsigned UTZipOStream::Write(const void *src, unsigned n) { return Run(src, n, false); }

void UTZipOStream::Finish() { Run(nullptr, 0, true); }

unsigned UTZipOStream::Run(const void *src, unsigned n, bool finish) {
    if (failed_) return 0;
    if (!finish && n == 0) return 0;
    z_->next_in = const_cast<Bytef *>(static_cast<const Bytef *>(src));
    z_->avail_in = n;
    int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    unsigned char stackbuf[4096];
    for (;;) {
        if (target_->failed_) {
            SetError();
            break;
        }
        // 1. Output room.
        bool direct = target_->buffered_ != 0;
        if (direct) {
            if (target_->cur_ == target_->end_ptr_) {
                static_cast<UTBufferedOStream *>(target_)->Drain();
                if (target_->failed_ || target_->cur_ == target_->end_ptr_) {
                    SetError();
                    break;
                }
            }
            z_->next_out = target_->cur_;
            z_->avail_out = unsigned(target_->end_ptr_ - target_->cur_);
        } else {
            z_->next_out = stackbuf;
            z_->avail_out = sizeof stackbuf;
        }
        unsigned in_before = z_->avail_in;
        unsigned out_before = z_->avail_out;

        int r = zip_step(z_, compress_, flush);

        unsigned produced = out_before - z_->avail_out;
        if (direct) {
            target_->cur_ += produced;
        } else if (produced) {
            unsigned put = target_->Write(stackbuf, produced);
            if (put < produced) {
                SetError();
                break;
            }
        }
        bool progressed = produced != 0 || z_->avail_in != in_before;

        if (r == Z_STREAM_END) {
            last_ = 0;
            complete_ = true;
            SetError();  // the compressed stream is complete
            break;
        }
        if (r == Z_OK || r == Z_BUF_ERROR) {
            last_ = 0;
            if (!progressed) {
                if (finish) {
                    // Finishing cannot go on: for decompression the data
                    // written so far ends before its end of stream.
                    last_ = Z_BUF_ERROR;
                    SetError();
                }
                break;
            }
            // All input taken and zlib had room left: it holds nothing more
            // it could give without the finish mark.
            if (!finish && z_->avail_in == 0 && z_->avail_out != 0) break;
            continue;
        }
        last_ = r;
        SetError();
        break;
    }
    unsigned consumed = n - z_->avail_in;
    z_->next_in = nullptr;
    z_->avail_in = 0;
    return consumed;
}
