// The FOR XML builder fed rows through the aggregate's step, as the
// aggregate will feed it: one call frame for the call site, its arguments
// loaded for each row (the mode, then name/value pairs), the handle the
// step answers handed back on the next row, and forxml2xml trading the
// last handle for the text.
//
// A table of cases gives the texts of RAW, AUTO and EXPLICIT with their
// options and NULL treatments and the errors of EXPLICIT's column names and
// rows; random tables of every markup character, tab/LF/CR and multibyte
// characters come out byte for byte as a python3 model writes them, read
// back through python3's xml.etree as the values put in, and are accepted
// by xmllint; a long result continues on temporary pages; four threads on
// connections of their own build at once, and none takes another's
// builder.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/builtins/xml_builtins.h"
#include "engine/ddl/options.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "engine/xml/for_xml.h"
#include "engine/xml/xml_text.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/run_program.h"

namespace {

// Domain numbers put beside the arguments and read back from the result. They have to equal the
// engine's own numbers, since the step and forxml2xml are handed them as plain values.
enum : int { D_UINT = 6, D_UBIGINT = 8, D_VARCHAR = 15, D_BINARY = 21, D_RID = 29, D_XML = 33 };

// One argument value.
struct V {
    // MARK is a NULL like NUL, told apart only by its domain D_RID. In AUTO rows it stands at the
    // start of a table's columns, and the name paired with it is the element's name: "p" over a
    // MARK gives <p>.
    enum Kind { NUL, TEXT, XML, BIN, MARK, UINT } kind = NUL;
    // Holds the bytes of TEXT, XML and BIN, which differ only in the domain Set gives them; n is
    // read for UINT alone.
    std::string s;
    uint32_t n = 0;
};
// One-letter makers keep the tables of rows below readable. N() is the SQL NULL, while T("") is a
// text of length zero, and the two have different expected results.
V N() { return V{}; }
V T(const std::string &s) { return V{V::TEXT, s, 0}; }
V X(const std::string &s) { return V{V::XML, s, 0}; }
V B(const std::string &s) { return V{V::BIN, s, 0}; }
V M() { return V{V::MARK, "", 0}; }
V U(uint32_t n) { return V{V::UINT, "", n}; }

// Data goes to the python script in hex, so that separators and line ends inside a text cannot
// break up the line that carries it.
std::string hex(const std::string &s) { return hex_text(s); }

// What one run over a table gave: either a text with error 0, or an error entry with its first
// parameter and no text.
struct Outcome {
    std::string text;
    int error = 0;
    std::string param;
    // All three parts count, so a case that expects an error also demands that no text came out
    // and that the parameter matches exactly.
    bool operator==(const Outcome &o) const { return text == o.text && error == o.error && param == o.param; }
};
// Lets a failed EXPECT_EQ, or an assertion that streams an Outcome, show the text and the error
// instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << "text '" << o.text << "' error " << o.error << " param '" << o.param << "'";
}

// Feeds rows to the step over one call frame, as a call site does.
class Feeder {
public:
    // The mode and the names are kept here because each row loads the whole argument list again. A
    // caller that gives no heap runs the step with a null one in its context.
    Feeder(Connection *conn, uint16_t mode, const std::vector<std::string> &names, const void *heap = nullptr)
        : conn_(conn), names_(names) {
        // The result is declared as a 64-bit unsigned number because the step answers with a
        // handle.
        a_dfe_domain d;
        dfe_domain_init(&d, D_UBIGINT, 0, 0, 0);
        frame_.Bind(d, nullptr, nullptr);
        // The mode takes argument 0, then each column takes two. With names {"a", "b"} that makes
        // 5 arguments: names at 1 and 3, values at 2 and 4.
        frame_.SetArgCount(uint32_t(1 + 2 * names.size()));
        mode_ = mode;
        // The frame keeps a pointer to ctx_, a member of this same object, so a Feeder has to stay
        // where it was built.
        ctx_ = dfm_CallContext{heap, nullptr, conn, 0, {}};
        frame_.eval_context = &ctx_;
    }
    // ctx_ is declared after frame_ and is therefore destroyed first; clearing the pointer keeps
    // the frame from holding the address of a context that is gone.
    ~Feeder() { frame_.eval_context = nullptr; }
    // One row; false when the step answered no handle.
    bool Row(const std::vector<V> &values) {
        // The arguments are loaded between BeginArgs and EndArgs, and the step runs only after
        // EndArgs.
        frame_.BeginArgs();
        Set(0, U(mode_));
        // Has to come after Set, which has just written D_UINT into this field.
        frame_.GetArg(0)->domain = 3;
        for (size_t k = 0; k < names_.size(); ++k) {
            Set(uint32_t(1 + 2 * k), T(names_[k]));
            // A row shorter than the list of names is filled up with NULLs, so the argument count
            // stays as bound.
            Set(uint32_t(2 + 2 * k), k < values.size() ? values[k] : N());
        }
        frame_.EndArgs();
        // The first row passes 0, which means no builder yet; later rows pass what the step
        // answered before. A refusal overwrites the stored handle with 0, which is how Run can
        // check that a failed builder left no handle behind.
        handle_ = forxml_step(&frame_, handle_);
        return handle_ != 0;
    }
    uint64_t handle() const { return handle_; }
    // Plants a handle this feeder did not earn, to try the step with a builder of another
    // connection.
    void SetHandle(uint64_t h) { handle_ = h; }

private:
    // Loads argument i from v. In the three short cases the domain is written after the value, so
    // it is the domain set here that the step finds.
    void Set(uint32_t i, const V &v) {
        switch (v.kind) {
        // A plain NULL still carries a type, that of a text column.
        case V::NUL: frame_.SetArgNull(i); frame_.GetArg(i)->domain = D_VARCHAR; break;
        case V::MARK: frame_.SetArgNull(i); frame_.GetArg(i)->domain = D_RID; break;
        case V::UINT: frame_.SetArgWords(i, v.n, 0); frame_.GetArg(i)->domain = D_UINT; break;
        default: {
            DbTempString *s = dbstr_new_temp(nullptr, 100, 1, nullptr, nullptr, false);
            // Appending is skipped for an empty value, which leaves a string of length zero and
            // not a NULL. The case "binary in base64" needs this: B("") must give b="" although
            // NULLs are being omitted.
            EXPECT_TRUE(v.s.empty() || dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>(v.s.data()),
                                                          uint32_t(v.s.size())));
            a_value x;
            val_init(x);
            val_set_string(x, s, v.kind == V::XML ? D_XML : v.kind == V::BIN ? D_BINARY : D_VARCHAR);
            frame_.SetArgValue(i, x);
            // Ends the local value's hold on the string once the argument has been set; without it
            // each text argument would leave a reference behind.
            val_release(x);
        }
        }
    }
    Connection *conn_;
    std::vector<std::string> names_;
    uint16_t mode_ = 0;
    dfm_CallFrame frame_;
    dfm_CallContext ctx_{};
    // 0 until the first row has been accepted, and 0 again after a refused one.
    uint64_t handle_ = 0;
};

