// The mirror trace file, the link to a peer and the serving side.
#include "engine/log/mirror_link.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// ---- the trace file ----

MirrorTrace::MirrorTrace(const std::string &path) {
    // With an empty path fd_ keeps its -1, which turns each later Line call into an early return;
    // a failed open ends in the same state.
    if (path.empty()) return;
    // O_APPEND puts each write at the file's current end, and O_CLOEXEC keeps the descriptor out
    // of programs this process executes.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        fprintf(stderr, "Unable to open log file %s, error code %d: %s\n", path.c_str(), errno, strerror(errno));
        return;
    }
    char when[64];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    Line("----------------------------------------------------------------");
    Line("Log starting at %s", when);
}

MirrorTrace::~MirrorTrace() {
    if (fd_ >= 0) ::close(fd_);
}

// Formats into a buffer on the caller's stack, so the lock is held for the write alone and a
// caller's slow formatting delays nobody else. Text past 510 bytes is cut.
void MirrorTrace::Line(const char *format, ...) {
    if (fd_ < 0) return;
    char line[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf answers the length the full text would have had, not what it stored. A 600-byte
    // message gives n = 600 with 510 bytes stored; n becomes 510, the newline goes to line[510]
    // and 511 bytes are written.
    if (size_t(n) > sizeof line - 2) n = int(sizeof line - 2);
    // Testing n == 0 first keeps an empty message from reading line[-1]; it comes out as a bare
    // newline.
    if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
    tsk_lock(&lock_);
    const ssize_t w = write(fd_, line, size_t(n));
    (void)w;
    tsk_unlock(&lock_);
}

// ---- the link ----

namespace {

const char *du_label(int code) {
    const char *n = mirror_du_name(code);
    // The label goes into a %s of the trace, which must not be given a null pointer.
    return n ? n : "unrecognized";
}

}  // namespace

MirrorLink::MirrorLink(MirrorConnector *connector, const MirrorPeerParams &params, bool arbiter_link,
                       std::shared_ptr<MirrorTrace> trace)
    : connector_(connector), params_(params), trace_(std::move(trace)), peer_name_(params.server) {
    if (arbiter_link) flags_ |= F_ARBITER;
}

// Closes without telling the peer. An owner that wants DISCONNECT sent calls Drop first, as
// MirrorManager's destructor does.
MirrorLink::~MirrorLink() {
    tsk_lock(&request_lock_);
    CloseLocked();
    tsk_unlock(&request_lock_);
}

// Takes address_lock_ rather than request_lock_, which is held across whole network exchanges:
// asking for the address does not wait for a slow peer.
std::string MirrorLink::PeerAddress() const {
    tsk_lock(&address_lock_);
    std::string a = peer_address_;
    tsk_unlock(&address_lock_);
    return a;
}

// The caller holds request_lock_. Calling it again on a closed link is harmless. F_REFUSED and
// F_RETRY_LATER are left alone, so a caller can still read why Connect failed.
void MirrorLink::CloseLocked() {
    tsk_lock(&address_lock_);
    peer_address_.clear();
    tsk_unlock(&address_lock_);
    if (channel_) {
        channel_->Close();
        // The wire was built on the channel, so it is deleted first.
        delete wire_;
        delete channel_;
        if (trace_) trace_->Line("Dropping outgoing connection");
    }
    // Null pointers are what mark the link as down: Connect tests channel_, the requests test
    // wire_.
    channel_ = nullptr;
    wire_ = nullptr;
    flags_ &= ~uint32_t(F_CONNECTED);
}

// Called once the message is built but before Sync, so a ">" line in the trace does not prove that
// the message left.
void MirrorLink::TraceSent(int code) {
    if (trace_) trace_->Line("> %s,%s", du_label(code), (flags_ & F_ARBITER) ? "arbiter" : "partner");
}

// Collects units up to END, which is consumed but not stored; a message of END alone gives true
// and an empty list. On false the list may hold part of a message, and closing the link is left to
// the caller.
bool MirrorLink::ReadMessage(std::vector<MirrorUnit> *units) {
    units->clear();
    for (;;) {
        MirrorUnit u;
        if (!wire_->Get(&u)) return false;
        if (trace_)
            trace_->Line("< %s,%d,%s", du_label(u.code), int(u.data.size()),
                         (flags_ & F_ARBITER) ? "arbiter" : "partner");
        if (u.code == MDU_END) return true;
        units->push_back(std::move(u));
    }
}

bool MirrorLink::Exchange(std::vector<MirrorUnit> *reply) {
    if (!wire_->Sync() || !ReadMessage(reply)) {
        // After a failed send or a broken read the position in the stream is unknown, so the
        // connection cannot carry another request.
        CloseLocked();
        return false;
    }
    return true;
}

// The -1 covers two cases: a failed link, which Exchange has closed, and an unexpected reply,
// which leaves it open. connected() tells them apart, and AskArbiter uses it that way.
int MirrorLink::ExchangeForReply() {
    std::vector<MirrorUnit> reply;
    if (!Exchange(&reply)) return -1;
    if (reply.size() == 1 && reply[0].code == MDU_SUCCESS) return 1;
    if (reply.size() == 1 && reply[0].code == MDU_FAILURE) return 0;
    return -1;
}

int MirrorLink::Connect(const std::string &database, const std::string &authentication, const std::string &my_name) {
    tsk_lock(&request_lock_);
    // An open link answers 0 at once, without a new opening exchange or a second link-up message.
    if (channel_) {
        tsk_unlock(&request_lock_);
        return 0;
    }
    MirrorChannel *ch = nullptr;
    const int opened = connector_ ? connector_->Open(params_, &ch) : 3;
    if (opened != 0 || !ch) {
        if (opened == 3) flags_ |= F_RETRY_LATER;
        tsk_unlock(&request_lock_);
        // Codes 1 and 3 pass through; the rest becomes 2, including a connector that answered 0
        // without giving a channel.
        return opened == 1 ? 1 : opened == 3 ? 3 : 2;
    }
    flags_ &= ~uint32_t(F_RETRY_LATER);
    // A peer that accepts and never answers must not hold the caller (the
    // role decision, a commit's wait, the stop): every reply on this
    // connection comes within the peer's reply time or the link fails.
    ch->SetReceiveTimeout(params_.reply_timeout_s * 1000u);
    // From here the link owns the channel, and the failure paths below release it through
    // CloseLocked.
    channel_ = ch;
    wire_ = new MirrorWire(ch);
    flags_ |= F_CONNECTED;
    // The serving side checks these four units by position (open_connection reads m[0] to m[3]),
    // so their order is part of the protocol.
    wire_->PutText(MDU_CONNECT, database);
    wire_->PutUnsigned(MDU_VALUE_VERSION, kMirrorProtocolVersion);
    wire_->PutText(MDU_VALUE_AUTH, authentication);
    wire_->PutText(MDU_VALUE_ENGNAME, my_name);
    TraceSent(MDU_CONNECT);
    if (!wire_->Sync()) {
        // The failure text has to be read before CloseLocked, which deletes ch.
        if (trace_) trace_->Line("Connect: SendMirrorConnect failed%s%s", ch->FailureText().empty() ? "" : ": ",
                                 ch->FailureText().c_str());
        CloseLocked();
        tsk_unlock(&request_lock_);
        return 2;
    }
    std::vector<MirrorUnit> reply;
    if (!ReadMessage(&reply)) {
        if (trace_)
            trace_->Line("Connect: ReceiveSuccessOrError failed%s%s", ch->FailureText().empty() ? "" : ": ",
                         ch->FailureText().c_str());
        CloseLocked();
        tsk_unlock(&request_lock_);
        return 2;
    }
    if (reply.size() == 1 && reply[0].code == MDU_SUCCESS) {
        flags_ &= ~uint32_t(F_REFUSED);
        tsk_lock(&address_lock_);
        // The address is published only after SUCCESS, so PeerAddress stays empty while the
        // opening exchange is still running.
        peer_address_ = ch->PeerAddress();
        tsk_unlock(&address_lock_);
        // Released before the callback, which is the owner's code: a request it made on this link
        // would need the same lock.
        tsk_unlock(&request_lock_);
        if (message_) {
            const bool arbiter = (flags_ & F_ARBITER) != 0;
            message_(arbiter ? MIRROR_MSG_ARBITER_LINK_UP : MIRROR_MSG_PARTNER_LINK_UP,
                     "Database \"" + database + "\": the link to the " + (arbiter ? "arbiter " : "partner ") +
                         peer_name_ + " is up");
        }
        return 0;
    }
    if (trace_) trace_->Line("Connect: Received FAILURE from partner");
    // Set for whatever complete reply is not a lone SUCCESS, and kept until a later Connect
    // succeeds. DecideRole reads it to choose the longer wait between rounds.
    flags_ |= F_REFUSED;
    CloseLocked();
    tsk_unlock(&request_lock_);
    return 2;
}

// Does not connect by itself. On false, *record and *position are untouched and the cached
// peer_record_ and peer_position_ keep their last good values.
bool MirrorLink::GetStatus(MirrorStateRecord *record, MirrorPosition *position) {
    tsk_lock(&request_lock_);
    bool ok = false;
    if (wire_) {
        wire_->Put(MDU_GET_STATUS);
        TraceSent(MDU_GET_STATUS);
        std::vector<MirrorUnit> reply;
        // Anything but one 32-byte VALUE_STATUS: the peer counts as not reached.
        if (Exchange(&reply) && reply.size() == 1 && reply[0].code == MDU_VALUE_STATUS &&
            reply[0].data.size() == kMirrorStatusSize) {
            mirror_status_decode(reply[0].data.data(), &peer_record_, &peer_position_);
            *record = peer_record_;
            *position = peer_position_;
            ok = true;
        }
    }
    tsk_unlock(&request_lock_);
    return ok;
}

bool MirrorLink::SetMyState(const MirrorStateRecord &record) {
    tsk_lock(&request_lock_);
    int r = -1;
    if (wire_) {
        uint8_t block[kMirrorStatusSize];
        // The block has room for a position, but an empty one is sent: MirrorManager::Serve
        // decodes it into a variable it ignores.
        mirror_status_encode(record, MirrorPosition(), block);
        wire_->Put(MDU_SET_STATUS, block, sizeof block);
        TraceSent(MDU_SET_STATUS);
        r = ExchangeForReply();
    }
    tsk_unlock(&request_lock_);
    return r == 1;
}

bool MirrorLink::LogOpen(uint64_t log_offset, uint32_t page) {
    tsk_lock(&request_lock_);
    int r = -1;
    if (wire_) {
        uint8_t b[12];
        // The offset travels as two halves, low first. 0x100000200 goes out as 0x200 then 1, and
        // the peer joins them again with a shift by 32.
        mirror_put32(b, uint32_t(log_offset));
        mirror_put32(b + 4, uint32_t(log_offset >> 32));
        mirror_put32(b + 8, page);
        wire_->Put(MDU_OPEN_LOG, b, sizeof b);
        TraceSent(MDU_OPEN_LOG);
        r = ExchangeForReply();
    }
    tsk_unlock(&request_lock_);
    return r == 1;
}

// The reply must be exactly five units: count, first page and result as numbers, then a file name
// and the pages. *answer is filled only when all five have the right codes. Whether the page bytes
// match count is checked by Receive, which knows the page size.
bool MirrorLink::RequestLogPages(uint32_t count, MirrorPagesAnswer *answer) {
    tsk_lock(&request_lock_);
    bool ok = false;
    if (wire_) {
        wire_->PutUnsigned(MDU_GET_LOG_PAGES, count);
        TraceSent(MDU_GET_LOG_PAGES);
        std::vector<MirrorUnit> reply;
        if (Exchange(&reply) && reply.size() == 5) {
            ok = true;
            uint32_t v[3] = {0, 0, 0};
            for (int i = 0; i < 3 && ok; ++i) {
                ok = reply[size_t(i)].code == MDU_VALUE_UNSIGNED && reply[size_t(i)].data.size() == 4;
                if (ok) v[i] = mirror_get32(reply[size_t(i)].data.data());
            }
            ok = ok && reply[3].code == MDU_VALUE_FILENAME && reply[4].code == MDU_VALUE_LOG_PAGES;
            if (ok) {
                answer->count = v[0];
                answer->first = v[1];
                answer->result = v[2];
                answer->file_name = reply[3].text();
                answer->pages = std::move(reply[4].data);
            }
        }
    }
    tsk_unlock(&request_lock_);
    return ok;
}

// A MirrorManager peer sends the pages still owed over its own outgoing link before it answers
// this request. The reply may therefore take several batches to come, while those pages arrive on
// a different connection.
bool MirrorLink::StartLogPushing() {
    tsk_lock(&request_lock_);
    int r = -1;
    if (wire_) {
        wire_->Put(MDU_PUSH_LOG_PAGES);
        TraceSent(MDU_PUSH_LOG_PAGES);
        r = ExchangeForReply();
    }
    tsk_unlock(&request_lock_);
    return r == 1;
}

int MirrorLink::SendLogPages(uint32_t first, uint32_t count, const uint8_t *pages, uint32_t page_size, bool wait) {
    tsk_lock(&request_lock_);
    int r = 0;
    if (wire_) {
        uint8_t b[6];
        mirror_put32(b, first);
        mirror_put16(b + 4, wait ? 1 : 0);
        wire_->Put(MDU_LOG_PAGES, b, sizeof b);
        // The cast widens count before the multiplication, so the byte length is not computed in
        // 32 bits.
        wire_->PutLong(MDU_VALUE_LOG_PAGES, pages, size_t(count) * page_size);
        TraceSent(MDU_LOG_PAGES);
        if (!wait) {
            // With flag 0 the peer sends no answer, and reading one would block until the timeout.
            // The 1 means sent, not stored. Exchange is not involved here, so a failed send has to
            // close the link itself.
            r = wire_->Sync() ? 1 : 0;
            if (!r) CloseLocked();
        } else {
            r = ExchangeForReply() == 1 ? 1 : 0;
        }
    }
    tsk_unlock(&request_lock_);
    return r;
}

bool MirrorLink::SendLogRename(const std::string &name, bool wait, uint64_t log_offset) {
    (void)wait;  // every rename is answered, so the stream stays in step
    tsk_lock(&request_lock_);
    int r = -1;
    if (wire_) {
        uint8_t b[8];
        mirror_put32(b, uint32_t(log_offset));
        mirror_put32(b + 4, uint32_t(log_offset >> 32));
        wire_->PutText(MDU_LOG_RENAME, name);
        wire_->Put(MDU_VALUE_LOG_POS, b, sizeof b);
        TraceSent(MDU_LOG_RENAME);
        r = ExchangeForReply();
    }
    tsk_unlock(&request_lock_);
    return r == 1;
}

int MirrorLink::RequestYieldToPreferred(uint32_t page, uint16_t offset) {
    tsk_lock(&request_lock_);
    int r = -1;
    if (wire_) {
        uint8_t b[8];
        mirror_put32(b, page);
        // The 16-bit offset fills a 32-bit field, making the 8 bytes the peer checks for; it
        // narrows the value again on reading.
        mirror_put32(b + 4, offset);
        wire_->Put(MDU_REQUEST_YIELD, b, sizeof b);
        TraceSent(MDU_REQUEST_YIELD);
        r = ExchangeForReply();
    }
    tsk_unlock(&request_lock_);
    // Turns 1, 0 and -1 from ExchangeForReply into 0 agreed, 1 refused and 2 failed. A link that
    // was not connected also gives 2.
    return r == 1 ? 0 : r == 0 ? 1 : 2;
}

bool MirrorLink::MarkAsPreferred() {
    tsk_lock(&request_lock_);
    int r = -1;
    if (wire_) {
        wire_->Put(MDU_MARK_AS_PREFERRED);
        TraceSent(MDU_MARK_AS_PREFERRED);
        r = ExchangeForReply();
    }
    tsk_unlock(&request_lock_);
    return r == 1;
}

void MirrorLink::Drop() {
    tsk_lock(&request_lock_);
    if (wire_) {
        wire_->Put(MDU_DISCONNECT);
        TraceSent(MDU_DISCONNECT);
        // The result is ignored because the link closes either way, and no reply is read since
        // DISCONNECT gets none.
        wire_->Sync();
    }
    CloseLocked();
    tsk_unlock(&request_lock_);
}

// ---- the serving side ----

int mirror_check_payload(const std::vector<MirrorUnit> &request, size_t length) {
    // The emptiness test comes first because request[0] needs a unit. A longer payload passes:
    // with length 6, 5 bytes fail and 8 are accepted.
    return request.empty() || request[0].data.size() < length ? MIRROR_ERR_PROTOCOL : 0;
}

namespace {

bool read_message(MirrorWire *wire, std::vector<MirrorUnit> *units) {
    units->clear();
    for (;;) {
        MirrorUnit u;
        if (!wire->Get(&u)) return false;
        if (u.code == MDU_END) return true;
        units->push_back(std::move(u));
    }
}

// The opening exchange; 0 when the owner accepted the connection.
int open_connection(MirrorServedConnection *c, MirrorHost *host, const std::vector<MirrorUnit> &m) {
    if (!host || !host->HasStateFile()) return MIRROR_ERR_NO_OWNER;
    if (m.empty() || m[0].code != MDU_CONNECT) {
        fprintf(stderr, "AcceptConn: Wrong DU\n");
        return MIRROR_ERR_PROTOCOL;
    }
    // The owner is looked up before the version is checked, so an unknown database answers
    // MIRROR_ERR_NO_OWNER whatever version the peer speaks.
    MirrorOwner *owner = host->FindOwner(m[0].text());
    if (!owner) {
        fprintf(stderr, "AcceptConn: DB not found\n");
        return MIRROR_ERR_NO_OWNER;
    }
    if (m.size() < 2 || m[1].code != MDU_VALUE_VERSION || m[1].data.size() != 4) {
        fprintf(stderr, "AcceptConn: protocol error\n");
        return MIRROR_ERR_PROTOCOL;
    }
    if (mirror_get32(m[1].data.data()) != kMirrorProtocolVersion) return MIRROR_ERR_PROTOCOL;
    if (m.size() < 4 || m[2].code != MDU_VALUE_AUTH || m[3].code != MDU_VALUE_ENGNAME) {
        fprintf(stderr, "AcceptConn: protocol error\n");
        return MIRROR_ERR_PROTOCOL;
    }
    // Set before Accept, and kept for later: MirrorManager::Serve uses this name as the key for
    // the state records it reads and writes.
    c->peer_name = m[3].text();
    // The owner may have gone since it was found (its database stopped).
    if (!host->Pin(owner)) return MIRROR_ERR_NO_OWNER;
    const bool accepted = owner->Accept(c, m[2].text(), c->peer_name);
    host->Unpin(owner);
    if (!accepted) return MIRROR_ERR_PROTOCOL;
    // Set only after acceptance, so a refused connection leaves it null and its owner gets no
    // Dropped call.
    c->owner = owner;
    return 0;
}

}  // namespace

std::vector<int> mirror_serve_connection(MirrorChannel *channel, MirrorHost *host) {
    MirrorServedConnection c(channel);
    std::vector<MirrorUnit> m;
    if (read_message(&c.wire, &m)) {
        const int err = open_connection(&c, host, m);
        if (err) c.errors.push_back(err);
        c.wire.Put(err ? MDU_FAILURE : MDU_SUCCESS);
        const bool sent = c.wire.Sync();
        while (!err && sent && read_message(&c.wire, &m)) {
            // END alone carries no request, and the code below needs m[0].
            if (m.empty()) continue;
            if (m[0].code == MDU_DISCONNECT) break;
            // The size test guards the read of the flag at bytes 4 and 5. A payload that is too
            // short counts as wanting a reply, so its sender gets the FAILURE.
            const bool no_reply = m[0].code == MDU_LOG_PAGES && m[0].data.size() >= 6 &&
                                  mirror_get16(m[0].data.data() + 4) == 0;
            // An owner that has gone (its database stopped) ends the
            // connection; while a request is served it stays.
            if (!host->Pin(c.owner)) {
                // Clearing the owner also skips the Dropped call after the loop.
                c.owner = nullptr;
                break;
            }
            const int e = c.owner->Serve(&c, m, &c.wire);
            if (e) {
                c.errors.push_back(e);
                // Serve may have put some reply units before it failed; they are thrown away so
                // that the peer reads FAILURE alone.
                c.wire.Discard();
                c.wire.Put(MDU_FAILURE);
            } else if (!c.wire.building()) {
                // A handler that put nothing and returned 0 is answered SUCCESS here. GET_STATUS,
                // which built its own reply, is sent as it stands.
                c.wire.Put(MDU_SUCCESS);
            }
            bool end = false;
            if (no_reply) {
                // The sender reads no answer: a batch that failed ends the
                // connection, and the sender learns it from its next send.
                c.wire.Discard();
                end = e != 0;
            } else {
                end = !c.wire.Sync();
            }
            if (!end && c.after_reply) {
                std::function<void()> then;
                // Swapped out before the call, so it runs once and cannot run again for the next
                // request. The owner is still pinned while it runs.
                then.swap(c.after_reply);
                then();
            }
            host->Unpin(c.owner);
            // Tested after the reply has been sent, so a peer whose connection the owner drops
            // still gets its answer.
            if (end || c.drop) break;
        }
        if (c.owner && host->Pin(c.owner)) {
            // c lives on this stack frame, so an owner that kept the pointer in Accept must forget
            // it here; MirrorManager erases it from incoming_.
            c.owner->Dropped(&c);
            host->Unpin(c.owner);
        }
    }
    channel->Close();
    return c.errors;
}
