// The record reader of the transaction log (see log_reader.h): field
// readers over RedoLog::Read, and one decoder per record layout, the
// mirror of the record writer.
//
// Lengths that come from the log are never trusted for an allocation of
// their own: long fields are read in pieces, so a length that runs past the
// end of the log ends reading after the bytes that were there.
#include "engine/log/log_reader.h"

#include "engine/log/log_key.h"
#include "engine/log/log_opcodes_gen.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/values/rope.h"
#include "engine/values/value_string.h"

namespace {

// Size of the stack buffer read_long fills again and again; a destination string grows only by
// bytes that have really been read, so a huge length in the log reserves nothing up front.
constexpr uint32_t kPiece = 256;
// Closes the article, article column and subscriber lists. Those lists carry no count, so this
// number can never be an entry of one.
constexpr uint32_t kEndOfList = 0xFFFFFFFFu;
// A string longer than one heap piece is held as a balanced concatenation
// of pieces, at most as deep as a concatenation may be without being copied
// flat: so many pieces at most.
constexpr size_t kMaxStringPieces = size_t(1) << (ROPE_FLATTEN_DEPTH - 1);

// Classes whose stored form is a length prefix followed by the bytes. ReadValue and
// log_read_column_image both branch on this test, so a class added here changes how both find the
// end of a value.
bool is_string_class(int c) { return (c >= 12 && c <= 15) || c == 20 || c == 21; }

// The event types a reader knows, with the fields after the type: a byte,
// then this many long strings.
struct EventLayout {
    bool byte;
    int texts;
};
// Answers false for an unknown type and leaves *e unset. The caller must then stop, because
// without the layout it cannot tell where the record ends.
bool event_layout(uint16_t type, EventLayout *e) {
    switch (type) {
        case 1:
        case 4:
            *e = {true, 0};
            return true;
        case 5:
        case 7:
            *e = {true, 3};
            return true;
        case 6:
        case 9:
            *e = {true, 1};
            return true;
        case 0:
        case 2:
        case 3:
        case 8:
        case 10:
            *e = {false, 1};
            return true;
        default:
            return false;
    }
}

// One temporary string of up to a heap piece: the first bytes of the n
// given (*taken of them); none when no piece can be had.
DbTempString *string_piece(const uint8_t *bytes, size_t n, size_t *taken) {
    DbTempString *t = dbstr_new_temp(nullptr, uint32_t(n), 1, nullptr, nullptr, false);
    if (!t) return nullptr;
    // The string may have less room than was asked for, so the count really taken goes back to the
    // caller. With 1000 bytes left and a capacity of 400, 400 are taken and the caller comes again
    // for the other 600.
    const size_t k = n < t->capacity ? n : t->capacity;
    // With n of 0 nothing is appended and the empty string is a valid result. No room while bytes
    // remain is a failure, since the caller's loop would otherwise never advance.
    if (n > 0 && (k == 0 || !dbstr_append(t, bytes, uint32_t(k)))) {
        dbstr_release(t);
        return nullptr;
    }
    *taken = k;
    return t;
}

// The string value of a string class with its bytes (null string: none
// could be had, the value left null).
bool set_string_value(a_value &v, int domain, const uint8_t *bytes, size_t n) {
    // The new string's reference is handed to v through val_set_string; it is not released here.
    a_string *s = log_string_of_bytes(bytes, n);
    if (!s) return false;
    val_set_string(v, s, domain);
    return true;
}

}  // namespace

// Cuts the bytes into pieces first and then joins them pairwise until one string is left. Every
// way out with null first releases whatever was built so far, so a caller has nothing to clean up
// after a failure.
a_string *log_string_of_bytes(const uint8_t *bytes, size_t n) {
    if (n > DBSTR_MAX_LENGTH) return nullptr;
    std::vector<a_string *> level;
    size_t at = 0;
    // The body runs at least once, so that zero bytes give one empty string and level is never
    // empty at the end.
    do {
        size_t k = 0;
        DbTempString *t = string_piece(bytes + at, n - at, &k);
        // The piece limit is tested after the new piece exists but before it joins the list, so t
        // has to be released apart from the pieces in level.
        if (!t || (k == 0 && n > at) || level.size() >= kMaxStringPieces) {
            dbstr_release(t);
            for (a_string *p : level) dbstr_release(p);
            return nullptr;
        }
        level.push_back(t);
        at += k;
    } while (at < n);
    // Neighbours are joined level by level: the tree stays balanced, so its
    // depth is that of the piece count's logarithm.
    while (level.size() > 1) {
        // Each round halves the count, rounding up: 5 pieces become 3, then 2, then 1. An odd last
        // piece moves up unjoined, and the order of the bytes is kept.
        std::vector<a_string *> up;
        bool failed = false;
        for (size_t i = 0; i < level.size(); i += 2) {
            if (i + 1 == level.size()) {
                up.push_back(level[i]);
                continue;
            }
            // After one failed join no more are tried, but the loop runs on so that every
            // remaining pair is still released and an odd last piece still reaches up.
            a_string *joined = failed ? nullptr : rope_concat_of(level[i], nullptr, level[i + 1]);
            failed = failed || !joined;
            // This function's references to both halves are given up whether or not the join
            // worked; from here on only the joined string stands for them.
            dbstr_release(level[i]);
            dbstr_release(level[i + 1]);
            if (joined) up.push_back(joined);
        }
        level.swap(up);
        // The swap comes first, so level now holds exactly the strings that still carry a
        // reference: the joins made before the failure and perhaps the odd last piece.
        if (failed) {
            for (a_string *p : level) dbstr_release(p);
            return nullptr;
        }
    }
    return level[0];
}

