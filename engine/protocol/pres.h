// The client presentation object as the value code sees it: sending a value
// whole or as a long value in pieces, measuring a character value in the
// client's character set, and receiving a long value piece by piece. The
// command-sequence and TDS presentations implement it.
#pragma once

#include <stdint.h>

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

class Pres {
public:
    virtual ~Pres() = default;
    // Answers nonzero on success.
    virtual int SendValue(int type, const uint8_t *bytes, uint32_t n, uint32_t client_length, void *extra,
                          int flags) = 0;
    virtual int BeginLongValue(int type, uint32_t n, uint32_t client_length, void *extra, int flags) = 0;
    virtual int SendPiece(const uint8_t *bytes, uint32_t n) = 0;
    virtual int EndLongValue(int flags) = 0;
    // The length the bytes take in the client's character set.
    virtual uint32_t ConvertedLength(const uint8_t *bytes, uint32_t n) = 0;
    // Receiving: up to n bytes of the current piece (0 on a failed read),
    // the next piece's length (0: the value is complete), the end.
    virtual uint32_t ReadPiece(uint8_t *buffer, uint32_t n) = 0;
    virtual uint32_t NextPieceLength() = 0;
    virtual int FinishReceive() = 0;

    // Input of host-variable values. A presentation without input delivers
    // no items and ends the input successfully.
    virtual void BeginInput(int, int) {}
    // The next item and its host-variable index; false when there is none.
    virtual bool NextItem(a_hostvar_descriptor *, uint32_t *) { return false; }
    // Ends the current row and begins the next one; nonzero on success.
    virtual int NextRow() { return 1; }
    // Ends the input; nonzero on success.
    virtual int EndInput() { return 1; }
};
