// The TCP/IP port in the directory: the server name (and the alternate
// names) registered at the start, the server name's entry refreshed on the
// port's timer and withdrawn at the stop, the reports of directory
// failures, and the directory lookup of a search for a server.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "engine/net/dir_ldap.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sock_params.h"
#include "engine/net/strm_sock_port.h"
#include "utils/messages/diag_features.h"
#include "utils/unix/clock.h"

namespace {
// Keeps the port's names registered in an LDAP directory and looks up servers there. Registration
// goes through one function for the server name and the alternates, each with a handle of its own;
// the alternates' handles wait in a list until they are removed or withdrawn. The timer refreshes
// the server name's entry while the interval is not 0, so setting it to 0 is how refreshing is
// stopped. ldap_lock guards the handles, the list and the timer state during registration, refresh
// and withdrawal. A lookup works on a handle of its own and passes the addresses to the TCP probe.
enum : uint32_t {
    MSG_NAME_HELD = 6379,
    MSG_NO_CONFIG = 10666,
    MSG_CALL_FAILED = 10667,
    MSG_CALL_FAILED_TEXT = 10668,
    MSG_AMBIGUOUS = 10669,
    MSG_NOT_REGISTERED = 10670,
    MSG_CANNOT_OPEN = 10671,
    MSG_NO_SECTION = 10672,
    MSG_REGISTERED = 10673,
    MSG_CONFIG_UNSAFE = 10677,
    MSG_BAD_TLS_MODE = 10678,
    MSG_CLEAR_PASSWORD = 10679,
    MSG_PLAIN_BIND = 10680,
    MSG_INIT_FAILED = 10681,
    MSG_BIND_REFUSED = 10682,
    MSG_NO_REFRESH_REGISTRATION = 10739,
    MSG_STALE_REPLACED = 10740,
    MSG_NO_CONTAINER = 10869,
    MSG_NOT_FOUND = 10874,
    MSG_LIBRARY_UNAVAILABLE = 10875,
    MSG_NO_STAMPS_THERE = 10876,
    MSG_NOT_REFRESHED = 10889,
    MSG_DIRECTORY_FOUND = 10890,
    MSG_STALE = 10891,
    MSG_REGISTERING = 10892,
    MSG_NOT_CONSULTED = 10893,
    MSG_SKIPPED_IPV6 = 17188,
    MSG_SKIPPED_IPV4 = 17189,
    MSG_FOUND_AT = 6341,
};
constexpr int kFound = 0, kNotFound = 3;
}  // namespace

// Tells whether registration should be tried. Only a missing configuration makes read_config's
// result a no; after other failures the answer is still true, so that the directory check that
// follows can report them. The lock is released on return, before strm_ldap_register takes it for
// itself.
bool c_strm_sock_port::ldap_wanted() {
    if (!params || cfg_option_is_off(&params->rows[STRM_SP_LDAP]) || local_only || !ldap) return false;
    c_strm_lock_guard g(ldap_lock);
    int r = ldap->read_config();
    if (r == DIR_NO_CONFIG) return false;
    if (r == DIR_UNAVAILABLE) sink.message(verbose_id, MSG_LIBRARY_UNAVAILABLE);
    return true;
}

