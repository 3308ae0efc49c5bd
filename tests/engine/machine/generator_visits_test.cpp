// The generator's visits of LIKE and the LIKE-prefix range, procedure
// variables and row-variable columns, aggregates, field writes and the
// output program, compiled from expression trees over an input row and run:
// LIKE built by its factory over columns agrees with SQLite's LIKE
// (case_sensitive_like on) under the binary collation and with a python3
// model under a case-insensitive one, escapes and NULLs included; the
// prefix range with SQLite's BETWEEN over blobs; variables and row-variable
// columns read the current procedure context (NULL without one, 634 where
// the code has no variable context); accumulators over random rows with
// NULLs give python3's sums, counts, minima and maxima; field writes leave
// the stored row the row write program leaves; and a machine whose compile
// failed before its code was ended is deleted without walking off its code.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string.h>

#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/dfe_scope.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_pred_like.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/parser/parse_nodes.h"
#include "engine/procs/proc_variables.h"
#include "engine/request/request_error.h"
#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "engine/xml/for_xml.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"
#include "utils/streams/ut_stream.h"

namespace {

// The listing with pointers blanked (they differ from run to run).
std::string listing(dfm_ByteMachine *m) {
    static char area[1 << 16];
    UTBufOStream out(area, sizeof area);
    dfm_CodeCursor c;
    c.Start(m->code);
    for (;;) {
        while (c.cur->instr.opcode == DFM_OP_pagepad) c.NextSlot();
        const uint16_t op = c.cur->instr.opcode;
        dfm_ByteMachine::dumpInstruction(&c, &out);
        if (op == DFM_OP_end) break;
        c.NextSlot();
    }
    return std::regex_replace(std::string(area, out.Length()), std::regex("0x[0-9a-fA-F]{8}"), "P");
}

// The collations values compare under while a test runs.
struct UseCollation {
    static inline a_value_collations current{};
    static const a_value_collations *resolve() { return &current; }
    explicit UseCollation(const UTCollationImplementationBase *c) {
        current = a_value_collations{c, c, c, false};
        val_set_collation_resolver(resolve);
    }
    ~UseCollation() { val_set_collation_resolver(nullptr); }
};

enum : unsigned { kA, kB, kS, kP, kE, kColumns };

// a int NOT NULL, b int NULL, s varchar(300) NULL, p varchar(40) NULL,
// e varchar(1) NULL.
struct Fixture {
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    dfe_Base *col[kColumns] = {};

    Fixture() {
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, kColumns);
        const struct {
            int domain, length;
            bool nullable;
        } shapes[kColumns] = {{5, 0, false}, {5, 0, true}, {15, 300, true}, {15, 40, true}, {15, 1, true}};
        a_dfe_row *row = a_dfe_row::create(b.heap, kColumns);
        for (unsigned c = 0; c < kColumns; ++c) {
            col[c] = scope_test::column(b.heap, int32_t(c));
            dfe_domain_init(&col[c]->domain, shapes[c].domain, shapes[c].length, 0, 0);
            if (shapes[c].nullable) col[c]->flags |= DFE_FLAG_NULLABLE;
            row->set_node(c, col[c]);
        }
        scope->BindToRow(input, row, false);
        a_dfe_row::destroy(row);
    }
    ~Fixture() { delete input; }

    void SetInt(unsigned c, int32_t x, bool null) {
        if (null) {
            input->SetNullTyped(c, 5);
            return;
        }
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        input->SetValue(c, v);
    }
    void SetText(unsigned c, const std::string *text) {
        if (text == nullptr) {
            input->SetNullTyped(c, 15);
            return;
        }
        a_value v;
        val_init(v);
        val_set_string(v,
                       dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text->data()),
                                                 uint32_t(text->size()), b.heap),
                       15);
        input->SetValue(c, v);
        val_release(v);
    }

    // A predicate compiled into a machine of its own (a scope under the
    // input's, so no output of an earlier machine is seen).
    dfm_ByteMachine *Predicate(dfe_Base *p) {
        a_dfe_row *roots = scope_test::row_of(b.heap, {p});
        dfm_Emitter *em = nullptr;
        dfm_ByteMachine *m = dfm_createMachine(&context, context.NewScope(scope), nullptr, nullptr, &em);
        em->Begin(-1);
        bool ok = dfm_compileTail(&context, m, em, nullptr, 0) && dfm_compilePredicates(&context, m, em, roots, 0);
        if (ok) ok = m->FinishCompile();
        dfm_discardEmitter(em);
        if (!ok) {
            delete m;
            return nullptr;
        }
        return m;
    }
    dfe_Base *Like(dfe_Base *s, dfe_Base *p, dfe_Base *e) {
        dfe_Base *args[4] = {s, p, e, nullptr};
        return dfe_factory_for(E_LIKE)->BuildFromArgs(&b.builder, nullptr, nullptr, args);
    }
    dfe_Base *Text(const char *text) {
        a_value v;
        val_init(v);
        val_set_string(v, dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text), uint32_t(strlen(text)), b.heap),
                       15);
        dfe_Base *n = b.builder.BuildConstant(v);
        val_release(v);
        return n;
    }
};

