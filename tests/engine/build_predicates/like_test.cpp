// LIKE: the factory's rewrite of known patterns ('%' to IS NOT NULL, a
// literal to an equality, a prefix with only '%' after it to the prefix
// range alone, anything else to LIKE AND the range, a prefix too long for
// the range's keys keeping the LIKE), the prefix analysis under ICU
// collations and the database flag, ESCAPE of two characters (492), and
// build-time matching against a translation to Python's re over random
// patterns and values with '%', '_', sets, an escape and byte 0 (no escape
// and an escape of byte 0 kept apart).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_factory.h"
#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_meta.h"
#include "engine/values/compare_convert.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_pred_like.h"
#include "engine/build/dfe_dfp.h"
#include "engine/search/dfp_object.h"
#include "engine/search/qog_quantifier.h"
#include "engine/server/database.h"
#include "engine/stats/est_source.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"
#include "utils/etc/like_prefix.h"

namespace {

struct Quant final : qog_Quantifier {
    int QuantifierKind() const override { return 1; }
    qog_DTB *OwningBlock() const override { return nullptr; }
};

// Columns s (varchar(20), nullable) and n (int), read through a quantifier.
struct Columns {
    std::map<std::string, a_column_def *> columns;
    Quant q;
    Columns() {
        const struct {
            const char *name;
            uint32_t code;
        } cols[] = {{"s", 15}, {"n", 5}};
        uint32_t id = 1;
        for (const auto &c : cols) {
            auto *col = new a_column_def(nullptr);
            col->column_id_ = id;
            col->object_id = 100 + id++;
            col->domain.code = c.code;
            if (c.code == 15) col->domain.length = 20;
            col->flags_a |= COL_A_NULLS;
            columns[c.name] = col;
        }
    }
    ~Columns() {
        for (auto &c : columns) delete c.second;
    }
    Columns(const Columns &) = delete;
    Columns &operator=(const Columns &) = delete;
};

struct ColumnManager final : dfe_BuildManagerSimple {
    Columns *table;
    ColumnManager(dfe_BuildHeap *h, Columns *t) : dfe_BuildManagerSimple(h), table(t) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override {
        auto it = table->columns.find(static_cast<const pa_ColumnRef *>(column)->name);
        if (it == table->columns.end()) return nullptr;
        return builder->FinishNode(dfe_FieldRead::Create(builder->Heap(), it->second, &table->q, nullptr));
    }
};

struct LikeBuild {
    OnRequest &rq;
    Columns table;
    RequestHeap owner;
    dfe_BuildHeap *heap;
    ColumnManager manager;
    dfe_ExprBuilder builder;
    explicit LikeBuild(OnRequest &r)
        : rq(r), heap(dfe_heap_for_statement(owner.owner(), &r.conn, nullptr)), manager(heap, &table), builder(&manager) {}
    ~LikeBuild() { dfe_heap_destroy(heap); }
    LikeBuild(const LikeBuild &) = delete;
    LikeBuild &operator=(const LikeBuild &) = delete;
    dfe_Base *build(const std::string &text) {
        Parsed p(text, kSearchCondition);
        return builder.BuildExpr(p.node());
    }
};


// The collations values compare under while a test runs: one collation for
// the database, national and name uses.
struct UseCollation {
    static inline a_value_collations current{};
    static const a_value_collations *resolve() { return &current; }
    explicit UseCollation(const UTCollationImplementationBase *c) {
        current = a_value_collations{c, c, c, false};
        val_set_collation_resolver(resolve);
    }
    ~UseCollation() { val_set_collation_resolver(nullptr); }
};

// Stand-ins of the LIKE-prefix key built-ins that fold as the real ones
// will: the index hash of anything is a placeholder, the low and high keys
// of a known pattern are a string as long as the pattern.
struct KeyFactory final : dfe_Factory {
    bool bound;
    explicit KeyFactory(bool b) : bound(b) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, dfe_Base *const *args) override {
        a_value v;
        val_init(v);
        if (bound && args[0] != nullptr && args[0]->GetCurrentValue(v)) {
            dfe_Base *n = builder->BuildConstantValue(v, nullptr);
            val_release(v);
            return n;
        }
        a_dfe_domain d;
        dfe_domain_init(&d, 5, 0, 0, 0);
        return builder->BuildPlaceHolder(d, true);
    }
};
struct KeyBuiltins {
    KeyFactory hash{false}, low{true}, high{true};
    const uint8_t any[8] = {0, 22, 22, 22, 0, 22, 22, 22};
    dfe_Overload rows[3] = {{nullptr, 22, 290, 1, 0, any}, {nullptr, 22, 290, 1, 0, any}, {nullptr, 22, 290, 1, 0, any}};
    dfe_OverloadedMeta m_hash{"ov_index_hash", &hash, DFE_BUILTIN_OV_INDEX_HASH, false, &rows[0], 1};
    dfe_OverloadedMeta m_low{"ov_like_low", &low, DFE_BUILTIN_OV_LIKE_LOW, false, &rows[1], 1};
    dfe_OverloadedMeta m_high{"ov_like_high", &high, DFE_BUILTIN_OV_LIKE_HIGH, false, &rows[2], 1};
    const a_dfe_meta *before[3];
    KeyBuiltins() {
        dfe_factories_init();
        before[0] = a_dfe_meta::find_by_id(DFE_BUILTIN_OV_INDEX_HASH);
        before[1] = a_dfe_meta::find_by_id(DFE_BUILTIN_OV_LIKE_LOW);
        before[2] = a_dfe_meta::find_by_id(DFE_BUILTIN_OV_LIKE_HIGH);
        a_dfe_meta::register_by_id(&m_hash);
        a_dfe_meta::register_by_id(&m_low);
        a_dfe_meta::register_by_id(&m_high);
    }
    ~KeyBuiltins() {
        for (const a_dfe_meta *m : before)
            if (m != nullptr) a_dfe_meta::register_by_id(m);
    }
};

