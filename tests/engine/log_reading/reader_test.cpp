// The record reader against the record writer and the dump tool: a log
// holding every record the writer emits, with the longest names and
// strings the encodings carry, is read back by the reader record by
// record and gives exactly what the dump tool (an independent decoder)
// prints; legacy records are read by their layouts; a definition record
// is read by its own column count whatever the table is like now; and a
// damaged page ends reading with an error, a torn end without one, no
// byte of either page handed out.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "engine/log/log_opcodes_gen.h"
#include "engine/log/log_reader.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/request/connection.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/engine/log_reading/reading_support.h"

namespace {

// The logged procedure with a third parameter of domain 12.
struct ReaderProc : TestProc {
    ReaderProc() { params.push_back({"d", 12}); }
};

// A fixed clock for event records, installed by new_log(), so the time printed for them does not
// change from run to run. The microseconds have fewer than six digits on purpose of the format:
// 4321 printed with %06u gives 004321, so a lost leading zero would show.
void event_clock(struct timeval *tv) {
    tv->tv_sec = 1800000000;
    tv->tv_usec = 4321;
}

// Each byte gives two lower case digits, high half first: 0xAF becomes "af". With n of 0 the
// result is empty, so an empty text shows as x''. The digits must match the dump tool's exactly,
// since whole lines are compared as strings.
std::string hexbytes(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string o;
    for (size_t i = 0; i < n; ++i) {
        o += d[p[i] >> 4];
        o += d[p[i] & 15];
    }
    return o;
}

// A value as the dump tool prints it.
std::string show_value(const a_value &v) {
    // The value is first written in its binary form and then taken apart by storage class. The
    // buffer is sized by val_binary_size, so size and writer have to agree on the same value.
    // Callers test for NULL where a value may be NULL and print that themselves.
    std::vector<uint8_t> b(val_binary_size(v));
    val_write_binary(v, b.data());
    const int c = val_class_of_domain(v.domain);
    // The first byte of this form is left out of the print. The buffer has to hold at least one
    // byte here, because size() - 1 on an empty one would wrap to a huge count.
    if (c == 9) return "dec:" + hexbytes(b.data() + 1, b.size() - 1);
    if ((c >= 12 && c <= 15) || c == 20 || c == 21) {
        // Skips the length in front of the bytes: one byte as a rule, or five when the first is
        // 255, which is followed by a four-byte length. A text of 300 bytes starts 255, 44, 1, 0,
        // 0 (44 + 256 = 300), so its characters begin at offset 5.
        const size_t k = b.empty() ? 0 : b[0] == 255 ? 5 : 1;
        return "x'" + hexbytes(b.data() + k, b.size() - k) + "'";
    }
    // The bytes are put together low byte first and without a sign: 0x39, 0x30 give 0x3039, which
    // is 12345.
    uint64_t x = 0;
    for (size_t i = 0; i < b.size(); ++i) x |= uint64_t(b[i]) << (8 * i);
    // The casts bring back the sign that the zero-extended x has lost. The bytes 0x00, 0x80 make x
    // 32768, which the 16-bit cast turns into -32768; the unsigned classes print x as it is.
    switch (c) {
        case 1:
        case 2:
        case 4:
        case 6:
        case 8:
            return std::to_string(x);
        case 3:
            return std::to_string(int16_t(x));
        case 5:
            return std::to_string(int32_t(x));
        case 7:
            return std::to_string(int64_t(x));
        default:
            // Classes without a number or text form print their raw bytes in stored order, with
            // nothing skipped, so a difference in a single bit still shows in the line.
            return "b:" + hexbytes(b.data(), b.size());
    }
}

// A string as the dump prints it (Python's repr of ASCII text).
std::string repr(const std::string &s) {
    // Double quotes are taken when the text has a single quote and no double quote, so it's prints
    // as "it's" without a backslash. A text with both kinds keeps single quotes around it, and the
    // single quotes inside are escaped.
    const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char q = dq ? '"' : '\'';
    std::string o(1, q);
    // The loop variable is unsigned because of the control character test below: a byte such as
    // 0xE9 held in a signed char would be negative, count as less than 0x20 and be escaped. As
    // written, bytes above 0x7F are copied unchanged.
    for (unsigned char c : s) {
        if (c == '\\')
            o += "\\\\";
        else if (c == '\n')
            o += "\\n";
        else if (c == '\t')
            o += "\\t";
        else if (c == '\r')
            o += "\\r";
        else if (c == uint8_t(q))
            o += std::string("\\") + char(q);
        else if (c < 0x20 || c == 0x7F) {
            // At most four characters and the terminator go into buf, as c is no more than 0x7F
            // here; the byte 1 gives \x01. Tab, newline and carriage return have been handled by
            // the branches above and do not get this form.
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            o += buf;
        } else
            o += char(c);
    }
    return o + q;
}

// The leading q marks a name that needs quoting, as the wide table's name does with its trailing
// space. The text itself is not escaped.
std::string show_name(const LogName &n) { return std::string(n.quoted ? "q" : "") + "'" + n.text + "'"; }

// Columns that are not set are left out without a gap, while a set column that is NULL prints the
// word NULL. The comma hangs on the flag first and not on i, because column 0 may itself be unset:
// with set = {false, true, false, true} the result has two values and one comma.
std::string show_row(const LogRowValues &row) {
    std::string o = "[";
    bool first = true;
    for (size_t i = 0; i < row.values.size(); ++i) {
        if (!row.set[i]) continue;
        if (!first) o += ",";
        first = false;
        o += row.values[i].is_null() ? "NULL" : show_value(row.values[i].v);
    }
    return o + "]";
}

// The separator is a comma and a space, unlike the bare comma of the other lists in these lines.
// The difference matters, since the result is compared character by character with the dump: {0,
// 1} gives [0, 1].
std::string list(const std::vector<uint32_t> &v) {
    std::string o = "[";
    for (size_t i = 0; i < v.size(); ++i) o += (i ? ", " : "") + std::to_string(v[i]);
    return o + "]";
}

// Makes one word of an opcode's name, so that the fields of a line stay separable by spaces:
// spaces and hyphens become underscores and commas are dropped. The index is not checked, so op
// must have an entry in log_op_names.
std::string opname(uint8_t op) {
    std::string s = log_op_names[op];
    std::string o;
    for (char c : s) {
        if (c == ' ' || c == '-')
            o += '_';
        else if (c != ',')
            o += c;
    }
    return o;
}

// One record in the dump tool's line format.
std::string show(const LogRecord &r) {
    // The fields are collected in print order and joined with single spaces at the end. Their
    // order is part of what is tested, so a field added or moved here has to be matched in the
    // dump tool's output.
    std::vector<std::string> f = {opname(r.opcode)};
    const uint8_t op = r.opcode;
    // The opcodes whose lines name a table. Opcode 40 does so only when its byte is 0.
    const bool has_table = op == 0 || op == 1 || op == 2 || op == 3 || op == 14 || op == 23 || op == 28 || op == 32 ||
                           (op == 40 && r.byte == 0);
    if (has_table) f.push_back("table=" + std::to_string(r.table_id));
    if (op != 10 && op != 48) f.push_back("conn=" + std::to_string(r.connection));
    // Article texts are printed as hex in the form of a text value, not through repr(), so the
    // text v shows as x'76'.
    auto text_value = [](const std::string &s) {
        return "x'" + hexbytes(reinterpret_cast<const uint8_t *>(s.data()), s.size()) + "'";
    };
    switch (op) {
        case 0: {
            // The definition pointer is set for a definition record but is null for an insert, as
            // a later test checks, so it may be followed in this case and not in the general part
            // above.
            const LogDefinitionImage &d = *r.definition;
            f.push_back("owner=" + show_name(d.owner));
            f.push_back("name=" + show_name(d.name));
            std::string cols = "columns=[";
            for (size_t i = 0; i < d.columns.size(); ++i) {
                const LogColumn &c = d.columns[i];
                // Whether a column name needs quoting is kept in column_quoted, a list parallel to
                // columns, so the two are joined into a LogName for printing. A column then reads
                // 'id':5:4:notnull, that is name, domain, maximum length and nullability.
                cols += (i ? "," : "") + show_name(LogName{c.name, d.column_quoted[i] != 0}) + ":" + std::to_string(c.domain) + ":" +
                        std::to_string(c.max_length) + ":" + (c.nullable ? "null" : "notnull");
            }
            f.push_back(cols + "]");
            f.push_back("key=" + list(d.key_numbers));
            // A table without articles gets no articles field at all, rather than an empty list.
            if (!d.articles.empty()) {
                std::string a = "articles=[";
                for (size_t i = 0; i < d.articles.size(); ++i) {
                    const LogArticle &x = d.articles[i];
                    // The column numbers are copied because list() takes a vector of uint32_t.
                    std::vector<uint32_t> cn(x.column_numbers.begin(), x.column_numbers.end());
                    a += (i ? "," : "") + std::to_string(x.publication_id) + ":" +
                         (x.has_where ? text_value(x.where_text) : "None") + ":" +
                         (x.has_subscribe_by ? text_value(x.subscribe_by_text) : "None") + ":" + list(cn);
                }
                f.push_back(a + "]");
            }
            break;
        }
        case 1:
        case 2:
        case 3:
        case 14:
        case 28:
        case 32: {
            // The opcode is tested before key_is_image because an insert can have that flag set
            // too: one into a replicated table does. Such a record still prints row=, and only the
            // other opcodes are split into image= and key=.
            f.push_back(std::string(op == 1 ? "row=" : r.key_is_image ? "image=" : "key=") + show_row(r.row));
            if (op == 2 || op == 14 || op == 28) {
                std::string s = "set=[";
                for (size_t i = 0; i < r.changes.size(); ++i)
                    s += (i ? "," : "") + std::to_string(r.changes[i].number) + "=" +
                         (r.changes[i].value.is_null() ? "NULL" : show_value(r.changes[i].value.v));
                f.push_back(s + "]");
            }
            // The publication ids come from the table and the states from the record, matched by
            // position, so the record must not hold more article entries than the table has. The
            // values follow in parentheses only when the entry carries some.
            if (!r.table->Articles().empty()) {
                std::string a = "articles=[";
                for (size_t i = 0; i < r.articles.size(); ++i) {
                    a += (i ? "," : "") + std::to_string(r.table->Articles()[i].publication_id) + ":" +
                         std::to_string(r.articles[i].state);
                    if (!r.articles[i].values.empty()) {
                        a += "(";
                        for (size_t k = 0; k < r.articles[i].values.size(); ++k)
                            a += (k ? "," : "") + show_value(r.articles[i].values[k].v);
                        a += ")";
                    }
                }
                f.push_back(a + "]");
            }
            break;
        }
        case 40:
            f.push_back("definition=" + std::to_string(r.first) + " kind=" + std::to_string(r.byte) +
                        " id=" + std::to_string(r.number));
            break;
        case 8:
            f.push_back("user=" + show_name(r.user));
            f.push_back("minute=" + std::to_string(r.minute));
            break;
        case 47:
            f.push_back("user=" + show_name(r.user));
            break;
        case 9:
        case 10:
        case 48:
            f.push_back("minute=" + std::to_string(r.minute));
            break;
        case 49:
            f.push_back("user=" + show_name(r.user));
            f.push_back("begin=" + std::to_string(r.first));
            break;
        case 5:
        case 17:
            f.push_back("count=" + std::to_string(r.number));
            break;
        case 33:
            f.push_back("data=" + hexbytes(r.data.data(), r.data.size()));
            break;
        case 4:
        case 13:
        case 36:
            f.push_back("user=" + show_name(r.user));
            f.push_back("text=" + repr(r.text));
            // The first of the four flags is not printed for these statements, whereas opcode 25
            // prints flags 0 and 1.
            f.push_back("flags=" + std::to_string(r.flags[1]) + "," + std::to_string(r.flags[2]) + "," +
                        std::to_string(r.flags[3]));
            break;
        case 12:
        case 50:
            f.push_back("minute=" + std::to_string(r.minute));
            f.push_back("previous=" + std::to_string(r.first));
            f.push_back("oldest=" + std::to_string(r.second));
            break;
        case 51:
            f.push_back("minute=" + std::to_string(r.minute));
            break;
        case 18:
        case 22:
            f.push_back("value=" + std::to_string(r.number));
            break;
        case 26:
            f.push_back("value=" + std::to_string(r.number));
            f.push_back("text=" + repr(r.text));
            break;
        case 24: {
            f.push_back("id=" + std::to_string(r.number));
            f.push_back("owner=" + show_name(r.owner));
            f.push_back("name=" + show_name(r.name));
            std::string p = "parameters=[";
            for (size_t i = 0; i < r.parameters.size(); ++i)
                p += (i ? "," : "") + show_name(LogName{r.parameters[i].name, r.parameter_quoted[i] != 0}) + ":" +
                     std::to_string(r.parameters[i].domain);
            f.push_back(p + "]");
            break;
        }
        case 19: {
            std::string a = "id=" + std::to_string(r.number) + " args=[";
            // An argument that was not given prints as a hyphen instead of being skipped as in
            // show_row(), so the others keep their positions: three missing arguments give
            // args=[-,-,-].
            for (size_t i = 0; i < r.arguments.values.size(); ++i)
                a += (i ? "," : "") + (r.arguments.set[i] ? show_value(r.arguments.values[i].v) : std::string("-"));
            f.push_back(a + "]");
            break;
        }
        case 25: {
            f.push_back("publication=" + std::to_string(r.number));
            f.push_back("text=" + repr(r.text));
            f.push_back("flags=" + std::to_string(r.flags[0]) + "," + std::to_string(r.flags[1]));
            std::string s = "subscribers=[";
            for (size_t i = 0; i < r.ids.size(); ++i) s += (i ? "," : "") + std::to_string(r.ids[i]);
            f.push_back(s + "]");
            break;
        }
        case 31:
            f.push_back("user=" + std::to_string(r.number));
            // One byte packs three things: the kind in the high four bits, then two codes of two
            // bits each, which say whether first and second are printed. Only the code 1 prints a
            // number. For 0xF4 the kind is 15, first has code 1 and is shown, and second has code
            // 0 and is left out.
            f.push_back("kind=" + std::to_string(r.byte >> 4));
            if (((r.byte >> 2) & 3) == 1) f.push_back("first=" + std::to_string(r.first));
            if ((r.byte & 3) == 1) f.push_back("second=" + std::to_string(r.second));
            break;
        case 41: {
            const LogEventTime &e = r.event_time;
            char buf[64];
            snprintf(buf, sizeof buf, "time=%04u-%02u-%02uT%02u:%02u:%02u.%06u", e.year, e.month, e.day, e.hour,
                     e.minute, e.second, e.microseconds);
            f.push_back(buf);
            f.push_back("type=" + std::to_string(r.event_type));
            const uint16_t t = r.event_type;
            // The byte is shown just for the event types listed here. The texts below depend on
            // what the record holds and not on its type.
            if (t == 1 || t == 4 || t == 5 || t == 6 || t == 7 || t == 9) f.push_back("byte=" + std::to_string(r.byte));
            if (!r.texts.empty()) {
                std::string s = "texts=[";
                for (size_t i = 0; i < r.texts.size(); ++i) s += (i ? "," : "") + repr(r.texts[i]);
                f.push_back(s + "]");
            }
            break;
        }
        case 42:
            f.push_back("value=" + std::to_string(r.number));
            f.push_back("byte=" + std::to_string(r.byte));
            break;
        case 45: {
            f.push_back("subtype=" + std::to_string(r.byte));
            // Three texts are taken without a check, so the reader has to fill in all three,
            // including those that were written from a null pointer. Their place relative to the
            // number depends on the subtype: before it for 0, after it otherwise.
            std::string s = "texts=[" + repr(r.texts[0]) + "," + repr(r.texts[1]) + "," + repr(r.texts[2]) + "]";
            if (r.byte == 0) {
                f.push_back(s);
                f.push_back("number=" + std::to_string(r.number));
            } else {
                f.push_back("number=" + std::to_string(r.number));
                f.push_back(s);
            }
            break;
        }
        case 43:
            f.push_back("first=" + std::to_string(r.number) + " bytes=" + hexbytes(r.data.data(), r.data.size()));
            break;
        // The remaining opcodes have no body to show: their line is the name, with the table and
        // connection where those apply.
        default:
            break;
    }
    std::string line;
    for (size_t i = 0; i < f.size(); ++i) line += (i ? " " : "") + f[i];
    return line;
}

// The old value is released first, so v must have been initialised before the call. The 64 bits
// are handed over as a low and a high word: 0x400921FB54442D18 becomes 0x54442D18 and 0x400921FB.
// Doubles are passed in this way as their raw bits, and the domain tells how they are read.
void set_int(a_value &v, int domain, uint64_t x) {
    val_release(v);
    val_init(v);
    val_set_data(v, uintptr_t(uint32_t(x)), uint32_t(x >> 32), domain, false);
}

// The payload is a count, the sign and exponent byte, then the digits, which is why the buffer
// needs two bytes more than there are digits. The digits {1, 2, 3, 99} with 0xC3 give 4, 0xC3, 1,
// 2, 3, 99. The count is a single byte, so at most 255 digits fit.
void set_decimal(a_value &v, const std::vector<uint8_t> &digits, uint8_t sign_exponent) {
    val_release(v);
    val_init(v);
    a_numeric_buffer *b = eval_new_numeric_buffer(nullptr, int(digits.size()) + 2);
    b->payload[0] = uint8_t(digits.size());
    b->payload[1] = sign_exponent;
    for (size_t i = 0; i < digits.size(); ++i) b->payload[2 + i] = digits[i];
    val_set_buffer(v, b, 9, 0);
}

// A row of values by column position.
struct Row : LogRow {
    std::vector<a_value> vals;
    // Whether a column has a value at all, which is not the same as NULL: a column that is not
    // given reads as a null pointer, while a NULL column reads as a value with its null mark set.
    std::vector<bool> given;
    // Each column starts out given and NULL, so a test fills in just the columns it cares about.
    // The val_init call is also what allows set_int() and the other setters to release the old
    // value first.
    explicit Row(size_t n) : vals(n), given(n, true) {
        for (a_value &v : vals) {
            val_init(v);
            v.null = 1;
        }
    }
    ~Row() override {
        for (a_value &v : vals) val_release(v);
    }
    const a_value *Value(uint32_t i) const override { return i < vals.size() && given[i] ? &vals[i] : nullptr; }
};

class LogReaderTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        // The widest table the encodings carry: names of 128 bytes, one
        // column of every storage class a row record writes.
        wide.id = 400;
        wide.owner = std::string(128, 'o');
        wide.name = std::string(127, 'w') + " ";  // needs quoting
        // Each entry is column number, domain, maximum length, whether it may be NULL, and name,
        // so {0, 5, 4, false, "id"} appears in a dump line as 'id':5:4:notnull.
        wide.cols = {{0, 5, 4, false, "id"},
                     {1, 15, 300, true, std::string(128, 'c')},
                     {2, 7, 8, true, "b"},
                     {3, 16, 0, true, "long text"},
                     {4, 9, 30, true, "dec"},
                     {5, 12, 8, true, "dbl"},
                     {6, 26, 4, true, "day"},
                     {7, 3, 2, false, "small"},
                     {8, 8, 8, true, "ubig"}};
        wide.uniques = {{2, {7}}, {1, {0}}};  // the lower number (1, on id) is the key
        // A key-less table with an article whose subscribe by value rides
        // along in every row record.
        pub.id = 401;
        pub.name = "pub";
        pub.cols = {{0, 5, 4, false, "id"}, {1, 15, 40, true, "v"}};
        pub.uniques = {{1, {0}}};
        // Publication 9 has both a where text and a subscribe by text and covers both columns;
        // publication 10 has neither, so None is printed for both of its texts. Row contexts for
        // this table list their article entries in this same order.
        pub.arts = {{9, true, "v > 'a'", true, "v", {0, 1}}, {10, false, "", false, "", {0}}};
        repl.id = 402;
        repl.name = "repl";
        repl.cols = {{0, 5, 4, false, "id"}};
        repl.uniques = {{1, {0}}};
        repl.replicated = true;
        c1.number = 31;
        c1.user = "alice";
        c2.number = 32;
        c2.user = std::string(128, 'U');
    }
    // Both clocks are fixed before anything is written, so minutes and event times are the same in
    // each run.
    std::unique_ptr<RedoLog> new_log() {
        auto log = create_log();
        log->set_minute_clock(fixed_minute);
        log->set_event_clock(event_clock);
        return log;
    }
    // Every record the reader finds, in the dump format; *end the last answer.
    std::vector<std::string> read_all(LogReadResult *end, std::vector<uint8_t> *opcodes = nullptr,
                                      LogTableResolver resolver = nullptr, std::string *error = nullptr) {
        // The file is opened anew for each call, so a test can read the same log several times,
        // with and without a resolver. With no resolver set the reader takes table shapes from the
        // log's own definition records.
        auto log = open_log(log_path);
        LogReader reader(log.get());
        if (resolver) reader.set_table_resolver(resolver);
        std::vector<std::string> out;
        LogRecord r;
        LogReadResult got;
        // Each record is turned into text before the next call, because r is reused and
        // overwritten. Lines and opcodes grow together, so entry i of one belongs to entry i of
        // the other. The answer that ends the loop, a clean end or a failure, is what the caller
        // gets.
        while ((got = reader.Next(&r)) == LOG_READ_RECORD) {
            out.push_back(show(r));
            if (opcodes) opcodes->push_back(r.opcode);
        }
        *end = got;
        if (error) *error = reader.error();
        return out;
    }
    TestTable wide, pub, repl;
    Connection c1, c2;
};

