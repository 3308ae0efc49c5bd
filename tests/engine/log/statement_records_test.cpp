// Checkpoint, statement, trigger, procedure, subscription, replication,
// event and connection-flag records written through the record writer,
// read back from the file by the dump tool field by field: the prefixes
// each needs, the told state after a checkpoint (definition references,
// name-only announcements), the checkpoint positions in the records and in
// the header, and the records that cannot be encoded refused with nothing
// written.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log/log_table.h"
#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/support/memory_string.h"

namespace {

// Gives the event records a fixed wall clock time, so the expected lines can spell it out in full.
// The fields are in local time: month 4 is May because struct tm counts from 0, the year counts
// from 1900, and tm_isdst = -1 leaves it to mktime to decide whether summer time applies.
void event_clock(struct timeval *tv) {
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 17;
    t.tm_hour = 9;
    t.tm_min = 8;
    t.tm_sec = 7;
    t.tm_isdst = -1;
    tv->tv_sec = mktime(&t);
    tv->tv_usec = 654321;
}

// Two tables and two connections shared by the tests. The log keeps what it has already told the
// file in them (table.state, the connection's log_flags), so each call's prefixes depend on the
// calls before it in the same test. gtest builds a new fixture for each test, which resets that
// state.
class StatementRecordsTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        table.id = 300;
        table.name = "pub_t";
        // Column fields in order are index, type, width, nullable and name; the dump prints the
        // first column as 'id':5:4:notnull and the second as 'v':15:20:null.
        table.cols = {{0, 5, 4, false, "id"}, {1, 15, 20, true, "v"}};
        // Unique number 1 over column 0 shows up as key=[0] in the definition record. The second
        // table gets no unique and prints key=[].
        table.uniques = {{1, {0}}};
        // The leading 9 is the publication that LogOp25 is later called with; only this table has
        // an article in it.
        table.arts = {{9, false, "", false, "", {0, 1}}};
        other.id = 301;
        other.name = "other_t";
        other.cols = table.cols;
        c1.number = 21;
        c1.user = "alice";
        c2.number = 22;
        c2.user = "bob";
    }
    // Both clocks must be set before the first record, since the expected lines contain
    // minute=12345 and the event time literally.
    std::unique_ptr<RedoLog> new_log() {
        auto log = create_log();
        log->set_minute_clock(fixed_minute);
        log->set_event_clock(event_clock);
        return log;
    }
    // The dump's lines without the end line.
    std::vector<std::string> records(int *code, const std::string &options = "--checksums") {
        // The header line stays at index 0, so record i of an expected list is found at lines[i +
        // 1].
        std::vector<std::string> lines = dump_lines(log_path, code, options);
        // rfind with start 0 matches only at the beginning of the line, so a last line such as
        // "DDL_end conn=21" is kept. A dump that stopped before its end line loses nothing here.
        if (!lines.empty() && lines.back().rfind("end ", 0) == 0) lines.pop_back();
        return lines;
    }
    TestTable table, other;
    Connection c1, c2;
};

// Builds a value of type 5. The cast through uint32_t keeps a negative number from being
// sign-extended into a wider uintptr_t: -42 is stored as 0xFFFFFFD6 with the upper bits zero. The
// caller ends the value with val_release.
a_value int_value(int32_t x) {
    a_value v;
    val_init(v);
    val_set_data(v, uintptr_t(uint32_t(x)), 0, 5, false);
    return v;
}

// Puts the whole dump into a failure message, so a wrong count or exit code can be read without
// rerunning the tool.
std::string join(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
}