// Turns a directory result code into a message. With always the message is shown in any case,
// otherwise only as a debug message. The handle may be null; empty texts and a zero error then
// stand in for its fields.
void c_strm_sock_port::report_ldap_error(c_ldap_handle *h, int code, bool always) {
    auto say = [&](uint32_t id, auto... args) {
        if (always)
            sink.message(verbose_id, id, args...);
        else
            sink.message_debug(verbose_id, id, args...);
    };
    // The path of the configuration file is preferred; if none is known, the configured name is
    // shown instead.
    const char *file = h && !h->config_path.empty() ? h->config_path.c_str() : h ? h->ini_name.c_str() : "";
    switch (code) {
    case DIR_NOT_FOUND: say(MSG_NOT_FOUND); break;
    case DIR_AMBIGUOUS: say(MSG_AMBIGUOUS); break;
    case DIR_NOT_REGISTERED: say(MSG_NO_REFRESH_REGISTRATION); break;
    case DIR_STALE: say(MSG_STALE); break;
    case DIR_UNAVAILABLE: say(MSG_LIBRARY_UNAVAILABLE); break;
    case DIR_NO_CONTAINER: say(MSG_NO_CONTAINER, h ? h->server_base.c_str() : ""); break;
    case DIR_NO_CONFIG: say(MSG_NO_CONFIG, h ? h->ini_name.c_str() : ""); break;
    case DIR_CANNOT_OPEN: say(MSG_CANNOT_OPEN, file); break;
    case DIR_NO_SECTION: say(MSG_NO_SECTION, file); break;
    // A refusal for the file's own sake is always shown: it is the
    // administrator's to mend.
    case DIR_CONFIG_UNSAFE: sink.message(verbose_id, MSG_CONFIG_UNSAFE, file); break;
    case DIR_BAD_TLS_MODE: sink.message(verbose_id, MSG_BAD_TLS_MODE, file); break;
    case DIR_CLEAR_PASSWORD: sink.message(verbose_id, MSG_CLEAR_PASSWORD, file); break;
    default: {
        const int error = h ? h->last_error : 0;
        const char *call = h && h->last_call && *h->last_call ? h->last_call : "?";
        const char *text = h ? h->error_text() : nullptr;
        // The library's own codes for a directory it could not talk to:
        // server down (-1), time-out (-5), connect error (-11).
        const bool unreachable = code == DIR_BIND_REFUSED && (error == -1 || error == -5 || error == -11);
        if (code == DIR_INIT_FAILED || unreachable)
            say(MSG_INIT_FAILED, h ? h->server.c_str() : "", error);
        else if (code == DIR_BIND_REFUSED)
            say(MSG_BIND_REFUSED, h ? h->server.c_str() : "", error, text ? text : "");
        else if (text)
            say(MSG_CALL_FAILED_TEXT, error, call, text);
        else
            say(MSG_CALL_FAILED, error, call);
        break;
    }
    }
}

// Registers one name with the addresses of this port. The result is 8 only when the name is
// already held; other failures are reported and give 0, so callers have to look at
// handle->registered to learn whether it worked.
int strm_ldap_register(c_strm_sock_port *port, c_ldap_handle_eng *handle, const char *name, bool reporting) {
    if (!port->ldap_wanted()) return 0;
    c_strm_lock_guard g(port->ldap_lock);
    int stamps = 0;
    int rc = handle->check_directory(&stamps);
    if (rc == DIR_OK) {
        if (reporting) port->sink.message_debug(port->verbose_id, MSG_REGISTERING);
        if (handle->tls_mode == DIR_TLS_PLAIN && (!handle->password.empty() || !handle->read_password.empty()))
            port->sink.message(port->verbose_id, MSG_PLAIN_BIND, handle->config_path.c_str());
        IPAddress_list addresses;
        for (NetworkInterface *nif = port->broadcast_interfaces.first(); nif;
             nif = port->broadcast_interfaces.after(nif)) {
            // Loopback addresses are left out because other machines could not reach the server
            // through them.
            if (!nif->address.valid || nif->address.IsLoopback()) continue;
            auto *a = new IPAddress(nif->address);
            // An interface address without a port gets the port's TCP port, so that the entry says
            // where to connect.
            if (a->Port() == 0) a->SetPort(port->tcp_port);
            addresses.append(a);
        }
        int stale = 0;
        rc = handle->register_server(name, &addresses, 0, &stale);
        while (IPAddress *a = addresses.first()) delete a;
        if (rc == DIR_NAME_HELD) {
            port->sink.message(port->verbose_id, MSG_NAME_HELD, name);
            return 8;
        }
        if (rc == DIR_OK) {
            // Refreshing makes sense only if the directory keeps time stamps. The interval is held
            // in milliseconds and is at least one second: an update_timeout of 30 gives 30000, one
            // of 0 gives 1000.
            if (stamps) {
                port->ldap_refreshed_ms = clock_read_ms();
                port->ldap_interval_ms = uint64_t(handle->update_timeout > 0 ? handle->update_timeout : 1) * 1000;
            } else {
                port->ldap_interval_ms = 0;
                if (reporting) port->sink.message_debug(port->verbose_id, MSG_NOT_REFRESHED);
            }
            if (stale) port->sink.message_debug(port->verbose_id, MSG_STALE_REPLACED, name);
            if (reporting) port->sink.message_debug(port->verbose_id, MSG_REGISTERED);
            return 0;
        }
    }
    if (rc == DIR_UNAVAILABLE) return 0;  // ldap_wanted has said so
    port->report_ldap_error(handle, rc, reporting);
    port->sink.message(port->verbose_id, MSG_NOT_REGISTERED, name);
    return 0;
}

