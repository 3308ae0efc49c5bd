// Literal strings: a one-piece literal becomes a value whose string is the
// literal's own bytes (never freed by the value), pieces and national
// literals under differing character sets are copied (converted), and the
// domain follows the kind and the 32768-byte boundary.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_literal.h"
#include "engine/values/value_string.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using value_test::fresh;

// A literal node with its bytes right behind the flags.
struct Literal {
    std::vector<uint8_t> storage;
    a_parse_literal *node() { return reinterpret_cast<a_parse_literal *>(storage.data()); }
    Literal(uint16_t type, const std::string &bytes, uint8_t flags = 0, a_parse_literal *next = nullptr)
        : storage(sizeof(a_parse_literal) + bytes.size() + 8) {
        a_parse_literal *n = node();
        n->type = type;
        n->next = next;
        n->length = uint16_t(bytes.size());
        n->flags = flags;
        memcpy(n->bytes, bytes.data(), bytes.size());
    }
};

TEST(ValueLiteral, OnePieceIsSharedWithoutACopy) {
    Literal lit(97, "0123456789");
    a_lookup_string_storage storage;
    a_value v = fresh();
    val_set_from_literal(v, lit.node(), nullptr, &storage);
    EXPECT_EQ(v.domain, 14);
    a_string *s = val_string(v);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(static_cast<void *>(s), static_cast<void *>(storage.bytes));
    EXPECT_EQ(val_get_bytes(v), lit.node()->bytes);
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
    EXPECT_NE(val_get_bytes(c), lit.node()->bytes);
    EXPECT_TRUE(val_equals_cstr(c, "0123456789"));
    val_release(c);
    val_release(v);
    EXPECT_EQ(static_cast<DbLookupString *>(static_cast<void *>(storage.bytes))->refs, 0u);  // not freed: never-freed
    EXPECT_EQ(memcmp(lit.node()->bytes, "0123456789", 10), 0);
    Literal empty(97, "");
    a_value e = fresh();
    val_set_from_literal(e, empty.node(), nullptr, &storage);
    EXPECT_EQ(val_string(e)->first_byte(), 0);
}

TEST(ValueLiteral, DomainsPiecesAndNationalCopies) {
    a_lookup_string_storage storage;
    const std::string big(32767, 'x');
    Literal below(97, big), at(97, big + "y"), bin(95, "\x01\x02"), nat(98, "n", PT_LITERAL_NATIONAL);
    a_value v = fresh();
    val_set_from_literal(v, below.node(), nullptr, &storage);
    EXPECT_EQ(v.domain, 14);
    val_set_from_literal(v, at.node(), nullptr, &storage);
    EXPECT_EQ(v.domain, 16);
    val_set_from_literal(v, bin.node(), nullptr, &storage);
    EXPECT_EQ(v.domain, 21);
    val_set_from_literal(v, nat.node(), nullptr, &storage);
    EXPECT_EQ(v.domain, 18);
    val_release(v);

    // Three pieces become one copied string.
    Literal c(97, "!"), b(97, "lo, "), a(97, "Hel", PT_LITERAL_CONTINUED);
    a.node()->next = b.node();
    b.node()->next = c.node();
    a_value p = fresh();
    val_set_from_literal(p, a.node(), nullptr, &storage);
    EXPECT_EQ(val_string_length(p), 8u);
    EXPECT_TRUE(val_equals_cstr(p, "Hello, !"));
    EXPECT_NE(static_cast<void *>(val_string(p)), static_cast<void *>(storage.bytes));
    val_release(p);

    // A national literal under a national character set other than the
    // database's is converted: 0xE9 in cp1252 becomes UTF-8's C3 A9.
    static value_test::Coll db("1252LATIN1", 'A'), national("UTF8", 'A');
    ASSERT_TRUE(db.ok && national.ok);
    static a_value_collations k{db.get(), national.get(), db.get(), false};
    val_set_collation_resolver([]() -> const a_value_collations * { return &k; });
    Literal n(98, "caf\xE9", PT_LITERAL_NATIONAL);
    a_request req;
    RequestScope scope(&req);
    a_value u = fresh();
    val_set_from_literal(u, n.node(), nullptr, &storage);
    EXPECT_EQ(u.domain, 18);
    EXPECT_TRUE(val_equals_cstr(u, "caf\xC3\xA9"));
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
    val_release(u);
    val_set_collation_resolver(nullptr);
}

}  // namespace
