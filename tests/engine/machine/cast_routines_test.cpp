// The CAST rows' routines of binary images, record ids, dates and times,
// uniqueidentifiers and bit strings, compiled and run over a column and
// folded over the same value as a constant: both give one answer, and a
// python3 model of each conversion (struct, datetime, uuid, int bit
// operations) gives it too, with conversion_error on (the failure is an
// error) and off (NULL).
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_scope.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_machine.h"
#include "engine/request/conn_charset.h"
#include "engine/request/request_error.h"
#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"
#include "utils/streams/bit_runs.h"

namespace {

// A type under the name the chains use. The name is a key and not SQL: "varchar4" stands for
// domain 15 with length 4. It links three places, the chain of a case, the lookup in type_named
// and the paths in the Python model, so all three must spell it alike.
struct TypeOf {
    const char *name;
    int domain;
    int length;
};

// The types the cases name: a column of the first of a chain, casts to
// the others.
const TypeOf kTypes[] = {
    {"int", 5, 0},        {"uint", 6, 0},          {"bigint", 7, 0},       {"ubigint", 8, 0},
    {"smallint", 3, 0},   {"tinyint", 2, 0},       {"bit", 1, 0},          {"usmallint", 4, 0},
    {"double", 12, 0},    {"float", 11, 0},        {"varchar", 15, 80},    {"varchar4", 15, 4},
    {"varbinary", 22, 64}, {"binary2", 22, 2},     {"binary1", 22, 1},     {"uuid", 24, 16},
    {"date", 26, 0},      {"time", 25, 0},         {"timestamp", 27, 0},   {"rid", 29, 0},
    {"varbit", 32, 0},    {"varbit4", 31, 4},
    // Bit strings of n bits (0: no length given).
    {"varbit0", 31, 0},   {"varbit1", 31, 1},      {"varbit3", 31, 3},     {"varbit7", 31, 7},
    {"varbit8", 31, 8},   {"varbit9", 31, 9},      {"varbit16", 31, 16},   {"varbit17", 31, 17},
    {"varbit33", 31, 33}, {"varbit64", 31, 64},
    {"nvarchar", 19, 80}, {"nvarchar4", 19, 4},
};

// An unknown name marks the test failed and still returns the first entry, so the caller has a
// valid reference. ADD_FAILURE is used because an ASSERT_ cannot return from a function that
// yields a value.
const TypeOf &type_named(const std::string &name) {
    for (const TypeOf &t : kTypes)
        if (name == t.name) return t;
    ADD_FAILURE() << "no type " << name;
    return kTypes[0];
}

// Two lower-case digits per byte, the high half first, as Python's bytes.hex() writes them. The
// loop variable is unsigned: as a signed char, 0xE9 would be negative and its shift would index
// before the digits.
std::string hex_of(const std::string &b) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
// The reverse of hex_of: "012c" gives the bytes 01 and 2c, and an empty text gives no bytes. An
// odd last digit is dropped by the loop's bound, and stoi throws on text that does not start as a
// number.
std::string bytes_of_hex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Takes the bytes by the stored length, so zero bytes inside a binary value survive. A null or
// empty string gives an empty result without a read.
std::string string_bytes(const a_value &v) {
    a_string *s = val_string(v);
    std::string out(s != nullptr ? s->length : 0, '\0');
    if (!out.empty()) dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length);
    return out;
}

// A bit string's bits as '0' and '1'.
std::string bit_text(const a_value &v) {
    a_string *s = val_string(v);
    if (s == nullptr) return "";
    DbStringReader reader(s);
    uint8_t head[4] = {0, 0, 0, 0};
    // The string opens with a four-byte bit count. If even that cannot be read the text is
    // "short", which the model never expects.
    if (dbstr_read_full(reader.get(), head, 4) != 4) return "short";
    // The count is little-endian: the bytes 09 00 00 00 mean nine bits.
    const uint32_t count = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    BitRunReader runs(reader.get());
    // The runs unpack into 32-bit words, so the bit count is rounded up: 32 bits need one word, 33
    // need two and none need zero.
    runs.Start((count + 31) / 32);
    std::string out;
    for (uint32_t i = 0; i < (count + 31) / 32; ++i) {
        // The first eight bits arrive in the word's low byte, highest bit first. Swapping the
        // bytes brings them to the top, so that shifting from 31 downward yields the bits in their
        // order.
        const uint32_t w = __builtin_bswap32(runs.NextWord());
        // The test on out.size() drops the unused end of the last word: with 33 bits the second
        // word adds a single digit.
        for (uint32_t k = 0; k < 32 && out.size() < count; ++k) out += char('0' + ((w >> (31 - k)) & 1));
    }
    return out;
}

