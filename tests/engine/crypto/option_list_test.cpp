// Option list parsing, typed lookups, consumption marks and the module chain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/crypto/option_list.h"

namespace {

// name=value pairs of a list, in order, as one text: "a=1|b=x y|".
std::string dump(const OptionList &l) {
    // Name and value are joined with no escaping, so two different lists could give the same text
    // if a value held | or =.
    std::string s;
    // Walks from first() by next() and nothing else, so an edit that breaks a link shows up as a
    // missing or misplaced pair.
    for (OptionListNode *n = l.first(); n; n = n->next()) {
        const char *name, *value;
        n->name(&name);
        n->value_text(&value);
        s += std::string(name) + "=" + value + "|";
    }
    return s;
}

// nodes is the expected dump() even for a failing row: "a=1;b" returns 4, yet the node read before
// the error stays in the list.
struct ParseCase {
    const char *text;
    int result;
    const char *nodes;
};

// Quotes are stripped when they enclose a whole name or value: 'x;y' becomes x;y and keeps its
// semicolon, while 'q' x and 'ab'cd stay as written. A # separates name and value just as = does.
// An entry with no separator or no name gives 4, an unclosed quote gives 5, and an empty value is
// accepted.
TEST(OptionList, ParseTable) {
    const ParseCase cases[] = {
        {"", 0, ""},
        {" ;;\n\t;  ", 0, ""},
        {"a=1;b=2", 0, "a=1|b=2|"},
        {"  a  =  x y  ;;; b#z ", 0, "a=x y|b=z|"},
        {"a=1;b", 4, "a=1|"},
        {"a='x;y';b=\"q\"", 0, "a=x;y|b=q|"},
        {"a='x;y", 5, ""},
        {"'my name' = v", 0, "my name=v|"},
        {"'ab'cd=v", 0, "'ab'cd=v|"},
        {"=v", 4, ""},
        {"a=1; =v", 4, "a=1|"},
        {"a=tab\there", 0, "a=tab\there|"},
        {"a=", 0, "a=|"},
        {"a='q' x;b=1", 0, "a='q' x|b=1|"},
    };
    // Each row gets its own list, because parse appends to the nodes that are already there.
    for (const auto &c : cases) {
        OptionListImpl l;
        EXPECT_EQ(l.parse(c.text), c.result) << c.text;
        EXPECT_EQ(dump(l), c.nodes) << c.text;
    }
}

// The position is the start of the failing entry, after the blanks that follow the semicolon. For
// the open quote only the first two characters are compared, so the rest of that text is left
// open.
TEST(OptionList, ErrorPositionNamesFailingEntry) {
    OptionListImpl l;
    ASSERT_EQ(l.parse("a=1;  bad"), OPT_SYNTAX);
    ASSERT_NE(l.error_position(), nullptr);
    EXPECT_STREQ(l.error_position(), "bad");
    OptionListImpl q;
    ASSERT_EQ(q.parse("x=1;y=\"open"), OPT_OPEN_QUOTE);
    EXPECT_EQ(std::string(q.error_position()).substr(0, 2), "y=");
}

// A new node starts unconsumed unless its name begins with an underscore; a quoted value adds
// OPT_QUOTED. Passing 0 to find_first leaves the marks alone, so the flags read here are those set
// by parse.
TEST(OptionList, FlagsOnCreation) {
    OptionListImpl l;
    ASSERT_EQ(l.parse("a='q';_hidden=1;b=2"), 0);
    OptionListNode *a = l.find_first("A", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->flags(), OPT_UNCONSUMED | OPT_QUOTED);
    EXPECT_EQ(l.find_first("_HIDDEN", 0)->flags(), 0u);
    EXPECT_EQ(l.find_first("b", 0)->flags(), OPT_UNCONSUMED);
}

// value is compared only when result is 0; in failing rows it is filler.
struct NumberCase {
    const char *text;
    bool units;
    int result;
    uint32_t value;
};

// Units are powers of 1024: 16k is 16 * 1024 = 16384. 4194303k gives 4294966272, the largest k
// value that fits 32 bits, and one k more saturates. Without units a suffix letter is an error.
// The hex prefix is accepted in lower case only, and "" and "0x" both read as 0.
TEST(OptionList, NumberTable) {
    const NumberCase cases[] = {
        {"", false, 0, 0},
        {"0x", false, 0, 0},
        {"123", false, 0, 123},
        {"0x1fA", false, 0, 506},
        {"0X10", false, 2, 0},
        {"16k", true, 0, 16384},
        {"16K", false, 2, 0},
        {"2m", true, 0, 2097152},
        {"3g", true, 0, 3221225472u},
        {"5000g", true, 0, 0xFFFFFFFFu},
        {"4096M", true, 0, 0xFFFFFFFFu},
        {"4194304k", true, 0, 0xFFFFFFFFu},
        {"4194303k", true, 0, 4294966272u},
        {"1x", true, 2, 0},
        {"12kb", true, 0, 12288},
        // Past 32 bits the value saturates instead of wrapping to a small number.
        {"4294967296", false, 0, 0xFFFFFFFFu},
        {"99999999999999999999", false, 0, 0xFFFFFFFFu},
        {"4294967295", false, 0, 0xFFFFFFFFu},
    };
    for (const auto &c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(option_text_number(c.text, &v, c.units), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// Results come back through the pointer and the return value is a status. Names match in any case,
// and "size" resolves to 2m, so 2 * 1048576 = 2097152.
TEST(OptionList, TypedLookups) {
    OptionListImpl l;
    ASSERT_EQ(l.parse("size=16k;size=2m;flag=ON;bad=maybe;r=10-20;one=7"), 0);
    uint32_t v = 0;
    EXPECT_EQ(l.number(&v, "SIZE", true, OPT_CONSUME), 0);
    EXPECT_EQ(v, 2097152u);  // the later one of a repeated name
    bool b = false;
    EXPECT_EQ(l.boolean(&b, "flag", 0), 0);
    EXPECT_TRUE(b);
    // Reset first, so that a true left over from "flag" cannot hide what the failed conversion of
    // "maybe" does.
    b = false;
    EXPECT_EQ(l.boolean(&b, "bad", 0), OPT_BAD_VALUE);
    EXPECT_FALSE(b);
    uint32_t lo = 1, hi = 1;
    EXPECT_EQ(l.range(&lo, &hi, "r", 0), 0);
    EXPECT_EQ(lo, 10u);
    EXPECT_EQ(hi, 20u);
    // A single number fills the low end and sets the high end to 0, replacing the 20 left by the
    // lookup before; it does not become 7-7.
    EXPECT_EQ(l.range(&lo, &hi, "one", 0), 0);
    EXPECT_EQ(lo, 7u);
    EXPECT_EQ(hi, 0u);
    const char *t = nullptr;
    EXPECT_EQ(l.value_text(&t, "missing", 0), OPT_NOT_FOUND);
    const char *alts[] = {"nope", "FLAG"};
    EXPECT_EQ(l.value_text_any(&t, alts, 2, 0), 0);
    EXPECT_STREQ(t, "ON");
    // With consume, both nodes of "size" lost their unconsumed mark.
    for (OptionListNode *n = l.find_first("size", 0); n; n = l.find_next("size", n, 0))
        EXPECT_EQ(n->flags() & OPT_UNCONSUMED, 0u);
    // "flag" was read twice with 0 as its flags, and such a lookup leaves the unconsumed mark in
    // place.
    EXPECT_TRUE(l.find_first("flag", 0)->flags() & OPT_UNCONSUMED);
}

// find_last returns the x=4 node and, with OPT_MARK_EARLIER, shadows x=1 and x=3, which is why the
// flagged search counts 2.
TEST(OptionList, RepeatedNamesAndFlaggedSearch) {
    OptionListImpl l;
    ASSERT_EQ(l.parse("x=1;y=2;x=3;x=4"), 0);
    OptionListNode *last = l.find_last("x", OPT_MARK_EARLIER);
    const char *v;
    last->value_text(&v);
    EXPECT_STREQ(v, "4");
    int shadowed = 0;
    for (OptionListNode *n = l.find_flagged(OPT_SHADOWED); n; n = l.find_next_flagged(n, OPT_SHADOWED)) ++shadowed;
    EXPECT_EQ(shadowed, 2);
    EXPECT_EQ(l.set_flags("y", 8), 1);
    EXPECT_EQ(l.find_first("y", 0)->flags() & 8, 8u);
    // One call clears several bits. y held just these two, OPT_UNCONSUMED from parse and the 8 set
    // above, so its flags end at 0.
    EXPECT_EQ(l.clear_flags("y", 8 | OPT_UNCONSUMED), 1);
    EXPECT_EQ(l.find_first("y", 0)->flags(), 0u);
}

// Works on the head, the tail and the emptied list in turn, the places where an edit must also
// move the list's own ends.
TEST(OptionList, EditKeepsEndsRight) {
    OptionListImpl l;
    ASSERT_EQ(l.parse("a=1;b=2;c=3"), 0);
    EXPECT_EQ(l.remove_node(l.find_first("c", 0)), 0);  // the last node
    // With c gone, b is the tail. An append through a stale tail would lose d from the walk in
    // dump.
    EXPECT_EQ(l.append("d", "4"), 0);
    EXPECT_EQ(dump(l), "a=1|b=2|d=4|");
    const char *v;
    EXPECT_EQ(l.value_text(&v, "d", 0), 0);
    EXPECT_STREQ(v, "4");
    EXPECT_EQ(l.insert_before("z", "0", l.first()), 0);
    EXPECT_EQ(dump(l), "z=0|a=1|b=2|d=4|");
    OptionListImpl other;
    ASSERT_EQ(other.parse("q=1"), 0);
    // A node of another list is refused with OPT_NOT_FOUND by both insert_before and remove_node.
    EXPECT_EQ(l.insert_before("n", "v", other.first()), OPT_NOT_FOUND);
    EXPECT_EQ(l.remove_node(other.first()), OPT_NOT_FOUND);
    EXPECT_EQ(l.remove("A"), 0);
    EXPECT_EQ(l.remove("a"), OPT_NOT_FOUND);
    const char *names[] = {"z", "d"};
    EXPECT_EQ(l.remove_any(names, 2), 0);
    EXPECT_EQ(dump(l), "b=2|");
    // Removing the only node left has to reset both ends, or the append of e below would link to a
    // removed node.
    EXPECT_EQ(l.remove("b"), 0);
    EXPECT_EQ(l.first(), nullptr);
    EXPECT_EQ(l.append("e", "5"), 0);
    EXPECT_EQ(dump(l), "e=5|");
    // A second parse appends and keeps the nodes of the first one valid.
    EXPECT_EQ(l.parse("f=6"), 0);
    EXPECT_EQ(dump(l), "e=5|f=6|");
}

// user may be null, which means no limit; otherwise it points to the number of allocations still
// granted. With 2, two calls succeed and the third finds 0 and returns null.
void *host_alloc(void *user, size_t n) {
    int *budget = static_cast<int *>(user);
    if (budget && (*budget)-- <= 0) return nullptr;
    return std::malloc(n);
}
void host_free(void *, void *p) { std::free(p); }

// Builds the option chain handed to a module, looks names up in it, and carries the consumption
// marks back to the list it came from.
TEST(OptionList, ModuleChain) {
    OVCIHostCallbacks host{};
    host.allocate = host_alloc;
    host.free = host_free;
    OptionListImpl l;
    ASSERT_EQ(l.parse("Cert=a.pem;other=1;cert=b.pem"), 0);
    CryptoOption *chain = nullptr;
    ASSERT_EQ(crypto_option_chain_build(&l, &host, nullptr, &chain), 0);
    // The size is pinned, so a change to the fields of CryptoOption that alters it fails here.
    EXPECT_EQ(sizeof(CryptoOption), 16u);
    EXPECT_STREQ(crypto_option_find(chain, "CERT"), "a.pem");  // the first entry of a name
    const char *alts[] = {"none", "OTHER"};
    EXPECT_STREQ(crypto_option_find_any(chain, alts, 2), "1");
    EXPECT_EQ(crypto_option_find(chain, "none"), nullptr);
    // Only the first cert entry was returned by a lookup, yet the loop below expects the mark gone
    // from both nodes of that name.
    crypto_option_chain_return_marks(chain, &l);
    for (OptionListNode *n = l.first(); n; n = n->next()) EXPECT_EQ(n->flags() & OPT_UNCONSUMED, 0u);
    crypto_option_chain_free(&chain, &host, nullptr);
    EXPECT_EQ(chain, nullptr);

    int budget = 2;  // the third allocation fails: everything built is freed
    EXPECT_EQ(crypto_option_chain_build(&l, &host, &budget, &chain), 1);
    EXPECT_EQ(chain, nullptr);
}

}  // namespace
