// The TDS presentation: the presentation of a connection whose client
// speaks TDS 4.2, 4.6 or 5.0. It reads the client's packets through its
// packet stream, turns each client command into queued requests (a request
// code of the request dispatcher and a payload), answers the login with
// LOGINACK (and the capability exchange at 5.0), and encodes what the
// engine sends as TDS tokens: DONE, EED and ERROR here; formats, rows,
// cursors, RPC, dynamic statements and bulk copy are not built yet.
//
// One reply per client message: the reply ends with the one DONE that has
// no "more" bit, sent when the last request the message queued ends
// (FinishReply), and only then goes the reply's last packet (Flush).
//
// Input is hostile: a length that runs past the client's message ends the
// request with message 6555 and closes the connection after the reply; the
// login is read into a zeroed 568-byte record whose text lengths are bounded
// by their fields. The connection string of the login quotes every value
// (a ';' or a quote in a login field never adds a parameter), and the
// password is wiped from every buffer that held it and never traced.
//
// Used only by the worker running the connection's request; the trace
// connection counter is the only shared datum (atomic).
#pragma once

#include <stdint.h>

#include <deque>
#include <string>

#include "engine/protocol/stub_pres.h"
#include "engine/protocol/tds/tds_link.h"
#include "engine/protocol/tds/tds_stream.h"
#include "engine/protocol/tds/tds_trace.h"

class c_strm_sconn;

// Request kinds (the TDS command that made a request).
enum : uint8_t {
    TDS_KIND_LOGIN = 1,
    TDS_KIND_INTERNAL = 31,
    TDS_KIND_LANGUAGE = 33,
    TDS_KIND_LOGOUT = 113,
    TDS_KIND_OPTION = 166,
    TDS_KIND_CAPABILITY = 226,
};

// TdsClientKind: the client library recognised at login.
enum TdsClientKind : int32_t {
    TDS_CLIENT_UNKNOWN = 0,
    TDS_CLIENT_PK = 1,
    TDS_CLIENT_RN = 2,
    TDS_CLIENT_JLINKRA = 3,
    TDS_CLIENT_ODBC = 5,
    TDS_CLIENT_OLEDB = 6,
};

// TDS levels.
enum : uint32_t { TDS_LEVEL_UNKNOWN = 0, TDS_LEVEL_42 = 1, TDS_LEVEL_42_MS = 2, TDS_LEVEL_46 = 3, TDS_LEVEL_50 = 4 };

// DONE status bits.
enum : uint8_t { TDS_DONE_MORE = 0x01, TDS_DONE_ERROR = 0x02, TDS_DONE_COUNT = 0x10, TDS_DONE_ATTENTION = 0x20 };

// Tokens written and read here.
enum : uint8_t {
    TDS_TOKEN_LANGUAGE = 0x21,
    TDS_TOKEN_MSG = 0x65,
    TDS_TOKEN_LOGOUT = 0x71,
    TDS_TOKEN_OPTIONCMD = 0xA6,
    TDS_TOKEN_ERROR = 0xAA,
    TDS_TOKEN_LOGINACK = 0xAD,
    TDS_TOKEN_CAPABILITY = 0xE2,
    TDS_TOKEN_ENVCHANGE = 0xE3,
    TDS_TOKEN_EED = 0xE5,
    TDS_TOKEN_DONE = 0xFD,
    TDS_TOKEN_DONEPROC = 0xFE,
    TDS_TOKEN_DONEINPROC = 0xFF,
};

// The login record.
constexpr uint32_t TDS_LOGIN_RECORD = 568;
constexpr uint32_t TDS_LOGIN_FIRST_READ = 462;
// The longest statement text a TDS request takes.
constexpr uint32_t TDS_TEXT_MAX = 1u << 20;

// A 12-byte capability mask; bit n lives in byte 11 - n / 8, bit n % 8.
struct TdsCapabilityMask {
    uint8_t bytes[12] = {};
    bool get(uint32_t n) const { return n < 96 && (bytes[11 - n / 8] >> (n % 8)) & 1; }
    void set(uint32_t n) {
        if (n < 96) bytes[11 - n / 8] = uint8_t(bytes[11 - n / 8] | (1u << (n % 8)));
    }
    void clear(uint32_t n) {
        if (n < 96) bytes[11 - n / 8] = uint8_t(bytes[11 - n / 8] & ~(1u << (n % 8)));
    }
};

