// IP addresses, address texts and the interface list.
#include "engine/net/ip_address.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>

namespace {

// Turns address texts and host names into socket addresses and back, classifies and compares them,
// and keeps a cached list of the machine's interfaces. Texts pass the grammar checks first, then
// ip_resolve splits off the port and fills an IPAddress, which ip_format_sockaddr can print again.
// net_init must come first: it probes for IPv6, and until then IPv6 texts are refused and the
// interface list is built without IPv6 entries. net_interfaces builds the list on first use and
// the last net_term frees it, so entry pointers handed out are good only until then.
std::mutex g_module_mutex;  // the reference count
int g_users = 0;
// 1 once the first net_init could open an IPv6 socket. It decides whether ip_resolve accepts IPv6
// texts and uses getaddrinfo, and whether IPv6 interfaces are listed.
int g_ipv6 = 0;
std::mutex g_list_mutex;
// gethostbyname returns storage shared by the whole process, so the call and the copying of its
// result happen under this lock.
std::mutex g_resolver_mutex;
// Owned here and guarded by g_list_mutex. A g_list_count of 0 means the list is still to be built.
NetworkInterface_list *g_list = nullptr;
int g_list_count = 0;

// These four helpers view the same storage as one family's structure and check nothing, so the
// caller must know the family before it touches fields the two do not share.
sockaddr_in *v4(IPAddress *a) { return reinterpret_cast<sockaddr_in *>(a->storage); }
const sockaddr_in *v4(const IPAddress *a) { return reinterpret_cast<const sockaddr_in *>(a->storage); }
sockaddr_in6 *v6(IPAddress *a) { return reinterpret_cast<sockaddr_in6 *>(a->storage); }
const sockaddr_in6 *v6(const IPAddress *a) { return reinterpret_cast<const sockaddr_in6 *>(a->storage); }

// A decimal number of digits only, at most `max`; p is left after it.
bool read_number(const char *&p, unsigned long max, int max_digits = 10) {
    // Requiring a digit first rules out the signs and leading spaces that strtoul would accept.
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    unsigned long v = 0;
    int n = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + unsigned(*p - '0');
        // Checked at every digit, so v cannot overflow however long the text is. With a maximum of
        // 255 and 3 digits, "256" fails on its value and "0001" on its length.
        if (++n > max_digits || v > max) return false;
        ++p;
    }
    return true;
}

bool is_hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// ---- module ----

int net_init() {
    std::lock_guard<std::mutex> g(g_module_mutex);
    // Only the first user probes. Opening a socket shows whether the system supports the family,
    // and the socket is closed again at once.
    if (g_users++ == 0) {
        int fd = socket(AF_INET6, SOCK_STREAM, 6);
        g_ipv6 = fd >= 0 ? 1 : 0;
        if (fd >= 0) close(fd);
    }
    return 1;
}

// Each net_init needs one net_term. The result is the number of users left, and a call without a
// matching net_init returns 0 and changes nothing.
int net_term() {
    std::lock_guard<std::mutex> g(g_module_mutex);
    if (g_users == 0) return 0;
    if (--g_users == 0) {
        // The list lock is taken inside the module lock. Code that ever needs both must keep this
        // order or risk a deadlock.
        std::lock_guard<std::mutex> l(g_list_mutex);
        if (g_list) {
            while (NetworkInterface *n = g_list->first()) delete n;
            delete g_list;
            g_list = nullptr;
        }
        g_list_count = 0;
    }
    return g_users;
}

int net_ipv6_available() { return g_ipv6; }

// ---- IPAddress ----

IPAddress::IPAddress() : length(IP_STORAGE_SIZE), valid(0), ipv6(0) { memset(storage, 0, sizeof storage); }

IPAddress::IPAddress(uint32_t host_order_ipv4) : IPAddress() { SetIPv4(host_order_ipv4); }

IPAddress::IPAddress(const struct sockaddr *address, uint32_t len) : IPAddress() { SetFromSockaddr(address, len); }

// The length is set before parsing so that a text that fails leaves an invalid, zeroed address
// with an IPv4 length instead of the full storage size.
IPAddress::IPAddress(const char *text) : IPAddress() {
    length = sizeof(sockaddr_in);
    Parse(text);
}

// The link base is built fresh instead of copied, so a copy of an address that sits in a list is
// not itself a member of that list.
IPAddress::IPAddress(const IPAddress &other) : c_utils_link() { CopyFrom(other); }

