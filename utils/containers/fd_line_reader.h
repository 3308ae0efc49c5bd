// Buffered reader of text lines from a file descriptor.
//
// ReadLine hands back the next line with its line feed, NUL-terminated inside
// the buffer and valid until the next call; the byte the NUL replaced is kept
// in `saved` and put back on the next call. A line longer than the buffer is
// returned cut, and with skip_long its rest is read and dropped. The buffer is
// a heap piece (tag 1) unless it is larger than the largest heap piece, in
// which case it comes from process memory; Release frees it the same way.
#pragma once

#include <stdint.h>

struct FdLineReader {
    char *cur;  // next unread byte
    char *buffer;
    char *last;  // last valid data byte
    int fd;
    uint32_t size;
    char saved;
    int skip_long;
    // How the buffer was taken, so that Release frees it the same way even
    // when the largest heap piece changed in between.
    int from_heap;

    // Callers use 4096, 65536 or the cache page size; a multiple of 1024
    // gets one byte more so that a full read still leaves room for the NUL.
    void Init(int fd, uint32_t size, int skip_long_lines);
    // The next line, or null at end of input or on a read error.
    char *ReadLine();
    void Release();
};
