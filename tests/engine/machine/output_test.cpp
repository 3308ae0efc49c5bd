// Result output: select lists of output nodes compiled by the code generator
// and run against a presentation that records every call, and the output
// opcodes' own rules (the text of a number too long for its column, the
// NULL check, the row-error marker, strings with declared lengths, the
// row-id register) on hand-written programs. The client decimal record is
// checked against python3's decimal module.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_scope.h"
#include "engine/build/option_snapshot.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_structural.h"
#include "engine/optimizer/qog_block.h"
#include "engine/machine/dfm_codegen.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_dump.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/machine/dfm_string_shape.h"
#include "engine/protocol/stub_pres.h"
#include "engine/request/conn_charset.h"
#include "engine/request/request_error.h"
#include "engine/values/datetime.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/machine/machine_test_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"
#include "utils/streams/ut_stream.h"

namespace {

// Every instruction of the machine's program up to and including "end".
std::string program_text(dfm_ByteMachine *m) {
    static char area[1 << 16];
    UTBufOStream out(area, sizeof area);
    dfm_CodeCursor c;
    c.Start(m->code);
    for (;;) {
        while (c.cur->instr.opcode == DFM_OP_pagepad) c.NextSlot();
        const uint16_t op = c.cur->instr.opcode;
        dfm_ByteMachine::dumpInstruction(&c, &out);
        if (op == DFM_OP_end) break;
        c.NextSlot();
    }
    return std::string(area, out.Length());
}

a_string *temp_string(const void *owner, const std::string &text) {
    return dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()), owner);
}

