// Random expressions and search conditions of every printed form (CASE, IF,
// calls, IN lists, BETWEEN, LIKE, negation, exact and approximate
// literals), parsed with all their parentheses and then stripped of the
// parenthesis nodes, as a rewrite may leave a tree. For each tree t:
// parse(unparse(t)) equals t with parentheses looked through, unparse is
// stable (unparse(parse(unparse(t))) = unparse(t)), and a copy of t is the
// same tree and shares no node, name or record with it. The
// printer must therefore supply the parentheses precedence needs, keep a
// minus before a negative operand apart from it ("- -", never "--") and a
// space between an exponent-free float and ELSE.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/parser/parser.h"
#include "engine/parser/unparser.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation_context.h"
#include "engine/semantic/tree_copy.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/parser/tree_print.h"
#include "utils/streams/ut_stream.h"

namespace {

constexpr uint32_t FLAGS = PA_OPT_USER_FUNCTIONS | PA_OPT_QUOTED_IDENTIFIER;
const char *const BIG_FLOAT = "123456789012345678901234567890123456.5";

std::string print_tree(const void *root, uint32_t kind, bool one_line = false) {
    pa_ParseOptions options = default_parse_options();
    options.flags = FLAGS;
    pa_UnparseSettings settings{&options, PA_DIALECT_SERVER, false, false};
    std::vector<char> area(1 << 16);
    UTBufOStream out(area.data(), unsigned(area.size()));
    pa_ParseStatus status;
    if (pa_unparse(&out, nullptr, nullptr, nullptr, &settings, &status, root, kind, false, one_line, 0, nullptr) != 1)
        return "<error " + std::to_string(status.code) + ">";
    return std::string(area.data(), out.Length());
}

// The tree's detailed print (parentheses looked through when asked) and the
// pieces it reaches.
Walk walk(const pa_Node *n, bool skip_parens) {
    Walk w;
    w.skip_parens = skip_parens;
    w.node(n);
    return w;
}

// The slots a parenthesis node may stand in, emptied of them.
pa_Node *strip_parens(pa_Node *n) {
    while (n != nullptr && n->type == E_PAREN) n = static_cast<pa_Unary *>(n)->operand;
    if (n == nullptr) return n;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_UNARY: {
        pa_Unary *u = static_cast<pa_Unary *>(n);
        u->operand = strip_parens(u->operand);
        break;
    }
    case PA_CLASS_BINARY: {
        pa_Binary *b = static_cast<pa_Binary *>(n);
        b->left = strip_parens(b->left);
        b->right = strip_parens(b->right);
        break;
    }
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        t->first = strip_parens(t->first);
        t->second = strip_parens(t->second);
        t->third = strip_parens(t->third);
        break;
    }
    case PA_CLASS_IN_LIST: {
        pa_InList *in = static_cast<pa_InList *>(n);
        in->operand = strip_parens(in->operand);
        for (pa_List *l = in->values; l != nullptr; l = l->next)
            l->item = strip_parens(static_cast<pa_Node *>(l->item));
        break;
    }
    case PA_CLASS_CALL:
        for (pa_List *l = static_cast<pa_Call *>(n)->args; l != nullptr; l = l->next)
            l->item = strip_parens(static_cast<pa_Node *>(l->item));
        break;
    case PA_CLASS_CAST: {
        pa_Cast *c = static_cast<pa_Cast *>(n);
        c->operand = strip_parens(c->operand);
        break;
    }
    default:
        break;
    }
    return n;
}

// Fully parenthesised random texts.
struct Generator {
    std::mt19937 rng;
    explicit Generator(uint32_t seed) : rng(seed) {}
    size_t pick(size_t n) { return size_t(rng() % n); }

