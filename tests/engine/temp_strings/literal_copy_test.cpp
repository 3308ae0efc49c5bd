// Literals longer than one heap piece: the parser holds them as chains of
// pieces, and their values are copies that spill into temporary pages. A
// chain of 32767 bytes is char, one of 32768 long varchar; a long string
// and a long hexadecimal constant from the lexer arrive whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/parser/constants.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_literal.h"
#include "tests/engine/parser/lex_support.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"

namespace {

class LiteralCopy : public TempStringFixture {
protected:
    // A null string fails the check without ending the test, and the empty result then fails the
    // caller's comparison too. read_all asks for 16 bytes beyond the length, so a stream that runs
    // on too far shows as extra text.
    static std::string value_text(a_value &v) {
        a_string *s = val_string(v);
        EXPECT_NE(s, nullptr);
        return s != nullptr ? read_all(s) : std::string();
    }
};

TEST_F(LiteralCopy, ChainsAtTheLongBoundary) {
    RequestHeap heap;
    pa_ParseOptions options = default_parse_options();
    pa_ParseContext context;
    pa_context_init(&context, &options, nullptr, heap.owner(), nullptr, nullptr);
    const size_t limit = context.constant_piece_limit;
    a_lookup_string_storage storage;
    // n serves as both length and pattern seed, so the two rounds hold different bytes.
    for (uint32_t n : {32767u, 32768u}) {
        SCOPED_TRACE(n);
        const std::string text = pattern(n, n);
        pa_Constant *chain = nullptr;
        // Each round passes the chain so far, null at first, and the last piece takes only the
        // remainder.
        for (size_t at = 0; at < text.size(); at += limit)
            chain = pa_chain_append(&context, chain, text.data() + at,
                                    text.size() - at < limit ? text.size() - at : limit, false);
        // Without a second piece the checks below would not exercise a chained literal.
        ASSERT_NE(chain->next_piece, nullptr);
        a_value v;
        val_init(v);
        val_set_from_literal(v, chain, nullptr, &storage);
        EXPECT_EQ(v.domain, n < 32768 ? 14 : 16);
        // Compared as bare addresses: the value's string must not sit in the caller's storage,
        // which both rounds reuse.
        EXPECT_NE(static_cast<void *>(val_string(v)), static_cast<void *>(storage.bytes));
        EXPECT_EQ(val_string_length(v), n);
        EXPECT_TRUE(value_text(v) == text);
        val_release(v);
    }
    pa_context_release(&context);
}

TEST_F(LiteralCopy, LongLexedLiteralsArriveWhole) {
    RequestHeap heap;
    pa_ParseOptions options = default_parse_options();
    const std::string text = pattern(9000, 3);
    std::string quoted;
    // The pattern runs from '!' to 'z' and so can contain the quote, which is doubled inside the
    // literal: a'b is written a''b.
    for (char c : text) {
        quoted += c;
        if (c == '\'') quoted += c;
    }
    std::string hex = "0x";
    for (int i = 0; i < 6000; ++i) hex += "A5";
    LexRun run(heap.owner(), &options, "'" + quoted + "' " + hex);
    ASSERT_EQ(run.raised, 0);
    // The loop below indexes the first two tokens, so a wrong count has to stop the test here.
    ASSERT_EQ(run.tokens.size(), 3u);
    const std::string want[] = {text, std::string(6000, '\xA5')};
    a_lookup_string_storage storage;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const pa_Constant *lit = pa_constant_of_text(static_cast<const char *>(run.tokens[i].value));
        EXPECT_TRUE(lit->text_flags & PA_TEXT_CHAINED);
        a_value v;
        val_init(v);
        val_set_from_literal(v, lit, nullptr, &storage);
        // Both values, 9000 and 6000 bytes, are below 32768; the 12000 hexadecimal digits count as
        // 6000 bytes.
        EXPECT_EQ(v.domain, 14);
        EXPECT_EQ(val_string_length(v), want[i].size());
        EXPECT_TRUE(value_text(v) == want[i]);
        val_release(v);
    }
}

}  // namespace