// forxml2xml over a handle on a connection: the text, or the empty text.
std::string to_xml(Connection *conn, uint64_t handle) {
    // The call's result is declared as XML, and the check below confirms that the function answers
    // in that domain.
    a_dfe_domain d;
    dfe_domain_init(&d, D_XML, 0, 0, 0);
    dfm_CallFrame f(d, nullptr);
    f.SetArgCount(1);
    f.BeginArgs();
    // The handle travels as two 32-bit words, low one first: 0x7FFFFFFFFFFF goes in as 0xFFFFFFFF
    // and 0x7FFF.
    f.SetArgWords(0, uint32_t(handle), uint32_t(handle >> 32));
    f.GetArg(0)->domain = D_UBIGINT;
    f.EndArgs();
    dfm_CallContext ctx{nullptr, nullptr, conn, 0, {}};
    f.eval_context = &ctx;
    fcn_forxml2xml(&f);
    // ctx is declared after f and is destroyed before it, so the frame must let go of it first.
    f.eval_context = nullptr;
    // Holds for a bad handle as well: the answer is then an empty text, not NULL, and no error is
    // needed to tell the caller.
    EXPECT_FALSE(f.result.null);
    EXPECT_EQ(f.result.domain, D_XML);
    a_string *s = val_string(f.result);
    std::string out(s != nullptr ? s->length : 0, '\0');
    // The string is cut to the number of bytes really read, so a short read shows up as a wrong
    // text in the comparison and not as trailing zero bytes.
    if (!out.empty()) out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), uint32_t(out.size())));
    return out;
}

// Supplies what the tests share: the base fixture's connection and request, the XML services
// installed on top of them, and Run, which takes one table from its first row to its text or
// error.
class ForXml : public TempStringFixture {
protected:
    void SetUp() override {
        TempStringFixture::SetUp();
        xml_install_builtin_services();
    }
    // The option belongs to the connection and stays as set until the next call, so the tests that
    // switch it on put it back to omit when they are done with it.
    void NullTreatment(bool empty) { opt_set(&conn.options, OPT_FOR_XML_NULL_TREATMENT, empty ? 1 : 0); }
    // Feeds the rows until one is refused, then looks for an error. The error decides, not the
    // refusal: an empty table also ends with handle 0, yet it has no error and gives the empty
    // text.
    Outcome Run(uint16_t mode, const std::vector<std::string> &names, const std::vector<std::vector<V>> &rows) {
        Outcome o;
        // Counted before any row is fed, so that both ways out can show that this run left no
        // builder behind.
        const uint32_t live = forxml_live_count();
        Feeder feed(&conn, mode, names);
        for (const auto &r : rows)
            if (!feed.Row(r)) break;
        if (err_pending()) {
            o.error = err_current_index();
            // Copied into o.param before err_clear, because the pointer leads into the request's
            // error record.
            const char *p = req_error_param(&request.error, 0);
            // An error without a parameter compares as the empty string, which is what
            // Error(entry) expects by default.
            o.param = p != nullptr ? p : "";
            err_clear();
            // A failed builder is gone.
            EXPECT_EQ(feed.handle(), 0u);
            EXPECT_EQ(forxml_live_count(), live);
            return o;
        }
        // Taking the text also ends the builder, which is why the live count must be back at its
        // starting value right after.
        o.text = to_xml(&conn, feed.handle());
        EXPECT_EQ(forxml_live_count(), live);
        return o;
    }
};

// Expected results for the table of cases: Text stands for success with no parameter, Error for a
// failure with no text.
Outcome Text(const std::string &t) { return Outcome{t, 0, ""}; }
Outcome Error(int entry, const std::string &param = "") { return Outcome{"", entry, param}; }

