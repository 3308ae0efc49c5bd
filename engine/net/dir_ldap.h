// The directory: the server published in an LDAP directory so that clients
// find it by name without broadcasts, looked up there by name, listed.
//
// The directory client library is not linked: the first handle loads it by
// a list of names (dir_library_load) and looks up every entry point the
// handles call; one missing makes the library unavailable (every operation
// answers 8). The last handle to go unloads it.
//
// Layout: under "basedn" a container "OU=PendrixOVX"; below it one entry a
// server, "CN=<name>,OU=PendrixOVX,<basedn>", objectClass
// applicationProcess (applicationEntity on Active Directory), cn, a
// description holding the product name, and the listening addresses with
// their ports in "l" ("ou" on Active Directory). A registration is kept
// alive by refreshing its description (the directory then moves its
// modifyTimestamp); an entry older than search_timeout seconds is stale:
// lookups ignore it and another server may take its name over.
//
// The configuration file (ovldap.ini, section "LDAP"): server, port,
// basedn, authdn/password (writes), read_authdn/read_password (reads),
// search_timeout, update_timeout, force_register, and
//   tls        "ldaps" (TLS from the first byte; port 636 by default),
//              "starttls" (TLS asked for on the plain port before the bind),
//              "plain" (no TLS; a password then goes in the clear and the
//              port prints a warning). Not given: no TLS, and a bind with a
//              password is refused (17) rather than sent in the clear.
//   tls_cacert the certificate file of the authorities the directory's
//              certificate is checked against (always checked under TLS).
// The file holds passwords: one that its group or others may read, or that
// another user owns, is refused (15) before a value of it is used.
//
// Names are never pasted into filters or distinguished names as they come:
// a filter value is escaped as RFC 4515 says (dir_filter_escape) and a DN
// value as RFC 4514 says (dir_dn_escape), so a name holding * ( ) , \ or
// the like cannot widen a search or name another entry.
//
// Operations never raise; they answer the codes below and keep the last
// error (the library's result code, or errno) and the name of the failing
// library call for the caller's message. Every operation opens its own
// connection and closes it before it returns; a connection left open by a
// failure is closed at the start of the next operation. A handle is used by
// one task at a time; the library calls block the caller (bounded: the
// network time-out of the connection and the time limit of each call).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "engine/net/ip_address.h"
#include "utils/containers/c_utils_list.h"

// Result codes of the operations.
enum : int {
    DIR_OK = 0,
    DIR_INIT_FAILED = 1,      // the connection could not be set up (last error = errno)
    DIR_NAME_HELD = 2,        // another live server holds the name
    DIR_NOT_FOUND = 3,        // no entry, or no usable address
    DIR_AMBIGUOUS = 4,        // more than one entry matched
    DIR_NOT_REGISTERED = 5,   // refresh without a registration
    DIR_STALE = 6,            // the entry found is stale
    DIR_NO_ADDRESSES = 7,     // registration with an empty address list
    DIR_UNAVAILABLE = 8,      // the directory library is not available
    DIR_NO_CONTAINER = 9,     // no "OU=PendrixOVX" under basedn
    DIR_NO_CONFIG = 10,       // the configuration file was not found
    DIR_CANNOT_OPEN = 11,     // the configuration file cannot be opened
    DIR_NO_SECTION = 12,      // the file has no "LDAP" section
    DIR_BIND_REFUSED = 13,    // the bind (or the TLS start before it) failed
    DIR_CALL_FAILED = 14,     // a library call failed (last error, last call)
    DIR_CONFIG_UNSAFE = 15,   // the file may be read by others, or another user owns it
    DIR_BAD_TLS_MODE = 16,    // the file's "tls" value is none of ldaps, starttls, plain
    DIR_CLEAR_PASSWORD = 17,  // a password would go in the clear ("tls" not given)
};

// TLS modes of the configuration.
enum : int { DIR_TLS_NONE = 0, DIR_TLS_LDAPS = 1, DIR_TLS_STARTTLS = 2, DIR_TLS_PLAIN = 3 };

// The names the library is looked for under, tried in order: the first
// that opens is taken. Null restores the default list (libldap_r.so,
// libldap-2.5.so.0, libldap.so.2, libldap.so). Takes effect at the next
// load: at once when no library is loaded.
void dir_library_set_names(const char *const *names, int count);
// Loads the library once (later calls answer the first one's outcome until
// the last unload): whether it is available.
bool dir_library_load();
void dir_library_unload();
bool dir_library_available();

// RFC 4515: a value in a search filter, with \2a, \28, \29, \5c and \00 for
// its special bytes.
std::string dir_filter_escape(const char *value);
// RFC 4514: an attribute value in a distinguished name, with , + " \ < > ;
// = escaped by a backslash, a leading space or #, a trailing space, and
// NUL as \00.
std::string dir_dn_escape(const char *value);
// The filter of a server name, escaped: a name "*" is the server named
// "*". None: every server.
std::string dir_server_filter(const char *name);
// Whether an entry with this generalized time ("YYYYMMDDHHMMSS", a
// fraction and "Z" or an offset may follow) is stale at `now` (seconds
// since the epoch, UTC) for an age in seconds: age 0 never; a time that
// does not parse is treated as live.
bool dir_entry_is_stale(int age_seconds, const char *stamp, time_t now);

