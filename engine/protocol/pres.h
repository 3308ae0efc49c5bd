// The client presentation object as the value code sees it: sending a value
// whole or as a long value in pieces, measuring a character value in the
// client's character set, and receiving a long value piece by piece. The
// command-sequence and TDS presentations implement it.
#pragma once

#include <stdint.h>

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
};
