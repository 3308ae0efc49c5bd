// The record writer of the transaction log: the prefix records that let a
// reader start at any checkpoint (connection announcements, unlogged
// changes, begin transaction, table definitions and references), the
// record header with its same-table and same-connection compression, and
// the row images, row keys, article states and update entries of row
// records.
//
// Every record the writer emits is read back exactly by a reader that
// follows the layouts: what the encoding cannot carry is refused before
// any byte of the record (or its prefixes) is written, never cut. Refused:
// names of 0 or more than 128 bytes, texts of more than 65535 bytes, a
// NULL in a NOT NULL column, a value whose storage class differs from its
// column's, a string longer than its column, a missing key value, an
// update with no changed column, article uses that do not match the
// table's articles, a subscribe by value that is not a string (readers
// skip article values as long strings), and an insert without article
// states on a table that has articles.
#include <string.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "engine/log/log_key.h"
#include "engine/log/log_opcodes_gen.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/values/datetime.h"
#include "utils/messages/err_assertion.h"
#include "utils/streams/ut_stream.h"

namespace {

// The length field of WriteShortName has seven bits. They count up to 127, and 0 stands for 128
// because an empty name is refused before it gets there.
constexpr uint32_t kMaxShortName = 128;

bool is_string_class(int c) { return (c >= 12 && c <= 15) || c == 20 || c == 21; }

// Local wall clock time in whole minutes, with the seconds dropped. At 13:05 the day's minutes
// from dt_minutes_from_ymd get 13 * 60 + 5 = 785 added.
uint32_t local_minutes() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return dt_minutes_from_ymd(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) + uint32_t(t.tm_hour * 60 + t.tm_min);
}

