// A client process of the shared-memory link, written from the link's
// layouts alone (raw offsets, its own files and semaphore): it finds the
// server's directory in the link directory ($OVTMP), asks for a connection
// on the request socket, maps the bit-signal block, makes the AppConnect
// exchange and then requests through the rings: a text item with a count
// and that many values of random bytes, which the server sends back; every
// value must come back exactly.
//
//   orv_shm_client good <server dir> <seed> <rounds>   exchanges, then closes
//   orv_shm_client good1 ...                          the same over a kind-1 segment
//   orv_shm_client hang <server dir>                  one exchange, "ready", waits
//   orv_shm_client bad-index <server dir>             a ring index past the ring
//   orv_shm_client bad-ref <server dir>               data outside its block
//   orv_shm_client control <server dir>               names its own segment as a heap
//   orv_shm_client foreign <server dir> <pid>         names another client's object
//   orv_shm_client shrink-heap <server dir>           cuts its heap under a packet
//   orv_shm_client shrink-segment <server dir>        cuts its connection segment
//   orv_shm_client shrink-server <server dir> <seed> <rounds>
//                                                     cuts the server's bit-signal
//                                                     block and heap, then exchanges
//   orv_shm_client login <server dir> <connection string> <statement>
//                                                     logs in to the server program,
//                                                     runs the statement, logs out:
//                                                     "sqlcode <n>" per reply
// The bad ones exit 0 when the server closes their connection (closed flag
// set, or for shrink-segment, whose flag the client can no longer read, its
// semaphore signalled) within 30 s; shrink-server exits 0 when the server
// grew its objects back and every later exchange came back exactly. Output: "ok" or "fail <step>" on standard output; the
// client's semaphore set id is printed first ("sem <id>"), the server's
// port semaphore once the connection is made ("port <id>").
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/net/strm_appconnect.h"
#include "engine/net/strm_sconn.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string g_base, g_set, g_server;
uint8_t *g_heap = nullptr;
constexpr uint32_t kHeapSize = 65536, kBlock = 32768, kSlot = 4104;
uint8_t *g_segment = nullptr;
uint32_t g_n = 8;
int g_kind = 0;  // segment kind: 0 (request type 1), 1 (type 3)
uint8_t *g_block = nullptr;  // the server's bit-signal block
int g_sem = -1;
int32_t g_port_sem = 0, g_port_member = 0;
uint16_t g_slot = 0;
int g_next_buffer = 0;
std::string g_server_heap_set;  // the server's heap object, from its replies
uint32_t g_server_heap_id = 0;
std::string g_block_path;  // the server's bit-signal block

[[noreturn]] void fail(const char *step) {
    printf("fail %s\n", step);
    fflush(stdout);
    exit(1);
}

uint32_t ld(const uint8_t *p) { return __atomic_load_n(reinterpret_cast<const uint32_t *>(p), __ATOMIC_SEQ_CST); }
void st(uint8_t *p, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t *>(p), v, __ATOMIC_SEQ_CST); }

std::string object_path(const std::string &set, uint32_t id) {
    char name[32];
    snprintf(name, sizeof name, "shm_%08x", id);
    return g_base + "/" + set + "/shm/" + name;
}

uint8_t *make_object(uint32_t id, uint32_t size) {
    std::string path = object_path(g_set, id);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0 || ftruncate(fd, size) != 0) fail("object");
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) fail("map object");
    return static_cast<uint8_t *>(p);
}

