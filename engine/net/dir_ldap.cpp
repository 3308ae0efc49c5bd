// The directory: the LDAP client library loaded at run time, the
// configuration file, and the handle's operations (see dir_ldap.h).
#include "engine/net/dir_ldap.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>

#include "utils/config/inifile.h"
#include "utils/containers/os_dynlib.h"
#include "utils/messages/inst_search.h"

// ---- the library's interface: the few types and calls used here ----
//
// Written from the LDAP C interface the library implements: an opaque
// connection and message, the modification record, the option numbers and
// result codes below.
struct dir_ld;
struct dir_message;
// Handed to the library as it stands, so field order and types are part of the interface. `values`
// ends with a null pointer, and the record only borrows its texts: they must outlive the call it
// is passed to.
struct dir_mod {
    int op;
    char *type;
    char **values;
};

namespace {

enum : int {
    LD_SUCCESS = 0,
    LD_PARTIAL_RESULTS = 9,
    LD_NO_SUCH_OBJECT = 32,
    LD_ALREADY_EXISTS = 68,
    LD_SCOPE_BASE = 0,
    LD_SCOPE_ONELEVEL = 1,
    LD_MOD_ADD = 0,
    LD_MOD_REPLACE = 2,
    LD_OPT_REFERRALS = 0x0008,
    LD_OPT_PROTOCOL_VERSION = 0x0011,
    LD_OPT_TIMELIMIT = 0x0004,
    LD_OPT_NETWORK_TIMEOUT = 0x5005,
    LD_OPT_TIMEOUT = 0x5002,
    LD_OPT_X_TLS_CACERTFILE = 0x6002,
    LD_OPT_X_TLS_REQUIRE_CERT = 0x6006,
    LD_OPT_X_TLS_NEWCTX = 0x600f,
    LD_OPT_X_TLS_DEMAND = 2,
    LD_VERSION3 = 3,
};
// Every call's wait is bounded: connecting, and each operation.
constexpr int kNetworkTimeoutS = 10;
// Used twice in `connect`: as the client's wait for an answer and as the time limit sent to the
// directory with a search.
constexpr int kCallTimeoutS = 30;

// The library's functions as pointers, filled by `dir_library_load` and zeroed by
// `dir_library_unload`. The addresses arrive untyped, so the compiler cannot check these
// signatures against the library; a wrong one shows only when called.
struct Api {
    int (*add_s)(dir_ld *, const char *, dir_mod **);
    int (*count_entries)(dir_ld *, dir_message *);
    int (*delete_s)(dir_ld *, const char *);
    char *(*err2string)(int);
    dir_message *(*first_entry)(dir_ld *, dir_message *);
    char *(*get_dn)(dir_ld *, dir_message *);
    int (*get_option)(dir_ld *, int, void *);
    char **(*get_values)(dir_ld *, dir_message *, const char *);
    dir_ld *(*init)(const char *, int);
    void (*memfree)(void *);
    int (*modify_s)(dir_ld *, const char *, dir_mod **);
    int (*msgfree)(dir_message *);
    dir_message *(*next_entry)(dir_ld *, dir_message *);
    int (*search_s)(dir_ld *, const char *, int, const char *, char **, int, dir_message **);
    int (*set_option)(dir_ld *, int, const void *);
    int (*simple_bind_s)(dir_ld *, const char *, const char *);
    int (*unbind_s)(dir_ld *);
    void (*value_free)(char **);
    void (*perror)(dir_ld *, const char *);
    // TLS: ldaps needs a URI, StartTLS its own call.
    int (*initialize)(dir_ld **, const char *);
    int (*start_tls_s)(dir_ld *, void **, void **);
};

// The entry points in the order they are looked up; every one is needed.
struct EntryPoint {
    const char *name;
    // Where in `Api` the found address is stored, in bytes.
    size_t offset;
};
// Ties the symbol to its field through offsetof, so the table's order need not follow the
// struct's.
#define DIR_ENTRY(field, name) {name, offsetof(Api, field)}
const EntryPoint kEntryPoints[] = {
    DIR_ENTRY(add_s, "ldap_add_s"),
    DIR_ENTRY(count_entries, "ldap_count_entries"),
    DIR_ENTRY(delete_s, "ldap_delete_s"),
    DIR_ENTRY(err2string, "ldap_err2string"),
    DIR_ENTRY(first_entry, "ldap_first_entry"),
    DIR_ENTRY(get_dn, "ldap_get_dn"),
    DIR_ENTRY(get_option, "ldap_get_option"),
    DIR_ENTRY(get_values, "ldap_get_values"),
    DIR_ENTRY(init, "ldap_init"),
    DIR_ENTRY(memfree, "ldap_memfree"),
    DIR_ENTRY(modify_s, "ldap_modify_s"),
    DIR_ENTRY(msgfree, "ldap_msgfree"),
    DIR_ENTRY(next_entry, "ldap_next_entry"),
    DIR_ENTRY(search_s, "ldap_search_s"),
    DIR_ENTRY(set_option, "ldap_set_option"),
    DIR_ENTRY(simple_bind_s, "ldap_simple_bind_s"),
    DIR_ENTRY(unbind_s, "ldap_unbind_s"),
    DIR_ENTRY(value_free, "ldap_value_free"),
    DIR_ENTRY(perror, "ldap_perror"),
    DIR_ENTRY(initialize, "ldap_initialize"),
    DIR_ENTRY(start_tls_s, "ldap_start_tls_s"),
};
#undef DIR_ENTRY

// Tried in this order; the first that opens is taken.
const char *const kDefaultNames[] = {"libldap_r.so", "libldap-2.5.so.0", "libldap.so.2", "libldap.so"};

// The library's state: guarded by g_library_mutex; the handle count by
// g_count_mutex (the first handle loads, the last unloads).
std::mutex g_library_mutex, g_count_mutex;
Api g_api;
void *g_library = nullptr;
// `g_tried` also remembers a failure, so that not every new handle searches for the library again;
// `g_available` is the outcome of that attempt.
bool g_tried = false, g_available = false;
int g_handles = 0;
std::vector<std::string> g_names(std::begin(kDefaultNames), std::end(kDefaultNames));

const char kContainer[] = "OU=PendrixOVX";
// Has to name the same unit as `kContainer`: one builds the search base, the other finds the
// container below `basedn`.
const char kContainerFilter[] = "(OU=PendrixOVX)";
// `dir_server_filter` looks for a word of this text in the description. A text without that word
// would make registered servers invisible to every search by name.
const char kDescription[] = "Orvanex Database Engine Version 10.0.1.3715";
const char kActiveDirectoryCapability[] = "1.2.840.113556.1.4.800";

// A partial result, which a directory gives when some of the answer lies behind a referral, counts
// as success; the entries that did come are used.
bool ok_result(int rc) { return rc == LD_SUCCESS || rc == LD_PARTIAL_RESULTS; }

// A missing key (null) is off, and so is each text outside the four, such as "2". Case does not
// matter.
bool on_text(const char *v) {
    return v && (strcasecmp(v, "ON") == 0 || strcasecmp(v, "1") == 0 || strcasecmp(v, "YES") == 0 ||
                 strcasecmp(v, "TRUE") == 0);
}

// The values of an attribute of an entry, freed with the holder.
struct Values {
    // Null when the entry has no such attribute; otherwise an array ended by a null pointer.
    char **v = nullptr;
    Values(dir_ld *ld, dir_message *entry, const char *attribute) { v = g_api.get_values(ld, entry, attribute); }
    ~Values() {
        if (v) g_api.value_free(v);
    }
    bool any() const { return v && v[0]; }
};
// Owns a search answer: `m` is passed to the search to be filled and is freed on each way out of
// the scope. Entries taken from it point into the message, so they must not be used after the
// holder is gone.
struct Result {
    dir_message *m = nullptr;
    ~Result() {
        if (m) g_api.msgfree(m);
    }
};

// A host text fit for a URI: a name or an IPv4 address, or an IPv6 one (put
// in brackets by the caller); nothing that could end the host part.
bool host_text_safe(const std::string &h) {
    // An empty host would leave a URI with nothing but a port.
    if (h.empty()) return false;
    for (char c : h)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':')) return false;
    return true;
}

}  // namespace

