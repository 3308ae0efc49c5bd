// The pattern-compile node and its factory: a constant LIKE or PATINDEX
// pattern is compiled once while building into the very compiled pattern
// the byte-code machine makes (byte for byte), and LIKEs whose patterns were
// compiled so, run by the machine over rows, agree with Python's re and with
// the same patterns compiled while running; bad patterns raise the
// compiler's errors (492 with the escape's text, 491, 515) alike while
// building and while running; pattern sizes, collations, clones, NULL
// patterns and the factory's refusals.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/dfe_pattern_kernels.h"
#include "engine/build/dfe_regexp_factory.h"
#include "engine/build/dfe_scope.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_pred_like.h"
#include "engine/expr/dfe_regexp_compile.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/machine/dfm_string_shape.h"
#include "engine/parser/parse_nodes.h"
#include "engine/search/qog_quantifier.h"
#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"
#include "utils/etc/like.h"

namespace {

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

std::string bytes_of(const a_value &v) {
    a_string *s = val_string(v);
    if (v.null || s == nullptr) return "NULL";
    std::string out(s->length, '\0');
    if (s->length != 0) out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length));
    return out;
}

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h.empty() ? "-" : h;
}

dfe_Base *followed(dfe_Base *n) {
    dfe_Base *r = n != nullptr ? n->Replacement() : nullptr;
    return r != nullptr ? r : n;
}

// The LIKE node of a built LIKE (alone, or the first operand of the AND the
// rewrite makes); none.
dfe_PredLike *like_of(dfe_Base *n) {
    n = followed(n);
    if (n == nullptr) return nullptr;
    if (n->GetKind() == DFE_KIND_PredLike) return static_cast<dfe_PredLike *>(n);
    if (n->GetKind() == DFE_KIND_PredAnd && n->ChildCount() > 0) return like_of(n->Child(0));
    return nullptr;
}

// A machine: columns 0 (s) and 1 (p), varchar(20) NULL, of an input row;
// predicates compiled over them, run row by row.
struct Rig {
    value_test::Coll binary{"C", 'A'};
    UseCollation under{binary.get()};
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    dfe_Base *col[2] = {};
    Rig() {
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, 2);
        for (int c = 0; c < 2; ++c) {
            col[c] = scope_test::column(b.heap, c);
            dfe_domain_init(&col[c]->domain, 15, 20, 0, 0);
            col[c]->flags |= DFE_FLAG_NULLABLE;
        }
        a_dfe_row *cols = scope_test::row_of(b.heap, {col[0], col[1]});
        scope->BindToRow(input, cols, false);
        a_dfe_row::destroy(cols);
    }
    ~Rig() { delete input; }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    dfe_Base *Text(const std::string &t) {
        a_value v;
        val_init(v);
        val_set_string(v, dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()),
                                                     b.heap),
                       15);
        dfe_Base *n = b.builder.BuildConstant(v);
        val_release(v);
        return n;
    }
    // s LIKE pattern [ESCAPE escape] through the LIKE factory.
    dfe_Base *Like(dfe_Base *s, dfe_Base *p, dfe_Base *e) {
        dfe_Base *args[4] = {s, p, e, nullptr};
        return dfe_factory_for(E_LIKE)->BuildFromArgs(&b.builder, nullptr, nullptr, args);
    }
    dfm_ByteMachine *Predicate(dfe_Base *tree) {
        a_dfe_row *roots = scope_test::row_of(b.heap, {tree});
        dfe_LocationScope *own = context.NewScope(scope);
        dfm_Emitter *em = nullptr;
        dfm_ByteMachine *m = dfm_createMachine(&context, own, nullptr, nullptr, &em);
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
    void Set(unsigned column, const std::string &t) {
        a_value v;
        val_init(v);
        val_set_string(v, dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()),
                                                     b.heap),
                       15);
        input->SetValue(column, v);
        val_release(v);
    }
    // What the machine itself compiles for the pattern (mode 0 LIKE, 1
    // search) into size bytes; "E<entry>" when it refuses.
    std::string MachineCompile(const std::string &pattern, const std::string *escape, uint32_t size, int mode) {
        a_string *p = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(pattern.data()),
                                                uint32_t(pattern.size()), b.heap);
        a_string *e = escape != nullptr ? dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(escape->data()),
                                                                      uint32_t(escape->size()), b.heap)
                                        : nullptr;
        a_string *out = eval_new_temp_string(b.heap, size);
        std::string r;
        if (dfm_compilePattern(binary.get(), p, e, out, size, mode)) {
            a_value v;
            val_init(v);
            val_set_string(v, out, 21);
            r = bytes_of(v);
            val_init(v);
        } else {
            r = "E" + std::to_string(rq.entry());
            rq.clear();
        }
        dbstr_release(out);
        dbstr_release(p);
        if (e != nullptr) dbstr_release(e);
        return r;
    }
};

