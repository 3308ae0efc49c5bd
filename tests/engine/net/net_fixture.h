// Test ends of the stream layer: notifiers that record events and can be
// waited on, a port, two link connections (a loopback that hands each sent
// packet to its peer's owner, and one over a socketpair with a reader
// thread that frames the byte stream into packets), hooks that record what
// the stream layer prints (texts from the message source file), and the
// client side's packet and record builders.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/strm_appconnect.h"
#include "engine/net/strm_buffer.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sconn.h"
#include "utils/messages/msg_catalog.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

typedef std::vector<uint8_t> Bytes;

// ---- printed messages ----

class SourceMessages : public UTResFile {
public:
    int open(const char *path) override {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            size_t tab = line.find('\t');
            if (tab != std::string::npos) texts_[uint32_t(strtoul(line.c_str(), nullptr, 10))] = line.substr(tab + 1);
        }
        is_open = texts_.empty() ? 0 : 1;
        return is_open;
    }
    void close() override { texts_.clear(); }
    size_t get_text(uint32_t id, char *buffer, size_t size) override {
        auto it = texts_.find(id);
        if (size == 0) return 0;
        size_t n = it == texts_.end() ? 0 : std::min(it->second.size(), size - 1);
        if (n) memcpy(buffer, it->second.data(), n);
        buffer[n] = '\0';
        return n;
    }
    size_t get_wide_text(uint32_t, uint16_t *buffer, size_t size) override {
        if (size) buffer[0] = 0;
        return 0;
    }
    void make_file_name(char *buffer, const char *) override { buffer[0] = '\0'; }
    // The text of a message, for comparing what was printed.
    std::string text(uint32_t id) const {
        auto it = texts_.find(id);
        return it == texts_.end() ? "" : it->second;
    }

private:
    std::map<uint32_t, std::string> texts_;
};

// Everything printed through the hooks, with debug output on or off.
struct PrintLog {
    std::mutex m;
    std::vector<std::string> debug, console;
    bool debug_on = true;
    SourceMessages file;
    msg_catalog catalog;

    static PrintLog &get() {
        static PrintLog *log = new PrintLog;
        return *log;
    }
    void install() {
        const char *src = getenv("ORV_SOURCE_DIR");
        file.open((std::string(src ? src : ".") + "/utils/messages/messages.txt").c_str());
        msg_catalog_init(&catalog, nullptr);
        UTResFile *files[] = {&file};
        msg_catalog_set_files(&catalog, files, 1);
        strm_set_message_catalog(&catalog);
        strm_hook_table t{};
        t.alloc = [](uint32_t n) -> void * { return malloc(n); };
        t.free = [](void *p) { free(p); };
        t.resize = [](void *p, uint32_t n) -> void * { return realloc(p, n); };
        t.debug_print = [](int32_t, const char *text) { get().add(get().debug, text); };
        t.second_print = [](int32_t, const char *text) { get().add(get().debug, text); };
        t.debug_on = [](int32_t) { return get().debug_on ? 1 : 0; };
        t.console_print = [](int32_t, const char *text) { get().add(get().console, text); };
        strm_set_hooks(&t);
    }
    void add(std::vector<std::string> &to, const char *text) {
        std::lock_guard<std::mutex> g(m);
        std::string s = text;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        to.push_back(s);
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        debug.clear();
        console.clear();
    }
    // Printed lines that message id's text gives, whatever its arguments.
    int count(const std::vector<std::string> &in, uint32_t id) {
        std::string t = file.text(id), pattern;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '%' && i + 1 < t.size() && isdigit((unsigned char)t[i + 1])) {
                size_t end = t.find('!', i + 2);
                end = end == std::string::npos ? i + 1 : t.find('!', end + 1);
                i = end == std::string::npos ? i + 1 : end;
                pattern += ".*";
            } else {
                if (strchr("\\^$.|?*+()[]{}", t[i])) pattern += '\\';
                pattern += t[i];
            }
        }
        std::regex re(pattern);
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (const std::string &s : in) n += std::regex_match(s, re) ? 1 : 0;
        return t.empty() ? -1 : n;
    }
    int debug_count(uint32_t id) { return count(debug, id); }
    int console_count(uint32_t id) { return count(console, id); }
    bool debug_has(const std::string &text) {
        std::lock_guard<std::mutex> g(m);
        for (const std::string &s : debug)
            if (s == text) return true;
        return false;
    }
};

