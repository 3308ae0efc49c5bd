// The client's side of TDS for the tests: a login record built field by
// field, a client CAPABILITY token, and the tokens of a reply with the
// fields of DONE and EED.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/protocol/tds/tds_pres.h"
#include "tests/engine/tds/memory_link.h"

struct Login {
    std::string host = "hostA", user = "DBA", password = "s3cret;pwd=x", process = "4242", application = "tsql",
                server = "demo", library = "CT-Library", charset = "utf8", packet_size = "512";
    uint8_t version[4] = {5, 0, 0, 0};
    uint8_t int2 = 3, int4 = 1, flt = 10, date = 9, flt4 = 13, date4 = 17, setcharset = 1;
    Bytes remote_password;

    Bytes Record() const {
        Bytes r(TDS_LOGIN_RECORD, 0);
        auto put = [&r](uint32_t at, uint32_t width, const std::string &v) {
            size_t n = v.size() < width ? v.size() : width;
            memcpy(&r[at], v.data(), n);
            r[at + width] = uint8_t(n);
        };
        put(0, 30, host);
        put(31, 30, user);
        put(62, 30, password);
        put(93, 30, process);
        r[124] = int2;
        r[125] = int4;
        r[126] = 6;
        r[127] = flt;
        r[128] = date;
        put(140, 30, application);
        put(171, 30, server);
        if (!remote_password.empty()) {
            memcpy(&r[202], remote_password.data(), remote_password.size());
            r[457] = uint8_t(remote_password.size());
        }
        memcpy(&r[458], version, 4);
        put(462, 10, library);
        r[477] = 0;
        r[478] = flt4;
        r[479] = date4;
        put(525, 30, charset);
        r[556] = setcharset;
        put(557, 6, packet_size);
        return r;
    }
};

// A client CAPABILITY token: both masks 14 bytes, the request mask all
// ones, the response mask zeros.
inline Bytes client_capability() {
    Bytes t = {0xE2, 32, 0, 1, 14};
    for (int i = 0; i < 14; ++i) t.push_back(0xFF);
    t.push_back(2);
    t.push_back(14);
    for (int i = 0; i < 14; ++i) t.push_back(0x00);
    return t;
}

struct Token {
    uint8_t token;
    Bytes body;
};

// The tokens of a reply (the server writes little-endian lengths to these
// clients; high_first for a client that asked for 2-byte integers high byte
// first).
inline std::vector<Token> tokens_of(const Bytes &reply, bool high_first = false) {
    std::vector<Token> out;
    size_t at = 0;
    while (at < reply.size()) {
        uint8_t t = reply[at++];
        size_t n;
        if (t == 0xFD || t == 0xFE || t == 0xFF) {
            n = 8;
        } else {
            if (at + 2 > reply.size()) break;
            n = high_first ? reply[at] << 8 | reply[at + 1] : reply[at] | reply[at + 1] << 8;
            at += 2;
        }
        if (at + n > reply.size()) {
            out.push_back(Token{0, {}});
            break;
        }
        out.push_back(Token{t, Bytes(reply.begin() + at, reply.begin() + at + n)});
        at += n;
    }
    return out;
}

inline std::string kinds(const std::vector<Token> &ts) {
    std::string s;
    char b[8];
    for (const Token &t : ts) {
        snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", t.token);
        s += b;
    }
    return s;
}

inline uint16_t done_status(const Token &t) { return uint16_t(t.body[0] | t.body[1] << 8); }
inline uint32_t eed_number(const Token &t) {
    return t.body[0] | t.body[1] << 8 | t.body[2] << 16 | uint32_t(t.body[3]) << 24;
}
inline std::string eed_text(const Token &t) {
    uint32_t sl = t.body[6];
    size_t at = 7 + sl + 1 + 2;
    uint32_t n = t.body[at] | t.body[at + 1] << 8;
    return std::string(t.body.begin() + at + 2, t.body.begin() + at + 2 + n);
}
inline std::string eed_state(const Token &t) { return std::string(t.body.begin() + 7, t.body.begin() + 7 + t.body[6]); }