// Must run again whenever key_numbers, articles or replicated change, since state is derived from
// all three. ReadDefinition calls it once the articles are read, and the replicated-table record
// calls it a second time.
void LogDefinitionImage::SettleKey() {
    state.key_chosen = true;
    state.has_key = false;
    state.key_columns.clear();
    // A column's number equals its position in a logged definition, so a number can serve as an
    // index here.
    for (uint32_t number : key_numbers)
        if (number < columns.size()) state.key_columns.push_back(uint16_t(number));
    // The key counts only when every one of its numbers was found among the columns; a partial key
    // would make ReadRowKey read too few values.
    state.has_key = !key_numbers.empty() && state.key_columns.size() == key_numbers.size();
    // Rows are identified by a full image when there is no usable key, or when the table has
    // articles or is replicated. A table with a key of two columns and neither of the others gets
    // two key values per row instead.
    state.full_row = !state.has_key || !articles.empty() || replicated;
}

// A record object is reused from call to call, so a field added to LogRecord must be reset here
// too, or it would carry over into a record whose opcode does not fill it. Dropping definition
// gives up only the record's own reference; the reader's map keeps the image for later rows.
void LogRecord::Clear() {
    opcode = header = 0;
    position = 0;
    table_id = 0;
    connection = 0;
    table_given = connection_given = false;
    table = nullptr;
    user = owner = name = LogName();
    minute = number = 0;
    first = second = 0;
    byte = 0;
    for (uint8_t &f : flags) f = 0;
    text.clear();
    texts.clear();
    data.clear();
    ids.clear();
    event_time = LogEventTime();
    event_type = 0;
    definition.reset();
    parameters.clear();
    parameter_quoted.clear();
    articles.clear();
    row.Reset(0);
    key_is_image = false;
    changes.clear();
    arguments.Reset(0);
}

// The log is borrowed: the reader never deletes it, so it has to outlive the reader.
LogReader::LogReader(RedoLog *log) : log_(log) {}

// Depends on failed_ and not on good_, so a torn end still reports success. When the log itself
// has an error, that one is given in preference to the general bad-page status.
OSStatus LogReader::status() const {
    if (!failed_) return OSStatus{OSF_KIND_FILE, 0};
    if (osf_failed(log_->read_status())) return log_->read_status();
    return OSStatus{OSF_KIND_FILE, LOG_STATUS_BAD_PAGE};
}

LogDefinitionImage *LogReader::Definition(uint32_t table_id) {
    auto it = definitions_.find(table_id);
    return it == definitions_.end() ? nullptr : it->second.get();
}

// Keeps the first reason and ignores later ones, so an outer reader may fail again without hiding
// the cause. It returns false so that decoders can write "return Fail(...)" or "condition ||
// Fail(...)".
bool LogReader::Fail(const std::string &why) {
    if (!failed_) error_ = why;
    failed_ = true;
    good_ = false;
    return false;
}

// ---- field readers ----

bool LogReader::ReadBytes(void *destination, uint32_t n) {
    // Once a read has come up short, every later read refuses as well, even one of zero bytes.
    // Decoders can therefore chain reads and test only the result.
    if (!good_) return false;
    if (n == 0) return true;
    if (log_->Read(destination, n)) return true;
    // good_ false with failed_ still false means the log simply ended; Next turns that into
    // LOG_READ_END. Only a read error reported by the log makes it a failure.
    good_ = false;
    if (osf_failed(log_->read_status())) Fail("the log has a damaged page before its end");
    return false;
}

bool LogReader::ReadU8(uint8_t *v) { return ReadBytes(v, 1); }

bool LogReader::ReadU16(uint16_t *v) {
    uint8_t b[2];
    if (!ReadBytes(b, 2)) return false;
    *v = log_get16(b, 0);
    return true;
}

