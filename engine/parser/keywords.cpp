// Keyword lookup, keyword texts, quoting of names and keyword sets.
#include "engine/parser/keywords.h"

#include <ctype.h>
#include <string.h>

#include "engine/parser/parser.h"
#include "utils/etc/collation.h"

namespace {

// (b | 0x20) read as a signed byte, added in unsigned 32-bit arithmetic.
inline uint32_t lc(uint8_t b) { return uint32_t(int32_t(int8_t(b | 0x20))); }

}  // namespace

// Needs n of at least 1, because the last byte is read. The result indexes pa_keyword_buckets, so
// the arithmetic and that table must change together. For "as", h goes 2, 0x81, 0x883, and the
// last byte again makes 0x88A3 before the modulo.
uint32_t pa_keyword_bucket(const char *text, size_t n) {
    const uint8_t *t = reinterpret_cast<const uint8_t *>(text);
    uint32_t h = uint32_t(n);
    for (size_t i = 0; i < n && i < 5; ++i) {
        // Setting bit 0x20 makes upper and lower case hash alike. A byte from 0x80 up is
        // sign-extended, 0xE9 to 0xFFFFFFE9, and the sum wraps.
        h = (h << 4) + lc(t[i]);
        uint32_t g = h & 0xF0000000u;
        h = h ^ g ^ (g >> 24);
    }
    return ((h << 4) + lc(t[n - 1])) % PA_KEYWORD_HASH_BUCKETS;
}

// Picks the slot within a bucket from the first five bytes and the last. "as" gives 2 + 0x617300 +
// 0x73 = 0x617375. Lengths above 5 all count as 5 here; the full length enters through
// pa_keyword_bucket().
uint32_t pa_keyword_slot_value(const char *text, size_t n) {
    const uint8_t *t = reinterpret_cast<const uint8_t *>(text);
    size_t m = n < 5 ? n : 5;
    uint32_t a = uint32_t(m), c = 0;
    for (size_t j = 0; j < m; ++j) {
        c = (c << 8) + lc(t[j]);
        // Four bytes fill the 32-bit word, so it is added to the sum and a fifth byte starts a new
        // one.
        if (j % 4 == 3) {
            a += c;
            c = 0;
        }
    }
    return a + (c << 8) + lc(t[n - 1]);
}

// The two hashes lead to one candidate at most, and the byte comparison then decides, since any
// identifier can land on a used slot.
int pa_keyword_lookup(const char *text, size_t n, const uint8_t *keyword_set) {
    if (n == 0) return PA_TOK_IDENTIFIER;
    const pa_KeywordBucket &b = pa_keyword_buckets[pa_keyword_bucket(text, n)];
    // Also keeps the modulo below from dividing by zero.
    if (b.count == 0) return PA_TOK_IDENTIFIER;
    int entry = pa_keyword_slots[b.start + pa_keyword_slot_value(text, n) % b.count];
    if (entry < 0) return PA_TOK_IDENTIFIER;
    const char *k = pa_keyword_texts[entry];
    for (size_t i = 0; i < n; ++i) {
        uint8_t in = uint8_t(text[i]);
        uint8_t kw = uint8_t(k[i]);
        if (kw == 0 || (kw != in && kw != (in | 0x20)))  // a longer input ends at the keyword's NUL
            return PA_TOK_IDENTIFIER;
    }
    // The input may be only the beginning of the keyword.
    if (k[n] != '\0') return PA_TOK_IDENTIFIER;
    // The first entries are alternative spellings with a token from their own table; for the
    // others the index gives the token, which pa_keyword_text_of() reverses.
    int token = entry < PA_KEYWORD_ALIASES ? pa_keyword_alias_token[entry] : entry + PA_KEYWORD_FIRST_TOKEN;
    // A keyword in the caller's set reads as a plain identifier.
    if (pa_keyword_set_has(keyword_set, token)) return PA_TOK_IDENTIFIER;
    return token;
}

