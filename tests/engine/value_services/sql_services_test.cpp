// SQL-layer services: the heap service answers its id without counting,
// the collation service counts from 1 and dies at 0, class tests and case
// changes through a real collation, and the string service written and read
// back (wrong-state calls refused, the last byte then the end).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "engine/store/heap.h"
#include "engine/values/sql_services.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using value_test::Coll;
using value_test::RequestHeap;

TEST(SqlServices, HeapService) {
    RequestHeap heap;
    OVHeap h;
    h.InitOnHeap(heap.owner());
    EXPECT_EQ(h.max_piece(), heap_db_max_piece());
    void *out = nullptr;
    ASSERT_TRUE(h.QueryInterface(&kIDBHeapId, &out));
    EXPECT_EQ(out, &h);
    EXPECT_TRUE(h.QueryInterface(&kOVUnknownId, &out));
    EXPECT_FALSE(h.QueryInterface(&kIDBStringId, &out));
    // Both calls answer 1 whatever came before, so the object's life is up to its owner, here the
    // stack frame.
    EXPECT_EQ(h.AddRef(), 1u);
    EXPECT_EQ(h.Release(), 1u);
    void *p = h.Allocate(100, 77);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap_of(p), heap_of(heap.owner()));
    EXPECT_EQ(heap_piece_tag(p), 77);
    // The piece may move, so p has to be replaced by the result; the tag goes along with it.
    p = h.Reallocate(p, 300);
    EXPECT_EQ(heap_piece_tag(p), 77);
    EXPECT_GE(heap_piece_size(p), 300u);
    h.Free(p);
    ovheap_set_quota_min_pages(1000000);
    EXPECT_FALSE(h.OverQuota()) << "below the minimum page count the quota is not asked";
    // The minimum is set by a free function and not on h, so the huge value is taken back here to
    // keep it from outlasting this check.
    ovheap_set_quota_min_pages(0);
    OVHeap d;
    d.InitDefault();
    // A default heap takes the general piece limit, where InitOnHeap above gave the database
    // limit.
    EXPECT_EQ(d.max_piece(), heap_max_piece_size());
}

