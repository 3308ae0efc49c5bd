// sortkey and compare over the connection's sort-key context (see
// sortkey_builtins.h).
#include "engine/builtins/sortkey_builtins.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/builtin_value_io.h"
#include "engine/builtins/sortkey_collations_gen.h"
#include "engine/builtins/storage_class_ids.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_error.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/etc/icu_collation.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/conv_streams.h"
#include "utils/streams/ut_stream.h"

namespace {

// Turns strings into binary sort keys and compares strings under a chosen collation. Both
// built-ins first call prepare, which has PrepareSortKey turn the collation argument into one of
// the Use methods of the connection's SortKeyContext; sortkey_of_value then runs the string
// through the character set converter and the collation in MakeKey. The context is kept between
// calls and remembers its last choice, so repeated calls with the same collation skip the setup.
// Its state tells what is ready: a row index of this table from 0 up, -1 nothing, -2 a borrowed
// collation, -3 one built from a text.
const SortKeyCollation kCollations[] = {SORTKEY_COLLATION_ROWS};
// The lookups below loop up to SORTKEY_COLLATION_COUNT and state holds an index into this table,
// so the count and the generated rows must agree.
static_assert(sizeof kCollations / sizeof kCollations[0] == SORTKEY_COLLATION_COUNT, "one row a collation");

enum : int {
    ERR_SORTKEY_BAD_ARGUMENT = 59,  // SQLCODE -1090
    ERR_SORTKEY_FALLBACK = 33,      // SQLCODE -1116: a table row's ICU collator opened with a fallback
    WARN_SORTKEY_FALLBACK = 754,    // SQLCODE 201: a collation text's collator opened with a fallback
};

// Relies on the integer classes having consecutive ids from BIT to UBIG.
bool is_integer_class(int c) { return c >= storage_class_ids::BIT && c <= storage_class_ids::UBIG; }

// A pending warning does not count. After a fallback warning, a later failure must still raise an
// error of its own.
bool error_pending() { return err_pending() && err_entry_is_error(uint32_t(err_current_index())); }

// A collation text that is a decimal number (leading white space and a sign
// allowed) followed only by blanks.
bool decimal_number(const char *text, int64_t *out) {
    // Takes "  -12  " as -12, but refuses "12a", "+ 5" and a text without digits. The output is
    // written only on success.
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    int64_t n = 0;
    while (*p >= '0' && *p <= '9') {
        // Further digits are read but no longer added once the value reaches 10^12, so it stays
        // below 10^13 and can't overflow. Such a value is no longer exact.
        if (n < 1000000000000LL) n = n * 10 + (*p - '0');
        ++p;
    }
    while (*p == ' ') ++p;
    if (*p != 0) return false;
    *out = negative ? -n : n;
    return true;
}

// What the lookups by name with tailoring fill: the context's record,
// starting from the options a collation text gets before its own.
class TailoringSink final : public CollationTailoringSink {
public:
    explicit TailoringSink(CollationTailoring *t) : t_(t) {}
    bool Parse(const char *text, bool legacy) override { return t_->Parse(text, legacy ? 1 : 0) == 1; }
    // The same starting options that UseSpec sets before the lookup.
    void SetEmpty() override { t_->Init('A', 'y', 'p'); }
    // Replaces these two options and leaves whatever else the record holds.
    void SetCaseAndAccent(char case_code, char accent_code) override {
        t_->case_option = case_code;
        t_->accent_option = accent_code;
    }

private:
    CollationTailoring *t_;
};

// The bytes of a string, converted when the holder converts.
class ConvertedReader {
public:
    ConvertedReader(a_string *s, CSConverter *holder, bool identity)
        : reader_(s), conv_(holder, reader_.get()), in_(identity ? static_cast<UTIStream *>(reader_.get()) : &conv_),
          buffered_(in_, window_, sizeof window_) {}
    UTIStream *stream() { return in_; }
    UTBufferedIStream *buffered() { return &buffered_; }

private:
    DbStringReader reader_;
    CSConvIStream conv_;
    UTIStream *in_;
    uint8_t window_[SORTKEY_BUFFER];
    UTIStreamBuffer buffered_;
};

// Having no converter at all counts as identity, so callers may use converter-> only after this
// returned false.
bool converter_is_identity(CSConverter &c) { return c.converter() == nullptr || c.converter()->IsIdentity(); }

// The connection owns the context. With create false this only looks, and returns null when none
// was made before or the allocation failed.
SortKeyContext *context_of(Connection *connection, bool create) {
    if (connection == nullptr) return nullptr;
    if (!connection->sort_key_context && create) {
        SortKeyContext *made = new (std::nothrow) SortKeyContext();
        if (made == nullptr) return nullptr;
        connection->sort_key_context.reset(made);
    }
    return static_cast<SortKeyContext *>(connection->sort_key_context.get());
}

// The character set of the call's first argument: the database's NCHAR set
// for nstring, else its CHAR set.
const CharsetDef *argument_charset(dfm_CallFrame *frame) {
    // Every class other than NSTR is treated as STR, so a first argument that is not a string type
    // uses the CHAR set.
    const int c = blt_arg_class(frame, 0) == storage_class_ids::NSTR ? storage_class_ids::NSTR : storage_class_ids::STR;
    const CharsetDef *cs = dtype_charset_info(dtype_class(c));
    return cs != nullptr ? cs : cs_context().default_charset();
}

// -1090 naming argument `position` (1-based) with its text: an int in
// decimal, a string's first 128 bytes, "0" when the call has none.
void raise_bad_argument(dfm_CallFrame *frame, const char *name, uint32_t position) {
    char pos[16], number[32];
    snprintf(pos, sizeof pos, "%u", position);
    std::string text = "0";
    // An omitted collation keeps the text "0", which is the number PrepareSortKey uses in its
    // place.
    if (position <= frame->ArgCount()) {
        const a_value &v = *frame->GetArg(position - 1);
        if (is_integer_class(blt_arg_class(frame, position - 1))) {
            snprintf(number, sizeof number, "%lld", static_cast<long long>(val_get_int64(v)));
            text = number;
        } else if (blt_arg_text(frame, position - 1, &text)) {
            // The cut counts bytes and may fall inside a multi-byte character.
            if (text.size() > 128) text.resize(128);
        }
    }
    err_raise3(ERR_SORTKEY_BAD_ARGUMENT, name, pos, text.c_str());
}

// Step 2 of both built-ins: the context ready for the first argument's
// character set under the collation argument, else the error and NULL.
SortKeyContext *prepare(dfm_CallFrame *frame, const char *name, uint32_t collation_position) {
    Connection *connection = blt_current_connection(frame);
    const a_value *collation = frame->ArgCount() >= collation_position ? frame->GetArg(collation_position - 1) : nullptr;
    // PrepareSortKey has already created the context if it succeeded, so this call only fetches
    // it.
    if (PrepareSortKey(connection, argument_charset(frame), collation)) return context_of(connection, false);
    // A step below may have raised a more exact error, such as the fallback error of a table row;
    // it is kept, and the general one is raised only when there is none.
    if (!error_pending()) raise_bad_argument(frame, name, collation_position);
    // The result is settled here, so callers return 0 on a null context without touching the frame
    // again.
    frame->SetResultNull();
    return nullptr;
}

}  // namespace

