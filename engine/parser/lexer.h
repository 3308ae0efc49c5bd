// The lexer: statement text in the database's character set becomes the
// tokens of the grammar, one per pa_next_token call, with the token's value,
// text, start offset and lines left in the lexer.
//
// Characters are classified through a 256-entry class table built once per
// collation (pa_build_class_table); one-byte characters come straight from
// the input stream's window, longer ones through the stream's character
// reader and the collation's tests. The lexer raises nothing itself: a
// character or literal it rejects is token 725 ("syntax_error"), which no
// grammar state accepts, and an unterminated quoted text is the code of its
// opening character. It always holds one character of look-ahead, so the
// token start offset is the 1-based position of the first character after
// the previous token. It accepts the tokens of both dialects; what differs
// between connections reaches it through the parse options.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/parser/constants.h"
#include "engine/parser/keyword_table_gen.h"

class UTCollationImplementationBase;
class UTBufferedIStream;

// Token numbers below the keywords (256..773, keyword_table_gen.h).
enum : int {
    PA_TOK_END_OF_TEXT = 0,
    PA_TOK_START_STATEMENT = 1,
    PA_TOK_START_CHECK_CONSTRAINT = 2,
    PA_TOK_START_SEARCH_CONDITION = 3,
    PA_TOK_START_EXPRESSION = 4,
    PA_TOK_START_PROCEDURE_STATEMENT = 5,
    PA_TOK_START_DIALECT2_STATEMENT = 6,
    PA_TOK_START_QUALIFIED_NAME = 7,
    // Single characters are their own codes: % & ( ) * + , - . / : ; ^ | ~
    PA_TOK_EQ = 127,
    PA_TOK_NE = 128,  // <>  !=  ~=
    PA_TOK_GT = 129,
    PA_TOK_LT = 130,
    PA_TOK_LE = 131,       // <=  !>
    PA_TOK_GE = 132,       // >=  !<
    PA_TOK_STAR_EQ = 133,  // *=
    PA_TOK_EQ_STAR = 134,  // =*
    PA_TOK_EQ_EQ = 135,    // ==
    PA_TOK_MEMBER = 136,   // >>
    PA_TOK_IDENTIFIER = 139,
    PA_TOK_EMPTY_QUOTED_IDENTIFIER = 140,
    PA_TOK_AT_IDENTIFIER = 141,
    PA_TOK_LABEL = 142,
    PA_TOK_HASH_IDENTIFIER = 143,
    PA_TOK_DECIMAL_LITERAL = 144,
    PA_TOK_FLOAT_LITERAL = 145,
    PA_TOK_STRING_LITERAL = 146,
    PA_TOK_BRACE_STRING_LITERAL = 147,
    PA_TOK_PARAMETER_MARKER = 148,
    PA_TOK_HOST_VARIABLE = 149,
    PA_TOK_INTEGER_LITERAL = 150,
    PA_TOK_HEX_INTEGER_LITERAL = 151,
    PA_TOK_BINARY_LITERAL = 152,
    PA_TOK_153 = 153,  // known to the grammar, never returned
    PA_TOK_IGNORE_NULLS = 154,
    PA_TOK_CONCAT = 155,                       // ||
    PA_TOK_156 = 156,                          // known to the grammar, never returned
    PA_TOK_SYNTAX_ERROR = PA_KW_SYNTAX_ERROR,  // 725
};

// Character classes of the class table.
enum : uint8_t {
    PA_CC_LETTER = 1,
    PA_CC_DIGIT = 2,
    PA_CC_N = 3,       // 'N', which may open a national string
    PA_CC_PREFIX = 4,  // # @
    PA_CC_QUOTE = 5,   // { " ' [
    PA_CC_EQUALS = 6,
    PA_CC_LESS = 7,
    PA_CC_GREATER = 8,
    PA_CC_BAR = 9,
    PA_CC_AMPERSAND = 10,
    PA_CC_CARET = 11,
    PA_CC_TILDE = 12,
    PA_CC_BANG = 13,
    PA_CC_STAR = 14,
    PA_CC_COLON = 15,
    PA_CC_QUESTION = 16,
    PA_CC_POINT = 17,
    PA_CC_MINUS_SLASH = 18,
    PA_CC_PERCENT = 19,
    PA_CC_DOLLAR = 20,
    PA_CC_LINE_END = 21,
    PA_CC_SPACE = 22,
    PA_CC_OTHER = 23,
    PA_CC_END = 24,
    PA_CC_SINGLE = 25,  // + , ( ) ;
};

// Lexer flag bits.
enum : uint8_t {
    PA_LEX_LAST_KEYWORD = 0x01,
    PA_LEX_NO_AT_HOSTVARS = 0x02,
    PA_LEX_BACKSLASH_NAMES = 0x04,
    PA_LEX_SAW_CRLF = 0x08,
    PA_LEX_SOURCE_COPY = 0x10,
};

// The number of digits `?(n)` may carry; the index must also fit the 16-bit
// host-variable number.
enum : int { PA_PARAMETER_DIGITS = 6, PA_PARAMETER_MAX = 65535 };

// Packed decimals of exact literals: at most 255 digit bytes.
enum : int { PA_DECIMAL_BUFFER = 258, PA_DECIMAL_MAX_DIGITS = 508 };

struct pa_Lexer {
    pa_ParseContext *context;
    UTBufferedIStream *input;
    const UTCollationImplementationBase *collation;
    uint8_t class_table[256];

    // The look-ahead character.
    uint8_t ch[4];
    uint8_t ch_len;  // 0 at the end of the text
    uint8_t ch_class;

    YYOStream token_text;
    void *value;  // constant text, packed decimal, or the keyword's token number

    uint32_t bytes_read;
    uint32_t chars_read;
    int32_t at_end;
    int32_t token_offset;
    int32_t token_line;
    int32_t line;
    char previous_keyword[21];

    uint8_t decimal_buffers[2][PA_DECIMAL_BUFFER];
    uint32_t decimal_turn;
    uint8_t flags;

    SourceCopyOStream source_copy;

    int32_t pending_token;  // -1 when none
    char *pending_text;     // heap copy, or null
    uint32_t pending_length;
    uint8_t pending_keyword;
    int32_t pending_offset;  // where the pending word began, and its line
    int32_t pending_line;

    int32_t parameter_number;  // the n of the last ?(n), or -1
};

// Classes of the 256 byte values under a collation (none: letters, digits
// and spaces of the C library). The lexer builds its table when it is
// initialised; 256 entries cost less than finding a shared one.
void pa_build_class_table(const UTCollationImplementationBase *collation, uint8_t table[256]);

void pa_lexer_init(pa_Lexer *lexer, pa_ParseContext *context);
// Starts a text: allocates the token buffer, resets the counters, skips
// leading blanks and line ends (not counted) and queues the kind's start
// token (none for kind 7 and kinds above 9).
void pa_lexer_start(pa_Lexer *lexer, UTBufferedIStream *input, int kind);
void pa_lexer_release(pa_Lexer *lexer);
int pa_next_token(pa_Lexer *lexer);
void pa_lexer_skip_blanks(pa_Lexer *lexer);

// The token's text (NUL-terminated) and length.
inline const char *pa_token_text(pa_Lexer *lexer) { return lexer->token_text.Text(); }
inline size_t pa_token_length(const pa_Lexer *lexer) { return lexer->token_text.Length(); }
