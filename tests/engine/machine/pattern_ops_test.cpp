// Pattern opcodes on hand-emitted programs: LIKE with '_', '%' and an
// escape over random patterns and strings against SQLite's LIKE
// (case_sensitive_like on) under the "C" collation and against a python3
// regular-expression model under a case-insensitive one; long subjects
// through the stream matcher against the same text matched short; the
// compile failures (a two-byte escape, a program larger than its buffer);
// NULL operands.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_string_shape.h"
#include "engine/request/request_error.h"
#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Program;

a_string *temp_string(const void *owner, const std::string &text) {
    return dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()), owner);
}
uint32_t word(a_string *s) { return uint32_t(reinterpret_cast<uintptr_t>(s)); }
// Stands for a NULL operand where "no text" means something else.
const std::string kNull;

struct Outcome {
    int pred = -2;
    int nullFlag = 0;
    uint32_t error = 0;
    bool rejected = false;
};

// subject LIKE pattern [ESCAPE escape] as the generator lays it out: the
// subject, the pattern, the pattern again and the escape (a null pointer:
// none), the compile, the match. A null subject or pattern, and kNull,
// push a NULL.
Outcome like(OnRequest &rq, const void *heap, const UTCollationImplementationBase *c, const std::string *subject,
             const std::string *pattern, const std::string *escape, uint32_t size = 256) {
    std::vector<a_string *> held;
    auto push = [&](Program &p, const std::string *text) {
        if (text == nullptr || text == &kNull) {
            p.emit(I(DFM_OP_set_null));
            p.emit(I2(DFM_OP_push_str, 0, 0));
            return;
        }
        a_string *s = temp_string(heap, *text);
        held.push_back(s);
        p.emit(I2(DFM_OP_push_str, 0, word(s)));  // the code holds the one reference
    };
    Outcome o;
    {
        Program p;
        push(p, subject);
        push(p, pattern);
        push(p, pattern);
        if (escape != nullptr)
            push(p, escape);
        else
            p.emit(I2(DFM_OP_push_str, 0, 0));
        p.emit(I2(DFM_OP_pred_regexp_compile, size, uint32_t(reinterpret_cast<uintptr_t>(c))));
        p.emit(I2(DFM_OP_pred_like, 0, uint32_t(reinterpret_cast<uintptr_t>(c))));
        p.finish(8);
        const dfm_RunState s = p.run();
        o.pred = s.pred;
        o.nullFlag = s.nullFlag;
        o.error = err_pending() ? rq.entry() : 0;
        o.rejected = (s.runFlags & RF_DONE) != 0 && (s.runFlags & RF_ACCEPT) == 0;
        EXPECT_TRUE(p.m->valueStack->Empty());
        rq.clear();
    }
    return o;
}

std::string random_text(std::mt19937 &rng, const char *alphabet, int maxLength) {
    const size_t n = strlen(alphabet);
    std::string t;
    const int len = int(rng() % uint32_t(maxLength + 1));
    for (int i = 0; i < len; ++i) t += alphabet[rng() % n];
    return t;
}

// A pattern over letters, '%', '_' and (with an escape) escaped wildcards
// and escaped escapes; never a dangling escape.
std::string random_pattern(std::mt19937 &rng, bool withEscape) {
    static const char *const pieces[] = {"a", "b", "A", "%", "_", "%", "ab"};
    static const char *const escaped[] = {"!%", "!_", "!!"};
    std::string p;
    const int n = int(rng() % 6);
    for (int i = 0; i < n; ++i) p += withEscape && rng() % 4 == 0 ? escaped[rng() % 3] : pieces[rng() % 7];
    return p;
}

int sqlite_like(sqlite3 *db, const std::string &s, const std::string &p, const std::string *e) {
    sqlite3_stmt *st = nullptr;
    const char *sql = e != nullptr ? "SELECT ?1 LIKE ?2 ESCAPE ?3" : "SELECT ?1 LIKE ?2";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, s.data(), int(s.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, p.data(), int(p.size()), SQLITE_TRANSIENT);
    if (e != nullptr) sqlite3_bind_text(st, 3, e->data(), int(e->size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int r = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return r;
}

TEST(PatternOps, LikeAgreesWithSqliteUnderTheBinaryCollation) {
    OnRequest rq;
    value_test::RequestHeap heap;
    value_test::Coll c("C", 'A');
    ASSERT_TRUE(c.ok);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr), SQLITE_OK);
    std::mt19937 rng(774);
    const std::string bang = "!";
    int matches = 0;
    for (int i = 0; i < 1500; ++i) {
        const bool esc = i % 2 == 1;
        const std::string p = random_pattern(rng, esc);
        // Long subjects now and then: the stream matcher's path.
        const std::string s = i % 10 == 0 ? std::string(200 + rng() % 200, 'a') + random_text(rng, "abA%_!", 6)
                                          : random_text(rng, "abA%_!", 8);
        const int want = sqlite_like(db, s, p, esc ? &bang : nullptr);
        const Outcome o = like(rq, heap.owner(), c.get(), &s, &p, esc ? &bang : nullptr);
        ASSERT_EQ(o.error, 0u) << "'" << s << "' LIKE '" << p << "'";
        EXPECT_EQ(o.pred, want) << "'" << s << "' LIKE '" << p << "'" << (esc ? " ESCAPE '!'" : "");
        matches += want;
    }
    EXPECT_GT(matches, 100);  // the random cases are not all misses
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
        out.write('ok\n' if str(want) == got else 'want %d\n' % want)
)PY";

