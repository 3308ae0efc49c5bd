// The read-only walks of a whole B-link tree: validation of every entry
// against the table, prefetching every page, leaf density and the position
// estimates the cost model asks for. They latch pages shared, one (or a
// page and its neighbour) at a time, and never change the tree.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "engine/table/blink.h"

// Messages of validation (numbered texts of the message resource file;
// the index name is their parameter).
enum : uint32_t {
    MSG_BLINK_LONG_KEY_NOT_MARKED = 17419,
    MSG_BLINK_BAD_ENTRY = 17139,
    MSG_BLINK_INDEX_BAD = 5077,
    MSG_BLINK_FKEY_BAD = 5061,
    MSG_BLINK_KEY_BAD = 5082,
    MSG_BLINK_INDEX_COUNT = 14578,
    MSG_BLINK_FKEY_COUNT = 14577,
    MSG_BLINK_KEY_COUNT = 14576,
};

// The rows of the table, for validation: the row id of every live entry
// must be one of them.
class BLinkRowSet {
public:
    virtual ~BLinkRowSet() = default;
    virtual bool Has(const a_row_id &row) = 0;
};

enum a_blink_verdict : int { BLINK_VALID = 1, BLINK_INVALID = 0, BLINK_CANCELLED = 2 };

// What a validation found: its verdict, the live entries it counted, and
// the messages it wrote (number, then the index name and any details).
struct a_blink_report {
    a_blink_verdict verdict = BLINK_VALID;
    uint64_t live_entries = 0;
    uint64_t table_rows = 0;
    std::vector<std::pair<uint32_t, std::string>> messages;
    void report(uint32_t number, const std::string &text) { messages.emplace_back(number, text); }
};

// The walker over the values of an index's first key column, for the
// statistics: it reads one level of the tree (the root's, or the level
// below when the root is an interior page with fewer entries than the
// sample asks for; the leaves of a one-page tree), page by page over the
// right links, holding the page it reads latched shared until it moves on
// or closes. Only integer, decimal, float, date and timestamp columns are
// walked.
struct a_first_column_walker {
    an_index_ref *ref = nullptr;
    BLink *tree = nullptr;
    CacheInfo *entry = nullptr;  // the page read, latched shared
    BLinkEntryWalk *walk = nullptr;
    // The current entry's full key (at least the first column's bytes).
    a_blink_key key;
    uint64_t before = 0;     // entries passed before the walk's first value
    uint64_t remaining = 0;  // entries after the current one on its page
    bool on_leaves = false;
    int domain = 0;
    uint16_t prec_scale = 0;
    bool ascending = true;
};
// The first key column of an entry's key as a value of the domain (NULL
// markers give NULL); false when the bytes are not such a column (the end
// sentinel, a class the walker does not read). heap_anchor: where a
// decimal's buffer is made.
bool blink_decode_first_column(const uint8_t *key, unsigned length, int domain, uint16_t prec_scale,
                               const void *heap_anchor, a_value *out);

// Levels at which an estimate stops above the leaves once the product of
// the entry counts walked reaches this.
constexpr unsigned BLINK_ESTIMATE_STOP = 1000;
