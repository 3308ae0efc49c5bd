// The client presentation: the only code that knows a client protocol. Every
// connection owns one presentation object; the request machinery reads the
// next request, its input values and descriptions through it and sends
// descriptions, values, counts, messages, errors and end-of-statement
// markers through it. The virtual operations below are in their slot order.
//
// Result rule: an operation that sends or reads answers 1 when it worked and
// 0 when it failed, and on failure the error is already raised into the
// current request; ReadRequestHeader and ReadRawItem answer the link status
// itself (0 done). Link statuses become that rule through LinkResult.
//
// Pres is the interface; IStubPres gives every operation a harmless default
// (the last one, ReadRawItem, is its own); StubPres (stub_pres.h) adds the
// character sets, converters and message catalogs that real presentations
// share. The value code (engine/values) reaches values through the
// SendValue / BeginLongValue / SendPiece / EndLongValue / ConvertedLength
// and ReadPiece / NextPieceLength / FinishReceive operations and the
// host-variable input (BeginInput, NextItem, NextRow, EndInput), kept after
// ReadRawItem.
#pragma once

#include <stddef.h>
#include <stdint.h>

class Connection;
class ConnectionConverterSet;
class Database;
struct CharsetDef;
struct a_request_error_state;
struct msg_catalog;

// One input item of a request: a host variable's data as the client sent
// it, or an end-of-row marker.
enum : uint8_t {
    PRES_ITEM_NULL = 0x01,
    PRES_ITEM_NOT_SUPPLIED = 0x02,
    PRES_ITEM_END_OF_ROW = 0x04,
    PRES_ITEM_MORE_ROWS = 0x08,  // on an end-of-row marker: another row follows
};
enum : uint16_t { PRES_CLIENT_TYPE_VARIABLE_NAME = 18 };
struct a_hostvar_descriptor {
    const uint8_t *data;
    uint32_t length;
    uint16_t client_type;  // 0-38; 18: the data names a connection variable
    uint8_t flags;         // PRES_ITEM_*
};

// Request code of the request that does nothing.
enum : uint8_t { PRES_REQUEST_NOTHING = 57 };
// Link statuses that LinkResult knows by name.
enum : int { PRES_LINK_OK = 0, PRES_LINK_ERROR = 2, PRES_LINK_DROPPED = 5 };
// The longest connection string a login takes, in bytes.
constexpr uint32_t PRES_CONNSTR_MAX = 1024;
// The error row of a text above its bound (SQLCODE -890).
enum : int { PRES_ERR_TEXT_TOO_LONG = 244 };

// What a read hands back for one protocol item: the data (null when the
// item has none in line), its length and its type.
struct PresItem {
    const uint8_t *data = nullptr;
    uint16_t length = 0;
    uint8_t type = 0;
};

// Kinds of an input value and of a description.
enum : uint8_t {
    PRES_VALUE_TYPED = 0,
    PRES_VALUE_NULL = 1,
    PRES_VALUE_NONE = 2,  // a value that cannot be given; for descriptions: the marker item
    PRES_VALUE_END = 4,
    PRES_VALUE_UNTYPED = 12,
};

// The next input value of a request.
struct PresInputValue {
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    uint32_t total_length = 0;
    uint8_t kind = PRES_VALUE_END;
    uint32_t wire_type = 0;
};

// The description of the next result column a value is written to: the
// most bytes the column takes (0: no limit), flags (PRES_COLUMN_SKIPPED:
// nothing is written for it) and the column's wire type (a catalog domain
// id, 0-38).
enum : uint32_t { PRES_COLUMN_SKIPPED = 0x04 };
struct PresColumn {
    uint32_t max_bytes = 0;
    uint32_t flags = 0;
    uint32_t wire_type = 0;
};

// The client's description of a value it wants.
struct PresDescription {
    uint32_t length = 0;
    uint32_t kind = PRES_VALUE_END;
    uint32_t number = 0;
    uint32_t wire_type = 0;
    uint8_t precision = 0;
    uint8_t scale = 0;
};

// A statement as SendStatementKind sees it: its kind and its list of parts.
struct PresStatementPart {
    const PresStatementPart *next;
};
struct PresStatement {
    uint32_t kind;
    const PresStatementPart *parts;
};

