// The expression printer: golden texts per form (infix parentheses, BETWEEN
// ranges, negations handed to the predicate, truth tests, EXISTS, estimates
// under NOT, cut literals, bitwise calls, the generic form), the literal
// writers at their budgets and escapes, times and dates by the formats and
// names of their context, national text in the database's character set,
// and the stack guard on a deep tree.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/build/dfe_printer.h"
#include "engine/build/option_snapshot.h"
#include "engine/ddl/options.h"
#include "engine/expr/dfe_pred.h"
#include "engine/plan/plan_text.h"
#include "engine/search/dfp_object.h"
#include "engine/values/compare_convert.h"
#include "engine/values/datetime.h"
#include "engine/values/datetime_text.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"

using namespace scope_test;
using namespace expr_test;

namespace {

// Each test builds a small tree or a bare value, prints it into a memory stream and compares the
// whole text, so one changed space fails. Fixture owns the connection, the build heap and four
// column nodes; its helpers make nodes, adopt them into that heap and hand them to printed(),
// which runs dfe_print. The literal tests skip the tree and give dfe_print_value a value and a
// budget in output characters. The short-plan hook and the collation resolver are process-wide, so
// whoever sets one clears it again before the test ends.
class Named final : public qog_Quantifier {
public:
    explicit Named(const char *n) : name(n) {}
    int QuantifierKind() const override { return 0; }
    qog_DTB *OwningBlock() const override { return nullptr; }
    const char *CorrelationName() const override { return name; }
    const char *name;
};

// Adds no field to the binary base, so copy_fields has nothing to carry over. The same holds for
// TMul and TLike.
class TSub final : public dfe_Binary {
    EXPR_TEST_NODE(TSub, dfe_Binary, Sub)
private:
    void copy_fields(const TSub &) {}
};
class TMul final : public dfe_Binary {
    EXPR_TEST_NODE(TMul, dfe_Binary, Mul)
private:
    void copy_fields(const TMul &) {}
};
class TLike final : public dfe_NAry {
    EXPR_TEST_NODE(TLike, dfe_NAry, PredLike)
    bool IsPredicate() const override { return true; }

private:
    void copy_fields(const TLike &) {}
};
class TExists final : public dfe_Leaf {
    EXPR_TEST_NODE(TExists, dfe_Leaf, PredExists)
    bool IsPredicate() const override { return true; }
    dfo_Base *GetPlanLink() const override { return plan; }
    // An opaque handle: the printer passes it to the short-plan hook, and a copied node shares the
    // same pointer.
    dfo_Base *plan = nullptr;

private:
    void copy_fields(const TExists &s) { plan = s.plan; }
};
// A constant holding any value (kind ConstString: every constant kind
// prints through the constant form).
class TValue final : public dfe_Leaf {
    EXPR_TEST_NODE(TValue, dfe_Leaf, ConstString)
    bool IsConstant() const override { return true; }
    bool HasCurrentValue() const override { return true; }
    // Hands out a copy made by val_copy, so the node keeps its own value until its destructor
    // releases it.
    bool GetCurrentValue(a_value &v) override {
        val_copy(v, value);
        return true;
    }
    ~TValue() override { val_release(value); }
    a_value value;

private:
    void copy_fields(const TValue &) {}
};

// Gives a LIKE node an estimate to print. It holds no optimizer references, so there is nothing to
// drop.
class TestDfp final : public dfp_Object {
public:
    void DropOptimizerReferences() override {}
    int DfpKind() const override { return DFP_KIND_LIKE; }
};

// Prints the low 32 bits of the pointer as the plan's number and never dereferences it. That lets
// a test use the bare number 7 as a plan and expect "Plan7:0".
void short_plan(const dfo_Base *root, UTBufferedOStream *out, uint32_t flags) {
    out->Printf("Plan%u:%u", uint32_t(reinterpret_cast<uintptr_t>(root)), flags);
}

// Member order matters: rq comes before b because b is constructed from the address of rq's
// connection.
struct Fixture {
    OnRequest rq;
    Build b{&rq.conn};
    Named qa{"a"}, qb{"b"}, qc{"c"}, qx{"x"};
    dfe_Base *a, *b2, *c, *x;
    Fixture() {
        a = col(&qa);
        b2 = col(&qb);
        c = col(&qc);
        x = col(&qx);
        // The hook is global, so it stays set for the life of the fixture, and the destructor puts
        // it back to null for the tests that follow.
        plan_shortPlanHook.printShortPlan = short_plan;
    }
    ~Fixture() { plan_shortPlanHook.printShortPlan = nullptr; }
    // Adoption puts the node in the build heap's care and gives it its node number, so each helper
    // here links its node fully and then adopts it.
    dfe_Base *col(qog_Quantifier *q) {
        auto *f = fresh<TField>(b.heap);
        f->quantifier = q;
        b.heap->Adopt(f);
        return f;
    }
    // Links the children by hand instead of asking the builder, so nothing can fold or regroup
    // them. The rows about parentheses depend on exactly this shape.
    template <class T>
    dfe_Base *bin(dfe_Base *l, dfe_Base *r) {
        T *n = fresh<T>(b.heap);
        n->left = l;
        n->right = r;
        b.heap->Adopt(n);
        return n;
    }
    dfe_Base *integer(int32_t v) {
        a_value value;
        val_init(value);
        val_set_int32(value, 5, v);
        return b.builder.BuildConstant(value);
    }
    // The domain chooses the literal's form: 15 prints in quotes and 22 as 0x with hex digits.
    // val_init has to run before the string is stored, because the node's value starts out unset.
    dfe_Base *text(const std::string &s, int domain) {
        auto *n = fresh<TValue>(b.heap);
        val_init(n->value);
        EXPECT_TRUE(val_set_cstring(n->value, b.heap, s.c_str(), domain));
        b.heap->Adopt(n);
        return n;
    }
    // Goes through the builder's own path: Init with one child, then FinishNode, whose result is
    // the node to use. Opcode 91 is the test for TRUE (its negation prints "x IS NOT TRUE") and 93
    // the test for UNKNOWN.
    dfe_Base *truth(dfe_Base *child, uint32_t op) {
        dfe_Base *n = dfe_PredIsTruth::Create(b.heap);
        dfe_BuildArgs args{};
        args.count = 1;
        args.children[0] = child;
        args.domain = 1;
        args.opcode = op;
        args.meta = dfe_PredIsTruth::Meta();
        n->Init(&b.builder, args);
        return b.builder.FinishNode(n);
    }
    // The estimate hangs on the node as an extra, where the printer looks for it. Selectivity is a
    // fraction: 0.125 prints as 12.5%, and under NOT as 1 - 0.125 = 87.5%. Source is a set of
    // bits, 8 being "Statistics".
    dfe_Base *like(dfe_Base *operand, dfe_Base *pattern, double selectivity, uint16_t source) {
        TLike *n = fresh<TLike>(b.heap);
        n->children = a_dfe_row::create(n, 2);
        n->children->set_node(0, operand);
        n->children->set_node(1, pattern);
        // The count is kept apart from the row, so it must be set to the row's size by hand.
        n->childCount = 2;
        b.heap->Adopt(n);
        auto *p = new (b.heap, HEAP_TAG_MISC) TestDfp();
        p->expression = n;
        p->estimate = dfp_Estimate{selectivity, source};
        n->AddExtra(p);
        return n;
    }
};

// Iterates as unsigned char so that a byte of 0x80 or more cannot become a negative index. 0x5A
// gives 5 and 10, hence "5A".
std::string hex_of(const std::string &s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char ch : s) {
        h += kHex[ch >> 4];
        h += kHex[ch & 15];
    }
    return h;
}

