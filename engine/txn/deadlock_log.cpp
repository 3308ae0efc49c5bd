// The deadlock log ring on temporary-file pages and its control.
#include "engine/txn/deadlock_log.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "engine/store/page_cache.h"
#include "engine/txn/hash_index.h"
#include "engine/txn/row_lock.h"
#include "engine/values/datetime.h"

namespace {

// Shifts put the low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

}  // namespace

// The offsets are the stored layout and end at 44 + 4 = 48, the header size. A change here needs
// the same change in dlk_record_decode, or records already in a ring are misread.
void dlk_record_encode(const DlkRecord &r, uint8_t out[DLK_RECORD_HEADER]) {
    put32(out + 0, r.time.minutes);
    put32(out + 4, r.time.micros);
    put32(out + 8, r.connection);
    put32(out + 12, r.blocker);
    put64(out + 16, r.lock_table_id);
    put32(out + 24, r.key_table);
    put32(out + 28, r.key_row);
    put16(out + 32, r.user_length);
    put16(out + 34, r.text_length);
    put32(out + 36, r.first_of_cycle);
    put32(out + 40, r.victim);
    put32(out + 44, r.uncommitted);
}

void dlk_record_decode(const uint8_t in[DLK_RECORD_HEADER], DlkRecord *r) {
    r->time.minutes = get32(in + 0);
    r->time.micros = get32(in + 4);
    r->connection = get32(in + 8);
    r->blocker = get32(in + 12);
    r->lock_table_id = get64(in + 16);
    r->key_table = get32(in + 24);
    r->key_row = get32(in + 28);
    r->user_length = get16(in + 32);
    r->text_length = get16(in + 34);
    r->first_of_cycle = get32(in + 36);
    r->victim = get32(in + 40);
    r->uncommitted = get32(in + 44);
}

DeadlockLog::DeadlockLog(HashIndexPages *pages, uint32_t capacity)
    : pages_(pages), capacity_(capacity < DLK_RECORD_HEADER ? DLK_RECORD_HEADER : capacity) {
    // Payload bytes of one page. With 4096-byte pages and no trailer this is 4096 - 20 = 4076.
    payload_ = pages_->PageSize() - DLK_PAGE_HEADER - pages_->Trailer();
    // Rounded up to whole pages: a capacity of 10000 with a payload of 4076 gives 3 pages, 12228
    // bytes. The ring wraps at that larger size while live records stay within the capacity, so a
    // new record cannot overwrite a live one.
    pages_made_.assign((capacity_ + payload_ - 1) / payload_, 0);
}

// Ring pages that were not made hold 0 and are skipped, as are pages the source no longer hands
// out.
DeadlockLog::~DeadlockLog() {
    if (pages_->DiscardsAll()) return;
    for (uint32_t page : pages_made_) {
        if (!page) continue;
        if (CacheInfo *e = pages_->GetPage(page, false)) pages_->FreePage(e);
    }
}

uint32_t DeadlockLog::PagesMade() const {
    uint32_t n = 0;
    for (uint32_t page : pages_made_) n += page != 0;
    return n;
}

// Copies piece by piece, split at page ends. With a payload of 4076, 48 bytes at position 4070
// become 6 bytes at the end of ring page 0 and 42 at the start of page 1. Positions just grow; the
// modulo does the wrapping.
void DeadlockLog::Write(uint64_t position, const void *bytes, uint32_t n) {
    const uint8_t *from = static_cast<const uint8_t *>(bytes);
    while (n > 0) {
        uint32_t index = uint32_t((position / payload_) % pages_made_.size());
        uint32_t offset = uint32_t(position % payload_);
        uint32_t piece = payload_ - offset < n ? payload_ - offset : n;
        CacheInfo *e;
        if (pages_made_[index] == 0) {
            e = pages_->NewPage();
            // Remembered so that later writes, also after the ring wraps, use this page again and
            // the destructor can free it.
            pages_made_[index] = e->page;
        } else {
            e = pages_->GetPage(pages_made_[index], false);
        }
        memcpy(e->image + DLK_PAGE_HEADER + offset, from, piece);
        pages_->NoteChange(e);
        pages_->Release(e);
        from += piece;
        position += piece;
        n -= piece;
    }
}

