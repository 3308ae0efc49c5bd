// Operations on the crypto error record (CryptoError of ovci.h). The record
// carries a code (bit 31 set for codes of this system), a detail number and
// an optional null-terminated array of messages. Messages are owned either
// by the record (engine allocations, owns set) or by the module named in the
// record, which frees them through its Error table; a record with neither
// leaves the array alone.
#pragma once
#include <cstddef>

#include "engine/crypto/crypto_messages.h"
#include "engine/crypto/ovci.h"

// Code numbers (low 31 bits) set by the engine side.
enum CryptoCode : uint32_t {
    CRYPTO_NO_MEMORY = 1,
    CRYPTO_KEY_SETUP = 7,
    CRYPTO_TLS_TIMEOUT_EXCHANGED = 8,
    CRYPTO_TLS_EARLY_WRITE = 9,
    CRYPTO_TLS_NO_DATA = 10,
    CRYPTO_TLS_CLOSED = 12,
    CRYPTO_TLS_TIMEOUT = 17,
    CRYPTO_NOT_SUPPORTED = 21,
    CRYPTO_HASH_NOT_SUPPORTED = 22,
    CRYPTO_FIPS_LOAD = 25,
    CRYPTO_MODULE_LOAD = 26,
    CRYPTO_BAD_VERSION = 27,
    CRYPTO_NO_KEY = 29,
    CRYPTO_FAILED = 30
};

inline uint32_t crypto_code_number(uint32_t code) { return code & 0x7FFFFFFFu; }

void crypto_error_init(CryptoError *e);
void crypto_error_free_messages(CryptoError *e);
void crypto_error_reset(CryptoError *e);
// Frees e, then copies code, detail and deep copies of the messages (owned
// by e). A missing source gives code 0x8000001E.
void crypto_error_assign(CryptoError *e, const CryptoError *src);
// Replaces module-owned messages by engine copies.
void crypto_error_take_ownership(CryptoError *e);
// Appends an engine copy of text; false when memory ran out.
bool crypto_error_add_message(CryptoError *e, const char *text);
const char *crypto_error_message(const CryptoError *e, int i);
// The error as text for logs and clients (nothing written when buf, size or
// src is missing). Codes with bit 31 use their own message; others list the
// module's messages one per line.
void crypto_error_format(const CryptoError *e, const CryptoMessageSource *src, char *buf, size_t size,
                         const char *text_arg);
// Module side: sets code | bit 31 and detail; with text, the messages become
// that one text allocated through host (freed by the module's Error table).
void crypto_error_set(CryptoError *e, const OVCIHostCallbacks *host, void *host_user, uint32_t code, int32_t detail,
                      const char *text);
// Frees an array made by crypto_error_set through host.
void crypto_error_free_host_messages(CryptoError *e, const OVCIHostCallbacks *host, void *host_user);
