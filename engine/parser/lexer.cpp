// The lexer: character reading and classes, the token dispatch, words and
// keyword fusions, quoted texts, numbers, hexadecimal constants, comments.
#include "engine/parser/lexer.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "engine/parser/keywords.h"
#include "engine/parser/parser.h"
#include "engine/store/heap.h"
#include "engine/values/decimal.h"
#include "utils/etc/collation.h"

// Gives every byte value a class in two steps: first from the collation, or from ctype limited to
// ASCII when there is none, then by overwriting the characters that have a fixed role in the
// syntax. The overwriting must come last, so that no collation can change what a quote, a line end
// or an operator means to the lexer.
void pa_build_class_table(const UTCollationImplementationBase *collation, uint8_t table[256]) {
    for (int b = 0; b < 256; ++b) {
        uint8_t byte = uint8_t(b);
        bool letter, digit, space;
        if (collation != nullptr) {
            uint8_t bits = collation->classes[b];
            // Trail answers 0 for a byte that is a character by itself. Only such a byte can be
            // settled by the one-byte IsDigit and IsSpace calls below; a lead byte that ends up as
            // PA_CC_OTHER is settled by classify once its whole character has been read.
            bool single = collation->Trail(byte) == 0;
            letter = (bits & kCollAlpha) != 0;
            digit = (bits & kCollDigit) != 0 || ((bits & kCollLeadDigit) && single && collation->IsDigit(&byte, 1));
            space = (bits & kCollSpace) != 0 || ((bits & kCollLeadSpace) && single && collation->IsSpace(&byte, 1));
        } else {
            letter = b < 128 && isalpha(b);
            digit = b < 128 && isdigit(b);
            space = b < 128 && isspace(b);
        }
        // The order decides when several properties hold: a letter wins over a digit and a digit
        // over a space.
        table[b] = letter ? PA_CC_LETTER : digit ? PA_CC_DIGIT : space ? PA_CC_SPACE : PA_CC_OTHER;
    }
    // Line ends are split off from the spaces so that lines can be counted, and the underscore
    // joins the letters. Capital N has its own class because N directly before a quote opens a
    // national text; word scanning accepts it beside the letters. A small n keeps the class found
    // above.
    static const struct {
        char c;
        uint8_t cls;
    } fixed[] = {
        {'\0', PA_CC_END},      {' ', PA_CC_SPACE},   {'\t', PA_CC_SPACE},      {'\n', PA_CC_LINE_END},
        {'\r', PA_CC_LINE_END}, {'%', PA_CC_PERCENT}, {'-', PA_CC_MINUS_SLASH}, {'/', PA_CC_MINUS_SLASH},
        {'_', PA_CC_LETTER},    {'#', PA_CC_PREFIX},  {'@', PA_CC_PREFIX},      {'$', PA_CC_DOLLAR},
        {'.', PA_CC_POINT},     {'{', PA_CC_QUOTE},   {'"', PA_CC_QUOTE},       {'\'', PA_CC_QUOTE},
        {'[', PA_CC_QUOTE},     {':', PA_CC_COLON},   {'?', PA_CC_QUESTION},    {'=', PA_CC_EQUALS},
        {'<', PA_CC_LESS},      {'>', PA_CC_GREATER}, {'|', PA_CC_BAR},         {'&', PA_CC_AMPERSAND},
        {'^', PA_CC_CARET},     {'~', PA_CC_TILDE},   {'!', PA_CC_BANG},        {'*', PA_CC_STAR},
        {'+', PA_CC_SINGLE},    {',', PA_CC_SINGLE},  {'(', PA_CC_SINGLE},      {')', PA_CC_SINGLE},
        {';', PA_CC_SINGLE},    {'N', PA_CC_N},
    };
    for (const auto &f : fixed) table[uint8_t(f.c)] = f.cls;
}

