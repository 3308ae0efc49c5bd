/* The crypto provider module contract: plain C records and function tables
 * shared by the engine and every provider module (built-in or loaded).
 * A module fills each table from its entry point; the engine only calls
 * through the tables. Layouts belong to the contract with separately built
 * modules: fields stay in this order and nothing is added in the middle.
 * Every failing call fills the caller's CryptoError; codes this system sets
 * carry bit 31 (OVCI_FLAG | code number). */
#ifndef ORV_ENGINE_CRYPTO_OVCI_H
#define ORV_ENGINE_CRYPTO_OVCI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVCI_FLAG 0x80000000u

/* Type codes shared by the interfaces. */
enum {
    OVCI_HASH_SHA256 = 1,
    OVCI_HASH_SHA1 = 3,
    OVCI_HASH_MD5 = 5,
    OVCI_CIPHER_AES = 2,
    OVCI_TLS_ECC = 2,
    OVCI_TLS_RSA = 3
};

/* Results of a TLS connection read or write. */
enum { OVCI_IO_DONE = 0, OVCI_IO_AGAIN = 2, OVCI_IO_CLOSED = 3 };

/* One option handed to a module; the module sets used when it consumed it. */
typedef struct CryptoOption {
    const char *name;
    const char *value;
    unsigned char used;
    struct CryptoOption *next;
} CryptoOption;

/* The error record. messages is a null-terminated array or null; module is
 * the CryptoModule whose Error table frees module-made messages; owns is set
 * when the engine allocated the array and its strings. */
typedef struct CryptoError {
    uint32_t code;
    int32_t detail;
    char **messages;
    void *module;
    uint32_t owns;
} CryptoError;

typedef struct OVCIVersion {
    uint16_t api_major, api_minor, impl_major, impl_minor;
} OVCIVersion;

/* Host services a module calls back into; user is the host user value. */
typedef struct OVCIHostCallbacks {
    void *(*allocate)(void *user, size_t size);
    void *(*reallocate)(void *user, void *p, size_t size);
    void (*free)(void *user, void *p);
    int (*log)(void *user, int level, const char *text);
    unsigned long (*thread_id)(void);
    void *(*create_lock)(void);
    void (*destroy_lock)(void *user, void *lock);
    void (*lock)(void *user, void *lock);
    void (*unlock)(void *user, void *lock);
} OVCIHostCallbacks;

typedef struct OVCIEnvIface {
    void *(*create)(const OVCIHostCallbacks *host, void *host_user, CryptoOption *options, const char *env_name,
                    CryptoError *err);
    void (*destroy)(void *env);
    unsigned char (*tls_kind_supported)(void *env, const char *kind);
    unsigned char (*tls_type_supported)(void *env, int type);
    unsigned char (*cipher_supported)(void *env, const char *name);
    unsigned char (*cipher_type_supported)(void *env, int type);
    unsigned char (*hash_supported)(void *env, const char *name);
    unsigned char (*hash_type_supported)(void *env, int type);
    unsigned char (*other_supported)(void *env, const char *name);
    unsigned char (*other_type_supported)(void *env, int type);
} OVCIEnvIface;

typedef struct OVCIErrorIface {
    void (*free_messages)(void *env, CryptoError *err);
} OVCIErrorIface;

/* Engine side of a TLS context: module -> host messages. */
typedef struct OVCINotifyTable {
    void (*notify)(void *session, int level, const char *text);
} OVCINotifyTable;

/* Engine side of one TLS connection: raw bytes in and out. read answers 0
 * with exactly length bytes, or 2 (not yet) taking nothing. write answers 0
 * when all bytes went out, else 1. */
typedef struct OVCIIoTable {
    int (*read)(void *connection, void *buffer, uint32_t length, uint32_t *count);
    int (*write)(void *connection, const void *data, uint32_t length);
    void (*notify)(void *connection, int level, const char *text);
} OVCIIoTable;

typedef struct OVCIStreamIface {
    void *(*create)(void *env, const OVCINotifyTable *notify, void *session, const char *kind, CryptoError *err);
    void *(*create_by_type)(void *env, void *host1, void *host2, int type, CryptoError *err);
    int (*setup)(void *stream, int is_server, CryptoOption *options);
    void *unused3;
    void *unused4;
    CryptoError *(*last_error)(void *stream);
    void (*destroy)(void *stream);
} OVCIStreamIface;

typedef struct OVCIStreamConnIface {
    void *(*create)(void *stream, const OVCIIoTable *io, CryptoOption *options, void *connection, CryptoError *err);
    int (*read)(void *conn, void *buffer, uint32_t length, uint32_t *count);
    int (*write)(void *conn, const void *data, uint32_t length);
    void *unused3;
    CryptoError *(*last_error)(void *conn);
    void (*destroy)(void *conn);
} OVCIStreamConnIface;

typedef struct OVCIPasswordHasherIface {
    void *(*create)(void *env, CryptoError *err);
    void *(*create_by_type)(void *env, int type, CryptoError *err);
    int (*type)(void *h);
    uint32_t (*hash_length)(void *h);
    int (*hash)(void *h, const void *data, uint32_t length, void *out, uint32_t out_length);
    CryptoError *(*last_error)(void *h);
    void (*destroy)(void *h);
} OVCIPasswordHasherIface;

typedef struct OVCIBlockHasherIface {
    void *(*create_by_name)(void *env, const char *name, CryptoError *err);
    void *(*create_by_type)(void *env, int type, CryptoError *err);
    int (*type)(void *h);
    uint32_t (*digest_length)(void *h);
    uint32_t (*size_answer)(void *h);
    void (*reset)(void *h);
    void (*update)(void *h, const void *data, uint32_t length);
    int (*final)(void *h, void *out, uint32_t out_length);
    CryptoError *(*last_error)(void *h);
    void (*destroy)(void *h);
} OVCIBlockHasherIface;

typedef struct OVCIBlockEncrypterIface {
    void *(*create_by_name)(void *env, const char *name, const void *key, uint32_t key_length, uint32_t flags,
                            CryptoError *err);
    void *(*create_by_type)(void *env, int type, const void *key, uint32_t key_length, uint32_t flags,
                            CryptoError *err);
    int (*type)(void *h);
    int (*encrypt)(void *h, void *buffer, uint32_t length, uint32_t iv_word);
    int (*decrypt)(void *h, void *buffer, uint32_t length, uint32_t iv_word);
    uint32_t (*block_size)(void *h);
    CryptoError *(*last_error)(void *h);
    void (*destroy)(void *h);
} OVCIBlockEncrypterIface;

/* Entry points of a module library, looked up by these names. */
typedef void (*OVCIGetVersionFn)(OVCIVersion *out);
typedef int (*OVCIGetEnvIfaceFn)(OVCIEnvIface *out);
typedef int (*OVCIGetErrorIfaceFn)(OVCIErrorIface *out);
typedef int (*OVCIGetStreamIfaceFn)(OVCIStreamIface *out);
typedef int (*OVCIGetStreamConnIfaceFn)(OVCIStreamConnIface *out);
typedef int (*OVCIGetPasswordHasherIfaceFn)(OVCIPasswordHasherIface *out);
typedef int (*OVCIGetBlockHasherIfaceFn)(OVCIBlockHasherIface *out);
typedef int (*OVCIGetBlockEncrypterIfaceFn)(OVCIBlockEncrypterIface *out);

#ifdef __cplusplus
}
#endif

#endif
