// The XML constructions built from SQL through their factories and run:
// xmlelement, xmlforest, xmlattributes, xmlconcat and xmlgen give the texts
// of a table of cases, folded while building and compiled and run without
// folding, with the result domain xml; the build errors of names; every
// text is accepted by xmllint; random texts of every markup character and
// multibyte characters come out byte for byte as python3's escaping and
// read back through python3's xml.etree; xmlagg and forxml build their
// aggregate nodes over escaped and cast arguments.
#include <gtest/gtest.h>

#include <ctype.h>

#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_compile.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "engine/xml/for_xml.h"
#include "engine/xml/xml_text.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/datetime_builtins/builtin_eval.h"
#include "tests/support/run_program.h"

namespace {

using builtin_test::value_text;

class Xml {
public:
    Xml() {
        blt_registry_start();
        dfm_installCompiler();
        xml_install_builtin_services();
    }
    // Built with folding: the constant's text, "node" when it did not fold.
    std::string Folded(const std::string &sql) {
        Build b(&rq.conn);
        Parsed p(sql);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        if (err_pending() || n == nullptr) return Failure();
        if (!n->IsConstant()) return "node";
        return ConstantText(n);
    }
    // Built without folding, compiled and run.
    std::string Run(const std::string &sql, int *domain = nullptr) {
        Build b(&rq.conn);
        b.heap->noFolding = true;
        Parsed p(sql);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        if (err_pending() || n == nullptr) return Failure();
        if (domain != nullptr) *domain = n->domain.domain();
        if (n->IsConstant()) return ConstantText(n);
        a_value v;
        val_init(v);
        const bool ok = dfm_evaluateNow(v, n, &b.manager, nullptr, nullptr);
        std::string t = err_pending() ? Failure() : ok ? value_text(v) : "none";
        val_release(v);
        return t;
    }
    bool Derived(const std::string &sql, int *domain) {
        Build b(&rq.conn);
        Parsed p(sql);
        a_dfe_domain d;
        const bool ok = b.builder.DeriveDomain(p.node(), d);
        *domain = d.domain();
        rq.clear();
        return ok;
    }
    // The node built (for the aggregates, which only the aggregate
    // operators run).
    // A call written as another built-in of any argument count can be
    // given the id of one whose SQL form takes fewer (forxml is written by
    // the FOR XML clause with its mode alone; its columns come later).
    template <class Check>
    void Node(const std::string &sql, Check check, int as_id = 0) {
        Build b(&rq.conn);
        Parsed p(sql);
        if (as_id != 0) const_cast<pa_Call *>(static_cast<const pa_Call *>(p.node()))->function_id = uint16_t(as_id);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        check(n, err_pending() ? rq.entry() : 0);
        rq.clear();
    }

private:
    std::string ConstantText(dfe_Base *n) { return builtin_test::constant_text(n); }
    std::string Failure() { return rq.take_failure(); }
    OnRequest rq;
};

std::string sql_text(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Every text in a file of its own, all handed to one xmllint run.
bool xmllint_accepts_all(const std::vector<std::string> &texts) {
    const std::string dir = make_temp_dir("xmlfactory");
    if (dir.empty()) return false;
    std::vector<std::string> args{"xmllint", "--noout"};
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string path = dir + "/t" + std::to_string(i) + ".xml";
        write_file(path, "<doc>" + texts[i] + "</doc>");
        args.push_back(path);
    }
    ProgramResult r = run_capture(args);
    remove_tree(dir);
    return r.started && r.exit_code == 0;
}

const int kXml = 33;

TEST(XmlFactories, ConstructionsGiveTheirTexts) {
    Xml x;
    const std::string long_name(128, 'n');
    // Every case is folded while building and also compiled and run; the
    // ones converting an argument to a string show that a cast the builder
    // added runs as it folds (such casts name no conversion routine).
    struct Case {
        std::string sql, expected;
        bool compiled = true;
    } cases[] = {
        {"xmlelement('a')", "<a/>"},
        {"xmlelement('a', 'x<y')", "<a>x&lt;y</a>"},
        {"xmlelement(NULL)", "NULL"},
        {"xmlelement(NULL, 'x')", "NULL"},
        {"xmlelement('a', NULL)", "<a></a>"},
        {"xmlelement('a', 'x', NULL, 'y')", "<a>xy</a>"},
        {"xmlelement('a', xmlattributes(1 AS b))", "<a b=\"1\"/>"},
        {"xmlelement('a', xmlattributes(1 AS b, 'p&q' AS c), 'z')", "<a b=\"1\" c=\"p&amp;q\">z</a>"},
        {"xmlelement('a', xmlattributes(NULL AS b))", "<a/>"},
        {"xmlelement('a', xmlelement('b'), 'c')", "<a><b/>c</a>"},
        {"xmlelement('a b')", "<a_x0020_b/>"},
        {"xmlelement('a', CAST('abc' AS VARBINARY(3)))", "<a>YWJj</a>"},
        {"xmlelement('a', 12, 3.5)", "<a>123.5</a>"},
        {"xmlforest(1 AS a, NULL AS b, 3 AS c)", "<a>1</a><c>3</c>"},
        {"xmlforest('x>' AS a)", "<a>x&gt;</a>"},
        {"xmlforest(NULL AS a)", "NULL"},
        {"xmlforest(xmlelement('x') AS v)", "<v><x/></v>"},
        {"xmlforest(1 AS \"a b\", 2 AS \"xmlk\", 3 AS \"p:q\")", "<a_x0020_b>1</a_x0020_b><_x0078_mlk>2</_x0078_mlk><p_x003A_q>3</p_x003A_q>"},
        {"xmlforest(1 AS " + long_name + ")", "<" + long_name + ">1</" + long_name + ">"},
        {"xmlelement('e', xmlattributes(xmlelement('x') AS v))", "<e v=\"&lt;x/&gt;\"/>"},
        {"xmlconcat('a<')", "a&lt;"},
        {"xmlconcat(xmlelement('a'))", "<a/>"},
        {"xmlconcat(xmlelement('a'), 'b&', NULL, xmlelement('c'))", "<a/>b&amp;<c/>"},
        {"xmlconcat(NULL, NULL)", "NULL"},
        {"xmlgen('<r>{$x}{{</r>', 1 AS x)", "<r>1{</r>"},
        {"xmlgen('<r a=\"{$v}\">{$x}</r>', 'p<q' AS x, 7 AS v)", "<r a=\"7\">p&lt;q</r>"},
        {"xmlgen('<r>{$x}</r>', NULL AS x)", "<r></r>"},
        {"xmlgen('<r/>')", "<r/>"},
        {"xmlgen('<r>{$x}</r>', xmlelement('b') AS x)", "<r><b/></r>"},
    };
    std::vector<std::string> texts;
    for (const Case &k : cases) {
        int domain = -1;
        const std::string folded = x.Folded(k.sql);
        EXPECT_EQ(folded, k.expected) << k.sql;
        const std::string run = k.compiled ? x.Run(k.sql, &domain) : folded;
        EXPECT_EQ(run, k.expected) << k.sql;
        if (k.compiled) {
            EXPECT_EQ(domain, kXml) << k.sql;
        }
        int derived = -1;
        EXPECT_TRUE(x.Derived(k.sql, &derived)) << k.sql;
        EXPECT_EQ(derived, kXml) << k.sql;
        if (run != "NULL") texts.push_back(run);
    }
    EXPECT_TRUE(xmllint_accepts_all(texts));
}

// The build and run errors: -907 (227) for a value without a name, -250
// (567) for a name over 128 characters, -888 (246) for an empty element
// name, -905 (229) for a template that is not well-formed or a bad
// placeholder, -906 (228) for a placeholder no argument names, -911 (224)
// for a control character in a value.
TEST(XmlFactories, ErrorsOfNamesTemplatesAndValues) {
    Xml x;
    struct Case {
        std::string sql, expected;
    } cases[] = {
        {"xmlforest(1 + 2)", "E227"},
        {"xmlforest(1 AS a, 'b')", "E227"},
        {"xmlelement('a', xmlattributes(2))", "E227"},
        {"xmlforest(1 AS " + std::string(129, 'n') + ")", "E567"},
        {"xmlelement('')", "E246"},
        {"xmlgen('<r>{$y}</r>', 1 AS x)", "E228"},
        {"xmlgen('<r>', 1 AS x)", "E229"},
        {"xmlgen('<r>{x}</r>', 1 AS x)", "E229"},
        {"xmlgen('<r>{$" + std::string(129, 'n') + "}</r>', 1 AS x)", "E229"},
        {"xmlelement('a', 'x' || char(1))", "E224"},
        {"xmlforest(char(2) AS a)", "E224"},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(x.Run(k.sql), k.expected) << k.sql;
        EXPECT_EQ(x.Folded(k.sql), k.expected) << k.sql;
    }
}

// Random texts of the markup characters, blanks, tab, line feed, carriage
// return and multibyte characters, as content and as an attribute value:
// the element equals the one python3 writes with its own escaping, and
// python3's xml.etree reads the attribute and the content back (as an XML
// reader does, a line end inside an attribute reads as a blank and a
// carriage return as a line feed). xmllint accepts every element.
TEST(XmlFactories, EscapingEqualsPythonAndReadsBack) {
    Xml x;
    const std::vector<std::string> alphabet = {"<",  ">",  "&",  "\"",         "'",           "\t",
                                               "\n", "\r", " ", "a",          "Z",           "\xC3\xA9",
                                               "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "]]>", "{"};
    std::mt19937 rng(115);
    std::vector<std::string> texts, lines, outs;
    for (int i = 0; i < 120; ++i) {
        std::string t;
        for (int k = int(rng() % 12); k > 0; --k) t += alphabet[rng() % alphabet.size()];
        if (i < int(alphabet.size())) t = alphabet[size_t(i)];
        const std::string sql = "xmlelement('t', xmlattributes(" + sql_text(t) + " AS v), " + sql_text(t) + ")";
        const std::string out = x.Run(sql);
        ASSERT_EQ(out.substr(0, 1), "<") << sql << " " << out;
        EXPECT_EQ(x.Folded(sql), out) << sql;
        texts.push_back(t);
        outs.push_back(out);
        lines.push_back(hex_text(out) + " " + hex_text(t));
    }
    std::vector<std::string> verdicts;
    ASSERT_TRUE(python_lines(R"(
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]).read().split('\n')[:-1]:
    made, text = (bytes.fromhex(p).decode() for p in (line.split(' ') + [''])[:2])
    esc = escape(text, {'"': '&quot;', "'": '&apos;'})
    want = '<t v="' + esc + '">' + esc + '</t>'
    root = ET.fromstring(made)
    content = text.replace('\r\n', '\n').replace('\r', '\n')
    attribute = text.replace('\r\n', ' ').replace('\r', ' ').replace('\n', ' ').replace('\t', ' ')
    verdict = []
    if made != want: verdict.append('bytes')
    if root.tag != 't': verdict.append('tag')
    if root.get('v') != attribute: verdict.append('attribute')
    if (root.text or '') != content: verdict.append('content')
    out.write((' '.join(verdict) or 'ok') + '\n')
)",
                             lines, &verdicts));
    ASSERT_EQ(verdicts.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << hex_text(texts[i]) << " " << outs[i];
    EXPECT_TRUE(xmllint_accepts_all(outs));
}

