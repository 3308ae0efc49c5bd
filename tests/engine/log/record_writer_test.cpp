// The record writer against the log dump tool: a random workload of two
// connections over a keyed table and a key-less one decodes to exactly the
// row operations and transaction ends written, in order; the prefixes a
// reader needs (connect, begin transaction, definition, and after a
// checkpoint the definition reference and the name-only connect) come
// where they must; headers compress; and what the encoding cannot carry is
// refused with nothing written.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/log/log_table.h"
#include "engine/store/file_header.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/request/connection.h"
#include "engine/values/value_string.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/support/memory_string.h"

namespace {

// Columns: 0 id int NOT NULL, 1 v varchar(40) NULL, 2 b bigint NULL.
void three_columns(TestTable *t) {
    // An entry holds column number, type code, width, nullable flag and name, and the dump prints
    // the last four as 'id':5:4:notnull. The type codes 5, 15 and 7 are repeated by the set_null
    // calls and the expected definitions below, so a change here must be made there too.
    t->cols = {{0, 5, 4, false, "id"}, {1, 15, 40, true, "v"}, {2, 7, 8, true, "b"}};
}

// What the test knows of a row, and its text as the dump tool prints it.
struct Model {
    int32_t id;
    bool v_null;
    // Keeps its text even when v_null is set; image and fill look at the flag first, so leftover
    // text stays out of both the row and the expected line.
    std::string v;
    bool b_null;
    int64_t b;
    // Strings are compared as hex, which keeps an empty string (x'') apart from NULL. A row with
    // id 1, v "x" and a null b gives [1,x'78',NULL].
    std::string image() const {
        std::ostringstream o;
        o << "[" << id << "," << (v_null ? "NULL" : "x'" + hex(v) + "'") << ","
          << (b_null ? std::string("NULL") : std::to_string(b)) << "]";
        return o.str();
    }
    // Sets all three columns, nulls included, so one TestRow can be filled again from another
    // Model with no value left over from the last one.
    void fill(TestRow *r) const {
        r->set_int(0, id);
        if (v_null)
            r->set_null(1, 15);
        else
            r->set_text(1, v);
        if (b_null)
            r->set_null(2, 7);
        else
            r->set_big(2, b);
    }
};

// Adds two tables of the same columns and two connections to the log fixture. The tables differ in
// their unique index, which decides how an old row is named in the log; the connections let
// records of two transactions mix in one file.
class RecordWriterTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        keyed.id = 200;
        keyed.name = "keyed";
        three_columns(&keyed);
        // The unique index covers column 0, so updates and deletes of this table are expected as
        // key=[id]. The other table gets no index and has its old row expected as a full image.
        keyed.uniques = {{3, {0}}};
        bare.id = 201;
        bare.name = "bare rows";  // needs quoting
        three_columns(&bare);
        c1.number = 11;
        c1.user = "u1";
        c2.number = 12;
        c2.user = "u2";
    }
    // The fixed clock makes connect, disconnect and log start records print minute=12345, so whole
    // lines can be compared as text.
    std::unique_ptr<RedoLog> new_log() {
        auto log = create_log();
        log->set_minute_clock(fixed_minute);
        return log;
    }
    // The record lines of the dump (header and end lines dropped).
    std::vector<std::string> records(int *code, bool positions = false) {
        // The file is read by the dump tool, so the log must be flushed and closed before this is
        // called. The tool's exit code comes back through code, and callers check it before they
        // rely on the lines.
        std::vector<std::string> lines;
        for (const std::string &line : dump_lines(log_path, code, positions ? "--checksums --positions" : "--checksums"))
            if (line.rfind("header ", 0) != 0 && line.rfind("end ", 0) != 0) lines.push_back(line);
        return lines;
    }
    TestTable keyed, bare;
    Connection c1, c2;
};

