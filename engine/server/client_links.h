// The client links of the server: the stream environment with its links,
// started with the server after its databases and stopped first at its
// stop, and the engine notifier through which the stream layer reaches the
// engine (its task "Eng Env Notifier" services the environment, the console
// lines of the links, the slots of new client connections).
//
// srv_start_links, in order: the engine notifier; the stream environment
// (strm_env_create, message 5109 when it cannot be made); the names of the
// running databases; the settings (idle and liveness defaults, the
// presentation factory, the local-only flag); the TCP/IP link's port
// factory; the links of the list (`-x`, e.g. "tcpip(MyIP=127.0.0.1;
// ServerPort=2638)"); Kerberos logins when a service is named (the GSS-API
// library loaded, the service's acceptor credential acquired and handed to
// the login step; any failure is reported and leaves them off); the
// notifier task. srv_stop_links: new links and
// logins refused, the links stopped, every client connection closed and
// disconnected by the workers (reason 6), waited for, the notifier task
// stopped, the environment serviced until it has nothing more and destroyed,
// the Kerberos credential freed and the library unloaded.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct SrvLinkSettings {
    const char *links = nullptr;        // the link list; none or empty: no links
    const char *server_name = nullptr;  // the server's name
    int16_t liveness_seconds = -1;      // -1: the stream layer's default (120)
    int16_t idle_minutes = 0;           // 0: no idle time-out
    uint16_t packet_size = 0;           // 0: the default
    // The encryption levels client connections may use, a comma list of
    // "none", "simple" and TLS levels ("tls(tls_type=rsa;certificate=...)",
    // "rsa_tls(...)", "ecc_tls(...)", "rsa_tls_fips(...)"), the first the
    // one a client that asks for none of them gets; none or empty: "none".
    const char *encryption = nullptr;
    // Kerberos logins: off unless a service ("service[@host]") is named;
    // the GSS-API library (none or empty: the default).
    const char *kerberos_service = nullptr;
    const char *kerberos_library = nullptr;
};

// 1 when the links run (or none were asked for); 0 with the reason printed.
int srv_start_links(const SrvLinkSettings &settings);
// Stops the links and ends every client connection; nothing when none run.
void srv_stop_links();
// Whether the links run.
bool srv_links_running();

// The shared-memory set name of a server name: the name itself, or the 32
// hexadecimal digits of its MD5 digest when it is longer than 32
// characters (buffer of at least 33 bytes).
void srv_shm_set_name(const char *server_name, char *buffer, size_t size);

// Arms (minutes > 0) or cancels (0) the quitting time: the server stops with
// reason 6 when it comes.
void env_notifier_set_quitting_time(uint32_t minutes);
// The same at a reading of clock_read_ms (0 cancels), the form a quitting
// time given as a date and time takes; and the time armed (0 none).
void env_notifier_set_quitting_clock(uint64_t at_ms);
uint64_t env_notifier_quitting_clock();
