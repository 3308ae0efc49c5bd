// The engine dump: its file, its records, and the connection's side of it
// (open_dump, the connection information text, the "engdump.lst" lines).
#include "engine/net/strm_engine_dump.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "engine/net/strm_appconnect.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sconn.h"
#include "utils/containers/mem_alloc.h"

namespace {
// Writes a connection's traffic and notes to a dump file as records, each a fixed header followed
// by its payload. open_dump picks the directory, creates a numbered file there and lets
// connection_info_text write the first records; later calls reach write_data, which holds the
// dump's lock for the whole record. The file number and the packet sequence are shared by all
// dumps of the process. Connect and disconnect lines go separately to a list file in the
// registry's dump directory.
std::atomic<uint32_t> g_file_counter{1};
std::atomic<uint32_t> g_sequence{1};
const char kNoFile[] = "none (probably TDS)";
const char kListFile[] = "engdump.lst";

// write may take only part of the data, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. On false, part of the data may already be in the file.
bool write_all(int fd, const void *data, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool is_directory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory, made (with its leading components) when missing.
bool make_directory(const char *path) {
    if (is_directory(path)) return true;
    if (mkdir(path, 0755) == 0) return true;
    char *copy = mem_strdup(path);
    // Starts after the first character, so that a leading slash does not give an empty path. For
    // /a/b/c the loop makes /a and /a/b, and the call after it makes /a/b/c.
    for (char *p = copy + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = 0;
        // Failures are ignored here, as a component usually exists already; the directory test at
        // the end decides the result.
        mkdir(copy, 0755);
        *p = '/';
    }
    mkdir(copy, 0755);
    mem_free(copy);
    return is_directory(path);
}

void local_now(struct tm *tm, uint32_t *micros) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    localtime_r(&t, tm);
    *micros = uint32_t(tv.tv_usec);
}

const char *kind_name(int type) {
    return type == STRM_LINK_SHARED_MEMORY ? "SharedMemory" : type == STRM_LINK_TCPIP ? "TCPIP" : "";
}
}  // namespace

// Starting again at 1 overwrites nothing, because create_in skips the names that exist.
void strm_dump_reset_counter() { g_file_counter = 1; }

// The codes in the file are a numbering of their own: TCP/IP is stored as 3, and a link type
// without a case as 0.
uint8_t strm_dump_link_code(int link_type) {
    switch (link_type) {
    case 5:
        return 5;
    case STRM_LINK_TCPIP:
        return 3;
    case 4:
        return 2;
    default:
        return 0;
    }
}

void strm_dump_header(uint8_t *out, uint16_t payload, uint8_t type, uint8_t link_code, bool packet) {
    struct tm tm;
    uint32_t micros;
    local_now(&tm, &micros);
    uint16_t year = uint16_t(tm.tm_year + 1900), yday = uint16_t(tm.tm_yday);
    // Only packet records advance the sequence. A text record written between packets 7 and 8
    // carries 8, the number the next packet will get.
    uint32_t sequence = packet ? g_sequence.fetch_add(1) : g_sequence.load();
    // Multi-byte fields are copied in host byte order, some at odd offsets such as 19, and the
    // last one ends at offset 23.
    memcpy(out + 0, &payload, 2);
    out[2] = 6;
    out[3] = type;
    memcpy(out + 4, &year, 2);
    // Month, weekday and day of the year count from 0, unlike the day of the month: 3 March 2024
    // is stored as month 2, weekday 0, day of the year 62.
    out[6] = uint8_t(tm.tm_mon);
    out[7] = uint8_t(tm.tm_wday);
    memcpy(out + 8, &yday, 2);
    out[10] = uint8_t(tm.tm_mday);
    out[11] = uint8_t(tm.tm_hour);
    out[12] = uint8_t(tm.tm_min);
    out[13] = uint8_t(tm.tm_sec);
    memcpy(out + 14, &micros, 4);
    out[18] = link_code;
    memcpy(out + 19, &sequence, 4);
}

c_strm_engine_dump::c_strm_engine_dump(c_strm_sconn *c) : connection(c), file_name(mem_strdup(kNoFile)) {}

c_strm_engine_dump::~c_strm_engine_dump() {
    close();
    mem_free(file_name);
}