// Leaves out connects, definitions and other prefixes, whose places depend on what the log has
// already told. A match must start at the first character, so lines dumped with positions would
// all be dropped.
std::vector<std::string> only_operations(const std::vector<std::string> &lines) {
    std::vector<std::string> ops;
    for (const std::string &l : lines)
        for (const char *p : {"insert ", "update ", "delete ", "commit ", "rollback "})
            if (l.rfind(p, 0) == 0) ops.push_back(l);
    return ops;
}

// Mirrors the log in memory: rows holds the current content of both tables, and a written
// operation adds the line the dump should print for it. At the end the two lists must agree in
// number, order and text.
TEST_F(RecordWriterTest, RandomWorkloadDecodesToTheOperationsWritten) {
    auto log = new_log();
    ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
    // The fixed seed lets a failing sequence be run again with the same build.
    std::mt19937 rng(4242);
    std::vector<std::string> expected;
    std::vector<Model> rows[2];  // rows of keyed, bare
    Connection *conns[2] = {&c1, &c2};
    TestTable *tables[2] = {&keyed, &bare};
    int32_t next_id = 1;
    for (int step = 0; step < 600; ++step) {
        Connection *c = conns[rng() % 2];
        const int ti = int(rng() % 2);
        TestTable *t = tables[ti];
        std::vector<Model> &rs = rows[ti];
        const std::string head = " table=" + std::to_string(t->id) + " conn=" + std::to_string(c->number);
        const unsigned what = rng() % 10;
        // Of ten outcomes four insert, three update, one deletes, one ends a transaction and one
        // is a checkpoint. An empty table forces an insert, because the update and delete branches
        // take a remainder by rs.size().
        if (what < 4 || rs.empty()) {
            // The text has 0 to 29 equal letters, so empty strings occur beside NULLs. The product
            // is computed in 64 bits and mostly needs more than 32, while a draw of 0 gives -7, so
            // wide and negative numbers are both covered.
            Model m{next_id++, rng() % 3 == 0, std::string(rng() % 30, char('a' + rng() % 26)), rng() % 4 == 0,
                    int64_t(rng()) * 1000003 - 7};
            TestRow r(3);
            m.fill(&r);
            LogRowContext ctx;
            ctx.table = t;
            ctx.new_row = &r;
            ASSERT_EQ(log->LogOp1Row(c, ctx), LOG_WRITTEN);
            expected.push_back("insert" + head + " row=" + m.image());
            rs.push_back(m);
        } else if (what < 7) {
            // A reference into the model, which must keep the old values until the expected line
            // is built: the key or image in that line describes the row before the update.
            Model &m = rs[rng() % rs.size()];
            TestRow old_row(3), new_row(3);
            m.fill(&old_row);
            Model after = m;
            std::vector<bool> changed(3, false);
            // Draws again until at least one column is marked, since an update that changes no
            // column is refused. Column 0 stays unmarked, so the key of a row holds for its whole
            // life.
            while (!changed[1] && !changed[2]) {
                changed[1] = rng() % 2;
                changed[2] = rng() % 2;
            }
            if (changed[1]) {
                after.v_null = rng() % 4 == 0;
                // At most 39 characters, which stays within the 40 of the column; a longer value
                // would be refused.
                after.v = std::string(rng() % 40, char('A' + rng() % 26));
            }
            if (changed[2]) {
                after.b_null = rng() % 4 == 0;
                after.b = -int64_t(rng());
            }
            after.fill(&new_row);
            LogRowContext ctx;
            ctx.table = t;
            ctx.old_row = &old_row;
            ctx.new_row = &new_row;
            ctx.changed = &changed;
            ASSERT_EQ(log->LogOp2(c, ctx), LOG_WRITTEN);
            // Built from the changed flags and not from a comparison of values, so a marked column
            // is expected even if the new value happens to equal the old. With both marked it
            // reads like 1=x'41',2=-5.
            std::string set;
            if (changed[1]) set += "1=" + (after.v_null ? std::string("NULL") : "x'" + hex(after.v) + "'");
            if (changed[2]) {
                if (!set.empty()) set += ",";
                set += "2=" + (after.b_null ? std::string("NULL") : std::to_string(after.b));
            }
            const std::string key = ti == 0 ? "key=[" + std::to_string(m.id) + "]" : "image=" + m.image();
            expected.push_back("update" + head + " " + key + " set=[" + set + "]");
            // Moves the model on only after the log call and the expected line have used the old
            // values.
            m = after;
        } else if (what < 8) {
            const size_t k = rng() % rs.size();
            TestRow old_row(3);
            rs[k].fill(&old_row);
            LogRowContext ctx;
            ctx.table = t;
            ctx.old_row = &old_row;
            ASSERT_EQ(log->LogOp3(c, ctx), LOG_WRITTEN);
            const std::string key = ti == 0 ? "key=[" + std::to_string(rs[k].id) + "]" : "image=" + rs[k].image();
            expected.push_back("delete" + head + " " + key);
            rs.erase(rs.begin() + long(k));
        } else if (what < 9) {
            // Goes by the flag on the connection, so a commit or rollback is asked for only where
            // a transaction has begun. A skipped step adds no expected line.
            if (!(c->log_flags & LOG_CONN_TRANSACTION_BEGUN)) continue;
            if (rng() % 2) {
                ASSERT_EQ(log->LogCommit(c, nullptr, 0, nullptr), LOG_WRITTEN);
                expected.push_back("commit conn=" + std::to_string(c->number));
            } else {
                ASSERT_EQ(log->LogOp7(c), LOG_WRITTEN);
                expected.push_back("rollback conn=" + std::to_string(c->number));
            }
        } else {
            // A checkpoint: the told state starts again.
            LogTable *ts[2] = {&keyed, &bare};
            Connection *cs[2] = {&c1, &c2};
            // Adds nothing to expected: the repeated connects and definition references it brings
            // about are filtered out by only_operations. What is tested is that rows after it
            // still decode.
            log->ForgetToldState(ts, 2, cs, 2);
        }
    }
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    int code = 0;
    const std::vector<std::string> lines = records(&code);
    ASSERT_EQ(code, 0) << (lines.empty() ? std::string() : lines.back());
    const std::vector<std::string> ops = only_operations(lines);
    // Must stop the test on a mismatch, as the loop below indexes both lists by the same number.
    ASSERT_EQ(ops.size(), expected.size());
    for (size_t i = 0; i < ops.size(); ++i) ASSERT_EQ(ops[i], expected[i]) << "record " << i;
}