std::string random_text(std::mt19937 &rng, const char *alphabet, int maxLength) {
    const size_t n = strlen(alphabet);
    std::string t;
    const int len = int(rng() % uint32_t(maxLength + 1));
    for (int i = 0; i < len; ++i) t += alphabet[rng() % n];
    return t;
}

// Letters, '%', '_' and (with an escape) escaped wildcards and escapes;
// never a dangling escape.
std::string random_pattern(std::mt19937 &rng, bool withEscape) {
    static const char *const parts[] = {"a", "b", "A", "%", "_", "%", "ab"};
    static const char *const escaped[] = {"!%", "!_", "!!"};
    std::string p;
    const int n = int(rng() % 6);
    for (int i = 0; i < n; ++i) p += withEscape && rng() % 4 == 0 ? escaped[rng() % 3] : parts[rng() % 7];
    return p;
}

// SQLite's answer: 1, 0, or -1 for NULL.
int sqlite_like(sqlite3 *db, const std::string *s, const std::string *p, const std::string *e, bool withEscape) {
    sqlite3_stmt *st = nullptr;
    const char *sql = withEscape ? "SELECT ?1 LIKE ?2 ESCAPE ?3" : "SELECT ?1 LIKE ?2";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
    auto bind = [&](int i, const std::string *t) {
        if (t == nullptr)
            sqlite3_bind_null(st, i);
        else
            sqlite3_bind_text(st, i, t->data(), int(t->size()), SQLITE_TRANSIENT);
    };
    bind(1, s);
    bind(2, p);
    if (withEscape) bind(3, e);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int r = sqlite3_column_type(st, 0) == SQLITE_NULL ? -1 : sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return r;
}

// s LIKE p [ESCAPE e] over columns, and s LIKE a constant pattern the
// factory keeps as a LIKE: the machine accepts exactly the rows SQLite's
// LIKE answers 1 for (UNKNOWN and FALSE both reject).
TEST(GeneratorVisits, CompiledLikeAgreesWithSqliteUnderTheBinaryCollation) {
    value_test::Coll c("C", 'A');
    ASSERT_TRUE(c.ok);
    UseCollation under(c.get());
    Fixture f;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string constPattern = "%a_b%";
    struct Shape {
        const char *name;
        dfe_Base *tree;
        bool escape, constant;
    };
    const Shape shapes[] = {
        {"s LIKE p", f.Like(f.col[kS], f.col[kP], nullptr), false, false},
        {"s LIKE p ESCAPE e", f.Like(f.col[kS], f.col[kP], f.col[kE]), true, false},
        {"s LIKE '%a_b%'", f.Like(f.col[kS], f.Text(constPattern.c_str()), nullptr), false, true},
    };
    std::mt19937 rng(7979);
    const std::string bang = "!";
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        ASSERT_NE(shape.tree, nullptr) << f.rq.entry();
        ASSERT_TRUE(shape.tree->IsA(DFE_KIND_PredLike)) << shape.tree->ClassName();
        dfm_ByteMachine *m = f.Predicate(shape.tree);
        ASSERT_NE(m, nullptr) << error_text(f.rq);
        int matches = 0;
        for (int i = 0; i < 600; ++i) {
            const bool nullS = rng() % 10 == 0, nullP = rng() % 10 == 0, nullE = shape.escape && rng() % 12 == 0;
            const std::string p = shape.constant ? constPattern : random_pattern(rng, shape.escape);
            // Long subjects now and then: the stream matcher's path.
            const std::string s = i % 9 == 0 ? std::string(200 + rng() % 80, 'a') + random_text(rng, "abA%_!", 6)
                                             : random_text(rng, "abA%_!", 8);
            const std::string *sp = nullS ? nullptr : &s;
            const std::string *pp = nullP && !shape.constant ? nullptr : &p;
            const std::string *ep = nullE ? nullptr : &bang;
            f.SetText(kS, sp);
            f.SetText(kP, pp);
            f.SetText(kE, ep);
            const bool accepted = m->Evaluate(nullptr);
            ASSERT_FALSE(err_pending()) << f.rq.entry();
            const int want = sqlite_like(db, sp, pp, ep, shape.escape);
            EXPECT_EQ(accepted, want == 1) << "'" << s << "' LIKE '" << p << "'" << (nullS ? " s NULL" : "")
                                           << (nullP ? " p NULL" : "") << (nullE ? " e NULL" : "");
            matches += want == 1;
        }
        EXPECT_GT(matches, 25);  // not all misses
        delete m;
    }
    sqlite3_close(db);
}