// Registers the server name first and the alternate names only if that worked. The result is 8 as
// soon as one of the names is held elsewhere, and the remaining names are then not tried.
int c_strm_sock_port::ldap_register_all() {
    static diag_node *feature = nullptr;
    diag_feature_count(&feature, "ov.db.ldap", 0);
    if (!ldap) return 0;
    if (strm_ldap_register(this, ldap, server_name, true) == 8) return 8;
    if (!ldap->registered) return 0;
    c_strm_sconn_registry *registry = env ? env->registry : nullptr;
    if (!registry) return 0;
    std::vector<std::string> names;
    {
        // The names are copied under the registry's lock, which is then released, so that it is
        // not held during the directory calls.
        c_strm_lock_guard g(registry->names_lock);
        for (int i = 0; i < registry->name_count; ++i)
            if (registry->names[i]) names.push_back(registry->names[i]);
    }
    for (const std::string &n : names) {
        auto *h = new c_ldap_handle_eng(ldap->get_ini_name());
        int rc = strm_ldap_register(this, h, n.c_str(), true);
        // A handle goes into the list only if its name was registered; otherwise it is deleted
        // here, since nothing else owns it.
        if (h->registered) {
            c_strm_lock_guard g(ldap_lock);
            ldap_names.append(h);
        } else {
            delete h;
        }
        if (rc == 8) return 8;
    }
    return 0;
}

// Gives 0 only when the name is already held. Where the directory is not in use, or registration
// failed for another reason, the result is 1, so the directory does not stand in the way of adding
// the name.
int c_strm_sock_port::ldap_add_name(const char *name) {
    if (!ldap || !ldap->registered) return 1;
    auto *h = new c_ldap_handle_eng(ldap->get_ini_name());
    int rc = strm_ldap_register(this, h, name, false);
    if (rc == 8) {
        delete h;
        return 0;
    }
    if (!h->registered) {
        delete h;
        return 1;
    }
    c_strm_lock_guard g(ldap_lock);
    ldap_names.append(h);
    return 1;
}

void c_strm_sock_port::ldap_remove_name(const char *name) {
    c_strm_lock_guard g(ldap_lock);
    for (c_ldap_handle_eng *h = ldap_names.first(); h; h = ldap_names.after(h)) {
        // Names are compared without regard to case.
        if (strcasecmp(h->registered_name.c_str(), name ? name : "") != 0) continue;
        h->deregister();
        delete h;
        // The loop has to end here: the handle is gone, and going on would ask the list for the
        // successor of a deleted element.
        return;
    }
}

// Withdraws the server name and the alternates under one hold of the lock. The interval is cleared
// under that lock too, so a timer call that was waiting for it finds 0 and does nothing.
void c_strm_sock_port::ldap_withdraw_all() {
    c_strm_lock_guard g(ldap_lock);
    if (ldap && ldap->registered) ldap->deregister();
    ldap_interval_ms = 0;
    while (c_ldap_handle_eng *h = ldap_names.first()) {
        h->deregister();
        delete h;
    }
}

// The time of the next refresh, in clock milliseconds: refreshed at 10000 with an interval of
// 60000, it is 70000. Without a registration to refresh there is no deadline.
uint64_t c_strm_sock_port::next_deadline() {
    if (ldap_interval_ms == 0 || !ldap || !ldap->registered) return STRM_TIME_NONE;
    return ldap_refreshed_ms + ldap_interval_ms;
}

