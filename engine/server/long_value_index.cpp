// The database's long-value index service (see long_value_index.h).
#include "engine/server/long_value_index.h"

#include "engine/catalog/column_def.h"

bool LongValueIndexService::TellColumn(const a_column_def &column, bool lob_index_null) const {
    return lob_index_null || (column.flags_c & COL_C_LOB_INDEX) != 0;
}