std::string hex(const void *data, uint32_t n) {
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = static_cast<const uint8_t *>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Every output call as one text: "fixed T W HEX", "value T N FULL BYTES",
// "date T Y-M-D" (a date/time parts record), "null T", "error T".
class RecordingPres final : public StubPres {
public:
    std::vector<std::string> calls;
    bool lastHadRowId = false;
    // The row reference of the last value or NULL that carried one:
    // "table/page/file/slot/key".
    std::string lastRowId;
    void NoteRowId(void *rowId) {
        lastHadRowId = rowId != nullptr;
        if (rowId == nullptr) return;
        const auto *r = static_cast<const dfm_RowIdRegister *>(rowId);
        lastRowId = std::to_string(r->table) + "/" + std::to_string(r->page) + "/" + std::to_string(r->file) + "/" +
                    std::to_string(r->slot) + "/" + std::to_string(r->key);
    }
    int SendValue(int type, const uint8_t *bytes, uint32_t n, uint32_t full, void *rowId, int) override {
        NoteRowId(rowId);
        if (type == 6 || type == 13 || type == 14) {
            a_datetime_parts p;
            memcpy(&p, bytes, sizeof p);
            calls.push_back("date " + std::to_string(type) + " " + std::to_string(p.year) + "-" +
                            std::to_string(p.month + 1) + "-" + std::to_string(p.day));
        } else if (type == 3) {
            calls.push_back("value 3 " + std::to_string(n) + " " + hex(bytes, n));
        } else {
            calls.push_back("value " + std::to_string(type) + " " + std::to_string(n) + " " + std::to_string(full) +
                            " " + std::string(reinterpret_cast<const char *>(bytes), n));
        }
        return 1;
    }
    int SendFixedValue(uint32_t type, const uint8_t *data, uint32_t width) override {
        calls.push_back("fixed " + std::to_string(type) + " " + std::to_string(width) + " " + hex(data, width));
        return 1;
    }
    int SendNull(uint32_t type, void *rowId) override {
        NoteRowId(rowId);
        calls.push_back("null " + std::to_string(type));
        return 1;
    }
    int SendNoValue(uint32_t type) override {
        calls.push_back("error " + std::to_string(type));
        return 1;
    }
    // A converter set of the test's, when it gives one.
    ConnectionConverterSet *converters = nullptr;
    ConnectionConverterSet *Converters() override {
        return converters != nullptr ? converters : StubPres::Converters();
    }
};

// Output operations (the node's operation code picks the opcode).
enum : uint32_t {
    OUT_1 = 379, OUT_2 = 380, OUT_4 = 381, OUT_8 = 382, OUT_INT_TEXT = 383, OUT_STR = 384, OUT_STR_CS = 385,
    OUT_DATE = 386,
    OUT_NUMERIC = 388,
};

struct Column {
    int domain, length, scale;
    bool nullable;
};
// c0 int, c1 varchar(10), c2 numeric(8,3), c3 date, c4 bigint, c5 smallint,
// c6 tinyint, c7 double; the first four nullable.
const Column kColumns[] = {{5, 0, 0, true},  {15, 10, 0, true}, {9, 8, 3, true}, {26, 0, 0, true},
                           {7, 0, 0, false}, {3, 0, 0, false},  {2, 0, 0, false}, {12, 0, 0, false}};
constexpr unsigned kCount = sizeof kColumns / sizeof kColumns[0];

struct Fixture {
    OnRequest rq;
    RecordingPres pres;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    dfe_Base *cols[kCount] = {};

    Fixture() {
        rq.conn.presentation = &pres;
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, kCount);
        a_dfe_row *row = a_dfe_row::create(b.heap, kCount);
        for (unsigned c = 0; c < kCount; ++c) {
            cols[c] = scope_test::column(b.heap, int32_t(c));
            dfe_domain_init(&cols[c]->domain, kColumns[c].domain, kColumns[c].length, kColumns[c].scale, 0);
            if (kColumns[c].nullable) cols[c]->flags |= DFE_FLAG_NULLABLE;
            row->set_node(c, cols[c]);
        }
        scope->BindToRow(input, row, false);
        a_dfe_row::destroy(row);
    }
    ~Fixture() {
        delete input;
        rq.conn.presentation = nullptr;
    }

    void Set(unsigned c, const a_value &v) { input->SetValue(c, v); }
    void SetNull(unsigned c) { input->SetNullTyped(c, kColumns[c].domain); }
    void SetRow(int32_t i, const char *s, const char *dec, int year, int64_t big, int16_t small, uint8_t tiny,
                double d) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, i);
        Set(0, v);
        if (s != nullptr) {
            val_set_string(v, temp_string(b.heap, s), 15);
            Set(1, v);
            val_release(v);
            val_init(v);
        } else {
            SetNull(1);
        }
        if (dec != nullptr) {
            uint8_t packed[64];
            EXPECT_TRUE(dec_from_text(dec, 0, packed, 60, nullptr));
            a_numeric_buffer *nb = eval_new_numeric_buffer(b.heap, packed[0] + 2);
            memcpy(nb->payload, packed, size_t(packed[0]) + 2);
            val_set_buffer(v, nb, 9, uint16_t(8 | 3 << 8));
            Set(2, v);
            val_release(v);
            val_init(v);
        } else {
            SetNull(2);
        }
        if (year != 0) {
            val_set_datetime(v, dt_minutes_from_date(12, 17, unsigned(year)), 0, 26);
            Set(3, v);
        } else {
            SetNull(3);
        }
        val_init(v);
        val_set_int64(v, 7, big, b.heap);
        Set(4, v);
        val_init(v);
        val_set_integer(v, uint32_t(int32_t(small)), 0, 3);
        Set(5, v);
        val_set_integer(v, tiny, 0, 2);
        Set(6, v);
        uint64_t bits;
        memcpy(&bits, &d, 8);
        val_set_data(v, uintptr_t(uint32_t(bits)), uint32_t(bits >> 32), 12, false);
        Set(7, v);
    }

    dfe_Base *Out(dfe_Base *child, uint32_t operation, int clientType, int domain, int length, int scale = 0) {
        a_dfe_domain d;
        dfe_domain_init(&d, domain, length, scale, 0);
        return b.builder.BuildPresWrite(child, operation, clientType, d, nullptr);
    }
    dfe_Base *Int(int32_t x) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        return b.builder.BuildConstant(v);
    }

    // The select list compiled as one program; every row's calls. With
    // asOutputProgram the build context's output program is run instead.
    std::vector<std::string> Run(a_dfe_row *list, int rows, std::string *listing = nullptr,
                                 bool asOutputProgram = false) {
        dfm_ByteMachine *m = nullptr;
        bool ok = false;
        if (asOutputProgram) {
            m = context.CompileOutputProgram(scope, list);
            ok = m != nullptr;
        } else {
            dfm_Emitter *e = nullptr;
            m = dfm_createMachine(&context, scope, nullptr, nullptr, &e);
            e->Begin(-1);
            ok = dfm_compileTail(&context, m, e, list, 0) && dfm_compilePredicates(&context, m, e, nullptr, 0);
            if (ok) ok = m->FinishCompile();
            dfm_discardEmitter(e);
        }
        EXPECT_TRUE(ok) << rq.entry() << " " << error_text(rq);
        std::vector<std::string> out;
        if (ok) {
            if (listing != nullptr) *listing = program_text(m);
            for (int r = 0; r < rows; ++r) {
                pres.calls.clear();
                Rows(r);
                m->Evaluate(nullptr);
                std::string line;
                for (auto &c : pres.calls) line += (line.empty() ? "" : " | ") + c;
                out.push_back(line);
            }
        }
        delete m;
        return out;
    }
    void Rows(int r) {
        switch (r) {
        case 0: SetRow(7, "abc", "-12.345", 2026, -5000000000LL, -2, 200, 2.5); break;
        case 1: SetRow(-1, nullptr, nullptr, 0, 1, 300, 0, -0.0); break;
        default:
            SetRow(0, "", "999.994", 1999, 0, 0, 1, 1e300);
            SetNull(0);
            break;
        }
    }
};