int sortkey_collation_count() { return SORTKEY_COLLATION_COUNT; }
// The index must lie between 0 and sortkey_collation_count() - 1; it is used as given.
const SortKeyCollation &sortkey_collation(int index) { return kCollations[index]; }

SortKeyContext::SortKeyContext() { Init(); }

// The own collation lives in storage inside the context and needs its explicit teardown, while
// spec_text came from realloc and goes back through free.
SortKeyContext::~SortKeyContext() {
    converter.Close();
    CloseOwn();
    free(spec_text);
}

// Ends the collation built in place in own: Close first, then the destructor by hand, since no
// delete applies to in-place storage. own_built prevents a second teardown. The collation pointer
// may still aim at own afterwards, so callers either set it anew or leave state at -1.
void SortKeyContext::CloseOwn() {
    if (!own_built) return;
    own.get()->Close();
    own.get()->~UTCollationImplementationBase();
    own_built = false;
}

// State -1 makes MakeKey refuse until one of the Use methods succeeds. The UCA definition is
// looked up here once; if there is none, table rows with a tailoring can't be used.
void SortKeyContext::Init() {
    state = -1;
    collation = nullptr;
    source = target = nullptr;
    converter.Init(&cs_context(), nullptr, nullptr);
    spec_length = 0;
    CloseOwn();
    own_built = coll_init_default(&own, nullptr) != 0;
    binary = true;
    fallback = false;
    uca = coll_find("UCA");
}