namespace {

// Numbers use this test instead of PA_CC_DIGIT, since a collation may also class digits of other
// scripts that way and the value is computed from c - '0'.
bool is_ascii_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// The value 0 to 15 of a hexadecimal digit in either case, or -1, which callers use as the test
// for the end of the digits.
int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A zero byte in the input also has class PA_CC_END, so it ends the text here although ch_len is 1
// and the at_end field stays clear. The field is set by classify when no character could be read.
bool at_end(const pa_Lexer *lx) { return lx->ch_class == PA_CC_END; }

// The look-ahead is this one-byte character.
bool ahead(const pa_Lexer *lx, char c) { return lx->ch_len == 1 && lx->ch[0] == uint8_t(c); }

// Sets ch_class from the look-ahead and must run after each change of it. An empty look-ahead
// becomes the end class with a zero byte in ch[0], so code that looks at ch[0] finds no leftover
// character.
void classify(pa_Lexer *lx) {
    if (lx->ch_len == 0) {
        lx->ch[0] = 0;
        lx->ch_class = PA_CC_END;
        lx->at_end = 1;
        return;
    }
    uint8_t cls = lx->class_table[lx->ch[0]];
    // The table knows just the first byte. When that says nothing about a longer character, the
    // collation is asked about all its bytes, in the same order of preference as the table:
    // letter, digit, space.
    if (lx->ch_len > 1 && cls == PA_CC_OTHER && lx->collation != nullptr) {
        const UTCollationImplementationBase *c = lx->collation;
        cls = c->IsAlpha(lx->ch, lx->ch_len)   ? PA_CC_LETTER
              : c->IsDigit(lx->ch, lx->ch_len) ? PA_CC_DIGIT
              : c->IsSpace(lx->ch, lx->ch_len) ? PA_CC_SPACE
                                               : PA_CC_OTHER;
    }
    lx->ch_class = cls;
}

// Consumes the look-ahead (into the source copy when it runs) and reads the
// next character.
void advance(pa_Lexer *lx) {
    // The copy receives a character when it is consumed, not when it is read, so the look-ahead is
    // not yet in it. A closing brace is written twice, which is how scan_quoted reads one brace
    // inside a text in braces.
    if ((lx->flags & PA_LEX_SOURCE_COPY) && lx->ch_len > 0) {
        lx->source_copy.Write(lx->ch, lx->ch_len);
        if (ahead(lx, '}')) lx->source_copy.Write("}", 1);
    }
    // Both conditions are needed: pa_lexer_start also begins with ch_len 0, but with at_end clear,
    // and that first call must read. Once the end was met, further calls leave the stream alone.
    if (lx->at_end && lx->ch_len == 0) return;
    UTBufferedIStream *in = lx->input;
    // The short path: a byte already in the stream's buffer that is a whole character is taken
    // directly. An empty buffer, an unbuffered stream or a lead byte goes through ReadChar, which
    // can gather the trailing bytes.
    if (in->buffered_ && in->cur_ < in->end_ptr_ &&
        (lx->collation == nullptr || lx->collation->Trail(*in->cur_) == 0)) {
        lx->ch[0] = *in->cur_++;
        lx->ch_len = 1;
    } else {
        UTBufferedIStream::CharRecord rec;
        rec.class_table = lx->collation != nullptr ? lx->collation->classes : nullptr;
        in->ReadChar(&rec);
        // A character cut short by the end of the text ends it.
        if (rec.count == 0 || rec.count != 1 + rec.trailing) {
            lx->ch_len = 0;
        } else {
            memcpy(lx->ch, rec.bytes, rec.count);
            lx->ch_len = rec.count;
        }
    }
    if (lx->ch_len > 0) {
        // Both counts include the look-ahead, so chars_read is the number, from 1, of the
        // character in ch. Token offsets rely on this.
        lx->bytes_read += lx->ch_len;
        lx->chars_read += 1;
    }
    classify(lx);
}

// The look-ahead joins the token text and the next character is read.
void take(pa_Lexer *lx) {
    lx->token_text.Write(lx->ch, lx->ch_len);
    advance(lx);
}

// Adds bytes to the token text without touching the look-ahead; used where the text must differ
// from the input, as for escapes, or where characters were consumed before it was known that they
// belong to it.
void put_text(pa_Lexer *lx, const void *bytes, size_t n) { lx->token_text.Write(bytes, unsigned(n)); }

// After a line-end character c was consumed: a CR directly followed by LF
// takes the LF too. Counts the line.
void finish_line_end(pa_Lexer *lx, uint8_t c, bool keep) {
    // CR LF counts as one line, just as a lone CR or a lone LF does. With keep set the LF joins
    // the token text, which block comments need to hold their text unchanged.
    if (c == '\r' && ahead(lx, '\n')) {
        lx->flags |= PA_LEX_SAW_CRLF;
        if (keep)
            take(lx);
        else
            advance(lx);
    }
    lx->line++;
}

pa_ParseContext *ctx(pa_Lexer *lx) { return lx->context; }

// Makes a constant of the present token text. The text is reused by the next token, so a value
// that must outlive the token goes through here.
char *intern_token(pa_Lexer *lx, uint32_t kind, bool national) {
    return pa_constant_intern(ctx(lx), kind, pa_token_text(lx), pa_token_length(lx), national);
}

// The text of a comment gathered in copy mode, as a chain.
void record_comment(pa_Lexer *lx, int kind, int line) {
    // Copy mode answers a chain when the text went into pieces, or null when it is still in the
    // token buffer; the null case is turned into a chain below so that the trace gets one form.
    pa_Constant *chain = lx->token_text.LeaveCopyMode();
    // Without a root there is nothing to attach the comment to, and the pieces must be given back
    // here because no one else holds them.
    if (ctx(lx)->root == nullptr) {
        pa_chain_free(ctx(lx), chain);
        return;
    }
    if (chain == nullptr)
        chain = pa_chain_append(ctx(lx), nullptr, lx->token_text.Buffer(), pa_token_length(lx), false);
    // The kind tells the comment's form: 0 for two minus signs, 1 for a percent sign, 2 for two
    // slashes, 3 for a block comment. The line number is cut to 16 bits.
    pa_trace_line(ctx(lx), kind, uint16_t(line), reinterpret_cast<uintptr_t>(chain->text));
}

// Gathers the rest of the line; the opening signs are already consumed. The comment is recorded
// before its line end is handled, so that it carries its own line number and not the next one.
void line_comment(pa_Lexer *lx, int kind) {
    lx->token_text.EnterCopyMode(false);
    while (!at_end(lx) && lx->ch_class != PA_CC_LINE_END) take(lx);
    record_comment(lx, kind, lx->line);
    if (lx->ch_class == PA_CC_LINE_END) {
        uint8_t c = lx->ch[0];
        advance(lx);
        finish_line_end(lx, c, false);
    }
}

// False when the text ended inside a comment nested in this one: printed
// back with its closing "*/", such a comment would read as one still open,
// so it is refused rather than changed. A comment holding no other still
// open simply ends with the text.
bool block_comment(pa_Lexer *lx) {
    // Kept because lx->line moves on while the comment is read; the comment is recorded under the
    // line where it began.
    int first_line = lx->line;
    lx->token_text.EnterCopyMode(false);
    int depth = 1;
    while (!at_end(lx)) {
        uint8_t c = lx->ch[0];
        // A star is held back until the next character shows whether it closes a comment. In a run
        // of two stars and a slash, the first star goes to the text and the second one, looked at
        // again by the loop, closes.
        if (ahead(lx, '*')) {
            advance(lx);
            if (ahead(lx, '/')) {
                advance(lx);
                // The close of the outermost comment ends the loop without entering the text, as
                // its opening did not either; the closes of nested comments are kept as part of
                // the text.
                if (--depth == 0) break;
                put_text(lx, "*/", 2);
            } else {
                put_text(lx, "*", 1);
            }
            continue;
        }
        // The same hold for a slash: with a star behind it a nested comment opens, and one more
        // close is needed before the outer one can end. Otherwise the slash is text.
        if (ahead(lx, '/')) {
            advance(lx);
            if (ahead(lx, '*')) {
                advance(lx);
                depth++;
                put_text(lx, "/*", 2);
            } else {
                put_text(lx, "/", 1);
            }
            continue;
        }
        // Read before take, which replaces the look-ahead and its class; c was saved at the top of
        // the loop for the same reason.
        bool line_end = lx->ch_class == PA_CC_LINE_END;
        take(lx);
        if (line_end) finish_line_end(lx, c, true);
    }
    if (depth > 1) return false;
    record_comment(lx, 3, first_line);
    return true;
}

// ---- words --------------------------------------------------------------

int scan_word(pa_Lexer *lx, uint8_t opening_class, bool fusions);

// What scan_second_word found: the token, and whether it came from the keyword table. The flag
// travels apart from the token because the lexer flag that held it is cleared before the fusion is
// decided.
struct Pending {
    int token;
    bool keyword;
};

// Scans the word that starts at the look-ahead, without fusions, leaving its
// text in the token text.
Pending scan_second_word(pa_Lexer *lx) {
    // Position and line are noted before the word is consumed; if the word has to wait,
    // pa_next_token reports them in place of the position reached by then.
    lx->pending_offset = int32_t(lx->chars_read);
    lx->pending_line = lx->line;
    lx->token_text.Empty();
    uint8_t cls = lx->ch_class;
    take(lx);
    lx->flags &= uint8_t(~PA_LEX_LAST_KEYWORD);
    // Fusions are off: there is one pending slot, so a second word that looked for a third could
    // leave two words to hold.
    int t = scan_word(lx, cls, false);
    bool keyword = (lx->flags & PA_LEX_LAST_KEYWORD) != 0;
    lx->flags &= uint8_t(~PA_LEX_LAST_KEYWORD);
    return {t, keyword};
}

// The second word did not complete the pair: it waits for the next call and
// the first keyword goes out with its own text.
int hold_second_word(pa_Lexer *lx, int first_token, Pending second) {
    // The second word must be copied out, since the token text is needed again for the first
    // keyword. The copy includes the closing NUL and is freed by pa_next_token when the word is
    // handed out, or by pa_lexer_release if it never is.
    size_t n = pa_token_length(lx);
    char *copy = static_cast<char *>(heap_alloc(ctx(lx)->heap, PA_TAG_TOKEN_BUFFER, n + 1));
    memcpy(copy, pa_token_text(lx), n + 1);
    lx->pending_token = second.token;
    lx->pending_text = copy;
    lx->pending_length = uint32_t(n);
    lx->pending_keyword = second.keyword ? 1 : 0;
    // The first word's own text was overwritten by the second, so it is restored from the keyword
    // table, together with its value and its keyword flag. Its offset and line need no repair:
    // pa_next_token set them and the second word used the pending fields.
    const char *own = pa_keyword_text_of(first_token);
    lx->token_text.Replace(own, strlen(own));
    lx->value = reinterpret_cast<void *>(intptr_t(first_token));
    lx->flags |= PA_LEX_LAST_KEYWORD;
    return first_token;
}

// Rebuilds the token text as both words with one blank between, whatever blanks the input had:
// with, then rollup, gives 4 + 1 + 6 = 11 characters. The second word is clipped so that the
// result stays inside the local array.
int fused(pa_Lexer *lx, const char *first, int token) {
    char text[48];
    size_t n = strlen(first);
    size_t second = pa_token_length(lx);
    if (second > sizeof text - n - 2) second = sizeof text - n - 2;
    memcpy(text, first, n);
    text[n++] = ' ';
    memcpy(text + n, pa_token_text(lx), second);
    lx->token_text.Replace(text, n + second);
    lx->flags &= uint8_t(~PA_LEX_LAST_KEYWORD);
    return token;
}

// The parenthesis becomes part of the token and is consumed, so the parser gets no separate one.
// The keyword flag that scan_word set is cleared, which keeps the fused text from becoming the
// previous keyword.
int fused_lparen(pa_Lexer *lx, const char *text, int token) {
    advance(lx);
    lx->token_text.Replace(text, strlen(text));
    lx->flags &= uint8_t(~PA_LEX_LAST_KEYWORD);
    return token;
}

// A cheap test before a second word is scanned: setting bit 0x20 folds an ASCII capital to its
// small letter, so letters is given in small letters. If no partner can start with the look-ahead,
// the word need not be scanned and held.
bool ahead_letter(const pa_Lexer *lx, const char *letters) {
    if (lx->ch_len != 1) return false;
    return strchr(letters, lx->ch[0] | 0x20) != nullptr && isalpha(lx->ch[0]);
}

// Keywords that fuse with what follows them into one token.
int keyword_fusion(pa_Lexer *lx, int token) {
    if (token != PA_KW_INDEX && token != PA_KW_WITH && token != PA_KW_NATIONAL && token != PA_KW_IGNORE) return token;
    // Blanks and line ends may stand between the parts, but a comment may not: its opening sign
    // stays the look-ahead and matches none of the tests below.
    pa_lexer_skip_blanks(lx);
    if (token == PA_KW_INDEX) {
        if (ahead(lx, '(')) return fused_lparen(lx, "index(", PA_KW_INDEX_LPAREN);
        return token;
    }
    if (token == PA_KW_WITH) {
        if (ahead(lx, '(')) return fused_lparen(lx, "with(", PA_KW_WITH_LPAREN);
        // The letters are the first ones of auto, cube and rollup, the partners tested below.
        if (!ahead_letter(lx, "acr")) return token;
        Pending p = scan_second_word(lx);
        if (p.token == PA_KW_AUTO) return fused(lx, "with", PA_KW_WITH_AUTO);
        if (p.token == PA_KW_ROLLUP) return fused(lx, "with", PA_KW_WITH_ROLLUP);
        if (p.token == PA_KW_CUBE) return fused(lx, "with", PA_KW_WITH_CUBE);
        return hold_second_word(lx, token, p);
    }
    if (token == PA_KW_NATIONAL) {
        if (!ahead_letter(lx, "c")) return token;
        Pending p = scan_second_word(lx);
        if (p.token == PA_KW_CHAR)  // also "character", its alias
            return fused(lx, "national", PA_KW_NCHAR);
        return hold_second_word(lx, token, p);
    }
    if (!ahead_letter(lx, "n")) return token;
    Pending p = scan_second_word(lx);
    if (p.token == PA_KW_NULLS) return fused(lx, "ignore", PA_TOK_IGNORE_NULLS);
    return hold_second_word(lx, token, p);
}

// A word opened by a character of the class given (already in the text).
int scan_word(pa_Lexer *lx, uint8_t opening_class, bool fusions) {
    const pa_ParseOptions *opt = ctx(lx)->options;
    // Collects the numerically highest class met in the word, with a dollar sign counted as
    // PA_CC_PREFIX. The keyword table is tried further down only if this is still a letter class,
    // so the word is classed while it is read and not scanned again.
    uint8_t word_class = opening_class == PA_CC_DOLLAR ? uint8_t(PA_CC_PREFIX) : opening_class;
    const char *text0 = reinterpret_cast<const char *>(lx->token_text.Buffer());
    // True for a word such as @x and false for @@x. It must be tested now, while the look-ahead is
    // still the word's second character.
    bool lone_at = text0[0] == '@' && !ahead(lx, '@');
    while (lx->ch_class == PA_CC_LETTER || lx->ch_class == PA_CC_DIGIT || lx->ch_class == PA_CC_N ||
           lx->ch_class == PA_CC_PREFIX || lx->ch_class == PA_CC_DOLLAR) {
        uint8_t c = lx->ch_class == PA_CC_DOLLAR ? uint8_t(PA_CC_PREFIX) : lx->ch_class;
        if (c > word_class) word_class = c;
        take(lx);
    }
    if (lx->token_text.Overflowed()) return PA_TOK_SYNTAX_ERROR;
    bool host_candidate = false;
    // With at-sign host variables on, @x is a host variable named x, except when an equals sign
    // follows: then it stays an identifier with its at sign. Blanks are skipped first, so @x = 1
    // and @x=1 read alike.
    if (lone_at && (opt->flags & PA_OPT_AT_HOSTVARS) && !(lx->flags & PA_LEX_NO_AT_HOSTVARS)) {
        pa_lexer_skip_blanks(lx);
        if (!ahead(lx, '=')) {
            host_candidate = true;
            lx->token_text.DropLeading(1);
        }
    }
    // A word directly followed by a colon is a label, even if it is spelled like a keyword,
    // because this test precedes the table lookup. The colon itself is not consumed here.
    if (ahead(lx, ':')) {
        lx->value = intern_token(lx, E_IDENT, false);
        return PA_TOK_LABEL;
    }
    if (!host_candidate && (word_class == PA_CC_LETTER || word_class == PA_CC_N)) {
        // The option's keyword set takes part in the lookup, so a reserved word it demotes comes
        // back as PA_TOK_IDENTIFIER and is interned like any other name.
        int token = pa_keyword_lookup(pa_token_text(lx), pa_token_length(lx), opt->keyword_set);
        if (token != PA_TOK_IDENTIFIER) {
            lx->value = reinterpret_cast<void *>(intptr_t(token));
            // Tells pa_next_token to save this text as the previous keyword at its next call. It
            // is set before the fusion, which clears it if the word becomes part of a larger
            // token.
            lx->flags |= PA_LEX_LAST_KEYWORD;
            return fusions ? keyword_fusion(lx, token) : token;
        }
        lx->value = intern_token(lx, E_IDENT, false);
        return PA_TOK_IDENTIFIER;
    }
    lx->value = intern_token(lx, E_IDENT, false);
    // Tested before the first character is looked at, since the at sign was dropped from a host
    // variable's text.
    if (host_candidate) return PA_TOK_HOST_VARIABLE;
    if (text0[0] == '@') return PA_TOK_AT_IDENTIFIER;
    if (text0[0] == '#') return PA_TOK_HASH_IDENTIFIER;
    return PA_TOK_IDENTIFIER;
}

// ---- quoted texts -------------------------------------------------------

// A quoted text; the opening character (and N) has been consumed.
int scan_quoted(pa_Lexer *lx, uint8_t opening, bool national) {
    const pa_ParseOptions *opt = ctx(lx)->options;
    // Brackets and braces close with their counterpart, the other quotes with themselves.
    uint8_t closing = opening == '[' ? ']' : opening == '{' ? '}' : opening;
    // Brackets always enclose a name; double quotes do so only under PA_OPT_QUOTED_IDENTIFIER and
    // otherwise enclose a string like single quotes.
    bool identifier = opening == '[' || (opening == '"' && (opt->flags & PA_OPT_QUOTED_IDENTIFIER));
    bool escapes = (opening == '\'' || opening == '"') && (opt->flags & PA_OPT_BACKSLASH_ESCAPES);
    // In strings a doubled closing character stands for one: 'it''s' holds it's. Names have no
    // such form, so their first closing character ends them.
    bool doubling = closing != ']' && !(opening == '"' && identifier);
    // A name must fit the token buffer and is refused on overflow below. A string is read in copy
    // mode, which lets it continue in a chain of pieces.
    if (identifier)
        lx->token_text.Empty();
    else
        lx->token_text.EnterCopyMode(national);
    for (;;) {
        // The text ended before the closing quote. The pieces gathered so far are given back, and
        // the opening character, or N for a national text, serves as the token.
        if (at_end(lx)) {
            if (!identifier) pa_chain_free(ctx(lx), lx->token_text.LeaveCopyMode());
            return national ? 'N' : opening;
        }
        uint8_t c = lx->ch[0];
        if (lx->ch_len == 1 && c == closing) {
            advance(lx);
            if (doubling && ahead(lx, char(closing))) {
                take(lx);
                continue;
            }
            break;
        }
        // Escapes are replaced while reading: a backslash with x41 gives the byte 4 * 16 + 1 = 65,
        // with n a line feed, with a second backslash one backslash. Before another character the
        // backslash is kept and that character goes through the loop as usual, so a backslash does
        // not keep a quote from closing the text.
        if (escapes && lx->ch_len == 1 && c == '\\') {
            advance(lx);
            if (ahead(lx, 'x') || ahead(lx, 'X')) {
                uint8_t x = lx->ch[0];
                advance(lx);
                int hi = lx->ch_len == 1 ? hex_value(lx->ch[0]) : -1;
                // Not a hexadecimal escape after all: the characters already consumed are put back
                // into the text as written. The one that failed is still the look-ahead and is
                // judged by the loop, as it may be the closing quote. The second digit is treated
                // likewise below.
                if (hi < 0) {
                    uint8_t kept[2] = {'\\', x};
                    put_text(lx, kept, 2);
                    continue;
                }
                uint8_t first = lx->ch[0];
                advance(lx);
                int lo = lx->ch_len == 1 ? hex_value(lx->ch[0]) : -1;
                if (lo < 0) {
                    uint8_t kept[3] = {'\\', x, first};
                    put_text(lx, kept, 3);
                    continue;
                }
                advance(lx);
                uint8_t byte = uint8_t(hi * 16 + lo);
                put_text(lx, &byte, 1);
                continue;
            }
            if (ahead(lx, '\\')) {
                take(lx);
                continue;
            }
            if (ahead(lx, 'n')) {
                advance(lx);
                put_text(lx, "\n", 1);
                continue;
            }
            put_text(lx, "\\", 1);
            continue;
        }
        // Counting line feeds makes CR LF inside a text one line; both characters stay in the
        // text.
        if (lx->ch_len == 1 && c == '\n') lx->line++;
        take(lx);
    }
    if (identifier) {
        if (lx->token_text.Overflowed()) return PA_TOK_SYNTAX_ERROR;
        size_t n = pa_token_length(lx);
        if (n == 0) return PA_TOK_EMPTY_QUOTED_IDENTIFIER;
        const uint8_t *t = lx->token_text.Buffer();
        // A name holding a double quote or a control character is refused, and so is one with a
        // backslash unless PA_LEX_BACKSLASH_NAMES is set.
        for (size_t i = 0; i < n; ++i)
            if (t[i] == '"' || t[i] < 32 || (t[i] == '\\' && !(lx->flags & PA_LEX_BACKSLASH_NAMES)))
                return PA_TOK_SYNTAX_ERROR;
        lx->value = intern_token(lx, E_IDENT, false);
        return PA_TOK_IDENTIFIER;
    }
    // A long text is already stored as a chain and its first piece becomes the value; a short one
    // is still in the token buffer and is interned, keeping the national mark.
    pa_Constant *chain = lx->token_text.LeaveCopyMode();
    if (chain != nullptr)
        lx->value = chain->text;
    else
        lx->value = intern_token(lx, E_STRING, national);
    return opening == '{' ? PA_TOK_BRACE_STRING_LITERAL : PA_TOK_STRING_LITERAL;
}

// ---- numbers ------------------------------------------------------------

int scan_hex(pa_Lexer *lx) {
    pa_ParseContext *c = ctx(lx);
    advance(lx);  // the x
    lx->token_text.Empty();
    // The bytes are gathered in a buffer of one constant piece; a longer literal moves to a chain
    // piece by piece.
    size_t limit = c->constant_piece_limit;
    uint8_t *bytes = static_cast<uint8_t *>(heap_alloc(c->heap, PA_TAG_TOKEN_BUFFER, limit));
    size_t n = 0;
    pa_Constant *chain = nullptr;
    // The first 16 digits are also kept singly. Pairs are formed from the left while reading, and
    // an odd count, known only at the end, shifts every pair by one digit.
    uint8_t nibbles[16];
    size_t digits = 0;
    int high = -1;
    while (lx->ch_len == 1 && hex_value(lx->ch[0]) >= 0) {
        int v = hex_value(lx->ch[0]);
        if (digits < sizeof nibbles) nibbles[digits] = uint8_t(v);
        digits++;
        take(lx);
        if (high < 0) {
            high = v;
            continue;
        }
        // A full buffer moves to the chain only when another byte arrives, so a literal of exactly
        // limit bytes needs no chain, and a chain always has a last part left in the buffer.
        if (n == limit) {
            chain = pa_chain_append(c, chain, bytes, n, false);
            n = 0;
        }
        bytes[n++] = uint8_t(high * 16 + v);
        high = -1;
    }
    int result = PA_TOK_SYNTAX_ERROR;
    // An even count of digits is accepted at any length, an odd one up to 7 whole bytes and a
    // digit, 15 digits in all, which the 16 saved digits cover. No digits after the x, or a longer
    // odd count, is a syntax error.
    if (digits > 0 && (high < 0 || (chain == nullptr && n <= 7))) {
        if (high >= 0) {
            // An odd count reads as if a leading 0 had been written.
            n = 0;
            // For 0xabc the saved digits are a, b, c: the first alone gives byte 0a, the next two
            // give bc, and n ends at 2 in place of the single byte ab stored before.
            size_t i = 0;
            if (digits % 2) bytes[n++] = nibbles[i++];
            for (; i + 1 < digits + 0; i += 2) bytes[n++] = uint8_t(nibbles[i] * 16 + nibbles[i + 1]);
        }
        bool binary = (c->options->flags & PA_OPT_HEX_IS_BINARY) != 0;
        // The length decides the type when hexadecimal is not read as binary: up to 4 bytes make
        // an integer, so 0x01020304 is one, while 5 bytes make a string.
        size_t total = (chain != nullptr ? pa_chain_length(chain) : 0) + n;
        uint32_t kind = binary ? uint32_t(E_BINARY) : total <= 4 ? uint32_t(E_HEX_INTEGER) : uint32_t(E_STRING);
        if (chain != nullptr) {
            chain = pa_chain_append(c, chain, bytes, n, false);
            // The pieces keep the literal binary.
            if (binary) chain->text_flags |= PA_TEXT_BINARY;
            lx->value = chain->text;
        } else {
            lx->value = pa_constant_intern(c, kind, bytes, n, false);
        }
        result = binary ? PA_TOK_BINARY_LITERAL : total <= 4 ? PA_TOK_HEX_INTEGER_LITERAL : PA_TOK_STRING_LITERAL;
        // The pieces now belong to the value; clearing the pointer keeps the cleanup below from
        // freeing them. On a syntax error it still holds them and they are freed.
        chain = nullptr;
    }
    pa_chain_free(c, chain);
    heap_free(bytes);
    return result;
}

// A number whose first character (a digit or the point) is in the text.
int scan_number(pa_Lexer *lx, bool began_with_point) {
    pa_ParseContext *c = ctx(lx);
    // True once a point or an exponent was seen. Such a number is never an integer token, even if
    // its value is whole, as in 1.0.
    bool decimal_form = began_with_point;
    while (lx->ch_len == 1 && is_ascii_digit(lx->ch[0])) take(lx);
    if (!began_with_point && ahead(lx, '.')) {
        decimal_form = true;
        take(lx);
        while (lx->ch_len == 1 && is_ascii_digit(lx->ch[0])) take(lx);
    }
    if (ahead(lx, 'e') || ahead(lx, 'E')) {
        decimal_form = true;
        take(lx);
        if (ahead(lx, '-') || ahead(lx, '+')) take(lx);
        while (lx->ch_len == 1 && is_ascii_digit(lx->ch[0])) take(lx);
    }
    if (lx->token_text.Overflowed()) return PA_TOK_SYNTAX_ERROR;
    const char *text = pa_token_text(lx);
    size_t len = pa_token_length(lx);
    // The option is brought into 1..PA_DECIMAL_MAX_DIGITS before it is used as the precision for
    // the conversion.
    int digits = c->options->decimal_digits;
    if (digits < 1) digits = 1;
    if (digits > PA_DECIMAL_MAX_DIGITS) digits = PA_DECIMAL_MAX_DIGITS;
    // Two buffers take turns, so a number's value survives the reading of one more number but is
    // overwritten by the second after it. A caller that needs it longer must copy it.
    uint8_t *dec = lx->decimal_buffers[lx->decimal_turn++ & 1];
    // An exact decimal is preferred. A plain run of digits becomes an integer if dec_fits_int32
    // accepts it and a decimal otherwise.
    if (dec_from_text_exact(text, len, dec, digits)) {
        lx->value = dec;
        if (!decimal_form) return dec_fits_int32(dec) ? PA_TOK_INTEGER_LITERAL : PA_TOK_DECIMAL_LITERAL;
        // A tiny number can come out as zero in decimal form though it is not zero. If strtod
        // still sees a value, the text is kept as a float so the number is not lost. errno is
        // cleared first because strtod sets it on a range error but does not reset it.
        if (dec_is_zero(dec)) {
            errno = 0;
            double d = strtod(text, nullptr);
            if (errno != ERANGE && d != 0.0) {
                lx->value = intern_token(lx, E_FLOAT, false);
                return PA_TOK_FLOAT_LITERAL;
            }
        }
        return PA_TOK_DECIMAL_LITERAL;
    }
    // The text has no exact decimal form, so it becomes a float constant that keeps the text as
    // written. The conversion is run just for its range check: 1e999 exceeds a double and is a
    // syntax error.
    errno = 0;
    strtod(text, nullptr);
    if (errno == ERANGE) return PA_TOK_SYNTAX_ERROR;
    lx->value = intern_token(lx, E_FLOAT, false);
    return PA_TOK_FLOAT_LITERAL;
}

// ---- the rest of the dispatch -------------------------------------------

int scan_parameter_marker(pa_Lexer *lx) {
    lx->value = pa_constant_intern(ctx(lx), E_IDENT, "?", 1, false);
    // Stays -1 for a marker without a number, so it cannot be confused with the number 0. A marker
    // written ?(12) sets it to 12.
    lx->parameter_number = -1;
    if (!ahead(lx, '(')) return PA_TOK_PARAMETER_MARKER;
    take(lx);
    int32_t number = 0;
    int digits = 0;
    // The digit limit bounds the value before the range test below.
    while (digits < PA_PARAMETER_DIGITS && lx->ch_len == 1 && is_ascii_digit(lx->ch[0])) {
        number = number * 10 + (lx->ch[0] - '0');
        digits++;
        take(lx);
    }
    if (ahead(lx, ')')) take(lx);
    if (digits == 0) return PA_TOK_PARAMETER_MARKER;
    // The index is a 16-bit host-variable number: a larger one would name
    // another parameter.
    if (number > PA_PARAMETER_MAX) return PA_TOK_SYNTAX_ERROR;
    lx->parameter_number = number;
    return PA_TOK_PARAMETER_MARKER;
}

int scan_host_variable(pa_Lexer *lx) {
    lx->token_text.Empty();  // the colon is not part of the name
    // A point belongs to the name, so :a.b is one token with the text a.b; a prefix character or a
    // dollar sign ends it.
    while (lx->ch_class == PA_CC_LETTER || lx->ch_class == PA_CC_DIGIT || lx->ch_class == PA_CC_N || ahead(lx, '.'))
        take(lx);
    if (lx->token_text.Overflowed()) return PA_TOK_SYNTAX_ERROR;
    lx->value = intern_token(lx, E_IDENT, false);
    return PA_TOK_HOST_VARIABLE;
}

// The token of a comparison or other operator opened by c (consumed).
int scan_operator(pa_Lexer *lx, uint8_t cls, uint8_t c) {
    // One character of look-ahead settles every operator here, as none is longer than two
    // characters. The second one is consumed only when it completes the operator.
    switch (cls) {
    case PA_CC_EQUALS:
        if (ahead(lx, '=')) return take(lx), PA_TOK_EQ_EQ;
        if (ahead(lx, '*')) return take(lx), PA_TOK_EQ_STAR;
        return PA_TOK_EQ;
    case PA_CC_LESS:
        if (ahead(lx, '=')) return take(lx), PA_TOK_LE;
        if (ahead(lx, '>')) return take(lx), PA_TOK_NE;
        return PA_TOK_LT;
    case PA_CC_GREATER:
        if (ahead(lx, '=')) return take(lx), PA_TOK_GE;
        if (ahead(lx, '>')) return take(lx), PA_TOK_MEMBER;
        return PA_TOK_GT;
    // Both signs mean "not": before < they give greater or equal, before > less or equal. Standing
    // alone, the sign itself is the token.
    case PA_CC_TILDE:
    case PA_CC_BANG:
        if (ahead(lx, '=')) return take(lx), PA_TOK_NE;
        if (ahead(lx, '<')) return take(lx), PA_TOK_GE;
        if (ahead(lx, '>')) return take(lx), PA_TOK_LE;
        return c;
    case PA_CC_STAR:
        if (ahead(lx, '=')) return take(lx), PA_TOK_STAR_EQ;
        return '*';
    case PA_CC_BAR:
        if (ahead(lx, '|')) return take(lx), PA_TOK_CONCAT;
        return '|';
    default:
        return PA_TOK_SYNTAX_ERROR;
    }
}

int scan_token(pa_Lexer *lx) {
    const pa_ParseOptions *opt = ctx(lx)->options;
    for (;;) {
        // Saved before take, which replaces the look-ahead. After it, the first character is
        // already in the token text, where scan_word and scan_number expect it; cases that skip
        // something empty the text and go round again.
        uint8_t cls = lx->ch_class;
        uint8_t c = lx->ch[0];
        uint8_t len = lx->ch_len;
        if (cls == PA_CC_END) return PA_TOK_END_OF_TEXT;
        take(lx);
        switch (cls) {
        case PA_CC_SPACE:
            lx->token_text.Empty();
            continue;
        case PA_CC_LINE_END:
            finish_line_end(lx, c, false);
            lx->token_text.Empty();
            continue;
        case PA_CC_SINGLE:
        case PA_CC_AMPERSAND:
        case PA_CC_CARET:
            // These characters stand for themselves: the character code is the token number.
            return c;
        case PA_CC_EQUALS:
        case PA_CC_LESS:
        case PA_CC_GREATER:
        case PA_CC_TILDE:
        case PA_CC_BANG:
        case PA_CC_STAR:
        case PA_CC_BAR:
            return scan_operator(lx, cls, c);
        case PA_CC_N:
            // Only a capital N with the single quote directly behind it opens a national text;
            // with a blank between, N is an ordinary word.
            if (ahead(lx, '\'')) {
                advance(lx);
                return scan_quoted(lx, '\'', true);
            }
            return scan_word(lx, cls, true);
        case PA_CC_LETTER:
        case PA_CC_PREFIX:
            return scan_word(lx, cls, true);
        case PA_CC_QUOTE:
            return scan_quoted(lx, c, false);
        case PA_CC_DIGIT:
            // Digits of other scripts are no number this system reads.
            if (len != 1 || !is_ascii_digit(c)) return PA_TOK_SYNTAX_ERROR;
            if (c == '0' && (ahead(lx, 'x') || ahead(lx, 'X'))) return scan_hex(lx);
            return scan_number(lx, false);
        case PA_CC_POINT:
            if (lx->ch_len == 1 && is_ascii_digit(lx->ch[0])) return scan_number(lx, true);
            return '.';
        case PA_CC_DOLLAR:
            // The sign is dropped and the loop goes on, so $12.50 gives the same token as 12.50.
            // After $- the minus comes out first as a token of its own.
            if ((lx->ch_len == 1 && is_ascii_digit(lx->ch[0])) || ahead(lx, '.') || ahead(lx, '-') || ahead(lx, '+')) {
                lx->token_text.Empty();  // a currency sign before a number
                continue;
            }
            return scan_word(lx, cls, true);
        case PA_CC_COLON:
            if (ahead(lx, '?')) {
                take(lx);
                return scan_parameter_marker(lx);
            }
            if (lx->ch_class == PA_CC_LETTER || lx->ch_class == PA_CC_N) return scan_host_variable(lx);
            return ':';
        case PA_CC_QUESTION:
            return scan_parameter_marker(lx);
        case PA_CC_MINUS_SLASH:
            // Comparing with c lets one test serve both line comments, two minus signs and two
            // slashes.
            if (ahead(lx, char(c))) {
                advance(lx);
                line_comment(lx, c == '-' ? 0 : 2);
                lx->token_text.Empty();
                continue;
            }
            if (c == '/' && ahead(lx, '*')) {
                advance(lx);
                bool closed = block_comment(lx);
                lx->token_text.Empty();
                if (!closed) {
                    // The text was emptied, so the opening sign is put back as the token text that
                    // goes with the error.
                    put_text(lx, "/*", 2);
                    return PA_TOK_SYNTAX_ERROR;
                }
                continue;
            }
            return c;
        case PA_CC_PERCENT:
            if (opt->flags & PA_OPT_PERCENT_COMMENT) {
                line_comment(lx, 1);
                lx->token_text.Empty();
                continue;
            }
            return '%';
        default:
            return PA_TOK_SYNTAX_ERROR;
        }
    }
}

}  // namespace

