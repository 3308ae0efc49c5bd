// Typed access and setters of value records: the range-checked integer and
// double stores (an out-of-range double raises the overflow row and keeps
// the value), binary images of every class converting their data, reading a
// file only with the right to read server files, and the accessors' edge
// cases.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/server_files.h"
#include "engine/values/datetime.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using value_test::fresh;
using value_test::inline_value;
using value_test::RequestHeap;

// Rebuilds a double from the two halves a value keeps it in: word1 is the high 32 bits, word0 the
// low 32. memcpy moves the bit pattern without breaking aliasing rules. Swapping the halves would
// give an unrelated number.
double double_of(const a_value &v) {
    const uint64_t b = (uint64_t(v.word1) << 32) | uint32_t(v.word0);
    double d;
    memcpy(&d, &b, 8);
    return d;
}

// Reads word0 as a pointer to the numeric buffer, so it must be called on a value whose store
// built such a buffer, not on an inline one. A result length of zero or less becomes an empty
// string, which then fails the comparison in the caller.
std::string decimal_text(const a_value &v) {
    char out[300];
    const int n = dec_to_text(reinterpret_cast<a_numeric_buffer *>(v.word0)->payload, out, 299);
    return std::string(out, size_t(n > 0 ? n : 0));
}

// Each row gives a domain, an input and the words expected if it fits. Narrow signed values are
// stored sign-extended: -32768 in domain 3 becomes 0xFFFF8000, and -2 in domain 7 fills both words
// as FFFFFFFE and FFFFFFFF. Domains 10 and 13 refuse even a plain 5.
TEST(ValueConvert, RangeCheckedIntegerStores) {
    RequestHeap heap;
    struct Case {
        int domain;
        int64_t x;
        bool ok;
        uint32_t w0, w1;
    } cases[] = {
        {1, 2, false, 0, 0},
        {1, 1, true, 1, 0},
        {2, 255, true, 255, 0},
        {2, 256, false, 0, 0},
        {3, -32768, true, 0xFFFF8000u, 0},
        {3, 32768, false, 0, 0},
        {4, 65535, true, 65535, 0},
        {4, -1, false, 0, 0},
        {5, INT32_MIN, true, 0x80000000u, 0},
        {5, int64_t(INT32_MAX) + 1, false, 0, 0},
        {6, UINT32_MAX, true, UINT32_MAX, 0},
        {6, -1, false, 0, 0},
        {7, -2, true, 0xFFFFFFFEu, 0xFFFFFFFFu},
        {8, -1, false, 0, 0},
        {10, 5, false, 0, 0},
        {13, 5, false, 0, 0},
    };
    for (const Case &c : cases) {
        // Every row starts from a known integer 77, so a refused store can be shown to have left
        // both domain and word0 as they were.
        a_value v = inline_value(5, 77);
        EXPECT_EQ(val_set_int64(v, c.domain, c.x, heap.owner()), c.ok) << c.domain << " " << c.x;
        if (c.ok) {
            EXPECT_EQ(v.domain, c.domain);
            EXPECT_EQ(uint32_t(v.word0), c.w0);
            // The high word is compared just for the wide domains; for the narrower ones this test
            // makes no demand on word1.
            if (c.domain >= 7) {
                EXPECT_EQ(v.word1, c.w1);
            }
            EXPECT_EQ(v.null, 0);
        } else {
            EXPECT_EQ(v.domain, 5);  // unchanged
            EXPECT_EQ(v.word0, 77u);
        }
    }
    // Domain 9 needs a buffer from the heap, so the value owns something and must be released.
    // Reading it back exactly shows that no digit is lost on the way through the decimal form.
    a_value n = fresh();
    ASSERT_TRUE(val_set_int64(n, 9, -123456789012345LL, heap.owner()));
    EXPECT_EQ(n.owner, VAL_OWNER_BUFFER);
    EXPECT_EQ(decimal_text(n), "-123456789012345");
    int64_t back = 0;
    EXPECT_TRUE(val_get_int64_exact(n, &back));
    EXPECT_EQ(back, -123456789012345LL);
    val_release(n);
    a_value d = fresh();
    // Here the owner is null, as the double is held in the two words. 2 to the power 53 is
    // 9007199254740992, which a double represents exactly, so plain equality is enough.
    ASSERT_TRUE(val_set_int64(d, 12, 1LL << 53, nullptr));
    EXPECT_EQ(double_of(d), 9007199254740992.0);
    // Unchecked stores cut to the class and take the class code as domain.
    a_value b = fresh();
    // The last argument is a class code, and 30 ends up as domain 5. With class 3, 0x18000 loses
    // its upper bits to give 0x8000, which reads as -32768 once sign-extended.
    val_set_integer(b, 0x12345678u, 0, 30);
    EXPECT_EQ(b.domain, 5);
    EXPECT_EQ(b.word0, 0x12345678u);
    val_set_integer(b, 0x18000u, 0, 3);
    EXPECT_EQ(int32_t(b.word0), -32768);
}

