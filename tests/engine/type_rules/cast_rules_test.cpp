// The CAST table over every pair of storage classes: each cast builds or is
// refused with 633 (SQLCODE -157), and the refused set is exactly the one
// the type rules give; the chain examples build the steps they name; the
// operation codes of the rows are the code generator's; promotion, compare
// groups and ranges; constant fitting and the implicit comparison cast.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "engine/build/option_snapshot.h"
#include "engine/builtins/cast_initializers.h"
#include "engine/builtins/cast_table.h"
#include "engine/builtins/class_promote.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_opdesc.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "utils/messages/err_table.h"

namespace {

enum : int {
    BIT = 1, TINY, SMALL, USMALL, INT, UINT, BIG, UBIG, NUM, FLOAT, DOUBLE,
    STR, NSTR, BIN, UUID, TIME, DATE, TS, RID, VARBIT, XML
};

// The refused targets of each source class, as the type rules list them.
std::set<int> refused_targets(int s) {
    std::set<int> all;
    for (int t = 1; t <= 21; t++)
        if (t != s) all.insert(t);
    auto all_but = [&](std::set<int> keep) {
        std::set<int> r;
        for (int t : all)
            if (!keep.count(t)) r.insert(t);
        return r;
    };
    switch (s) {
    case BIT: case TINY: case USMALL: case UINT: case UBIG: return {UUID, TIME, DATE, TS, RID, XML};
    case SMALL: case INT: case BIG: return {UUID, TIME, RID, XML};
    case NUM: case FLOAT: case DOUBLE: return {UUID, TIME, RID, VARBIT, XML};
    case STR: case NSTR: return {RID};
    case BIN: return {TIME, DATE, TS, RID};
    case UUID: return all_but({STR, NSTR, BIN});
    case TIME: return all_but({SMALL, STR, NSTR, TS});
    case DATE: return {BIT, TINY, USMALL, UINT, UBIG, BIN, UUID, TIME, RID, VARBIT, XML};
    case TS: return {BIT, TINY, USMALL, UINT, UBIG, BIN, UUID, RID, VARBIT, XML};
    case RID: return all_but({UBIG, NUM, STR, NSTR});
    case VARBIT: return {FLOAT, DOUBLE, UUID, TIME, DATE, TS, RID, XML};
    case XML: return all_but({STR, NSTR, BIN});
    default: return {};
    }
}

a_dfe_domain class_domain(Build &b, int cls) {
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, b.builder.Options(), dtype_class(cls).canonical_domain, -1, 0, cls == NSTR);
    return d;
}

// The operation codes from the outermost cast down to the first node that
// is not a cast.
std::vector<uint32_t> cast_ops(dfe_Base *n) {
    std::vector<uint32_t> ops;
    while (n != nullptr && n->GetKind() == DFE_KIND_Cast) {
        ops.push_back(n->GetOpcode());
        n = n->Child(0);
    }
    return ops;
}

TEST(CastTable, EveryPairConvertsOrIsRefusedAsTheRulesSay) {
    OnRequest rq;
    Build b(&rq.conn);
    for (int s = 1; s <= 21; s++) {
        std::set<int> refused;
        for (int t = 1; t <= 21; t++) {
            const std::string shown = std::string(dtype_table(dtype_class(s).canonical_domain).name) + " to " +
                                      dtype_table(dtype_class(t).canonical_domain).name;
            dfe_Base *column = b.builder.BuildPlaceHolder(class_domain(b, s), true);
            dfe_Base *cast = b.builder.BuildTableCast(column, class_domain(b, t), nullptr);
            if (cast == nullptr) {
                ASSERT_EQ(rq.entry(), uint32_t(ERR_CANNOT_CONVERT)) << shown;
                EXPECT_EQ(err_table[rq.entry()].sqlcode, -157) << shown;
                refused.insert(t);
                rq.clear();
                continue;
            }
            ASSERT_FALSE(err_pending()) << shown << ": " << error_text(rq);
            EXPECT_EQ(cast->domain.storage_class(), t) << shown;
            // Every step converts to the class of its own node: the chain
            // never holds a refused operation.
            for (uint32_t op : cast_ops(cast)) EXPECT_NE(op, uint32_t(CAST_OP_REFUSED)) << shown;
        }
        EXPECT_EQ(refused, refused_targets(s)) << "refused targets of class " << s;
    }
    // The table lookup refuses at the rows that stop the search.
    uint32_t op = 0;
    const dfe_CastOverloadInstance *row = nullptr;
    int arg = 0, result = 0;
    EXPECT_FALSE(cast_table_lookup(TIME, INT, &op, &row, &arg, &result));
    EXPECT_EQ(row, cast_table_row(25));
    EXPECT_FALSE(cast_table_lookup(UBIG, DATE, &op, &row, &arg, &result));
    EXPECT_EQ(row, cast_table_row(21));
    EXPECT_FALSE(cast_table_lookup(TIME, FLOAT, &op, &row, &arg, &result));
    EXPECT_EQ(row, cast_table_row(18));
}