// One select list of every output form over three rows: integers of each
// width straight from the row, a computed integer behind the NULL check,
// a string, a decimal sent as BCD, a date, a NULL constant and an integer
// sent as text that is too long for its column on one row (quietly: the
// row-error marker, and the columns after it are sent as usual).
TEST(ResultOutput, ASelectListGivesTheExactPresentationCalls) {
    Fixture f;
    a_option_snapshot *o = const_cast<a_option_snapshot *>(dfe_heap_options(f.b.heap));
    ASSERT_NE(o, nullptr);
    o->values[OPTSNAP_CONVERSION_ERROR] = 0;
    a_dfe_row *list = scope_test::row_of(
        f.b.heap,
        {f.Out(f.cols[0], OUT_4, 2, 5, 0), f.Out(f.cols[4], OUT_8, 20, 7, 0), f.Out(f.cols[5], OUT_2, 1, 3, 0),
         f.Out(f.cols[6], OUT_1, 19, 2, 0), f.Out(f.cols[7], OUT_8, 5, 12, 0),
         f.Out(f.b.builder.BuildAdd(f.cols[0], f.Int(1)), OUT_4, 2, 5, 0), f.Out(f.cols[1], OUT_STR, 9, 15, 10),
         f.Out(f.cols[2], OUT_NUMERIC, 27, 9, 5, 2), f.Out(f.cols[3], OUT_DATE, 6, 26, 0),
         f.Out(f.b.builder.BuildTypedNull(5), OUT_4, 2, 5, 0),
         f.Out(f.b.builder.BuildMultiply(f.cols[0], f.Int(1000)), OUT_INT_TEXT, 2, 5, 4)});
    std::string listing;
    const std::vector<std::string> got = f.Run(list, 3, &listing);
    const std::vector<std::string> want = {
        "fixed 2 4 07000000 | fixed 20 8 000EFAD5FEFFFFFF | fixed 1 2 FEFF | fixed 19 1 C8 | fixed 5 8 0000000000000440"
        " | fixed 2 4 08000000 | value 9 3 3 abc | value 3 5 050201235D | date 6 2026-12-17 | null 2"
        " | value 2 4 4 7000",
        "fixed 2 4 FFFFFFFF | fixed 20 8 0100000000000000 | fixed 1 2 2C01 | fixed 19 1 00 | fixed 5 8 0000000000000080"
        " | fixed 2 4 00000000 | null 9 | null 27 | null 6 | null 2 | error 2",
        "null 2 | fixed 20 8 0000000000000000 | fixed 1 2 0000 | fixed 19 1 01 | fixed 5 8 9C7500883CE4377E"
        " | null 2 | value 9 0 0  | value 3 5 050299999C | date 6 1999-12-17 | null 2 | null 2",
    };
    ASSERT_EQ(got.size(), want.size()) << listing;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i << "\n" << listing;
    // Fixed-size values that live in the input go out in one instruction
    // each, read where they are.
    size_t direct = 0;
    for (size_t at = listing.find("pres_rw_val"); at != std::string::npos; at = listing.find("pres_rw_val", at + 1))
        ++direct;
    EXPECT_EQ(direct, 5u) << listing;
    EXPECT_NE(listing.find("pres_w_nullck"), std::string::npos) << listing;
    // The build context's output program of the same list: the same code
    // and the same calls; the list stays the caller's.
    std::string programListing;
    EXPECT_EQ(f.Run(list, 3, &programListing, true), got);
    EXPECT_EQ(programListing, listing);
    // Anything but result outputs has nowhere to go: the compile fails.
    a_dfe_row *bare = scope_test::row_of(f.b.heap, {f.b.builder.BuildAdd(f.cols[0], f.Int(2))});
    EXPECT_EQ(f.context.CompileOutputProgram(f.scope, bare), nullptr);
    EXPECT_NE(error_text(f.rq).find("106105"), std::string::npos) << error_text(f.rq);
    f.rq.clear();
}

