// The text holder: its bounds, its setters' texts, cutting to the longest
// text, sharing a string and appending, timestamps in the connection's
// picture.
#include <gtest/gtest.h>

#include <memory>

#include "engine/builtins/builtin_support.h"
#include "engine/request/conn_settings.h"
#include "engine/values/datetime.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"

namespace {

// Checks that a text holder keeps its text within its bound and balances the references it takes
// on a string. An init call sets the bound and an empty text, a setter replaces the text, an
// append extends it and a release drops the string. The tests read the result through text(),
// which looks inside the holder, so a holder has to be initialised or released before it is read.
// Timestamps also need the fixture's connection, whose settings are changed before the setter
// runs.
class TextHolder : public TempStringFixture {
protected:
    static std::string text(a_text_holder &h) { return h.string != nullptr ? read_all(h.string) : "<none>"; }
};

TEST_F(TextHolder, BoundsAndSetters) {
    const struct {
        uint32_t requested, max;
    } bounds[] = {{300, 255}, {256, 255}, {255, 255}, {10, 10}, {0, 0}};
    for (const auto &b : bounds) {
        a_text_holder h;
        text_holder_init_bounded(&h, b.requested, nullptr);
        EXPECT_EQ(h.max_length, b.max) << b.requested;
        EXPECT_EQ(text(h), "");
        text_holder_set_cstr(&h, "0123456789abcdef");
        // For a bound of 10 this is "0123456789", for 0 the empty text, and for 255 all 16
        // characters.
        EXPECT_EQ(text(h), std::string("0123456789abcdef").substr(0, b.max));
        text_holder_release(&h);
        EXPECT_EQ(h.string, nullptr);
    }
    a_text_holder h;
    text_holder_init(&h);
    EXPECT_EQ(h.max_length, 255u);
    text_holder_set_yes_no(&h, true);
    EXPECT_EQ(text(h), "Yes");
    text_holder_set_yes_no(&h, false);
    EXPECT_EQ(text(h), "No");
    text_holder_set_on_off(&h, true);
    EXPECT_EQ(text(h), "On");
    text_holder_set_on_off(&h, false);
    EXPECT_EQ(text(h), "Off");
    // The smallest int32 is built by subtraction, because 2147483648 does not fit an int.
    text_holder_set_int32(&h, -2147483647 - 1);
    EXPECT_EQ(text(h), "-2147483648");
    text_holder_set_uint32(&h, 4294967295u);
    EXPECT_EQ(text(h), "4294967295");
    text_holder_set_double(&h, 1.5);
    EXPECT_EQ(text(h), "1.5");
    text_holder_set_cstr(&h, nullptr);
    EXPECT_EQ(text(h), "");
    text_holder_set_cstr(&h, "Prop");
    text_holder_append(&h, "erty");
    text_holder_append(&h, "");
    EXPECT_EQ(text(h), "Property");
    text_holder_set_string(&h, nullptr);
    EXPECT_EQ(text(h), "");
    // A string that fits is shared with one more reference; a longer one is
    // copied cut.
    DbTempString *s = temp_with("shared");
    const uint32_t refs = s->refs;
    text_holder_set_string(&h, s);
    EXPECT_EQ(h.string, s);
    EXPECT_EQ(s->refs, refs + 1);
    text_holder_release(&h);
    EXPECT_EQ(s->refs, refs);
    text_holder_init_bounded(&h, 4, nullptr);
    text_holder_set_string(&h, s);
    EXPECT_NE(h.string, s);
    EXPECT_EQ(text(h), "shar");
    text_holder_release(&h);
    // Drops the test's own reference last, after the holder has finished with the string.
    dbstr_release(s);
}

// The connection's timestamp_format picture (its default without settings),
// at most 254 characters of text; a picture of 256 characters or more gives
// the empty text.
TEST_F(TextHolder, TimestampsInTheConnectionsPicture) {
    // The date in minutes plus 785 minutes gives 13:05, and 7250000 microseconds are the 7.250
    // seconds.
    a_timestamp ts{dt_minutes_from_ymd(2024, 2, 29) + 13 * 60 + 5, 7 * 1000000 + 250000};
    const struct {
        const char *what;
        std::string picture;  // empty: no settings
        std::string text;
    } cases[] = {
        {"the option's default", "", "2024-02-29 13:05:07.250"},
        {"the connection's own", "DD.MM.YYYY HH:NN", "29.02.2024 13:05"},
        {"a picture of 255 characters: cut to 254", std::string(255, '-'), std::string(254, '-')},
        {"a picture of 256 characters", std::string(256, 'X'), ""},
        {"a picture of 300 characters", std::string(300, 'Y'), ""},
    };
    for (const auto &c : cases) {
        if (c.picture.empty()) {
            // Drops the picture of an earlier case, so that the default applies.
            conn.settings.reset();
        } else {
            auto s = std::make_shared<a_conn_settings>();
            s->timestamp_format = c.picture;
            conn.settings = s;
        }
        a_text_holder h;
        text_holder_init(&h);
        // The holder itself allows 255 characters here, so the cut to 254 comes from this setter.
        text_holder_set_timestamp(&h, &conn, ts);
        EXPECT_EQ(text(h), c.text) << c.what;
        text_holder_release(&h);
    }
    conn.settings.reset();
}

}  // namespace
