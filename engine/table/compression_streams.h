// The compressing and decompressing streams of value strings (zlib format,
// window bits 15): DbCompressionStream delivers the compressed form of any
// string; DbDecompressionStream delivers the value of a compressed temporary
// string from its raw bytes. Both keep their zlib state in a block of
// process memory, so the stream object fits the caller's stream storage.
#pragma once

#include <stdint.h>

#include "engine/values/value_string.h"

class DbDecompressionStream final : public IDbIStream {
public:
    // Holds one reference on the string while open; positioned at the
    // uncompressed offset.
    DbDecompressionStream(DbCompressedTempString *s, uint32_t offset, Connection *c);
    ~DbDecompressionStream() override;
    void Fill() override;
    // Nonzero when the compressed bytes were damaged or cut short.
    int LastResult() const;

private:
    struct State;
    State *state_;
};

class DbCompressionStream final : public IDbIStream {
public:
    DbCompressionStream(a_string *s, Connection *c);
    ~DbCompressionStream() override;
    void Fill() override;
    bool is_compressing() const override { return true; }

private:
    struct State;
    State *state_;
};

// Appends the compressed form of s to an empty compressed temporary string
// (a compressed source's raw bytes as they are) and sets its length to the
// uncompressed length. False when the target already holds a value or a
// byte could not be stored.
bool dbstr_append_compressed(DbCompressedTempString *target, a_string *s);
// A new compressed temporary string near owner holding s compressed.
DbCompressedTempString *dbstr_new_compressed_temp(const void *owner, a_string *s);
