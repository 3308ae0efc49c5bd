// Literal prefixes of LIKE pattern values: the prefix value made from a
// string value under single-byte, multibyte and ICU collations, the exact
// case sharing the pattern, the residual flag, null patterns and escapes,
// and the reference counts of the values involved; character counts,
// their cache and character substrings of value strings under a multibyte
// collation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/store/heap.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "utils/etc/collation.h"
#include "utils/etc/like.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"

namespace {

using value_test::Coll;
using value_test::RequestHeap;

// Checks how like_prefix_value cuts the literal start off a LIKE pattern, how value records share
// and free the strings they hold, and how character positions map to bytes under a multibyte
// collation. Each test builds its strings on a request heap, wraps them in records with
// string_value or null_value and compares bytes through text_of. References are kept by hand: a
// record from string_value owns one, and the tests give it back with val_release before the heap
// goes out of scope.
a_value string_value(const RequestHeap &heap, const std::string &text) {
    a_value v;
    val_init(v);
    val_set_string(
        v,
        dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()), heap.owner()),
        1);
    return v;
}

a_value null_value() {
    a_value v;
    val_init(v);
    return v;
}

// Gives a null record the text "<null>", so a table can expect it like any other string. The
// resize to the count dbstr_read returns makes a short read show as a shorter text instead of
// trailing zero bytes.
std::string text_of(const a_value &v) {
    a_string *s = val_string(v);
    if (s == nullptr) return "<null>";
    std::string out(s->length, '\0');
    out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length));
    return out;
}

TEST(LikePrefixValue, TableUnderSingleByteCollation) {
    RequestHeap heap;
    Coll cs("1252LATIN1", 'A');
    a_value escape = string_value(heap, "\\");
    // The residual is 0 only where nothing but percent signs follows the prefix. An escape ends
    // the prefix and is not resolved, so ab\% gives "ab". A pattern that starts with a wildcard,
    // or is empty, produces no value and leaves out null.
    struct {
        const char *pattern;
        int produced, exact, residual;
        const char *prefix;
    } cases[] = {
        {"abc%", 1, 0, 0, "abc"}, {"abc%%", 1, 0, 0, "abc"},   {"ab_c", 1, 0, 1, "ab"},
        {"ab%c", 1, 0, 1, "ab"},  {"%abc", 0, 0, 1, "<null>"}, {"a[b]", 1, 0, 1, "a"},
        {"ab\\%", 1, 0, 1, "ab"}, {"abc", 1, 1, 1, "abc"},     {"", 0, 0, 1, "<null>"},
    };
    for (auto &c : cases) {
        a_value pattern = string_value(heap, c.pattern);
        a_value out = null_value();
        // Every row expects 0 or 1, so a flag the call leaves unset fails as -1.
        int exact = -1, residual = -1;
        EXPECT_EQ(like_prefix_value(0, cs.get(), heap.owner(), pattern, escape, out, &exact, &residual), c.produced)
            << c.pattern;
        EXPECT_EQ(exact, c.exact) << c.pattern;
        EXPECT_EQ(residual, c.residual) << c.pattern;
        EXPECT_EQ(text_of(out), c.prefix) << c.pattern;
        // Without a wildcard the pattern's own string is handed out, so both records point at one
        // string with two references.
        if (c.exact) {
            EXPECT_EQ(val_string(out), val_string(pattern));
            EXPECT_EQ(val_string(pattern)->refs, 2u);
        } else if (c.produced) {
            // The cut is a string of its own that only out refers to; the second reference on the
            // pattern belongs to the cut and goes when out is released.
            EXPECT_EQ(val_string(out)->refs, 1u);
            // The prefix is a cut of the pattern that shares it.
            EXPECT_EQ(val_string(pattern)->refs, 2u);
        }
        val_release(out);
        val_release(pattern);
    }
    val_release(escape);
    // Every string piece went back to the heap.
    int left = 0;
    // This has to run after the last val_release: one reference too many in any row would leave
    // its piece to be counted here.
    heap_for_each_piece(
        heap.owner(),
        [](void *p, void *user) {
            if (heap_piece_tag(p) == HEAP_TAG_STRING) ++*static_cast<int *>(user);
            return 1;
        },
        &left);
    EXPECT_EQ(left, 0);
}