// Brings the lexer into a defined state without reading or allocating anything. The context's
// collation must be set before, as the class table is built from it here. The token text is bound
// to no buffer, which is what makes pa_lexer_start allocate one.
void pa_lexer_init(pa_Lexer *lexer, pa_ParseContext *context) {
    lexer->context = context;
    lexer->input = nullptr;
    lexer->collation = context->collation;
    pa_build_class_table(lexer->collation, lexer->class_table);
    lexer->ch_len = 0;
    lexer->ch[0] = 0;
    lexer->ch_class = PA_CC_END;
    lexer->value = nullptr;
    lexer->bytes_read = lexer->chars_read = 0;
    lexer->at_end = 0;
    lexer->token_offset = 0;
    lexer->token_line = lexer->line = 1;
    lexer->previous_keyword[0] = '\0';
    lexer->decimal_turn = 0;
    lexer->flags = 0;
    lexer->pending_token = -1;
    lexer->pending_text = nullptr;
    lexer->pending_length = 0;
    lexer->pending_keyword = 0;
    lexer->pending_offset = lexer->pending_line = 0;
    lexer->parameter_number = -1;
    lexer->token_text.Bind(context, nullptr, 0);
    lexer->source_copy.Bind(context);
}

void pa_lexer_start(pa_Lexer *lexer, UTBufferedIStream *input, int kind) {
    pa_ParseContext *context = lexer->context;
    // The buffer is allocated at the first start and kept for later texts until pa_lexer_release.
    if (lexer->token_text.Buffer() == nullptr) {
        size_t size = heap_db_max_piece();
        uint8_t *buffer = static_cast<uint8_t *>(heap_alloc(context->heap, PA_TAG_TOKEN_BUFFER, size));
        lexer->token_text.Bind(context, buffer, size);
    }
    lexer->input = input;
    lexer->bytes_read = lexer->chars_read = 0;
    lexer->at_end = 0;
    lexer->line = lexer->token_line = 1;
    lexer->token_offset = 0;
    // Emptied before the first advance, which would otherwise write a leftover look-ahead to the
    // source copy. That call then reads the first character, which scan_token expects to find.
    lexer->ch_len = 0;
    advance(lexer);
    while (lexer->ch_class == PA_CC_SPACE || lexer->ch_class == PA_CC_LINE_END) advance(lexer);
    static const int start_tokens[10] = {PA_TOK_START_STATEMENT,           PA_TOK_START_EXPRESSION,
                                         PA_TOK_START_CHECK_CONSTRAINT,    PA_TOK_START_SEARCH_CONDITION,
                                         PA_TOK_START_PROCEDURE_STATEMENT, PA_TOK_START_DIALECT2_STATEMENT,
                                         PA_TOK_START_QUALIFIED_NAME,      -1,
                                         PA_TOK_START_EXPRESSION,          PA_TOK_START_EXPRESSION};
    // The start token leaves as the first token, ahead of the input, and tells the grammar what
    // kind of text follows. Kind 7 and kinds outside 0..9 send none, so the first token then comes
    // from the text.
    lexer->pending_token = kind >= 0 && kind <= 9 ? start_tokens[kind] : -1;
    lexer->pending_text = nullptr;
    lexer->pending_length = 0;
    lexer->pending_keyword = 0;
}

