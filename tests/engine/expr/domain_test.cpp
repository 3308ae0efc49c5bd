// The data-type table, the storage classes and typed domains: the table's
// rows and widening chains, type promotion, the length and precision
// rules with and without an option snapshot, equality, sizes, the clamp
// and widening of packed decimals, client descriptions and SQL text.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "engine/build/option_snapshot.h"
#include "engine/ddl/options.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/values/compare_convert.h"
#include "engine/values/user_types.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/expr/expr_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_tables.h"

namespace {

// The value-initialised snapshot starts with an empty read_mask, which the length-rule test needs:
// it later compares the mask with exactly the bits of the entries consulted.
a_option_snapshot snapshot(int precision, int scale) {
    a_option_snapshot s{};
    s.values[OPTSNAP_PRECISION] = uintptr_t(precision);
    s.values[OPTSNAP_SCALE] = uintptr_t(scale);
    return s;
}

// Formats into a fixed buffer and returns a copy, so the text outlives the call. The formatter
// cuts at the size passed, so an expected text must stay under 64 characters or it would compare
// as truncated.
std::string sql(const a_dfe_domain &d, bool with_length = true) {
    char text[64];
    dfe_domain_format(d, text, sizeof text, with_length);
    return text;
}

// Builds a domain through dfe_domain_init without any options, so the length that comes out
// follows the type's rules and may differ from the one passed: plain(24, 100) has length 16. For
// numeric types length carries the precision. A char_length of 1 makes the length count characters
// instead of bytes.
a_dfe_domain plain(int type, int length = 0, int scale = 0, int char_length = 0) {
    a_dfe_domain d;
    dfe_domain_init(&d, type, length, scale, char_length);
    return d;
}

TEST(DataTypes, TheTableAndItsClasses) {
    struct Row {
        int code;
        const char *name;
        int storage_class, catalog_id;
    } rows[] = {
        {0, "any", 0, 0},
        {1, "bit", 1, 24},
        {5, "int", 5, 2},
        {9, "numeric", 9, 3},
        {10, "decimal", 9, 27},
        {16, "long varchar", 12, 10},
        {20, "long nvarchar", 13, 36},
        {24, "uniqueidentifier", 15, 29},
        {27, "timestamp", 18, 13},
        {28, "timestamp", 18, 17},
        {29, "record id", 19, 37},
        {30, "bookmark", 5, 38},
        {33, "xml", 21, 32},
    };
    // Codes 27 and 28 share a name and a storage class and differ only in the catalog id, so
    // neither the name nor the class can stand in for the code when looking up a row.
    for (const Row &r : rows) {
        const a_data_type &t = dtype_table(r.code);
        EXPECT_EQ(t.code, r.code);
        EXPECT_STREQ(t.name, r.name);
        EXPECT_EQ(t.storage_class->id, r.storage_class) << r.name;
        EXPECT_EQ(t.catalog_type_id, r.catalog_id) << r.name;
    }
    // Rows are reached by code, so a row inserted or moved without renumbering would answer for
    // another type.
    for (int d = 0; d < DTYPE_COUNT; d++) EXPECT_EQ(dtype_table(d).code, d);
    EXPECT_EQ(dtype_table(99).code, 0);  // outside the table: any

    // The widening chains and their widest classes.
    struct Chain {
        int from;
        std::vector<int> reached;
        int widest;
    } chains[] = {
        {1, {1, 2, 4, 6, 8, 9}, 9}, {3, {3, 5, 7, 9}, 9}, {10, {10, 11}, 11}, {12, {12, 13}, 13},
        {16, {16, 18}, 18},         {17, {17, 18}, 18},   {0, {0}, 0},        {19, {19}, 19},
    };
    for (const Chain &c : chains) {
        // Bit 0 is set before the listed classes are added, because each tested mask includes
        // class 0. For class 10 that gives 1 + 1024 + 2048 = 3073; for class 0 itself the mask is
        // just 1.
        uint32_t mask = 1;
        for (int k : c.reached) mask |= 1u << k;
        EXPECT_EQ(dtype_class(c.from).widening_mask, mask) << c.from;
        EXPECT_EQ(dtype_class(c.from).widest, c.widest) << c.from;
    }
    EXPECT_EQ(dtype_class(9).representation, DTYPE_PACKED_DECIMAL);
    EXPECT_EQ(dtype_class(14).representation, DTYPE_STRING);
    EXPECT_EQ(dtype_class(18).representation, DTYPE_INLINE);
    EXPECT_EQ(dtype_class(11).numeric, 1);
    EXPECT_EQ(dtype_class(12).numeric, 0);
    EXPECT_TRUE(dtype_class_widens_to(dtype_class(18), 17));  // timestamp takes dates
    EXPECT_FALSE(dtype_class_widens_to(dtype_class(17), 16));
    // The numeric chain runs one way: 2 reaches 8, but 8 does not lead back to 2. Classes 17 and
    // 18 differ from this, since the mask above puts 18 in reach of 17 and 17 is in reach of 18.
    EXPECT_TRUE(dtype_class_widens_to(dtype_class(2), 8));
    EXPECT_FALSE(dtype_class_widens_to(dtype_class(8), 2));
}

// Sweeps the whole table, so a new code fails here unless it belongs to none of the three groups
// or is added to a list. The lists do not overlap: no code may be long and varying, or varying and
// fixed, at once.
TEST(DataTypes, ClassificationAndClassTypes) {
    for (int code = 0; code < DTYPE_COUNT; code++) {
        const bool is_long = code == 16 || code == 20 || code == 23 || code == 32 || code == 33;
        const bool varying = code == 15 || code == 19 || code == 22 || code == 31;
        const bool fixed_char = code == 13 || code == 14 || code == 17 || code == 18;
        EXPECT_EQ(dtype_is_long(code), is_long) << code;
        EXPECT_EQ(dtype_is_varying(code), varying) << code;
        EXPECT_EQ(dtype_is_fixed_char(code), fixed_char) << code;
    }
    // A size of 0 means that the type has no fixed size, as for numeric (9), varchar (15) and any
    // (0); their storage depends on the domain's length.
    struct Size {
        int code, bytes;
    } sizes[] = {{1, 1}, {2, 1},  {3, 2},  {4, 2},  {5, 4},  {6, 4},  {11, 4}, {26, 4}, {30, 4}, {7, 8},
                 {8, 8}, {12, 8}, {25, 8}, {27, 8}, {28, 8}, {29, 8}, {9, 0},  {15, 0}, {0, 0}};
    for (const Size &s : sizes) EXPECT_EQ(dtype_fixed_size(s.code), s.bytes) << s.code;
    // The three answers differ only where a class has long, varying and fixed forms, such as 16,
    // 15 and 14 for class 12. Class 20 uses 31 for both varying and fixed, a scalar class repeats
    // its one type, and a class number without types, even a negative one, gives 0.
    struct ClassTypes {
        int storage_class, canonical, varying, fixed;
    } classes[] = {{12, 16, 15, 14}, {13, 20, 19, 18}, {14, 23, 22, 21}, {20, 32, 31, 31},
                   {5, 5, 5, 5},     {18, 27, 27, 27}, {22, 0, 0, 0},    {-1, 0, 0, 0}};
    for (const ClassTypes &c : classes) {
        EXPECT_EQ(dtype_class_default_type(c.storage_class), c.canonical) << c.storage_class;
        EXPECT_EQ(dtype_class_varying_type(c.storage_class), c.varying) << c.storage_class;
        EXPECT_EQ(dtype_class_fixed_type(c.storage_class), c.fixed) << c.storage_class;
    }
}

// Two classes need not meet in one of themselves. Unsigned int and int go to bigint because
// neither holds the other's range: 4294967295 does not fit an int and -1 does not fit an unsigned
// int. A string meets a number in numeric, even when that number is a double. Class 0 yields to
// the other operand on either side.
TEST(DataTypes, PromotionOfTwoClasses) {
    struct Case {
        int a, b, common;
    } cases[] = {
        {2, 3, 3},     // tinyint with smallint
        {6, 5, 7},     // unsigned int with int: bigint
        {12, 5, 9},    // string with int: numeric
        {12, 11, 9},   // string with double: numeric
        {17, 12, 18},  // date with string: timestamp
        {10, 9, 11},   // float with numeric: double
        {5, 5, 5},    {0, 14, 14}, {14, 0, 14}, {16, 5, 16}, {1, 8, 8}, {13, 14, 14}, {13, 21, 21}, {15, 12, 15},
    };
    for (const Case &c : cases) EXPECT_EQ(dtype_common_class(c.a, c.b), c.common) << c.a << " " << c.b;
}

TEST(DataTypes, HistogramMakers) {
    for (int code : {1, 5, 9, 12, 25, 26, 27, 14, 19, 24, 33}) EXPECT_TRUE(dtype_has_histogram(code)) << code;
    for (int code : {0, 29}) EXPECT_FALSE(dtype_has_histogram(code)) << code;
    a_value v;
    val_init(v);
    // Histogram keys are doubles; the maker turns the key back into a value of the given type, so
    // 42.0 must read back as exactly 42 through the integer accessor.
    dtype_value_from_histogram_key(5, v, 42.0, 0);
    int64_t x = 0;
    EXPECT_TRUE(val_get_int64_exact(v, &x));
    EXPECT_EQ(x, 42);
    val_release(v);
    a_value none;
    val_init(none);
    dtype_value_from_histogram_key(0, none, 1.0, 0);  // any has no maker: nothing happens
    EXPECT_EQ(none.domain, 0);
}

// Follows a length through each way of making a domain. A negative length means unspecified and is
// filled from options or a maximum, while 0 is a given value that each path treats by its own
// rule.
TEST(TypedDomains, InitialisationAndTheLengthRules) {
    EXPECT_EQ(plain(24, 100).length, 16);  // uniqueidentifier is 16 whatever is passed
    EXPECT_EQ(plain(24, 0).length, 16);
    EXPECT_EQ(plain(16, 10).length, 32767);
    EXPECT_EQ(plain(15, 10, 0, 1).char_length, 1);
    EXPECT_EQ(plain(7, 99).length, 8);  // inline: the fixed size
    EXPECT_EQ(plain(0, 5).length, 0);
    const a_dfe_domain n = plain(9, 12, 3);
    EXPECT_EQ(n.precision(), 12);
    EXPECT_EQ(n.scale(), 3);

    // Unspecified parts from the snapshot.
    a_option_snapshot s = snapshot(20, 4);
    a_dfe_domain d;
    // The unspecified length hands over both parts: the scale argument of 0 is ignored and the
    // snapshot's 4 is used.
    dfe_domain_init_with_options(&d, &s, 9, -1, 0, 0);
    EXPECT_EQ(d.precision(), 20);
    EXPECT_EQ(d.scale(), 4);
    // Each snapshot entry consulted leaves its bit in the mask, so a caller can tell which options
    // the result depends on.
    EXPECT_EQ(s.read_mask, (1u << OPTSNAP_PRECISION) | (1u << OPTSNAP_SCALE));
    dfe_domain_init_with_options(&d, &s, 9, 0, 0, 0);
    EXPECT_EQ(d.precision(), 1);  // a precision of 0 becomes 1
    dfe_domain_init_with_options(&d, &s, 15, -1, 0, 0);
    EXPECT_EQ(d.length, 32767);
    // From the connection: precision 0 stays.
    dfe_domain_init_with_connection(&d, 9, 0, 0);
    EXPECT_EQ(d.precision(), 0);
    {
        // The initialiser takes no connection argument, so it has to find these options through
        // the current request. The call above ran before r existed; the block limits r to the
        // checks that need it.
        OnRequest r;
        opt_set(&r.conn.options, OPT_PRECISION, 18);
        opt_set(&r.conn.options, OPT_SCALE, 2);
        dfe_domain_init_with_connection(&d, 10, -1, 0);
        EXPECT_EQ(d.precision(), 18);
        EXPECT_EQ(d.scale(), 2);
    }

    // A declared char without length: 1 with the flag, else the rule for an
    // unspecified length.
    const a_declared_type chr{nullptr, -1, 0, 14};
    dfe_domain_from_declaration(&d, chr, true);
    EXPECT_EQ(d.length, 1);
    dfe_domain_from_declaration(&d, chr, false);
    EXPECT_EQ(d.length, 32767);
    // The third field of a declaration depends on the type: for varchar it says that the length
    // counts characters, for decimal it is the scale. The decimal case below therefore expects
    // scale 3 and a char_length still at 0.
    const a_declared_type chars{nullptr, 10, 1, 15};  // varchar(10 CHAR)
    dfe_domain_from_column(&d, &s, chars, true);
    EXPECT_EQ(d.length, 10);
    EXPECT_EQ(d.char_length, 1);
    const a_declared_type dec{nullptr, 8, 3, 10};
    dfe_domain_from_column(&d, &s, dec, true);
    EXPECT_EQ(d.precision(), 8);
    EXPECT_EQ(d.scale(), 3);
    EXPECT_EQ(d.char_length, 0);
}

// Under a UTF-8 database an unspecified char length counting characters is
// divided by the bytes a character takes, and sizes multiply by them.
TEST(TypedDomains, MultibyteCharacterSets) {
    // The collation and the table are static because the resolver is a lambda without captures,
    // which can only reach objects of static duration, and it hands out a pointer to k on each
    // call.
    static value_test::Coll utf8("UTF8", 'A');
    ASSERT_TRUE(utf8.ok);
    static a_value_collations k{utf8.get(), utf8.get(), utf8.get(), false};
    val_set_collation_resolver([]() -> const a_value_collations * { return &k; });
    const int per_char = utf8.get()->charset->max_bytes;
    // With one byte a character the divided and undivided lengths would be equal, and the checks
    // below could not tell the two rules apart.
    ASSERT_GT(per_char, 1);
    a_option_snapshot s = snapshot(30, 6);
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, &s, 15, -1, 0, 1);
    // The division rounds down so that the result still fits in bytes: at 4 bytes a character it
    // would give 8191, which takes 32764 bytes.
    EXPECT_EQ(d.length, 32767 / per_char);
    dfe_domain_init_with_options(&d, &s, 15, -1, 0, 0);  // bytes: the whole length
    EXPECT_EQ(d.length, 32767);
    dfe_domain_init_with_connection(&d, 18, -1, 0, 0);  // whatever the flag says
    EXPECT_EQ(d.length, 32767 / per_char);
    EXPECT_EQ(dfe_domain_max_bytes(plain(15, 10, 0, 1)), uint32_t(10 * per_char));
    EXPECT_EQ(dfe_domain_max_bytes(plain(15, 10, 0, 0)), 10u);
    // Widening a varchar counting characters past 32767 bytes cuts it.
    a_dfe_domain w = plain(15, 100, 0, 1);
    // The longer length, 20000, wins first. Even at two bytes a character it would need 40000
    // bytes, so it is cut to the characters that fit in 32767.
    dfe_domain_widen(&w, &s, plain(15, 20000, 0, 1));
    EXPECT_EQ(w.length, 32767 / per_char);
    // The resolver is shared by the whole process; left in place, it would make the later tests
    // that count one byte a character fail.
    val_set_collation_resolver(nullptr);
}