// The compiled pattern a constant LIKE pattern folds to is the one the
// machine compiles for it, for the LIKE form and the PATINDEX search form;
// a pattern known only while running keeps its compile node.
TEST(RegexpCompile, ConstantPatternsCompileWhileBuildingAsTheMachineDoes) {
    Rig r;
    const std::string nul(1, '\0');
    const struct {
        std::string pattern;
        const char *escape;  // none: no ESCAPE
        bool nulEscape;
    } cases[] = {
        {"_ab%", nullptr, false},       {"%a_b[^x]c%", nullptr, false}, {"%a!%b", "!", false},
        {"_[a-c]!_", "!", false},       {"%", nullptr, false},
        {"_" + nul + "%", nullptr, false}, {"_" + nul + "%b", nullptr, true}, {"%[]x", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.pattern) + (c.escape ? std::string(" escape ") + c.escape : ""));
        const std::string esc = c.nulEscape ? nul : c.escape != nullptr ? std::string(c.escape) : std::string();
        const bool hasEscape = c.nulEscape || c.escape != nullptr;
        dfe_Base *tree = r.Like(r.col[0], r.Text(c.pattern), hasEscape ? r.Text(esc) : nullptr);
        ASSERT_FALSE(err_pending()) << r.rq.entry();
        dfe_PredLike *like = like_of(tree);
        if (c.pattern == "%") {
            // IS NOT NULL: no LIKE is left to compile anything.
            EXPECT_EQ(like, nullptr);
            continue;
        }
        ASSERT_NE(like, nullptr);
        dfe_Base *compiled = followed(like->compiledPattern);
        ASSERT_TRUE(compiled->IsConstant()) << compiled->ClassName();
        EXPECT_EQ(compiled->domain.domain(), 21);
        a_value v;
        val_init(v);
        ASSERT_TRUE(compiled->GetCurrentValue(v));
        // The pattern of a varchar constant as long as the pattern.
        const uint32_t size = dfe_regexp_pattern_bytes(like->pattern->domain);
        EXPECT_EQ(bytes_of(v), r.MachineCompile(c.pattern, hasEscape ? &esc : nullptr, size, 0));
        val_release(v);
    }
    // A pattern read from a column is compiled while running: the node
    // stays, over a pattern of its own, with the size of a varchar(20).
    dfe_PredLike *like = like_of(r.Like(r.col[0], r.col[1], nullptr));
    ASSERT_NE(like, nullptr);
    ASSERT_TRUE(like->compiledPattern->IsA(DFE_KIND_RegexpCompile));
    auto *node = static_cast<dfe_RegexpCompile *>(like->compiledPattern);
    EXPECT_EQ(node->patternBytes, 42u);
    EXPECT_EQ(node->GetOpcode(), uint32_t(DFE_OP_LIKE_COMPILE));
    EXPECT_STREQ(node->meta->name, "LIKE_COMP");
    EXPECT_EQ(node->meta->factory, dfe_regexp_compile_factory());
    EXPECT_EQ(node->ChildCount(), 1u) << "no ESCAPE, no escape operand";
    EXPECT_NE(node->Pattern(), like->pattern) << "the compile node has a pattern of its own";
    EXPECT_EQ(node->collation, dtype_collation(dtype_class(12)));
    EXPECT_TRUE(node->IsNullable());
    auto *copy = static_cast<dfe_RegexpCompile *>(node->Clone(r.b.heap, 1));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->patternBytes, 42u);
    EXPECT_EQ(copy->collation, node->collation);
    EXPECT_EQ(copy->GetOpcode(), node->GetOpcode());
    // A NULL constant pattern or escape makes the LIKE UNKNOWN.
    for (dfe_Base *t : {r.Like(r.col[0], r.b.builder.BuildTypedNull(15), nullptr),
                        r.Like(r.col[0], r.Text("_a"), r.b.builder.BuildTypedNull(15))}) {
        t = followed(t);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->ConstantTruth(), -1) << t->ClassName();
    }
}

