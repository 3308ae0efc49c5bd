// String and national literals at the long boundary, parsed from SQL text
// and built through the builder: 32767 bytes keep the short type, 32768
// bytes take the long one, and the constant holds every byte. A binary
// literal (hexadecimal under the binary option) is binary; the lexer hands
// a binary literal longer than one constant piece over as a chain of string
// pieces, so the long binary boundary cannot be reached from text.
#include <gtest/gtest.h>

#include <string>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/expr/dfe_const.h"
#include "engine/parser/parse_nodes.h"
#include "engine/values/value_convert.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"

namespace {

class LongLiterals : public TempStringFixture {};

TEST_F(LongLiterals, TheLongBoundaryByKind) {
    RequestHeap owner;
    dfe_BuildHeap *heap = dfe_heap_create(owner.owner(), &conn);
    dfe_BuildManagerSimple manager(heap);
    dfe_ExprBuilder builder(&manager);
    const struct {
        const char *prefix;
        uint32_t bytes;
        bool hex;
        int domain;
    } cases[] = {
        {"'", 32767, false, 14}, {"'", 32768, false, 16}, {"N'", 32767, false, 18},
        {"N'", 32768, false, 20}, {"0x", 2, true, 21},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + std::to_string(c.bytes));
        const std::string body = c.hex ? std::string(2 * c.bytes, 'A') : pattern(c.bytes, c.bytes);
        std::string quoted;
        for (char ch : body) {
            quoted += ch;
            if (ch == '\'') quoted += '\'';
        }
        const std::string text = c.prefix + quoted + (c.hex ? "" : "'");
        ParseRun run(text, 1, nullptr, nullptr, c.hex ? uint32_t(PA_OPT_HEX_IS_BINARY) : 0u);
        ASSERT_TRUE(run.ok()) << run.status.text;
        dfe_Base *n = builder.BuildExpr(static_cast<const pa_Node *>(run.root->record));
        ASSERT_FALSE(err_pending());
        EXPECT_EQ(n->GetKind(), DFE_KIND_ConstString);
        EXPECT_EQ(n->domain.domain(), c.domain);
        a_value v;
        val_init(v);
        ASSERT_TRUE(n->GetCurrentValue(v));
        EXPECT_EQ(val_string_length(v), c.bytes);
        if (!c.hex) {
            a_string *s = val_string(v);
            EXPECT_TRUE(s != nullptr && read_all(s) == body);
        }
        val_release(v);
    }
    dfe_heap_destroy(heap);
}

}  // namespace
