// The property table: every row named, described and with its scope; names
// back to numbers over the whole table (letter case ignored); the numbers the
// engine's code and the server's answers rely on; the option properties
// above 355; the counter ranges and the private marks.
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <string>

#include "engine/ddl/options.h"
#include "engine/log/auto_checkpoint.h"
#include "engine/log/commit.h"
#include "engine/request/properties.h"
#include "engine/server/database.h"
#include "tests/engine/properties/prop_test_support.h"

namespace {

// Checks the property table in both directions: from a number to its name, description and scope,
// and from a name back to its number. The tests walk rows 0 to PROP_ROWS - 1 and the option rows
// that start at PROP_OPTION_BASE, then pin single numbers and scope ranges that other code depends
// on. Descriptions come from the process-wide server catalog, so the tests that read them keep a
// prop_test::ServerMessages alive for their whole scope, while one test takes the catalog away and
// puts it back. The helper here respells a name in one letter case for the lookups that must
// ignore case.
std::string changed_case(const char *name, bool upper) {
    std::string s(name);
    // toupper and tolower accept only EOF and values of unsigned char, so a char that may be
    // negative is cast first; they return int, hence the cast back.
    for (char &ch : s) ch = char(upper ? toupper(static_cast<unsigned char>(ch)) : tolower(static_cast<unsigned char>(ch)));
    return s;
}

TEST(PropTable, EveryRowHasNameDescriptionScopeAndFindsItsNumberBack) {
    prop_test::ServerMessages messages;
    // Without the message file each description in the loop would fail, so the test stops here
    // with one failure instead.
    ASSERT_TRUE(messages.loaded);
    for (int n = 0; n < PROP_ROWS; ++n) {
        const char *name = prop_name(n);
        // Must be an ASSERT: the next line and changed_case both read through the pointer.
        ASSERT_NE(name, nullptr) << n;
        EXPECT_NE(name[0], '\0') << n;
        char text[256];
        EXPECT_TRUE(prop_description(n, text, sizeof text)) << n << " " << name;
        // More than five characters for row 0 is also what makes the six-byte buffer after the
        // loop a real cut.
        EXPECT_GT(strlen(text), 5u) << n << " " << name;
        EXPECT_NE(prop_scope(n), 0) << n;
        // The round trip also shows that names are unique without regard to case: if two rows
        // shared a name, the lookup could give only one of their numbers and the other row would
        // fail.
        EXPECT_EQ(prop_number(name), n) << name;
        EXPECT_EQ(prop_number(changed_case(name, true).c_str()), n) << name;
        EXPECT_EQ(prop_number(changed_case(name, false).c_str()), n) << name;
        const uint8_t flags = kPropRows[n].flags;
        // Comparing the two tests with NE works as an exclusive or: a row with both flags or with
        // neither fails, so exactly one of them must be set.
        EXPECT_NE((flags & PROP_FLAG_VOLATILE) != 0, (flags & PROP_FLAG_NONVOLATILE) != 0) << n;
        if (prop_is_cumulative(n)) {
            EXPECT_TRUE(prop_is_numeric(n)) << n << ": a cumulative value is a number";
        }
    }
    // A cut buffer stays terminated.
    char small[6];
    // A text that does not fit still counts as found: six bytes take five characters and the
    // terminating zero, and the call answers true.
    EXPECT_TRUE(prop_description(0, small, sizeof small));
    EXPECT_EQ(strlen(small), 5u);
}

TEST(PropTable, NumbersAbove355NameTheOptions) {
    prop_test::ServerMessages messages;
    int named = 0;
    for (uint32_t row = 0; row < OPT_BUILTIN_ROWS; ++row) {
        // An option's property number is its row plus the base, so the option table's order fixes
        // these numbers; row 11, for example, is "precision", as checked below.
        const int n = PROP_OPTION_BASE + int(row);
        const a_option_row *o = opt_row(row);
        // An unnamed row still takes up its number, so the options after it keep theirs. It must
        // look like an unknown property, and the name checks below are skipped because there is no
        // name to look up.
        if (o->name[0] == '\0') {
            EXPECT_EQ(prop_name(n), nullptr) << "reserved row " << row;
            char text[64];
            EXPECT_FALSE(prop_description(n, text, sizeof text));
            continue;
        }
        ++named;
        ASSERT_NE(prop_name(n), nullptr) << row;
        EXPECT_STREQ(prop_name(n), o->name);
        EXPECT_EQ(prop_number(o->name), n);
        EXPECT_EQ(prop_number(changed_case(o->name, true).c_str()), n);
        char text[256];
        ASSERT_TRUE(prop_description(n, text, sizeof text)) << o->name;
        // The text has to mention the option itself, so one general sentence for all options would
        // not pass.
        EXPECT_NE(strstr(text, o->name), nullptr) << text;
        // Options carry no scope bits, whereas a scope of 0 is an error for the table rows in the
        // test above.
        EXPECT_EQ(prop_scope(n), 0);
        EXPECT_FALSE(prop_is_numeric(n));
        EXPECT_FALSE(prop_is_cumulative(n));
    }
    // Counts the named rows only. Adding, removing or naming a built-in option changes this total.
    EXPECT_EQ(named, 121);
    EXPECT_EQ(prop_number("precision"), PROP_OPTION_BASE + 11);
    // The first number past the built-in options and the one before row 0 test both ends of the
    // range.
    EXPECT_EQ(prop_name(PROP_OPTION_BASE + int(OPT_BUILTIN_ROWS)), nullptr);
    EXPECT_EQ(prop_name(-1), nullptr);
    EXPECT_EQ(prop_number("NoSuchProperty"), -1);
    // Empty and null names get the same -1 as an unknown one. The reserved rows have empty names,
    // so a plain text comparison over the options could otherwise match one of them.
    EXPECT_EQ(prop_number(""), -1);
    EXPECT_EQ(prop_number(nullptr), -1);
    // The buffer starts as "x" so that the check below proves a failed call empties it rather than
    // leaving it untouched.
    char text[64] = "x";
    EXPECT_FALSE(prop_description(-1, text, sizeof text));
    EXPECT_EQ(text[0], '\0');
}

TEST(PropTable, WithoutMessagesThereIsNoDescription) {
    msg_catalog *saved = msg_server_catalog();
    // The catalog pointer is shared by the whole process. The checks up to the restore are EXPECTs
    // because a failing ASSERT would return early and leave later tests without a catalog.
    msg_set_server_catalog(nullptr);
    char text[64] = "x";
    // Number 5 is a real row ("Chkpt"), so the failure can come only from the missing catalog.
    EXPECT_FALSE(prop_description(5, text, sizeof text));
    EXPECT_EQ(text[0], '\0');
    msg_set_server_catalog(saved);
}

// The numbers named by the code that counts them and by the server's answers.
TEST(PropTable, NamedPropertiesHaveTheirNumbers) {
    // The numbers are written as literals, not as PROP_ constants, so that renumbering a constant
    // together with its row still fails here.
    const struct {
        int n;
        const char *name;
    } cases[] = {
        {0, "ConnCount"}, {1, "IdleCheck"}, {3, "IdleChkpt"}, {4, "IdleChkTime"}, {5, "Chkpt"},
        {17, "IOToRecover"}, {18, "CheckpointUrgency"}, {19, "RecoveryUrgency"}, {21, "ProcedurePages"},
        {22, "TriggerPages"}, {36, "XPathCompiles"}, {40, "CleanablePagesAdded"}, {41, "CleanablePagesCleaned"},
        {59, "ExprCacheStarts"}, {60, "ExprCacheLookups"}, {61, "ExprCacheHits"}, {62, "ExprCacheInserts"},
        {63, "ExprCacheEvicts"}, {64, "ExprCacheDropsToReadOnly"}, {65, "ExprCacheResumesOfReadWrite"},
        {66, "ExprCacheAbandons"}, {67, "HashWorkTables"}, {68, "HashRowsPartitioned"},
        {69, "HashForcedPartitions"}, {70, "HashRowsFiltered"}, {77, "QueryLowMemoryStrategy"},
        {79, "QueryBypassed"}, {84, "QueryJHToJNLOptUsed"}, {85, "SnapshotCount"}, {88, "RecursiveIterations"},
        {89, "RecursiveIterationsNested"}, {90, "RecursiveIterationsHash"}, {91, "RecursiveJNLProbes"},
        {92, "RecursiveJNLMisses"}, {93, "Commit"}, {94, "Rlbk"}, {96, "Prepares"}, {99, "TempFilePages"},
        {100, "PacketsReceived"}, {101, "PacketsReceivedUncomp"}, {102, "RequestsReceived"},
        {103, "BytesReceived"}, {104, "BytesReceivedUncomp"}, {105, "PacketsSent"}, {106, "PacketsSentUncomp"},
        {107, "BytesSent"}, {108, "BytesSentUncomp"}, {117, "MultiPacketsSent"}, {118, "MultiPacketsReceived"},
        {119, "RemoteputWait"}, {120, "SendFail"}, {121, "FreeBuffers"}, {122, "TotalBuffers"},
        {126, "ExchangeTasks"}, {127, "ExchangeTasksCompleted"}, {145, "CacheFileDirty"}, {153, "Name"},
        {156, "PageSize"}, {164, "CommLink"}, {165, "NodeAddress"}, {170, "UncommitOp"}, {171, "Platform"},
        {172, "PlatformVer"}, {173, "MessageWindowSize"}, {174, "MaxMessage"}, {175, "Message"},
        {176, "MessageText"}, {177, "MessageTime"}, {179, "ProductName"}, {180, "ProductVersion"},
        {181, "CompanyName"}, {182, "LegalCopyright"}, {183, "LegalTrademarks"}, {184, "QuittingTime"},
        {185, "ConnsDisabled"}, {186, "RequestLogging"}, {187, "RequestLogFile"}, {188, "RequestLogNumFiles"},
        {189, "RequestLogMaxSize"}, {190, "RequestFilterConn"}, {191, "RequestFilterDB"},
        {192, "LivenessTimeout"}, {193, "ProfileFilterConn"}, {194, "ProfileFilterUser"}, {197, "CharSet"},
        {200, "Language"}, {204, "DefaultCollation"}, {205, "DefaultNcharCollation"}, {210, "CurrentRedoPos"},
        {213, "TimeZoneAdjustment"}, {215, "NumPhysicalProcessors"}, {216, "NumPhysicalProcessorsUsed"},
        {217, "NumLogicalProcessors"}, {218, "NumLogicalProcessorsUsed"}, {227, "MachineName"},
        {229, "CompactPlatformVer"}, {230, "CommandLine"}, {231, "CollectStatistics"}, {234, "ProcessCPU"},
        {235, "ProcessCPUUser"}, {236, "ProcessCPUSystem"}, {237, "IsNetworkServer"}, {238, "IsRuntimeServer"},
        {242, "BuildProduction"}, {252, "RememberLastStatement"}, {253, "RememberLastPlan"},
        {256, "FunctionName"}, {257, "FunctionMinParms"}, {258, "FunctionMaxParms"}, {259, "KestroIdentifier"},
        {260, "IdleTimeout"}, {261, "ProcessorArchitecture"}, {262, "NativeProcessorArchitecture"},
        {263, "TempDir"}, {264, "StartTime"}, {266, "IsKJ"}, {267, "MultiProgrammingLevel"},
        {270, "ConsoleLogFile"}, {277, "HttpPorts"}, {278, "HttpsPorts"}, {286, "IsFipsAvailable"},
        {287, "FipsMode"}, {289, "StartDBPermission"}, {294, "ServerName"}, {297, "SendingTracingTo"},
        {298, "ReceivingTracingFrom"}, {299, "RequestTiming"}, {311, "ApproximateCPUTime"},
        {312, "CacheSizingStatistics"}, {313, "ConsoleLogMaxSize"}, {314, "DebuggingInformation"},
        {315, "WebClientLogging"}, {316, "WebClientLogFile"}, {319, "IsRsaAvailable"}, {320, "IsEccAvailable"},
        {321, "MaxConnections"}, {324, "FirstOption"}, {325, "LastOption"}, {326, "LastConnectionProperty"},
        {327, "LastDatabaseProperty"}, {328, "LastServerProperty"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(prop_name(c.n), nullptr) << c.n;
        EXPECT_STREQ(prop_name(c.n), c.name) << c.n;
        EXPECT_EQ(prop_number(c.name), c.n) << c.name;
    }
    // The names the connection's HTTP side answers.
    for (const char *name : {"NodeAddress", "ClientPort", "ServerPort", "IdleTimeout", "CommProtocol",
                             "HttpServiceName", "SessionID", "SessionCreateTime", "SessionLastTime", "FileSize",
                             "Capabilities", "SnapshotIsolationState"}) {
        int n = prop_number(name);
        // Stops before an unknown name's -1 is passed on as a property number.
        ASSERT_GE(n, 0) << name;
        // Either bit is enough, as the list does not say which of the two scopes a name has.
        EXPECT_NE(prop_scope(n) & (PROP_SCOPE_CONNECTION | PROP_SCOPE_DATABASE), 0) << name;
    }
    // The counters the engine keeps under their own names.
    EXPECT_EQ(int(DBC_CONN_COUNT), PROP_CONN_COUNT);
    EXPECT_EQ(int(DBC_CHECKPOINTS), PROP_CHKPT);
    // The names on the two sides differ here, so only this check ties the counter to its property;
    // the same goes for DBC_COMMITS_FOUND_DURABLE at the end of the list.
    EXPECT_EQ(int(DBC_LOCK_INDEX_PAGES), PROP_LOCK_TABLE_PAGES);
    EXPECT_EQ(int(DBC_SNAPSHOT_ROWS_KEPT), PROP_SNAPSHOT_ROWS_KEPT);
    EXPECT_EQ(int(DBC_SNAPSHOT_ROWS_REMOVED), PROP_SNAPSHOT_ROWS_REMOVED);
    EXPECT_EQ(int(DBC_CLEANABLE_ADDED), PROP_CLEANABLE_PAGES_ADDED);
    EXPECT_EQ(int(DBC_CLEANABLE_CLEANED), PROP_CLEANABLE_PAGES_CLEANED);
    EXPECT_EQ(int(DBC_SNAPSHOT_COUNT), PROP_SNAPSHOT_COUNT);
    EXPECT_EQ(int(DBC_LOCKS), PROP_LOCK_COUNT);
    EXPECT_EQ(int(DBC_IDLE_CHECK), PROP_IDLE_CHECK);
    EXPECT_EQ(int(DBC_IDLE_CHKPT), PROP_IDLE_CHKPT);
    EXPECT_EQ(int(DBC_IDLE_CHK_TIME), PROP_IDLE_CHK_TIME);
    EXPECT_EQ(int(DBC_IO_TO_RECOVER), PROP_IO_TO_RECOVER);
    EXPECT_EQ(int(DBC_CHECKPOINT_URGENCY), PROP_CHECKPOINT_URGENCY);
    EXPECT_EQ(int(DBC_RECOVERY_URGENCY), PROP_RECOVERY_URGENCY);
    EXPECT_EQ(int(DBC_COMMITS_FOUND_DURABLE), PROP_LOG_COMMIT_DONE);
}

TEST(PropTable, ScopesFollowTheCounterRangesAndTheServerRows) {
    for (int n = 0; n < PROP_ROWS; ++n) {
        const uint8_t s = prop_scope(n);
        // The three ranges overlap and ask only for a minimum: row 50 needs the database and
        // connection bits, row 110 the connection and server bits, and more bits are allowed.
        if (n <= 92) {
            EXPECT_TRUE(s & PROP_SCOPE_DATABASE) << n;
        }
        if (n >= 42 && n <= 116) {
            EXPECT_TRUE(s & PROP_SCOPE_CONNECTION) << n;
        }
        if (n >= 100 && n <= 152) {
            EXPECT_TRUE(s & PROP_SCOPE_SERVER) << n;
        }
        if (n < 153) {
            EXPECT_TRUE(prop_is_numeric(n)) << n << ": counters are numbers";
            // Makes the server range exact at its lower end: row 99 must lack the server bit and
            // row 100 must have it.
            EXPECT_EQ((s & PROP_SCOPE_SERVER) != 0, n >= 100) << n;
        }
        // The highest database and server properties are those the server
        // reports as the last ones.
        if (n > PROP_DB_FILE_FRAGMENTS) {
            // An equality, not a bit test: past the last database property a row may have the
            // connection scope and nothing else.
            EXPECT_EQ(s, PROP_SCOPE_CONNECTION) << n;
        }
    }
    EXPECT_EQ(prop_scope(353) & PROP_SCOPE_SERVER, 0);
    // Option numbers and negative numbers lie outside the rows and must give an empty scope.
    EXPECT_EQ(prop_scope(PROP_OPTION_BASE), 0);
    EXPECT_EQ(prop_scope(-5), 0);
}

TEST(PropTable, RowsCarryingAnotherConnectionsTextsArePrivate) {
    for (const char *name : {"Userid", "LastStatement", "NodeAddress", "LastPlanText", "LoginUser",
                             "CurrentStatement"}) {
        int n = prop_number(name);
        ASSERT_GE(n, 0) << name;
        EXPECT_TRUE(prop_is_private(n)) << name;
        // Also an equality: a private row that could be read at database or server scope as well
        // fails.
        EXPECT_EQ(prop_scope(n), PROP_SCOPE_CONNECTION) << name;
    }
    int private_rows = 0;
    for (int n = 0; n < PROP_ROWS; ++n) private_rows += prop_is_private(n);
    // Together with the six names above this proves that no other row is private. A new private
    // row has to be added to the list and to this count.
    EXPECT_EQ(private_rows, 6);
    EXPECT_FALSE(prop_is_private(PROP_NAME));
    EXPECT_FALSE(prop_is_private(PROP_OPTION_BASE + 11));
}

}  // namespace