// Neither comparison implies the other. dfe_domain_equal ignores the length of long types but
// tells user types apart; dfe_domain_same_type compares that length but ignores the user type.
TEST(TypedDomains, EqualityAndSameType) {
    a_dfe_domain a = plain(16), b = plain(16);
    b.length = 100;  // long types: the length does not count for equality
    EXPECT_TRUE(dfe_domain_equal(a, b));
    EXPECT_FALSE(dfe_domain_same_type(a, b));
    // For an inline type the initialiser replaces the passed length by the fixed size, so the 1
    // and the 9 do not make these domains differ.
    EXPECT_TRUE(dfe_domain_equal(plain(5, 1), plain(5, 9)));
    EXPECT_FALSE(dfe_domain_equal(plain(15, 10), plain(15, 11)));
    EXPECT_FALSE(dfe_domain_equal(plain(15, 10, 0, 1), plain(15, 10, 0, 0)));
    EXPECT_FALSE(dfe_domain_equal(plain(9, 10, 2), plain(9, 10, 3)));
    EXPECT_FALSE(dfe_domain_equal(plain(14, 10), plain(15, 10)));
    a_user_type t{};
    t.type_id = 101;
    a_dfe_domain u = plain(15, 10);
    // The domain only points at the user type, so t has to outlive u. dfe_domain_copy_base drops
    // the pointer, and a domain without one reports user type 0.
    u.user_type = &t;
    EXPECT_FALSE(dfe_domain_equal(u, plain(15, 10)));
    EXPECT_TRUE(dfe_domain_same_type(u, plain(15, 10)));
    EXPECT_EQ(dfe_domain_user_type_id(u), 101);
    a_dfe_domain c;
    dfe_domain_copy_base(u, &c);
    EXPECT_EQ(c.user_type, nullptr);
    EXPECT_EQ(dfe_domain_user_type_id(c), 0);
}

