// The disassembler: golden text for every operand format (the printers the
// owning layers lend are stand-ins that print fixed texts), the header of
// each line, unknown opcodes, and for every opcode the cursor left on the
// instruction's last slot.
#include <gtest/gtest.h>

#include <string>

#include "engine/machine/dfm_dump.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"
#include "utils/streams/ut_stream.h"

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Program;

// Lays instructions into code pages, walks them with a cursor and checks the text printed and
// where the cursor stops. Both tests rest on one rule: dumpInstruction ends on the instruction's
// last slot, so a single NextSlot reaches the next one. The golden test replaces the global
// printer table for its duration, making the text independent of real columns, calls and
// collations, and then tears the machine down to check reference counts. The opcode sweep skips
// the emitter and fills one page by hand, so it can also try numbers that are not opcodes.
void put(UTBufferedOStream *out, const char *s) { out->Write(s, unsigned(strlen(s))); }

// The table is global, so the originals are copied by the member initializer before the
// constructor body overwrites them, and the destructor puts them back even when an assertion
// leaves the test early.
struct StandInPrinters {
    dfm_DumpPrinters saved = dfm_dumpPrinters;
    StandInPrinters() {
        dfm_dumpPrinters.column = [](UTBufferedOStream *out, const void *c) { put(out, c ? "t.c" : "(tempcol)"); };
        dfm_dumpPrinters.call = [](UTBufferedOStream *out, const void *) { put(out, " expr 7 f(x)"); };
        dfm_dumpPrinters.stringLiteral = [](UTBufferedOStream *out, const void *) { put(out, "'abc'"); };
        dfm_dumpPrinters.collation = [](UTBufferedOStream *out, const void *) { put(out, "1252LATIN1"); };
        dfm_dumpPrinters.variableName = [](UTBufferedOStream *out, const void *) { put(out, "@v"); };
    }
    ~StandInPrinters() { dfm_dumpPrinters = saved; }
};

// Dumps every instruction of the program up to and including "end".
std::string dump(dfm_Code *code) {
    static char area[1 << 16];
    UTBufOStream out(area, sizeof area);
    dfm_CodeCursor c;
    c.Start(code);
    for (;;) {
        while (c.cur->instr.opcode == DFM_OP_pagepad) c.NextSlot();
        // Saved before the dump, because afterwards the cursor may stand on an operand slot whose
        // words are not an opcode. The end test follows the dump so that "end" is printed too.
        uint16_t op = c.cur->instr.opcode;
        dfm_ByteMachine::dumpInstruction(&c, &out);
        if (op == DFM_OP_end) break;
        c.NextSlot();
    }
    // The text is copied out by its length, since the static area is overwritten by the next call.
    return std::string(area, out.Length());
}

// Printed as a number or passed to the replaced printers, which do not follow it; no object is
// built at this address.
constexpr uint32_t kObj = 0x00C0FFEE;