std::string printed(dfe_Base *node, const dfe_print_options *options = nullptr) {
    // Static, so a megabyte of text takes no stack, which matters when the deep-tree test prints
    // on a short one. Calls share the area: each starts again at its beginning, and the text is
    // copied out before returning.
    static char area[1 << 20];
    UTBufOStream out(area, sizeof area);
    dfe_print(node, &out, options);
    return std::string(area, out.Length());
}

TEST(ExpressionPrinter, GoldenTexts) {
    Fixture f;
    dfe_ExprBuilder &bl = f.b.builder;
    dfe_Base *a = f.a, *b = f.b2, *c = f.c, *x = f.x;
    dfe_Base *exists = fresh<TExists>(f.b.heap);
    // Only a number for short_plan to print; no object stands behind it.
    static_cast<TExists *>(exists)->plan = reinterpret_cast<dfo_Base *>(uintptr_t(7));
    f.b.heap->Adopt(exists);
    dfe_Base *bitand_ = fresh<TBitAnd>(f.b.heap);
    static_cast<TBitAnd *>(bitand_)->children = row_of(f.b.heap, {a, b});
    bitand_->childCount = 2;
    f.b.heap->Adopt(bitand_);
    dfe_Base *minus = fresh<TNeg>(f.b.heap);
    static_cast<TNeg *>(minus)->child = x;
    // Adopted before the table below is filled, because the expected text of the generic form
    // contains this node's number.
    f.b.heap->Adopt(minus);
    // Constants in a tree print with a budget of 64. Quotes and dots take 5 of it, so 59 of these
    // 70 characters remain.
    const std::string long_text(70, 'q');
    std::string bytes;
    // The letters vary so that a wrong starting byte would show. At a budget of 64, a cut binary
    // literal keeps 64 / 2 - 5 = 27 bytes.
    for (int i = 0; i < 40; i++) bytes += char('A' + i % 26);
    // Two nodes of one shape: likeB goes under a NOT, while likeA is printed again further down
    // with other options, flags and sources.
    dfe_Base *likeA = f.like(x, f.text("a%", 15), 0.125, 8);
    dfe_Base *likeB = f.like(x, f.text("b%", 15), 0.125, 8);
    // In the BETWEEN rows the two flags exclude the lower and the upper bound, so true, false
    // reads 1<x<=5. Comparison codes 1, 2 and 4 are >, = and <. A negated comparison keeps its
    // operator inside NOT( ) and is not turned into the opposite one.
    const struct {
        dfe_Base *node;
        std::string want;
    } rows[] = {
        {f.bin<TMul>(f.bin<TAdd>(a, b), c), "(a + b) * c"},
        {f.bin<TAdd>(f.bin<TAdd>(a, b), c), "a + b + c"},
        {f.bin<TSub>(a, f.bin<TAdd>(b, c)), "a - (b + c)"},
        {bl.BuildBetween(x, f.integer(1), f.integer(5), true, false), "( 1<x<=5 )"},
        {bl.BuildNot(bl.BuildBetween(x, f.integer(1), f.integer(5), false, false)), "x NOT BETWEEN 1 AND 5"},
        {bl.BuildNot(bl.BuildCompare(x, f.integer(1), 1)), " NOT(x > 1)"},
        {bl.BuildNot(f.truth(x, 91)), "x IS NOT TRUE"},
        {f.truth(x, 93), "x IS UNKNOWN"},
        {bl.BuildNot(exists), " NOT EXISTS(Plan7:0)"},
        {likeA, "x LIKE 'a%' : 12.5% Statistics"},
        {bl.BuildNot(likeB), "x NOT LIKE 'b%' : 87.5% Statistics"},
        {f.text(long_text, 15), "'" + std::string(59, 'q') + "...'"},
        {f.text(bytes, 22), "0x" + hex_of(bytes.substr(0, 27)) + "..."},
        {bitand_, "dfe_Bit_And(a,b)"},
        {minus, "expr" + std::to_string(minus->nodeNumber) + "[x]"},
        {bl.BuildPredConst(-1), "UNKNOWN"},
        {bl.BuildOr(row_of(f.b.heap, {bl.BuildCompare(x, f.integer(1), 2), bl.BuildCompare(x, f.integer(2), 4)})),
         "( (x = 1) OR (x < 2) )"},
    };
    for (const auto &r : rows) {
        // Stops at a builder call that returned null before the printer is given it; the expected
        // text names the row.
        ASSERT_NE(r.node, nullptr) << r.want;
        EXPECT_EQ(printed(r.node), r.want);
    }
    // Without verbose an OR is not wrapped and estimates are not shown.
    dfe_print_options plain;
    dfe_print_options_set(&plain, 0, 0);
    EXPECT_EQ(printed(likeA, &plain), "x LIKE 'a%'");
    // Selectivity 1.0 by flag, and several sources.
    auto *p = static_cast<dfp_Object *>(likeA->FindExtra(DFE_EXTRA_OPTIMIZER_PREDICATE));
    // The flag overrides the stored number: the estimate still holds 0.125, yet 100% is printed.
    p->flagByte = DFP_FLAG_SELECTIVITY_ONE;
    p->estimate.source = 8 | 16 | 512;
    EXPECT_EQ(printed(likeA), "x LIKE 'a%' : 100% Statistics | Index | Bounded");
    // 31 sets all five low bits, which print as the single word "Any" instead of a list of names.
    p->estimate.source = 31;
    EXPECT_EQ(printed(likeA), "x LIKE 'a%' : 100% Any");
}