TEST(TypedDomains, SizesClampAndWidening) {
    // Packed decimals store two digits a byte: 15 / 2 is 7 in integer division, and 3 more make 10
    // bytes. The scale does not enter the size.
    EXPECT_EQ(dfe_domain_max_bytes(plain(9, 15, 2)), 15u / 2 + 3);
    EXPECT_EQ(dfe_domain_max_bytes(plain(7)), 8u);
    EXPECT_EQ(dfe_domain_max_bytes(plain(23)), 0x7FFFFFFFu);
    // 100 bits round up to four 32-bit words, 16 bytes; the run header and the count add 4 bytes
    // each.
    EXPECT_EQ(dfe_domain_max_bytes(plain(31, 100)), 24u);  // 4 words, 1 run header, the count
    EXPECT_EQ(dfe_domain_max_bytes(plain(31, 0)), 4u);     // the count alone

    // When the precision is over the limit, it drops to the limit and the scale gives up the
    // smaller of two amounts: the excess precision, or what the scale has above its own limit.
    // (31,8) becomes (30,7) and keeps 23 integer digits, while (40,10) becomes (30,6) and falls
    // from 30 to 24.
    struct Clamp {
        int precision, scale, max_precision, max_scale, want_precision, want_scale;
    } clamps[] = {
        {40, 10, 30, 6, 30, 6},   // 10 - 6 = 4 is less than the excess 10
        {31, 8, 30, 6, 30, 7},    // excess 1: the scale gives up one place
        {40, 5, 30, 6, 30, 5},    // a scale within the snapshot's stays
        {20, 10, 30, 6, 20, 10},  // within the precision: unchanged
    };
    for (const Clamp &c : clamps) {
        a_option_snapshot s = snapshot(c.max_precision, c.max_scale);
        a_dfe_domain d = plain(9, c.precision, c.scale);
        dfe_domain_clamp_numeric(&d, &s);
        EXPECT_EQ(d.precision(), c.want_precision) << c.precision << "," << c.scale;
        EXPECT_EQ(d.scale(), c.want_scale) << c.precision << "," << c.scale;
    }

    a_option_snapshot s = snapshot(30, 6);
    a_dfe_domain w = plain(9, 10, 2);
    // Widening takes the larger integer part and the larger scale separately: max(10 - 2, 8 - 5) =
    // 8 digits and max(2, 5) = 5 places, hence 13. Taking the larger precision, 10, would leave
    // only 5 integer digits.
    dfe_domain_widen(&w, &s, plain(9, 8, 5));
    EXPECT_EQ(w.precision(), 13);  // 8 integer digits and 5 places
    EXPECT_EQ(w.scale(), 5);
    w = plain(9, 28, 2);
    // Here 26 integer digits and 10 places need 36. The clamp takes 4 places, down to the limit of
    // 6, and the remaining excess of 2 comes off the integer digits, leaving 24.
    dfe_domain_widen(&w, &s, plain(9, 10, 10));
    EXPECT_EQ(w.precision(), 30);  // 36 clamped: the scale gives up what it can
    EXPECT_EQ(w.scale(), 6);
    // The type any is neutral on both sides: as the target it takes over the other domain, as the
    // source it changes nothing. A chain of widenings can therefore start from it.
    w = plain(0);
    dfe_domain_widen(&w, &s, plain(15, 7));
    EXPECT_EQ(sql(w), "varchar(7)");
    dfe_domain_widen(&w, &s, plain(0));
    EXPECT_EQ(sql(w), "varchar(7)");
    dfe_domain_widen(&w, &s, plain(15, 12));
    EXPECT_EQ(w.length, 12);
}