const char *pa_keyword_text_of(int token) {
    int entry = token - PA_KEYWORD_FIRST_TOKEN;
    if (entry < 0 || entry >= PA_KEYWORD_COUNT) return nullptr;
    return pa_keyword_texts[entry];
}

// The copy is not bounded, so the buffer must hold the whole keyword and its NUL. A token that is
// no keyword gives an empty text and 0.
size_t pa_keyword_text(int token, char *buffer) {
    const char *t = pa_keyword_text_of(token);
    if (t == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    size_t n = strlen(t);
    memcpy(buffer, t, n + 1);
    return n;
}

bool pa_needs_quotes(const char *name, const UTCollationImplementationBase *collation) {
    size_t n = strlen(name);
    if (n == 0 || n > 128) return true;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(name);
    const uint8_t *end = p + n;
    auto is_digit = [collation](const uint8_t *c, size_t len) {
        if (collation == nullptr) return len == 1 && isdigit(*c) != 0;
        return (collation->classes[*c] & kCollDigit) != 0 ||
               ((collation->classes[*c] & kCollLeadDigit) && collation->IsDigit(c, len));
    };
    // The length is cut at the end of the name, so a lead byte standing last doesn't carry the
    // reading past it.
    auto char_len = [collation, end](const uint8_t *c) {
        size_t len = 1 + (collation != nullptr ? collation->Trail(*c) : 0);
        return size_t(end - c) < len ? size_t(end - c) : len;
    };
    size_t first_len = char_len(p);
    if (is_digit(p, first_len)) return true;
    // "$5" needs quotes, while "$" alone or "$a" passes this test.
    if (p[0] == '$' && n > 1 && is_digit(p + 1, char_len(p + 1))) return true;
    for (const uint8_t *c = p; c < end;) {
        // Stepping by whole characters keeps trail bytes from being judged as characters of their
        // own.
        size_t len = char_len(c);
        bool ok;
        if (*c == '#' || *c == '$' || *c == '@' || *c == '_')
            ok = true;
        else if (collation == nullptr)
            ok = len == 1 && isalnum(*c) != 0;
        else if (collation->classes[*c] & (kCollAlpha | kCollDigit))
            ok = true;
        else
            ok = collation->IsAlnum(c, len);
        if (!ok) return true;
        c += len;
    }
    // Reserved keywords have the highest token numbers, so identifiers and the keywords below that
    // range need no quotes.
    return pa_keyword_lookup(name, n, nullptr) >= PA_KEYWORD_RESERVED_FIRST;
}

size_t pa_keyword_set_count(const uint8_t *set) {
    size_t n = 0;
    for (int t = PA_KEYWORD_RESERVED_FIRST; t <= PA_KEYWORD_LAST; ++t) n += pa_keyword_set_has(set, t) ? 1 : 0;
    return n;
}

// A list that doesn't fit is cut after a whole word. The first word is written before room is
// measured, so the buffer must take the longest keyword and a NUL. With a size of 64, no word is
// added once 42 bytes are written.
int pa_keyword_set_text(const uint8_t *set, char *buffer, size_t size) {
    buffer[0] = '\0';
    buffer[size - 1] = '\0';
    if (set == nullptr) return 1;
    size_t written = 0;
    for (int t = PA_KEYWORD_RESERVED_FIRST; t <= PA_KEYWORD_LAST; ++t) {
        if (!pa_keyword_set_has(set, t)) continue;
        const char *w = pa_keyword_text_of(t);
        size_t n = strlen(w);
        if (written > 0) buffer[written++] = ',';
        memcpy(buffer + written, w, n);
        written += n;
        buffer[written] = '\0';
        // Room for a comma, the longest keyword (20 bytes) and the NUL.
        if (size < written + 2 || size - 2 - written <= 20) break;
    }
    return 1;
}

namespace {

// One identifier of a keyword list naming a predefined set: "keywords_"
// followed by a family's name, then the level. 1 when accepted.
int take_set_name(pa_ParseContext *context, const char *word, uint8_t *bitmap) {
    const UTCollationImplementationBase *coll = context->text_collation;
    // Twelve bytes are the 9 of the prefix and 3 of the family, so the reads at offsets 9 and 12
    // stay inside the string.
    if (strlen(word) < 12 || coll->CompareLimited(word, "keywords_", 9) != 0) return 0;
    const char *level = word + 9;
    int first = -1, last = -1;
    for (int i = 0; i < PA_KEYWORD_SET_ROWS; ++i) {
        // Only the first and last match are kept, so the rows of one family must stand together in
        // the table.
        if (coll->CompareLimited(level, pa_keyword_set_rows[i].family, 3) != 0) continue;
        if (first < 0) first = i;
        last = i;
    }
    if (first < 0) return 0;
    // Rows run from the highest level down, and the walk goes on only while the wanted level sorts
    // below the row's. With rows C, B, A, the level B collects the bits of C and B.
    for (int i = first; i <= last; ++i) {
        const pa_KeywordSetRow &row = pa_keyword_set_rows[i];
        for (size_t b = 0; b < PA_KEYWORD_SET_BYTES; ++b) bitmap[b] |= row.bits[b];
        int c = coll->Compare(level, row.level);
        if (c == 0) return 1;
        // A later level of a known release that the table lacks: the newest set.
        if (c > 0 && i == first && strlen(word) > 12 && word[12] == '_') return 1;
        // The level falls between two rows, so the name is refused. Bits already added stay in the
        // bitmap, and only the result tells.
        if (c > 0) return 0;
    }
    return 0;
}

// Handed to keyword_list_body() through the context's routine_data, since pa_try() passes it
// nothing but the context.
struct KeywordListRun {
    uint8_t *bitmap;
    int accepted;
};

// Reaching the end of the text is the only way to be accepted, and the return value is 0 either
// way. Commas are merely skipped, so an empty list or a doubled comma passes.
int keyword_list_body(pa_ParseContext *context) {
    KeywordListRun *run = static_cast<KeywordListRun *>(context->routine_data);
    for (;;) {
        int token = pa_next_token(&context->lexer);
        if (token == PA_TOK_END_OF_TEXT) {
            run->accepted = 1;
            return 0;
        }
        if (token == ',') continue;
        // Tested ahead of the range check, which could otherwise take these two words into the
        // set.
        if (token == PA_KW_SET || token == PA_KW_OPTION) return 0;
        if (token >= PA_KEYWORD_RESERVED_FIRST && token <= PA_KEYWORD_LAST) {
            pa_keyword_set_add(run->bitmap, token);
            continue;
        }
        if (token == PA_TOK_IDENTIFIER && take_set_name(context, pa_token_text(&context->lexer), run->bitmap)) continue;
        return 0;
    }
}

}  // namespace

// Returns 1 only if the whole text was accepted. After a 0 the bitmap may still hold the keywords
// read before the stop, so the result has to be checked first.
int pa_parse_keyword_list(UTBufferedIStream *input, Connection *connection, const void *heap,
                          const pa_ParseOptions *options, uint8_t bitmap[PA_KEYWORD_SET_BYTES]) {
    memset(bitmap, 0, PA_KEYWORD_SET_BYTES);
    pa_ParseStatus status;
    pa_parse_status_reset(&status);
    pa_ParseContext context;
    pa_context_init(&context, options, connection, heap, nullptr, nullptr);
    context.status_record = &status;
    KeywordListRun run{bitmap, 0};
    context.routine_data = &run;
    pa_lexer_start(&context.lexer, input, 7);
    // The lexer raises only at the heap limit; that ends the list as refused.
    pa_try(keyword_list_body, &context, &context.frame);
    // Reached after a raise as well, because pa_try() returns here; accepted is then still 0.
    pa_context_release(&context);
    return run.accepted;
}