TEST_F(StatementRecordsTest, EveryKindRoundTripsThroughTheFileAndTheDumpTool) {
    auto log = new_log();
    TestProc proc;
    // 300 bytes is more than the 255 that LogOp45 accepts for a text, so t3 goes only to an event,
    // whose texts may be up to 65535 bytes long.
    const std::string t1 = "first text", t2 = "second", t3 = std::string(300, 'z');
    // DDL collecting its text (kind 3): one statement record of the whole
    // text, re-executed at replay; DDL logging its catalog rows (kind 2):
    // the text is written as not re-executed.
    ASSERT_EQ(log->LogOp34(&c1, 3), LOG_WRITTEN);
    // The collected text is expected inside a wrapper: 'BEGIN \n', this line with its newline,
    // then 'END'. It is written by LogOp35, which also puts begin_transaction before it; LogOp34
    // has by then written only connect and DDL_begin.
    c1.log_statement_text += "create table x (a int)\n";
    // Comes out as the first of the three numbers in flags=1,0,0.
    c1.log_statement_flags = 1;
    ASSERT_EQ(log->LogOp35(&c1, true, nullptr), LOG_WRITTEN);
    // Closing the bracket must clear both mode bits, or the next LogOp34 would start with the mode
    // of the finished statement still set.
    EXPECT_EQ(c1.catalog_log_flags & (LOG_CONN_LOG_CATALOG | LOG_CONN_COLLECT_TEXT), 0);
    EXPECT_EQ(log->LogOp34(&c1, 1), LOG_NOT_WRITTEN) << "kind 1 writes no bracket";
    ASSERT_EQ(log->LogOp34(&c1, 2), LOG_WRITTEN);
    // The arguments 0, 1, 0 are dumped in the same order as flags=0,1,0. No begin_transaction
    // precedes this record, because the transaction opened for the first statement is still open.
    ASSERT_EQ(log->LogOp36(&c1, "grant select on t to bob", 0, 1, 0), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp35(&c1, false, nullptr), LOG_WRITTEN);
    // Nested triggers: only the outermost level is bracketed; a resolve
    // trigger inside is bracketed at any depth.
    ASSERT_EQ(log->LogOp15(&c1), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp15(&c1), LOG_NOT_WRITTEN);
    ASSERT_EQ(log->LogOp29(&c1), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp30(&c1), LOG_WRITTEN);
    // The ends mirror the begins: the first LogOp16 closes the inner, unbracketed level and writes
    // nothing, the second closes the outermost level and writes trigger_actions_end.
    ASSERT_EQ(log->LogOp16(&c1), LOG_NOT_WRITTEN);
    ASSERT_EQ(log->LogOp16(&c1), LOG_WRITTEN);
    EXPECT_EQ(c1.log_trigger_depth, 0);
    // A replicated procedure: definition, call, mark.
    a_value a = int_value(-42);
    // Text arguments are dumped as hex bytes, so "arg" is expected as x'617267'.
    TestRow text_arg(1);
    text_arg.set_text(0, "arg");
    ASSERT_EQ(log->LogOp19(&c2, &proc, {&a, text_arg.Value(0)}), LOG_WRITTEN);
    // The definition went out with the first call, so this one adds only a call record. A null
    // argument pointer is allowed and dumped as "-".
    ASSERT_EQ(log->LogOp19(&c2, &proc, {nullptr, text_arg.Value(0)}), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp20(&c2, &proc), LOG_WRITTEN);
    // Subscription: the publication's table definition comes first; a
    // table of another publication is not written.
    LogTable *tables[2] = {&other, &table};
    const std::string sub_text = "by region";
    // The table outside the publication is passed first, so the choice has to rest on the articles
    // and not on the position in the array. Table 300 has not been defined in this file yet, which
    // is why its definition precedes the subscription record.
    ASSERT_EQ(log->LogOp25(&c2, 84, 9, &sub_text, true, {7, 8}, tables, 2), LOG_WRITTEN);
    // With a null text and no subscribers the record is still complete: text='' and
    // subscribers=[]. The flags are 0,0 although true is passed, unlike the 1,1 of operation 84.
    ASSERT_EQ(log->LogOp25(&c2, 120, 9, nullptr, true, {}, tables, 2), LOG_WRITTEN) << "two flag bytes, zero";
    // Replication state.
    ASSERT_EQ(log->LogOp18(&c2, 77), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp22(&c2, 78), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp26(&c2, 79, &t1), LOG_WRITTEN);
    // An all-ones number counts as absent: the dump prints only first=1000 here and only
    // second=2000 for the next call.
    ASSERT_EQ(log->LogOp31(&c2, 5, 3, 1000, ~uint64_t(0)), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp31(&c2, 5, 4, ~uint64_t(0), 2000), LOG_WRITTEN);
    // The subtype decides the layout: 0 is dumped with the texts before the number, 1 with the
    // number before the texts. In both, a null text becomes an empty one and keeps its place among
    // the three.
    ASSERT_EQ(log->LogOp45(&c2, 0, &t1, &t2, nullptr, 99), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp45(&c2, 1, nullptr, &t2, &t1, 98), LOG_WRITTEN);
    // Events of each layout.
    ASSERT_EQ(log->LogOp41(&c2, 1, 3, nullptr, nullptr, nullptr), LOG_WRITTEN);
    // Types 5 and 7 carry the byte and three texts, with null ones written as '', while type 1
    // above carries the byte alone.
    ASSERT_EQ(log->LogOp41(&c2, 5, 4, &t1, nullptr, &t3), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp41(&c2, 7, 5, nullptr, &t2, nullptr), LOG_WRITTEN);
    // Type 10 has a layout of its own, with a single text and no byte in the dump.
    ASSERT_EQ(log->LogOp41(&c2, 10, 0, &t2, nullptr, nullptr), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp42(&c2, 6, 1234), LOG_WRITTEN);
    // A commit of a connection whose flag record is on writes it back.
    c2.catalog_log_flags |= LOG_CONN_FLAG_RECORD;
    // One call yields two records: the commit, then connection_flag with value 4294967295 and byte
    // 0. The flag record has to follow the commit.
    ASSERT_EQ(log->LogCommit(&c2, nullptr, 0, nullptr), LOG_WRITTEN);
    // The dump tool reads the file and not the writer's memory, so the log is flushed and closed
    // before it runs.
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    val_release(a);

    int code = 0;
    const std::vector<std::string> lines = records(&code);
    ASSERT_EQ(code, 0) << join(lines);
    const std::string head = lines[0];
    // Adjacent literals without a comma between them are one element: the table_definition line is
    // split over two source lines but counts as one record.
    const std::vector<std::string> want = {
        "connect conn=21 user='alice' minute=12345",
        "DDL_begin conn=21",
        "begin_transaction conn=21",
        "statement conn=21 user='alice' text='BEGIN \\ncreate table x (a int)\\nEND' flags=1,0,0",
        "DDL_end conn=21",
        "DDL_begin conn=21",
        "statement_not_re_executed conn=21 user='alice' text='grant select on t to bob' flags=0,1,0",
        "DDL_end conn=21",
        "trigger_actions_begin conn=21",
        "resolve_trigger_actions_begin conn=21",
        "resolve_trigger_actions_end conn=21",
        "trigger_actions_end conn=21",
        "connect conn=22 user='bob' minute=12345",
        "begin_transaction conn=22",
        "procedure_definition conn=22 id=500 owner='DBA' name='replicate_me' parameters=['a':5,'t':15]",
        "procedure_call conn=22 id=500 args=[-42,x'617267']",
        "procedure_call conn=22 id=500 args=[-,x'617267']",
        "procedure_call_mark conn=22",
        "table_definition table=300 conn=22 owner='DBA' name='pub_t' columns=['id':5:4:notnull,'v':15:20:null] "
        "key=[0] articles=[9:None:None:[0, 1]]",
        "subscription conn=22 publication=9 text='by region' flags=1,1 subscribers=[7,8]",
        "subscription conn=22 publication=9 text='' flags=0,0 subscribers=[]",
        "remote_reset_value conn=22 value=77",
        "passthrough_value conn=22 value=78",
        "passthrough_statement conn=22 value=79 text='first text'",
        "remote_reset conn=22 user=5 kind=3 first=1000",
        "remote_reset conn=22 user=5 kind=4 second=2000",
        "synchronization_subscription conn=22 subtype=0 texts=['first text','second',''] number=99",
        "synchronization_subscription conn=22 subtype=1 number=98 texts=['','second','first text']",
        "event conn=22 time=2026-05-17T09:08:07.654321 type=1 byte=3",
        "event conn=22 time=2026-05-17T09:08:07.654321 type=5 byte=4 texts=['first text','','" + t3 + "']",
        "event conn=22 time=2026-05-17T09:08:07.654321 type=7 byte=5 texts=['','second','']",
        "event conn=22 time=2026-05-17T09:08:07.654321 type=10 texts=['second']",
        "connection_flag conn=22 value=1234 byte=6",
        "commit conn=22",
        "connection_flag conn=22 value=4294967295 byte=0",
    };
    // The extra one is the header line. Checking the size first keeps the loop below from indexing
    // past the end.
    ASSERT_EQ(lines.size(), want.size() + 1) << join(lines);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i + 1], want[i]) << "record " << i;
    EXPECT_EQ(other.state.definition_flags, 0) << "a table of another publication is not written";
}