// Fractions are dropped toward zero before the range matters: -32768.9 still fits domain 3 and
// 4294967295.5 still fits domain 6. Domain 9 turns into a double of domain 12. Domain 26 counts
// days, so 1.5 is 1.5 * 1440 = 2160 minutes; domain 27 counts seconds, so 125.25 is 2 minutes and
// 5250000 microseconds.
TEST(ValueConvert, DoubleStoresAndTheOverflowRow) {
    struct Case {
        int domain;
        double d;
        int want_domain;
        uint32_t w0, w1;
    } fits[] = {
        {9, 2.5, 12, 0, 0},
        {26, 1.5, 26, 2160, 0},
        {3, -32768.9, 3, 0xFFFF8000u, 0},
        {5, -7.99, 5, uint32_t(-7), 0},
        {8, 1.5e19, 8, 0xCEDC0000u, 0xD02AB486u},
        {1, 1.9, 1, 1, 0},
        {27, 125.25, 27, 2, 5250000},
        {6, 4294967295.5, 6, UINT32_MAX, 0},
    };
    for (const Case &c : fits) {
        // A new request for each row keeps an error raised by one row from being seen by the next.
        a_request req;
        RequestScope scope(&req);
        a_value v = fresh();
        ASSERT_TRUE(val_set_from_double(v, c.domain, c.d)) << c.domain << " " << c.d;
        EXPECT_EQ(v.domain, c.want_domain);
        EXPECT_EQ(v.owner, VAL_OWNER_INLINE);
        // A result of domain 12 is compared as a double, since its table words are left at 0; the
        // others are compared word by word.
        if (c.want_domain == 12) {
            EXPECT_EQ(double_of(v), c.d);
        } else {
            EXPECT_EQ(uint32_t(v.word0), c.w0) << c.domain << " " << c.d;
            if (c.domain == 8 || c.domain == 27) {
                EXPECT_EQ(v.word1, c.w1);
            }
        }
        EXPECT_EQ(err_current_index(), ERR_SUCCESS);
    }
    const struct {
        int domain;
        double d;
    } too_big[] = {{1, 2.0},  {2, 256.0},  {3, 32768.0}, {4, -1.0}, {5, 3e9},  {6, -1.0},   {7, 9.3e18},
                   {8, -1.0}, {8, 1.9e19}, {11, 1e39},   {12, NAN}, {26, 1e7}, {27, -60.0}, {25, 1e300}};
    // These inputs lie outside their domain, by a single unit where that is possible (2.0 for
    // domain 1, 256.0 for domain 2), and NAN counts as out of range too. A failed store must do
    // two things at once: raise the error row and leave the earlier 42 in place.
    for (const auto &c : too_big) {
        a_request req;
        RequestScope scope(&req);
        a_value v = inline_value(5, 42);
        EXPECT_FALSE(val_set_from_double(v, c.domain, c.d)) << c.domain << " " << c.d;
        EXPECT_EQ(err_current_index(), ERR_VALUE_OUT_OF_RANGE) << c.domain << " " << c.d;
        EXPECT_EQ(v.domain, 5);
        EXPECT_EQ(v.word0, 42u);
    }
    a_value s = inline_value(5, 42);
    EXPECT_FALSE(val_set_from_double(s, 13, 1.0));  // no double form: kept
    EXPECT_EQ(s.word0, 42u);

    a_value r = fresh();
    // 1e-40 is below the smallest normal single-precision number, about 1.18e-38, so domain 11
    // refuses it instead of rounding it to zero. A true zero is accepted.
    EXPECT_FALSE(val_set_real(r, 11, 1e-40));
    EXPECT_TRUE(val_set_real(r, 11, 0));
    EXPECT_EQ(r.word0, 0u);
    EXPECT_EQ(r.domain, 11);
}