// RAW, AUTO and EXPLICIT choose the form, one at a time; ELEMENTS and ROOT are bits added to it.
// EXPLICIT | ROOT is 0x84, for example.
enum : uint16_t { RAW = 1, AUTO = 2, EXPLICIT = 4, ELEMENTS = 0x20, ROOT = 0x80 };
// Error entries as err_current_index reports them. E_FEW is also raised by hand further down, as
// an error that comes from outside the builder.
enum : int { E_EMPTY_NAME = 246, E_TAG = 237, E_DIRECTIVE = 236, E_FIRST = 235, E_PARENT = 234, E_UNUSED = 233,
             E_FEW = 232, E_CDATA = 231, E_UNSUPPORTED = 656, E_CONTROL = 224 };

// Runs each case through Run and compares text, error and parameter, then has xmllint read the
// texts that succeeded.
TEST_F(ForXml, ModesGiveTheirTexts) {
    // A column name reads element!tag!attribute, with an optional directive as a fourth part.
    // Columns of one tag stay NULL in the rows of the other.
    const std::vector<std::string> custOrder{"Tag", "Parent", "Customer!1!id", "Order!2!id"};
    // The first row opens Customer 7 under no parent; the next two have tag 2 and parent 1, so
    // both Orders land inside that Customer. The error cases reuse these columns with one bad tag
    // or parent number.
    const std::vector<std::vector<V>> custRows{
        {U(1), N(), T("7"), N()}, {U(2), U(1), N(), T("70")}, {U(2), U(1), N(), T("71")}};
    const struct Case {
        const char *what;
        // Selects the NULL treatment: true writes b="" or <b/> for a NULL, false leaves the column
        // out.
        bool empty_nulls;
        uint16_t mode;
        std::vector<std::string> names;
        // In AUTO an element is reopened when its own values or those of a table to its left
        // change. In "auto, three levels" y is 2 in both the second and the third row, but x goes
        // from 1 to 2, so <b y="2"> is written twice, once in each <a>.
        std::vector<std::vector<V>> rows;
        // Compared byte for byte, so equivalent forms of XML are not interchangeable here: <E></E>
        // is expected for an element column that was omitted, and <E/> would fail.
        Outcome want;
    } cases[] = {
        {"raw, omit", false, RAW, {"a", "b"}, {{T("1"), N()}}, Text("<row a=\"1\"/>")},
        {"raw, empty", true, RAW, {"a", "b"}, {{T("1"), N()}}, Text("<row a=\"1\" b=\"\"/>")},
        {"raw elements, omit", false, RAW | ELEMENTS, {"a", "b"}, {{T("1"), N()}}, Text("<row><a>1</a></row>")},
        {"raw elements, empty", true, RAW | ELEMENTS, {"a", "b"}, {{T("1"), N()}},
         Text("<row><a>1</a><b/></row>")},
        {"no rows", false, RAW | ROOT, {"a"}, {}, Text("")},
        {"root", false, RAW | ROOT, {"a"}, {{T("1")}, {T("2")}},
         Text("<rowset><row a=\"1\"/><row a=\"2\"/></rowset>")},
        {"names encoded", false, RAW, {"order date", "1st", "a:b", "x_xy", ":a", "xmlns"},
         {{T("1"), T("2"), T("3"), T("4"), T("5"), T("6")}},
         Text("<row order_x0020_date=\"1\" _x0031_st=\"2\" a:b=\"3\" x_x005F_xy=\"4\" _x003A_a=\"5\" xmlns=\"6\"/>")},
        {"escaping", false, RAW | ELEMENTS, {"a", "b"}, {{T("<&>\"'"), T("x\ty\nz\r")}},
         Text("<row><a>&lt;&amp;&gt;&quot;&apos;</a><b>x\ty\nz\r</b></row>")},
        {"binary in base64", false, RAW, {"a", "b"}, {{B(std::string("\x00\xff", 2)), B("")}},
         Text("<row a=\"AP8=\" b=\"\"/>")},
        {"xml kept in elements, escaped in attributes", false, RAW | ELEMENTS, {"a"}, {{X("<b>x</b>")}},
         Text("<row><a><b>x</b></a></row>")},
        {"xml escaped in attributes", false, RAW, {"a"}, {{X("<b>x</b>")}}, Text("<row a=\"&lt;b&gt;x&lt;/b&gt;\"/>")},
        {"multibyte", false, RAW, {"日付"}, {{T("é日😀")}}, Text("<row 日付=\"é日😀\"/>")},
        {"empty name", false, RAW, {""}, {{T("1")}}, Error(E_EMPTY_NAME, "The empty string is not a valid XML element name")},
        {"auto, two tables", false, AUTO, {"p", "id", "c", "x"},
         {{M(), T("1"), M(), T("a")}, {M(), T("1"), M(), T("b")}, {M(), T("2"), M(), T("c")}},
         Text("<p id=\"1\"><c x=\"a\"/><c x=\"b\"/></p><p id=\"2\"><c x=\"c\"/></p>")},
        {"auto elements", false, AUTO | ELEMENTS | ROOT, {"p", "id", "c", "x"},
         {{M(), T("1"), M(), T("a")}, {M(), T("1"), M(), T("b")}, {M(), T("2"), M(), T("c")}},
         Text("<rowset><p><id>1</id><c><x>a</x></c><c><x>b</x></c></p><p><id>2</id><c><x>c</x></c></p></rowset>")},
        {"auto, one table", false, AUTO, {"t", "a", "b"}, {{M(), T("1"), N()}, {M(), T("1"), T("2")}},
         Text("<t a=\"1\"/><t a=\"1\" b=\"2\"/>")},
        {"auto, three levels", false, AUTO, {"a", "x", "b", "y", "c", "z"},
         {{M(), T("1"), M(), T("1"), M(), T("1")}, {M(), T("1"), M(), T("2"), M(), T("2")},
          {M(), T("2"), M(), T("2"), M(), T("3")}},
         Text("<a x=\"1\"><b y=\"1\"><c z=\"1\"/></b><b y=\"2\"><c z=\"2\"/></b></a>"
              "<a x=\"2\"><b y=\"2\"><c z=\"3\"/></b></a>")},
        {"auto, a first parent of NULLs", false, AUTO, {"p", "id", "c", "x"}, {{M(), N(), M(), T("a")}},
         Text("<p><c x=\"a\"/></p>")},
        {"explicit", false, EXPLICIT, custOrder, custRows,
         Text("<Customer id=\"7\"><Order id=\"70\"/><Order id=\"71\"/></Customer>")},
        {"explicit root", false, EXPLICIT | ROOT, custOrder, custRows,
         Text("<rowset><Customer id=\"7\"><Order id=\"70\"/><Order id=\"71\"/></Customer></rowset>")},
        {"explicit element directive", false, EXPLICIT, {"tag", "PARENT", "Customer!1!!element", "Customer!1!n!element"},
         {{U(1), N(), T("a<b"), T("c")}}, Text("<Customer>a&lt;b<n>c</n></Customer>")},
        {"explicit cdata", false, EXPLICIT, {"Tag", "Parent", "Note!1!!cdata"}, {{U(1), N(), T("x<y]]>z")}},
         Text("<Note><![CDATA[x<y]]]]><![CDATA[>z]]></Note>")},
        {"explicit xml directives", false, EXPLICIT, {"Tag", "Parent", "E!1!a!xml", "E!1!!xml"},
         {{U(1), N(), T("<i>1</i>"), T("<j/>")}}, Text("<E><a><i>1</i></a><j/></E>")},
        {"explicit hide, id, idref", false, EXPLICIT, {"Tag", "Parent", "E!1!k!hide", "E!1!i!id", "E!1!r!IDREFS"},
         {{U(1), N(), T("secret"), T("1"), T("2 3")}}, Text("<E i=\"1\" r=\"2 3\"/>")},
        {"explicit NULL under empty", true, EXPLICIT, {"Tag", "Parent", "E!1!a", "E!1!b!element"},
         {{U(1), N(), N(), N()}}, Text("<E a=\"\"><b/></E>")},
        {"explicit NULL under omit", false, EXPLICIT, {"Tag", "Parent", "E!1!a", "E!1!b!element"},
         {{U(1), N(), N(), N()}}, Text("<E></E>")},
        {"explicit siblings and depth", false, EXPLICIT, {"Tag", "Parent", "A!1!i", "B!2!j", "C!3!k"},
         {{U(1), N(), T("1"), N(), N()}, {U(2), U(1), N(), T("2"), N()}, {U(3), U(2), N(), N(), T("3")},
          {U(2), U(1), N(), T("4"), N()}, {U(1), N(), T("5"), N(), N()}},
         Text("<A i=\"1\"><B j=\"2\"><C k=\"3\"/></B><B j=\"4\"/></A><A i=\"5\"/>")},
        {"cdata with an attribute", false, EXPLICIT, {"Tag", "Parent", "Note!1!x!cdata"}, {{U(1), N(), T("t")}},
         Error(E_CDATA)},
        {"parent not open", false, EXPLICIT, custOrder, {{U(1), N(), T("7"), N()}, {U(2), U(3), N(), T("1")}},
         Error(E_PARENT, "3")},
        {"tag 256", false, EXPLICIT, custOrder, {{U(256), N(), T("7"), N()}}, Error(E_TAG, "256")},
        {"tag 0", false, EXPLICIT, custOrder, {{U(0), N(), T("7"), N()}}, Error(E_TAG, "0")},
        {"tag NULL", false, EXPLICIT, custOrder, {{N(), N(), T("7"), N()}}, Error(E_TAG, "NULL")},
        {"parent 300", false, EXPLICIT, custOrder, {{U(1), U(300), T("7"), N()}}, Error(E_TAG, "300")},
        {"tag with no column", false, EXPLICIT, custOrder, {{U(5), N(), T("7"), N()}}, Error(E_UNUSED, "5")},
        {"too few columns", false, EXPLICIT, {"Tag", "Parent"}, {{U(1), N()}}, Error(E_FEW)},
        {"first column", false, EXPLICIT, {"Tags", "Parent", "A!1!a"}, {{U(1), N(), T("1")}},
         Error(E_FIRST, "First column must be named 'Tag'")},
        {"second column", false, EXPLICIT, {"Tag", "Par", "A!1!a"}, {{U(1), N(), T("1")}},
         Error(E_FIRST, "Second column must be named 'Parent'")},
        {"empty tag number", false, EXPLICIT, {"Tag", "Parent", "A!!a"}, {{U(1), N(), T("1")}}, Error(E_TAG, "")},
        {"bad tag number", false, EXPLICIT, {"Tag", "Parent", "A!x!a"}, {{U(1), N(), T("1")}}, Error(E_TAG, "x")},
        {"tag number 256", false, EXPLICIT, {"Tag", "Parent", "A!256"}, {{U(1), N(), T("1")}}, Error(E_TAG, "256")},
        {"xmltext", false, EXPLICIT, {"Tag", "Parent", "A!1!a!xmltext"}, {{U(1), N(), T("1")}},
         Error(E_UNSUPPORTED, "XMLTEXT directive")},
        {"unknown directive", false, EXPLICIT, {"Tag", "Parent", "A!1!a!bold"}, {{U(1), N(), T("1")}},
         Error(E_DIRECTIVE, "bold")},
        {"control character", false, RAW, {"a"}, {{T("ok")}, {T("x\x07y")}}, Error(E_CONTROL)},
    };
    // Gathers the accepted texts so that xmllint can be started once for the lot.
    std::vector<std::string> texts;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NullTreatment(c.empty_nulls);
        const Outcome got = Run(c.mode, c.names, c.rows);
        EXPECT_EQ(got, c.want);
        // The case "names encoded" is left out because its text uses the prefix a: without
        // declaring it. Building a std::string makes this a comparison of characters and not of
        // pointers.
        if (c.want.error == 0 && c.names[0].find(':') == std::string::npos && c.what != std::string("names encoded"))
            texts.push_back(got.text);
    }
    NullTreatment(false);
    // Every text a well-formed XML fragment.
    const std::string dir = make_temp_dir("forxml");
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> args{"xmllint", "--noout"};
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string path = dir + "/t" + std::to_string(i) + ".xml";
        // The wrapper gives each file exactly one root element. Some texts have several elements
        // at the top, such as <t a="1"/><t a="1" b="2"/>, and the case without rows has none.
        write_file(path, "<doc>" + texts[i] + "</doc>");
        args.push_back(path);
    }
    ProgramResult r = run_capture(args);
    // The files go before the result is checked, so a rejected text does not leave the directory
    // behind; xmllint's own output is kept in r.out for the message.
    remove_tree(dir);
    // started separates a missing xmllint from one that ran and rejected a file; both fail the
    // test.
    EXPECT_TRUE(r.started && r.exit_code == 0) << r.out;
}

