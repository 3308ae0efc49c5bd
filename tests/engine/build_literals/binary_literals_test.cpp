// Hexadecimal literals parsed from SQL text and built through the builder.
// Without the binary option up to four bytes are an integer (smallint or
// int by value) and longer ones a character string of the bytes, so no
// hexadecimal integer from text keeps only some of its bytes (a hexadecimal
// integer node of five bytes, which only a tree made otherwise holds, is
// refused with 632 naming it: Literals.HexadecimalLiteralsAndTheFiveByteRefusal).
// Under the binary option a literal is binary at every length: binary up to
// 32767 bytes, long binary above, also when the lexer hands it over as a
// chain of pieces; the constant holds every byte, and the literal prints
// back as the same hexadecimal text.
#include <gtest/gtest.h>

#include <string>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/expr/dfe_const.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/unparser.h"
#include "engine/values/value_convert.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"

namespace {

class BinaryLiterals : public TempStringFixture {};

std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : bytes) {
        out += digits[uint8_t(ch) >> 4];
        out += digits[uint8_t(ch) & 15];
    }
    return out;
}

TEST_F(BinaryLiterals, EveryLengthKeepsItsBytesAndItsType) {
    RequestHeap owner;
    dfe_BuildHeap *heap = dfe_heap_create(owner.owner(), &conn);
    dfe_BuildManagerSimple manager(heap);
    dfe_ExprBuilder builder(&manager);
    const struct {
        uint32_t bytes;
        bool binary_option;
        int domain;
        int64_t value;  // the integer cases
    } cases[] = {
        {1, false, 3, 0x01},         {2, false, 3, 0x0102},       {3, false, 5, 0x010203},
        {4, false, 5, 0x01020304},   {5, false, 14, 0},           {40, false, 14, 0},
        {1, true, 21, 0},            {5, true, 21, 0},            {5000, true, 21, 0},
        {20000, true, 21, 0},        {32767, true, 21, 0},        {32768, true, 23, 0},
        {40001, true, 23, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.binary_option ? " binary" : ""));
        std::string body;
        for (uint32_t i = 0; i < c.bytes; i++) body += char(c.bytes <= 4 ? i + 1 : (i * 7 + 1) % 251 + 1);
        const std::string text = "0x" + hex_of(body);
        const uint32_t flags = c.binary_option ? uint32_t(PA_OPT_HEX_IS_BINARY) : 0u;
        ParseRun run(text, 1, nullptr, nullptr, flags);
        ASSERT_TRUE(run.ok()) << run.status.text;
        const auto *parsed = static_cast<const pa_Node *>(run.root->record);
        dfe_Base *n = builder.BuildExpr(parsed);
        ASSERT_FALSE(err_pending());
        EXPECT_EQ(n->domain.domain(), c.domain);
        a_value v;
        val_init(v);
        ASSERT_TRUE(n->GetCurrentValue(v));
        if (c.domain == 3 || c.domain == 5) {
            int64_t x = -1;
            EXPECT_TRUE(val_get_int64_exact(v, &x));
            EXPECT_EQ(x, c.value);
        } else {
            EXPECT_EQ(n->GetKind(), DFE_KIND_ConstString);
            EXPECT_EQ(val_string_length(v), c.bytes);
            a_string *s = val_string(v);
            EXPECT_TRUE(s != nullptr && read_all(s) == body);
        }
        val_release(v);
        if (c.binary_option) {
            // Printed back, the literal is the same hexadecimal text (not a
            // quoted string, which would read back as characters).
            const Printed p = print_tree(parsed, PA_UNPARSE_EXPRESSION, PA_DIALECT_PER_STATEMENT, flags, false, 1 << 20);
            EXPECT_EQ(p.text.size(), text.size());
            EXPECT_TRUE(p.text == text) << p.text.substr(0, 40);
        }
    }
    dfe_heap_destroy(heap);
}

}  // namespace
