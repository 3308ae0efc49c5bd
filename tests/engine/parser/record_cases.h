// Statements checked against the records the grammar builds for them.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include "tests/engine/parser/ddl_print.h"
#include "tests/engine/parser/parse_support.h"

struct a_record_case {
    const char *text;
    const char *record;  // the start of the record as ddl_print prints it
};

// Each statement parses under the flags into a record whose printed form
// begins with the one given.
inline void expect_records(std::initializer_list<a_record_case> cases, uint32_t flags) {
    for (const a_record_case &c : cases) {
        SCOPED_TRACE(c.text);
        ParseRun run(c.text, 0, nullptr, nullptr, flags);
        ASSERT_TRUE(run.ok()) << run.status.text;
        const std::string got = ddl_print::statement(run.root);
        EXPECT_EQ(got.compare(0, strlen(c.record), c.record), 0) << got;
    }
}