TEST(Dump, GoldenTextForEveryOperandFormat) {
    StandInPrinters printers;
    // Pages of 16 slots make the listing cross several pages, so the page number in each line's
    // header is tested as well.
    Program p(16, 16);
    a_string *s = eval_new_temp_string(p.heap.owner(), 4);
    a_numeric_buffer *num = eval_new_numeric_buffer(p.heap.owner(), 10);
    size_t used;
    ASSERT_TRUE(dec_from_text("-123.45", 7, num->payload, 8, &used));
    a_numeric_buffer *bad = eval_new_numeric_buffer(p.heap.owner(), 4);
    dec_set_invalid(bad->payload);
    dbstr_ref(s);  // the code's reference (the test keeps its own)
    const uint32_t sw = uint32_t(uintptr_t(s)), nw = uint32_t(uintptr_t(num)), bw = uint32_t(uintptr_t(bad));
    float f = 2.5f;
    uint32_t fw;
    memcpy(&fw, &f, 4);
    // Immediates travel as raw 32-bit words: -5 as its unsigned pattern, 2.5 as the float bits
    // copied above. The 0x8003 of count is not an operand; it appears in the second header field.
    p.emit({I(DFM_OP_add_int32), I(DFM_OP_add_num, 3), I(DFM_OP_store_pred_cmp_const_Int16, uint32_t(-5)),
            I(DFM_OP_store_pred_cmp_const_Float, fw), I(DFM_OP_count, 2, 0x8003),
            I2(DFM_OP_sum_num, 4, 9), I2(DFM_OP_minmax_num, 1, 0xFFFFFFFF, 0xFFFFFFFF),
            I2(DFM_OP_mem_read_V4, 0x100003, kObj)});
    // The last word packs two bytes: 0xFF05 prints as sizeinfo(5,-1), the low byte as 5 and the
    // next one read as signed.
    p.emit({dfm_slot(DFM_OP_mem_write_num, 0, 0x200001), dfm_words(kObj), dfm_words(0xFF05)});
    p.emit({dfm_slot(DFM_OP_field_w_str, 0, 0x100002), dfm_words(kObj), dfm_words(0)});
    p.emit({dfm_slot(DFM_OP_field_w_f4, 0, 0x100004), dfm_words(kObj), dfm_words(kObj)});
    // Two-word values are low word first: (10, 1) is 2^32 + 10, printed as 4294967306, and
    // (0xFFFFFFFE, 0xFFFFFFFF) read as signed is -2.
    p.emit({I2(DFM_OP_pres_rw_val, 0, kObj), I2(DFM_OP_var_read, 1, kObj), I2(DFM_OP_rowvarcol_read, 2, 10, 1),
            I2(DFM_OP_push_64, 0, 0, 1), I2(DFM_OP_store_pred_cmp_const_Int64, 0, 0xFFFFFFFE, 0xFFFFFFFF),
            I2(DFM_OP_field_r_str, 0, kObj), I2(DFM_OP_field_r_w_str, 5, 0), I2(DFM_OP_push_str, 0, sw),
            I2(DFM_OP_push_num, 0, nw), I2(DFM_OP_store_pred_cmp_const_Numeric, 0, bw), I2(DFM_OP_pred_like, 0, kObj),
            I2(DFM_OP_pred_regexp_compile, 1, kObj), I2(DFM_OP_fcn_call_stackargs, 0, kObj),
            I2(DFM_OP_fcn_agg_varargs, 3, kObj), I2(DFM_OP_pres_w_str, 20, 30)});
    ++num->refs, ++bad->refs;  // the code's references
    // The target need not exist, because the program is dumped and never run.
    p.emit(I(DFM_OP_jmp, dfm_codePos(1, 0x1f)));
    p.emit(I(DFM_OP_jmptbl, 1));
    p.emit(I(DFM_OP_oob, dfm_codePos(0, -1)));
    p.finish();
    // Jumps in the slot numbers are pads that dump steps over. After the three slots from 000b,
    // the next three-slot instruction would run past page 0, so the listing continues at
    // 0001:0000.
    const char *want =
        "\n[0000:0000] 0002 0000: add_int32"
        "\n[0000:0001] 0008 0000: add_num, 3"
        "\n[0000:0002] 00e8 0000: store_pred_cmp_const_Int16, -5"
        "\n[0000:0003] 00ee 0000: store_pred_cmp_const_Float, 2.5"
        "\n[0000:0004] 0056 8003: count, cix:2"
        "\n[0000:0005] 006c 0000: sum_num, cix:4, 9"
        "\n[0000:0007] 0080 0000: minmax_num, cix:1, 18446744073709551615"
        "\n[0000:0009] 0088 0000: mem_read_V4, ef:100003, ep:0x00c0ffee ec[row-3:0x00c0ffee]"
        "\n[0000:000b] 008f 0000: mem_write_num, ef:200001, ep:0x00c0ffee ec[buffer-1:0x00c0ffee], sizeinfo(5,-1)"
        "\n[0001:0000] 0165 0000: field_w_str, ef:100002, ep:0x00c0ffee ec[row-2:0x00c0ffee], (tempcol)"
        "\n[0001:0003] 0162 0000: field_w_f4, ef:100004, ep:0x00c0ffee ec[row-4:0x00c0ffee], t.c"
        "\n[0001:0006] 0177 0000: pres_rw_val, ep:0x00c0ffee ec[oob-]"
        "\n[0001:0008] 0090 0000: var_read, 1, @v"
        "\n[0001:000a] 0091 0000: rowvarcol_read, 2, 4294967306"
        "\n[0001:000c] 0096 0000: push_64, 4294967296"
        "\n[0002:0000] 00ec 0000: store_pred_cmp_const_Int64, -2"
        "\n[0002:0002] 0121 0000: field_r_str, t.c"
        "\n[0002:0004] 0137 0000: field_r_w_str, cix:5, (tempcol)"
        "\n[0002:0006] 0097 0000: push_str, 'abc'"
        "\n[0002:0008] 0098 0000: push_num, -123.45"
        "\n[0002:000a] 00e5 0000: store_pred_cmp_const_Numeric, INVALID NUMBER"
        "\n[0002:000c] 004a 0000: pred_like, 1252LATIN1"
        "\n[0003:0000] 004b 0000: pred_regexp_compile, 1, 1252LATIN1"
        "\n[0003:0002] 010d 0000: fcn_call_stackargs, call 0x00c0ffee expr 7 f(x)"
        "\n[0003:0004] 010f 0000: fcn_agg_varargs, cix:3, call 0x00c0ffee expr 7 f(x)"
        "\n[0003:0006] 0171 0000: pres_w_str, 20, 30"
        "\n[0003:0008] 0112 0000: jmp, [0001:001f]"
        "\n[0003:0009] 0113 0000: jmptbl, 1"
        "\n[0003:000a] 0000 0000: oob"
        "\n[0003:000b] 0116 0000: end";
    std::string got = dump(p.m->code);
    EXPECT_EQ(got, want);
    EXPECT_EQ(dump(p.m->code), got);  // the same on every run
    // Destroying the machine gives back the code's references, which the count of 1 below confirms
    // for the string. The pointer is cleared so that the program's own cleanup does not delete it
    // again.
    delete p.m;
    p.m = nullptr;
    EXPECT_EQ(s->refs, 1u);
    dbstr_release(s);
    stack_release_cell(nw, STACK_TAG_BUFFER);
    stack_release_cell(bw, STACK_TAG_BUFFER);
}

