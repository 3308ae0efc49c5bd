// The SQL error table and status-code table: row positions other code relies
// on, both lookups, SQLSTATE packing and the status mapping (a failing or
// unknown status never maps to the success row).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <string>

#include "engine/request/request_error.h"
#include "engine/store/header_settings.h"
#include "engine/txn/worker_wait.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/err_table.h"
#include "utils/unix/os_file.h"
#include "utils/unix/path_names.h"

namespace {

// Checks that the error table, the status-code table and their lookups agree with each other and
// with row numbers used elsewhere as constants. A SQLCODE or packed SQLSTATE leads to a row index;
// a status code leads to a message id, an argument kind and a row index, and that row holds a
// message id of its own. Some tests pin chosen rows, others walk whole tables or ranges, and the
// last follows rows and statuses to the English message file. Adding or moving a row shifts the
// indexes behind it, so the constants here must change with the table.
struct FixedRow {
    int index, sqlcode, message;
    const char *state, *odbc3, *odbc2;
    int tds, severity;
};

// Rows whose position and columns other parts of the server depend on.
const FixedRow kFixed[] = {
    {715, 0, 2000, "00000", "00000", "00000", 21, 10},       {716, 100, 2001, "02000", "00000", "00000", 560, 16},
    {753, 200, 2009, "01000", "00000", "00000", 13619, 10},  {534, -300, 2189, "40000", "HY000", "S1000", 13664, 18},
    {533, -301, 2190, "40W01", "HY000", "S1000", 13665, 18}, {532, -302, 2191, "40W02", "HY000", "S1000", 3618, 16},
    {531, -303, 2513, "40W05", "HY000", "S1000", 13868, 21}, {530, -304, 2192, "40W03", "HY000", "S1000", 3618, 17},
    {529, -305, 2193, "40W04", "HY000", "S1000", 3013, 24},  {528, -306, 2194, "40001", "40001", "40001", 1205, 13},
    {535, -299, 2188, "57014", "HY000", "S1000", 3621, 16},  {99, -1043, 2712, "57W01", "HY000", "S1000", 13468, 16},
    {634, -156, 2103, "42W08", "42000", "37000", 401, 16},   {659, -131, 2071, "42W04", "42000", "37000", 102, 15},
    {668, -121, 2066, "42501", "42000", "42000", 262, 16},   {687, -100, 2036, "08W01", "08001", "08001", 7950, 16},
    {490, -631, 2234, "WW012", "HY000", "S1000", 0, 16},
};

// Five characters and a terminator need the 6 bytes. Returning a std::string makes the callers
// compare text and not addresses.
std::string unpack(int32_t v) {
    char b[6];
    sqlstate_unpack(v, b);
    return b;
}

TEST(ErrTable, FixedRowsHoldTheirColumns) {
    for (const FixedRow &f : kFixed) {
        SCOPED_TRACE(f.index);
        const ErrTableRow &r = err_table[f.index];
        EXPECT_EQ(r.sqlcode, f.sqlcode);
        EXPECT_EQ(r.message_id, f.message);
        // The table holds states packed, so they are unpacked before the comparison. The three may
        // differ within a row: -300 has 40000, HY000 and S1000, while -306 has 40001 in all of
        // them.
        EXPECT_EQ(unpack(r.sqlstate), f.state);
        EXPECT_EQ(unpack(r.odbc3_state), f.odbc3);
        EXPECT_EQ(unpack(r.odbc2_state), f.odbc2);
        EXPECT_EQ(r.tds_error, f.tds);
        EXPECT_EQ(r.severity, f.severity);
    }
}

TEST(ErrTable, WholeTableIsOrderedAndUnique) {
    std::set<int32_t> states, messages;
    for (int i = 0; i < ERR_TABLE_ROWS; ++i) {
        // Row 0 has no row before it. Strict order also rules out equal codes, which is why only
        // states and message ids need a set.
        if (i > 0) {
            EXPECT_LT(err_table[i - 1].sqlcode, err_table[i].sqlcode) << i;
        }
        // insert gives false for a value already present. A repeated state would also make the
        // lookup below ambiguous, as only one of its rows could be found.
        EXPECT_TRUE(states.insert(err_table[i].sqlstate).second) << i;
        EXPECT_TRUE(messages.insert(err_table[i].message_id).second) << i;
        // Every row is found again by both lookups.
        EXPECT_EQ(err_table_find_sqlcode(err_table[i].sqlcode), i);
        EXPECT_EQ(err_table_find_sqlstate(err_table[i].sqlstate), i);
        // Severity 10 exactly for success and the warnings other than 100.
        int32_t c = err_table[i].sqlcode;
        // 100 is positive but has severity 16, as row 716 shows, so it is checked together with
        // the errors.
        if (c >= 0 && c != 100) {
            EXPECT_EQ(err_table[i].severity, 10) << i;
        } else {
            EXPECT_GE(err_table[i].severity, 11) << i;
        }
    }
    // Pins both ends of the order; -1270 and 202, tried in the next test, lie just outside them.
    EXPECT_EQ(err_table[0].sqlcode, -1269);
    EXPECT_EQ(err_table[ERR_ROW_LAST].sqlcode, 201);
}

TEST(ErrTable, FindBySqlcode) {
    // Covers both ends, the first code past each end, gaps inside the range (-1228, -73) and the
    // extremes of the type, where a search that subtracts or negates codes could overflow.
    const struct {
        int32_t code;
        int row;
    } cases[] = {
        {0, 715},
        {-300, 534},
        {201, 754},
        {-1269, 0},
        {100, 716},
        {-1270, ERR_ROW_NONE},
        {202, ERR_ROW_NONE},
        {-1228, ERR_ROW_NONE},
        {INT32_MIN, ERR_ROW_NONE},
        {INT32_MAX, ERR_ROW_NONE},
        {-73, ERR_ROW_NONE},
    };
    for (auto &c : cases) EXPECT_EQ(err_table_find_sqlcode(c.code), c.row) << c.code;
}

TEST(ErrTable, PackAndFindBySqlstate) {
    // Each character less '0' takes 6 bits, the first one highest. In HY000, H is 72 - 48 = 24 and
    // Y is 89 - 48 = 41, so 24 << 24 | 41 << 18 = 0x18A40000. A wrong length, a lower-case letter
    // or a dash is refused.
    const struct {
        const char *text;
        bool ok;
        uint32_t packed;
    } packs[] = {
        {"00000", true, 0},          {"02000", true, 0x80000}, {"HY000", true, 0x18A40000},
        {"S1000", true, 0x23040000}, {"4000", false, 0},       {"400000", false, 0},
        {"40w01", false, 0},         {"40-01", false, 0},      {"", false, 0},
    };
    for (auto &p : packs) {
        // A marker value: when packing fails, the output must be left as it was.
        int32_t v = -7;
        EXPECT_EQ(sqlstate_pack(p.text, &v), p.ok) << p.text;
        if (p.ok) {
            EXPECT_EQ(uint32_t(v), p.packed) << p.text;
            EXPECT_EQ(unpack(v), p.text);
        } else {
            EXPECT_EQ(v, -7) << p.text;
        }
    }
    EXPECT_FALSE(sqlstate_pack(nullptr, nullptr));
    int32_t v;
    ASSERT_TRUE(sqlstate_pack("40W01", &v));
    EXPECT_EQ(err_table_find_sqlstate(v), 533);
    // Packing checks only the form, so a well-formed state that no row has still packs, and it is
    // the lookup that reports it missing.
    ASSERT_TRUE(sqlstate_pack("ZZZZZ", &v));
    EXPECT_EQ(err_table_find_sqlstate(v), ERR_ROW_NONE);
}

TEST(StatusCodes, Mapping) {
    // A message of -1 marks a status without a message of its own. Message and row are
    // independent: -29967 has no message but leads to row 687, while -29984 has message 14511 and
    // only the general row. Status 0 gives row 0, which is SQLCODE -1269 and not the success row
    // 715.
    const struct {
        int32_t code;
        int32_t message;
        int kind;
        int row;
    } cases[] = {
        {0, 5309, 8, 0},
        {-30000, 5306, 1, 135},
        {-29993, 8823, 5, 203},
        {-29975, 9311, 1, 288},
        {-29974, 9312, 1, 288},
        {-29968, 2031, 1, 690},
        {-29967, -1, 8, 687},
        {-29966, -1, 8, ERR_ROW_GENERAL_ERROR},
        {-29965, -1, 8, ERR_ROW_GENERAL_ERROR},
        {-29963, -1, 8, 710},
        {-29949, 17900, 0, 5},
        {-29996, 5307, 1, ERR_ROW_GENERAL_ERROR},
        {-29984, 14511, 9, ERR_ROW_GENERAL_ERROR},
        {-29978, 7823, 0, ERR_ROW_GENERAL_ERROR},
        // Unknown codes, the end marker included.
        {-30001, -1, 9, ERR_ROW_GENERAL_ERROR},
        {-29948, -1, 9, ERR_ROW_GENERAL_ERROR},
        {12345, -1, 9, ERR_ROW_GENERAL_ERROR},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Differs from -1, the mark for no message in the cases, and from the ids they expect.
        int32_t id = -2;
        bool found = status_message_id(c.code, &id);
        EXPECT_EQ(found, c.message != -1);
        if (found) {
            EXPECT_EQ(id, c.message);
        }
        EXPECT_EQ(status_argument_kind(c.code), c.kind);
        EXPECT_EQ(status_error_index(c.code), c.row);
    }
}

TEST(StatusCodes, NoFailureBecomesSuccess) {
    // The range runs a few codes past both -30000 and -29949, so unknown codes on either side are
    // covered too.
    for (int32_t code = -30005; code <= -29940; ++code) {
        int row = status_error_index(code);
        // Both bounds are asserted, not just expected, because row is used as an index right
        // after.
        ASSERT_GE(row, 0);
        ASSERT_LT(row, ERR_TABLE_ROWS);
        EXPECT_LT(err_table[row].sqlcode, 0) << code;
    }
    int count = 0;
    // The table ends with a marker row, which STATUS_CODE_ROWS does not count.
    for (const StatusCodeRow *r = status_code_table; r->code != STATUS_CODE_END; ++r) ++count;
    EXPECT_EQ(count, STATUS_CODE_ROWS);
}

// Message ids that have a text in the English message file.
std::set<int32_t> english_message_ids() {
    // Without ORV_SOURCE_DIR the path is relative to the current directory, which must then be the
    // top of the source tree.
    const char *src = getenv("ORV_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/utils/messages/messages.txt");
    // A fatal assertion cannot be used in a function that returns a value. An unreadable file is
    // recorded as a failure here and leaves the set empty.
    EXPECT_TRUE(in.good());
    std::set<int32_t> ids;
    std::string line;
    while (std::getline(in, line)) {
        // A message line is an id, a tab and the text. Lines that start with # or have no tab
        // carry no id and are passed over.
        size_t tab = line.find('\t');
        if (!line.empty() && line[0] != '#' && tab != std::string::npos)
            ids.insert(int32_t(atol(line.substr(0, tab).c_str())));
    }
    return ids;
}

TEST(ErrTable, WhatTheEngineRaisesHasEnglishText) {
    const std::set<int32_t> ids = english_message_ids();
    // Rows the engine raises or reports, through the names it raises them by.
    const int rows[] = {
        ERR_CHARSET_CONVERSION_FAILED,
        ERR_CANCELLED,
        ERR_BAD_CONVERTER,
        ERR_UNMAPPABLE_CHAR,
        ERR_BAD_CHAR_DATA,
        ERR_ERROR_STACK_EMPTY,
        ERR_BAD_ESCAPE_SEQUENCE,
        ERR_BAD_ESCAPE_VALUE,
        ERR_PATTERN_TOO_LONG,
        ERR_FILE_ERROR,
        ERR_FATAL,
        ERR_RUNTIME,
        ERR_INTERRUPTED,
        ERR_SYNTAX,
        ERR_NO_MEMORY,
        ERR_PERMISSION,
        ERR_CANNOT_OPEN_FILE,
        ERR_COMM_ERROR,
        ERR_SUCCESS,
        WARN_BAD_CHAR_DATA,
        WARN_UNMAPPABLE_CHAR,
        ERR_ROW_NOT_FOUND,
        ERR_INDEX_NOT_ABORTING,
        WRK_ST_BLOCKED,
        WRK_ST_EXCLUSIVE,
        WRK_ST_ALL_BLOCKED,
        WRK_ST_DEADLOCK,
        WRK_ST_NOT_GRANTED,
    };
    // The constants are row positions, not message ids, so each goes through err_table first.
    for (int row : rows)
        EXPECT_TRUE(ids.count(err_table[row].message_id)) << "row " << row << " message " << err_table[row].message_id;
    // File statuses the header checks and the file layer answer: their own
    // message (where they have one) and the row they become.
    const int32_t statuses[] = {
        HDR_ERR_UNREADABLE,       HDR_ERR_CAPABILITY,       HDR_ERR_NOT_OPENABLE,        HDR_ERR_OTHER_DATABASE,
        HDR_ERR_LOG_BEFORE_START, HDR_ERR_LOG_AFTER_END,    HDR_ERR_LOG_INSIDE,          HDR_ERR_WRONG_KEY,
        HDR_ERR_NO_KEY,           HDR_ERR_PROVIDER_REFUSED, HDR_ERR_PROVIDER_LOAD,       HDR_ERR_PROVIDER_OTHER,
        OSF_ERR_IN_USE,           OSF_ERR_NO_FREE_NAME,     PATH_STATUS_NO_ARCHIVE_NAME,
    };
    for (int32_t code : statuses) {
        int32_t id = 0;
        // Having no message of its own is no failure for a status. The row it becomes must have a
        // text in either case, so that check stands outside the branch.
        if (status_message_id(code, &id)) {
            EXPECT_TRUE(ids.count(id)) << "status " << code << " message " << id;
        }
        int row = status_error_index(code);
        EXPECT_TRUE(ids.count(err_table[row].message_id))
            << "status " << code << " row " << row << " message " << err_table[row].message_id;
    }
}

}  // namespace