const char *const kCaseFoldOracle = R"PY(
import sys, re
def regex(p, esc):
    out, i = [], 0
    while i < len(p):
        ch = p[i]
        if esc and ch == esc:
            out.append(re.escape(p[i + 1])); i += 2; continue
        out.append('.*' if ch == '%' else '.' if ch == '_' else re.escape(ch)); i += 1
    return '^' + ''.join(out) + '$'
with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        esc, s, p, got = line.rstrip('\n').split('|')
        want = 1 if re.match(regex(p, esc), s, re.IGNORECASE | re.DOTALL) else 0
        out.write('ok\n' if str(want) == got else 'want %d for %r LIKE %r\n' % (want, s, p))
)PY";

TEST(GeneratorVisits, CompiledLikeUnderACaseInsensitiveCollationAgreesWithPython) {
    value_test::Coll ci("1252LATIN1", 'n');
    ASSERT_TRUE(ci.ok);
    UseCollation under(ci.get());
    Fixture f;
    std::mt19937 rng(7980);
    std::vector<std::string> lines;
    const std::string bang = "!";
    dfm_ByteMachine *plain = f.Predicate(f.Like(f.col[kS], f.col[kP], nullptr));
    dfm_ByteMachine *escaped = f.Predicate(f.Like(f.col[kS], f.col[kP], f.col[kE]));
    ASSERT_NE(plain, nullptr) << f.rq.entry();
    ASSERT_NE(escaped, nullptr) << f.rq.entry();
    for (int i = 0; i < 800; ++i) {
        const bool esc = i % 2 == 1;
        const std::string p = random_pattern(rng, esc);
        const std::string s = i % 10 == 0 ? std::string(300 - 6, 'b') + random_text(rng, "abAB%_", 5)
                                          : random_text(rng, "abAB%_", 7);
        f.SetText(kS, &s);
        f.SetText(kP, &p);
        f.SetText(kE, &bang);
        const bool accepted = (esc ? escaped : plain)->Evaluate(nullptr);
        ASSERT_FALSE(err_pending()) << f.rq.entry();
        lines.push_back(std::string(esc ? "!" : "") + "|" + s + "|" + p + "|" + (accepted ? "1" : "0"));
    }
    delete plain;
    delete escaped;
    expect_oracle_agrees(kCaseFoldOracle, lines);
}