const char *const kOracle = R"PY(
import re, sys

def translate(pattern, escape):
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if escape is not None and c == escape:
            out.append(re.escape(bytes([pattern[i + 1]])))
            i += 2
            continue
        if c == ord('%'):
            out.append(b'.*')
        elif c == ord('_'):
            out.append(b'.')
        elif c == ord('['):
            j = pattern.index(b']', i + 1)
            body = pattern[i + 1:j]
            neg = body[:1] == b'^'
            if neg:
                body = body[1:]
            items = []
            k = 0
            while k < len(body):
                if k + 2 < len(body) and body[k + 1] == ord('-'):
                    items.append(re.escape(bytes([body[k]])) + b'-' + re.escape(bytes([body[k + 2]])))
                    k += 3
                else:
                    items.append(re.escape(bytes([body[k]])))
                    k += 1
            out.append(b'[' + (b'^' if neg else b'') + b''.join(items) + b']')
            i = j + 1
            continue
        else:
            out.append(re.escape(bytes([c])))
        i += 1
    return b''.join(out)

def unhex(t):
    return b'' if t == '-' else bytes.fromhex(t)

with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as o:
    for line in f:
        value, pattern, escape, folded, running = line.split()
        value, pattern = unhex(value), unhex(pattern)
        escape = None if escape == 'none' else unhex(escape)[0]
        want = 1 if re.fullmatch(translate(pattern, escape), value, re.DOTALL) else 0
        ok = want == int(folded) and want == int(running)
        o.write('ok\n' if ok else 'python says %d, folded %s, running %s\n' % (want, folded, running))
)PY";

// Random patterns ('%', '_', sets, ranges, an escape of '!' or of byte 0 or
// none, byte 0 as a literal) compiled while building, matched by the machine
// over random rows: the same answers as Python's re and as the pattern
// compiled by the machine while running (read from a column).
TEST(RegexpCompile, FoldedPatternsRunAsPythonReAndAsPatternsCompiledWhileRunning) {
    Rig r;
    std::mt19937 rng(7297);
    const std::string literals = std::string("ab", 2) + std::string(1, '\0');
    auto pick = [&](const std::string &from) { return from[rng() % from.size()]; };
    std::vector<std::string> lines;
    int matched = 0;
    for (int i = 0; i < 120; i++) {
        const int kind = int(rng() % 3);
        const int esc = kind == 0 ? -1 : kind == 1 ? '!' : 0;
        std::string pattern;
        for (int k = int(rng() % 5); k > 0; k--) {
            switch (rng() % 7) {
            case 0: pattern += '%'; break;
            case 1: pattern += '_'; break;
            case 2: pattern += (rng() & 1) ? "[ab]" : (rng() & 1) ? "[^a]" : "[a-b]"; break;
            case 3:
                if (esc >= 0) {
                    pattern += char(esc);
                    pattern += pick(std::string("%_[") + char(esc));
                    break;
                }
                [[fallthrough]];
            default: {
                const char c = pick(literals);
                if (esc >= 0 && c == char(esc)) break;  // a lone escape is no pattern
                pattern += c;
            }
            }
        }
        const std::string escText(1, char(esc < 0 ? 0 : esc));
        // Folded: the pattern and the escape constants. Running: the pattern
        // read from column p, compiled by the machine for each row.
        dfe_Base *folded = r.Like(r.col[0], r.Text(pattern), esc >= 0 ? r.Text(escText) : nullptr);
        dfe_Base *running = r.Like(r.col[0], r.col[1], esc >= 0 ? r.Text(escText) : nullptr);
        ASSERT_FALSE(err_pending()) << hex(pattern) << " " << r.rq.entry();
        if (dfe_PredLike *like = like_of(folded)) {
            ASSERT_TRUE(followed(like->compiledPattern)->IsConstant()) << hex(pattern);
        }
        dfm_ByteMachine *mf = r.Predicate(folded), *mr = r.Predicate(running);
        ASSERT_NE(mf, nullptr) << hex(pattern) << " " << r.rq.entry();
        ASSERT_NE(mr, nullptr) << hex(pattern) << " " << r.rq.entry();
        for (int row = 0; row < 12; row++) {
            std::string value;
            for (int k = int(rng() % 5); k > 0; k--) value += pick(literals + "%_!");
            r.Set(0, value);
            r.Set(1, pattern);
            const bool f = mf->Evaluate(nullptr);
            ASSERT_FALSE(err_pending()) << hex(pattern) << " " << r.rq.entry();
            const bool g = mr->Evaluate(nullptr);
            ASSERT_FALSE(err_pending()) << hex(pattern) << " " << r.rq.entry();
            matched += f ? 1 : 0;
            lines.push_back(hex(value) + " " + hex(pattern) + " " + (esc < 0 ? std::string("none") : hex(escText)) +
                            " " + (f ? "1" : "0") + " " + (g ? "1" : "0"));
        }
        delete mf;
        delete mr;
    }
    EXPECT_GT(matched, 100) << "too few matches to tell anything";
    expect_oracle_agrees(kOracle, lines);
}