TEST(LikePrefixValue, EscapeNullPatternMultibyteAndResidualStart) {
    RequestHeap heap;
    Coll cs("1252LATIN1", 'A'), utf8("UTF8", 'A'), uca("UCA", 'n');
    a_value none = null_value();
    // The same out record takes the result of each call in turn and is released once, after the
    // last of them.
    a_value out = null_value();
    int exact = 0, residual = 0;

    // Without an escape the backslash is a literal character.
    a_value p1 = string_value(heap, "ab\\c");
    EXPECT_EQ(like_prefix_value(0, cs.get(), heap.owner(), p1, none, out, &exact, &residual), 1);
    EXPECT_EQ(exact, 1);
    // After an exact match out shares this string, so dropping the pattern's reference does not
    // free it yet.
    val_release(p1);

    // A null pattern returns 0, as a pattern without a literal start does.
    EXPECT_EQ(like_prefix_value(0, cs.get(), heap.owner(), none, none, out, &exact, &residual), 0);

    // A multibyte prefix stays whole characters.
    a_value p2 = string_value(heap, "\xE6\x97\xA5x%");
    EXPECT_EQ(like_prefix_value(0, utf8.get(), heap.owner(), p2, none, out, &exact, &residual), 1);
    EXPECT_EQ(text_of(out), "\xE6\x97\xA5x");
    EXPECT_EQ(residual, 0);
    // A flagged caller and an ICU collation start the residual at 1.
    EXPECT_EQ(like_prefix_value(1, utf8.get(), heap.owner(), p2, none, out, &exact, &residual), 1);
    EXPECT_EQ(residual, 1);
    EXPECT_EQ(like_prefix_value(0, uca.get(), heap.owner(), p2, none, out, &exact, &residual), 1);
    EXPECT_EQ(residual, 1);
    EXPECT_EQ(text_of(out), "\xE6\x97\xA5x");
    val_release(out);
    val_release(p2);
}

TEST(ValueRecordStrings, AssignCountsAndReleaseFrees) {
    RequestHeap heap;
    a_value a = string_value(heap, "shared");
    a_value b = null_value();
    val_assign(b, a);
    EXPECT_EQ(val_string(a)->refs, 2u);
    EXPECT_EQ(text_of(b), "shared");
    val_release(a);
    // Makes the record null again, so the string can be reached only through b, which now holds
    // the last reference.
    val_init(a);
    EXPECT_EQ(val_string(b)->refs, 1u);
    EXPECT_EQ(heap_piece_tag(val_string(b)), HEAP_TAG_STRING);
    val_release(b);
}

TEST(ValueStringChars, MultibyteCountsCacheAndSubstring) {
    RequestHeap heap;
    Coll utf8("UTF8", 'A'), cs("1252LATIN1", 'A');
    // a, e-acute (2 bytes), a CJK character (3 bytes), a 4-byte character, z
    const std::string text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z";
    a_value v = string_value(heap, text);
    DbTempString *s = static_cast<DbTempString *>(val_string(v));
    EXPECT_EQ(s->char_length(utf8.get()), 5u);
    EXPECT_EQ(s->cached_count, 5u);
    EXPECT_NE(s->cached_collation, 0u);
    // The count cached for UTF8 must not answer for another collation: one byte per character
    // gives 11 here, not 5.
    EXPECT_EQ(s->char_length(cs.get()), text.size());
    struct {
        uint32_t chars, bytes;
    } lengths[] = {{0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 10}, {5, 11}, {9, 11}};
    for (auto &l : lengths) EXPECT_EQ(s->byte_length_of_chars(utf8.get(), l.chars), l.bytes) << l.chars;
    struct {
        uint32_t start;
        uint64_t count;
        std::string want;
    } subs[] = {{1, 2, "\xC3\xA9\xE6\x97\xA5"}, {3, ~0ull, "\xF0\x9F\x98\x80z"}, {0, 1, "a"}, {5, 3, ""}};
    for (auto &c : subs) {
        a_value out = null_value();
        val_set_string(out, s->substring(heap.owner(), c.start, c.count, utf8.get()), 1);
        EXPECT_EQ(text_of(out), c.want) << c.start;
        // Released within the round because a cut may hold a reference on s, and the append below
        // works only while s has a single one.
        val_release(out);
    }
    // Writing clears the cached count.
    EXPECT_TRUE(dbstr_append(s, reinterpret_cast<const uint8_t *>("!"), 1));
    EXPECT_EQ(s->cached_collation, 0u);
    EXPECT_EQ(s->char_length(utf8.get()), 6u);
    val_release(v);
}

TEST(ValueStringChars, OwnerlessStringsShareWithOwnerlessTargets) {
    a_string *s = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>("main"), 4, nullptr);
    ASSERT_NE(s, nullptr);
    a_string *same = s->clone_to_heap(nullptr, false);
    EXPECT_EQ(same, s);
    EXPECT_EQ(s->refs, 2u);
    // Gives back the reference the clone added; the original stays with s for the second clone.
    dbstr_release(same);
    RequestHeap heap;
    a_string *copy = s->clone_to_heap(heap.owner(), false);
    EXPECT_NE(copy, s);
    EXPECT_TRUE(copy->equals_bytes(reinterpret_cast<const uint8_t *>("main"), 4));
    dbstr_release(copy);
    dbstr_release(s);
}

}  // namespace
