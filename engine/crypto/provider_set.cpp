// Module selection, loading with the version check, factories and queries
// of the provider set (see provider_set.h).
#include "engine/crypto/provider_set.h"

#include <dlfcn.h>
#include <pthread.h>
#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/crypto/builtin_provider.h"
#include "engine/crypto/crypto_error.h"
#include "engine/crypto/crypto_module_search.h"
#include "utils/tasking/light_lock.h"

// Owns up to four provider modules and turns engine requests for ciphers, hashes and TLS streams
// into calls through their function tables. A factory or query first picks a module index from the
// requested name or type, or index 3 in stub mode, then ensure_module loads that module and makes
// its env on first use. The factories wrap the raw module object in a C++ object that keeps a
// pointer to the module record, so such objects must be deleted before shutdown. Loading, start
// and shutdown share one recursive mutex, and each load hands the module the same host callback
// table, env name and option chain.
const char *const kCryptoFipsFile = "liborvfips_r.so";
const char *const kCryptoRsaFile = "liborvrsa_r.so";
const char *const kCryptoEccFile = "liborvecc_r.so";
const char *const kCryptoStubFile = "libovcistub_r.so";

namespace {

void (*g_log_printer)(const char *) = nullptr;
bool g_verbose_log = false;

// A request for zero bytes becomes one byte, because malloc(0) may return null and a module would
// take that for lack of memory.
void *host_allocate(void *, size_t n) { return std::malloc(n ? n : 1); }
// Size zero is raised to one here too, since realloc(p, 0) may free the block and return null.
void *host_reallocate(void *, void *p, size_t n) { return std::realloc(p, n ? n : 1); }
void host_free(void *, void *p) { std::free(p); }
// Level 0 and below always gets through; higher levels need the verbose switch. The return value
// is 0 whether or not the text was printed.
int host_log(void *, int level, const char *text) {
    if (!text || (level > 0 && !g_verbose_log)) return 0;
    if (g_log_printer)
        g_log_printer(text);
    else
        std::fprintf(stderr, "%s\n", text);
    return 0;
}
unsigned long host_thread_id() { return static_cast<unsigned long>(pthread_self()); }
// Module locks are task light locks (not recursive); a module thread that
// is not a task is adopted as one on first use.
void *host_create_lock() { return std::calloc(1, sizeof(LightLock)); }
void host_destroy_lock(void *, void *lock) { std::free(lock); }
void host_lock(void *, void *lock) {
    if (lock) tsk_lock(static_cast<LightLock *>(lock));
}
void host_unlock(void *, void *lock) {
    if (lock) tsk_unlock(static_cast<LightLock *>(lock));
}

// Filled by position, so the entries must follow the field order of OVCIHostCallbacks. Modules
// receive a pointer to this table, and as a namespace-scope constant it outlives each of them.
const OVCIHostCallbacks g_host = {host_allocate,    host_reallocate,   host_free, host_log,   host_thread_id,
                                  host_create_lock, host_destroy_lock, host_lock, host_unlock};

// The comparison ignores case, so "aes" matches "AES". A null name matches nothing, which makes
// the queries answer 0 for it outside stub mode.
bool in_list(const char *name, const char *const *list, int n) {
    if (!name) return false;
    for (int i = 0; i < n; ++i)
        if (strcasecmp(name, list[i]) == 0) return true;
    return false;
}

// Null in gives null out, and so does lack of memory. The copy comes from malloc, so its owner
// releases it with std::free.
char *dup_text(const char *s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    char *p = static_cast<char *>(std::malloc(n + 1));
    if (p) std::memcpy(p, s, n + 1);
    return p;
}

// Records a loading failure whose message is the file name. The module pointer is cleared because
// the message is the engine's own, and the record must not refer to a module that is not loaded.
void load_error(CryptoError *err, uint32_t code, const char *file) {
    crypto_error_reset(err);
    err->module = nullptr;
    err->code = OVCI_FLAG | code;
    crypto_error_add_message(err, file);
}

const char *const kCipherNames[] = {"AES"};
// Spellings the hash factory lets through outside stub mode. The name then goes to the module as
// the caller wrote it, so the module has to understand the same spellings.
const char *const kHashFactoryNames[] = {"SHA256", "SHA-256", "SHA_256", "SHA1", "SHA-1", "SHA_1", "MD5"};
// The query by name has its own, shorter list: hash_supported answers 0 for "SHA-256" without
// asking the module, while block_hasher passes that spelling on.
const char *const kHashQueryNames[] = {"SHA1", "SHA_1", "SHA256", "SHA_256"};

}  // namespace

