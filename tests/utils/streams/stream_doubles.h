// Stream doubles shared by the stream tests: an unbuffered input over a
// string that hands out at most `chunk` bytes a call (so every caller path
// that tops up is exercised), and an unbuffered output that collects all it
// is given until it fails.
#pragma once

#include "utils/streams/ut_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

class ChunkIStream : public UTIStream {
public:
    ChunkIStream(std::string data, unsigned chunk) : data_(std::move(data)), chunk_(chunk) {}
    unsigned Read(void *dst, unsigned n) override {
        if (end_) return 0;
        unsigned k = std::min<unsigned>({n, chunk_, unsigned(data_.size() - at_)});
        if (k == 0) {
            SetEnd();
            return 0;
        }
        std::memcpy(dst, data_.data() + at_, k);
        at_ += k;
        return k;
    }

private:
    std::string data_;
    unsigned chunk_;
    size_t at_ = 0;
};

class CollectOStream : public UTOStream {
public:
    unsigned Write(const void *src, unsigned n) override {
        if (failed_) return 0;
        text.append(static_cast<const char *>(src), n);
        return n;
    }
    std::string text;
};