// Chooses by class and not by domain, so types that differ only in length or variant print alike.
// The prefixes keep kinds apart: the bit string 1 is "b:1", the text 1 is "s:1" and the integer is
// plain 1, so a result of the wrong class cannot match by chance.
std::string value_text(const a_value &v) {
    if (v.null) return "NULL";
    // Both halves go through uint32_t before they are joined, so a top bit set in one cannot spill
    // into the other.
    const uint64_t words = uint64_t(uint32_t(v.word1)) << 32 | uint32_t(v.word0);
    char b[64];
    switch (val_class_of_domain(v.domain)) {
    case 1:
    case 2:
    case 3:
    case 5: return std::to_string(int32_t(v.word0));
    case 4:
    case 6: return std::to_string(uint32_t(v.word0));
    case 7: return std::to_string(int64_t(words));
    case 8: return std::to_string(words);
    case 10:
    case 11: {
        // Float and double share the exact hex form. C and Python may write the same number with
        // different trailing zeros, so the model compares answers that begin with 0x by value.
        const double d = val_get_real(v);
        snprintf(b, sizeof b, "%a", d);
        return b;
    }
    case 12:
    case 13: return "s:" + string_bytes(v);
    case 14:
    case 15: return "x:" + hex_of(string_bytes(v));
    // Times, dates and timestamps appear as their raw words. The model works out the same minute
    // count and microseconds, so a cast ending in a date or timestamp has its stored image
    // checked, not just its printed form.
    case 16: return "time " + std::to_string(uint32_t(v.word0)) + " " + std::to_string(uint32_t(v.word1));
    case 17: return "date " + std::to_string(uint32_t(v.word0));
    case 18: return "ts " + std::to_string(uint32_t(v.word0)) + " " + std::to_string(uint32_t(v.word1));
    case 19:
        snprintf(b, sizeof b, "r:%016llx", (unsigned long long)words);
        return b;
    case 20: return "b:" + bit_text(v);
    }
    return "domain " + std::to_string(v.domain);
}

struct Fixture {
    // Has to outlive the build, which is made from the address of its connection; being first, it
    // is destroyed last.
    OnRequest rq;
    // Before the builder: its constants give back their strings first.
    value_test::RequestHeap strings;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    dfe_Base *c0 = nullptr;

    explicit Fixture(const TypeOf &t) {
        // Unlike the first fixture, this one also starts the builtin registry, before anything is
        // built. Both calls are repeated for each fixture.
        blt_registry_start();
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, 1);
        c0 = scope_test::column(b.heap, 0);
        dfe_domain_init(&c0->domain, t.domain, t.length, 0, 0);
        a_dfe_row *cols = scope_test::row_of(b.heap, {c0});
        scope->BindToRow(input, cols, false);
        a_dfe_row::destroy(cols);
    }
    ~Fixture() { delete input; }
    // Has to be called before Casts: with folding on, a cast over a constant is worked out while
    // it is being built, and a conversion error is raised right there.
    void SetOption(int entry, uint32_t v) {
        const_cast<a_option_snapshot *>(dfe_heap_options(b.heap))->values[entry] = v;
    }
    // The input value of the column's type from its text.
    void Value(const TypeOf &t, const std::string &text, a_value &v) {
        val_init(v);
        switch (t.domain) {
        // The text is parsed as 64 bits and then narrowed, so it has to be within int's range
        // already, as the int inputs of the tables below are.
        case 5: val_set_int32(v, 5, int32_t(std::stoll(text))); break;
        case 7: val_set_int64(v, 7, std::stoll(text), strings.owner()); break;
        case 6: val_set_integer(v, uint32_t(std::stoull(text)), 0, 6); break;
        case 8: {
            const uint64_t x = std::stoull(text);
            // The low half goes first: 4294967296 is stored as 0 and 1, 18446744073709551615 as
            // two words of all ones.
            val_set_integer(v, uint32_t(x), uint32_t(x >> 32), 8);
            break;
        }
        case 12: val_set_real(v, 12, strtod(text.c_str(), nullptr)); break;
        case 11: val_set_real(v, 11, strtod(text.c_str(), nullptr)); break;
        case 22: {
            // Binary inputs are written in hex in the cases, two digits a byte; the empty text is
            // an empty binary.
            const std::string bytes = bytes_of_hex(text);
            val_set_string_bytes(v, strings.owner(), reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                 22);
            break;
        }
        case 29: {
            // A record id is given as 16 hex digits, the high word first: 00050003000000ff becomes
            // 000000ff in the low word and 00050003 in the high one.
            const uint64_t x = std::stoull(text, nullptr, 16);
            val_set_data(v, uint32_t(x), uint32_t(x >> 32), 29, false);
            break;
        }
        default:
            // The remaining domains take the text's bytes as they stand. In the cases here that
            // means varchar, since the other starting types have branches of their own.
            val_set_string_bytes(v, strings.owner(), reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                                 t.domain);
        }
    }
    // The casts of `chain` (after the column's type) over the node.
    dfe_Base *Casts(dfe_Base *node, const std::vector<std::string> &chain) {
        // Starts at 1 because chain[0] is the type the node already has. Each new cast wraps the
        // one before, so varchar>date>int becomes an int cast over a date cast over the column.
        // The loop stops at a null node or a pending error, and callers have to check for both.
        for (size_t i = 1; i < chain.size() && node != nullptr && !err_pending(); ++i) {
            const TypeOf &t = type_named(chain[i]);
            a_dfe_domain target;
            dfe_domain_init(&target, t.domain, t.length, 0, 0);
            node = b.builder.BuildTableCast(node, target, nullptr, 2);
        }
        return node;
    }
    // Reads the entry before clearing it, and the clearing matters as much as the text:
    // err_pending would otherwise stay true for the next input.
    std::string Failure() {
        const std::string t = "E" + std::to_string(rq.entry());
        rq.clear();
        return t;
    }
};

// Keeps empty fields and returns the whole text when the separator is missing, so the result has
// at least one element and chain[0] can be read without a check.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1) out.push_back(s.substr(from, at - from));
    out.push_back(s.substr(from));
    return out;
}

// The chain is a borrowed pointer, so its text has to live as long as the case is used. The first
// type is the column's and the last is the type whose answer is printed.
struct Case {
    const char *chain;  // types joined by '>'
    std::vector<std::string> inputs;
};