// A bad pattern is refused with the compiler's error: a constant pattern
// over a column is not folded (the compile node stays) and raises the error
// when the machine runs it, as a pattern read from a column does; a LIKE
// whose operands are all constants raises it while building. A two-byte
// escape names itself.
TEST(RegexpCompile, BadPatternsRaiseTheCompilersErrorWhenRunAndConstantLikesWhenBuilt) {
    Rig r;
    const struct {
        std::string pattern;
        const char *escape;
        uint32_t entry;
        const char *param;
    } cases[] = {
        {"_a%", "xy", 492, "xy"},
        {"_a%", "", 492, nullptr},
        {"_a!", "!", 491, nullptr},
        {"_a!b", "!", 491, nullptr},
        {"_a[b", nullptr, 515, nullptr},
        {"_" + std::string(19, 'x'), "!", 0, nullptr},  // fits the 42 bytes of a varchar(20)
        {"_" + std::string(130, 'x'), nullptr, 515, nullptr},  // 263 bytes of program
    };
    auto entry = [&]() {
        const uint32_t e = err_pending() ? r.rq.entry() : 0u;
        r.rq.clear();
        return e;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern + (c.escape ? std::string(" escape ") + c.escape : ""));
        // All constants: refused while building.
        r.Like(r.Text("zab"), r.Text(c.pattern), c.escape ? r.Text(c.escape) : nullptr);
        if (c.param != nullptr) {
            const char *p = req_error_param(&r.rq.req.error, 0);
            EXPECT_STREQ(p != nullptr ? p : "(none)", c.param);
        }
        EXPECT_EQ(entry(), c.entry) << "all constants";
        // Over a column: built, refused when run, as the column's pattern.
        dfe_Base *built = r.Like(r.col[0], r.Text(c.pattern), c.escape ? r.Text(c.escape) : nullptr);
        EXPECT_EQ(entry(), 0u) << "over a column";
        dfe_PredLike *like = like_of(built);
        ASSERT_NE(like, nullptr);
        EXPECT_EQ(followed(like->compiledPattern)->IsConstant(), c.entry == 0);
        for (dfe_Base *tree : {built, r.Like(r.col[0], r.col[1], c.escape ? r.Text(c.escape) : nullptr)}) {
            dfm_ByteMachine *m = r.Predicate(tree);
            ASSERT_NE(m, nullptr);
            r.Set(0, "zab");
            r.Set(1, c.pattern);
            m->Evaluate(nullptr);
            if (c.param != nullptr && err_pending()) {
                const char *p = req_error_param(&r.rq.req.error, 0);
                EXPECT_STREQ(p != nullptr ? p : "(none)", c.param);
            }
            EXPECT_EQ(entry(), c.entry) << (tree == built ? "constant pattern" : "column pattern") << " when run";
            delete m;
        }
    }
}