// A handle is good once, on its own connection: forxml2xml of no handle,
// of a handle naming nothing, or of another connection's handle is the
// empty text (the builder stays for its own connection); the step given a
// handle of another connection adds nothing; an error pending before a
// row ends the builder.
TEST_F(ForXml, HandlesNameOnlyTheirOwnConnectionsBuilders) {
    // The checks below are made against this number, not against zero, so builders that existed
    // before the test do not disturb them.
    const uint32_t live = forxml_live_count();
    Connection other;
    EXPECT_EQ(to_xml(&conn, 0), "");
    // A number that no builder here was given must be treated like no handle at all.
    EXPECT_EQ(to_xml(&conn, 0x7FFFFFFFFFFFull), "");
    {
        Feeder feed(&conn, RAW, {"a"});
        ASSERT_TRUE(feed.Row({T("1")}));
        // The first row creates the builder, so exactly one more is alive.
        EXPECT_EQ(forxml_live_count(), live + 1);
        EXPECT_EQ(to_xml(&other, feed.handle()), "");
        // The same refusal one level down: forxml_take_text answers null when the connection
        // asking is not the builder's own.
        EXPECT_EQ(forxml_take_text(feed.handle(), nullptr, &other), nullptr);
        // The other connection's step cannot add to it.
        Feeder intruder(&other, RAW, {"a"});
        intruder.SetHandle(feed.handle());
        // The refusal is silent: no handle comes back and no error is raised, so only the returned
        // 0 tells the caller.
        EXPECT_FALSE(intruder.Row({T("2")}));
        EXPECT_FALSE(err_pending());
        // Shows both things at once: the failed takes left the builder in place, and the
        // intruder's row with the value 2 did not get into the text.
        EXPECT_EQ(to_xml(&conn, feed.handle()), "<row a=\"1\"/>");
        // Taking the text used the handle up, so a second try finds nothing.
        EXPECT_EQ(to_xml(&conn, feed.handle()), "");
        EXPECT_EQ(forxml_live_count(), live);
    }
    {
        Feeder feed(&conn, RAW, {"a"});
        ASSERT_TRUE(feed.Row({T("1")}));
        // Stands for a failure elsewhere in the statement while a builder is open. The next row
        // must not be added, and the builder must be gone even though nobody takes its text.
        err_raise(E_FEW);
        EXPECT_FALSE(feed.Row({T("2")}));
        // Cleared by hand because this test does not go through Run, which would otherwise do it.
        err_clear();
        EXPECT_EQ(forxml_live_count(), live);
    }
}