// ---- the library ----

void dir_library_set_names(const char *const *names, int count) {
    // Null `names` restores the default list, and `count` is then not looked at. While a library
    // is loaded the new names have no effect until it has been unloaded.
    std::lock_guard<std::mutex> g(g_library_mutex);
    g_names.clear();
    if (!names)
        g_names.assign(std::begin(kDefaultNames), std::end(kDefaultNames));
    else
        for (int i = 0; i < count; ++i) g_names.push_back(names[i]);
    // An earlier attempt that found nothing is tried again with the new names.
    if (!g_library) g_tried = g_available = false;
}

// Loads at most once and then repeats the outcome, good or bad, until `dir_library_unload` or a
// change of names clears it. Callers must not hold `g_library_mutex`.
bool dir_library_load() {
    std::lock_guard<std::mutex> g(g_library_mutex);
    if (g_tried) return g_available;
    g_tried = true;
    for (const std::string &name : g_names)
        if ((g_library = os_dlopen(name.c_str())) != nullptr) break;
    if (!g_library) return false;
    // Filled aside first, so `g_api` never holds a half-filled table when a symbol is missing.
    Api api{};
    for (const EntryPoint &e : kEntryPoints) {
        void *f = os_dlsym(g_library, e.name);
        // One missing symbol rejects the library that opened; the names after it in the list are
        // not tried.
        if (!f) {
            os_dlclose(g_library);
            g_library = nullptr;
            return false;
        }
        // The bytes are copied because C++ does not promise a cast from a data pointer to a
        // function pointer; on POSIX both have the same size.
        memcpy(reinterpret_cast<char *>(&api) + e.offset, &f, sizeof f);
    }
    g_api = api;
    g_available = true;
    return true;
}

// After this each pointer in `g_api` is null, so no connection may still be open. Clearing
// `g_tried` lets the next handle search again.
void dir_library_unload() {
    std::lock_guard<std::mutex> g(g_library_mutex);
    if (g_library) os_dlclose(g_library);
    g_library = nullptr;
    g_api = Api{};
    g_tried = g_available = false;
}

// Reports only and loads nothing: false before the first load, even where the library is
// installed.
bool dir_library_available() {
    std::lock_guard<std::mutex> g(g_library_mutex);
    return g_available;
}

// ---- escaping and staleness ----