struct TdsRequest {
    uint8_t kind = 0;
    uint8_t code = 0;
    std::string payload;  // the payload's bytes (wiped when the request goes)
    bool has_payload = false;
    bool silent = false;  // answers nothing (an ignored packet)
    ~TdsRequest();
};

class TDSPres : public StubPres {
public:
    // link: for tests, a link of their own (not owned); the server's
    // connections attach theirs through AttachLink.
    explicit TDSPres(TdsLink *link = nullptr);
    ~TDSPres() override;

    int ReadRequestHeader(PresItem &out) override;
    int SendAck() override { return Healthy(); }
    int AcceptInput() override { return Healthy(); }
    int FinishReply() override;
    int SendDone(uint32_t kind, uint32_t status, uint32_t count) override;
    int SendMessage(uint8_t kind, int32_t code, const char *text) override;
    int SendStatus(Connection *connection, bool with_count, bool with_flags) override;
    int SendError(const a_request_error_state *record) override;
    int PrepareLink(const void *refusal) override;
    void SetEmptyStringIsNull(uint32_t on) override { empty_string_is_null_ = on; }
    void SetProtocolTrace(uint32_t on) override;
    int AttachLink(void *link) override;
    int SendRawData(const uint8_t *status, const uint8_t *token, uint32_t token_length, const uint8_t *second,
                    uint32_t second_length) override;
    // The current request's payload as a text item (type 134).
    int ReadItem(PresItem &out) override;
    // The current request's statement text in the database's set: into the
    // buffer when it fits, else in a text the presentation keeps until the
    // request ends.
    int ReadTextInto(char *&out, char *buffer, uint32_t size) override;
    int ReadLongValueHeader(uint32_t &total) override;
    int ReadLongValuePiece(uint8_t *buffer, uint32_t size, uint32_t &got) override;
    int SkipLongValue() override;
    int ReadOptionWord(uint32_t &out) override {
        out = 0;
        return Healthy();
    }
    int ReadEndOfValues(PresItem &out) override;
    int BeginRequestInput(bool discard) override;
    int Flush() override;
    int InputConsumed() override;
    int InputPending() override;
    const char *LinkName() override { return link_ ? link_->Name() : "none"; }
    const char *ClientLibraryName() override;
    int32_t LinkKind() override { return client_kind_; }
    int32_t MaxValueLength(uint32_t kind) override { return kind == 0 ? 32768 : kind == 1 ? 2147483647 : 1; }
    int AcceptsFlag(uint32_t flag) override { return flag != 0 ? 1 : 0; }
    int IsAttentionPending() override;
    int RespondToCancel() override;
    // Result formats and values are not built: with no format list to
    // work on, describing a column or sending a value reports message 6538
    // (argument 1, kind 5) and fails, so no result is dropped unseen.
    int DescribeColumn(void *link, const char *name, uint32_t name_length, const char *qualifier1,
                       const char *qualifier2, const char *qualifier3, uint32_t wire_type, uint32_t user_type,
                       uint32_t length, uint32_t size, uint8_t precision, uint8_t scale, uint32_t flags) override;
    int SendValue(int type, const uint8_t *bytes, uint32_t n, uint32_t total_length, void *position,
                  int mark_packet) override;
    int SendNull(uint32_t wire_type, void *position) override;
    int SendNoValue(uint32_t wire_type) override;
    int AppendToBlock(const void *record) override;
    int BeginLongValue(int type, uint32_t n, uint32_t total_length, void *position, int flags) override;
    int PutLongValuePiece(const uint8_t *bytes, uint32_t n) override;
    int EndLongValue(int flags) override;

