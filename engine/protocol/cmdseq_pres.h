// The presentation of the server's own client protocol: a request is a
// sequence of items on the connection's stream link (type u8, up to 250
// bytes of data; longer values as a long-value sequence). This class fixes
// which items each operation reads and writes and how values are typed by
// their wire type (0-38, wire_types.txt). Numbers inside items are
// little-endian. The same class serves an outgoing link (a client of our
// own), reading what the server side sends.
//
// Input is hostile: every item's length is checked against what its form
// needs before a byte of it is read; a short or unknown item is the
// communication error.
#pragma once

#include "engine/protocol/stub_pres.h"

class UdtDatabase;
class c_strm_sconn;

// The user-defined types of a database, for the type names that
// descriptions carry (item 74): the database's own catalog of them
// (cat_user_types, engine/catalog) unless another source is installed; a
// null source, or none for a database, gives no user type names.
void pres_set_user_type_source(UdtDatabase *(*of)(Database *database));

// Item types of the protocol named by the code.
enum : uint8_t {
    CS_ITEM_END = 0,
    CS_ITEM_MESSAGE = 2,
    CS_ITEM_ACK = 10,
    CS_ITEM_KEY = 17,
    CS_ITEM_RAW = 18,
    CS_ITEM_CURSOR_HANDLE = 29,
    CS_ITEM_STATEMENT_INFO = 30,
    CS_ITEM_HANDLE = 44,
    CS_ITEM_FATAL = 64,
    CS_ITEM_ERROR = 65,
    CS_ITEM_SUCCESS = 66,
    CS_ITEM_COUNT = 67,
    CS_ITEM_COUNT_PAIR = 68,
    CS_ITEM_RENUMBER = 70,
    CS_ITEM_DESCRIBE_NONE = 73,
    CS_ITEM_TYPE_NAME = 74,
    CS_ITEM_NO_VALUE = 101,
    CS_ITEM_TOTAL = 102,
    CS_ITEM_NULL = 103,
    CS_ITEM_POSITION = 105,
    CS_ITEM_WARNING_FLAG = 132,
    CS_ITEM_RESULT_HANDLE = 133,
    CS_ITEM_PARAMETER = 134,
    CS_ITEM_TEXT = 135,
};
// Counts of kind 1 carry the pending count, of kind 17 the reply bits.
enum : uint8_t { CS_COUNT_ROWS = 1, CS_COUNT_REPLY_BITS = 17 };

class CmdSeqPres : public StubPres {
public:
    CmdSeqPres();

