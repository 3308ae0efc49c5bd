// Names of estimate sources (see est_source.h).
#include "engine/stats/est_source.h"

// Turns the source flags of an estimate into display text and message numbers. One function names
// a single flag by a switch, while the two that take a whole source word share one table lookup,
// so the name and the number for a word come from the same row. The strings returned are literals,
// which callers must not free.
const char *est_source_name(uint32_t flag) {
    switch (flag) {
    case EST_SOURCE_GUESS: return "Guess";
    case EST_SOURCE_COLUMN_COLUMN: return "Column-Column";
    case EST_SOURCE_COLUMN: return "Column";
    case EST_SOURCE_STATISTICS: return "Statistics";
    case EST_SOURCE_INDEX: return "Index";
    case EST_SOURCE_ANY: return "Any";
    case EST_SOURCE_USER: return "User";
    case EST_SOURCE_OPTIMIZER: return "Optimizer";
    case EST_SOURCE_ALWAYS: return "Always";
    case EST_SOURCE_COMPUTED: return "Computed";
    case EST_SOURCE_BOUNDED: return "Bounded";
    default: return "";
    }
}

namespace {

struct SourceRow {
    uint16_t source;
    const char *name, *bounded;
    uint32_t message, bounded_message;
};

// Matching is by equality, not by bit test, so 31 finds its own row although it contains the bits
// of five others. A bare 512 is looked up as 0, hence the same text and number in both forms of
// that row.
constexpr SourceRow kSources[] = {
    {EST_SOURCE_GUESS, "Guess", "Guess (bounded)", 10575, 10587},
    {EST_SOURCE_COLUMN_COLUMN, "Column-Column", "Column-Column (bounded)", 10576, 10588},
    {EST_SOURCE_COLUMN, "Column", "Column (bounded)", 10577, 10589},
    {EST_SOURCE_STATISTICS, "Statistics", "Statistics (bounded)", 10578, 10590},
    {EST_SOURCE_INDEX, "Index", "Index (bounded)", 10579, 10591},
    {EST_SOURCE_USER, "User", "User (bounded)", 10580, 10592},
    {EST_SOURCE_OPTIMIZER, "Optimizer", "Optimizer (bounded)", 10581, 10593},
    {EST_SOURCE_ALWAYS, "Always", "Always (bounded)", 10582, 10594},
    {EST_SOURCE_COMPUTED, "Computed", "Computed (bounded)", 10583, 10595},
    {EST_SOURCE_ANY, "Any", "Any (bounded)", 10584, 10596},
    {0, "Bounded", "Bounded", 10586, 10586},
};
constexpr SourceRow kCombined = {0xFFFF, "Combined", "Combined (bounded) ", 10585, 10597};

const SourceRow &row_of(uint16_t source) {
    // For example 516 (512 + 4) becomes 4, the Column row, and the callers then pick its bounded
    // form, 10589. 12 (8 + 4) equals no row and falls through to kCombined, 10585.
    const uint16_t bare = static_cast<uint16_t>(source & ~EST_SOURCE_BOUNDED);
    for (const SourceRow &r : kSources)
        if (r.source == bare) return r;
    return kCombined;
}

}  // namespace

const char *estimate_source_name(uint16_t source) {
    const SourceRow &r = row_of(source);
    return (source & EST_SOURCE_BOUNDED) ? r.bounded : r.name;
}

uint32_t estimate_source_message(uint16_t source) {
    const SourceRow &r = row_of(source);
    return (source & EST_SOURCE_BOUNDED) ? r.bounded_message : r.message;
}
