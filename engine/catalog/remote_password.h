// The stored form of a remote server password: the password is never kept
// in the catalog in clear. It is sealed with AES-256-CBC under a key drawn
// from the database's key (or, for a database without one, the server's
// remote-password key setting) and authenticated with HMAC-SHA-256, so a
// changed or foreign value is refused rather than decrypted into garbage.
//
// Stored bytes: version (1), 16 random IV bytes, the cipher text of
// (16-bit length little-endian, the password, zero padding to whole
// blocks), then the first 16 bytes of the HMAC over everything before it.
//
// Keys: the encryption and MAC keys are the SHA-256 of a label and the key
// material, so neither is the key material itself. Key material is copied
// and wiped when replaced; it is never logged or shown.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class Database;

enum : uint32_t { REMOTE_PASSWORD_MAX = 255 };

// Sets (or with no bytes clears) the key material of a database: the key
// the database was opened with. A database with none uses the server's.
void remote_password_set_database_key(Database *db, const uint8_t *key, size_t length);
// The server's key setting, used for databases without a key of their own.
void remote_password_set_server_key(const uint8_t *key, size_t length);

// Seals a password for the catalog; false when no key is set (nothing can
// be stored safely), the password is longer than REMOTE_PASSWORD_MAX, or
// no random IV could be drawn.
bool remote_password_seal(Database *db, const uint8_t *password, size_t length, std::vector<uint8_t> *out);
// Opens stored bytes into the password (only when connecting to the remote
// server); false for bytes not sealed under the current key or altered.
bool remote_password_open(Database *db, const uint8_t *stored, size_t length, std::string *out);
// Overwrites a password copy (memory that held a password in clear).
void remote_password_wipe(std::string *text);
