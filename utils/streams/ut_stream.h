// Byte streams: the input and output stream bases every byte mover of the
// engine derives from, their buffered forms, the two memory forms, the two
// forms that buffer another stream, and the file streams over descriptors.
//
// Contract: a buffered stream exposes a window (cur, end) and a flag saying
// the window is valid, so callers copy small items in or out without a
// virtual call (ut_read_inline / ut_write_inline) and call Read/Write only
// when the window is exhausted. An input stream moves from readable to ended
// and never back; an output stream from writable to failed and never back.
// Nothing throws; callers test the end and failed flags. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

class UTBufferedOStream;

class UTIStream {
public:
    UTIStream() = default;
    UTIStream(const UTIStream &) = delete;
    UTIStream &operator=(const UTIStream &) = delete;
    virtual ~UTIStream();

    // Passes over up to n bytes; the count may include the chunk during
    // which the input ended (a short skip shows in the end flag).
    virtual unsigned Skip(unsigned n);
    // Copies up to n bytes into out until the input ends or out fails.
    virtual void CopyTo(UTBufferedOStream *out, unsigned n);
    virtual void SetEnd();
    virtual unsigned Read(void *dst, unsigned n) = 0;

    bool AtEnd() const { return end_ != 0; }

    // The window protocol; public because callers use it inline.
    int32_t end_ = 0;       // non-zero once the input is exhausted or failed
    int32_t buffered_ = 0;  // non-zero while cur_/end_ptr_ may be used
    uint8_t *cur_ = nullptr;
    uint8_t *end_ptr_ = nullptr;
};

class UTOStream {
public:
    UTOStream() = default;
    UTOStream(const UTOStream &) = delete;
    UTOStream &operator=(const UTOStream &) = delete;
    virtual ~UTOStream();

    virtual void SetError();
    virtual unsigned Write(const void *src, unsigned n) = 0;

    bool Failed() const { return failed_ != 0; }

    int32_t failed_ = 0;  // non-zero once a write failed or writing closed
    int32_t buffered_ = 0;
    uint8_t *cur_ = nullptr;
    uint8_t *end_ptr_ = nullptr;
};

// Reads n bytes through the window when it holds them, else through Read.
inline unsigned ut_read_inline(UTIStream *s, void *dst, unsigned n);
// Writes n bytes into the window when they fit strictly (the inline path
// never fills the window to its last byte), else through Write.
inline unsigned ut_write_inline(UTOStream *s, const void *src, unsigned n);

class UTBufferedIStream : public UTIStream {
public:
    UTBufferedIStream() { buffered_ = 1; }
    unsigned Skip(unsigned n) override;
    void CopyTo(UTBufferedOStream *out, unsigned n) override;
    void SetEnd() override;
    unsigned Read(void *dst, unsigned n) override;
    // Refills the window or sets the end flag.
    virtual void Fill() = 0;

    // Multibyte character record read by ReadChar.
    struct CharRecord {
        const uint8_t *class_table = nullptr;  // set by the caller: entry & 3 = trailing bytes
        uint8_t bytes[4] = {0, 0, 0, 0};
        uint8_t count = 0;
        uint8_t state = 0;  // 3 while holding a character, 0 at end
        uint8_t trailing = 0;
    };
    // Reads one character whose length the class table gives; a character
    // cut by the end of input is left partial. Callers test the end flag.
    void ReadChar(CharRecord *rec);
};

// Buffers an unbuffered (or buffered) source through a caller's buffer.
class UTIStreamBuffer : public UTBufferedIStream {
public:
    UTIStreamBuffer(UTIStream *source, uint8_t *buffer, unsigned size);
    void Fill() override;

private:
    UTIStream *source_;
    uint8_t *buffer_;
    unsigned size_;
};

// Reads a caller's memory block; the block is the whole input.
class UTBufIStream : public UTBufferedIStream {
public:
    UTBufIStream(const void *data, unsigned length);
    void Fill() override;
};

