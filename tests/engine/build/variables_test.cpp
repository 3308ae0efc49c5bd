// Procedure variables named by identifiers: found in the current
// procedure scope at its level, built as one variable node per variable and
// flag, their value and declared domain while building; outside a
// procedure, or for a name no variable bears, the identifier rule goes on
// to 647 and the by-name form to 565.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engine/build/dfe_arguments.h"
#include "engine/build/dfe_variables.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/machine/dfm_variables.h"
#include "engine/parser/parse_nodes.h"
#include "engine/procs/proc_variables.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/build_support.h"

namespace {

// Interned names as the procedure layer would hand them out: one address
// per text.
const char kX[] = "x", kY[] = "y", kAmount[] = "amount";
const void *identity(const char *text) {
    static const std::map<std::string, const void *> names = {{"x", kX}, {"y", kY}, {"amount", kAmount}};
    auto it = names.find(text);
    return it != names.end() ? it->second : nullptr;
}
const dfe_VariableNames kNames = {identity};

std::string text_of(const a_value &v) {
    a_string *s = val_string(v);
    if (v.null || s == nullptr) return "<null>";
    std::string out(s->length, '\0');
    out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length));
    return out;
}

struct Names {
    Names() {
        dfe_set_variable_names(&kNames);
        proc_install_variable_services();
    }
    ~Names() { dfe_set_variable_names(nullptr); }
};

struct Identifier {
    pa_ColumnRef ref{};
    explicit Identifier(const char *name, const char *qualifier = nullptr) {
        ref.type = E_COLUMN;
        ref.name = const_cast<char *>(name);
        ref.qualifier = const_cast<char *>(qualifier);
    }
};

