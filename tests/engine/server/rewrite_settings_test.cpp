// name_list_join: the parts of a dotted name joined into a bounded buffer,
// never past its end and always terminated; a part that does not fit whole
// is left out with the rest.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/server/rewrite_settings.h"

namespace {

TEST(NameListJoin, JoinsWholePartsWithinTheBuffer) {
    struct Case {
        std::vector<const char *> parts;
        size_t size;
        char separator;
        const char *expected;
    };
    const Case cases[] = {
        {{"dba", "point"}, 32, '.', "dba.point"},
        {{"a", "b", "c"}, 6, '.', "a.b.c"},       // exactly fits with its terminator
        {{"a", "b", "c"}, 5, '.', "a.b"},         // the last part would overflow
        {{"long_name", "x"}, 4, '.', ""},         // not even the first part fits
        {{"one"}, 4, ',', "one"},
        {{}, 8, '.', ""},
        {{"a", "", "b"}, 8, ':', "a::b"},
    };
    for (const Case &c : cases) {
        std::vector<srv_NameCell> cells(c.parts.size());
        for (size_t i = 0; i < c.parts.size(); ++i) cells[i] = {i + 1 < c.parts.size() ? &cells[i + 1] : nullptr, c.parts[i]};
        std::string buffer(c.size + 4, '#');
        const size_t n = name_list_join(cells.empty() ? nullptr : &cells[0], &buffer[0], c.size, c.separator);
        EXPECT_STREQ(buffer.c_str(), c.expected) << c.size;
        EXPECT_EQ(n, strlen(c.expected));
        EXPECT_EQ(buffer.substr(c.size), "####") << "nothing written past the buffer";
    }
    char none = 'x';
    EXPECT_EQ(name_list_join(nullptr, &none, 0, '.'), 0u);
    EXPECT_EQ(none, 'x');
}

}  // namespace
