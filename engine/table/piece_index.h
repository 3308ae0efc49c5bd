// The piece index of a long value: an append-only B-tree from positions in
// the value (bytes, and characters for text) to the segment where each
// piece of the value begins. The root (up to 4 entries) lives in bytes 7-54
// of the value header; the other nodes are raw pages of usage 11.
//
// Entry (little-endian), 8 bytes, 12 when characters are counted: u32 page
// index (bits 0-27) with, in a leaf, the piece's first slot (bits 28-29)
// and the bytes at the piece's start that finish a character begun before
// it (bits 30-31); u32 bytes from the start of the node's range to the end
// of this entry; u32 the same in characters. Node page: byte 17 bit 4 leaf,
// u16 at 20 the bytes for entries (page size - 32), u16 at 22 the entry
// count, 4 zero bytes at 24, entries from 28.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/table/row_id.h"

class PageAllocator;
class UTCollationImplementationBase;
class UTIStream;

enum : uint32_t {
    PIECE_ROOT_ENTRIES = 4,
    PIECE_NODE_USAGE = 11,
    PIECE_NODE_LEAF = 0x10,
    PIECE_OFF_AVAILABLE = 20,
    PIECE_OFF_COUNT = 22,
    PIECE_OFF_ENTRIES = 28,
    PIECE_ROOT_BYTES = 48,
};

// Where a value's node pages are: the cache's database, the value's
// dbspace and page size; an allocator for new node pages while building.
struct a_piece_store {
    uint32_t database = 0;
    uint16_t dbspace = 0;
    uint32_t page_size = 0;
    PageAllocator *allocator = nullptr;
};

struct a_piece_hit {
    a_row_id segment{0, 0, ROW_NO_SLOT};  // the piece's first segment
    uint32_t piece_start = 0;             // value bytes before the piece
    uint32_t carry = 0;                   // bytes finishing a character begun earlier
    uint32_t offset = 0;                  // bytes or characters still to pass inside the piece
};

class a_piece_builder {
public:
    a_piece_builder(const a_piece_store &store, bool chars);
    ~a_piece_builder();
    a_piece_builder(const a_piece_builder &) = delete;
    a_piece_builder &operator=(const a_piece_builder &) = delete;
    // Appends a piece; false when no node page could be had.
    bool add(const a_row_id &first, uint32_t carry, uint32_t bytes, uint32_t chars);
    // The root's shape (bits 0-1 entry count modulo 4, bit 7 leaf, bit 6
    // characters, bit 5 present) into header byte 0 and its entries into
    // bytes 7-54.
    void finish(uint8_t *header) const;
    uint32_t total_bytes() const { return total_bytes_; }
    uint32_t total_chars() const { return total_chars_; }
    uint32_t pieces() const { return pieces_; }
    // The node pages made so far (freed by their owner when the value is).
    const std::vector<uint32_t> &node_pages() const { return made_; }
    bool counts_chars() const { return chars_; }
    // The root's last counts (bytes, characters); zero while it is empty.
    void root_totals(uint32_t *bytes, uint32_t *chars) const;

private:
    uint32_t new_node(bool leaf);
    a_piece_store store_;
    bool chars_;
    uint32_t esize_;
    uint8_t root_[PIECE_ROOT_BYTES] = {};
    uint32_t root_count_ = 0;
    bool root_leaf_ = true;
    std::vector<uint32_t> path_;  // node pages from below the root to the leaf
    std::vector<uint32_t> made_;
    uint32_t total_bytes_ = 0, total_chars_ = 0, pieces_ = 0;
};

// The root node of a value's piece index, copied from its value header:
// its entries (count, 1-4), their size (8, or 12 when characters are
// counted), leaf or inner, and whether the value has an index at all.
struct a_piece_node {
    bool present = false;
    bool leaf = true;
    bool chars = false;
    uint16_t count = 0;
    uint16_t capacity = PIECE_ROOT_ENTRIES;
    uint16_t entry_size = 8;
    uint8_t entries[PIECE_ROOT_BYTES] = {};
};
// The root from header byte 0 (bit 5 present, bit 6 characters, bit 7
// leaf, bits 0-1 the count, 0 meaning 4) and bytes 7-54.
a_piece_node piece_open_root(const uint8_t *header);

// Appends a piece to the index being built: the row id of its first
// segment (slot 0-3), the bytes at its start that finish a character begun
// before it, its bytes and characters. piece_add_at takes the page id
// (dbspace << 28 | page index) and slot instead. False when no node page
// could be had.
bool piece_add(a_piece_builder *b, const a_row_id &first, uint32_t carry, uint32_t bytes, uint32_t chars);
bool piece_add_at(a_piece_builder *b, uint32_t page_id, uint16_t slot, uint32_t carry, uint32_t bytes,
                  uint32_t chars);
// Whether the root's last entry covers exactly the value's length in bytes
// and, when the index counts characters, in characters, and the index
// counts characters exactly when chars_counted.
bool piece_check_totals(const a_piece_builder *b, uint32_t bytes, uint32_t chars, bool chars_counted);

// Finds the piece holding position x (bytes in byte mode, else characters)
// from the root in a value header; x beyond the value is clipped to its
// last position. False when the header has no index (or characters are
// asked of an index that counts none) or a node page cannot be read.
bool piece_find(const uint8_t *header, const a_piece_store &store, uint32_t x, bool byte_mode, a_piece_hit *out);
// Every node page below the root in a value header, children first.
void piece_node_pages(const uint8_t *header, const a_piece_store &store, std::vector<uint32_t> *out);

// Counts characters of text fed to it piece by piece: a character belongs
// to the piece where its lead byte is; the bytes of it that spill into the
// next piece are that piece's carry.
struct a_piece_feeder {
    const UTCollationImplementationBase *collation = nullptr;  // none: bytes only
    uint32_t owed = 0;        // trailing bytes of the last character still to come
    uint32_t bytes = 0;       // of the current piece
    uint32_t chars = 0;       // of the current piece
    uint32_t carry = 0;       // of the current piece
    uint64_t total_chars = 0;
    void feed(const uint8_t *p, uint32_t n);
    // Ends the current piece: the next one starts with the bytes owed.
    void next_piece();
};

// Reads up to n bytes of the current piece from the stream into dst and
// counts them into the feeder (a character the call's end cuts is counted
// here; its rest is owed to what follows). Answers the bytes delivered,
// fewer than n only when the stream ended.
uint32_t piece_feed_read(a_piece_feeder *f, UTIStream *in, uint8_t *dst, uint32_t n);
// The same for n bytes the caller does not keep: they are read and counted
// as piece_feed_read counts them. Answers the bytes passed.
uint32_t piece_feed_skip(a_piece_feeder *f, UTIStream *in, uint32_t n);