void pa_lexer_release(pa_Lexer *lexer) {
    // The text lets go of the buffer before it is freed, so it never points to freed memory. With
    // the pointer null again, a later pa_lexer_start allocates a new buffer.
    if (uint8_t *buffer = lexer->token_text.Buffer()) {
        lexer->token_text.Empty();
        lexer->token_text.Bind(lexer->context, nullptr, 0);
        heap_free(buffer);
    }
    if (lexer->pending_text != nullptr) {
        heap_free(lexer->pending_text);
        lexer->pending_text = nullptr;
    }
    lexer->source_copy.Release();
}

void pa_lexer_skip_blanks(pa_Lexer *lexer) {
    while (lexer->ch_class == PA_CC_SPACE || lexer->ch_class == PA_CC_LINE_END) {
        // The character and its class are saved because advance replaces them, and finish_line_end
        // needs to know whether a CR was consumed.
        uint8_t c = lexer->ch[0];
        bool line_end = lexer->ch_class == PA_CC_LINE_END;
        advance(lexer);
        if (line_end) finish_line_end(lexer, c, false);
    }
}

int pa_next_token(pa_Lexer *lexer) {
    // The previous token's text is still in the buffer here, so a keyword must be saved before
    // Empty below. Up to 20 characters are copied with their NUL; a longer text leaves the
    // previous keyword empty.
    if (lexer->flags & PA_LEX_LAST_KEYWORD) {
        lexer->flags &= uint8_t(~PA_LEX_LAST_KEYWORD);
        size_t n = pa_token_length(lexer);
        if (n <= 20)
            memcpy(lexer->previous_keyword, pa_token_text(lexer), n + 1);
        else
            lexer->previous_keyword[0] = '\0';
    }
    lexer->token_line = lexer->line;
    lexer->token_text.Empty();
    lexer->token_offset = int32_t(lexer->chars_read);
    // Two things can wait here: a start token, which has no text, or a word held back by
    // hold_second_word, which brings its own text, offset and line. The slot is cleared first, so
    // it is handed out once.
    if (lexer->pending_token >= 0) {
        int token = lexer->pending_token;
        lexer->pending_token = -1;
        if (lexer->pending_text != nullptr) {
            lexer->token_offset = lexer->pending_offset;
            lexer->token_line = lexer->pending_line;
            lexer->token_text.Replace(lexer->pending_text, lexer->pending_length);
            heap_free(lexer->pending_text);
            lexer->pending_text = nullptr;
            // Looking at the second word set the value, but hold_second_word replaced it with the
            // first keyword's, so a value is made again from the held text.
            if (lexer->pending_length > 0) lexer->value = intern_token(lexer, E_IDENT, false);
        }
        // The held word may itself be a keyword; raising the flag now makes the next call save it
        // as the previous keyword, as if it had just been scanned.
        if (lexer->pending_keyword) lexer->flags |= PA_LEX_LAST_KEYWORD;
        return token;
    }
    return scan_token(lexer);
}
