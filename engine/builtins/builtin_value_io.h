// What the streaming built-ins share of a call frame: the string of an
// argument, a short argument as text, the call's connection, and the
// result as a new temporary string written through its output stream.
#pragma once

#include <stdint.h>

#include <string>

#include "engine/values/value_string.h"

class dfm_CallFrame;
class UTBufferedOStream;

// The string of argument i, or none when it is NULL or holds no string.
a_string *blt_arg_string(dfm_CallFrame *frame, uint32_t i);
// The bytes of argument i (at most 64 KiB are read); false when it is NULL
// or holds no string.
bool blt_arg_text(dfm_CallFrame *frame, uint32_t i, std::string *text);
// The connection of the call in progress (may be none).
void *blt_connection(dfm_CallFrame *frame);
// The call's connection, else the current one.
class Connection;
Connection *blt_current_connection(dfm_CallFrame *frame);
// The owner of the call's heap (none outside an evaluation).
const void *blt_heap(dfm_CallFrame *frame);
// Option `entry` of the call's option snapshot; `otherwise` without one.
uint32_t blt_option(dfm_CallFrame *frame, int entry, uint32_t otherwise);
// The result's domain code, and the storage class of argument i.
int blt_result_domain(dfm_CallFrame *frame);
int blt_arg_class(dfm_CallFrame *frame, uint32_t i);
// The result NULL; answers 0 (the callbacks' answer).
int blt_result_null(dfm_CallFrame *frame);
// The result a new temporary string of these bytes, of the result domain.
int blt_result_bytes(dfm_CallFrame *frame, const uint8_t *bytes, uint32_t n);

// A new temporary string in the call's heap, with its output stream open
// (unless open_stream is false: then the caller writes through its own).
// Finish closes the stream and makes the string the frame's result when
// every write went in; otherwise the result is NULL. A temporary output
// not finished is released.
class BltTempOutput {
public:
    BltTempOutput(dfm_CallFrame *frame, uint32_t initial, bool open_stream = true);
    ~BltTempOutput();
    BltTempOutput(const BltTempOutput &) = delete;
    BltTempOutput &operator=(const BltTempOutput &) = delete;
    bool ok() const { return string_ != nullptr && (!opened_ || out_ != nullptr); }
    UTBufferedOStream *get();
    DbTempString *string() { return string_; }
    int Finish(dfm_CallFrame *frame);

private:
    void Close();
    DbTempString *string_ = nullptr;
    IDbOStream *out_ = nullptr;
    bool opened_ = false;
    bool failed_ = false;
    a_dbstr_stream_storage storage_;
};
