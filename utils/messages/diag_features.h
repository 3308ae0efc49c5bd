// Feature-usage counters and their file, "ovdiags.xml" in the per-user
// settings directory. When enabled at start-up the server counts named
// features (a cached node pointer and an increment) and on request merges
// the counts into the file, which keeps uses per day (8 days, today first)
// and per month (24 months, this month first) and shifts them as days and
// months pass. The file is one line of XML-like text:
//   <S V="1" T="YYYY-MM-DD"><F N="a"><F N="b" D="2" M="2"/></F>...<C C="h.h.h.h.h"/></S>
// where C is the SHA-1 digest (five words in lower-case hex) of all text
// from the start through its own C=". A file that does not parse, has
// another checksum, a version above 1 or a date after now is ignored: only
// the new counts are written.
//
// Concurrency: lookups and node creation take the collector's mutex;
// increments through a cached node take none (a lost increment is
// accepted). One save runs at a time; other processes are kept out by a
// lock on the file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/values/timestamp.h"

struct diag_node;

// Counter flags.
enum : uint8_t {
    DIAG_KEEP_COUNT = 1,      // the count survives a save
    DIAG_ONE_PER_SAVE = 2,    // a save adds at most 1
    DIAG_ONCE_A_DAY = 4,      // add to today only while today's value is 0
    DIAG_FIRST_SAVE_TOO = 8,  // with 4: add anyway at the process's first save
};

// With enabled, creates the collector and finds the file's path (false when
// it cannot be made); without, does nothing and answers true.
bool diag_init(bool enabled);
// Deletes the collector and its counters (callers save first).
void diag_shutdown();

// Counts one use of the dotted counter `name` (nested nodes a.b.c). A name
// with an empty segment, a segment of 256 or more characters, or characters
// other than letters, digits and '_' is not counted.
void diag_feature_count(diag_node **cache, const char *name, uint8_t flags);
// The counter `name` below `parent` (the parent gets flags, the child 0).
void diag_feature_count_under(diag_node **cache, const char *parent, const char *name, uint8_t flags);
// The child named by the decimal number followed by suffix.
void diag_feature_count_number(diag_node **cache, const char *parent, uint32_t number, const char *suffix,
                               uint8_t flags);
// As diag_feature_count, searching from the node in parent_cache when set.
void diag_feature_count_in(diag_node **cache, diag_node **parent_cache, const char *name, uint8_t flags);
// Counts the engine version, system, distribution, processor and processor
// counts under `group` (when given) with flags 15.
void diag_record_environment(const char *group);
// Reduces a text to a counter name in place.
void diag_name_reduce(char *text, bool keep_dots, bool others_to_underscore);

// A forced save that does not wait for one already running.
bool diag_save_now();
bool diag_save(bool force, bool no_wait);
// The file's path; empty without a collector.
void diag_path(char *buffer, size_t size);

// Tests: the time a save takes as "now" (null: the clock).
void diag_set_now(const a_timestamp *now);