// A statement may end without taking its builder's text (an error in
// another operator, a cancelled fetch): the builder stays with its
// connection until the connection goes, and no connection made later in the
// same place reaches it. The text is written apart from the heap of the
// calls that fed it, so it survives that heap: taken after the statement's
// heap is gone and its pages are written over by another heap, it is whole.
TEST_F(ForXml, BuildersOutliveTheirStatementsHeapButNotTheirConnection) {
    const uint32_t live = forxml_live_count();
    // Raw storage for two connections, one after the other at the same address. A builder
    // remembered by its connection's address alone would be found by the second one.
    alignas(Connection) unsigned char place[sizeof(Connection)];
    // Built with placement new, so its destructor has to be called explicitly; the storage itself
    // is just an array on the stack.
    Connection *c = new (place) Connection();
    c->store_database = conn.store_database;  // long texts continue on its temporary pages
    // The handles are copied out as plain numbers, since the feeders that hold them end with the
    // block.
    uint64_t taken_later = 0, left = 0;
    {
        a_heap_handle statement = 0;
        heap_create(&statement, HEAP_KIND_PLAIN);
        // Two builders are open on one connection and their rows alternate, so each row has to
        // reach the right builder through its handle alone.
        Feeder a(c, RAW, {"a"}, reinterpret_cast<const void *>(statement));
        Feeder b(c, RAW, {"b"}, reinterpret_cast<const void *>(statement));
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(a.Row({T("kept " + std::to_string(i))}));
            ASSERT_TRUE(b.Row({T("left")}));
        }
        taken_later = a.handle();
        left = b.handle();
        // The feeders are still in scope but make no further calls; from here on the two builders
        // must not depend on this heap.
        heap_destroy(&statement);
    }
    {
        a_heap_handle other = 0;
        heap_create(&other, HEAP_KIND_PLAIN);
        // 64 blocks of 900 bytes, 57,600 in all, filled with 0xA5. If the text still lay in freed
        // pages that this heap has reused, that pattern would show up in the comparison.
        for (int i = 0; i < 64; ++i) memset(heap_new(reinterpret_cast<const void *>(other), HEAP_TAG_MISC, 900), 0xA5, 900);
        std::string want;
        for (int i = 0; i < 50; ++i) want += "<row a=\"kept " + std::to_string(i) + "\"/>";
        EXPECT_EQ(to_xml(c, taken_later), want);
        heap_destroy(&other);
    }
    // Builder a ended when its text was taken; b, whose text nobody took, is the one left.
    EXPECT_EQ(forxml_live_count(), live + 1);
    // Destroying the connection is what ends builder b, as the count on the next line confirms.
    c->~Connection();
    EXPECT_EQ(forxml_live_count(), live);
    Connection *d = new (place) Connection();
    d->store_database = conn.store_database;
    // No builder was made on d, so any text here could only have come from the connection that
    // stood at this address before.
    EXPECT_EQ(to_xml(d, left), "");
    d->~Connection();
}

