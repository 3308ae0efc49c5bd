// Message files per language and calendar texts: the English fallback when
// a language has no file or an outdated one, the calendar chains of a
// connection, the process-wide calendar texts of msg_startup, and the
// calendar arithmetic against python3's calendar module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "engine/values/calendar_texts.h"
#include "tests/support/run_program.h"
#include "tests/support/test_files.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_languages.h"
#include "utils/messages/tres_res_file.h"

namespace {

// Language 0 is English, the one whose file stands in when another language has none; the chain
// tests below rely on that.
const LanguageDef *french() { return lang_find("french"); }
const LanguageDef *english() { return lang_by_index(0); }

// Texts of 256 bytes or more do not fit the buffer, so this suits only short catalog texts such as
// month and day names.
std::string text_of(msg_catalog *c, uint32_t id) {
    char buf[256];
    msg_get_text(c, id, buf, sizeof buf);
    return buf;
}

// A message file for French compiled into a fresh directory, which becomes
// the current directory (searched first for message files) while it lives.
class FrenchFileDir {
public:
    // Writes a source of four messages: 5000 holds the version under test, 8643 the charset and
    // language, 6618 the first month and 6628 Monday. All other calendar texts are left out on
    // purpose, so a reader of the file has gaps to fill. The compiled file takes its name from
    // msg_file_name, the name the lookup will ask for.
    explicit FrenchFileDir(const std::string &version) {
        dir_ = make_temp_dir("msglang");
        std::string src = dir_ + "/fr.txt";
        write_file(src, "5000\t" + version + "\n8643\tcharset=UTF-8;language=fr\n6618\tjanvier\n6628\tlundi\n");
        char name[MSG_FILE_NAME_SIZE];
        msg_file_name(name, "fr", nullptr);
        const char *top = getenv("ORV_SOURCE_DIR");
        // Compiling comes before the chdir below, because without ORV_SOURCE_DIR the tool's path
        // is relative to the directory the test was started in.
        ProgramResult r =
            run_capture({"python3", std::string(top ? top : ".") + "/tools/msgcompile.py", src, dir_ + "/" + name});
        ok_ = r.started && r.exit_code == 0;
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
        // From here on the message file search meets the fresh directory first. A failure here or
        // in the compiler only clears ok_, so each test must assert ok() before it trusts the
        // file.
        if (chdir(dir_.c_str()) != 0) ok_ = false;
    }
    // The old directory is entered again before the tree goes; otherwise the process would be left
    // in a removed directory and relative paths in later tests would fail.
    ~FrenchFileDir() {
        if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
        }
        remove_tree(dir_);
    }
    bool ok() const { return ok_; }

private:
    std::string dir_, old_cwd_;
    bool ok_ = false;
};

class MsgLanguages : public ::testing::Test {
protected:
    // The language variable is set before the files are initialised, so the default file is the
    // English one whatever the user's environment says. The calendar sets are built over `files`,
    // which is why TearDown destroys `dates` first.
    void SetUp() override {
        setenv("OVLANG", "en", 1);
        files.init();
        ASSERT_EQ(files.init_default(nullptr), MSG_FILE_OPENED) << "the English message file is missing";
        dates.init(&cs_context(), &files, cs_find_charset("UTF-8", kSchemeAny));
    }
    void TearDown() override {
        dates.destroy();
        files.destroy();
    }
    msg_language_files files;
    msg_language_dates dates;
};

TEST_F(MsgLanguages, MissingFrenchFileFallsBackToEnglish) {
    UTResFile *list[4];
    int n = 0;
    // The last argument decides whether a file is required: without it the missing French file is
    // just reported, with it the English file is collected instead and n becomes 1.
    EXPECT_EQ(files.collect(french(), list, 4, &n, false), MSG_FILE_NOT_FOUND);
    EXPECT_EQ(files.collect(french(), list, 4, &n, true), MSG_FILE_OPENED);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(files.collect(french(), list, 0, &n, true), 0);  // a required file that does not fit
    msg_catalog catalog;
    msg_catalog_init(&catalog, &cs_context());
    ASSERT_TRUE(files.install(&catalog, french(), true));
    EXPECT_EQ(text_of(&catalog, 6618), "January");
    msg_catalog_destroy(&catalog);

    calendar_chain chain;
    EXPECT_TRUE(dates.chain_for(&chain, french()));
    // Three links in the order they are asked: the French set, the English set and the built-in
    // texts, so a text missing from one is taken from the next.
    ASSERT_EQ(chain.count, 3);
    EXPECT_EQ(chain.sets[1], dates.set_for(english()));
    EXPECT_EQ(chain.sets[2], calendar_texts_builtin());
    EXPECT_STREQ(chain.sets[0]->month_names[0], "January");  // French texts are the English ones
    // Days count from Sunday as 0 and months from January as 0, so day 1 is Monday and month 11
    // December. The last argument asks for the short form.
    EXPECT_STREQ(calendar_day_name(&chain, 1, false), "Monday");
    EXPECT_STREQ(calendar_month_name(&chain, 11, true), "Dec");
    EXPECT_STREQ(calendar_am_pm(&chain, true, false), "PM");
    EXPECT_EQ(dates.set_for(french()), chain.sets[0]);  // built once
}