// ---- notifiers and port ----

class TestNotifier : public c_strm_conn_notifier {
public:
    explicit TestNotifier(uint32_t number = 7) : number_(number) {}
    void close() override { closed = true; }
    bool wait_signal(uint32_t seconds) override {
        std::unique_lock<std::mutex> g(m_);
        // An unlimited wait is capped so that a fault fails the test
        // instead of hanging it.
        auto limit = std::chrono::seconds(seconds ? seconds : 60);
        bool woke = cv_.wait_for(g, limit, [&] { return signalled_ || broken; });
        if (!woke && seconds == 0) ran_out = true;
        signalled_ = false;
        return !broken && !(seconds == 0 && !woke);
    }
    void event(int code) override {
        std::lock_guard<std::mutex> g(m_);
        events.push_back(code);
        signalled_ = true;
        cv_.notify_all();
    }
    void setup(c_strm_sconn *c, int32_t) override { connection = c; }
    bool exchange(c_strm_conn_notifier *, bool) override { return true; }
    uint32_t connection_number() override { return number_; }
    // Waits until event `code` has come (true) or a few seconds passed.
    bool wait_event(int code, int times = 1) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(30), [&] { return count_locked(code) >= times; });
    }
    // Waits until either event has come (true) or a few seconds passed.
    bool wait_either(int a, int b) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(30), [&] { return count_locked(a) + count_locked(b) > 0; });
    }
    int count(int code) {
        std::lock_guard<std::mutex> g(m_);
        return count_locked(code);
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        events.clear();
        signalled_ = false;
    }
    void break_waits() {
        std::lock_guard<std::mutex> g(m_);
        broken = true;
        cv_.notify_all();
    }

    std::vector<int> events;
    bool closed = false, broken = false, ran_out = false;
    c_strm_sconn *connection = nullptr;

private:
    int count_locked(int code) {
        int n = 0;
        for (int e : events) n += e == code;
        return n;
    }
    uint32_t number_;
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

class TestEnvNotifier : public c_strm_env_notifier {
public:
    void wake() override { ++wakes; }
    void message(const char *) override {}
    c_strm_conn_notifier *connection_slot(uint32_t, int, int, int) override {
        c_strm_conn_notifier *n = next;
        next = nullptr;
        return n;
    }
    c_strm_conn_notifier *next = nullptr;
    int wakes = 0;
};

class TestPort : public c_strm_port {
public:
    explicit TestPort(c_strm_env *env = nullptr, c_strm_env_notifier *n = nullptr) : c_strm_port(n, env) {}
    uint16_t link_header_length() override { return 0; }
    int link_query() override { return 0; }
    int link_type() override { return type; }
    int needs_liveness() override { return liveness; }
    void release_servers() override {}
    int add_server_name(const char *, int) override { return 1; }
    int remove_server_name(const char *) override { return 1; }
    int tds_allowed() override { return tds; }
    void address_text(const uint8_t *blob, char *buffer, size_t size) override {
        if (size == 0) return;
        snprintf(buffer, size, "%s", strm_address_blob_text(blob));
    }
    int type = STRM_LINK_TCPIP, liveness = 1, tds = 0;
};

// ---- link connections ----

// Delivers a packet of raw bytes to a connection as its link would: in a
// buffer of the connection's free list, with the packet length set. With
// `fence` (AddressSanitizer builds), the buffer's room after the packet is
// poisoned, so that a read past the packet stops the test; only tests whose
// connections never write may ask for it.
inline int deliver(c_strm_sconn *c, const Bytes &packet, bool fence = false) {
    c_strm_buffer *b = c->free_list->get(true);
    if (!b) return -1;
    b->set_link_header_length(0);
    size_t room = b->packet_room();
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(b->packet(), room);
#endif
    EXPECT_LE(packet.size(), room);
    size_t n = std::min<size_t>(packet.size(), room);
    memcpy(b->packet(), packet.data(), n);
    b->set_packet_length(uint16_t(packet.size()));
#if defined(__SANITIZE_ADDRESS__)
    if (fence) ASAN_POISON_MEMORY_REGION(b->packet() + n, room - n);
#else
    (void)fence;
#endif
    return c->packet_arrived(b);
}