// Takes the log through a complete checkpoint, a checkpoint split into start and end, and a call
// that does not write, and checks what has to be told again after each. The expected positions
// come from the calls' own results or from the dump's position prefixes, so none is hard-coded.
TEST_F(StatementRecordsTest, CheckpointRecordsAndTheToldStateAfterThem) {
    auto log = new_log();
    TestProc proc;
    a_value a = int_value(1);
    // c1 has an open transaction, c2 three changes in its rollback log only.
    TestRow r(2);
    r.set_int(0, 5);
    r.set_null(1, 15);
    LogRowContext ctx;
    ctx.table = &other;
    ctx.new_row = &r;
    ASSERT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
    // Read after the insert, because it is the insert that opens the transaction. The first
    // checkpoint must report this position as its oldest.
    const uint64_t c1_begin = c1.log_begin_position;
    // The checkpoint turns this count into an unlogged_changes record just ahead of its own and
    // sets it back to 0. The flags on the next line mark the connection as already announced, so
    // no connect record for 22 is expected before it.
    c2.unlogged_changes = 3;
    c2.log_flags |= LOG_CONN_CONNECT_IN_FILE | LOG_CONN_ANNOUNCED;
    Connection *conns[2] = {&c1, &c2};
    // The checkpoint updates the state of the connections in this list, not just of the one that
    // writes it, so both have to be in it.
    LogConnections cs{conns, 2};
    uint64_t first_at = 0, second_at = 0, third_at = 0;
    // The fourth argument being true gives one complete checkpoint record. With false, as in the
    // second call, the record is checkpoint_start, and LogOp51 later writes the matching
    // checkpoint_end.
    ASSERT_EQ(log->LogOp12(&c1, cs, true, true, &first_at), LOG_WRITTEN);
    EXPECT_EQ(c2.unlogged_changes, 0u);
    EXPECT_EQ(c1.log_flags & LOG_CONN_ANNOUNCED, 0);
    // After the checkpoint: a definition reference and a name-only
    // announcement before the next insert; a procedure defined before the
    // checkpoint is referenced once.
    ASSERT_EQ(log->LogOp19(&c1, &proc, {&a, nullptr}), LOG_WRITTEN);
    // The table was defined before the checkpoint, so a definition_reference with the position of
    // that definition is enough. The procedure above had not been defined yet and gets its full
    // definition.
    ASSERT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
    // Ends the only open transaction, so that the next checkpoint finds none and reports its own
    // position as the oldest.
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    // No transaction open: the oldest begin position is the record's own.
    ASSERT_EQ(log->LogOp12(&c2, cs, true, false, &second_at), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp19(&c1, &proc, {&a, nullptr}), LOG_WRITTEN);
    // The repeated call shows that one reference lasts until the next checkpoint: only a
    // procedure_call is added.
    ASSERT_EQ(log->LogOp19(&c1, &proc, {&a, nullptr}), LOG_WRITTEN);
    // Connection 22 wrote checkpoint_start, but that checkpoint also cleared its announcement, so
    // a connect_name_only comes before checkpoint_end.
    ASSERT_EQ(log->LogOp51(&c2, true), LOG_WRITTEN);
    // Without write only the bookkeeping runs.
    ASSERT_EQ(log->LogOp12(&c2, cs, false, true, &third_at), LOG_NOT_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    uint64_t stored = 0;
    // The stored position is that of checkpoint_start, not of checkpoint_end, and the unwritten
    // third checkpoint must not have moved it.
    ASSERT_TRUE(log->ReadCheckpointPosition(&stored));
    EXPECT_EQ(stored, second_at);
    log->CloseFiles();
    val_release(a);

    int code = 0;
    const std::vector<std::string> lines = records(&code, "--checksums --positions");
    ASSERT_EQ(code, 0) << join(lines);
    EXPECT_NE(lines[0].find(" checkpoint=" + std::to_string(second_at) + " "), std::string::npos) << lines[0];
    std::vector<std::string> bodies;
    // Cuts off the position prefix up to the first space. The header is skipped, so bodies[i]
    // belongs to lines[i + 1].
    for (size_t i = 1; i < lines.size(); ++i) bodies.push_back(lines[i].substr(lines[i].find(' ') + 1));
    // lines[3] is the table definition, after the header, connect and begin_transaction. The
    // prefix is one character followed by the digits: with a space at index 5, substr(1, 4) takes
    // the four digits between.
    const std::string def_at = lines[3].substr(1, lines[3].find(' ') - 1);
    std::string proc_at;
    // The loop would keep the last match, but one definition is expected in the file, since later
    // uses are definition_reference records.
    for (const std::string &l : lines)
        if (l.find("procedure_definition") != std::string::npos) proc_at = l.substr(1, l.find(' ') - 1);
    // In a definition_reference, kind=0 stands with the table's id and kind=24 with the
    // procedure's; the table form also names the table.
    const std::vector<std::string> want = {
        "connect conn=21 user='alice' minute=12345",
        "begin_transaction conn=21",
        "table_definition table=301 conn=21 owner='DBA' name='other_t' columns=['id':5:4:notnull,'v':15:20:null] "
        "key=[]",
        "insert table=301 conn=21 row=[5,NULL]",
        "unlogged_changes conn=22 count=3",
        "checkpoint conn=21 minute=12345 previous=0 oldest=" + std::to_string(c1_begin),
        "connect_name_only conn=21 user='alice'",
        "procedure_definition conn=21 id=500 owner='DBA' name='replicate_me' parameters=['a':5,'t':15]",
        "procedure_call conn=21 id=500 args=[1,-]",
        "definition_reference table=301 conn=21 definition=" + def_at + " kind=0 id=301",
        "insert table=301 conn=21 row=[5,NULL]",
        "commit conn=21",
        "connect_name_only conn=22 user='bob'",
        "checkpoint_start conn=22 minute=12345 previous=" + std::to_string(first_at) +
            " oldest=" + std::to_string(second_at),
        "connect_name_only conn=21 user='alice'",
        "begin_transaction conn=21",
        "definition_reference conn=21 definition=" + proc_at + " kind=24 id=500",
        "procedure_call conn=21 id=500 args=[1,-]",
        "procedure_call conn=21 id=500 args=[1,-]",
        "connect_name_only conn=22 user='bob'",
        "checkpoint_end conn=22 minute=12345",
    };
    ASSERT_EQ(bodies.size(), want.size()) << join(lines);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bodies[i], want[i]) << "record " << i;
    // first_at must be the position of the checkpoint record itself, not of the unlogged_changes
    // record written ahead of it by the same call.
    EXPECT_EQ(lines[6].substr(1, lines[6].find(' ') - 1), std::to_string(first_at));
}