// Passing null sends the messages back to stderr.
void crypto_set_log_printer(void (*print)(const char *)) { g_log_printer = print; }
void crypto_set_verbose_log(bool on) { g_verbose_log = on; }
const OVCIHostCallbacks *crypto_host_callbacks() { return &g_host; }

// Old names apply to contract versions 1.0 to 1.2, and to any module whose impl_minor is 0. The
// built-in provider reports 1.4 with implementation 0.1, so neither test holds and it gets the new
// names.
bool crypto_module_wants_old_names(const CryptoModule *m) {
    return (m->version.api_major == 1 && m->version.api_minor <= 2) || m->version.impl_minor == 0;
}

// Never destroyed: nothing is unloaded at process exit, when other threads
// or exit handlers of a module's libraries may still run.
CryptoProviderSet &crypto_providers() {
    // The environment is read once, on the first call; later changes have no effect. Only the
    // presence of the variable counts, whatever its value.
    static CryptoProviderSet *set = new CryptoProviderSet(std::getenv("OV_USE_OVCI_STUB") != nullptr);
    return *set;
}

// Nothing is loaded here. The first load comes from start or from the first request that reaches
// ensure_module.
CryptoProviderSet::CryptoProviderSet(bool stub_mode) : host_(&g_host), stub_mode_(stub_mode) {}

CryptoProviderSet::~CryptoProviderSet() { shutdown(); }

// Stores the settings that later loads read, then loads module 0 at once so that a bad setup shows
// up here. The mutex is recursive because ensure_module locks it again. If module 0 is already
// loaded it is kept, so a changed fips value takes effect only after shutdown.
int CryptoProviderSet::start(bool fips, const char *env_name, CryptoOption *options, CryptoError *err) {
    std::lock_guard<std::recursive_mutex> g(load_mutex_);
    fips_ = fips ? 1 : 0;
    std::free(env_name_);
    env_name_ = dup_text(env_name ? env_name : "");
    // The chain is kept by pointer, not copied, and shutdown does not free it. Modules 1 to 3 load
    // later and receive it then, so the caller must keep it alive for as long as a module may
    // still be loaded.
    options_ = options;
    std::free(dll_name_);
    dll_name_ = nullptr;
    for (CryptoOption *o = options; o; o = o->next)
        if (o->name && strcasecmp(o->name, "dll_name") == 0) {
            // The first dll_name entry wins. It replaces only the file of module 3; the RSA, ECC
            // and FIPS file names are fixed.
            o->used = 1;
            std::free(dll_name_);
            dll_name_ = dup_text(o->value);
            break;
        }
    for (auto &m : modules_)
        if (!m) {
            // A zeroed record is the unloaded state: null tables, no library, no env.
            m = static_cast<CryptoModule *>(std::calloc(1, sizeof(CryptoModule)));
            if (!m) {
                crypto_error_reset(err);
                err->code = OVCI_FLAG | CRYPTO_NO_MEMORY;
                return 1;
            }
        }
    return ensure_module(0, err) ? 0 : 1;
}

CryptoModule *CryptoProviderSet::module(int index) const { return index >= 0 && index < 4 ? modules_[index] : nullptr; }

// Loads the module and creates its env under the mutex, or returns 1 at once when both are done.
// Each factory and query passes through here, which is what makes loading lazy. After a failure
// the next call tries again.
int CryptoProviderSet::ensure_module(int index, CryptoError *err) {
    if (index < 0 || index > 3) return 0;
    std::lock_guard<std::recursive_mutex> g(load_mutex_);
    // A reference to the array slot, so the allocation below lands directly in modules_.
    CryptoModule *&m = modules_[index];
    if (!m) {
        m = static_cast<CryptoModule *>(std::calloc(1, sizeof(CryptoModule)));
        if (!m) {
            crypto_error_reset(err);
            err->code = OVCI_FLAG | CRYPTO_NO_MEMORY;
            return 0;
        }
    }
    if (m->loaded && m->env) return 1;
    // Maps the module index to the type that load understands: index 1 becomes type 2 (RSA), index
    // 2 becomes type 1 (ECC) and index 3 becomes type 4, which falls to the default case there.
    static const int types[4] = {0, 2, 1, 4};
    if (!load(m, types[index], err)) return 0;
    crypto_error_reset(err);
    // Set before the module is called, so that messages it puts into the record can be freed
    // through its own Error table.
    err->module = m;
    m->env =
        m->env_if.create ? m->env_if.create(host_, host_user_, options_, env_name_ ? env_name_ : "", err) : nullptr;
    if (!m->env) {
        // Has to come before the module pointer is cleared and the library closed: after unload
        // the Error table that frees module-made messages is gone.
        crypto_error_take_ownership(err);
        err->module = nullptr;
        if (!err->code) err->code = OVCI_FLAG | CRYPTO_FAILED;
        unload(m);
        return 0;
    }
    return 1;
}