// A constant of a class made from text (through the string casts), with
// the text fitting the pair: strings take a text the target class reads,
// binary images are as wide as the target's routine reads.
dfe_Base *sample_of(Build &b, int cls, int target) {
    a_value v;
    val_init(v);
    if (cls == RID) {
        val_set_data(v, 0x1234, 0x00050002, dtype_class(RID).canonical_domain, false);
        dfe_Base *c = b.builder.BuildConstant(v);
        val_release(v);
        return c;
    }
    auto text_for = [](int t) -> const char * {
        switch (t) {
        case DATE: return "2024-01-02";
        case TIME: return "10:30:00";
        case TS: return "2024-01-02 10:30:00";
        case UUID: return "12345678-1234-1234-1234-123456789abc";
        case VARBIT: return "0101";
        case XML: return "<a/>";
        case STR: case NSTR: case BIN: return "abc";
        case BIT: return "1";
        default: return "12";
        }
    };
    auto text_constant = [&](const char *text) {
        a_value t;
        val_init(t);
        EXPECT_TRUE(val_set_string_bytes(t, nullptr, reinterpret_cast<const uint8_t *>(text), strlen(text), 15));
        dfe_Base *c = b.builder.BuildConstant(t);
        val_release(t);
        return c;
    };
    const char *text = "12";
    int via = cls;
    switch (cls) {
    case STR: case NSTR: text = text_for(target); break;
    case BIT: text = "1"; break;
    case TINY: case SMALL: case USMALL: case INT: case UINT: case BIG: case UBIG: case NUM: case FLOAT: case DOUBLE:
        // Integers name a day as digits (yyyymmdd, or fewer), floating
        // values count days.
        text = target == BIT ? "1"
               : target != DATE && target != TS ? "12"
               : cls == FLOAT || cls == DOUBLE ? "739000"
               : cls == SMALL ? "31231" : "20240102";
        break;
    case UUID: text = text_for(UUID); break;
    case TIME: text = text_for(TIME); break;
    // Midnight, so that a timestamp is also a date; a small year, so that
    // its digits (yyyymmdd) fit a smallint.
    case DATE: text = target == SMALL ? "0003-01-01" : text_for(DATE); break;
    case TS: text = target == SMALL ? "0003-01-01 00:00:00" : "2024-01-02 00:00:00"; break;
    case VARBIT: text = target == BIT ? "1" : text_for(VARBIT); break;
    case XML: text = text_for(XML); break;
    case BIN:
        // The image the target's routine reads: 8 bytes for the 64-bit
        // readings, 16 for a uniqueidentifier, 4 otherwise.
        via = target == UUID ? UUID : (target == DOUBLE || target == BIG || target == UBIG || target == NUM) ? BIG : INT;
        text = via == UUID ? text_for(UUID) : target == BIT ? "1" : "12";
        break;
    default: break;
    }
    dfe_Base *c = text_constant(text);
    if (via != STR) c = b.builder.BuildTableCast(c, class_domain(b, via), nullptr);
    if (c != nullptr && cls != via) c = b.builder.BuildTableCast(c, class_domain(b, cls), nullptr);
    return c;
}