class UTBufferedOStream : public UTOStream {
public:
    UTBufferedOStream() { buffered_ = 1; }
    void SetError() override;
    unsigned Write(const void *src, unsigned n) override;
    // Empties the window (to a target, or refuses when there is none).
    virtual void Drain() = 0;

    UTBufferedOStream &WriteUInt(uint32_t v);
    UTBufferedOStream &WriteInt(int32_t v);
    UTBufferedOStream &WriteDouble(double v);
    // Formats into a 1024-byte buffer (longer results are cut to their
    // first 1023 bytes) and writes the result; a formatting that fails
    // writes what it produced before the failure.
    UTBufferedOStream &Printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
};

// Collects writes in a caller's buffer and passes them to a target stream.
class UTOStreamBuffer : public UTBufferedOStream {
public:
    UTOStreamBuffer(UTOStream *target, uint8_t *buffer, unsigned size);
    ~UTOStreamBuffer() override;  // writes what is pending; the buffer stays the creator's
    void Drain() override;

private:
    void WritePending();
    UTOStream *target_;
    uint8_t *start_;
    unsigned size_;
};

// Writes into a caller's memory area; once it is full everything is refused.
class UTBufOStream : public UTBufferedOStream {
public:
    UTBufOStream(void *area, unsigned size);
    void Drain() override;
    // Bytes written so far, measured from the area's start.
    unsigned Length() const { return unsigned(cur_ - start_); }

private:
    uint8_t *start_;
};

// The error record of a file stream: kind 0 (operating-system error) and
// the errno value; code 0 means no error.
struct UTStreamError {
    int32_t kind = 0;
    int32_t code = 0;
};

class UTFileIStream : public UTIStream {
public:
    virtual bool Open(const char *path, int flags, int mode) = 0;
    virtual bool OpenShared(const char *path, int flags, int share, int mode) = 0;
    virtual int Close() = 0;
};

class UTFileOStream : public UTOStream {
public:
    virtual bool Open(const char *path, int flags, int mode) = 0;
    virtual bool OpenShared(const char *path, int flags, int share, int mode) = 0;
    virtual int Close() = 0;
};

class PosixIStream : public UTFileIStream {
public:
    PosixIStream() = default;
    ~PosixIStream() override;
    unsigned Read(void *dst, unsigned n) override;
    bool Open(const char *path, int flags, int mode) override;
    bool OpenShared(const char *path, int flags, int share, int mode) override;
    int Close() override;
    int Fd() const { return fd_; }
    UTStreamError error_;

private:
    int fd_ = -1;
};

class PosixOStream : public UTFileOStream {
public:
    PosixOStream() = default;
    ~PosixOStream() override;
    unsigned Write(const void *src, unsigned n) override;
    bool Open(const char *path, int flags, int mode) override;
    bool OpenShared(const char *path, int flags, int share, int mode) override;
    int Close() override;
    int Fd() const { return fd_; }
    UTStreamError error_;

private:
    int fd_ = -1;
};

// Sharing kinds of OpenShared that take a lock also for read-only access.
enum : int { UT_SHARE_DENY_RW = 16, UT_SHARE_DENY_WRITE = 32, UT_SHARE_DENY_READ = 48 };

inline unsigned ut_read_inline(UTIStream *s, void *dst, unsigned n) {
    if (s->buffered_ && unsigned(s->end_ptr_ - s->cur_) >= n) {
        __builtin_memcpy(dst, s->cur_, n);
        s->cur_ += n;
        return n;
    }
    return s->Read(dst, n);
}

inline unsigned ut_write_inline(UTOStream *s, const void *src, unsigned n) {
    if (s->buffered_ && s->cur_ + n < s->end_ptr_) {
        __builtin_memcpy(s->cur_, src, n);
        s->cur_ += n;
        return n;
    }
    return s->Write(src, n);
}