    // A TDS-level error: kind 0 informational (21, class 10), 1 (2401,
    // class 11), 3 (21, class 10), 4 fatal (21, class 16), 5 (21, class
    // 21), others (21, class 18); kinds above 1 end the request with the
    // communication error (entry 702) and set the DONE error bit.
    void ReportError(int kind, uint32_t message, const char *a1 = nullptr, const char *a2 = nullptr);

    // ---- seen by tests ----
    uint32_t tds_level() const { return tds_level_; }
    int32_t client_kind() const { return client_kind_; }
    uint8_t format_flags() const { return format_flags_; }
    uint8_t login_flags() const { return login_flags_; }
    const TdsCapabilityMask &request_mask() const { return request_mask_; }
    const TdsCapabilityMask &response_mask() const { return response_mask_; }
    uint16_t packet_size() const { return packet_size_; }
    size_t queued() const { return queue_.size(); }
    const TdsRequest *current() const { return queue_.empty() ? nullptr : &queue_.front(); }
    bool fatal() const { return fatal_ != 0; }
    bool closing() const { return close_after_reply_; }
    TdsTrace &trace() { return trace_; }
    bool empty_string_is_null() const { return empty_string_is_null_ != 0; }
    TdsPacketStream &stream() { return stream_; }
    // The server's answer to a CAPABILITY token, also sent after a 5.0 login.
    void SendCapabilities();

private:
    int Healthy() const { return fatal_ == 0 && !stream_.link_failed() ? 1 : 0; }
    void Queue(uint8_t kind, uint8_t code, const void *payload = nullptr, size_t length = 0, bool has = false);
    void QueueInternal(bool silent = false);
    void RemoveCurrent();
    void Dispatch();
    void TokenLoop();
    void ReadLanguagePacket();
    void ReadLanguageToken(uint32_t length);
    // A statement text of the client under the message of its event, or by
    // its length alone when it is above 250 bytes.
    void TraceText(uint32_t message, const std::string &text);
    void ReadLogoutToken();
    void ReadOptionCommand(uint32_t length);
    void ReadCapabilities(uint32_t length);
    void ReadLogin();
    void DetectClient(const uint8_t *record);
    // The login's connection string; a character set a jLinkra client names
    // goes to charset_out, the database the string names to database_out.
    std::string ConnectionString(const uint8_t *record, std::string *charset_out, std::string *database_out);
    void TraceLogin(const uint8_t *record, const std::string &database);
    void AnswerAttention();
    void SendDoneToken(uint8_t token);
    void SendEed(uint32_t number, uint8_t state, uint8_t klass, const char *sqlstate, const char *text, uint32_t n);
    void SendLoginAck(uint8_t status);
    void SendEnvChange(uint8_t type, const char *new_value, const char *old_value);
    // The error text of a record in the client's set (prefix and message).
    uint32_t ErrorText(const a_request_error_state &record, char *out, uint32_t room);
    void SendErrorRecord(const a_request_error_state &record);
    void Overrun();

    SconnTdsLink own_link_{nullptr};
    TdsLink *link_;
    TdsPacketStream stream_;
    uint8_t done_status_ = 0;
    uint32_t trace_number_;
    int fatal_ = 0;
    uint32_t tds_level_ = TDS_LEVEL_UNKNOWN;
    int32_t client_kind_ = TDS_CLIENT_UNKNOWN;
    int32_t row_count_ = -1;
    uint32_t transaction_state_ = 0;
    TdsCapabilityMask request_mask_;
    TdsCapabilityMask response_mask_;
    uint8_t request_mask_length_ = 12;
    uint8_t response_mask_length_ = 12;
    uint8_t format_flags_ = 0;
    uint8_t login_flags_ = 0;
    int nothing_queued_ = 0;
    uint32_t empty_string_is_null_ = 0;
    uint16_t packet_size_ = 512;
    std::deque<TdsRequest> queue_;
    std::string text_;  // the statement text handed out, in the database's set
    bool login_answered_ = false;
    bool login_refused_ = false;
    bool error_sent_ = false;  // the request's error went out as a TDS-level error
    bool final_done_sent_ = false;
    bool close_after_reply_ = false;
    bool attention_answered_ = false;
    TdsTrace trace_;
};
