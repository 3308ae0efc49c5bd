// Argument and result helpers of the streaming built-ins (see builtin_value_io.h).
#include "engine/builtins/builtin_value_io.h"

#include "engine/build/option_snapshot.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_context.h"
#include "engine/values/value.h"

// Moves values between a call frame and the built-ins that stream their output. Arguments are read
// through the frame, while connection, heap and options come from its evaluation context, each
// with a fallback when there is none. Results go into the frame's result under its result domain,
// either as NULL, as copied bytes or as a string filled through BltTempOutput, whose Finish must
// follow the last write.
a_string *blt_arg_string(dfm_CallFrame *frame, uint32_t i) {
    if (i >= frame->ArgCount()) return nullptr;
    const a_value *v = frame->GetArg(i);
    if (v == nullptr || v->null) return nullptr;
    return val_string(*v);
}

// The buffer is sized first and then cut to what dbstr_read returns, so a short read leaves no
// zero bytes at the end. On false, text is untouched.
bool blt_arg_text(dfm_CallFrame *frame, uint32_t i, std::string *text) {
    a_string *s = blt_arg_string(frame, i);
    if (s == nullptr) return false;
    const uint32_t n = s->length < 65536 ? s->length : 65536;
    text->assign(n, '\0');
    text->resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&(*text)[0]), n));
    return true;
}

void *blt_connection(dfm_CallFrame *frame) {
    return frame->eval_context != nullptr ? frame->eval_context->connection : nullptr;
}

Connection *blt_current_connection(dfm_CallFrame *frame) {
    Connection *c = static_cast<Connection *>(blt_connection(frame));
    return c != nullptr ? c : conn_current();
}

const void *blt_heap(dfm_CallFrame *frame) {
    return frame->eval_context != nullptr ? frame->eval_context->allocator : nullptr;
}

uint32_t blt_option(dfm_CallFrame *frame, int entry, uint32_t otherwise) {
    const a_option_snapshot *o = frame->eval_context != nullptr ? frame->eval_context->options : nullptr;
    return o != nullptr ? optsnap_int_value(o, entry) : otherwise;
}

int blt_result_domain(dfm_CallFrame *frame) { return frame->result_domain.domain(); }

// Needs an existing argument, unlike blt_arg_string; a NULL one will do, since only its domain is
// read.
int blt_arg_class(dfm_CallFrame *frame, uint32_t i) { return val_class_of_domain(frame->GetArg(i)->domain); }

int blt_result_null(dfm_CallFrame *frame) {
    frame->SetResultNull();
    return 0;
}

int blt_result_bytes(dfm_CallFrame *frame, const uint8_t *bytes, uint32_t n) {
    const void *heap = frame->eval_context != nullptr ? frame->eval_context->allocator : nullptr;
    a_string *s = dbstr_new_temp_from_bytes(bytes, n, heap);
    if (s == nullptr) return blt_result_null(frame);
    val_set_string(frame->result, s, frame->result_domain.domain());
    frame->result.null = 0;
    return 0;
}

// opened_ records that a stream was asked for, so ok() can tell a failed open from a caller that
// wanted none.
BltTempOutput::BltTempOutput(dfm_CallFrame *frame, uint32_t initial, bool open_stream) : opened_(open_stream) {
    const void *heap = frame->eval_context != nullptr ? frame->eval_context->allocator : nullptr;
    string_ = dbstr_new_temp(heap, initial, 1, nullptr, nullptr, false);
    if (string_ != nullptr && open_stream) out_ = string_->open_ostream(&storage_, blt_connection(frame));
}

BltTempOutput::~BltTempOutput() {
    Close();
    if (string_ != nullptr) dbstr_release(string_);
}

UTBufferedOStream *BltTempOutput::get() { return out_; }

// The stream lives in storage_, so it is destroyed in place, not deleted. Its failure state is
// taken beforehand, and clearing out_ makes a second call harmless.
void BltTempOutput::Close() {
    if (out_ == nullptr) return;
    failed_ = failed_ || out_->Failed();
    out_->~IDbOStream();
    out_ = nullptr;
}

int BltTempOutput::Finish(dfm_CallFrame *frame) {
    Close();
    if (string_ == nullptr || failed_) return blt_result_null(frame);
    val_set_string(frame->result, string_, frame->result_domain.domain());
    frame->result.null = 0;
    // The result now holds this reference; clearing the member keeps the destructor from releasing
    // it again.
    string_ = nullptr;
    return 0;
}
