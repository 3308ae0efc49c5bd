// Writes "Invalid page at page: %8lx" and two blank-line-separated header
// lines, then one line per 16 bytes: "%04x:  ", four groups of four "%02x"
// bytes each followed by a blank, two blanks, the 16 bytes as characters
// (outside 0x20-0x7E shown as '.'), a newline. Appends with O_APPEND so
// dumps of several tasks follow each other whole.
#include "engine/txn/invalid_page_dump.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "engine/store/heap.h"
#include "utils/unix/path_names.h"

namespace {

// Takes 1 to 16 bytes. Positions past count are filled with two blanks each, so the character
// column of a short last line stays aligned with the full lines above it. With a four-digit offset
// a full line is 7 + 36 + 2 + 16 + 1 = 62 characters, and a longer offset adds at most four, so
// line[96] holds it.
void append_line(std::string &out, const uint8_t *p, uint32_t offset, uint32_t count) {
    char line[96];
    int n = snprintf(line, sizeof line, "%04x:  ", unsigned(offset));
    for (uint32_t i = 0; i < 16; ++i) {
        if (i < count)
            n += snprintf(line + n, sizeof line - n, "%02x", unsigned(p[i]));
        else
            n += snprintf(line + n, sizeof line - n, "  ");
        if (i % 4 == 3) line[n++] = ' ';
    }
    line[n++] = ' ';
    line[n++] = ' ';
    // The plain range test, unlike isprint, does not depend on the locale.
    for (uint32_t i = 0; i < count; ++i) line[n++] = (p[i] >= 0x20 && p[i] <= 0x7E) ? char(p[i]) : '.';
    line[n++] = '\n';
    out.append(line, size_t(n));
}

std::string format_dump(const void *image, uint32_t page_size, uint32_t pn, bool encrypted) {
    std::string out;
    char head[64];
    snprintf(head, sizeof head, "Invalid page at page: %8lx\n\n", static_cast<unsigned long>(pn));
    out += head;
    const uint8_t *p = static_cast<const uint8_t *>(image);
    // For an encrypted page of at least 20 bytes the limit of 20 gives two lines: 16 bytes at
    // offset 0000 and 4 at 0010.
    uint32_t limit = encrypted ? (page_size < 20 ? page_size : 20) : page_size;
    for (uint32_t offset = 0; offset < limit; offset += 16) {
        uint32_t count = limit - offset < 16 ? limit - offset : 16;
        append_line(out, p + offset, offset, count);
    }
    return out;
}

}  // namespace

size_t db_format_invalid_page(char *buffer, size_t size, const void *image, uint32_t page_size, uint32_t pn,
                              bool encrypted) {
    std::string text = format_dump(image, page_size, pn, encrypted);
    // With size 0 the buffer is left untouched, and size - 1 is never computed, which would wrap
    // around. A return value of size or more tells the caller that the text was cut.
    if (size > 0) {
        size_t n = text.size() < size - 1 ? text.size() : size - 1;
        memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}

bool db_dump_invalid_page(const char *db_file_name, const void *image, uint32_t page_size, uint32_t pn,
                          bool encrypted) {
    if (db_file_name == nullptr || image == nullptr) return false;
    char *path = path_resolve_beside(db_file_name, "assert.dmp", nullptr);
    if (path == nullptr) return false;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Freed before fd is tested, so the failing and the succeeding path both give the string back.
    heap_free(path);
    if (fd < 0) return false;
    std::string text = format_dump(image, page_size, pn, encrypted);
    const char *p = text.data();
    size_t left = text.size();
    bool ok = true;
    // write may accept fewer bytes than asked for, so the rest is offered again from where it
    // stopped. After a failure the part already appended stays in the file and the answer is
    // false.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= size_t(n);
    }
    close(fd);
    return ok;
}
