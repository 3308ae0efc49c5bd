// Value locations: the 8-byte pair, its code word fields, the reset state and
// the printed form of every kind, with and without the used flag.
#include <gtest/gtest.h>

#include <string>

#include "engine/build/dfe_value_location.h"
#include "utils/streams/ut_stream.h"

namespace {

// The string is cut by the stream's own length, so the text needs no terminator in the area.
std::string printed(const dfe_ValueLocation &l) {
    char area[128];
    UTBufOStream out(area, sizeof area);
    dfe_location_print(&out, l);
    return std::string(area, out.Length());
}

TEST(ValueLocation, FieldsAndPrintedForms) {
    static_assert(sizeof(dfe_ValueLocation) == 8);
    dfe_ValueLocation reset;
    EXPECT_EQ(reset.Kind(), DFE_LOC_UNBOUND);
    EXPECT_FALSE(reset.Bound());
    EXPECT_EQ(reset.object, nullptr);
    // A made-up address that points at no object: it gives the printed forms a fixed text, and
    // printing the kinds in the table must not read through it.
    void *p = reinterpret_cast<void *>(uintptr_t(0x0012ab00));
    struct Row {
        uint32_t kind, index;
        bool used;
        // The used flag shows only as the capital C: index 7 with the flag gives eC[row-7:...],
        // without it the prefix is ec.
        const char *want;
    } rows[] = {
        {DFE_LOC_VALUE, 0, false, "ec[val-0x0012ab00]"},
        {DFE_LOC_ROW_COLUMN, 7, true, "eC[row-7:0x0012ab00]"},
        {DFE_LOC_BUFFER_COLUMN, 0xFFFFF, false, "ec[buffer-1048575:0x0012ab00]"},
        {DFE_LOC_LAZY_OUTPUT, 2, false, "ec[lazy-2: of 0x0012ab00]"},
        {DFE_LOC_UNBOUND, 0, false, "ec[oob-]"},
    };
    for (const Row &r : rows) {
        dfe_ValueLocation l;
        l.object = p;
        // The flag shares the code word with kind and index, so both must read back unchanged with
        // it set.
        l.code = dfe_ValueLocation::Code(r.kind, r.index) | (r.used ? DFE_LOC_USED : 0);
        EXPECT_EQ(l.Kind(), r.kind);
        EXPECT_EQ(l.Index(), r.index);
        EXPECT_EQ(l.Used(), r.used);
        EXPECT_EQ(printed(l), r.want);
    }
    // Only the code is set here; object keeps the null checked on the reset location above, which
    // prints as -1.
    dfe_ValueLocation c;
    c.code = dfe_ValueLocation::Code(DFE_LOC_CONSTANT, 0);
    EXPECT_EQ(printed(c), "ec[const-e-1]");  // no node
}

}  // namespace