// Strings sent through the client's character set: the database's
// windows-1252 bytes arrive as UTF-8 (checked with python3's codecs), the
// full length counts the converted bytes, a NULL is a NULL; without a
// converter the bytes go as they are.
TEST(ResultOutput, StringsAreConvertedToTheClientsCharacterSet) {
    Fixture f;
    const CharsetDef *cp1252 = cs_find_charset("windows-1252", kSchemeAny);
    const CharsetDef *utf8 = cs_find_charset("UTF-8", kSchemeAny);
    ASSERT_NE(cp1252, nullptr);
    ASSERT_NE(utf8, nullptr);
    ConnectionConverterSet set;
    set.Init(cp1252, cp1252, utf8, utf8);
    ASSERT_NE(set.holder(4)->converter(), nullptr);  // CHAR to the client
    a_dfe_row *list = scope_test::row_of(f.b.heap, {f.Out(f.cols[1], OUT_STR_CS, 9, 15, 40)});
    std::string listing;
    const char *const texts[] = {"caf\xe9", "\x80uro \xe4\xf6\xfc", "", "plain", nullptr};
    std::vector<std::string> lines;
    for (const char *text : texts) {
        f.pres.converters = &set;
        f.pres.calls.clear();
        dfm_ByteMachine *m = f.context.CompileOutputProgram(f.scope, list);
        ASSERT_NE(m, nullptr) << error_text(f.rq);
        if (text != nullptr) {
            a_value v;
            val_init(v);
            val_set_string(v, temp_string(f.b.heap, text), 15);
            f.Set(1, v);
            val_release(v);
        } else {
            f.SetNull(1);
        }
        m->Evaluate(nullptr);
        ASSERT_FALSE(err_pending()) << error_text(f.rq);
        ASSERT_EQ(f.pres.calls.size(), 1u);
        if (text == nullptr) {
            EXPECT_EQ(f.pres.calls[0], "null 9");
        } else {
            std::string hexText;
            for (const char *c = text; *c != 0; ++c) {
                char h[3];
                snprintf(h, sizeof h, "%02x", uint8_t(*c));
                hexText += h;
            }
            lines.push_back(hexText + "|" + f.pres.calls[0]);
        }
        // No converter: the bytes as they are.
        f.pres.converters = nullptr;
        f.pres.calls.clear();
        if (text != nullptr) {
            m->Evaluate(nullptr);
            ASSERT_EQ(f.pres.calls.size(), 1u);
            EXPECT_EQ(f.pres.calls[0], "value 9 " + std::to_string(strlen(text)) + " " + std::to_string(strlen(text)) +
                                           " " + text);
        }
        delete m;
    }
    expect_oracle_agrees(R"PY(
import sys
with open(sys.argv[1], encoding='latin-1') as f, open(sys.argv[2], 'w') as out:
    for line in f:
        src, got = line.rstrip('\n').split('|', 1)
        u = bytes.fromhex(src).decode('cp1252').encode('utf-8')
        want = 'value 9 %d %d ' % (len(u), len(u)) + u.decode('latin-1')
        out.write('ok\n' if want == got else 'want %r got %r\n' % (want, got))
)PY",
                         lines);
}

}  // namespace

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Program;

struct HandRun {
    OnRequest rq;
    RecordingPres pres;
    HandRun() { rq.conn.presentation = &pres; }
    ~HandRun() { rq.conn.presentation = nullptr; }
    std::string calls() const {
        std::string line;
        for (auto &c : pres.calls) line += (line.empty() ? "" : " | ") + c;
        return line;
    }
};

