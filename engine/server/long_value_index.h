// The database's long-value index service. As a table definition gets its
// columns (from their ISYSTABCOL rows, or new in-memory columns), each
// column of the string class is told to the service, with whether its
// catalog lob_index was NULL; the service answers whether the column's long
// values are indexed, so that the writer treats them specially (their
// pieces carry an index), and a true answer sets the table's flag A bit 7.
#pragma once

class a_column_def;

class LongValueIndexService {
public:
    // A NULL lob_index leaves the choice to the database: its long values
    // are indexed. Otherwise the column's own long-value index bit (flags C
    // 0x02, set from lob_index) is the answer.
    bool TellColumn(const a_column_def &column, bool lob_index_null) const;
};
