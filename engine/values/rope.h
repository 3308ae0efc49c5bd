// Ropes: values described as a concatenation, a cut or a repetition of other
// strings, whose bytes are produced on demand by their input streams.
//
// A rope holds one reference on each child and is immutable while shared; a
// rope held once may be extended (Concat_Rope, while its left side is deeper
// than its right) or re-sliced (Substring_Rope) in place. Depth: a rope's
// depth field, 1 for any other string; a concatenation is one deeper than
// its deeper side, a cut or repetition one deeper than its child. Before a
// concatenation or cut of a rope 16 deep, the rope is copied into a flat
// temporary string, so a reader never opens more than 16 nested streams.
// Lengths: a concatenation is capped at 2147483647; a repetition whose length
// would pass the maximum value length is refused with an error.
#pragma once

#include <stdint.h>

#include "engine/values/value_string.h"

enum : uint16_t { HEAP_TAG_SUBSTRING_ROPE = 219, HEAP_TAG_CONCAT_ROPE = 220 };
enum : uint32_t {
    ROPE_FLATTEN_DEPTH = 16,
    ROPE_PATTERN_BYTES = 1024,
    ROPE_CONCAT_MAX_LENGTH = 2147483647u,
    // SQLCODE -638 (string data right truncation): a result longer than the
    // maximum value length.
    ERR_STRING_TOO_LONG = 483,
};

class DbRope : public DbHeavyString {
public:
    uint32_t depth = 1;
    a_string *concat(const void *owner, a_string *other) override;
    a_string *substring(const void *owner, uint32_t start, uint64_t count,
                        const UTCollationImplementationBase *collation) override;
    uint8_t first_byte() override;

protected:
    DbRope() { flags = DBSTR_HEAVY | DBSTR_INDEXABLE | DBSTR_USE_INDEX | DBSTR_ROPE; }
};

class SingleStringRope : public DbRope {
public:
    a_string *child;
    ~SingleStringRope() override;

protected:
    explicit SingleStringRope(a_string *c) : child(c) {}
};

class DoubleStringRope : public SingleStringRope {
public:
    a_string *second;
    ~DoubleStringRope() override;

protected:
    DoubleStringRope(a_string *a, a_string *b) : SingleStringRope(a), second(b) {}
};

class Concat_Rope final : public DoubleStringRope {
public:
    // Takes over one reference on each side.
    Concat_Rope(a_string *left, a_string *right);
    a_string *left() const { return child; }
    a_string *right() const { return second; }
    a_string *clone_to_heap(const void *owner, bool force) override;
    a_string *concat(const void *owner, a_string *other) override;
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) override;
};

class Substring_Rope final : public SingleStringRope {
public:
    uint32_t start = 0;
    // Takes over one reference on the child; covers all of it until sliced.
    explicit Substring_Rope(a_string *c);
    // Moves the start on by `from` characters (bytes without a multibyte
    // collation) and keeps at most `count` of them.
    void slice(uint32_t from, uint64_t count, const UTCollationImplementationBase *collation, bool in_place);
    a_string *clone_to_heap(const void *owner, bool force) override;
    a_string *substring(const void *owner, uint32_t start, uint64_t count,
                        const UTCollationImplementationBase *collation) override;
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) override;
};

class Repeat_Rope final : public SingleStringRope {
public:
    uint32_t count;
    // Takes over one reference on the child; the caller has checked that
    // count x child length fits.
    Repeat_Rope(a_string *c, uint32_t n);
    a_string *clone_to_heap(const void *owner, bool force) override;
    uint32_t char_length(const UTCollationImplementationBase *collation) override;
    uint32_t byte_length_of_chars(const UTCollationImplementationBase *collation, uint32_t n) override;
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) override;
};

uint32_t dbstr_depth(const a_string *s);

// The concatenation and cut every string class starts from (a_string::concat
// and a_string::substring): a clone for the trivial cases, else a rope over
// clones near owner.
a_string *rope_concat_of(a_string *s, const void *owner, a_string *other);
a_string *rope_substring_of(a_string *s, const void *owner, uint32_t start, uint64_t count,
                            const UTCollationImplementationBase *collation);

// n copies of the string near owner: its clone for n = 1, an empty string for
// n = 0, else a repeat rope. A result longer than the maximum value length
// raises ERR_STRING_TOO_LONG and answers none.
a_string *dbstr_repeat(a_string *s, const void *owner, uint32_t n);