TEST(ExpressionPrinter, LiteralWritersAtTheirBudgetsAndEscapes) {
    OnRequest rq;
    RequestHeap owner;
    // Prints one varchar at a given budget n. Text longer than n - 5 is cut to n - 5 characters,
    // so with two quotes and three dots the result is exactly n long.
    auto text = [&](const std::string &s, const dfe_print_options &o, int32_t budget) {
        a_value v;
        val_init(v);
        EXPECT_TRUE(val_set_cstring(v, owner.owner(), s.c_str(), 15));
        char area[512];
        UTBufOStream out(area, sizeof area);
        dfe_print_value(&o, &out, v, budget);
        val_release(v);
        return std::string(area, out.Length());
    };
    // The bytes are all 'Z', 0x5A, so the expected text shows directly how many were printed.
    auto binary = [&](uint32_t n, int32_t budget) {
        a_value v;
        val_init(v);
        EXPECT_TRUE(val_set_cstring(v, owner.owner(), std::string(n, 'Z').c_str(), 22));
        char area[512];
        UTBufOStream out(area, sizeof area);
        dfe_print_value(&dfe_listing_print_options, &out, v, budget);
        val_release(v);
        return std::string(area, out.Length());
    };
    dfe_print_options d;
    dfe_print_options_init(&d);
    EXPECT_EQ(d.verbose, 1);
    EXPECT_EQ(d.quoteStrings, 1);
    EXPECT_EQ(d.xmlEscape, 0);
    // A budget of 5 leaves 5 - 5 = 0 characters, so just the dots stand between the quotes.
    EXPECT_EQ(text("abc", d, 5), "'...'");
    EXPECT_EQ(text("it's", d, 64), "'it's'");  // quotes are not doubled: for reading, never parsing
    // Six characters exceed 10 - 5 = 5 and are cut to five; the five characters of the next case
    // just fit.
    EXPECT_EQ(text("abcdef", d, 10), "'abcde...'");
    EXPECT_EQ(text("abcde", d, 10), "'abcde'");
    dfe_print_options esc = d;
    esc.escapeControl = 1;
    EXPECT_EQ(text("a\tb\x01", esc, 64), "'a\\x09b\\x01'");
    // Exempts the tab from escaping as well, while the byte 01 is still written as \x01.
    esc.keepLineBreaks = 1;
    EXPECT_EQ(text("a\tb\x01", esc, 64), "'a\tb\\x01'");
    dfe_print_options xml = d;
    xml.xmlEscape = 1;
    EXPECT_EQ(text("<a href=\"x\">&'", xml, 64), "'&lt;a href=&quot;x&quot;&gt;&amp;&#39;'");
    // A reference that does not fit ends the text with "...".
    EXPECT_EQ(text("ab<", xml, 8), "'ab...'");
    dfe_print_options bare = d;
    bare.quoteStrings = 0;
    EXPECT_EQ(text("abc", bare, 64), "abc");
    // Binary: whole when it fits, else n/2 - 5 bytes; a small budget shows
    // no byte rather than a negative count.
    EXPECT_EQ(binary(3, 64), "0x5A5A5A");
    EXPECT_EQ(binary(40, 64), "0x" + hex_of(std::string(27, 'Z')) + "...");
    EXPECT_EQ(binary(4, 8), "0x...");
    EXPECT_EQ(binary(4, 0), "0x...");
    // Whole it would take 2 + 12 = 14 characters, over 13, so 13 / 2 - 5 = 1 byte is shown. In the
    // next case 2 + 10 = 12 fits exactly.
    EXPECT_EQ(binary(6, 13), "0x5A...");
    EXPECT_EQ(binary(5, 12), "0x5A5A5A5A5A");
}