// Every pair that is not refused converts a value: the cast of a constant
// folds into a constant of the target class, without an error. A smallint
// names no day (an integer's digits are read as date text, which takes six
// or eight of them): its casts to date and timestamp build, and converting
// raises 633 (SQLCODE -157).
TEST(CastTable, EveryAcceptedPairConvertsAValue) {
    OnRequest rq;
    Build b(&rq.conn);
    for (int s = 1; s <= 21; s++) {
        const std::set<int> refused = refused_targets(s);
        for (int t = 1; t <= 21; t++) {
            if (refused.count(t) != 0) continue;
            if (s == SMALL && (t == DATE || t == TS)) {
                dfe_Base *source = sample_of(b, s, t);
                ASSERT_NE(source, nullptr);
                EXPECT_NE(b.builder.BuildTableCast(source, class_domain(b, t), nullptr), nullptr) << t;
                EXPECT_EQ(rq.entry(), uint32_t(ERR_CANNOT_CONVERT)) << t;
                EXPECT_EQ(err_table[rq.entry()].sqlcode, -157) << t;
                rq.clear();
                continue;
            }
            const std::string shown = std::string(dtype_table(dtype_class(s).canonical_domain).name) + " to " +
                                      dtype_table(dtype_class(t).canonical_domain).name;
            dfe_Base *source = sample_of(b, s, t);
            ASSERT_NE(source, nullptr) << shown << ": " << error_text(rq);
            ASSERT_FALSE(err_pending()) << shown << " (its sample): " << error_text(rq);
            ASSERT_EQ(source->domain.storage_class(), s) << shown;
            ASSERT_TRUE(source->HasCurrentValue()) << shown;
            dfe_Base *cast = b.builder.BuildTableCast(source, class_domain(b, t), nullptr);
            ASSERT_NE(cast, nullptr) << shown << ": " << error_text(rq);
            EXPECT_FALSE(err_pending()) << shown << ": " << error_text(rq);
            rq.clear();
            EXPECT_EQ(cast->domain.storage_class(), t) << shown;
            a_value v;
            val_init(v);
            EXPECT_TRUE(cast->HasCurrentValue() && cast->GetCurrentValue(v)) << shown << " did not fold";
            EXPECT_FALSE(v.null) << shown;
            if (!v.null) {
                EXPECT_EQ(dtype_class_of(v.domain), t) << shown;
            }
            val_release(v);
        }
    }
}

TEST(CastTable, ChainExamplesBuildTheNamedSteps) {
    OnRequest rq;
    Build b(&rq.conn);
    struct Case {
        int from, to;
        std::vector<uint32_t> ops;  // outermost first
        std::vector<int> classes;   // of each cast node, outermost first
    } cases[] = {
        // Row 3's int_to_uint16 to unsigned smallint, then widening: the
        // plain step to unsigned int, uint32_to_uint64.
        {SMALL, UBIG, {66, 1, 59}, {UBIG, UINT, USMALL}},
        // bigint to numeric first, the numeric-to-double routine, d_to_f.
        {BIG, FLOAT, {71, 290, 85}, {FLOAT, DOUBLE, NUM}},
        // Timestamp narrowed to a date, the date-to-double routine, d_to_f.
        {TS, FLOAT, {71, 290, 290}, {FLOAT, DOUBLE, DATE}},
        // Time widened to a timestamp and row 27.
        {TIME, SMALL, {60, 290, 290}, {SMALL, INT, TS}},
        // nstring to string first (row 105), then the byte copy.
        {NSTR, XML, {83, 290}, {XML, STR}},
        // int straight to numeric through the int-to-numeric row.
        {INT, NUM, {87}, {NUM}},
    };
    for (const Case &c : cases) {
        dfe_Base *column = b.builder.BuildPlaceHolder(class_domain(b, c.from), true);
        dfe_Base *cast = b.builder.BuildTableCast(column, class_domain(b, c.to), nullptr);
        ASSERT_NE(cast, nullptr) << c.from << " to " << c.to << ": " << error_text(rq);
        EXPECT_EQ(cast_ops(cast), c.ops) << c.from << " to " << c.to;
        std::vector<int> classes;
        for (dfe_Base *n = cast; n->GetKind() == DFE_KIND_Cast; n = n->Child(0))
            classes.push_back(n->domain.storage_class());
        EXPECT_EQ(classes, c.classes) << c.from << " to " << c.to;
    }
    // The routines the rows name.
    EXPECT_STREQ(cast_table_row(2)->ConversionName(), "num_to_double");
    EXPECT_STREQ(cast_table_row(19)->ConversionName(), "date_to_double");
    EXPECT_STREQ(cast_table_row(27)->ConversionName(), "datetime_to_int");
    EXPECT_EQ(cast_table_row(19)->ArgumentClass(), DATE);
    EXPECT_EQ(cast_table_row(112)->SourceHead(), 0);
    EXPECT_EQ(cast_table_row(113), nullptr);
}