// Inserts twice, simulates a checkpoint, inserts again, then commits and disconnects. The second
// insert should need no prefix, and the third just the short forms, with no new begin_transaction
// because the transaction is still open.
TEST_F(RecordWriterTest, PrefixesComeWhereAReaderNeedsThem) {
    auto log = new_log();
    TestRow r(3);
    Model{1, false, "x", true, 0}.fill(&r);
    LogRowContext ctx;
    ctx.table = &keyed;
    ctx.new_row = &r;
    ASSERT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
    // Taken after the first insert, which writes the definition. The reference after the
    // checkpoint must carry this number, and the definition's own line in the dump must start with
    // it.
    const uint64_t def_at = keyed.state.definition_position;
    Model{2, false, "y", true, 0}.fill(&r);
    ASSERT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
    LogTable *ts[1] = {&keyed};
    Connection *cs[1] = {&c1};
    log->ForgetToldState(ts, 1, cs, 1);
    Model{3, true, "", false, 9}.fill(&r);
    ASSERT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp9(&c1), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    int code = 0;
    const std::vector<std::string> lines = records(&code, true);
    ASSERT_EQ(code, 0);
    // With positions a line begins with one mark character, the number and a space. This cuts up
    // to the space, leaving text that does not depend on where the record landed.
    auto body = [](const std::string &l) { return l.substr(l.find(' ') + 1); };
    const std::vector<std::string> want = {
        "connect conn=11 user='u1' minute=12345",
        "begin_transaction conn=11",
        "table_definition table=200 conn=11 owner='DBA' name='keyed' "
        "columns=['id':5:4:notnull,'v':15:40:null,'b':7:8:null] key=[0]",
        "insert table=200 conn=11 row=[1,x'78',NULL]",
        "insert table=200 conn=11 row=[2,x'79',NULL]",
        "connect_name_only conn=11 user='u1'",
        "definition_reference table=200 conn=11 definition=" + std::to_string(def_at) + " kind=0 id=200",
        "insert table=200 conn=11 row=[3,NULL,9]",
        "commit conn=11",
        "disconnect conn=11 minute=12345",
    };
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(body(lines[i]), want[i]) << i;
    // Skips the mark character and stops before the space, which leaves the digits of the position
    // alone.
    EXPECT_EQ(lines[2].substr(1, lines[2].find(' ') - 1), std::to_string(def_at)) << "the definition's position";
    // The second insert of the same table and connection is one header byte.
    const uint64_t second = std::stoull(lines[4].substr(1));
    auto r2 = open_log(log_path);
    // Positions start at log_end, and the first record byte lies on page 1 behind a 20-byte page
    // header. The buffer runs from there through the header byte: a record at log_end + 4096 + 20
    // + 150 needs 151 bytes, the last of which is the one wanted. These few records fit on page 1,
    // so no other page header lies between.
    std::vector<uint8_t> all(size_t(second - settings.log_end - 4096 - 20 + 1));
    ASSERT_EQ(r2->Read(all.data(), uint32_t(all.size())), 1);
    EXPECT_EQ(all.back(), 0xC0 | 1);
}

