// A string histogram built from real text values under a case-insensitive
// collation, with the database's LIKE-pattern hashing installed: rows of
// three words in mixed case, their values and LIKE patterns (leading word
// followed by %, % middle word %, % trailing word) counted by the string
// builder; the estimates of "=" (asked in another case than stored), LIKE
// and IS NULL against the exact counts that SQLite gives for the same rows
// under COLLATE NOCASE and its case-blind LIKE. The hashing's patterns
// are what val_hash gives each pattern's own text, and the hashing is
// handed the room its caller has.
#include <gtest/gtest.h>

#include <random>

#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "stats_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"

using namespace stats_test;

namespace {

struct Latin {
    value_test::Coll coll{"1252latin1", 'n'};
    a_value_collations collations{coll.get(), coll.get(), coll.get(), true};
};
Latin *g_latin = nullptr;
const a_value_collations *latin_resolver() { return &g_latin->collations; }

a_value text(const value_test::RequestHeap &heap, const std::string &s) {
    a_value v = value_test::fresh();
    EXPECT_TRUE(val_set_bytes(v, 15, heap.owner(), reinterpret_cast<const uint8_t *>(s.data()),
                              static_cast<uint32_t>(s.size())));
    return v;
}

uint32_t hash_of(const value_test::RequestHeap &heap, const std::string &s) {
    a_value v = text(heap, s);
    const uint32_t h = val_hash(v);
    val_release(v);
    return h;
}

std::string mixed_case(std::string w, std::mt19937 &rng) {
    for (char &c : w)
        if (rng() % 2) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return w;
}

}  // namespace

TEST(StringHistogramText, CaseInsensitiveEstimatesAgainstSqlite) {
    Latin latin;
    ASSERT_TRUE(latin.coll.ok);
    g_latin = &latin;
    val_set_collation_resolver(latin_resolver);
    val_set_word_piece_hasher(val_like_pattern_hashes);
    value_test::RequestHeap heap;
    const UTCollationImplementationBase *coll = latin.coll.get();

    // The hashing: patterns hash as their own text does; the room is kept.
    {
        a_value v = text(heap, "Alpha Delta Golf");
        uint32_t hashes[8] = {}, count = 8;
        val_hash_string_with_pieces(v, coll, hashes, &count);
        ASSERT_EQ(count, 3u);
        EXPECT_EQ(hashes[0], hash_of(heap, "alpha%"));
        EXPECT_EQ(hashes[1], hash_of(heap, "%DELTA%"));
        EXPECT_EQ(hashes[2], hash_of(heap, "%golf"));
        count = 2;
        val_hash_string_with_pieces(v, coll, hashes, &count);
        EXPECT_EQ(count, 2u) << "no more hashes than the room given";
        val_release(v);
    }

    const std::vector<std::string> first{"alpha", "bravo", "charlie"}, middle{"delta", "echo"},
        last{"foxtrot", "golf", "hotel"};
    std::mt19937 rng(2024);
    HistRandom rnd(8);
    ExactHistogram b(2000, 100, &rnd, coll);
    std::vector<std::string> lines;
    const int kRows = 2400;
    for (int i = 0; i < kRows; ++i) {
        if (rng() % 20 == 0) {
            lines.push_back("null");
            a_value n = value_test::fresh();
            b.AddString(n);
            continue;
        }
        // Skewed picks, every value at least about 1% of the rows.
        const std::string row = mixed_case(first[(rng() % 5) % 3], rng) + " " +
                                mixed_case(middle[(rng() % 3) % 2], rng) + " " + mixed_case(last[rng() % 3], rng);
        lines.push_back("row\t" + row);
        a_value v = text(heap, row);
        b.AddString(v);
        val_release(v);
    }
    TestColumn col;
    col.rows = kRows;
    StringHistogram h(&col);
    h.BuildFromBuilder(&b, 200);
    struct Query {
        bool like;
        std::string asked;  // as the query writes it
    };
    std::vector<Query> queries;
    for (auto &f : first)
        for (auto &m : middle)
            for (auto &l : last) {
                std::string q = f + " " + m + " " + l;
                for (char &c : q) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                queries.push_back({false, q});
            }
    for (auto &f : first) queries.push_back({true, f + "%"});
    for (auto &m : middle) queries.push_back({true, "%" + m + "%"});
    for (auto &l : last) queries.push_back({true, "%" + l});
    for (const Query &q : queries) lines.push_back(std::string(q.like ? "like\t" : "eq\t") + q.asked);
    lines.push_back("isnull");
    const std::string script = R"(
import sys, sqlite3
db = sqlite3.connect(':memory:')
db.execute('create table t (v text)')
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]).read().split('\n'):
    if not line: continue
    kind, _, arg = line.partition('\t')
    if kind == 'row': db.execute('insert into t values (?)', (arg,))
    elif kind == 'null': db.execute('insert into t values (null)')
    elif kind == 'eq': out.write('%d\n' % db.execute('select count(*) from t where v = ? collate nocase', (arg,)).fetchone()[0])
    elif kind == 'like': out.write('%d\n' % db.execute('select count(*) from t where v like ?', (arg,)).fetchone()[0])
    elif kind == 'isnull': out.write('%d\n' % db.execute('select count(*) from t where v is null').fetchone()[0])
)";
    const std::vector<std::string> counts = python_oracle(script, lines);
    ASSERT_EQ(counts.size(), queries.size() + 1);
    for (size_t k = 0; k < queries.size(); ++k) {
        const double exact = atof(counts[k].c_str()) / kRows;
        a_sel_est e;
        const a_hist_key key = a_hist_key::of_hash(hash_of(heap, queries[k].asked));
        if (queries[k].like)
            h.EstimateLike(key, e);
        else
            h.EstimateCompare(HOP_EQ, key, e);
        if (exact >= 0.01) {
            // Counted exactly while the builder has room.
            EXPECT_NEAR(e.selectivity, exact, 1e-4) << queries[k].asked;
            EXPECT_EQ(e.position, queries[k].like ? SH_PATTERN : SH_VALUE) << queries[k].asked;
        } else {
            EXPECT_NEAR(e.selectivity, exact, 0.02) << queries[k].asked;
        }
    }
    a_sel_est en;
    h.EstimateCompare(HOP_EQ, a_hist_key::null_key(), en);
    EXPECT_NEAR(en.selectivity, atof(counts.back().c_str()) / kRows, 1e-6);
    // A value no row holds: no entry; the density (none here: every value
    // has its entry) answers, below any value's share.
    a_sel_est em;
    h.EstimateCompare(HOP_EQ, a_hist_key::of_hash(hash_of(heap, "zulu yankee xray")), em);
    EXPECT_EQ(em.position, 5u);
    EXPECT_LT(em.selectivity, 0.01);
    val_set_word_piece_hasher(nullptr);
    val_set_collation_resolver(nullptr);
    g_latin = nullptr;
}