TEST(CastTable, InitializersMarkTheirOptionsAndSizeTimeText) {
    OnRequest rq;
    Build b(&rq.conn);
    const a_option_snapshot *o = b.builder.Options();
    ASSERT_NE(o, nullptr);
    struct Case {
        int from, to;
        std::vector<int> marked;  // option entries the cast reads
        int sized_by;             // the format option the string takes its length from, or -1
    } cases[] = {
        {DATE, STR, {OPTSNAP_DATE_FORMAT}, OPTSNAP_DATE_FORMAT},
        {TS, STR, {OPTSNAP_TIMESTAMP_FORMAT}, OPTSNAP_TIMESTAMP_FORMAT},
        {TIME, STR, {OPTSNAP_TIME_FORMAT}, OPTSNAP_TIME_FORMAT},
        {BIG, DATE, {OPTSNAP_DATE_ORDER, OPTSNAP_NEAREST_CENTURY}, -1},
        {NUM, DATE, {OPTSNAP_DATE_ORDER, OPTSNAP_NEAREST_CENTURY}, -1},
        {DATE, INT, {OPTSNAP_DATE_FORMAT}, -1},
    };
    for (const Case &c : cases) {
        for (const int mode : {0, 2}) {
            o->read_mask = 0;
            dfe_Base *column = b.builder.BuildPlaceHolder(class_domain(b, c.from), true);
            dfe_Base *cast = b.builder.BuildTableCast(column, class_domain(b, c.to), nullptr, mode);
            ASSERT_NE(cast, nullptr) << c.from << " to " << c.to << ": " << error_text(rq);
            for (const int e : c.marked)
                EXPECT_NE(o->read_mask & (1u << e), 0u) << c.from << " to " << c.to << " mode " << mode << " entry " << e;
            if (c.sized_by < 0) continue;
            // The row's own node, as the builder makes it from the row (the
            // cast to the target then takes the target's length).
            uint32_t op = 0;
            const dfe_CastOverloadInstance *r = nullptr;
            int arg = 0, result = 0;
            ASSERT_TRUE(cast_table_lookup(c.from, c.to, &op, &r, &arg, &result));
            dfe_Base *row = b.builder.BuildStepCast(b.builder.BuildPlaceHolder(class_domain(b, c.from), true), result,
                                                    op, r, nullptr, mode != 2);
            ASSERT_NE(row, nullptr) << c.from << " to " << c.to;
            const uint32_t text = optsnap_string_length(o, c.sized_by);
            ASSERT_GT(text, 0u);
            // Cast mode 2 keeps the row's own result type.
            if (mode == 0)
                EXPECT_EQ(uint32_t(row->domain.length), text) << c.from << " to " << c.to;
            else
                EXPECT_NE(uint32_t(row->domain.length), text) << c.from << " to " << c.to;
        }
    }
    // The string-length initializers give their rows a sized string.
    struct Sized {
        int from, to;
        uint32_t length;
    } sized[] = {{INT, STR, 11}, {BIG, NSTR, 21}, {DOUBLE, STR, 16}, {FLOAT, BIN, 4}, {BIG, BIN, 8}, {RID, STR, 17}};
    for (const Sized &c : sized) {
        uint32_t op = 0;
        const dfe_CastOverloadInstance *r = nullptr;
        int arg = 0, result = 0;
        ASSERT_TRUE(cast_table_lookup(c.from, c.to, &op, &r, &arg, &result)) << c.from << " to " << c.to;
        dfe_Base *row = b.builder.BuildStepCast(b.builder.BuildPlaceHolder(class_domain(b, arg), true), result, op, r,
                                                nullptr);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(uint32_t(row->domain.length), c.length) << c.from << " to " << c.to;
        EXPECT_EQ(row->domain.storage_class(), c.to) << c.from << " to " << c.to;
        EXPECT_FALSE(dtype_is_long(row->domain.domain())) << c.from << " to " << c.to;
    }
    // A cast that names no option reads none of these.
    o->read_mask = 0;
    dfe_Base *column = b.builder.BuildPlaceHolder(class_domain(b, INT), true);
    ASSERT_NE(b.builder.BuildTableCast(column, class_domain(b, STR), nullptr), nullptr);
    EXPECT_EQ(o->read_mask & ((1u << OPTSNAP_DATE_ORDER) | (1u << OPTSNAP_NEAREST_CENTURY) | (1u << OPTSNAP_DATE_FORMAT) |
                              (1u << OPTSNAP_TIMESTAMP_FORMAT) | (1u << OPTSNAP_TIME_FORMAT)),
              0u);
}

