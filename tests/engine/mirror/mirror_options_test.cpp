// The mirroring switches: a table of "xp" texts accepted and refused (no
// authentication text, unknown names and values, links other than TCP/IP,
// brackets), the peers' encryption default, the arbiter's paired lists,
// and the authentication comparison.
#include <gtest/gtest.h>

#include "engine/log/mirror_options.h"

namespace {

// A well-formed partner clause that most rows of the table below append, so a refusal there comes
// from the rest of the text. Its own semicolons sit inside brackets and must not end the Partner
// value.
const char *const kPartner = "Partner=(ENG=two;LINKS=tcpip(host=127.0.0.1;port=4000))";

// Each row is parsed on its own, and a refused row must also give the expected reason. That way
// "PageTimeout=5s" cannot pass because some other part of the text was turned down.
TEST(MirrorOptions, TextsAcceptedAndRefused) {
    struct Case {
        std::string text;
        bool ok;
        const char *says;  // part of the reason when refused
    } cases[] = {
        {std::string("AUTH=secret;") + kPartner, true, ""},
        {std::string("Authentication=s;") + kPartner + ";Mode=ASYNC;Force=on;AFO=true;Preferred=0;PageTimeout=7  ;Log=/tmp/x", true, ""},
        {kPartner, false, "Authentication"},
        {std::string("AUTH=;") + kPartner, false, "Authentication"},
        {std::string("AUTH=a;") + kPartner + ";Mode=fast", false, "Mode"},
        {std::string("AUTH=a;") + kPartner + ";Force=maybe", false, "yes or no"},
        {std::string("AUTH=a;") + kPartner + ";PageTimeout=5s", false, "PageTimeout"},
        {std::string("AUTH=a;") + kPartner + ";PageTimeout=-1", false, "PageTimeout"},
        {std::string("AUTH=a;") + kPartner + ";Colour=blue", false, "Colour"},
        {std::string("AUTH=a;") + kPartner + ";auth=b", false, "twice"},
        {"AUTH=a;Partner=(LINKS=tcpip(port=1))", false, "no server"},
        {"AUTH=a;Partner=(ENG=x;LINKS=SharedMemory)", false, "TCP/IP"},
        {"AUTH=a;Partner={ENG=x;LINKS=TCP(port=9)}", true, ""},
        {"AUTH=a;Partner=(ENG=x;LINKS=tcpip(port=1)", false, "bracket"},
        {"AUTH=a;Arbiter=(ENG=arb);Mode=page", true, ""},
        {"AUTH=a;Mode", false, "no value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // New for each row, so no value from an earlier text can reach the next one.
        MirrorOptions o;
        std::string error;
        EXPECT_EQ(c.ok, mirror_options_parse(c.text.c_str(), &o, &error)) << error;
        if (!c.ok) {
            EXPECT_NE(std::string::npos, error.find(c.says)) << error;
        }
    }
}

TEST(MirrorOptions, ValuesAndDefaults) {
    MirrorOptions o;
    std::string error;
    ASSERT_TRUE(mirror_options_parse("AUTH=(top secret);Partner=(ENG=Two;LINKS=tcpip(port=4000));"
                                     "Arbiter={ENG=arb;LINKS=tcpip(port=4001);ENC=none};mode=asyncfullpage;"
                                     "PageTimeout=0;AutoFailOver=YES",
                                     &o, &error))
        << error;
    // The outer brackets are taken off and the blank inside them is kept.
    EXPECT_EQ("top secret", o.authentication);
    EXPECT_EQ("Two", o.partner.server);
    EXPECT_TRUE(o.partner.encrypted) << "a link is encrypted unless its parameters say otherwise";
    EXPECT_EQ("arb", o.arbiter.server);
    EXPECT_FALSE(o.arbiter.encrypted);
    // The long spelling asyncfullpage is stored as the short word "page".
    EXPECT_EQ("page", o.mode);
    EXPECT_TRUE(o.full_page());
    EXPECT_FALSE(o.synchronous());
    // Zero is a value in its own right and is not replaced by the default of 5 checked below.
    EXPECT_EQ(0u, o.page_timeout);
    EXPECT_TRUE(o.auto_failover);
    EXPECT_FALSE(o.force);
    EXPECT_EQ(std::string::npos, mirror_options_display(o).find("secret")) << "the text is never shown";
    // The same object is parsed into again while it still holds "page" and 0, so finding "sync"
    // and 5 shows that a parse resets the switches its text does not name.
    ASSERT_TRUE(mirror_options_parse("AUTH=x", &o, &error));
    EXPECT_EQ("sync", o.mode);
    EXPECT_EQ(5u, o.page_timeout);
}

TEST(ArbiterOptions, ListsArePairedByPosition) {
    struct Case {
        const char *text;
        bool ok;
        size_t databases;
    } cases[] = {
        {"AUTH=a,b;DBN=one,two;LOG=/tmp/arb.log", true, 2},
        {"DatabaseName=(one);Authentication=(a)", true, 1},
        {"AUTH=a,b;DBN=one", false, 0},
        {"AUTH=a", false, 0},
        {"DBN=one", false, 0},
        {"AUTH=a,;DBN=one,two", false, 0},
        {"AUTH=a;DBN=one;Port=7", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ArbiterOptions o;
        std::string error;
        EXPECT_EQ(c.ok, arbiter_options_parse(c.text, &o, &error)) << error;
        // Refused rows expect 0, so "AUTH=a,b;DBN=one" must leave no entry behind, not even the
        // pair that could be formed.
        EXPECT_EQ(c.databases, o.databases.size());
    }
    ArbiterOptions o;
    std::string error;
    ASSERT_TRUE(arbiter_options_parse("AUTH=a,b;DBN=one,two", &o, &error));
    // The second entry is checked because it shows the pairing: "two" must go with "b", not with
    // the first text "a".
    EXPECT_EQ("two", o.databases[1].database);
    EXPECT_EQ("b", o.databases[1].authentication);
}

TEST(MirrorOptions, YesNoAndAuthenticationComparison) {
    bool v = false;
    // The call must both succeed and set the value. v starts false, so "yes" has to change it, and
    // "no" in the next loop has to change it back.
    for (const char *y : {"yes", "ON", "1", "True"}) EXPECT_TRUE(mirror_read_yes_no(y, &v) && v) << y;
    for (const char *n : {"no", "Off", "0", "FALSE"}) EXPECT_TRUE(mirror_read_yes_no(n, &v) && !v) << n;
    // The whole word must match: an initial alone or a trailing blank is refused.
    for (const char *bad : {"", "y", "2", "yes "}) EXPECT_FALSE(mirror_read_yes_no(bad, &v)) << bad;
    EXPECT_TRUE(mirror_auth_equal("abc", "abc"));
    EXPECT_FALSE(mirror_auth_equal("abc", "abd"));
    EXPECT_FALSE(mirror_auth_equal("abc", "abcd"));
    EXPECT_FALSE(mirror_auth_equal("abc", ""));
    // The explicit length 4 keeps the zero byte and the "c" after it; a comparison that stopped at
    // the zero byte would see "ab" on both sides and call them equal.
    EXPECT_FALSE(mirror_auth_equal(std::string("ab\0c", 4), "ab"));
    // Two empty texts are equal here, so refusing an empty authentication is left to the parser,
    // as the "AUTH=;" row shows.
    EXPECT_TRUE(mirror_auth_equal("", ""));
}

}  // namespace
