// The layout of heap pages, shared by the heap (heap.cpp) and its
// relocation (heap_relocation.cpp); nothing outside engine/store reads it.
//
// Byte offsets of a heap page: 0-19 the common page header, 32 next page of
// the ring, 36 previous page, 40 the heap's first page, 44 the page's cache
// entry, 48-50 the former address shifted right by 8, 51 the flag byte, 52
// the relocation word, 56 the bump end (first page) or the page's index,
// 60 the lock record (first page) or the first piece's header, 64 the bump
// pointer (first page), 68 the page directory, 72-231 the 40 free-list
// heads, 232 the page count, 236 the first piece's header of the first page.
#pragma once

#include <stdint.h>

namespace heap_layout {

enum : uint32_t {
    H_NEXT = 32,
    H_PREV = 36,
    H_FIRST = 40,
    H_ENTRY = 44,
    H_FORMER = 48,  // 24 bits
    H_FLAGS = 51,
    H_RELOC = 52,
    H_BUMP_END = 56,  // first page; other pages: page index
    H_INDEX = 56,
    H_LOCK = 60,  // first page; other pages: first piece header
    H_BUMP = 64,
    H_DIRECTORY = 68,
    H_LISTS = 72,
    H_COUNT = 232,
    H_FIRST_PIECE = 236,
    H_PAGE_PIECE = 60,
    H_LIST_COUNT = 40,
};

// Flag byte: bits 6-7 the kind, 0x20 merge pending, 0x10 the heap's pages
// are pages of a database's temporary file (a relocatable heap that can be
// let go and brought back).
enum : uint8_t { FLAG_MERGE = 0x20, FLAG_TEMP_FILE = 0x10 };

struct Piece {
    uint16_t size;
    uint16_t tag;
};

inline uint32_t &w32(uintptr_t page, uint32_t off) { return *reinterpret_cast<uint32_t *>(page + off); }
inline uint8_t &b8(uintptr_t page, uint32_t off) { return *reinterpret_cast<uint8_t *>(page + off); }
inline Piece *hdr(uintptr_t data) { return reinterpret_cast<Piece *>(data - 4); }

// The 24-bit former address (address >> 8) at bytes 48-50; byte 51 stays.
inline uintptr_t former_address(uintptr_t page) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(page + H_FORMER);
    return (uintptr_t(b[0]) | uintptr_t(b[1]) << 8 | uintptr_t(b[2]) << 16) << 8;
}
inline void set_former_address(uintptr_t page, uintptr_t address) {
    uint8_t *b = reinterpret_cast<uint8_t *>(page + H_FORMER);
    uint32_t v = uint32_t(address >> 8);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
}

// The first data address of a page, and the end of the heap's usable area
// (the end marker's header lies just before it).
inline uintptr_t first_piece_of(uintptr_t page, uintptr_t first_page) {
    return page == first_page ? page + H_FIRST_PIECE + 4 : page + H_PAGE_PIECE + 4;
}

// Implemented by heap.cpp.
void give_back_bump(uintptr_t first_page);   // the bump remainder becomes a free piece
uint32_t usable_end(uintptr_t first_page);   // limit + 68
void count_locked_pages(int32_t pages);      // LockedHeapPages and its peak
// Implemented by heap_relocation.cpp.
uint32_t page_relocations();                 // PageRelocations so far

}  // namespace heap_layout
