// Ropes against flat strings: every rope streams the same bytes as the flat
// value it describes, from every kind of child (light, inline temporary,
// spilled temporary); the repeat pattern buffer; flattening at depth 16;
// in-place extension and re-slicing; the repeat length computed wide.
#include <gtest/gtest.h>

#include <string>

#include "engine/values/rope.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using Ropes = TempStringFixture;

a_string *light(const std::string &text) {
    DbLightString *l = dbstr_new_light(nullptr, uint32_t(text.size()), nullptr, nullptr);
    memcpy(l->data_ptr(), text.data(), text.size());
    return l;
}

TEST_F(Ropes, RepeatServesWholeCopiesFromItsPattern) {
    a_string *abc = light("abc");
    a_string *r = dbstr_repeat(abc, nullptr, 1000);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->flags & DBSTR_ROPE);
    EXPECT_EQ(r->flags, 0x107);
    EXPECT_EQ(r->length, 3000u);
    a_dbstr_stream_storage st;
    IDbIStream *in = r->open_istream(&st, 0, nullptr);
    EXPECT_EQ(in->end_ptr_ - in->cur_, 1023) << "341 copies in the first buffer";
    in->~IDbIStream();
    std::string want;
    for (int i = 0; i < 1000; ++i) want += "abc";
    EXPECT_EQ(read_all(r), want);
    for (uint32_t off : {0u, 1u, 2u, 1022u, 1023u, 1024u, 2999u, 3000u})
        EXPECT_EQ(read_range(r, off, 50), want.substr(off < want.size() ? off : want.size(), 50)) << off;
    // One copy is the string itself; none is empty.
    a_string *one = dbstr_repeat(abc, nullptr, 1);
    EXPECT_EQ(one, abc);
    a_string *none = dbstr_repeat(abc, nullptr, 0);
    EXPECT_EQ(none->length, 0u);
    dbstr_release(none);
    dbstr_release(one);
    dbstr_release(r);
    // A child longer than the pattern, spilled into pages.
    const std::string big = pattern(3 * temp_page_data_bytes() + 999, 4);
    DbTempString *b = temp_with(big);
    a_string *rb = dbstr_repeat(b, nullptr, 3);
    EXPECT_EQ(read_all(rb), big + big + big);
    EXPECT_EQ(read_range(rb, uint32_t(big.size()) * 2 - 5, 10),
              (big + big).substr(big.size() * 2 - 5, 5) + big.substr(0, 5));
    dbstr_release(rb);
    dbstr_release(b);
    dbstr_release(abc);
}

TEST_F(Ropes, RepeatLengthPastTheMaximumIsRefused) {
    a_string *abc = light("abc");
    // 3 x 1,431,655,766 wraps to 2 in 32 bits; computed wide it is refused.
    struct {
        uint32_t count;
        bool ok;
    } cases[] = {{1431655766u, false}, {715827882u, true}, {715827883u, false}, {0xFFFFFFFFu, false}};
    for (auto &c : cases) {
        req_clear_error(&request.error);
        a_string *r = dbstr_repeat(abc, nullptr, c.count);
        EXPECT_EQ(r != nullptr, c.ok) << c.count;
        if (r) {
            EXPECT_EQ(r->length, 3ull * c.count);
            EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
            dbstr_release(r);
        } else {
            EXPECT_EQ(request.error.entry, uint32_t(ERR_STRING_TOO_LONG)) << c.count;
        }
    }
    req_clear_error(&request.error);
    dbstr_release(abc);
}

TEST_F(Ropes, CutsAndConcatenationsStreamTheFlatBytes) {
    const std::string big = pattern(5 * temp_page_data_bytes() + 77, 9);
    DbTempString *spilled = temp_with(big);
    a_string *small = light("0123456789");
    a_string *children[] = {spilled, small};
    for (a_string *child : children) {
        std::string flat = read_all(child);
        struct {
            uint32_t start;
            uint64_t count;
        } cuts[] = {{0, 5},
                    {3, 4},
                    {1, ~0ull},
                    {uint32_t(flat.size()) - 1, 10},
                    {uint32_t(flat.size()), 3},
                    {uint32_t(flat.size()) + 4, 3},
                    {2, flat.size() - 4}};
        for (auto &c : cuts) {
            a_string *sub = child->substring(nullptr, c.start, c.count, nullptr);
            std::string want = c.start < flat.size()
                                   ? flat.substr(c.start, c.count > flat.size() ? flat.size() : size_t(c.count))
                                   : "";
            EXPECT_EQ(read_all(sub), want) << c.start << " " << c.count;
            EXPECT_EQ(sub->length, want.size());
            // Concatenated with the other child, at every offset class.
            a_string *cat = sub->concat(nullptr, small);
            EXPECT_EQ(read_all(cat), want + "0123456789");
            EXPECT_EQ(read_range(cat, uint32_t(want.size()) > 3 ? uint32_t(want.size()) - 3 : 0, 6),
                      (want + "0123456789").substr(want.size() > 3 ? want.size() - 3 : 0, 6));
            dbstr_release(cat);
            dbstr_release(sub);
        }
    }
    // The whole string from 0 is the string itself; an empty side gives the
    // other side, not a rope.
    a_string *whole = spilled->substring(nullptr, 0, ~0ull, nullptr);
    EXPECT_EQ(whole, spilled);
    a_string *empty = dbstr_new_temp(nullptr, 0, 1, nullptr, nullptr, false);
    a_string *same = empty->concat(nullptr, small);
    EXPECT_EQ(same, small);
    dbstr_release(same);
    dbstr_release(empty);
    dbstr_release(whole);
    dbstr_release(small);
    dbstr_release(spilled);
}

