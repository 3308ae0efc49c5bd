// CAST compiled and run: casts built by the builder from the CAST table over
// a text column and a double column to every integer width, float, double
// and numeric (p, s), with conversion_error on (the failure is an error:
// 632 out of range, 633 not a number) and off (NULL), every answer checked
// by a python3 model of the conversion.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_scope.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_machine.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"

namespace {

// A destination type for one cast. The name goes into the answer line as well, and the Python
// model picks its range and rules by that text, so a name changed here has to change there too.
// The length matters for numeric alone; run_casts takes its two halves apart again.
struct Target {
    const char *name;
    int domain;
    uint16_t length;  // numeric: precision | scale << 8
};

// Numeric appears twice with different shapes: 5 | 2 << 8 is precision 5 and scale 2, 12 | 0 << 8
// is precision 12 and scale 0. The text 999.995 tells them apart: at scale 2 it rounds to 1000.00,
// which needs four digits before the point and fails with 632, while at scale 0 it becomes 1000
// and fits. A name the model does not know would be judged by its numeric rules.
const Target kTargets[] = {
    {"bit", 1, 0},      {"tinyint", 2, 0},  {"smallint", 3, 0},        {"usmallint", 4, 0},
    {"int", 5, 0},      {"uint", 6, 0},     {"bigint", 7, 0},          {"ubigint", 8, 0},
    {"float", 11, 0},   {"double", 12, 0},  {"numeric", 9, 5 | 2 << 8}, {"numeric", 9, 12 | 0 << 8},
};

// The %a form holds the exact binary value, so a double goes to Python and back without decimal
// rounding. NaN gets a fixed spelling of its own because printf may put a sign before it.
std::string hex_double(double d) {
    if (isnan(d)) return "nan";
    char b[64];
    snprintf(b, sizeof b, "%a", d);
    return b;
}

// The null flag is tested ahead of the domain, so a NULL of whatever type reads the same. A domain
// outside the switch yields "domain N", which the model never wants, and so shows up as a
// mismatch.
std::string value_text(const a_value &v) {
    if (v.null) return "NULL";
    switch (v.domain) {
    case 1:
    case 2:
    case 3:
    // The narrow types share the signed 32-bit reading of int, since their ranges fit inside it;
    // usmallint and uint are read unsigned below.
    case 5: return std::to_string(int32_t(v.word0));
    case 4:
    case 6: return std::to_string(uint32_t(v.word0));
    // word1 is the high half and word0 the low half. The low half passes through uint32_t first,
    // so that its top bit cannot spread over the high half. With all 64 bits set the text is -1
    // here and 18446744073709551615 in the unsigned case.
    case 7: return std::to_string(int64_t(uint64_t(v.word1) << 32 | uint32_t(v.word0)));
    case 8: return std::to_string(uint64_t(v.word1) << 32 | uint32_t(v.word0));
    case 11: {
        float f;
        // The low 32 bits of word0 are the float's own image, copied by memcpy to keep within the
        // aliasing rules. Widening to double is exact, so the hex text still names the same
        // number.
        uint32_t w = uint32_t(v.word0);
        memcpy(&f, &w, 4);
        return hex_double(double(f));
    }
    case 12: return hex_double(val_get_real(v));
    case 9: {
        char out[300];
        // For numeric, word0 carries the address of the digits' buffer and not the digits. A
        // length of zero or less becomes "invalid", which Python's Decimal refuses, so the line
        // counts as wrong.
        const int n = dec_to_text(reinterpret_cast<a_numeric_buffer *>(v.word0)->payload, out, 290);
        return n > 0 ? std::string(out, size_t(n)) : "invalid";
    }
    }
    return "domain " + std::to_string(v.domain);
}

// One input column of the given domain bound to the scope, and casts of it
// compiled one at a time.
struct CastFixture {
    // Members are built in this order and destroyed in reverse. b takes the address of rq.conn and
    // context is set up with b.manager, so moving either one up would leave it with something not
    // yet built.
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    dfe_Base *c0 = nullptr;
    value_test::RequestHeap strings;

    explicit CastFixture(int domain, uint16_t length) {
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, 1);
        c0 = scope_test::column(b.heap, 0);
        // The column gets its domain before it is bound to the input row. The list made for the
        // binding is destroyed straight after, while c0 stays in use as the operand of the casts.
        dfe_domain_init(&c0->domain, domain, length, 0, 0);
        a_dfe_row *cols = scope_test::row_of(b.heap, {c0});
        scope->BindToRow(input, cols, false);
        a_dfe_row::destroy(cols);
    }
    // A destructor's body runs before the members go, so the row, which was last set from a string
    // of the heap in strings, is deleted while that heap and the build are still there.
    ~CastFixture() { delete input; }
    void SetOption(int entry, uint32_t v) {
        // Writes straight into the snapshot the build heap points to, hence the const_cast. The
        // change lasts as long as the fixture, which is one reason the tests make a new fixture
        // for each setting.
        const_cast<a_option_snapshot *>(dfe_heap_options(b.heap))->values[entry] = v;
    }
};

