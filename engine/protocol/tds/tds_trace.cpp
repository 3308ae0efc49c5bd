// The TDS protocol trace's line buffer and its put operations.
#include "engine/protocol/tds/tds_trace.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

namespace {

void print_line(void *, const char *line) { msg_print(line); }

}  // namespace

TdsTrace::TdsTrace() : sink_(print_line) {}

TdsTrace::~TdsTrace() { Switch(false); }

// Switching on again keeps the buffer already held; in either direction an unfinished line is
// dropped without reaching the sink.
void TdsTrace::Switch(bool on) {
    if (on) {
        if (buffer_ == nullptr) buffer_ = static_cast<char *>(malloc(TDS_TRACE_LINE + 1));
        length_ = 0;
    } else {
        free(buffer_);
        buffer_ = nullptr;
        length_ = 0;
    }
}

// Needs a buffer, which the callers test for first. length_ is at most TDS_TRACE_LINE here, so the
// terminator fits in the extra byte allocated by Switch.
void TdsTrace::Emit() {
    buffer_[length_] = '\0';
    if (sink_) sink_(sink_context_, buffer_);
    length_ = 0;
}

void TdsTrace::PutChar(char c) {
    if (buffer_ == nullptr) return;
    if (c == '\n') {
        Emit();
        return;
    }
    buffer_[length_++] = c;
    // Emitting as soon as the line is full keeps the next store inside the buffer; the 501st
    // character starts a new run at index 0.
    if (length_ >= TDS_TRACE_LINE) Emit();
}

void TdsTrace::PutBytes(const char *text, size_t n) {
    if (buffer_ == nullptr || text == nullptr) return;
    for (size_t i = 0; i < n; ++i) PutChar(text[i]);
}

void TdsTrace::PutText(const char *text) {
    if (text != nullptr) PutBytes(text, strlen(text));
}

// A newline in the data becomes the four characters \x0A, so it cannot end the trace line through
// PutChar; bytes from 0x20 up go out unchanged.
void TdsTrace::PutEscaped(const uint8_t *bytes, size_t n) {
    if (buffer_ == nullptr || bytes == nullptr) return;
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        if (b < 0x20) {
            PutChar('\\');
            PutChar('x');
            PutChar(hex[b >> 4]);
            PutChar(hex[b & 15]);
        } else {
            PutChar(char(b));
        }
    }
}

void TdsTrace::PutHex(const uint8_t *bytes, size_t n) {
    if (buffer_ == nullptr || bytes == nullptr) return;
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        PutChar(hex[bytes[i] >> 4]);
        PutChar(hex[bytes[i] & 15]);
    }
}

void TdsTrace::PutNumber(uint32_t value) {
    if (buffer_ == nullptr) return;
    // The largest value, 4294967295, takes 10 digits and the terminator.
    char b[16];
    snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(value));
    PutText(b);
}

void TdsTrace::PutMessage(uint32_t id, const char *a1, const char *a2, const char *a3) {
    if (buffer_ == nullptr) return;
    char text[240];
    const char *args[] = {a1, a2, a3, nullptr};
    size_t n = catalog_ ? msg_format_argv(catalog_, id, text, sizeof text, args) : 0;
    // Without a catalog or a formatted text the number stands in, so id 6533 gives "(6533)".
    if (n == 0) n = size_t(snprintf(text, sizeof text, "(%lu)", static_cast<unsigned long>(id)));
    // The length is capped at 239 so that PutBytes stays inside text, whatever count the
    // formatting returned.
    PutBytes(text, n < sizeof text ? n : sizeof text - 1);
}

void TdsTrace::LineStart() {
    if (buffer_ == nullptr) return;
    // A line left open is emitted first, so the prefix starts a line of its own.
    if (length_ > 0) Emit();
    PutMessage(6533);
    PutChar(' ');
    PutNumber(connection_);
    PutText(": ");
}

void TdsTrace::Event(uint32_t id, const char *a1, const char *a2, const char *a3) {
    if (buffer_ == nullptr) return;
    LineStart();
    PutMessage(id, a1, a2, a3);
    LineEnd();
}
