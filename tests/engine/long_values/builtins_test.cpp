// The string built-ins over stored long values (plain and compressed, read
// through the long-value store) give what they give over a flat copy of the
// same bytes: substrings, left and right, lengths, case, trims, reversal,
// repetition, the searches (locate, charindex, patindex, replace), the
// sound-alike code and character-set conversion, on UTF-8 text of one- to
// four-byte characters.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/expr/dfe_domain.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_string_shape.h"
#include "engine/values/compare_convert.h"
#include "engine/values/temp_string.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/long_values/long_value_fixture.h"
#include "tests/engine/value_strings/value_test_support.h"

// These are declared by hand so that their addresses can go into the call table. Each takes its
// arguments and leaves its result through the call frame, so a single `run` can drive them all,
// whatever their argument lists.
int fcn_substr(dfm_CallFrame *frame);
int fcn_byte_substr(dfm_CallFrame *frame);
int fcn_left(dfm_CallFrame *frame);
int fcn_right(dfm_CallFrame *frame);
int fcn_char_length(dfm_CallFrame *frame);
int fcn_upper(dfm_CallFrame *frame);
int fcn_ltrim(dfm_CallFrame *frame);
int fcn_rtrim(dfm_CallFrame *frame);
int fcn_reverse(dfm_CallFrame *frame);
int fcn_repeat(dfm_CallFrame *frame);
int fcn_locate(dfm_CallFrame *frame);
int fcn_charindex(dfm_CallFrame *frame);
int fcn_patindex(dfm_CallFrame *frame);
int fcn_replace(dfm_CallFrame *frame);
int fcn_soundex(dfm_CallFrame *frame);
int fcn_csconvert(dfm_CallFrame *frame);

namespace {

// One argument of a call: a string (the long value when `subject`), or an
// int.
struct Arg {
    // `run` tests `is_int` first, then `subject`, then `compiled`; an argument with none of them
    // set is passed as plain text. For a subject, `text` is ignored.
    bool subject = false;
    std::string text;
    bool is_int = false;
    int32_t number = 0;
    bool compiled = false;  // text is a LIKE pattern, compiled in search form
};
// Carries no bytes itself. `run` fills in the string it is given, which lets one `Call` be run
// unchanged over the flat copy and over the stored values.
Arg S() {
    Arg a;
    a.subject = true;
    return a;
}
Arg T(const std::string &t) {
    Arg a;
    a.text = t;
    return a;
}
Arg N(int32_t n) {
    Arg a;
    a.is_int = true;
    a.number = n;
    return a;
}
// The text is the pattern's source; `run` compiles it just before the call. The patindex calls
// pass the same pattern twice, as text first and in this form last.
Arg C(const std::string &t) {
    Arg a;
    a.text = t;
    a.compiled = true;
    return a;
}

// `result` is the type given to the frame's result domain, and `name` serves failure messages
// only.
struct Call {
    const char *name;
    int (*callback)(dfm_CallFrame *);
    int result;
    std::vector<Arg> args;
};

class BlobBuiltins : public LongValueFixture {
protected:
    void SetUp() override {
        LongValueFixture::SetUp();
        ASSERT_TRUE(utf8.ok);
        collations = a_value_collations{utf8.get(), utf8.get(), utf8.get(), false};
        // The resolver is a lambda without captures and cannot reach the fixture object, so the
        // collations are handed to it through this static pointer.
        current = &collations;
        val_set_collation_resolver([]() { return current; });
    }
    void TearDown() override {
        // `current` still points into this fixture after the test, so the resolver must be gone
        // before the fixture is destroyed.
        val_set_collation_resolver(nullptr);
        LongValueFixture::TearDown();
    }

    // Writes the bytes as a column value into `row`, then returns a heap string cloned from the
    // row's value. The caller releases the string, and keeps `col` and `row` alive until then. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    a_string *stored(a_blob_column *col, const std::vector<uint8_t> &bytes, std::vector<uint8_t> *row) {
        MemoryString src(bytes.data(), uint32_t(bytes.size()));
        EXPECT_NE(store_into(row, col, &src), 0u);
        PhysString phys(store.get(), table.get(), col, row->data());
        EXPECT_EQ(phys.length, bytes.size());
        return phys.clone_to_heap(nullptr, false);
    }

