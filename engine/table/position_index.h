// The character-position index over a chain of pages: for each page, where
// its bytes begin among the indexed bytes, which character starts first in
// it and how many bytes of a character begun on the page before it opens
// with. A lookup of a character or byte position answers the page that
// holds it, the byte offset of that page's first byte, and the bytes and
// characters still to pass inside the page. Built once, read many times; a
// change of the bytes it describes makes the owner drop or rebuild it. The
// entries live in process memory (one per page, however long the value).
#pragma once

#include <stdint.h>

#include "engine/store/heap.h"

class UTCollationImplementationBase;

struct a_position_lookup {
    uint32_t page = 0;         // page number
    uint32_t page_offset = 0;  // offset of the page's first byte among the indexed bytes
    uint32_t skip_bytes = 0;   // bytes to pass inside the page
    uint32_t skip_chars = 0;   // then characters to pass
};

class PositionIndex : public HeapObject {
public:
    // Counts characters under a multibyte collation, else bytes.
    explicit PositionIndex(const UTCollationImplementationBase *collation);
    ~PositionIndex() override;
    static void *operator new(size_t size) { return heap_new(nullptr, HEAP_TAG_MISC, size); }
    static void operator delete(void *p) { heap_delete(p); }

    // The bytes before the first page (not indexed); answers the characters
    // that begin in them.
    uint32_t FeedLeading(const uint8_t *p, uint32_t n);
    // The next page's bytes.
    void AddPage(uint32_t page, const uint8_t *p, uint32_t n);
    void Finish() {}
    // Positions counted from the first page's first byte (or character).
    bool LookupChar(uint32_t position, a_position_lookup *out) const;
    bool LookupByte(uint32_t position, a_position_lookup *out) const;
    uint32_t total_chars() const { return chars_; }
    uint32_t total_bytes() const { return bytes_; }
    uint32_t page_count() const { return count_; }
    bool counts_chars() const { return collation_ != nullptr; }

private:
    struct Entry {
        uint32_t page, byte_start, first_char, chars;
        uint32_t lead_skip;
    };
    // Counts the characters beginning in p[0, n), carrying a character cut
    // at the end into the next call; answers the count and the bytes the
    // block opened with that belonged to the character before it.
    uint32_t count(const uint8_t *p, uint32_t n, uint32_t *lead);

    const UTCollationImplementationBase *collation_;
    Entry *entries_ = nullptr;
    uint32_t count_ = 0, room_ = 0;
    uint32_t chars_ = 0, bytes_ = 0;
    uint32_t pending_ = 0;  // trailing bytes of the last character still to come
};