// Fills the tables of one record, either from the built-in provider or from a shared library. The
// caller holds load_mutex_ and makes the env afterwards. The failure paths for a library end in
// unload or come before anything is opened, so no half-filled table stays behind.
int CryptoProviderSet::load(CryptoModule *m, int type, CryptoError *err) {
    if (m->loaded) return 1;
    if (type == 0 && !fips_) {
        // Joined with | rather than ||, so all five functions run even if one reports an error.
        // The two stream tables stay null: TLS requests go to modules 1, 2 or 3 and do not come
        // here.
        int rc = builtin_get_env_iface(&m->env_if) | builtin_get_error_iface(&m->error) |
                 builtin_get_password_hasher_iface(&m->password_hasher) |
                 builtin_get_block_hasher_iface(&m->block_hasher) |
                 builtin_get_block_encrypter_iface(&m->block_encrypter);
        m->loaded = m->ready = 1;
        m->version = own_version_;
        if (rc) {
            crypto_error_reset(err);
            err->code = OVCI_FLAG | CRYPTO_FAILED;
        }
        return rc == 0;
    }
    const char *file;
    // In FIPS mode the default module is a library as well, with type 3 selecting its file and its
    // own error code.
    if (fips_ && type == 0) type = 3;
    switch (type) {
    case 1:
        file = kCryptoEccFile;
        break;
    case 2:
        file = kCryptoRsaFile;
        break;
    case 3:
        file = kCryptoFipsFile;
        break;
    default:
        // An absent or empty dll_name falls back to the stub file name.
        file = dll_name_ && *dll_name_ ? dll_name_ : kCryptoStubFile;
        break;
    }
    const uint32_t code = type == 3 ? CRYPTO_FIPS_LOAD : CRYPTO_MODULE_LOAD;
    char path[4096];
    if (!crypto_find_module_file(file, path, sizeof path)) {
        load_error(err, code, file);
        return 0;
    }
    // RTLD_NOW makes an unresolved function fail here instead of in the middle of a later call.
    // RTLD_LOCAL keeps the symbols of one module out of the lookup of others, which matters
    // because the modules export the same entry names.
    m->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!m->library) {
        load_error(err, code, file);
        return 0;
    }
    auto sym = [&](const char *n) { return dlsym(m->library, n); };
    auto get_version = reinterpret_cast<OVCIGetVersionFn>(sym("OVCIGetVersion"));
    auto get_env = reinterpret_cast<OVCIGetEnvIfaceFn>(sym("OVCIGetEnvIface"));
    auto get_error = reinterpret_cast<OVCIGetErrorIfaceFn>(sym("OVCIGetErrorIface"));
    auto get_stream = reinterpret_cast<OVCIGetStreamIfaceFn>(sym("OVCIGetStreamIface"));
    auto get_conn = reinterpret_cast<OVCIGetStreamConnIfaceFn>(sym("OVCIGetStreamConnIface"));
    // These five entry points are required. The three looked up below are optional: without them
    // their tables stay null and the factories refuse the request.
    if (!get_version || !get_env || !get_error || !get_stream || !get_conn) {
        load_error(err, code, file);
        unload(m);
        return 0;
    }
    auto get_ph = reinterpret_cast<OVCIGetPasswordHasherIfaceFn>(sym("OVCIGetPasswordHasherIface"));
    auto get_bh = reinterpret_cast<OVCIGetBlockHasherIfaceFn>(sym("OVCIGetBlockHasherIface"));
    auto get_be = reinterpret_cast<OVCIGetBlockEncrypterIfaceFn>(sym("OVCIGetBlockEncrypterIface"));
    get_version(&m->version);
    // Checked before any table is filled, so a module with another layout does not get to write
    // into the record. Version 1.7 with implementation 0.3 passes; 2.0 is refused.
    if (m->version.api_major != 1 || m->version.impl_major != 0) {
        crypto_error_reset(err);
        err->module = nullptr;
        err->code = OVCI_FLAG | CRYPTO_BAD_VERSION;
        unload(m);
        return 0;
    }
    // A nonzero answer means failure, and the chain stops at the first one. Tables filled up to
    // then are wiped by unload.
    if (get_env(&m->env_if) || get_error(&m->error) || get_stream(&m->stream) || get_conn(&m->stream_conn) ||
        (get_ph && get_ph(&m->password_hasher)) || (get_bh && get_bh(&m->block_hasher)) ||
        (get_be && get_be(&m->block_encrypter))) {
        load_error(err, code, file);
        unload(m);
        return 0;
    }
    m->loaded = m->ready = 1;
    return 1;
}

