// IP addresses and the local network interfaces. IPAddress holds one IPv4 or
// IPv6 socket address (a sockaddr_in or sockaddr_in6 in 128 bytes of
// storage) with its length and its valid and IPv6 marks; every network part
// of the server passes addresses in this form. The text functions recognise,
// resolve and write address texts:
//   IPv4            10.1.2.3, with a port 10.1.2.3:2638
//   IPv6            fe80::1, fe80::1%eth0, ::ffff:10.1.2.3
//   IPv6 with port  (fe80::1%2):2638 (the parenthesised form)
//   host names      myhost, myhost:2638
// The interface list is read from /proc/net/dev (IPv4, through the interface
// ioctls) and /proc/net/if_inet6 once, on first use, and kept until the last
// net_term. Failures answer 0 or none; nothing here raises.
// Concurrency: the list is built under its mutex and read without it (it
// does not change while the module lives); gethostbyname runs under the
// resolver mutex.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "utils/containers/c_utils_list.h"

class Socket;

// The address module: reference-counted; the first net_init detects IPv6.
int net_init();
// The remaining count; the call that reaches 0 frees the interface list.
int net_term();
int net_ipv6_available();

// IPv6 address kinds (IPAddress::IPv6Kind).
enum : int {
    IP6_NOT_IPV6 = 0,
    IP6_RESERVED = 1,
    IP6_UNASSIGNED = 2,
    IP6_GLOBAL = 3,
    IP6_LINK_LOCAL = 4,
    IP6_SITE_LOCAL = 5,
    IP6_MULTICAST = 6,
    IP6_V4_MAPPED = 7,
    IP6_V4_COMPATIBLE = 8,
};

constexpr size_t IP_STORAGE_SIZE = 128;
// Room for any formatted address with port and scope.
constexpr size_t IP_TEXT_SIZE = 80;

class IPAddress : public c_utils_link {
public:
    IPAddress();
    explicit IPAddress(uint32_t host_order_ipv4);
    IPAddress(const struct sockaddr *address, uint32_t length);
    explicit IPAddress(const char *text);
    IPAddress(const IPAddress &other);
    IPAddress &operator=(const IPAddress &other);
    ~IPAddress() override = default;

    // The local address of a socket: not valid when getsockname fails.
    static IPAddress FromSocketName(Socket &socket);

    void SetFromSockaddr(const struct sockaddr *address, uint32_t length);
    // Resolves the text (either family); answers whether it is now valid.
    int Parse(const char *text);
    void CopyFrom(const IPAddress &other);
    void SetValid(int flag);
    // Host order; all bits set when IPv6 or not valid.
    uint32_t HostOrderIPv4() const;
    void SetIPv4(uint32_t host_order);
    void SetAny(int ipv6);
    void SetPort(uint16_t port);
    uint16_t Port() const;
    void SetScopeId(uint32_t scope);
    uint32_t ScopeId() const;
    bool IsIPv4Value(uint32_t host_order) const;
    bool IsNotIPv4Value(uint32_t host_order) const { return !IsIPv4Value(host_order); }
    bool IsLoopback() const;
    bool IsAnyIPv6() const;
    bool IsAnyIPv4() const;
    int IPv6Kind() const;
    // The IPv4 address inside a mapped or compatible IPv6 address; otherwise
    // an IPv4 0.0.0.0 that is not valid.
    IPAddress ToIPv4() const;
    // Same host; ports, flow words and a scope of 0 on either side ignored;
    // IPv4 equals its mapped or compatible IPv6 form.
    bool Equals(const IPAddress &other) const;
    // 1 with the text written, 0 when not valid or cut.
    int Format(char *buffer, size_t size, int with_port, int with_scope) const;
    IPAddress *Clone() const;

    struct sockaddr *Sockaddr() { return reinterpret_cast<struct sockaddr *>(storage); }
    const struct sockaddr *Sockaddr() const { return reinterpret_cast<const struct sockaddr *>(storage); }
    int Family() const { return Sockaddr()->sa_family; }

    alignas(8) uint8_t storage[IP_STORAGE_SIZE];
    uint32_t length;
    int valid;
    int ipv6;
};