// Each CAST row points to one of the conversion family's initializer
// objects, of the class its generated kind names; built over arguments of
// given domains, the rows' nodes get the domains those classes give them,
// and a cast to exactly its target (mode 2) keeps the row's result type.
TEST(CastTable, InitializerClassesGiveTheirRowsTheirDomains) {
    OnRequest rq;
    Build b(&rq.conn);
    a_option_snapshot *o = const_cast<a_option_snapshot *>(b.builder.Options());
    ASSERT_NE(o, nullptr);
    for (int i = 0; i < CAST_ROW_COUNT; i++) EXPECT_NE(cast_table_row(i)->initializer, nullptr) << "row " << i;
    for (int i = 0; i < CAST_STEP_ROWS; i++) EXPECT_NE(cast_step_row(i)->initializer, nullptr) << "step " << i;
    EXPECT_EQ(cast_table_row(0)->initializer, fcn_default_cast_initializer());
    EXPECT_NE(dynamic_cast<const conv_CastIntBitInitializer *>(cast_table_row(88)->initializer), nullptr);
    EXPECT_NE(dynamic_cast<const conv_CastNumStringInitializer *>(cast_table_row(76)->initializer), nullptr);
    EXPECT_NE(dynamic_cast<const conv_CastStrTsInitializer *>(cast_table_row(46)->initializer), nullptr);
    // Rows naming the same object share it.
    EXPECT_EQ(cast_table_row(35)->initializer, cast_table_row(37)->initializer);
    EXPECT_EQ(cast_table_row(101)->initializer, cast_table_row(103)->initializer);

    enum { DOM_VARCHAR = 15, DOM_NVARCHAR = 19, DOM_LONG_NVARCHAR = 20, DOM_BINARY = 21, DOM_VARBINARY = 22,
           DOM_LONG_BINARY = 23, DOM_VARBIT = 31, DOM_LONG_VARBIT = 32, DOM_BIT = 1, DOM_TINY = 2, DOM_INT = 5,
           DOM_BIG = 7, DOM_NUMERIC = 9, DOM_UUID = 24, DOM_LONG_VARCHAR = 16 };
    struct Case {
        const char *name;
        int from, to;        // the row: the CAST table's, or a step row's (to < 0: step -to)
        int type, length, scale;  // the argument's domain
        int hyphens;         // uuid_has_hyphens, -1 not set
        int want_type, want_length, want_char_length;
    } cases[] = {
        {"bits to binary", VARBIT, BIN, DOM_VARBIT, 12, 0, -1, DOM_BINARY, 2, 0},
        {"long bits to binary", VARBIT, BIN, DOM_LONG_VARBIT, -1, 0, -1, DOM_LONG_BINARY, 32767, 0},
        {"binary to bits", BIN, VARBIT, DOM_VARBINARY, 3, 0, -1, DOM_VARBIT, 24, 0},
        {"a long binary to bits", BIN, VARBIT, DOM_VARBINARY, 4096, 0, -1, DOM_LONG_VARBIT, 32767, 0},
        {"bits to text", VARBIT, STR, DOM_VARBIT, 7, 0, -1, DOM_VARCHAR, 7, 0},
        {"text to bits", STR, VARBIT, DOM_VARCHAR, 9, 0, -1, DOM_VARBIT, 9, 0},
        {"bit to bits", BIT, VARBIT, DOM_BIT, -1, 0, -1, DOM_VARBIT, 1, 0},
        {"tinyint to bits", TINY, VARBIT, DOM_TINY, -1, 0, -1, DOM_VARBIT, 8, 0},
        {"int to bits", INT, VARBIT, DOM_INT, -1, 0, -1, DOM_VARBIT, 32, 0},
        {"bigint to bits", BIG, VARBIT, DOM_BIG, -1, 0, -1, DOM_VARBIT, 64, 0},
        {"numeric(10,2) to text", NUM, STR, DOM_NUMERIC, 10, 2, -1, DOM_VARCHAR, 13, 0},
        {"numeric(5,0) to text", NUM, STR, DOM_NUMERIC, 5, 0, -1, DOM_VARCHAR, 7, 0},
        {"numeric(6,3) to nstring", NUM, NSTR, DOM_NUMERIC, 6, 3, -1, DOM_NVARCHAR, 9, 1},
        {"uuid to text with hyphens", UUID, STR, DOM_UUID, -1, 0, 1, DOM_VARCHAR, 36, 0},
        {"uuid to text without", UUID, STR, DOM_UUID, -1, 0, 0, DOM_VARCHAR, 32, 0},
        {"string to nstring", STR, -8, DOM_VARCHAR, 10, 0, -1, DOM_LONG_NVARCHAR, 32767, 1},
        {"nstring to string", NSTR, -7, DOM_NVARCHAR, 10, 0, -1, DOM_LONG_VARCHAR, 32767, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hyphens >= 0) o->values[OPTSNAP_UUID_HAS_HYPHENS] = c.hyphens;
        const dfe_CastOverloadInstance *row = nullptr;
        int result = 0;
        uint32_t op = 0;
        if (c.to < 0) {
            row = cast_step_row(-c.to);
            result = row->ResultClass();
            op = row->opcode;
        } else {
            int arg = 0;
            ASSERT_TRUE(cast_table_lookup(c.from, c.to, &op, &row, &arg, &result));
        }
        for (const bool final : {true, false}) {
            a_dfe_domain d;
            dfe_domain_init_with_options(&d, o, c.type, c.length, c.scale, c.from == NSTR);
            dfe_Base *node = b.builder.BuildStepCast(b.builder.BuildPlaceHolder(d, true), result, op, row, nullptr, final);
            ASSERT_NE(node, nullptr) << error_text(rq);
            if (final) {
                EXPECT_EQ(node->domain.domain(), c.want_type);
                EXPECT_EQ(int(node->domain.length), c.want_length);
                EXPECT_EQ(node->domain.char_length, c.want_char_length);
            } else {
                // The row's result type, the class's default.
                EXPECT_EQ(node->domain.domain(), dtype_class(result).canonical_domain);
            }
        }
    }
    o->values[OPTSNAP_UUID_HAS_HYPHENS] = 1;

    // Text to a date, time or timestamp reads the date options and the
    // timestamp truncation ones.
    o->read_mask = 0;
    ASSERT_NE(b.builder.BuildTableCast(b.builder.BuildPlaceHolder(class_domain(b, STR), true), class_domain(b, DATE),
                                       nullptr, 2),
              nullptr);
    for (const int e : {OPTSNAP_DATE_ORDER, OPTSNAP_NEAREST_CENTURY, OPTSNAP_TRUNCATE_TIMESTAMP_VALUES,
                        OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT})
        EXPECT_NE(o->read_mask & (1u << e), 0u) << "entry " << e;

    // The numeric step takes a constant integer's digits (a constant
    // expression folded first), else its default precision.
    struct Digits {
        const char *name;
        int64_t value;  // INT64_MIN: a column
        int want;
    } digits[] = {{"a constant", 123456, 6}, {"a negative constant", -42, 2}, {"zero", 0, 1}, {"a column", INT64_MIN, 10}};
    for (const Digits &c : digits) {
        SCOPED_TRACE(c.name);
        dfe_Base *arg;
        if (c.value == INT64_MIN) {
            arg = b.builder.BuildPlaceHolder(class_domain(b, INT), true);
        } else {
            a_value v;
            val_init(v);
            val_set_int32(v, DOM_INT, int32_t(c.value));
            arg = b.builder.BuildConstant(v);
        }
        const dfe_CastOverloadInstance *row = cast_step_row(CAST_STEP_INT_TO_NUMERIC);
        dfe_Base *node = b.builder.BuildStepCast(arg, NUM, CAST_OP_INT32_TO_NUM, row, nullptr);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->domain.precision(), c.want);
        EXPECT_EQ(node->domain.scale(), 0);
    }
}

