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

// Levels at which an estimate stops above the leaves once the product of
// the entry counts walked reaches this.
constexpr unsigned BLINK_ESTIMATE_STOP = 1000;
