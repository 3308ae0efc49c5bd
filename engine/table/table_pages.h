// What the row cursor needs of a table's storage: latched pages of the
// table's dbspace and the placing of a new segment in one of the table's two
// page sets (main: first segments; extension: continuations). The table
// layout provides it over the page cache; tests provide it over memory.
#pragma once

#include <stdint.h>

#include "engine/table/row_id.h"
#include "engine/table/table_page.h"

struct CacheInfo;

class TablePages {
public:
    virtual ~TablePages() = default;
    virtual uint32_t PageSize() = 0;
    // The largest data length of a segment (M).
    virtual uint32_t MaxSegment() = 0;
    // The page's entry latched shared or exclusively; null when the page
    // cannot be had (the entry's image may still be null: callers check).
    virtual CacheInfo *Fetch(uint32_t page_id, bool shared) = 0;
    virtual void Release(CacheInfo *entry) = 0;
    // Called on an exclusively latched page before its image changes.
    virtual void PrepareForChange(CacheInfo *entry) = 0;
    // Places a new segment with header h on a page of the main or the
    // extension set and names it in out; its page is not held afterwards.
    virtual bool InsertSegment(const a_segment_header &h, bool extension, a_row_id *out) = 0;
};