TEST(PatternOps, LikeUnderACaseInsensitiveCollationAgreesWithPython) {
    OnRequest rq;
    value_test::RequestHeap heap;
    value_test::Coll ci("1252LATIN1", 'n');
    ASSERT_TRUE(ci.ok);
    std::mt19937 rng(775);
    const std::string bang = "!";
    std::vector<std::string> lines;
    for (int i = 0; i < 800; ++i) {
        const bool esc = i % 3 == 0;
        const std::string p = random_pattern(rng, esc);
        const std::string s = i % 10 == 0 ? std::string(300, 'b') + random_text(rng, "abAB%_", 5)
                                          : random_text(rng, "abAB%_", 7);
        const Outcome o = like(rq, heap.owner(), ci.get(), &s, &p, esc ? &bang : nullptr);
        ASSERT_EQ(o.error, 0u);
        lines.push_back(std::string(esc ? "!" : "") + "|" + s + "|" + p + "|" + std::to_string(o.pred));
    }
    expect_oracle_agrees(kCaseFoldOracle, lines);
}

// A long subject (past the byte matcher's 254 bytes) streamed through the
// compiled program answers as its short copy, matched on its bytes, does.
TEST(PatternOps, LongValuesThroughTheStreamAnswerAsTheirShortCopies) {
    OnRequest rq;
    value_test::RequestHeap heap;
    value_test::Coll c("C", 'A');
    ASSERT_TRUE(c.ok);
    std::mt19937 rng(776);
    for (int i = 0; i < 300; ++i) {
        const std::string tail = random_text(rng, "ab", 6);
        const std::string p = "%" + random_text(rng, "ab%", 4);
        const std::string longText = std::string(400 + rng() % 300, 'a') + tail;
        a_string *longValue = temp_string(heap.owner(), longText);
        a_string *shortValue = temp_string(heap.owner(), longText.substr(longText.size() - 200));
        a_string *pattern = temp_string(heap.owner(), p);
        a_string *compiled = eval_new_temp_string(heap.owner(), 256);
        ASSERT_TRUE(dfm_compilePattern(c.get(), pattern, nullptr, compiled, 256, 0));
        const bool viaStream = dfm_likeMatchStream(nullptr, c.get(), longValue, compiled, 0);
        const bool shortStream = dfm_likeMatchStream(nullptr, c.get(), shortValue, compiled, 0);
        const bool shortBytes = dfm_likeMatchShort(c.get(), shortValue, pattern);
        // Every pattern here starts with '%' and only the tail varies.
        EXPECT_EQ(viaStream, shortStream) << p << " over ..." << tail;
        if (dfm_string_first_byte(compiled) != 0) {
            EXPECT_EQ(shortStream, shortBytes) << p;
        }
        for (a_string *s : {longValue, shortValue, pattern, compiled}) dbstr_release(s);
    }
}

TEST(PatternOps, CompileFailuresAndNullOperands) {
    OnRequest rq;
    value_test::RequestHeap heap;
    value_test::Coll c("C", 'A');
    ASSERT_TRUE(c.ok);
    const std::string ab = "ab", x = "x", pct = "a%", two = "!!";
    // A two-byte escape: 492, the run rejected.
    Outcome o = like(rq, heap.owner(), c.get(), &ab, &pct, &two);
    EXPECT_EQ(o.error, 492u);
    EXPECT_TRUE(o.rejected);
    // Programs larger than their buffer: 515 and rejected, for the largest
    // buffer and for a small one (never a write past either).
    const std::string longPattern(300, 'q'), mid(40, 'q');
    o = like(rq, heap.owner(), c.get(), &ab, &longPattern, nullptr, 256);
    EXPECT_EQ(o.error, 515u);
    EXPECT_TRUE(o.rejected);
    o = like(rq, heap.owner(), c.get(), &ab, &mid, nullptr, 16);
    EXPECT_EQ(o.error, 515u);
    EXPECT_TRUE(o.rejected);
    // A literal character takes two program bytes: 120 of them fit the
    // largest program (254 bytes after the flag byte); the match runs.
    const std::string fits(120, 'q');
    o = like(rq, heap.owner(), c.get(), &fits, &fits, nullptr, 256);
    EXPECT_EQ(o.error, 0u);
    EXPECT_EQ(o.pred, 1);
    // NULL subject, pattern or escape: UNKNOWN, the indicator cleared, no error.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        o = like(rq, heap.owner(), c.get(), k == 0 ? nullptr : &ab, k == 1 ? nullptr : &pct,
                 k == 2 ? &kNull : &x, 256);
        EXPECT_EQ(o.pred, -1);
        EXPECT_EQ(o.nullFlag, 0);
        EXPECT_EQ(o.error, 0u);
    }
}

}  // namespace
