/*
 * Turns a setting's text into one signed number in a single pass from left to right. The first
 * character after the blanks picks the path: a letter leads to the fixed words, anything else must
 * be a count followed by a unit from the table. The result is stored only just before returning 1,
 * so a refused text leaves the caller's value as it was.
 */
#include "engine/ddl/matview_option.h"

#include <stddef.h>
#include <stdint.h>
#include <strings.h>

namespace {

struct Unit {
    const char *singular;
    const char *plural;
    uint32_t minutes;
};

const Unit kUnits[] = {
    {"minute", "minutes", 1}, {"hour", "hours", 60},      {"day", "days", 1440},
    {"week", "weeks", 10080}, {"month", "months", 43200},
};

const char *skip_blanks(const char *p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// The word at p (letters only) and its length.
size_t word_length(const char *p) {
    size_t n = 0;
    while ((p[n] >= 'a' && p[n] <= 'z') || (p[n] >= 'A' && p[n] <= 'Z')) ++n;
    return n;
}

// The lengths are compared first because p runs on past the word; without that, "min" or "days"
// could match on a shared prefix.
bool word_is(const char *p, size_t n, const char *word) {
    size_t w = 0;
    while (word[w] != '\0') ++w;
    return n == w && strncasecmp(p, word, n) == 0;
}

}  // namespace

int matview_option_parse(const char *text, int32_t *value) {
    if (text == nullptr) return 0;
    const char *p = skip_blanks(text);
    size_t n = word_length(p);
    if (n > 0) {
        // Zero can mean "no match" because the three codes are negative.
        int32_t fixed = word_is(p, n, "stale")      ? MATVIEW_STALE
                        : word_is(p, n, "disabled") ? MATVIEW_DISABLED
                        : word_is(p, n, "fresh")    ? MATVIEW_FRESH
                                                    : 0;
        if (fixed == 0 || *skip_blanks(p + n) != '\0') return 0;
        *value = fixed;
        return 1;
    }
    // A count: digits, at most what 64 bits hold once the unit multiplies.
    uint64_t count = 0;
    size_t digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        count = count * 10 + uint64_t(*p - '0');
        // Testing after every digit keeps the count small enough that the next multiplication by
        // ten cannot wrap, however many digits follow.
        if (count > 2147483646u) return 0;
    }
    if (digits == 0 || count == 0) return 0;
    p = skip_blanks(p);
    n = word_length(p);
    if (n == 0 || *skip_blanks(p + n) != '\0') return 0;
    for (const Unit &u : kUnits) {
        if (!word_is(p, n, u.singular) && !word_is(p, n, u.plural)) continue;
        uint64_t minutes = count * u.minutes;
        // "3 weeks" gives 3 * 10080 = 30240, while "49711 months" gives 2147515200 and is refused
        // before the narrowing to int32_t.
        if (minutes > 2147483646u) return 0;
        *value = int32_t(minutes);
        return 1;
    }
    return 0;
}