TEST(CastTable, OperationCodesAreTheCodeGenerators) {
    struct Case {
        uint32_t op;
        const char *opcode;
    } cases[] = {
        {1, "nop"}, {59, "int_to_uint16"}, {62, "int_to_bit"}, {64, "int32_to_int64"}, {71, "d_to_f"},
        {77, "int32_to_d"}, {83, "str_to_str"}, {85, "int64_to_num"}, {87, "int32_to_num"},
        {88, "uint32_to_num"}, {290, "fcn_call_stackargs"},
    };
    for (const Case &c : cases) EXPECT_STREQ(dfm_opcodeName(dfm_operationOpcodes[c.op]), c.opcode) << c.op;
    // Every op a row or step record names maps to an opcode.
    for (int i = 0; i < CAST_ROW_COUNT; i++) {
        const uint32_t op = cast_table_row(i)->opcode;
        if (op != CAST_OP_REFUSED) {
            EXPECT_NE(dfm_opcodeName(dfm_operationOpcodes[op]), nullptr) << i;
        }
    }
    for (int c = 0; c < 22; c++) {
        const a_class_step_record &r = class_step_record(c);
        EXPECT_EQ(r.storage_class, &dtype_class(c));
        if (r.widen_op != 0) {
            EXPECT_NE(dfm_opcodeName(dfm_operationOpcodes[r.widen_op]), nullptr) << c;
        }
        if (r.narrow_op != 0) {
            EXPECT_NE(dfm_opcodeName(dfm_operationOpcodes[r.narrow_op]), nullptr) << c;
        }
    }
    EXPECT_EQ(class_step_record(BIG).widen_row, cast_step_row(CAST_STEP_BIGINT_TO_NUMERIC));
    EXPECT_EQ(class_step_record(UBIG).narrow_row, cast_step_row(CAST_STEP_BIGINT_TO_NUMERIC));
    EXPECT_EQ(class_step_record(NUM).widen_op, 0u);
}