    std::string leaf() {
        static const char *const leaves[] = {"a", "b", "c", "7", "0", "5.0", ".5", "2.5e3", "1e2", "'x'", "-3"};
        size_t i = pick(sizeof leaves / sizeof leaves[0] + 1);
        return i < sizeof leaves / sizeof leaves[0] ? leaves[i] : BIG_FLOAT;
    }
    std::string value(int depth) {
        if (depth <= 0) return leaf();
        static const char *const ops[] = {"+", "-", "*", "/", "||", "&", "|", "^"};
        switch (pick(10)) {
        case 0:
            return leaf();
        case 1:
            return "(- " + value(depth - 1) + ")";
        case 2:
            return "(~" + value(depth - 1) + ")";
        case 3:
            return "(CASE WHEN " + condition(depth - 1) + " THEN " + value(depth - 1) + " ELSE " + value(depth - 1) +
                   " END)";
        case 4:
            return "(CASE " + value(depth - 1) + " WHEN " + value(depth - 1) + " THEN " + value(depth - 1) + " ELSE " +
                   value(depth - 1) + " END)";
        case 5:
            return "(IF " + condition(depth - 1) + " THEN " + value(depth - 1) + " ELSE " + value(depth - 1) +
                   " ENDIF)";
        case 6:
            return "f(" + value(depth - 1) + ", " + value(depth - 1) + ")";
        default:
            return "(" + value(depth - 1) + " " + ops[pick(8)] + " " + value(depth - 1) + ")";
        }
    }
    std::string condition(int depth) {
        static const char *const cmps[] = {"=", "<>", ">", ">=", "<=", "<"};
        if (depth <= 0) return "(" + value(1) + " " + cmps[pick(6)] + " " + value(1) + ")";
        switch (pick(9)) {
        case 0:
            return "(NOT " + condition(depth - 1) + ")";
        case 1:
            return "(" + value(depth - 1) + " IS NULL)";
        case 2:
            return "(" + value(depth - 1) + " BETWEEN " + value(1) + " AND " + value(1) + ")";
        case 3:
            return "(" + value(depth - 1) + " LIKE 'x%')";
        case 4:
            return "(" + value(depth - 1) + " IN (" + value(1) + ", " + value(1) + "))";
        case 5:
            return "(" + value(depth - 1) + " " + cmps[pick(6)] + " " + value(depth - 1) + ")";
        default:
            return "(" + condition(depth - 1) + (pick(2) ? " AND " : " OR ") + condition(depth - 1) + ")";
        }
    }
};

