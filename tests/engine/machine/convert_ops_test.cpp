// Numeric conversion opcodes on hand-emitted programs: every integer width,
// float, double and decimal form over its bounds (and random values), run
// with the failure step set to NULL and to raise, each answer checked by a
// python3 model of the conversions (exact integers, IEEE single rounding
// through struct, decimal rounding half away from zero); NULL inputs, the
// NaN rule, and str_to_str's cut and truncation check.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_value_errors.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"
#include "tests/support/python_oracle.h"

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Program;

// Runs conversion opcodes through tiny generated programs and compares the outcome, as text, with
// an independent answer. In the sweep, input_of turns a case's text into push words, run_one
// pushes, converts and describes what is left, and one batch of lines goes to the Python script,
// which recomputes each answer from the same text. A Kind ties these steps together by choosing
// the boundary inputs, the push opcode and the way result cells are read back. Decimals and
// strings are reference counted, so a program is given its own count and the test releases its own
// only after the last program that used the object. The other tests run fixed programs and assert
// directly on NULL inputs, string cutting and call frames.
enum Kind { I32, U32, I64, U64, FLT, DBL, NUM };

// One row of the sweep: in picks the inputs and the push opcode, out picks how the result cells
// are read, and name is the key the Python script branches on.
struct Op {
    uint16_t op;
    const char *name;
    Kind in, out;
    bool scaled;  // operand carries (p, s)
};

// A new row needs a matching branch in the script's expect function, which compares these names
// literally or by their num_to_ and _to_num parts and raises ValueError for a name it does not
// know.
const Op kOps[] = {
    {DFM_OP_int_to_uint16, "int_to_uint16", I32, I32, false},
    {DFM_OP_int_to_int16, "int_to_int16", I32, I32, false},
    {DFM_OP_int_to_tiny, "int_to_tiny", I32, I32, false},
    {DFM_OP_int_to_bit, "int_to_bit", I32, I32, false},
    {DFM_OP_int32_to_uint32, "int32_to_uint32", I32, U32, false},
    {DFM_OP_int32_to_int64, "int32_to_int64", I32, I64, false},
    {DFM_OP_uint32_to_int32, "uint32_to_int32", U32, I32, false},
    {DFM_OP_uint32_to_uint64, "uint32_to_uint64", U32, U64, false},
    {DFM_OP_int64_to_uint64, "int64_to_uint64", I64, U64, false},
    {DFM_OP_int64_to_int32, "int64_to_int32", I64, I32, false},
    {DFM_OP_uint64_to_int64, "uint64_to_int64", U64, I64, false},
    {DFM_OP_uint64_to_uint32, "uint64_to_uint32", U64, U32, false},
    {DFM_OP_d_to_f, "d_to_f", DBL, FLT, false},
    {DFM_OP_f_to_d, "f_to_d", FLT, DBL, false},
    {DFM_OP_d_to_int32, "d_to_int32", DBL, I32, false},
    {DFM_OP_d_to_uint32, "d_to_uint32", DBL, U32, false},
    {DFM_OP_d_to_int64, "d_to_int64", DBL, I64, false},
    {DFM_OP_d_to_uint64, "d_to_uint64", DBL, U64, false},
    {DFM_OP_int32_to_d, "int32_to_d", I32, DBL, false},
    {DFM_OP_uint32_to_d, "uint32_to_d", U32, DBL, false},
    {DFM_OP_num_to_int32, "num_to_int32", NUM, I32, false},
    {DFM_OP_num_to_uint32, "num_to_uint32", NUM, U32, false},
    {DFM_OP_num_to_int64, "num_to_int64", NUM, I64, false},
    {DFM_OP_num_to_uint64, "num_to_uint64", NUM, U64, false},
    {DFM_OP_num_to_num, "num_to_num", NUM, NUM, true},
    {DFM_OP_int64_to_num, "int64_to_num", I64, NUM, true},
    {DFM_OP_uint64_to_num, "uint64_to_num", U64, NUM, true},
    {DFM_OP_int32_to_num, "int32_to_num", I32, NUM, true},
    {DFM_OP_uint32_to_num, "uint32_to_num", U32, NUM, true},
};