IPAddress &IPAddress::operator=(const IPAddress &other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

// Copies at most the storage size and derives both flags from the family. A null address, a length
// too short to hold the family, or a family other than IPv4 and IPv6 gives an invalid address. The
// source must not lie in this object's own storage, which is cleared before the copy.
void IPAddress::SetFromSockaddr(const struct sockaddr *address, uint32_t len) {
    memset(storage, 0, sizeof storage);
    if (len > sizeof storage) len = sizeof storage;
    if (address && len) memcpy(storage, address, len);
    length = len;
    int family = len >= sizeof(sa_family_t) ? Family() : 0;
    valid = family == AF_INET || family == AF_INET6;
    ipv6 = family == AF_INET6;
}

// ip_resolve writes to the address only when it succeeds, so after a failure the old bytes remain
// and only valid drops to 0. Host names are accepted too, so the call may wait on a name lookup.
int IPAddress::Parse(const char *text) {
    valid = ip_resolve(text, this, IP_WANT_EITHER);
    ipv6 = Family() == AF_INET6;
    return valid;
}

void IPAddress::CopyFrom(const IPAddress &other) {
    memcpy(storage, other.storage, sizeof storage);
    length = other.length;
    valid = other.valid;
    ipv6 = other.ipv6;
}

// Setting the flag derives ipv6 again from the stored family; clearing it leaves ipv6 as it was.
void IPAddress::SetValid(int flag) {
    valid = flag;
    if (flag) ipv6 = Family() == AF_INET6;
}

uint32_t IPAddress::HostOrderIPv4() const {
    if (!valid || ipv6) return 0xFFFFFFFFu;
    return ntohl(v4(this)->sin_addr.s_addr);
}

// Clears the whole storage, so a port set earlier is lost; SetPort has to come after this call.
void IPAddress::SetIPv4(uint32_t host_order) {
    memset(storage, 0, sizeof storage);
    v4(this)->sin_family = AF_INET;
    v4(this)->sin_addr.s_addr = htonl(host_order);
    length = sizeof(sockaddr_in);
    valid = 1;
    ipv6 = 0;
}

// The IPv6 form goes through Parse, so it becomes valid only when net_init has found IPv6.
void IPAddress::SetAny(int want_ipv6) {
    if (want_ipv6) {
        length = sizeof(sockaddr_in);
        Parse("::");
    } else {
        SetIPv4(0);
    }
}

void IPAddress::SetPort(uint16_t port) {
    // Both families keep the port at the same offset.
    v4(this)->sin_port = htons(port);
}

uint16_t IPAddress::Port() const { return valid ? ntohs(v4(this)->sin_port) : 0; }

void IPAddress::SetScopeId(uint32_t scope) {
    // Does nothing on an IPv4 address, so the address must be filled in before its scope is set.
    if (ipv6) v6(this)->sin6_scope_id = scope;
}

uint32_t IPAddress::ScopeId() const { return ipv6 ? v6(this)->sin6_scope_id : 0; }

bool IPAddress::IsIPv4Value(uint32_t host_order) const {
    // The flags are tested first because HostOrderIPv4 gives 0xFFFFFFFF for invalid and IPv6
    // addresses, which would otherwise match 255.255.255.255.
    return valid && !ipv6 && HostOrderIPv4() == host_order;
}

bool IPAddress::IsLoopback() const {
    if (!valid) return false;
    if (ipv6) return IN6_IS_ADDR_LOOPBACK(&v6(this)->sin6_addr);
    return HostOrderIPv4() == 0x7F000001u;
}

bool IPAddress::IsAnyIPv6() const { return Equals(IPAddress("::")); }
bool IPAddress::IsAnyIPv4() const { return Equals(IPAddress("0.0.0.0")); }

int IPAddress::IPv6Kind() const {
    if (!valid || !ipv6) return IP6_NOT_IPV6;
    const uint8_t *b = v6(this)->sin6_addr.s6_addr;
    bool zero10 = true;
    for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
    if (zero10) {
        if (b[10] == 0xFF && b[11] == 0xFF) return IP6_V4_MAPPED;
        if (b[10] == 0 && b[11] == 0) return IP6_V4_COMPATIBLE;
    }
    uint8_t b0 = b[0];
    if (b0 == 1 || (b0 >= 6 && b0 <= 31) || (b0 >= 64 && b0 <= 253)) return IP6_UNASSIGNED;
    if (b0 >= 32 && b0 <= 63) return IP6_GLOBAL;
    // The second byte splits this range: fe80 up to febf is link-local and fec0 up to feff is
    // site-local. For fe80::1 it is 0x80, which is not below 0x80 but is below 0xC0, hence
    // link-local.
    if (b0 == 254) return b[1] < 0x80 ? IP6_UNASSIGNED : b[1] < 0xC0 ? IP6_LINK_LOCAL : IP6_SITE_LOCAL;
    if (b0 == 255) return IP6_MULTICAST;
    // What is left here is a first byte of 0, or of 2 to 5.
    return IP6_RESERVED;
}

IPAddress IPAddress::ToIPv4() const {
    int kind = IPv6Kind();
    if (kind == IP6_V4_MAPPED || kind == IP6_V4_COMPATIBLE) {
        const uint8_t *b = v6(this)->sin6_addr.s6_addr;
        return IPAddress(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
    }
    IPAddress none(0u);
    none.valid = 0;
    return none;
}

// Compares addresses without their ports. An invalid address equals nothing, not even itself.
// Across families the IPv6 side must be mapped or compatible; it is converted and the test runs
// once more with two IPv4 addresses.
bool IPAddress::Equals(const IPAddress &other) const {
    if (!valid || !other.valid) return false;
    if (ipv6 == other.ipv6) {
        // Works on copies because the port, flow information and possibly the scope are cleared
        // before the bytes are compared.
        IPAddress a(*this), b(other);
        a.SetPort(0);
        b.SetPort(0);
        if (ipv6) {
            v6(&a)->sin6_flowinfo = 0;
            v6(&b)->sin6_flowinfo = 0;
            // A scope of 0 on either side matches any scope. So fe80::1 equals both fe80::1%2 and
            // fe80::1%3, while those two differ; equality here is not transitive.
            if (v6(&a)->sin6_scope_id == 0 || v6(&b)->sin6_scope_id == 0) {
                v6(&a)->sin6_scope_id = 0;
                v6(&b)->sin6_scope_id = 0;
            }
        }
        uint32_t n = length < other.length ? length : other.length;
        return memcmp(a.storage, b.storage, n) == 0;
    }
    const IPAddress &six = ipv6 ? *this : other;
    const IPAddress &four = ipv6 ? other : *this;
    int kind = six.IPv6Kind();
    if (kind != IP6_V4_MAPPED && kind != IP6_V4_COMPATIBLE) return false;
    return six.ToIPv4().Equals(four);
}

int IPAddress::Format(char *buffer, size_t size, int with_port, int with_scope) const {
    // The buffer is left untouched for an invalid address, so callers that read it regardless must
    // empty it themselves, as ip_format_text does.
    if (!valid) return 0;
    return ip_format_sockaddr(Sockaddr(), length, buffer, size, with_port, with_scope);
}

IPAddress *IPAddress::Clone() const { return new IPAddress(*this); }

// ---- text grammars ----

int ip_text_is_ipv4(const char *text, int allow_port) {
    if (!text) return 0;
    const char *p = text;
    if (!read_number(p, 255, 3)) return 0;
    for (int dot = 0; dot < 3; ++dot) {
        if (*p != '.') return 0;
        ++p;
        if (!read_number(p, 255, 3)) return 0;
    }
    if (*p == '\0') return 1;
    if (*p != ':' || !allow_port) return 0;
    ++p;
    if (!read_number(p, 65535, 5)) return 0;
    return *p == '\0';
}

// One pass over the text with a state for each part: an optional opening parenthesis, hex groups,
// an optional dotted IPv4 tail, an optional "%scope", the closing parenthesis and a port. A port
// needs the parentheses, as in "(fe80::1%2):1433", since a bare colon would read as one more
// group. The colon count at the end settles whether the number of groups is right.
int ip_text_is_ipv6(const char *text, int allow_port) {
    if (!text || !strchr(text, ':')) return 0;
    int colons = 0, group_digits = 0;
    bool doubled = false, tail = false, paren = false, closed = false, scope = false;
    const char *group_start = text;
    const char *p = text;
    // A colon that ends an empty group must be half of "::".
    auto empty_group_ok = [&](const char *colon) {
        return (colon > text && colon[-1] == ':') || colon[1] == ':';
    };
    for (; *p; ++p) {
        char c = *p;
        if (closed) {
            // After the closing parenthesis only a port may follow, and it must run to the end of
            // the text.
            if (!allow_port || c != ':') return 0;
            const char *q = p + 1;
            if (!read_number(q, 65535, 5)) return 0;
            if (*q != '\0') return 0;
            // Steps back one character so that the loop's own increment lands on the terminator.
            p = q - 1;
            continue;
        }
        if (scope) {
            // A scope is made of letters and digits only, so an interface name with a dot or a
            // hyphen is refused here.
            if (isalnum(static_cast<unsigned char>(c))) continue;
            if (c == ')' && paren && p[-1] != '%') {
                closed = true;
                continue;
            }
            return 0;
        }
        if (c == '(') {
            // With no digits, colons or tail seen yet, the parenthesis can stand only at the very
            // start.
            if (paren || group_digits > 0 || colons > 0 || tail) return 0;
            paren = true;
            group_start = p + 1;
            continue;
        }
        if (c == ':') {
            if (tail) return 0;
            if (group_digits == 0 && !empty_group_ok(p)) return 0;
            if (p > text && p[-1] == ':') {
                // A second "::" would leave the length of both gaps open, so "1::2::3" is refused,
                // and ":::" with it.
                if (doubled) return 0;
                doubled = true;
            }
            // Eight colons only where "::" opens or closes the text and
            // stands for one group ("::2:3:4:5:6:7:8", "1:2:3:4:5:6:7::").
            if (++colons > 8) return 0;
            group_digits = 0;
            group_start = p + 1;
            continue;
        }
        if (c == '.') {
            if (tail || group_digits == 0) return 0;
            for (const char *q = group_start; q < p; ++q)
                if (!isdigit(static_cast<unsigned char>(*q))) return 0;
            const char *end = group_start;
            while (isdigit(static_cast<unsigned char>(*end)) || *end == '.') ++end;
            size_t n = size_t(end - group_start);
            // Keeps the copy and its terminator inside part.
            if (n > 58) return 0;
            char part[60];
            memcpy(part, group_start, n);
            part[n] = '\0';
            if (!ip_text_is_ipv4(part, 0)) return 0;
            tail = true;
            // Resumes after the whole tail. From there only "%" or ")" may follow, because the
            // other branches refuse once tail is set.
            p = end - 1;
            continue;
        }
        if (c == '%') {
            if (p == text) return 0;
            // A single colon before the scope would leave a group unfinished, while "::" may end
            // the address. The position test keeps p[-2] inside the text.
            if (p[-1] == ':' && !(p - 1 > text && p[-2] == ':')) return 0;
            if (!isalnum(static_cast<unsigned char>(p[1]))) return 0;
            scope = true;
            continue;
        }
        if (c == ')') {
            if (!paren || colons < 2) return 0;
            if (p[-1] == ':' && !(p - 1 > text && p[-2] == ':')) return 0;
            closed = true;
            continue;
        }
        if (is_hex(c) && !tail) {
            if (++group_digits > 4) return 0;
            continue;
        }
        return 0;
    }
    if (paren && !closed) return 0;
    if (!scope && !closed && p > text && p[-1] == ':' && !(p - 1 > text && p[-2] == ':')) return 0;
    if (tail) return doubled ? colons <= 6 : colons == 6;
    // Parentheses and scope are cut off before looking for "::" at either end. "(1:2:3:4:5:6:7::)"
    // passes, while "1::3:4:5:6:7:8:9" also has eight colons but already names eight groups and is
    // refused.
    if (colons == 8) {
        const char *start = text + (*text == '(' ? 1 : 0);
        const char *end = p;
        if (closed) end = strchr(text, ')');
        else if (scope) end = strchr(text, '%');
        return doubled && (strncmp(start, "::", 2) == 0 || (end - start >= 2 && strncmp(end - 2, "::", 2) == 0));
    }
    // Eight full groups have seven colons; fewer are enough only where "::" fills the gap.
    return colons == 7 || (doubled && colons < 7);
}

int ip_text_is_numeric(const char *text, int allow_port) {
    return ip_text_is_ipv4(text, allow_port) || ip_text_is_ipv6(text, allow_port);
}

uint16_t ip_text_port(const char *text) {
    if (!text) return 0;
    const char *from = text;
    // In the parenthesised form the search starts at the closing parenthesis, so the colons of the
    // address are passed over: "(::1):1433" gives 1433.
    if (*text == '(' || (ip_text_is_ipv6(text, 1) && strchr(text, ')'))) {
        const char *close = strchr(text, ')');
        if (close) from = close;
    }
    const char *colon = strchr(from, ':');
    if (!colon) return 0;
    // Spaces after the colon are skipped, so "host: 1433" gives 1433. A result of 0 also means
    // that no port was found.
    const char *p = colon + 1;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    return uint16_t(strtoul(p, nullptr, 10));
}

// ---- resolution ----

int ip_resolve(const char *text, IPAddress *address, int wanted) {
    if (!text || !address) return 0;
    bool is4 = ip_text_is_ipv4(text, 1);
    bool is6 = !is4 && ip_text_is_ipv6(text, 1);
    if (is6 && !g_ipv6) return 0;

    // The host part and the port after it.
    char host[256];
    size_t n = 0;
    const char *p = text;
    if (is6) {
        if (*p == '(') ++p;
        while (*p && *p != ')' && n < sizeof host - 1) host[n++] = *p++;
        if (*p == ')') ++p;
    } else {
        while (*p && *p != ':' && n < sizeof host - 1) host[n++] = *p++;
    }
    host[n] = '\0';
    if (*p && *p != ':') return 0;  // longer than a host part may be
    uint16_t port = 0;
    if (*p == ':') {
        const char *q = p + 1;
        if (!read_number(q, 65535, 5) || *q != '\0') return 0;
        port = uint16_t(strtoul(p + 1, nullptr, 10));
    }
    if (host[0] == '\0') return 0;

    int stored = 0;
    // Stored directly, ahead of the lookups and whichever family is wanted.
    if (strcmp(host, "255.255.255.255") == 0) {
        address->SetIPv4(0xFFFFFFFFu);
        if (port) address->SetPort(port);
        return 1;
    }
    bool numeric = is4 || is6;
    if (g_ipv6) {
        uint32_t scope = 0;
        // The scope may be an interface name or an index, and the name is tried first. With eth0
        // at index 2, "fe80::1%eth0" and "fe80::1%2" both give scope 2 and the host "fe80::1". An
        // unknown suffix stays in the host text for getaddrinfo to judge.
        if (char *pct = strchr(host, '%')) {
            const char *suffix = pct + 1;
            unsigned idx = if_nametoindex(suffix);
            if (idx == 0) {
                char *end = nullptr;
                unsigned long v = strtoul(suffix, &end, 10);
                char name[IF_NAMESIZE];
                // A number counts only if it is the whole suffix and an interface with that index
                // exists.
                if (end && *end == '\0' && end != suffix && v > 0 && if_indextoname(unsigned(v), name)) idx = unsigned(v);
            }
            if (idx) {
                scope = idx;
                *pct = '\0';
            }
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Naming one socket type keeps getaddrinfo from returning each address once per type.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = 6;
        // Numeric texts are only converted and never sent to a name server.
        hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
        addrinfo *res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0) return 0;
        bool first = true;
        for (addrinfo *r = res; r; r = r->ai_next) {
            bool ok = (r->ai_family == AF_INET && wanted != IP_WANT_IPV6) ||
                      (r->ai_family == AF_INET6 && wanted != IP_WANT_IPV4);
            if (ok) {
                address->SetFromSockaddr(r->ai_addr, uint32_t(r->ai_addrlen));
                // The scope is applied only when the accepted entry is the first result.
                if (first && scope && r->ai_family == AF_INET6) address->SetScopeId(scope);
                stored = 1;
                // Leaves the loop instead of returning, so that the result list is still freed
                // below.
                break;
            }
            first = false;
        }
        freeaddrinfo(res);
    }
    // Reached without IPv6 support, or when getaddrinfo returned nothing of the wanted family. An
    // IPv6 text finds no branch here and the result stays 0.
    if (!stored && wanted != IP_WANT_IPV6) {
        if (is4) {
            in_addr_t a = inet_addr(host);
            address->SetIPv4(ntohl(a));
            stored = 1;
        } else if (!is6) {
            std::lock_guard<std::mutex> g(g_resolver_mutex);
            hostent *h = gethostbyname(host);
            if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0]) return 0;
            uint32_t a;
            // Copied out while the lock is held, since the next lookup may overwrite the result.
            memcpy(&a, h->h_addr_list[0], 4);
            address->SetIPv4(ntohl(a));
            stored = 1;
        }
    }
    // Set last, because filling in the address has overwritten the port field.
    if (stored) address->SetPort(port);
    return stored;
}

