// The directory's texts without a directory: filter values escaped as RFC
// 4515 says and DN values as RFC 4514 says (hostile names included),
// staleness judged by seconds across a day boundary and with offsets, and
// the list of servers kept in name order.
#include <gtest/gtest.h>
#include <time.h>

#include "engine/net/dir_ldap.h"

namespace {

time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

TEST(DirTexts, FilterValuesAreEscapedAsRfc4515Says) {
    struct Case {
        const char *name, *escaped;
    } cases[] = {
        {"plain", "plain"},
        {"a*", "a\\2a"},
        {"*", "\\2a"},
        {"b(c)", "b\\28c\\29"},
        {"x)(cn=*", "x\\29\\28cn=\\2a"},
        {"back\\slash", "back\\5cslash"},
        {"comma,is,plain", "comma,is,plain"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(c.escaped, dir_filter_escape(c.name)) << c.name;
    // The whole filter holds the escaped name and nothing can close it early.
    EXPECT_EQ("(&(|(objectClass=applicationProcess)(objectClass=applicationEntity))(description=*Orvanex*)"
              "(CN=x\\29\\28cn=\\2a))",
              dir_server_filter("x)(cn=*"));
    // Every server only when asked for by none.
    EXPECT_NE(std::string::npos, dir_server_filter(nullptr).find("(CN=*)"));
    EXPECT_EQ(std::string::npos, dir_server_filter("*").find("(CN=*)"));
}

TEST(DirTexts, DnValuesAreEscapedAsRfc4514Says) {
    struct Case {
        const char *name, *escaped;
    } cases[] = {
        {"plain", "plain"},
        {"a,OU=Other", "a\\,OU\\=Other"},
        {"p+q", "p\\+q"},
        {"q\"uote", "q\\\"uote"},
        {"back\\slash", "back\\\\slash"},
        {"<angle>;semi", "\\<angle\\>\\;semi"},
        {" lead", "\\ lead"},
        {"trail ", "trail\\ "},
        {"#hash", "\\#hash"},
        {"mid#dle sp", "mid#dle sp"},
        {"a*(b)", "a*(b)"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.escaped, dir_dn_escape(c.name)) << c.name;
}

TEST(DirTexts, StalenessIsJudgedBySecondsInUtc) {
    const time_t noon = utc(2026, 12, 17, 12, 0, 0);
    struct Case {
        int age;
        const char *stamp;
        time_t now;
        bool stale;
    } cases[] = {
        {600, "20261217120000Z", noon + 599, false},
        {600, "20261217120000Z", noon + 600, true},
        // Across midnight: seconds count, not the day the entry was written.
        {60, "20261216235959Z", utc(2026, 12, 17, 0, 0, 30), false},
        {60, "20261216235959Z", utc(2026, 12, 17, 0, 1, 0), true},
        // A year's end, and an entry from the future (a clock ahead).
        {60, "20261231235930Z", utc(2027, 1, 1, 0, 0, 10), false},
        {60, "20261217130000Z", noon, false},
        // A fraction and an offset.
        {10, "20261217120000.5Z", noon + 9, false},
        {10, "20261217130000+0100", noon + 10, true},
        {10, "20261217063000-0530", noon + 9, false},
        // Never stale with age 0, nor when the stamp does not parse.
        {0, "19700101000000Z", noon, false},
        {10, "yesterday", noon, false},
        {10, "2026121712", noon + 1000, false},
    };
    for (const Case &c : cases) EXPECT_EQ(c.stale, dir_entry_is_stale(c.age, c.stamp, c.now)) << c.stamp << " " << c.age;
}

TEST(DirTexts, TheServerListKeepsNameOrderAndJoinsEqualEntries) {
    c_ip_server_address_ord_list list;
    IPAddress a("192.0.2.1"), b("192.0.2.2");
    a.SetPort(2638);
    b.SetPort(2638);
    list.add(6, 2638, "mike", nullptr, &a, "m1");
    list.add(6, 2638, "alpha", nullptr, &b, nullptr);
    list.add(6, 2638, "zulu", nullptr, &a, nullptr);
    list.add(6, 2638, "mike", nullptr, &a, "M1");  // the same entry; the alias is there already
    list.add(6, 2638, "mike", nullptr, &b, nullptr);  // another address: another entry, after the first
    ASSERT_EQ(4, list.count());
    std::vector<std::string> names;
    for (c_ip_server_address *e = list.first(); e; e = list.next()) names.push_back(e->name);
    EXPECT_EQ((std::vector<std::string>{"alpha", "mike", "mike", "zulu"}), names);
    c_ip_server_address *mike = list.find(6, 2638, "mike", nullptr, &a);
    ASSERT_NE(nullptr, mike);
    EXPECT_EQ(1u, mike->aliases.size());
    list.first();
    list.remove_current();
    EXPECT_EQ(3, list.count());
    EXPECT_EQ("mike", list.first()->name);
}

}  // namespace