// The length is passed explicitly, so an empty text makes a string of length 0. The caller holds
// one reference and must release it.
a_string *temp_string(const void *owner, const std::string &text) {
    return dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()), owner);
}
// The buffer is 8 bytes longer than the string, so a read that returned too many bytes would show
// up in the comparison instead of being cut off at the expected length.
std::string string_text(a_string *s) {
    std::string out(s->length + 8, '\0');
    out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), uint32_t(out.size())));
    return out;
}

// Hexadecimal text carries a double exactly, so neighbouring values stay distinct on the way to
// Python and back. NaN is spelled by hand because its printed form can carry a sign; an infinity
// prints as inf, which has no x and so takes the script's plain float path.
std::string hex_double(double d) {
    if (isnan(d)) return "nan";
    char b[64];
    snprintf(b, sizeof b, "%a", d);
    return b;
}

// Room for 40 digits covers the longest input used here, which has 30. A parse failure is reported
// with its text but does not stop the test.
a_numeric_buffer *decimal(const void *heap, const std::string &text) {
    a_numeric_buffer *b = eval_new_numeric_buffer(heap, dec_buffer_size(40));
    EXPECT_TRUE(dec_from_text(text.c_str(), 0, b->payload, 40, nullptr)) << text;
    return b;
}
// Gives up the test's own reference by placing the buffer in a temporary value and dropping that
// value's hold on it. The buffer must not be used afterwards.
void drop(a_numeric_buffer *b) {
    a_value v;
    val_init(v);
    val_set_buffer(v, b, 9, 0);
    val_unref_buffer(v);
}

// The stack cell holds the buffer's address in one 32-bit word, so this works only where addresses
// fit in 32 bits. A failed formatting yields "invalid", which Python's Decimal cannot parse, so
// the oracle refuses it.
std::string decimal_text(uint32_t w) {
    char out[300];
    const int n = dec_to_text(reinterpret_cast<a_numeric_buffer *>(uintptr_t(w))->payload, out, 290);
    return n > 0 ? std::string(out, size_t(n)) : "invalid";
}

// The input of one case as text and as the program's push.
struct Input {
    std::string text;
    // Low word first: w1 holds the upper 32 bits of a 64-bit input and stays 0 for the narrower
    // kinds.
    uint32_t w0 = 0, w1 = 0;
    // Set only for NUM. The test owns this reference and drops it once every program for the case
    // has run.
    a_numeric_buffer *num = nullptr;
};

Input input_of(const void *heap, Kind k, const std::string &text) {
    Input in;
    in.text = text;
    switch (k) {
    // Parsing goes through 64 bits so that -2147483648 is read without overflow; the cast to
    // unsigned then keeps its bit pattern, 0x80000000.
    case I32: in.w0 = uint32_t(int32_t(std::stoll(text))); break;
    case U32: in.w0 = uint32_t(std::stoull(text)); break;
    case I64: {
        const uint64_t v = uint64_t(std::stoll(text));
        in.w0 = uint32_t(v), in.w1 = uint32_t(v >> 32);
        break;
    }
    case U64: {
        const uint64_t v = std::stoull(text);
        in.w0 = uint32_t(v), in.w1 = uint32_t(v >> 32);
        break;
    }
    case FLT: {
        // The text is read as a double and then narrowed, the same two steps the script takes with
        // struct, so both sides start from the same float. For example 1e-45 becomes the smallest
        // denormal float in both.
        const float f = text == "nan" ? std::numeric_limits<float>::quiet_NaN() : float(strtod(text.c_str(), nullptr));
        memcpy(&in.w0, &f, 4);
        break;
    }
    case DBL: {
        const double d = text == "nan" ? std::numeric_limits<double>::quiet_NaN() : strtod(text.c_str(), nullptr);
        uint64_t bits;
        memcpy(&bits, &d, 8);
        // The bits are split into words in the order push_64 takes them and result_text joins them
        // again.
        in.w0 = uint32_t(bits), in.w1 = uint32_t(bits >> 32);
        break;
    }
    case NUM: in.num = decimal(heap, text); break;
    }
    return in;
}