// Many forest items make a balanced tree; the text equals the items joined.
TEST(XmlFactories, ManyItemsJoinInOrder) {
    Xml x;
    for (int n : {2, 3, 7, 16, 33}) {
        std::string sql = "xmlforest(", want;
        for (int i = 0; i < n; ++i) {
            sql += (i ? ", " : "") + std::to_string(i) + " AS c" + std::to_string(i);
            if (i % 5 == 3) {
                sql += ", NULL AS skipped" + std::to_string(i);
            }
            want += "<c" + std::to_string(i) + ">" + std::to_string(i) + "</c" + std::to_string(i) + ">";
        }
        sql += ")";
        EXPECT_EQ(x.Run(sql), want) << sql;
        EXPECT_EQ(x.Folded(sql), want) << sql;
    }
}

// Values known only when run: the compiled program fills xmlgen's template
// and joins xmlconcat's tree (newid gives a new value each call).
TEST(XmlFactories, CompiledCallsOfRunTimeValues) {
    Xml x;
    auto is_uuid = [](const std::string &t) {
        if (t.size() != 36) return false;
        for (size_t i = 0; i < t.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? t[i] != '-' : !isxdigit(static_cast<unsigned char>(t[i]))) return false;
        }
        return true;
    };
    std::vector<std::string> texts;
    const std::string gen = x.Run("xmlgen('<r a=\"{$y}\">{$x}&amp;{$y}</r>', uuidtostr(newid()) AS x, 'p<q' AS y)");
    ASSERT_EQ(gen.size(), 6 + 6 + 2 + 36 + 5 + 6 + 4u) << gen;
    EXPECT_EQ(gen.substr(0, 14), "<r a=\"p&lt;q\">");
    EXPECT_TRUE(is_uuid(gen.substr(14, 36))) << gen;
    EXPECT_EQ(gen.substr(50), "&amp;p&lt;q</r>");
    texts.push_back(gen);
    const std::string sql = "xmlconcat(uuidtostr(newid()), 'a&', uuidtostr(newid()), xmlelement('e'), uuidtostr(newid()))";
    int domain = -1;
    const std::string cat = x.Run(sql, &domain);
    EXPECT_EQ(domain, kXml);
    ASSERT_EQ(cat.size(), 36 + 6 + 36 + 4 + 36u) << cat;
    EXPECT_TRUE(is_uuid(cat.substr(0, 36))) << cat;
    EXPECT_EQ(cat.substr(36, 6), "a&amp;");
    EXPECT_TRUE(is_uuid(cat.substr(42, 36))) << cat;
    EXPECT_EQ(cat.substr(78, 4), "<e/>");
    EXPECT_TRUE(is_uuid(cat.substr(82))) << cat;
    EXPECT_NE(cat.substr(0, 36), cat.substr(42, 36));
    texts.push_back(cat);
    EXPECT_EQ(x.Run("xmlgen('<r>{$z}</r>', uuidtostr(newid()) AS x)"), "E228");
    EXPECT_TRUE(xmllint_accepts_all(texts));
}