    int ReadRequestHeader(PresItem &out) override;
    int SendAck() override;
    int SendCountPair(uint8_t kind, uint32_t first, uint32_t second) override;
    int SendCount(uint8_t kind, uint32_t value) override;
    int FinishReply() override;
    int SendDone(uint32_t kind, uint32_t status, uint32_t count) override;
    int SendMessage(uint8_t kind, int32_t code, const char *text) override;
    int SendStatus(Connection *connection, bool with_count, bool with_flags) override;
    int SendError(const a_request_error_state *record) override;
    int PrepareLink(const void *refusal) override { return refusal == nullptr ? 1 : 0; }
    int AttachLink(void *link) override;
    int SendStatementKind(const PresStatement *statement) override;
    int SendStatementInfo(uint32_t statement_kind, int16_t value) override;
    int SendRawData(const uint8_t *status, const uint8_t *token, uint32_t token_length, const uint8_t *second,
                    uint32_t second_length) override;
    int BeginBlock(uint32_t kind, uint32_t info) override;
    int DescribeColumn(void *link, const char *name, uint32_t name_length, const char *qualifier1,
                       const char *qualifier2, const char *qualifier3, uint32_t wire_type, uint32_t user_type,
                       uint32_t length, uint32_t size, uint8_t precision, uint8_t scale, uint32_t flags) override;
    int EndColumnList() override { return 1; }
    uint32_t ClientTextLength(const uint8_t *, uint32_t count) override { return count; }
    int SendValue(int type, const uint8_t *bytes, uint32_t n, uint32_t total_length, void *position,
                  int mark_packet) override;
    int SendFixedValue(uint32_t wire_type, const uint8_t *data, uint32_t length) override;
    int SendNull(uint32_t wire_type, void *position) override;
    int SendNoValue(uint32_t wire_type) override;
    int SendRequestedValue(const uint8_t *data, uint32_t length, bool null_when_missing) override;
    int SendWarningFlag(const a_request_error_state *record, uint32_t code) override;
    int SendHandle(uint32_t handle) override;
    int SendHandleAgain(uint32_t handle) override { return SendHandle(handle); }
    int SendCursorHandle(uint32_t handle) override;
    int SendResultHandle(uint32_t handle) override;
    int BeginLongValue(int type, uint32_t n, uint32_t total_length, void *position, int flags) override;
    int PutLongValuePiece(const uint8_t *bytes, uint32_t n) override;
    int EndLongValue(int flags) override;
    int ReadItem(PresItem &out) override;
    int ReadShort(uint16_t &out) override;
    int ReadText(char *&out, const CharsetDef *charset) override;
    int ReadTextInto(char *&out, char *buffer, uint32_t size) override;
    int ReadInt(uint32_t &out) override;
    int ReadKey(char *&out, bool &second_form) override;
    int ReadEmpty() override;
    int ReadDescription(PresDescription &out) override;
    int ReadInputValue(PresInputValue &out, uint32_t &index) override;
    int ReadLongValueHeader(uint32_t &total) override;
    int ReadLongValuePiece(uint8_t *buffer, uint32_t size, uint32_t &got) override;
    int ReadLongValuePieceAt(const PresBuffer &buffer, uint32_t size, uint32_t &got) override {
        return ReadLongValuePiece(buffer.data, size, got);
    }
    int SkipLongValue() override;
    int EndInputValues(PresInputValue &out) override {
        out.kind = PRES_VALUE_END;
        return 1;
    }
    int AcceptInput() override { return 1; }
    int ReadEndOfValues(PresItem &out) override;
    int BeginRequestInput(bool discard) override;
    int Flush() override;
    int InputConsumed() override;
    int InputPending() override;
    const char *LinkName() override;
    const char *ClientLibraryName() override { return "CmdSeq"; }
    int32_t LinkKind() override { return 4; }
    int32_t MaxValueLength(uint32_t kind) override { return kind == 2 ? 1 : 32765; }
    int IsAttentionPending() override;
    int RespondToCancel() override;
    void BeginPositionedValues() override { positioned_ = 1; }
    void EndPositionedValues() override { positioned_ = 0; }
    void SetClientVersion(uint8_t major, int16_t level) override {
        client_major_ = major;
        client_level_ = level;
    }
    void GetClientVersion(uint8_t &major, int16_t &level) override {
        major = client_major_;
        level = client_level_;
    }
    int ReadRawItem(uint8_t &type, int32_t &length, PresItem &out) override;
    // The bytes of the long value being read that are still to come (0:
    // the value is complete).
    uint32_t NextPieceLength() override;
    int ReadLongText(char *&out, uint32_t &length, uint32_t limit) override;

    c_strm_sconn *Link() const { return link_; }

private:
    // The error items of an entry, with the parameter block or none.
    int SendErrorItems(uint32_t entry, int32_t user_error, const char *params, uint32_t params_length,
                       bool with_params);
    // Writes one item of n bytes; the link status.
    int PutItem(uint8_t type, const void *data, uint32_t n, int mark_packet = 0);
    // A text converted with converter 4 when it converts (into room bytes),
    // else the text as it is; the bytes to send.
    uint32_t ToClient(const char *text, uint32_t n, uint8_t *out, uint32_t room, const uint8_t **result);
    int SendPosition(void *position, bool *sent_nothing);
    // Reads the next item (get_item); a protocol error when short.
    int Next(uint8_t &type, uint32_t &length, const uint8_t *&data);

    uint8_t value_scratch_[256];
    alignas(8) uint8_t scratch8_[8];
    alignas(4) uint8_t scratch4_[4];
    alignas(2) uint8_t scratch2_[2];
    uint16_t value_counter_ = 0;
    c_strm_sconn *link_ = nullptr;
    PresItem held_;
    int32_t held_flag_ = 0;
    int32_t positioned_ = 0;
    uint8_t client_major_ = 0;
    int16_t client_level_ = 0;
};
