// Statement and procedure-call arguments: OPENXML's argument row (656
// without WITH and for a query argument that is not known while
// building), row counts that must be positive integers (447), and a
// variable named by text (565 when none bears the name).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "engine/build/dfe_arguments.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_row.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/query_records.h"
#include "engine/values/hostvar_values.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/build_support.h"

namespace {

// A procedure layer with one procedure of four input parameters, bound
// from the argument expressions the test chooses.
struct Services final : dfe_ProcCallServices {
    const char *name = "OpenXML";
    int procedure = 0;
    bool allowed = true;
    dfe_Base *args[4] = {};
    int marks = 0;
    // The returned address serves as an opaque handle: the test compares it with &s.procedure and
    // nothing reads the int behind it. Clearing allowed turns the lookup into a null result.
    const void *FindProcedure(const pa_TableName *) override { return allowed ? &procedure : nullptr; }
    const char *ProcedureName(const void *) override { return name; }
    uint32_t InputParameterCount(const void *) override { return 4; }
    // Copies the four node pointers the test has put in args into the first four slots of the row,
    // so args must be filled before the builder is called. The array is kept, which lets one test
    // build several rows from the same nodes.
    int BindArguments(dfe_ExprBuilder *, const void *, const pa_TableName *, a_dfe_row *row) override {
        for (uint32_t i = 0; i < 4; i++) row->set_node(i, args[i]);
        return 0;
    }
    void MarkNonConstantArguments(dfe_ExprBuilder *) override { marks++; }
    // The constructor installs this object as the procedure-call services and the destructor
    // removes it. It must therefore stay alive across every build that looks up a procedure, and a
    // second instance would replace the first.
    Services() { dfe_set_proc_call_services(this); }
    ~Services() { dfe_set_proc_call_services(nullptr); }
};

// Answers that variables do not vary and that values are present, so a host variable found in
// supplied counts as known while building.
struct Statement final : dfe_Statement {
    a_hostvar_values *supplied = nullptr;
    bool VariablesVary() const override { return false; }
    uint32_t StoredOptionCount() const override { return 0; }
    void StoredOption(uint32_t, uint32_t *, uint32_t *) const override {}
    a_hostvar_values *SuppliedHostvars() const override { return supplied; }
    bool BuiltWithoutValues() const override { return false; }
};

dfe_Base *text(Build &b, const char *s) { return b.builder.BuildStringConstant(s); }

// Reads through GetCurrentValue, so it also works on nodes that are known without being literals.
// A missing or null value reads as NULL and a value that is not a string as a question mark. The
// buffer starts a little larger than the string and is cut to the byte count dbstr_read returns;
// the text is copied out before the value is released.
std::string string_of(dfe_Base *n) {
    a_value v;
    val_init(v);
    if (!n->GetCurrentValue(v) || v.null) return "NULL";
    if (v.owner != VAL_OWNER_STRING) return "?";
    auto *str = reinterpret_cast<a_string *>(v.word0);
    std::string out(str->length + 8, '\0');
    out.resize(dbstr_read(str, 0, reinterpret_cast<uint8_t *>(&out[0]), uint32_t(out.size())));
    val_release(v);
    return out;
}

TEST(OpenXmlArguments, WithColumnsAddTwoConstantsEach) {
    OnRequest rq;
    RequestHeap values;
    Statement st;
    // The values have to hang on the statement before the heap binds host variables below, since
    // that is the route by which HostVariableNode(0) gets its value of 1.
    st.supplied = a_hostvar_values::create(values.owner(), nullptr);
    a_value one;
    val_init(one);
    val_set_data(one, 1, 0, 5, false);
    st.supplied->set_value(0, one);
    Build b(&rq.conn, &st);
    ASSERT_TRUE(dfe_heap_bind_hostvars(b.heap, false));
    Services s;
    s.args[0] = text(b, "<a><b x='1'/></a>");
    s.args[1] = text(b, "/a/b");
    s.args[2] = b.builder.HostVariableNode(0);  // known, not a literal
    s.args[3] = text(b, "");
    pa_DerivedColumn cols[3] = {};
    const char *names[3] = {"x", "y", "z"};
    char pattern[] = "@x";
    for (int i = 0; i < 3; i++) {
        cols[i].name = const_cast<char *>(names[i]);
        // Chains the definitions as x, y, z with a null next at the end.
        cols[i].next = i < 2 ? &cols[i + 1] : nullptr;
    }
    // Only x gets a pattern, so slots 4 to 9 of the row should read x, @x, y, NULL, z, NULL.
    cols[0].pattern = pattern;
    pa_TableName call;
    memset(&call, 0, sizeof call);
    call.column_defs = cols;
    // Starts at a value other than the expected 0, so the check below proves that the builder
    // wrote it.
    int code = -1;
    const void *procedure = nullptr;
    a_dfe_row *row = b.builder.BuildOpenXmlArguments(&call, &code, &procedure);
    ASSERT_NE(row, nullptr) << error_text(rq);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(procedure, &s.procedure);
    // Four bound parameters come first, then a name and a pattern for each of the three columns,
    // giving 10.
    ASSERT_EQ(row->get_count(), 4u + 6u);
    for (int i = 0; i < 3; i++) {
        dfe_Base *n = row->node(4 + 2 * i);
        EXPECT_TRUE(n->IsConstant());
        EXPECT_EQ(n->domain.domain(), 15);
        EXPECT_EQ(string_of(n), names[i]);
    }
    EXPECT_EQ(string_of(row->node(5)), "@x");
    EXPECT_EQ(string_of(row->node(7)), "NULL");  // no pattern
    EXPECT_EQ(s.marks, 1);  // the host variable
    // The caller owns the returned row and destroys it; the argument nodes stay usable and are
    // bound again in the next build.
    a_dfe_row::destroy(row);

    // Another procedure keeps its own arguments; its WITH adds nothing.
    s.name = "other";
    row = b.builder.BuildOpenXmlArguments(&call, &code, &procedure);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->get_count(), 4u);
    a_dfe_row::destroy(row);
    // A procedure the user may not execute gives no row.
    s.allowed = false;
    // The procedure pointer still holds the handle from the previous call, so the null check below
    // shows that it is reset. No error is pending either, so a caller must tell this null row
    // apart from one that comes with a raised error.
    EXPECT_EQ(b.builder.BuildOpenXmlArguments(&call, &code, &procedure), nullptr);
    EXPECT_EQ(procedure, nullptr);
    EXPECT_FALSE(err_pending());
}

