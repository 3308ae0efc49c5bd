// Literal strings over the parser's own constant nodes: a one-piece literal
// becomes a value whose string is the node's own text (never freed by the
// value), chains of pieces and national literals under differing character
// sets are copied (converted), the domain follows the kind and the
// 32768-byte boundary, and the short literals the lexer makes become values
// as written.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/parser/constants.h"
#include "engine/parser/parser.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_literal.h"
#include "engine/values/value_string.h"
#include "tests/engine/parser/lex_support.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using value_test::fresh;

// A parse context over a heap of its own, for making constant nodes the way
// the lexer and the builders do.
struct Constants {
    RequestHeap heap;
    pa_ParseOptions options = default_parse_options();
    pa_ParseContext context;
    Constants() {
        pa_context_init(&context, &options, nullptr, heap.owner(), nullptr, nullptr);
        pa_statement_begin(&context);
    }
    ~Constants() { pa_context_release(&context); }
    Constants(const Constants &) = delete;
    Constants &operator=(const Constants &) = delete;

    pa_Constant *leaf(uint32_t kind, const std::string &text, bool national = false) {
        return pa_constant_new(&context, kind, text.data(), text.size(), false, national);
    }
    pa_Constant *interned(const std::string &text) {
        return pa_constant_of_text(pa_constant_intern(&context, E_STRING, text.data(), text.size(), false));
    }
    // A chain of the given pieces, as the lexer builds a long string.
    pa_Constant *chain(const std::vector<std::string> &pieces, bool national = false) {
        pa_Constant *c = nullptr;
        for (const std::string &p : pieces) c = pa_chain_append(&context, c, p.data(), p.size(), national);
        return c;
    }
};

const uint8_t *text_of(const pa_Constant *c) { return reinterpret_cast<const uint8_t *>(c->text); }

TEST(ValueLiteral, OnePieceIsSharedWithoutACopy) {
    Constants k;
    pa_Constant *lit = k.leaf(E_STRING, "0123456789");
    a_lookup_string_storage storage;
    a_value v = fresh();
    val_set_from_literal(v, lit, nullptr, &storage);
    EXPECT_EQ(v.domain, 14);
    a_string *s = val_string(v);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(static_cast<void *>(s), static_cast<void *>(storage.bytes));
    EXPECT_EQ(val_get_bytes(v), text_of(lit));
    EXPECT_TRUE(s->equals_bytes(reinterpret_cast<const uint8_t *>("0123456789"), 10));
    EXPECT_FALSE(s->equals_bytes(reinterpret_cast<const uint8_t *>("012345678"), 9));
    EXPECT_EQ(s->first_byte(), '0');
    // Streams at the end and in the middle.
    a_dbstr_stream_storage st;
    IDbIStream *in = s->open_istream(&st, 10, nullptr);
    uint8_t b[4];
    EXPECT_EQ(dbstr_read_full(in, b, 4), 0u);
    in->~IDbIStream();
    EXPECT_EQ(dbstr_read(s, 7, b, 4), 3u);
    EXPECT_EQ(memcmp(b, "789", 3), 0);
    // A copy elsewhere is a real copy; releasing leaves the literal alone.
    a_value c = fresh();
    val_copy_to_heap(c, v, nullptr, true);
    EXPECT_NE(val_get_bytes(c), text_of(lit));
    EXPECT_TRUE(val_equals_cstr(c, "0123456789"));
    val_release(c);
    val_release(v);
    EXPECT_EQ(static_cast<DbLookupString *>(static_cast<void *>(storage.bytes))->refs, 0u);  // not freed: never-freed
    EXPECT_EQ(memcmp(lit->text, "0123456789", 10), 0);
    a_value e = fresh();
    val_set_from_literal(e, k.leaf(E_STRING, ""), nullptr, &storage);
    EXPECT_EQ(val_string(e)->first_byte(), 0);

    // An interned leaf has neighbours in the statement's constant tree
    // through next_piece; they are no part of its text.
    pa_Constant *mid = k.interned("m");
    k.interned("a");
    k.interned("zz");
    ASSERT_TRUE(mid->next_piece != nullptr && mid->last_piece != nullptr);
    for (bool shared : {true, false}) {
        a_value m = fresh();
        if (shared)
            val_set_from_literal(m, mid, nullptr, &storage);
        else
            val_set_from_literal_copy(m, mid, nullptr);
        EXPECT_EQ(val_get_bytes(m) == text_of(mid), shared);
        EXPECT_EQ(val_string_length(m), 1u);
        EXPECT_TRUE(val_equals_cstr(m, "m"));
        val_release(m);
    }
}