std::string dir_filter_escape(const char *value) {
    // Escapes a value for use inside a search filter, where these four characters have a meaning:
    // "a*b" becomes "a\2ab", which matches a literal star and not every name from a to b. Null
    // gives an empty text.
    std::string out;
    for (const char *p = value ? value : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '*' || c == '(' || c == ')' || c == '\\') {
            // The backslash, two hex digits and the closing zero.
            char hex[4];
            snprintf(hex, sizeof hex, "\\%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Escapes a value for use in a distinguished name, whose rules differ from a filter's: "#db,1"
// becomes "\#db\,1". A leading # or space and a trailing space need the backslash only at those
// positions. The two escapes cannot stand in for each other.
std::string dir_dn_escape(const char *value) {
    std::string out;
    const char *v = value ? value : "";
    const size_t n = strlen(v);
    for (size_t i = 0; i < n; ++i) {
        char c = v[i];
        // The loop stops before the closing zero, which matters here: strchr would find a zero
        // byte in any text.
        bool special = strchr(",+\"\\<>;=", c) != nullptr || (i == 0 && (c == ' ' || c == '#')) ||
                       (i + 1 == n && c == ' ');
        if (special) out += '\\';
        out += c;
    }
    return out;
}

// A null name searches for all servers. A name that is itself "*" is escaped and matches only a
// server called so, since the wildcard is put in after the escaping.
std::string dir_server_filter(const char *name) {
    std::string cn = name ? dir_filter_escape(name) : "*";
    return "(&(|(objectClass=applicationProcess)(objectClass=applicationEntity))(description=*Orvanex*)(CN=" + cn +
           "))";
}

// True when the directory's time stamp is at least `age_seconds` old. An age of zero or less turns
// the check off, and a stamp that cannot be read counts as fresh, so doubt never makes an entry
// stale.
bool dir_entry_is_stale(int age_seconds, const char *stamp, time_t now) {
    if (age_seconds <= 0 || !stamp) return false;
    int part[6];
    // Year, month, day, hour, minute, second: all 14 digits are required. A short text fails at
    // its closing zero, so nothing past its end is read.
    const int width[6] = {4, 2, 2, 2, 2, 2};
    const char *p = stamp;
    for (int i = 0; i < 6; ++i) {
        int v = 0;
        for (int k = 0; k < width[i]; ++k, ++p) {
            if (*p < '0' || *p > '9') return false;
            v = v * 10 + (*p - '0');
        }
        part[i] = v;
    }
    // A fraction of a second is skipped; the comparison works in whole seconds.
    if (*p == '.' || *p == ',')
        for (++p; *p >= '0' && *p <= '9'; ++p) {
        }
    long offset = 0;  // seconds east of UTC
    // The zone may be hours alone: "+02" gives hh 2 and mm 0. A "Z" or no zone at all means UTC,
    // and other text makes the stamp unreadable.
    if (*p == '+' || *p == '-') {
        int sign = *p == '-' ? -1 : 1;
        int hh = 0, mm = 0;
        if (sscanf(p + 1, "%2d%2d", &hh, &mm) < 1) return false;
        offset = sign * (hh * 3600L + mm * 60L);
    } else if (*p != 'Z' && *p != 0) {
        return false;
    }
    // struct tm counts years from 1900 and months from 0.
    struct tm t {};
    t.tm_year = part[0] - 1900;
    t.tm_mon = part[1] - 1;
    t.tm_mday = part[2];
    t.tm_hour = part[3];
    t.tm_min = part[4];
    t.tm_sec = part[5];
    // timegm reads the fields as UTC whatever the machine's zone is. The offset is then taken off:
    // 12:00 with +0200 has offset 7200 and becomes 10:00 UTC.
    time_t at = timegm(&t) - offset;
    // An age exactly at the limit is stale. A stamp ahead of this machine's clock gives a negative
    // age and is not.
    return now - at >= age_seconds;
}

// ---- the list of servers ----

void c_ip_server_address::add_alias(const char *alias) {
    // Aliases differing only in case are one; the spelling that came first stays.
    if (!alias) return;
    for (const std::string &a : aliases)
        if (strcasecmp(a.c_str(), alias) == 0) return;
    aliases.push_back(alias);
}

// The first entry that fits, or null. Kind, port and name must agree, the name with its case and
// null standing for empty. Address and second name are compared only when given, and an entry
// without an address never fits a given one.
c_ip_server_address *c_ip_server_address_ord_list::find(int kind, uint16_t port, const char *name,
                                                        const char *second_name, const IPAddress *address) const {
    for (c_ip_server_address *e : entries_) {
        if (e->kind != kind || e->port != port || e->name != (name ? name : "")) continue;
        if (address && (!e->has_address || !e->address.Equals(*address))) continue;
        if (second_name && e->second_name != second_name) continue;
        return e;
    }
    return nullptr;
}

void c_ip_server_address_ord_list::add(int kind, uint16_t port, const char *name, const char *second_name,
                                       const IPAddress *address, const char *alias) {
    // A known server gains only the alias; its stored second name and address stay as they were.
    if (c_ip_server_address *e = find(kind, port, name, second_name, address)) {
        e->add_alias(alias);
        return;
    }
    auto *e = new c_ip_server_address;
    e->kind = kind;
    e->port = port;
    e->name = name ? name : "";
    if (second_name) e->second_name = second_name;
    if (address) {
        e->address = *address;
        e->has_address = true;
    }
    e->add_alias(alias);
    // Goes behind the entries of the same name, so equal names keep the order they were added in:
    // with a, b, b in the list a new b lands at index 3.
    size_t at = 0;
    while (at < entries_.size() && entries_[at]->name <= e->name) ++at;
    entries_.insert(entries_.begin() + long(at), e);
    // The insertion may have moved the entry the cursor stood on, so a walk has to begin again
    // with `first`.
    cursor_ = 0;
}

c_ip_server_address *c_ip_server_address_ord_list::first() {
    cursor_ = 0;
    return entries_.empty() ? nullptr : entries_[0];
}

c_ip_server_address *c_ip_server_address_ord_list::next() {
    // Stops one past the last entry, so further calls keep returning null and do not wrap round.
    if (cursor_ < entries_.size()) ++cursor_;
    return cursor_ < entries_.size() ? entries_[cursor_] : nullptr;
}

void c_ip_server_address_ord_list::remove_current() {
    // Past the end there is nothing to remove. Afterwards the cursor stands on the first entry, so
    // a caller goes on with `first`; `next` would skip that entry.
    if (cursor_ < entries_.size()) {
        delete entries_[cursor_];
        entries_.erase(entries_.begin() + long(cursor_));
    }
    cursor_ = 0;
}

// The list owns its entries; pointers got from `find`, `first` or `next` are dead after this.
void c_ip_server_address_ord_list::destroy() {
    for (c_ip_server_address *e : entries_) delete e;
    entries_.clear();
    cursor_ = 0;
}

// ---- the handle ----

c_ldap_handle::c_ldap_handle(const char *name) : ini_name(name && *name ? name : "ovldap.ini") {
    // Held over both the load and the count, so that the last handle going away on another thread
    // cannot unload the library in between. The order is `g_count_mutex`, then `g_library_mutex`,
    // here and in the destructor.
    std::lock_guard<std::mutex> g(g_count_mutex);
    library_ = dir_library_load();
    // A handle that got no library is not counted and will not unload one.
    if (library_) ++g_handles;
}

// The connection is closed first because that calls into the library, which the last handle then
// unloads. A registered entry stays in the directory: only `deregister` removes it.
c_ldap_handle::~c_ldap_handle() {
    unbind();
    free_config();
    std::lock_guard<std::mutex> g(g_count_mutex);
    if (library_ && --g_handles == 0) dir_library_unload();
}

void c_ldap_handle::unbind() { close_connection(); }

void c_ldap_handle::close_connection() {
    // The unbind call also frees the library's connection object, even one whose bind failed, so
    // `ld_` must be forgotten right after it. Calling this again does nothing.
    if (ld_ && library_) g_api.unbind_s(ld_);
    ld_ = nullptr;
}

// Looks at the configuration file only; the directory is not contacted.
int c_ldap_handle::is_configured() { return read_config() == DIR_OK; }

// The library's text for `last_error`, or null without a library.
const char *c_ldap_handle::error_text() const {
    if (!library_ || !g_api.err2string) return nullptr;
    return g_api.err2string(last_error);
}

void c_ldap_handle::free_config() {
    // The passwords are wiped, not only dropped.
    for (std::string *s : {&password, &read_password}) {
        if (!s->empty()) memset(&(*s)[0], 0, s->size());
        s->clear();
    }
    server.clear();
    basedn.clear();
    authdn.clear();
    read_authdn.clear();
    tls_cacert.clear();
    server_base.clear();
    tls_mode = DIR_TLS_NONE;
    configured = 0;
}

int c_ldap_handle::read_config() {
    // Once a file has been found its outcome is kept, a refusal included, and the file is not read
    // again.
    if (flags & FLAG_CONFIG_TRIED) return config_result_;
    char path[INST_PATH_MAX + 1];
    size_t n = 0;
    // A name with a slash is a path and used as it stands; a plain name is searched for by
    // `inst_find_file`.
    if (strchr(ini_name.c_str(), '/')) {
        n = access(ini_name.c_str(), F_OK) == 0 ? strlen(ini_name.c_str()) : 0;
        // The copy takes the closing zero along. A path too long for the buffer is not copied and
        // ends as `DIR_NO_CONFIG` below.
        if (n && n < sizeof path) memcpy(path, ini_name.c_str(), n + 1);
    } else {
        n = inst_find_file(ini_name.c_str(), path, sizeof path);
    }
    if (n == 0 || n >= sizeof path) return DIR_NO_CONFIG;  // not kept: the file may come later
    flags |= FLAG_CONFIG_TRIED;
    config_result_ = parse_config(path);
    return config_result_;
}

// Forgets the kept outcome first, so each call parses the file again and sees edits made since.
int c_ldap_handle_eng::read_config() {
    flags &= uint8_t(~FLAG_CONFIG_TRIED);
    return c_ldap_handle::read_config();
}

int c_ldap_handle::parse_config(const char *path) {
    if (!library_) return DIR_UNAVAILABLE;
    // Texts of an earlier parse go first: a key no longer in the file would otherwise keep its old
    // value.
    free_config();
    config_path = path;
    c_cfg_inifile file(path, true, 0, false, 0, nullptr);
    if (!file.open_for_read()) return DIR_CANNOT_OPEN;
    // The file holds passwords: it is this user's alone, checked on the
    // open file itself before a value of it is used.
    struct stat st {};
    // Mode 0640 & 077 leaves 040 and is refused; 0600 leaves 0 and passes. The owner must be the
    // effective user, so even root's file is refused to a server running as someone else.
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
        st.st_uid != geteuid()) {
        file.close();
        return DIR_CONFIG_UNSAFE;
    }
    c_cfg_section *s = file.get_section("LDAP");
    if (!s) {
        file.close();
        return DIR_NO_SECTION;
    }
    // A missing key leaves the target untouched, which for a text means empty after `free_config`.
    auto text = [&](const char *key, std::string *into) {
        if (const char *v = s->get_value(key)) *into = v;
    };
    // strtol reads leading digits and ignores the rest: "30s" gives 30, a text without digits 0.
    auto number = [&](const char *key, int *into) {
        if (const char *v = s->get_value(key)) *into = int(strtol(v, nullptr, 10));
    };
    text("server", &server);
    if (const char *v = s->get_value("port")) port = uint16_t(strtol(v, nullptr, 10));
    text("basedn", &basedn);
    text("authdn", &authdn);
    text("password", &password);
    text("read_authdn", &read_authdn);
    text("read_password", &read_password);
    number("search_timeout", &search_timeout);
    number("update_timeout", &update_timeout);
    if (on_text(s->get_value("force_register"))) flags |= FLAG_FORCE;
    text("tls_cacert", &tls_cacert);
    int result = DIR_OK;
    // Without the key the mode stays `DIR_TLS_NONE`, which like plain sends everything unencrypted
    // but allows no password. A misspelt mode is refused and does not fall back to an unencrypted
    // one.
    if (const char *v = s->get_value("tls")) {
        if (strcasecmp(v, "ldaps") == 0)
            tls_mode = DIR_TLS_LDAPS;
        else if (strcasecmp(v, "starttls") == 0)
            tls_mode = DIR_TLS_STARTTLS;
        else if (strcasecmp(v, "plain") == 0)
            tls_mode = DIR_TLS_PLAIN;
        else
            result = DIR_BAD_TLS_MODE;
    }
    // The section's copy holds the passwords too.
    for (c_cfg_entry *e = s->first(); e; e = e->next)
        if (e->value) memset(e->value, 0, strlen(e->value));
    file.free_section(s);
    file.close();
    // A password goes only inside TLS unless the file says plain: a file
    // that gives one without saying how is refused as a whole.
    if (result == DIR_OK && tls_mode == DIR_TLS_NONE && (!password.empty() || !read_password.empty()))
        result = DIR_CLEAR_PASSWORD;
    // A refused file leaves no text behind, so no later step can work with half of it.
    if (result != DIR_OK) {
        free_config();
        return result;
    }
    build_server_base();
    configured = 1;
    return DIR_OK;
}

// Servers are entries directly below the container: with `basedn` "dc=x" the base is the
// container's name, a comma and "dc=x". An empty `basedn` leaves the container alone, without a
// dangling comma.
void c_ldap_handle::build_server_base() {
    server_base = basedn.empty() ? std::string(kContainer) : std::string(kContainer) + "," + basedn;
}

// Notes the library's error and the call it came from, then hands `code` back so that callers can
// return it directly. The connection stays open; the next `begin`, `connect` or the destructor
// closes it.
int c_ldap_handle::fail(int code, int error, const char *call) {
    last_error = error;
    last_call = call;
    return code;
}

// Starts an operation with a clean error state. It also closes a connection that an earlier
// operation left open by returning early, unless told to keep it.
int c_ldap_handle::begin(bool keep_connection) {
    if (!library_) return DIR_UNAVAILABLE;
    last_error = 0;
    last_call = "";
    if (!keep_connection) close_connection();
    return DIR_OK;
}

// Opens, secures and binds a new connection, then finds out whether the directory is Active
// Directory. Reading uses the read account alone: when that is empty the bind is anonymous and
// does not borrow the writing account.
int c_ldap_handle::connect(bool reading) {
    close_connection();
    const std::string &who = reading ? read_authdn : authdn;
    const std::string &secret = reading ? read_password : password;
    // A password goes only inside TLS, unless the file says plain.
    if (!secret.empty() && tls_mode == DIR_TLS_NONE) return fail(DIR_CLEAR_PASSWORD, 0, "");
    // StartTLS begins on the ordinary port and upgrades there, so only ldaps gets 636; the others
    // get 389.
    const int use_port = port ? port : tls_mode == DIR_TLS_LDAPS ? 636 : 389;
    dir_ld *ld = nullptr;
    if (tls_mode == DIR_TLS_LDAPS) {
        // The host becomes part of a URI here, so a character such as "/" or "@" could change what
        // the URI means.
        if (!host_text_safe(server)) return fail(DIR_INIT_FAILED, EINVAL, "ldap_initialize");
        // A colon marks an IPv6 address, which needs brackets or its last part would read as the
        // port.
        const bool v6 = server.find(':') != std::string::npos;
        std::string uri = "ldaps://" + (v6 ? "[" + server + "]" : server) + ":" + std::to_string(use_port);
        int rc = g_api.initialize(&ld, uri.c_str());
        if (rc != LD_SUCCESS || !ld) return fail(DIR_INIT_FAILED, rc ? rc : errno, "ldap_initialize");
    } else {
        // `ldap_init` reports failure only by null, so errno is the sole reason available;
        // clearing it keeps an older error from being reported.
        errno = 0;
        ld = g_api.init(server.c_str(), use_port);
        if (!ld) return fail(DIR_INIT_FAILED, errno, "ldap_init");
    }
    // Stored before the steps that can fail, so that `close_connection` can release it after an
    // early return.
    ld_ = ld;
    // Set before StartTLS and the bind: StartTLS exists only in version 3, and the bind request
    // carries the version.
    int version = LD_VERSION3;
    g_api.set_option(ld, LD_OPT_PROTOCOL_VERSION, &version);
    struct timeval network {kNetworkTimeoutS, 0}, call{kCallTimeoutS, 0};
    g_api.set_option(ld, LD_OPT_NETWORK_TIMEOUT, &network);
    g_api.set_option(ld, LD_OPT_TIMEOUT, &call);
    int limit = kCallTimeoutS;
    g_api.set_option(ld, LD_OPT_TIMELIMIT, &limit);
    if (tls_mode == DIR_TLS_LDAPS || tls_mode == DIR_TLS_STARTTLS) {
        // The directory's certificate is always checked.
        int demand = LD_OPT_X_TLS_DEMAND;
        g_api.set_option(ld, LD_OPT_X_TLS_REQUIRE_CERT, &demand);
        // Without a file of its own the library's configured certificate authorities apply.
        if (!tls_cacert.empty()) g_api.set_option(ld, LD_OPT_X_TLS_CACERTFILE, tls_cacert.c_str());
        int zero = 0;
        // Must come last of the TLS options: it builds a new context from them, and without it the
        // library may go on with an older one. Zero asks for a client's context.
        g_api.set_option(ld, LD_OPT_X_TLS_NEWCTX, &zero);
    }
    if (tls_mode == DIR_TLS_STARTTLS) {
        // Comes before the bind, so that name and password travel encrypted. If the upgrade fails
        // nothing is sent in clear instead.
        int rc = g_api.start_tls_s(ld, nullptr, nullptr);
        if (rc != LD_SUCCESS) return fail(DIR_BIND_REFUSED, rc, "ldap_start_tls_s");
    }
    // Null name and null password make an anonymous bind.
    int rc = g_api.simple_bind_s(ld, who.empty() ? nullptr : who.c_str(), secret.empty() ? nullptr : secret.c_str());
    if (!ok_result(rc)) return fail(DIR_BIND_REFUSED, rc, "ldap_simple_bind_s");
    // The library would otherwise follow referrals to other servers by itself.
    int off = 0;
    g_api.set_option(ld, LD_OPT_REFERRALS, &off);
    // Active Directory names itself in the root entry's capabilities.
    flags &= uint8_t(~FLAG_ACTIVE_DIRECTORY);
    // Reads the root entry: empty base, base scope. A directory that refuses this is still usable,
    // so failure is no error and the flag just stays clear.
    Result root;
    char attribute[] = "supportedCapabilities";
    char *attributes[] = {attribute, nullptr};
    if (ok_result(g_api.search_s(ld, "", LD_SCOPE_BASE, "(objectClass=*)", attributes, 0, &root.m)) && root.m) {
        if (dir_message *e = g_api.first_entry(ld, root.m)) {
            Values v(ld, e, "supportedCapabilities");
            for (char **p = v.v; p && *p; ++p)
                if (strcmp(*p, kActiveDirectoryCapability) == 0) flags |= FLAG_ACTIVE_DIRECTORY;
        }
    }
    return DIR_OK;
}

// Adding, changing and deleting all name the entry through this, so they reach the same one. Only
// the name is escaped; `server_base` is already a distinguished name.
std::string c_ldap_handle::entry_dn(const char *name) const { return "CN=" + dir_dn_escape(name) + "," + server_base; }

// Searches one level below the container for a server, or for all when `name` is null. Null
// `attributes` asks for all of them, and `attributes_only` 1 leaves the values out. The caller
// frees the answer in `res`, also after an error.
int c_ldap_handle::search_name(const char *name, const char *const *attributes, int attributes_only,
                               dir_message **res) {
    std::vector<char *> list;
    // The library wants writable texts. Their addresses are taken only after the last push_back,
    // since a growing vector moves its strings.
    std::vector<std::string> copies;
    for (const char *const *a = attributes; a && *a; ++a) copies.push_back(*a);
    for (std::string &c : copies) list.push_back(&c[0]);
    list.push_back(nullptr);
    std::string filter = dir_server_filter(name);
    return g_api.search_s(ld_, server_base.c_str(), LD_SCOPE_ONELEVEL, filter.c_str(),
                          attributes ? list.data() : nullptr, attributes_only, res);
}

// The modification time decides, which is why `refresh` keeps an entry alive; the creation time
// serves when there is none. An entry showing neither is never stale. The limit is
// `search_timeout`, in seconds.
bool c_ldap_handle::entry_stale(dir_message *entry) {
    Values modified(ld_, entry, "modifyTimestamp");
    if (modified.any()) return dir_entry_is_stale(search_timeout, modified.v[0], time(nullptr));
    Values created(ld_, entry, "createTimestamp");
    if (created.any()) return dir_entry_is_stale(search_timeout, created.v[0], time(nullptr));
    return false;
}

// Tests configuration, connection and container in turn and returns the first failure. `stamps`
// becomes 1 only when the container shows both times, a sign that the directory lets this account
// read what `entry_stale` needs.
int c_ldap_handle::check_directory(int *stamps) {
    if (stamps) *stamps = 0;
    if (int r = begin(false)) return r;
    if (int r = read_config()) return r;
    if (int r = connect(true)) return r;
    Result res;
    const char *attrs[] = {"objectClass", "modifyTimestamp", "createTimestamp", nullptr};
    std::vector<std::string> copies(attrs, attrs + 3);
    char *list[] = {&copies[0][0], &copies[1][0], &copies[2][0], nullptr};
    int rc = g_api.search_s(ld_, basedn.c_str(), LD_SCOPE_ONELEVEL, kContainerFilter, list, 0, &res.m);
    // A missing `basedn` gives this result too, and is reported like a missing container.
    if (rc == LD_NO_SUCH_OBJECT) return DIR_NO_CONTAINER;
    if (!ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_search_s");
    dir_message *e = res.m ? g_api.first_entry(ld_, res.m) : nullptr;
    if (!e) return DIR_NO_CONTAINER;
    Values created(ld_, e, "createTimestamp"), modified(ld_, e, "modifyTimestamp");
    if (stamps) *stamps = created.any() && modified.any() ? 1 : 0;
    close_connection();
    return DIR_OK;
}

// Writes this server's entry. Unless forced, it first asks who holds the name: a free name is
// added, an entry with only our addresses or a stale one is replaced, and another server's gives
// `DIR_NAME_HELD`.
int c_ldap_handle::register_server(const char *name, const IPAddress_list *addresses, int force,
                                   int *stale_replaced) {
    if (flags & FLAG_FORCE) force = 1;
    if (!library_) return DIR_UNAVAILABLE;
    if (!addresses || addresses->empty()) return DIR_NO_ADDRESSES;
    begin(false);
    if (stale_replaced) *stale_replaced = 0;
    // Has to run before the new name is stored, because `deregister` builds the entry's name from
    // `registered_name`.
    if (registered) deregister();
    registered_name = name ? name : "";
    if (int r = read_config()) return r;
    // Asked again because reading the configuration may just have set the flag.
    if (flags & FLAG_FORCE) force = 1;
    if (int r = connect(false)) return r;

    // The container must exist.
    {
        Result res;
        // Only existence matters, so attribute names without values are enough.
        int rc = g_api.search_s(ld_, basedn.c_str(), LD_SCOPE_ONELEVEL, kContainerFilter, nullptr, 1, &res.m);
        if (rc == LD_NO_SUCH_OBJECT) return DIR_NO_CONTAINER;
        if (!ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_search_s");
        if (!res.m || !g_api.first_entry(ld_, res.m)) return DIR_NO_CONTAINER;
    }
    const bool ad = (flags & FLAG_ACTIVE_DIRECTORY) != 0;
    // Where the addresses are kept; `lookup` and `list_servers` make the same choice.
    const char *address_attribute = ad ? "ou" : "l";

    // The addresses as texts with their ports, each once.
    std::vector<std::string> texts;
    for (IPAddress *a = addresses->first(); a; a = addresses->after(a)) {
        char t[IP_TEXT_SIZE];
        if (!a->Format(t, sizeof t, 1, 0)) continue;
        bool seen = false;
        // An attribute's values form a set, and a directory refuses an add that gives one twice.
        for (const std::string &s : texts) seen = seen || s == t;
        if (!seen) texts.push_back(t);
    }

    bool replaceable = false;
    if (!force) {
        Result res;
        const char *attrs[] = {address_attribute, "modifyTimestamp", "createTimestamp", nullptr};
        int rc = search_name(registered_name.c_str(), attrs, 0, &res.m);
        int count = rc == LD_NO_SUCH_OBJECT || !res.m ? 0 : g_api.count_entries(ld_, res.m);
        if (rc != LD_NO_SUCH_OBJECT && !ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_search_s");
        if (count > 1) {
            close_connection();
            return DIR_AMBIGUOUS;
        }
        if (count == 1) {
            dir_message *e = g_api.first_entry(ld_, res.m);
            Values held(ld_, e, address_attribute);
            // Each address held must be one of ours: if the entry has A and B and we have only A,
            // B fails and the entry is not ours. An entry without addresses belongs to nobody and
            // may be replaced.
            replaceable = true;
            for (char **p = held.v; p && *p && replaceable; ++p) {
                IPAddress at;
                bool match = false;
                // Text that is not a numeric address is never resolved; it counts as someone
                // else's.
                if (ip_text_is_numeric(*p, 1) && at.Parse(*p))
                    for (IPAddress *a = addresses->first(); a && !match; a = addresses->after(a))
                        match = a->Equals(at) && a->Port() == at.Port();
                replaceable = match;
            }
            // The age is asked only when the addresses differ, so `stale_replaced` reports just
            // the case where another server's old entry was taken over.
            if (!replaceable && entry_stale(e)) {
                replaceable = true;
                if (stale_replaced) *stale_replaced = 1;
            }
            if (!replaceable) {
                close_connection();
                return DIR_NAME_HELD;
            }
        }
    }
    const std::string dn = entry_dn(registered_name.c_str());
    if (force || replaceable) {
        // When forced the entry was not looked up and may not exist, so the result is ignored and
        // the add decides. Otherwise only an entry that vanished since the search is tolerated.
        int rc = g_api.delete_s(ld_, dn.c_str());
        if (!force && !ok_result(rc) && rc != LD_NO_SUCH_OBJECT) return fail(DIR_CALL_FAILED, rc, "ldap_delete_s");
    }

    // The entry.
    std::string object_class = ad ? "applicationEntity" : "applicationProcess", top = "top",
                cn = registered_name, description = kDescription, blank = " ";
    char *classes[] = {&object_class[0], &top[0], nullptr};
    char *cns[] = {&cn[0], nullptr};
    char *descriptions[] = {&description[0], nullptr};
    std::vector<char *> values;
    for (std::string &t : texts) values.push_back(&t[0]);
    values.push_back(nullptr);
    char *blanks[] = {&blank[0], nullptr};
    std::string a_class = "objectClass", a_cn = "cn", a_description = "description", a_l = "l",
                a_presentation = "presentationAddress", a_ou = "ou";
    // The `applicationEntity` class demands a `presentationAddress`, so it gets a blank there, and
    // the real addresses follow in `ou`. Elsewhere they go straight into `l`.
    dir_mod m_class{LD_MOD_ADD, &a_class[0], classes}, m_cn{LD_MOD_ADD, &a_cn[0], cns},
        m_description{LD_MOD_ADD, &a_description[0], descriptions},
        m_address{LD_MOD_ADD, ad ? &a_presentation[0] : &a_l[0], ad ? blanks : values.data()};
    dir_mod *mods[] = {&m_class, &m_cn, &m_description, &m_address, nullptr};
    int rc = g_api.add_s(ld_, dn.c_str(), mods);
    // Another server took the name between the search and this add. The directory settles that
    // race, so the earlier check need not be atomic.
    if (rc == LD_ALREADY_EXISTS) return DIR_NAME_HELD;
    if (!ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_add_s");
    if (ad) {
        // Replace sets the whole list of addresses at once, whatever the attribute held.
        dir_mod m_ou{LD_MOD_REPLACE, &a_ou[0], values.data()};
        dir_mod *replace[] = {&m_ou, nullptr};
        rc = g_api.modify_s(ld_, dn.c_str(), replace);
        if (!ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_modify_s");
    }
    // Set only when all is written; `refresh` and `deregister` act on it.
    registered = 1;
    close_connection();
    return DIR_OK;
}

// Keeps the entry from going stale by writing its description again, which moves the modification
// time. It uses the configuration `register_server` read and has to run more often than the
// readers' `search_timeout`.
int c_ldap_handle::refresh() {
    if (int r = begin(true)) return r;
    if (!registered) return DIR_NOT_REGISTERED;
    if (int r = connect(false)) return r;
    {
        Result res;
        // Makes sure exactly one entry bears the name before it is changed.
        int rc = search_name(registered_name.c_str(), nullptr, 1, &res.m);
        if (!ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_search_s");
        int count = res.m ? g_api.count_entries(ld_, res.m) : 0;
        if (count == 0) return DIR_NOT_FOUND;
        if (count > 1) return DIR_AMBIGUOUS;
    }
    const std::string dn = entry_dn(registered_name.c_str());
    std::string a_description = "description", full = kDescription, brief = "OVX";
    // Takes the text by reference, since the record needs a writable pointer that stays valid
    // during the call.
    auto replace = [&](std::string &value) {
        char *values[] = {&value[0], nullptr};
        dir_mod m{LD_MOD_REPLACE, &a_description[0], values};
        dir_mod *mods[] = {&m, nullptr};
        return g_api.modify_s(ld_, dn.c_str(), mods);
    };
    // Active Directory moves the modification time only when a value changes.
    if (flags & FLAG_ACTIVE_DIRECTORY) {
        // The short text goes first and the full one after it, so the value really changes and
        // ends as it was.
        int rc = replace(brief);
        if (!ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_modify_s");
    }
    int rc = replace(full);
    if (!ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_modify_s");
    close_connection();
    return DIR_OK;
}

int c_ldap_handle::deregister() {
    if (int r = begin(false)) return r;
    // Nothing registered is success, so this may be called at any time.
    if (!registered) return DIR_OK;
    if (int r = connect(false)) return r;
    const std::string dn = entry_dn(registered_name.c_str());
    int rc = g_api.delete_s(ld_, dn.c_str());
    if (!ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_delete_s");
    close_connection();
    // Cleared only after the delete succeeded; after a failure the call can be repeated.
    registered = 0;
    return DIR_OK;
}

// Appends the addresses of one server to `out`. Two entries of that name or a stale entry give
// their own error and no address.
int c_ldap_handle::lookup(const char *name, IPAddress_list *out) {
    if (int r = begin(false)) return r;
    if (int r = read_config()) return r;
    if (int r = connect(true)) return r;
    const char *address_attribute = (flags & FLAG_ACTIVE_DIRECTORY) ? "ou" : "l";
    const char *attrs[] = {address_attribute, "modifyTimestamp", "createTimestamp", nullptr};
    Result res;
    int rc = search_name(name, attrs, 0, &res.m);
    if (rc == LD_NO_SUCH_OBJECT) return DIR_NOT_FOUND;
    if (!ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_search_s");
    int count = res.m ? g_api.count_entries(ld_, res.m) : 0;
    if (count == 0) return DIR_NOT_FOUND;
    if (count > 1) return DIR_AMBIGUOUS;
    dir_message *e = g_api.first_entry(ld_, res.m);
    if (entry_stale(e)) return DIR_STALE;
    int added = 0;
    Values held(ld_, e, address_attribute);
    for (char **p = held.v; p && *p; ++p) {
        // Only numeric addresses: a value never makes the server resolve a
        // name it was handed by the directory.
        auto *a = new IPAddress;
        // IPv6 addresses are left out on a machine without IPv6. The list receives the object
        // itself; only a rejected one is deleted here.
        if (ip_text_is_numeric(*p, 1) && a->Parse(*p) && (!a->ipv6 || net_ipv6_available())) {
            out->append(a);
            ++added;
        } else {
            delete a;
        }
    }
    close_connection();
    // An entry without one usable address is reported as if there were none.
    return added ? DIR_OK : DIR_NOT_FOUND;
}

int c_ldap_handle::list_servers(c_ip_server_address_ord_list *out) {
    if (int r = begin(false)) return r;
    if (int r = read_config()) return r;
    if (int r = connect(true)) return r;
    const char *address_attribute = (flags & FLAG_ACTIVE_DIRECTORY) ? "ou" : "l";
    const char *attrs[] = {address_attribute, "cn", "modifyTimestamp", "createTimestamp", nullptr};
    Result res;
    int rc = search_name(nullptr, attrs, 0, &res.m);
    // An empty container is a success with nothing added, unlike in `lookup`.
    if (rc == LD_NO_SUCH_OBJECT || (ok_result(rc) && (!res.m || !g_api.first_entry(ld_, res.m)))) return DIR_OK;
    if (!ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_search_s");
    int result = DIR_OK;
    for (dir_message *e = g_api.first_entry(ld_, res.m); e; e = g_api.next_entry(ld_, e)) {
        if (entry_stale(e)) continue;
        // The name is the entry's cn value as stored (never cut out of its
        // distinguished name, where it stands escaped).
        Values cn(ld_, e, "cn"), held(ld_, e, address_attribute);
        IPAddress a;
        // Only the entry's first address is used. One that cannot be read turns the result into
        // `DIR_NOT_FOUND`, but the walk goes on and the good entries are still delivered.
        if (!cn.any() || !held.any() || !ip_text_is_numeric(held.v[0], 1) || !a.Parse(held.v[0])) {
            result = DIR_NOT_FOUND;
            continue;
        }
        // `add` copies the name and the address, so the holders may free theirs at the end of this
        // round.
        out->add(6, a.Port(), cn.v[0], nullptr, &a, nullptr);
    }
    close_connection();
    return result;
}

int c_ldap_handle::get_attribute(const char *name, const char *attribute, char *buffer, size_t size) {
    // Emptied before the first possible failure, so the caller never reads old content.
    if (buffer && size) buffer[0] = 0;
    if (int r = begin(false)) return r;
    if (int r = read_config()) return r;
    if (int r = connect(true)) return r;
    const char *attrs[] = {attribute, nullptr};
    Result res;
    int rc = search_name(name, attrs, 0, &res.m);
    if (rc == LD_NO_SUCH_OBJECT) return DIR_NOT_FOUND;
    if (!ok_result(rc)) return fail(DIR_CALL_FAILED, rc, "ldap_search_s");
    int count = res.m ? g_api.count_entries(ld_, res.m) : 0;
    if (count == 0) return DIR_NOT_FOUND;
    if (count > 1) return DIR_AMBIGUOUS;
    Values v(ld_, g_api.first_entry(ld_, res.m), attribute);
    // The entry exists but lacks the attribute: an error code of 0 tells this from a failed
    // search.
    if (!v.any()) return fail(DIR_CALL_FAILED, 0, "ldap_get_values");
    // Only the first value is given, cut to `size` - 1 characters if need be; the result is
    // `DIR_OK` even then. With a null buffer the call only tests that the attribute is there.
    if (buffer && size) snprintf(buffer, size, "%s", v.v[0]);
    close_connection();
    return DIR_OK;
}