TEST_F(Ropes, DepthSixteenFlattensAndStreamsTheSameBytes) {
    // Left-deep concatenations of ropes held elsewhere (so none extends in
    // place): each level is one deeper.
    a_string *piece = light("ab");
    a_string *cut = piece->substring(nullptr, 1, 1, nullptr);  // "b", depth 2
    std::string want = "b";
    a_string *r = dbstr_ref(cut);
    for (int level = 0; level < 14; ++level) {
        a_string *keep = dbstr_ref(r);  // a second holder: no in-place change
        a_string *next = r->concat(nullptr, piece);
        dbstr_release(keep);
        dbstr_release(r);
        r = next;
        want += "ab";
    }
    ASSERT_TRUE(r->flags & DBSTR_ROPE);
    EXPECT_EQ(dbstr_depth(r), 16u);
    EXPECT_EQ(read_all(r), want);
    dbstr_ref(r);
    a_string *flat = r->concat(nullptr, piece);
    dbstr_release(r);
    EXPECT_FALSE(flat->flags & DBSTR_ROPE) << "a rope 16 deep is flattened before it is extended";
    EXPECT_EQ(read_all(flat), want + "ab");
    // A cut of a rope 16 deep works on the flat copy as well.
    a_string *sub = r->substring(nullptr, 3, 10, nullptr);
    EXPECT_LE(dbstr_depth(sub), 2u);
    EXPECT_EQ(read_all(sub), want.substr(3, 10));
    dbstr_release(sub);
    dbstr_release(flat);
    dbstr_release(r);
    dbstr_release(cut);
    dbstr_release(piece);
}

TEST_F(Ropes, PrivateRopesChangeInPlace) {
    a_string *piece = light("xy");
    a_string *left = dbstr_repeat(piece, nullptr, 50);  // depth 2
    // The right side is a temporary string only the rope holds: it takes
    // each append in place, so it stays shallower than the left.
    a_string *right = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>("xy"), 2, nullptr);
    a_string *cat = left->concat(nullptr, right);  // depth 3
    dbstr_release(right);
    dbstr_release(left);
    std::string want = std::string(100, ' ');
    for (int i = 0; i < 50; ++i) want[2 * i] = 'x', want[2 * i + 1] = 'y';
    want += "xy";
    for (int i = 0; i < 20; ++i) {
        a_string *next = cat->concat(nullptr, piece);
        EXPECT_EQ(next, cat) << "extended in place";
        dbstr_release(cat);
        cat = next;
        want += "xy";
    }
    EXPECT_EQ(read_all(cat), want);
    // Left not deeper than right: a new rope.
    a_string *flat_left = light("L");
    a_string *c2 = flat_left->concat(nullptr, cat);
    a_string *c3 = c2->concat(nullptr, piece);
    EXPECT_NE(c3, c2);
    EXPECT_EQ(read_all(c3), "L" + want + "xy");
    dbstr_release(c3);
    dbstr_release(c2);
    dbstr_release(flat_left);

    // Re-slicing a private cut under a multibyte collation gives the bytes of
    // a fresh cut over the same child.
    value_test::Coll utf8("UTF8", 'A');
    ASSERT_TRUE(utf8.ok);
    a_string *text = light(
        "a\xc3\xa9\xe2\x82\xac"
        "bcd\xc3\xa9"
        "efgh");
    a_string *once = text->substring(nullptr, 1, 8, utf8.get());
    a_string *again = once->substring(nullptr, 2, 3, utf8.get());
    EXPECT_EQ(again, once) << "re-sliced in place";
    a_string *fresh = text->substring(nullptr, 3, 3, utf8.get());
    EXPECT_EQ(read_all(again), read_all(fresh));
    EXPECT_EQ(read_all(fresh), "bcd");
    dbstr_release(fresh);
    dbstr_release(again);
    dbstr_release(once);
    dbstr_release(text);
    dbstr_release(cat);
    dbstr_release(piece);
}

TEST_F(Ropes, RepeatCountsCharactersAcrossCutCharacters) {
    value_test::Coll utf8("UTF8", 'A');
    ASSERT_TRUE(utf8.ok);
    const UTCollationImplementationBase *c = utf8.get();
    struct {
        std::string unit;
        uint32_t count;
    } cases[] = {{"a\xc3\xa9", 7}, {"\xe2\x82", 5}, {"x\xe2", 4}, {"\xc3\xa9\xe2\x82\xac", 3}};
    for (auto &k : cases) {
        // Temporary strings keep the character count and the cut-off bytes.
        a_string *unit = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(k.unit.data()),
                                                   uint32_t(k.unit.size()), nullptr);
        a_string *r = dbstr_repeat(unit, nullptr, k.count);
        std::string flat;
        for (uint32_t i = 0; i < k.count; ++i) flat += k.unit;
        a_string *f = light(flat);
        EXPECT_EQ(r->char_length(c), f->char_length(c)) << k.unit.size() << " x " << k.count;
        for (uint32_t m = 0; m <= f->char_length(c) + 1; ++m)
            EXPECT_EQ(r->byte_length_of_chars(c, m), f->byte_length_of_chars(c, m)) << m;
        dbstr_release(f);
        dbstr_release(r);
        dbstr_release(unit);
    }
}

}  // namespace