int ip_resolve_with_port(const char *text, uint16_t port, IPAddress *address) {
    if (!ip_resolve(text, address, IP_WANT_EITHER)) return 0;
    // Replaces a port that the text itself may carry.
    address->SetPort(port);
    return 1;
}

// ---- formatting ----

int ip_format_sockaddr(const struct sockaddr *address, uint32_t length, char *buffer, size_t size, int with_port,
                       int with_scope) {
    if (size == 0 || !buffer) return 0;
    // Emptied before the checks, so a failure from here on leaves a terminated text.
    buffer[0] = '\0';
    if (!address || length < sizeof(sa_family_t)) return 0;
    char text[60] = {};
    int family = address->sa_family;
    const void *raw = family == AF_INET6 ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr)
                                         : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(address)->sin_addr);
    // Tries three conversions in turn: inet_ntop, then getnameinfo for what it refuses, then
    // inet_ntoa.
    if (!inet_ntop(family, raw, text, sizeof text)) {
        if (getnameinfo(address, socklen_t(length), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
            const char *t = inet_ntoa(reinterpret_cast<const sockaddr_in *>(address)->sin_addr);
            snprintf(text, sizeof text, "%s", t ? t : "");
        }
    }
    bool six = ip_text_is_ipv6(text, 0);
    uint16_t port = ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
    char out[IP_TEXT_SIZE];
    size_t n = 0;
    // Adds a piece whole or not at all, and always leaves room for the terminator.
    auto put = [&](const char *s) {
        size_t k = strlen(s);
        if (n + k >= sizeof out) return false;
        memcpy(out + n, s, k + 1);
        n += k;
        return true;
    };
    if (six && with_port && !put("(")) return 0;
    if (six && !with_scope) {
        // getnameinfo may have added a scope of its own, which is removed when the caller wants
        // none.
        if (char *pct = strchr(text, '%')) *pct = '\0';
    }
    if (!put(text)) return 0;
    if (six && with_scope && !strchr(text, '%') && family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        uint32_t scope = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_scope_id;
        // Scopes outside 1 to 999 are left out of the text without an error.
        if (scope >= 1 && scope <= 999) {
            char s[16];
            snprintf(s, sizeof s, "%%%u", scope);
            if (!put(s)) return 0;
        }
    }
    if (with_port) {
        char s[16];
        snprintf(s, sizeof s, "%s:%u", six ? ")" : "", unsigned(port));
        if (!put(s)) return 0;
    }
    if (n >= size) {
        memcpy(buffer, out, size - 1);
        buffer[size - 1] = '\0';
        return 0;
    }
    memcpy(buffer, out, n + 1);
    return 1;
}

