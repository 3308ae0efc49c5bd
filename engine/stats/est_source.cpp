// Names of estimate sources (see est_source.h).
#include "engine/stats/est_source.h"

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