// A buffer given as a descriptor (ReadLongValuePieceAt).
struct PresBuffer {
    uint8_t *data;
};

// 0 gives 1; 5 (dropped) gives 0 quietly; any other status raises the
// communication error (SQLCODE -85) and gives 0.
int LinkResult(int status);

// Texts the read operations hand out (ReadText, ReadKey, ReadTwoTexts) live
// in the connection's heap: the current heap of the task that runs the
// connection's request (heap_alloc with no owner, tag 1). pres_text_new
// gives n bytes for one (never null: heap memory that cannot be had ends
// the process, as every heap allocation); the caller frees it with
// pres_text_free.
char *pres_text_new(size_t n);
void pres_text_free(const void *text);

class Pres {
public:
    virtual ~Pres() = default;
    virtual int ReadRequestHeader(PresItem &out) = 0;
    virtual int SendAck() = 0;
    virtual int SendCountPair(uint8_t kind, uint32_t first, uint32_t second) = 0;
    virtual int SendCount(uint8_t kind, uint32_t value) = 0;
    virtual int FinishReply() = 0;
    virtual int SendDone(uint32_t kind, uint32_t status, uint32_t count) = 0;
    virtual int SendMessage(uint8_t kind, int32_t code, const char *text) = 0;
    virtual int SendStatus(Connection *connection, bool with_count, bool with_flags) = 0;
    virtual int SendError(const a_request_error_state *record) = 0;
    // Null: the login was accepted; else the refusal.
    virtual int PrepareLink(const void *refusal) = 0;
    // Parses a login's connection string (length bytes, at most
    // PRES_CONNSTR_MAX) into `parameters`, a cfg_params the caller frees,
    // through the connection-string parser; 0 with -95 and the parser's
    // message raised when the text is too long, holds a zero byte or does
    // not parse.
    virtual int ParseConnectionParameters(const char *text, uint32_t length, void *parameters) = 0;
    virtual void SetEmptyStringIsNull(uint32_t on) = 0;
    virtual void SetProtocolTrace(uint32_t on) = 0;
    virtual int AttachLink(void *link) = 0;
    virtual int SendStatementKind(const PresStatement *statement) = 0;
    virtual int SendStatementInfo(uint32_t statement_kind, int16_t value) = 0;
    virtual int SetRowFlags(uint32_t bits) = 0;
    virtual int SendRawData(const uint8_t *status, const uint8_t *token, uint32_t token_length,
                            const uint8_t *second, uint32_t second_length) = 0;
    virtual int BeginBlock(uint32_t kind, uint32_t info) = 0;
    virtual int DescribeColumn(void *link, const char *name, uint32_t name_length, const char *qualifier1,
                               const char *qualifier2, const char *qualifier3, uint32_t wire_type,
                               uint32_t user_type, uint32_t length, uint32_t size, uint8_t precision,
                               uint8_t scale, uint32_t flags) = 0;
    virtual int EndColumnList() = 0;
    // The length the bytes take in the client's character set.
    virtual uint32_t ClientTextLength(const uint8_t *text, uint32_t count) = 0;
    // One value: n bytes sent now of total_length; position (positioned
    // mode) or null; mark_packet asks the link to flag the packet.
    virtual int SendValue(int type, const uint8_t *bytes, uint32_t n, uint32_t total_length, void *position,
                          int mark_packet) = 0;
    virtual int SendFixedValue(uint32_t wire_type, const uint8_t *data, uint32_t length);
    virtual int SendNull(uint32_t wire_type, void *position) = 0;
    virtual int SendNoValue(uint32_t wire_type) = 0;
    virtual int SendRequestedValue(const uint8_t *data, uint32_t length, bool null_when_missing) = 0;
    virtual int SendReturnStatus(int32_t value) = 0;
    virtual int SendWarningFlag(const a_request_error_state *record, uint32_t code) = 0;
    virtual int EndBlock() = 0;
    virtual int DescribeOutputParameters() = 0;
    virtual int AppendToBlock(const void *record) = 0;
    virtual int FlushBlock() = 0;
    virtual int SendHandle(uint32_t handle) = 0;
    virtual int SendHandleAgain(uint32_t handle) = 0;
    virtual int SendCursorHandle(uint32_t handle) = 0;
    virtual int SendResultHandle(uint32_t handle) = 0;
    virtual int BeginLongValue(int type, uint32_t n, uint32_t total_length, void *position, int flags) = 0;
    virtual int PutLongValuePiece(const uint8_t *bytes, uint32_t n) = 0;
    virtual int EndLongValue(int flags) = 0;
    virtual int ReadItem(PresItem &out) = 0;
    virtual int ReadShort(uint16_t &out) = 0;
    // A new text (free it with pres_text_free), converted into the set given.
    virtual int ReadText(char *&out, const CharsetDef *charset) = 0;
    virtual int ReadTextInto(char *&out, char *buffer, uint32_t size) = 0;
    virtual int ReadInt(uint32_t &out) = 0;
    // A key of 64 bytes as a new text (free it with pres_text_free), or none.
    virtual int ReadKey(char *&out, bool &second_form) = 0;
    virtual int ReadEmpty() = 0;
    virtual int ReadDescription(PresDescription &out) = 0;
    virtual int ReadInputValue(PresInputValue &out, uint32_t &index) = 0;
    virtual int ReadLongValueHeader(uint32_t &total) = 0;
    virtual int ReadLongValuePiece(uint8_t *buffer, uint32_t size, uint32_t &got) = 0;
    virtual int ReadLongValuePieceAt(const PresBuffer &buffer, uint32_t size, uint32_t &got) = 0;
    virtual int SkipLongValue() = 0;
    virtual int ReadOptionWord(uint32_t &out) = 0;
    virtual int EndInputValues(PresInputValue &out) = 0;
    virtual int AcceptInput() = 0;
    // Two text items converted from the client's CHAR set; each text (free
    // it with pres_text_free) has 1 to 250 bytes, any other length none.
    virtual int ReadTwoTexts(PresItem &first, PresItem &second) = 0;
    virtual int ReadEndOfValues(PresItem &out) = 0;
    virtual int BeginRequestInput(bool discard) = 0;
    virtual int Flush() = 0;
    virtual int InputConsumed() = 0;
    virtual int InputPending() = 0;
    virtual const char *LinkName() = 0;
    virtual const char *ClientLibraryName() = 0;
    virtual int32_t LinkKind() = 0;
    virtual int32_t MaxValueLength(uint32_t kind) = 0;
    virtual int AcceptsFlag(uint32_t flag) = 0;
    virtual void EndStatementFlags(uint32_t first, uint32_t second) = 0;
    virtual int IsAttentionPending() { return 0; }
    virtual int RespondToCancel() = 0;
    virtual void ReservedProtocolHook() = 0;
    virtual void BeginPositionedValues() = 0;
    virtual void EndPositionedValues() = 0;
    virtual void SetClientVersion(uint8_t major, int16_t level) = 0;
    virtual void GetClientVersion(uint8_t &major, int16_t &level) = 0;
    virtual const CharsetDef *CharSet() = 0;
    virtual const CharsetDef *NcharCharSet() = 0;
    virtual int32_t Language() = 0;
    virtual msg_catalog *Messages() = 0;
    virtual msg_catalog *DatabaseMessages() = 0;
    virtual void SetCharSet(const CharsetDef *charset) = 0;
    virtual void SetCharSetByName(const char *name);
    virtual void SetNcharCharSet(const CharsetDef *charset) = 0;
    virtual void SetNcharCharSetByName(const char *name);
    virtual void AttachDatabase(Database *database) = 0;
    virtual void SetLanguage(int32_t language) = 0;
    virtual ConnectionConverterSet *Converters() = 0;
    virtual void ReportFatalError(const a_request_error_state *record);
    virtual void EndInternalRequest() {}