TEST(OpenXmlArguments, NoWithClauseAndANonConstantQueryRaise656) {
    OnRequest rq;
    Build b(&rq.conn);
    Services s;
    a_dfe_domain d;
    dfe_domain_init(&d, 15, 20, 0, 0);
    s.args[0] = text(b, "<a/>");
    s.args[1] = b.builder.BuildPlaceHolder(d, true);  // a column's value: not known while building
    s.args[2] = text(b, "1");
    s.args[3] = text(b, "");
    pa_DerivedColumn col = {};
    col.name = const_cast<char *>("x");
    pa_TableName call;
    memset(&call, 0, sizeof call);
    int code = 0;
    const void *procedure = nullptr;
    // Both conditions for 656 hold at this point, the missing WITH and the unknown query, and the
    // missing WITH is the one reported.
    EXPECT_EQ(b.builder.BuildOpenXmlArguments(&call, &code, &procedure), nullptr);
    EXPECT_EQ(error_text(rq), "656 OPENXML having no WITH clause");
    // The first error has to be cleared, or the second call would start with it still pending.
    rq.clear();
    call.column_defs = &col;
    EXPECT_EQ(b.builder.BuildOpenXmlArguments(&call, &code, &procedure), nullptr);
    EXPECT_EQ(error_text(rq), "656 OPENXML with non-constant query");
    rq.clear();
}

TEST(RowCountArguments, PositiveIntegersKnownWhileBuilding) {
    // The value column is compared only in rows that succeed. The literal column is compared in
    // all of them: '7' converts to 7 and 2 + 3 folds to 5, yet both count as non-literal, while a
    // plain 0 is a literal even where zero is refused.
    const struct {
        const char *text;
        bool allowZero;
        bool ok;
        int32_t value;
        bool literal;
    } cases[] = {
        {"5", false, true, 5, true},      {"0", true, true, 0, true},     {"0", false, false, 0, true},
        {"0 - 1", true, false, -1, false},   {"2 + 3", false, true, 5, false}, {"'7'", false, true, 7, false},
        {"'abc'", false, false, 0, false}, {"NULL", false, false, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        OnRequest rq;
        Build b(&rq.conn);
        Parsed p(c.text);
        a_dfe_statement_marks marks;
        // No row expects 12345, so a success that leaves the output unwritten fails the
        // comparison.
        int32_t out = 12345;
        EXPECT_EQ(b.builder.EvaluatePositiveIntegerArgument(&marks, p.node(), &out, c.allowZero), c.ok)
            << error_text(rq);
        if (c.ok) {
            EXPECT_FALSE(err_pending()) << error_text(rq);
            EXPECT_EQ(out, c.value);
        } else {
            EXPECT_EQ(rq.entry(), 447u);
            rq.clear();
        }
        // The mark is expected on failure too: NULL raises 447 and still sets it. A fresh marks
        // object for each row keeps one case from leaking into the next.
        EXPECT_EQ(marks.nonLiteralRowCount, !c.literal);
    }
}

TEST(VariablesByName, ANameNoVariableBearsRaises565) {
    OnRequest rq;
    Build b(&rq.conn);
    // The failure is reported through the pending error, not through a null pointer: a constant
    // node comes back, so callers have to test the error state.
    dfe_Base *n = b.builder.BuildVariableByName("no_such_variable", 0);
    EXPECT_EQ(error_text(rq), "565 no_such_variable");
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->IsConstant());
    rq.clear();
}

}  // namespace