// Uses the same page arithmetic as Write, so a record split over two pages or over the ring's end
// comes back in one piece.
void DeadlockLog::Read(uint64_t position, void *bytes, uint32_t n) {
    uint8_t *to = static_cast<uint8_t *>(bytes);
    while (n > 0) {
        uint32_t index = uint32_t((position / payload_) % pages_made_.size());
        uint32_t offset = uint32_t(position % payload_);
        uint32_t piece = payload_ - offset < n ? payload_ - offset : n;
        if (pages_made_[index] == 0) {
            memset(to, 0, piece);  // never written: nothing live lies there
        } else {
            CacheInfo *e = pages_->GetPage(pages_made_[index], true);
            memcpy(to, e->image + DLK_PAGE_HEADER + offset, piece);
            pages_->Release(e);
        }
        to += piece;
        position += piece;
        n -= piece;
    }
}

void DeadlockLog::Append(const DlkRecord &header, const std::string &user, const std::string &text) {
    // A record never needs more than the capacity, and its lengths fit their
    // 16-bit fields: the text gives way first, then the user name.
    uint32_t room = capacity_ - DLK_RECORD_HEADER;
    // With a capacity of 10000 there is room for 9952 bytes: a 20-byte user name and a 12000-byte
    // text are stored as 20 and 9932, and need is exactly 10000.
    uint32_t ulen = user.size() > 0xffff ? 0xffff : uint32_t(user.size());
    if (ulen > room) ulen = room;
    uint32_t tlen = text.size() > 0xffff ? 0xffff : uint32_t(text.size());
    if (tlen > room - ulen) tlen = room - ulen;
    uint32_t need = DLK_RECORD_HEADER + ulen + tlen;
    // The subtraction cannot wrap, because need was cut to the capacity. With 9500 live bytes and
    // need 600, 9400 < 9500, so the oldest record goes. The loop ends at the latest when the ring
    // is empty.
    while (capacity_ - need < write_ - oldest_) {
        uint8_t raw[DLK_RECORD_HEADER];
        Read(oldest_, raw, DLK_RECORD_HEADER);
        DlkRecord old;
        dlk_record_decode(raw, &old);
        // Counted so that a reader which skips dropped records still gets the right cycle number.
        if (old.first_of_cycle) ++dropped_cycles_;
        oldest_ += DLK_RECORD_HEADER + old.user_length + old.text_length;
    }
    DlkRecord h = header;
    // The cut lengths replace the caller's, because dropping and ReadNext step from record to
    // record by them.
    h.user_length = uint16_t(ulen);
    h.text_length = uint16_t(tlen);
    uint8_t raw[DLK_RECORD_HEADER];
    dlk_record_encode(h, raw);
    Write(write_, raw, DLK_RECORD_HEADER);
    write_ += DLK_RECORD_HEADER;
    if (ulen) Write(write_, user.data(), ulen);
    write_ += ulen;
    if (tlen) Write(write_, text.data(), tlen);
    write_ += tlen;
}

bool DeadlockLog::ReadNext(DlkReader *r, DlkRecord *header, std::string *user, std::string *text) {
    if (r->position <= oldest_) {
        // Starting, or fallen behind records dropped since: on to the oldest.
        r->position = oldest_;
        // The cycle starts before the oldest record are exactly the dropped ones, so the count
        // stays right after a jump: if 3 were dropped and the oldest record starts a cycle, the
        // reader's counter becomes 4.
        r->cycles = dropped_cycles_;
    }
    // Appending adds whole records, so less than a header left means the reader is at the end. It
    // keeps its place and can go on once more is appended.
    if (write_ - r->position < DLK_RECORD_HEADER) return false;
    uint8_t raw[DLK_RECORD_HEADER];
    Read(r->position, raw, DLK_RECORD_HEADER);
    dlk_record_decode(raw, header);
    if (header->first_of_cycle) ++r->cycles;
    r->position += DLK_RECORD_HEADER;
    // The string is sized first and then filled in place; a zero length reads nothing.
    user->assign(header->user_length, '\0');
    if (header->user_length) Read(r->position, &(*user)[0], header->user_length);
    r->position += header->user_length;
    text->assign(header->text_length, '\0');
    if (header->text_length) Read(r->position, &(*text)[0], header->text_length);
    r->position += header->text_length;
    return true;
}

