// Calendar text sets read from message catalogs, and the chains that search
// them. The message numbers of each text are fixed: see kDayIds and friends.
#include "engine/values/calendar_texts.h"

#include <string.h>

#include "utils/containers/mem_alloc.h"
#include "utils/messages/msg_catalog.h"

namespace {

// Loads the day, month and AM/PM texts of a message catalog into a set and finds one text by
// walking a chain of sets. Loading puts a copy, or null where the catalog has no message, in each
// slot; a lookup takes the first non-null slot along the chain and ends at the built-in English
// set. The process record is set up by freeing its old texts, loading new ones and rebuilding its
// chain. Id tables and name arrays share one index order, so they must be changed together.
const uint32_t kDayIds[7] = {6638, 6628, 6642, 6644, 6640, 6616, 6634};
const uint32_t kShortDayIds[7] = {6637, 6627, 6641, 6643, 6639, 6615, 6633};
const uint32_t kMonthIds[12] = {6618, 6614, 6624, 6608, 6626, 6622, 6620, 6610, 6636, 6632, 6630, 6612};
const uint32_t kShortMonthIds[12] = {6617, 6613, 6623, 6607, 6625, 6621, 6619, 6609, 6635, 6631, 6629, 6611};
enum : uint32_t { kLongAm = 14865, kLongPm = 14866, kShortAm = 6605, kShortPm = 6606 };

const char *const kBuiltinDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const kBuiltinShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kBuiltinMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
const char *const kBuiltinShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The slots are plain char pointers, so the literals are cast; they must not be written to or
// freed, which is why calendar_texts_free turns this set away.
calendar_texts make_builtin() {
    calendar_texts s;
    for (int i = 0; i < 7; i++) {
        s.day_names[i] = const_cast<char *>(kBuiltinDays[i]);
        s.short_day_names[i] = const_cast<char *>(kBuiltinShortDays[i]);
    }
    for (int i = 0; i < 12; i++) {
        s.month_names[i] = const_cast<char *>(kBuiltinMonths[i]);
        s.short_month_names[i] = const_cast<char *>(kBuiltinShortMonths[i]);
    }
    s.long_am = const_cast<char *>("AM");
    s.long_pm = const_cast<char *>("PM");
    s.short_am = const_cast<char *>("A");
    s.short_pm = const_cast<char *>("P");
    return s;
}

const calendar_texts g_builtin = make_builtin();
// Zeroed as a static object, so the first calendar_texts_init_process frees null slots, and before
// that call the empty chain yields the built-in texts.
calendar_process g_process;

// Null makes search go on to the next set; otherwise the caller owns the copy.
char *fetch(msg_catalog *catalog, uint32_t id) {
    char buf[256];
    if (msg_get_text(catalog, id, buf, sizeof buf) == 0) return nullptr;
    return mem_strdup(buf);
}

template <class F>
const char *search(const calendar_chain *chain, F pick) {
    if (chain != nullptr) {
        for (int i = 0; i < chain->count; i++)
            if (const char *t = pick(chain->sets[i])) return t;
    }
    return pick(&g_builtin);
}

}  // namespace

void calendar_texts_load(calendar_texts *set, msg_catalog *catalog) {
    for (int i = 0; i < 7; i++) {
        set->day_names[i] = fetch(catalog, kDayIds[i]);
        set->short_day_names[i] = fetch(catalog, kShortDayIds[i]);
    }
    for (int i = 0; i < 12; i++) {
        set->month_names[i] = fetch(catalog, kMonthIds[i]);
        set->short_month_names[i] = fetch(catalog, kShortMonthIds[i]);
    }
    set->long_am = fetch(catalog, kLongAm);
    set->long_pm = fetch(catalog, kLongPm);
    set->short_am = fetch(catalog, kShortAm);
    set->short_pm = fetch(catalog, kShortPm);
}

void calendar_texts_free(calendar_texts *set) {
    if (set == &g_builtin) return;
    // Walks the struct as an array of 42 pointers (7 + 7 + 12 + 12 + 4), so a field that is not a
    // char pointer must not be added.
    char **texts = reinterpret_cast<char **>(set);
    for (size_t i = 0; i < sizeof(calendar_texts) / sizeof(char *); i++) {
        mem_free(texts[i]);
        texts[i] = nullptr;
    }
}

void calendar_chain_set(calendar_chain *chain, int count, const calendar_texts *const *sets) {
    chain->count = 0;
    // The limit applies before null sets are skipped: with four entries of which the first is
    // null, the fourth is still not looked at.
    if (count > CALENDAR_CHAIN_MAX) count = CALENDAR_CHAIN_MAX;
    for (int i = 0; i < count; i++)
        if (sets[i] != nullptr) chain->sets[chain->count++] = sets[i];
}

const calendar_texts *calendar_texts_builtin() { return &g_builtin; }

const char *calendar_day_name(const calendar_chain *chain, int weekday, bool short_form) {
    // An index out of range gives an empty text, not null. A name found belongs to its set and
    // dies with calendar_texts_free.
    if (weekday < 0 || weekday > 6) return "";
    return search(chain, [&](const calendar_texts *s) {
        return short_form ? s->short_day_names[weekday] : s->day_names[weekday];
    });
}

const char *calendar_month_name(const calendar_chain *chain, int month, bool short_form) {
    if (month < 0 || month > 11) return "";
    return search(chain, [&](const calendar_texts *s) {
        return short_form ? s->short_month_names[month] : s->month_names[month];
    });
}

const char *calendar_am_pm(const calendar_chain *chain, bool pm, bool short_form) {
    return search(chain, [&](const calendar_texts *s) {
        return short_form ? (pm ? s->short_pm : s->short_am) : (pm ? s->long_pm : s->long_am);
    });
}

void calendar_texts_init_process(calendar_process *process, msg_catalog *catalog) {
    calendar_texts_free(&process->set);
    calendar_texts_load(&process->set, catalog);
    // The chain keeps a pointer into the record itself, so a copied record would still search the
    // original's set.
    const calendar_texts *sets[2] = {&process->set, &g_builtin};
    calendar_chain_set(&process->chain, 2, sets);
}

calendar_process *calendar_process_texts() { return &g_process; }