std::string result_text(Kind k, uint32_t w0, uint32_t w1) {
    switch (k) {
    case I32: return std::to_string(int32_t(w0));
    case U32: return std::to_string(w0);
    // Joins the halves as unsigned before the signed cast, so two words of 0xFFFFFFFF give -1.
    case I64: return std::to_string(int64_t(uint64_t(w1) << 32 | w0));
    case U64: return std::to_string(uint64_t(w1) << 32 | w0);
    case FLT: {
        float f;
        memcpy(&f, &w0, 4);
        // Widening a float to double is exact, so the hexadecimal text still names the same value.
        return hex_double(double(f));
    }
    case DBL: {
        const uint64_t bits = uint64_t(w1) << 32 | w0;
        double d;
        memcpy(&d, &bits, 8);
        return hex_double(d);
    }
    // A zero cell without the null indicator is not a valid decimal answer; the word "nullptr"
    // makes the oracle reject it and keeps decimal_text from following a null address.
    case NUM: return w0 == 0 ? "nullptr" : decimal_text(w0);
    }
    return "?";
}

// Runs the conversion once; "NULL" (the failure step's NULL, with the row
// error mark), "E632" (raised, run rejected), or the result's text. Any
// other shape of the outcome is spelled out so the oracle refuses it.
std::string run_one(OnRequest &rq, const Op &op, const Input &in, uint32_t operand) {
    Program p;
    switch (op.in) {
    case I32:
    case U32:
    case FLT: p.emit(I(DFM_OP_push_32, in.w0)); break;
    case I64:
    case U64:
    case DBL: p.emit(I2(DFM_OP_push_64, 0, in.w0, in.w1)); break;
    case NUM:
        // One Input feeds up to 18 programs, 9 scales by 2 failure modes, and each gives back one
        // count. Without this increment an early program would free the buffer the later ones
        // still push.
        ++in.num->refs;  // the code's own reference
        p.emit(I2(DFM_OP_push_num, 0, uint32_t(reinterpret_cast<uintptr_t>(in.num))));
        break;
    }
    p.emit(I(op.op, operand));
    p.finish(4);
    const dfm_RunState s = p.run();
    std::vector<uint32_t> cells;
    uint32_t w0 = 0, w1 = 0;
    {
        // Pops from a copy of the stack handle, so the cells can be counted and the top one read
        // while the machine's own stack still holds them for clear_stack to release.
        a_operand_stack copy = p.m->valueStack->chunks;
        int n = 0;
        while (!stack_empty(&copy)) {
            a_stack_cell *c = stack_pop(&copy);
            // The first cell popped is the top of the stack, which is the conversion's result;
            // deeper cells are only counted.
            if (n++ == 0) w0 = c->w0, w1 = c->w1;
        }
        // After a raised error the run leaves the stack released to empty.
        if (n != (err_pending() ? 0 : 1)) return "depth " + std::to_string(n);
    }
    const bool rowError = (s.runFlags & RF_ROW_ERROR) != 0;
    // Rejected means the run finished without the accept flag; a run that never finished does not
    // count.
    const bool rejected = (s.runFlags & RF_DONE) != 0 && (s.runFlags & RF_ACCEPT) == 0;
    std::string r;
    // The pending error is looked at before the null indicator, so a raised failure is never
    // reported as a plain NULL. Its number is read before clear, which readies the shared request
    // for the next run.
    if (err_pending()) {
        r = "E" + std::to_string(rq.entry());
        if (!rejected || !rowError) r += " (run not rejected with the row mark)";
        rq.clear();
    } else if (s.nullFlag) {
        r = rowError ? "NULL" : "NULL (no row mark)";
        // Only decimal results are held to a zero cell here, because a leftover word would be a
        // buffer address. For the other kinds the cell under a NULL is ignored.
        if (op.out == NUM && w0 != 0) r += " (a NULL holding a buffer)";
    } else {
        r = rowError ? "(row mark on a value) " : "";
        r += result_text(op.out, w0, w1);
    }
    // Must come after result_text, which reads the decimal buffer that this call releases from the
    // stack.
    p.clear_stack();
    return r;
}

