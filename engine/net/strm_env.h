// The stream environment: the root of the stream layer, one per server
// process. It owns the ordered free lists of packet buffers, the connection
// registry, the TLS sessions of the encryption kinds and the engine's
// notifier. The runtime platform sees it only as a StrmEnv: the one object
// asked to release its spare link buffers when process memory runs out.
// Contract: strm_env_release_memory may be called from any thread, also
// while an allocation is failing; it allocates nothing itself.
// Built so far: the buffer pool, the registry, the TLS session slots with
// their lock, and memory release. Link start and stop, the service pass,
// the settings and the database names come with the environment's service.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "engine/net/strm_lock.h"

class CryptoMessageSource;
class c_strm_buff_frlist_ord_list;
class c_strm_env_notifier;
class c_strm_sconn_registry;
class CryptoProviderSet;
class TlsSession;

class StrmEnv {
public:
    virtual ~StrmEnv() = default;
    // Releases the spare buffers of all links under the environment's own
    // lock; true when anything was released.
    virtual bool ReleaseSpareBuffers() = 0;
};

// Installs (or, with null, removes) the process's environment.
void strm_env_set(StrmEnv *env);
// Non-zero when the environment exists and released anything.
int strm_env_release_memory();

class c_strm_env : public StrmEnv {
public:
    // default_packet_size 0 gives 1460.
    c_strm_env(c_strm_env_notifier *notifier, uint16_t default_packet_size);
    ~c_strm_env() override;
    c_strm_env(const c_strm_env &) = delete;
    c_strm_env &operator=(const c_strm_env &) = delete;

    bool ReleaseSpareBuffers() override { return release_memory(); }
    bool release_memory();

    // The session of a TLS kind (2 ECC, 3 RSA, 4 FIPS RSA) and role (1 server,
    // 2 client) with one more reference, or none.
    TlsSession *get_tls_session(int kind, int role);
    // Stores a session (its reference passes to the environment).
    void set_tls_session(int kind, TlsSession *session, int role);

    c_strm_buff_frlist_ord_list *buffers;
    c_strm_sconn_registry *registry;
    c_strm_env_notifier *notifier;
    int32_t shut_down = 0;
    c_strm_lock tls_lock;
    TlsSession *tls_sessions[3][2] = {};
    CryptoProviderSet *providers;  // where TLS sessions come from (the process's set)
};

// Makes the environment's TLS session of a kind and role from an option text
// (name=value pairs separated by ";", or none); 1, or 0 with the reason in
// message.
int strm_tls_session_create(c_strm_env *env, int kind, int role, const char *options, char *message, size_t size);
// Where the texts of TLS failures come from: the server's message catalogue.
const CryptoMessageSource *strm_tls_messages();