    // ---- the value code's operations (after ReadRawItem's slot) ----
    virtual int ReadRawItem(uint8_t &type, int32_t &length, PresItem &out) = 0;
    virtual int SendPiece(const uint8_t *bytes, uint32_t n) { return PutLongValuePiece(bytes, n); }
    virtual uint32_t ConvertedLength(const uint8_t *bytes, uint32_t n) { return ClientTextLength(bytes, n); }
    // Receiving: up to n bytes of the current piece (0 on a failed read),
    // the next piece's length (0: the value is complete), the end.
    virtual uint32_t ReadPiece(uint8_t *buffer, uint32_t n) {
        uint32_t got = 0;
        return ReadLongValuePiece(buffer, n, got) ? got : 0;
    }
    virtual uint32_t NextPieceLength() { return 0; }
    virtual int FinishReceive() { return SkipLongValue(); }
    // A statement text: one text item, or a long value of text above 250
    // bytes, converted from the client's CHAR set into the database's and at
    // most `limit` bytes as sent and once converted. `out` (free() it) holds
    // `length` bytes and a terminating zero, null for an empty text; it is
    // process memory, not heap memory: a statement text may be far longer
    // than the largest allocation a heap gives. 0 with
    // the error raised: -890 above the limit, -1075 for a text that does not
    // convert, the communication error for an item of another type or a
    // value cut short.
    virtual int ReadLongText(char *&out, uint32_t &length, uint32_t limit);
    // Input of host-variable values. A presentation without input delivers
    // no items and ends the input successfully.
    virtual void BeginInput(int, int) {}
    // The next item and its host-variable index; false when there is none.
    virtual bool NextItem(a_hostvar_descriptor *, uint32_t *) { return false; }
    // Ends the current row and begins the next one; nonzero on success.
    virtual int NextRow() { return 1; }
    // Ends the input; nonzero on success.
    virtual int EndInput() { return 1; }
    // Result output of single values: the description of the next column
    // a value is written to; 0 when the presentation describes none (then
    // nothing is written).
    virtual int NextColumnDescription(PresColumn &out) {
        out = PresColumn{};
        return 0;
    }