// The shape of a predicate tree: kinds by name, children in parentheses.
std::string shape(dfe_Base *n) {
    if (n == nullptr) return "none";
    switch (n->GetKind()) {
    case DFE_KIND_PredNot: return "NOT(" + shape(n->Child(0)) + ")";
    case DFE_KIND_PredIsNull: return "ISNULL";
    case DFE_KIND_PredCmp: return static_cast<dfe_PredCmp *>(n)->GetOp() == DFE_CMP_EQ ? "EQ" : "CMP";
    case DFE_KIND_PredLike: return "LIKE";
    case DFE_KIND_PredLikePrefix: return "PREFIX";
    case DFE_KIND_PredConst: {
        const int t = static_cast<dfe_PredConst *>(n)->truth;
        return t > 0 ? "TRUE" : t == 0 ? "FALSE" : "UNKNOWN";
    }
    case DFE_KIND_PredAnd: {
        std::string s = "AND(";
        for (uint32_t i = 0; i < n->ChildCount(); i++) s += (i ? "," : "") + shape(n->Child(i));
        return s + ")";
    }
    default: return n->ClassName();
    }
}

TEST(LikeRewrite, KnownPatternsBecomeCheaperPredicates) {
    value_test::Coll legacy("1252LATIN1", 'A'), icu("UCA", 'n');
    ASSERT_TRUE(legacy.ok);  // the ICU one is used for its kind whatever its data
    UseCollation under(legacy.get());
    KeyBuiltins keys;
    OnRequest rq;
    LikeBuild b(rq);
    const std::string long_prefix(300, 'q');
    const struct {
        std::string sql, shape;
    } cases[] = {
        {"s LIKE '%'", "NOT(ISNULL)"},
        {"s LIKE 'abc'", "EQ"},
        // Blank-padded equality would also take 'abc' for 'abc ': the LIKE stays.
        {"s LIKE 'abc '", "AND(LIKE,EQ)"},
        {"s LIKE 'ab%'", "PREFIX"},
        {"s LIKE 'ab%%'", "PREFIX"},
        {"s LIKE 'a%b'", "AND(LIKE,PREFIX)"},
        {"s LIKE 'ab_'", "AND(LIKE,PREFIX)"},
        {"s LIKE '%ab'", "LIKE"},
        {"s LIKE '_ab'", "LIKE"},
        {"s LIKE '[ab]c'", "LIKE"},
        {"s LIKE 'a!%b%' ESCAPE '!'", "AND(LIKE,PREFIX)"},
        {"s LIKE '" + long_prefix + "%'", "AND(LIKE,PREFIX)"},
        {"n LIKE '12'", "EQ"},
        {"NULL LIKE 'a%'", "UNKNOWN"},
        {"s LIKE NULL", "UNKNOWN"},
        {"'abc' LIKE 'a_c'", "TRUE"},
        {"'abc' LIKE 'a_'", "FALSE"},
        {"'a%c' LIKE 'a!%c' ESCAPE '!'", "TRUE"},
        {"'abc' LIKE 'a!%c' ESCAPE '!'", "FALSE"},
    };
    for (const auto &c : cases) {
        dfe_Base *n = b.build(c.sql);
        EXPECT_FALSE(err_pending()) << c.sql << ": " << error_text(rq);
        rq.clear();
        EXPECT_EQ(shape(n), c.shape) << c.sql.substr(0, 60);
    }
    // Under an ICU collation a literal pattern keeps the LIKE beside the
    // equality, and a prefix the LIKE beside the range.
    {
        UseCollation icu_under(icu.get());
        EXPECT_EQ(shape(b.build("s LIKE 'abc'")), "AND(LIKE,EQ)");
        EXPECT_EQ(shape(b.build("s LIKE 'ab%'")), "AND(LIKE,PREFIX)");
        EXPECT_FALSE(err_pending()) << error_text(rq);
    }
    // The equality of a numeric string compares the uncast column.
    dfe_Base *n = b.build("n LIKE '12'");
    ASSERT_EQ(n->GetKind(), DFE_KIND_PredCmp);
    EXPECT_TRUE(static_cast<dfe_PredCmp *>(n)->GetLeftOperand()->IsFieldRead());
    // The LIKE kept beside a prefix is the three-child node with the
    // compiled pattern, compiled while building for a constant pattern.
    dfe_Base *kept = b.build("s LIKE '_ab'");
    ASSERT_EQ(kept->GetKind(), DFE_KIND_PredLike);
    auto *like = static_cast<dfe_PredLike *>(kept);
    EXPECT_EQ(like->ChildCount(), 3u);
    ASSERT_NE(like->compiledPattern, nullptr);
    EXPECT_TRUE(like->compiledPattern->IsConstant());
    EXPECT_EQ(like->compiledPattern->domain.domain(), 21);
    EXPECT_TRUE(like->IsNullable());
    // A pattern known only while running keeps its compile node; no ESCAPE
    // means no escape child.
    {
        auto *run = static_cast<dfe_PredLike *>(b.build("s LIKE s"));
        ASSERT_EQ(run->GetKind(), DFE_KIND_PredLike);
        ASSERT_TRUE(run->compiledPattern->IsA(DFE_KIND_RegexpCompile));
        EXPECT_EQ(run->Escape(), nullptr);
        EXPECT_NE(run->compiledPattern->Child(0), run->pattern) << "the compile node has a pattern of its own";
        EXPECT_EQ(static_cast<dfe_RegexpCompile *>(run->compiledPattern)->patternBytes, 42u);
    }
    dfe_Base *copy = like->Clone(b.heap, 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(static_cast<dfe_PredLike *>(copy)->collation, like->collation);
}

// LIKE built under a legacy collation with the prefix-key stand-ins.
struct LegacyLike {
    value_test::Coll legacy{"1252LATIN1", 'A'};
    UseCollation under{legacy.get()};
    KeyBuiltins keys;
    OnRequest rq;
    LikeBuild b{rq};
    LegacyLike() { EXPECT_TRUE(legacy.ok); }
};

// Optimizer predicates as the optimizer would make them: a LIKE's from its
// statistics (selectivity 0.02), every other one a guess of 0.5; an AND
// recomputes its estimate as the product of its operands'.
struct Estimates {
    static inline bool likeCountsAsOne = false;
    class Dfp final : public dfp_Object {
    public:
        explicit Dfp(int k) : kind(k) {
            if (k == DFP_KIND_LIKE) {
                estimate = {0.02, EST_SOURCE_STATISTICS};
                if (likeCountsAsOne) flagByte |= DFP_FLAG_SELECTIVITY_ONE;
            } else {
                estimate = {0.5, EST_SOURCE_GUESS};
            }
        }
        void DropOptimizerReferences() override {}
        int DfpKind() const override { return kind; }
        void EstimateFromOperands() override {
            double product = 1.0;
            for (uint32_t i = 0; i < expression->ChildCount(); i++) {
                const dfp_Object *p = expression->Child(i)->GetOptimizerPredicate();
                product *= p != nullptr ? p->estimate.selectivity : 1.0;
            }
            estimate = {product, EST_SOURCE_COMPUTED};
        }
        int kind;
    };
    static dfp_Object *make(int kind, dfe_ExprBuilder *builder, dfe_Base *) {
        return new (builder->Heap(), HEAP_TAG_MISC) Dfp(kind);
    }
    Estimates() { dfe_dfpHooks.create = make; }
    ~Estimates() {
        dfe_dfpHooks.create = nullptr;
        likeCountsAsOne = false;
    }
};

const dfp_Object *dfp(dfe_Base *n) { return n != nullptr ? n->GetOptimizerPredicate() : nullptr; }

// Where the optimizer makes optimizer predicates, the rewrite makes them
// for what it builds: the replacement takes the LIKE's statistics estimate
// (marked computed; 1.0 when the LIKE counts as one), and a LIKE kept
// beside its range counts as 1.0, so the AND's estimate is the range's.
TEST(LikeRewrite, ReplacementsTakeTheLikesEstimate) {
    LegacyLike f;
    OnRequest &rq = f.rq;
    LikeBuild &b = f.b;
    Estimates estimates;
    const uint16_t handed = EST_SOURCE_STATISTICS | EST_SOURCE_COMPUTED;
    {
        dfe_Base *n = b.build("s LIKE '%'");
        ASSERT_EQ(shape(n), "NOT(ISNULL)");
        ASSERT_NE(dfp(n), nullptr);
        EXPECT_EQ(dfp(n)->DfpKind(), DFP_KIND_NOT);
        ASSERT_NE(dfp(n->Child(0)), nullptr);
    }
    for (const char *sql : {"s LIKE 'ab%'", "s LIKE 'abc'"}) {
        dfe_Base *n = b.build(sql);
        ASSERT_TRUE(shape(n) == "PREFIX" || shape(n) == "EQ") << sql;
        ASSERT_NE(dfp(n), nullptr) << sql;
        EXPECT_DOUBLE_EQ(dfp(n)->estimate.selectivity, 0.02) << sql;
        EXPECT_EQ(dfp(n)->estimate.source, handed) << sql;
    }
    {
        dfe_Base *n = b.build("s LIKE 'a%b'");
        ASSERT_EQ(shape(n), "AND(LIKE,PREFIX)");
        const dfp_Object *like = dfp(n->Child(0)), *prefix = dfp(n->Child(1)), *both = dfp(n);
        ASSERT_TRUE(like != nullptr && prefix != nullptr && both != nullptr);
        EXPECT_DOUBLE_EQ(like->estimate.selectivity, 1.0);
        EXPECT_EQ(like->estimate.source, EST_SOURCE_COMPUTED);
        EXPECT_DOUBLE_EQ(prefix->estimate.selectivity, 0.02);
        EXPECT_EQ(prefix->estimate.source, handed);
        EXPECT_DOUBLE_EQ(both->estimate.selectivity, 0.02) << "the AND recomputed from its operands";
    }
    Estimates::likeCountsAsOne = true;
    {
        dfe_Base *n = b.build("s LIKE 'xy%'");
        ASSERT_EQ(shape(n), "PREFIX");
        EXPECT_DOUBLE_EQ(dfp(n)->estimate.selectivity, 1.0);
    }
    // A pattern starting with a wildcard stays the LIKE with its own.
    dfe_Base *plain = b.build("s LIKE '_b'");
    ASSERT_EQ(shape(plain), "LIKE");
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

// Bit 0 of the database's flag word keeps the LIKE beside the equality of
// a literal pattern and beside a prefix range.
TEST(LikeRewrite, TheDatabaseFlagKeepsTheLike) {
    LegacyLike f;
    OnRequest &rq = f.rq;
    LikeBuild &b = f.b;
    auto *db = new Database("likeflags", "likeflags.db");  // one reference, dropped below
    rq.conn.database = db;
    EXPECT_EQ(shape(b.build("s LIKE 'abc'")), "EQ");
    db->SetFlags(1, 0);
    EXPECT_EQ(shape(b.build("s LIKE 'abc'")), "AND(LIKE,EQ)");
    EXPECT_EQ(shape(b.build("s LIKE 'ab%'")), "AND(LIKE,PREFIX)");
    rq.conn.database = nullptr;
    db->Release();
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

TEST(LikeRewrite, EscapeOfTwoCharactersRaises492) {
    value_test::Coll legacy("1252LATIN1", 'A');
    UseCollation under(legacy.get());
    OnRequest rq;
    LikeBuild b(rq);
    for (const char *sql : {"'abc' LIKE 'a%' ESCAPE 'xy'", "'abc' LIKE 'a%' ESCAPE ''"}) {
        b.build(sql);
        EXPECT_EQ(rq.entry(), uint32_t(DFE_ERR_LIKE_ESCAPE)) << sql;
        rq.clear();
    }
}

TEST(LikePrefix, IcuCollationsAndTheDatabaseFlagKeepTheLike) {
    value_test::RequestHeap heap;
    value_test::Coll legacy("1252LATIN1", 'A'), icu("UCA", 'n');
    ASSERT_TRUE(legacy.ok);  // the ICU one is used for its kind whatever its data
    auto str = [&](const std::string &t) {
        a_value v;
        val_init(v);
        val_set_string(v, dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()), heap.owner()), 1);
        return v;
    };
    a_value none;
    val_init(none);
    const struct {
        bool icu;
        uint32_t flags;
        std::string pattern;
        bool found, exact, residue;
    } cases[] = {
        {false, 0, "abc", true, true, false},   {true, 0, "abc", true, true, true},
        {false, 1, "abc", true, true, true},    {false, 0, "ab%", true, false, false},
        {false, 0, "ab%c", true, false, true},  {false, 0, "%ab", false, false, false},
        {false, 0, std::string("a\0b", 3), true, true, false},  // byte 0 is a literal without ESCAPE
    };
    for (const auto &c : cases) {
        a_value p = str(c.pattern), prefix;
        val_init(prefix);
        bool exact = true, residue = true;
        EXPECT_EQ(LikePrefixAnalysis(c.flags, c.icu ? icu.get() : legacy.get(), heap.owner(), p, none, prefix, exact,
                                     residue),
                  c.found)
            << c.pattern;
        EXPECT_EQ(exact, c.exact) << c.pattern;
        EXPECT_EQ(residue, c.residue) << c.pattern << " icu " << c.icu;
        val_release(prefix);
        val_release(p);
    }
    // An ESCAPE of byte 0 does stop the prefix there.
    a_value p = str(std::string("a\0%b", 4)), esc = str(std::string("\0", 1)), prefix;
    val_init(prefix);
    bool exact = false, residue = false;
    EXPECT_TRUE(LikePrefixAnalysis(0, legacy.get(), heap.owner(), p, esc, prefix, exact, residue));
    EXPECT_FALSE(exact);
    EXPECT_TRUE(residue);
    val_release(prefix);
    val_release(p);
    val_release(esc);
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

with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as o:
    for line in f:
        value, pattern, escape, got = line.split()
        value = bytes.fromhex(value)
        pattern = bytes.fromhex(pattern)
        escape = None if escape == '-' else bytes.fromhex(escape)[0]
        want = 1 if re.fullmatch(translate(pattern, escape), value, re.DOTALL) else 0
        o.write('ok\n' if want == int(got) else 'python says %d\n' % want)
)PY";

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h.empty() ? "" : h;
}