// Every opcode reads exactly its descriptor's slots; unknown opcodes print
// their header and "<unknown op>".
TEST(Dump, EveryOpcodeLeavesTheCursorOnItsLastSlot) {
    static char area[256];
    dfm_CodePage *page = static_cast<dfm_CodePage *>(malloc(sizeof(dfm_CodePage) + 8 * sizeof(dfm_Slot)));
    page->next = nullptr;
    dfm_Code code{8, 8, page};
    for (uint32_t op = 0; op < 380; ++op) {
        // Rewritten for every opcode so no words remain from the last round. The real printers are
        // in place here, so operands that name objects are null.
        for (int i = 0; i < 8; ++i) page->slots()[i] = dfm_words(0, 0);  // null objects
        page->slots()[0] = dfm_slot(uint16_t(op), 0xBEEF, 0x10);
        dfm_CodeCursor c;
        c.Start(&code);
        UTBufOStream out(area, sizeof area);
        dfm_ByteMachine::dumpInstruction(&c, &out);
        std::string text(area, out.Length());
        if (op < DFM_OPCODE_COUNT) {
            // The distance is counted from slot 0, so a two-slot instruction must leave the cursor
            // at 1.
            EXPECT_EQ(c.cur - page->slots(), int(dfm_slotCount(op)) - 1) << dfm_opcodeName(op);
            EXPECT_NE(text.find(std::string(": ") + dfm_opcodeName(op)), std::string::npos) << text;
        } else {
            char head[40];
            snprintf(head, sizeof head, "\n[0000:0000] %04x beef: <unknown op>", op);
            EXPECT_EQ(text, head);
        }
    }
    free(page);
}

}  // namespace