// Whether a name must be quoted to be read back as an identifier: anything
// but a letter or underscore followed by letters, digits and _ $ # @.
bool name_needs_quotes(const std::string &name) {
    if (name.empty()) return true;
    // Compared as unsigned, a byte of 0x80 or more lies outside each range below, so a name with
    // UTF-8 letters is quoted.
    const unsigned char c0 = static_cast<unsigned char>(name[0]);
    if (!((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z') || c0 == '_')) return true;
    for (unsigned char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '$' || c == '#' || c == '@';
        if (!ok) return true;
    }
    return false;
}

// The characters of a string value: its bytes, or its UTF-8 sequences
// (every byte that does not continue a sequence starts one).
uint32_t characters_of(const a_value &v, bool multibyte) {
    const size_t n = val_binary_size(v);
    std::vector<uint8_t> buf(n);
    val_write_binary(v, buf.data());
    // The binary form starts with its own length: one byte, or 255 followed by four length bytes.
    // These 1 or 5 bytes are not characters and must not be counted.
    const uint32_t prefix = buf.empty() ? 0 : buf[0] == 255 ? 5 : 1;
    if (!multibyte) return uint32_t(n - prefix);
    uint32_t count = 0;
    // For the UTF-8 bytes C3 A9 (one accented letter), C3 & C0 is C0 and counts, while A9 & C0 is
    // 80 and does not, so the count is 1.
    for (size_t i = prefix; i < n; ++i) count += (buf[i] & 0xC0) != 0x80;
    return count;
}

// These are exactly the lengths WriteShortName can encode, so a name has to pass here before it is
// handed to that method.
bool fits_short_name(const std::string &name) { return !name.empty() && name.size() <= kMaxShortName; }

// CheckDefinition and WriteTableDefinition both take the owner from here, so the name that was
// checked is the one written. Creator 7 without a name gives "#7", which is written as a quoted
// name because # is not allowed in first place.
std::string owner_of(LogTable *t) {
    const char *o = t->OwnerName();
    if (o && *o) return o;
    // A creator that cannot be found is written as its number, so that the
    // record stays readable and still names someone.
    return "#" + std::to_string(t->Creator());
}

// The result is false in every case, so that a check can report its reason and fail in one return
// statement.
bool refuse(const char *what, uint32_t table_id) {
    err_assertion(0, LOG_ERR_DOES_NOT_FIT, "%s cannot be recorded in the transaction log (table %u)", what,
                  table_id);
    return false;
}

// While a row record of an encrypted table is written, the page image (and
// every page the record continues on) is marked for encrypted writing, so
// that the table's data never reaches the log file in clear.
struct EncryptedRecord {
    EncryptedRecord(RedoLog *l, LogTable *t) : log(l), on(t && t->Encrypted()) {
        if (on) log->SetEncryptedRecord(true);
    }
    // The destructor takes the mark off on every way out of the record operation, including the
    // refusals and the early returns.
    ~EncryptedRecord() {
        if (on) log->SetEncryptedRecord(false);
    }
    RedoLog *log;
    bool on;
};

}  // namespace

// The counter is shared by every log of the process. The first call returns 1, and later calls
// return different numbers until the 32 bits wrap, so epochs can be compared for equality but say
// nothing about time.
uint32_t RedoLog::NextEpoch() {
    static std::atomic<uint32_t> sequence{0};
    return sequence.fetch_add(1) + 1;
}

// A clock installed in minute_clock_ takes the place of the local time for every minute value the
// records carry.
uint32_t RedoLog::MinuteNow() const { return minute_clock_ ? minute_clock_() : local_minutes(); }

// The result is never empty: a connection without a user name gets a fixed word chosen by the
// record's opcode. An empty label could not be told from one of 128 bytes in WriteShortName.
const char *RedoLog::ConnectionLabel(const Connection *c, uint8_t opcode) {
    const char *user = c->UserName();
    if (user && *user) return user;
    return opcode == LOG_OP_EVENT ? "failure" : "recovery";
}

void RedoLog::WriteU16(uint16_t v) {
    uint8_t b[2];
    log_put16(b, 0, v);
    Write(b, 2);
}

void RedoLog::WriteU32(uint32_t v) {
    uint8_t b[4];
    log_put32(b, 0, v);
    Write(b, 4);
}

// The low half goes first: 0x0000000100000002 is written as the u32 2 followed by the u32 1.
void RedoLog::WriteU64(uint64_t v) {
    uint8_t b[8];
    log_put32(b, 0, uint32_t(v));
    log_put32(b, 4, uint32_t(v >> 32));
    Write(b, 8);
}

// One byte holds the quote bit 0x80 and the length, then the name's bytes follow. "orders" starts
// with 0x06, "my table" with 0x88 because of its space, and an unquoted name of 128 bytes with
// 0x00. The caller must ensure a length of 1 to 128.
void RedoLog::WriteShortName(const std::string &name) {
    const uint32_t n = uint32_t(name.size());
    WriteU8(uint8_t((name_needs_quotes(name) ? 0x80 : 0) | (n == kMaxShortName ? 0 : n)));
    Write(name.data(), n);
}

// A text value (varchar binary form): one length byte, or 255 and a u32.
static void write_text(RedoLog *log, const std::string &s, void (RedoLog::*write)(const void *, uint32_t)) {
    const uint32_t n = uint32_t(s.size());
    uint8_t prefix[5] = {uint8_t(n), 0, 0, 0, 0};
    uint32_t k = 1;
    // 255 is the mark of the long form, so one byte can only carry lengths up to 254. A text of
    // 254 bytes gets the single prefix byte 254, and one of 255 bytes gets 255 followed by the u32
    // 255.
    if (n > 254) {
        prefix[0] = 255;
        log_put32(prefix, 1, n);
        k = 5;
    }
    (log->*write)(prefix, k);
    (log->*write)(s.data(), n);
}

void RedoLog::WriteValue(const a_value &v) {
    // The binary form is rendered whole before it is written: a long value
    // comes through its stream, and a stream that ends before the value's
    // length (or fails) must not leave a cut value for the reader.
    const size_t n = val_binary_size(v);
    if (staging_) {
        // The value is appended to the staged body. The offset is kept instead of a pointer
        // because resize may move the buffer, so the address is formed only afterwards. A failed
        // read sets body_short_ and leaves the verdict to StageBody, as nothing has reached the
        // log yet.
        const size_t at = body_.size();
        body_.resize(at + n);
        UTBufOStream o(body_.data() + at, unsigned(n));
        if (!val_write_binary(v, &o) || o.Length() != n) body_short_ = true;
        return;
    }
    std::vector<uint8_t> buf(n);
    UTBufOStream o(buf.data(), unsigned(n));
    if (!val_write_binary(v, &o) || o.Length() != n) {
        // Outside a staged body the record has begun: the log is failed,
        // so that nothing after the cut is taken as written.
        __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
        err_assertion(0, LOG_ERR_DOES_NOT_FIT,
                      "A value whose bytes could not all be read was being recorded; the transaction log stops");
        return;
    }
    Write(buf.data(), uint32_t(n));
}

// Runs the body with staging on, so that its bytes collect in body_ before any prefix or header is
// written. True means that body_ holds the whole body and waits for WriteStagedBody. On false the
// body is emptied and the log is as it was.
bool RedoLog::StageBody(const std::function<void()> &body, uint32_t table_id) {
    struct Staging {
        explicit Staging(RedoLog *l) : log(l) {
            log->body_.clear();
            log->body_short_ = false;
            log->staging_ = true;
        }
        ~Staging() { log->staging_ = false; }
        RedoLog *log;
    } staging(this);
    body();
    // Staging ends here on the normal path, before a refusal is reported. The destructor covers a
    // body that leaves by an exception.
    staging_ = false;
    if (!body_short_) return true;
    body_.clear();
    return refuse("A value whose bytes could not all be read", table_id);
}

void RedoLog::WriteStagedBody() {
    // Call this only after StageBody has returned true and the record header has been written,
    // since the body belongs directly behind that header.
    Write(body_.data(), uint32_t(body_.size()));
    // A long value's room is not kept for the small records after it.
    if (body_.capacity() > (1u << 20)) std::vector<uint8_t>().swap(body_);
    // Clearing keeps the capacity, so bodies of up to 1 MiB reuse the same memory from record to
    // record.
    body_.clear();
}

// ---- checks made before a record is written ----

bool RedoLog::CheckDefinition(Connection *c, LogTable *t) {
    // Records without a table need no definition, so there is nothing to check.
    if (!t) return true;
    LogTableState &s = t->LogState();
    // The flags may still speak of an earlier file. They are brought up to date first, or the test
    // below would skip the name checks for a definition that must be written again.
    RefreshTold(s);
    if (s.key_chosen && (s.definition_flags & 1)) return true;  // already written in this file
    // owner_of falls back to "#" and a number, so only the upper limit can fail here.
    if (!fits_short_name(owner_of(t))) return refuse("An owner name of more than 128 bytes", t->TableId());
    if (!fits_short_name(t->Name())) return refuse("A table name that is empty or longer than 128 bytes", t->TableId());
    for (const LogColumn &col : t->Columns())
        if (!fits_short_name(col.name))
            return refuse("A column name that is empty or longer than 128 bytes", t->TableId());
    return true;
}

bool RedoLog::CheckRowImage(LogTable *t, const LogRow &row) {
    const std::vector<LogColumn> &cols = t->Columns();
    for (uint32_t i = 0; i < cols.size(); ++i) {
        // A missing value, an undefined one and a NULL count as the same thing. WriteRowImage uses
        // the same test for its bitmap, so what is accepted here as NULL is written there as a
        // clear bit.
        const a_value *v = row.Value(i);
        if (!v || v->null || !v->defined) {
            if (!cols[i].nullable) {
                err_assertion(0, LOG_ERR_NULL_IN_NOT_NULL,
                              "Expression is NULL when recording operation in transaction log (table %u, column %u)",
                              t->TableId(), cols[i].number);
                return false;
            }
            continue;
        }
        const int vc = val_class_of_domain(v->domain), cc = val_class_of_domain(cols[i].domain);
        // A row image carries no types. Its values can only be read by the domains in the table
        // definition, so a value of another class would be decoded with the wrong layout.
        if (vc != cc) return refuse("A value of another storage class than its column", t->TableId());
        // The limit applies to the string's bytes, so the length prefix is subtracted. 254 bytes
        // have a binary size of 255, less 1; 255 bytes have a size of 260, less 5. Domain 20 and
        // columns with a maximum of 0 are exempt from this test.
        if (is_string_class(cc) && cols[i].domain != 20 && cols[i].max_length > 0 &&
            val_binary_size(*v) - (val_binary_size(*v) < 256 ? 1 : 5) > cols[i].max_length) {
            err_assertion(0, LOG_ERR_STRING_TOO_LONG,
                          "String too long for column when recording operation in transaction log (table %u, "
                          "column %u)",
                          t->TableId(), cols[i].number);
            return false;
        }
        // A second limit, in characters. With a limit of 3 on a multibyte column, three letters of
        // two bytes each count as 3 and pass, although they take 6 bytes. Counting renders the
        // value, so it is done only for columns that have such a limit.
        if (is_string_class(cc) && cols[i].char_length > 0 && characters_of(*v, cols[i].multibyte) > cols[i].char_length) {
            err_assertion(0, LOG_ERR_TOO_MANY_CHARACTERS,
                          "String too long for column when recording operation in transaction log (table %u, "
                          "column %u)",
                          t->TableId(), cols[i].number);
            return false;
        }
    }
    return true;
}

// The common check before a body is staged. Inserts set image and are judged by the new row; the
// other operations are judged by the values that identify the old row. Updates also have their
// changed columns checked, but not when is_delete is set too, as LogOp32 does, because its body
// holds no update entries.
bool RedoLog::CheckRowRecord(Connection *c, const LogRowContext &row, bool update, bool is_delete, bool image) {
    LogTable *t = row.table;
    if (!CheckDefinition(c, t)) return false;
    // The tests below read has_key, full_row and key_columns, which are settled only once the key
    // has been chosen.
    ChooseLogKey(t);
    const std::vector<LogArticle> &arts = t->Articles();
    // The articles and their uses are paired by index here and in WriteArticleStates, so a shorter
    // list of uses would be read past its end.
    if (arts.size() != row.articles.size()) {
        err_assertion(0, LOG_ERR_ARTICLES_MISMATCH,
                      "Articles on the table use do not match those on the table definition (table %u)",
                      t->TableId());
        return false;
    }
    for (size_t i = 0; i < arts.size(); ++i) {
        if (!arts[i].has_subscribe_by) continue;
        for (const a_value *v : {row.articles[i].before_value, row.articles[i].after_value})
            if (v && !v->null && !is_string_class(val_class_of_domain(v->domain)))
                return refuse("A subscribe by value that is not a string", t->TableId());
    }
    if (image) return row.new_row && CheckRowImage(t, *row.new_row);
    // Row key of the old row.
    const LogTableState &s = t->LogState();
    if (!row.old_row) return refuse("A row change without the old row", t->TableId());
    // The same condition as in WriteRowKey: without a usable key the whole old row identifies the
    // record, so it must pass as a row image.
    if (s.full_row || !s.has_key) {
        if (!CheckRowImage(t, *row.old_row)) return false;
    } else {
        // These are positions in the column list, not column numbers. WriteRowKey dereferences
        // each of these values without a test and writes no NULL marks, so a value that is absent
        // or NULL must stop here.
        for (uint16_t pos : s.key_columns) {
            const a_value *v = row.old_row->Value(pos);
            if (!v || !v->defined || v->null) {
                err_assertion(0, LOG_ERR_KEY_VALUE_MISSING,
                              "Expression is invalid when recording UPDATE/DELETE in transaction log (table %u)",
                              t->TableId());
                return false;
            }
        }
    }
    if (update && !is_delete) {
        const std::vector<LogColumn> &cols = t->Columns();
        bool any = false;
        for (uint32_t i = 0; i < cols.size(); ++i) {
            // Without a list of changes each column counts as changed. A list shorter than the
            // table leaves the columns beyond its end unchanged. WriteUpdateEntries decides by the
            // same rule.
            const bool changed = row.log_every_column || !row.changed || (i < row.changed->size() && (*row.changed)[i]);
            if (!changed || !row.new_row) continue;
            const a_value *v = row.new_row->Value(i);
            if (!v && !row.log_every_column) continue;
            any = true;
            if (!v) continue;
            if (!v->null && v->defined) {
                if (val_class_of_domain(v->domain) != val_class_of_domain(cols[i].domain))
                    return refuse("A value of another storage class than its column", t->TableId());
            } else if (!cols[i].nullable) {
                err_assertion(0, LOG_ERR_NULL_IN_NOT_NULL,
                              "Expression is NULL when recording operation in transaction log (table %u, column %u)",
                              t->TableId(), cols[i].number);
                return false;
            }
        }
        // The update entries have no count: the last one is marked by its 0x8000 bit. An empty
        // list would give the reader no entry to stop at.
        if (!any) return refuse("An update that changes no column", t->TableId());
    }
    return true;
}

// ---- log key ----

void RedoLog::RefreshTold(LogTableState &s) const {
    // Bit 1 says that the definition is in the current file, bit 2 that the table has been named
    // since the last checkpoint. A new file clears both. Flags of 3 become 0 here, and the next
    // record writes the full definition again.
    if (s.file_epoch != file_epoch_) {
        s.definition_flags = 0;
        s.file_epoch = file_epoch_;
        s.checkpoint_epoch = checkpoint_epoch_;
    } else if (s.checkpoint_epoch != checkpoint_epoch_) {
        // The definition is still in this file, so only bit 2 goes: flags of 3 become 1, and the
        // next record writes a short reference instead of the definition.
        s.definition_flags &= uint8_t(~2);
        s.checkpoint_epoch = checkpoint_epoch_;
    }
}

void RedoLog::ChooseLogKey(LogTable *t) {
    LogTableState &s = t->LogState();
    RefreshTold(s);
    if (s.key_chosen) return;
    // The table definition lists the key columns. With a newly chosen key the one already in the
    // file no longer describes the row records, so it has to be written again.
    s.definition_flags &= uint8_t(~1);
    ::ChooseLogKey(t);
    // Rows identified by their whole image make updates and deletes of a
    // large table costly to replay: say so once per definition load.
    if (!s.has_key && t->RowCount() > 10)
        log_print_table_notice(notice_database_, LOG_NOTICE_NO_KEY, t->Name().c_str(),
                               notice_database_name_.c_str(), nullptr);
}

// ---- headers and prefixes ----

int RedoLog::WriteRecordHeader(Connection *c, uint8_t op, LogTable *t, uint64_t *position) {
    // This may write whole records of its own, which change last_table_id_ and last_connection_.
    // It therefore has to come before the header bits are worked out from them.
    if (!EnsureTableDefinition(c, t, true)) return 0;
    if (!marked_open_ && db_->files[0]) MarkFileOpen(true);
    uint8_t header = op & 0x3F;
    // Bit 0x40 means that no table id follows, bit 0x80 that no connection number does. For an
    // opcode value of 5, the first record of table 12 and connection 3 is 0x05, the u32 12 and the
    // u16 3; a second one is the single byte 0xC5. A table definition carries its id in any case.
    if (!t || (op != LOG_OP_TABLE_DEFINITION && t->TableId() == last_table_id_)) header |= 0x40;
    if (!c || (c->log_flags & LOG_CONN_NOT_LOGGED) || c->number == last_connection_) header |= 0x80;
    // Taken after the prefixes, so the caller gets the place of this record's own header byte.
    if (position) *position = Position();
    WriteU8(header);
    if (!(header & 0x40)) {
        WriteU32(t->TableId());
        last_table_id_ = t->TableId();
    }
    if (!(header & 0x80)) {
        WriteU16(c->number);
        last_connection_ = c->number;
    }
    return 1;
}

// Makes the connection known before its record: a full connect record if this file has none, or
// only the name if the file has one but a checkpoint has passed since. The prefixes go through
// WriteRecordHeader directly, because this method would try to announce the connection again while
// its flags are unset.
int RedoLog::WriteConnectedHeader(Connection *c, uint8_t op, LogTable *t, uint64_t *position) {
    if (c && !(c->log_flags & LOG_CONN_NOT_LOGGED)) {
        const std::string label = ConnectionLabel(c, op);
        if (!(c->log_flags & LOG_CONN_CONNECT_IN_FILE)) {
            // Forgetting the last connection makes the connect record carry the number that its
            // name belongs to.
            last_connection_ = 0;
            if (WriteRecordHeader(c, LOG_OP_CONNECT, nullptr, nullptr)) {
                WriteShortName(label);
                WriteU32(MinuteNow());
                c->log_flags |= LOG_CONN_CONNECT_IN_FILE | LOG_CONN_ANNOUNCED;
            }
        } else if (!(c->log_flags & LOG_CONN_ANNOUNCED)) {
            last_connection_ = 0;
            if (WriteRecordHeader(c, LOG_OP_CONNECT_NAME_ONLY, nullptr, nullptr)) {
                WriteShortName(label);
                c->log_flags |= LOG_CONN_ANNOUNCED;
            }
        }
    }
    // After an announcement last_connection_ is already this connection, so the record itself can
    // leave the number out unless a table prefix for another connection comes between.
    return WriteRecordHeader(c, op, t, position);
}

void RedoLog::BeginLoggedTransaction(Connection *c) {
    if (c->log_flags & LOG_CONN_TRANSACTION_BEGUN) return;
    // Taken before the header call, so that a connect record written as a prefix lies behind this
    // position. LogStart records the position for transactions that are still open.
    c->log_begin_position = Position();
    WriteConnectedHeader(c, LOG_OP_BEGIN_TRANSACTION, nullptr, nullptr);
    c->log_flags |= LOG_CONN_TRANSACTION_BEGUN;
}

int RedoLog::PrepareRowRecord(Connection *c, uint8_t op, LogTable *t) {
    const uint8_t type = t->TableType();
    if (type == LOG_TABLE_TEMPORARY || type == LOG_TABLE_TEMPORARY_SHARED) {
        // Changes to temporary tables are not recorded, but they are counted, because
        // LogRollbackToMark is given a number of changes that includes them.
        if (t->Creator() != 0) ++c->unlogged_changes;
        return 0;
    }
    if (t->Creator() == 0 && !(c->catalog_log_flags & LOG_CONN_LOG_CATALOG)) return 0;
    // The pending count goes out before the next logged row, which keeps the order of logged and
    // unlogged changes. After that the count covers only changes newer than the last logged row.
    if (c->unlogged_changes != 0) {
        if (WriteConnectedHeader(c, LOG_OP_UNLOGGED_CHANGES, nullptr, nullptr)) WriteU32(c->unlogged_changes);
        c->unlogged_changes = 0;
    }
    BeginLoggedTransaction(c);
    return WriteConnectedHeader(c, op, t, nullptr);
}

// Returns 1 if the table may appear in the log and 0 if its records must be left out. With write
// off it only settles the log key and writes nothing.
int RedoLog::EnsureTableDefinition(Connection *c, LogTable *t, bool write) {
    if (!log_file_) return 0;
    if (!t) return 1;
    const uint8_t type = t->TableType();
    if (type == LOG_TABLE_TEMPORARY || type == LOG_TABLE_TEMPORARY_SHARED || type == LOG_TABLE_RESULT) return 0;
    if (t->Creator() == 0 && !(c && (c->catalog_log_flags & LOG_CONN_LOG_CATALOG))) return 0;
    ChooseLogKey(t);
    if (!write) return 1;
    LogTableState &s = t->LogState();
    RefreshTold(s);
    if (s.definition_flags & 1) {
        if (s.definition_flags & 2) return 1;
        // Set before the record is written: WriteConnectedHeader comes back to this method for the
        // same table, and only the set bit ends that recursion.
        s.definition_flags |= 2;
        if (WriteConnectedHeader(c, LOG_OP_DEFINITION_REFERENCE, t, nullptr)) {
            WriteU16(1);
            WriteU64(s.definition_position);
            WriteU8(0);
            WriteU32(t->TableId());
        }
    } else {
        // Both bits are set first for the same reason as above: the definition's own header passes
        // through this method again and must find the table as already told.
        s.definition_flags |= 3;
        WriteTableDefinition(c, t);
    }
    // This follows the definition as well as the reference, so a reader starting at a checkpoint
    // also learns that the table is replicated.
    if (t->Replicated()) WriteConnectedHeader(c, LOG_OP_REPLICATED_TABLE, t, nullptr);
    return 1;
}

void RedoLog::WriteTableDefinition(Connection *c, LogTable *t) {
    LogTableState &s = t->LogState();
    uint64_t at = 0;
    if (!WriteConnectedHeader(c, LOG_OP_TABLE_DEFINITION, t, &at)) return;
    // Later references in this file point to this place, the header byte of the definition, so
    // that a reader can go back to it.
    s.definition_position = at;
    WriteShortName(owner_of(t));
    WriteShortName(t->Name());
    const std::vector<LogColumn> &cols = t->Columns();
    WriteU32(uint32_t(cols.size()));
    for (const LogColumn &col : cols) {
        WriteShortName(col.name);
        WriteU16(col.domain);
        WriteU32(col.max_length);
        WriteU8(col.nullable ? 1 : 0);
    }
    if (!s.has_key) {
        WriteU32(0);
    } else {
        WriteU32(uint32_t(s.key_columns.size()));
        // The state holds positions while the file holds column numbers. A key on position 2,
        // where the column has number 5, is written as 5.
        for (uint16_t pos : s.key_columns) WriteU32(cols[pos].number);
    }
    for (const LogArticle &a : t->Articles()) {
        WriteU32(a.publication_id);
        WriteU8(a.has_where ? 1 : 0);
        if (a.has_where) write_text(this, a.where_text, &RedoLog::Write);
        WriteU8(a.has_subscribe_by ? 1 : 0);
        if (a.has_subscribe_by) write_text(this, a.subscribe_by_text, &RedoLog::Write);
        for (uint16_t number : a.column_numbers) WriteU32(number);
        // Ends the article's column numbers, which are written without a count.
        WriteU32(0xFFFFFFFFu);
    }
    // Ends the list of articles. It stands where the next publication id would be, so a table
    // without articles has only this mark.
    WriteU32(0xFFFFFFFFu);
}

// ---- row bodies ----

void RedoLog::WriteRowImage(LogTable *t, const LogRow &row) {
    const std::vector<LogColumn> &cols = t->Columns();
    uint32_t nullable = 0;
    for (const LogColumn &col : cols) nullable += col.nullable ? 1 : 0;
    // One bit for each nullable column, highest bit first, set when a value follows. Ten nullable
    // columns take (10 + 7) / 8 = 2 bytes, and the ninth of them is bit 0x80 of the second byte. A
    // table without nullable columns gets no bitmap.
    std::vector<uint8_t> bitmap((nullable + 7) / 8, 0);
    uint32_t bit = 0;
    for (uint32_t i = 0; i < cols.size(); ++i) {
        if (!cols[i].nullable) continue;
        const a_value *v = row.Value(i);
        if (v && v->defined && !v->null) bitmap[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        ++bit;
    }
    if (!bitmap.empty()) Write(bitmap.data(), uint32_t(bitmap.size()));
    // A NOT NULL column has no bit, so the reader expects its value without condition. Only the
    // earlier CheckRowImage guarantees that no such value is skipped here, which would shift the
    // values after it.
    for (uint32_t i = 0; i < cols.size(); ++i) {
        const a_value *v = row.Value(i);
        if (v && v->defined && !v->null) WriteValue(*v);
    }
}

void RedoLog::WriteRowKey(const LogRowContext &row) {
    LogTable *t = row.table;
    const LogTableState &s = t->LogState();
    if (s.full_row || !s.has_key) {
        WriteRowImage(t, *row.old_row);
        return;
    }
    // The values go out in the order in which WriteTableDefinition listed the key columns; nothing
    // in the record names them.
    for (uint16_t pos : s.key_columns) WriteValue(*row.old_row->Value(pos));
}

// Writes one state byte per article, in the order of the table definition. An insert or delete
// gives 1 if the row qualifies and 0 if not. For an update 0 is neither image, 1 both, 2 only the
// new one, 3 only the old one, and 4 both with a changed subscribe by value. States other than 0
// are followed by that value if the article has one.
void RedoLog::WriteArticleStates(const LogRowContext &row, bool update, bool is_delete) {
    const std::vector<LogArticle> &arts = row.table->Articles();
    auto article_value = [&](const a_value *v) {
        // A NULL is written as an empty text, because the state has already promised the reader a
        // value at this place.
        if (v && !v->null)
            WriteValue(*v);
        else
            write_text(this, std::string(), &RedoLog::Write);
    };
    for (size_t i = 0; i < arts.size(); ++i) {
        const LogArticleUse &u = row.articles[i];
        const bool sub = arts[i].has_subscribe_by;
        uint8_t state;
        if (!update) {
            const bool q = arts[i].has_where ? (is_delete ? u.qualifies_before : u.qualifies_after) : true;
            state = q ? 1 : 0;
        } else {
            const bool before = arts[i].has_where ? u.qualifies_before : true;
            const bool after = arts[i].has_where ? u.qualifies_after : true;
            if (before && after) {
                bool same = true;
                if (sub) {
                    const a_value *a = u.before_value, *b = u.after_value;
                    const bool an = !a || a->null, bn = !b || b->null;
                    // Two NULLs count as the same and a NULL beside a value as a change.
                    // val_compare is reached only when both values are present.
                    same = an == bn && (an || val_compare(*a, *b) == VAL_EQUAL);
                }
                state = same ? 1 : 4;
            } else {
                state = after ? 2 : before ? 3 : 0;
            }
        }
        WriteU8(state);
        if (!sub) continue;
        switch (state) {
            case 1:
            case 2:
                article_value(u.after_value);
                break;
            case 3:
                article_value(u.before_value);
                break;
            case 4:
                // The only state with two values, old before new, so a reader can see which
                // subscription the row leaves and which it joins.
                article_value(u.before_value);
                article_value(u.after_value);
                break;
            default:
                break;
        }
    }
}

void RedoLog::WriteUpdateEntries(const LogRowContext &row) {
    const std::vector<LogColumn> &cols = row.table->Columns();
    auto changed = [&](uint32_t i) {
        if (row.log_every_column || !row.changed) return true;
        return i < row.changed->size() && (*row.changed)[i];
    };
    auto entered = [&](uint32_t i) { return (row.new_row->Value(i) && changed(i)) || row.log_every_column; };
    // The last entry has to carry the end mark, so it is found before the first one is written.
    // CheckRowRecord has made sure that there is a new row and at least one entry.
    int32_t last = -1;
    for (uint32_t i = 0; i < cols.size(); ++i)
        if (entered(i)) last = int32_t(i);
    for (uint32_t i = 0; int32_t(i) <= last; ++i) {
        if (!entered(i)) continue;
        const a_value *v = row.new_row->Value(i);
        const bool is_null = !v || !v->defined || v->null;
        // The low 13 bits hold the column number and 0x2000 is set in each entry; 0x4000 marks a
        // NULL, which has no value behind it, and 0x8000 the last entry. Column 3 gives 0xA003 as
        // a last entry with a value, and 0x6003 as an earlier entry that is NULL.
        WriteU16(uint16_t((cols[i].number & 0x1FFF) | 0x2000 | (is_null ? 0x4000 : 0) |
                          (int32_t(i) == last ? 0x8000 : 0)));
        if (!is_null) WriteValue(*v);
    }
}

// ---- record operations ----

LogWriteResult RedoLog::LogOp1Row(Connection *c, const LogRowContext &row) {
    LogAppendHold hold(this);
    // Declared after the hold and so destroyed before it: the encryption mark is taken off while
    // the hold is still in place. The other row operations keep this order too.
    EncryptedRecord secret(this, row.table);
    if (!is_open()) return LOG_NOT_WRITTEN;
    if (!CheckRowRecord(c, row, false, false, true)) return LOG_REFUSED;
    // The body is staged before PrepareRowRecord runs, because that call may already write a
    // connect record, a begin transaction and a table definition. A value that fails to read is
    // thus found while the log is still untouched.
    const bool whole = StageBody(
        [&] {
            WriteArticleStates(row, false, false);
            WriteRowImage(row.table, *row.new_row);
        },
        row.table->TableId());
    if (!whole) return LOG_REFUSED;
    // Zero here covers tables that are not recorded, such as temporary ones. The staged body is
    // then left unused, and the next StageBody clears it.
    if (!PrepareRowRecord(c, LOG_OP_INSERT, row.table)) return LOG_NOT_WRITTEN;
    WriteStagedBody();
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp1(Connection *c, LogTable *t, const LogRow &r) {
    LogAppendHold hold(this);
    EncryptedRecord secret(this, t);
    if (!is_open()) return LOG_NOT_WRITTEN;
    // Readers expect article states for every article of the table; this
    // entry point has none to write.
    if (!t->Articles().empty()) {
        refuse("An insert without article states on a table with articles", t->TableId());
        return LOG_REFUSED;
    }
    LogRowContext row;
    row.table = t;
    row.new_row = &r;
    if (!CheckRowRecord(c, row, false, false, true)) return LOG_REFUSED;
    if (!StageBody([&] { WriteRowImage(t, r); }, t->TableId())) return LOG_REFUSED;
    if (!PrepareRowRecord(c, LOG_OP_INSERT, t)) return LOG_NOT_WRITTEN;
    WriteStagedBody();
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp2(Connection *c, const LogRowContext &row) {
    LogAppendHold hold(this);
    EncryptedRecord secret(this, row.table);
    if (!is_open()) return LOG_NOT_WRITTEN;
    if (!CheckRowRecord(c, row, true, false, false)) return LOG_REFUSED;
    const bool whole = StageBody(
        [&] {
            // The key is taken from the old row, so an update that changes key columns still names
            // the row as it was; the new values follow in the entries.
            WriteArticleStates(row, true, false);
            WriteRowKey(row);
            WriteUpdateEntries(row);
        },
        row.table->TableId());
    if (!whole) return LOG_REFUSED;
    // The second form differs only in its opcode; the body staged above is the same for both.
    if (!PrepareRowRecord(c, row.second_form ? LOG_OP_UPDATE_SECOND_FORM : LOG_OP_UPDATE, row.table))
        return LOG_NOT_WRITTEN;
    WriteStagedBody();
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp3(Connection *c, const LogRowContext &row) {
    LogAppendHold hold(this);
    EncryptedRecord secret(this, row.table);
    if (!is_open()) return LOG_NOT_WRITTEN;
    if (!CheckRowRecord(c, row, false, true, false)) return LOG_REFUSED;
    const bool whole = StageBody(
        [&] {
            WriteArticleStates(row, false, true);
            WriteRowKey(row);
        },
        row.table->TableId());
    if (!whole) return LOG_REFUSED;
    if (!PrepareRowRecord(c, LOG_OP_DELETE, row.table)) return LOG_NOT_WRITTEN;
    WriteStagedBody();
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp32(Connection *c, const LogRowContext &row) {
    LogAppendHold hold(this);
    EncryptedRecord secret(this, row.table);
    if (!is_open()) return LOG_NOT_WRITTEN;
    // With both flags set the old row's key is checked but the changed columns are not, as this
    // body ends after the row key.
    if (!CheckRowRecord(c, row, true, true, false)) return LOG_REFUSED;
    const bool whole = StageBody(
        [&] {
            WriteArticleStates(row, true, false);
            WriteRowKey(row);
        },
        row.table->TableId());
    if (!whole) return LOG_REFUSED;
    BeginLoggedTransaction(c);
    // This operation does not pass through PrepareRowRecord, so a pending count of unlogged
    // changes is neither raised nor written here.
    if (!WriteRecordHeader(c, LOG_OP_ROW_MARK, row.table, nullptr)) return LOG_NOT_WRITTEN;
    WriteStagedBody();
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogCommit(Connection *c, const uint8_t *data, uint32_t n, uint64_t *position) {
    LogAppendHold hold(this);
    if (!is_open()) return LOG_NOT_WRITTEN;
    // The length is written as one byte. Data that is present but empty still gives the form with
    // data, with a length of 0.
    if (data && n > 255) {
        refuse("Commit data of more than 255 bytes", 0);
        return LOG_REFUSED;
    }
    const uint8_t op = data ? LOG_OP_COMMIT_WITH_DATA : LOG_OP_COMMIT;
    if (!WriteConnectedHeader(c, op, nullptr, position)) return LOG_NOT_WRITTEN;
    if (data) {
        WriteU8(uint8_t(n));
        Write(data, n);
    }
    // The next row record of this connection will find the flag clear and write a new begin
    // transaction.
    c->log_flags &= uint8_t(~LOG_CONN_TRANSACTION_BEGUN);
    // Called after the commit record is written, so the position it may mark lies behind that
    // record.
    EndAnnouncedTransaction(c);
    WriteConnectionFlagReset(c);
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp7(Connection *c) {
    LogAppendHold hold(this);
    if (!is_open()) return LOG_NOT_WRITTEN;
    if (!WriteConnectedHeader(c, LOG_OP_ROLLBACK, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    // A rollback ends the transaction with the same three steps as a commit.
    c->log_flags &= uint8_t(~LOG_CONN_TRANSACTION_BEGUN);
    EndAnnouncedTransaction(c);
    WriteConnectionFlagReset(c);
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp9(Connection *c) {
    LogAppendHold hold(this);
    if (!is_open()) return LOG_NOT_WRITTEN;
    const uint32_t minutes = MinuteNow();
    if (!c || (c->log_flags & LOG_CONN_NOT_LOGGED)) {
        WriteRecordHeader(nullptr, LOG_OP_DISCONNECT, nullptr, nullptr);
        WriteU32(minutes);
        return LOG_WRITTEN;
    }
    // The file holds no connect record for this connection, so there is no announced connection
    // for a disconnect to end.
    if (!(c->log_flags & LOG_CONN_CONNECT_IN_FILE)) return LOG_NOT_WRITTEN;
    c->unlogged_changes = 0;
    // Makes the number appear again, in this record or in the name record that may be written just
    // before it.
    last_connection_ = 0;
    if (!WriteConnectedHeader(c, LOG_OP_DISCONNECT, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    WriteU32(minutes);
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp10() {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    // With both ids forgotten, the records after this one state their table and connection again
    // and do not lean on anything before the log start.
    last_table_id_ = 0;
    last_connection_ = 0;
    WriteRecordHeader(nullptr, LOG_OP_LOG_START, nullptr, nullptr);
    WriteU32(MinuteNow());
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogRollbackToMark(Connection *c, uint32_t n) {
    LogAppendHold hold(this);
    // Unlogged changes still pending are newer than the last logged row, so they are undone first.
    // With 3 pending and n = 2, one stays and nothing is written; with n = 5, the count drops to 0
    // and the record says 2. The count is corrected before the log is tested, so it stays right
    // even when the log is not open.
    if (c->unlogged_changes >= n) {
        c->unlogged_changes -= n;
        return LOG_NOT_WRITTEN;
    }
    const uint32_t logged = n - c->unlogged_changes;
    c->unlogged_changes = 0;
    if (!is_open()) return LOG_NOT_WRITTEN;
    if (!WriteConnectedHeader(c, LOG_OP_ROLLBACK_TO_SAVEPOINT, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    WriteU32(logged);
    return LOG_WRITTEN;
}

// After a commit or rollback of a connection whose connection flag record
// is on, the flag is written back (value -1, byte 0).
void RedoLog::WriteConnectionFlagReset(Connection *c) {
    if (!(c->catalog_log_flags & LOG_CONN_FLAG_RECORD)) return;
    if (!WriteConnectedHeader(c, LOG_OP_CONNECTION_FLAG, nullptr, nullptr)) return;
    WriteU32(0xFFFFFFFFu);
    WriteU8(0);
}

// Counted together with the changes to temporary tables, so it is written in the same unlogged
// changes record and undone in the same way by LogRollbackToMark.
void RedoLog::CountConnectionRecord(Connection *c) { ++c->unlogged_changes; }

void RedoLog::SetEncryptedRecord(bool on) {
    encrypted_data_ = on ? 1 : 0;
    // Without a page image only encrypted_data_ is kept. Switching off removes the page's bit only
    // if the page is not dirty, so a page that has just taken a secret record keeps its mark.
    if (!image_) return;
    if (on)
        image_[6] |= 0x04;
    else if (!dirty_)
        image_[6] &= uint8_t(~0x04);
}

LogWriteResult RedoLog::LogStart(Connection *const *connections, uint32_t count,
                                 const std::function<bool(const Connection *)> &has_changes, bool announce) {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    bool open = false;
    for (uint32_t i = 0; i < count && !open; ++i)
        open = !(connections[i]->log_flags & LOG_CONN_NOT_LOGGED) && has_changes(connections[i]);
    last_table_id_ = 0;
    last_connection_ = 0;
    WriteRecordHeader(nullptr, open ? LOG_OP_LOG_START_OPEN : LOG_OP_LOG_START, nullptr, nullptr);
    WriteU32(MinuteNow());
    // All bits set means that no open transaction was found. Otherwise the lowest begin position
    // wins: 900 and 400 give 400, the point from which each announced transaction is covered.
    uint64_t smallest = ~uint64_t(0);
    for (uint32_t i = 0; i < count; ++i) {
        Connection *c = connections[i];
        if (c->log_flags & LOG_CONN_NOT_LOGGED) continue;
        if (announce && (c->log_flags & LOG_CONN_TRANSACTION_BEGUN) && has_changes(c)) {
            // The flag keeps a transaction that spans several log starts from being counted twice.
            // announced_ is therefore the number of announced transactions still to end.
            if (!(c->catalog_log_flags & LOG_CONN_ANNOUNCED_OPEN)) {
                c->catalog_log_flags |= LOG_CONN_ANNOUNCED_OPEN;
                ++announced_;
            }
            // Set before the header is written, so that no separate connect record is added: the
            // open transaction record brings the label itself, together with the begin position.
            c->log_flags |= LOG_CONN_CONNECT_IN_FILE | LOG_CONN_ANNOUNCED;
            if (WriteConnectedHeader(c, LOG_OP_OPEN_TRANSACTION, nullptr, nullptr)) {
                WriteShortName(ConnectionLabel(c, LOG_OP_OPEN_TRANSACTION));
                WriteU64(c->log_begin_position);
            }
            if (c->log_begin_position < smallest) smallest = c->log_begin_position;
        } else {
            // The other connections are forgotten, so the next record of each is preceded by a
            // full connect record.
            c->log_flags &= uint8_t(~(LOG_CONN_CONNECT_IN_FILE | LOG_CONN_ANNOUNCED));
        }
    }
    if (announce) MarkFirstPosition(smallest);
    previous_checkpoint_position_ = 0;
    return LOG_WRITTEN;
}

void RedoLog::EndAnnouncedTransaction(Connection *c) {
    if (!(c->catalog_log_flags & LOG_CONN_ANNOUNCED_OPEN)) return;
    c->catalog_log_flags &= uint8_t(~LOG_CONN_ANNOUNCED_OPEN);
    // With two announced transactions the first to end leaves a count of 1, and the second brings
    // it to 0 and marks the position reached by then.
    if (announced_ > 0 && --announced_ == 0) MarkSecondPosition(Position());
}

void RedoLog::ForgetToldState(LogTable *const *tables, uint32_t table_count, Connection *const *connections,
                              uint32_t connection_count) {
    LogAppendHold hold(this);
    for (uint32_t i = 0; i < table_count; ++i) tables[i]->LogState().definition_flags &= uint8_t(~2);
    // Tables missing from the list are covered by the new epoch: RefreshTold sees the difference
    // at their next use and clears the same bit.
    checkpoint_epoch_ = NextEpoch();
    // LOG_CONN_CONNECT_IN_FILE stays set, so the next record is preceded by the short name record
    // and not by a second connect record.
    for (uint32_t i = 0; i < connection_count; ++i) connections[i]->log_flags &= uint8_t(~LOG_CONN_ANNOUNCED);
    last_table_id_ = 0;
    last_connection_ = 0;
}

bool RedoLog::EnsureDefinitionLogged(Connection *c, LogTable *t, const std::vector<uint16_t> **key) {
    LogAppendHold hold(this);
    // Cleared first, so a caller sees no key after a failure. After success a null key means that
    // rows are identified by their whole image. A key that is returned points into the table's own
    // log state and is not a copy.
    if (key) *key = nullptr;
    if (!CheckDefinition(c, t)) return false;
    if (!EnsureTableDefinition(c, t, true)) return false;
    const LogTableState &s = t->LogState();
    if (key && s.has_key && !s.full_row) *key = &s.key_columns;
    return true;
}

void RedoLog::LogDefinitionOnce(Connection *c, LogTable *t, int object_status) {
    LogAppendHold hold(this);
    // With write off nothing goes to the log; the call only has the key chosen, and the definition
    // is written when a record first needs it.
    if (object_status == 1) EnsureTableDefinition(c, t, false);
}
