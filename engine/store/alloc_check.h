// The page-allocation check of one database file, run by validation: every
// allocation map page of the file, as the cache holds it (latched shared
// one at a time), must be a map page,
// and the map bits of every page it describes below the file's page count
// must follow the map's rules (a free page has no fill bits; a page in use
// has a thermometer fill level), and no map page may be described as free.
// (The never-handed-out pages 0-10 may be free in the map of a new dbspace.)
#pragma once

#include <stdint.h>

class IDatabaseFile;

// The first fault found, for the report.
struct an_alloc_check_fault {
    uint32_t page = 0;       // the page index whose bits are wrong, or the map page
    const char *what = "";  // a short description
};

// True when the allocation of the file checks out. The argument is the
// validation's option word; the check has no options yet and reads none.
bool dbfile_check_allocation(IDatabaseFile *file, uint32_t database_number, int argument,
                             an_alloc_check_fault *fault);