// Writes "ok" or the wanted value for each case line. Double to int32 or uint32 tests the range
// before cutting the fraction, while decimals are cut first: 2147483647.5 fails as a double, but
// 2147483647.9 as a decimal gives 2147483647. The 64-bit upper bounds for doubles are open because
// 2^63 and 2^64 are doubles while 2^63-1 and 2^64-1 are not. Decimal results round first and are
// then checked against 10^(p-s): at (3, 1), 1.25 gives 1.3, but 999.95 becomes 1000.0 and fails
// the limit of 100.
const char *const kOracle = R"PY(
import sys, math, struct
from decimal import Decimal, getcontext, ROUND_HALF_UP, ROUND_DOWN
getcontext().prec = 200
FLT_MAX = 3.4028234663852886e+38
FLT_MIN = 1.1754943508222875e-38
def fd(t):
    return float('nan') if t == 'nan' else float.fromhex(t) if 'x' in t else float(t)
def ranged(v, lo, hi):
    return v if lo <= v <= hi else None
R = {'i32': (-2**31, 2**31 - 1), 'u32': (0, 2**32 - 1), 'i64': (-2**63, 2**63 - 1), 'u64': (0, 2**64 - 1),
     'uint16': (0, 65535), 'int16': (-32768, 32767), 'tiny': (0, 255), 'bit': (0, 1)}
def dbl_to_int(d, lo, hi_open):
    if math.isnan(d) or not (lo <= d < hi_open):
        return None
    return int(d)
def expect(op, x, p, s):
    # None: the conversion fails.
    if op in ('int_to_uint16', 'int_to_int16', 'int_to_tiny', 'int_to_bit'):
        v = int(x); return ranged(v, *R[op[7:]]) if op != 'int_to_int16' else ranged(v, *R['int16'])
    if op == 'int32_to_uint32': return ranged(int(x), 0, 2**31 - 1)
    if op in ('int32_to_int64', 'uint32_to_uint64'): return int(x)
    if op == 'uint32_to_int32': return ranged(int(x), 0, 2**31 - 1)
    if op == 'int64_to_uint64': return ranged(int(x), 0, 2**63 - 1)
    if op == 'int64_to_int32': return ranged(int(x), *R['i32'])
    if op == 'uint64_to_int64': return ranged(int(x), 0, 2**63 - 1)
    if op == 'uint64_to_uint32': return ranged(int(x), *R['u32'])
    if op == 'd_to_f':
        d = fd(x)
        if math.isnan(d): return d
        m = abs(d)
        if m > FLT_MAX or (m != 0.0 and m < FLT_MIN): return None
        return struct.unpack('<f', struct.pack('<f', d))[0]
    if op == 'f_to_d': return struct.unpack('<f', struct.pack('<f', fd(x)))[0]
    if op == 'd_to_int32':
        d = fd(x); return None if math.isnan(d) or not (-2**31 <= d <= 2**31 - 1) else int(d)
    if op == 'd_to_uint32':
        d = fd(x); return None if math.isnan(d) or not (0 <= d <= 2**32 - 1) else int(d)
    if op == 'd_to_int64': return dbl_to_int(fd(x), -2**63, 2**63)
    if op == 'd_to_uint64': return dbl_to_int(fd(x), 0, 2**64)
    if op in ('int32_to_d', 'uint32_to_d'): return float(int(x))
    if op.startswith('num_to_') and op != 'num_to_num':
        v = int(Decimal(x).to_integral_value(rounding=ROUND_DOWN))
        return ranged(v, *R[op[7:].replace('int', 'i').replace('ui', 'u')])
    if op == 'num_to_num' or op.endswith('_to_num'):
        q = Decimal(x).quantize(Decimal(1).scaleb(-s), rounding=ROUND_HALF_UP)
        return q if abs(q) < Decimal(10) ** (p - s) else None
    raise ValueError(op)