// Each input through the chain compiled and folded; lines "chain|mode|
// input|answer", the folded answer checked against the compiled one here.
void run_case(const Case &c, uint32_t mode, uint32_t rtruncation, std::vector<std::string> *lines) {
    const std::vector<std::string> chain = split(c.chain, '>');
    const TypeOf &source = type_named(chain[0]);
    Fixture f(source);
    f.SetOption(OPTSNAP_CONVERSION_ERROR, mode);
    f.SetOption(OPTSNAP_STRING_RTRUNCATION, rtruncation);
    // Folding is off while the column's version is built and compiled, so these answers come from
    // the machine running the casts. It goes back on before the constants are made.
    f.b.heap->noFolding = true;
    dfe_Base *cast = f.Casts(f.c0, chain);
    ASSERT_NE(cast, nullptr) << c.chain;
    ASSERT_FALSE(err_pending()) << c.chain << ": " << f.rq.entry();
    a_dfe_row *targets = scope_test::row_of(f.b.heap, {cast});
    dfm_ByteMachine *m = f.context.CompileExprs(f.scope, targets);
    ASSERT_NE(m, nullptr) << c.chain << ": " << f.rq.entry();
    // The second half of the check depends on this: the constants' casts are expected to end as
    // constants, which is what folding produces.
    f.b.heap->noFolding = false;
    for (const std::string &in : c.inputs) {
        SCOPED_TRACE(std::string(c.chain) + " of " + in + " mode " + std::to_string(mode));
        if (getenv("CAST_DEBUG") != nullptr) fprintf(stderr, "%s of %s\n", c.chain, in.c_str());
        a_value v;
        // One value feeds both routes, the row for the machine and then the constant for folding,
        // so it is released after the constant has been made.
        f.Value(source, in, v);
        f.input->SetValue(0, v);
        std::string run;
        if (!m->Evaluate(nullptr) || err_pending()) run = f.Failure();
        else run = value_text(*m->resultRow->ValuePtr(0));
        // The same casts over the value as a constant of its own (a shared
        // one could be an equal value of another image: 0 for -0), folded.
        dfe_Base *k = f.b.builder.MakeConstant(v, &f.c0->domain, false);
        val_release(v);
        dfe_Base *folded = f.Casts(k, chain);
        std::string fold;
        // For a constant the conversion happens during the build, so a failure shows up here and
        // not at an evaluation. The pending error is looked at first, as the node returned may or
        // may not be null then.
        if (err_pending() || folded == nullptr) {
            fold = f.Failure();
        } else {
            a_value r;
            val_init(r);
            // EXPECT_ and not ASSERT_, so that the run goes on, r is released and the rest of the
            // inputs are still tried.
            EXPECT_TRUE(folded->IsConstant());
            // "none" marks a node without a current value. It is no answer of value_text, so the
            // comparison below fails on it.
            fold = folded->GetCurrentValue(r) ? value_text(r) : "none";
            val_release(r);
        }
        // The machine's answer alone goes to Python; this equality is what extends Python's
        // verdict to the folded one.
        EXPECT_EQ(run, fold);
        lines->push_back(std::string(c.chain) + "|" + std::to_string(mode) + "|" + std::to_string(rtruncation) + "|" +
                         in + "|" + run);
    }
    // The targets are taken out of the scope first, then the machine goes, and last, at the end of
    // the function, the fixture with the row.
    f.context.UnbindRow(f.scope, targets);
    delete m;
}

// model() chooses its rule by the whole chain. A chain it has no rule for raises a plain
// exception, not Fail, which ends the script, so a new case needs a rule here. Integers go to
// binary with the high byte first and are cut from the left: 300 is 0000012c, and binary2 keeps
// 012c. Binary to int reads the last four bytes, so 0102030405 counts as 02030405. A truncation,
// 483, is an error in both modes, while other failures become NULL with conversion_error off.
const char *const kOracle = R"PY(
import sys, struct, math, uuid, datetime
class Fail(Exception):
    pass
BASE = 306  # day numbers: day 1 is 0000-03-01, date.toordinal() + 306
WIDTH = {'bit': 1, 'tinyint': 8, 'smallint': 16, 'usmallint': 16, 'int': 32, 'uint': 32, 'bigint': 64, 'ubigint': 64}
SIGNED = ('smallint', 'int', 'bigint')
def day_of(d): return d.toordinal() + BASE
def date_of(n): return datetime.date.fromordinal(n - BASE)
def signed(x, w): return x - (1 << w) if x >> (w - 1) else x
def hexbytes(b): return 'x:' + b.hex()
FAR = datetime.date(7910, 12, 31)
# Dates past 7910-12-31 take the far form: the day number flagged, no time
# of day.
def far(dt): return dt.date() > FAR
def minutes_of(dt):
    if far(dt): return 0xF8000000 | day_of(dt.date())
    return day_of(dt.date()) * 1440 + dt.hour * 60 + dt.minute
def micros_of(dt): return 0 if far(dt) else dt.second * 1000000 + dt.microsecond
def days_of_minutes(m): return m & 0x7FFFFFF if m >= 0xF8000000 else m // 1440
def parse_ts(t):
    t = t.strip(' ')
    for f in ('%Y-%m-%d %H:%M:%S.%f', '%Y-%m-%d %H:%M:%S', '%Y-%m-%d %H:%M', '%Y-%m-%d', '%Y/%m/%d', '%Y%m%d', '%H:%M:%S.%f', '%H:%M:%S', '%H:%M'):
        try: return datetime.datetime.strptime(t, f)
        except ValueError: pass
    raise Fail(633)