bool LogReader::ReadU32(uint32_t *v) {
    uint8_t b[4];
    if (!ReadBytes(b, 4)) return false;
    *v = log_get32(b, 0);
    return true;
}

// The low half is stored first: the words 5 and 1 give 0x100000005.
bool LogReader::ReadPair(uint64_t *v) {
    uint8_t b[8];
    if (!ReadBytes(b, 8)) return false;
    *v = uint64_t(log_get32(b, 0)) | uint64_t(log_get32(b, 4)) << 32;
    return true;
}

bool LogReader::ReadName(LogName *name) {
    uint8_t b;
    if (!ReadU8(&b)) return false;
    // Seven bits hold the lengths 1 to 127, and zero stands for 128, so a name is never empty. A
    // byte of 0x85 is a quoted name of 5 characters, and 0x80 a quoted one of 128.
    const uint32_t n = (b & 0x7F) ? (b & 0x7F) : 128;
    char text[128];
    if (!ReadBytes(text, n)) return false;
    name->text.assign(text, n);
    name->quoted = (b & 0x80) != 0;
    return true;
}

// The name has to be read through even when unwanted, because only its length byte tells where the
// next field starts.
bool LogReader::SkipName() {
    LogName ignored;
    return ReadName(&ignored);
}

bool LogReader::ReadShortBytes(std::string *s) {
    uint8_t n;
    if (!ReadU8(&n)) return false;
    // Large enough for any one-byte length, so n needs no check of its own.
    char text[255];
    if (!ReadBytes(text, n)) return false;
    s->assign(text, n);
    return true;
}

// n bytes in pieces into s (when given).
static bool read_long(LogReader *r, uint32_t n, std::string *s) {
    char piece[kPiece];
    if (s) s->clear();
    while (n > 0) {
        // A length of 600 is read as 256, 256 and 88 bytes. If the log ends partway, s keeps the
        // pieces already read and the caller must discard them.
        const uint32_t k = n < kPiece ? n : kPiece;
        if (!r->ReadBytes(piece, k)) return false;
        if (s) s->append(piece, k);
        n -= k;
    }
    return true;
}

bool LogReader::ReadLongText(std::string *s) {
    uint16_t n;
    return ReadU16(&n) && read_long(this, n, s);
}

bool LogReader::SkipLongText() {
    uint16_t n;
    return ReadU16(&n) && read_long(this, n, nullptr);
}

// A text value's bytes: one length byte, or 255 and a u32 length.
static bool read_text_value(LogReader *r, std::string *s) {
    uint8_t b;
    if (!r->ReadU8(&b)) return false;
    uint32_t n = b;
    // Lengths 0 to 254 fit the single byte; a text of exactly 255 bytes already needs the long
    // form.
    if (b == 255 && !r->ReadU32(&n)) return false;
    return read_long(r, n, s);
}

// The old value is released first, and domain and owner are set even for a null, so the result is
// typed either way. A null takes no bytes from the log; the caller must already know of it from a
// bitmap or a descriptor.
bool LogReader::ReadValue(LogValue *value, bool null, int domain) {
    a_value &v = value->v;
    val_release(v);
    val_init(v);
    v.domain = uint8_t(domain);
    const int c = val_class_of_domain(domain);
    v.owner = uint8_t(val_class(c).row.default_owner);
    if (null) return good_;
    // The stored form is gathered first, so that its length is known to
    // have arrived before the value reader sees it.
    std::vector<uint8_t> bytes;
    // This class stores a length byte, then one more byte than that length says: a length of 3
    // takes 5 bytes in all. The length byte is kept in front because val_read_binary gets the
    // whole stored form.
    if (c == 9) {
        uint8_t n;
        if (!ReadU8(&n)) return false;
        bytes.resize(size_t(n) + 2);
        bytes[0] = n;
        if (!ReadBytes(bytes.data() + 1, uint32_t(n) + 1)) return false;
    } else if (is_string_class(c)) {
        // Any length the form carries is read back: a value longer than a
        // heap piece is held in pieces.
        uint8_t b;
        if (!ReadU8(&b)) return false;
        uint32_t n = b;
        // The same prefix as read_text_value uses, 255 announcing a u32 length. The body goes
        // through read_long, so it is held in full before any string is made of it.
        if (b == 255 && !ReadU32(&n)) return false;
        std::string body;
        if (!read_long(this, n, &body)) return false;
        if (!set_string_value(v, domain, reinterpret_cast<const uint8_t *>(body.data()), body.size()))
            return Fail("a string value of " + std::to_string(n) + " bytes cannot be held in memory");
        return true;
    } else {
        // Other classes have a fixed width of at most 8 bytes. Class 0 is taken as width 0 without
        // asking the class table, and a width outside 0 to 8 stops the reading, since the next
        // field could not be found.
        const int w = c == 0 ? 0 : val_class(c).row.width;
        if (w < 0 || w > 8) return Fail("a value of domain " + std::to_string(domain) + " has no stored form");
        bytes.resize(size_t(w));
        if (w == 0) return true;  // nothing stored: the value stays null
        if (!ReadBytes(bytes.data(), uint32_t(w))) return false;
    }
    if (!val_read_binary(v, bytes.data(), bytes.size(), nullptr))
        return Fail("a value of domain " + std::to_string(domain) + " cannot be read back");
    return true;
}