// One round: the printed text reads back as the tree and prints again as
// itself. The parser interns equal constants, so the trees are compared by
// their plain prints, parentheses stripped from both.
void expect_round(pa_Node *tree, int entry, bool one_line, size_t *checked) {
    uint32_t kind = entry == 3 ? PA_UNPARSE_SEARCH_CONDITION : PA_UNPARSE_EXPRESSION;
    std::string printed = print_tree(tree, kind, one_line);
    ParseRun second(printed, entry, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(second.ok()) << "printed: [" << printed << "] " << second.status.text;
    pa_Node *again = strip_parens(static_cast<pa_Node *>(second.root->record));
    std::string want = tree_print::print(tree);
    // NOT NOT x prints as x.
    if (want.find("NOT(NOT(") == std::string::npos) {
        EXPECT_EQ(tree_print::print(again), want) << "printed: [" << printed << "]";
        ++*checked;
    }
    ParseRun third(printed, entry, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(print_tree(third.root->record, kind, one_line), printed) << "printed again differs";
    EXPECT_EQ(printed.find("--"), std::string::npos) << printed;
}

void expect_reads_back(const std::string &text, int entry, size_t *checked) {
    SCOPED_TRACE(text);
    uint32_t kind = entry == 3 ? PA_UNPARSE_SEARCH_CONDITION : PA_UNPARSE_EXPRESSION;
    ParseRun first(text, entry, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(first.ok()) << first.status.text;
    pa_Node *tree = strip_parens(static_cast<pa_Node *>(first.root->record));
    // One-line mode writes each line end of a tree read from several lines
    // as a space, which the tree read back from one line no longer has: that
    // text settles only from its second print, so it is held to layout mode.
    if (text.find('\n') == std::string::npos) expect_round(tree, entry, true, checked);
    expect_round(tree, entry, false, checked);

    RequestHeap other;
    AnnotationContext context;
    context.heap = other.owner();
    pa_Node *copy = CopyParseTree(&context, tree);
    ASSERT_NE(copy, nullptr);
    // The parser shares equal constants, which the copy makes apart, and a
    // copied unary node has line 0: the trees agree in their plain prints
    // and one-line texts.
    EXPECT_EQ(tree_print::print(copy), tree_print::print(tree));
    Walk original = walk(tree, false), copied = walk(copy, false);
    for (const void *piece : copied.pieces) EXPECT_EQ(original.pieces.count(piece), 0u) << "shared with the source";
    EXPECT_EQ(print_tree(copy, kind, true), print_tree(tree, kind, true));
}

TEST(UnparseRandomTrees, ReadBackStableAndCopied) {
    a_request request;
    RequestScope scope{&request};
    size_t checked = 0;
    // The three printing faults, each in a tree of its own first.
    const struct {
        const char *text;
        int entry;
    } fixed[] = {
        {"a - (-b)", 1},
        {"(a - (-3)) - (-(-c))", 1},
        {"x = 1 OR (c = 1 AND (NOT a = 1 OR NOT b = 1))", 3},
        {"CASE WHEN a = 1 THEN 123456789012345678901234567890123456.5 ELSE 2 END", 1},
        {"IF a = 1 THEN 2 ELSE 123456789012345678901234567890123456.5 ENDIF", 1},
        // Line layout: the line break after an ELSE part, then more text.
        {"x + CASE WHEN a = 1 THEN 2 ELSE b END * 4 - y", 1},
        {"(IF a = 1 THEN 2 ELSE 3 ENDIF) + b", 1},
        {"CASE a WHEN 1 THEN 'p' ELSE CASE WHEN b = 2 THEN c ELSE d END END || e", 1},
        {"IF a = 1 THEN 2 ELSE 3 ENDIF = b AND c = CASE WHEN d = 1 THEN 4 ELSE 5 END", 3},
        {"CASE WHEN a = 1\nTHEN 2\nELSE b\nEND\n+ c", 1},
        {"IF a = 1 THEN b\nELSE c + d ENDIF\n* 2 + CASE a WHEN 1 THEN 2\nEND", 1},
    };
    for (const auto &f : fixed) expect_reads_back(f.text, f.entry, &checked);
    Generator g(20261216);
    for (int i = 0; i < 400 && !::testing::Test::HasFatalFailure(); ++i) {
        bool condition = i % 2 == 0;
        std::string text = condition ? g.condition(3) : g.value(3);
        expect_reads_back(text, condition ? 3 : 1, &checked);
    }
    EXPECT_GT(checked, 400u);
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
}

}  // namespace

namespace {

// With line layout an ELSE part ends its line; the text then reads back as
// a tree that prints the same text again.
TEST(UnparseRandomTrees, ConditionalLayoutSettles) {
    a_request request;
    RequestScope scope{&request};
    const struct {
        const char *text, *printed;
    } cases[] = {
        {"x + CASE WHEN a = 1 THEN 2 ELSE b END * 4", "x+case when a = 1 then 2 else b\nend*4"},
        {"IF a = 1\nTHEN b ELSE c ENDIF + d", "if a = 1 then\nb else c\nendif+d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ParseRun first(c.text, 1, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(first.ok()) << first.status.text;
        std::string printed = print_tree(first.root->record, PA_UNPARSE_EXPRESSION);
        EXPECT_EQ(printed, c.printed);
        ParseRun second(printed, 1, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(second.ok()) << second.status.text;
        EXPECT_EQ(print_tree(second.root->record, PA_UNPARSE_EXPRESSION), printed);
    }
}

}  // namespace