// Follows one object from creation to deletion. AddRef returns the count before its step and
// Release the count after it, so the two results cannot be compared directly.
TEST(SqlServices, CollationService) {
    Coll latin("1252LATIN1", 'n');
    ASSERT_TRUE(latin.ok);
    auto *c = new ORVACollation(latin.get());
    EXPECT_EQ(c->AddRef(), 1u) << "the count before the increment";
    EXPECT_EQ(c->refs(), 2u);
    void *out = nullptr;
    ASSERT_TRUE(c->QueryInterface(&kIDBCollationId, &out));
    EXPECT_EQ(c->refs(), 3u);
    // A refused query must add no reference; the three releases at the end, giving 2, 1 and 0,
    // would show one.
    EXPECT_FALSE(c->QueryInterface(&kIDBHeapId, &out));
    EXPECT_EQ(c->CompareText("abc", "ABC"), 0);
    EXPECT_LT(c->CompareText("abc", "abd"), 0);
    // Only the first 3 characters count, so the differing x and y are not reached.
    EXPECT_EQ(c->CompareTextN("abcx", "ABCy", 3), 0);
    const uint8_t a[] = "a", seven[] = "7", dash[] = "-";
    EXPECT_EQ(c->IsClass20(a, 1), 0x20);
    EXPECT_EQ(c->IsClass20(seven, 1), 0);
    EXPECT_EQ(c->IsClass40(seven, 1), 0x40);
    EXPECT_EQ(c->IsClass40(a, 1), 0);
    // The combined test returns the bit of the class that matched, 0x20 for a letter or 0x40 for a
    // digit, and 0 for neither.
    EXPECT_EQ(c->IsClass60(a, 1), 0x20);
    EXPECT_EQ(c->IsClass60(seven, 1), 0x40);
    EXPECT_EQ(c->IsClass60(dash, 1), 0);
    EXPECT_EQ(c->ExtraBytes('a'), 0);
    EXPECT_FALSE(c->IsMultiByte());
    char buf[16];
    // The result is the length without the NUL, which is written too, as the string comparison
    // needs it.
    EXPECT_EQ(c->ToUpper("MixEd", buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "MIXED");
    EXPECT_EQ(c->ToLower("MixEd", buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "mixed");
    EXPECT_EQ(c->Collation(), latin.get());
    EXPECT_EQ(c->Release(), 2u);
    EXPECT_EQ(c->Release(), 1u);
    EXPECT_EQ(c->Release(), 0u);  // deleted
    Coll utf8("UTF8", 'n');
    ASSERT_TRUE(utf8.ok);
    ORVACollation *u = new ORVACollation(utf8.get());
    EXPECT_TRUE(u->IsMultiByte());
    // 0xE6 leads a three-byte UTF-8 sequence, so two bytes follow it.
    EXPECT_EQ(u->ExtraBytes(0xE6), 2);
    u->Release();
}

// Takes one string through idle, writing, finished and reading, and checks in each state that
// calls belonging to another one are refused.
TEST(SqlServices, StringServiceWritesAndReads) {
    RequestHeap heap;
    OVHeap h;
    h.InitOnHeap(heap.owner());
    auto *s = new ORVAString;
    uint8_t b;
    EXPECT_FALSE(s->PutByte('x')) << "idle";
    EXPECT_FALSE(s->GetByte(&b));
    EXPECT_FALSE(s->Finish());
    EXPECT_FALSE(s->Discard());
    EXPECT_EQ(s->Length(), 0u);
    // Inline bytes only: spilling to temporary pages needs a database's
    // temporary file (the temporary-string tests cover that).
    ASSERT_TRUE(s->BeginWrite(200, &h));
    std::string text(150, 'q');
    // Breaks up the run of equal bytes with a letter at each seventh place (a, h, o, v, c and so
    // on), so that lost or shifted bytes show up in the comparison.
    for (size_t i = 0; i < text.size(); i += 7) text[i] = char('a' + i % 26);
    EXPECT_TRUE(s->PutByte(uint8_t(text[0])));
    EXPECT_TRUE(s->PutBytes(text.data() + 1, uint32_t(text.size() - 1)));
    EXPECT_FALSE(s->GetByte(&b)) << "reading while writing";
    EXPECT_TRUE(s->Finish());
    EXPECT_EQ(s->Length(), text.size());
    a_string *str = s->String();
    ASSERT_NE(str, nullptr);
    EXPECT_TRUE(s->BeginRead());
    EXPECT_FALSE(s->PutByte('x')) << "writing after BeginRead";
    // One byte shorter than the text, which leaves exactly the last byte for GetByte.
    std::string back(text.size() - 1, '\0');
    ASSERT_TRUE(s->GetBytes(&back[0], uint32_t(back.size())));
    EXPECT_TRUE(s->GetByte(&b)) << "the last byte";
    back += char(b);
    EXPECT_EQ(back, text);
    EXPECT_FALSE(s->GetByte(&b)) << "then the end";
    EXPECT_TRUE(s->Finish());
    // Another reader over the same string through AttachForRead.
    ORVAString reader;
    // A refused attach leaves the added reference with the caller, hence the release that follows.
    // BeginRead then makes the reader active and the same call is accepted.
    EXPECT_FALSE(reader.AttachForRead(dbstr_ref(str))) << "not active";
    dbstr_release(str);
    reader.BeginRead();
    EXPECT_TRUE(reader.AttachForRead(dbstr_ref(str)));
    char first[4];
    ASSERT_TRUE(reader.GetBytes(first, 4));
    EXPECT_EQ(std::string(first, 4), text.substr(0, 4));
    EXPECT_TRUE(reader.Finish());
    // Discard lets go of the string, so str must not be used from here on.
    EXPECT_TRUE(s->Discard());
    EXPECT_EQ(s->String(), nullptr);
    EXPECT_EQ(s->Release(), 0u);
}

}  // namespace
