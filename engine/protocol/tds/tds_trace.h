// The TDS protocol trace: a readable account of what one TDS presentation
// receives and sends, written line by line to the server's message output.
// Lines are assembled in a buffer of 500 characters; a line that reaches
// it is written in runs of 500. Every line starts with message 6533, the
// trace connection number and ": ". When the trace is off nothing is done
// but the one test of the switch. Passwords never reach it: the login is
// traced field by field, the password field never among them.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct msg_catalog;

constexpr uint32_t TDS_TRACE_LINE = 500;

class TdsTrace {
public:
    // Where finished lines go; the default prints them on the server's
    // message output.
    typedef void (*Sink)(void *context, const char *line);
    TdsTrace();
    ~TdsTrace();
    TdsTrace(const TdsTrace &) = delete;
    TdsTrace &operator=(const TdsTrace &) = delete;

    void SetSink(Sink sink, void *context) {
        sink_ = sink;
        sink_context_ = context;
    }
    void SetConnection(uint32_t number) { connection_ = number; }
    void SetCatalog(msg_catalog *catalog) { catalog_ = catalog; }
    // On allocates the line buffer (the trace stays off when it cannot);
    // off frees it.
    void Switch(bool on);
    bool on() const { return buffer_ != nullptr; }

    void PutChar(char c);
    void PutText(const char *text);
    void PutBytes(const char *text, size_t n);
    // Bytes below 0x20 as "\x" and two upper-case hexadecimal digits.
    void PutEscaped(const uint8_t *bytes, size_t n);
    void PutHex(const uint8_t *bytes, size_t n);
    void PutNumber(uint32_t value);
    // The text of a message of the catalog (formatted with up to three text
    // arguments into 240 bytes).
    void PutMessage(uint32_t id, const char *a1 = nullptr, const char *a2 = nullptr, const char *a3 = nullptr);
    // Message 6533, " ", the connection number, ": ".
    void LineStart();
    void LineEnd() { PutChar('\n'); }
    // One whole line: the start, the message, the end.
    void Event(uint32_t id, const char *a1 = nullptr, const char *a2 = nullptr, const char *a3 = nullptr);

private:
    void Emit();

    char *buffer_ = nullptr;
    size_t length_ = 0;
    uint32_t connection_ = 0;
    msg_catalog *catalog_ = nullptr;
    Sink sink_;
    void *sink_context_ = nullptr;
};