// Fills the words directly. word0 counts minutes, from midnight for a time and on the calendar's
// scale for dates and timestamps; word1 holds the microseconds within the minute. Nothing is
// allocated, so these values need no release.
a_value datetime_value(int domain, uint32_t word0, uint32_t word1) {
    a_value v;
    val_init(v);
    v.domain = uint8_t(domain);
    v.word0 = word0;
    v.word1 = word1;
    v.null = 0;
    return v;
}

std::string shown(const a_value &v, const dfe_print_options &o) {
    char area[256];
    UTBufOStream out(area, sizeof area);
    dfe_print_value(&o, &out, v, 64);
    return std::string(area, out.Length());
}

// Times, dates and timestamps print by the formats of the options' snapshot,
// else by the current connection's options, with the month names of the
// connection's language.
TEST(ExpressionPrinter, TimesAndDatesTakeTheFormatsAndNamesOfTheirContext) {
    OnRequest rq;
    RequestHeap owner;
    // Arguments are month, day, year; the result is that day's midnight in minutes, so adding 9 *
    // 60 + 5 gives 09:05.
    const uint32_t day = dt_minutes_from_date(12, 17, 2026);
    const a_value date = datetime_value(26, day, 0);
    // 4123456 microseconds are 4.123456 seconds, printed as 04.123: the default format keeps three
    // decimals.
    const a_value stamp = datetime_value(27, day + 9 * 60 + 5, 4123456);
    const a_value time = datetime_value(25, 13 * 60 + 5, 0);
    dfe_print_options o;
    dfe_print_options_init(&o);
    EXPECT_EQ(shown(date, o), "2026-12-17");
    EXPECT_EQ(shown(stamp, o), "2026-12-17 09:05:04.123");
    EXPECT_EQ(shown(time, o), "13:05:00.000");
    // A reference to the live options: the changes below reach the next print although o is not
    // initialised again, since o has no snapshot.
    a_option_set &options = rq.conn.options;
    opt_set_text(&options, OPT_DATE_FORMAT, "Mmm dd, yyyy");
    opt_set_text(&options, OPT_TIMESTAMP_FORMAT, "yyyy/mm/dd hh:nn");
    opt_set_text(&options, OPT_TIME_FORMAT, "hh:nnAA");
    EXPECT_STREQ(o.DateFormat(), "Mmm dd, yyyy");
    EXPECT_EQ(shown(date, o), "Dec 17, 2026");
    EXPECT_EQ(shown(stamp, o), "2026/12/17 09:05");
    EXPECT_EQ(shown(time, o), "01:05PM");
    // The connection's language names the month.
    EXPECT_EQ(dfe_print_date_context(), nullptr);
    a_date_name_table german = *dt_english_names();
    // Months count from zero within the table, so + 11 is December. The other names stay English
    // in this copy.
    german.names[DT_NAME_SHORT_MONTH + 11] = "Dez";
    const a_date_name_table *tables[] = {&german};
    a_date_names names;
    dt_names_with_english(&names, nullptr);
    dt_names_set_tables(&names, tables, 1);
    // The connection only borrows this local, which is destroyed before rq, so the pointer is
    // cleared at the end of the test.
    rq.conn.date_names = &names;
    EXPECT_EQ(dfe_print_date_context(), &names);
    EXPECT_EQ(shown(date, o), "Dez 17, 2026");
    // A snapshot's formats stand, whatever the connection says later.
    opt_set_text(&options, OPT_DATE_FORMAT, "dd.mm.yyyy");
    a_option_snapshot snapshot;
    // Taken between two changes of the date format: the snapshot keeps dd.mm.yyyy, while the
    // connection moves on to yyyy.
    optsnap_take(&snapshot, &rq.conn, owner.owner());
    opt_set_text(&options, OPT_DATE_FORMAT, "yyyy");
    dfe_print_options fixed = o;
    fixed.optionSnapshot = &snapshot;
    EXPECT_EQ(shown(date, fixed), "17.12.2026");
    EXPECT_EQ(shown(stamp, fixed), "2026/12/17 09:05");
    EXPECT_EQ(shown(date, o), "2026");
    optsnap_release(&snapshot);
    rq.conn.date_names = nullptr;
    EXPECT_EQ(shown(date, o), "2026");
}