// The pattern size from the pattern operand's domain: 254 for a long type,
// else twice the length plus 2 below 127, else 254; the factory answers
// none without a pattern.
TEST(RegexpCompile, PatternSizesAndTheFactorysRefusal) {
    Rig r;
    const struct {
        int domain;
        uint32_t length;
        uint32_t bytes;
    } cases[] = {{15, 10, 22}, {15, 126, 254}, {15, 127, 254}, {15, 0, 2}, {16, 0, 254}, {19, 10, 22}, {20, 0, 254}};
    for (const auto &c : cases) {
        dfe_Base *p = scope_test::column(r.b.heap, 1);
        dfe_domain_init(&p->domain, c.domain, c.length, 0, c.domain >= 17 ? 1 : 0);
        dfe_Base *compile = dfe_build_pattern_compile(&r.b.builder, dfe_like_comp_meta(), p, nullptr);
        ASSERT_NE(compile, nullptr) << c.domain << " " << c.length;
        ASSERT_TRUE(compile->IsA(DFE_KIND_RegexpCompile));
        auto *node = static_cast<dfe_RegexpCompile *>(compile);
        EXPECT_EQ(node->patternBytes, c.bytes) << c.domain << " " << c.length;
        EXPECT_EQ(node->collation, dtype_collation(dtype_class(dtype_class_of(c.domain))));
    }
    dfe_Base *none[4] = {nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(dfe_regexp_compile_factory()->BuildFromArgs(&r.b.builder, dfe_like_comp_meta(), nullptr, none), nullptr);
    EXPECT_EQ(dfe_regexp_compile_factory()->BuildNode(&r.b.builder, nullptr, none), nullptr);
    EXPECT_FALSE(err_pending());
}

// patindex compiles its pattern through the same factory, under the hidden
// PATINDEX_COMP: a constant pattern while building (in the machine's search
// form), a column's while running; both find the same positions.
TEST(RegexpCompile, PatindexPatternsCompileThroughTheFactory) {
    Rig r;
    blt_registry_start();
    const a_dfe_meta *patindex = blt_findByName("patindex");
    ASSERT_NE(patindex, nullptr);
    dfe_Factory *factory = dfe_factory_of(patindex);
    ASSERT_NE(factory, nullptr);
    for (const char *pattern : {"%b%", "_b%", "%[c]", "%a_c%", "c%"}) {
        SCOPED_TRACE(pattern);
        dfe_Base *args[4] = {r.Text(pattern), r.col[0], nullptr, nullptr};
        dfe_Base *call = factory->BuildFromArgsAndFinish(&r.b.builder, patindex, nullptr, args);
        ASSERT_NE(call, nullptr) << r.rq.entry();
        ASSERT_EQ(call->ChildCount(), 3u);
        dfe_Base *compiled = followed(call->Child(2));
        ASSERT_TRUE(compiled->IsConstant()) << compiled->ClassName();
        a_value v;
        val_init(v);
        ASSERT_TRUE(compiled->GetCurrentValue(v));
        EXPECT_EQ(bytes_of(v),
                  r.MachineCompile(pattern, nullptr, dfe_regexp_pattern_bytes(followed(call->Child(0))->domain), 1));
        val_release(v);
    }
    dfe_Base *args[4] = {r.col[1], r.col[0], nullptr, nullptr};
    dfe_Base *call = factory->BuildFromArgsAndFinish(&r.b.builder, patindex, nullptr, args);
    ASSERT_NE(call, nullptr);
    dfe_Base *compile = followed(call->Child(2));
    ASSERT_TRUE(compile->IsA(DFE_KIND_RegexpCompile));
    EXPECT_EQ(compile->GetOpcode(), uint32_t(DFE_OP_SEARCH_COMPILE));
    EXPECT_STREQ(compile->meta->name, "PATINDEX_COMP");
    EXPECT_EQ(compile->meta->factory, dfe_regexp_compile_factory());
    EXPECT_EQ(static_cast<dfe_RegexpCompile *>(compile)->patternBytes, 42u);
}

}  // namespace