TEST_F(MsgLanguages, OutdatedFrenchFileIsClosedAndEnglishServes) {
    // Version 42 is refused, while the next test's otherwise equal file with version 100 is
    // accepted; only the text of message 5000 differs.
    FrenchFileDir dir("42");
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(files.open_file(french()), MSG_FILE_VERSION_MISMATCH);
    int status = 0;
    EXPECT_EQ(files.file_for(french(), &status), nullptr);
    EXPECT_EQ(status, MSG_FILE_VERSION_MISMATCH);
    calendar_chain chain;
    dates.chain_for(&chain, french());
    EXPECT_STREQ(calendar_month_name(&chain, 0, false), "January");
}

TEST_F(MsgLanguages, FrenchFileComesFirstEnglishFillsItsGaps) {
    FrenchFileDir dir("100");
    ASSERT_TRUE(dir.ok());
    calendar_chain chain;
    EXPECT_TRUE(dates.chain_for(&chain, french()));
    EXPECT_STREQ(calendar_month_name(&chain, 0, false), "janvier");
    EXPECT_STREQ(calendar_day_name(&chain, 1, false), "lundi");
    // The French file has only its first month, so month 1 comes from the English set further down
    // the chain.
    EXPECT_STREQ(calendar_month_name(&chain, 1, false), "February");
}

TEST_F(MsgLanguages, StartupLoadsTheProcessCalendarTexts) {
    msg_language_files own;
    own.init();
    msg_catalog catalog;
    msg_catalog_init(&catalog, &cs_context());
    calendar_process process{};
    EXPECT_EQ(msg_startup(&own, &catalog, &process, nullptr), MSG_FILE_OPENED);
    EXPECT_EQ(text_of(&catalog, 6644), "Wednesday");
    EXPECT_STREQ(calendar_day_name(&process.chain, 3, false), "Wednesday");
    EXPECT_STREQ(calendar_am_pm(&process.chain, false, true), "A");
    // The process set is freed by the caller, and the files go last because the catalog was filled
    // from them.
    calendar_texts_free(&process.set);
    msg_catalog_destroy(&catalog);
    own.destroy();
}

TEST(Calendar, WorkedValues) {
    // Years are given as offsets from 1753, and the year itself is not counted. Offset 247 is
    // 2000: from 1756 to 1996 there are 61 multiples of four, less 1800 and 1900, which leaves 59.
    EXPECT_EQ(cal_leap_days(247), 59);
    EXPECT_EQ(cal_weekday_jan1(271), 1);
    // Month 1 is February. Offset 147 is 1900, a century year without a leap day; offset 247 is
    // 2000, which has one because 400 divides it.
    EXPECT_EQ(cal_month_days(1, 147), 28);
    EXPECT_EQ(cal_month_days(1, 247), 29);
}

// Python counts weekdays from Monday as 0, so adding 1 modulo 7 turns them into the Sunday-based
// numbers of cal_weekday_jan1. Its leapdays leaves out the end year, just as cal_leap_days does.
// The month lengths are joined by commas without blanks, so that the reader below takes them as
// one word.
const char *kCalendarScript = R"(
import calendar
for y in range(1753, 10000):
    a = y - 1753
    jan1 = (calendar.weekday(y, 1, 1) + 1) % 7
    months = ','.join(str(calendar.monthrange(y, m)[1]) for m in range(1, 13))
    print(a, calendar.leapdays(1753, y), jan1, months)
)";

TEST(Calendar, AgreesWithPythonCalendar) {
    ProgramResult r = run_capture({"python3", "-c", kCalendarScript});
    ASSERT_TRUE(r.started) << "python3 is needed (scripts/install-deps.sh)";
    ASSERT_EQ(r.exit_code, 0);
    std::istringstream in(r.out);
    int a, leap, jan1, rows = 0;
    std::string months;
    while (in >> a >> leap >> jan1 >> months) {
        ASSERT_EQ(cal_leap_days(a), leap) << "a = " << a;
        ASSERT_EQ(cal_weekday_jan1(a), jan1) << "a = " << a;
        std::string ours;
        for (int m = 0; m < 12; m++) ours += (m ? "," : "") + std::to_string(cal_month_days(m, a));
        ASSERT_EQ(ours, months) << "a = " << a;
        rows++;
    }
    // A script that stopped early would leave the loop with no mismatch, so the rows are counted
    // too: 8247 years from 1753 to 9999.
    EXPECT_EQ(rows, 10000 - 1753);
}

}  // namespace