// file_name is kept, so that a later list line can still name the file.
void c_strm_engine_dump::close() {
    c_strm_lock_guard g(lock);
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The caller makes sure that the directory exists. On failure fd and file_name keep their old
// values.
bool c_strm_engine_dump::create_in(const char *directory) {
    size_t n = strlen(directory);
    bool slash = n && directory[n - 1] == '/';
    char path[4096];
    for (int tries = 0; tries < 100000; ++tries) {
        unsigned long number = g_file_counter.fetch_add(1);
        // A result as long as the array means the path was cut, and a cut name must not be opened.
        if (snprintf(path, sizeof path, "%s%seng_%lu.dmp", directory, slash ? "" : "/", number) >= int(sizeof path))
            return false;
        // Exclusive and never through a link: a name in use is skipped.
        int f = open(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f >= 0) {
            fd = f;
            mem_free(file_name);
            file_name = mem_strdup(path);
            return true;
        }
        // Only a name in use is worth another number; other errors, such as a missing permission,
        // would repeat with each one.
        if (errno != EEXIST) return false;
    }
    return false;
}

void c_strm_engine_dump::write_data(uint8_t type, const void *data, uint32_t length) {
    // Held across header and data, so that records of different threads do not mix and the
    // sequence numbers in one file rise in file order.
    c_strm_lock_guard g(lock);
    if (fd < 0) return;
    uint8_t header[STRM_DUMP_HEADER];
    uint8_t code = strm_dump_link_code(connection ? connection->link_type() : 0);
    bool packet = type == STRM_DUMP_SENT || type == STRM_DUMP_RECEIVED;
    strm_dump_header(header, uint16_t(length), type, code, packet);
    // Without its header the payload could not be told apart from a record, so it is left out.
    if (!write_all(fd, header, sizeof header)) return;
    if (length) write_all(fd, data, length);
}

void c_strm_engine_dump::write_packet(uint8_t type, const uint8_t *packet, bool blank_body) {
    uint32_t length = strm_header_length(packet);
    if (!blank_body) return write_data(type, packet, length);
    uint8_t copy[65536];
    uint32_t header = strm_header_size(packet[0]);
    // A packet shorter than its header size would make length - header wrap in the memset below.
    if (header > length) header = length;
    memcpy(copy, packet, header);
    // The body is zeroed, not dropped, so the record still shows the packet's real length.
    memset(copy + header, 0, length - header);
    write_data(type, copy, length);
}

void c_strm_engine_dump::write_text(const char *text) {
    // The NUL is part of the payload, so an empty text gives a record of length 1.
    write_data(STRM_DUMP_TEXT, text, uint32_t(strlen(text) + 1));
}

void c_strm_engine_dump::write_connect(int mirroring) {
    // Three bytes and the 16-byte environment id make 19; without an environment the id stays
    // zero.
    uint8_t payload[19] = {2, uint8_t(mirroring ? 1 : 0), 1};
    c_strm_env *env = connection && connection->registry ? connection->registry->env : nullptr;
    if (env) memcpy(payload + 3, env->id, 16);
    write_data(STRM_DUMP_CONNECT, payload, sizeof payload);
}

void c_strm_engine_dump::write_message(uint32_t message_id, ...) {
    char text[256];
    va_list args;
    va_start(args, message_id);
    strm_vformat_message(text, sizeof text, message_id, args);
    va_end(args);
    write_text(text);
}

void c_strm_engine_dump::write_format(const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // Longer texts are cut to 255 characters and the NUL.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    write_text(text);
}

// ---- the connection's side ----

void c_strm_sconn::open_dump(const char *given) {
    if (!registry || !(registry->flags & c_strm_sconn_registry::F_SETTINGS)) return;
    char registry_dir[1024];
    registry->dump_dir_copy(registry_dir, sizeof registry_dir);
    const char *directory = given && *given ? given : nullptr;
    if (!directory) {
        directory = registry_dir[0] ? registry_dir : nullptr;
        // The size test makes sure that all four flag bytes are there to be read.
        if (appconnect && appconnect_size > AC_FLAGS + 3) {
            uint8_t major = appconnect[AC_MAJOR];
            uint16_t sub = uint16_t(appconnect[AC_SUB_VERSION] | appconnect[AC_SUB_VERSION + 1] << 8);
            uint32_t flags;
            memcpy(&flags, appconnect + AC_FLAGS, 4);
            // Flags count from version 2.6 on; a 2.5 client gets the registry's directory whatever
            // it sent. For newer clients AC_FLAG_DUMP outweighs both dump_on_request and
            // AC_FLAG_NO_DUMP.
            if (major > 2 || (major == 2 && sub > 5)) {
                // Flag 0x10 asks for a dump in the server's dump directory
                // only; without one configured it makes none.
                if (!(flags & AC_FLAG_DUMP) && (registry->settings.dump_on_request || (flags & AC_FLAG_NO_DUMP)))
                    directory = nullptr;
            }
        } else if (registry->settings.dump_on_request) {
            directory = nullptr;
        }
    }
    if (!directory) return;
    if (protocol != PROTO_CMDSEQ && protocol != PROTO_MIRROR) return;
    if (!dump) dump = new c_strm_engine_dump(this);
    if (dump->is_open()) return;
    if (!make_directory(directory) || !dump->create_in(directory)) {
        // A null dump is what the other methods test for, so a dump without a file is not left
        // behind.
        delete dump;
        dump = nullptr;
        return;
    }
    connection_info_text();
}

int c_strm_sconn::connection_info_text() {
    if (!dump) return 0;
    const char *kind = kind_name(link_type());
    if (protocol == PROTO_CMDSEQ || protocol == PROTO_MIRROR) dump->write_connect(protocol == PROTO_MIRROR);
    char address[51] = "";
    if (port && link) port->address_text(link->address_blob, address, sizeof address);
    char host[51] = "";
    // One byte less than the array is offered, so the zero at its end survives a host name that is
    // cut.
    gethostname(host, sizeof host - 1);
    // System name, release and version, at most 100 characters.
    char os[3 * sizeof(utsname::release) + 3] = "";
    struct utsname u;
    if (uname(&u) == 0) snprintf(os, sizeof os, "%s %s %s", u.sysname, u.release, u.version);
    os[100] = 0;
    char text[1024];
    int n;
    if (address[0])
        n = snprintf(text, sizeof text, "OVX Version: %d.%d.%d.%d\n\tPort: %s, Connected to: %s\n\tThis Machine: %s, OS: %s",
                     10, 0, 1, 3715, kind, address, host, os);
    else
        n = snprintf(text, sizeof text, "OVX Version: %d.%d.%d.%d\n\tPort: %s, Local Connection\n\tThis Machine: %s, OS: %s",
                     10, 0, 1, 3715, kind, host, os);
    dump->write_text(text);
    return n;
}

namespace {
// The list is looked for in the registry's directory even when the dump itself went to a directory
// given to open_dump. The longest path needs 1023 + 1 + 11 + 1 = 1036 bytes, which fits.
void append_list_line(c_strm_sconn_registry *registry, const char *line) {
    char directory[1024];
    registry->dump_dir_copy(directory, sizeof directory);
    if (!directory[0]) return;
    size_t n = strlen(directory);
    char path[1100];
    snprintf(path, sizeof path, "%s%s%s", directory, n && directory[n - 1] == '/' ? "" : "/", kListFile);
    // Only a list that exists is written, never through a link.
    int fd = open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    write_all(fd, line, strlen(line));
    close(fd);
}

void list_stamp(char *out, size_t size) {
    struct tm tm;
    uint32_t micros;
    local_now(&tm, &micros);
    snprintf(out, size, "%02d/%02d/%04d %02d:%02d:%02d.%09lu", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
             tm.tm_hour, tm.tm_min, tm.tm_sec, (unsigned long)micros);
}
}  // namespace

// Needs the dump object but not an open file, so the line is also written after the dump was
// closed.
void c_strm_sconn::dump_connect_line(const char *prefix, unsigned long id) {
    if (!dump || !registry) return;
    char stamp[64], line[1024];
    list_stamp(stamp, sizeof stamp);
    snprintf(line, sizeof line, "%s%s connected over %s, id %lu, file %s\n", stamp, prefix ? prefix : "",
             kind_name(link_type()), id, dump->file_name);
    append_list_line(registry, line);
}

void c_strm_sconn::dump_disconnect_line(const char *prefix, unsigned long id) {
    if (!dump || !registry) return;
    char stamp[64], line[1024];
    list_stamp(stamp, sizeof stamp);
    snprintf(line, sizeof line, "%s%s disconnected, id %lu\n", stamp, prefix ? prefix : "", id);
    append_list_line(registry, line);
}

void c_strm_sconn::dump_text(const char *text) {
    if (dump) dump->write_text(text);
}

void c_strm_sconn::dump_packet(uint8_t type, const uint8_t *packet) {
    // Spares the copying of a packet when nothing would be written; write_data tests the file
    // again under the lock.
    if (!dump || !dump->is_open()) return;
    // Until the login completed a body may hold a password: blanked.
    dump->write_packet(type, packet, state.load() < 3);
}