    // The result output of compiled select lists (engine/machine's output
    // opcodes) under the names it uses: one value of a client type with its
    // full length and row reference, a value of 1, 2, 4 or 8 bytes held as
    // in memory, a NULL, and the marker of a column whose value could not be
    // produced. They are the SendValue, SendFixedValue, SendNull and
    // SendNoValue slots, so every presentation answers them as it sends
    // values of any other origin.
    int WriteValue(uint32_t client_type, const void *data, uint32_t length, uint32_t full_length, void *row_id,
                   int flag) {
        return SendValue(int(client_type), static_cast<const uint8_t *>(data), length, full_length, row_id, flag);
    }
    int WriteFixed(uint32_t client_type, const void *data, uint32_t width) {
        return SendFixedValue(client_type, static_cast<const uint8_t *>(data), width);
    }
    int WriteNull(uint32_t client_type, void *row_id) { return SendNull(client_type, row_id); }
    int WriteError(uint32_t client_type) { return SendNoValue(client_type); }
};

// Harmless defaults: sends succeed without sending, reads give nothing, the
// request header is the request that does nothing.
class IStubPres : public Pres {
public:
    int ReadRequestHeader(PresItem &out) override {
        out = PresItem{nullptr, 0, PRES_REQUEST_NOTHING};
        return PRES_LINK_OK;
    }
    int SendAck() override { return 1; }
    int SendCountPair(uint8_t, uint32_t, uint32_t) override { return 1; }
    int SendCount(uint8_t, uint32_t) override { return 1; }
    int FinishReply() override { return 1; }
    int SendDone(uint32_t, uint32_t, uint32_t) override { return 1; }
    int SendMessage(uint8_t, int32_t, const char *) override { return 1; }
    int SendStatus(Connection *, bool, bool) override { return 1; }
    int SendError(const a_request_error_state *) override { return 1; }
    int PrepareLink(const void *) override { return 1; }
    int ParseConnectionParameters(const char *text, uint32_t length, void *parameters) override;
    void SetEmptyStringIsNull(uint32_t) override {}
    void SetProtocolTrace(uint32_t) override {}
    int AttachLink(void *) override { return 1; }
    int SendStatementKind(const PresStatement *) override { return 1; }
    int SendStatementInfo(uint32_t, int16_t) override { return 1; }
    int SetRowFlags(uint32_t) override { return 1; }
    int SendRawData(const uint8_t *, const uint8_t *, uint32_t, const uint8_t *, uint32_t) override { return 1; }
    int BeginBlock(uint32_t, uint32_t) override { return 1; }
    int DescribeColumn(void *, const char *, uint32_t, const char *, const char *, const char *, uint32_t, uint32_t,
                       uint32_t, uint32_t, uint8_t, uint8_t, uint32_t) override {
        return 1;
    }
    int EndColumnList() override { return 1; }
    uint32_t ClientTextLength(const uint8_t *, uint32_t count) override { return count; }
    int SendValue(int, const uint8_t *, uint32_t, uint32_t, void *, int) override { return 1; }
    int SendNull(uint32_t, void *) override { return 1; }
    int SendNoValue(uint32_t) override { return 1; }
    int SendRequestedValue(const uint8_t *, uint32_t, bool) override { return 1; }
    int SendReturnStatus(int32_t) override { return 1; }
    int SendWarningFlag(const a_request_error_state *, uint32_t) override { return 1; }
    int EndBlock() override { return 1; }
    int DescribeOutputParameters() override { return 1; }
    int AppendToBlock(const void *) override { return 1; }
    int FlushBlock() override { return 1; }
    int SendHandle(uint32_t) override { return 1; }
    int SendHandleAgain(uint32_t) override { return 1; }
    int SendCursorHandle(uint32_t) override { return 1; }
    int SendResultHandle(uint32_t) override { return 1; }
    int BeginLongValue(int, uint32_t, uint32_t, void *, int) override { return 1; }
    int PutLongValuePiece(const uint8_t *, uint32_t) override { return 1; }
    int EndLongValue(int) override { return 1; }
    int ReadItem(PresItem &out) override {
        out = PresItem{nullptr, 0, PRES_REQUEST_NOTHING};
        return LinkResult(PRES_LINK_OK);
    }
    int ReadShort(uint16_t &out) override {
        out = 0;
        return 1;
    }
    int ReadText(char *&out, const CharsetDef *) override {
        out = nullptr;
        return 1;
    }
    int ReadTextInto(char *&out, char *, uint32_t) override {
        out = nullptr;
        return 1;
    }
    int ReadInt(uint32_t &out) override {
        out = 0;
        return 1;
    }
    int ReadKey(char *&out, bool &second_form) override {
        out = nullptr;
        second_form = false;
        return 1;
    }
    int ReadEmpty() override { return 1; }
    int ReadDescription(PresDescription &out) override {
        out = PresDescription{};
        out.kind = PRES_VALUE_END;
        return 1;
    }
    int ReadInputValue(PresInputValue &out, uint32_t &index) override {
        out = PresInputValue{};
        out.kind = PRES_VALUE_END;
        index = 0;
        return 1;
    }
    int ReadLongValueHeader(uint32_t &total) override {
        total = 0;
        return 1;
    }
    int ReadLongValuePiece(uint8_t *, uint32_t, uint32_t &got) override {
        got = 0;
        return 1;
    }
    int ReadLongValuePieceAt(const PresBuffer &buffer, uint32_t size, uint32_t &got) override {
        return ReadLongValuePiece(buffer.data, size, got);
    }
    int SkipLongValue() override { return 1; }
    int ReadOptionWord(uint32_t &out) override {
        out = 0;
        return 1;
    }
    int EndInputValues(PresInputValue &out) override {
        out.kind = PRES_VALUE_END;
        return 1;
    }
    int AcceptInput() override { return 1; }
    // Raises the communication error: nothing can be read here.
    int ReadEndOfValues(PresItem &out) override;
    int BeginRequestInput(bool) override { return 1; }
    int Flush() override { return 1; }
    int InputConsumed() override { return 1; }
    int InputPending() override { return 0; }
    const char *LinkName() override { return "stub_conn"; }
    const char *ClientLibraryName() override { return "none"; }
    int32_t LinkKind() override { return 0; }
    int32_t MaxValueLength(uint32_t kind) override { return kind == 2 ? 1 : 2147483647; }
    int AcceptsFlag(uint32_t flag) override { return flag == 0 ? 1 : 0; }
    void EndStatementFlags(uint32_t, uint32_t) override {}
    int RespondToCancel() override { return 1; }
    void ReservedProtocolHook() override {}
    void BeginPositionedValues() override {}
    void EndPositionedValues() override {}
    void SetClientVersion(uint8_t, int16_t) override {}
    void GetClientVersion(uint8_t &major, int16_t &level) override {
        major = 0;
        level = 0;
    }
    int ReadRawItem(uint8_t &type, int32_t &length, PresItem &out) override {
        type = 101;
        length = 0;
        out = PresItem{nullptr, 0, 101};
        return PRES_LINK_OK;
    }
};