struct SentPacket {
    uint8_t type, status;
    uint32_t length;
};

// Each packet sent is handed at once to the peer link's owner. With `hold`
// set, sends stay pending until complete() (the link's send completion).
class LoopLink : public c_strm_pconn {
public:
    LoopLink() : c_strm_pconn(1) {}
    int start_receive() override { return 0; }
    int send(c_strm_buffer *b) override {
        const uint8_t *p = b->packet();
        sent.push_back({p[0], p[1], b->packet_length()});
        if (keep_bytes) bytes.emplace_back(p, p + b->packet_length());
        if (peer && peer->owner) deliver(peer->owner, Bytes(p, p + b->packet_length()));
        if (refuse) return STRM_LINK_FAILED;
        if (hold) {
            held.push_back(b);
            return STRM_LINK_PENDING;
        }
        return STRM_LINK_OK;
    }
    int send_now(c_strm_buffer *b) override { return send(b); }
    void close(bool) override {
        flags |= kClosed;
        ++closes;
    }
    void complete() {
        std::vector<c_strm_buffer *> done;
        done.swap(held);
        for (c_strm_buffer *b : done) owner->send_completion(b);
    }
    LoopLink *peer = nullptr;
    std::vector<SentPacket> sent;
    std::vector<Bytes> bytes;  // of each packet sent, as it went out
    std::vector<c_strm_buffer *> held;
    bool hold = false, refuse = false, keep_bytes = false;
    int closes = 0;
};

// A link over one end of a socketpair: sends write the packet's bytes, a
// reader thread frames what arrives by the header's length into buffers of
// the packet free list and hands each whole packet to the owner. EOF or an
// error terminates the owner; a length below 4 or beyond the buffer drops
// the connection (100001).
class SocketLink : public c_strm_pconn {
public:
    explicit SocketLink(int fd, uint32_t number = 1) : c_strm_pconn(number), fd_(fd) {}
    ~SocketLink() override { stop(); }
    int start_receive() override {
        std::lock_guard<std::recursive_mutex> g(owner_m_);
        if (!reader_.joinable()) reader_ = std::thread([this] { read_loop(); });
        return 0;
    }
    int set_owner(c_strm_sconn *c) override {
        std::lock_guard<std::recursive_mutex> g(owner_m_);
        owner = c;
        return c ? 1 : 0;
    }
    void clear_owner() override {
        std::lock_guard<std::recursive_mutex> g(owner_m_);
        owner = nullptr;
    }
    int send(c_strm_buffer *b) override {
        const uint8_t *p = b->packet();
        size_t n = b->packet_length(), done = 0;
        while (done < n) {
            ssize_t w = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) return STRM_LINK_FAILED;
            done += size_t(w);
        }
        return STRM_LINK_OK;
    }
    int send_now(c_strm_buffer *b) override { return send(b); }
    void close(bool) override {
        shutdown(fd_, SHUT_RDWR);
        std::lock_guard<std::recursive_mutex> g(owner_m_);
        flags |= kClosed;
        if (owner) owner->terminate(0);
    }
    void stop() {
        shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    void read_loop() {
        Bytes held;
        uint8_t chunk[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                std::lock_guard<std::recursive_mutex> g(owner_m_);
                if (owner) owner->terminate(n == 0 ? 0 : uint32_t(errno));
                return;
            }
            held.insert(held.end(), chunk, chunk + n);
            while (held.size() >= 4) {
                uint32_t l = uint32_t(held[2]) << 8 | held[3];
                std::lock_guard<std::recursive_mutex> g(owner_m_);
                c_strm_buffer *b = packet_free_list ? packet_free_list->get(true) : nullptr;
                if (l < 4 || !b || l > b->packet_room()) {
                    if (b) packet_free_list->put(b, true);
                    if (owner) owner->terminate(STRM_TERM_PROTOCOL);
                    return;
                }
                if (held.size() < l) {
                    packet_free_list->put(b, true);
                    break;
                }
                memcpy(b->packet(), held.data(), l);
                b->set_packet_length(uint16_t(l));
                held.erase(held.begin(), held.begin() + l);
                if (owner)
                    owner->packet_arrived(b);
                else
                    packet_free_list->put(b, true);
            }
        }
    }
    int fd_;
    std::thread reader_;
    std::recursive_mutex owner_m_;
};

