// The text a statement prints as on a connection, with the catalog's owner
// lookups deciding which names carry their owner (server dialect, every
// statement of the text).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/parser/unparser.h"
#include "engine/request/connection.h"
#include "tests/engine/parser/parse_support.h"
#include "utils/streams/ut_stream.h"

inline std::string print_with_owners(Connection *conn, const std::string &text) {
    ParseRun run(text, 0, nullptr, nullptr, PA_OPT_QUOTED_IDENTIFIER | PA_OPT_NULLS_BY_DEFAULT);
    EXPECT_TRUE(run.ok()) << text;
    pa_UnparseSettings settings{&run.options, PA_DIALECT_SERVER, false, true};
    std::vector<char> area(4096);
    UTBufOStream out(area.data(), unsigned(area.size()));
    pa_ParseStatus status;
    EXPECT_EQ(pa_unparse(&out, nullptr, conn, nullptr, &settings, &status, run.root, PA_UNPARSE_STATEMENTS, false,
                         true, 0, nullptr),
              1)
        << text;
    return std::string(area.data(), out.Length());
}