// Returns a record to the unloaded state without freeing it. The env must already be destroyed,
// since its destroy function lives in the library closed here. The tables are wiped because their
// pointers would lead into unmapped code; only the version is kept.
void CryptoProviderSet::unload(CryptoModule *m) {
    if (m->library) dlclose(m->library);
    OVCIVersion v = m->version;
    std::memset(m, 0, sizeof *m);
    m->version = v;
}

// Destroys each env before closing its library, then frees the record. A second call finds null
// slots and does nothing more, so the destructor may follow an explicit shutdown.
void CryptoProviderSet::shutdown() {
    std::lock_guard<std::recursive_mutex> g(load_mutex_);
    for (auto &m : modules_) {
        if (!m) continue;
        if (m->env && m->env_if.destroy) m->env_if.destroy(m->env);
        unload(m);
        std::free(m);
        m = nullptr;
    }
    std::free(env_name_);
    env_name_ = nullptr;
    std::free(dll_name_);
    dll_name_ = nullptr;
}

// Looks for the file only and loads nothing, so true does not promise that the module will load.
bool CryptoProviderSet::rsa_available() const {
    char path[4096];
    return crypto_find_module_file(kCryptoRsaFile, path, sizeof path);
}

bool CryptoProviderSet::ecc_available() const {
    char path[4096];
    return crypto_find_module_file(kCryptoEccFile, path, sizeof path);
}

// ---- factories ----

namespace {

// The path shared by the hash, password and stream factories: load the module, let the callback
// create the raw object, then wrap it. A null from the callback means either that the module
// failed or that it lacks the function; if no code was set, CRYPTO_FAILED is filled in so the
// caller finds a reason.
template <class W, class F>
W *make(CryptoProviderSet *set, int index, CryptoError *err, F create) {
    if (!set->ensure_module(index, err)) return nullptr;
    CryptoModule *m = set->module(index);
    crypto_error_reset(err);
    err->module = m;
    void *h = create(m);
    if (!h) {
        if (!err->code) err->code = OVCI_FLAG | CRYPTO_FAILED;
        return nullptr;
    }
    W *w = new (std::nothrow) W(h, m);
    if (!w) {
        // Without a wrapper nobody could destroy the module object: let a
        // temporary on the stack do it.
        { W owner(h, m); }
        err->code = OVCI_FLAG | CRYPTO_NO_MEMORY;
    }
    return w;
}

void refuse(CryptoError *err, uint32_t code) {
    crypto_error_reset(err);
    err->module = nullptr;
    err->code = OVCI_FLAG | code;
}

}  // namespace

// Does not use make, because the wrapper also takes the module index and a missing table entry is
// reported as CRYPTO_NOT_SUPPORTED. The name check is skipped in stub mode, where module 3 decides
// for itself.
CryptoBlockEncrypter *CryptoProviderSet::block_encrypter(const char *name, const void *key, uint32_t key_length,
                                                         uint32_t flags, CryptoError *err) {
    crypto_error_reset(err);
    int index = stub_mode_ ? 3 : 0;
    if (name == nullptr) name = "AES";  // no name means the default cipher, and the module is told so
    if (!stub_mode_ && !in_list(name, kCipherNames, 1)) {
        refuse(err, CRYPTO_NOT_SUPPORTED);
        return nullptr;
    }
    if (!ensure_module(index, err)) return nullptr;
    CryptoModule *m = modules_[index];
    if (!m->block_encrypter.create_by_name) {
        refuse(err, CRYPTO_NOT_SUPPORTED);
        return nullptr;
    }
    crypto_error_reset(err);
    err->module = m;
    void *h = m->block_encrypter.create_by_name(m->env, name, key, key_length, flags, err);
    if (!h) return nullptr;
    auto *w = new (std::nothrow) CryptoBlockEncrypter(h, m, index);
    // No wrapper exists to release the raw object, so it is handed straight back to the module.
    if (!w) m->block_encrypter.destroy(h);
    return w;
}