TEST_F(LogReaderTest, EveryRecordTheWriterEmitsReadsBackAsTheDumpToolReadsIt) {
    auto log = new_log();
    ReaderProc proc;
    // 65535 is the largest length that 16 bits hold and 255 the largest for 8 bits, so a length
    // field that is read too narrow or with a sign would show at once.
    const std::string long_text(65535, 'z'), short_255(255, 's'), name_128(128, 'n');
    // The flag is set for the LogStart call alone and cleared right after it, so the calls below
    // find c1 without a transaction begun. The callback picks c1 by its number and leaves c2 out.
    c1.log_flags |= LOG_CONN_TRANSACTION_BEGUN;
    Connection *conns[2] = {&c1, &c2};
    ASSERT_EQ(log->LogStart(conns, 2, [](const Connection *c) { return c->number == 31; }, true), LOG_WRITTEN);
    c1.log_flags &= uint8_t(~LOG_CONN_TRANSACTION_BEGUN);
    ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);

    // Rows of the wide table with edge values of every class.
    Row r(9);
    // The smallest 32-bit integer has to be written as a subtraction, since 2147483648 does not
    // fit an int before the minus sign is applied. The other columns likewise get values at the
    // ends of their ranges or with all bits set.
    set_int(r.vals[0], 5, uint32_t(-2147483647 - 1));
    set_text(r.vals[1], 15, std::string(300, 'v'));
    set_int(r.vals[2], 7, uint64_t(-1));
    set_text(r.vals[3], 16, std::string(3000, 'L'));
    set_decimal(r.vals[4], {1, 2, 3, 99}, 0xC3);
    set_int(r.vals[5], 12, 0x400921FB54442D18ull);
    set_int(r.vals[6], 26, 12345);
    set_int(r.vals[7], 3, uint16_t(-32768));
    set_int(r.vals[8], 8, ~0ull);
    LogRowContext ins;
    ins.table = &wide;
    ins.new_row = &r;
    ASSERT_EQ(log->LogOp1Row(&c1, ins), LOG_WRITTEN);
    Row r2(9);  // every nullable column NULL
    set_int(r2.vals[0], 5, 7);
    set_int(r2.vals[7], 3, 0);
    ASSERT_EQ(log->LogOp1(&c1, &wide, r2), LOG_WRITTEN);
    {
        Row after(9);
        // The two texts sit on either side of a limit in the length encoding: 254 is the longest
        // text with a single length byte, and 255 is the first that needs the five-byte form, as
        // that byte value is the marker.
        set_text(after.vals[1], 15, std::string(254, 'a'));
        set_text(after.vals[3], 16, std::string(255, 'b'));
        // Only columns 1 and 3 count as changed. The other columns of after are NULL merely
        // because Row starts that way, and this mask keeps them from being logged as updates to
        // NULL.
        std::vector<bool> changed = {false, true, false, true, false, false, false, false, false};
        LogRowContext up;
        up.table = &wide;
        up.old_row = &r2;
        up.new_row = &after;
        up.changed = &changed;
        ASSERT_EQ(log->LogOp2(&c1, up), LOG_WRITTEN);
        std::vector<bool> only_first = {true, false, false, false, false, false, false, false, false};
        Row first(9);
        // This update changes the key column itself, from the 7 in r2 to 8, so the record has to
        // carry the old key as well as the new value.
        set_int(first.vals[0], 5, 8);
        up.new_row = &first;
        up.changed = &only_first;
        up.second_form = true;
        ASSERT_EQ(log->LogOp2(&c1, up), LOG_WRITTEN);
    }
    ASSERT_EQ(log->LogRollbackToMark(&c1, 1), LOG_WRITTEN);
    const uint8_t data[3] = {1, 2, 255};
    ASSERT_EQ(log->LogCommit(&c1, data, 3, nullptr), LOG_WRITTEN);

    // Rows of the table with articles: every article state.
    Row a(2), b(2);
    set_int(a.vals[0], 5, 1);
    set_text(a.vals[1], 15, "before");
    set_int(b.vals[0], 5, 1);
    set_text(b.vals[1], 15, "after");
    a_value sub_a, sub_b;
    val_init(sub_a);
    val_init(sub_b);
    set_text(sub_a, 15, "before");
    set_text(sub_b, 15, "after");
    LogRowContext pr;
    pr.table = &pub;
    pr.new_row = &a;
    // There is one entry for each article of the table, here a filled one for publication 9 and an
    // empty one for publication 10. The two flags and the two values run old side first, new side
    // second: an insert has just the new side, and the delete further down just the old one.
    pr.articles = {{false, true, nullptr, &sub_a}, {}};
    ASSERT_EQ(log->LogOp1Row(&c2, pr), LOG_WRITTEN);
    // The four pairs cover an update whose row stays in the article, enters it, leaves it, or is
    // outside before and after.
    for (const std::pair<bool, bool> &q : std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {true, false},
                                                                            {false, false}}) {
        LogRowContext u;
        u.table = &pub;
        u.old_row = &a;
        u.new_row = &b;
        u.articles = {{q.first, q.second, &sub_a, &sub_b}, {}};
        ASSERT_EQ(log->LogOp2(&c2, u), LOG_WRITTEN);
    }
    {
        LogRowContext m;
        m.table = &pub;
        m.old_row = &a;
        m.new_row = &a;
        m.articles = {{true, true, &sub_a, &sub_a}, {}};
        ASSERT_EQ(log->LogOp32(&c2, m), LOG_WRITTEN);
        LogRowContext d;
        d.table = &pub;
        d.old_row = &a;
        d.articles = {{true, false, &sub_a, nullptr}, {}};
        ASSERT_EQ(log->LogOp3(&c2, d), LOG_WRITTEN);
    }
    // These two values stand outside any Row, so they are released by hand, and only now, because
    // the row contexts above hold pointers to them.
    val_release(sub_a);
    val_release(sub_b);
    ASSERT_EQ(log->LogOp7(&c2), LOG_WRITTEN);
    Row k(1);
    set_int(k.vals[0], 5, 3);
    ASSERT_EQ(log->LogOp1(&c1, &repl, k), LOG_WRITTEN);

    // A checkpoint: references and name-only announcements follow.
    LogConnections cs{conns, 2};
    c2.unlogged_changes = 4;
    ASSERT_EQ(log->LogOp12(&c1, cs, true, true), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp1(&c1, &repl, k), LOG_WRITTEN);
    LogRowContext del;
    del.table = &wide;
    del.old_row = &r;
    ASSERT_EQ(log->LogOp3(&c1, del), LOG_WRITTEN);
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp12(&c2, cs, true, false), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp51(&c2, true), LOG_WRITTEN);

    // Statements, brackets, procedures, replication and events.
    ASSERT_EQ(log->LogOp34(&c1, 3), LOG_WRITTEN);
    c1.log_statement_text += "create table x (a int)\n";
    c1.log_statement_flags = 1;
    ASSERT_EQ(log->LogOp35(&c1, true, nullptr), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp34(&c1, 2), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp36(&c1, long_text, 0, 1, 2), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp35(&c1, false, nullptr), LOG_WRITTEN);
    // The apostrophe takes repr() through its double quote branch, which the long text of plain
    // letters does not reach.
    ASSERT_EQ(log->LogOp36(&c2, "it's", 1, 0, 255), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp15(&c1), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp29(&c1), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp30(&c1), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp16(&c1), LOG_WRITTEN);
    a_value arg0, arg2;
    val_init(arg0);
    val_init(arg2);
    set_int(arg0, 5, 42);
    set_int(arg2, 12, 0x3FF0000000000000ull);
    Row targ(1);
    set_text(targ.vals[0], 15, std::string(300, 't'));
    // The second argument points into targ, so targ has to live until the call returns. The next
    // call gives none of the three arguments.
    ASSERT_EQ(log->LogOp19(&c2, &proc, {&arg0, targ.Value(0), &arg2}), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp19(&c2, &proc, {nullptr, nullptr, nullptr}), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp20(&c2, &proc), LOG_WRITTEN);
    LogTable *tables[3] = {&wide, &pub, &repl};
    const std::string sub_text = "where v = 'x'";
    ASSERT_EQ(log->LogOp25(&c2, 84, 9, &sub_text, true, {7, 0xFFFFFFFEu}, tables, 3), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp25(&c2, 85, 9, nullptr, true, {}, tables, 3), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp25(&c2, 120, 10, nullptr, false, {1}, tables, 3), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp18(&c2, 0xFFFFFFFFu), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp22(&c2, 0), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp26(&c2, 79, &long_text), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp26(&c2, 80, nullptr), LOG_WRITTEN);
    for (const std::pair<uint64_t, uint64_t> &p : std::vector<std::pair<uint64_t, uint64_t>>{
             {1000, ~uint64_t(0)}, {~uint64_t(0), 2000}, {~uint64_t(0) - 1, 0}, {~uint64_t(0), ~uint64_t(0)}})
        ASSERT_EQ(log->LogOp31(&c2, 5, 15, p.first, p.second), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp45(&c2, 0, &short_255, nullptr, &name_128, 99), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp45(&c2, 1, nullptr, &short_255, nullptr, 0xFFFFFFFFu), LOG_WRITTEN);
    // The loop includes the last type. The byte is type times 20, so it differs for each type;
    // with 10 as the highest type it reaches 200 and still fits in eight bits.
    for (uint16_t type = 0; type <= LOG_EVENT_LAST_TYPE; ++type)
        ASSERT_EQ(log->LogOp41(&c2, type, uint8_t(type * 20), &long_text, &short_255, &name_128), LOG_WRITTEN)
            << type;
    ASSERT_EQ(log->LogOp41(&c2, 7, 1, nullptr, nullptr, nullptr), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp42(&c2, 6, 1234), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp9(&c2), LOG_WRITTEN);
    val_release(arg0);
    val_release(arg2);
    // The log is flushed and closed first because the dump tool and the reader both work from the
    // file and not from the writer's buffers.
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();

    int code = 0;
    std::vector<std::string> dumped = dump_lines(log_path, &code);
    ASSERT_EQ(code, 0) << (dumped.empty() ? std::string() : dumped.back());
    ASSERT_GE(dumped.size(), 2u);
    EXPECT_EQ(dumped.back(), "end clean");
    // The first line and the closing "end clean" line are not records. With both removed, line i
    // of the dump stands for record i of the reader; the size check above makes sure there are two
    // lines to remove.
    dumped.erase(dumped.begin());
    dumped.pop_back();

    LogReadResult end;
    std::vector<uint8_t> ops;
    const std::vector<std::string> read = read_all(&end, &ops);
    EXPECT_EQ(end, LOG_READ_END);
    // The sizes have to be equal before the loop, which indexes both lists with the same i.
    ASSERT_EQ(read.size(), dumped.size());
    for (size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], dumped[i]) << "record " << i;

    // Every opcode the writer emits is in this log.
    const std::set<uint8_t> seen(ops.begin(), ops.end());
    // The check works both ways: an opcode of today's writer that is missing here fails, and so
    // does a legacy one that turns up. A new opcode therefore fails this test until a call that
    // writes it is added above.
    for (uint8_t op = 0; op < LOG_OP_COUNT; ++op) {
        const bool legacy = op == 11 || op == 13 || op == 14 || op == 27 || (op >= 37 && op <= 39) || op == 43 ||
                            op == 44 || op == 46;
        EXPECT_EQ(seen.count(op) == 1, !legacy) << "opcode " << int(op);
    }
}