// The server's answer to a client's CAPABILITY token as the capability rules
// give it, worked out apart from the server's code: the client's masks (its
// lengths kept, 12 bytes right-aligned), the adjustments for a client that
// is no jLinkra client, the bits 71 and 72, the server's masks, and the
// login's floating-point formats. Response bit 34 depends on the database
// and is taken from `as_sent`.
inline Bytes expected_capability_reply(const Bytes &record, const Bytes &client_token, const Bytes &as_sent) {
    static const int kRequest[] = {1,  2,  5,  6,  7,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                   21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 39, 40, 45, 46, 47,
                                   49, 50, 51, 54, 58, 61, 62, 63, 64, 66, 67, 71, 72, 81, 82, 83};
    static const int kResponse[] = {1, 29, 30, 33, 34, 37, 39, 48, 49, 50, 53, 54, 57, 58, 59, 60, 61, 62, 63, 64};
    auto bit = [](const Bytes &m, int n) { return (m[11 - n / 8] >> (n % 8)) & 1; };
    auto set = [](Bytes &m, int n, bool on) {
        uint8_t b = uint8_t(1u << (n % 8));
        m[11 - n / 8] = uint8_t(on ? m[11 - n / 8] | b : m[11 - n / 8] & ~b);
    };
    Bytes req(12, 0x00), resp(12, 0xFF);
    uint8_t req_length = 12, resp_length = 12;
    for (size_t at = 0; at + 2 <= client_token.size();) {
        uint8_t type = client_token[at], n = client_token[at + 1];
        const uint8_t *mask = &client_token[at + 2];
        at += 2 + n;
        if (at > client_token.size() || (type != 1 && type != 2)) continue;
        Bytes &m = type == 1 ? req : resp;
        (type == 1 ? req_length : resp_length) = n;
        m.assign(12, type == 1 ? 0x00 : 0xFF);
        size_t take = n < 12 ? n : 12;
        memcpy(&m[12 - take], mask + n - take, take);
    }
    for (int b : {45, 38, 41, 42, 43, 44, 3}) set(resp, b, true);
    if (!(bit(req, 71) && bit(req, 72)) || bit(resp, 51) || bit(resp, 52)) {
        set(req, 71, false);
        set(req, 72, false);
        set(resp, 51, true);
        set(resp, 52, true);
    }
    Bytes server_req(12, 0);
    for (int b : kRequest) set(server_req, b, true);
    for (int i = 0; i < 12; ++i) req[i] &= server_req[i];
    for (int b : kResponse) set(resp, b, true);
    bool float_known = record[478] == 12 || record[478] == 13;
    bool float8_known = record[127] == 4 || record[127] == 10;
    if (!float_known) {
        for (int b : {22, 49}) set(req, b, false);
        for (int b : {16, 17}) set(resp, b, true);
    }
    if (!float8_known) {
        for (int b : {23, 49}) set(req, b, false);
        set(resp, 17, true);
    }
    Bytes out;
    for (int side = 0; side < 2; ++side) {
        uint8_t n = side == 0 ? req_length : resp_length;
        out.push_back(uint8_t(side + 1));
        out.push_back(n);
        for (int i = 12; i < n; ++i) out.push_back(side == 0 ? 0x00 : 0xFF);
        const Bytes &m = side == 0 ? req : resp;
        size_t take = n < 12 ? n : 12;
        out.insert(out.end(), m.end() - long(take), m.end());
    }
    // Response bit 34 as sent: its byte is the response mask's fifth from
    // the end.
    size_t at34 = out.size() - 1 - 34 / 8;
    if (resp_length >= 5 && as_sent.size() == out.size())
        out[at34] = uint8_t((out[at34] & ~(1u << (34 % 8))) | (as_sent[at34] & (1u << (34 % 8))));
    return out;
}