TEST(ValueConvert, IntegerAndTimestampReads) {
    int64_t x = 0;
    a_value d = fresh();
    ASSERT_TRUE(val_set_real(d, 12, 2.5));
    // False here means inexact, not untouched: x still receives the truncated 2. Callers must look
    // at the result before they trust the number.
    EXPECT_FALSE(val_get_int64_exact(d, &x));
    EXPECT_EQ(x, 2);
    ASSERT_TRUE(val_set_real(d, 12, 3.0));
    EXPECT_TRUE(val_get_int64_exact(d, &x));
    EXPECT_EQ(x, 3);
    ASSERT_TRUE(val_set_real(d, 12, 1e300));
    // A double beyond the 64-bit range is clamped to the largest integer.
    EXPECT_EQ(val_get_int64(d), INT64_MAX);
    // The high word 0x80000001 puts this unsigned value above INT64_MAX. The fallback 5 is not
    // used for it; the read clamps instead. The fallback belongs to the null value below, which
    // reads as 0 when no fallback is given.
    a_value big = inline_value(8, 0, 0x80000001u);
    EXPECT_FALSE(val_get_int64_exact(big, &x));
    EXPECT_EQ(val_get_int64_or(big, 5), INT64_MAX);
    a_value nul = fresh();
    nul.domain = 5;
    EXPECT_EQ(val_get_int64_or(nul, 5), 5);
    EXPECT_EQ(val_get_int64(nul), 0);
    EXPECT_EQ(val_get_int64(inline_value(3, 0xFFFFFFFFu)), -1);

    // A time of day has no date, so the read adds today's: 600 minutes past midnight becomes today
    // + 600. Today is taken both before and after the read, so either day is accepted.
    const uint32_t today = dt_today_minutes();
    a_value t = inline_value(25, 600, 1234);
    const a_timestamp ts = val_get_timestamp(t);
    EXPECT_TRUE(ts.minutes == today + 600 || ts.minutes == dt_today_minutes() + 600);  // midnight race
    EXPECT_EQ(ts.micros, 1234u);
    // Domain 28 has no timestamp form here and yields zero minutes although its words are set,
    // while a date passes its minutes straight through.
    EXPECT_EQ(val_get_timestamp(inline_value(28, 5, 6)).minutes, 0u);
    EXPECT_EQ(val_get_timestamp(inline_value(26, 2880)).minutes, 2880u);
    a_value dt = fresh();
    // One moment, day 3 plus 17 minutes, is split by the last argument: 26 keeps the whole days
    // (4320 minutes), 25 keeps the rest of the day (17 minutes) and the 9 microseconds.
    val_set_datetime(dt, 1440 * 3 + 17, 9, 26);
    EXPECT_EQ(dt.word0, 1440u * 3);
    val_set_datetime(dt, 1440 * 3 + 17, 9, 25);
    EXPECT_EQ(dt.word0, 17u);
    EXPECT_EQ(dt.word1, 9u);
    // 10 days and 720 minutes are 10.5 days, and the estimate comes back as the whole number 11.
    // The timestamp below is counted in seconds: 2 * 60 + 3 = 123.
    a_value date = inline_value(26, 1440 * 10 + 720);
    EXPECT_EQ(val_to_estimate(date), 11.0);
    a_value stamp = inline_value(27, 2, 3000000);
    EXPECT_EQ(val_to_estimate(stamp), 123.0);
}

