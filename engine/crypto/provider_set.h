// The crypto provider set: up to four provider modules behind the C tables
// of ovci.h, loaded on first use and kept until shutdown.
//   index 0  default (built-in provider, or the FIPS library in FIPS mode)
//   index 1  RSA TLS library, index 2  ECC TLS library
//   index 3  stub library (every request goes there in stub mode)
// A module is either unloaded (all tables null) or loaded and ready with its
// env made; a failed load leaves it unloaded so a later request tries again.
// Loads are serialised by the set's mutex so two first users cannot load one
// module twice. Libraries are found only in the installation's own
// directories (crypto_module_search.h), never in the current directory.
#pragma once
#include <cstdint>
#include <mutex>

#include "engine/crypto/crypto_objects.h"
#include "engine/crypto/ovci.h"

struct CryptoModule {
    OVCIEnvIface env_if;
    OVCIErrorIface error;
    OVCIStreamIface stream;
    OVCIStreamConnIface stream_conn;
    OVCIPasswordHasherIface password_hasher;
    OVCIBlockHasherIface block_hasher;
    OVCIBlockEncrypterIface block_encrypter;
    void *env;       // made by Env slot 0, or null
    uint8_t ready;   // every table filled
    uint8_t loaded;  // loading succeeded (also for the built-in provider)
    void *library;   // dlopen handle; null for the built-in provider
    OVCIVersion version;
};

// True when the module expects the old TLS option names.
bool crypto_module_wants_old_names(const CryptoModule *m);

// Module file names.
extern const char *const kCryptoFipsFile;  // "liborvfips_r.so"
extern const char *const kCryptoRsaFile;   // "liborvrsa_r.so"
extern const char *const kCryptoEccFile;   // "liborvecc_r.so"
extern const char *const kCryptoStubFile;  // "libovcistub_r.so"

// Console output of module log messages (host slot 3). Defaults to stderr.
void crypto_set_log_printer(void (*print)(const char *text));
// Lets log levels above 0 through as well (the server switch for these messages).
void crypto_set_verbose_log(bool on);

class CryptoProviderSet {
public:
    // stub_mode: every request goes to module 3 (from OV_USE_OVCI_STUB for the
    // process-wide set).
    explicit CryptoProviderSet(bool stub_mode);
    ~CryptoProviderSet();
    CryptoProviderSet(const CryptoProviderSet &) = delete;
    CryptoProviderSet &operator=(const CryptoProviderSet &) = delete;

    // 0 on success, 1 on failure (err says why). Consumes option dll_name.
    int start(bool fips, const char *env_name, CryptoOption *options, CryptoError *err);
    // 1 when module index is loaded and has its env, else 0 with err filled.
    int ensure_module(int index, CryptoError *err);
    CryptoModule *module(int index) const;
    void shutdown();
    bool rsa_available() const;
    bool ecc_available() const;
    bool stub_mode() const { return stub_mode_; }
    bool fips() const { return fips_ != 0; }

    // Factories: null on failure with err holding the reason. The caller owns
    // and deletes what comes back.
    CryptoBlockEncrypter *block_encrypter(const char *name, const void *key, uint32_t key_length, uint32_t flags,
                                          CryptoError *err);
    CryptoBlockEncrypter *block_encrypter_by_type(int type, const void *key, uint32_t key_length, uint32_t flags,
                                                  CryptoError *err);
    CryptoBlockHasher *block_hasher(const char *name, CryptoError *err);
    CryptoBlockHasher *block_hasher_by_type(int type, CryptoError *err);
    CryptoPasswordHasher *password_hasher(CryptoError *err);
    CryptoPasswordHasher *password_hasher_by_type(int type, CryptoError *err);
    CryptoStream *tls_stream(const OVCINotifyTable *notify, void *session, const char *kind, CryptoError *err);
    CryptoStream *stream_by_type(void *host1, void *host2, int type, CryptoError *err);

    // Capability queries: 0 or 1, never an error.
    int cipher_supported(const char *name);
    int cipher_type_supported(int type);
    int hash_supported(const char *name);
    int hash_type_supported(int type);
    int tls_kind_supported(const char *kind);
    int tls_type_supported(int type);

private:
    int load(CryptoModule *m, int type, CryptoError *err);
    void unload(CryptoModule *m);
    int query(int index, int slot, const char *name, int type);

    uint32_t fips_ = 0;
    char *dll_name_ = nullptr;
    CryptoModule *modules_[4] = {};
    const OVCIHostCallbacks *host_;
    void *host_user_ = nullptr;
    char *env_name_ = nullptr;
    CryptoOption *options_ = nullptr;
    OVCIVersion own_version_ = {1, 4, 0, 1};
    bool stub_mode_;
    std::recursive_mutex load_mutex_;
};

// The process-wide set; stub mode from OV_USE_OVCI_STUB at first use.
CryptoProviderSet &crypto_providers();
// The engine's host callback table handed to every module.
const OVCIHostCallbacks *crypto_host_callbacks();