int ip_format_text(const char *text, char *buffer, size_t size) {
    IPAddress a(text);
    if (!a.valid) {
        if (size) buffer[0] = '\0';
        return 0;
    }
    return a.Format(buffer, size, 0, 1);
}

int ip_format_text_port(const char *text, uint16_t port, char *buffer, size_t size) {
    IPAddress a(text);
    if (!a.valid) {
        if (size) buffer[0] = '\0';
        return 0;
    }
    a.SetPort(port);
    return a.Format(buffer, size, 1, 1);
}

IPAddress ip_loopback(int prefer_ipv6) {
    if (prefer_ipv6 && g_ipv6) return IPAddress("::1");
    return IPAddress(0x7F000001u);
}

const char *ip_class_letter(const struct sockaddr *address, uint32_t length) {
    if (!address || length < sizeof(sockaddr_in) || address->sa_family != AF_INET) return "";
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr);
    if ((a >> 31) == 0) return "A";
    if ((a >> 30) == 2) return "B";
    if ((a >> 29) == 6) return "C";
    return "";
}

IPAddress ip_class_netmask(const IPAddress &address) {
    const char *c = address.valid ? ip_class_letter(address.Sockaddr(), address.length) : "";
    if (strcmp(c, "A") == 0) return IPAddress(0xFF000000u);
    if (strcmp(c, "B") == 0) return IPAddress(0xFFFF0000u);
    if (strcmp(c, "C") == 0) return IPAddress(0xFFFFFF00u);
    // Without a class each bit belongs to the network, so the broadcast derived from this mask is
    // the address itself.
    return IPAddress(0xFFFFFFFFu);
}

