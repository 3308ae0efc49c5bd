// The disassembler: one line per instruction (see dfm_machine.h).
//
// Line layout: "\n[pppp:ssss] oooo aaaa: name", then the operands, each
// after ", ". The page is counted from the program's first page, the slot is
// the instruction's first slot; both, and the opcode and aux words, are
// 4-digit lower-case hexadecimal. Extra slots are read by stepping the cursor,
// so a page break is followed (the emitter never puts one inside an
// instruction: the break is then the "pagepad" run before it); the cursor is
// left on the instruction's last slot.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "engine/build/dfe_value_location.h"
#include "engine/machine/dfm_dump.h"
#include "engine/machine/dfm_machine.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "utils/streams/ut_stream.h"

dfm_DumpPrinters dfm_dumpPrinters = {nullptr, nullptr, nullptr, nullptr, nullptr};

namespace {

// Operand formats, by opcode (the table of the instruction set).
enum Format : uint8_t {
    F_NONE,
    F_OP,         // operand, unsigned decimal
    F_SIGNED,     // operand, signed decimal
    F_FLOAT,      // operand as a 4-byte float printed as a double
    F_CIX,        // "cix:" operand
    F_CIX_U32,    // "cix:" operand; slot 2's first word
    F_CIX_64,     // "cix:" operand; slot 2 as 64-bit
    F_EF_LOC,     // "ef:" hex; slot 2 as location
    F_EF_LOC_SZ,  // ... ; slot 3 as size
    F_EF_LOC_COL, // ... ; slot 3 as column
    F_LOC,        // slot 2 as location with the unbound code word
    F_OP_VAR,     // operand; slot 2 as variable name
    F_64,         // slot 2 as 64-bit
    F_OP_64,      // operand; slot 2 as 64-bit
    F_S64,        // slot 2 as signed 64-bit
    F_COL,        // slot 2 as column
    F_CIX_COL,    // "cix:" operand; slot 2 as column
    F_STR,        // slot 2 as string literal
    F_NUM,        // slot 2 as numeric
    F_COLL,       // slot 2 as collation
    F_OP_COLL,    // operand; slot 2 as collation
    F_POS,        // operand as a position
    F_CALL,       // slot 2 as call
    F_CIX_CALL,   // "cix:" operand; slot 2 as call
    F_OP_U32,     // operand; slot 2's first word
};

struct Run {
    uint16_t first, last;
    Format format;
};
constexpr Run kRuns[] = {
    {8, 8, F_OP}, {16, 16, F_OP}, {24, 24, F_OP}, {32, 32, F_OP}, {37, 37, F_OP}, {39, 68, F_OP},
    {73, 73, F_OP}, {134, 134, F_OP}, {146, 147, F_OP}, {149, 149, F_OP}, {175, 175, F_OP},
    {182, 182, F_OP}, {189, 189, F_OP}, {196, 196, F_OP}, {203, 203, F_OP}, {210, 211, F_OP},
    {230, 231, F_OP}, {233, 233, F_OP}, {235, 235, F_OP}, {240, 240, F_OP}, {244, 244, F_OP},
    {273, 273, F_OP}, {275, 275, F_OP}, {368, 368, F_OP}, {371, 373, F_OP},
    {232, 232, F_SIGNED}, {234, 234, F_SIGNED}, {238, 238, F_FLOAT},
    {81, 96, F_CIX}, {98, 100, F_CIX}, {102, 102, F_CIX}, {106, 107, F_CIX}, {109, 110, F_CIX},
    {112, 125, F_CIX}, {135, 135, F_CIX}, {265, 268, F_CIX}, {276, 276, F_CIX}, {305, 310, F_CIX},
    {313, 321, F_CIX}, {324, 326, F_CIX},
    {97, 97, F_CIX_U32}, {101, 101, F_CIX_U32}, {103, 105, F_CIX_U32}, {108, 108, F_CIX_U32},
    {111, 111, F_CIX_U32}, {130, 133, F_CIX_U32},
    {126, 129, F_CIX_64},
    {136, 142, F_EF_LOC}, {212, 227, F_EF_LOC}, {246, 246, F_EF_LOC}, {349, 349, F_EF_LOC}, {374, 374, F_EF_LOC},
    {143, 143, F_EF_LOC_SZ}, {351, 362, F_EF_LOC_COL}, {375, 375, F_LOC},
    {144, 144, F_OP_VAR}, {145, 145, F_OP_64},
    {150, 150, F_64}, {237, 237, F_64}, {239, 239, F_64}, {241, 243, F_64}, {236, 236, F_S64},
    {148, 148, F_COL}, {289, 290, F_COL}, {300, 301, F_COL}, {333, 334, F_COL}, {344, 345, F_COL}, {350, 350, F_COL},
    {311, 312, F_CIX_COL}, {322, 323, F_CIX_COL},
    {151, 151, F_STR}, {228, 228, F_STR}, {152, 152, F_NUM}, {229, 229, F_NUM},
    {74, 74, F_COLL}, {75, 76, F_OP_COLL},
    {253, 257, F_POS}, {274, 274, F_POS},
    {264, 264, F_CALL}, {269, 270, F_CALL}, {272, 272, F_CALL}, {271, 271, F_CIX_CALL},
    {369, 370, F_OP_U32},
};

struct Formats {
    Format f[DFM_OPCODE_COUNT];
};
constexpr Formats make_formats() {
    Formats t{};
    for (const Run &r : kRuns)
        for (uint32_t i = r.first; i <= r.last; ++i) t.f[i] = r.format;
    return t;
}
constexpr Formats kFormats = make_formats();

struct Printer {
    dfm_CodeCursor *cursor;
    UTBufferedOStream *out;
    uint32_t savedWord = dfe_ValueLocation().code;