def ts_text(m, u, with_date=True, with_time=True):
    d = date_of(days_of_minutes(m))
    hh, mm = ((m % 1440) // 60, m % 60) if m < 0xF8000000 else (0, 0)
    s = ''
    if with_date: s = d.isoformat()
    if with_time:
        if s: s += ' '
        s += '%02d:%02d:%02d.%03d' % (hh, mm, u // 1000000, (u % 1000000) // 1000)
    return s
def model(chain, x, rt):
    src, dst = chain[0], chain[-1]
    path = '>'.join(chain)
    if path in ('int>varbinary', 'uint>varbinary', 'bigint>varbinary', 'ubigint>varbinary', 'int>binary2', 'int>binary1'):
        n = 4 if src in ('int', 'uint') else 8
        b = (int(x) % (1 << (8 * n))).to_bytes(n, 'big')
        keep = {'binary2': 2, 'binary1': 1}.get(dst, n)
        return hexbytes(b[-keep:])
    if path == 'double>varbinary': return hexbytes(struct.pack('<d', float(x)))
    if path == 'float>varbinary': return hexbytes(struct.pack('<f', float(x)))
    if src == 'varbinary' and dst in ('int', 'bigint', 'ubigint', 'smallint'):
        b = bytes.fromhex(x)
        n = 4 if dst in ('int', 'smallint') else 8
        v = int.from_bytes(b[-n:], 'big')
        if dst in ('int', 'smallint', 'bigint'): v = signed(v, 8 * n)
        if dst == 'smallint' and not -32768 <= v <= 32767: raise Fail(632)
        return str(v)
    if src == 'varbinary' and dst in ('double', 'float'):
        n = 8 if dst == 'double' else 4
        b = (bytes.fromhex(x) + bytes(8))[:n]
        v = struct.unpack('<d' if n == 8 else '<f', b)[0]
        if math.isnan(v) or math.isinf(v): raise Fail(633)
        return float(v).hex().replace('0x1.0000000000000p', '0x1p')
    if src == 'rid':
        w = int(x, 16)
        w0, w1 = w & 0xFFFFFFFF, w >> 32
        high, slot = w1 & 0xFFFF, w1 >> 16
        page = (w0 | (high << 28)) & 0xFFFFFFFF
        if dst == 'varchar': return 's:%04x%08x:%04x' % (high, page, slot)
        return str((high << 48) | (page << 16) | slot)
    if path == 'varchar>date>double':
        return float(day_of(parse_ts(x).date())).hex().replace('0x1.0000000000000p', '0x1p')
    if path == 'varchar>timestamp>double':
        return float(day_of(parse_ts(x).date())).hex().replace('0x1.0000000000000p', '0x1p')
    if path == 'double>date>varchar':
        d = float(x)
        if math.isnan(d) or not 1440 <= d * 1440 + 0.5 < 0xF8000000: raise Fail(633)
        m = math.floor(d * 1440 + 0.5)
        return 's:' + date_of(m // 1440).isoformat()
    if path == 'int>date>varchar':
        try: d = datetime.datetime.strptime(x, '%Y%m%d').date()
        except ValueError: raise Fail(633)
        return 's:' + d.isoformat()
    if path in ('varchar>date>int', 'varchar>timestamp>int', 'varchar>date>smallint'):
        d = parse_ts(x).date()
        v = int(d.strftime('%Y%m%d'))
        if dst == 'smallint' and v > 32767: raise Fail(632)
        return str(v)
    if path == 'varchar>timestamp':
        dt = parse_ts(x)
        return 'ts %d %d' % (minutes_of(dt), micros_of(dt))
    if path == 'varchar>timestamp>varchar':
        dt = parse_ts(x)
        return 's:' + ts_text(minutes_of(dt), micros_of(dt))
    if path == 'varchar>date>varchar' or path == 'varchar>date>timestamp>varchar':
        dt = parse_ts(x)
        if path.endswith('timestamp>varchar'): return 's:' + ts_text(minutes_of(dt.replace(hour=0, minute=0)), 0)
        return 's:' + dt.date().isoformat()
    if path == 'varchar>timestamp>date':
        return 'date %d' % minutes_of(parse_ts(x).replace(hour=0, minute=0))
    if path == 'varchar>time>varchar':
        dt = parse_ts(x)
        return 's:' + ts_text(minutes_of(dt), micros_of(dt), with_date=False)
    if path == 'varchar>uuid>varchar':
        t = x
        if not (len(t) == 36 and all((t[i] == '-') == (i in (8, 13, 18, 23)) for i in range(36))) and len(t) != 32:
            raise Fail(633)
        try: u = uuid.UUID(hex=t.replace('-', '') if len(t) == 36 else t)
        except ValueError: raise Fail(633)
        if len(t) == 32 and not all(c in '0123456789abcdefABCDEF' for c in t): raise Fail(633)
        if len(t) == 36 and not all(c in '0123456789abcdefABCDEF' for c in t.replace('-', '')): raise Fail(633)
        return 's:' + str(u)
    if path == 'varchar>uuid>varbinary':
        return hexbytes(uuid.UUID(x).bytes)
    if path == 'varchar>varchar4':
        # A string shortened in its class: blanks may go, anything else is
        # a truncation.
        if x[4:].strip(' ') and rt == '1': raise Fail(483)
        return 's:' + x[:4]
    if len(chain) == 3 and chain[:2] == ['varchar', 'varbit'] and chain[2][6:].isdigit():
        # A bit string shortened to n bits (n = 0: as it is).
        if any(c not in '01' for c in x): raise Fail(633)
        n = int(chain[2][6:])
        if n == 0 or len(x) <= n: return 'b:' + x
        if '1' in x[n:] and rt == '1': raise Fail(483)
        return 'b:' + x[:n]
    if path.startswith('varchar>varbit') or path.startswith('varchar4>varbit'):
        if any(c not in '01' for c in x): raise Fail(633)
        bits = x
        if chain[1] == 'varbit4':
            if '1' in bits[4:] and rt == '1': raise Fail(483)
            bits = bits[:4]
        if len(chain) == 2 or chain[2] == 'varbit': return 'b:' + bits
        rest = chain[2]
        if rest == 'varchar': return 's:' + bits
        if rest == 'varchar4':
            if len(bits) > 4 and rt == '1': raise Fail(483)
            return 's:' + bits[:4]
        if rest == 'varbinary':
            n = (len(bits) + 7) // 8
            v = int(bits.ljust(8 * n, '0'), 2) if bits else 0
            return hexbytes(v.to_bytes(n, 'big'))
        if rest in WIDTH:
            w = WIDTH[rest]
            first = bits[:64]
            v = int(first, 2) if first else 0
            if ('1' in bits[64:] or v >> w) and rt == '1': raise Fail(483)
            v &= (1 << w) - 1
            if rest in SIGNED: v = signed(v, w)
            return str(v)
    if chain[1] in ('varbit', 'varbit4') and src in WIDTH:
        w = WIDTH[src]
        v = int(x) % (1 << w)
        b = w if chain[1] == 'varbit' else min(w, 4)
        if v >> b and rt == '1': raise Fail(483)
        bits = format(v, '0%db' % w)[w - b:] if b < w else format(v, '0%db' % w)
        return 'b:' + bits
    if path == 'varbinary>varbit':
        b = bytes.fromhex(x)
        return 'b:' + ''.join(format(c, '08b') for c in b)
    raise Exception('no model for ' + path)
with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        chain, mode, rt, x, got = line.rstrip('\n').split('|')
        try:
            want = model(chain.split('>'), x, rt)
        except Fail as e:
            want = 'E%d' % e.args[0] if mode == '1' or e.args[0] == 483 else 'NULL'
        if want.startswith('0x') and got.startswith('0x'):
            ok = float.fromhex(want) == float.fromhex(got)
        else:
            ok = want == got
        out.write('ok\n' if ok else 'want %s got %s for %s\n' % (want, got, line.strip()))
)PY";

TEST(CastRoutines, CompiledAndFoldedAgreeWithPython) {
    // 300 is 12c in hex and fills two bytes unevenly, so a wrong byte order shows; the others are
    // the limits, both signs and the largest 16-bit value.
    const std::vector<std::string> ints = {"0", "1", "300", "-1", "-300", "2147483647", "-2147483648", "65535"};
    // These cover a leap day, the last microsecond of a day, the first and last year and blanks on
    // both sides. 9999-12-31 12:00 lies in the range the model treats as far, so its expected
    // timestamp has no time of day.
    const std::vector<std::string> dates = {"2026-12-18", "1999-02-28 23:59:59.999999", "2000-02-29",
                                            "0001-01-01", "9999-12-31 12:00", "1970-01-01 00:00:01.5",
                                            "  2024-07-04 08:09:10.123456  "};
    // Some answers are easy to misjudge. Binary ffff to smallint is 65535 and fails with 632,
    // while ffff8000 is -32768 and fits. The double 739237.9997 is rounded to the minute, 1439.568
    // + 0.5 passes 1440, and the date is that of day 739238. Doubles below day 1, such as 0.5,
    // fail with 633. A string of 65 one-bits to bigint loses a set bit: 483 under
    // string_rtruncation, otherwise the first 64 bits, read as -1.
    const std::vector<Case> cases = {
        {"int>varbinary", ints},
        {"int>binary2", {"300", "65536", "-1"}},
        {"int>binary1", {"300", "-2"}},
        {"uint>varbinary", {"0", "4294967295", "300"}},
        {"bigint>varbinary", {"0", "1", "-1", "9223372036854775807", "-9223372036854775808", "81985529216486895"}},
        {"ubigint>varbinary", {"0", "18446744073709551615", "4294967296"}},
        {"double>varbinary", {"0", "1.5", "-2.25", "1e300", "-0", "3.141592653589793"}},
        {"float>varbinary", {"0", "1.5", "-2.25", "3.25e10"}},
        {"varbinary>int", {"", "01", "012c", "ffffffff", "80000000", "0102030405", "7fffffff"}},
        {"varbinary>smallint", {"012c", "ffff", "00008000", "ffff8000"}},
        {"varbinary>bigint", {"", "ff", "ffffffffffffffff", "8000000000000000", "010203040506070809"}},
        {"varbinary>ubigint", {"ffffffffffffffff", "0102", "aabbccddeeff0011"}},
        {"varbinary>double", {"000000000000f83f", "0000", "000000000000f07f", "000000000000f8ff", "182d4454fb210940"}},
        {"varbinary>float", {"0000c03f", "0000807f", "0000c07f", "00", "cdcc8c3f"}},
        {"rid>varchar", {"0000000000000000", "00050003000000ff", "ffffffffffffffff", "1234abcd00000010"}},
        {"rid>ubigint", {"0000000000000000", "00050003000000ff", "ffffffffffffffff", "1234abcd00000010"}},
        {"varchar>date>double", dates},
        {"varchar>timestamp>double", dates},
        {"double>date>varchar", {"739238", "739238.4", "739237.9997", "307", "0.5", "-3", "1e12", "nan"}},
        {"int>date>varchar", {"20261218", "19990228", "20000229", "20010229", "20261318", "7", "-5"}},
        {"varchar>date>int", dates},
        {"varchar>date>smallint", {"2026-12-18"}},
        {"varchar>timestamp>int", dates},
        {"varchar>timestamp", dates},
        {"varchar>timestamp>varchar", dates},
        {"varchar>date>varchar", dates},
        {"varchar>date>timestamp>varchar", dates},
        {"varchar>timestamp>date", dates},
        {"varchar>time>varchar", {"2026-12-18 13:45:10.123456", "23:59:59.999", "00:00"}},
        {"varchar>timestamp", {"not a date", "2026-02-30", ""}},
        {"varchar>uuid>varchar",
         {"0123abcd-4567-89ef-0123-456789abcdef", "0123ABCD456789EF0123456789ABCDEF", "0123abcd-4567-89ef-0123-456789abcdeg",
          "0123abcd4-567-89ef-0123-456789abcdef", "0123abcd-4567-89ef-0123-456789abcde", ""}},
        {"varchar>uuid>varbinary", {"00112233-4455-6677-8899-aabbccddeeff"}},
        {"varchar>varbit", {"", "0", "1", "0101", "1111111100000000111", "012", "10 1"}},
        {"varchar>varbit>varchar", {"", "1", "0011010101010111110000000001111111111111111111111111111111111111"}},
        {"varchar>varbit>varchar4", {"0101", "01010", "1"}},
        {"varchar>varbit>varbinary", {"", "1", "10101010", "101010101", "0000000000000000000000000000000011"}},
        {"varchar>varbit4", {"0101", "010100", "01011"}},
        {"varchar>varbit>int", {"", "1", "101", "11111111111111111111111111111111", "100000000000000000000000000000000"}},
        {"varchar>varbit>smallint", {"1111111111111111", "11111111111111111", "0111111111111111"}},
        {"varchar>varbit>bit", {"1", "0", "11"}},
        {"varchar>varbit>tinyint", {"11111111", "100000001"}},
        {"varchar>varbit>bigint",
         {"1111111111111111111111111111111111111111111111111111111111111111",
          "11111111111111111111111111111111111111111111111111111111111111111"}},
        {"varchar>varbit>ubigint", {"1111111111111111111111111111111111111111111111111111111111111111", "1010"}},
        {"int>varbit", ints},
        {"int>varbit4", {"5", "15", "16", "-1"}},
        {"bigint>varbit", {"1", "-1", "81985529216486895"}},
        {"ubigint>varbit", {"18446744073709551615", "2"}},
        {"varbinary>varbit", {"", "00", "a5", "0102ff"}},
        {"varchar>varchar4", {"", "abc", "abcd", "abcd  ", "abcde", "ab cd e", "    x"}},
    };
    std::vector<std::string> lines;
    // Every case runs under all four settings of the two options, also where an option should make
    // no difference, so an unwanted effect would be seen too.
    for (const Case &c : cases) {
        for (uint32_t mode = 0; mode < 2; ++mode)
            for (uint32_t rt = 0; rt < 2; ++rt) run_case(c, mode, rt, &lines);
    }
    expect_oracle_agrees(kOracle, lines);
}

// A bit string cast to a shorter one within its class keeps its first n
// bits (not bytes): random bit strings of 0-80 bits to every length of the
// table, compiled over a column and folded over a constant, against the
// python3 model.
TEST(CastRoutines, BitStringsShortenToTheirFirstBits) {
    // The lengths lie on and around byte and word edges, such as 7, 8 and 9 bits or 33. varbit0
    // has length 0, for which the model expects the string unchanged.
    const char *lengths[] = {"varbit0", "varbit1", "varbit3", "varbit7", "varbit8",
                             "varbit9", "varbit16", "varbit17", "varbit33", "varbit64"};
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same strings on
    // each run, so a failure can be repeated. The upper half of the state is returned because the
    // low bits of such a generator repeat after short cycles.
    uint32_t x = 20261218;
    auto next = [&x]() {
        x = x * 1103515245u + 12345u;
        return x >> 16;
    };
    // Fixed strings for the edges: cut to eight bits, 100000001 loses a set bit and raises 483
    // under string_rtruncation, while 65 zeros can be cut to any length without an error, as the
    // model objects to a lost 1 and not to a lost 0.
    std::vector<std::string> bits = {"", "0", "1", "10000000", "100000001", std::string(64, '1'), std::string(65, '0')};
    for (int i = 0; i < 24; ++i) {
        // The remainder by 81 gives lengths from 0 to 80, so empty strings and ones longer than
        // two words both can occur.
        std::string b(next() % 81, '0');
        for (char &c : b) c = char('0' + (next() & 1));
        bits.push_back(b);
    }
    std::vector<std::string> lines;
    for (const char *n : lengths) {
        // A holder for the inputs alone. The case that runs is named below; its chain points into
        // the local string, which lives until the end of this pass.
        const Case c{nullptr, bits};
        const std::string chain = std::string("varchar>varbit>") + n;
        const Case named{chain.c_str(), c.inputs};
        for (uint32_t mode = 0; mode < 2; ++mode)
            for (uint32_t rt = 0; rt < 2; ++rt) run_case(named, mode, rt, &lines);
    }
    expect_oracle_agrees(kOracle, lines);
}

// The database's CHAR set (windows-1252) and NCHAR set (UTF-8) while a
std::string text_hex(const a_value &v) {
    if (v.null) return "NULL";
    const std::string b = string_bytes(v);
    // An empty text is written as "-", which cannot be mistaken for hex digits; the model reads
    // and writes the same mark.
    return b.empty() ? "-" : hex_of(b);
}

// One cast of a column from CHAR to NCHAR or back, by the plain cast and by
// the type rules' steps, compiled and folded: lines "chain|path|rt|input
// hex|answer".
void run_charset_case(const char *chain_text, const std::vector<std::string> &inputs, uint32_t rt, bool table,
                      std::vector<std::string> *lines) {
    const std::vector<std::string> chain = split(chain_text, '>');
    const TypeOf &source = type_named(chain[0]);
    const TypeOf &to = type_named(chain[1]);
    Fixture f(source);
    // The option stays on for all charset runs, so a failed conversion shows as its entry number,
    // and the lines need no field for the mode.
    f.SetOption(OPTSNAP_CONVERSION_ERROR, 1);
    f.SetOption(OPTSNAP_STRING_RTRUNCATION, rt);
    a_dfe_domain target;
    // The last argument is 1 for a target of class 13 and 0 otherwise. In the model a length of 4
    // means characters for nvarchar and bytes for varchar: the windows-1252 text caf\xe9 cr\xe8me
    // cut to nvarchar4 keeps its first four letters, which take five bytes in UTF-8.
    dfe_domain_init(&target, to.domain, to.length, 0, dtype_class_of(to.domain) == 13 ? 1 : 0);
    // The column and the constant go through the same function, so the compiled and the folded
    // answer belong to the same way of building.
    auto cast = [&](dfe_Base *node) {
        return table ? f.b.builder.BuildTableCast(node, target, nullptr, 2) : f.b.builder.BuildCast(node, target, nullptr, 2);
    };
    f.b.heap->noFolding = true;
    dfe_Base *c = cast(f.c0);
    ASSERT_NE(c, nullptr) << chain_text;
    ASSERT_FALSE(err_pending()) << chain_text << ": " << f.rq.entry();
    a_dfe_row *targets = scope_test::row_of(f.b.heap, {c});
    dfm_ByteMachine *m = f.context.CompileExprs(f.scope, targets);
    ASSERT_NE(m, nullptr) << chain_text << ": " << f.rq.entry();
    f.b.heap->noFolding = false;
    for (const std::string &in : inputs) {
        // The input is shown in hex, as many of these texts do not print. The way of building is
        // named here because the line for Python leaves it out: both ways have to give the same
        // answer.
        SCOPED_TRACE(std::string(chain_text) + " of " + hex_of(in) + (table ? " by steps" : " by cast"));
        a_value v;
        val_init(v);
        // Storing the bytes under the source's domain marks them as CHAR or NCHAR text; the bytes
        // themselves are not changed on the way in.
        val_set_string_bytes(v, f.strings.owner(), reinterpret_cast<const uint8_t *>(in.data()), in.size(),
                             source.domain);
        f.input->SetValue(0, v);
        std::string run;
        if (!m->Evaluate(nullptr) || err_pending()) run = f.Failure();
        else run = text_hex(*m->resultRow->ValuePtr(0));
        dfe_Base *k = f.b.builder.MakeConstant(v, &f.c0->domain, false);
        val_release(v);
        dfe_Base *folded = cast(k);
        std::string fold;
        if (err_pending() || folded == nullptr) {
            fold = f.Failure();
        } else {
            a_value r;
            val_init(r);
            EXPECT_TRUE(folded->IsConstant());
            fold = folded->GetCurrentValue(r) ? text_hex(r) : "none";
            val_release(r);
        }
        EXPECT_EQ(run, fold);
        // Hex also keeps the line format whole, since the inputs include the separator '|' and the
        // line break among the single bytes.
        lines->push_back(std::string(chain_text) + "|" + std::to_string(rt) + "|" + (in.empty() ? "-" : hex_of(in)) +
                         "|" + run);
    }
    f.context.UnbindRow(f.scope, targets);
    delete m;
}

// Text is converted first and cut second, so the cut sees the target's characters. Five Cyrillic
// letters become five substitutes 1a; varchar4 keeps four, and the lost one is not blank, so it
// raises 483 under string_rtruncation. Four euro signs and a blank become four bytes 80 and a
// blank, and cut without an error. The reverse way decodes byte by byte, then counts characters of
// the UTF-8 result.
const char *const kCharsetOracle = R"PY(
import sys
class Fail(Exception):
    pass
# The set's table (read once from the converter library) gives the five
# bytes windows-1252 leaves open the C1 controls of the same number; a
# character the set lacks becomes its substitute 0x1A.
OPEN = (0x81, 0x8D, 0x8F, 0x90, 0x9D)
def to_nchar(b):
    return ''.join(chr(c) if c in OPEN else bytes([c]).decode('cp1252') for c in b).encode('utf-8')
def holds(ch):
    try:
        ch.encode('cp1252')
        return True
    except UnicodeEncodeError:
        return False
def to_char(b):
    return b''.join(bytes([ord(ch)]) if ord(ch) in OPEN else ch.encode('cp1252') if holds(ch) else b'\x1a'
                    for ch in b.decode('utf-8'))
def cut(text, n, rt, chars):
    # text: bytes; n: characters (UTF-8 result) or bytes
    if chars:
        s = text.decode('utf-8')
        if len(s) <= n: return text
        if s[n:].strip(' ') and rt == '1': raise Fail(483)
        return s[:n].encode('utf-8')
    if len(text) <= n: return text
    if text[n:].strip(b' ') and rt == '1': raise Fail(483)
    return text[:n]
def model(chain, x, rt):
    b = b'' if x == '-' else bytes.fromhex(x)
    src, dst = chain.split('>')
    if src == 'varchar':
        out = to_nchar(b)
        if dst == 'nvarchar4': out = cut(out, 4, rt, True)
    else:
        out = to_char(b)
        if dst == 'varchar4': out = cut(out, 4, rt, False)
    return out.hex() if out else '-'
with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        chain, rt, x, got = line.rstrip('\n').split('|')
        try:
            want = model(chain, x, rt)
        except Fail as e:
            want = 'E%d' % e.args[0]
        out.write('ok\n' if want == got else 'want %s got %s for %s\n' % (want, got, line.strip()))
)PY";

// CHAR text in the database's set to NCHAR (UTF-8) and back, by the plain
// cast and along the type rules' step, compiled and folded, against
// python3's codecs: every byte of windows-1252 alone and in random texts,
// characters windows-1252 lacks, and cuts to a shorter result (483 under
// string_rtruncation for a non-blank cut part, in characters for NCHAR).
TEST(CastRoutines, CharAndNcharConvertBetweenTheDatabaseSets) {
    // Stays in scope for the whole test, and the assertion stops the test if either set is not
    // ready, as the answers below would then mean nothing.
    value_test::Latin1AndUtf8 sets;
    ASSERT_TRUE(sets.latin1.ok && sets.utf8.ok);
    // "abcd " and "abcde" differ in the fifth character alone: cut to four, the first loses a
    // blank and passes, the second raises 483 when string_rtruncation is on.
    std::vector<std::string> chars = {"", "abc", "abcd ", "abcde", "caf\xe9 cr\xe8me", "\x80\x9f\xff",
                                      "ab\x81", "\x8d\x8f\x90\x9d"};
    // Starts at 1, so the zero byte is not among the inputs; from there each byte value up to 255
    // is a text of its own.
    for (int b = 1; b < 256; ++b) chars.push_back(std::string(1, char(b)));
    uint32_t x = 77;
    auto next = [&x]() {
        x = x * 1103515245u + 12345u;
        return x >> 16;
    };
    for (int i = 0; i < 20; ++i) {
        std::string t(next() % 12, '\0');
        // Adding 0 to 0xDF to 0x20 gives bytes from 0x20 to 0xFF, so the random texts hold no
        // control characters below the blank.
        for (char &c : t) c = char(0x20 + next() % 0xE0);
        chars.push_back(t);
    }
    // UTF-8 texts: Latin-1 letters, the euro sign and others windows-1252
    // holds, Cyrillic and CJK it does not, blanks at the end.
    const char *pieces[] = {"a", " ", "\xc3\xa9", "\xe2\x82\xac", "\xc5\x93", "\xd0\x96", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "Z"};
    std::vector<std::string> nchars = {"", "abc", "abcd  ", "\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96",
                                       "caf\xc3\xa9", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac "};
    for (int i = 0; i < 30; ++i) {
        std::string t;
        // Whole characters are joined, up to seven of them, so the text stays valid UTF-8. Random
        // bytes would not do here, as the model's strict decoding would stop on them.
        for (uint32_t k = next() % 8; k > 0; --k) t += pieces[next() % (sizeof pieces / sizeof *pieces)];
        nchars.push_back(t);
    }
    std::vector<std::string> lines;
    // Both ways of building run under both truncation settings and put their lines in one list, so
    // Python judges each way by itself.
    for (uint32_t rt = 0; rt < 2; ++rt)
        for (bool table : {false, true}) {
            run_charset_case("varchar>nvarchar", chars, rt, table, &lines);
            run_charset_case("varchar>nvarchar4", chars, rt, table, &lines);
            run_charset_case("nvarchar>varchar", nchars, rt, table, &lines);
            run_charset_case("nvarchar>varchar4", nchars, rt, table, &lines);
        }
    expect_oracle_agrees(kCharsetOracle, lines);
}

// What the connection's setting for failed conversions makes of a
// character the CHAR set lacks: an error (249) refuses the value, a warning
// (740) and no setting (the success row, 715) keep it with the substitute.
TEST(CastRoutines, AnUnmappableCharacterFollowsTheConnectionsSetting) {
    value_test::Latin1AndUtf8 sets;
    const TypeOf &source = type_named("nvarchar");
    a_dfe_domain target;
    dfe_domain_init(&target, 15, 20, 0, 0);
    // The literal is split because b is a hex digit: written in one piece, the escape would go on
    // past 96 and take the b with it.
    const std::string cyrillic = "a\xd0\x96" "b";
    // The wanted text 611a62 is a, the substitute 1a and b. The warning and the silent setting
    // give the same bytes, so the entry number is what tells them apart.
    const struct {
        char setting;
        std::string want;
        uint32_t entry;
    } cases[] = {{'e', "E249", 249}, {'w', "611a62", 740}, {'i', "611a62", 715}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.setting));
        Fixture f(source);
        a_conn_charset charset;
        charset.on_conversion_failure = c.setting;
        // The setting has to be on the connection before the cast is built, because a constant is
        // converted during the build. No machine is compiled in this test.
        f.rq.conn.charset = &charset;
        a_value v;
        val_init(v);
        val_set_string_bytes(v, f.strings.owner(), reinterpret_cast<const uint8_t *>(cyrillic.data()), cyrillic.size(),
                             source.domain);
        dfe_Base *k = f.b.builder.MakeConstant(v, &f.c0->domain, false);
        val_release(v);
        dfe_Base *folded = f.b.builder.BuildCast(k, target, nullptr, 2);
        std::string got;
        if (err_pending() || folded == nullptr) {
            got = f.Failure();
        } else {
            a_value r;
            val_init(r);
            got = folded->GetCurrentValue(r) ? text_hex(r) : "none";
            val_release(r);
            // Checked in this branch alone: after an error Failure has already cleared the entry,
            // and its number is part of the text "E249".
            EXPECT_EQ(f.rq.entry(), c.entry);
        }
        EXPECT_EQ(got, c.want);
        // charset is declared after the fixture and so is destroyed before it; the pointer is
        // taken back so that the fixture's teardown does not meet a dead object.
        f.rq.conn.charset = nullptr;
    }
}

}  // namespace