TEST(TypeRules, PromotionGroupsAndRanges) {
    struct Promote {
        int a, b, r;
    } promotions[] = {
        {TINY, SMALL, SMALL}, {UINT, INT, BIG}, {STR, INT, NUM}, {STR, DOUBLE, NUM}, {DATE, STR, TS},
        {FLOAT, NUM, DOUBLE}, {DATE, TIME, TIME}, {RID, INT, NUM}, {USMALL, INT, INT}, {0, DATE, DATE},
    };
    for (const Promote &p : promotions) {
        EXPECT_EQ(class_promote(p.a, p.b), p.r) << p.a << " with " << p.b;
        EXPECT_EQ(class_promote(p.b, p.a), p.r) << p.b << " with " << p.a;
    }
    EXPECT_EQ(class_compare_group(DATE), 0);
    EXPECT_EQ(class_compare_group(TS), 0);
    EXPECT_EQ(class_compare_group(TIME), 4);
    EXPECT_TRUE(class_same_compare_group(STR, XML));
    EXPECT_FALSE(class_same_compare_group(STR, NSTR));
    EXPECT_TRUE(class_same_compare_group(BIN, UUID));
    EXPECT_EQ(class_compare_group(RID), 7);
    EXPECT_EQ(class_family(SMALL), NUM);
    EXPECT_EQ(class_family(FLOAT), DOUBLE);
    EXPECT_TRUE(class_family_is_numeric(BIT));
    EXPECT_FALSE(class_family_is_numeric(DOUBLE));
    uint64_t neg = 0, pos = 0;
    ASSERT_TRUE(class_int_range(INT, &neg, &pos));
    EXPECT_EQ(neg, 2147483648u);
    EXPECT_EQ(pos, 2147483647u);
    ASSERT_TRUE(class_int_range(BIG, &neg, &pos));
    EXPECT_EQ(neg, uint64_t(1) << 63);
    ASSERT_TRUE(class_int_range(FLOAT, &neg, &pos));
    EXPECT_EQ(pos, uint64_t(1) << 24);
    EXPECT_FALSE(class_int_range(STR, &neg, &pos));
}