IPAddress ip_class_broadcast(const IPAddress &address) {
    if (address.ipv6) {
        IPAddress b("ff02::1");
        b.SetScopeId(address.ScopeId());
        return b;
    }
    uint32_t host = address.HostOrderIPv4();
    if (!address.valid || host == 0) return IPAddress(0xFFFFFFFFu);
    uint32_t mask = ip_class_netmask(address).HostOrderIPv4();
    return IPAddress((host & mask) | ~mask);
}

bool ip_same_subnet(const NetworkInterface &interface, const IPAddress &address) {
    if (address.ipv6) return false;
    uint32_t mask = interface.netmask.HostOrderIPv4();
    return (interface.address.HostOrderIPv4() & mask) == (address.HostOrderIPv4() & mask);
}

// ---- interfaces ----

void NetworkInterface::SetAddress(const struct sockaddr *a, uint32_t len) {
    address.SetFromSockaddr(a, len);
    ipv4_entry = 1;
    ipv6_entry = address.ipv6;
    if (address.ipv6) {
        broadcast = IPAddress("ff02::1");
        broadcast.SetScopeId(address.ScopeId());
        netmask = IPAddress();
    } else {
        broadcast = ip_class_broadcast(address);
        netmask = ip_class_netmask(address);
    }
}

void NetworkInterface::SetFromIPAddress(const IPAddress &a) {
    SetAddress(a.Sockaddr(), a.length);
    ipv4_entry = 1;
    ipv6_entry = a.ipv6;
}