// Runs CAST(column AS target) over each input; lines "target p s mode
// input | answer" where the answer is the value's text, NULL or E<entry>.
void run_casts(CastFixture &f, const Target &t, uint32_t mode, const std::vector<std::string> &inputs,
               std::vector<std::string> *lines, const char *kind) {
    // The option is set before the cast is built, and one call uses one mode, so building,
    // compiling and running see the same setting.
    f.SetOption(OPTSNAP_CONVERSION_ERROR, mode);
    a_dfe_domain target;
    // Numeric passes its low byte as the precision and its high byte as the scale: 517 becomes 5
    // and 2. For the other targets both values are 0.
    dfe_domain_init(&target, t.domain, t.domain == 9 ? t.length & 0xFF : t.length, t.length >> 8, 0);
    // Mode 2: an explicit CAST, which also fits precision and scale.
    dfe_Base *cast = f.b.builder.BuildTableCast(f.c0, target, nullptr, 2);
    // A failed ASSERT_ returns from this helper alone, which is why it is void and hands its lines
    // back through a pointer. The test's loop then carries on with the next fixture.
    ASSERT_NE(cast, nullptr) << t.name << ": " << f.rq.entry();
    ASSERT_FALSE(err_pending());
    // One cast may be built as several nested cast nodes. With CAST_DEBUG set they are printed
    // from the outermost inward, following the first child until a node of another kind, such as
    // the column, ends the walk.
    if (getenv("CAST_DEBUG"))
        for (dfe_Base *n = cast; n != nullptr && n->GetKind() == DFE_KIND_Cast; n = n->Child(0))
            fprintf(stderr, "%s: op %u domain %d length %u\n", t.name, n->GetOpcode(), n->domain.domain(), n->domain.length);
    a_dfe_row *targets = scope_test::row_of(f.b.heap, {cast});
    dfm_ByteMachine *m = f.context.CompileExprs(f.scope, targets);
    ASSERT_NE(m, nullptr) << t.name << ": " << f.rq.entry();
    // The expression is compiled once and run for the whole list; between runs just slot 0 of the
    // input row changes.
    for (const std::string &in : inputs) {
        a_value v;
        val_init(v);
        if (strcmp(kind, "text") == 0) {
            a_string *s = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(in.data()), uint32_t(in.size()),
                                                    f.strings.owner());
            val_set_string(v, s, 15);
        } else {
            // strtod reads back the hex form hex_double wrote, and "inf" too. NaN goes by name so
            // that the value is the library's quiet NaN.
            const double d = in == "nan" ? std::numeric_limits<double>::quiet_NaN() : strtod(in.c_str(), nullptr);
            val_set_real(v, 12, d);
        }
        // Evaluate is handed no value and reads the bound row, so v can be released before it
        // runs.
        f.input->SetValue(0, v);
        val_release(v);
        std::string answer;
        // Either signal counts as a failure: a false return or an error left pending. The entry
        // number is read first and cleared after, because a leftover error would make the next
        // input look failed as well.
        if (!m->Evaluate(nullptr) || err_pending()) {
            answer = "E" + std::to_string(f.rq.entry());
            f.rq.clear();
        } else {
            answer = value_text(*m->resultRow->ValuePtr(0));
        }
        // Python splits the line at '|' into exactly seven fields, so an input may hold neither
        // that character nor a line break. Blanks are kept, as they are part of what is tested.
        lines->push_back(std::string(kind) + "|" + t.name + "|" + std::to_string(t.length & 0xFF) + "|" +
                         std::to_string(t.length >> 8) + "|" + std::to_string(mode) + "|" + in + "|" + answer);
    }
    f.context.UnbindRow(f.scope, targets);
    delete m;
}

// Reads the lines from its first argument and writes one verdict per line to the second. A rule
// that fails raises Fail with the entry number, and the mode turns that into "E632" or "NULL".
// Doubles are cut toward zero after a first range check on the double itself: 255.9 to tinyint
// gives 255, 256.0 fails, -0.5 fails because it is below 0, yet -32768.9 to smallint passes the
// 32-bit check and becomes -32768.
const char *const kOracle = R"PY(
import sys, math, re, struct
from decimal import Decimal, ROUND_HALF_UP, ROUND_DOWN, getcontext
getcontext().prec = 300
FLT_MAX, FLT_MIN = 3.4028234663852886e+38, 1.1754943508222875e-38
RANGES = {'bit': (0, 1), 'tinyint': (0, 255), 'smallint': (-32768, 32767), 'usmallint': (0, 65535),
          'int': (-2**31, 2**31 - 1), 'uint': (0, 2**32 - 1), 'bigint': (-2**63, 2**63 - 1), 'ubigint': (0, 2**64 - 1)}