    // Returns a flat string on the request heap; whoever receives it has to release it or hand it
    // to a value.
    a_string *temp(const std::string &t) {
        return dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()), heap.owner());
    }

    // The call's result as text ("NULL", digits, or the bytes), "E<entry>"
    // when it raised.
    std::string run(const Call &c, a_string *subject) {
        dfv_RowValuesSmall args(uint32_t(c.args.size()));
        for (size_t i = 0; i < c.args.size(); ++i) {
            const Arg &a = c.args[i];
            a_value v;
            val_init(v);
            if (a.is_int) {
                val_set_int32(v, 5, a.number);
            } else if (a.subject) {
                // The extra reference belongs to this argument. Without it, releasing the value
                // below would use up the caller's reference, and the subject is needed again for
                // the next call.
                val_set_string(v, dbstr_ref(subject), 16);
            } else if (a.compiled) {
                // Only the source of the compiled form, so it is released as soon as the
                // compilation is done; `out` is what the argument carries.
                a_string *pattern = temp(a.text);
                a_string *out = eval_new_temp_string(heap.owner(), 256);
                EXPECT_TRUE(dfm_compilePattern(utf8.get(), pattern, nullptr, out, 256, 1)) << a.text;
                dbstr_release(pattern);
                val_set_string(v, out, 23);
            } else {
                val_set_string(v, temp(a.text), 15);
            }
            args.SetValue(uint32_t(i), v);
            val_release(v);
        }
        a_dfe_domain d;
        dfe_domain_init(&d, c.result, -1, 0, 0);
        dfm_CallFrame f(d, &args);
        f.callback = c.callback;
        dfm_CallContext ctx{heap.owner(), nullptr, nullptr, 0, {}};
        f.Call(&ctx);
        if (error_pending()) {
            // The error is cleared once its entry is noted, or the next call would be reported as
            // failed too.
            const std::string e = "E" + std::to_string(request.error.entry);
            clear_error();
            return e;
        }
        const a_value &r = f.result;
        if (r.null) return "NULL";
        if (r.owner == VAL_OWNER_STRING) {
            auto *s = reinterpret_cast<a_string *>(r.word0);
            std::string out(s->length, '\0');
            // Shrinks the text to the bytes actually read, so a short read shows up as a
            // difference in size.
            if (s->length != 0) out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length));
            return out;
        }
        return std::to_string(int32_t(r.word0));
    }

    value_test::Coll utf8{"UTF8", 'A'};
    value_test::RequestHeap heap;
    a_value_collations collations{};
    static const a_value_collations *current;
};
const a_value_collations *BlobBuiltins::current = nullptr;

