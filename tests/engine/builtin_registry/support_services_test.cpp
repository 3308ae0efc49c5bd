// The registry after start-up and the support services: the families'
// descriptors and the builder's are found by id and name, their rows chosen
// for a table of calls,
// the text holder (flat strings and ropes, references), the typing of
// property arguments by overload row, and the database identity text.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "engine/build/dfe_factory.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/builtin_support.h"
#include "engine/builtins/family_rows_gen.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

// At start the builder's conditional built-ins and the families built as
// data (conversion, math, date and time, date arithmetic, strings,
// miscellaneous) are entered; the
// builder's are the same descriptors it finds itself.
TEST(BuiltinStart, TheFamiliesAreRegisteredAtStart) {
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
    uint32_t family_ids = 0;
    for (int id : blt_family_ids) {
        ++family_ids;
        const a_dfe_meta *m = blt_find_by_id(id);
        ASSERT_NE(m, nullptr) << id;
        EXPECT_EQ(m->id, id);
        EXPECT_GE(m->OverloadCount(), 1) << id;
        if (id <= BLT_LAST_SQL_BUILTIN) {
            EXPECT_STREQ(m->name, blt_builtin_name(id));
            EXPECT_EQ(blt_findByName(m->name), m) << m->name;
        } else {
            EXPECT_EQ(blt_findByName(m->name), nullptr) << m->name;  // internal: found by id only
        }
        // Every row takes a number of arguments the property word allows
        // (patindex's rows take the compiled pattern as a hidden third
        // argument; number's row is the node's own).
        const uint32_t w = blt_builtin_property_word(id);
        for (int i = 0; i < m->OverloadCount(); ++i) {
            const uint32_t n = m->Overload(i)->count;
            if (id <= BLT_LAST_SQL_BUILTIN && id != 131 && id != 130) {
                EXPECT_GE(n, w & 0xFF) << m->name << " row " << i;
                EXPECT_LE(n, w >> 8 & 0xFF) << m->name << " row " << i;
            }
        }
    }
    EXPECT_GE(blt_registered_count(), family_ids + 3);
    // Every id 0-251 has its descriptor after start except 35, 133, 134 and
    // 236 (none ever): the aggregate and OLAP family is registered too.
    const std::vector<int> not_built = {};
    std::vector<int> empty;
    for (int id = 0; id < BLT_ID_COUNT; ++id)
        if (a_dfe_meta::find_by_id(id) == nullptr && id != 35 && id != 133 && id != 134 && id != 236) empty.push_back(id);
    // Other tests of this program put stand-ins under 8, 127, 138 and 143.
    auto stand_in = [](int id) { return id == 8 || id == 127 || id == 138 || id == 143; };
    std::erase_if(empty, stand_in);
    std::vector<int> expected = not_built;
    std::erase_if(expected, stand_in);
    EXPECT_EQ(empty, expected);
    for (int id : {35, 133, 134, 236}) EXPECT_EQ(blt_find_by_id(id), nullptr) << id;
}

// A table of calls over the registered rows: the row chosen, its result
// type and cast classes.
TEST(BuiltinStart, OverloadRowsOfTheRegisteredFamilies) {
    blt_registry_start();
    struct Call {
        int id;
        std::vector<int> classes;
        int row, result;
        std::vector<int> casts;
    } calls[] = {
        {0, {3}, 0, 4, {3}},              // abs(smallint) -> unsigned smallint
        {0, {11}, 3, 12, {11}},           // abs(double)
        {0, {9}, 4, 9, {9}},              // abs(numeric)
        {115, {5, 5}, 1, 5, {5, 5}},      // mod(int, int)
        {115, {9, 9}, 2, 9, {9, 9}},      // mod(numeric, numeric)
        {109, {13}, 1, 19, {13}},         // lower(nstring) -> nvarchar
        {109, {12}, 0, 15, {12}},         // lower(string) -> varchar
        {83, {18, 5}, 2, 27, {18, 5}},    // hours(timestamp, int)
        {83, {16, 5}, 1, 25, {16, 5}},    // hours(time, int)
        {175, {18}, 0, 8, {18}},          // seconds(timestamp) -> unsigned bigint
        {239, {18, 11}, 4, 27, {18, 9}},  // datetime_add(timestamp, double): the double as numeric
        {239, {17, 16}, 0, 27, {17, 16}}, // datetime_add(date, time)
        {191, {11, 5}, 1, 15, {11, 5}},   // str(double, int)
        {146, {}, 0, 12, {}},             // rand()
        {146, {5}, 1, 12, {5}},           // rand(int)
        {95, {9}, 3, 15, {7, 7, 7, 7}},   // inttohex(numeric): converted to bigint
        {37, {17}, 6, 6, {17}},           // datalength(date)
        {106, {13, 13, 5}, 3, 5, {13, 13, 5}},  // locate(nstring, nstring, int)
        {217, {}, 0, 5, {}},              // user_id()
    };
    for (const Call &c : calls) {
        const a_dfe_meta *m = blt_find_by_id(c.id);
        ASSERT_NE(m, nullptr) << c.id;
        int classes[4] = {DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING};
        for (size_t i = 0; i < c.classes.size(); i++) classes[i] = c.classes[i];
        const dfe_Overload *row = dfe_select_overload(uint32_t(c.classes.size()), m, classes);
        ASSERT_NE(row, nullptr) << m->name;
        EXPECT_EQ(row, m->Overload(c.row)) << m->name;
        EXPECT_EQ(row->result_type, c.result) << m->name;
        for (size_t j = 0; j < c.casts.size(); j++) EXPECT_EQ(row->ArgType(int(4 + j)), c.casts[j]) << m->name << " " << j;
    }
    // greater and lesser are one embedded row built by their own node class.
    const a_dfe_meta *greater = blt_find_by_id(78);
    ASSERT_NE(greater, nullptr);
    EXPECT_EQ(greater->OverloadCount(), 1);
    EXPECT_EQ(greater->Overload(0)->opcode, 391u);
    // hours, minutes and seconds prefer their last loose match.
    for (int id : {83, 114, 175}) EXPECT_TRUE(blt_find_by_id(id)->IsTimePartFunction()) << id;
    EXPECT_FALSE(blt_find_by_id(47)->IsTimePartFunction());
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
