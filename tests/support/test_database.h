// The database record of a test that makes database files without a
// database object: the record points at the test's header settings, names
// the collation and character set every test file is made with, and puts
// temporary files in the test's scratch directory. Also turns the test
// database into an AES-encrypted one under a key.
#pragma once
#include <stdint.h>
#include <string.h>

#include <string>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/store/database_file.h"
#include "engine/store/header_settings.h"
#include "engine/store/page_encoding.h"
#include "tests/support/test_db_settings.h"

// Fills the record of database `number` over settings s; an empty temp_dir
// leaves the temporary file's directory unset.
inline void test_db_record(DbFileDatabase *db, HeaderSettings *s, uint32_t number,
                           const std::string &temp_dir = std::string()) {
    db->settings = s;
    db->database_number = number;
    db->collation = "UCA";
    db->charset = "UTF-8";
    db->temp_directory = temp_dir;
}

// Marks the settings as those of an AES-encrypted database (the stamp's low
// bit set, database encryption) and makes the encrypter for key, which the
// caller deletes. Null when the encrypter could not be made.
inline OrvengBlockEncrypter *test_db_encrypt(HeaderSettings *s, const char *key, CryptoError *err,
                                             CryptoProviderSet *providers) {
    s->stamp |= 1;
    s->encryption_algorithm = ENCRYPTION_AES;
    s->encryption_kind = HDR_ENCRYPT_DATABASE;
    s->encrypter = encrypter_create(ENCRYPTION_AES, key, uint32_t(strlen(key)), err, s->stamp, providers);
    return s->encrypter;
}
