// The TDS login: the 568-byte login record, the client's number formats and
// library, the connection string the engine's login takes, the capability
// masks, LOGINACK and ENVCHANGE.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>

#include "engine/net/strm_sconn.h"
#include "engine/protocol/tds/tds_pres.h"
#include "engine/request/conn_services.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "utils/config/cfg_params.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/diag_features.h"
#include "utils/messages/msg_catalog.h"

namespace {

// A client's login record is read, turned into a connection string for the engine and later
// answered with tokens. ReadLogin settles the protocol level from the version bytes first, since
// that decides how much of the record is still to come; client detection, packet size, capability
// masks and character set follow, and then the login is queued. PrepareLink sends the
// acknowledgement or the refusal once the outcome is known. login_flags_, client_kind_ and the two
// masks carry what the record said to the later steps, so the order of the steps matters.
enum : uint32_t {
    MSG_LOGIN = 6529,
    MSG_CAPABILITY = 6530,
    MSG_BAD_VERSION = 6556,
    MSG_VERSION = 6576,
    MSG_LOGIN_DETAILS = 6579,
    MSG_CHARSET_CHANGED = 6582,
    MSG_SECURITY_REFUSED = 14984,
};

// Offsets of the login record (each text is followed by its length byte).
enum : uint32_t {
    L_HOST = 0,
    L_USER = 31,
    L_PASSWORD = 62,
    L_HOST_PROCESS = 93,
    L_INT2 = 124,
    L_INT4 = 125,
    L_FLOAT = 127,
    L_DATE = 128,
    L_APPLICATION = 140,
    L_SERVER = 171,
    L_REMOTE_PASSWORD = 202,
    L_VERSION = 458,
    L_LIBRARY = 462,
    L_NO_SHORT = 477,
    L_FLOAT4 = 478,
    L_DATE4 = 479,
    L_SECURITY = 514,
    L_CHARSET = 525,
    L_SET_CHARSET = 556,
    L_PACKET_SIZE = 557,
};

// A text field of the record: its bytes, its length bounded by its width.
std::string field(const uint8_t *record, uint32_t offset, uint32_t width) {
    // The length byte sits right after the text's full width: the user text at 31 has its length
    // at 61. A larger length is cut, so 40 in a 30-byte field gives 30 bytes. NUL bytes inside the
    // length are kept.
    uint32_t n = record[offset + width];
    if (n > width) n = width;
    return std::string(reinterpret_cast<const char *>(record + offset), n);
}

// The capability constants, as lists of bit numbers.
const uint8_t kServerRequest[] = {1,  2,  5,  6,  7,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                  21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 39, 40, 45, 46, 47,
                                  49, 50, 51, 54, 58, 61, 62, 63, 64, 66, 67, 71, 72, 81, 82, 83};
const uint8_t kServerResponse[] = {1, 29, 30, 33, 34, 37, 39, 48, 49, 50, 53, 54, 57, 58, 59, 60, 61, 62, 63, 64};
// Levels other than 5.0 start from this request list and the response list below it, until a
// capability token from the client replaces them.
const uint8_t kTds4Request[] = {1,  2,  5,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                19, 20, 21, 22, 23, 25, 26, 30, 31, 32, 39, 49};
const uint8_t kTds4Response[] = {1,  2,  3,  18, 21, 22, 23, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 41, 42, 43,
                                 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64};

template <size_t N>
TdsCapabilityMask mask_of(const uint8_t (&bits)[N]) {
    TdsCapabilityMask m;
    for (uint8_t b : bits) m.set(b);
    return m;
}

// A value in the connection-string notation: quoted (its quotes doubled)
// whenever it could end its parameter or add one.
std::string quoted(const std::string &v) {
    // An equals sign, a bracket or a quote is enough to force quoting, but only single quotes are
    // doubled, since they wrap the value: a'b becomes 'a''b'.
    bool needs = connstr_value_needs_quotes(v.data(), v.size()) || v.find_first_of("'\"(){}=") != std::string::npos;
    if (!needs) return v;
    std::string out = "'";
    for (char c : v) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

std::mutex g_feature_lock;

// Each key has its own cached node, and the lock covers these static caches while
// diag_feature_count works on them. A key outside the list counts nothing.
void count_feature(const char *key) {
    static diag_node *caches[4] = {};
    static const char *const keys[4] = {"ov.db.comm.clientapi.HVpklib", "ov.db.comm.clientapi.HVrnlib",
                                        "ov.db.comm.clientapi.jlinkra", "ov.db.comm.clientapi.HVother"};
    std::lock_guard<std::mutex> g(g_feature_lock);
    for (int i = 0; i < 4; ++i)
        if (strcmp(keys[i], key) == 0) diag_feature_count(&caches[i], key, 0);
}

// Null means there is no current connection or it has no database; PrepareLink refuses the login
// in that case.
Database *connection_database() {
    Connection *c = conn_current();
    return c ? (c->current_database ? c->current_database : c->database) : nullptr;
}

}  // namespace

void TDSPres::ReadLogin() {
    trace_.Event(MSG_LOGIN);
    uint8_t record[TDS_LOGIN_RECORD] = {};
    stream_.ReadBytes(TDS_LOGIN_FIRST_READ, record);
    if (stream_.overrun() || stream_.link_failed()) return;  // a login cut short
    char version[16];
    snprintf(version, sizeof version, "%u.%u.%u.%u", unsigned(record[L_VERSION]), unsigned(record[L_VERSION + 1]),
             unsigned(record[L_VERSION + 2]), unsigned(record[L_VERSION + 3]));
    trace_.Event(MSG_VERSION, version);
    uint32_t more = 0;
    std::string application = field(record, L_APPLICATION, 30);
    // more is what a client of this level still has to send, and a wrong count would shift the
    // tokens read after the record. Major version 5 is taken with any minor, 4 only with minor 6
    // or 2.
    if (record[L_VERSION] == 5) {
        tds_level_ = TDS_LEVEL_50;
        more = 106;
    } else if (record[L_VERSION] == 4 && record[L_VERSION + 1] == 6) {
        tds_level_ = TDS_LEVEL_46;
        more = 106;
    } else if (record[L_VERSION] == 4 && record[L_VERSION + 1] == 2) {
        // A case-sensitive search of the application name picks the variant whose record is 39
        // bytes longer, 105 against 66.
        bool ms = application.find("Microsoft") != std::string::npos || application.find("MS") != std::string::npos;
        tds_level_ = ms ? TDS_LEVEL_42_MS : TDS_LEVEL_42;
        more = ms ? 105 : 66;
    } else {
        tds_level_ = TDS_LEVEL_UNKNOWN;
        if (record[L_INT2] == 2) format_flags_ |= TDS_FMT_INT2_HIGH_FIRST;
        ReportError(3, MSG_BAD_VERSION, version);
        close_after_reply_ = true;
        stream_.SkipMessage();
        return;
    }
    stream_.ReadBytes(more, record + TDS_LOGIN_FIRST_READ);
    if (stream_.overrun() || stream_.link_failed()) {
        memset(record, 0, sizeof record);
        return;
    }
    // This needs tds_level_ and has to come before the capability masks and the connection string,
    // which depend on client_kind_ and login_flags_.
    DetectClient(record);

    // Packet size: a text of at most six digits; 0 to 512 taken, anything
    // else 512; 0 (or none) leaves the link at its 512.
    uint32_t size_length = record[L_PACKET_SIZE + 6];
    uint32_t size = 512;
    if (size_length < 7) {
        uint32_t v = 0;
        bool digits = true;
        for (uint32_t i = 0; i < size_length; ++i) {
            uint8_t c = record[L_PACKET_SIZE + i];
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            v = v * 10 + (c - '0');
        }
        size = digits && v <= 512 ? v : 512;
    }
    if (size == 0) size = 512;
    packet_size_ = uint16_t(size);
    if (link_ != nullptr) link_->LowerPacketSize(packet_size_);

    // Capability masks.
    if (tds_level_ == TDS_LEVEL_50) {
        // A request bit asks for something and a response bit declines it, so a 5.0 client that
        // sends no capability token has asked for nothing and declined everything.
        memset(request_mask_.bytes, 0, sizeof request_mask_.bytes);
        memset(response_mask_.bytes, 0xFF, sizeof response_mask_.bytes);
    } else {
        request_mask_ = mask_of(kTds4Request);
        response_mask_ = mask_of(kTds4Response);
    }
    if (stream_.Peek(TDS_TOKEN_CAPABILITY)) {
        uint32_t length = 0;
        (void)stream_.ReadToken(length);
        ReadCapabilities(length);
        if (stream_.overrun()) {
            memset(record, 0, sizeof record);
            return;
        }
    }
    // A security negotiation is not served by this build: the login goes
    // on without it.
    if (tds_level_ == TDS_LEVEL_50 && record[L_SECURITY] == 16 && stream_.Peek(TDS_TOKEN_MSG))
        trace_.Event(MSG_SECURITY_REFUSED);

    std::string charset = field(record, L_CHARSET, 30);
    std::string database;
    std::string named_charset;
    // This runs before the character set is chosen, because a set named in the remote password
    // area takes the place of the one in the record's own field.
    std::string text = ConnectionString(record, &named_charset, &database);
    if (!named_charset.empty()) charset = named_charset;
    if (trace_.on()) TraceLogin(record, database);

    // Flag 0x08 has PrepareLink adopt the database's character set. It is set for both 4.2 levels
    // whatever they sent, for an empty name and for a name that is not found, so none of these
    // fails the login here.
    if (tds_level_ == TDS_LEVEL_42 || tds_level_ == TDS_LEVEL_42_MS) {
        login_flags_ |= 0x08;
    } else if (!charset.empty()) {
        const CharsetDef *cs = cs_find_charset(charset.c_str(), kSchemeAny);
        if (cs != nullptr)
            SetCharSet(cs);
        else
            login_flags_ |= 0x08;
    } else {
        login_flags_ |= 0x08;
    }
    memset(record, 0, sizeof record);  // the password goes with it

    Queue(TDS_KIND_LOGIN, 16, text.data(), text.size(), true);
    for (char &c : text) c = 0;
    // Bytes after the record and its capability token belong to no request.
    stream_.SkipMessage();
    stream_.set_packet_type(15);
    if (tds_level_ == TDS_LEVEL_50) Queue(TDS_KIND_CAPABILITY, PRES_REQUEST_NOTHING);
}

void TDSPres::DetectClient(const uint8_t *record) {
    if (record[L_INT2] == 2) format_flags_ |= 0x01;
    if (record[L_INT4] == 0) format_flags_ |= 0x02 | 0x04;
    if (record[L_FLOAT4] == 12) format_flags_ |= 0x08;
    if (record[L_FLOAT] == 4) format_flags_ |= 0x10;
    if (record[L_DATE4] == 16) format_flags_ |= 0x20;
    if (record[L_DATE] == 8) format_flags_ |= 0x40;
    if (record[L_NO_SHORT] == 1) format_flags_ |= 0x80;
    // ReadCapabilities withdraws capabilities when 0x01 or 0x02 is missing, and PrepareLink sends
    // the character set notice when 0x04 is set.
    if (record[L_FLOAT4] == 12 || record[L_FLOAT4] == 13) login_flags_ |= 0x01;
    if (record[L_FLOAT] == 4 || record[L_FLOAT] == 10) login_flags_ |= 0x02;
    if (record[L_SET_CHARSET] == 1) login_flags_ |= 0x04;
    // At level 4.6 the version alone decides the kind and the library name is not looked at; the
    // flags above are set for each accepted level.
    if (tds_level_ == TDS_LEVEL_46) {
        client_kind_ = TDS_CLIENT_PK;
        count_feature("ov.db.comm.clientapi.HVpklib");
        return;
    }
    std::string name = field(record, L_LIBRARY, 10);
    // Compared over the client's length only: a prefix (even an empty one)
    // matches the entry.
    if (strncasecmp(name.c_str(), "RN-Library", name.size()) == 0 && name.size() <= 10) {
        client_kind_ = TDS_CLIENT_RN;
        count_feature("ov.db.comm.clientapi.HVrnlib");
    } else if (name.size() <= 7 && strncasecmp(name.c_str(), "jLinkra", name.size()) == 0) {
        client_kind_ = TDS_CLIENT_JLINKRA;
        count_feature("ov.db.comm.clientapi.jlinkra");
    } else {
        count_feature("ov.db.comm.clientapi.HVother");
        // The order decides short names: "O" is a prefix of both and becomes ODBC, while "OL" goes
        // on to OLEDB. An empty name does not get this far, as it matches the first entry.
        if (name.size() <= 4 && strncasecmp(name.c_str(), "ODBC", name.size()) == 0)
            client_kind_ = TDS_CLIENT_ODBC;
        else if (name.size() <= 5 && strncasecmp(name.c_str(), "OLEDB", name.size()) == 0)
            client_kind_ = TDS_CLIENT_OLEDB;
        else
            client_kind_ = TDS_CLIENT_UNKNOWN;
    }
}

std::string TDSPres::ConnectionString(const uint8_t *record, std::string *charset_out, std::string *database_out) {
    std::string out;
    bool database_given = false;
    charset_out->clear();
    database_out->clear();
    if (client_kind_ == TDS_CLIENT_JLINKRA) {
        // The remote password area of these clients: items of a length byte
        // and that many bytes. Only the character set and the database name
        // are taken from it; nothing else it names (a file, a user, a link)
        // reaches the engine's login.
        uint32_t area = record[L_REMOTE_PASSWORD + 255];
        if (area > 255) area = 255;
        std::string joined;
        uint32_t at = 0;
        bool exact = true;
        while (at < area) {
            uint32_t n = record[L_REMOTE_PASSWORD + at];
            // One item that runs past the area discards the whole area, since exact gates the
            // parsing below. With an area of 5, a 3-byte item takes bytes 0 to 3, and a length of
            // 1 at byte 4 would need 6.
            if (at + 1 + n > area) {
                exact = false;
                break;
            }
            if (n > 0) {
                if (!joined.empty()) joined += ';';
                joined.append(reinterpret_cast<const char *>(record + L_REMOTE_PASSWORD + at + 1), n);
            }
            at += 1 + n;
        }
        if (exact && !joined.empty()) {
            cfg_params set;
            cfg_params_init(&set, CFG_CONNECTION_COUNT);
            if (ParseConnectionParameters(joined.data(), uint32_t(joined.size()), &set)) {
                // The values are copied into strings before cfg_params_free, which runs whether or
                // not the text was parsed.
                const char *cs = cfg_params_value(&set, CFG_CS);
                if (cs && *cs) *charset_out = cs;
                const char *dbn = cfg_params_value(&set, CFG_DBN);
                if (dbn && *dbn) {
                    out = "dbn=" + quoted(dbn);
                    *database_out = dbn;
                    // This keeps the server name below from adding a second dbn.
                    database_given = true;
                }
            } else {
                // A refused text is no login error of its own: the login
                // goes on without it.
                err_clear();
            }
            cfg_params_free(&set);
        }
        for (char &c : joined) c = 0;
    }
    std::string user = field(record, L_USER, 30);
    std::string password = field(record, L_PASSWORD, 30);
    if (!user.empty()) {
        if (!out.empty()) out += ';';
        out += "uid=" + quoted(user);
    }
    if (!password.empty()) {
        if (!out.empty()) out += ';';
        out += "pwd=" + quoted(password);
    }
    for (char &c : password) c = 0;
    // The server name the client used names the database when a database
    // of that name is listed; clients that put their host name there get
    // the server's default database (the login checks the user either way).
    std::string server = field(record, L_SERVER, 30);
    if (!server.empty() && srv_current() != nullptr) {
        // Only the existence of the name matters, so a database that is found is released at once
        // and the text carries the name alone. With no current server the name is passed on as
        // given.
        Database *named = dblist_find(server.c_str());
        if (named != nullptr)
            named->Release();
        else
            server.clear();
    }
    if (!server.empty() && !database_given) {
        if (!out.empty()) out += ';';
        out += "dbn=" + quoted(server);
        *database_out = server;
    }
    std::string host = field(record, L_HOST, 30);
    std::string process = field(record, L_HOST_PROCESS, 30);
    // A one-byte process field holding NUL counts as absent, which a plain empty test would not
    // catch.
    if (process.size() == 1 && process[0] == '\0') process.clear();
    std::string application = field(record, L_APPLICATION, 30);
    if (!host.empty() || !process.empty() || !application.empty()) {
        std::string info;
        auto add = [&info](const char *name, const std::string &v) {
            if (v.empty()) return;
            if (!info.empty()) info += ';';
            info += name;
            info += quoted(v);
        };
        add("HOST=", host);
        add("PID=", process);
        add("EXE=", application);
        if (!out.empty()) out += ';';
        // The whole application information is one quoted value.
        std::string value = "'";
        // Items may already carry quotes of their own, and these double inside the outer pair: an
        // application a=b alone gives APP='EXE=''a=b'''.
        for (char c : info) {
            if (c == '\'') value += '\'';
            value += c;
        }
        value += '\'';
        out += "APP=" + value;
    }
    return out;
}

void TDSPres::TraceLogin(const uint8_t *record, const std::string &database) {
    // Field by field: the password is never among them.
    std::string user = field(record, L_USER, 30);
    const std::string &db = database;
    std::string application = field(record, L_APPLICATION, 30);
    std::string host = field(record, L_HOST, 30);
    std::string process = field(record, L_HOST_PROCESS, 30);
    std::string charset = field(record, L_CHARSET, 30);
    trace_.LineStart();
    char text[240];
    // The order here is the order in which the message receives its arguments. The pointers refer
    // to the local strings, which must outlive the formatting, and null ends the list.
    const char *args[] = {user.c_str(),    db.c_str(), application.c_str(), host.c_str(), process.c_str(),
                          charset.c_str(), nullptr};
    size_t n = msg_format_argv(Messages(), MSG_LOGIN_DETAILS, text, sizeof text, args);
    trace_.PutEscaped(reinterpret_cast<const uint8_t *>(text), n);
    trace_.LineEnd();
}

void TDSPres::ReadCapabilities(uint32_t length) {
    trace_.Event(MSG_CAPABILITY);
    (void)length;
    // Reads are held to the token's own bytes until the bound is lifted below. The loop is left by
    // break, not return, so that the lifting runs after an overrun too.
    stream_.BoundToToken(true);
    while (stream_.token_remaining() > 0 && !stream_.overrun() && !stream_.link_failed()) {
        uint32_t type = stream_.ReadInt(1);
        uint32_t n = 0;
        const uint8_t *bytes = stream_.ReadShortString(n);
        if (stream_.overrun()) break;
        // The entry's bytes are already consumed at this point, so another type is passed over
        // without losing the place in the token.
        if (type != 1 && type != 2) continue;
        TdsCapabilityMask &m = type == 1 ? request_mask_ : response_mask_;
        if (type == 1)
            request_mask_length_ = uint8_t(n);
        else
            response_mask_length_ = uint8_t(n);
        // Masks are aligned on their last byte. An 8-byte mask fills bytes 4 to 11 and the first 4
        // get the default, 0x00 for requests and 0xFF for responses; of a mask longer than 12
        // bytes the last 12 are kept. A repeated type replaces the earlier one.
        if (n <= 12) {
            memset(m.bytes, type == 1 ? 0x00 : 0xFF, sizeof m.bytes);
            memcpy(m.bytes + 12 - n, bytes, n);
        } else {
            memcpy(m.bytes, bytes + n - 12, 12);
        }
    }
    stream_.BoundToToken(false);
    if (stream_.overrun()) return;
    TdsCapabilityMask &req = request_mask_;
    TdsCapabilityMask &resp = response_mask_;
    if (client_kind_ == TDS_CLIENT_JLINKRA) {
        // These tests have to run before the masks are combined with the server's: request bit 59
        // is not in kServerRequest, so afterwards it would read as clear and response bit 45 would
        // be set for every client.
        if (!req.get(59) || resp.get(45)) resp.set(45);
        if (!req.get(58) || resp.get(38)) resp.set(38);
        // Response bits 41 to 44 go together: one missing request among 61 to 64, or one of the
        // four already set, sets them all.
        bool any_request = !req.get(61) || !req.get(62) || !req.get(63) || !req.get(64);
        bool any_response = resp.get(41) || resp.get(42) || resp.get(43) || resp.get(44);
        if (any_request || any_response)
            for (uint32_t b = 41; b <= 44; ++b) resp.set(b);
    } else {
        resp.set(45);
        resp.set(38);
        for (uint32_t b = 41; b <= 44; ++b) resp.set(b);
        resp.set(3);
    }
    // Another all-or-nothing group: a client asking for 71 but not 72 loses both, and 51 and 52
    // are set.
    if (!(req.get(71) && req.get(72)) || resp.get(51) || resp.get(52)) {
        req.clear(71);
        req.clear(72);
        resp.set(51);
        resp.set(52);
    }
    TdsCapabilityMask server_request = mask_of(kServerRequest);
    TdsCapabilityMask server_response = mask_of(kServerResponse);
    for (int i = 0; i < 12; ++i) {
        // Requests can only shrink and responses only grow here, so what is left is what neither
        // side rules out.
        req.bytes[i] &= server_request.bytes[i];
        resp.bytes[i] |= server_response.bytes[i];
    }
    // DetectClient sets these two flags. Request bit 49 and response bit 17 appear in both tests,
    // so one missing flag is enough to change them.
    if (!(login_flags_ & 0x01)) {
        req.clear(22);
        req.clear(49);
        resp.set(16);
        resp.set(17);
    }
    if (!(login_flags_ & 0x02)) {
        req.clear(23);
        req.clear(49);
        resp.set(17);
    }
}

void TDSPres::SendCapabilities() {
    Database *db = connection_database();
    // This waits for the answer because it needs the connection's database. Bit 34 is in
    // kServerResponse and is taken out again when the low bit of the database's first property
    // byte is off.
    if (db != nullptr && !(db->properties[0] & 1)) response_mask_.clear(34);
    // The 4 stands for a type byte and a length byte on each side.
    stream_.PutToken(TDS_TOKEN_CAPABILITY, 4u + request_mask_length_ + response_mask_length_);
    struct Side {
        uint8_t type;
        uint8_t length;
        uint8_t pad;
        const TdsCapabilityMask *mask;
    } sides[2] = {{1, request_mask_length_, 0x00, &request_mask_}, {2, response_mask_length_, 0xFF, &response_mask_}};
    for (const Side &s : sides) {
        uint8_t head[2] = {s.type, s.length};
        stream_.PutBytes(head, 2);
        // The stored mask length is what gets sent, even past 12: a length of 14 sends two pad
        // bytes and the 12 stored ones, while a length of 8 leaves out the first 4 stored bytes.
        for (uint32_t i = 12; i < s.length; ++i) stream_.PutBytes(&s.pad, 1);
        uint32_t n = s.length < 12 ? s.length : 12;
        stream_.PutBytes(s.mask->bytes + 12 - n, n);
    }
}

void TDSPres::SendLoginAck(uint8_t status) {
    static const char kProgram[] = "Orvane";
    uint32_t name = sizeof kProgram - 1;
    // A level other than 4.6 and the two 4.2 ones is answered as 5.0.
    uint8_t version[4] = {5, 0, 0, 0};
    if (tds_level_ == TDS_LEVEL_46) {
        version[0] = 4;
        version[1] = 6;
    } else if (tds_level_ == TDS_LEVEL_42 || tds_level_ == TDS_LEVEL_42_MS) {
        version[0] = 4;
        version[1] = 2;
    }
    // The 10 counts the status (1), the protocol version (4), the name's length byte (1) and the
    // program version (4).
    stream_.PutToken(TDS_TOKEN_LOGINACK, 10 + name);
    stream_.PutBytes(&status, 1);
    stream_.PutBytes(version, 4);
    uint8_t n = uint8_t(name);
    stream_.PutBytes(&n, 1);
    stream_.PutBytes(reinterpret_cast<const uint8_t *>(kProgram), name);
    const uint8_t program_version[4] = {10, 0, 0, 0};
    stream_.PutBytes(program_version, 4);
}

void TDSPres::SendEnvChange(uint8_t type, const char *new_value, const char *old_value) {
    uint32_t n = uint32_t(strlen(new_value)), o = uint32_t(strlen(old_value));
    // Each value is preceded by a one-byte length, so it is cut to 255 before the token length is
    // summed from the type, the two length bytes and both texts.
    if (n > 255) n = 255;
    if (o > 255) o = 255;
    stream_.PutToken(TDS_TOKEN_ENVCHANGE, 3 + n + o);
    uint8_t b = type;
    stream_.PutBytes(&b, 1);
    b = uint8_t(n);
    stream_.PutBytes(&b, 1);
    stream_.PutBytes(reinterpret_cast<const uint8_t *>(new_value), n);
    b = uint8_t(o);
    stream_.PutBytes(&b, 1);
    stream_.PutBytes(reinterpret_cast<const uint8_t *>(old_value), o);
}

int TDSPres::PrepareLink(const void *refusal) {
    // The result is 1 only for an accepted login. An unhealthy presentation sends nothing and does
    // not count as having answered.
    if (!Healthy()) return 0;
    login_answered_ = true;
    if (refusal != nullptr) {
        login_refused_ = true;
        SendLoginAck(6);
        return 0;
    }
    Database *db = connection_database();
    // This comes before the notice below, which reports the name of the set in force at that
    // moment.
    if ((login_flags_ & 0x08) && db != nullptr) SetCharSet(db->CharCharset());
    uint8_t status = 5;
    if (login_flags_ & 0x04) {
        const char *name = CharSet() ? cs_charset_name(CharSet(), kSchemeZmt) : nullptr;
        std::string lower = name ? name : "";
        for (char &c : lower)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        // The notice goes out ahead of the acknowledgement, even when the login is then refused
        // for want of a database.
        SendEnvChange(3, lower.c_str(), "");
    }
    if (db == nullptr) {
        login_refused_ = true;
        SendLoginAck(6);
        return 0;
    }
    if (Converter(PRES_CONV_TO_DB_CHAR) != nullptr &&
        (Converts(PRES_CONV_TO_DB_CHAR) || Converts(PRES_CONV_TO_CLIENT_CHAR))) {
        // The former set is taken before SetCharSet so that the message can name both, the new one
        // first.
        const CharsetDef *former = CharSet();
        SetCharSet(db->CharCharset());
        const char *a = db->CharCharset() ? cs_charset_name(db->CharCharset(), kSchemeZmt) : "";
        const char *b = former ? cs_charset_name(former, kSchemeZmt) : "";
        ReportError(1, MSG_CHARSET_CHANGED, a ? a : "", b ? b : "");
    }
    SendLoginAck(status);
    // The connection is marked only after the accepting acknowledgement was written, and only when
    // the link in use is the presentation's own.
    if (link_ == &own_link_ && own_link_.connection() != nullptr) own_link_.connection()->mark_logged_in();
    return 1;
}