CryptoBlockEncrypter *CryptoProviderSet::block_encrypter_by_type(int type, const void *key, uint32_t key_length,
                                                                 uint32_t flags, CryptoError *err) {
    crypto_error_reset(err);
    int index = stub_mode_ ? 3 : 0;
    // Type codes mean something only within their family: 2 is AES here but ECC in stream_by_type.
    if (!stub_mode_ && type != OVCI_CIPHER_AES) {
        refuse(err, CRYPTO_NOT_SUPPORTED);
        return nullptr;
    }
    if (!ensure_module(index, err)) return nullptr;
    CryptoModule *m = modules_[index];
    if (!m->block_encrypter.create_by_type) {
        refuse(err, CRYPTO_NOT_SUPPORTED);
        return nullptr;
    }
    crypto_error_reset(err);
    err->module = m;
    void *h = m->block_encrypter.create_by_type(m->env, type, key, key_length, flags, err);
    if (!h) return nullptr;
    auto *w = new (std::nothrow) CryptoBlockEncrypter(h, m, index);
    if (!w) m->block_encrypter.destroy(h);
    return w;
}

// A missing name means SHA1. The name is checked before any module is loaded, so an unknown hash
// costs no load.
CryptoBlockHasher *CryptoProviderSet::block_hasher(const char *name, CryptoError *err) {
    crypto_error_reset(err);
    if (!name) name = "SHA1";
    if (!stub_mode_ && !in_list(name, kHashFactoryNames, 7)) {
        refuse(err, CRYPTO_HASH_NOT_SUPPORTED);
        return nullptr;
    }
    return make<CryptoBlockHasher>(this, stub_mode_ ? 3 : 0, err, [&](CryptoModule *m) -> void * {
        return m->block_hasher.create_by_name ? m->block_hasher.create_by_name(m->env, name, err) : nullptr;
    });
}

CryptoBlockHasher *CryptoProviderSet::block_hasher_by_type(int type, CryptoError *err) {
    crypto_error_reset(err);
    if (!stub_mode_ && type != OVCI_HASH_SHA256 && type != OVCI_HASH_SHA1 && type != OVCI_HASH_MD5) {
        refuse(err, CRYPTO_HASH_NOT_SUPPORTED);
        return nullptr;
    }
    return make<CryptoBlockHasher>(this, stub_mode_ ? 3 : 0, err, [&](CryptoModule *m) -> void * {
        return m->block_hasher.create_by_type ? m->block_hasher.create_by_type(m->env, type, err) : nullptr;
    });
}

// No type is given, so the choice of hash is left to the module.
CryptoPasswordHasher *CryptoProviderSet::password_hasher(CryptoError *err) {
    crypto_error_reset(err);
    return make<CryptoPasswordHasher>(this, stub_mode_ ? 3 : 0, err, [&](CryptoModule *m) -> void * {
        return m->password_hasher.create ? m->password_hasher.create(m->env, err) : nullptr;
    });
}

CryptoPasswordHasher *CryptoProviderSet::password_hasher_by_type(int type, CryptoError *err) {
    crypto_error_reset(err);
    // Narrower than block_hasher_by_type: outside stub mode only SHA256 is accepted for passwords.
    if (!stub_mode_ && type != OVCI_HASH_SHA256) {
        refuse(err, CRYPTO_HASH_NOT_SUPPORTED);
        return nullptr;
    }
    return make<CryptoPasswordHasher>(this, stub_mode_ ? 3 : 0, err, [&](CryptoModule *m) -> void * {
        return m->password_hasher.create_by_type ? m->password_hasher.create_by_type(m->env, type, err) : nullptr;
    });
}