TEST_F(StatementRecordsTest, WhatTheEncodingCannotCarryIsRefusedWithNothingWritten) {
    auto log = new_log();
    // Gives the file one valid record, so that the dump at the end has something to show and any
    // stray byte would come after it.
    ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
    const uint64_t before = log->CurrentPosition();
    TestProc proc, long_name;
    // 129 bytes is one more than a procedure name may have.
    long_name.name = std::string(129, 'p');
    a_value text = int_value(0);
    val_release(text);
    TestRow t(1);
    t.set_text(0, "not an int");
    // Each is one byte over its limit: 65536 against 65535 for event texts, 256 against 255 for
    // short strings.
    const std::string huge(65536, 'h'), long_short(256, 's');
    // A text argument whose stream ends after 3 of its 12 bytes.
    MemoryString cut(reinterpret_cast<const uint8_t *>(huge.data()), 12);
    // The shortfall shows only when the stream is read, later than the checks on type or length,
    // and the call must still leave nothing behind.
    cut.deliver = 3;
    TestRow cut_arg(1);
    val_set_string(cut_arg.vals[0], &cut, 15);
    // The operations are stored and run later in the loop. They capture by reference, so the
    // objects they use must keep their values until then.
    struct Case {
        const char *what;
        std::function<LogWriteResult()> op;
    };
    const Case cases[] = {
        {"an event type the reader does not replay", [&] { return log->LogOp41(&c1, 11, 0, nullptr, nullptr, nullptr); }},
        {"an event without its required text", [&] { return log->LogOp41(&c1, 6, 0, nullptr, nullptr, nullptr); }},
        {"an event text over 65535 bytes", [&] { return log->LogOp41(&c1, 0, 0, &huge, nullptr, nullptr); }},
        {"a short string over 255 bytes", [&] { return log->LogOp45(&c1, 0, &long_short, nullptr, nullptr, 1); }},
        {"a synchronization subtype the reader does not know",
         [&] { return log->LogOp45(&c1, 2, nullptr, nullptr, nullptr, 1); }},
        {"a remote reset kind over 15", [&] { return log->LogOp31(&c1, 1, 16, 5, 6); }},
        {"arguments that do not match the parameters", [&] { return log->LogOp19(&c1, &proc, {nullptr}); }},
        {"an argument of another class than its parameter",
         [&] { return log->LogOp19(&c1, &proc, {t.Value(0), nullptr}); }},
        {"a procedure name over 128 bytes", [&] { return log->LogOp19(&c1, &long_name, {nullptr, nullptr}); }},
        {"an argument whose stream ends early", [&] { return log->LogOp19(&c1, &proc, {nullptr, cut_arg.Value(0)}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.op(), LOG_REFUSED);
        EXPECT_EQ(log->CurrentPosition(), before) << "not a byte of it, nor of its prefixes";
        // A flag left set by a refused call would make the next record go out without its connect
        // or begin_transaction prefix, so the flags have to stay clear as well as the position.
        EXPECT_EQ(c1.log_flags & (LOG_CONN_CONNECT_IN_FILE | LOG_CONN_TRANSACTION_BEGUN), 0);
    }
    // A call not logged, and any record while the log is closed, writes nothing.
    proc.logged = false;
    EXPECT_EQ(log->LogOp19(&c1, &proc, {nullptr, nullptr}), LOG_NOT_WRITTEN);
    // Turns on call logging for the connection, so that the depth of 1 set next is what keeps this
    // call out of the log.
    c1.call_log_flags = LOG_CONN_LOG_CALLS;
    c1.procedure_call_depth = 1;
    EXPECT_EQ(log->LogOp19(&c1, &proc, {nullptr, nullptr}), LOG_NOT_WRITTEN) << "nested in a logged outer call";
    EXPECT_EQ(log->CurrentPosition(), before);
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    // Back to depth 0, so nesting can no longer explain the result and only the closed log is
    // left.
    c1.procedure_call_depth = 0;
    EXPECT_EQ(log->LogOp19(&c1, &proc, {nullptr, nullptr}), LOG_NOT_WRITTEN);
    EXPECT_EQ(log->LogOp41(&c1, 1, 0, nullptr, nullptr, nullptr), LOG_NOT_WRITTEN);
    int code = 0;
    const std::vector<std::string> lines = records(&code);
    ASSERT_EQ(code, 0) << join(lines);
    // The header and log_start: none of the refused or skipped calls reached the file.
    ASSERT_EQ(lines.size(), 2u) << join(lines);
    EXPECT_EQ(lines[1], "log_start minute=12345");
}

// A declared length that counts characters: a value with more characters
// than that is refused (100914) though its bytes fit; one within it is
// written. A table of more than ten rows without a key is still logged,
// with its rows identified by image.
TEST_F(StatementRecordsTest, CharacterLengthsAreCheckedAndKeylessTablesLogged) {
    auto log = new_log();
    TestTable chars;
    chars.id = 310;
    chars.name = "chars";
    chars.rows = 50;
    // The last two fields declare a length of 3 counted in characters, next to the width of 40.
    // Eight bytes fit the 40, but four characters exceed the 3.
    chars.cols = {{0, 5, 4, false, "id"}, {1, 15, 40, true, "v", 3, true}};
    TestRow r(2);
    r.set_int(0, 1);
    r.set_text(1, "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4");  // four characters in eight bytes
    LogRowContext ctx;
    ctx.table = &chars;
    ctx.new_row = &r;
    const uint64_t before = log->CurrentPosition();
    EXPECT_EQ(log->LogOp1Row(&c1, ctx), LOG_REFUSED);
    // This is the first call on a new log, so an unchanged position also means that no connect,
    // begin_transaction or table definition was left behind.
    EXPECT_EQ(log->CurrentPosition(), before);
    TestRow ok(2);
    ok.set_int(0, 2);
    ok.set_text(1, "\xc3\xa4\xc3\xa4\xc3\xa4");
    ctx.new_row = &ok;
    EXPECT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
    // Set because the table has 50 rows and no unique, so its rows can be identified only by all
    // their columns.
    EXPECT_TRUE(chars.state.full_row);
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    int code = 0;
    const std::vector<std::string> lines = records(&code);
    ASSERT_EQ(code, 0) << join(lines);
    EXPECT_EQ(lines.back(), "insert table=310 conn=21 row=[2,x'c3a4c3a4c3a4']");
}

// A current request on the connection, so a raised error is pending.
struct OnRequest {
    // Members are initialized in declaration order before the body runs, so previous takes the old
    // context before ctx_set_current replaces it. Moving the call into an initializer ahead of
    // previous would make the destructor restore the wrong context.
    explicit OnRequest(Connection *c) : ctx{&req, c} { ctx_set_current(&ctx); }
    ~OnRequest() { ctx_set_current(previous); }
    a_request req;
    a_request_context ctx;
    a_request_context *previous = ctx_current();
};

TEST_F(StatementRecordsTest, FailedDdlRollsBackBeforeItsEndRecordAndDropsItsText) {
    auto log = new_log();
    // Must exist before err_raise, which needs a current request to hold the error, and it stays
    // current through both passes.
    OnRequest on(&c1);
    // The succeeding pass comes first and writes connect and begin_transaction, so neither is
    // repeated in the failing one.
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "succeeding");
        ASSERT_EQ(log->LogOp34(&c1, 3), LOG_WRITTEN);
        c1.log_statement_text += fails ? "alter table x add c int\n" : "alter table x add b int\n";
        if (fails) err_raise(140);
        ASSERT_EQ(err_pending(), fails);
        bool rolled_back = false;
        // LogOp35 runs the callback only when an error is pending, and before it writes DDL_end.
        // The rollback record from LogOp7 therefore falls inside the bracket, which is the order
        // expected below.
        ASSERT_EQ(log->LogOp35(&c1, true, [&] {
            rolled_back = true;
            EXPECT_EQ(log->LogOp7(&c1), LOG_WRITTEN);
        }),
                  LOG_WRITTEN);
        EXPECT_EQ(rolled_back, fails);
        // The text must be gone on both paths; otherwise a failed statement's text would be
        // written with the next one.
        EXPECT_TRUE(c1.log_statement_text.empty());
        // The error would otherwise stay pending on the request after the pass that raised it.
        err_clear();
    }
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    int code = 0;
    const std::vector<std::string> lines = records(&code);
    ASSERT_EQ(code, 0) << join(lines);
    // The second bracket holds a rollback and no statement record: the text with column c never
    // reaches the file. The flags are 0,0,0 because this test leaves log_statement_flags alone.
    const std::vector<std::string> want = {
        "connect conn=21 user='alice' minute=12345",
        "DDL_begin conn=21",
        "begin_transaction conn=21",
        "statement conn=21 user='alice' text='BEGIN \\nalter table x add b int\\nEND' flags=0,0,0",
        "DDL_end conn=21",
        "DDL_begin conn=21",
        "rollback conn=21",
        "DDL_end conn=21",
    };
    ASSERT_EQ(lines.size(), want.size() + 1) << join(lines);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i + 1], want[i]);
}

}  // namespace