// The output opcodes' own rules on programs written by hand.
TEST(ResultOutput, OpcodeRulesOnHandWrittenPrograms) {
    struct Case {
        const char *name;
        std::vector<machine_test::Instr> code;
        uint8_t flags;       // run flags set before the run
        const char *want;    // the calls
        bool accepted;
        uint32_t entry;      // error pending after the run (0 none)
        int conversionError = 0;
    };
    const uint32_t minus100 = uint32_t(-100);
    const std::vector<Case> cases = {
        // -100 is four characters: too long for a column of three.
        {"int text too long, quiet", {I(DFM_OP_push_32, minus100), I(DFM_OP_pres_w_int32_s, 3, 2)}, 0, "error 2", true, 0},
        // With conversion_error on: 633, the run ends rejected, the column
        // still gets its error marker.
        {"int text too long, conversion_error on", {I(DFM_OP_push_32, minus100), I(DFM_OP_pres_w_int32_s, 3, 2)}, 0,
         "error 2", false, 633, 1},
        {"int text fits", {I(DFM_OP_push_32, minus100), I(DFM_OP_pres_w_int32_s, 4, 2)}, 0, "value 2 4 4 -100", true, 0},
        // pres_w_nullck with the null indicator: the value goes, the next
        // instruction is skipped, NULL is written.
        {"null check skips the write",
         {I(DFM_OP_push_32, 9), I(DFM_OP_set_null), I(DFM_OP_pres_w_nullck, 0, 2), I(DFM_OP_pres_w_4, 0, 2),
          I(DFM_OP_unset_null), I(DFM_OP_push_32, 5), I(DFM_OP_pres_w_nullck, 0, 2), I(DFM_OP_pres_w_4, 0, 2)},
         0, "null 2 | fixed 2 4 05000000", true, 0},
        // A quiet failure marks one column: the error marker, then NULL.
        {"row error marks one column",
         {I(DFM_OP_push_32, 1), I(DFM_OP_pres_w_nullck, 0, 2), I(DFM_OP_pres_w_4, 0, 2), I(DFM_OP_push_32, 1),
          I(DFM_OP_set_null), I(DFM_OP_pres_w_nullck, 0, 2), I(DFM_OP_pres_w_4, 0, 2)},
         RF_ROW_ERROR, "error 2 | null 2", true, 0},
        {"widths 1 2 8",
         {I(DFM_OP_push_32, 0x1234), I(DFM_OP_pres_w_1, 0, 19), I(DFM_OP_push_32, 0x1234), I(DFM_OP_pres_w_2, 0, 1),
          I2(DFM_OP_push_64, 0, 0x89ABCDEF, 0), I(DFM_OP_pres_w_8, 0, 20)},
         0, "fixed 19 1 34 | fixed 1 2 3412 | fixed 20 8 EFCDAB8900000000", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandRun h;
        Program p;
        for (auto &in : c.code) p.emit(in);
        p.finish();
        a_option_snapshot snap{};
        snap.values[OPTSNAP_CONVERSION_ERROR] = uintptr_t(c.conversionError);
        p.m->options = &snap;
        dfm_RunState s;
        p.m->InitRunState(&s);
        s.runFlags = uint8_t(s.runFlags | c.flags);
        p.m->run(&s);
        EXPECT_EQ(h.calls(), c.want);
        EXPECT_EQ((s.runFlags & RF_ACCEPT) != 0, c.accepted);
        EXPECT_EQ(err_pending() ? h.rq.entry() : 0u, c.entry);
        EXPECT_EQ(s.runFlags & RF_ROW_ERROR, 0);
        p.clear_stack();
    }
}

}  // namespace