    void text(const char *s) { out->Write(s, unsigned(strlen(s))); }
    void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        char buf[64];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        if (n > 0) out->Write(buf, unsigned(n < int(sizeof buf) ? n : int(sizeof buf) - 1));
    }
    void comma() { text(", "); }
    uint32_t operand() const { return cursor->cur->instr.operand; }
    dfm_Slot *next() {
        cursor->NextSlot();
        return cursor->cur;
    }
    void pointer(uint32_t p) { printf("0x%08x", p); }
    const void *object(const dfm_Slot *s) const { return reinterpret_cast<const void *>(uintptr_t(s->w[0])); }

    void op() { comma(), printf("%u", operand()); }
    void cix() { comma(), printf("cix:%u", operand()); }
    void ef() {
        comma();
        printf("ef:%04x", operand());
        savedWord = operand();
    }
    void location(const dfm_Slot *s) {
        comma();
        text("ep:");
        pointer(s->w[0]);
        text(" ");
        dfe_ValueLocation l;
        l.object = const_cast<void *>(object(s));
        l.code = savedWord;
        dfe_location_print(out, l);
        savedWord = dfe_ValueLocation().code;
    }
    void column(const dfm_Slot *s) {
        comma();
        if (dfm_dumpPrinters.column != nullptr) dfm_dumpPrinters.column(out, object(s));
    }
    void u64(const dfm_Slot *s, bool is_signed) {
        comma();
        uint64_t v = uint64_t(s->w[1]) << 32 | s->w[0];
        if (is_signed)
            printf("%lld", static_cast<long long>(int64_t(v)));
        else
            printf("%llu", static_cast<unsigned long long>(v));
    }
    void call(const dfm_Slot *s) {
        comma();
        text("call ");
        pointer(s->w[0]);
        if (dfm_dumpPrinters.call != nullptr) dfm_dumpPrinters.call(out, object(s));
    }
    void numeric(const dfm_Slot *s) {
        comma();
        auto *b = static_cast<const a_numeric_buffer *>(object(s));
        char buf[600];
        if (b == nullptr || dec_is_invalid(b->payload) || dec_to_text(b->payload, buf, int(sizeof buf) - 1) <= 0)
            text("INVALID NUMBER");
        else
            text(buf);
    }
    void hook(void (*fn)(UTBufferedOStream *, const void *), const dfm_Slot *s) {
        comma();
        if (fn != nullptr) fn(out, object(s));
    }
    void position() {
        comma();
        printf("[%04x:%04x]", dfm_posPage(operand()), uint32_t(uint16_t(dfm_posSlot(operand()))));
    }
};

}  // namespace

void dfm_ByteMachine::dumpInstruction(dfm_CodeCursor *cursor, UTBufferedOStream *out) {
    Printer p{cursor, out};
    const dfm_Slot *first = cursor->cur;
    uint32_t opcode = first->instr.opcode;
    p.printf("\n[%04x:%04x] %04x %04x: ", cursor->PageNumber(), uint32_t(first - cursor->page->slots()), opcode,
             first->instr.aux);
    const char *name = dfm_opcodeName(opcode);
    if (name == nullptr) {
        p.text("<unknown op>");
        return;
    }
    p.text(name);
    switch (kFormats.f[opcode]) {
    case F_NONE:
        break;
    case F_OP:
        p.op();
        break;
    case F_SIGNED:
        p.comma(), p.printf("%d", int32_t(p.operand()));
        break;
    case F_FLOAT: {
        float f;
        uint32_t w = p.operand();
        memcpy(&f, &w, 4);
        p.comma(), p.printf("%g", double(f));
        break;
    }
    case F_CIX:
        p.cix();
        break;
    case F_CIX_U32:
        p.cix(), p.comma(), p.printf("%u", p.next()->w[0]);
        break;
    case F_CIX_64:
        p.cix(), p.u64(p.next(), false);
        break;
    case F_EF_LOC:
        p.ef(), p.location(p.next());
        break;
    case F_EF_LOC_SZ: {
        p.ef(), p.location(p.next());
        const dfm_Slot *s = p.next();
        p.comma(), p.printf("sizeinfo(%d,%d)", int8_t(s->w[0] & 0xFF), int8_t(s->w[0] >> 8 & 0xFF));
        break;
    }
    case F_EF_LOC_COL:
        p.ef(), p.location(p.next()), p.column(p.next());
        break;
    case F_LOC:
        p.location(p.next());
        break;
    case F_OP_VAR:
        p.op(), p.hook(dfm_dumpPrinters.variableName, p.next());
        break;
    case F_64:
        p.u64(p.next(), false);
        break;
    case F_OP_64:
        p.op(), p.u64(p.next(), false);
        break;
    case F_S64:
        p.u64(p.next(), true);
        break;
    case F_COL:
        p.column(p.next());
        break;
    case F_CIX_COL:
        p.cix(), p.column(p.next());
        break;
    case F_STR:
        p.hook(dfm_dumpPrinters.stringLiteral, p.next());
        break;
    case F_NUM:
        p.numeric(p.next());
        break;
    case F_COLL:
        p.hook(dfm_dumpPrinters.collation, p.next());
        break;
    case F_OP_COLL:
        p.op(), p.hook(dfm_dumpPrinters.collation, p.next());
        break;
    case F_POS:
        p.position();
        break;
    case F_CALL:
        p.call(p.next());
        break;
    case F_CIX_CALL:
        p.cix(), p.call(p.next());
        break;
    case F_OP_U32:
        p.op(), p.comma(), p.printf("%u", p.next()->w[0]);
        break;
    }
}
