// Login checks against ISYSUSER.
#include "engine/ddl/user_login.h"

#include <string.h>

#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/values/password_hash.h"

namespace {

// The user's row: its id, name and stored hash (empty when NULL). False
// when no user has that name.
bool find_user(Database *db, const char *name, int32_t *id, std::string *stored_name, std::vector<uint8_t> *hash) {
    // Cleared before any return, so an empty hash means no user, no password or no usable one. The
    // id and stored name are written only on a match.
    hash->clear();
    if (!db || !name || !*name) return false;
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSUSER);
    if (!c) return false;
    bool found = false;
    // Reads the catalog row by row, testing found first so that no row is fetched after the match.
    // Name and hash are copied into the caller's objects before the cursor is freed.
    while (!found && catcur_fetch_next(c)) {
        if (catcur_is_null(c, SYSUSER_USER_NAME)) continue;
        const char *row_name = catcur_get_cstring(c, SYSUSER_USER_NAME);
        if (!row_name || db_compare_names(row_name, name, db) != 0) continue;
        found = true;
        *id = int32_t(catcur_get_int(c, SYSUSER_USER_ID));
        *stored_name = row_name;
        // A NULL column, or one longer than 128 bytes, leaves the hash empty, which the callers
        // treat as a user without a password.
        if (!catcur_is_null(c, SYSUSER_PASSWORD)) {
            uint32_t length = 0;
            const uint8_t *bytes = catcur_get_bytes(c, SYSUSER_PASSWORD, &length);
            // At most 128 bytes are ever read of the column.
            if (bytes && length <= 128) hash->assign(bytes, bytes + length);
        }
    }
    catcur_free(c);
    return found;
}

// A stored form that no password matches, made once: an unknown user's
// check runs the same digest as a known user's.
const std::vector<uint8_t> &decoy_hash() {
    // A function-local static is initialised once even when several workers arrive together; later
    // checks reuse the same bytes.
    static const std::vector<uint8_t> decoy = [] {
        std::vector<uint8_t> h(pwd_hash_buffer_size() + 1, 0);
        uint8_t random_password[24];
        // The bytes are fixed despite the array's name: i = 0 to 4 gives a, h, o, v, c. The last
        // element is kept for the terminator.
        for (size_t i = 0; i < sizeof random_password - 1; ++i) random_password[i] = uint8_t('a' + (i * 7) % 26);
        random_password[sizeof random_password - 1] = 0;
        uint32_t n = pwd_hash(h.data(), uint32_t(h.size()), "\x01", 1, reinterpret_cast<const char *>(random_password),
                              uint32_t(sizeof random_password - 1));
        h.resize(n);
        return h;
    }();
    return decoy;
}

bool matches(const std::vector<uint8_t> &hash, const char *user, const char *password) {
    // A stored value whose length is not that of a hash is refused before pwd_verify sees it.
    if (!pwd_is_hash_length(uint32_t(hash.size()))) return false;
    return pwd_verify(hash.data(), uint32_t(hash.size()), user, password ? password : "");
}

}  // namespace

bool usr_check_password(Database *db, const char *name, const char *password, int32_t *user_id,
                        std::string *user_name) {
    int32_t id = -1;
    std::string stored_name;
    std::vector<uint8_t> hash;
    bool known = find_user(db, name, &id, &stored_name, &hash);
    bool ok;
    if (known && !hash.empty()) {
        // The name is passed as the catalog holds it, not as typed: the user name is an input of
        // the hash too, and db_compare_names decided the match, not a byte comparison.
        ok = matches(hash, stored_name.c_str(), password);
    } else {
        // Unknown, or without a password: the same work, and refused.
        const std::vector<uint8_t> &decoy = decoy_hash();
        (void)matches(decoy, name ? name : "", password);
        // Set whatever the comparison above returned; that call is made for its work, not its
        // answer.
        ok = false;
    }
    if (!ok) {
        err_raise(USR_ERR_INVALID_LOGIN);
        return false;
    }
    // Both outputs are optional and are written only on success, so after a refusal the caller's
    // variables keep their values.
    if (user_id) *user_id = id;
    if (user_name) *user_name = stored_name;
    return true;
}

bool usr_check_external_login(Database *db, const char *name, int32_t *user_id, std::string *user_name) {
    int32_t id = -1;
    std::string stored_name;
    std::vector<uint8_t> hash;
    // The hash is only tested for presence, since no password is given here. An empty one is
    // refused with the same error as an unknown name.
    if (!find_user(db, name, &id, &stored_name, &hash) || hash.empty()) {
        err_raise(USR_ERR_INVALID_LOGIN);
        return false;
    }
    if (user_id) *user_id = id;
    if (user_name) *user_name = stored_name;
    return true;
}

bool usr_password_is(Database *db, const char *name, const char *password) {
    int32_t id = -1;
    std::string stored_name;
    std::vector<uint8_t> hash;
    // A null password is answered false here before any lookup, whereas matches would take it as
    // the empty string.
    if (!password || !find_user(db, name, &id, &stored_name, &hash) || hash.empty()) return false;
    return matches(hash, stored_name.c_str(), password);
}

std::string usr_password_hash(const char *user, const char *password) {
    std::vector<uint8_t> h(pwd_hash_buffer_size(), 0);
    // Both arguments must be non-null, as strlen reads them. The string is built with the returned
    // length because hash bytes may include zeros; a length of 0 gives the empty result.
    uint32_t n = pwd_hash(h.data(), uint32_t(h.size()), user, uint32_t(strlen(user)), password,
                          uint32_t(strlen(password)));
    return std::string(reinterpret_cast<const char *>(h.data()), n);
}