// Copies the data fields but not the list link, so the target stays in whatever list it is in.
void NetworkInterface::CopyTo(NetworkInterface *other) const {
    other->address = address;
    other->netmask = netmask;
    other->broadcast = broadcast;
    other->index = index;
    memcpy(other->name, name, sizeof name);
    other->flags = flags;
    other->ipv4_entry = ipv4_entry;
    other->ipv6_entry = ipv6_entry;
}

bool NetworkInterface::IsLoopback() const {
    // Nonzero flags decide alone; the address is looked at only when they are 0.
    if (flags) return (flags & 8) != 0;
    return address.IsLoopback();
}

// Completes an entry from its name through ioctl calls on a throwaway IPv4 socket. Flags and
// address already set are kept. It fails when the name is too long or the interface has no IPv4
// address, and fields filled before the failure stay set.
bool NetworkInterface::Fill() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    bool ok = false;
    ifreq r{};
    if (strlen(name) < sizeof r.ifr_name) {
        strncpy(r.ifr_name, name, sizeof r.ifr_name - 1);
        ok = true;
        if (flags == 0) {
            if (ioctl(fd, SIOCGIFFLAGS, &r) < 0)
                ok = false;
            else
                flags = r.ifr_flags & 0xFFFF;
        }
    }
    if (ok) {
        index = int(if_nametoindex(name));
        if (!address.valid) {
            if (ioctl(fd, SIOCGIFADDR, &r) < 0)
                ok = false;
            else
                address.SetFromSockaddr(&r.ifr_addr, sizeof(sockaddr_in));
        }
    }
    if (ok) {
        if (ioctl(fd, SIOCGIFNETMASK, &r) == 0) {
            // SetFromSockaddr treats family 0 as invalid, so a mask delivered without a family is
            // marked as IPv4 first.
            if (r.ifr_netmask.sa_family == 0) r.ifr_netmask.sa_family = AF_INET;
            netmask.SetFromSockaddr(&r.ifr_netmask, sizeof(sockaddr_in));
        }
        if ((flags & IFF_BROADCAST) && ioctl(fd, SIOCGIFBRDADDR, &r) == 0) {
            if (r.ifr_broadaddr.sa_family == 0) r.ifr_broadaddr.sa_family = AF_INET;
            broadcast.SetFromSockaddr(&r.ifr_broadaddr, sizeof(sockaddr_in));
        } else {
            uint32_t mask = netmask.valid ? netmask.HostOrderIPv4() : 0xFFFFFFFFu;
            broadcast = IPAddress((address.HostOrderIPv4() & mask) | ~mask);
        }
        ipv4_entry = 1;
        ipv6_entry = 0;
    }
    close(fd);
    return ok;
}