TEST(TypedDomains, ValuesDescribeThemselves) {
    a_value v;
    val_init(v);
    // A NULL has no digits or characters to measure, so its domain gets the smallest usable shape:
    // precision 1 and scale 0 here, length 1 for the varchar further down.
    val_set_data(v, 0, 0, 9, true);  // a NULL numeric
    a_dfe_domain d;
    dfe_domain_from_value(&d, v);
    EXPECT_EQ(d.precision(), 1);
    EXPECT_EQ(d.scale(), 0);
    value_test::RequestHeap heap;
    // The text belongs to the request heap, so the value is released and reused while that heap
    // still exists.
    ASSERT_TRUE(val_set_cstring(v, heap.owner(), "hello", 19));
    dfe_domain_from_value(&d, v);
    EXPECT_EQ(d.domain(), 19);
    EXPECT_EQ(d.length, 5);
    EXPECT_EQ(d.char_length, 1);  // national
    val_release(v);
    val_set_data(v, 0, 0, 15, true);
    dfe_domain_from_value(&d, v);
    EXPECT_EQ(d.length, 1);
    val_set_int32(v, 3, 7);
    dfe_domain_from_value(&d, v);
    EXPECT_EQ(d.domain(), 3);
    EXPECT_EQ(d.length, 2);
}