TEST_F(RecordWriterTest, QuotedNamesAndTheLongestName) {
    auto log = new_log();
    // 128 bytes is accepted here for a column name, while the refusal test below uses a table name
    // of 129.
    bare.cols[1].name = std::string(128, 'n');
    TestRow r(3);
    Model{1, true, "", true, 0}.fill(&r);
    LogRowContext ctx;
    ctx.table = &bare;
    ctx.new_row = &r;
    ASSERT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    int code = 0;
    const std::vector<std::string> lines = records(&code);
    ASSERT_EQ(code, 0);
    // The four are connect, begin transaction, definition and insert, so the definition checked
    // below is at index 2.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find("name=q'bare rows'"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("'" + std::string(128, 'n') + "':15:40:null"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("key=[]"), std::string::npos) << "no unique index: rows by image";
}

// The refused records come from c2, which has written nothing yet. An accepted one would have to
// bring its connect and begin transaction along, so an unchanged position and a clear connect flag
// show that the prefixes were held back as well.
TEST_F(RecordWriterTest, WhatTheEncodingCannotCarryIsRefusedWithNothingWritten) {
    auto log = new_log();
    // Something written first, so that "nothing" can be checked.
    TestRow ok(3);
    Model{1, true, "", true, 0}.fill(&ok);
    LogRowContext good;
    good.table = &keyed;
    good.new_row = &ok;
    ASSERT_EQ(log->LogOp1Row(&c1, good), LOG_WRITTEN);
    const uint64_t before = log->CurrentPosition();

    struct Case {
        const char *what;
        std::function<LogWriteResult()> op;
    };
    TestTable long_name;
    long_name.id = 300;
    long_name.name = std::string(129, 'L');
    three_columns(&long_name);
    TestTable with_article;
    with_article.id = 301;
    with_article.name = "published";
    three_columns(&with_article);
    // Article 7 takes its subscribe-by value from v. It appears as 7 in the last expected line,
    // followed by the value of v in hex.
    with_article.arts = {{7, false, "", true, "v", {0, 1}}};
    TestRow null_id(3), too_long(3), fine(3);
    Model{1, true, "", true, 0}.fill(&null_id);
    // Overrides the id that fill has just set, because Model has no way to express a null id.
    null_id.set_null(0, 5);
    Model{2, false, std::string(41, 'z'), true, 0}.fill(&too_long);
    Model{3, false, "a", false, 5}.fill(&fine);
    std::vector<bool> none(3, false);
    // An integer of type code 5, used where an article needs a string. It must stay alive until
    // the cases have run and is released after the loop.
    a_value number;
    val_init(number);
    val_set_data(number, 5, 0, 5, false);
    Case cases[] = {
        {"a table name of 129 bytes",
         [&] {
             LogRowContext c;
             c.table = &long_name;
             c.new_row = &fine;
             return log->LogOp1Row(&c2, c);
         }},
        {"NULL in a NOT NULL column",
         [&] {
             LogRowContext c;
             c.table = &keyed;
             c.new_row = &null_id;
             return log->LogOp1Row(&c2, c);
         }},
        {"a string longer than its column",
         [&] {
             LogRowContext c;
             c.table = &keyed;
             c.new_row = &too_long;
             return log->LogOp1Row(&c2, c);
         }},
        {"an update that changes no column",
         [&] {
             LogRowContext c;
             c.table = &keyed;
             c.old_row = &fine;
             c.new_row = &fine;
             c.changed = &none;
             return log->LogOp2(&c2, c);
         }},
        {"an insert without article states on a table with articles",
         [&] { return log->LogOp1(&c2, &with_article, fine); }},
        {"article uses that do not match the articles",
         [&] {
             LogRowContext c;
             c.table = &with_article;
             c.new_row = &fine;
             return log->LogOp1Row(&c2, c);
         }},
        {"a subscribe by value that is not a string",
         [&] {
             LogRowContext c;
             c.table = &with_article;
             c.new_row = &fine;
             c.articles.resize(1);
             c.articles[0].qualifies_after = true;
             c.articles[0].after_value = &number;
             return log->LogOp1Row(&c2, c);
         }},
        {"commit data of 256 bytes",
         [&] {
             std::vector<uint8_t> data(256, 1);
             return log->LogCommit(&c2, data.data(), 256, nullptr);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.op(), LOG_REFUSED);
        EXPECT_EQ(log->CurrentPosition(), before) << "not a byte of it, nor of its prefixes";
        EXPECT_EQ(c2.log_flags & LOG_CONN_CONNECT_IN_FILE, 0);
    }
    val_release(number);
    // The article record that fits is written and read back.
    LogRowContext c;
    // Uses the same connection and row as the refused cases, so success here shows that those
    // refusals left c2 able to write.
    c.table = &with_article;
    c.new_row = &fine;
    c.articles.resize(1);
    c.articles[0].qualifies_after = true;
    c.articles[0].after_value = &fine.vals[1];
    ASSERT_EQ(log->LogOp1Row(&c2, c), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    int code = 0;
    const std::vector<std::string> lines = records(&code);
    ASSERT_EQ(code, 0) << lines.back();
    EXPECT_EQ(lines.back(), "insert table=301 conn=12 row=[3,x'61',5] articles=[7:1(x'61')]");
}

// A value whose stream gives fewer bytes than its length (a long value
// whose pages cannot be read) refuses the whole record before any byte of
// it reaches the log, wherever the value stands in the record; the log
// then reads back exactly the records acknowledged, and so does the dump.
TEST_F(RecordWriterTest, AValueWhoseStreamEndsEarlyRefusesItsRecord) {
    auto log = new_log();
    ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
    TestTable with_article;
    with_article.id = 302;
    with_article.name = "published";
    three_columns(&with_article);
    with_article.arts = {{7, false, "", true, "v", {0, 1}}};
    const std::string text(30, 'q');
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(text.data());
    // Seven of thirty bytes, and none of twenty.
    MemoryString cut(bytes, 30), empty(bytes, 20);
    cut.deliver = 7;
    empty.deliver = 0;
    TestRow fine(3), other(3);
    Model{3, false, "a", false, 5}.fill(&fine);
    Model{4, false, "bb", true, 0}.fill(&other);
    // Marks v alone, so the update case has to read the short value for its set list, while its
    // key comes from the intact old row.
    std::vector<bool> only_v = {false, true, false};
    std::vector<std::string> want;
    int32_t next_good = 10;
    // Called after each refusal, so stray bytes left by the refused record would spoil the
    // decoding of what follows. The ids count up from 10, which makes a lost or reordered record
    // visible. A failed assertion inside ends just this lambda, not the test.
    auto write_good = [&](Connection *c) {
        TestRow r(3);
        const Model m{next_good++, false, "ok", false, 1};
        m.fill(&r);
        LogRowContext ctx;
        ctx.table = &keyed;
        ctx.new_row = &r;
        ASSERT_EQ(log->LogOp1Row(c, ctx), LOG_WRITTEN);
        want.push_back("insert table=200 conn=" + std::to_string(c->number) + " row=" + m.image());
    };
    write_good(&c1);
    struct Case {
        const char *what;
        // Gets a row whose v is the short value, and that same value by itself for the article
        // case, whose row is intact.
        std::function<LogWriteResult(TestRow &short_row, const a_value *short_value)> op;
    };
    const Case cases[] = {
        {"an inserted row",
         [&](TestRow &r, const a_value *) {
             LogRowContext c;
             c.table = &keyed;
             c.new_row = &r;
             return log->LogOp1Row(&c2, c);
         }},
        {"an update's changed column",
         [&](TestRow &r, const a_value *) {
             LogRowContext c;
             c.table = &keyed;
             c.old_row = &fine;
             c.new_row = &r;
             c.changed = &only_v;
             return log->LogOp2(&c2, c);
         }},
        {"the old row of a table without a key",
         [&](TestRow &r, const a_value *) {
             LogRowContext c;
             c.table = &bare;
             c.old_row = &r;
             return log->LogOp3(&c2, c);
         }},
        {"a row mark's old row",
         [&](TestRow &r, const a_value *) {
             LogRowContext c;
             c.table = &bare;
             c.old_row = &r;
             c.new_row = &other;
             return log->LogOp32(&c2, c);
         }},
        {"an article's subscribe-by value",
         [&](TestRow &, const a_value *v) {
             LogRowContext c;
             c.table = &with_article;
             c.new_row = &fine;
             c.articles.resize(1);
             c.articles[0].qualifies_after = true;
             c.articles[0].after_value = v;
             return log->LogOp1Row(&c2, c);
         }},
    };
    // Two values through five cases make ten refusals. With the good record before the loop, that
    // gives eleven good ones, ids 10 to 20.
    for (MemoryString *s : {&cut, &empty}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.what) + (s == &cut ? " (cut)" : " (empty)"));
            TestRow r(3);
            // Starts with a null v, which the next line replaces by the short string; the other
            // two columns are valid, so v is the only ground for a refusal.
            Model{5, true, "", false, 9}.fill(&r);
            val_set_string(r.vals[1], s, 15);
            // Read afresh in each round, because write_good moves the position on.
            const uint64_t before = log->CurrentPosition();
            EXPECT_EQ(k.op(r, &r.vals[1]), LOG_REFUSED);
            EXPECT_EQ(log->CurrentPosition(), before) << "not a byte of it, nor of its prefixes";
            // A refusal must not count as a failed log, since later records still have to be
            // accepted.
            EXPECT_FALSE(log->failed());
            EXPECT_EQ(c2.log_flags & LOG_CONN_CONNECT_IN_FILE, 0);
            write_good(&c1);
        }
    }
    // The same value given whole is written and read back.
    cut.deliver = 30;
    TestRow r(3);
    Model{6, false, text, false, 9}.fill(&r);
    // Uses the very object that was refused while it gave 7 bytes. Now that it delivers all 30 it
    // must be accepted, which ties the earlier refusals to the short stream and not to the kind of
    // value.
    val_set_string(r.vals[1], &cut, 15);
    LogRowContext c;
    c.table = &keyed;
    c.new_row = &r;
    ASSERT_EQ(log->LogOp1Row(&c2, c), LOG_WRITTEN);
    want.push_back("insert table=200 conn=12 row=" + Model{6, false, text, false, 9}.image());
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    int code = 0;
    std::vector<std::string> lines = records(&code);
    ASSERT_EQ(code, 0) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(only_operations(lines), want);
}