uint8_t *map_range(const std::string &set, uint32_t id, uint32_t offset, uint32_t length) {
    static std::map<std::pair<std::string, uint64_t>, uint8_t *> mapped;
    auto key = std::make_pair(set + "/" + std::to_string(id), uint64_t(offset));
    auto at = mapped.find(key);
    if (at != mapped.end()) return at->second;
    int fd = open(object_path(set, id).c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    mapped[key] = static_cast<uint8_t *>(p);
    return static_cast<uint8_t *>(p);
}

void fill_desc(uint8_t *at, uint32_t id) {
    memset(at, 0, 72);
    int32_t pid = getpid();
    memcpy(at, &pid, 4);
    memcpy(at + 4, g_set.c_str(), g_set.size());
    memcpy(at + 36, &id, 4);
}

// Kind 0: ring 1 header at 4, ring 2 header at 72 + 56 N, each {capacity,
// read, write} and the slots after. Kind 1: headers at 8 and 88 + 56 N,
// each {capacity, -, read, -, write, -}.
uint8_t *ring(int which) {
    if (g_kind == 0) return g_segment + (which == 1 ? 4 : 72 + 56 * g_n);
    return g_segment + (which == 1 ? 8 : 88 + 56 * g_n);
}
uint32_t read_at() { return g_kind == 0 ? 4 : 8; }
uint32_t write_at() { return g_kind == 0 ? 8 : 16; }
uint8_t *slots_of(uint8_t *r) { return r + (g_kind == 0 ? 12 : 24); }
uint32_t segment_size() { return g_kind == 0 ? 140 + 112 * g_n : 168 + 112 * g_n; }

void signal_server() {
    auto *flags = reinterpret_cast<int32_t *>(g_block);
    __atomic_store_n(&flags[2 + g_slot], 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&flags[1], 1, __ATOMIC_SEQ_CST);
    semctl(g_port_sem, g_port_member, SETVAL, 1);
}

bool closed_by_server() { return ld(g_segment) != 0; }

// Waits for the client's semaphore for at most ms; true when taken.
bool wait_own(int ms) {
    sembuf op{0, -1, SEM_UNDO};
    timespec t{ms / 1000, long(ms % 1000) * 1000000L};
    for (;;) {
        if (semtimedop(g_sem, &op, 1, &t) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void put_entry(uint32_t block_offset, uint32_t data_offset, const std::string &set, uint32_t id,
               uint32_t block_length = kBlock) {
    uint8_t *r = ring(1);
    uint8_t *slots = slots_of(r);
    for (int waited = 0;; ++waited) {
        uint32_t read = ld(r + read_at()), write = ld(r + write_at());
        uint32_t next = write + 1 < g_n ? write + 1 : 0;
        if (next != read) {
            uint8_t e[56] = {};
            memcpy(e, set.c_str(), set.size() < 31 ? set.size() : 31);
            memcpy(e + 32, &id, 4);
            memcpy(e + 36, &block_offset, 4);
            memcpy(e + 40, &block_length, 4);
            memcpy(e + 44, &data_offset, 4);
            int32_t pid = getpid();
            memcpy(e + 48, &pid, 4);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            memcpy(slots + 56 * write, e, 56);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            st(r + write_at(), next);
            signal_server();
            return;
        }
        if (closed_by_server()) fail("closed while sending");
        if (waited > 3000) fail("ring 1 stays full");
        wait_own(10);
    }
}

// A packet into the next free buffer of the heap's first block, then into
// ring 1.
void send_packet(const Bytes &packet) {
    for (int tries = 0;; ++tries) {
        int i = g_next_buffer;
        uint8_t *d = g_heap + uint32_t(i) * kSlot;
        if (__atomic_load_n(d + 4, __ATOMIC_SEQ_CST) == 0) {
            g_next_buffer = (i + 1) % int(kBlock / kSlot);
            uint16_t len = uint16_t(packet.size()), h = 0;
            memcpy(d, &len, 2);
            memcpy(d + 2, &h, 2);
            memcpy(d + 5, packet.data(), packet.size());
            __atomic_store_n(d + 4, uint8_t(1), __ATOMIC_SEQ_CST);
            put_entry(0, uint32_t(i) * kSlot, g_set, 1);
            return;
        }
        if (tries > 3000) fail("no buffer came back");
        wait_own(10);
    }
}

// The next packet of ring 2.
Bytes receive_packet() {
    uint8_t *r = ring(2);
    uint8_t *slots = slots_of(r);
    for (int waited = 0;; ++waited) {
        uint32_t read = ld(r + read_at()), write = ld(r + write_at());
        if (read >= g_n || write >= g_n) fail("server ring index");
        if (read != write) {
            uint8_t e[56];
            memcpy(e, slots + 56 * read, 56);
            st(r + read_at(), read + 1 < g_n ? read + 1 : 0);
            bool was_full = read == (write + 1 < g_n ? write + 1 : 0);
            char set[32] = {};
            memcpy(set, e, 31);
            uint32_t id, offset, length, data_offset;
            memcpy(&id, e + 32, 4);
            memcpy(&offset, e + 36, 4);
            memcpy(&length, e + 40, 4);
            memcpy(&data_offset, e + 44, 4);
            uint8_t *block = map_range(set, id, offset, length);
            if (!block) fail("server block");
            g_server_heap_set = set;
            g_server_heap_id = id;
            uint8_t *d = block + data_offset;
            uint16_t len, h;
            memcpy(&len, d, 2);
            memcpy(&h, d + 2, 2);
            if (5u + h + len > length - data_offset) fail("server reference");
            Bytes p(d + 5 + h, d + 5 + h + len);
            __atomic_store_n(d + 4, uint8_t(0), __ATOMIC_SEQ_CST);
            if (was_full) signal_server();
            if (!p.empty() && (p[1] & STRM_ST_SCRAMBLED)) strm_packet_scramble(p.data(), uint32_t(p.size()), true);
            return p;
        }
        if (closed_by_server()) fail("closed by the server");
        if (waited > 30) fail("no reply");
        wait_own(1000);
    }
}

Bytes make_packet(uint8_t type, uint8_t status, const Bytes &body, bool scramble) {
    uint32_t header = strm_header_size(type);
    Bytes p;
    p.reserve(header + body.size());
    p.assign(header, 0);
    p[0] = type;
    p[1] = uint8_t(status | (scramble ? STRM_ST_SCRAMBLED : 0));
    p.insert(p.end(), body.begin(), body.end());
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    if (scramble) strm_packet_scramble(p.data(), uint32_t(p.size()), false);
    return p;
}

void put16(Bytes &r, size_t at, uint32_t v) {
    r[at] = uint8_t(v);
    r[at + 1] = uint8_t(v >> 8);
}

void appconnect() {
    Bytes r(AC_SIZE_V10, 0);
    put16(r, AC_LENGTH, AC_SIZE_V10);
    r[AC_MAJOR] = 2;
    put16(r, AC_KIND, 2);
    r[AC_DB_VERSION] = 7;
    put16(r, AC_LIVENESS, 60);
    put16(r, AC_SUB_VERSION, 10);
    put16(r, AC_MAX_PACKET, 4096);
    put16(r, AC_IDLE, 30);
    memcpy(&r[AC_CHARSET], "UTF-8", 5);
    memcpy(&r[AC_LANGUAGE], "english", 7);
    memcpy(&r[AC_CHARSET_FULL], "UTF-8", 5);
    Bytes body;
    body.push_back(uint8_t(r.size()));
    body.insert(body.end(), r.begin(), r.end());
    send_packet(make_packet(STRM_PKT_APPCONNECT, STRM_ST_EOM, body, true));
    Bytes reply = receive_packet();
    if (reply.size() < 6 || reply[0] != STRM_PKT_APPCONNECT || reply[5 + AC_STATUS] != AC_ACCEPTED)
        fail("appconnect reply");
}

// One request of random values, sent back by the server exactly.
void exchange(uint32_t *seed) {
    auto next = [&] { return (*seed = *seed * 1103515245u + 12345u) >> 8; };
    uint32_t k = 1 + next() % 8;
    std::vector<Bytes> values;
    Bytes body;
    std::string count = std::to_string(k);
    body.push_back(uint8_t(count.size() + 1));
    body.push_back(STRM_ITEM_TEXT);
    body.insert(body.end(), count.begin(), count.end());
    for (uint32_t i = 0; i < k; ++i) {
        Bytes v(1 + next() % 200);
        for (uint8_t &b : v) b = uint8_t(next());
        body.push_back(uint8_t(v.size() + 1));
        body.push_back(3);
        body.insert(body.end(), v.begin(), v.end());
        values.push_back(v);
    }
    send_packet(make_packet(STRM_PKT_DATA, STRM_ST_EOM, body, false));
    size_t got = 0;
    while (got < k) {
        Bytes p = receive_packet();
        if (p.size() < 4) fail("short reply");
        size_t at = strm_header_size(p[0]);
        while (at + 2 <= p.size() && got < k) {
            uint32_t n = uint32_t(p[at]) - 1;
            if (p[at + 1] != 3 || at + 2 + n > p.size()) fail("reply item");
            if (Bytes(p.begin() + long(at) + 2, p.begin() + long(at + 2 + n)) != values[got]) fail("reply value");
            ++got;
            at += 2 + n;
        }
    }
}

// One request of the command-sequence protocol (the request code's item,
// the text item when given); the reply's SQLCODE (0 for the success item
// 66, the error's for item 65), read to the end of its message.
int32_t request(uint8_t code, const char *text) {
    Bytes body{1, code};
    if (text) {
        size_t n = strlen(text) > 250 ? 250 : strlen(text);
        body.push_back(uint8_t(n + 1));
        body.push_back(134);
        body.insert(body.end(), text, text + n);
    }
    send_packet(make_packet(STRM_PKT_DATA, STRM_ST_EOM, body, false));
    int32_t code_seen = 1;
    for (;;) {
        Bytes p = receive_packet();
        if (p.size() < 4) fail("short reply");
        if (p[0] == STRM_PKT_LIVENESS) continue;
        if (p[0] != STRM_PKT_DATA) fail("reply type");
        for (size_t at = strm_header_size(p[0]); at + 2 <= p.size();) {
            uint8_t l = p[at], t = p[at + 1];
            if (l == 0 || l >= 252 || at + 1 + l > p.size()) fail("reply item");
            if (t == 66 && code_seen == 1) code_seen = 0;
            if (t == 65 && l >= 5) memcpy(&code_seen, &p[at + 2], 4);
            at += 1 + l;
        }
        if (p[1] & STRM_ST_EOM) break;
    }
    printf("sqlcode %d\n", code_seen);
    fflush(stdout);
    return code_seen;
}

void open_link(const char *server_dir) {
    const char *v = getenv("OVTMP");
    if (!v || !*v) fail("OVTMP");
    g_base = v;
    if (g_base.size() > 1 && g_base.back() == '/') g_base.pop_back();
    g_server = server_dir;
    g_set = "__OrvaneCli__" + std::to_string(getpid());
    if (mkdir((g_base + "/" + g_set).c_str(), 0700) != 0 || mkdir((g_base + "/" + g_set + "/shm").c_str(), 0700) != 0)
        fail("set directory");
    g_heap = make_object(1, kHeapSize);
    g_segment = make_object(2, segment_size());
    st(ring(1), g_n);
    st(ring(2), g_n);
    make_object(3, 4096);
    g_sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (g_sem < 0) fail("semget");
    printf("sem %d\n", g_sem);
    fflush(stdout);

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/%s/lrm_socket", g_base.c_str(), server_dir);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) fail("connect");
    const uint32_t record = g_kind == 0 ? 172 : 176;
    uint8_t request[20 + 176] = {};
    uint32_t header[5] = {0, 0, record, record, g_kind == 0 ? 1u : 3u};
    memcpy(request, header, sizeof header);
    uint8_t *rec = request + 20;
    uint16_t word = 7;
    memcpy(rec + 2, &word, 2);
    int32_t member = 0, pid = getpid(), second = 1;
    memcpy(rec + 4, &g_sem, 4);
    memcpy(rec + 8, &member, 4);
    fill_desc(rec + 20, 3);
    memcpy(rec + 92, &pid, 4);
    memcpy(rec + 96, &second, 4);
    fill_desc(rec + 100, 2);
    if (write(fd, request, 20 + record) != ssize_t(20 + record)) fail("request");
    uint8_t reply[16 + 176];
    size_t have = 0;
    while (have < 16 + record) {
        ssize_t k = read(fd, reply + have, 16 + record - have);
        if (k <= 0) fail("reply");
        have += size_t(k);
    }
    close(fd);
    const uint8_t *r = reply + 16;
    uint16_t made;
    memcpy(&made, r, 2);
    if (made != 172) fail("refused");
    memcpy(&g_slot, r + 2, 2);
    memcpy(&g_port_sem, r + 4, 4);
    memcpy(&g_port_member, r + 8, 4);
    char block_set[33] = {};
    memcpy(block_set, r + 20 + 4, 32);
    uint32_t block_id;
    memcpy(&block_id, r + 20 + 36, 4);
    g_block = map_range(block_set, block_id, 0, 4096);
    if (!g_block) fail("bit-signal block");
    g_block_path = object_path(block_set, block_id);
    printf("port %d\n", g_port_sem);
    fflush(stdout);
}

void cleanup() {
    semctl(g_sem, 0, IPC_RMID);
    for (uint32_t id = 1; id <= 3; ++id) unlink(object_path(g_set, id).c_str());
    rmdir((g_base + "/" + g_set + "/shm").c_str());
    rmdir((g_base + "/" + g_set).c_str());
}

// Cuts an object file to nothing, the way a broken client might.
void cut(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0 || ftruncate(fd, 0) != 0) fail("cut");
    close(fd);
}

uint64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

void wait_closed() {
    for (int k = 0; k < 3000; ++k) {
        if (closed_by_server()) return;
        wait_own(10);
    }
    fail("not closed");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) fail("usage");
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argv[1];
    if (mode == "good1") {
        g_kind = 1;
        mode = "good";
    }
    open_link(argv[2]);
    appconnect();
    uint32_t seed = argc > 3 ? uint32_t(atoi(argv[3])) : 1;
    if (mode == "good") {
        int rounds = argc > 4 ? atoi(argv[4]) : 10;
        for (int r = 0; r < rounds; ++r) exchange(&seed);
        st(g_segment, 1);  // closed: the server terminates the connection
        signal_server();
    } else if (mode == "hang") {
        exchange(&seed);
        printf("ready\n");
        fflush(stdout);
        for (;;) pause();
    } else if (mode == "bad-index") {
        exchange(&seed);
        st(ring(1) + write_at(), g_n + 5);
        signal_server();
        wait_closed();
    } else if (mode == "bad-ref") {
        exchange(&seed);
        put_entry(0, kBlock - 2, g_set, 1);
        wait_closed();
    } else if (mode == "control") {
        exchange(&seed);
        put_entry(0, 0, g_set, 2, 4096);
        wait_closed();
    } else if (mode == "foreign") {
        exchange(&seed);
        std::string other = "__OrvaneCli__" + std::string(argc > 3 ? argv[3] : "1");
        put_entry(0, 0, other, 1);
        wait_closed();
    } else if (mode == "login") {
        if (argc < 5) fail("usage");
        if (request(16, argv[3]) != 0) fail("login");
        request(31, argv[4]);
        if (request(19, nullptr) != 0) fail("logout");
        // The server closes the connection after the logout.
        wait_closed();
    } else if (mode == "shrink-heap") {
        // The server has mapped the heap's block; the packet the entry names
        // now lies in pages cut away under it.
        exchange(&seed);
        cut(object_path(g_set, 1));
        put_entry(0, 0, g_set, 1);
        wait_closed();
    } else if (mode == "shrink-segment") {
        exchange(&seed);
        semctl(g_sem, 0, SETVAL, 0);
        cut(object_path(g_set, 2));
        signal_server();
        // The closed flag is in the cut segment: the signal the server
        // sends with it is what is left to see.
        if (!wait_own(30000)) fail("not told");
    } else if (mode == "shrink-server") {
        exchange(&seed);
        const std::string block_path = g_block_path;
        cut(block_path);
        if (g_server_heap_id == 0) fail("server heap");
        cut(object_path(g_server_heap_set, g_server_heap_id));
        // Wakes the listener without touching the cut block: its scan reads
        // the block and the server grows it back.
        semctl(g_port_sem, g_port_member, SETVAL, 1);
        int waited = 0;
        while (file_size(block_path) < 4096) {
            if (++waited > 3000) fail("block not grown back");
            wait_own(10);
        }
        int rounds = argc > 4 ? atoi(argv[4]) : 10;
        for (int r = 0; r < rounds; ++r) exchange(&seed);
        st(g_segment, 1);
        signal_server();
    } else {
        fail("mode");
    }
    cleanup();
    printf("ok\n");
    fflush(stdout);
    return 0;
}
