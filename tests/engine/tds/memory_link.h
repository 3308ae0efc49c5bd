// A TDS link in memory for the codec and presentation tests: the client's
// packets are queued as (type, status, body); what the server puts is
// collected, and each sync point closes one reply. An attention can be
// raised and a failure set for receive and send.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/protocol/tds/tds_link.h"

typedef std::vector<uint8_t> Bytes;

struct MemoryPacket {
    uint8_t type;
    uint8_t status;
    Bytes body;
};

class MemoryLink : public TdsLink {
public:
    std::deque<MemoryPacket> in;
    Bytes current;  // the body handed out last
    Bytes out;      // put since the last sync point
    std::vector<Bytes> replies;
    int receive_status = TDS_LINK_OK;  // answered when no packet is queued
    int send_status = TDS_LINK_OK;
    int state = TDS_LINK_STATE_OK;
    int cancels_answered = 0;
    uint16_t packet_size = 512;
    int receives = 0;
    int flushes = 0;

    // A client message split into packets of at most `size` body bytes.
    void Message(uint8_t type, const Bytes &body, size_t size = 504) {
        size_t at = 0;
        do {
            size_t n = body.size() - at < size ? body.size() - at : size;
            MemoryPacket p{type, uint8_t(at + n >= body.size() ? 1 : 0),
                           Bytes(body.begin() + at, body.begin() + at + n)};
            in.push_back(p);
            at += n;
        } while (at < body.size());
    }
    int Receive(uint8_t &type, uint8_t &status, const uint8_t *&body, uint32_t &length) override {
        ++receives;
        if (state == TDS_LINK_STATE_ATTENTION) return TDS_LINK_DROPPED;
        if (in.empty()) return receive_status == TDS_LINK_OK ? TDS_LINK_DROPPED : receive_status;
        MemoryPacket p = in.front();
        in.pop_front();
        current = p.body;
        type = p.type;
        status = p.status;
        body = current.data();
        length = uint32_t(current.size());
        return TDS_LINK_OK;
    }
    int Put(const uint8_t *bytes, uint32_t n) override {
        if (send_status != TDS_LINK_OK) return send_status;
        if (state == TDS_LINK_STATE_ATTENTION) return TDS_LINK_DROPPED;
        out.insert(out.end(), bytes, bytes + n);
        return TDS_LINK_OK;
    }
    int SyncPoint() override {
        if (send_status != TDS_LINK_OK) return send_status;
        replies.push_back(out);
        out.clear();
        return TDS_LINK_OK;
    }
    int FlushNow() override {
        ++flushes;
        return send_status;
    }
    int State() override { return state; }
    int AnswerCancel() override {
        ++cancels_answered;
        in.clear();
        state = TDS_LINK_STATE_OK;
        return TDS_LINK_OK;
    }
    void MarkDropped() override {}
    void LowerPacketSize(uint16_t size) override {
        if (size < packet_size) packet_size = size;
    }
    int InputWaiting() override { return in.empty() ? 0 : 1; }
    const char *Name() override { return "memory"; }
};

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