bool net_parse_if_inet6_line(const char *line, char hex[33], unsigned *index, unsigned *prefix, unsigned *scope,
                             unsigned *flags, char *name, size_t name_size) {
    // The name is read whole: interface names may be as long as the system
    // allows (IF_NAMESIZE - 1), longer than any fixed small field.
    char n[IF_NAMESIZE + 1];
    char h[40];
    // Reads one character more of the name than is allowed, so an overlong name is noticed and
    // refused below instead of being cut silently. On failure some of the output values may
    // already be written.
    int got = sscanf(line, "%39s %x %x %x %x %16s", h, index, prefix, scope, flags, n);
    if (got != 6 || strlen(h) != 32 || strlen(n) >= IF_NAMESIZE) return false;
    for (int i = 0; i < 32; ++i)
        if (!is_hex(h[i])) return false;
    memcpy(hex, h, 33);
    if (name_size == 0) return false;
    snprintf(name, name_size, "%s", n);
    return true;
}

namespace {

void build_list(NetworkInterface_list *list) {
    if (FILE *f = fopen("/proc/net/dev", "r")) {
        char line[1024];
        while (fgets(line, sizeof line, f)) {
            char *colon = strchr(line, ':');
            // Interface lines have a colon after the name; the heading lines have none and are
            // skipped.
            if (!colon) continue;
            char *p = line;
            while (isspace(static_cast<unsigned char>(*p))) ++p;
            size_t n = size_t(colon - p);
            NetworkInterface *e = new NetworkInterface;
            if (n >= sizeof e->name) n = sizeof e->name - 1;
            memcpy(e->name, p, n);
            e->name[n] = '\0';
            e->ipv4_entry = 1;
            // Interfaces without an IPv4 address fail here and are dropped; their IPv6 addresses
            // are still picked up below.
            if (e->Fill())
                list->append(e);
            else
                delete e;
        }
        fclose(f);
    }
    if (g_ipv6) {
        if (FILE *f = fopen("/proc/net/if_inet6", "r")) {
            char line[1024];
            while (fgets(line, sizeof line, f)) {
                char hex[33], name[IF_NAMESIZE];
                unsigned index, prefix, scope, flags;
                if (!net_parse_if_inet6_line(line, hex, &index, &prefix, &scope, &flags, name, sizeof name)) continue;
                char text[48];
                // The file gives 32 hex digits without separators; colons are put in after every
                // four so that the text can be parsed as an address.
                snprintf(text, sizeof text, "%.4s:%.4s:%.4s:%.4s:%.4s:%.4s:%.4s:%.4s", hex, hex + 4, hex + 8, hex + 12,
                         hex + 16, hex + 20, hex + 24, hex + 28);
                NetworkInterface *e = new NetworkInterface;
                e->address = IPAddress(text);
                if (!e->address.valid) {
                    delete e;
                    continue;
                }
                // The scope is the interface index. Equals takes a scope of 0 as matching any, so
                // a search with an address that carries no scope still finds this entry.
                e->address.SetScopeId(index);
                e->index = int(index);
                if (e->address.IsLoopback()) {
                    e->broadcast = e->address;
                } else {
                    e->broadcast = IPAddress("ff02::1");
                    e->broadcast.SetScopeId(index);
                }
                e->flags = int(flags);
                e->ipv4_entry = 0;
                e->ipv6_entry = 1;
                snprintf(e->name, sizeof e->name, "%s", name);
                list->append(e);
            }
            fclose(f);
        }
    }
    bool loopback = false;
    for (NetworkInterface *e = list->first(); e; e = list->after(e)) loopback = loopback || e->IsLoopback();
    // Makes up loopback entries when none was found. This also means a built list is never empty,
    // so its count cannot stay at 0 and cause a second build.
    if (!loopback) {
        NetworkInterface *e = new NetworkInterface;
        snprintf(e->name, sizeof e->name, "lo0");
        e->address = IPAddress(0x7F000001u);
        e->netmask = IPAddress(0xFF000000u);
        e->broadcast = IPAddress(0x7FFFFFFFu);
        e->ipv4_entry = 1;
        list->append(e);
        if (g_ipv6) {
            e = new NetworkInterface;
            snprintf(e->name, sizeof e->name, "lo0");
            e->address = IPAddress("::1");
            e->broadcast = e->address;
            e->ipv6_entry = 1;
            list->append(e);
        }
    }
}

}  // namespace