TEST(ValueLiteral, DomainsChainsAndNationalCopies) {
    Constants k;
    a_lookup_string_storage storage;
    struct Case {
        const char *what;
        pa_Constant *lit;
        int domain;
        uint32_t length;
    } cases[] = {
        {"string", k.leaf(E_STRING, "abc"), 14, 3},
        {"binary", k.leaf(E_BINARY, std::string("\x01\x00\x02", 3)), 21, 3},
        {"national", k.leaf(E_STRING, "n", true), 18, 1},
        {"national chain", k.chain({"ab", "c"}, true), 18, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        a_value v = fresh();
        val_set_from_literal(v, c.lit, nullptr, &storage);
        EXPECT_EQ(v.domain, c.domain);
        EXPECT_EQ(val_string_length(v), c.length);
        EXPECT_EQ(val_literal_domain(c.lit, c.length), c.domain);
        val_release(v);
    }
    // One heap piece holds at most the constant piece limit, so a literal
    // near 32768 bytes is a chain (its copies are in the temporary-string
    // tests, which have temporary pages to spill into).
    const size_t limit = k.context.constant_piece_limit;
    ASSERT_LT(limit, 32767u);
    for (uint32_t n : {32767u, 32768u}) {
        std::vector<std::string> pieces;
        for (size_t done = 0; done < n; done += limit)
            pieces.push_back(std::string(n - done < limit ? n - done : limit, 'x'));
        pa_Constant *c = k.chain(pieces);
        EXPECT_EQ(val_literal_domain(c, uint32_t(pa_chain_length(c))), n < 32768 ? 14 : 16);
    }
    EXPECT_EQ(val_literal_domain(k.leaf(E_BINARY, "b"), 32768), 23);
    EXPECT_EQ(val_literal_domain(k.leaf(E_STRING, "n", true), 32768), 20);

    // Three pieces become one copied string.
    pa_Constant *pieces = k.chain({"Hel", "lo, ", "!"});
    ASSERT_EQ(pieces->type, uint32_t(E_STRING_PIECES));
    a_value p = fresh();
    val_set_from_literal(p, pieces, nullptr, &storage);
    EXPECT_EQ(val_string_length(p), 8u);
    EXPECT_TRUE(val_equals_cstr(p, "Hello, !"));
    EXPECT_NE(static_cast<void *>(val_string(p)), static_cast<void *>(storage.bytes));
    val_release(p);

    // A national literal under a national character set other than the
    // database's is converted: 0xE9 in cp1252 becomes UTF-8's C3 A9.
    static value_test::Coll db("1252LATIN1", 'A'), national("UTF8", 'A');
    ASSERT_TRUE(db.ok && national.ok);
    static a_value_collations cs{db.get(), national.get(), db.get(), false};
    val_set_collation_resolver([]() -> const a_value_collations * { return &cs; });
    a_request req;
    RequestScope scope(&req);
    for (pa_Constant *n : {k.leaf(E_STRING, "caf\xE9", true), k.chain({"ca", "f\xE9"}, true)}) {
        a_value u = fresh();
        val_set_from_literal(u, n, nullptr, &storage);
        EXPECT_EQ(u.domain, 18);
        EXPECT_TRUE(val_equals_cstr(u, "caf\xC3\xA9"));
        EXPECT_EQ(err_current_index(), ERR_SUCCESS);
        val_release(u);
    }
    val_set_collation_resolver(nullptr);
}

// What the lexer makes of a statement's literals, as values.
TEST(ValueLiteral, LexedLiteralsBecomeValues) {
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    o.flags |= PA_OPT_HEX_IS_BINARY;
    LexRun run(heap.owner(), &o, "'it''s' N'n' 0x0A0B ''");
    ASSERT_EQ(run.raised, 0);
    ASSERT_EQ(run.tokens.size(), 5u);
    struct Want {
        int token;
        std::string bytes;
        int domain;
        bool shared;
    } want[] = {
        {PA_TOK_STRING_LITERAL, "it's", 14, true},
        {PA_TOK_STRING_LITERAL, "n", 18, true},
        {PA_TOK_BINARY_LITERAL, "\x0A\x0B", 21, true},
        {PA_TOK_STRING_LITERAL, "", 14, true},
    };
    a_lookup_string_storage storage;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(run.tokens[i].token, want[i].token);
        const pa_Constant *lit = pa_constant_of_text(static_cast<const char *>(run.tokens[i].value));
        a_value v = fresh();
        val_set_from_literal(v, lit, nullptr, &storage);
        EXPECT_EQ(v.domain, want[i].domain);
        EXPECT_EQ(val_string_length(v), want[i].bytes.size());
        EXPECT_TRUE(val_string(v)->equals_bytes(reinterpret_cast<const uint8_t *>(want[i].bytes.data()),
                                                uint32_t(want[i].bytes.size())));
        EXPECT_EQ(static_cast<void *>(val_string(v)) == static_cast<void *>(storage.bytes), want[i].shared);
        val_release(v);
    }
}

}  // namespace