// The description reuses its fields by type: length is the precision for numerics, and scale holds
// the character-counting flag for varchar. Code reading it must look at the type first.
TEST(TypedDomains, ClientDescriptions) {
    OnRequest r;
    a_type_description out;
    dfe_domain_describe(plain(0), nullptr, &r.conn, &out, false);
    EXPECT_EQ(out.type, 3);  // any: as a smallint
    EXPECT_EQ(out.length, 2);
    dfe_domain_describe(plain(9, 12, 4), nullptr, &r.conn, &out, false);
    EXPECT_EQ(out.length, 12);
    EXPECT_EQ(out.scale, 4);
    dfe_domain_describe(plain(16), nullptr, &r.conn, &out, false);
    EXPECT_EQ(out.length, 0x7FFFFFFF);
    dfe_domain_describe(plain(15, 0), nullptr, &r.conn, &out, false);
    EXPECT_EQ(out.length, 1);
    EXPECT_EQ(out.declared_length, 1);
    dfe_domain_describe(plain(15, 10, 0, 1), nullptr, &r.conn, &out, false);
    EXPECT_EQ(out.length, 10);  // one byte a character under the default collation
    EXPECT_EQ(out.scale, 1);
    // Date and time lengths: the format's text.
    opt_set_text(&r.conn.options, OPT_TIME_FORMAT, "HH:NN");
    dfe_domain_describe(plain(25), nullptr, &r.conn, &out, false);
    EXPECT_EQ(out.length, 5);
    EXPECT_EQ(out.type, 25);
    opt_set(&r.conn.options, OPT_RETURN_DATE_TIME_AS_STRING, 1);
    // The option alone changes nothing. The type becomes char (14) only when the last argument is
    // also true, which the next call shows by passing false with the option still on.
    dfe_domain_describe(plain(25), nullptr, &r.conn, &out, true);
    EXPECT_EQ(out.type, 14);
    dfe_domain_describe(plain(25), nullptr, &r.conn, &out, false);
    EXPECT_EQ(out.type, 25);
    // From a snapshot: its string entry.
    struct {
        a_option_string head;
        char more[16];
    } fmt{};
    // The length sits above the lowest bit of the word, so 10 is stored as 20. The copy takes no
    // terminator; the length alone ends the text.
    fmt.head.length_word = uint16_t(10 << 1);
    memcpy(fmt.head.text, "YYYY-MM-DD", 10);
    a_option_snapshot s = snapshot(30, 6);
    s.values[OPTSNAP_DATE_FORMAT] = reinterpret_cast<uintptr_t>(&fmt.head);
    // The connection still has return_date_time_as_string on, yet the date stays type 26: once a
    // snapshot is passed, its entries decide and not the connection's.
    dfe_domain_describe(plain(26), &s, &r.conn, &out, true);
    EXPECT_EQ(out.length, 10);
    EXPECT_EQ(out.type, 26);  // the snapshot's return_date_time_as_string is off
}

TEST(TypedDomains, SqlText) {
    struct Case {
        a_dfe_domain domain;
        bool with_length;
        const char *text;
    } cases[] = {
        {plain(15, 10, 0, 1), true, "varchar(10 CHAR)"},
        {plain(19, 10, 0, 1), true, "nvarchar(10)"},  // national: no CHAR
        {plain(15, 10), true, "varchar(10)"},
        {plain(15, 10), false, "varchar"},
        {plain(9, 12, 4), true, "numeric(12,4)"},
        {plain(16), true, "long varchar"},
        {plain(24), true, "uniqueidentifier"},
        {plain(5), true, "int"},
        {plain(13, 3), true, "string(3)"},
        {plain(0), true, "any"},
    };
    for (const Case &c : cases) EXPECT_EQ(sql(c.domain, c.with_length), c.text);
    char small[8];
    // The result is the number of characters written, without the terminator, so 7 fills the
    // buffer of 8. Unlike snprintf it does not report the length the full text would need.
    EXPECT_EQ(dfe_domain_format(plain(4), small, sizeof small, true), 7u);
    EXPECT_STREQ(small, "unsigne");  // cut to the buffer, always terminated
}

}  // namespace