// A national string prints in the database's character set: with CHAR text
// in windows-1252 and NCHAR text in UTF-8, the two bytes of an e-acute
// print as the one byte E9, and the budget counts converted bytes.
TEST(ExpressionPrinter, NationalTextPrintsInTheDatabasesCharacterSet) {
    OnRequest rq;
    RequestHeap owner;
    value_test::Coll chars{"1252LATIN1", 'a'}, national{"UTF8BIN", 'a'};
    ASSERT_TRUE(chars.ok && national.ok);
    // Static because the resolver is a lambda without captures that returns its address. It is
    // filled anew on each run, as the collations it points to live only as long as the test.
    static a_value_collations sets;
    sets = a_value_collations{chars.get(), national.get(), chars.get(), false};
    val_set_collation_resolver([]() -> const a_value_collations * { return &sets; });
    auto text = [&](const char *bytes, int domain, int32_t budget) {
        a_value v;
        val_init(v);
        EXPECT_TRUE(val_set_cstring(v, owner.owner(), bytes, domain));
        char area[256];
        UTBufOStream out(area, sizeof area);
        dfe_print_value(&dfe_listing_print_options, &out, v, budget);
        val_release(v);
        return std::string(area, out.Length());
    };
    EXPECT_EQ(text("caf\xc3\xa9", 19, 64), "'caf\xe9'");
    // The budget leaves 8 - 5 = 3 bytes after conversion, room for three one-byte characters.
    // Counted in UTF-8, three bytes would hold just one whole character.
    EXPECT_EQ(text("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 19, 8), "'\xe9\xe9\xe9'");
    // Conversion comes first and escaping second: the three bytes of the euro sign become 80, and
    // the listing options then escape the "<".
    EXPECT_EQ(text("\xe2\x82\xac<", 19, 64), "'\x80&lt;'");
    // CHAR text is printed as it is stored.
    EXPECT_EQ(text("caf\xe9", 15, 64), "'caf\xe9'");
    // Must be reset here, because sets points into collations that end with this test. It also
    // prepares the last case, which prints without conversion.
    val_set_collation_resolver(nullptr);
    // One character set for both: the bytes as they are.
    EXPECT_EQ(text("caf\xc3\xa9", 19, 64), "'caf\xc3\xa9'");
}

// Bit strings: the stored count, then 32-bit words (run-compressed) whose
// bytes come in the order read, each from its most significant bit; cut to n - 6 bits when the
// count exceeds n - 3; nothing but "B'...'" at a budget of 6 or less.
TEST(ExpressionPrinter, BitLiteralsAtTheirBudgets) {
    OnRequest rq;
    RequestHeap owner;
    // The stored form: the count, then the words run-compressed.
    auto bits = [&](uint32_t count, std::vector<uint8_t> bytes, int32_t budget) {
        // Rounds up to whole 32-bit words and fills with zeros: 40 bits give (40 + 31) / 32 = 2
        // words, 8 bytes. For 12 bits it also trims the five bytes to four.
        bytes.resize((count + 31) / 32 * 4, 0);
        char stored[256];
        UTBufOStream form(stored, sizeof stored);
        form.Write(&count, 4);
        BitRunWriter writer(&form);
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t w;
            // Copying the bytes as they lie keeps their order in the stored word, whatever the
            // machine's byte order.
            memcpy(&w, &bytes[i], 4);
            writer.PutWord(w);
        }
        // Has to come before form.Length() is read, so that a run still held by the writer is part
        // of the stored value.
        writer.Flush();
        a_value v;
        val_init(v);
        // Stored by length, not as a C string, since the count and the words contain zero bytes.
        EXPECT_TRUE(val_set_string_bytes(v, owner.owner(), reinterpret_cast<const uint8_t *>(stored), form.Length(),
                                         32));
        char area[512];
        UTBufOStream out(area, sizeof area);
        dfe_print_value(&dfe_listing_print_options, &out, v, budget);
        val_release(v);
        return std::string(area, out.Length());
    };
    const std::vector<uint8_t> five = {0xA5, 0xF0, 0x0F, 0x3C, 0xFF};
    // At a budget of 20, 40 bits exceed 17 and 20 - 6 = 14 are shown; with B, two quotes and three
    // dots that makes exactly 20 characters.
    const struct {
        uint32_t count;
        int32_t budget;
        std::string want;
    } rows[] = {
        {12, 64, "B'101001011111'"},
        {12, 6, "B'...'"},
        {12, 0, "B'...'"},
        {0, 64, "B''"},
        {40, 64, "B'1010010111110000000011110011110011111111'"},
        {40, 43, "B'1010010111110000000011110011110011111111'"},  // 40 = n - 3: whole
        {40, 42, "B'101001011111000000001111001111001111...'"},   // 36 bits
        {40, 20, "B'10100101111100...'"},
        {40, 7, "B'1...'"},
    };
    for (const auto &r : rows) EXPECT_EQ(bits(r.count, five, r.budget), r.want) << r.count << " " << r.budget;
    // Runs of all-ones and zero words between literals expand in place.
    EXPECT_EQ(bits(72, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x80}, 128),
              "B'" + std::string(32, '1') + std::string(32, '0') + "10000000'");
}