with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        op, mode, x, p, s, got = line.rstrip('\n').split(' ', 5)
        p, s = int(p), int(s)
        want = expect(op, x, p, s)
        if want is None:
            ok = got == ('E632' if mode == '1' else 'NULL')
        elif isinstance(want, float):
            try: ok = (math.isnan(want) and got == 'nan') or (got != 'nan' and fd(got) == want)
            except ValueError: ok = False
        elif isinstance(want, Decimal):
            try: ok = Decimal(got) == want
            except Exception: ok = False
        else:
            ok = got == str(want)
        out.write('ok\n' if ok else 'want %s\n' % want)
)PY";

// Fixed boundary values come first, then random ones. All opcodes draw from one generator, so
// adding a row or an extra draw changes the random values of the rows after it.
std::vector<std::string> inputs_of(Kind k, std::mt19937 &rng) {
    std::vector<std::string> v;
    auto add_double = [&](double d) { v.push_back(hex_double(d)); };
    switch (k) {
    case I32:
        // Neighbouring pairs sit on both sides of each narrow limit: 1 and 2 for bit, 255 and 256
        // for tiny, 32767 and 32768 for int16, 65535 and 65536 for uint16.
        v = {"-2147483648", "-32769", "-32768", "-2", "-1", "0", "1", "2", "255", "256", "32767", "32768",
             "65535", "65536", "2147483647"};
        for (int i = 0; i < 10; ++i) v.push_back(std::to_string(int32_t(rng())));
        break;
    case U32:
        v = {"0", "1", "65535", "2147483647", "2147483648", "4294967295"};
        for (int i = 0; i < 6; ++i) v.push_back(std::to_string(uint32_t(rng())));
        break;
    case I64:
        v = {"-9223372036854775808", "-2147483649", "-2147483648", "-1", "0", "1", "2147483647", "2147483648",
             "4294967295", "4294967296", "9223372036854775807", "12345", "99999", "-99999"};
        for (int i = 0; i < 6; ++i) v.push_back(std::to_string(int64_t(uint64_t(rng()) << 32 | rng())));
        break;
    case U64:
        v = {"0", "1", "2147483647", "4294967295", "4294967296", "9223372036854775807", "9223372036854775808",
             "18446744073709551615", "12345"};
        for (int i = 0; i < 6; ++i) v.push_back(std::to_string(uint64_t(rng()) << 32 | rng()));
        break;
    case FLT:
        v = {"0", "1.5", "-2.75", "3.4028234663852886e+38", "1.1754943508222875e-38", "1e-45", "nan", "inf"};
        break;
    case DBL: {
        // Both are powers of two and so exact doubles. The next double below 2^63 is 2^63-1024 and
        // must convert to int64, while 2^63 itself must fail; below 2^64 the gap is 2048.
        const double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
        // The double just above the largest float must fail d_to_f even though rounding to nearest
        // would bring it back to that float, because the range is tested before rounding. The
        // mirror case is the double just below the smallest normal float.
        for (double d : {0.0, -0.0, 0.5, -0.5, 2.9, -2.9, 1.0, 255.0, 2147483647.0, 2147483647.5, 2147483648.0,
                         -2147483648.0, -2147483648.5, -2147483649.0, 4294967295.0, 4294967295.5, 4294967296.0,
                         nextafter(two63, 0.0), two63, -two63, nextafter(-two63, -1e300), nextafter(two64, 0.0),
                         two64, 3.4028234663852886e+38, nextafter(3.4028234663852886e+38, 1e300), 3.5e38, -3.5e38,
                         1.1754943508222875e-38, nextafter(1.1754943508222875e-38, 0.0), 1e-40, -1e-40, 1e-300,
                         1.0000000001, 1e300, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
            add_double(d);
        // The random number is the power of ten, so magnitudes spread evenly from 1e-45 to 1e45
        // and d_to_f meets values that are too small, in range and too large.
        std::uniform_real_distribution<double> e(-45, 45);
        for (int i = 0; i < 20; ++i) add_double((rng() % 2 ? -1 : 1) * pow(10.0, e(rng)));
        break;
    }
    case NUM:
        // Several values differ only in what remains after the fraction is cut: -2147483648.5
        // still fits int32 and -2147483649 does not. The 30-digit value is too large for every
        // integer type and for every (p, s) in the sweep.
        v = {"0", "2.9", "-2.9", "-0.5", "1.25", "-1.25", "12345", "999.95", "2147483647.9", "2147483648",
             "-2147483648.5", "-2147483649", "4294967295.99", "4294967296", "9223372036854775807.5",
             "9223372036854775808", "-9223372036854775808.9", "-9223372036854775809", "18446744073709551615.2",
             "18446744073709551616", "0.0049", "123456789012345678901234567890"};
        for (int i = 0; i < 8; ++i) {
            std::string t = rng() % 2 ? "-" : "";
            // The fraction is printed without leading zeros, so a draw of 7 means .7 and not .007.
            t += std::to_string(rng() % 100000) + "." + std::to_string(rng() % 1000);
            v.push_back(t);
        }
        break;
    }
    return v;
}

TEST(ConvertOps, EveryFormAtItsBoundsAgreesWithPython) {
    OnRequest rq;
    value_test::RequestHeap heap;
    std::mt19937 rng(77);
    // (19, 0) holds the largest int64, which has 19 digits, but not the largest uint64, which
    // needs the 20 of (20, 0). (2, 2) leaves no digit before the point, so only results below 1 in
    // size fit.
    const std::pair<int, int> scales[] = {{3, 1}, {4, 0}, {5, 2}, {10, 4}, {1, 0}, {19, 0}, {20, 0}, {30, 6}, {2, 2}};
    std::vector<std::string> lines;
    for (const Op &op : kOps) {
        const std::vector<std::string> texts = inputs_of(op.in, rng);
        for (const std::string &t : texts) {
            Input in = input_of(heap.owner(), op.in, t);
            for (const auto &[p, sc] : scales) {
                for (uint32_t mode = 0; mode < 2; ++mode) {
                    // The low byte is the precision, the next byte the scale, and bit 16 asks for
                    // an error instead of NULL: (5, 2) with raising is 0x10205.
                    const uint32_t operand = (mode ? 0x10000u : 0u) | (op.scaled ? uint32_t(p) | uint32_t(sc) << 8 : 0);
                    const std::string got = run_one(rq, op, in, operand);
                    // The outcome goes last because it may contain spaces; the script splits off
                    // the first five fields and keeps the rest whole.
                    lines.push_back(std::string(op.name) + " " + std::to_string(mode) + " " + t + " " +
                                    std::to_string(p) + " " + std::to_string(sc) + " " + got);
                }
                // Unscaled opcodes are given no (p, s), so one pass over both failure modes is
                // enough; the p and s in their lines are not used by the script.
                if (!op.scaled) break;
            }
            if (in.num != nullptr) drop(in.num);
        }
    }
    expect_oracle_agrees(kOracle, lines);
}

// Entered with the null indicator set: the decimal and string forms test
// nothing and push a null pointer (or a zero for an integer result); the
// fixed-size forms test the bits but a NULL never fails: no error, no row
// mark, still NULL.
TEST(ConvertOps, NullInputsNeverFailAndHoldNoReference) {
    OnRequest rq;
    value_test::RequestHeap heap;
    // 23 digits, too many for int32 and for precision 4, so both conversions of it would fail if
    // the NULL were not honoured.
    a_numeric_buffer *big = decimal(heap.owner(), "99999999999999999999999");
    // Each non-decimal input would also fail on its bits alone: 300 is above tiny's 255, and a
    // high word of 5 is 5 * 2^32, far outside int32.
    const struct {
        uint16_t op;
        Kind in;
        uint32_t w0, w1;
    } cases[] = {
        {DFM_OP_int_to_tiny, I32, 300, 0},
        {DFM_OP_int64_to_int32, I64, 0, 5},
        {DFM_OP_d_to_int32, DBL, 0, 0x7FF80000},  // NaN
        {DFM_OP_d_to_f, DBL, 0, 0x7FE00000},      // 2^1023
        {DFM_OP_num_to_int32, NUM, 0, 0},
        {DFM_OP_num_to_num, NUM, 0, 0},
        {DFM_OP_int64_to_num, I64, 0xFFFFFFFF, 0x7FFFFFFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op);
        Program p;
        // Comes before the push, so the push and the conversion both run with the indicator on.
        p.emit(I(DFM_OP_set_null));
        if (c.in == NUM) {
            ++big->refs;
            p.emit(I2(DFM_OP_push_num, 0, uint32_t(reinterpret_cast<uintptr_t>(big))));
        } else if (c.in == I32) {
            p.emit(I(DFM_OP_push_32, c.w0));
        } else {
            p.emit(I2(DFM_OP_push_64, 0, c.w0, c.w1));
        }
        // Asks for raising, so a failure wrongly detected under NULL would surface as an error.
        // The 4 is precision 4, scale 0 for the scaled forms.
        p.emit(I(c.op, 0x10000u | 4u));
        p.finish(4);
        const dfm_RunState s = p.run();
        EXPECT_FALSE(err_pending()) << rq.entry();
        EXPECT_EQ(s.nullFlag, 1);
        EXPECT_EQ(s.runFlags & RF_ROW_ERROR, 0);
        if (c.op == DFM_OP_num_to_num || c.op == DFM_OP_int64_to_num) {
            EXPECT_EQ(p.stack(), std::vector<uint32_t>{0});
        }
        p.clear_stack();
        rq.clear();
    }
    // Two cases added a count for their program; being back at 1 shows that neither kept it.
    EXPECT_EQ(big->refs, 1u);
    drop(big);
}

// str_to_str: L bytes (bit 15 clear); bit 17 reports a non-blank cut part,
// bit 18 passes the string through; a string that fits is the same object.
TEST(ConvertOps, StringsCutToTheirLengthAndReportOnlyNonBlankTails) {
    OnRequest rq;
    value_test::RequestHeap heap;
    // The shift binds tighter than the or, so 3 | 1u << 17 is 0x20003. In the last case the cut
    // part is " b": it starts with a blank but still raises 483, since the whole tail counts. For
    // error cases out and same are not compared.
    const struct {
        const char *in;
        uint32_t operand;
        const char *out;
        int error;
        bool same;
    } cases[] = {
        {"abc  ", 3 | 1u << 17, "abc", 0, false},
        {"abcd", 3 | 1u << 17, "abc", 483, false},
        {"abcd", 3, "abc", 0, false},
        {"abc", 3 | 1u << 17, "abc", 0, true},
        {"ab", 3 | 1u << 17, "ab", 0, true},
        {"abcdef", 3 | 1u << 18 | 1u << 17, "abcdef", 0, true},
        {"", 0 | 1u << 17, "", 0, true},
        {"a b", 1 | 1u << 17, "a", 483, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " " + std::to_string(c.operand));
        a_string *in = temp_string(heap.owner(), c.in);
        {
        // The inner block ends the program's life, and with it the code's hold on the string,
        // before the reference count is checked below.
        Program p;
        ++in->refs;
        p.emit(I2(DFM_OP_push_str, 0, uint32_t(reinterpret_cast<uintptr_t>(in))));
        p.emit(I(DFM_OP_str_to_str, c.operand));
        p.finish(4);
        const dfm_RunState s = p.run();
        const std::vector<uint32_t> top = p.stack();
        EXPECT_EQ(int(err_pending() ? rq.entry() : 0), c.error);
        // A raised error leaves the stack released to empty.
        ASSERT_EQ(top.size(), c.error != 0 ? 0u : 1u);
        if (c.error == 0) {
            auto *out = reinterpret_cast<a_string *>(uintptr_t(top[0]));
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(string_text(out), c.out);
            // Compares addresses, not text: a string that fits must come back as the same object,
            // and a cut one must be a new object.
            EXPECT_EQ(out == in, c.same);
        }
        EXPECT_EQ((s.runFlags & RF_ACCEPT) == 0 && (s.runFlags & RF_DONE) != 0, c.error != 0);
        p.clear_stack();
        rq.clear();
        }
        EXPECT_EQ(in->refs, 1u);
        dbstr_release(in);
    }
}

}  // namespace

namespace {

// Answers 1 when the first argument arrives as NULL and 0 otherwise, so the cell left by the call
// shows what the frame was handed. The frame needs at least one argument.
int count_nulls(dfm_CallFrame *f) {
    val_set_data(f->result, f->GetArg(0)->null ? 1u : 0u, 0, 5, false);
    return 0;
}

// A decimal conversion that fails (or meets a NULL) hands a frame argument
// a null pointer: the argument is NULL, holds nothing, and the buffer the
// conversion popped is given back. The checked build stops when a NULL
// argument slot holds a reference; the same program there shows the
// conversions keep to it.
TEST(ConvertOps, AFailedConversionFeedsAFrameANullWithoutAReference) {
    OnRequest rq;
    value_test::RequestHeap heap;
    a_numeric_buffer *big = decimal(heap.owner(), "123456.5");
    a_dfe_domain intDomain;
    dfe_domain_init(&intDomain, 5, 0, 0, 0);
    // The first round lets the conversion fail by itself; the second sets NULL beforehand, so
    // nothing is left to fail.
    for (int nullFirst = 0; nullFirst < 2; ++nullFirst) {
        SCOPED_TRACE(nullFirst);
        // Declared outside the program's block because the emitted code holds the frame's address
        // until the program is gone.
        dfm_CallFrame frame(intDomain, nullptr);
        frame.SetArgCount(1);
        frame.GetArg(0)->domain = 9;
        frame.callback = count_nulls;
        {
            Program p;
            const uint32_t fw = uint32_t(reinterpret_cast<uintptr_t>(&frame));
            ++big->refs;
            p.emit(I2(DFM_OP_fcn_arg_init, 0, fw));
            if (nullFirst) p.emit(I(DFM_OP_set_null));
            p.emit(I2(DFM_OP_push_num, 0, uint32_t(reinterpret_cast<uintptr_t>(big))));
            // Bit 16 is clear, so the misfit gives NULL and the run goes on to the call; (4, 1)
            // leaves three digits before the point and the value needs six.
            p.emit(I(DFM_OP_num_to_num, 4 | 1u << 8));  // 123456.5 does not fit (4, 1): NULL
            p.emit(I(DFM_OP_fcn_arg_num, 0));
            p.emit(I2(DFM_OP_fcn_call_varargs, 0, fw));
            p.finish(6);
            const dfm_RunState s = p.run();
            EXPECT_FALSE(err_pending());
            EXPECT_EQ(p.stack(), std::vector<uint32_t>{1});  // the callback saw a NULL
            // The row mark belongs to a conversion that failed, not to a NULL that was already
            // there.
            EXPECT_EQ((s.runFlags & RF_ROW_ERROR) != 0, nullFirst == 0);
            p.clear_stack();
        }
        EXPECT_EQ(big->refs, 1u);
    }
    drop(big);
}

#ifdef ORV_MACHINE_CHECKED
// A NULL argument slot that still holds a string stops the checked machine.
TEST(ConvertOpsDeathTest, ANullArgumentHoldingAReferenceStopsTheCheckedMachine) {
    // This style starts the test program afresh for the child process, rather than going on from a
    // fork of the running one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // push_str still puts the string's address on the stack while NULL is set, so the argument
    // opcode receives a NULL with a reference, the state the decimal conversions avoid by pushing
    // zero.
    EXPECT_DEATH(
        {
            OnRequest rq;
            value_test::RequestHeap heap;
            a_dfe_domain intDomain;
            dfe_domain_init(&intDomain, 5, 0, 0, 0);
            dfm_CallFrame frame(intDomain, nullptr);
            frame.SetArgCount(1);
            frame.callback = count_nulls;
            a_string *s = temp_string(heap.owner(), "held");
            Program p;
            p.emit(I2(DFM_OP_fcn_arg_init, 0, uint32_t(reinterpret_cast<uintptr_t>(&frame))));
            p.emit(I(DFM_OP_set_null));
            p.emit(I2(DFM_OP_push_str, 0, uint32_t(reinterpret_cast<uintptr_t>(s))));
            p.emit(I(DFM_OP_fcn_arg_str, 0));
            p.finish(6);
            p.run();
        },
        "NULL argument slot holds a reference");
}
#endif

}  // namespace