class Fail(Exception):
    pass
def to_float(d):
    m = abs(d)
    if m > FLT_MAX or (m != 0 and m < FLT_MIN): raise Fail(632)
    return struct.unpack('<f', struct.pack('<f', d))[0]
def to_numeric(x, p, s):
    if abs(x) >= Decimal(10) ** (p - s): raise Fail(632)
    q = x.quantize(Decimal(1).scaleb(-s), rounding=ROUND_HALF_UP)
    if abs(q) >= Decimal(10) ** (p - s): raise Fail(632)
    return q
NUM = re.compile(r'^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$')
def from_text(target, p, s, t):
    t = t.strip(' ')
    if target in RANGES:
        if t == '': return 0
        if not re.match(r'^[+-]?\d+$', t): raise Fail(633)
        v = int(t)
        lo, hi = RANGES[target]
        if lo == 0 and t.startswith('-'): raise Fail(632)
        if not lo <= v <= hi: raise Fail(632)
        return v
    if target in ('float', 'double'):
        if t == '': d = 0.0
        elif not NUM.match(t): raise Fail(633)
        else:
            d = float(t)
            if math.isinf(d): raise Fail(632)
        return to_float(d) if target == 'float' else d
    if t == '' or not NUM.match(t): raise Fail(633)
    return to_numeric(Decimal(t), p, s)
def from_double(target, p, s, x):
    d = float('nan') if x == 'nan' else float.fromhex(x)
    if target in RANGES:
        lo, hi = RANGES[target]
        if math.isnan(d): raise Fail(632)
        if target in ('bigint', 'ubigint'):
            if not lo <= d < hi + 1: raise Fail(632)
        elif target == 'uint' or target == 'int':
            if not lo <= d <= hi: raise Fail(632)
        # The narrow targets go through d_to_uint32 (unsigned) or
        # d_to_int32, whose bounds hold for the double itself.
        elif lo == 0 and not 0 <= d <= 2**32 - 1: raise Fail(632)
        elif lo < 0 and not -2**31 <= d <= 2**31 - 1: raise Fail(632)
        v = int(d)
        if not lo <= v <= hi: raise Fail(632)
        return v
    if target == 'float':
        return d if math.isnan(d) else to_float(d)
    if target == 'double': return d
    if math.isnan(d) or math.isinf(d): raise Fail(633)
    # The double's 17 significant digits, then the target's rounding.
    return to_numeric(Decimal(format(d, '.17g')), p, s)
def same(want, got):
    if isinstance(want, float):
        if math.isnan(want): return got == 'nan'
        return got not in ('NULL', 'nan') and not got.startswith('E') and float.fromhex(got) == want
    if isinstance(want, Decimal):
        try: return Decimal(got) == want
        except Exception: return False
    return got == str(want)
with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        kind, target, p, s, mode, x, got = line.rstrip('\n').split('|')
        try:
            want = (from_text if kind == 'text' else from_double)(target, int(p), int(s), x)
            ok = same(want, got)
        except Fail as e:
            want = 'E%d' % e.args[0] if mode == '1' else 'NULL'
            ok = got == want
        out.write('ok\n' if ok else 'want %s\n' % want)
)PY";

// Most inputs sit on or next to a type's limit; the rest probe syntax. By the model, blank text is
// 0 for integers, float and double but 633 for numeric; "1e3" is 633 for an integer and 1000
// elsewhere; "-0" to an unsigned type is 632 because of its sign.
TEST(CastCompile, TextToNumbersAgreesWithPython) {
    const std::vector<std::string> inputs = {
        "42", "  42  ", "42x", "99999999999", "-1", "", "   ", "+7", "-0", "-2147483648", "2147483647", "2147483648",
        "4294967295", "4294967296", "65535", "65536", "255", "256", "1", "0", "-32768", "32767", "32768",
        "-9223372036854775808", "9223372036854775807", "9223372036854775808", "18446744073709551615",
        "18446744073709551616", "1.5", "-0.005", "12.345", "999.995", "1e3", "1E-3", "abc", "0x10", "inf", "nan",
        "3.4e38", "3.5e38", "1e-40", "1e309", "123456.7", "- 5", "5-", "1.2.3", ".5", "5.", "e5",
        "99999999999999999999999999"};
    std::vector<std::string> lines;
    for (const Target &t : kTargets) {
        for (uint32_t mode = 0; mode < 2; ++mode) {
            // The column is a varchar of 80, well above the longest input, so the column's own
            // length plays no part in the answers.
            CastFixture f(15, 80);
            run_casts(f, t, mode, inputs, &lines, "text");
        }
    }
    expect_oracle_agrees(kOracle, lines);
}