// Values read back equal the values written, domain for domain (the dump
// comparison above sees their bytes; this sees the values).
TEST_F(LogReaderTest, RowValuesReadBackEqualToTheValuesWritten) {
    auto log = new_log();
    Row r(9);
    set_int(r.vals[0], 5, 77);
    set_text(r.vals[1], 15, std::string(300, 'q'));
    set_int(r.vals[2], 7, uint64_t(-5));
    set_text(r.vals[3], 16, std::string(3000, 'x'));
    set_decimal(r.vals[4], {9, 8, 7}, 0x41);
    set_int(r.vals[5], 12, 0xC000000000000000ull);
    set_int(r.vals[6], 26, 99999);
    // Column 8 is not set and stays NULL, which gives the NULL branch of the comparison below
    // something to check.
    set_int(r.vals[7], 3, 12);
    LogRowContext ins;
    ins.table = &wide;
    ins.new_row = &r;
    ASSERT_EQ(log->LogOp1Row(&c1, ins), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();

    auto in = open_log(log_path);
    LogReader reader(in.get());
    LogRecord rec;
    // The insert is not the first record: the connection, the transaction and the table definition
    // are written ahead of it. The assertion inside the loop also stops it if the log ends before
    // an insert is found.
    do {
        ASSERT_EQ(reader.Next(&rec), LOG_READ_RECORD);
    } while (rec.opcode != LOG_OP_INSERT);
    ASSERT_EQ(rec.row.values.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        ASSERT_TRUE(rec.row.set[i]);
        if (r.vals[i].null) {
            EXPECT_TRUE(rec.row.values[i].is_null()) << i;
            continue;
        }
        ASSERT_FALSE(rec.row.values[i].is_null()) << i;
        // The domain is checked apart from the value, so that a value that compares equal but came
        // back under another domain still fails.
        EXPECT_EQ(rec.row.values[i].v.domain, r.vals[i].domain) << i;
        EXPECT_EQ(val_compare(rec.row.values[i].v, r.vals[i]), VAL_EQUAL) << i;
    }
    // An insert carries no definition of its own. The reader keeps the one it met earlier and
    // hands it out by table id.
    EXPECT_EQ(rec.definition, nullptr);
    const LogDefinitionImage *d = reader.Definition(wide.id);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->owner.text, wide.owner);
    EXPECT_EQ(d->name.text, wide.name);
    EXPECT_TRUE(d->name.quoted);
    EXPECT_EQ(d->columns[1].name, wide.cols[1].name);
    EXPECT_EQ(d->key_numbers, std::vector<uint32_t>{0});
    EXPECT_EQ(reader.Next(&rec), LOG_READ_END);
    EXPECT_EQ(reader.status().code, 0);
}

