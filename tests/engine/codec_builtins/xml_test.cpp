// The XML built-ins' callbacks: the escaping table, name encoding, xmlgen's
// placeholders, and the well-formedness test against xmllint over a table
// of fragments; element texts built from escaped random values by the
// concatenation callback are accepted by xmllint; and the balanced
// concatenation tree, whose joins equal python3's in logarithmic depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "engine/builtins/concat_builtins.h"
#include "engine/builtins/xml_builtins.h"
#include "engine/store/heap.h"
#include "engine/xml/xml_text.h"
#include "tests/engine/codec_builtins/call_support.h"
#include "tests/support/run_program.h"

namespace {

// Tests here call the built-ins through call() on the fixture, or through a hand-built frame where
// an argument is not text, and judge the answers by tables, xmllint or python3. The
// using-declaration makes call() public because the balanced tree test's callback reaches it
// through an XmlCalls pointer, which protected access would not allow from a derived test class.
class XmlCalls : public CallFixture {
public:
    using CallFixture::call;

protected:
    void SetUp() override {
        CallFixture::SetUp();
        xml_install_builtin_services();
    }
    // xmllint's verdict on the text as the content of one element.
    static bool xmllint_accepts(const std::string &dir, const std::string &content) {
        // Each call writes over the same doc.xml, so one directory serves a whole test but two
        // checks in it must not overlap.
        const std::string path = dir + "/doc.xml";
        // The <r> wrapper gives bare text, several elements or nothing at all the single root a
        // document needs. It also means an XML declaration in the content no longer stands at the
        // start of the document, where alone it is allowed.
        write_file(path, "<r>" + content + "</r>");
        std::string out, err;
        return run_program({"xmllint", "--noout", path}, &out, &err) == 0;
    }
    // A NULL result turns into the text <null>, which is an unclosed tag: if it gets into a
    // constructed document, the well-formedness checks refuse it.
    std::string call_string(const Bytes &a, const Bytes &b) {
        return call(fcn_string, DOM_XML, {a, b}).result.value_or("<null>");
    }
};

TEST_F(XmlCalls, EscapingAndNames) {
    // Tab, line feed and carriage return pass unchanged, while byte 1 raises 224. That input is
    // written as two literals because the b after \x01 would otherwise be read as another hex
    // digit.
    const struct {
        std::string in, out;
        int error;
    } escapes[] = {
        {"x<y", "x&lt;y", 0},
        {"a\"b&c'd>e", "a&quot;b&amp;c&apos;d&gt;e", 0},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r", 0},
        {"caf\xC3\xA9", "caf\xC3\xA9", 0},
        {std::string("a\x01") + "b", "", 224},
    };
    for (const auto &c : escapes) {
        Outcome o = call(fcn_xml_encode, DOM_XML, {c.in});
        EXPECT_EQ(o.error, c.error) << c.in;
        if (c.error == 0) {
            EXPECT_EQ(o.result.value_or("<null>"), c.out);
        } else {
            // An error must leave the result NULL, not a partly escaped text.
            EXPECT_FALSE(o.result.has_value());
        }
    }
    // A character that may not stand where it does becomes _xHHHH_ with its code in hex, so the
    // space in "my col" gives _x0020_. Position matters: a digit or hyphen is escaped only in
    // front. "_xy" has its underscore escaped so that it can't be taken for such an escape, and
    // "XmlName" its X because names beginning with xml are reserved.
    const struct {
        std::string in, out;
    } names[] = {
        {"a", "a"},         {"my col", "my_x0020_col"}, {"1st", "_x0031_st"}, {"a:b", "a_x003A_b"},
        {"_xy", "_x005F_xy"}, {"XmlName", "_x0058_mlName"}, {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a-b.c", "a-b.c"}, {"-a", "_x002D_a"},
    };
    for (const auto &c : names) EXPECT_EQ(call(fcn_xml_quotename, DOM_VARCHAR, {c.in}).result.value_or("<null>"), c.out);
    Outcome empty = call(fcn_xml_quotename, DOM_VARCHAR, {std::string()});
    EXPECT_EQ(empty.error, XML_ERR_EMPTY_NAME);
    EXPECT_FALSE(empty.result.has_value());
}

// Names of at most 128 characters (counted as characters, not bytes) are
// encoded into a copy in the given heap; a longer one raises -250 with the
// name and gives none.
TEST_F(XmlCalls, NameTextsUpTo128Characters) {
    a_heap_handle heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    // The owner argument is the heap handle's own value cast to a pointer, not the address of the
    // variable holding it.
    const void *owner = reinterpret_cast<const void *>(heap);
    std::string accents;
    for (int i = 0; i < 128; ++i) accents += "\xC3\xA9";
    // The last accented case is 129 characters in 257 bytes and must fail, where 128 in 256 bytes
    // pass. The empty name succeeds here, though fcn_xml_quotename raises an error for it.
    const struct {
        std::string in;
        bool from_expression;
        int error;
    } cases[] = {
        {"a", false, 0},
        {"my col", true, 0},
        {"xmlish", false, 0},
        {std::string(128, 'n'), false, 0},
        {accents, true, 0},  // 128 characters in 256 bytes
        {std::string(129, 'n'), false, XML_ERR_NAME_TOO_LONG},
        {accents + "e", false, XML_ERR_NAME_TOO_LONG},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char *out = xml_encode_name_text(owner, c.in.c_str(), c.from_expression);
        if (c.error == 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_FALSE(err_pending());
            // The expected text comes from xml_encode_name with the same flag, so this checks the
            // copy and the length limit; the encoding itself is checked by the table in the test
            // above.
            EXPECT_EQ(std::string(out),
                      xml_encode_name(reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size(), c.from_expression));
            heap_free(out);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(err_current_index(), c.error);
            // The name is quoted (the error's parameter room may cut it).
            const std::string quoted = req_error_param(&request.error, 0);
            EXPECT_GE(quoted.size(), 128u);
            // Only as many bytes as the parameter kept are compared, so a cut name passes as long
            // as it is a true prefix.
            EXPECT_EQ(c.in.compare(0, quoted.size(), quoted), 0);
            // Without this the error would still be pending in the empty-name case that follows,
            // which expects none.
            err_clear();
        }
    }
    heap_destroy(&heap);
}

TEST_F(XmlCalls, WellFormedAgreesWithXmllint) {
    const std::string dir = make_temp_dir("xml");
    ASSERT_FALSE(dir.empty());
    // The table holds no expected verdicts: xmllint's exit status decides each one, so a new
    // fragment can be added without working out its answer.
    const std::vector<std::string> fragments = {
        "", "text", "<a/>", "<a>x</a><b/>", "<a b=\"1\" c='2'/>", "<a b=\"1\" b=\"2\"/>", "<a>", "</a>", "<a></b>",
        "<a><b></a></b>", "x &amp; y", "x & y", "&lt;&gt;&quot;&apos;", "&nbsp;", "&#65;&#x42;", "&#0;", "&#xD800;",
        "<!-- c -->", "<!-- a -- b -->", "<![CDATA[<x>]]>", "a ]]> b", "<?pi data?>", "<?xml version=\"1.0\"?>",
        "<a b=1/>", "<a b=\"<\"/>", "<a\tb='x'/>", "<1a/>", "<a:b/>", "caf\xC3\xA9", "bad \xC3", "ctl \x01",
        "<a b=\"x\"c=\"y\"/>", "<a>\xE2\x82\xAC</a>", "<_a-b.c/>",
    };
    for (const std::string &f : fragments) {
        // Ill-formed text is an ordinary answer for the callback, so no fragment may raise an
        // error. The verdict compared with xmllint is taken from xml_is_wellformed directly.
        Outcome o = call(fcn_xml_wellformed, 1, {f});
        EXPECT_EQ(o.error, 0);
        const bool ours = xml_is_wellformed(reinterpret_cast<const uint8_t *>(f.data()), f.size());
        EXPECT_EQ(ours, xmllint_accepts(dir, f)) << f;
    }
    remove_tree(dir);
}

TEST_F(XmlCalls, XmlgenPlaceholders) {
    const Bytes yes = std::string("\x01", 1);
    // Arguments are the well-formedness bit, the template, then name and value pairs. In the first
    // case {$x} is replaced by 1 and {{ by a single brace, giving <r>1{</r>. A want of nullopt
    // means a NULL result.
    const struct {
        const char *name;
        std::vector<Bytes> args;
        Bytes want;
        int error;
    } cases[] = {
        {"a value and an escaped brace", {yes, std::string("<r>{$x}{{</r>"), std::string("x"), std::string("1")},
         std::string("<r>1{</r>"), 0},
        {"a NULL value writes nothing", {yes, std::string("<r>{$x}</r>"), std::string("x"), std::nullopt},
         std::string("<r></r>"), 0},
        {"the second name", {yes, std::string("{$b}{$a}"), std::string("a"), std::string("A"), std::string("b"),
                             std::string("B")}, std::string("BA"), 0},
        {"no argument of that name", {yes, std::string("<r>{$y}</r>"), std::string("x"), std::string("1")},
         std::nullopt, XML_ERR_NO_SUCH_NAME},
        {"a brace before another byte", {yes, std::string("<r>{x}</r>")}, std::nullopt, XML_ERR_BAD_TEMPLATE},
        {"a placeholder not closed", {yes, std::string("<r>{$x")}, std::nullopt, XML_ERR_BAD_TEMPLATE},
        {"a name over 128 bytes", {yes, "{$" + std::string(129, 'n') + "}"}, std::nullopt, XML_ERR_BAD_TEMPLATE},
        {"a template not well-formed", {std::string("\0", 1), std::string("<r>")}, std::nullopt,
         XML_ERR_BAD_TEMPLATE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> domains(c.args.size(), DOM_VARCHAR);
        // The well-formedness bit is an inline bit value.
        a_dfe_domain d;
        dfe_domain_init(&d, DOM_XML, 0, 0, 0);
        dfm_CallFrame f(d, nullptr);
        f.SetArgCount(uint32_t(c.args.size()));
        f.BeginArgs();
        // Only the first byte of the first argument's string is used, as the bit's value; its
        // domain and null flag are then set by hand.
        f.SetArgWords(0, uint8_t((*c.args[0])[0]), 0);
        f.GetArg(0)->domain = 1;
        f.GetArg(0)->null = 0;
        for (size_t i = 1; i < c.args.size(); ++i) {
            if (c.args[i])
                f.SetArgString(uint32_t(i), temp_with(*c.args[i]));
            else
                f.SetArgNull(uint32_t(i));
            // The domain is set for NULL arguments as well, so a missing value still arrives typed
            // as VARCHAR.
            f.GetArg(uint32_t(i))->domain = DOM_VARCHAR;
        }
        f.EndArgs();
        dfm_CallContext ctx{nullptr, nullptr, &conn, 0, {}};
        f.eval_context = &ctx;
        fcn_xmlgen(&f);
        // ctx is declared after the frame and so destroyed before it; clearing the pointer keeps
        // the frame from outliving what it points to.
        f.eval_context = nullptr;
        const int error = err_pending() ? err_current_index() : 0;
        err_clear();
        EXPECT_EQ(error, c.error);
        if (c.want) {
            ASSERT_FALSE(f.result.null);
            EXPECT_EQ(read_all(val_string(f.result)), *c.want);
        } else {
            EXPECT_TRUE(f.result.null);
        }
    }
}

// <name>escaped value</name> items joined by the concatenation callback
// (NULL items vanish), as the element and forest constructions join their
// pieces: every text xmllint accepts.
TEST_F(XmlCalls, ConstructedTextsAreWellFormed) {
    const std::string dir = make_temp_dir("xmlgen");
    ASSERT_FALSE(dir.empty());
    // The fixed seed makes every run build the same texts, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 30; ++round) {
        // The document starts as NULL and stays so while the pieces are NULL; if all five are, the
        // text checked is empty.
        Bytes doc;
        for (int item = 0; item < 5; ++item) {
            std::string value;
            static const char *const kPieces[] = {"a", "b", "<", ">", "&", "\"", "'", " ", "\n", "\xC3\xA9"};
            for (unsigned n = rng() % 12; n > 0; --n) value += kPieces[rng() % 10];
            const std::string name = call(fcn_xml_quotename, DOM_VARCHAR, {"c " + std::to_string(item)}).result.value();
            // About one item in four is NULL, and its value is then never encoded.
            Bytes escaped = rng() % 4 == 0 ? Bytes() : call(fcn_xml_encode, DOM_XML, {value}).result;
            Bytes piece = escaped ? Bytes(call_string(call_string("<" + name + ">", *escaped), "</" + name + ">"))
                                  : Bytes();
            Outcome joined = call(fcn_string, DOM_XML, {doc, piece});
            doc = joined.result;
        }
        const std::string text = doc.value_or("");
        EXPECT_TRUE(xmllint_accepts(dir, text)) << text;
        EXPECT_TRUE(xml_is_wellformed(reinterpret_cast<const uint8_t *>(text.data()), text.size())) << text;
    }
    remove_tree(dir);
}

// One NULL operand counts as empty text, but two give NULL, which must stay distinct from the
// empty text that two empty operands give.
TEST_F(XmlCalls, ConcatenationNullsAndClasses) {
    EXPECT_EQ(call(fcn_string, DOM_LONG_VARCHAR, {std::string("ab"), std::nullopt}).result.value_or("<null>"), "ab");
    EXPECT_FALSE(call(fcn_string, DOM_LONG_VARCHAR, {std::nullopt, std::nullopt}).result.has_value());
    EXPECT_EQ(call(fcn_string, DOM_LONG_VARCHAR, {std::string(), std::string()}).result.value_or("<null>"), "");
    EXPECT_EQ(call(fcn_string, DOM_LONG_VARCHAR, {std::string(), std::string("x")}).result.value_or("<null>"), "x");
    const std::string big = pattern(300000, 4), small = "tail";
    EXPECT_TRUE(call(fcn_string, DOM_LONG_VARCHAR, {big, small}).result.value_or("") == big + small);
    // Classes: 12 string, 13 nstring, 14 binary.
    EXPECT_EQ(concat_result_class(12, 12), 12);
    // A national string on either side makes the result national; the result is binary only when
    // both sides are, and binary with string gives string.
    EXPECT_EQ(concat_result_class(13, 12), 13);
    EXPECT_EQ(concat_result_class(12, 13), 13);
    EXPECT_EQ(concat_result_class(14, 14), 14);
    EXPECT_EQ(concat_result_class(14, 12), 12);
}

// Many pieces joined through the balanced tree and the callback equal
// python3's join, in a tree of logarithmic depth.
struct Piece {
    Bytes value;
    // Joins on the longest path below this piece; 0 for an input piece.
    int depth;
};

TEST_F(XmlCalls, BalancedTreesEqualAPythonJoin) {
    std::mt19937 rng(11);
    std::vector<std::string> lines, verdicts;
    std::vector<std::string> joined;
    for (size_t n : {1u, 2u, 3u, 5u, 8u, 9u, 100u, 1000u}) {
        // A deque keeps its elements in place as it grows at the end, so the pointers in items and
        // those returned by make stay valid while make adds joined pieces. A vector could move
        // them.
        std::deque<Piece> store;
        std::vector<void *> items;
        std::string hexes;
        for (size_t i = 0; i < n; ++i) {
            std::string s;
            for (unsigned k = rng() % 6; k > 0; --k) s += char('a' + rng() % 26);
            // Some pieces are NULL: they count as empty.
            const bool null = rng() % 7 == 0;
            store.push_back(Piece{null ? Bytes() : Bytes(s), 0});
            items.push_back(&store.back());
            // NULL is written as "-" and an empty piece as "=", so the script can tell them apart
            // and splitting on spaces never meets an empty word.
            hexes += (hexes.empty() ? "" : " ") + (null ? std::string("-") : s.empty() ? std::string("=") : hex_text(s));
        }
        struct Ctx {
            XmlCalls *self;
            std::deque<Piece> *store;
        } ctx{this, &store};
        // The lambda captures nothing and gets the fixture and the store through its first
        // argument. A null right child stands for no partner and is joined as NULL, which leaves
        // the left value as it is.
        auto make = [](void *c, void *l, void *r) -> void * {
            Ctx *k = static_cast<Ctx *>(c);
            Piece *a = static_cast<Piece *>(l), *b = static_cast<Piece *>(r);
            Outcome o = k->self->call(fcn_string, DOM_LONG_VARCHAR, {a->value, b ? b->value : Bytes()});
            k->store->push_back(Piece{o.result, 1 + std::max(a->depth, b ? b->depth : 0)});
            return &k->store->back();
        };
        Piece *root = static_cast<Piece *>(concat_build_tree(items, make, &ctx));
        ASSERT_NE(root, nullptr);
        // Finds the smallest depth d with 2^d at least n: 8 pieces give 3, 9 give 4 and 1000 give
        // 10. A single piece gives 0, but the expected depth is raised to 1 because it still
        // passes through make once.
        int want_depth = 0;
        while ((size_t(1) << want_depth) < n) ++want_depth;
        EXPECT_EQ(root->depth, std::max(want_depth, 1)) << n;
        lines.push_back(hexes + " | " + (root->value ? (root->value->empty() ? "=" : hex_text(*root->value)) : "-"));
    }
    ASSERT_TRUE(python_lines(R"(
import sys
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    left, got = line.rstrip('\n').split(' | ')
    words = left.split(' ')
    pieces = [None if w == '-' else b'' if w == '=' else bytes.fromhex(w) for w in words]
    want = None if all(p is None for p in pieces) else b''.join(p for p in pieces if p is not None)
    have = None if got == '-' else b'' if got == '=' else bytes.fromhex(got)
    out.write(('ok' if want == have else 'want %r' % want) + '\n')
)", lines, &verdicts));
    ASSERT_EQ(verdicts.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << lines[i];
}

}  // namespace