// Builds the header outside the lock; its two lengths stay 0 here and are set by
// DeadlockLog::Append. The time is that of the append, not of the moment the block was found.
void DlkLogs::Append(const DeadlockReportEntry &e) {
    DlkRecord h{};
    dt_now_timestamp(&h.time);
    h.connection = e.connection;
    h.blocker = e.blocker;
    h.lock_table_id = e.lock_table_id;
    h.key_table = e.key.table;
    h.key_row = e.key.row;
    h.first_of_cycle = e.first_of_cycle ? 1 : 0;
    h.victim = e.victim ? 1 : 0;
    h.uncommitted = e.uncommitted;
    tsk_lock(&lock);
    // Checked under the lock, since logging may have been switched off after the report was
    // gathered.
    if (log) log->Append(h, e.user, e.statement);
    tsk_unlock(&lock);
}

namespace {

// Under the logs' lock (then the lock-graph lock): the reports gather
// records only while a log is in use.
void publish(DlkLogs *logs) {
    // Setting the sink takes the lock-graph lock inside the logs' lock. Code holding the
    // lock-graph lock must therefore not call DlkLogs::Append, which takes the logs' lock, or the
    // two could wait for each other.
    if (logs->report) wrk_report_db_set_log(logs->report, logs->log ? logs : nullptr);
}

}  // namespace

void dlk_logs_init(DlkLogs *logs, WrkReportDb *report, HashIndexPages *pages) {
    logs->report = report;
    logs->pages = pages;
}

void dlk_log_start(DlkLogs *logs) {
    tsk_lock(&logs->lock);
    // Does nothing to a log already in use, and makes none without a page source.
    if (!logs->log && logs->pages) {
        if (logs->saved) {
            logs->log = logs->saved;
            logs->saved = nullptr;
        } else {
            logs->log = new DeadlockLog(logs->pages, logs->capacity);
        }
    }
    publish(logs);
    tsk_unlock(&logs->lock);
}

void dlk_log_stop(DlkLogs *logs) {
    tsk_lock(&logs->lock);
    // A second stop finds no log in use and so leaves the saved one alone.
    if (logs->log) {
        delete logs->saved;
        logs->saved = logs->log;
        logs->log = nullptr;
    }
    publish(logs);
    tsk_unlock(&logs->lock);
}

// Deletes under the lock, so an append in progress finishes first and a later one finds no log.
void dlk_log_free(DlkLogs *logs) {
    tsk_lock(&logs->lock);
    delete logs->log;
    delete logs->saved;
    logs->log = logs->saved = nullptr;
    publish(logs);
    tsk_unlock(&logs->lock);
}

void dlk_log_reset(DlkLogs *logs) {
    // The lock is let go between the two calls; records arriving in between are not kept.
    dlk_log_free(logs);
    dlk_log_start(logs);
}

bool dlk_log_set_option(DlkLogs *logs, const char *word) {
    if (!word) return false;
    if (strcasecmp(word, "on") == 0)
        dlk_log_start(logs);
    else if (strcasecmp(word, "off") == 0)
        dlk_log_stop(logs);
    else if (strcasecmp(word, "reset") == 0)
        dlk_log_reset(logs);
    else if (strcasecmp(word, "clear") == 0)
        dlk_log_free(logs);
    else
        return false;
    return true;
}

// ---- masking secrets in statement texts ----

namespace {

// A fixed length, so the mask does not show how long the secret was.
const char kMask[] = "********";

bool word_char(char c) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#' || c == '@';
}

bool is_word(const std::string &t, size_t b, size_t e, const char *w) {
    size_t n = strlen(w);
    // Comparing the length first makes this a whole-word match: KEYS is not KEY.
    return e - b == n && strncasecmp(t.data() + b, w, n) == 0;
}

// Words whose next value is a secret.
bool secret_word(const std::string &t, size_t b, size_t e) {
    static const char *const kWords[] = {"PASSWORD", "PWD", "KEY", "DBKEY"};
    for (const char *w : kWords)
        if (is_word(t, b, e, w)) return true;
    return false;
}