TEST(LikeMatch, BuildTimeMatchingAgreesWithPythonRe) {
    OnRequest rq;
    value_test::RequestHeap heap;
    value_test::Coll legacy("1252LATIN1", 'A');
    ASSERT_TRUE(legacy.ok);
    std::mt19937 rng(7201);
    const std::string literals = std::string("ab1", 3) + std::string(1, '\0');
    auto pick = [&](const std::string &from) { return from[rng() % from.size()]; };
    auto str = [&](const std::string &t) {
        a_value v;
        val_init(v);
        val_set_string(v, dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()), heap.owner()), 1);
        return v;
    };
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; i++) {
        // The escape: none, '!', or byte 0 itself.
        const int escape_kind = int(rng() % 3);
        const int esc = escape_kind == 0 ? -1 : escape_kind == 1 ? '!' : 0;
        std::string pattern;
        const int parts = int(rng() % 5);
        for (int k = 0; k < parts; k++) {
            switch (rng() % 7) {
            case 0: pattern += '%'; break;
            case 1: pattern += '_'; break;
            case 2: pattern += (rng() & 1) ? "[ab]" : "[^a]"; break;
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
        std::string value;
        const int len = int(rng() % 5);
        for (int k = 0; k < len; k++) value += pick(literals + "%_");
        a_value v = str(value), p = str(pattern), e = str(std::string(1, char(esc < 0 ? 0 : esc)));
        const int truth = dfe_like_truth(legacy.get(), v, p, esc < 0 ? nullptr : &e);
        ASSERT_GE(truth, 0) << hex(pattern) << " " << rq.entry();
        lines.push_back((value.empty() ? std::string("-") : hex(value)) + " " +
                        (pattern.empty() ? std::string("-") : hex(pattern)) + " " +
                        (esc < 0 ? std::string("-") : hex(std::string(1, char(esc)))) + " " + std::to_string(truth));
        val_release(v);
        val_release(p);
        val_release(e);
    }
    // "-" for an empty value or pattern in the line format.
    std::string script = kOracle;
    script.replace(script.find("        value = bytes.fromhex(value)"), 36,
                   "        value = b'' if value == '-' else bytes.fromhex(value)");
    script.replace(script.find("        pattern = bytes.fromhex(pattern)"), 40,
                   "        pattern = b'' if pattern == '-' else bytes.fromhex(pattern)");
    expect_oracle_agrees(script, lines);
    // NULL anywhere is UNKNOWN; an escape of two bytes raises 492.
    a_value null_v, a = str("a"), two = str("xy");
    val_init(null_v);
    EXPECT_EQ(dfe_like_truth(legacy.get(), null_v, a, nullptr), -1);
    EXPECT_EQ(dfe_like_truth(legacy.get(), a, null_v, nullptr), -1);
    EXPECT_EQ(dfe_like_truth(legacy.get(), a, a, &null_v), -1);
    EXPECT_EQ(dfe_like_truth(legacy.get(), a, a, &two), -2);
    EXPECT_EQ(rq.entry(), uint32_t(DFE_ERR_LIKE_ESCAPE));
    val_release(a);
    val_release(two);
}

}  // namespace