// Values longer than one heap piece (a page and more, across many log
// pages, up to a few hundred kilobytes) in row images, row keys and update
// entries come back byte for byte, and the dump tool decodes the same
// records; a rollback log's changed-column image holding one reads back too.
TEST_F(LogReaderTest, LongValuesReadBackExactlyAndTheDumpToolDecodesThem) {
    auto log = new_log();
    // The first two lengths lie on and just past the limit of one heap piece. The fourth would
    // come back as 3 if its length were cut to 16 bits, and the odd remainders keep the texts from
    // ending on a page boundary by themselves.
    const size_t lengths[] = {dbstr_piece_limit(), dbstr_piece_limit() + 1, 4 * kPageSize + 7, 65536 + 3, 300001};
    std::vector<std::string> texts;
    uint32_t seed = 7;
    for (size_t n : lengths) {
        std::string t(n, '\0');
        // A simple generator with a fixed seed yields the same bytes in each run. The bytes take
        // all values, zero included, so the contents are compared with memcmp and lengths and not
        // as C strings.
        for (char &ch : t) ch = char((seed = seed * 1103515245u + 12345u) >> 23);
        texts.push_back(t);
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < texts.size(); ++i) {
        Row r(9);
        set_int(r.vals[0], 5, uint32_t(i));
        set_int(r.vals[7], 3, 1);
        set_text(r.vals[3], 16, texts[i]);
        LogRowContext ins;
        ins.table = &wide;
        ins.new_row = &r;
        ASSERT_EQ(log->LogOp1Row(&c1, ins), LOG_WRITTEN) << i;
        // The next text replaces it.
        Row after(9);
        // The index wraps, so the last row, with the longest text, is updated to the first and
        // shortest. Updates thus both grow and shrink the value, and expected[i] holds what update
        // i must read back.
        const std::string &next = texts[(i + 1) % texts.size()];
        set_text(after.vals[3], 16, next);
        std::vector<bool> changed = {false, false, false, true, false, false, false, false, false};
        LogRowContext up;
        up.table = &wide;
        up.old_row = &r;
        up.new_row = &after;
        up.changed = &changed;
        ASSERT_EQ(log->LogOp2(&c1, up), LOG_WRITTEN) << i;
        expected.push_back(next);
    }
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();

    auto in = open_log(log_path);
    LogReader reader(in.get());
    LogRecord rec;
    size_t inserts = 0, updates = 0;
    std::vector<std::string> read;
    LogReadResult got;
    while ((got = reader.Next(&rec)) == LOG_READ_RECORD) {
        // Every record is kept for the comparison with the dump, including those the branches
        // below skip; the counters inserts and updates advance only with the records that carry a
        // text.
        read.push_back(show(rec));
        const a_value *v = nullptr;
        const std::string *want = nullptr;
        if (rec.opcode == LOG_OP_INSERT) {
            // The count is checked before it is used as an index, so a surplus record ends the
            // test instead of reading past the list.
            ASSERT_LT(inserts, texts.size());
            ASSERT_TRUE(rec.row.set[3]);
            v = &rec.row.values[3].v;
            want = &texts[inserts++];
        } else if (rec.opcode == LOG_OP_UPDATE) {
            ASSERT_LT(updates, expected.size());
            ASSERT_EQ(rec.changes.size(), 1u);
            EXPECT_EQ(rec.changes[0].number, 3u);
            v = &rec.changes[0].value.v;
            want = &expected[updates++];
        } else {
            continue;
        }
        ASSERT_FALSE(v->null);
        EXPECT_EQ(v->domain, 16);
        std::vector<uint8_t> b(val_binary_size(*v));
        ASSERT_EQ(val_write_binary(*v, b.data()), b.size());
        // The length in front of the text takes one byte up to 254 and five above that, so a text
        // of 300001 bytes must give 300006 in all.
        const size_t k = want->size() > 254 ? 5 : 1;
        ASSERT_EQ(b.size(), want->size() + k) << "value of record " << read.size();
        EXPECT_EQ(memcmp(want->data(), b.data() + k, want->size()), 0) << "value of record " << read.size();
    }
    EXPECT_EQ(got, LOG_READ_END) << reader.error();
    EXPECT_EQ(inserts, texts.size());
    EXPECT_EQ(updates, texts.size());

    int code = 0;
    std::vector<std::string> dumped = dump_lines(log_path, &code);
    ASSERT_EQ(code, 0) << (dumped.empty() ? std::string() : dumped.back().substr(0, 300));
    ASSERT_GE(dumped.size(), 2u);
    EXPECT_EQ(dumped.back(), "end clean");
    dumped.erase(dumped.begin());
    dumped.pop_back();
    ASSERT_EQ(read.size(), dumped.size());
    // The comparison is made inside ASSERT_TRUE so that a mismatch reports the record's number
    // without printing two lines of several hundred thousand characters.
    for (size_t i = 0; i < read.size(); ++i) ASSERT_TRUE(read[i] == dumped[i]) << "record " << i;

    // A changed-column image with a long old value and a short one after it.
    std::vector<uint8_t> image = {3, 0};
    const std::string &old = texts.back();
    const uint32_t n = uint32_t(old.size());
    // The image is a 16-bit column number, low byte first, followed by the value in its binary
    // form. For the 300001 bytes of old the length is 255, 0xE1, 0x93, 0x04, 0x00. The second
    // entry, right behind the text, is found only if that length was read in full.
    image.insert(image.end(), {255, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    image.insert(image.end(), old.begin(), old.end());
    image.insert(image.end(), {5, 0x80, 2, 'o', 'k'});
    std::vector<LogColumnChange> changes;
    // The callback supplies the domain for a column number, which the image does not contain; here
    // it answers 16 for each column.
    ASSERT_TRUE(log_read_column_image(image.data(), image.size(), [](uint16_t) { return 16; }, &changes));
    ASSERT_EQ(changes.size(), 2u);
    std::vector<uint8_t> b(val_binary_size(changes[0].value.v));
    val_write_binary(changes[0].value.v, b.data());
    ASSERT_EQ(b.size(), old.size() + 5);
    EXPECT_EQ(memcmp(old.data(), b.data() + 5, old.size()), 0);
    EXPECT_EQ(val_binary_size(changes[1].value.v), 3u);
    // Cut one byte short, the image is refused.
    EXPECT_FALSE(log_read_column_image(image.data(), 2 + 5 + old.size() - 1, [](uint16_t) { return 16; }, &changes));
}

// Records never written any more, laid into the stream byte by byte: each
// is read by its own layout and the record after it is read in step.
TEST_F(LogReaderTest, LegacyRecordsAreReadByTheirLayouts) {
    auto log = new_log();
    Row k(1);
    set_int(k.vals[0], 5, 5);
    // This insert also puts the definition of table 402 into the log ahead of the raw bytes. Those
    // have both header bits 0xC0 set and name no table or connection, so they are read as going on
    // with the ones from this record.
    ASSERT_EQ(log->LogOp1(&c1, &repl, k), LOG_WRITTEN);  // table 402 (rows keyed by image: replicated)
    {
        // The hold covers the raw write and ends with this block, before the next LogOp1 call
        // appends to the same log.
        LogAppendHold hold(log.get());
        // In the opcode 14 line, 5, 0, 0, 0 is the old row's single integer, 0x00, 0xA0 names
        // column 0, and 9, 0, 0, 0 is the new value, which gives image=[5] 0=9. In the opcode 43
        // line, 7, 0 is the first number and 3, 0, 0, 0 the count of the bytes after it.
        const std::vector<uint8_t> bytes = {
            0xC0 | 11, 0x10, 0, 0, 0,                                // log start, legacy: minute 16
            0xC0 | 13, 0x02, 'u', '1', 4, 't', 'e', 'x', 't', 0, 1, 0, 0,  // statement, legacy
            0xC0 | 14, 5, 0, 0, 0, 0x00, 0xA0, 9, 0, 0, 0,           // update by image: 5 -> 9
            0xC0 | 27, 9, 0, 0, 0, 0x00, 0xA0, 10, 0, 0, 0,          // update of all columns: 9 -> 10
            0xC0 | 37, 0xC0 | 38, 0xC0 | 39, 0xC0 | 44, 0xC0 | 46,   // empty bodies
            0xC0 | 43, 7, 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC,           // legacy 43
        };
        log->Write(bytes.data(), uint32_t(bytes.size()));
    }
    // This ordinary record checks that the reader is still in step: one byte too many or too few
    // taken from any legacy record would spoil it.
    set_int(k.vals[0], 5, 6);
    ASSERT_EQ(log->LogOp1(&c1, &repl, k), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();

    auto in = open_log(log_path);
    LogReader reader(in.get());
    LogRecord r;
    std::vector<std::string> got;
    while (reader.Next(&r) == LOG_READ_RECORD) {
        std::string line = opname(r.opcode);
        switch (r.opcode) {
            case 11:
                line += " minute=" + std::to_string(r.minute);
                break;
            case 13:
                line += " user=" + r.user.text + " text=" + r.text + " run=" + std::to_string(r.flags[1]);
                break;
            case 1:
            case 14:
            case 27:
                // Unlike show(), this line prints the image flag for inserts as well, so the test
                // sees that rows of the replicated table are read as images.
                line += std::string(r.key_is_image ? " image=" : " key=") + show_row(r.row);
                for (const LogColumnChange &c : r.changes)
                    line += " " + std::to_string(c.number) + "=" + show_value(c.value.v);
                break;
            case 43:
                line += " first=" + std::to_string(r.number) + " bytes=" + hexbytes(r.data.data(), r.data.size());
                break;
            default:
                break;
        }
        got.push_back(line);
    }
    EXPECT_EQ(reader.status().code, 0) << reader.error();
    const std::vector<std::string> want = {
        "connect", "begin_transaction", "table_definition", "replicated_table_mark", "insert image=[5]",
        "log_start_legacy_form minute=16", "statement_legacy_form user=u1 text=text run=1",
        "update_keyed_by_row_image_legacy image=[5] 0=9", "update_of_all_columns_legacy image=[9] 0=10",
        "legacy_empty_body", "legacy_empty_body", "legacy_empty_body", "legacy_empty_body", "legacy_empty_body",
        "legacy first=7 bytes=aabbcc", "insert image=[6]"};
    EXPECT_EQ(got, want);
}

// Replay reads a definition record to learn the log key; a table changed
// since (a column added) must not make the reader skip the record by the
// table's columns of today. The record's own count is what is read.
TEST_F(LogReaderTest, ADefinitionRecordIsReadByItsOwnColumnCount) {
    auto log = new_log();
    TestTable t;
    t.id = 410;
    t.name = "altered";
    t.cols = {{0, 5, 4, false, "id"}, {1, 15, 10, true, "v"}};
    t.uniques = {{1, {0}}};
    Row a(2);
    set_int(a.vals[0], 5, 1);
    set_text(a.vals[1], 15, "one");
    ASSERT_EQ(log->LogOp1(&c1, &t, a), LOG_WRITTEN);
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    // The table gains a column: its definition is written again before
    // its next row.
    t.cols.push_back({2, 7, 8, true, "added"});
    t.state.key_chosen = false;
    Row b(3);
    set_int(b.vals[0], 5, 2);
    set_text(b.vals[1], 15, "two");
    set_int(b.vals[2], 7, 22);
    ASSERT_EQ(log->LogOp1(&c1, &t, b), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();

    // Read with the table as it is now: the first definition is read by
    // its two columns, so the records after it stay in step; the row of
    // the old shape is refused rather than read with the new one.
    TestTable now = t;
    LogReadResult end;
    std::string error;
    std::vector<uint8_t> ops;
    // The resolver gives the reader the three-column table for id 410 and null for any other id.
    const std::vector<std::string> lines =
        read_all(&end, &ops, [&](uint32_t id) -> LogTable * { return id == now.id ? &now : nullptr; }, &error);
    EXPECT_EQ(end, LOG_READ_FAILED);
    EXPECT_NE(error.find("is not as its definition record"), std::string::npos) << error;
    // Guards the calls to back() below. The last record handed out must be the first definition,
    // still with its two columns, which shows that the failure came at the old row after it.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(ops.back(), LOG_OP_TABLE_DEFINITION);
    EXPECT_NE(lines.back().find("columns=['id':5:4:notnull,'v':15:10:null]"), std::string::npos) << lines.back();

    // Without the table of today, every record is read with the shape the
    // log gave it at the time.
    const std::vector<std::string> all = read_all(&end);
    EXPECT_EQ(end, LOG_READ_END);
    std::vector<std::string> inserts;
    // Searching backwards from position 0 can match only at the start of the line, so this keeps
    // the lines that begin with insert.
    for (const std::string &l : all)
        if (l.rfind("insert", 0) == 0) inserts.push_back(l);
    ASSERT_EQ(inserts.size(), 2u);
    // The hex digits are the texts themselves: 6f6e65 is "one" and, in the second row, 74776f is
    // "two". The first row has two values and the second three, each by the definition in force
    // when it was written.
    EXPECT_EQ(inserts[0], "insert table=410 conn=31 row=[1,x'6f6e65']");
    EXPECT_EQ(inserts[1], "insert table=410 conn=31 row=[2,x'74776f',22]");
}

// Pages of records; one page in the middle is damaged, then the last one:
// the first ends reading with an error, the second is the torn end; in
// neither case is a byte of the bad page handed out.
TEST_F(LogReaderTest, ADamagedPageEndsReadingWithAnErrorATornEndWithout) {
    auto log = new_log();
    TestTable t;
    t.id = 420;
    t.name = "many";
    t.cols = {{0, 5, 4, false, "id"}, {1, 15, 200, true, "v"}};
    t.uniques = {{1, {0}}};
    // 200 rows of 150 characters make at least 30000 bytes, which spreads them over more than
    // seven pages of 4096. The test needs that many so that intact pages lie on both sides of the
    // middle one.
    for (int i = 0; i < 200; ++i) {
        Row a(2);
        set_int(a.vals[0], 5, uint32_t(i));
        set_text(a.vals[1], 15, std::string(150, char('a' + i % 26)));
        ASSERT_EQ(log->LogOp1(&c1, &t, a), LOG_WRITTEN);
    }
    ASSERT_TRUE(log->FlushDurable());
    const uint32_t last_page = log_page_index(log->current_page_id());
    log->CloseFiles();
    ASSERT_GE(last_page, 6u);

    LogReadResult end;
    const std::vector<std::string> intact = read_all(&end);
    ASSERT_EQ(end, LOG_READ_END);
    // Positions in the log start at this value and not at 0, so it is taken off before the shift
    // by 12 divides by the page size: 0x10003010 lies in page 3.
    const uint64_t start = 0x10000000ull;
    auto page_of = [&](uint64_t position) { return uint32_t((position - start) >> 12); };

    auto corrupt = [&](uint32_t page) {
        // The file is opened for update, which leaves the other pages as they are; the close
        // writes the four bytes out before the next read. A failed assertion in here leaves the
        // lambda only, and the test itself goes on.
        FILE *f = fopen(log_path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, long(page) * kPageSize + 1000, SEEK_SET), 0);
        const uint8_t junk[4] = {0xDE, 0xAD, 0xBE, 0xEF};
        ASSERT_EQ(fwrite(junk, 1, 4, f), 4u);
        fclose(f);
    };
    auto read_positions = [&](LogReadResult *e, OSStatus *st) {
        auto in = open_log(log_path);
        LogReader reader(in.get());
        std::vector<uint64_t> out;
        LogRecord r;
        while ((*e = reader.Next(&r)) == LOG_READ_RECORD) out.push_back(r.position);
        *st = reader.status();
        return out;
    };

    // The last page first: the torn end, reading ends quietly before it.
    corrupt(last_page);
    OSStatus st;
    std::vector<uint64_t> got = read_positions(&end, &st);
    EXPECT_EQ(end, LOG_READ_END);
    EXPECT_EQ(st.code, 0);
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), intact.size());
    // No record that reaches into the torn page is handed out.
    for (uint64_t p : got) EXPECT_LT(page_of(p), last_page);

    // A page in the middle: the log cannot be read past it.
    const uint32_t middle = last_page / 2;
    // The last page is still damaged from the step before, but the reader meets this one first.
    // Since last_page is at least 6, intact pages follow it: with 6 the middle is 3, and pages 4
    // and 5 are still whole.
    corrupt(middle);
    got = read_positions(&end, &st);
    EXPECT_EQ(end, LOG_READ_FAILED);
    EXPECT_EQ(st.kind, OSF_KIND_FILE);
    EXPECT_EQ(st.code, LOG_STATUS_BAD_PAGE);
    ASSERT_FALSE(got.empty());
    for (uint64_t p : got) EXPECT_LT(page_of(p), middle);
}

// A kill between two page writes can leave a file that ends after a full
// page while its last record runs on: the dump tool takes that as the torn
// end, as the reader takes a record cut off by the end of the readable log,
// and shows every whole record before it.
TEST_F(LogReaderTest, AFileEndingAfterAFullPageInsideARecordIsATornEndForTheDumpTool) {
    auto log = new_log();
    TestTable t;
    t.id = 421;
    t.name = "cut";
    t.cols = {{0, 5, 4, false, "id"}, {1, 15, 200, true, "v"}};
    t.uniques = {{1, {0}}};
    for (int i = 0; i < 120; ++i) {
        Row a(2);
        set_int(a.vals[0], 5, uint32_t(i));
        // The lengths run from 100 to 189, so records end at varying places and the page
        // boundaries do not all fall at the same point of a record.
        set_text(a.vals[1], 15, std::string(size_t(100 + i % 90), char('a' + i % 26)));
        ASSERT_EQ(log->LogOp1(&c1, &t, a), LOG_WRITTEN);
    }
    ASSERT_TRUE(log->FlushDurable());
    const uint32_t last_page = log_page_index(log->current_page_id());
    log->CloseFiles();
    ASSERT_GE(last_page, 3u);
    int code = 0;
    // The count includes the tool's first and last line, as do the counts in the loop, so they can
    // be compared directly.
    const size_t whole = dump_lines(log_path, &code).size();
    ASSERT_EQ(code, 0);
    int torn = 0;
    size_t before = 0;
    // Pages are numbered from 0, so keeping last_page of them cuts off exactly the last. The same
    // file is shortened further in each round, which is why the loop has to run downwards:
    // truncating to a larger size would add zero bytes instead of the old pages.
    for (uint32_t keep = last_page; keep >= 2; --keep) {
        SCOPED_TRACE(keep);
        ASSERT_EQ(truncate(log_path.c_str(), off_t(keep) * kPageSize), 0);
        std::vector<std::string> lines = dump_lines(log_path, &code);
        ASSERT_EQ(code, 0) << lines.back();
        torn += lines.back() == "end torn";
        // In the first round before is still 0 and the limit is whole + 1, which allows as many
        // lines as the full log had. Each later round must show fewer lines than the one before
        // it.
        EXPECT_LT(lines.size(), before ? before : whole + 1) << "fewer whole records with fewer pages";
        before = lines.size();
    }
    EXPECT_GT(torn, 0) << "some page boundary falls inside a record";
}

// Bytes no writer of this log emits end reading with the log's failure,
// and no record after them is handed out: an event type above 10 (the
// writer refuses to write one) and an opcode above 51.
TEST_F(LogReaderTest, AnEventTypeAboveTenOrAnUnknownOpcodeFailsTheRead) {
    struct Case {
        const char *what;
        // A header byte holds the opcode in its low six bits, so 0x29 is opcode 41 and 63 is the
        // highest that fits: 63 with both flag bits set is 0xFF.
        std::vector<uint8_t> bytes;
        const char *error;
    };
    // An event record without table id and connection number (header bits
    // 6 and 7): the time (u16 year, month, day, hour, minute, second, u32
    // microseconds), then the u16 type.
    const Case cases[] = {
        {"event type 11", {0x29 | 0xC0, 0xEA, 0x07, 12, 16, 9, 30, 0, 0, 0, 0, 0, 11, 0}, "event record of type 11"},
        {"opcode 52", {52 | 0xC0}, "opcode 52 is no record"},
        {"opcode 63", {63 | 0xC0}, "opcode 63 is no record"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Each case starts from a new file; otherwise the bytes of the case before would end the
        // read first.
        unlink(log_path.c_str());
        auto log = new_log();
        ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
        {
            // The bytes go straight into the stream, past the calls that build proper records, and
            // the hold is given up with the block before the next record is appended.
            LogAppendHold hold(log.get());
            log->Write(k.bytes.data(), uint32_t(k.bytes.size()));
        }
        ASSERT_EQ(log->LogOp10(), LOG_WRITTEN);
        ASSERT_TRUE(log->FlushDurable());
        log->CloseFiles();
        LogReadResult end;
        std::string error;
        std::vector<uint8_t> ops;
        read_all(&end, &ops, nullptr, &error);
        EXPECT_EQ(end, LOG_READ_FAILED);
        // The text of the error is compared as well as the result, so a read that fails for some
        // other reason does not pass for the expected one.
        EXPECT_NE(error.find(k.error), std::string::npos) << error;
        // A record of this opcode was written on each side of the bad bytes, so finding it exactly
        // once shows that the one before was handed out and the one after was not.
        EXPECT_EQ(ops, std::vector<uint8_t>{LOG_OP_LOG_START}) << "nothing after the bad bytes is read";
    }
}

}  // namespace