TEST_F(RecordWriterTest, LogStartAnnouncesOpenTransactionsAndMarksTheirSpan) {
    auto log = new_log();
    Connection internal;
    internal.number = 13;
    // Not logged, so it must be left out of the announcements although has_changes answers true
    // for it; the count of 1 below depends on that.
    internal.log_flags = LOG_CONN_NOT_LOGGED;
    // c1 carries a transaction over from the previous log file; c2 was
    // announced there but has nothing open.
    c1.log_flags = LOG_CONN_TRANSACTION_BEGUN | LOG_CONN_CONNECT_IN_FILE | LOG_CONN_ANNOUNCED;
    // Stands for a place in the previous log file. It has to come back unchanged both as
    // first_mark and as the begin of the announced transaction.
    c1.log_begin_position = 0x0FFF0123ull;
    c2.log_flags = LOG_CONN_CONNECT_IN_FILE | LOG_CONN_ANNOUNCED;
    Connection *conns[3] = {&c1, &c2, &internal};
    auto has_changes = [&](const Connection *c) { return c == &c1 || c == &internal; };
    ASSERT_EQ(log->LogStart(conns, 3, has_changes, true), LOG_WRITTEN);
    EXPECT_EQ(log->announced_transactions(), 1u);
    EXPECT_EQ(c2.log_flags & (LOG_CONN_CONNECT_IN_FILE | LOG_CONN_ANNOUNCED), 0) << "announced again when it writes";
    EXPECT_EQ(log->previous_checkpoint_position(), 0u);
    TestRow r(3);
    Model{1, true, "", true, 0}.fill(&r);
    LogRowContext ctx;
    ctx.table = &keyed;
    ctx.new_row = &r;
    ASSERT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
    // The table is already defined by the insert of c1, so no second definition is expected. As
    // both connect flags of c2 were cleared, its connect is expected in full, with user and
    // minute.
    ASSERT_EQ(log->LogOp1Row(&c2, ctx), LOG_WRITTEN);
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    // Taken right after the commit that ends the last announced transaction, because second_mark
    // must equal this position. The transaction of c2 is still open but was not announced, so it
    // does not hold the mark back.
    const uint64_t after_commit = log->CurrentPosition();
    EXPECT_EQ(log->announced_transactions(), 0u);
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    int code = 0;
    // The full dump is needed for the two marks, as records drops the header and end lines.
    const std::string out = dump(log_path, &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("first_mark=" + std::to_string(0x0FFF0123ull) + " second_mark=" + std::to_string(after_commit)),
              std::string::npos)
        << out;
    const std::vector<std::string> lines = records(&code);
    const std::vector<std::string> want = {
        "log_start_with_open_transactions minute=12345",
        "open_transaction conn=11 user='u1' begin=" + std::to_string(0x0FFF0123ull),
        "table_definition table=200 conn=11 owner='DBA' name='keyed' "
        "columns=['id':5:4:notnull,'v':15:40:null,'b':7:8:null] key=[0]",
        "insert table=200 conn=11 row=[1,NULL,NULL]",
        "connect conn=12 user='u2' minute=12345",
        "begin_transaction conn=12",
        "insert table=200 conn=12 row=[1,NULL,NULL]",
        "commit conn=11",
    };
    EXPECT_EQ(lines, want);
}