class IPAddress_list : public c_utils_typed_list<IPAddress> {};

// Text grammars (NUL-terminated texts).
int ip_text_is_ipv4(const char *text, int allow_port);
int ip_text_is_ipv6(const char *text, int allow_port);
int ip_text_is_numeric(const char *text, int allow_port);
// The port after the host part (after the ")" of the parenthesised form); 0
// when none.
uint16_t ip_text_port(const char *text);
// Families wanted by ip_resolve.
enum : int { IP_WANT_IPV4 = 0, IP_WANT_IPV6 = 1, IP_WANT_EITHER = 2 };
int ip_resolve(const char *text, IPAddress *address, int wanted);
int ip_resolve_with_port(const char *text, uint16_t port, IPAddress *address);
int ip_format_sockaddr(const struct sockaddr *address, uint32_t length, char *buffer, size_t size, int with_port,
                       int with_scope);
int ip_format_text(const char *text, char *buffer, size_t size);
int ip_format_text_port(const char *text, uint16_t port, char *buffer, size_t size);
IPAddress ip_loopback(int prefer_ipv6);
// "A", "B", "C" or "" by the top bits of an IPv4 address.
const char *ip_class_letter(const struct sockaddr *address, uint32_t length);
IPAddress ip_class_netmask(const IPAddress &address);
IPAddress ip_class_broadcast(const IPAddress &address);

class NetworkInterface : public c_utils_link {
public:
    NetworkInterface() = default;
    ~NetworkInterface() override = default;

    const char *Name() const { return name; }
    IPAddress Address() const { return address; }
    IPAddress Netmask() const { return netmask; }
    IPAddress Broadcast() const { return broadcast; }
    int FormatAddress(char *buffer, size_t size) const { return address.Format(buffer, size, 0, 1); }
    int FormatNetmask(char *buffer, size_t size) const { return netmask.Format(buffer, size, 0, 1); }
    int FormatBroadcast(char *buffer, size_t size) const { return broadcast.Format(buffer, size, 0, 1); }
    uint16_t Port() const { return address.Port(); }
    void SetPort(uint16_t port) { address.SetPort(port); }
    void SetBroadcast(const IPAddress &a) { broadcast = a; }
    void SetAddress(const struct sockaddr *a, uint32_t length);
    void SetFromIPAddress(const IPAddress &a);
    void CopyTo(NetworkInterface *other) const;
    bool IsUp() const { return (flags & 1) != 0; }
    bool HasBroadcast() const { return (flags & 2) != 0; }
    bool IsLoopback() const;
    // Reads the IPv4 facts of the named interface through the interface
    // ioctls; false when the interface has no IPv4 address.
    bool Fill();

    IPAddress address, netmask, broadcast;
    int index = 0;
    char name[256] = {};
    int flags = 0;
    int ipv4_entry = 0;
    int ipv6_entry = 0;
};

// False for an IPv6 address; else whether both lie in the interface's subnet.
bool ip_same_subnet(const NetworkInterface &interface, const IPAddress &address);

class NetworkInterface_list : public c_utils_typed_list<NetworkInterface> {};

// The interface list, built on first use; count (may be none) gets its size.
NetworkInterface_list *net_interfaces(int *count);
NetworkInterface *net_find_interface(const IPAddress &address);
bool net_is_local_address(const IPAddress &address);
bool net_is_local_sockaddr(const struct sockaddr *address, uint32_t length);
bool net_is_local_text(const char *text);
NetworkInterface *net_find_interface_by_name(const char *name);
// Lines with ":" in /proc/net/dev plus the lines of /proc/net/if_inet6; -1
// when /proc/net/dev cannot be read.
int net_count_interface_entries();
// One line of /proc/net/if_inet6: the address as 32 hex digits, the index,
// prefix length, scope and flags columns, and the interface name whole (up
// to the system's interface-name limit). false for a line of another shape.
bool net_parse_if_inet6_line(const char *line, char hex[33], unsigned *index, unsigned *prefix, unsigned *scope,
                             unsigned *flags, char *name, size_t name_size);