// ---- the client's side of the wire ----

inline Bytes make_packet(uint8_t type, uint8_t status, const Bytes &body, bool scramble = false) {
    uint32_t header = strm_header_size(type);
    Bytes p(header, 0);
    p[0] = type;
    p[1] = uint8_t(status | (scramble ? STRM_ST_SCRAMBLED : 0));
    p.insert(p.end(), body.begin(), body.end());
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    if (scramble) strm_packet_scramble(p.data(), uint32_t(p.size()), false);
    return p;
}

inline void put16(Bytes &r, size_t at, uint32_t v) {
    r[at] = uint8_t(v);
    r[at + 1] = uint8_t(v >> 8);
}
inline void put32(Bytes &r, size_t at, uint32_t v) {
    put16(r, at, v);
    put16(r, at + 2, v >> 16);
}
inline uint16_t get16(const uint8_t *r, size_t at) { return uint16_t(r[at] | r[at + 1] << 8); }

// A good request record of a sub-version, of its layout's length.
inline Bytes request_record(uint32_t sub, uint32_t max_packet = 4096) {
    uint32_t length = sub >= 10 ? AC_SIZE_V10 : sub >= 2 ? AC_SIZE_V2 : AC_SIZE_V1;
    Bytes r(length, 0);
    put16(r, AC_LENGTH, length);
    r[AC_MAJOR] = 2;
    put16(r, AC_KIND, 2);
    r[AC_DB_VERSION] = 7;
    put16(r, AC_LIVENESS, 60);
    put32(r, AC_TOKEN1, 0x11223344);
    put32(r, AC_TOKEN2, 0x55667788);
    put16(r, AC_SUB_VERSION, sub);
    put16(r, AC_MAX_PACKET, max_packet);
    put16(r, AC_IDLE, 30);
    memcpy(&r[AC_CHARSET], "UTF-8", 5);
    if (length >= AC_SIZE_V2) memcpy(&r[AC_LANGUAGE], "english", 7);
    if (length >= AC_SIZE_V10) memcpy(&r[AC_CHARSET_FULL], "UTF-8", 5);
    return r;
}

// The AppConnect packet of a record: length byte, record, scrambled.
inline Bytes appconnect_packet(const Bytes &record, bool scramble = true) {
    Bytes body;
    body.push_back(uint8_t(record.size()));
    body.insert(body.end(), record.begin(), record.end());
    return make_packet(STRM_PKT_APPCONNECT, STRM_ST_EOM, body, scramble);
}

// The login step of the accepting side: check, reply, or close. Answers the
// reply's status, or -1 when the record was refused.
inline int appconnect_login(c_strm_sconn *c, const strm_appconnect_policy &policy, Bytes *reply = nullptr) {
    if (!c->appconnect || !strm_check_appconnect(c, c->appconnect, c->appconnect_size, false)) {
        c->close();
        return -1;
    }
    uint8_t r[AC_MAX_REPLY];
    uint32_t n = strm_appconnect_fill_reply(&policy, c->appconnect, c->appconnect_size, r);
    if (reply) reply->assign(r, r + n);
    EXPECT_EQ(c->send_appconnect_reply(r, n), 0);
    return r[AC_STATUS];
}

// An environment with its notifier and a test port, messages recorded.
struct NetEnv {
    TestEnvNotifier env_events;
    c_strm_env env{&env_events, 0};
    TestPort port{&env, &env_events};
    NetEnv() {
        PrintLog::get().install();
        PrintLog::get().clear();
        env.registry->set_engine_settings(nullptr);
    }
};
