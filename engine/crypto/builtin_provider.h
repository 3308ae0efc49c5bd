// The provider compiled into the engine (module 0 outside FIPS mode): AES-128
// in CBC mode with a key derived from a key text, MD5, SHA-1, SHA-256 and a
// SHA-256 password hasher. It offers no TLS. All memory comes from the host
// callbacks given to its environment.
#pragma once
#include "engine/crypto/ovci.h"

int builtin_get_env_iface(OVCIEnvIface *out);
int builtin_get_error_iface(OVCIErrorIface *out);
int builtin_get_password_hasher_iface(OVCIPasswordHasherIface *out);
int builtin_get_block_hasher_iface(OVCIBlockHasherIface *out);
int builtin_get_block_encrypter_iface(OVCIBlockEncrypterIface *out);
