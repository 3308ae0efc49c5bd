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
// clients).
inline std::vector<Token> tokens_of(const Bytes &reply) {
    std::vector<Token> out;
    size_t at = 0;
    while (at < reply.size()) {
        uint8_t t = reply[at++];
        size_t n;
        if (t == 0xFD || t == 0xFE || t == 0xFF) {
            n = 8;
        } else {
            if (at + 2 > reply.size()) break;
            n = reply[at] | reply[at + 1] << 8;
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