TEST(TypeRules, ConstantsFitWithoutLoss) {
    OnRequest rq;
    Build b(&rq.conn);
    a_value v;
    val_init(v);
    const a_dfe_domain as_float = class_domain(b, FLOAT), as_date = class_domain(b, DATE),
                       as_int = class_domain(b, INT), as_tiny = class_domain(b, TINY);
    val_set_real(v, 12, 16777216.0);
    EXPECT_TRUE(value_fits_domain(b.builder.Options(), v, as_float));
    val_set_real(v, 12, 16777217.0);
    EXPECT_FALSE(value_fits_domain(b.builder.Options(), v, as_float));
    val_set_real(v, 12, 0.1);
    EXPECT_FALSE(value_fits_domain(b.builder.Options(), v, as_float));
    val_set_real(v, 12, 0.5);
    EXPECT_TRUE(value_fits_domain(b.builder.Options(), v, as_float));
    // A timestamp with a time of day is not a date; midnight is.
    const uint32_t day = 1440u * 700000u;
    val_set_datetime(v, day + 630, 0, 27);
    EXPECT_FALSE(value_fits_domain(b.builder.Options(), v, as_date));
    val_set_datetime(v, day, 1, 27);
    EXPECT_FALSE(value_fits_domain(b.builder.Options(), v, as_date));
    val_set_datetime(v, day, 0, 27);
    EXPECT_TRUE(value_fits_domain(b.builder.Options(), v, as_date));
    // Integers by range.
    val_set_int64(v, 7, -2147483648LL, b.heap);
    EXPECT_TRUE(value_fits_domain(b.builder.Options(), v, as_int));
    val_set_int64(v, 7, -2147483649LL, b.heap);
    EXPECT_FALSE(value_fits_domain(b.builder.Options(), v, as_int));
    val_set_int64(v, 5, 255, b.heap);
    EXPECT_TRUE(value_fits_domain(b.builder.Options(), v, as_tiny));
    val_set_int64(v, 5, -1, b.heap);
    EXPECT_FALSE(value_fits_domain(b.builder.Options(), v, as_tiny));
    val_release(v);
    val_init(v);
    EXPECT_TRUE(value_fits_domain(b.builder.Options(), *val_null_constant(), as_tiny));
}

TEST(TypeRules, ImplicitCastOfAConstantAgainstAnIntColumn) {
    OnRequest rq;
    Build b(&rq.conn);
    const a_dfe_domain column = class_domain(b, INT);
    struct Case {
        const char *text;
        bool answer;
        int compared_class;  // the class the comparison happens in
    } cases[] = {{"3.0", true, INT}, {"3.5", false, NUM}, {"-7", true, INT}};
    for (const Case &c : cases) {
        Parsed p(c.text);
        dfe_Base *e = b.builder.BuildExpr(p.node());
        ASSERT_NE(e, nullptr);
        const int before = e->domain.storage_class();
        int forced = -1;
        const bool ok = b.builder.ImplicitCast(&e, column, false, &forced);
        EXPECT_EQ(ok, c.answer) << c.text;
        EXPECT_EQ(forced, 0) << c.text;
        ASSERT_FALSE(err_pending()) << c.text << ": " << error_text(rq);
        const int compared = ok ? e->domain.storage_class() : class_promote(e->domain.storage_class(), INT);
        EXPECT_EQ(compared, c.compared_class) << c.text << " (was class " << before << ")";
        if (ok && c.compared_class == INT) {
            a_value v;
            val_init(v);
            ASSERT_TRUE(e->GetCurrentValue(v));
            EXPECT_EQ(val_get_int64(v), c.text[0] == '-' ? -7 : 3) << c.text;
            val_release(v);
        }
    }
    // A column read of a narrower class widens exactly; a double column
    // compared with an int column cannot take it without loss.
    dfe_Base *small = b.builder.BuildPlaceHolder(class_domain(b, SMALL), true);
    int forced = -1;
    EXPECT_TRUE(b.builder.ImplicitCast(&small, column, false, &forced));
    EXPECT_EQ(small->domain.storage_class(), INT);
    dfe_Base *dbl = b.builder.BuildPlaceHolder(class_domain(b, DOUBLE), true);
    EXPECT_FALSE(b.builder.ImplicitCast(&dbl, column, false, &forced));
    // With force the lossy cast is taken and marked.
    Parsed p("3.5");
    dfe_Base *e = b.builder.BuildExpr(p.node());
    EXPECT_TRUE(b.builder.ImplicitCast(&e, column, true, &forced));
    EXPECT_EQ(forced, 1);
    EXPECT_EQ(e->domain.storage_class(), INT);
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

}  // namespace