namespace {

// The client decimal record against python3's decimal module: rounded half
// away from zero to the column's scale, p/2 + 1 bytes of BCD with the sign
// nibble, or no record for a value wider than the column.
TEST(ResultOutput, DecimalRecordsAgreeWithPythonDecimal) {
    struct Case {
        const char *value;
        int p, s;
    };
    std::vector<Case> cases = {{"-12.345", 5, 2}, {"12.345", 5, 2},   {"0", 1, 0},        {"-0.001", 4, 2},
                               {"999.995", 5, 2}, {"999.994", 5, 2},  {"123456", 6, 0},   {"1234567", 6, 0},
                               {"0.5", 1, 0},     {"-0.5", 1, 0},     {"-.125", 3, 2},    {"42", 10, 4},
                               {"0.0000005", 30, 6},   {"-99999999999999999999.5", 21, 0}, {"7", 2, 2}};
    std::mt19937 rng(79);
    static char texts[200][48];
    for (int i = 0; i < 200; ++i) {
        const int p = 1 + int(rng() % 38), s = int(rng() % uint32_t(p + 1));
        const int digits = 1 + int(rng() % 40), point = int(rng() % uint32_t(digits + 1));
        std::string t = rng() % 2 ? "-" : "";
        for (int d = 0; d < digits; ++d) {
            if (d == point && d > 0) t += '.';
            t += char('0' + rng() % 10);
        }
        snprintf(texts[i], sizeof texts[i], "%s", t.c_str());
        cases.push_back({texts[i], p, s});
    }
    std::vector<std::string> lines;
    for (const Case &c : cases) {
        uint8_t packed[2 * DEC_MAX_BYTES + 2];
        ASSERT_TRUE(dec_from_text(c.value, 0, packed, 60, nullptr)) << c.value;
        uint8_t record[2 + 64];
        const bool ok = dfm_decimalRecord(packed, c.p, c.s, record);
        lines.push_back(std::string(c.value) + " " + std::to_string(c.p) + " " + std::to_string(c.s) + " " +
                        (ok ? hex(record, uint32_t(c.p / 2 + 3)) : std::string("wide")));
    }
    // Documented case: -12.345 at (5, 2) is 5, 2, 0x01 0x23 0x5D.
    EXPECT_EQ(lines[0], "-12.345 5 2 050201235D");
    expect_oracle_agrees(R"PY(
import sys
from decimal import Decimal, ROUND_HALF_UP, getcontext
getcontext().prec = 200
with open(sys.argv[2], "w") as out:
    for line in open(sys.argv[1]).read().splitlines():
        value, p, s, ours = line.split(" ")
        p, s = int(p), int(s)
        q = Decimal(value).quantize(Decimal(1).scaleb(-s), rounding=ROUND_HALF_UP)
        digits = str(int(abs(q).scaleb(s)))
        if len(digits) > p and int(digits) != 0:
            want = "wide"
        else:
            nibbles = digits.rjust(2 * (p // 2 + 1) - 1, "0") + ("D" if q < 0 else "C")
            want = "%02X%02X" % (p, s) + nibbles
        out.write("ok\n" if want == ours else "%s: python %s\n" % (line, want))
)PY",
                         lines);
}

}  // namespace

namespace {

// NUMBER(*) without the operator it counts the rows of fails the request
// (106103) and the compile: no machine is made.
TEST(ResultOutput, NumberWithoutItsOperatorFailsTheCompile) {
    Fixture f;
    a_dfe_row *list = scope_test::row_of(f.b.heap, {f.Out(dfe_Number::Create(f.b.heap), OUT_4, 2, 5, 0)});
    EXPECT_EQ(f.context.CompileExprs(f.scope, list), nullptr);
    EXPECT_NE(error_text(f.rq).find("106103"), std::string::npos) << error_text(f.rq);
    EXPECT_NE(error_text(f.rq).find("NUMBER(*) is not associated"), std::string::npos) << error_text(f.rq);
}

// Strings: the bytes sent are cut to the column's byte limit, the full
// length is the declared length when one counts bytes; a NULL string
// passes the row reference a text pointer loaded, a NULL record id loads
// none.
TEST(ResultOutput, StringsWithDeclaredLengthsAndRowReferences) {
    HandRun h;
    value_test::RequestHeap heap;
    a_string *s = temp_string(heap.owner(), "abcdef");
    a_value rid;
    val_init(rid);
    val_set_data(rid, 14, uint32_t(3) << 16 | 1, 29, false);  // page 14, file 1, slot 3
    a_value nullRid;
    val_init(nullRid);
    val_set_data(nullRid, 0, 0, 29, true);
    const uint32_t value = dfe_ValueLocation::Code(DFE_LOC_VALUE, 0);
    TableDef table{nullptr, 700};
    a_column_def *column = a_column_def::make_new(&table, 1, "r", true, nullptr, 29);
    ASSERT_NE(column, nullptr);
    auto addr = [](const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); };
    Program p;
    // D = 10 counting bytes, limit 255: 6 bytes sent, full length 10.
    p.emit(machine_test::Instr{dfm_slot(DFM_OP_push_str, 0, 0), dfm_words(addr(dbstr_ref(s)), 0)});
    p.emit(machine_test::Instr{dfm_slot(DFM_OP_pres_w_str, 9, 10), dfm_words(255, 4)});
    // Limit 4: cut to 4 bytes, full length 6.
    p.emit(machine_test::Instr{dfm_slot(DFM_OP_push_str, 0, 0), dfm_words(addr(dbstr_ref(s)), 0)});
    p.emit(machine_test::Instr{dfm_slot(DFM_OP_pres_w_str, 9, 0), dfm_words(4, 4)});
    // A text pointer, then a NULL string: the NULL carries the reference.
    p.emit(machine_test::Instr{dfm_slot(DFM_OP_pres_w_txtptr, 0, value), dfm_words(addr(&rid), 0),
                               dfm_words(addr(column), 0)});
    p.emit(I(DFM_OP_push_32, 0));
    p.emit(I(DFM_OP_set_null));
    p.emit(machine_test::Instr{dfm_slot(DFM_OP_pres_w_str, 10, 0), dfm_words(255, 4)});
    p.emit(I(DFM_OP_unset_null));
    p.finish();
    dfm_RunState st;
    p.m->InitRunState(&st);
    p.m->run(&st);
    EXPECT_EQ(h.calls(), "value 9 6 10 abcdef | value 9 4 6 abcd | null 10");
    EXPECT_TRUE(h.pres.lastHadRowId);
    EXPECT_EQ(st.rowId.table, -1);  // passed on and cleared
    // A NULL record id loads no reference: the NULL after it has none.
    Program q;
    q.emit(machine_test::Instr{dfm_slot(DFM_OP_pres_w_txtptr, 0, value), dfm_words(addr(&nullRid), 0),
                               dfm_words(addr(column), 0)});
    q.emit(I(DFM_OP_push_32, 0));
    q.emit(I(DFM_OP_set_null));
    q.emit(machine_test::Instr{dfm_slot(DFM_OP_pres_w_str, 10, 0), dfm_words(255, 4)});
    q.emit(I(DFM_OP_unset_null));
    q.finish();
    h.pres.calls.clear();
    q.run();
    EXPECT_EQ(h.calls(), "null 10");
    EXPECT_FALSE(h.pres.lastHadRowId);
    dbstr_release(s);
}

}  // namespace