TEST(CastCompile, DoublesToEveryIntegerWidthFloatAndNumericAgreeWithPython) {
    std::vector<std::string> inputs;
    // Both powers are exact doubles, whereas the largest bigint, one less than 2 to the 63rd, is
    // not. The limit is therefore tested from both sides: the double just below two63 converts and
    // two63 itself fails, while -two63 still fits.
    const double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
    for (double d : {0.0, -0.0, 0.5, -0.5, 0.99, 1.0, 1.5, -1.0, 2.9, -2.9, 255.0, 255.9, 256.0, 65535.5, 65536.0,
                     -32768.9, -32769.0, 32767.9, 2147483647.0, 2147483647.5, -2147483648.0, -2147483648.5,
                     4294967295.0, 4294967295.5, 4294967296.0, nextafter(two63, 0.0), two63, -two63,
                     nextafter(-two63, -1e300), nextafter(two64, 0.0), two64, 3.4028234663852886e+38,
                     nextafter(3.4028234663852886e+38, 1e300), 1.1754943508222875e-38,
                     nextafter(1.1754943508222875e-38, 0.0), 1e-40, -1e-45, 123.456, -999.994, 999.995, 1e300,
                     std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        inputs.push_back(isnan(d) ? std::string("nan") : hex_double(d));
    }
    std::vector<std::string> lines;
    for (const Target &t : kTargets) {
        // Double is the column's own type, so there is no conversion to check here.
        if (t.domain == 12) continue;
        for (uint32_t mode = 0; mode < 2; ++mode) {
            CastFixture f(12, 0);
            run_casts(f, t, mode, inputs, &lines, "double");
        }
    }
    expect_oracle_agrees(kOracle, lines);
}

}  // namespace

namespace {

// CAST of text to a shorter varchar: the cut part raises 483 (SQLCODE -638)
// only when it holds a non-blank character and string_rtruncation is on;
// otherwise the text is cut silently.
TEST(CastCompile, ShorterStringsRaiseOnlyForANonBlankTailUnderStringRtruncation) {
    // The middle field selects the pass in which a row runs, so "abcd" and "a  b" appear once for
    // each setting. "abc  " loses two blanks and passes even with the option on; "a  b" loses its
    // b and raises, or keeps "a  " with the option off.
    const struct {
        const char *in;
        uint32_t rtruncation;
        const char *out;  // "E483" for the error
    } cases[] = {
        {"abc  ", 1, "abc"}, {"abcd", 1, "E483"}, {"abcd", 0, "abc"}, {"ab", 1, "ab"},
        {"abc", 1, "abc"},   {"a  b", 1, "E483"}, {"a  b", 0, "a  "}, {"", 1, ""},
    };
    // The option has to be in place before the cast is built, hence a fixture and a machine per
    // setting, with the rows of the other setting skipped.
    for (uint32_t on = 0; on < 2; ++on) {
        CastFixture f(15, 80);
        f.SetOption(OPTSNAP_STRING_RTRUNCATION, on);
        a_dfe_domain target;
        dfe_domain_init(&target, 15, 3, 0, 0);
        dfe_Base *cast = f.b.builder.BuildTableCast(f.c0, target, nullptr, 2);
        ASSERT_NE(cast, nullptr);
        a_dfe_row *targets = scope_test::row_of(f.b.heap, {cast});
        dfm_ByteMachine *m = f.context.CompileExprs(f.scope, targets);
        ASSERT_NE(m, nullptr) << f.rq.entry();
        for (const auto &c : cases) {
            if (c.rtruncation != on) continue;
            SCOPED_TRACE(std::string("'") + c.in + "' with string_rtruncation " + std::to_string(on));
            a_value v;
            val_init(v);
            val_set_string(v,
                           dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(c.in), uint32_t(strlen(c.in)),
                                                     f.strings.owner()),
                           15);
            f.input->SetValue(0, v);
            val_release(v);
            std::string got;
            if (!m->Evaluate(nullptr) || err_pending()) {
                got = "E" + std::to_string(f.rq.entry());
                f.rq.clear();
            } else {
                const a_value &r = *m->resultRow->ValuePtr(0);
                a_string *s = val_string(r);
                // The buffer is sized before it is filled. A null or empty string leaves it empty
                // and skips the read, so no address inside an empty buffer is taken.
                got.assign(s != nullptr ? s->length : 0, '\0');
                if (s != nullptr && s->length) dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&got[0]), s->length);
            }
            EXPECT_EQ(got, c.out);
        }
        f.context.UnbindRow(f.scope, targets);
        delete m;
    }
}

}  // namespace