TEST_F(BlobBuiltins, StoredValuesGiveWhatTheirFlatCopiesGive) {
    // About 200 KB of one- to four-byte characters, blank runs at both ends,
    // a marker near the middle and one near the end.
    const char *glyphs[] = {"a", "b", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "z", " "};
    std::mt19937 rng(81);
    // The seven glyphs take 13 bytes together, so 100000 bytes hold about 54,000 characters, and
    // character and byte positions drift far apart. As a glyph adds at most four bytes, the first
    // marker starts between bytes 100000 and 100003.
    std::string text = "   ";
    while (text.size() < 100000) text += glyphs[rng() % 7];
    text += "MARK\xe2\x82\xac" "ONE";
    while (text.size() < 200000) text += glyphs[rng() % 7];
    text += "MARK\xe2\x82\xac" "TWO  ";
    const std::vector<uint8_t> bytes(text.begin(), text.end());

    // The numbers reach for edges: negative starts and lengths, and 99990 with 2147483647, whose
    // sum exceeds an int32. One replace shrinks the text (five bytes to one), the other grows it
    // (one byte to eight). The checks below pick results by position, so a new row belongs at the
    // end.
    const std::vector<Call> calls = {
        {"substr", fcn_substr, 15, {S(), N(1000), N(5000)}},
        {"substr", fcn_substr, 15, {S(), N(-3000), N(2000)}},
        {"substr", fcn_substr, 15, {S(), N(150000), N(-40000)}},
        {"substr", fcn_substr, 16, {S(), N(99990), N(2147483647)}},
        {"byte_substr", fcn_byte_substr, 15, {S(), N(777), N(9999)}},
        {"left", fcn_left, 16, {S(), N(12345)}},
        {"right", fcn_right, 16, {S(), N(4321)}},
        {"char_length", fcn_char_length, 5, {S()}},
        {"upper", fcn_upper, 16, {S()}},
        {"ltrim", fcn_ltrim, 16, {S()}},
        {"rtrim", fcn_rtrim, 16, {S()}},
        {"reverse", fcn_reverse, 16, {S()}},
        {"repeat", fcn_repeat, 16, {S(), N(3)}},
        {"locate", fcn_locate, 5, {S(), T("MARK\xe2\x82\xac"), N(0)}},
        {"locate", fcn_locate, 5, {S(), T("MARK\xe2\x82\xac"), N(100000)}},
        {"locate", fcn_locate, 5, {S(), T("MARK\xe2\x82\xac"), N(-1)}},
        {"locate", fcn_locate, 5, {S(), T("\xe2\x82\xac\xf0\x9d\x84\x9e"), N(-20)}},
        {"charindex", fcn_charindex, 5, {T("TWO"), S()}},
        {"patindex", fcn_patindex, 5, {T("%MARK_ONE%"), S(), C("%MARK_ONE%")}},
        {"patindex", fcn_patindex, 5, {T("%K_TWO%"), S(), C("%K_TWO%")}},
        {"patindex", fcn_patindex, 5, {T("%NONE%"), S(), C("%NONE%")}},
        {"replace", fcn_replace, 16, {S(), T("\xc3\xa9\xe2\x82\xac"), T("#")}},
        {"replace", fcn_replace, 16, {S(), T("a"), T("\xf0\x9d\x84\x9e\xf0\x9d\x84\x9e")}},
        {"soundex", fcn_soundex, 3, {S()}},
        {"csconvert", fcn_csconvert, 23, {S(), T("UTF-16")}},
    };
    a_string *flat = temp(text);
    ASSERT_NE(flat, nullptr);
    std::vector<std::string> want;
    for (const Call &c : calls) {
        want.push_back(run(c, flat));
        EXPECT_NE(want.back(), "NULL") << c.name;
        // Looks only at the first character, so a call whose proper result begins with a capital E
        // would fail here as well.
        EXPECT_NE(want.back()[0], 'E') << c.name;
    }
    // The searches find what the text holds.
    EXPECT_NE(want[13], "0");
    // A start of -1 must find another marker than a start of 0 does.
    EXPECT_NE(want[15], want[13]);
    // The `_` has to match the three-byte euro sign as one character for both searches to agree.
    EXPECT_EQ(want[18], want[13]);
    // "ONE" is in the text, but follows a euro sign and never an N.
    EXPECT_EQ(want[20], "0");
    for (bool compressed : {false, true}) {
        a_blob_column col;
        col.is_char = true;
        col.collation = utf8.get();
        col.piece_index = true;
        col.compressed = compressed;
        std::vector<uint8_t> row;
        a_string *s = stored(&col, bytes, &row);
        ASSERT_NE(s, nullptr);
        for (size_t i = 0; i < calls.size(); ++i) {
            const std::string got = run(calls[i], s);
            // A plain comparison with sizes in the message; EXPECT_EQ would print both strings,
            // hundreds of kilobytes long.
            EXPECT_TRUE(got == want[i]) << calls[i].name << " (call " << i << ", compressed " << compressed
                                        << "): " << got.size() << " bytes against " << want[i].size();
        }
        dbstr_release(s);
    }
    dbstr_release(flat);
}

}  // namespace