// Binary images convert their data for every class: a numeric, date, time
// or timestamp image replaces whatever the value held before (no stale
// string or owner kind left behind).
TEST(ValueConvert, BinaryImagesConvertTheirData) {
    RequestHeap heap;
    // Gives each case a value that already holds a heap string, so a conversion that forgets to
    // reset the owner or a word would show up.
    auto holding_string = [&]() {
        a_value v = fresh();
        EXPECT_TRUE(val_set_cstring(v, heap.owner(), "stale bytes", 14));
        return v;
    };
    a_value v = holding_string();
    uint8_t d[20];
    ASSERT_TRUE(dec_from_text("-1234.5", 0, d, 10, nullptr));
    // The image is a count byte, one more byte and then that many digits, hence d[0] + 2 bytes.
    // The precision and scale come from the digits: 1234.5 has five digits, one of them after the
    // point, packed as 5 | (1 << 8).
    ASSERT_TRUE(val_set_from_binary(v, 10, d, size_t(d[0]) + 2));
    EXPECT_EQ(v.owner, VAL_OWNER_BUFFER);
    EXPECT_EQ(v.domain, 10);
    EXPECT_EQ(decimal_text(v), "-1234.5");
    EXPECT_EQ(v.prec_scale, 5 | (1 << 8));
    val_release(v);

    // The images are little-endian: 40 0B 00 00 is 0x0B40, or 2880 minutes. A two-byte FF FF is
    // sign-extended to a full word, and class 30 is stored as domain 5, as with the integer
    // setter.
    struct Fixed {
        int domain;
        std::vector<uint8_t> image;
        int want_domain;
        uint32_t w0, w1;
    } fixed[] = {
        {26, {0x40, 0x0B, 0x00, 0x00}, 26, 2880, 0},
        {25, {0x3C, 0, 0, 0, 0x10, 0x27, 0, 0}, 25, 60, 10000},
        {27, {1, 2, 3, 4, 5, 6, 7, 8}, 27, 0x04030201u, 0x08070605u},
        {30, {1, 2, 3, 4}, 5, 0x04030201u, 0},
        {3, {0xFF, 0xFF}, 3, 0xFFFFFFFFu, 0},
        {11, {0, 0, 0x80, 0x3F}, 11, 0x3F800000u, 0},
        {29, {5, 0, 0, 0, 1, 0, 2, 1}, 29, 5, 1u | (0x0102u << 16)},
    };
    for (const Fixed &f : fixed) {
        a_value x = holding_string();
        ASSERT_TRUE(val_set_from_binary(x, f.domain, f.image.data(), f.image.size())) << f.domain;
        EXPECT_EQ(x.owner, VAL_OWNER_INLINE) << f.domain;
        EXPECT_EQ(x.domain, f.want_domain);
        EXPECT_EQ(uint32_t(x.word0), f.w0) << f.domain;
        EXPECT_EQ(x.word1, f.w1) << f.domain;
    }
    a_value s = fresh();
    // The array has no terminating zero, so the length argument alone bounds the string. The
    // domain asked for is 16, but the short text comes back as 13.
    const uint8_t text[] = {'a', 'b', 'c'};
    ASSERT_TRUE(val_set_from_binary(s, 16, text, 3));
    EXPECT_EQ(s.domain, 13);
    EXPECT_TRUE(val_equals_cstr(s, "abc"));
    EXPECT_TRUE(val_equals_cstr_nocase(s, "ABC"));
    EXPECT_FALSE(val_equals_cstr(s, "abcd"));
    val_release(s);

    // Images too short for their class, a digit above 99 and domain "any"
    // give a null value and false instead of reading past the image.
    a_value bad = holding_string();
    EXPECT_FALSE(val_set_from_binary(bad, 27, text, 3));
    EXPECT_TRUE(bad.null);
    EXPECT_EQ(bad.domain, 27);
    const uint8_t digit[] = {1, 0xC0, 100};
    EXPECT_FALSE(val_set_from_binary(bad, 9, digit, 3));
    EXPECT_TRUE(bad.null);
    // The count byte promises three digits while one follows, so the length has to be checked
    // against the count and not just against a minimum size.
    const uint8_t cut[] = {3, 0xC0, 1};
    EXPECT_FALSE(val_set_from_binary(bad, 9, cut, 3));
    a_value any = holding_string();
    EXPECT_FALSE(val_set_from_binary(any, 0, text, 3));
    EXPECT_TRUE(any.null);
}