TEST_F(RecordWriterTest, EncryptedTableRowsNeverReachTheFileInClear) {
    CryptoError err;
    crypto_error_init(&err);
    CryptoProviderSet providers{false};
    // The providers must be started before the key is set up with them, and they are shut down
    // last, after the encrypter is gone.
    ASSERT_EQ(providers.start(false, "OV Server", nullptr, &err), 0);
    ASSERT_NE(test_db_encrypt(&settings, "log key", &err, &providers), nullptr);
    // Table encryption: only pages marked as holding encrypted-table data.
    settings.stamp &= ~1u;
    settings.encryption_kind = HDR_ENCRYPT_TABLES;
    {
        // The inner block ends the life of both logs before the encrypter in the shared settings
        // is deleted.
        auto log = new_log();
        TestTable secret;
        secret.id = 400;
        secret.name = "secret";
        three_columns(&secret);
        secret.encrypted = true;
        const std::string text = "TOPSECRETVALUE-TOPSECRETVALUE";
        TestRow r(3);
        Model{7, false, text, true, 0}.fill(&r);
        LogRowContext ctx;
        ctx.table = &secret;
        ctx.new_row = &r;
        // Enough rows to run over several pages, each carried on marked pages.
        for (int i = 0; i < 300; ++i) ASSERT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
        ASSERT_TRUE(log->FlushDurable());
        const uint32_t last = log_page_index(log->current_page_id());
        EXPECT_GE(last, 2u);
        log->CloseFiles();
        const std::string bytes = read_file(log_path);
        // Looks for one half of the text, which holds the word twice, so a copy cut by a page
        // boundary can still be found by its other half.
        EXPECT_EQ(bytes.find("TOPSECRETVALUE"), std::string::npos) << "the value reached the file in clear";
        // Page flags (bytes 6-7) are never encrypted or swapped on disk.
        for (uint32_t page = 1; page <= last; ++page)
            EXPECT_TRUE(uint8_t(bytes[page * kPageSize + 6]) & 0x04) << "page " << page;
        // Read back through the log, the pages are decrypted.
        auto back = open_log(log_path);
        std::string stream(20000, '\0');
        back->Read(&stream[0], uint32_t(stream.size()));
        // The counterpart of the search above: without it, a log that had lost the rows would pass
        // as encrypted.
        EXPECT_NE(stream.find(text), std::string::npos);
    }
    delete settings.encrypter;
    settings.encrypter = nullptr;
    providers.shutdown();
}