// Builds the list once and then returns the same one, so interface changes are not seen until the
// last net_term has dropped it. The list stays owned by this module and the caller must not free
// it.
NetworkInterface_list *net_interfaces(int *count) {
    std::lock_guard<std::mutex> g(g_list_mutex);
    if (g_list_count == 0) {
        if (!g_list) g_list = new NetworkInterface_list;
        build_list(g_list);
        int n = 0;
        for (NetworkInterface *e = g_list->first(); e; e = g_list->after(e)) ++n;
        g_list_count = n;
    }
    if (count) *count = g_list_count;
    return g_list;
}

// Returns the first entry with this address, ignoring ports. The walk runs after net_interfaces
// has released its lock, so the caller must still hold its net_init use.
NetworkInterface *net_find_interface(const IPAddress &address) {
    NetworkInterface_list *list = net_interfaces(nullptr);
    for (NetworkInterface *e = list->first(); e; e = list->after(e))
        if (e->address.Equals(address)) return e;
    return nullptr;
}

bool net_is_local_address(const IPAddress &address) { return net_find_interface(address) != nullptr; }

bool net_is_local_sockaddr(const struct sockaddr *address, uint32_t length) {
    return net_is_local_address(IPAddress(address, length));
}

bool net_is_local_text(const char *text) {
    if (!text || !*text) return false;
    char formatted[59];
    ip_format_text(text, formatted, sizeof formatted);
    // Tested on the resolved form, so a name such as "localhost" that resolves to loopback counts
    // as local. Other host names are refused by the numeric check that follows.
    if (strcmp(formatted, "127.0.0.1") == 0 || strcmp(formatted, "::1") == 0) return true;
    if (!ip_text_is_numeric(text, 0)) return false;
    return net_find_interface(IPAddress(formatted)) != nullptr;
}

NetworkInterface *net_find_interface_by_name(const char *name) {
    if (!name || !*name) return nullptr;
    std::lock_guard<std::mutex> g(g_list_mutex);
    // Unlike the search by address, this does not build the list, so it finds nothing until
    // net_interfaces has run.
    if (!g_list) return nullptr;
    // IPv4 entries were appended first, so for a name with both families the IPv4 entry is
    // returned.
    for (NetworkInterface *e = g_list->first(); e; e = g_list->after(e))
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

// Counts the lines of the system's tables without touching the cached list. Interfaces that
// net_interfaces drops for lack of an address are counted too, so the two numbers can differ. A
// missing IPv6 table adds nothing, and -1 means the device table could not be opened.
int net_count_interface_entries() {
    FILE *f = fopen("/proc/net/dev", "r");
    if (!f) return -1;
    int n = 0;
    char line[1024];
    while (fgets(line, sizeof line, f)) n += strchr(line, ':') ? 1 : 0;
    fclose(f);
    if (FILE *g = fopen("/proc/net/if_inet6", "r")) {
        while (fgets(line, sizeof line, g)) ++n;
        fclose(g);
    }
    return n;
}