// Reads the value in full into a temporary, which releases it on return; this moves the log past a
// value of unknown length.
bool LogReader::SkipValue() {
    LogValue ignored;
    return ReadValue(&ignored, false, 16);
}

bool LogReader::ReadRowImage(LogTable *t, LogRowValues *row) {
    const std::vector<LogColumn> &cols = t->Columns();
    // Only nullable columns have a bit in the bitmap, so its size depends on the table's
    // nullability and not on its column count: 9 nullable columns out of 20 take 2 bytes.
    uint32_t nullable = 0;
    for (const LogColumn &col : cols) nullable += col.nullable ? 1 : 0;
    std::vector<uint8_t> bitmap((nullable + 7) / 8);
    if (!bitmap.empty() && !ReadBytes(bitmap.data(), uint32_t(bitmap.size()))) return false;
    row->Reset(cols.size());
    uint32_t bit = 0;
    for (uint32_t i = 0; i < cols.size(); ++i) {
        bool present = true;
        if (cols[i].nullable) {
            // Bits run from the highest down, and a set bit means that a value follows. With a NOT
            // NULL column followed by two nullable ones, a bitmap of 0x40 says that the first
            // nullable column is null and the second has a value.
            present = (bitmap[bit / 8] & (0x80 >> (bit % 8))) != 0;
            ++bit;
        }
        if (!ReadValue(&row->values[i], !present, cols[i].domain)) return false;
        // Marked as set even when the value is null: set says that the record gave the column, not
        // that it holds something.
        row->set[i] = 1;
    }
    return true;
}

// The record itself does not say which form it has; that follows from the table's log state.
// RowTable must have settled the state first, and *image tells the caller how to interpret row.
bool LogReader::ReadRowKey(LogTable *t, bool full, LogRowValues *row, bool *image) {
    LogTableState &s = t->LogState();
    *image = full || s.full_row || !s.has_key;
    if (*image) return ReadRowImage(t, row);
    const std::vector<LogColumn> &cols = t->Columns();
    row->Reset(cols.size());
    // Key values come in the key's own order, not in column order, with no bitmap and no nulls.
    // Columns outside the key keep set at 0.
    for (uint16_t pos : s.key_columns) {
        if (pos >= cols.size()) return Fail("the log key of table " + std::to_string(t->TableId()) + " is not a column");
        if (!ReadValue(&row->values[pos], false, cols[pos].domain)) return false;
        row->set[pos] = 1;
    }
    return true;
}

bool LogReader::ReadArticleStates(LogTable *t, bool update, std::vector<LogArticleState> *states) {
    states->clear();
    // The record gives no article count: there is one state byte for each article of the table, in
    // the order of its list.
    for (const LogArticle &a : t->Articles()) {
        LogArticleState st;
        if (!ReadU8(&st.state)) return false;
        // Inserts and deletes know only states 0 and 1; the update forms and the row mark go up to
        // 4.
        if (st.state > 4 || (!update && st.state > 1))
            return Fail("article state " + std::to_string(st.state) + " in a row record");
        // Values are stored only for an article with a subscribe-by: none in state 0, two in state
        // 4, one in states 1 to 3. They are read with domain 16 whatever the column's own domain
        // is.
        const int count = !a.has_subscribe_by ? 0 : st.state == 0 ? 0 : st.state == 4 ? 2 : 1;
        for (int k = 0; k < count; ++k) {
            LogValue v;
            if (!ReadValue(&v, false, 16)) return false;
            st.values.push_back(std::move(v));
        }
        states->push_back(std::move(st));
    }
    return true;
}