// Forgets the choice but keeps the converter object, the built collation and uca. Clearing the
// source and the text also stops the shortcuts in the Use methods from matching an old choice.
void SortKeyContext::Reset() {
    state = -1;
    collation = nullptr;
    source = target = nullptr;
    converter.Select(nullptr, nullptr);
    free(spec_text);
    spec_text = nullptr;
    spec_length = spec_capacity = 0;
    binary = true;
    fallback = false;
}

// Makes the converter go from s to t, and does nothing when it already does so and is valid.
bool SortKeyContext::SelectConverter(const CharsetDef *t, const CharsetDef *s) {
    if (t == target && s == source && converter.converter() != nullptr && converter.converter()->valid) return true;
    target = t;
    source = s;
    const bool ok = converter.Select(t, s) != 0 && converter.converter() != nullptr;
    // A failed pair must not be remembered, or the next call with it could take the converter for
    // ready.
    if (!ok) target = source = nullptr;
    return ok;
}

// Uses a collation that someone else owns, so the pointer is only borrowed and own is released as
// no longer needed.
bool SortKeyContext::UseCollation(const CharsetDef *s, const UTCollationImplementationBase *c) {
    if (c == nullptr) return false;
    // The source must match too: the same collation over another character set needs another
    // converter.
    if (state == -2 && collation == c && source == s) return true;
    // From here on the old choice is being taken apart. With -1 set first, a failure on the way
    // leaves a context that makes no keys instead of a mixed one.
    state = -1;
    // A collation without a character set of its own works on the source's bytes, so source and
    // target are the same.
    if (!SelectConverter(c->charset != nullptr ? c->charset : s, s)) return false;
    CloseOwn();
    collation = c;
    binary = false;
    state = -2;
    return true;
}

bool SortKeyContext::UseNumber(const CharsetDef *s, int64_t number) {
    if (number < 0) return false;
    // Only a state from 0 up may index the table; the negative ones mark other choices.
    if (state >= 0 && kCollations[state].number == number && source == s) return true;
    for (int i = 0; i < SORTKEY_COLLATION_COUNT; ++i)
        if (kCollations[i].number == number) return UseTableEntry(i, s);
    return false;
}

// Activates one table row. A row with a tailoring becomes a UCA collation with the row's options;
// a row without one is binary, its key being the bytes themselves in the character set the row's
// label names.
bool SortKeyContext::UseTableEntry(int index, const CharsetDef *s) {
    if (index < 0 || index >= SORTKEY_COLLATION_COUNT) return false;
    const SortKeyCollation &row = kCollations[index];
    state = -1;
    binary = false;
    if (row.tailoring != nullptr) {
        if (!cs_context().IcuAvailable() || uca == nullptr) return false;
        CollationTailoring t;
        t.Init(row.case_option, row.accent_option, 'i');
        // A tailoring of "UCA" or an empty one adds nothing to the case and accent options set
        // above, so there is nothing to parse.
        if (strcmp(row.tailoring, "UCA") != 0 && row.tailoring[0] != 0 && t.Parse(row.tailoring, 0) != 1) return false;
        if (!BuildCollation(uca, s, &t)) return false;
        // A table row promises one particular order, so a collator opened with a fallback is an
        // error here, while UseSpec only warns.
        if (fallback) {
            err_raise1(ERR_SORTKEY_FALLBACK, row.name);
            return false;
        }
    } else {
        binary = true;
        const CharsetDef *t = s;
        // A row without a label converts nothing: target equals source and the key is made of the
        // string's own bytes.
        if (row.label != nullptr && (t = cs_find_charset(row.label, kSchemeAny)) == nullptr) return false;
        CloseOwn();
        if (!SelectConverter(t, s)) return false;
    }
    state = index;
    spec_length = 0;
    // A binary row has just closed own, so collation becomes null, which MakeKey accepts only with
    // binary set.
    collation = own_built ? own.get() : nullptr;
    return true;
}