// string's factory expands a call marked as written with AS names into its
// (name, value) pairs before joining (no SQL form of string takes AS names:
// the call is written as xmlforest's and given string's id).
TEST(XmlFactories, StringExpandsNamedArguments) {
    Xml x;
    x.Node("xmlforest(1 AS a, 'x' AS \"b c\", NULL AS d)", [](dfe_Base *n, int error) {
        ASSERT_EQ(error, 0);
        ASSERT_NE(n, nullptr);
        ASSERT_TRUE(n->IsConstant());
        a_value v;
        val_init(v);
        n->GetConstantValue(v);
        EXPECT_EQ(value_text(v), "a1b_x0020_cxd");
        val_release(v);
    }, 192);
    x.Node("xmlforest(1 + 1)", [](dfe_Base *, int error) { EXPECT_EQ(error, 227); }, 192);
}

// xmlagg: an aggregate node (heap tag 510 kind) of operation 125 and domain
// xml over its argument escaped (an xml argument as it is); forxml: the FOR
// XML aggregate of operation 292 and domain unsigned bigint, its column
// names cast to varchar, its values to varchar unless xml or binary, and in
// EXPLICIT mode (bit 2) its first two values to unsigned int.
TEST(XmlFactories, AggregateNodes) {
    Xml x;
    x.Node("xmlagg(uuidtostr(newid()))", [](dfe_Base *n, int error) {
        ASSERT_EQ(error, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(n->IsKind(DFE_KIND_Aggregate));
        EXPECT_EQ(n->GetOpcode(), 125u);
        EXPECT_EQ(n->domain.domain(), kXml);
        ASSERT_EQ(n->ChildCount(), 1u);
        EXPECT_TRUE(n->Child(0)->IsBuiltin(249));
    });
    x.Node("xmlagg(xmlelement('a'))", [](dfe_Base *n, int error) {
        ASSERT_EQ(error, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_FALSE(n->Child(0)->IsBuiltin(249));
        EXPECT_EQ(n->Child(0)->domain.domain(), kXml);
    });
    x.Node("xmlagg(CAST(newid() AS VARBINARY(16)))", [](dfe_Base *n, int error) {
        ASSERT_EQ(error, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(n->Child(0)->IsBuiltin(10));
    });
    x.Node("xmlconcat(1, 'a', 5, 'b', CAST('x' AS VARBINARY(1)), 'c', xmlelement('e'))", [](dfe_Base *n, int error) {
        ASSERT_EQ(error, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(n->IsKind(DFE_KIND_ForXML));
        EXPECT_TRUE(n->IsForXml());
        EXPECT_EQ(n->GetOpcode(), 292u);
        EXPECT_EQ(n->domain.domain(), 8);
        ASSERT_EQ(n->ChildCount(), 7u);
        for (uint32_t i : {1u, 3u, 5u}) EXPECT_EQ(n->Child(i)->domain.storage_class(), 12) << i;
        EXPECT_EQ(n->Child(2)->domain.domain(), 15);
        EXPECT_EQ(n->Child(4)->domain.storage_class(), 14);
        EXPECT_EQ(n->Child(6)->domain.domain(), kXml);
    }, 72);
    x.Node("xmlconcat(4, 'Tag', 1, 'Parent', NULL, 'x!1!a', 7)", [](dfe_Base *n, int error) {
        ASSERT_EQ(error, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->Child(2)->domain.domain(), 6);
        EXPECT_EQ(n->Child(4)->domain.domain(), 6);
        EXPECT_EQ(n->Child(6)->domain.domain(), 15);
    }, 72);
}

// The FOR XML aggregate runs through the call frame made for its node, as
// the machine's aggregate call runs it: the group's accumulator handed in
// as the call's running state (NULL before the first row) and taken back
// after each row; the handle it ends with trades for the builder's text.
TEST(XmlFactories, ForXmlRunsThroughItsCallFrame) {
    Xml x;
    x.Node("xmlconcat(1, 'a', 'x', 'b', 'y')", [](dfe_Base *n, int error) {
        ASSERT_EQ(error, 0);
        ASSERT_NE(n, nullptr);
        ASSERT_TRUE(n->IsKind(DFE_KIND_ForXML));
        dfm_CallFrame frame(n);
        EXPECT_EQ(frame.callback, &dfe_forxml_call_step);
        a_value accumulator;
        val_init(accumulator);
        const char *rows[][2] = {{"1", "<&>"}, {"2", nullptr}, {"3", "z"}};
        uint64_t first = 0;
        for (const auto &row : rows) {
            frame.BeginArgs();
            for (uint32_t i = 0; i < n->ChildCount(); ++i) {
                a_value v;
                val_init(v);
                if (i == 2 || i == 4) {
                    const char *text = row[i == 2 ? 0 : 1];
                    if (text != nullptr) ASSERT_TRUE(val_set_cstr_temp(v, nullptr, text, 15));
                    else v.domain = 15;
                } else {
                    ASSERT_TRUE(n->Child(i)->GetConstantValue(v)) << i;
                }
                if (v.null) frame.SetArgNull(i);
                else frame.SetArgValue(i, v);
                val_release(v);
            }
            frame.EndArgs();
            dfm_CallContext ctx{nullptr, nullptr, conn_current(), 0, {}};
            val_init(ctx.scratch);
            val_copy(ctx.scratch, accumulator);
            frame.Call(&ctx);
            ASSERT_FALSE(err_pending());
            val_release(accumulator);
            val_init(accumulator);
            val_copy(accumulator, ctx.scratch);
            val_release(ctx.scratch);
            ASSERT_FALSE(accumulator.null);
            EXPECT_EQ(accumulator.domain, 8);
            const uint64_t handle = uint64_t(accumulator.word1) << 32 | uint32_t(accumulator.word0);
            EXPECT_NE(handle, 0u);
            if (first == 0) first = handle;
            EXPECT_EQ(handle, first);  // one state for the whole group
            EXPECT_EQ(uint64_t(frame.result.word1) << 32 | uint32_t(frame.result.word0), handle);
        }
        a_string *text = forxml_take_text(first, nullptr, conn_current());
        ASSERT_NE(text, nullptr);
        a_value t;
        val_init(t);
        val_set_string(t, text, 15);
        EXPECT_EQ(value_text(t), "<row a=\"1\" b=\"&lt;&amp;&gt;\"/><row a=\"2\"/><row a=\"3\" b=\"z\"/>");
        val_release(t);
        val_release(accumulator);
    }, 72);
}

}  // namespace

namespace {

// The casts the builder adds to bring an argument to the domain a built-in
// takes name no conversion routine of their own: compiled and run (over
// values known only then) they give what the same call of the value
// folded gives.
TEST(CompiledCasts, ArgumentCastsRunAsTheyFold) {
    Xml x;
    const struct {
        const char *run, *folded;
    } cases[] = {
        {"upper(rand() * 0 + 12.5)", "upper(CAST(12.5 AS DOUBLE))"},
        {"length(rand() * 0 + 3.25)", "length(CAST(3.25 AS DOUBLE))"},
        {"left(CAST(rand() * 0 + 12345 AS INT), 2)", "left(12345, 2)"},
        {"repeat(CAST(rand() * 0 + 7 AS INT), 3)", "repeat(7, 3)"},
        {"length(upper(rand() * 0 + 1))", "length(upper(CAST(1 AS DOUBLE)))"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.run);
        const std::string folded = x.Folded(k.folded);
        ASSERT_NE("node", folded);
        EXPECT_EQ(folded, x.Run(k.run));
    }
}

}  // namespace