// There is always at least one entry, as the end is marked inside the last descriptor. A
// descriptor of 0xA003 is column 3 with the second bit set, a value following, and the last entry;
// 0x6005 is column 5 set to NULL with more to come.
bool LogReader::ReadColumnChanges(LogTable *t, std::vector<LogColumnChange> *changes) {
    changes->clear();
    const std::vector<LogColumn> &cols = t->Columns();
    uint32_t from = 0;
    for (;;) {
        uint16_t d;
        if (!ReadU16(&d)) return false;
        // The number is matched against the column's own number, which need not be its position
        // when the table came from the resolver.
        const uint16_t number = d & 0x1FFF;
        uint32_t pos = from;
        while (pos < cols.size() && cols[pos].number != number) ++pos;
        if (pos == cols.size())
            return Fail("an update entry names column " + std::to_string(number) + " of table " +
                        std::to_string(t->TableId()) + " out of order or not at all");
        LogColumnChange ch;
        ch.number = number;
        ch.position = pos;
        ch.second_set = (d & 0x2000) != 0;
        if (!ReadValue(&ch.value, (d & 0x4000) != 0, cols[pos].domain)) return false;
        changes->push_back(std::move(ch));
        // The next search starts behind this column, so entries must follow the table's column
        // order and a repeated column is refused. It also bounds the loop: each entry uses up at
        // least one column.
        from = pos + 1;
        if (d & 0x8000) return true;
    }
}

// The in-memory counterpart of ReadColumnChanges, with the same descriptors. There is no table to
// search, so position is just the number and the order of entries is not checked. After a false
// answer changes may hold the entries decoded before the bad one.
bool log_read_column_image(const uint8_t *bytes, size_t n, const std::function<int(uint16_t column)> &domain_of,
                           std::vector<LogColumnChange> *changes) {
    changes->clear();
    size_t at = 0;
    for (;;) {
        if (at + 2 > n) return false;
        // The descriptor is read only after the check that two bytes remain; every later step
        // likewise tests the bytes left before it moves at.
        const uint16_t d = log_get16(bytes, uint32_t(at));
        at += 2;
        LogColumnChange ch;
        ch.number = d & 0x1FFF;
        ch.position = ch.number;
        ch.second_set = (d & 0x2000) != 0;
        const int domain = domain_of(ch.number);
        if (domain < 0) return false;
        a_value &v = ch.value.v;
        v.domain = uint8_t(domain);
        v.owner = uint8_t(val_class(val_class_of_domain(domain)).row.default_owner);
        if (!(d & 0x4000)) {
            // The value's own length prefix says how far it runs.
            if (is_string_class(val_class_of_domain(domain))) {
                if (at + 1 > n) return false;
                uint32_t length = bytes[at];
                at += 1;
                if (length == 255) {
                    if (at + 4 > n) return false;
                    length = log_get32(bytes, uint32_t(at));
                    at += 4;
                }
                // Compared with what is left rather than by adding to at, so a very large length
                // cannot wrap around the test.
                if (length > n - at || !set_string_value(v, domain, bytes + at, length)) return false;
                at += length;
            } else {
                // The value reader is given all the remaining bytes, as the value's size is not
                // known yet; val_binary_size then tells how far to advance.
                if (!val_read_binary(v, bytes + at, n - at, nullptr)) return false;
                at += val_binary_size(v);
            }
        }
        changes->push_back(std::move(ch));
        // The last entry has to end exactly at n; bytes left over make the image invalid just as
        // missing ones do.
        if (d & 0x8000) return at == n;
    }
}

// ---- records ----