TEST(ExpressionPrinter, AKeywordTableSharedWithPlans) {
    EXPECT_STREQ(dfe_print_keywords[0], "UNKNOWN");
    EXPECT_STREQ(dfe_print_keywords[DFE_KW_OR], "OR");
    EXPECT_STREQ(dfe_print_keywords[DFE_KW_PLAN], "Plan");
    EXPECT_STREQ(dfe_print_keywords[DFE_KW_SUBQ], "SubQ");
    char area[64];
    UTBufOStream out(area, sizeof area);
    // The operators are written without separators. Read in a row they are >=, >, =, <, <> and <=,
    // six for eight codes, so two codes add no text.
    for (int code = 0; code <= 7; code++) plan_write_cmp_op(&out, code);
    EXPECT_EQ(std::string(area, out.Length()), ">=>=<<><=");
}

TEST(ExpressionPrinter, ADeepTreeStopsAtTheStackGuard) {
    Heap heap;
    OnRequest request;
    dfe_Base *chain = konst(heap, 1);
    // Built in a loop, so only printing recurses. 256 KB over 20000 levels is about 13 bytes a
    // level, far less than a call needs, so the guard is sure to be reached.
    for (int i = 0; i < 20000; i++) chain = neg(heap, chain);
    ShortStack stack(256 * 1024);
    // The counter runs on across tests, so it is read before printing and compared afterwards.
    const uint32_t refusals = dfe_stack_refusals();
    std::string text = printed(chain);
    EXPECT_GT(dfe_stack_refusals(), refusals);
    EXPECT_EQ(request.entry(), uint32_t(DFE_ERR_STACK_EXHAUSTED));
    // rfind from position 0 asks whether the text begins with this. What was written before the
    // guard stopped the descent is kept, and the error is left on the request.
    EXPECT_EQ(text.rfind("expr" + std::to_string(chain->nodeNumber) + "[", 0), 0u);
    // A shallow tree prints whole.
    request.clear();
    // Still on the short stack, and with the earlier error cleared, so the success checked below
    // belongs to this print alone.
    dfe_Base *shallow = add(heap, konst(heap, 2), neg(heap, konst(heap, 3)));
    EXPECT_EQ(printed(shallow), "2 + expr" + std::to_string(shallow->Child(1)->nodeNumber) + "[3]");
    EXPECT_EQ(request.entry(), uint32_t(ERR_SUCCESS));
}

}  // namespace