TEST(Variables, FoundAtTheScopesLevelAndBuiltOncePerFlag) {
    Names names;
    OnRequest rq;
    proc_Context ctx;
    dfm_Variable *x2 = ctx.variables.Declare(kX, 2, 5);
    ctx.variables.Declare(kX, 1, 3);
    dfm_Variable *amount = ctx.variables.Declare(kAmount, 2, 9);
    ctx.variables.currentLevel = 2;
    ProcContextScope current(&rq.req, &ctx);
    Build b(&rq.conn);
    b.heap->variablesVary = true;  // a statement run again with other values
    Identifier x("x"), qualified("x", "t"), y("y"), am("amount");
    EXPECT_EQ(b.builder.FindVariable(&x.ref), x2);
    EXPECT_EQ(b.builder.FindVariable(&qualified.ref), nullptr);
    EXPECT_EQ(b.builder.FindVariable(&y.ref), nullptr);  // interned, never declared
    // A parsed identifier builds the variable: its declared type, level and
    // name, nullable, never folded while its values vary.
    Parsed p("x + 1");
    dfe_Base *sum = b.builder.BuildExpr(p.node());
    ASSERT_FALSE(err_pending()) << error_text(rq);
    ASSERT_NE(sum, nullptr);
    dfe_Base *var = sum->Child(0)->GetKind() == DFE_KIND_Variable ? sum->Child(0) : sum->Child(1);
    ASSERT_EQ(var->GetKind(), DFE_KIND_Variable);
    auto *v = static_cast<dfe_Variable *>(var);
    EXPECT_EQ(v->varName, kX);
    EXPECT_STREQ(v->varText, "x");
    EXPECT_EQ(v->varNumber, 2);
    EXPECT_EQ(v->domain.domain(), 5);
    EXPECT_TRUE(v->IsNullable());
    // One node per variable and flag.
    EXPECT_EQ(b.builder.BuildVariableNode(&x.ref, 0), var);
    dfe_Base *flagged = b.builder.BuildVariableNode(&x.ref, 1);
    ASSERT_NE(flagged, nullptr);
    EXPECT_NE(flagged, var);
    EXPECT_EQ(static_cast<dfe_Variable *>(flagged)->varFlag, 1u);
    EXPECT_EQ(b.builder.BuildVariableByName("x", 1), flagged);
    // Another level finds the other declaration.
    ctx.variables.currentLevel = 1;
    dfe_Base *outer = b.builder.BuildVariableNode(&x.ref, 0);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(static_cast<dfe_Variable *>(outer)->varNumber, 1);
    EXPECT_EQ(outer->domain.domain(), 3);
    EXPECT_NE(outer, var);
    // The value while building: the current value, the declared domain, a
    // numeric's precision word.
    ctx.variables.currentLevel = 2;
    val_set_int32(x2->value, 5, 41);
    a_value value;
    val_init(value);
    a_dfe_domain d;
    ASSERT_TRUE(b.builder.EvaluateVariable(&x.ref, value, d));
    EXPECT_FALSE(value.null);
    EXPECT_EQ(val_get_int64(value), 41);
    EXPECT_EQ(d.domain(), 5);
    amount->value.prec_scale = uint16_t(12 | 2 << 8);
    ASSERT_TRUE(b.builder.EvaluateVariable(&am.ref, value, d));
    EXPECT_TRUE(value.null);  // declared, never set
    EXPECT_EQ(d.domain(), 9);
    EXPECT_EQ(d.precision(), 12);
    EXPECT_EQ(d.scale(), 2);
    dfe_Base *an = b.builder.BuildVariableNode(&am.ref, 0);
    ASSERT_NE(an, nullptr);
    EXPECT_EQ(an->domain.precision(), 12);
    EXPECT_EQ(an->domain.scale(), 2);
    EXPECT_FALSE(b.builder.EvaluateVariable(&y.ref, value, d));
    val_release(value);
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

// Where the variables keep their values for the statement, a variable's
// value is known while building: read from the context each time it is
// asked for (NULL when the context has none), so an expression over it
// folds; a flagged node, and one made where the variables vary, know none.
// A row variable's column likewise.
TEST(Variables, CurrentValuesAreReadFromTheContextWhereTheyDoNotVary) {
    Names names;
    OnRequest rq;
    proc_Context ctx;
    dfm_Variable *x1 = ctx.variables.Declare(kX, 1, 5);
    ctx.variables.currentLevel = 1;
    val_set_int32(x1->value, 5, 41);
    Build b(&rq.conn);
    dfv_RowValues *row = dfv_RowValues::New(b.heap, 2);
    a_value seven;
    val_init(seven);
    val_set_int32(seven, 5, 7);
    row->SetValue(1, seven);
    row->ValuePtr(1)->defined = 1;
    ctx.AddRowVariable(9, 2, row);
    ProcContextScope current(&rq.req, &ctx);
    Identifier x("x");
    Parsed p("x + 1");
    dfe_Base *sum = b.builder.BuildExpr(p.node());
    ASSERT_FALSE(err_pending()) << error_text(rq);
    a_value v;
    val_init(v);
    ASSERT_TRUE(sum->IsConstant());
    ASSERT_TRUE(sum->GetCurrentValue(v));
    EXPECT_EQ(val_get_int64(v), 42);
    auto *node = static_cast<dfe_Variable *>(b.builder.BuildVariableNode(&x.ref, 0));
    ASSERT_TRUE(node->HasCurrentValue());
    EXPECT_TRUE(dfe_variable_matches(node, x1, 0));
    EXPECT_FALSE(dfe_variable_matches(node, x1, 1));
    // Read afresh each time: a new value, then NULL, then the address.
    val_set_int32(x1->value, 5, -3);
    ASSERT_TRUE(node->GetCurrentValue(v));
    EXPECT_EQ(val_get_int64(v), -3);
    EXPECT_FALSE(node->IsNullValue());
    EXPECT_EQ(node->CurrentValueAddress(), &x1->value);
    val_release_to_null(x1->value);
    EXPECT_TRUE(node->IsNullValue());
    ASSERT_TRUE(node->GetCurrentValue(v));
    EXPECT_TRUE(v.null);
    EXPECT_EQ(v.domain, 5);
    // Equal variables hash alike; another level hashes as another variable.
    auto *again = dfe_Variable::Create(b.heap, kX, "x", 1, node->domain);
    auto *other = dfe_Variable::Create(b.heap, kX, "x", 2, node->domain);
    EXPECT_EQ(again->GetHash(), node->GetHash());
    EXPECT_NE(other->GetHash(), node->GetHash());
    // A flag word of its own: no value while building.
    auto *flagged = static_cast<dfe_Variable *>(b.builder.BuildVariableNode(&x.ref, 1));
    EXPECT_FALSE(flagged->HasCurrentValue());
    EXPECT_FALSE(flagged->GetCurrentValue(v));
    // The row variable's column: its value, NULL for a column it does not
    // have, an address only for one it has.
    a_dfe_domain intDomain;
    dfe_domain_init(&intDomain, 5, 0, 0, 0);
    auto *col = dfe_RowVarColumn::Create(b.heap, 9, 2, 1, intDomain);
    auto *missing = dfe_RowVarColumn::Create(b.heap, 9, 2, 5, intDomain);
    ASSERT_TRUE(col->GetCurrentValue(v));
    EXPECT_EQ(val_get_int64(v), 7);
    EXPECT_FALSE(col->IsNullValue());
    EXPECT_EQ(col->CurrentValueAddress(), row->ValuePtr(1));
    ASSERT_TRUE(missing->GetCurrentValue(v));
    EXPECT_TRUE(v.null);
    EXPECT_TRUE(missing->IsNullValue());
    EXPECT_EQ(missing->CurrentValueAddress(), nullptr);
    EXPECT_NE(col->GetHash(), missing->GetHash());
    // Outside any procedure context: NULL, and no address.
    {
        proc_Context none;
        ProcContextScope empty(&rq.req, &none);
        ASSERT_TRUE(node->GetCurrentValue(v));
        EXPECT_TRUE(v.null);
        EXPECT_EQ(node->CurrentValueAddress(), nullptr);
    }
    // Made where the variables vary: nothing known.
    Build varying(&rq.conn);
    varying.heap->variablesVary = true;
    auto *unknown = dfe_Variable::Create(varying.heap, kX, "x", 1, intDomain);
    auto *unknownCol = dfe_RowVarColumn::Create(varying.heap, 9, 2, 1, intDomain);
    EXPECT_FALSE(unknown->HasCurrentValue());
    EXPECT_FALSE(unknownCol->HasCurrentValue());
    EXPECT_FALSE(unknownCol->GetCurrentValue(v));
    EXPECT_EQ(unknownCol->CurrentValueAddress(), nullptr);
    val_release(v);
    ctx.RemoveRowVariable(9, 2);
    delete row;
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

// Parse trees evaluated while building read a variable's value as it is
// now: alone, converted to a domain or a type, and as an operand of the
// predicates' own evaluation (which would otherwise build a variable node
// that never folds).
TEST(Variables, ParseTreeValuesReadTheCurrentValue) {
    Names names;
    OnRequest rq;
    proc_Context ctx;
    dfm_Variable *x = ctx.variables.Declare(kX, 1, 5);
    dfm_Variable *amount = ctx.variables.Declare(kAmount, 1, 9);
    ctx.variables.currentLevel = 1;
    ProcContextScope current(&rq.req, &ctx);
    Build b(&rq.conn);
    val_set_int32(x->value, 5, 41);
    a_value v;
    val_init(v);
    Parsed px("x");
    ASSERT_TRUE(b.builder.EvaluateParseValue(px.node(), v)) << error_text(rq);
    EXPECT_EQ(val_get_int64(v), 41);
    EXPECT_EQ(v.domain, 5);
    // Into a varchar exactly (mode 2), and to a double's type.
    a_dfe_domain text;
    dfe_domain_init(&text, 15, 10, 0, 0);
    ASSERT_TRUE(b.builder.EvaluateToDomain(px.node(), v, text, 2)) << error_text(rq);
    EXPECT_EQ(v.domain, 15);
    EXPECT_EQ(text_of(v), "41");
    ASSERT_TRUE(b.builder.EvaluateParseValueToType(px.node(), v, 12)) << error_text(rq);
    EXPECT_EQ(v.domain, 12);
    EXPECT_EQ(val_get_real(v), 41.0);
    // A numeric variable keeps its precision word.
    amount->value.prec_scale = uint16_t(12 | 2 << 8);
    Parsed pa("amount");
    ASSERT_TRUE(b.builder.EvaluateParseValue(pa.node(), v));
    EXPECT_TRUE(v.null);
    EXPECT_EQ(v.prec_scale, uint16_t(12 | 2 << 8));
    // The predicates' evaluation without building: x = 41, x IN (1, 41),
    // x BETWEEN 40 AND 42, NOT (x < 5).
    for (const char *text : {"x = 41", "x IN (1, 41)", "x BETWEEN 40 AND 42", "NOT (x < 5)", "41 = x"}) {
        Parsed p(text, kSearchCondition);
        ASSERT_TRUE(b.builder.EvaluateConstant(p.node(), v)) << text << ": " << error_text(rq);
        EXPECT_FALSE(v.null) << text;
        EXPECT_EQ(v.word0 & 0xFF, 1u) << text;
    }
    val_set_int32(x->value, 5, 3);
    Parsed p("x = 41", kSearchCondition);
    ASSERT_TRUE(b.builder.EvaluateConstant(p.node(), v));
    EXPECT_EQ(v.word0 & 0xFF, 0u);
    // Outside the variable's text, a literal that does not convert.
    Parsed bad("'abc'");
    EXPECT_FALSE(b.builder.EvaluateParseValueToType(bad.node(), v, 5));
    rq.clear();
    val_release(v);
}

// A manager that answers every plain name as a column: only the variable
// look-up answers a name asked for as a variable.
struct EveryNameAColumn final : dfe_BuildManager {
    dfe_BuildHeap *heap;
    dfe_Base *column;
    EveryNameAColumn(dfe_BuildHeap *h, dfe_Base *c) : heap(h), column(c) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *, const pa_Node *) override { return column; }
    dfe_BuildHeap *GetHeap() override { return heap; }
};

TEST(Variables, ByNameOnlyAVariableAnswersAndAFlagIsOne) {
    Names names;
    OnRequest rq;
    proc_Context ctx;
    ctx.variables.Declare(kX, 1, 5);
    ctx.variables.currentLevel = 1;
    ProcContextScope current(&rq.req, &ctx);
    Build b(&rq.conn);
    a_dfe_domain d;
    dfe_domain_init(&d, 15, 10, 0, 0);
    EveryNameAColumn m(b.heap, b.builder.BuildPlaceHolder(d, true));
    dfe_ExprBuilder builder(&m);
    Parsed p("x");
    EXPECT_EQ(builder.BuildExpr(p.node()), m.column);  // the identifier rule: the manager first
    dfe_Base *v = builder.BuildVariableByName("x", 0);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->GetKind(), DFE_KIND_Variable) << error_text(rq);
    EXPECT_EQ(static_cast<dfe_Variable *>(v)->varFlag, 0u);
    // Any nonzero flag makes the variable's flag 1: one node for all of them.
    dfe_Base *flagged = builder.BuildVariableByName("x", 6);
    ASSERT_EQ(flagged->GetKind(), DFE_KIND_Variable);
    EXPECT_EQ(static_cast<dfe_Variable *>(flagged)->varFlag, 1u);
    EXPECT_EQ(builder.BuildVariableByName("x", 1), flagged);
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

// Row counts (TOP, START AT) read a procedure variable's current value.
TEST(Variables, RowCountsReadAVariablesCurrentValue) {
    Names names;
    OnRequest rq;
    proc_Context ctx;
    dfm_Variable *x = ctx.variables.Declare(kX, 1, 7);  // bigint
    ctx.variables.currentLevel = 1;
    ProcContextScope current(&rq.req, &ctx);
    Build b(&rq.conn);
    Parsed p("x");
    const struct {
        bool null;
        int64_t value;
        bool ok;
    } cases[] = {{false, 12, true}, {false, 0, false}, {false, 3000000000ll, false}, {true, 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        if (c.null) {
            val_release_to_null(x->value);
            x->value.null = 1;
        } else {
            ASSERT_TRUE(val_set_int64(x->value, 7, c.value, nullptr));
        }
        a_dfe_statement_marks marks;
        int32_t out = -1;
        EXPECT_EQ(b.builder.EvaluatePositiveIntegerArgument(&marks, p.node(), &out, false), c.ok) << error_text(rq);
        EXPECT_TRUE(marks.nonLiteralRowCount);
        if (c.ok) {
            EXPECT_EQ(out, c.value);
        } else {
            EXPECT_EQ(rq.entry(), 447u) << error_text(rq);
            rq.clear();
        }
    }
}

TEST(Variables, NamesNoVariableBearsRaiseAsBefore) {
    Names names;
    const struct {
        bool in_procedure;
        const char *name;
    } cases[] = {{false, "x"}, {true, "y"}, {true, "nobody"}};
    for (const auto &c : cases) {
        OnRequest rq;
        proc_Context ctx;
        ctx.variables.Declare(kX, 1, 5);
        ctx.variables.currentLevel = 1;
        std::unique_ptr<ProcContextScope> current;
        if (c.in_procedure) current = std::make_unique<ProcContextScope>(&rq.req, &ctx);
        Build b(&rq.conn);
        Parsed p(std::string(c.name) + " + 1");
        b.builder.BuildExpr(p.node());
        EXPECT_EQ(error_text(rq), std::string("647 ") + c.name) << c.name;
        rq.clear();
        dfe_Base *n = b.builder.BuildVariableByName(c.name, 0);
        EXPECT_EQ(error_text(rq), std::string("565 ") + c.name) << c.name;
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(n->IsConstant());
        rq.clear();
    }
}

// Where finishing shares nothing (a procedure's evaluation heap), the heap
// still keeps one node per variable, level and flag.
TEST(Variables, OneNodePerVariableWhereFinishingSharesNothing) {
    Names names;
    OnRequest rq;
    proc_Context ctx;
    ctx.variables.Declare(kX, 1, 5);
    ctx.variables.Declare(kY, 1, 5);
    ctx.variables.currentLevel = 1;
    ProcContextScope current(&rq.req, &ctx);
    for (int shares = 0; shares < 2; shares++) {
        SCOPED_TRACE(shares == 0 ? "noFolding" : "noSharing");
        Build b(&rq.conn);
        (shares == 0 ? b.heap->noFolding : b.heap->noSharing) = true;
        b.heap->variablesVary = true;
        Identifier x("x"), y("y");
        dfe_Base *first = b.builder.BuildVariableNode(&x.ref, 0);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(b.builder.BuildVariableNode(&x.ref, 0), first);
        Parsed p("x + x");
        dfe_Base *sum = b.builder.BuildExpr(p.node());
        ASSERT_NE(sum, nullptr) << error_text(rq);
        EXPECT_EQ(sum->Child(0), first);
        EXPECT_EQ(sum->Child(1), first);
        dfe_Base *flagged = b.builder.BuildVariableNode(&x.ref, 1);
        EXPECT_NE(flagged, first);
        EXPECT_EQ(b.builder.BuildVariableNode(&x.ref, 1), flagged);
        EXPECT_NE(b.builder.BuildVariableNode(&y.ref, 0), first);
    }
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

// Where the connection lets a name no variable bears stand as a variable,
// the name builds as NULL, in a procedure or outside one, by the
// identifier rule and by name; a NULL row count then passes and leaves the
// count as it was. A declared variable is still itself.
TEST(Variables, UndefinedVariablesAreNullWhereTheConnectionAllowsThem) {
    Names names;
    for (bool in_procedure : {false, true}) {
        SCOPED_TRACE(in_procedure ? "in a procedure" : "outside");
        OnRequest rq;
        rq.conn.allows_undefined_variables = true;
        proc_Context ctx;
        dfm_Variable *x = ctx.variables.Declare(kX, 1, 5);
        ctx.variables.currentLevel = 1;
        std::unique_ptr<ProcContextScope> current;
        if (in_procedure) current = std::make_unique<ProcContextScope>(&rq.req, &ctx);
        Build b(&rq.conn);
        Parsed p("nobody + 1");
        dfe_Base *sum = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << error_text(rq);
        ASSERT_NE(sum, nullptr);
        EXPECT_TRUE(sum->IsNullValue());
        dfe_Base *byName = b.builder.BuildVariableByName("nobody", 0);
        ASSERT_FALSE(err_pending()) << error_text(rq);
        EXPECT_TRUE(byName->IsNullValue());
        Identifier xi("x");
        dfe_Base *xn = b.builder.BuildVariableNode(&xi.ref, 0);
        ASSERT_NE(xn, nullptr);
        if (in_procedure)
            EXPECT_EQ(xn->GetKind(), DFE_KIND_Variable);
        else
            EXPECT_TRUE(xn->IsNullValue());
        // Row counts: a NULL variable or an undefined name passes, out
        // unchanged; a value still has to be positive.
        val_release_to_null(x->value);
        for (const char *text : {"x", "nobody"}) {
            if (!in_procedure && text[0] == 'x') continue;
            Parsed count(text);
            a_dfe_statement_marks marks;
            int32_t out = -1;
            EXPECT_TRUE(b.builder.EvaluatePositiveIntegerArgument(&marks, count.node(), &out, false))
                << text << ": " << error_text(rq);
            EXPECT_EQ(out, -1) << text;
        }
        if (in_procedure) {
            val_set_int32(x->value, 5, 0);
            Parsed count("x");
            a_dfe_statement_marks marks;
            int32_t out = -1;
            EXPECT_FALSE(b.builder.EvaluatePositiveIntegerArgument(&marks, count.node(), &out, false));
            EXPECT_EQ(rq.entry(), 447u);
            rq.clear();
        }
    }
}

// Installed at a database's start: identifiers name a running procedure's
// variables by the database's names (letter case as the name collation
// says), and a look-up interns nothing.
TEST(Variables, IdentifiersNameVariablesByTheDatabasesNames) {
    OnRequest rq;
    Database *db = new Database("vars", "vars.db");
    rq.conn.database = db;
    proc_install_variable_names();
    proc_Context ctx;
    InternedName *total = name_intern("Total", 5);
    ASSERT_NE(total, nullptr);
    dfm_Variable *v = ctx.variables.Declare(total->canonical, 1, 5);
    val_set_int32(v->value, 5, 41);
    ctx.variables.currentLevel = 1;
    {
        ProcContextScope current(&rq.req, &ctx);
        Build b(&rq.conn);
        for (const char *text : {"Total + 1", "TOTAL + 1", "total + 1"}) {
            Parsed p(text);
            dfe_Base *sum = b.builder.BuildExpr(p.node());
            ASSERT_NE(sum, nullptr) << text << ": " << error_text(rq);
            a_value value;
            val_init(value);
            ASSERT_TRUE(sum->GetCurrentValue(value)) << text;
            EXPECT_EQ(val_get_int64(value), 42) << text;
            val_release(value);
        }
        Parsed one("total");
        dfe_Base *node = b.builder.BuildExpr(one.node());
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->GetKind(), DFE_KIND_Variable);
        EXPECT_EQ(static_cast<dfe_Variable *>(node)->varName, total->canonical);
        Parsed other("totals + 1");
        b.builder.BuildExpr(other.node());
        EXPECT_EQ(error_text(rq), "647 totals");
        rq.clear();
        EXPECT_EQ(nametab_count(db->names), 1u) << "a look-up interns nothing";
    }
    dfe_set_variable_names(nullptr);
    nametab_release(total);
    rq.conn.database = nullptr;
    db->Release();
}

}  // namespace
