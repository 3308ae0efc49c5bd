// A login's connection string through the presentation's parser: values
// found by keyword (long names, short names, quoting), and refusals with
// -95 and the parser's message: too long for the bound, a zero byte, an
// unknown keyword, an open quote, a keyword without '='.
#include <gtest/gtest.h>

#include <string>

#include "engine/protocol/stub_pres.h"
#include "tests/support/current_request.h"
#include "utils/config/cfg_params.h"
#include "utils/messages/err_table.h"

namespace {

struct Parsed {
    int ok = 0;
    int32_t sqlcode = 0;
    std::string uid, pwd, dbn, param;
};

Parsed parse(const std::string &text) {
    OnRequest on;
    StubPres p;
    cfg_params set;
    cfg_params_init(&set, CFG_CONNECTION_COUNT);
    Parsed r;
    r.ok = p.ParseConnectionParameters(text.data(), uint32_t(text.size()), &set);
    r.sqlcode = err_table[on.entry()].sqlcode;
    auto value = [&](unsigned i) {
        const char *v = cfg_params_value(&set, i);
        return std::string(v ? v : "");
    };
    r.uid = value(CFG_UID);
    r.pwd = value(CFG_PWD);
    r.dbn = value(CFG_DBN);
    const char *first = req_error_param(&on.req.error, 0);
    r.param = first ? first : "";
    cfg_params_free(&set);
    return r;
}

TEST(ConnectionParameters, LoginValuesAreFoundByKeyword) {
    struct Case {
        std::string text, uid, pwd, dbn;
    };
    const Case cases[] = {
        {"UID=DBA;PWD=secret;DBN=demo", "DBA", "secret", "demo"},
        {"UserID=admin;Password='a;b c';DatabaseName=\"my db\"", "admin", "a;b c", "my db"},
        {"  uid = dba ; pwd=x", "dba", "x", ""},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed r = parse(c.text);
        EXPECT_EQ(1, r.ok);
        EXPECT_EQ(0, r.sqlcode);
        EXPECT_EQ(c.uid, r.uid);
        EXPECT_EQ(c.pwd, r.pwd);
        EXPECT_EQ(c.dbn, r.dbn);
    }
}

TEST(ConnectionParameters, RefusalsCarryTheParsersMessage) {
    struct Case {
        std::string text;
        const char *part;  // in the message
    };
    const Case cases[] = {
        {"UID=DBA;PWD=" + std::string(PRES_CONNSTR_MAX, 'x'), "too long"},
        {std::string("UID=DBA\0;PWD=x", 14), "zero byte"},
        {"UID=DBA;NoSuchKeyword=1", "NoSuchKeyword"},
        {"UID=DBA;PWD='open", "quote"},
        {"UID=DBA;lonely", "lonely"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        Parsed r = parse(c.text);
        EXPECT_EQ(0, r.ok);
        EXPECT_EQ(-95, r.sqlcode);
        EXPECT_NE(std::string::npos, r.param.find(c.part)) << r.param;
    }
    // The bound itself is taken.
    std::string longest = "UID=DBA;PWD=";
    longest += std::string(PRES_CONNSTR_MAX - longest.size(), 'y');
    EXPECT_EQ(1, parse(longest).ok);
}

}  // namespace
