// Validation of the ordinary pages of a database file: every page index from
// 11 below the published page count that is not an allocation map position
// is read and checked (its usage code against the map and the catalog, its
// allocation map bits, the rows of a table page). A page that fails prints
// one message (page index and file name) and the walk goes on; a damaged or
// unreadable page is a failed page, never a stop of the server. What the
// check asks of the allocation map and of the catalog comes through
// PageValidation, so the walk does not depend on how they are kept.
#pragma once

#include <stdint.h>

class IDatabaseFile;

// Messages printed for a failing page (message file numbers).
enum : uint32_t {
    VALIDATE_MSG_MAP_BITS = 15166,       // allocation map bits inconsistent
    VALIDATE_MSG_NOT_ALLOCATED = 15399,  // in use by nothing / a row without data
    VALIDATE_MSG_BAD_USAGE = 15400,
    VALIDATE_MSG_NOT_IN_SET = 17179,   // in use but in no page set of its owner
    VALIDATE_MSG_FREE_IN_SET = 17180,  // free but in a page set of its owner
    VALIDATE_MSG_NO_TABLE = 17181,
    VALIDATE_MSG_NO_INDEX = 17182,
};

enum : uint32_t {
    VALIDATE_ERR_NO_PAGE = 201500,
    VALIDATE_ERR_NOT_A_ROW = 201501,
    VALIDATE_FIRST_PAGE = 11,
};

// Answers of the set lookups: in a set, in none, the table cannot be
// opened, the index does not exist.
enum : int { VALIDATE_IN_SET = 1, VALIDATE_NOT_IN_SET = 0, VALIDATE_NO_TABLE = -1, VALIDATE_NO_INDEX = -2 };

struct PageValidation {
    void *context = nullptr;
    // The page image as the cache holds it; null: read through the file.
    bool (*read_page)(void *context, uint32_t page_index, void *image) = nullptr;
    // The allocation map's free bit of a page (page numbers are full numbers).
    bool (*is_free)(void *context, uint32_t page_number) = nullptr;
    // The page's allocation map bits obey the fill-level rule; null: not checked.
    bool (*map_consistent)(void *context, uint32_t page_number) = nullptr;
    // Whether the page is in one of the table's page sets (second_only: its
    // second set); null: table and index pages pass unlooked.
    int (*table_has_page)(void *context, uint32_t table, uint32_t page_number, bool second_only) = nullptr;
    int (*index_has_page)(void *context, uint32_t table, uint32_t index, uint32_t page_number) = nullptr;
    // The table owning a usage-11 page (0xFFFFFFFF: none known).
    uint32_t (*owner_table_of_page)(void *context, uint32_t page_number) = nullptr;
    // One line to the connection; null: the server's message output.
    void (*print)(void *context, const char *text) = nullptr;
};

// True when every checked page passes.
bool ValidatePages(IDatabaseFile *file, const PageValidation &v);
