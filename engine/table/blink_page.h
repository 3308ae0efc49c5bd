// B-link index pages: the page header of usage 5, the prefix-compressed
// entries, the search hints, and the page-level operations the tree is made
// of (format, in-page search, in-place insert, split, hints). Everything
// here works on one latched page image; latching, descent and the parent
// update live in blink.h.
//
// Page (all header fields little-endian, offsets from the page start):
//   17 bits 0-5 fill class, 0x40 split pending, 0x80 leftmost of its level
//   18 hint count, 19 level (0 leaf), 20 bytes of the entry area in use,
//   22 entry count, 24 table id, 28 index id, 32 right sibling (0: none),
//   36 entry limit (page size - page size/16 - 52), 38 hint area top
//   (page size - 52), 40/42/44 clustering fields of a leaf, 46 change count,
//   48 entries back to back in key order.
// Entry: flags, prefix p (bytes shared with the previous entry's full key),
// suffix length s, s key bytes, and on interior pages a 4-byte child page.
// The last entry of a page is its high key; the rightmost page of a level
// ends with the end sentinel E0 60 00 00 00 00 00 00.
#pragma once

#include <stdint.h>

#include "engine/store/db_page.h"
#include "engine/table/index_key.h"

enum : uint32_t {
    BLINK_OFF_BITS = 17,
    BLINK_OFF_HINTS = 18,
    BLINK_OFF_LEVEL = 19,
    BLINK_OFF_USED = 20,
    BLINK_OFF_COUNT = 22,
    BLINK_OFF_TABLE = 24,
    BLINK_OFF_INDEX = 28,
    BLINK_OFF_RIGHT = 32,
    BLINK_OFF_LIMIT = 36,
    BLINK_OFF_HINT_TOP = 38,
    BLINK_OFF_SEQ = 40,
    BLINK_OFF_RAND = 42,
    BLINK_OFF_DISTANCE = 44,
    BLINK_OFF_CHANGES = 46,
    BLINK_ENTRIES = 48,
};

// Byte 17.
enum : uint8_t { BLINK_FILL_MASK = 0x3F, BLINK_SPLIT_PENDING = 0x40, BLINK_LEFTMOST = 0x80 };
// Page flag (byte 6) of an index page of an encrypted table.
enum : uint8_t { BLINK_PAGE_ENCRYPTED = 0x04 };

// Entry flags.
enum : uint8_t {
    BLINK_ENTRY_SNAPSHOT = 0x04,
    BLINK_ENTRY_DATA = 0x08,
    BLINK_ENTRY_DELETED = 0x10,
    BLINK_ENTRY_HAS_NULL = 0x20,
    BLINK_ENTRY_LONG = 0x40,
};

// Markers in the row-id position of a key.
enum : uint8_t { BLINK_MARK_SEPARATOR = 0x80, BLINK_MARK_DELETE_MARKER = 0xA0, BLINK_MARK_END = 0xE0 };

// Long-key row reference (bytes 242-247): page (4 bytes, low 28 bits) and a
// 16-bit word whose bits 0-13 are the slot.
enum : uint16_t { BLINK_REF_MAP = 0x4000, BLINK_REF_MARKED = 0x8000, BLINK_REF_SLOT = 0x3FFF };

constexpr unsigned BLINK_END_KEY_LENGTH = 8;
constexpr unsigned BLINK_MAX_HINTS = 15;
constexpr unsigned BLINK_HINT_MIN_ENTRIES = 20;
extern const uint8_t BLINK_END_KEY[BLINK_END_KEY_LENGTH];

inline uint16_t blink_used(const uint8_t *p) { return page_get16(p, BLINK_OFF_USED); }
inline uint16_t blink_count(const uint8_t *p) { return page_get16(p, BLINK_OFF_COUNT); }
inline uint16_t blink_limit(const uint8_t *p) { return page_get16(p, BLINK_OFF_LIMIT); }
inline uint8_t blink_level(const uint8_t *p) { return p[BLINK_OFF_LEVEL]; }
inline bool blink_is_leaf(const uint8_t *p) { return p[BLINK_OFF_LEVEL] == 0; }
inline uint32_t blink_right(const uint8_t *p) { return page_get32(p, BLINK_OFF_RIGHT) & PAGE_INDEX_MASK; }
inline uint8_t *blink_entries(uint8_t *p) { return p + BLINK_ENTRIES; }
inline const uint8_t *blink_entries(const uint8_t *p) { return p + BLINK_ENTRIES; }

// Bytes an entry takes on a page of that kind.
inline unsigned blink_entry_size(const uint8_t *entry, bool leaf) { return 3u + entry[2] + (leaf ? 0u : 4u); }
// The child page of an interior entry.
inline uint32_t blink_entry_child(const uint8_t *entry) { return page_get32(entry, 3u + entry[2]) & PAGE_INDEX_MASK; }

// Entry limit and hint area top of a page size.
inline uint16_t blink_entry_limit(uint32_t page_size) { return uint16_t(page_size - page_size / 16 - 52); }
inline uint16_t blink_hint_top(uint32_t page_size) { return uint16_t(page_size - 52); }