// One server found by list_servers.
class c_ip_server_address {
public:
    int kind = 6;
    uint16_t port = 0;
    std::string name, second_name;
    bool has_address = false;
    IPAddress address;
    std::vector<std::string> aliases;
    void add_alias(const char *alias);  // ignored when present (letter case ignored)
};

// The servers found, in ascending order of name (a new one after those of
// equal name), with a cursor.
class c_ip_server_address_ord_list {
public:
    ~c_ip_server_address_ord_list() { destroy(); }
    void add(int kind, uint16_t port, const char *name, const char *second_name, const IPAddress *address,
             const char *alias);
    c_ip_server_address *find(int kind, uint16_t port, const char *name, const char *second_name,
                              const IPAddress *address) const;
    c_ip_server_address *first();
    c_ip_server_address *next();
    void remove_current();
    void destroy();
    int count() const { return int(entries_.size()); }

private:
    std::vector<c_ip_server_address *> entries_;
    size_t cursor_ = 0;
};

// What a directory offers; the LDAP handle is the one kind there is.
class c_directory_handle {
public:
    virtual ~c_directory_handle() = default;
    virtual void unbind() = 0;
    virtual int is_configured() = 0;
    virtual int register_server(const char *name, const IPAddress_list *addresses, int force, int *stale_replaced) = 0;
    virtual int deregister() = 0;
    virtual int lookup(const char *name, IPAddress_list *out) = 0;
    virtual int refresh() = 0;
    virtual int list_servers(c_ip_server_address_ord_list *out) = 0;
    virtual int get_attribute(const char *name, const char *attribute, char *buffer, size_t size) = 0;
};

struct dir_ld;
struct dir_message;

class c_ldap_handle : public c_directory_handle {
public:
    // ini_name none: "ovldap.ini". Loads the library (dir_library_load).
    explicit c_ldap_handle(const char *ini_name = nullptr);
    ~c_ldap_handle() override;
    c_ldap_handle(const c_ldap_handle &) = delete;
    c_ldap_handle &operator=(const c_ldap_handle &) = delete;

    void unbind() override;
    int is_configured() override;
    int register_server(const char *name, const IPAddress_list *addresses, int force, int *stale_replaced) override;
    int deregister() override;
    int lookup(const char *name, IPAddress_list *out) override;
    int refresh() override;
    int list_servers(c_ip_server_address_ord_list *out) override;
    int get_attribute(const char *name, const char *attribute, char *buffer, size_t size) override;
    // The configuration: the first successful reading is kept.
    virtual int read_config();
    // Before registering: whether the container exists and whether the
    // directory keeps time stamps (*stamps 1: registrations are refreshed).
    int check_directory(int *stamps);

    // The library's text for the last error, or none.
    const char *error_text() const;
    const char *error_detail() const { return nullptr; }

    int last_error = 0;
    const char *last_call = "";
    int registered = 0;
    int configured = 0;
    int search_timeout = 600, update_timeout = 120;
    int tls_mode = DIR_TLS_NONE;
    std::string server, basedn, server_base, authdn, password, read_authdn, read_password, tls_cacert;
    std::string ini_name, registered_name, config_path;
    uint16_t port = 0;
    enum : uint8_t { FLAG_FORCE = 1, FLAG_ACTIVE_DIRECTORY = 2, FLAG_CONFIG_TRIED = 4 };
    uint8_t flags = 0;

protected:
    // Reads the file at the path: the codes of read_config.
    int parse_config(const char *path);
    void free_config();
    int config_result_ = 0;

private:
    // A connection with the reading or the writing credentials: 0, 1, 13,
    // 17.
    int connect(bool reading);
    void close_connection();
    // The start of every operation: 8 when the library is unavailable, the
    // error cleared, an open connection closed (unless keep).
    int begin(bool keep_connection);
    int fail(int code, int error, const char *call);
    // One-level search under the server base for the name: its result, the
    // entries in *res (freed by the caller).
    int search_name(const char *name, const char *const *attributes, int attributes_only, dir_message **res);
    bool entry_stale(dir_message *entry);
    std::string entry_dn(const char *name) const;
    void build_server_base();

    bool library_ = false;
    dir_ld *ld_ = nullptr;
};

// The engine's handle: keeps no configuration between operations (the file
// is read again by every one, so a change takes effect), and can sit on a
// list.
class c_ldap_handle_eng : public c_ldap_handle, public c_utils_link {
public:
    explicit c_ldap_handle_eng(const char *ini_name = nullptr) : c_ldap_handle(ini_name) {}
    int read_config() override;
    void set_ini_name(const char *name) { ini_name = name && *name ? name : "ovldap.ini"; }
    const char *get_ini_name() const { return ini_name.c_str(); }
};
class c_ldap_handle_eng_list : public c_utils_typed_list<c_ldap_handle_eng> {};
