// Table validation: checks that a table's storage agrees with itself. The
// page counts of both arenas against their page sets, every table page of
// the main arena (usage, owner, slot array and segment bounds), every row
// on an allocated page with an intact segment chain, and the table's row
// count against the live rows found. Findings are numbered messages handed
// to the report target; any finding fails the validation with 534 and
// message 17141.
//
// The table may change while validation runs: the counts are compared only
// over a pass during which the layout's change count stood still; a pass
// that saw a change is run again (a cancellation ends the waiting).
// Cancellation is polled after every row in full mode (or when asked) and
// ends validation with 535: a cancelled validation never answers valid.
#pragma once

#include <stdint.h>

#include <string>

class TableDef;

enum : uint32_t {
    VAL_MSG_MAIN_COUNT = 17070,
    VAL_MSG_EXT_COUNT = 17130,
    VAL_MSG_ROW_ON_FREE_PAGE = 17131,
    VAL_MSG_ROW_ON_FREE_PAGE_OTHER = 14122,
    VAL_MSG_BAD_ROW = 15403,
    VAL_MSG_ORPHAN_VALUE = 15405,
    VAL_MSG_ROW_COUNT = 17132,
    VAL_MSG_FAILED = 17141,
};

enum : int { VAL_ST_VALID = 715, VAL_ST_NO_CACHE = 701, VAL_ST_FAILED = 534, VAL_ST_CANCELLED = 535 };

// Where findings go (the connection's message output).
class a_validate_report {
public:
    virtual ~a_validate_report() = default;
    virtual void Message(uint32_t number, const std::string &text) = 0;
};

int table_validate(TableDef *table, bool full, a_validate_report *report, bool poll, bool row_page_wording);
// Whether the cache can hold what a full check of the table needs.
bool table_validate_cache_check(TableDef *table);
// A count comparison: a difference either way is a finding.
bool validate_counts_agree(uint64_t expected, uint64_t found);
