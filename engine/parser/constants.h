// Token text, constant nodes and the source copy: the three stores under
// the lexer.
//
// YYOStream collects the text of the token being scanned in one heap piece.
// Outside copy mode a token that does not fit marks the stream failed and
// sets the overflow mark (the lexer then answers token 725). In copy mode
// (strings, comments) every full buffer becomes a constant piece at the end
// of a chain, so texts of any length need no buffer beyond one piece.
//
// Constants (identifiers, strings, short literals) are interned in one binary
// tree per statement, ordered by kind, length, national flag, then bytes, so
// a statement holds one node per distinct value; a caller must not change a
// constant in place unless it is marked never shared. After 32 string
// comparisons in one parse, strings are inserted without searching, which
// bounds the cost of statements with thousands of literals.
//
// SourceCopyOStream keeps the text of a CREATE statement from the created
// object's name on, as a chain, with a normalised head ("create view name").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/parser/parse_nodes.h"
#include "utils/streams/ut_stream.h"

struct pa_ParseContext;
struct pa_Lexer;

class YYOStream : public UTBufferedOStream {
public:
    // Fails the stream where it stands: everything written later is dropped.
    void SetError() override;
    // Copy mode: the buffer becomes a piece of the chain. Otherwise the
    // stream fails and the overflow mark is set.
    void Drain() override;

    void Bind(pa_ParseContext *context, uint8_t *buffer, size_t capacity);
    // Empties the text; frees a chain begun in copy mode; clears the
    // overflow mark, copy mode and the national flag.
    void Empty();
    void EnterCopyMode(bool national);
    // Drains the rest into the chain and answers the chain (none when the
    // text never filled the buffer: the text is then still in the buffer).
    pa_Constant *LeaveCopyMode();
    // Drops the first n characters (lengths from the lexer's collation).
    void DropLeading(unsigned n);
    void Replace(const void *bytes, size_t n);

    const char *Text();  // NUL-terminated
    size_t Length() const { return size_t(cur_ - buffer_); }
    bool Overflowed() const { return overflow_ != 0; }
    bool InCopyMode() const { return copy_mode_ != 0; }
    pa_Constant *Chain() const { return chain_; }
    uint8_t *Buffer() const { return buffer_; }

private:
    pa_ParseContext *context_ = nullptr;
    uint8_t *buffer_ = nullptr;
    size_t capacity_ = 0;
    int32_t overflow_ = 0;
    int32_t copy_mode_ = 0;
    int32_t national_ = 0;
    pa_Constant *chain_ = nullptr;
};

class SourceCopyOStream : public UTBufferedOStream {
public:
    ~SourceCopyOStream() override;
    void Drain() override;

    void Bind(pa_ParseContext *context) { context_ = context; }
    bool HasBuffer() const { return buffer_ != nullptr; }
    void AllocateBuffer();
    // Drops the chain and empties the buffer.
    void Reset();
    // Frees the buffer too (context release).
    void Release();
    bool Empty() const { return chain_ == nullptr && cur_ == buffer_; }
    // Trims the end, appends the closing brace and answers the whole copy
    // (none when nothing was copied).
    pa_Constant *Finish();

private:
    pa_ParseContext *context_ = nullptr;
    uint8_t *buffer_ = nullptr;
    size_t size_ = 0;
    pa_Constant *chain_ = nullptr;
};

// The constant's text (interned: an equal constant of the statement is
// shared), or none when the context has no statement node or no text.
char *pa_constant_intern(pa_ParseContext *context, uint32_t kind, const void *text, size_t length, bool national);
// A new, unshared node (chained: an E_STRING_PIECES piece).
pa_Constant *pa_constant_new(pa_ParseContext *context, uint32_t kind, const void *text, size_t length, bool chained,
                             bool national);
// A new piece at the end of the chain (a new chain when none); an empty text
// added to an existing chain adds nothing. Answers the head.
pa_Constant *pa_chain_append(pa_ParseContext *context, pa_Constant *chain, const void *text, size_t length,
                             bool national);
// A new head in front of the chain; it takes over the last-piece reference.
pa_Constant *pa_chain_prepend(pa_ParseContext *context, pa_Constant *chain, const void *text, size_t length,
                              bool national);
void pa_chain_free(pa_ParseContext *context, pa_Constant *chain);
// Total length over the chain, or the node's own length when not chained.
size_t pa_chain_length(const pa_Constant *constant);
// The text of the node and, for a chain, of every following piece.
void pa_chain_write(const pa_Constant *constant, UTOStream *out);
// Equal lengths, equal national and never-shared bits, equal bytes.
bool pa_constant_equal(const pa_Constant *a, const pa_Constant *b);

// The source copy of the lexer's statement.
void pa_source_copy_begin(pa_Lexer *lexer, bool materialized);
pa_Constant *pa_source_copy_finish(pa_Lexer *lexer);
void pa_source_copy_reset(pa_Lexer *lexer);