// Random tables of texts with every markup character, tab, LF, CR,
// multibyte characters and "]]>", with NULLs, in RAW (attributes and
// elements), AUTO (a parent and a child table) and EXPLICIT (customers and
// their orders with an element and a CDATA column), under both NULL
// treatments: byte for byte the python3 model's text, read back by
// xml.etree as the values put in, and accepted by xmllint. One table is
// long enough that the text continues on temporary pages.
TEST_F(ForXml, RandomTablesAgainstPython) {
    // A fixed seed gives the same tables on each run, so a failing round can be repeated. Adding
    // or moving a call to rng changes all the tables after it.
    std::mt19937 rng(8208);
    // "]]>" and "]" are separate pieces, so runs such as "]]]>" also occur and try the splitting
    // of CDATA sections at their edges.
    const char *pieces[] = {"a", "B", "z", " ", "<", ">", "&", "\"", "'", "\t", "\n", "\r", "é", "日", "😀", "]]>", "]",
                            "x"};
    // most counts pieces, not bytes: text(3) joins 0 to 3 of them, and 0 gives an empty text,
    // which is not a NULL.
    auto text = [&](size_t most) {
        std::string s;
        const size_t n = rng() % (most + 1);
        for (size_t i = 0; i < n; ++i) s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        return s;
    };
    // One value in null_one_in is NULL on average; maybe(4, 4) gives a NULL about every fourth
    // time.
    auto maybe = [&](size_t most, int null_one_in) { return rng() % null_one_in == 0 ? N() : T(text(most)); };
    // "~" cannot occur in hex, so a NULL stays distinct from an empty text, which becomes an empty
    // cell.
    auto cell = [](const V &v) { return v.kind == V::NUL ? std::string("~") : hex(v.s); };
    std::vector<std::string> lines, texts;
    const std::vector<std::string> rawNames{"a", "order date", "1st", "x_xy", "日付", "é"};
    // Written out by hand and not computed, because the model prints names as it gets them; the
    // engine's encoding is thus held against these literals. The blank becomes _x0020_, the
    // leading 1 becomes _x0031_, and the underscore before an x becomes _x005F_.
    const std::string rawEncoded = "a,order_x0020_date,_x0031_st,x_x005F_xy,日付,é";
    for (int round = 0; round < 24; ++round) {
        // Even rounds omit NULLs and odd rounds write them as empty, so each kind, which lasts two
        // rounds, meets both treatments.
        const bool empty = round % 2 == 1;
        NullTreatment(empty);
        const int kind = round / 2 % 4;  // raw, raw elements, auto (both forms), explicit
        const bool elements = round % 4 >= 2;
        // Round 5 is the long table with 3000 rows; the others have 0 to 11, so a table without
        // rows can occur too.
        const int rows = round == 5 ? 3000 : int(rng() % 12);
        std::vector<std::vector<V>> table;
        std::string cells, names, label;
        uint16_t mode = 0;
        std::vector<std::string> columns;
        if (kind <= 1) {
            label = kind == 0 ? "raw" : "rawe";
            mode = kind == 0 ? RAW : RAW | ELEMENTS;
            columns = rawNames;
            names = rawEncoded;
            for (int r = 0; r < rows; ++r) {
                std::vector<V> row;
                for (size_t c = 0; c < rawNames.size(); ++c) row.push_back(maybe(round == 5 ? 3 : 6, 4));
                table.push_back(row);
            }
        } else if (kind == 2) {
            label = elements ? "autoe" : "auto";
            mode = elements ? AUTO | ELEMENTS : AUTO;
            columns = {"p", "pa", "pb", "c", "cx"};
            // Parents repeat over a few rows; pa is never NULL.
            V pa = T(text(3)), pb = maybe(3, 3);
            for (int r = 0; r < rows; ++r) {
                if (rng() % 3 == 0) {
                    // The row number after "#" makes the new parent differ from those before it,
                    // as no piece contains "#". A repeat of the old values would not start a new
                    // element.
                    pa = T(text(3) + "#" + std::to_string(r));
                    pb = maybe(3, 3);
                }
                // Each MARK opens a table's columns: pa and pb belong to p, and cx to c.
                table.push_back({M(), pa, pb, M(), maybe(5, 4)});
            }
        } else {
            label = "explicit";
            mode = EXPLICIT;
            // amount comes after the CDATA column here, yet the model puts it into the start tag,
            // so the builder has to place attributes before content whatever the order of the
            // columns.
            columns = {"Tag", "Parent", "Customer!1!id", "Customer!1!name!element", "Order!2!id", "Order!2!!cdata",
                       "Order!2!amount"};
            // rows counts customers in this form; each is followed at once by 0 to 2 orders, which
            // keeps the parent with tag 1 open when they arrive.
            for (int r = 0; r < rows; ++r) {
                table.push_back({U(1), N(), maybe(4, 4), maybe(6, 3), N(), N(), N()});
                for (int o = int(rng() % 3); o > 0; --o)
                    table.push_back({U(2), U(1), N(), N(), maybe(4, 4), maybe(8, 3), maybe(3, 4)});
            }
        }
        for (const auto &row : table) {
            std::string line;
            bool first = true;
            for (size_t c = 0; c < row.size(); ++c) {
                // Markers, Tag and Parent are the layout, not data.
                if (row[c].kind == V::MARK || (kind == 3 && c < 2)) continue;
                line += (first ? "" : ",") + cell(row[c]);
                first = false;
            }
            // The script needs the tag to know which columns are in use, so it goes in front: a
            // customer with id "7" and no name becomes 1:37,~,~,~,~.
            if (kind == 3) line = std::string(row[0].n == 1 ? "1" : "2") + ":" + line;
            // Rows are joined with ";". Comparing addresses finds the first row, so the list does
            // not begin with an empty one.
            cells += (&row == &table.front() ? "" : ";") + line;
        }
        const Outcome got = Run(mode, columns, table);
        ASSERT_EQ(got.error, 0) << got;
        if (round == 5) {
            EXPECT_GT(got.text.size(), 60000u);
        }
        texts.push_back(got.text);
        // Five fields parted by "|", in the order the script splits them: kind, omit flag, names,
        // cells, text. The flag is the reverse of empty: "1" means that NULLs are left out.
        lines.push_back(label + "|" + (empty ? "0" : "1") + "|" + hex(names) + "|" + cells + "|" + hex(got.text));
    }
    NullTreatment(false);
    // The script builds its own text from the cells and compares it before parsing anything. The
    // values read back are compared after XML's own normalising: CR and CRLF become LF, and in
    // attributes tab and LF become a blank, so "a\tb" is expected back as "a b".
    expect_oracle_agrees(R"PY(
import sys
import xml.etree.ElementTree as ET

def esc(s):
    return s.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;').replace('"', '&quot;').replace("'", '&apos;')
def val(h):
    return None if h == '~' else bytes.fromhex(h).decode('utf-8')
def lines_of(s):
    return s.replace('\r\n', '\n').replace('\r', '\n')
def attr_read(s):
    return ''.join(' ' if c in '\t\n' else c for c in lines_of(s))

def attr(n, v, omit):
    if v is None and omit: return ''
    return ' %s="%s"' % (n, esc(v or ''))
def elem(n, v, omit):
    if v is None: return '' if omit else '<%s/>' % n
    return '<%s>%s</%s>' % (n, esc(v), n)

def model(kind, omit, names, rows):
    out = ''
    if kind in ('raw', 'rawe'):
        for r in rows:
            if kind == 'raw':
                out += '<row' + ''.join(attr(n, v, omit) for n, v in zip(names, r)) + '/>'
            else:
                out += '<row>' + ''.join(elem(n, v, omit) for n, v in zip(names, r)) + '</row>'
    elif kind in ('auto', 'autoe'):
        prev = None
        for pa, pb, cx in rows:
            if (pa, pb) != prev:
                if prev is not None: out += '</p>'
                prev = (pa, pb)
                if kind == 'auto': out += '<p' + attr('pa', pa, omit) + attr('pb', pb, omit)
                else: out += '<p>' + elem('pa', pa, omit) + elem('pb', pb, omit)
                if kind == 'auto': out += '>'
            if kind == 'auto':
                out += '<c' + attr('cx', cx, omit) + '/>'
            else:
                out += '<c>' + elem('cx', cx, omit) + '</c>'
        if prev is not None: out += '</p>'
    else:
        order = cust = False
        for tag, r in rows:
            if order: out += '</Order>'
            order = False
            if tag == 1:
                if cust: out += '</Customer>'
                out += '<Customer' + attr('id', r[0], omit) + '>' + elem('name', r[1], omit)
                cust = True
            else:
                note = (r[3] or '').replace(']]>', ']]]]><![CDATA[>')
                out += '<Order' + attr('id', r[2], omit) + attr('amount', r[4], omit) + '><![CDATA[' + note + ']]>'
                order = True
        if order: out += '</Order>'
        if cust: out += '</Customer>'
    return out

def check_read_back(kind, omit, names, rows, doc):
    # The values as a parser reads them back.
    kids = list(doc)
    if kind in ('raw', 'rawe'):
        assert len(kids) == len(rows)
        for k, r in zip(kids, rows):
            if kind == 'raw':
                want = {n: attr_read(v or '') for n, v in zip(names, r) if v is not None or not omit}
                assert k.attrib == want, (k.attrib, want)
            else:
                want = [(n, lines_of(v or '')) for n, v in zip(names, r) if v is not None or not omit]
                assert [(e.tag, e.text or '') for e in k] == want
    elif kind in ('auto', 'autoe'):
        flat = []
        for p in kids:
            for c in p.findall('c'):
                if kind == 'auto':
                    flat.append((p.get('pa'), p.get('pb'), c.get('cx')))
                else:
                    g = lambda e, n: None if e.find(n) is None else (e.find(n).text or '')
                    flat.append((g(p, 'pa'), g(p, 'pb'), g(c, 'cx')))
        f = attr_read if kind == 'auto' else lines_of
        want = [tuple(None if (v is None and omit) else f(v or '') for v in r) for r in rows]
        assert flat == want, (flat, want)
    else:
        notes = [o.text or '' for c in kids for o in c.findall('Order')]
        want = [lines_of(r[3] or '') for tag, r in rows if tag == 2]
        assert notes == want, (notes, want)

with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        kind, omit, names, cells, got = line.rstrip('\n').split('|')
        omit = omit == '1'
        names = bytes.fromhex(names).decode().split(',')
        rows = []
        for c in (cells.split(';') if cells else []):
            if kind == 'explicit':
                tag, c = c.split(':', 1)
                rows.append((int(tag), [val(x) for x in c.split(',')]))
            else:
                rows.append([val(x) for x in c.split(',')])
        got = bytes.fromhex(got).decode('utf-8')
        want = model(kind, omit, names, rows)
        if want != got:
            out.write('want %r got %r\n' % (want[:300], got[:300]))
            continue
        try:
            check_read_back(kind, omit, names, rows, ET.fromstring('<doc>' + got + '</doc>'))
            out.write('ok\n')
        except Exception as e:
            out.write('read back: %r\n' % (e,))
)PY",
                         lines);
    const std::string dir = make_temp_dir("forxml");
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> args{"xmllint", "--noout"};
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string path = dir + "/r" + std::to_string(i) + ".xml";
        // Wrapped in one root for the same reason as above: a table may give many elements at the
        // top or none.
        write_file(path, "<doc>" + texts[i] + "</doc>");
        args.push_back(path);
    }
    ProgramResult r = run_capture(args);
    remove_tree(dir);
    EXPECT_TRUE(r.started && r.exit_code == 0) << r.out;
}