namespace {

// A decimal handed to the connection's presentation: the record of kind 3
// (-12.345 at (5, 2): 5, 2, 0x01 0x23 0x5D, rounded to -12.35); a value
// wider than its column and a precision past 127 send nothing.
TEST(ResultOutput, ADecimalGoesToThePresentationAsItsClientRecord) {
    Fixture f;
    auto decimal = [&](const char *text) {
        uint8_t packed[64];
        EXPECT_TRUE(dec_from_text(text, 0, packed, 60, nullptr));
        a_numeric_buffer *nb = eval_new_numeric_buffer(f.b.heap, packed[0] + 2);
        memcpy(nb->payload, packed, size_t(packed[0]) + 2);
        return nb;
    };
    a_numeric_buffer *value = decimal("-12.345"), *wide = decimal("123456.7");
    EXPECT_TRUE(dfm_presWriteDecimal(&f.rq.conn, value, 5 | 2 << 8));
    EXPECT_FALSE(dfm_presWriteDecimal(&f.rq.conn, wide, 5 | 2 << 8));
    EXPECT_FALSE(dfm_presWriteDecimal(&f.rq.conn, value, 200 | 2 << 8));
    ASSERT_EQ(f.pres.calls.size(), 1u);
    EXPECT_EQ(f.pres.calls[0], "value 3 5 050201235D");
    heap_delete(value);
    heap_delete(wide);
}

// A statement that asks for text pointers.
struct TextPointerStatement final : dfe_Statement {
    bool VariablesVary() const override { return false; }
    uint32_t StoredOptionCount() const override { return 0; }
    void StoredOption(uint32_t, uint32_t *, uint32_t *) const override {}
    a_hostvar_values *SuppliedHostvars() const override { return nullptr; }
    bool BuiltWithoutValues() const override { return false; }
    bool AsksForTextPointers() const override { return asks; }
    bool asks = true;
};

struct ScanQuantifier final : qog_Quantifier {
    int QuantifierKind() const override { return 1; }
    qog_DTB *OwningBlock() const override { return nullptr; }
};
ScanQuantifier g_scan;
dfe_Base *g_scanRowId = nullptr;
bool g_scanHasRowIds = true;
bool scan_has_row_ids(qog_Quantifier *q) { return q == &g_scan && g_scanHasRowIds; }
dfe_Base *scan_row_id(qog_Quantifier *q) { return q == &g_scan ? g_scanRowId : nullptr; }

// A string column of a scan with row ids, sent for a statement that asks
// for text pointers: "pres_w_txtptr" from the scan's row id goes first, so
// the string (or its NULL) carries the row's reference: table 700, the
// record id's page, file and slot, and the key word. An integer column
// carries none; without the statement's asking, or when the scan supplies
// no row ids, nothing is emitted and nothing is carried.
TEST(ResultOutput, TextPointersGoBeforeStringsOfAScanWithRowIds) {
    Fixture f;
    TableDef table{nullptr, 700};
    a_column_def *text = a_column_def::make_new(&table, 1, "s", true, nullptr, 15);
    ASSERT_NE(text, nullptr);
    text->domain.length = 10;
    dfe_Base *read = f.b.builder.BuildFieldRead(text, &g_scan, nullptr);
    g_scanRowId = f.b.builder.BuildFieldRID(&g_scan, nullptr);
    dfe_LocationScope *scope = f.context.NewScope(f.scope);
    dfv_RowValues *scan = dfv_RowValues::New(f.b.heap, 2);
    a_dfe_row *bound = scope_test::row_of(f.b.heap, {read, g_scanRowId});
    scope->BindToRow(scan, bound, false);
    a_dfe_row::destroy(bound);
    TextPointerStatement statement;
    f.b.heap->statement = &statement;
    dfm_scanHooks = {scan_has_row_ids, scan_row_id};
    a_dfe_row *list = scope_test::row_of(f.b.heap, {f.Out(read, OUT_STR, 9, 15, 10), f.Out(f.cols[0], OUT_4, 2, 5, 0)});
    auto set_row = [&](const char *s, uint32_t page, uint16_t file, uint16_t slot, bool ridNull) {
        a_value v;
        val_init(v);
        if (s != nullptr) {
            val_set_string(v, temp_string(f.b.heap, s), 15);
            scan->SetValue(0, v);
            val_release(v);
            val_init(v);
        } else {
            scan->SetNullTyped(0, 15);
        }
        if (ridNull) {
            scan->SetNullTyped(1, 29);
        } else {
            val_set_data(v, page, uint32_t(slot) << 16 | file, 29, false);
            scan->SetValue(1, v);
        }
        val_set_int32(v, 5, 4);
        f.input->SetValue(0, v);
    };
    auto key = [](uint32_t page, uint32_t file, uint32_t slot) {
        return std::to_string((((file << 28) | page) << 16) | (700u << 8) | slot);
    };
    struct Row {
        const char *s;
        uint32_t page;
        uint16_t file, slot;
        bool ridNull;
        std::string calls, rowId;
    };
    const Row rows[] = {
        {"abc", 14, 1, 3, false, "value 9 3 3 abc | fixed 2 4 04000000", "700/14/1/3/" + key(14, 1, 3)},
        {nullptr, 9, 2, 7, false, "null 9 | fixed 2 4 04000000", "700/9/2/7/" + key(9, 2, 7)},
        {"xy", 0, 0, 0, true, "value 9 2 2 xy | fixed 2 4 04000000", ""},
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round == 0 ? "asked for" : round == 1 ? "not asked for" : "no row ids");
        statement.asks = round != 1;
        g_scanHasRowIds = round != 2;
        dfm_ByteMachine *m = f.context.CompileOutputProgram(scope, list);
        ASSERT_NE(m, nullptr) << error_text(f.rq);
        const std::string listing = program_text(m);
        EXPECT_EQ(listing.find("pres_w_txtptr") != std::string::npos, round == 0) << listing;
        for (const Row &r : rows) {
            f.pres.calls.clear();
            f.pres.lastRowId.clear();
            set_row(r.s, r.page, r.file, r.slot, r.ridNull);
            m->Evaluate(nullptr);
            std::string line;
            for (auto &c : f.pres.calls) line += (line.empty() ? "" : " | ") + c;
            EXPECT_EQ(line, r.calls);
            EXPECT_EQ(f.pres.lastRowId, round == 0 ? r.rowId : "") << listing;
        }
        delete m;
    }
    dfm_scanHooks = {nullptr, nullptr};
    f.b.heap->statement = nullptr;
    delete scan;
}

}  // namespace
