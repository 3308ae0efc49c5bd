// The statistics statements as their handler calls them, and the two
// statistics procedures, over the catalog's real columns.
//
// CREATE STATISTICS builds the listed columns' histograms (none listed:
// every column) from one scan of the table's rows, each value meeting its
// histogram as its key (a string column's values also count the LIKE
// patterns of their words).
// CREATE, ALTER, DROP and LOAD STATISTICS need DBA authority (checked first; a
// permission error names the statement otherwise), find the table by owner
// and name and the listed columns by name (none listed: every column of the
// table; an unknown name raises 647, SQLCODE -143, naming it). DROP and
// LOAD run inside the exclusive section. ov_get_histogram lists a column's
// steps only for a user who may read the table (DBA authority, the table's
// owner, SELECT on the table or on the column); a column keeping a string
// histogram answers warning 743 (SQLCODE 132) and no steps.
// ov_flush_statistics needs DBA authority and writes back every changed
// histogram of the database.
#pragma once

#include <string>
#include <vector>

#include "engine/stats/histogram.h"

class Connection;

enum : int {
    STATS_ERR_UNKNOWN_COLUMN = 647,  // SQLCODE -143
    STATS_WARN_STRING_HISTOGRAM = 743,  // SQLCODE 132
};
enum : uint32_t {
    STATS_MSG_NEEDS_DBA = 8311,
    STATS_MSG_NO_SELECT = 8325,
};

// steps: the requested steps (-1 the default).
void stats_create_statistics(Connection *c, const char *owner, const char *table,
                             const std::vector<std::string> &columns, int steps);
void stats_alter_statistics(Connection *c, const char *owner, const char *table,
                            const std::vector<std::string> &columns, bool enable);
// density_only: the remembered densities stay.
void stats_drop_statistics(Connection *c, const char *owner, const char *table,
                           const std::vector<std::string> &columns, bool density_only);
void stats_load_statistics(Connection *c, const char *owner, const char *table, const char *column,
                           const a_hist_description &description);

// The steps of the column's histogram into the sink ("HistogramTable").
void ov_get_histogram(Connection *c, const char *owner, const char *table, const char *column,
                      IHistStepSink &sink);
void ov_flush_statistics(Connection *c);