// Tries the text as a table row's name in any letter case, then as a number, and last as the name
// of a collation with optional tailoring. A table name therefore wins over a collation of the same
// name.
bool SortKeyContext::UseSpec(const CharsetDef *s, const char *text) {
    if (text == nullptr || text[0] == 0) return false;
    for (int i = 0; i < SORTKEY_COLLATION_COUNT; ++i)
        if (strcasecmp(text, kCollations[i].name) == 0) return UseTableEntry(i, s);
    int64_t number = 0;
    if (decimal_number(text, &number)) return UseNumber(s, number);
    const size_t n = strlen(text);
    // The same text over the same source keeps the built collation. The match is exact in letter
    // case, and a hit also raises no second fallback warning.
    if (state == -3 && spec_length == n && memcmp(spec_text, text, n) == 0 && source == s) return true;
    CollationTailoring t;
    t.Init('A', 'y', 'p');
    TailoringSink sink(&t);
    // The lookup fills t through the sink, so t must have its starting options before and is
    // complete only afterwards.
    const CollationDef *def = coll_find_with_tailoring(text, &sink);
    if (def == nullptr) return false;
    state = -1;
    if (!BuildCollation(def, s, &t)) return false;
    if (fallback) err_raise1(WARN_SORTKEY_FALLBACK, text);
    if (spec_capacity < n + 1) {
        char *grown = static_cast<char *>(realloc(spec_text, n + 1));
        // If realloc fails the old buffer is still owned by spec_text, and state stays -1, so the
        // next call builds again.
        if (grown == nullptr) return false;
        spec_text = grown;
        spec_capacity = n + 1;
    }
    // Copies the terminator as well, hence n + 1 in the capacity test above.
    memcpy(spec_text, text, n + 1);
    spec_length = n;
    // Set last, once the collation and the remembered text belong together.
    state = -3;
    binary = false;
    collation = own.get();
    return true;
}

// Builds a collation in place in own, with a converter to the character set it works in. The
// callers set state to -1 first, since after a failure own may be gone.
bool SortKeyContext::BuildCollation(const CollationDef *def, const CharsetDef *s, const CollationTailoring *tailoring) {
    fallback = false;
    uint8_t table[kCollTableSize];
    const uint8_t *table_text = nullptr;
    const CharsetDef *t = nullptr;
    if (def->kind == 'I') {
        if (!cs_context().IcuAvailable()) return false;
        // ICU can work directly on a single-byte or UTF-8 source, so that set is kept and no
        // conversion is needed. Another source is converted to the definition's set, or to the
        // default one when the definition has none.
        if (s != nullptr && (s->single_byte() || s->id == kCharsetIdUtf8)) t = s;
        else if (def->charset != nullptr) t = def->charset;
        else t = cs_context().default_charset();
    } else {
        if (coll_get_table(def, table) != 1) return false;
        table_text = table;
        t = def->charset;
    }
    if (!SelectConverter(t, s)) return false;
    // own must be torn down before a new object is constructed in the same storage.
    CloseOwn();
    const int r = coll_construct(&own, false, &cs_context(), def, t, table_text, tailoring);
    if (def->kind == 'I') {
        // The ICU object is built whatever the result (0: the tailoring was
        // changed); a collator ICU could not open makes no keys.
        own_built = true;
        // own_built is already true here, so CloseOwn really destroys the object that has no
        // collator.
        if (static_cast<ICUCollation *>(own.get())->collator() == nullptr) {
            CloseOwn();
            return false;
        }
    } else {
        // For the table-driven kinds only a result of 1 means an object exists that must later be
        // torn down.
        own_built = r == 1;
        if (!own_built) return false;
    }
    fallback = own.get()->IsFallback();
    return true;
}