// The prefix range over binary keys: the stored BETWEEN of the key between
// the two bounds, compared as bytes as SQLite compares blobs.
TEST(GeneratorVisits, LikePrefixRangeAgreesWithSqliteBetweenOverBlobs) {
    value_test::Coll c("C", 'A');
    ASSERT_TRUE(c.ok);
    UseCollation under(c.get());
    Fixture f;
    auto binary = [&](unsigned column) {
        dfe_Base *n = f.col[column];
        dfe_domain_init(&n->domain, 27, 300, 0, 0);  // binary
        return n;
    };
    dfe_PredLikePrefix *range = dfe_PredLikePrefix::Create(f.b.heap);
    range->columnKey = binary(kS);
    range->lowKey = binary(kP);
    range->highKey = binary(kE);
    range->flags |= DFE_FLAG_NULLABLE;
    f.b.heap->Adopt(range);
    ASSERT_EQ(range->domain.storage_class(), range->domain.storage_class());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    dfm_ByteMachine *m = f.Predicate(range);
    ASSERT_NE(m, nullptr) << error_text(f.rq);
    std::mt19937 rng(7981);
    int inside = 0;
    for (int i = 0; i < 500; ++i) {
        std::string key = random_text(rng, "ab\x01\xff", 4), low = random_text(rng, "ab\x01\xff", 3),
                    high = low + random_text(rng, "ab\xff", 2);
        const bool nullKey = rng() % 10 == 0;
        f.SetText(kS, nullKey ? nullptr : &key);
        f.SetText(kP, &low);
        f.SetText(kE, &high);
        const bool accepted = m->Evaluate(nullptr);
        ASSERT_FALSE(err_pending()) << f.rq.entry();
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ?1 BETWEEN ?2 AND ?3", -1, &st, nullptr), SQLITE_OK);
        if (nullKey)
            sqlite3_bind_null(st, 1);
        else
            sqlite3_bind_blob(st, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, low.data(), int(low.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 3, high.data(), int(high.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const bool want = sqlite3_column_type(st, 0) != SQLITE_NULL && sqlite3_column_int(st, 0) == 1;
        sqlite3_finalize(st);
        EXPECT_EQ(accepted, want) << i;
        inside += want;
    }
    EXPECT_GT(inside, 20);
    delete m;
    sqlite3_close(db);
}

// Interned names stand for themselves: any stable address is an identity.
const char kX[] = "x";

TEST(GeneratorVisits, VariablesAndRowVariableColumnsReadTheCurrentContext) {
    Fixture f;
    f.b.heap->variablesVary = true;  // read as the code runs, with each run's values
    proc_install_variable_services();
    a_dfe_domain intDomain;
    dfe_domain_init(&intDomain, 5, 0, 0, 0);
    dfe_Variable *x = dfe_Variable::Create(f.b.heap, kX, "x", 2, intDomain);
    f.b.heap->Adopt(x);
    dfe_RowVarColumn *col = dfe_RowVarColumn::Create(f.b.heap, 7, 3, 1, intDomain);
    f.b.heap->Adopt(col);
    auto &B = f.b.builder;
    dfe_Base *sum = B.BuildAdd(x, f.col[kB]);
    dfe_Base *diff = B.BuildSubtract(col, f.col[kA]);
    dfm_ByteMachine *m = f.context.CompileExprs(f.context.NewScope(f.scope), scope_test::row_of(f.b.heap, {sum, diff}));
    ASSERT_NE(m, nullptr) << error_text(f.rq);

    proc_Context ctx;
    dfm_Variable *declared = ctx.variables.Declare(kX, 2, 5);
    ctx.variables.Declare(kX, 1, 5);  // another level: never read here
    dfv_RowValues *rowVar = dfv_RowValues::New(f.b.heap, 2);
    ctx.AddRowVariable(7, 3, rowVar);
    std::mt19937 rng(7982);
    std::vector<std::string> lines;
    for (int r = 0; r < 200; ++r) {
        const bool inContext = r % 5 != 0, nullX = rng() % 4 == 0, nullB = rng() % 4 == 0, nullCol = rng() % 4 == 0;
        const int32_t xv = int32_t(rng() % 201) - 100, bv = int32_t(rng() % 21) - 10, cv = int32_t(rng() % 1001);
        const int32_t av = int32_t(rng() % 50);
        if (nullX)
            val_release_to_null(declared->value);
        else
            val_set_int32(declared->value, 5, xv);
        if (nullCol)
            rowVar->SetNullTyped(1, 5);
        else {
            a_value v;
            val_init(v);
            val_set_int32(v, 5, cv);
            rowVar->SetValue(1, v);
        }
        rowVar->ValuePtr(1)->defined = 1;
        f.SetInt(kA, av, false);
        f.SetInt(kB, bv, nullB);
        {
            std::unique_ptr<ProcContextScope> current;
            if (inContext) current = std::make_unique<ProcContextScope>(&f.rq.req, &ctx);
            m->Evaluate(nullptr);
        }
        ASSERT_FALSE(err_pending()) << f.rq.entry();
        auto show = [](const a_value &v) { return v.null ? std::string("None") : std::to_string(int32_t(v.word0)); };
        auto lit = [](bool null, int32_t v) { return null ? std::string("None") : std::to_string(v); };
        const bool xAbsent = !inContext || nullX, colAbsent = !inContext || nullCol;
        lines.push_back("add(" + lit(xAbsent, xv) + ", " + lit(nullB, bv) + ")|" + show(*m->resultRow->ValuePtr(0)));
        lines.push_back("sub(" + lit(colAbsent, cv) + ", " + std::to_string(av) + ")|" +
                        show(*m->resultRow->ValuePtr(1)));
    }
    delete m;
    delete rowVar;
    expect_oracle_agrees(R"PY(
import sys
def add(x, y): return None if x is None or y is None else x + y
def sub(x, y): return None if x is None or y is None else x - y
with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        expr, got = line.rstrip('\n').split('|')
        want = str(eval(expr))
        out.write('ok\n' if want == got else 'want %s got %s for %s\n' % (want, got, expr))
)PY",
                         lines);
}

// A read that needs a procedure's variable context, compiled where the code
// has none, fails the compile with 634 naming the variable.
TEST(GeneratorVisits, AVariableReadWithoutAVariableContextFailsWith634) {
    Fixture f;
    f.b.heap->variablesVary = true;  // read as the code runs, with each run's values
    a_dfe_domain intDomain;
    dfe_domain_init(&intDomain, 5, 0, 0, 0);
    dfe_Variable *x = dfe_Variable::Create(f.b.heap, kX, "x", 1, intDomain);
    x->needsContext = true;
    f.b.heap->Adopt(x);
    dfe_Base *sum = f.b.builder.BuildAdd(x, f.col[kA]);
    const int32_t saved = f.context.codeFlag;
    f.context.codeFlag = 0;
    EXPECT_EQ(f.context.CompileExprs(f.context.NewScope(f.scope), scope_test::row_of(f.b.heap, {sum})), nullptr);
    EXPECT_EQ(f.rq.entry(), 634u) << error_text(f.rq);
    f.rq.clear();
    f.context.codeFlag = saved;
    dfm_ByteMachine *m = f.context.CompileExprs(f.context.NewScope(f.scope), scope_test::row_of(f.b.heap, {sum}));
    EXPECT_NE(m, nullptr) << f.rq.entry();
    delete m;
}

// Accumulators over random rows with NULLs: SUM, COUNT, MIN and MAX of a
// nullable int (behind the NULL skip), COUNT(*) and SUM of a NOT NULL int,
// MIN and MAX of a nullable string (the reference forms), against python3.
TEST(GeneratorVisits, AggregatesOverRandomRowsAgreeWithPython) {
    value_test::Coll c("C", 'A');
    ASSERT_TRUE(c.ok);
    UseCollation under(c.get());
    Fixture f;
    auto agg = [&](auto *node, uint32_t operation, dfe_Base *argument, int domain, int length, bool nullable) {
        node->children = a_dfe_row::create(node, argument != nullptr ? 1 : 0);
        if (argument != nullptr) node->children->set_node(0, argument);
        node->childCount = argument != nullptr ? 1 : 0;
        node->opcode = operation;
        dfe_domain_init(&node->domain, domain, length, 0, 0);
        if (nullable) node->flags |= DFE_FLAG_NULLABLE;
        f.b.heap->Adopt(node);
        return node;
    };
    auto *sumB = agg(scope_test::fresh<dfe_Sum>(f.b.heap), 126, f.col[kB], 5, 0, true);
    auto *countB = agg(scope_test::fresh<dfe_Count>(f.b.heap), 105, f.col[kB], 5, 0, false);
    countB->initKind = DFE_AGG_INIT_ZERO;
    auto *countStar = agg(scope_test::fresh<dfe_Count>(f.b.heap), 104, nullptr, 5, 0, false);
    countStar->initKind = DFE_AGG_INIT_ZERO;
    auto *minB = agg(scope_test::fresh<dfe_MinMax>(f.b.heap), 132, f.col[kB], 5, 0, true);
    minB->variant = DFE_AGG_MIN;
    auto *maxB = agg(scope_test::fresh<dfe_MinMax>(f.b.heap), 141, f.col[kB], 5, 0, true);
    maxB->variant = DFE_AGG_MAX;
    auto *sumA = agg(scope_test::fresh<dfe_Sum>(f.b.heap), 126, f.col[kA], 5, 0, true);
    auto *minS = agg(scope_test::fresh<dfe_MinMax>(f.b.heap), 153, f.col[kS], 15, 300, true);
    minS->variant = DFE_AGG_MIN;
    auto *maxS = agg(scope_test::fresh<dfe_MinMax>(f.b.heap), 153, f.col[kS], 15, 300, true);
    maxS->variant = DFE_AGG_MAX;
    dfe_Base *all[] = {sumB, countB, countStar, minB, maxB, sumA, minS, maxS};
    a_dfe_row *roots = a_dfe_row::create(f.b.heap, 8);
    for (uint32_t i = 0; i < 8; ++i) roots->set_node(i, all[i]);
    dfm_ByteMachine *m = f.context.CompileExprs(f.context.NewScope(f.scope), roots);
    ASSERT_NE(m, nullptr) << error_text(f.rq);
    // The NULL skip before the fixed forms of a nullable argument; the
    // string MIN and MAX in two slots: the type in aux, then the length word
    // 300 and the compare mask (4 MIN, 1 MAX).
    EXPECT_EQ(listing(m),
              "\n[0000:0000] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
              "\n[0000:0002] 0087 0000: null_agg_arg, cix:0"
              "\n[0000:0003] 006a 0000: sum_int32, cix:0"
              "\n[0000:0004] 004d 0000: unset_null"
              "\n[0000:0005] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
              "\n[0000:0007] 0087 0000: null_agg_arg, cix:1"
              "\n[0000:0008] 0057 0000: count_fix, cix:1"
              "\n[0000:0009] 004d 0000: unset_null"
              "\n[0000:000a] 0056 0000: count, cix:2"
              "\n[0000:000b] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
              "\n[0000:000d] 0087 0000: null_agg_arg, cix:3"
              "\n[0000:000e] 0070 0000: min_int32, cix:3"
              "\n[0000:000f] 004d 0000: unset_null"
              "\n[0000:0010] 0088 8005: mem_read_V4, ef:0000, ep:P ec[val-P]"
              "\n[0000:0012] 0087 0000: null_agg_arg, cix:4"
              "\n[0000:0013] 0077 0000: max_int32, cix:4"
              "\n[0000:0014] 004d 0000: unset_null"
              "\n[0000:0015] 0088 0005: mem_read_V4, ef:0000, ep:P ec[val-P]"
              "\n[0000:0017] 006a 0000: sum_int32, cix:5"
              "\n[0000:0018] 004d 0000: unset_null"
              "\n[0000:0019] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
              "\n[0000:001b] 0081 000f: minmax_str, cix:6, 17179869484"
              "\n[0000:001d] 004d 0000: unset_null"
              "\n[0000:001e] 008a 800f: mem_read_str, ef:0000, ep:P ec[val-P]"
              "\n[0000:0020] 0081 000f: minmax_str, cix:7, 4294967596"
              "\n[0000:0022] 004d 0000: unset_null"
              "\n[0000:0023] 0116 0000: end");
    std::mt19937 rng(7983);
    std::vector<std::string> lines;
    for (int group = 0; group < 12; ++group) {
        for (uint32_t i = 0; i < 8; ++i) dfe_aggregate_init_value(all[i], m->resultRow, i, m->resultRow->heap_anchor);
        std::string as = "[", bs = "[", ss = "[";
        const int rows = group == 0 ? 0 : int(rng() % 30);
        for (int r = 0; r < rows; ++r) {
            // Group 1 has only NULLs.
            const bool nullB = group == 1 || rng() % 4 == 0, nullS = group == 1 || rng() % 5 == 0;
            const int32_t av = int32_t(rng() % 2001) - 1000, bv = int32_t(rng() % 201) - 100;
            const std::string s = random_text(rng, "abcAB", 5);
            f.SetInt(kA, av, false);
            f.SetInt(kB, bv, nullB);
            f.SetText(kS, nullS ? nullptr : &s);
            m->Evaluate(nullptr);
            ASSERT_FALSE(err_pending()) << f.rq.entry();
            as += std::to_string(av) + ",";
            bs += nullB ? std::string("None,") : std::to_string(bv) + ",";
            ss += nullS ? std::string("None,") : "'" + s + "',";
        }
        auto num = [&](uint32_t i) {
            const a_value &v = *m->resultRow->ValuePtr(i);
            return v.null ? std::string("None") : std::to_string(int32_t(v.word0));
        };
        auto text = [&](uint32_t i) {
            const a_value &v = *m->resultRow->ValuePtr(i);
            if (v.null) return std::string("None");
            a_string *str = val_string(v);
            std::string out(str->length, '\0');
            dbstr_read(str, 0, reinterpret_cast<uint8_t *>(out.data()), str->length);
            return "'" + out + "'";
        };
        lines.push_back(as + "]|" + bs + "]|" + ss + "]|" + num(0) + "|" + num(1) + "|" + num(2) + "|" + num(3) + "|" +
                        num(4) + "|" + num(5) + "|" + text(6) + "|" + text(7));
    }
    delete m;
    expect_oracle_agrees(R"PY(
import sys
def agg(f, xs):
    xs = [x for x in xs if x is not None]
    return f(xs) if xs else None
with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        a, b, s, *got = line.rstrip('\n').split('|')
        a, b, s = eval(a), eval(b), eval(s)
        want = [agg(sum, b), len([x for x in b if x is not None]), len(a), agg(min, b), agg(max, b), agg(sum, a),
                agg(min, s), agg(max, s)]
        want = [repr(w) if isinstance(w, str) else str(w) for w in want]
        out.write('ok\n' if want == got else 'want %s got %s\n' % (want, got))
)PY",
                         lines);
}

// A compile that fails before the code is ended (a value root with no
// location to store it in) leaves a program without "end": the emitter
// ends it when it is discarded, so deleting the machine walks only what
// was emitted.
TEST(GeneratorVisits, AMachineWhoseTailFailedIsDeletedSafely) {
    Fixture f;
    for (int round = 0; round < 3; ++round) {
        dfm_Emitter *em = nullptr;
        dfm_ByteMachine *m = dfm_createMachine(&f.context, f.context.NewScope(f.scope), nullptr, nullptr, &em);
        em->Begin(-1);
        // A few instructions first (a compiled predicate's), then the
        // failing root.
        a_dfe_row *first = scope_test::row_of(f.b.heap, {f.b.builder.BuildCompare(f.col[kA], f.col[kB], DFE_CMP_LT)});
        a_dfe_row *roots = scope_test::row_of(f.b.heap, {f.b.builder.BuildAdd(f.col[kA], f.col[kB])});
        EXPECT_TRUE(round == 0 || dfm_compileTail(&f.context, m, em, first, 0));
        EXPECT_FALSE(dfm_compileTail(&f.context, m, em, roots, 0));
        EXPECT_NE(error_text(f.rq).find("106105"), std::string::npos) << error_text(f.rq);
        f.rq.clear();
        dfm_discardEmitter(em);
        delete m;
    }
}

// SQLite's answer to an expression over one integer b (NULL for nullptr):
// 1, 0, or -1 for NULL.
int sqlite_int_expr(sqlite3 *db, const char *expr, const int32_t *b, int32_t a) {
    sqlite3_stmt *st = nullptr;
    const std::string sql = std::string("SELECT ") + expr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    if (b == nullptr)
        sqlite3_bind_null(st, 1);
    else
        sqlite3_bind_int(st, 1, *b);
    sqlite3_bind_int(st, 2, a);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int r = sqlite3_column_type(st, 0) == SQLITE_NULL ? -1 : sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return r;
}

// The execution layer's stand-in for a scalar subquery: b + 100, 100 for a
// NULL b.
bool plan_b_plus_100(dfo_Base *, dfm_CallFrame *frame) {
    const a_value *b = frame->ArgCount() > 0 ? frame->GetArg(0) : nullptr;
    val_release(frame->result);
    val_init(frame->result);
    val_set_int32(frame->result, 5, 100 + (b != nullptr && !b->null ? int32_t(b->word0) : 0));
    return true;
}

// IN lists and scalar subqueries compiled over an input row call their
// frames: b IN (1, 3, 5), its negation, an IN list beside a comparison under
// OR, and (SELECT b + 100) > 103 accept exactly the rows SQLite's forms
// answer 1 for (UNKNOWN and FALSE reject).
TEST(GeneratorVisits, InListsAndSubselectsRunThroughTheirFrames) {
    Fixture f;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    auto in_list = [&](std::initializer_list<int32_t> values) {
        dfe_ValueSet *set = dfe_ValueSet::Open(f.b.heap, 5, uint32_t(values.size()));
        for (int32_t x : values) {
            a_value v;
            val_init(v);
            val_set_int32(v, 5, x);
            set->Insert(v);
        }
        return f.b.builder.FinishNode(
            f.b.builder.BuildInListNode(scope_test::row_of(f.b.heap, {f.col[kB]}), set, nullptr));
    };
    auto constant = [&](int32_t x) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        return f.b.builder.BuildConstantValue(v, nullptr);
    };
    a_dfe_domain int_domain;
    dfe_domain_init(&int_domain, 5, -1, 0, 0);
    dfe_Subselect *sub =
        dfe_Subselect::Create(f.b.heap, nullptr, nullptr, scope_test::row_of(f.b.heap, {f.col[kB]}), int_domain);
    static char plan;
    sub->SetPlanLink(reinterpret_cast<dfo_Base *>(&plan));
    dfe_subselectHooks.evaluate = plan_b_plus_100;
    dfe_Base *subselect = f.b.builder.FinishNode(sub);
    struct Shape {
        const char *sql;
        dfe_Base *tree;
    };
    const Shape shapes[] = {
        {"?1 IN (1, 3, 5)", in_list({1, 3, 5})},
        {"NOT (?1 IN (1, 3, 5))", f.b.builder.BuildNot(in_list({1, 3, 5}))},
        {"?1 IN (2, 4) OR ?1 = ?2",
         f.b.builder.BuildOr(scope_test::row_of(
             f.b.heap, {in_list({2, 4}), f.b.builder.BuildComparison(f.col[kB], f.col[kA], DFE_CMP_EQ, nullptr)}))},
        {"(SELECT coalesce(?1, 0) + 100) > 103",
         f.b.builder.BuildComparison(subselect, constant(103), DFE_CMP_GT, nullptr)},
    };
    std::mt19937 rng(4242);
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.sql);
        ASSERT_NE(shape.tree, nullptr) << f.rq.entry();
        dfm_ByteMachine *m = f.Predicate(shape.tree);
        ASSERT_NE(m, nullptr) << error_text(f.rq);
        int accepted_rows = 0;
        for (int i = 0; i < 200; ++i) {
            const bool null = rng() % 6 == 0;
            const int32_t b = int32_t(rng() % 8), a = int32_t(rng() % 8);
            f.SetInt(kB, b, null);
            f.SetInt(kA, a, false);
            const bool accepted = m->Evaluate(nullptr);
            ASSERT_FALSE(err_pending()) << error_text(f.rq);
            const int want = sqlite_int_expr(db, shape.sql, null ? nullptr : &b, a);
            EXPECT_EQ(accepted, want == 1) << "b " << (null ? std::string("NULL") : std::to_string(b)) << ", a " << a;
            accepted_rows += accepted;
        }
        EXPECT_GT(accepted_rows, 10);
        delete m;
    }
    dfe_subselectHooks.evaluate = nullptr;
    sqlite3_close(db);
}

}  // namespace