// Whether a table as it now is has the shape its last definition record
// gave: the same columns with the same storage classes and nullability.
static bool same_shape(LogTable *t, LogDefinitionImage *d) {
    // Classes decide how many bytes each value takes and nullability decides the bitmap, so these
    // must agree. A changed name, or another domain of the same class, does not matter here.
    const std::vector<LogColumn> &a = t->Columns();
    if (a.size() != d->columns.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (val_class_of_domain(a[i].domain) != val_class_of_domain(d->columns[i].domain) ||
            a[i].nullable != d->columns[i].nullable)
            return false;
    return true;
}

// The resolver's table is preferred and the logged definition fills in when there is none. Null
// has two meanings: a shape mismatch, with failed_ set, or no definition at all, which
// ReadRowRecord reports itself.
LogTable *LogReader::RowTable(uint32_t table_id) {
    LogDefinitionImage *d = Definition(table_id);
    LogTable *t = resolver_ ? resolver_(table_id) : nullptr;
    if (t && d && !same_shape(t, d)) {
        // Rows written with the logged shape would be read with another:
        // reading would lose step.
        Fail("table " + std::to_string(table_id) + " is not as its definition record in the log describes it");
        return nullptr;
    }
    if (!t) t = d;
    // The log key must be settled before any row is read, because ReadRowKey picks the form of the
    // key from it.
    if (t) EnsureLogKey(t);
    return t;
}

bool LogReader::ReadDefinition(LogRecord *r) {
    auto d = std::make_shared<LogDefinitionImage>();
    d->id = r->table_id;
    uint32_t count;
    if (!ReadName(&d->owner) || !ReadName(&d->name) || !ReadU32(&count)) return false;
    // Columns are added one by one as they arrive, with nothing reserved from count, so a false
    // count runs into the end of the log instead of a large allocation.
    for (uint32_t i = 0; i < count; ++i) {
        LogColumn col{uint16_t(i), 0, 0, false, std::string()};
        LogName cname;
        uint8_t nullable;
        if (!ReadName(&cname) || !ReadU16(&col.domain) || !ReadU32(&col.max_length) || !ReadU8(&nullable))
            return false;
        // Update descriptors have 13 bits for the column number, so 0x1FFF (8191) is the highest
        // that can be named and 8192 columns are the most allowed.
        if (i > 0x1FFF) return Fail("a table definition of more columns than update entries can name");
        col.name = cname.text;
        col.nullable = nullable != 0;
        d->columns.push_back(col);
        d->column_quoted.push_back(cname.quoted ? 1 : 0);
    }
    uint32_t keys;
    if (!ReadU32(&keys)) return false;
    for (uint32_t k = 0; k < keys; ++k) {
        uint32_t number;
        if (!ReadU32(&number)) return false;
        if (number >= count) return Fail("a table definition whose log key names no column of it");
        d->key_numbers.push_back(number);
    }
    for (;;) {
        LogArticle a;
        if (!ReadU32(&a.publication_id)) return false;
        if (a.publication_id == kEndOfList) break;
        // Used for two flags in turn: each says whether its text follows, so an article without a
        // condition stores just the zero byte.
        uint8_t present;
        if (!ReadU8(&present)) return false;
        a.has_where = present != 0;
        if (a.has_where && !read_text_value(this, &a.where_text)) return false;
        if (!ReadU8(&present)) return false;
        a.has_subscribe_by = present != 0;
        if (a.has_subscribe_by && !read_text_value(this, &a.subscribe_by_text)) return false;
        for (;;) {
            uint32_t number;
            if (!ReadU32(&number)) return false;
            if (number == kEndOfList) break;
            a.column_numbers.push_back(uint16_t(number));
        }
        d->articles.push_back(std::move(a));
    }
    // Only after the article list is complete, since having any article forces full row images.
    d->SettleKey();
    r->definition = d;
    // Stored once the whole record has been read, so a torn definition never replaces a good one.
    // The image is shared with the record, and a later definition of the same id takes its place
    // in the map.
    definitions_[d->id] = d;
    return true;
}

bool LogReader::ReadRowRecord(LogRecord *r) {
    LogTable *t = RowTable(r->table_id);
    // Tested before t, so that a shape mismatch returns at once and only a truly absent definition
    // reaches the next message.
    if (failed_) return false;
    if (!t) return Fail("a row record of table " + std::to_string(r->table_id) + " whose definition was not read");
    // A borrowed pointer. When it is a logged image it belongs to definitions_ and may go away
    // once a later definition of the same id is read.
    r->table = t;
    const uint8_t op = r->opcode;
    const bool update = op == LOG_OP_UPDATE || op == LOG_OP_UPDATE_SECOND_FORM ||
                        op == LOG_OP_UPDATE_BY_IMAGE_LEGACY || op == LOG_OP_ROW_MARK;
    // Article states come before the row in every row record except this one legacy form, which
    // has none.
    if (op != LOG_OP_UPDATE_ALL_LEGACY && !ReadArticleStates(t, update, &r->articles)) return false;
    if (op == LOG_OP_INSERT) {
        r->key_is_image = true;
        return ReadRowImage(t, &r->row);
    }
    // The legacy update by image forces a full image even where the table's log key would do.
    if (!ReadRowKey(t, op == LOG_OP_UPDATE_BY_IMAGE_LEGACY, &r->row, &r->key_is_image)) return false;
    if (op == LOG_OP_DELETE || op == LOG_OP_ROW_MARK) return true;
    return ReadColumnChanges(t, &r->changes);
}

bool LogReader::ReadEvent(LogRecord *r) {
    LogEventTime &e = r->event_time;
    if (!ReadU16(&e.year) || !ReadU8(&e.month) || !ReadU8(&e.day) || !ReadU8(&e.hour) || !ReadU8(&e.minute) ||
        !ReadU8(&e.second) || !ReadU32(&e.microseconds) || !ReadU16(&r->event_type))
        return false;
    EventLayout layout;
    // An unknown type is a failure and not skipped, as no length is stored that would lead to the
    // next record.
    if (!event_layout(r->event_type, &layout))
        return Fail("an event record of type " + std::to_string(r->event_type) + ", which is not replayed");
    if (layout.byte && !ReadU8(&r->byte)) return false;
    for (int i = 0; i < layout.texts; ++i) {
        std::string s;
        if (!ReadLongText(&s)) return false;
        r->texts.push_back(std::move(s));
    }
    return true;
}

// Reads exactly the bytes after the header. A false answer covers both a torn end and a failure;
// Next tells them apart by failed_. A case that read too little or too much would make the next
// header come from the wrong place.
bool LogReader::ReadBody(LogRecord *r) {
    switch (r->opcode) {
        case LOG_OP_TABLE_DEFINITION:
            return ReadDefinition(r);
        case LOG_OP_INSERT:
        case LOG_OP_UPDATE:
        case LOG_OP_DELETE:
        case LOG_OP_UPDATE_BY_IMAGE_LEGACY:
        case LOG_OP_UPDATE_ALL_LEGACY:
        case LOG_OP_UPDATE_SECOND_FORM:
        case LOG_OP_ROW_MARK:
            return ReadRowRecord(r);
        case LOG_OP_STATEMENT:
        case LOG_OP_STATEMENT_LEGACY:
        case LOG_OP_STATEMENT_NOT_REEXECUTED:
            if (!ReadName(&r->user) || !read_text_value(this, &r->text) || !ReadBytes(r->flags, 4)) return false;
            return r->flags[0] == 0 || Fail("a statement record whose fourth-last byte is not 0");
        case LOG_OP_ROLLBACK_TO_SAVEPOINT:
        case LOG_OP_UNLOGGED_CHANGES:
        case LOG_OP_REMOTE_RESET_VALUE:
        case LOG_OP_PASSTHROUGH_VALUE:
            return ReadU32(&r->number);
        case LOG_OP_COMMIT_WITH_DATA: {
            uint8_t n;
            if (!ReadU8(&n)) return false;
            r->data.resize(n);
            return ReadBytes(r->data.data(), n);
        }
        case LOG_OP_CONNECT:
            return ReadName(&r->user) && ReadU32(&r->minute);
        case LOG_OP_CONNECT_NAME_ONLY:
            return ReadName(&r->user);
        case LOG_OP_DISCONNECT:
        case LOG_OP_LOG_START:
        case LOG_OP_LOG_START_LEGACY:
        case LOG_OP_LOG_START_OPEN:
        case LOG_OP_CHECKPOINT_END:
            return ReadU32(&r->minute);
        case LOG_OP_OPEN_TRANSACTION:
            return ReadName(&r->user) && ReadPair(&r->first);
        case LOG_OP_CHECKPOINT:
        case LOG_OP_CHECKPOINT_START:
            return ReadU32(&r->minute) && ReadPair(&r->first) && ReadPair(&r->second);
        case LOG_OP_PASSTHROUGH_STATEMENT:
            return ReadU32(&r->number) && read_text_value(this, &r->text);
        case LOG_OP_PROCEDURE_DEFINITION: {
            uint16_t count;
            if (!ReadU32(&r->number) || !ReadName(&r->owner) || !ReadName(&r->name) || !ReadU16(&count)) return false;
            for (uint16_t i = 0; i < count; ++i) {
                LogName pname;
                LogParameter p;
                if (!ReadName(&pname) || !ReadU16(&p.domain)) return false;
                p.name = pname.text;
                r->parameters.push_back(p);
                r->parameter_quoted.push_back(pname.quoted ? 1 : 0);
            }
            // Later calls carry only the procedure's id and values, so the parameter list is
            // remembered here; a new definition of the same id replaces it.
            procedures_[r->number] = r->parameters;
            return true;
        }
        case LOG_OP_PROCEDURE_CALL: {
            if (!ReadU32(&r->number)) return false;
            auto it = procedures_.find(r->number);
            if (it == procedures_.end())
                return Fail("a call of procedure " + std::to_string(r->number) + " whose definition was not read");
            const std::vector<LogParameter> &params = it->second;
            r->parameters = params;
            std::vector<uint8_t> bitmap((params.size() + 7) / 8);
            if (!bitmap.empty() && !ReadBytes(bitmap.data(), uint32_t(bitmap.size()))) return false;
            r->arguments.Reset(params.size());
            for (size_t i = 0; i < params.size(); ++i) {
                // One bit per parameter, highest first: parameter 9 is bit 0x40 of the second
                // byte. A clear bit stores nothing and leaves set at 0, which keeps "not given"
                // visible to the caller.
                if (!(bitmap[i / 8] & (0x80 >> (i % 8)))) continue;
                if (!ReadValue(&r->arguments.values[i], false, params[i].domain)) return false;
                r->arguments.set[i] = 1;
            }
            return true;
        }
        case LOG_OP_SUBSCRIPTION: {
            if (!ReadU32(&r->number) || !read_text_value(this, &r->text) || !ReadBytes(r->flags, 2)) return false;
            for (;;) {
                uint32_t id;
                if (!ReadU32(&id)) return false;
                if (id == kEndOfList) return true;
                r->ids.push_back(id);
            }
        }
        case LOG_OP_REMOTE_RESET:
            if (!ReadU32(&r->number) || !ReadU8(&r->byte)) return false;
            // All ones marks a position the record did not carry, distinct from a stored 0.
            r->first = r->second = ~uint64_t(0);
            // Two 2-bit fields of the flag byte say which positions follow, a value of 1 meaning
            // present: 0x05 brings both, 0x04 only first, 0x01 only second.
            if (((r->byte >> 2) & 3) == 1 && !ReadPair(&r->first)) return false;
            if ((r->byte & 3) == 1 && !ReadPair(&r->second)) return false;
            return true;
        case LOG_OP_DEFINITION_REFERENCE: {
            uint16_t one;
            if (!ReadU16(&one) || !ReadPair(&r->first) || !ReadU8(&r->byte) || !ReadU32(&r->number)) return false;
            if (one != 1) return Fail("a definition reference whose first field is not 1");
            return true;
        }
        case LOG_OP_REPLICATED_TABLE:
            // The mark changes the stored image in place, so rows read after this record with the
            // logged definition expect full images. Without a logged definition the record is
            // accepted and has no effect here.
            if (LogDefinitionImage *d = Definition(r->table_id)) {
                d->replicated = true;
                d->SettleKey();
            }
            return true;
        case LOG_OP_EVENT:
            return ReadEvent(r);
        case LOG_OP_CONNECTION_FLAG:
            return ReadU32(&r->number) && ReadU8(&r->byte);
        case LOG_OP_LEGACY_43: {
            uint16_t first;
            uint32_t n;
            if (!ReadU16(&first) || !ReadU32(&n)) return false;
            r->number = first;
            std::string bytes;
            if (!read_long(this, n, &bytes)) return false;
            r->data.assign(bytes.begin(), bytes.end());
            return true;
        }
        case LOG_OP_SYNC_SUBSCRIPTION: {
            if (!ReadU8(&r->byte)) return false;
            if (r->byte > 1) return Fail("a synchronization record of subtype " + std::to_string(r->byte));
            // Subtype 1 has the number before the three texts and subtype 0 after them, so exactly
            // one of the two reads takes place.
            if (r->byte == 1 && !ReadU32(&r->number)) return false;
            for (int i = 0; i < 3; ++i) {
                std::string s;
                if (!ReadShortBytes(&s)) return false;
                r->texts.push_back(std::move(s));
            }
            return r->byte == 1 || ReadU32(&r->number);
        }
        default:  // bodiless records
            return true;
    }
}

LogReadResult LogReader::Next(LogRecord *r) {
    r->Clear();
    // A failure is final: each further call gives the same answer without touching the log.
    if (failed_) return LOG_READ_FAILED;
    if (!good_ || log_->current_page_id() == 0) return LOG_READ_END;
    // Noted before the header byte is read, so after a torn record they still point at its start.
    // A call that finds the log already ended returns above and leaves them as they were.
    record_page_ = log_->current_page_id();
    record_offset_ = log_->current_offset();
    r->position = log_->ReadPosition();
    if (!ReadU8(&r->header)) return failed_ ? LOG_READ_FAILED : LOG_READ_END;
    // The low six bits are the opcode and the top two say what is left out: 0xC1 is opcode 1 with
    // both table and connection inherited, 0x01 has both following.
    r->opcode = r->header & 0x3F;
    if (r->opcode >= LOG_OP_COUNT) {
        Fail("opcode " + std::to_string(r->opcode) + " is no record of this log");
        return LOG_READ_FAILED;
    }
    // Local copies start from the values of the last whole record and are replaced only when the
    // header carries new ones.
    uint32_t table_id = table_id_;
    uint16_t connection = connection_;
    if (!(r->header & 0x40)) {
        if (!ReadU32(&table_id)) return failed_ ? LOG_READ_FAILED : LOG_READ_END;
        r->table_given = true;
    }
    if (!(r->header & 0x80)) {
        if (!ReadU16(&connection)) return failed_ ? LOG_READ_FAILED : LOG_READ_END;
        r->connection_given = true;
    }
    r->table_id = table_id;
    r->connection = connection;
    // An inherited id would file the new definition under whatever table the record before it
    // dealt with.
    if (r->opcode == LOG_OP_TABLE_DEFINITION && !r->table_given) {
        Fail("a table definition record without its table id");
        return LOG_READ_FAILED;
    }
    if (!ReadBody(r)) return failed_ ? LOG_READ_FAILED : LOG_READ_END;
    // The header fields count for the records after this one only once
    // this one is whole.
    table_id_ = table_id;
    connection_ = connection;
    return LOG_READ_RECORD;
}