// Writes at most room bytes and returns false when no collation is ready. input_length is the
// string's length in bytes before any conversion.
bool SortKeyContext::MakeKey(uint8_t *buffer, size_t room, size_t *length, UTIStream *in, uint32_t input_length) {
    *length = 0;
    if (state == -1) return false;
    if (!binary && collation == nullptr) return false;
    const bool identity = converter_is_identity(converter);
    // Drops what the converter still holds from the previous string, which would otherwise leak
    // into this key.
    if (!identity) converter->Reset();
    CSConvIStream converted(&converter, in);
    UTIStream *from = identity ? in : &converted;
    // The stream reader counts in 32 bits, so a larger room is limited rather than cut to its low
    // bits.
    const unsigned cap = room < 0xFFFFFFFFu ? unsigned(room) : 0xFFFFFFFFu;
    if (binary) {
        *length = dbstr_read_full(from, buffer, cap);
    } else if (identity) {
        *length = collation->SortKeyStreamSized(buffer, room, in, input_length);
    } else {
        uint8_t window[SORTKEY_BUFFER];
        // A converting stream is read through a window, so the collation does not drive the
        // converter for each small read.
        UTIStreamBuffer buffered(&converted, window, sizeof window);
        *length = collation->SortKeyStreamSized(buffer, room, &buffered, input_length);
    }
    return true;
}

// Compares two strings in full, without the key length limit, under the context as last prepared.
// Returns -1, 0 or 1.
int SortKeyContext::CompareWhole(a_string *a, a_string *b) {
    const bool identity = converter_is_identity(converter);
    // Each string reads through a converter of its own: a converter keeps
    // the state of the text it is converting.
    CSConverter second;
    second.Init(&cs_context(), target, source);
    if (!identity) converter->Reset();
    int r = 0;
    {
        ConvertedReader ra(a, &converter, identity), rb(b, &second, identity);
        if (binary) {
            uint8_t pa[SORTKEY_BUFFER], pb[SORTKEY_BUFFER];
            for (;;) {
                const unsigned na = dbstr_read_full(ra.stream(), pa, sizeof pa);
                const unsigned nb = dbstr_read_full(rb.stream(), pb, sizeof pb);
                const unsigned n = na < nb ? na : nb;
                const int c = memcmp(pa, pb, n);
                // A chunk comes up short only at the end of its string, so different lengths mean
                // one string is a prefix of the other. With a 1024-byte buffer, strings of 1500
                // and 1600 bytes that agree so far read 476 and 576 in the second round, and the
                // shorter sorts first.
                if (c != 0 || na != nb) {
                    r = c != 0 ? c : na < nb ? -1 : 1;
                    break;
                }
                // Both ended together with equal bytes. Strings of exactly one buffer take another
                // round that reads 0 bytes on each side and stops here.
                if (na < sizeof pa) break;
            }
        } else if (collation != nullptr) {
            r = collation->CompareStreams(ra.buffered(), rb.buffered());
        }
    }
    second.Close();
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Chooses the Use method for the collation argument. A null pointer means the argument was omitted
// and selects number 0, while an SQL NULL is refused.
bool PrepareSortKey(Connection *connection, const CharsetDef *source, const a_value *collation) {
    SortKeyContext *k = context_of(connection, true);
    if (k == nullptr) return false;
    if (collation == nullptr) return k->UseNumber(source, 0);
    if (collation->null) return false;
    const int c = val_class_of_domain(collation->domain);
    if (is_integer_class(c)) return k->UseNumber(source, val_get_int64(*collation));
    a_string *s = val_string(*collation);
    if (s == nullptr) return false;
    // At most 65536 bytes are read, and the resize after it trims to what actually arrived.
    std::string text(s->length < 65536 ? s->length : 65536, '\0');
    text.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&text[0]), uint32_t(text.size())));
    // The comparisons below work on C strings and would see only the part before a zero byte, so
    // such a text is refused.
    if (memchr(text.data(), 0, text.size()) != nullptr) return false;
    const a_value_collations &db = val_current_collations();
    const UTCollationImplementationBase *word = nullptr;
    bool is_word = true;
    // These words name the collations currently in force, so they are resolved on each call and
    // not remembered as text.
    if (strcasecmp(text.c_str(), "db_collation") == 0 || strcasecmp(text.c_str(), "char_collation") == 0)
        word = db.database;
    else if (strcasecmp(text.c_str(), "nchar_collation") == 0)
        word = db.national;
    else if (strcasecmp(text.c_str(), "catalog_collation") == 0)
        word = db.names;
    else
        is_word = false;
    if (!is_word) return k->UseSpec(source, text.c_str());
    if (k->UseCollation(source, word)) return true;
    // The word's collation could not be used; the context is cleared so that nothing of the
    // previous choice remains.
    k->Reset();
    return false;
}