void c_strm_sock_port::on_timer() {
    if (stopping || ldap_interval_ms == 0 || !ldap) return;
    c_strm_lock_guard g(ldap_lock);
    // The state is tested again under the lock, because a withdrawal may have finished between the
    // first test and this point.
    if (!ldap->registered || ldap_interval_ms == 0) return;
    uint64_t now = clock_read_ms();
    // A timer call that comes before the entry is due changes nothing.
    if (now < ldap_refreshed_ms + ldap_interval_ms) return;
    int rc = ldap->refresh();
    // After a failed refresh the entry is withdrawn and the interval set to 0, so there are no
    // further attempts and the failure is reported once.
    if (rc != DIR_OK) {
        report_ldap_error(ldap, rc, true);
        ldap->deregister();
        ldap_interval_ms = 0;
        return;
    }
    // The clock is read again so that the next interval counts from the end of the refresh,
    // however long it took.
    ldap_refreshed_ms = clock_read_ms();
}

// Looks the name up in the directory and probes the addresses found there. On kFound the socket is
// left open and connected. *ran becomes true only once the directory check has succeeded, which
// lets the caller tell a name that was not found from a directory that was not asked.
int c_strm_sock_port::ldap_locate(const char *name, const strm_sock_params *p, Socket *socket, IPAddress *found,
                                  char *message, size_t message_size, bool *ran) {
    *ran = false;
    // A directory lists servers on other machines too, so a local-only search does not consult it.
    if (cfg_option_is_on(&p->rows[STRM_CP_LOCAL_ONLY]) || cfg_option_is_off(&p->rows[STRM_CP_LDAP])) return kNotFound;
    if (strm_client_broadcast_mode(p) == 2 && p->given(STRM_CP_HOST)) {
        sink.message_debug(verbose_id, MSG_NOT_CONSULTED);
        return kNotFound;
    }
    c_ldap_handle_eng handle(strm_ldap_config_text(p));
    int stamps = 0;
    int rc = handle.check_directory(&stamps);
    if (rc != DIR_OK) {
        // A missing configuration stays silent here, since a client without a directory is an
        // ordinary case.
        if (rc == DIR_UNAVAILABLE)
            sink.message_debug(verbose_id, MSG_LIBRARY_UNAVAILABLE);
        else if (rc != DIR_NO_CONFIG)
            report_ldap_error(&handle, rc, false);
        return kNotFound;
    }
    *ran = true;
    sink.message_debug(verbose_id, MSG_DIRECTORY_FOUND);
    if (!stamps) sink.message_debug(verbose_id, MSG_NO_STAMPS_THERE);
    IPAddress_list addresses;
    rc = handle.lookup(name, &addresses);
    if (rc != DIR_OK && rc != DIR_NO_CONFIG) report_ldap_error(&handle, rc, false);
    const int mode = strm_ipv6_mode(p);
    int result = kNotFound;
    // The first address that passes the probe ends the loop. Addresses of a family that is
    // switched off, or of IPv6 where the machine has none, are skipped with a debug message.
    for (IPAddress *a = addresses.first(); a && result != kFound; a = addresses.after(a)) {
        char text[67];
        if (a->ipv6 && (!net_ipv6_available() || mode == 1)) {
            if (!a->Format(text, sizeof text, 0, 1)) text[0] = 0;
            sink.message_debug(verbose_id, MSG_SKIPPED_IPV6, text);
            continue;
        }
        if (!a->ipv6 && mode == 2) {
            if (!a->Format(text, sizeof text, 0, 1)) text[0] = 0;
            sink.message_debug(verbose_id, MSG_SKIPPED_IPV4, text);
            continue;
        }
        // Any failure, an error included, leads on to the next address, unlike in probe_address,
        // where an error ends the search.
        if (probe_direct(name, *a, p, socket) != kFound) continue;
        result = kFound;
        *found = *a;
        if (!a->Format(text, 66, 1, 1)) text[0] = 0;
        sink.message_debug(verbose_id, MSG_FOUND_AT, text);
        if (message && message_size) snprintf(message, message_size, "%s", text);
    }
    while (IPAddress *a = addresses.first()) delete a;
    return result;
}
