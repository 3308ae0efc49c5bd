// Per-connection character-set conversion: the eight converter holders of a
// client presentation (client CHAR/NCHAR <-> database CHAR/NCHAR, both
// directions), the choice of the holder for an outgoing value, the checking
// of a conversion result by the connection's setting, and the conversions of
// values received from or sent to the client. This is the slice of the
// connection's presentation object that conversion needs; the presentation
// reaches the wire through the ConnPresentation interface. One connection,
// one request at a time: no locking here (the converters' shared caches lock
// themselves).
#pragma once
#include <cstdint>

#include "utils/locale/converters.h"
#include "utils/streams/ut_stream.h"

class Connection;

// Storage classes of values at the client and database side.
enum : int { CONN_KIND_CHAR = 12, CONN_KIND_LONG_CHAR = 21, CONN_KIND_NCHAR = 13 };
// Column domain of fixed-length CHAR columns.
enum : uint32_t { DB_DOMAIN_CHAR = 14 };
// Length byte of a value whose real length follows on the wire.
enum : uint32_t { CONN_LONG_VALUE_MARK = 251, CONN_SHORT_VALUE_MAX = 250 };

// A temporary string value: bytes of one domain, grown as written.
struct a_dbstr {
    uint32_t domain;
    uint32_t length;
    uint32_t capacity;
    uint8_t *data;
};

// Null when memory is exhausted (the caller raises the no-memory error).
a_dbstr *dbstr_new_temp(uint32_t domain, uint32_t size);
a_dbstr *dbstr_new_temp_from_bytes(const void *bytes, uint32_t length, uint32_t domain);
void dbstr_release(a_dbstr *value);

// Writes into a value, growing it; Close records the length written.
class DbStrOStream final : public UTBufferedOStream {
public:
    explicit DbStrOStream(a_dbstr *value);
    ~DbStrOStream() override { Close(); }
    void Drain() override;
    void Close();

private:
    a_dbstr *value_;
};

// Reads a value from an offset.
class DbStrIStream final : public UTBufferedIStream {
public:
    DbStrIStream(const a_dbstr *value, uint32_t offset);
    void Fill() override { SetEnd(); }
};

// The wire side of a client presentation.
class ConnPresentation {
public:
    virtual ~ConnPresentation() = default;
    // The real length of a long value; false on a communication failure.
    virtual bool ReadLongLength(uint32_t *length) = 0;
    // Up to n bytes of the value being received; 0 on a failure.
    virtual unsigned ReadValueBytes(void *dst, unsigned n) = 0;
    // Sends `count` bytes of `in` as one value announced with `announced`
    // bytes; answers the send result.
    virtual int SendValue(UTIStream *in, int transfer_type, uint32_t count, uint32_t announced, void *arg) = 0;
};

class ConnectionConverterSet {
public:
    // Index = 4 x (to the client) + 2 x (database side NCHAR) + (client side NCHAR).
    int Init(const CharsetDef *db_char, const CharsetDef *db_nchar, const CharsetDef *client_char,
             const CharsetDef *client_nchar);
    // Re-points the holders; a holder whose pair is unchanged keeps its converter.
    int Rebind(const CharsetDef *db_char, const CharsetDef *db_nchar, const CharsetDef *client_char,
               const CharsetDef *client_nchar);
    // Database text to the client, or null for other kinds and identity holders.
    CSConverter *OutgoingFor(int client_kind, int db_kind);
    CSConverter *holder(int index) { return &holders_[index]; }
    void Close();

private:
    CSConverter holders_[8];
};

// The conversion state of one client presentation.
struct a_conn_charset {
    ConnectionConverterSet converters;
    ConnPresentation *presentation = nullptr;
    Connection *connection = nullptr;  // its options (ansi_blanks); may be null
    char on_conversion_failure = 'e';  // 'e' error, 'w' warning, else ignore
};

// Judges a conversion result and the holder's status flags by the
// connection's setting; true when the result is below 5 (raising an error
// or warning does not change the answer). An invalid holder raises 243.
bool conn_check_charset_conversion(a_conn_charset *conn, int result, CSConverter *holder);

// The database value of a string received from the client, or null (an
// error is then raised, or the conversion check refused the value).
a_dbstr *conn_value_from_client(a_conn_charset *conn, const uint8_t *bytes, uint32_t length, uint32_t domain,
                                CSConverter *holder);
// Converts a whole value while streaming, 16384 source bytes at a time,
// checking for cancellation between pieces (raises the interrupt).
a_dbstr *conn_convert_long_value(a_conn_charset *conn, const a_dbstr *value, CSConverter *holder);

struct a_conn_column {
    uint32_t domain;
    uint32_t declared_length;
};
// Sends a value, converted first with a non-identity holder; 0 when the
// conversion left an error pending.
int conn_send_value_converted(a_conn_charset *conn, const a_conn_column *column, const a_dbstr *value,
                              int transfer_type, uint32_t limit, void *arg, CSConverter *holder);