// mkdtemp writes the chosen name over the X characters, so it needs a writable, zero-terminated
// copy of the template. An empty ORV_TEST_TMP counts as unset. The caller has to remove the
// directory.
std::string temp_dir() {
    const char *base = getenv("ORV_TEST_TMP");
    std::string t = std::string(base && *base ? base : "/tmp") + "/value-file.XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    EXPECT_NE(mkdtemp(b.data()), nullptr);
    return b.data();
}

// The permission check is a plain function without captured state, so its answer and its call
// count live in these globals. The test sets them before each use.
bool g_may_read = false;
int g_asked = 0;
bool answer_check() {
    ++g_asked;
    return g_may_read;
}

// A file name from SQL reaches the file system only with the right to read
// server files; without a check installed every read is refused.
TEST(ValueConvert, ReadingAFileNeedsTheRightToReadServerFiles) {
    RequestHeap heap;
    const std::string dir = temp_dir();
    const std::string path = dir + "/data with spaces.bin";
    std::string content;
    // Since 7 is odd, 1000 steps of it run through all 256 byte values, zero included, so a read
    // that stopped at a zero byte or translated characters would fail. The temporary stream closes
    // at the end of its statement, which puts the data on disk before the first read.
    for (int i = 0; i < 1000; i++) content += char(i * 7);
    std::ofstream(path, std::ios::binary) << content;

    a_value name = fresh();
    ASSERT_TRUE(val_set_cstring(name, heap.owner(), path.c_str(), 15));
    {
        a_request req;
        RequestScope scope(&req);
        perm_set_server_file_read_check(nullptr);
        // The value starts as an integer to show that a refused read does not keep it: it becomes
        // a null of domain 15, unlike the numeric setters, which leave the old value alone.
        a_value v = inline_value(5, 3);
        EXPECT_FALSE(val_set_from_file(v, name, heap.owner()));
        EXPECT_TRUE(v.null);
        EXPECT_EQ(v.domain, 15);
        EXPECT_EQ(err_current_index(), ERR_PERMISSION);
    }
    perm_set_server_file_read_check(answer_check);
    {
        a_request req;
        RequestScope scope(&req);
        g_may_read = false;
        g_asked = 0;
        a_value v = fresh();
        EXPECT_FALSE(val_set_from_file(v, name, heap.owner()));
        // The check is asked exactly once for the read, and its refusal raises the same error as
        // having no check at all.
        EXPECT_EQ(g_asked, 1);
        EXPECT_EQ(err_current_index(), ERR_PERMISSION);
    }
    {
        a_request req;
        RequestScope scope(&req);
        g_may_read = true;
        a_value v = fresh();
        ASSERT_TRUE(val_set_from_file(v, name, heap.owner()));
        EXPECT_EQ(v.domain, 15);
        // The length is asserted first, because the memcmp after it would otherwise read beyond a
        // shorter value.
        ASSERT_EQ(val_string_length(v), content.size());
        EXPECT_EQ(memcmp(val_get_bytes(v), content.data(), content.size()), 0);
        EXPECT_EQ(err_current_index(), ERR_SUCCESS);
        val_release(v);
        // A file that is not there, or a directory, gives NULL and no error.
        a_value missing = fresh(), folder = fresh();
        ASSERT_TRUE(val_set_cstring(missing, heap.owner(), (dir + "/none").c_str(), 15));
        ASSERT_TRUE(val_set_cstring(folder, heap.owner(), dir.c_str(), 15));
        EXPECT_FALSE(val_set_from_file(v, missing, heap.owner()));
        EXPECT_TRUE(v.null);
        EXPECT_FALSE(val_set_from_file(v, folder, heap.owner()));
        EXPECT_EQ(err_current_index(), ERR_SUCCESS);
        val_release(missing);
        val_release(folder);
    }
    // The check is process-wide state, so it is taken out again before later tests run. The file
    // goes before its directory, as rmdir removes only an empty one.
    perm_set_server_file_read_check(nullptr);
    val_release(name);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace
