// Comma lists and typed option lists: element cases, each option type, each
// error code and its message.
#include "utils/config/cs_list.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writes each element as [name] or [name|arguments]. Null arguments leave out the bar, so "x"
// shows as [x] while "x()", with empty arguments, shows as [x|].
std::string show(const a_cs_list_element_list &l) {
    std::string s;
    for (const a_cs_list_element *e = l.first; e; e = e->next) {
        s += "[" + std::string(e->name);
        if (e->arguments) s += "|" + std::string(e->arguments);
        s += "]";
    }
    return s;
}

TEST(CommaList, Cases) {
    // A leading comma makes an empty element, but a trailing comma or blank text makes none: ",x"
    // has two elements, "a , b ," also two. Commas and semicolons inside brackets don't split, and
    // the inner pair in "tcpip{a=(1)}" is kept as text. Code 4 is for text after a closing
    // bracket, 6 for brackets that don't pair up.
    const struct {
        const char *text;
        int code;
        const char *elements;
    } cases[] = {
        {"tcpip(port=2638;timeout=5),shmem", 0, "[tcpip|port=2638;timeout=5][shmem]"},
        {"tcpip{a=(1)}", 0, "[tcpip|a=(1)]"},
        {",x", 0, "[][x]"},
        {"a , b ,", 0, "[a][b]"},
        {"  ", 0, ""},
        {"x()", 0, "[x|]"},
        {"tcpip(port=1) x", 4, "<fail>"},
        {"tcpip(port=1", 6, "<fail>"},
        {")x", 6, "<fail>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        a_cs_list_element_list l;
        int code = cs_list_parse(c.text, &l);
        EXPECT_EQ(code, c.code);
        // The elements are compared on success alone, so "<fail>" is just a filler.
        if (code == 0) {
            EXPECT_EQ(show(l), c.elements);
        }
    }
    a_cs_list_element_list l;
    ASSERT_EQ(cs_list_parse("a(x=1), b", &l), 0);
    char *t = cs_list_to_text(&l);
    // The text form always uses braces here, whichever brackets were read, and drops the space
    // after the comma. The caller frees it; an empty list gives null instead of an empty text.
    EXPECT_STREQ(t, "a{x=1},b");
    free(t);
    l.delete_all();
    EXPECT_EQ(cs_list_to_text(&l), nullptr);
}

// A table with a row for each option type, ended by a row with a null name. The position of a row
// matters: error codes carry it, and the tests index rows by number. The type 42 in row 10 is
// there to be rejected.
struct Rows {
    uint16_t dummy = 0;
    option_row rows[12] = {
        {"flag", "f", {0}, 0, OPT_BOOL},
        {"ttl", nullptr, {0}, 0, OPT_BYTE},
        {"port", "p", {0}, 0, OPT_U16},
        {"ports", nullptr, {0}, 0, OPT_U16_LIST},
        {"timeout", nullptr, {0}, 0, OPT_I32},
        {"addr", nullptr, {0}, 0, OPT_ADDRESS_LIST},
        {"host", nullptr, {0}, 0, OPT_TEXT},
        {"hosts", nullptr, {0}, 0, OPT_TEXT_LIST},
        {"whole", nullptr, {0}, 0, OPT_WHOLE_TEXT},
        {"buffer", nullptr, {0}, 0, OPT_SIZE},
        {"broken", nullptr, {0}, 0, 42},
        {nullptr, nullptr, {0}, 0, 0},
    };
    // Parsing allocates the lists and texts it stores in the rows, so they are released with the
    // table, also when a test returns early.
    ~Rows() { option_values_free(rows); }
};

TEST(OptionList, EveryTypeParses) {
    Rows r;
    // Names match ignoring case and by their short form, so "f" sets flag and "P" sets port.
    // Blanks around names and values are dropped, and empty entries between semicolons are
    // skipped.
    ASSERT_EQ(option_list_parse(" f = on ;ttl=254;P=65535;ports=1000-1002,5;timeout=0x10;"
                                "addr=1:2:3:4:5:6/7:8:9:10;host=  h1;hosts=a, b,c;whole= x,y;buffer=8k;"
                                "ports=7;;",
                                r.rows),
              0);
    EXPECT_EQ(r.rows[0].value.word, 1u);
    EXPECT_EQ(r.rows[1].value.word, 254u);
    EXPECT_EQ(r.rows[2].value.word, 65535u);
    ASSERT_EQ(r.rows[3].count, 5u);
    const uint16_t *ports = static_cast<const uint16_t *>(r.rows[3].value.pointer);
    // The range 1000-1002 is expanded to three values, 5 follows, and the second ports entry
    // appends 7 instead of counting as a repeat.
    EXPECT_EQ(std::vector<uint16_t>(ports, ports + 5), (std::vector<uint16_t>{1000, 1001, 1002, 5, 7}));
    EXPECT_EQ(r.rows[4].value.word, 16u);
    ASSERT_EQ(r.rows[5].count, 1u);
    const uint8_t *a = static_cast<const uint8_t *>(r.rows[5].value.pointer);
    // An address takes 11 bytes: the four parts after the slash come first, then the six before
    // it, then a zero. option_write_address turns them back into the written order.
    EXPECT_EQ(std::vector<uint8_t>(a, a + 11), (std::vector<uint8_t>{7, 8, 9, 10, 1, 2, 3, 4, 5, 6, 0}));
    char written[64];
    option_write_address(a, written, sizeof written);
    EXPECT_STREQ(written, "1:2:3:4:5:6/7:8:9:10");
    EXPECT_STREQ(static_cast<const char *>(r.rows[6].value.pointer), "h1");
    ASSERT_EQ(r.rows[7].count, 3u);
    EXPECT_STREQ(static_cast<char **>(r.rows[7].value.pointer)[1], "b");
    EXPECT_STREQ(static_cast<const char *>(r.rows[8].value.pointer), "x,y");
    EXPECT_EQ(r.rows[9].value.word, 8192u);
    EXPECT_TRUE(cfg_option_is_on(&r.rows[0]));
    EXPECT_FALSE(cfg_option_is_off(&r.rows[0]));
    // The destructor frees this row again, so freeing a single row has to leave it empty.
    option_value_free(&r.rows[3]);
    EXPECT_EQ(r.rows[3].count, 0u);
}

TEST(OptionList, ErrorsCarryTheRowAndNameIt) {
    // A code joins the kind of error with the row number: "ttl=255" fails in row 1, as 254 is the
    // largest value accepted. "ttl=1,2" is a repeat because ttl holds one value, "ports=5-3" runs
    // backwards, and 0x100000000 needs 33 bits. For the very long name just the first 15
    // characters are looked for, so the message may cut it.
    const struct {
        const char *text;
        int code;
        const char *in_message;
    } cases[] = {
        {"ttl=255", OPT_ERR_VALUE | 1, "ttl"},
        {"port=65536", OPT_ERR_VALUE | 2, "port"},
        {"flag=1;flag=0", OPT_ERR_REPEATED | 0, "flag"},
        {"ttl=1,2", OPT_ERR_REPEATED | 1, "ttl"},
        {"ports=5-3", OPT_ERR_VALUE | 3, "ports"},
        {"ports=1-2x", OPT_ERR_VALUE | 3, "ports"},
        {"timeout=8k", OPT_ERR_VALUE | 4, "timeout"},
        {"timeout=0x100000000", OPT_ERR_VALUE | 4, "timeout"},
        {"addr=1:2:3:4:5/6:7:8:9", OPT_ERR_VALUE | 5, "addr"},
        {"addr=1:2:3:4:5:255/6:7:8:9", OPT_ERR_VALUE | 5, "addr"},
        {"buffer=5q", OPT_ERR_VALUE | 9, "buffer"},
        {"mystery=1", OPT_ERR_UNKNOWN, "mystery"},
        {"a-very-long-option-name-here=1", OPT_ERR_UNKNOWN, "a-very-long-opt"},
        {"novalue", OPT_ERR_NO_EQUALS, "novalue"},
        {"broken=1", OPT_ERR_UNKNOWN | 10, "flag"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Rows r;
        int code = option_list_parse(c.text, r.rows);
        EXPECT_EQ(code, c.code);
        char buf[200];
        // The message needs the same rows that were parsed, since the code holds a row number and
        // not a name.
        option_list_message(code, buf, sizeof buf, nullptr, r.rows);
        std::string m = buf;
        EXPECT_NE(m.find(c.in_message), std::string::npos) << m;
        EXPECT_EQ(m.back(), '\n');
    }
}

TEST(OptionList, ThreadsKeepTheirOwnFailingText) {
    std::vector<std::thread> threads;
    // Each thread writes to its own element and the vector isn't resized, so the counts need no
    // lock until the join.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &bad] {
            std::string name = "unknown" + std::to_string(t);
            std::string text = name + "=1";
            for (int i = 0; i < 2000; ++i) {
                Rows r;
                // Every thread gets the same code for an unknown name, so the name in the message
                // must come from text kept apart for each thread.
                int code = option_list_parse(text.c_str(), r.rows);
                char buf[128];
                option_list_message(code, buf, sizeof buf, nullptr, r.rows);
                if (std::string(buf).find(name) == std::string::npos) ++bad[t];
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
