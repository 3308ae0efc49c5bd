// Byte streams: the unbuffered fall-backs of the bases, the window
// algorithms of the buffered forms, the memory and buffering forms and the
// file streams over POSIX descriptors. What must stay true: a copy never
// runs past the window, an ended input delivers nothing, a failed output
// accepts nothing, and the file streams keep errno in their error record.
#include "utils/streams/ut_stream.h"

#include "utils/messages/msg_format.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kScratch = 4096;

// Moves up to count bytes through move(offset), which reads or writes the
// rest from that offset, until all moved, a move of nothing, or an error;
// the restart rule of the descriptor wrappers: only EINTR is retried.
template <class Move>
ssize_t move_full(size_t count, Move move) {
    size_t done = 0;
    while (done < count) {
        errno = 0;
        ssize_t r = move(done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += size_t(r);
    }
    return ssize_t(done);
}

ssize_t read_full(int fd, void *buf, size_t count) {
    return move_full(count, [&](size_t at) { return ::read(fd, static_cast<char *>(buf) + at, count - at); });
}

ssize_t write_full(int fd, const void *buf, size_t count) {
    return move_full(count, [&](size_t at) { return ::write(fd, static_cast<const char *>(buf) + at, count - at); });
}

int open_cloexec(const char *path, int flags, int mode) {
    int fd;
    do {
        errno = 0;
        fd = ::open(path, flags | O_LARGEFILE | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens and, for write access or a deny-sharing kind, takes a non-waiting
// lock of the whole file (a test only, for read-only access).
int open_locked(const char *path, int flags, int share, int mode) {
    int fd = open_cloexec(path, flags, mode);
    if (fd < 0) return -1;
    int acc = flags & O_ACCMODE;
    bool writes = acc == O_WRONLY || acc == O_RDWR;
    if (writes || share == UT_SHARE_DENY_RW || share == UT_SHARE_DENY_WRITE || share == UT_SHARE_DENY_READ) {
        int r;
        do {
            errno = 0;
            r = ::lockf(fd, writes ? F_TLOCK : F_TEST, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
    }
    return fd;
}

int close_retry(int fd) {
    int r;
    do {
        errno = 0;
        r = ::close(fd);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Keeps a descriptor just opened (or the errno of a failed open) in a file
// stream's descriptor and error record; true when it opened.
bool keep_opened(int opened, int *fd, UTStreamError *error) {
    *fd = opened;
    if (opened < 0) *error = {0, errno};
    return opened >= 0;
}

// Closes a file stream's descriptor once; -1 when it was not open.
int close_once(int *fd) {
    if (*fd < 0) return -1;
    int r = close_retry(*fd);
    *fd = -1;
    return r;
}

// Takes n bytes from a buffered input's window, refilling it as needed,
// copying them to dst (or passing over them when dst is null). Returns n,
// or the count taken before the input ended; nothing once it has ended.
unsigned take_through_window(UTBufferedIStream *in, uint8_t *dst, unsigned n) {
    if (unsigned(in->end_ptr_ - in->cur_) >= n) {
        if (dst && n) std::memcpy(dst, in->cur_, n);
        in->cur_ += n;
        return n;
    }
    if (in->end_) return 0;
    unsigned remaining = n;
    for (;;) {
        unsigned take = std::min(remaining, unsigned(in->end_ptr_ - in->cur_));
        if (take) {
            if (dst) {
                std::memcpy(dst, in->cur_, take);
                dst += take;
            }
            in->cur_ += take;
            remaining -= take;
        }
        if (remaining == 0) return n;
        in->Fill();
        if (in->end_) return n - remaining;
    }
}

}  // namespace

// ---- UTIStream: unbuffered fall-backs -------------------------------------

UTIStream::~UTIStream() = default;

void UTIStream::SetEnd() { end_ = 1; }

unsigned UTIStream::Skip(unsigned n) {
    if (end_ || n == 0) return 0;
    uint8_t scratch[kScratch];
    unsigned remaining = n;
    while (remaining != 0 && !end_) {
        unsigned chunk = std::min(remaining, kScratch);
        ut_read_inline(this, scratch, chunk);
        remaining -= chunk;
    }
    return n - remaining;
}

void UTIStream::CopyTo(UTBufferedOStream *out, unsigned n) {
    if (end_ || n == 0 || out->failed_) return;
    uint8_t scratch[kScratch];
    unsigned remaining = n;
    while (remaining > 0 && !end_ && !out->failed_) {
        unsigned chunk = std::min(remaining, kScratch);
        unsigned got = ut_read_inline(this, scratch, chunk);
        if (got == 0) {
            SetEnd();
            break;
        }
        unsigned put = ut_write_inline(out, scratch, got);
        remaining -= std::min(put, remaining);
        if (put < got) break;  // out refused part of it: it has failed
    }
}

// ---- UTBufferedIStream ----------------------------------------------------

void UTBufferedIStream::SetEnd() {
    end_ = 1;
    cur_ = nullptr;
    end_ptr_ = nullptr;
}

unsigned UTBufferedIStream::Read(void *dst, unsigned n) {
    return take_through_window(this, static_cast<uint8_t *>(dst), n);
}

unsigned UTBufferedIStream::Skip(unsigned n) { return take_through_window(this, nullptr, n); }

void UTBufferedIStream::CopyTo(UTBufferedOStream *out, unsigned n) {
    unsigned remaining = n;
    while (remaining > 0 && !out->failed_) {
        if (cur_ == end_ptr_) {
            if (end_) return;
            Fill();
            continue;
        }
        unsigned take = std::min(remaining, unsigned(end_ptr_ - cur_));
        unsigned put = ut_write_inline(out, cur_, take);
        cur_ += put;
        remaining -= put;
        if (put < take) return;
    }
}

void UTBufferedIStream::ReadChar(CharRecord *rec) {
    uint8_t b;
    if (ut_read_inline(this, &b, 1) != 1) {
        rec->bytes[0] = rec->bytes[1] = rec->bytes[2] = rec->bytes[3] = 0;
        rec->count = rec->state = rec->trailing = 0;
        return;
    }
    rec->bytes[0] = b;
    rec->count = 1;
    rec->state = 3;
    rec->trailing = rec->class_table ? (rec->class_table[b] & 3) : 0;
    for (unsigned i = 0; i < rec->trailing; ++i) {
        if (ut_read_inline(this, &b, 1) != 1) return;  // partial character: the end flag tells the caller
        rec->bytes[rec->count++] = b;
    }
}

UTIStreamBuffer::UTIStreamBuffer(UTIStream *source, uint8_t *buffer, unsigned size)
    : source_(source), buffer_(buffer), size_(size) {
    cur_ = buffer;
    end_ptr_ = buffer;
}

void UTIStreamBuffer::Fill() {
    unsigned got = size_ ? ut_read_inline(source_, buffer_, size_) : 0;
    if (got == 0) {
        SetEnd();
        return;
    }
    cur_ = buffer_;
    end_ptr_ = buffer_ + got;
}

UTBufIStream::UTBufIStream(const void *data, unsigned length) {
    cur_ = const_cast<uint8_t *>(static_cast<const uint8_t *>(data));
    end_ptr_ = cur_ + length;
}

void UTBufIStream::Fill() { SetEnd(); }

// ---- UTOStream and UTBufferedOStream --------------------------------------

UTOStream::~UTOStream() = default;

void UTOStream::SetError() { failed_ = 1; }

void UTBufferedOStream::SetError() {
    failed_ = 1;
    cur_ = nullptr;
    end_ptr_ = nullptr;
}

unsigned UTBufferedOStream::Write(const void *src, unsigned n) {
    unsigned room = unsigned(end_ptr_ - cur_);
    if (room >= n) {
        if (n) std::memcpy(cur_, src, n);
        cur_ += n;
        return n;
    }
    if (failed_ || n == 0) return 0;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    unsigned remaining = n;
    for (;;) {
        unsigned take = std::min(remaining, unsigned(end_ptr_ - cur_));
        if (take) {
            std::memcpy(cur_, in, take);
            cur_ += take;
            in += take;
            remaining -= take;
        }
        if (remaining == 0) return n;
        Drain();
        if (failed_) return n - remaining;
    }
}

UTBufferedOStream &UTBufferedOStream::WriteUInt(uint32_t v) {
    char text[34];
    txt_from_uint32(v, text, 10);
    ut_write_inline(this, text, unsigned(std::strlen(text)));
    return *this;
}

UTBufferedOStream &UTBufferedOStream::WriteInt(int32_t v) {
    char text[34];
    txt_from_int32(v, text, 10);
    ut_write_inline(this, text, unsigned(std::strlen(text)));
    return *this;
}

UTBufferedOStream &UTBufferedOStream::Printf(const char *format, ...) {
    char text[1024];
    text[0] = 0;
    text[sizeof text - 1] = 0;
    va_list args;
    va_start(args, format);
    const int len = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A failed formatting still writes what it produced before the fault:
    // the text up to the buffer's first zero byte.
    const size_t n = len >= 0 ? std::min(size_t(len), sizeof text - 1) : strnlen(text, sizeof text - 1);
    if (n > 0) ut_write_inline(this, text, unsigned(n));
    return *this;
}

UTBufferedOStream &UTBufferedOStream::WriteDouble(double v) {
    // At most 39 characters: 15 significant digits keep every finite value
    // (exponent form for the very large and very small) inside that limit.
    char text[40];
    int len = std::snprintf(text, sizeof text, "%.15g", v);
    if (len < 0) return *this;
    ut_write_inline(this, text, unsigned(std::min(len, 39)));
    return *this;
}

UTOStreamBuffer::UTOStreamBuffer(UTOStream *target, uint8_t *buffer, unsigned size)
    : target_(target), start_(buffer), size_(size) {
    cur_ = buffer;
    end_ptr_ = buffer + size;
}

UTOStreamBuffer::~UTOStreamBuffer() { WritePending(); }

void UTOStreamBuffer::WritePending() {
    if (!cur_ || cur_ == start_) return;
    unsigned pending = unsigned(cur_ - start_);
    unsigned put = ut_write_inline(target_, start_, pending);
    if (put < pending) SetError();  // the target refused: nothing more can reach it
}

void UTOStreamBuffer::Drain() {
    if (failed_) return;
    WritePending();
    if (failed_) return;
    cur_ = start_;
    end_ptr_ = start_ + size_;
}

UTBufOStream::UTBufOStream(void *area, unsigned size) : start_(static_cast<uint8_t *>(area)) {
    cur_ = start_;
    end_ptr_ = start_ + size;
}

void UTBufOStream::Drain() {
    // The caller's area is full: keep the length readable for the owner.
    uint8_t *at = cur_;
    UTOStream::SetError();
    cur_ = at;
    end_ptr_ = at;
}

// ---- Posix file streams ---------------------------------------------------

PosixIStream::~PosixIStream() { Close(); }

unsigned PosixIStream::Read(void *dst, unsigned n) {
    if (end_) return 0;
    ssize_t r = fd_ >= 0 ? read_full(fd_, dst, n) : (errno = EBADF, -1);
    if (r > 0) return unsigned(r);
    if (r < 0) error_ = {0, errno};
    SetEnd();
    return 0;
}

bool PosixIStream::Open(const char *path, int flags, int mode) {
    Close();
    return keep_opened(open_cloexec(path, flags, mode), &fd_, &error_);
}

bool PosixIStream::OpenShared(const char *path, int flags, int share, int mode) {
    Close();
    return keep_opened(open_locked(path, flags, share, mode), &fd_, &error_);
}

int PosixIStream::Close() { return close_once(&fd_); }

PosixOStream::~PosixOStream() { Close(); }

unsigned PosixOStream::Write(const void *src, unsigned n) {
    if (failed_) return 0;
    ssize_t r = fd_ >= 0 ? write_full(fd_, src, n) : (errno = EBADF, -1);
    if (r > 0) return unsigned(r);
    if (r < 0) error_ = {0, errno};
    SetError();
    return 0;
}

bool PosixOStream::Open(const char *path, int flags, int mode) {
    Close();
    return keep_opened(open_cloexec(path, flags, mode), &fd_, &error_);
}

bool PosixOStream::OpenShared(const char *path, int flags, int share, int mode) {
    Close();
    return keep_opened(open_locked(path, flags, share, mode), &fd_, &error_);
}

int PosixOStream::Close() { return close_once(&fd_); }