// Four threads, each on a connection and request of its own, build and
// take small texts at once while trying to take each other's builders
// (never granted); every text is its own and no builder is left.
TEST_F(ForXml, ThreadsBuildAtOnceAndTakeOnlyTheirOwn) {
    const uint32_t live = forxml_live_count();
    constexpr int kThreads = 4, kRounds = 400;
    // Each thread's latest handle, for its neighbour to try. The loop below stores 0, meaning none
    // yet, before a thread can read a slot.
    std::atomic<uint64_t> published[kThreads];
    for (auto &p : published) p.store(0);
    // The threads only count what goes wrong; the counts are checked after the join, on the main
    // thread.
    std::atomic<int> wrong{0}, stolen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Destroyed in reverse order: the scope ends first, then the request, and last the
            // connection that the request points at.
            Connection c;
            a_request q;
            q.connection = &c;
            RequestScope on(&q);
            for (int i = 0; i < kRounds; ++i) {
                Feeder feed(&c, RAW, {"t", "i"});
                const std::string ts = std::to_string(t), is = std::to_string(i);
                // Two rows, the second with a NULL that is to be left out. If either is refused
                // the round is counted once and skipped.
                if (!feed.Row({T(ts), T(is)}) || !feed.Row({T(ts), N()})) {
                    wrong++;
                    continue;
                }
                // Published while the builder is still open, so the neighbour may try the number
                // during the time it names something.
                published[t].store(feed.handle());
                const std::string mine = "<row t=\"" + ts + "\" i=\"" + is + "\"/><row t=\"" + ts + "\"/>";
                // Handles are numbered per connection: another's number
                // names a builder of this connection or none, never theirs.
                const uint64_t theirs = published[(t + 1) % kThreads].load();
                // A number equal to this thread's own handle is skipped, because it would name the
                // builder just made here and taking it would spoil the check below. With that one
                // ruled out, this connection has no other open builder, so any text returned would
                // be somebody else's.
                if (theirs != 0 && theirs != feed.handle() && forxml_take_text(theirs, nullptr, &c) != nullptr)
                    stolen++;
                if (to_xml(&c, feed.handle()) != mine) wrong++;
            }
            // Catches an error left pending on this thread that did not show as a wrong text.
            if (err_pending()) wrong++;
        });
    // Joining first makes the counts final and ends the threads' connections, so the live count at
    // the end covers them too.
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(stolen.load(), 0);
    EXPECT_EQ(forxml_live_count(), live);
}

}  // namespace