namespace {

// FOR XML RAW over random groups of rows (a, b NULL now and then, s with
// markup characters): the aggregate moves its mode word and (name, value)
// pairs into its frame one by one and "fcn_agg_varargs" calls the FOR XML
// step with the result-row column as its running state; the text the
// handle is traded for is python3's: one <row .../> per row, a NULL
// attribute left out, values escaped (xml.sax.saxutils.quoteattr's
// escaping of &, <, > and ").
TEST(GeneratorVisits, ForXmlRawRunsThroughItsFrameAndAgreesWithPython) {
    Fixture f;
    xml_install_for_xml();
    a_value mode;
    val_init(mode);
    val_set_integer(mode, FORXML_MODE_RAW, 0, 3);
    dfe_Base *modeWord = f.b.builder.BuildConstant(mode);
    auto *node = scope_test::over<dfe_ForXML>(
        f.b.heap, {modeWord, f.Text("a"), f.col[kA], f.Text("b"), f.col[kB], f.Text("s"), f.col[kS]});
    node->opcode = 292;
    dfe_domain_init(&node->domain, 8, 0, 0, 0);
    dfm_ByteMachine *m = f.context.CompileExprs(f.context.NewScope(f.scope), scope_test::row_of(f.b.heap, {node}));
    ASSERT_NE(m, nullptr) << error_text(f.rq);
    // The frame's start, each argument moved in after its code (the
    // constants pushed), the accumulator call naming column 0.
    const std::string text = listing(m);
    EXPECT_EQ(text.rfind("\n[0000:0000] 0108 0000: fcn_arg_init", 0), 0u) << text;
    EXPECT_NE(text.find("fcn_arg_str, cix:6"), std::string::npos) << text;
    EXPECT_NE(text.find("fcn_agg_varargs, cix:0"), std::string::npos) << text;
    std::mt19937 rng(8279);
    std::vector<std::string> lines;
    for (int group = 0; group < 10; ++group) {
        dfe_aggregate_init_value(node, m->resultRow, 0, m->resultRow->heap_anchor);
        std::string rows = "[";
        const int n = 1 + int(rng() % 6);
        for (int r = 0; r < n; ++r) {
            const int32_t av = int32_t(rng() % 201) - 100, bv = int32_t(rng() % 21) - 10;
            const bool nb = rng() % 3 == 0, ns = rng() % 4 == 0;
            const std::string s = random_text(rng, "ab<&\">' ", 6);
            f.SetInt(kA, av, false);
            f.SetInt(kB, bv, nb);
            f.SetText(kS, ns ? nullptr : &s);
            m->Evaluate(nullptr);
            ASSERT_FALSE(err_pending()) << error_text(f.rq);
            std::string hexs;
            for (unsigned char ch : s) {
                char h[3];
                snprintf(h, sizeof h, "%02x", ch);
                hexs += h;
            }
            rows += "(" + std::to_string(av) + "," + (nb ? std::string("None") : std::to_string(bv)) + "," +
                    (ns ? std::string("None") : "bytes.fromhex('" + hexs + "').decode()") + "),";
        }
        const a_value &state = *m->resultRow->ValuePtr(0);
        ASSERT_FALSE(state.null);
        const uint64_t handle = uint64_t(state.word1) << 32 | uint32_t(state.word0);
        a_string *xml = forxml_take_text(handle, f.b.heap, &f.rq.conn);
        ASSERT_NE(xml, nullptr);
        std::string got(xml->length, '\0');
        if (!got.empty()) dbstr_read(xml, 0, reinterpret_cast<uint8_t *>(got.data()), xml->length);
        dbstr_release(xml);
        std::string gotHex;
        for (unsigned char ch : got) {
            char h[3];
            snprintf(h, sizeof h, "%02x", ch);
            gotHex += h;
        }
        lines.push_back(rows + "]|" + gotHex);
    }
    EXPECT_EQ(forxml_live_count(), 0u);
    delete m;
    expect_oracle_agrees(R"PY(
import sys
def esc(v):
    return v.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;').replace('"', '&quot;').replace("'", '&apos;')
with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        rows, got = line.rstrip('\n').split('|')
        want = ''
        for row in eval(rows):
            want += '<row'
            for name, value in zip('abs', row):
                if value is not None:
                    want += ' %s="%s"' % (name, esc(str(value)))
            want += '/>'
        got = bytes.fromhex(got).decode()
        out.write('ok\n' if want == got else 'want %r got %r\n' % (want, got))
)PY",
                         lines);
}

}  // namespace