// Needs a PrepareSortKey on the same connection before it, because it does not create a context
// itself. A length of 0 is left on failure.
bool sortkey_of_value(Connection *connection, uint8_t *buffer, size_t room, size_t *length, a_string *value) {
    *length = 0;
    SortKeyContext *k = context_of(connection, false);
    if (k == nullptr || value == nullptr) return false;
    DbStringReader in(value);
    return k->MakeKey(buffer, room, length, in.get(), value->length);
}

int fcn_sortkey(dfm_CallFrame *frame) {
    a_string *s = blt_arg_string(frame, 0);
    // A NULL string gives NULL before the collation is looked at, so a wrong collation raises
    // nothing in that case.
    if (s == nullptr) return blt_result_null(frame);
    SortKeyContext *k = prepare(frame, "sortkey", 2);
    if (k == nullptr) return 0;
    uint8_t key[SORTKEY_BUFFER];
    size_t n = 0;
    // A key longer than the buffer is limited to its size, and n tells how much of it is used.
    if (!sortkey_of_value(blt_current_connection(frame), key, sizeof key, &n, s)) {
        if (!error_pending()) raise_bad_argument(frame, "sortkey", 2);
        return blt_result_null(frame);
    }
    return blt_result_bytes(frame, key, uint32_t(n));
}

// Compares the two strings' keys, and the strings themselves only when the keys can't decide. The
// first argument's class sets the source character set for both.
int fcn_compare(dfm_CallFrame *frame) {
    a_string *a = blt_arg_string(frame, 0);
    a_string *b = blt_arg_string(frame, 1);
    if (a == nullptr || b == nullptr) return blt_result_null(frame);
    SortKeyContext *k = prepare(frame, "compare", 3);
    if (k == nullptr) return 0;
    Connection *connection = blt_current_connection(frame);
    uint8_t ka[SORTKEY_BUFFER], kb[SORTKEY_BUFFER];
    size_t na = 0, nb = 0;
    if (!sortkey_of_value(connection, ka, sizeof ka, &na, a) || !sortkey_of_value(connection, kb, sizeof kb, &nb, b)) {
        if (!error_pending()) raise_bad_argument(frame, "compare", 3);
        return blt_result_null(frame);
    }
    const size_t n = na < nb ? na : nb;
    int r = memcmp(ka, kb, n);
    // With one key a prefix of the other, the shorter sorts first. If r is still 0 the lengths are
    // equal, so testing na alone below covers both keys.
    if (r == 0) r = na < nb ? -1 : na > nb ? 1 : 0;
    // Both keys cut at the buffer and equal there: the whole strings decide.
    if (r == 0 && na == sizeof ka) r = k->CompareWhole(a, b);
    // The integer is passed as two 32-bit words, the second carrying the sign: -1 goes as
    // 0xFFFFFFFF twice, 1 as 1 and 0.
    val_set_integer(frame->result, uint32_t(r < 0 ? -1 : r > 0 ? 1 : 0), r < 0 ? 0xFFFFFFFFu : 0u,
                    blt_result_domain(frame));
    return 0;
}

namespace {

// sortkey's result: binary of the key buffer's length, 1024.
class dfe_FactorySORTKEY final : public dfe_FactoryBuiltinEval {
public:
    dfe_FactorySORTKEY() : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, parse, args);
        // The node is built with the general rules first, then its domain gets the fixed length; a
        // null node is passed through.
        if (node != nullptr) set_length(builder, node->domain);
        return node;
    }
    // Applies the same length as BuildFromArgs, so a domain adjusted on this path does not end up
    // different.
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *) override {
        set_length(builder, domain);
    }

private:
    static void set_length(dfe_ExprBuilder *builder, a_dfe_domain &d) {
        // The type is read out first because the call below rewrites the same domain object.
        const int type = d.domain();
        dfe_domain_init_with_options(&d, builder->Options(), type, int(SORTKEY_BUFFER), 0, 0);
    }
};

}  // namespace

dfe_Factory *blt_factory_sortkey() {
    // One shared instance, made on the first call and kept for the life of the process; callers
    // must not delete it.
    static dfe_FactorySORTKEY f;
    return &f;
}
