// Calendar texts: the day and month names, their short forms and the AM/PM
// markers that date formatting writes, read from a message catalog in the
// catalog's output character set. A lookup chain holds up to three sets
// searched in order; the built-in English set ends every chain, so a text
// missing from a language's set (none) falls back to the next set.
#pragma once

#include <stddef.h>

struct msg_catalog;

struct calendar_texts {
    char *day_names[7];  // Sunday first; none when the catalog lacks it
    char *short_day_names[7];
    char *month_names[12];  // January first
    char *short_month_names[12];
    char *long_am;
    char *long_pm;
    char *short_am;
    char *short_pm;
};

enum : int { CALENDAR_CHAIN_MAX = 3 };

struct calendar_chain {
    int count;
    const calendar_texts *sets[CALENDAR_CHAIN_MAX];
};

// Fills a set from a catalog (the set must be empty or freed first).
void calendar_texts_load(calendar_texts *set, msg_catalog *catalog);
// Frees every text and clears the set.
void calendar_texts_free(calendar_texts *set);
// A chain of the first `count` sets (at most 3; null sets are skipped).
void calendar_chain_set(calendar_chain *chain, int count, const calendar_texts *const *sets);
// The built-in English set.
const calendar_texts *calendar_texts_builtin();

// Lookups through a chain: the first set that has the text; the built-in
// English text when none has it (a null chain searches only that set).
const char *calendar_day_name(const calendar_chain *chain, int weekday, bool short_form);
const char *calendar_month_name(const calendar_chain *chain, int month, bool short_form);
const char *calendar_am_pm(const calendar_chain *chain, bool pm, bool short_form);

// The process-wide set and its chain (the set, then the built-in one).
struct calendar_process {
    calendar_texts set;
    calendar_chain chain;
};
void calendar_texts_init_process(calendar_process *process, msg_catalog *catalog);
// The process record the engine's date formatting uses.
calendar_process *calendar_process_texts();