TEST_F(RecordWriterTest, TemporaryTablesOnlyCountUnloggedChanges) {
    auto log = new_log();
    TestTable temp;
    temp.id = 0xFFF00002u;
    temp.type = LOG_TABLE_TEMPORARY;
    temp.name = "t";
    three_columns(&temp);
    TestRow r(3);
    Model{1, true, "", true, 0}.fill(&r);
    LogRowContext ctx;
    ctx.table = &temp;
    ctx.new_row = &r;
    EXPECT_EQ(log->LogOp1Row(&c1, ctx), LOG_NOT_WRITTEN);
    EXPECT_EQ(c1.unlogged_changes, 1u);
    // The next logged record carries the count first; a rollback to a
    // savepoint of only unlogged changes writes nothing.
    ctx.table = &keyed;
    ASSERT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
    EXPECT_EQ(c1.unlogged_changes, 0u);
    log->CountConnectionRecord(&c1);
    log->CountConnectionRecord(&c1);
    // Both counted changes are unlogged, so undoing 2 just takes the counter back to 0 and a
    // reader of the log has nothing to undo.
    EXPECT_EQ(log->LogRollbackToMark(&c1, 2), LOG_NOT_WRITTEN);
    EXPECT_EQ(c1.unlogged_changes, 0u);
    log->CountConnectionRecord(&c1);
    // One unlogged change is pending and three are undone, so the rollback reaches two changes
    // that the log knows. The record therefore carries 3 - 1 = 2, as the last line of the dump
    // confirms.
    EXPECT_EQ(log->LogRollbackToMark(&c1, 3), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();
    int code = 0;
    const std::vector<std::string> lines = records(&code);
    ASSERT_EQ(code, 0);
    // Guards the indexing below. The count must stand at index 1, ahead of the insert that caused
    // it to be written.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "unlogged_changes conn=11 count=1");
    EXPECT_EQ(lines.back(), "rollback_to_savepoint conn=11 count=2");
}

}  // namespace
