// Null rejection over annotated statements: each WHERE predicate of a
// LEFT JOIN is classified for the join's null-supplying side u (0 rejects
// its null-extended rows, 1 may keep them, 2 does not refer to u), the
// dialect's NULL-tolerant concatenation and a `+` that may concatenate
// never rejecting; the conjuncts of class 0 collected; outer joins found.
#include "tests/engine/annotation/annotate_fixture.h"

namespace annotation_test {

TEST_F(Annotate, PredicatesAreClassifiedForTheNullSupplyingSide) {
    struct Case {
        const char *where;
        int kind;
    };
    const Case cases[] = {
        {"u.d = 5", 0},
        {"u.d > t.b", 0},
        {"t.b = 5", 2},
        {"u.d IS NULL", 1},
        {"u.d IS NOT NULL", 0},
        {"NOT (u.d IS NULL)", 0},
        {"u.d = 5 OR u.a = 6", 0},
        {"u.d = 5 OR t.b = 6", 2},
        {"t.b = 6 OR u.d = 5", 2},
        {"u.d IS NULL OR u.a = 6", 1},
        {"u.d IN (1, 2)", 0},
        {"u.d BETWEEN 1 AND 2", 0},
        {"coalesce(u.d, 1) = 1", 1},
        {"u.d || 'x' = 'x'", 1},       // NULL || 'x' is 'x'
        {"t.c || u.d = t.c", 1},
        {"u.d + 'x' = 'x'", 1},        // may concatenate
        {"u.d + 1 = 2", 0},            // two numbers: an addition
        {"u.a + u.d = 3", 0},
        {"u.d = ALL (SELECT w.b FROM w)", 2},
        {"(CASE WHEN u.d = 1 THEN 1 ELSE 0 END) = 1", 1},
        {"EXISTS (SELECT 1 FROM w WHERE w.b = u.d)", 2},
    };
    for (const Case &c : cases) {
        const std::string text = std::string("SELECT t.a FROM t LEFT JOIN u ON t.a = u.a WHERE ") + c.where;
        int kind = -1, strict = -1, collected = -1;
        bool found = false;
        Outcome o = run(text.c_str(), 0, nullptr, [&](pa_Statement *st, bool rewritten) {
            if (rewritten) return;
            pa_Select *s = static_cast<pa_Select *>(st->record);
            pa_Node *join = s->input;
            ASSERT_NE(join, nullptr);
            ASSERT_EQ(join->type, uint32_t(E_LEFT_JOIN)) << text;
            pa_Node *left = static_cast<pa_Block *>(join)->input;
            pa_Node *right = static_cast<pa_Block *>(left)->next;
            ASSERT_NE(s->predicates, nullptr);
            kind = IsNullRejecting(right, static_cast<pa_Node *>(s->predicates->item));
            strict = IsNullRejectingPredicate(right, static_cast<pa_Node *>(s->predicates->item));
            AnnotationContext context;
            context.heap = st->record;  // a node of the statement's heap names the heap
            pa_List *list = nullptr;
            CollectNullRejecting(&context, right, s->predicates, &list, &found);
            collected = int(pa_list_length(list));
            EXPECT_EQ(IsNullRejecting(left, join), 2) << "a join is no predicate";
        });
        EXPECT_TRUE(o.annotated) << text << " " << o.error << " " << o.param;
        EXPECT_EQ(kind, c.kind) << c.where;
        EXPECT_EQ(strict, c.kind == 0 ? 1 : 0) << c.where;
        EXPECT_EQ(collected, c.kind == 0 ? 1 : 0) << c.where;
        EXPECT_EQ(found, c.kind == 0) << c.where;
    }
}

TEST_F(Annotate, OuterJoinsAreFoundInFromTrees) {
    struct Case {
        const char *from;
        int outer;
    };
    const Case cases[] = {
        {"t LEFT JOIN u ON t.a = u.a", 1},
        {"t RIGHT OUTER JOIN u ON t.a = u.a", 1},
        {"t FULL OUTER JOIN u ON t.a = u.a", 1},
        {"t, u", 0},
        {"t JOIN u ON t.a = u.a", 0},
        {"w, t JOIN u ON t.a = u.a LEFT JOIN v ON v.a = t.a", 1},
        {"t CROSS JOIN u", 0},
    };
    for (const Case &c : cases) {
        const std::string text = std::string("SELECT 1 FROM ") + c.from;
        int outer = -1;
        Outcome o = run(text.c_str(), 0, nullptr, [&](pa_Statement *st, bool rewritten) {
            if (!rewritten) outer = HasOuterJoin(static_cast<pa_Select *>(st->record)->input);
        });
        EXPECT_TRUE(o.annotated) << text << " " << o.error;
        EXPECT_EQ(outer, c.outer) << c.from;
    }
}

}  // namespace annotation_test