// The kind selects the library, ignoring case, and is also passed on to the module. Null is
// refused even in stub mode; other unknown kinds are refused only outside it.
CryptoStream *CryptoProviderSet::tls_stream(const OVCINotifyTable *notify, void *session, const char *kind,
                                            CryptoError *err) {
    crypto_error_reset(err);
    int index;
    if (!kind) {
        refuse(err, CRYPTO_NOT_SUPPORTED);
        return nullptr;
    }
    if (stub_mode_)
        index = 3;
    else if (strcasecmp(kind, "rsa_tls") == 0)
        index = 1;
    else if (strcasecmp(kind, "ecc_tls") == 0)
        index = 2;
    else {
        refuse(err, CRYPTO_NOT_SUPPORTED);
        return nullptr;
    }
    return make<CryptoStream>(this, index, err, [&](CryptoModule *m) -> void * {
        return m->stream.create ? m->stream.create(m->env, notify, session, kind, err) : nullptr;
    });
}

// The type code is not the module index: OVCI_TLS_RSA is 3 and goes to index 1, OVCI_TLS_ECC is 2
// and goes to index 2.
CryptoStream *CryptoProviderSet::stream_by_type(void *host1, void *host2, int type, CryptoError *err) {
    crypto_error_reset(err);
    int index;
    if (stub_mode_)
        index = 3;
    else if (type == OVCI_TLS_RSA)
        index = 1;
    else if (type == OVCI_TLS_ECC)
        index = 2;
    else {
        refuse(err, CRYPTO_NOT_SUPPORTED);
        return nullptr;
    }
    return make<CryptoStream>(this, index, err, [&](CryptoModule *m) -> void * {
        return m->stream.create_by_type ? m->stream.create_by_type(m->env, host1, host2, type, err) : nullptr;
    });
}

// ---- capability queries ----

int CryptoProviderSet::query(int index, int slot, const char *name, int type) {
    CryptoError e;
    crypto_error_init(&e);
    int ok = ensure_module(index, &e);
    crypto_error_free_messages(&e);
    if (!ok) return 0;
    CryptoModule *m = modules_[index];
    if (!m->ready) return 0;
    unsigned char (*by_name)(void *, const char *) = nullptr;
    unsigned char (*by_type)(void *, int) = nullptr;
    switch (slot) {
    case 2:
        by_name = m->env_if.tls_kind_supported;
        break;
    case 3:
        by_type = m->env_if.tls_type_supported;
        break;
    case 4:
        by_name = m->env_if.cipher_supported;
        break;
    case 5:
        by_type = m->env_if.cipher_type_supported;
        break;
    case 6:
        by_name = m->env_if.hash_supported;
        break;
    default:
        by_type = m->env_if.hash_type_supported;
        break;
    }
    if (slot % 2 == 0) return by_name && by_name(m->env, name) ? 1 : 0;
    return by_type && by_type(m->env, type) ? 1 : 0;
}

int CryptoProviderSet::cipher_supported(const char *name) {
    if (stub_mode_) return query(3, 4, name, 0);
    return in_list(name, kCipherNames, 1) ? query(0, 4, name, 0) : 0;
}
int CryptoProviderSet::cipher_type_supported(int type) {
    if (stub_mode_) return query(3, 5, nullptr, type);
    return type == OVCI_CIPHER_AES ? query(0, 5, nullptr, type) : 0;
}
int CryptoProviderSet::hash_supported(const char *name) {
    if (stub_mode_) return query(3, 6, name, 0);
    return in_list(name, kHashQueryNames, 4) ? query(0, 6, name, 0) : 0;
}
int CryptoProviderSet::hash_type_supported(int type) {
    if (stub_mode_) return query(3, 7, nullptr, type);
    return type == OVCI_HASH_SHA256 || type == OVCI_HASH_SHA1 || type == OVCI_HASH_MD5 ? query(0, 7, nullptr, type) : 0;
}
// In stub mode the kind goes to the module unchecked, null included. Otherwise asking about one
// kind loads only the library for that kind.
int CryptoProviderSet::tls_kind_supported(const char *kind) {
    if (stub_mode_) return query(3, 2, kind, 0);
    if (!kind) return 0;
    if (strcasecmp(kind, "rsa_tls") == 0) return query(1, 2, kind, 0);
    if (strcasecmp(kind, "ecc_tls") == 0) return query(2, 2, kind, 0);
    return 0;
}
int CryptoProviderSet::tls_type_supported(int type) {
    if (stub_mode_) return query(3, 3, nullptr, type);
    if (type == OVCI_TLS_RSA) return query(1, 3, nullptr, type);
    if (type == OVCI_TLS_ECC) return query(2, 3, nullptr, type);
    return 0;
}
