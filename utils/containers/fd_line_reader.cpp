// FdLineReader: reads at most size - 1 bytes at a time so that the byte after
// the last one read can always hold the terminating NUL.
#include "utils/containers/fd_line_reader.h"

#include <string.h>

#include "engine/store/heap.h"
#include "utils/containers/mem_alloc.h"
#include "utils/unix/os_wrappers.h"

void FdLineReader::Init(int fd_in, uint32_t size_in, int skip_long_lines) {
    if (size_in % 1024 == 0) size_in += 1;
    if (size_in < 2) size_in = 2;
    fd = fd_in;
    size = size_in;
    skip_long = skip_long_lines;
    saved = 0;
    from_heap = size <= heap_max_piece_size();
    if (from_heap)
        buffer = static_cast<char *>(heap_alloc(nullptr, HEAP_TAG_MISC, size));
    else
        buffer = static_cast<char *>(mem_alloc(size));
    last = buffer;
    cur = buffer + 1;  // empty: cur past last
}

char *FdLineReader::ReadLine() {
    if (buffer == nullptr) return nullptr;
    if (cur > last) {
        ssize_t n = os_read_full(fd, buffer, size - 1);
        if (n <= 0) {
            last = buffer;
            cur = buffer + 1;
            return nullptr;
        }
        cur = buffer;
        last = buffer + n - 1;
    } else {
        *cur = saved;
    }
    char *start = cur;
    char *scan = cur;
    for (;;) {
        while (scan <= last && *scan != '\n') ++scan;
        if (scan <= last) break;  // found the line feed
        if (start == buffer) {
            // As long as the buffer, or the input ended without a line feed.
            last[1] = '\0';
            cur = last + 1;
            if (skip_long) {
                char c;
                while (os_read_full(fd, &c, 1) == 1 && c != '\n') {
                }
            }
            return start;
        }
        size_t have = size_t(last - start + 1);
        memmove(buffer, start, have);
        start = buffer;
        scan = buffer + have;
        ssize_t n = os_read_full(fd, buffer + have, size - 1 - have);
        if (n < 0) n = 0;
        last = buffer + have + n - 1;
    }
    char *after = scan + 1;
    saved = *after;
    *after = '\0';
    cur = after;
    return start;
}

void FdLineReader::Release() {
    if (buffer == nullptr) return;
    if (from_heap)
        heap_free(buffer);
    else
        mem_free(buffer);
    buffer = cur = last = nullptr;
}
