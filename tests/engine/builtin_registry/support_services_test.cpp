// The registry after start-up and the support services: the descriptors the
// builder's factories own are found by id and name through the registry,
// the text holder (flat strings and ropes, references), the typing of
// property arguments by overload row, and the database identity text.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/build/dfe_factory.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/builtin_support.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

// The conditional built-ins the builder owns are entered at start and are
// the same descriptors the builder finds.
TEST(BuiltinStart, TheBuildersDescriptorsAreRegisteredAtStart) {
    blt_registry_start();
    struct Entry {
        int id;
        const char *name;
    } entries[] = {{91, "ifnull"}, {128, "nullable_constant"}, {129, "nullif"}};
    for (const Entry &e : entries) {
        const a_dfe_meta *m = blt_find_by_id(e.id);
        ASSERT_NE(m, nullptr) << e.name;
        EXPECT_EQ(m, a_dfe_meta::find_by_id(e.id));
        EXPECT_NE(m->factory, nullptr) << e.name;
        EXPECT_EQ(blt_findByName(e.name), m);
        EXPECT_EQ(builtin_visible_by_id(e.id), m);
    }
    EXPECT_GE(blt_registered_count(), 3u);
    // Ids without a descriptor stay empty.
    for (int id : {35, 133, 134, 236}) EXPECT_EQ(blt_find_by_id(id), nullptr) << id;
}

a_string *flat(const value_test::RequestHeap &heap, const char *text) {
    const uint32_t n = uint32_t(strlen(text));
    return dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text), n, heap.owner());
}

TEST(BuiltinSupport, TextHolderReadsFlatStringsAndRopes) {
    value_test::RequestHeap heap;
    {
        a_text_holder h;
        EXPECT_EQ(text_holder_chars(&h), nullptr);
        a_value v = value_test::fresh();
        text_holder_to_value(&h, v);
        EXPECT_TRUE(v.null);
        EXPECT_EQ(h.max_length, 255u);
    }
    // A flat string is read in place.
    a_text_holder h;
    h.string = flat(heap, "connection_name");
    a_string *before = h.string;
    const char *t = text_holder_chars(&h);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "connection_name");
    EXPECT_EQ(h.string, before);
    // As a value: varchar, sharing the string, the holder keeping its own.
    a_value v = value_test::fresh();
    text_holder_to_value(&h, v);
    EXPECT_FALSE(v.null);
    EXPECT_EQ(v.domain, 15);
    EXPECT_EQ(h.string->refs, 2u);
    val_release(v);
    EXPECT_EQ(h.string->refs, 1u);
    dbstr_release(h.string);

    // A rope is flattened into the holder: the text reads whole and the rope
    // is given up.
    a_string *left = flat(heap, "abc");
    a_string *right = flat(heap, "defgh");
    a_text_holder r;
    r.string = left->concat(heap.owner(), right);
    dbstr_release(left);
    dbstr_release(right);
    ASSERT_NE(r.string, nullptr);
    const char *joined = text_holder_chars(&r);
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, "abcdefgh");
    EXPECT_EQ(r.string->refs, 1u);
    EXPECT_STREQ(text_holder_chars(&r), "abcdefgh");
    dbstr_release(r.string);
}

// Property arguments take the type of the row that matches them: numbers are
// left alone, a string argument becomes the row's result type, a missing
// argument is added at the index.
TEST(BuiltinSupport, PropertyArgumentsAreTypedByTheMatchingRow) {
    // property_number (143): (string) -> int, the fallback row.
    static const dfe_Overload rows[] = {
        dfe_Overload(nullptr, 5, 290, 1, 0, {12, 22, 22, 22, 12, 0, 0, 0}),
        dfe_Overload(nullptr, 6, 290, 1, 0, {14, 22, 22, 22, 14, 0, 0, 0}),
    };
    static dfe_OverloadedMeta meta("property_number", nullptr, 143, false, rows, 2);
    ASSERT_TRUE(blt_registerBuiltin(&meta));

    a_dfe_domain d[3];
    dfe_domain_init(&d[0], 5, 0, 0, 0);    // int: numeric, unchanged
    dfe_domain_init(&d[1], 15, 20, 0, 0);  // varchar
    dfe_domain_init(&d[2], 23, -1, 0, 0);  // long binary
    uint32_t count = 3;
    EXPECT_EQ(builtin_arg_domain_from_row(nullptr, d, &count, 0, 143), 1);
    EXPECT_EQ(d[0].domain(), 5);
    EXPECT_EQ(builtin_arg_domain_from_row(nullptr, d, &count, 1, 143), 1);
    EXPECT_EQ(d[1].domain(), 5);  // the string row's result
    EXPECT_EQ(builtin_arg_domain_from_row(nullptr, d, &count, 2, 143), 1);
    EXPECT_EQ(d[2].domain(), 6);  // the binary row's result
    EXPECT_EQ(count, 3u);
    // An index past the count adds the argument with the first row's type.
    a_dfe_domain more[2];
    dfe_domain_init(&more[0], 5, 0, 0, 0);
    uint32_t one = 1;
    EXPECT_EQ(builtin_arg_domain_from_row(nullptr, more, &one, 1, 143), 1);
    EXPECT_EQ(one, 2u);
    EXPECT_EQ(more[1].domain(), 5);
    // No descriptor: 0 and nothing changed.
    uint32_t c = 1;
    EXPECT_EQ(builtin_arg_domain_from_row(nullptr, more, &c, 1, 35), 0);
    EXPECT_EQ(c, 1u);
}

TEST(BuiltinSupport, IdentityTextIsEmptyWithoutADatabaseAndAlwaysTerminated) {
    char text[16];
    memset(text, 'x', sizeof text);
    db_identity_text_copy(text, sizeof text);
    EXPECT_STREQ(text, "");
    db_identity_text_copy(text, 0);  // no room: nothing written
    EXPECT_STREQ(text, "");
}

}  // namespace