// Formats an index page: every byte from 17 to the trailer is cleared (no
// byte of the page's earlier life survives), then usage 5, level, owner,
// limits; no entries, no right sibling. Bytes 0-15 (number, flags,
// counter) are kept, the encryption flag set or cleared.
void blink_format_page(uint8_t *image, uint32_t page_size, uint8_t level, uint32_t table_id, uint32_t index_id,
                       bool encrypted);
// Appends an entry holding the whole key (prefix 0) at the end of the entry
// area; child is written on interior pages. Used for sentinels and roots.
void blink_append_full(uint8_t *image, const uint8_t *key, unsigned length, uint8_t flags, uint32_t child);

// The full key of an entry as a key record (flags and bytes; no values).
struct a_blink_key {
    uint8_t flags = 0;
    uint16_t length = 0;
    uint8_t bytes[KEY_MAX];
};

// What a long-key comparison needs: the values of the row a long entry
// refers to (through the long value map when the reference names a slot).
class BLinkValueSource {
public:
    virtual ~BLinkValueSource() = default;
    // Fills key's values (key.decoded) from the row the long entry refers
    // to; false when the row cannot be read (the stored bytes then decide).
    virtual bool EntryValues(const uint8_t *entry_key, unsigned length, an_index_key &key) = 0;
};

// Where a search key falls on a page: the first entry not less than it.
struct a_blink_hit {
    uint16_t ordinal = 0;  // == entry count: after the high key
    uint16_t offset = 0;   // of that entry, relative to byte 48
    uint8_t state = 0;     // KEY_POS_* of the key against that entry
    uint16_t matched = 0;  // leading bytes the key shares with that entry
};

// In-page search: hint phase, then the linear phase over the prefixes;
// long keys are compared by their values through source (null: bytes).
// prev (optional) receives the full key of the entry before the hit
// (length 0 for the first entry); here (optional) that of the hit.
a_blink_hit blink_search(const uint8_t *image, const an_index_key &key, BLinkValueSource *source,
                         a_blink_key *prev = nullptr, a_blink_key *here = nullptr);

// Walks the entries of a page in order, rebuilding each full key.
class BLinkEntryWalk {
public:
    explicit BLinkEntryWalk(const uint8_t *image);
    // False after the last entry.
    bool next();
    const uint8_t *entry() const { return entry_; }
    uint16_t offset() const { return offset_; }
    uint16_t ordinal() const { return ordinal_; }
    uint8_t flags() const { return entry_[0]; }
    const a_blink_key &key() const { return key_; }
    uint32_t child() const { return blink_entry_child(entry_); }

private:
    const uint8_t *image_;
    const uint8_t *entry_ = nullptr;
    uint16_t offset_ = 0, next_offset_ = 0, ordinal_ = 0xFFFF, count_;
    bool leaf_;
    a_blink_key key_;
};

// Space an in-place insert of the key needs at a hit whose previous and
// current full keys are prev and here (here null at the end of the page).
unsigned blink_insert_space(const uint8_t *image, const a_blink_hit &hit, const uint8_t *key, unsigned length,
                            const a_blink_key &prev, const a_blink_key *here);
// Inserts the entry at the hit (the room checked by the caller): the
// following entry's prefix is extended, the change count, bytes in use and
// entry count raised, the hints moved or rebuilt and the fill class set.
// On an interior page the new entry takes the following entry's child and
// the following entry gets child. Answers the bytes added.
unsigned blink_insert_at(uint8_t *image, const a_blink_hit &hit, const uint8_t *key, unsigned length, uint8_t flags,
                         uint32_t child, const a_blink_key &prev, const a_blink_key *here);

// Replaces the full key of the entry at ordinal (same flags and child),
// recompressing it and the entry after it; false (nothing changed) when
// the page has no room for the longer encoding.
bool blink_replace_key(uint8_t *image, uint16_t ordinal, const uint8_t *key, unsigned length);

// Splits page P (image) into itself and the formatted empty page N (same
// level) around the insertion offset: E, the entry where the split lands,
// stays as P's high key and N starts with a boundary entry holding E's full
// key, followed by every entry after E. With unique_leaf and a data key E,
// both separators carry the row-id part 0x80 00.. (P gets one more
// boundary entry). N takes P's right sibling and P points to N. Answers E's
// full key (the separator, as both pages now hold it).
void blink_split(uint8_t *p_image, uint8_t *n_image, uint32_t n_page, uint16_t insert_offset, bool unique_leaf,
                 a_blink_key *separator);

// Drops the hints (byte 18 = 0) / rebuilds them from the entries.
void blink_drop_hints(uint8_t *image);
void blink_rebuild_hints(uint8_t *image);

// The clustering fields of a leaf recounted from its data entries (row
// pages of successive entries): adjacent steps, jumps and jump classes.
struct a_blink_clustering {
    int32_t seq = 0, rand = 0, distance = 0;
};
a_blink_clustering blink_count_clustering(const uint8_t *image);
// Row page of a data key (the page of its row-id part).
uint32_t blink_key_row_page(const uint8_t *key, unsigned length, uint8_t flags);
// The jump class of two row pages: ceil(|a - b| / 100), 33 above 3300.
int32_t blink_jump_class(uint32_t a, uint32_t b);
// Fill class of an index page from its free entry space (0 empty .. 4 full).
uint8_t blink_fill_class(const uint8_t *image);
