// Encryption levels: the word parse with its parameters and the check that
// normalises an Encryption value.
#include "utils/config/encrypt_level.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

namespace {

// Checks how encryption words and their parameters become a level from 0 to 4, and how a whole
// value is read and normalised. Plain "tls" leaves the choice to its parameters: tls_type=ecc
// gives 2, fips=yes gives 4, and otherwise it is 3. A refused word or parameter leaves level 0 and
// no parameter text, with the offending word as error text in some cases. The remaining tests
// cover copies, list membership and the value check, each on objects of its own.
TEST(EncryptLevel, WordsAndParameters) {
    const struct {
        const char *word;
        const char *params;
        bool ok;
        int level;
        const char *param_text;  // null: none kept
        const char *error_text;
    } cases[] = {
        {"RSA_TLS", nullptr, true, 3, nullptr, nullptr},
        {"rsa_tls", "trusted_certificates=a.crt", true, 3, "trusted_certificates=a.crt", nullptr},
        {"tls", "tls_type=ecc", true, 2, "tls_type=ecc", nullptr},
        {"tls", "fips=yes", true, 4, "fips=yes", nullptr},
        {"tls", "tls_type=RSA;fips=off", true, 3, "tls_type=RSA;fips=off", nullptr},
        {"tls", "tls_type=dsa", false, 0, nullptr, "dsa"},
        {"tls", "fips=maybe", false, 0, nullptr, nullptr},
        {"tls", "unknown_option=1", true, 3, "unknown_option=1", nullptr},
        {"simple", "x=1", true, 1, nullptr, nullptr},
        {"None", nullptr, true, 0, nullptr, nullptr},
        {"certicom", nullptr, true, 2, nullptr, nullptr},
        {"rsa_tls_fips", nullptr, true, 4, nullptr, nullptr},
        {"rot13", "x=1", false, 0, nullptr, "rot13"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.word) + " / " + (c.params ? c.params : "-"));
        c_encrypt_level e;
        EXPECT_EQ(e.parse(c.word, c.params), c.ok);
        EXPECT_EQ(e.level, c.level);
        EXPECT_STREQ(e.param_text, c.param_text);
        EXPECT_STREQ(e.error_text, c.error_text);
    }
}

TEST(EncryptLevel, NamesCopiesAndValueParse) {
    c_encrypt_level a(3, "x=1");
    EXPECT_STREQ(a.name_of(), "rsa_tls");
    c_encrypt_level b(a);
    EXPECT_STREQ(b.param_text, "x=1");
    // The copy must hold its own text and not share the pointer of the original.
    EXPECT_NE(b.param_text, a.param_text);
    c_encrypt_level bad(9, nullptr);
    // A level without a name gives null, and assignment then replaces it with a valid one.
    EXPECT_EQ(bad.name_of(), nullptr);
    bad = a;
    EXPECT_EQ(bad.level, 3);

    c_encrypt_level v;
    EXPECT_TRUE(v.parse_value("tls(tls_type=ecc),simple"));
    // The value lists two entries, and the first one decides the level.
    EXPECT_EQ(v.level, 2);
    EXPECT_STREQ(v.param_text, "tls_type=ecc");
    c_encrypt_level blank(1, nullptr);
    EXPECT_TRUE(blank.parse_value("   "));
    // A value of blanks counts as read but keeps the level set before.
    EXPECT_EQ(blank.level, 1);
    EXPECT_TRUE(blank.parse_value("rsa_tls(x"));  // unreadable list: unchanged
    EXPECT_EQ(blank.level, 1);
}

TEST(EncryptLevel, ListMembersUnlinkThemselves) {
    c_encrypt_level_list list;
    auto *a = new c_encrypt_level(1, nullptr);
    auto *b = new c_encrypt_level(2, nullptr);
    auto *c = new c_encrypt_level(3, nullptr);
    list.append(a);
    list.append(b);
    list.append(c);
    // Deleting a member must take it out of the list, otherwise the walk below would reach freed
    // memory between a and c.
    delete b;
    c_encrypt_level_iter it(list);
    EXPECT_EQ(it.next(), a);
    EXPECT_EQ(it.next(), c);
    EXPECT_EQ(it.next(), nullptr);
}

TEST(EncryptLevel, CheckValueNormalises) {
    // Parentheses become braces and the blanks around a comma go, but the case of the words stays
    // as written.
    const struct {
        const char *text;
        int code;
        const char *normalised;
    } cases[] = {
        {"rsa_tls(trusted_certificates=a.crt),simple", 0, "rsa_tls{trusted_certificates=a.crt},simple"},
        {"RSA_TLS(trusted_certificates=x)", 0, "RSA_TLS{trusted_certificates=x}"},
        {"tls{tls_type=ecc;fips=n} , none", 0, "tls{tls_type=ecc;fips=n},none"},
        {"all", 0, "all"},
        {"rsa(x)", 7, nullptr},
        {"rsa_tls(x", 6, nullptr},
        {"tls(x) y", 4, nullptr},
        {"simple)", 6, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as null because a refused value must leave no text behind.
        char *norm = nullptr;
        EXPECT_EQ(enc_check_value(c.text, &norm), c.code);
        EXPECT_STREQ(norm, c.normalised);
        // The caller owns the normalised text; free accepts the null of the refused rows.
        free(norm);
    }
}

}  // namespace