// Inside a quoted text: the values of connection parameters that hold
// secrets (PWD=..., PASSWORD=..., DBKEY=..., KEY=..., up to ';' or the end).
std::string mask_parameters(const std::string &s) {
    // The text comes with its quotes: 'UID=a;PWD=b;X=1' becomes 'UID=a;PWD=********;X=1'.
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (word_char(s[i]) && (i == 0 || !word_char(s[i - 1]))) {
            size_t e = i;
            while (e < s.size() && word_char(s[e])) ++e;
            size_t eq = e;
            while (eq < s.size() && s[eq] == ' ') ++eq;
            // Blanks before the equals sign are allowed, so PWD =b is masked too. A secret word
            // without the sign is copied as plain text.
            if (eq < s.size() && s[eq] == '=' && secret_word(s, i, e)) {
                out.append(s, i, eq + 1 - i);
                // The value ends at ';' or at the text's closing quote.
                size_t v = eq + 1;
                size_t end = s.size() > 1 ? s.size() - 1 : s.size();
                while (v < end && s[v] != ';') ++v;
                out += kMask;
                // Goes on at the ';' or closing quote, which the next round copies.
                i = v;
                continue;
            }
            out.append(s, i, e - i);
            i = e;
            continue;
        }
        out += s[i++];
    }
    return out;
}

}  // namespace

// Works in three passes: split the text into tokens, mark those that are secret values, then
// rebuild the text. SET PASSWORD = 'x' gives the tokens SET, PASSWORD, = and 'x'; the last is
// marked and comes out as '********'. Tokens are offsets into the text, so spacing is kept as
// written.
std::string dlk_mask_secrets(const std::string &t) {
    struct Token {
        size_t b, e;
        int kind;  // 0 word, 1 quoted, 2 other
    };
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        size_t b = i;
        if (c == '\'' || c == '"' || c == '[' || c == '`') {
            char close = c == '[' ? ']' : c;
            ++i;
            while (i < t.size()) {
                if (t[i] == close) {
                    if (close != ']' && i + 1 < t.size() && t[i + 1] == close) {
                        i += 2;  // a doubled quote stays inside
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            // The token includes its quotes. A text without a closing quote runs to the end and is
            // still one token.
            tokens.push_back({b, i, 1});
        } else if (word_char(c)) {
            while (i < t.size() && word_char(t[i])) ++i;
            tokens.push_back({b, i, 0});
        } else {
            ++i;
            // Other characters become one token each, so the test for '=' below needs to look at
            // just one character.
            tokens.push_back({b, i, 2});
        }
    }
    // Which tokens are secret values.
    std::vector<int> secret(tokens.size(), 0);
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token &w = tokens[k];
        if (w.kind != 0) continue;
        bool after = false;
        if (secret_word(t, w.b, w.e)) after = true;
        // BY counts just after IDENTIFIED, so the column in ORDER BY name stays readable.
        if (is_word(t, w.b, w.e, "BY") && k > 0 && tokens[k - 1].kind == 0 &&
            is_word(t, tokens[k - 1].b, tokens[k - 1].e, "IDENTIFIED"))
            after = true;
        if (!after) continue;
        size_t v = k + 1;
        if (v < tokens.size() && tokens[v].kind == 2 && t[tokens[v].b] == '=') ++v;
        // Punctuation is not a value: in PRIMARY KEY (id) the token after KEY is the bracket, and
        // nothing is marked.
        if (v < tokens.size() && tokens[v].kind != 2) secret[v] = 1;
    }
    std::string out;
    size_t at = 0;
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token &tok = tokens[k];
        // Copies the blanks between the previous token and this one.
        out.append(t, at, tok.b - at);
        if (secret[k]) {
            if (tok.kind == 1) {
                // The quotes are written around the mask, so the statement keeps its form; '[' is
                // closed by ']'.
                out += t[tok.b];
                out += kMask;
                out += t[tok.b] == '[' ? ']' : t[tok.b];
            } else {
                out += kMask;
            }
        } else if (tok.kind == 1) {
            // A quoted text that is no secret itself may be a connection string with secrets in
            // it.
            out += mask_parameters(t.substr(tok.b, tok.e - tok.b));
        } else {
            out.append(t, tok.b, tok.e - tok.b);
        }
        at = tok.e;
    }
    // Blanks after the last token, or the whole text when it has no tokens.
    out.append(t, at, std::string::npos);
    return out;
}
