// The TDS presentation's spine: the request queue, the packet and token
// dispatch, the end of a request and of a reply, attentions, the TDS-level
// error report, and the DONE, EED and ERROR tokens.
#include "engine/protocol/tds/tds_pres.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>
#include <vector>

#include "engine/net/strm_sconn.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/server_object.h"
#include "utils/messages/err_table.h"
#include "utils/messages/msg_catalog.h"

namespace {

// Gives each connection its own number for the trace. It is atomic so that connections created at
// the same time on different threads do not share one.
std::atomic<uint32_t> g_trace_numbers{1};

enum : uint32_t {
    MSG_LONG_TEXT = 6504,
    MSG_PENDING = 6506,
    MSG_LANGUAGE = 6521,
    MSG_LINK_ATTACHED = 6526,
    MSG_DONE = 6528,
    MSG_CAPABILITY = 6530,
    MSG_LOGOUT = 6531,
    MSG_TDS = 6533,
    MSG_ERROR_SENT = 6535,
    MSG_STATE = 6538,
    MSG_UNKNOWN_TOKEN = 6554,
    MSG_PACKET_TYPE = 6555,
    MSG_NO_TEXT = 6561,
    MSG_PROTOCOL_ERROR = 6562,
    MSG_CANCEL = 6563,
    MSG_MESSAGE_SENT = 6581,
    MSG_PROTOCOL_NOTICE = 6583,
    MSG_SYNTAX_POSITION = 6585,
};

// Overwrites the characters before dropping them. The volatile pointer keeps the compiler from
// removing stores to memory that is not read again.
void wipe(std::string &s) {
    volatile char *p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

// Runs whenever a request leaves the queue, so popping or clearing the queue also overwrites the
// statement texts in it.
TdsRequest::~TdsRequest() { wipe(payload); }

TDSPres::TDSPres(TdsLink *link)
    : link_(link), stream_(link, &format_flags_), trace_number_(g_trace_numbers.fetch_add(1)) {
    // All bits start set. SendErrorRecord therefore tests bit 2 together with login_answered_, and
    // errors before the login answer go out as EED.
    memset(response_mask_.bytes, 0xFF, sizeof response_mask_.bytes);
    trace_.SetConnection(trace_number_);
    trace_.SetCatalog(Messages());
    // A new connection traces while the server's debugging-information
    // setting is on.
    Server *server = srv_current();
    if (server != nullptr && (server->server_flags & SRV_FLAG_DEBUGGING_INFORMATION)) trace_.Switch(true);
}

TDSPres::~TDSPres() {
    trace_.Switch(false);
    // text_ may still hold the last statement in the database character set.
    wipe(text_);
}

void TDSPres::SetProtocolTrace(uint32_t on) {
    // The catalog is fetched again at each switch, so the trace uses the one current at that time.
    trace_.SetCatalog(Messages());
    trace_.Switch(on != 0);
}

int TDSPres::AttachLink(void *link) {
    // The link is kept in a member and link_ points at it, so the pointer stays good as long as
    // this object does.
    own_link_ = SconnTdsLink(static_cast<c_strm_sconn *>(link));
    link_ = &own_link_;
    stream_.Attach(link_);
    trace_.Event(MSG_LINK_ATTACHED);
    return 1;
}

// ---- the request queue ----

void TDSPres::Queue(uint8_t kind, uint8_t code, const void *payload, size_t length, bool has) {
    // The entry is built in place and filled through a reference. The payload is copied, so
    // callers may pass a local string.
    queue_.emplace_back();
    TdsRequest &r = queue_.back();
    r.kind = kind;
    r.code = code;
    // An empty payload differs from none: with has set and length 0, ReadTextInto returns an empty
    // text, while without has it answers a link error.
    if (has) {
        r.payload.assign(static_cast<const char *>(payload), length);
        r.has_payload = true;
    }
    nothing_queued_ = 0;
}

// Stands in where the client's input gave the engine nothing to run but the reply must still be
// ended. A silent one gets no DONE from FinishReply, unless an attention was answered.
void TDSPres::QueueInternal(bool silent) {
    Queue(TDS_KIND_INTERNAL, PRES_REQUEST_NOTHING);
    queue_.back().silent = silent;
}

void TDSPres::RemoveCurrent() {
    if (!queue_.empty()) queue_.pop_front();
    wipe(text_);
}

// Shows the engine the front request, reading packets until there is one. The request stays queued
// until FinishReply removes it, and out.data points into its payload, so the pointer is good until
// then.
int TDSPres::ReadRequestHeader(PresItem &out) {
    out = PresItem{};
    // close_after_reply_ takes effect here: once the reply is out, the next read reports the link
    // as dropped and the connection ends.
    if (link_ == nullptr || fatal_ || stream_.link_failed() || close_after_reply_) return PRES_LINK_DROPPED;
    if (link_->State() == TDS_LINK_STATE_GOING) return PRES_LINK_DROPPED;
    // The flag covers one request; left set, it would make SendStatus hold back the error of the
    // next one.
    error_sent_ = false;
    if (queue_.empty() && link_->State() == TDS_LINK_STATE_ATTENTION) {
        // An attention between requests: answered at once, nothing runs.
        AnswerAttention();
        // With no further input waiting, the silent request keeps the loop below from reading for
        // a packet. Its end sends the DONE that carries the attention bit.
        if (stream_.MessageRead() && !link_->InputWaiting()) QueueInternal(true);
    }
    while (queue_.empty() && !fatal_ && !stream_.link_failed()) Dispatch();
    if (fatal_ || stream_.link_failed() || queue_.empty()) return PRES_LINK_DROPPED;
    const TdsRequest &r = queue_.front();
    out.type = r.code;
    // The item's length has 16 bits, so a payload of 70000 bytes is given as 65535. ReadTextInto
    // works from the full payload.
    out.length = uint16_t(r.payload.size() < 0xFFFF ? r.payload.size() : 0xFFFF);
    out.data = r.has_payload ? reinterpret_cast<const uint8_t *>(r.payload.data()) : nullptr;
    return PRES_LINK_OK;
}

// Turns one packet into queued work. Each reader either queues a request or reports an error, and
// the checks at the end make up for a reader that queued nothing.
void TDSPres::Dispatch() {
    nothing_queued_ = 1;
    if (!stream_.NextPacket()) {
        // An attention can arrive while a packet is being waited for. It is answered here, and the
        // silent request lets the reply end.
        if (link_ != nullptr && link_->State() == TDS_LINK_STATE_ATTENTION) {
            AnswerAttention();
            QueueInternal(true);
        }
        return;
    }
    uint8_t type = stream_.packet_type();
    char number[16];
    snprintf(number, sizeof number, "%u", unsigned(type));
    switch (type) {
    case 1:
        ReadLanguagePacket();
        break;
    case 2:
        ReadLogin();
        break;
    case 15:
        TokenLoop();
        break;
    case 3:  // RPC of TDS 4.x: not served by this build
    case 4:  // bulk rows: bulk copy is not active
    case 5:
    case 7:
    case 13:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 14:
    case 16:
    case 17:
        // The error goes first and the skip second, because ReportError sends nothing while the
        // stream is skipping.
        ReportError(3, MSG_PACKET_TYPE, number);
        stream_.SkipMessage();
        break;
    default:
        // None, attention and unknown high types: nothing is answered.
        stream_.SkipMessage();
        if (queue_.empty()) QueueInternal(true);
        return;
    }
    // The one place where an overrun is handled; the readers below just return when they see the
    // flag.
    if (stream_.overrun()) Overrun();
    // A message that led to no request, such as a refused one, still owes the client a DONE. This
    // request is not silent, so FinishReply sends it.
    if (queue_.empty() && !stream_.link_failed()) QueueInternal();
}

// Handles a single token per call: if the token queued no request, an internal one is added at the
// bottom, and a filled queue ends the loop.
void TDSPres::TokenLoop() {
    while (queue_.empty() && !fatal_ && !stream_.link_failed()) {
        // The message ended before a token was read. Dispatch finds the queue empty and adds the
        // internal request.
        if (stream_.MessageRead()) break;
        nothing_queued_ = 1;
        uint32_t length = 0;
        uint8_t token = stream_.ReadToken(length);
        if (stream_.overrun()) return;
        switch (token) {
        case TDS_TOKEN_LANGUAGE:
            ReadLanguageToken(length);
            break;
        case TDS_TOKEN_LOGOUT:
            ReadLogoutToken();
            break;
        case TDS_TOKEN_OPTIONCMD:
            ReadOptionCommand(length);
            break;
        case TDS_TOKEN_CAPABILITY:
            ReadCapabilities(length);
            // Answered only when the token was read in full; an overrun is answered by Overrun
            // instead.
            if (!stream_.overrun()) SendCapabilities();
            break;
        default: {
            // Cursor, RPC and dynamic tokens are not served by this build:
            // answered as tokens it does not know.
            char hex[4];
            // Two hex digits and the terminator: token 165 is reported as A5.
            snprintf(hex, sizeof hex, "%02X", unsigned(token));
            ReportError(3, MSG_UNKNOWN_TOKEN, hex);
            stream_.SkipMessage();
            break;
        }
        }
        if (stream_.overrun()) return;
        if (queue_.empty()) QueueInternal();
    }
}

void TDSPres::Overrun() {
    // A length that runs past the message: the request ends with 6555 and
    // the connection closes after the reply; nothing past the bytes is read.
    stream_.clear_overrun();
    stream_.BoundToToken(false);
    char number[16];
    snprintf(number, sizeof number, "%u", unsigned(stream_.packet_type()));
    // Requests already taken from this message are dropped too. Dispatch then queues the internal
    // request that ends the reply with the error.
    queue_.clear();
    ReportError(3, MSG_PACKET_TYPE, number);
    stream_.SkipMessage();
    close_after_reply_ = true;
}

// Gathers the text over as many packets as the message has, until the last packet is empty.
// Nothing is queued when the link fails or the text is too long.
void TDSPres::ReadLanguagePacket() {
    // The whole message is the statement text.
    std::string text;
    for (;;) {
        uint32_t n = stream_.available();
        if (n > 0) {
            // Tested before the string grows, so the text held in memory stays within TDS_TEXT_MAX
            // however many packets follow.
            if (text.size() + n > TDS_TEXT_MAX) {
                char number[16];
                snprintf(number, sizeof number, "%u", 1u);
                ReportError(3, MSG_PACKET_TYPE, number);
                stream_.SkipMessage();
                return;
            }
            size_t at = text.size();
            text.resize(at + n);
            stream_.ReadBytes(n, reinterpret_cast<uint8_t *>(&text[at]));
        }
        if (stream_.LastPacket() && stream_.available() == 0) break;
        // Dispatch queues nothing on a failed link, and ReadRequestHeader then reports it as
        // dropped.
        if (stream_.link_failed()) return;
    }
    TraceText(MSG_LANGUAGE, text);
    Queue(TDS_KIND_LANGUAGE, 31, text.data(), text.size(), true);
}

void TDSPres::TraceText(uint32_t message, const std::string &text) {
    // Not while the login is current: the login's own lines say it.
    if (!trace_.on() || !login_answered_) return;
    trace_.LineStart();
    // A text of 250 bytes is still written out, one of 251 is not.
    if (text.size() > 250) {
        // A long text by its length alone.
        trace_.PutMessage(MSG_LONG_TEXT);
        trace_.PutText(" (");
        trace_.PutNumber(uint32_t(text.size()));
        trace_.PutChar(' ');
        trace_.PutMessage(MSG_PENDING);
        trace_.PutChar(')');
    } else {
        trace_.PutMessage(message);
        trace_.PutText(": '");
        trace_.PutEscaped(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        trace_.PutChar('\'');
    }
    trace_.LineEnd();
}

void TDSPres::ReadLanguageToken(uint32_t length) {
    // The length comes from the client, so it is checked before a string of that size is
    // allocated.
    if (length > TDS_TEXT_MAX) {
        ReportError(3, MSG_PACKET_TYPE, "15");
        stream_.SkipMessage();
        return;
    }
    stream_.BoundToToken(true);
    if (length > 0) (void)stream_.ReadInt(1);  // status: 1 when parameters follow
    // The token's length includes the status byte: 20 means 19 bytes of text. The test for zero
    // keeps the unsigned subtraction from wrapping to a huge size.
    std::string text(length > 0 ? length - 1 : 0, '\0');
    if (!text.empty()) stream_.ReadBytes(uint32_t(text.size()), reinterpret_cast<uint8_t *>(&text[0]));
    stream_.BoundToToken(false);
    if (stream_.overrun()) return;
    TraceText(MSG_LANGUAGE, text);
    Queue(TDS_KIND_LANGUAGE, 31, text.data(), text.size(), true);
}

void TDSPres::ReadLogoutToken() {
    trace_.Event(MSG_LOGOUT);
    stream_.BoundToToken(true);
    // The option byte may be absent; reading it then would go past the token.
    if (stream_.token_remaining() > 0) (void)stream_.ReadInt(1);  // the option byte
    stream_.BoundToToken(false);
    if (stream_.overrun()) return;
    Queue(TDS_KIND_LOGOUT, 19);
}

// ---- ending a request and the reply ----

int TDSPres::FinishReply() {
    if (!Healthy()) return 0;
    if (link_ != nullptr && link_->State() == TDS_LINK_STATE_ATTENTION) AnswerAttention();
    // Both values are taken before RemoveCurrent destroys the request they belong to.
    bool silent = !queue_.empty() && queue_.front().silent;
    uint8_t kind = queue_.empty() ? 0 : queue_.front().kind;
    // Needs the error bit still in done_status_, so this must come before a DONE token, which
    // clears it.
    if (!login_answered_ && !silent && (done_status_ & TDS_DONE_ERROR)) {
        // Whatever failed before a login was answered refuses the login.
        SendLoginAck(6);
        login_answered_ = true;
        login_refused_ = true;
        // The refusal still reaches the client in this reply. The next ReadRequestHeader then
        // answers the link as dropped, and the requests behind this one are discarded.
        close_after_reply_ = true;
        while (queue_.size() > 1) queue_.pop_back();
    }
    // Capabilities that came with a login are answered after it, and not at all when the login was
    // refused.
    if (kind == TDS_KIND_CAPABILITY && login_answered_ && !login_refused_) SendCapabilities();
    RemoveCurrent();
    if (queue_.empty()) {
        // The last request of the client's message: the rest of the message
        // goes, and the reply ends with the one DONE without the more bit.
        stream_.SkipMessage();
        stream_.PendingFinish();
        if (!silent || attention_answered_) {
            // Copied because Flush clears the member.
            bool attention = attention_answered_;
            done_status_ = uint8_t(done_status_ & ~TDS_DONE_MORE);
            SendDoneToken(TDS_TOKEN_DONE);
            // Flush does nothing but return 1 until this is set.
            final_done_sent_ = true;
            // An answered attention's reply goes out now: the cancel's way
            // through the dispatcher flushes nothing after it.
            if (attention) return Flush();
        }
    }
    return Healthy();
}

// Takes the end of a statement, a procedure or the whole request from the engine. Kind 0 finishes
// the request; the other kinds handled here send a DONE with the more bit, since the reply goes
// on.
int TDSPres::SendDone(uint32_t kind, uint32_t status, uint32_t count) {
    if (!Healthy()) return 0;
    transaction_state_ = status;
    // -1 stands for no count. Counts add up until a DONE carries them: from -1, a 3 gives 3 and a
    // following 2 gives 5. A count that is negative as a signed number is ignored.
    if (int32_t(count) >= 0) row_count_ = row_count_ < 0 ? int32_t(count) : row_count_ + int32_t(count);
    switch (kind) {
    case 0:
        return FinishReply();
    case 7:
        // Without a count there is nothing to tell the client, so no token is sent; kinds 8 and 9
        // do the same.
        if (row_count_ >= 0) {
            done_status_ |= TDS_DONE_MORE;
            SendDoneToken(TDS_TOKEN_DONEINPROC);
        }
        break;
    case 8:
    case 9:
        if (row_count_ >= 0) {
            done_status_ |= TDS_DONE_MORE;
            SendDoneToken(TDS_TOKEN_DONEPROC);
        }
        break;
    case 10:
    case 11:
    case 12:
        // Unlike the kinds above, these send their DONE even without a count.
        done_status_ |= TDS_DONE_MORE;
        SendDoneToken(TDS_TOKEN_DONE);
        break;
    default:
        break;
    }
    return Healthy();
}

void TDSPres::SendDoneToken(uint8_t token) {
    // Other bits are masked off; the count bit is derived from row_count_ just below.
    uint32_t status = done_status_ & (TDS_DONE_MORE | TDS_DONE_ERROR | TDS_DONE_ATTENTION);
    uint32_t count = 0;
    if (row_count_ >= 0) {
        status |= TDS_DONE_COUNT;
        count = uint32_t(row_count_);
    }
    // States outside 1 to 4 are sent as 0.
    uint32_t trans = transaction_state_ >= 1 && transaction_state_ <= 4 ? transaction_state_ : 0;
    // The length is 2 bytes of status, 2 of transaction state and 4 of count.
    stream_.PutToken(token, 8);
    stream_.PutInt(status, 2);
    stream_.PutInt(trans, 2);
    stream_.PutInt(count, 4);
    if (!(status & TDS_DONE_MORE)) trace_.Event(MSG_DONE);
    // Status and count belong to one token. Left in place, an error bit or a count would be
    // repeated in the next DONE.
    done_status_ = 0;
    row_count_ = -1;
}

int TDSPres::Flush() {
    if (link_ == nullptr || fatal_) return 0;
    if (stream_.link_failed()) return 0;
    if (!final_done_sent_) return 1;  // the reply goes on
    // Cleared before the link is synced, so the next reply starts with fresh flags whatever the
    // outcome.
    final_done_sent_ = false;
    attention_answered_ = false;
    int r = link_->SyncPoint();
    if (r == TDS_LINK_OK) return 1;
    stream_.set_link_failed();
    // A dropped link is just marked as failed; any other result is also raised as a communication
    // error.
    if (r != TDS_LINK_DROPPED) err_raise(ERR_COMM_ERROR);
    return 0;
}

// Keeps the current request, drops those behind it and skips the unread rest of the message.
// SendErrorRecord uses this so that nothing after a failed statement in the same message runs.
int TDSPres::BeginRequestInput(bool) {
    while (queue_.size() > 1) queue_.pop_back();
    stream_.SkipMessage();
    if (link_ != nullptr && link_->State() == TDS_LINK_STATE_ATTENTION) AnswerAttention();
    return Healthy();
}

int TDSPres::InputConsumed() {
    // Three places can hold input: the queue, the message being read and the link. All must be
    // empty.
    return queue_.empty() && stream_.MessageRead() && !(link_ && link_->InputWaiting()) ? 1 : 0;
}

int TDSPres::InputPending() {
    // A connection that is to close is read once more: that read answers
    // the link as gone, and the connection ends.
    if (close_after_reply_ || fatal_) return 1;
    // Tested after the closing case, which must answer 1 even when the link has failed.
    if (stream_.link_failed()) return 0;
    if (!queue_.empty()) return 1;
    if (link_ != nullptr && link_->State() == TDS_LINK_STATE_ATTENTION) return 1;
    return stream_.available() > 0 ? 1 : 0;
}

// Only looks at the state; the attention stays unanswered until AnswerAttention or
// RespondToCancel.
int TDSPres::IsAttentionPending() { return link_ != nullptr && link_->State() == TDS_LINK_STATE_ATTENTION; }

// The front request stays in the queue because the engine may still be working on it, and
// FinishReply removes it later. The bit set here goes out with the next DONE.
void TDSPres::AnswerAttention() {
    trace_.Event(MSG_CANCEL);
    // What the client sent is dropped; its attention is answered by the
    // DONE with the attention bit that ends the reply.
    stream_.SkipMessage();
    while (queue_.size() > 1) queue_.pop_back();
    if (link_ != nullptr) link_->AnswerCancel();
    stream_.PendingFinish();
    done_status_ |= TDS_DONE_ATTENTION;
    // Makes SendStatus hold back error records and FinishReply send a DONE even for a silent
    // request, then flush it.
    attention_answered_ = true;
    // The stream looks at a finished message now.
    (void)stream_.MessageRead();
}

int TDSPres::RespondToCancel() {
    trace_.Event(MSG_CANCEL);
    stream_.SkipMessage();
    while (queue_.size() > 1) queue_.pop_back();
    // The bit shows that AnswerAttention has already acknowledged this cancel, so the link is not
    // told twice.
    if (!(done_status_ & TDS_DONE_ATTENTION) && link_ != nullptr) link_->AnswerCancel();
    done_status_ |= TDS_DONE_ATTENTION;
    attention_answered_ = true;
    return Healthy();
}

// ---- messages and errors ----

void TDSPres::SendEed(uint32_t number, uint8_t state, uint8_t klass, const char *sqlstate, const char *text,
                      uint32_t n) {
    // The fixed part: number 4, state and class 2, SQLSTATE length 1, status 1, transaction state
    // 2, text length 2 and tail 4 make 16. A SQLSTATE adds 5.
    uint32_t head = sqlstate ? 21 : 16;
    // The token length has 16 bits, so with a SQLSTATE the text is cut at 65514 bytes.
    if (n > 65535 - head) n = 65535 - head;
    stream_.PutToken(TDS_TOKEN_EED, head + n);
    stream_.PutInt(number, 4);
    uint8_t b[2] = {state, klass};
    stream_.PutBytes(b, 2);
    // Without a SQLSTATE its length is sent as 0 and no bytes follow.
    uint8_t l = sqlstate ? 5 : 0;
    stream_.PutBytes(&l, 1);
    if (sqlstate) stream_.PutBytes(reinterpret_cast<const uint8_t *>(sqlstate), 5);
    uint8_t status = 0;
    stream_.PutBytes(&status, 1);
    stream_.PutInt(transaction_state_ <= 4 ? transaction_state_ : 0, 2);
    stream_.PutInt(n, 2);
    stream_.PutLongBytes(reinterpret_cast<const uint8_t *>(text), n);
    uint8_t tail[4] = {0, 0, 0, 0};  // server name, procedure name, line number
    stream_.PutBytes(tail, 4);
}

// Sends a message to the client while the request is still running. A failed flush marks the link
// as failed, unless an attention is the cause.
int TDSPres::SendMessage(uint8_t kind, int32_t code, const char *text) {
    if (!Healthy()) return 0;
    static const uint8_t states[4] = {128, 130, 131, 129};
    // Kinds 0 to 3 map to states 128, 130, 131 and 129; a higher kind gets 0.
    uint8_t state = kind < 4 ? states[kind] : 0;
    const char *t = text ? text : "";
    uint32_t n = uint32_t(strlen(t));
    uint8_t converted[2048];
    const char *send = t;
    // The buffer has room for four output bytes per input byte at this length. Longer texts, and
    // those that fail to convert, are sent as they are.
    if (n <= 512) {
        int32_t m =
            ConvertWith(PRES_CONV_TO_CLIENT_CHAR, reinterpret_cast<const uint8_t *>(t), n, converted, sizeof converted);
        if (m >= 0) {
            send = reinterpret_cast<const char *>(converted);
            n = uint32_t(m);
        }
    }
    if (trace_.on()) {
        trace_.LineStart();
        trace_.PutMessage(MSG_MESSAGE_SENT);
        trace_.PutText(": ");
        trace_.PutEscaped(reinterpret_cast<const uint8_t *>(send), n);
        trace_.LineEnd();
    }
    SendEed(uint32_t(code), state, 10, nullptr, send, n);
    // A message goes out at once; the reply goes on.
    if (Healthy() && link_ != nullptr && link_->FlushNow() != TDS_LINK_OK && link_->State() != TDS_LINK_STATE_ATTENTION)
        stream_.set_link_failed();
    return Healthy();
}

// The kind sets the outcome. 0 and 1 are notices; above 1 the DONE gets the error bit and a
// communication error is raised; 4 also ends the connection.
void TDSPres::ReportError(int kind, uint32_t message, const char *a1, const char *a2) {
    char text[240];
    size_t at = msg_get_text(Messages(), MSG_TDS, text, sizeof text);
    // The separator is added only if a terminator still fits behind it.
    if (at + 2 < sizeof text) {
        text[at++] = ':';
        text[at++] = ' ';
    }
    const char *args[] = {a1, a2, nullptr};
    size_t n = msg_format_argv(Messages(), message, text + at, sizeof text - at, a1 ? args : nullptr);
    // Falls back in two steps when the catalog has no such text: first a message that names the
    // number, then a fixed English text.
    if (n == 0) {
        char number[16];
        snprintf(number, sizeof number, "%u", unsigned(message));
        const char *one[] = {number, nullptr};
        n = msg_format_argv(Messages(), MSG_NO_TEXT, text + at, sizeof text - at, one);
        if (n == 0) n = size_t(snprintf(text + at, sizeof text - at, "error string identifier %ld", long(message)));
    }
    // The formatted length may exceed the room, so it is clamped to keep the terminator inside the
    // buffer.
    at += n < sizeof text - at ? n : sizeof text - at - 1;
    text[at] = '\0';
    uint32_t number = 21;
    uint8_t klass;
    switch (kind) {
    case 0:
    case 3:
        klass = 10;
        break;
    case 1:
        number = 2401;
        klass = 11;
        break;
    case 4:
        klass = 16;
        break;
    case 5:
        klass = 21;
        break;
    default:
        klass = 18;
        break;
    }
    if (trace_.on()) {
        trace_.LineStart();
        trace_.PutMessage(kind <= 1 ? MSG_PROTOCOL_NOTICE : MSG_PROTOCOL_ERROR);
        trace_.PutText(": ");
        trace_.PutText(text);
        trace_.LineEnd();
    }
    // The trace line above is written even when nothing can be sent. The error bit is set only if
    // the client gets the report.
    if (!stream_.Skipping() && Healthy()) {
        SendEed(number, 0, klass, "08W12", text, uint32_t(at));
        if (kind > 1) done_status_ |= TDS_DONE_ERROR;
    }
    // Set after the report is in the stream. From here on ReadRequestHeader answers the link as
    // dropped and Flush does nothing.
    if (kind == 4) fatal_ = 1;
    if (kind > 1) {
        err_raise(ERR_COMM_ERROR);
        // Tells SendStatus that the client already has its report, so the error raised here is not
        // sent as a second one.
        error_sent_ = true;
    }
}

// Builds the text in up to three parts: a prefix with the SQL code, the message with its
// parameters and, for a syntax error, the position. Returns the length without the terminator.
uint32_t TDSPres::ErrorText(const a_request_error_state &record, char *out, uint32_t room) {
    // An entry beyond the table is treated as the general error, so the index stays in range.
    uint32_t entry = record.entry < uint32_t(ERR_TABLE_ROWS) ? record.entry : uint32_t(ERR_ROW_GENERAL_ERROR);
    const ErrTableRow &row = err_table[entry];
    uint32_t at = 0;
    // A user-defined error has no SQL code of its own to show, so the prefix is left out.
    if (record.user_error == 0) {
        char code[16];
        snprintf(code, sizeof code, "%d", int(row.sqlcode));
        const char *args[] = {code, nullptr};
        size_t n = msg_format_argv(Messages(), row.severity > 10 ? 6532 : 10333, out, room < 101 ? room : 101, args);
        at = uint32_t(n < 100 ? n : 100);
    }
    // The parameters in the client's set, each converted on its own.
    char block[1024];
    // The block holds the converted parameters one after another, each with its zero byte, which
    // is the form msg_format_strings is given.
    uint32_t block_length = 0;
    uint32_t p = 0;
    while (p < record.param_length && p < sizeof record.params) {
        const char *s = record.params + p;
        // Bounded by the parameter area, as the last string may lack its zero byte.
        uint32_t n = uint32_t(strnlen(s, record.param_length - p));
        uint8_t converted[1024];
        int32_t m =
            ConvertWith(PRES_CONV_TO_CLIENT_CHAR, reinterpret_cast<const uint8_t *>(s), n, converted, sizeof converted);
        const char *send = m >= 0 ? reinterpret_cast<const char *>(converted) : s;
        uint32_t len = m >= 0 ? uint32_t(m) : n;
        // A parameter that does not fit whole ends the list, so no character is cut in half.
        if (block_length + len + 1 > sizeof block) break;
        memcpy(block + block_length, send, len);
        block_length += len;
        block[block_length++] = '\0';
        // Steps by the original length, not the converted one: with "a" and "bc" stored, p goes
        // from 0 to 2 to 5.
        p += n + 1;
    }
    if (at < room) {
        size_t n = msg_format_strings(Messages(), uint32_t(row.message_id), out + at, room - at, block, block_length);
        if (n == 0) n = size_t(snprintf(out + at, room - at, "error %d", int(row.message_id)));
        at += uint32_t(n < room - at ? n : room - at - 1);
    }
    // A syntax error names its position (its second and third parameters),
    // which these clients have no other place for.
    const char *line = req_error_param(&record, 1), *offset = req_error_param(&record, 2);
    if (entry == uint32_t(ERR_SYNTAX) && line != nullptr && offset != nullptr && at + 1 < room) {
        char tail[120];
        const char *args[] = {line, offset, nullptr};
        size_t n = msg_format_argv(Messages(), MSG_SYNTAX_POSITION, tail, sizeof tail, args);
        // The position is added whole or not at all, with one byte left for the terminator.
        if (n > 0 && at + n < room) {
            memcpy(out + at, tail, n);
            at += uint32_t(n);
        }
    }
    out[at] = '\0';
    return at;
}

void TDSPres::SendErrorRecord(const a_request_error_state &record) {
    uint32_t entry = record.entry < uint32_t(ERR_TABLE_ROWS) ? record.entry : uint32_t(ERR_ROW_GENERAL_ERROR);
    const ErrTableRow &row = err_table[entry];
    int32_t sqlcode = row.sqlcode;
    // These codes are not reported as errors: the bit is taken back and nothing is sent. For a
    // jLinkra client that holds for the whole range 0 to 199.
    if (sqlcode == 0 || sqlcode == 100 || sqlcode == 105 || sqlcode == 121 || sqlcode == 122 ||
        (client_kind_ == TDS_CLIENT_JLINKRA && sqlcode >= 0 && sqlcode <= 199)) {
        done_status_ = uint8_t(done_status_ & ~TDS_DONE_ERROR);
        return;
    }
    // The user's own error number comes first, then the row's TDS number, then its message number
    // when the row has none.
    uint32_t number = record.user_error != 0 ? uint32_t(record.user_error)
                                             : uint32_t(row.tds_error != 0 ? row.tds_error : row.message_id);
    // One byte more than the room passed to ErrorText.
    char text[242];
    uint32_t n = ErrorText(record, text, 241);
    char state[6];
    sqlstate_unpack(row.sqlstate, state);
    // The class travels in one byte, so a severity outside 1 to 255 is replaced by 16.
    uint8_t klass = uint8_t(row.severity > 0 && row.severity < 256 ? row.severity : 16);
    if (response_mask_.get(2) && login_answered_) {
        // A client that takes no EED gets ERROR.
        stream_.PutToken(TDS_TOKEN_ERROR, 12 + n);
        // The ERROR token has no SQLSTATE, status or transaction state; its fixed part is 4 + 2 +
        // 2 + 4 = 12 bytes.
        stream_.PutInt(number, 4);
        uint8_t b[2] = {0, klass};
        stream_.PutBytes(b, 2);
        stream_.PutInt(n, 2);
        stream_.PutLongBytes(reinterpret_cast<const uint8_t *>(text), n);
        uint8_t tail[4] = {0, 0, 0, 0};
        stream_.PutBytes(tail, 4);
    } else {
        SendEed(number, 0, klass, state, text, n);
    }
    if (trace_.on()) {
        trace_.LineStart();
        trace_.PutMessage(MSG_ERROR_SENT);
        trace_.PutText(": ");
        trace_.PutEscaped(reinterpret_cast<const uint8_t *>(text), n);
        trace_.LineEnd();
    }
    // Drops what the client sent after the failing request.
    BeginRequestInput(true);
}

int TDSPres::SendStatus(Connection *connection, bool with_count, bool) {
    if (!Healthy()) return 0;
    if (link_ != nullptr && link_->State() == TDS_LINK_STATE_ATTENTION) AnswerAttention();
    if (with_count && connection != nullptr && connection->pending_count != 0) {
        // Replaces the running count, and the connection's copy is zeroed so that it is not
        // reported again.
        row_count_ = int32_t(connection->pending_count);
        connection->pending_count = 0;
    }
    // A state the engine has already given through SendDone is kept; 1 is filled in only while it
    // is 0 and a transaction is open.
    if (connection != nullptr && transaction_state_ == 0 && connection->transaction != nullptr) transaction_state_ = 1;
    a_request *request = req_current();
    if (request == nullptr || request->error.entry == uint32_t(ERR_ROW_SUCCESS)) {
        done_status_ = uint8_t(done_status_ & ~TDS_DONE_ERROR);
        return Healthy();
    }
    // Set even when no record follows, so the DONE still tells the client that the request failed.
    done_status_ |= TDS_DONE_ERROR;
    // A TDS-level error went out already; after an attention the client
    // reads nothing but the attention's DONE.
    if (!error_sent_ && !attention_answered_) {
        // Works on a copy, so changes to the request's error while it is being sent do not reach
        // the text.
        a_request_error_state copy = request->error;
        SendErrorRecord(copy);
    }
    return Healthy();
}

// Sends the record it is given. Unlike SendStatus, it does not look at error_sent_ or
// attention_answered_.
int TDSPres::SendError(const a_request_error_state *record) {
    if (!Healthy()) return 0;
    if (record == nullptr || record->entry == uint32_t(ERR_ROW_SUCCESS)) {
        done_status_ = uint8_t(done_status_ & ~TDS_DONE_ERROR);
        return Healthy();
    }
    done_status_ |= TDS_DONE_ERROR;
    a_request_error_state copy = *record;
    SendErrorRecord(copy);
    return Healthy();
}

// ---- reading for the engine ----

int TDSPres::ReadItem(PresItem &out) {
    out = PresItem{};
    if (!Healthy()) return LinkResult(PRES_LINK_DROPPED);
    if (queue_.empty()) return LinkResult(PRES_LINK_ERROR);
    // The request stays in the queue, so a second call gives the same item. out.data is good until
    // the request is removed.
    const TdsRequest &r = queue_.front();
    out.type = 134;
    out.length = uint16_t(r.payload.size() < 0xFFFF ? r.payload.size() : 0xFFFF);
    out.data = r.has_payload ? reinterpret_cast<const uint8_t *>(r.payload.data()) : nullptr;
    return 1;
}

// Returns the statement in the database character set, in the caller's buffer if it fits and
// otherwise in text_. The latter is good until the next call or RemoveCurrent, which both wipe it.
int TDSPres::ReadTextInto(char *&out, char *buffer, uint32_t size) {
    out = nullptr;
    if (!Healthy()) return LinkResult(PRES_LINK_DROPPED);
    if (queue_.empty() || !queue_.front().has_payload) return LinkResult(PRES_LINK_ERROR);
    const std::string &raw = queue_.front().payload;
    wipe(text_);
    if (Converts(PRES_CONV_TO_DB_CHAR) && !raw.empty()) {
        // Leaves four output bytes for each input byte and a few to spare: 100 bytes get a buffer
        // of 408.
        std::vector<uint8_t> converted(raw.size() * 4 + 8);
        int32_t m = ConvertWith(PRES_CONV_TO_DB_CHAR, reinterpret_cast<const uint8_t *>(raw.data()),
                                uint32_t(raw.size()), converted.data(), uint32_t(converted.size()));
        if (m < 0) {
            err_raise(ERR_CHARSET_CONVERSION_FAILED);
            return 0;
        }
        text_.assign(reinterpret_cast<const char *>(converted.data()), size_t(m));
    } else {
        text_ = raw;
    }
    // The text ends at its first zero byte, as the statement reader sees it.
    text_.resize(strnlen(text_.c_str(), text_.size()));
    // Strictly less, because the terminator is copied too: 10 characters need a buffer of 11.
    if (buffer != nullptr && text_.size() < size) {
        memcpy(buffer, text_.c_str(), text_.size() + 1);
        out = buffer;
    } else {
        out = &text_[0];
    }
    return 1;
}

int TDSPres::ReadLongValueHeader(uint32_t &total) {
    total = stream_.PendingTotal();
    // A total of zero means that no long value is pending, so asking for one is reported as a
    // state error.
    if (total == 0) {
        ReportError(5, MSG_STATE, "2");
        return 0;
    }
    return Healthy();
}

int TDSPres::ReadLongValuePiece(uint8_t *buffer, uint32_t size, uint32_t &got) {
    got = stream_.PendingRead(size, buffer);
    return Healthy();
}

int TDSPres::SkipLongValue() {
    // Drops what is left unread of the pending value, so the stream can go on behind it.
    stream_.PendingFinish();
    return Healthy();
}

int TDSPres::ReadEndOfValues(PresItem &out) {
    out = PresItem{};
    out.type = 18;
    // No security negotiation is under way in this build.
    ReportError(5, MSG_STATE, "0");
    return 0;
}

int TDSPres::SendRawData(const uint8_t *, const uint8_t *, uint32_t, const uint8_t *, uint32_t) {
    ReportError(5, MSG_STATE, "0");
    return 0;
}

// ---- results (not built) ----

namespace {
// The shared answer of the result methods below. Kind 5 reports a state error, sets the error bit
// and raises a communication error; the 0 tells the engine that the call failed.
int no_format_list(TDSPres *p) {
    p->ReportError(5, 6538, "1");
    return 0;
}
}  // namespace

int TDSPres::DescribeColumn(void *, const char *, uint32_t, const char *, const char *, const char *, uint32_t,
                            uint32_t, uint32_t, uint32_t, uint8_t, uint8_t, uint32_t) {
    return no_format_list(this);
}
int TDSPres::SendValue(int, const uint8_t *, uint32_t, uint32_t, void *, int) { return no_format_list(this); }
int TDSPres::SendNull(uint32_t, void *) { return no_format_list(this); }
int TDSPres::SendNoValue(uint32_t) { return no_format_list(this); }
int TDSPres::AppendToBlock(const void *) { return no_format_list(this); }
int TDSPres::BeginLongValue(int, uint32_t, uint32_t, void *, int) { return no_format_list(this); }
int TDSPres::PutLongValuePiece(const uint8_t *, uint32_t) { return no_format_list(this); }
int TDSPres::EndLongValue(int) { return no_format_list(this); }

const char *TDSPres::ClientLibraryName() {
    // The names are string constants, so the caller must not free them. An unlisted kind gives
    // "error", which differs from "unknown".
    switch (client_kind_) {
    case TDS_CLIENT_UNKNOWN:
        return "unknown";
    case TDS_CLIENT_PK:
        return "PK-Library";
    case TDS_CLIENT_RN:
        return "RN-Library";
    case TDS_CLIENT_JLINKRA:
        return "jLinkra";
    case TDS_CLIENT_ODBC:
        return "ODBC";
    case TDS_CLIENT_OLEDB:
        return "Microsoft-Library";
    default:
        return "error";
    }
}
