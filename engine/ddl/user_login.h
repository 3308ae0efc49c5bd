// Users at login: the check of a user name and password against the
// database's users catalog (ISYSUSER), and the stored form a new user's
// password gets.
//
// Passwords are never kept in the clear: the password column holds the
// salted hash of engine/values/password_hash.h. A user without a password
// (a NULL column) cannot log in with any password.
#pragma once

#include <stdint.h>

#include <string>

class Database;

enum : int {
    USR_ERR_INVALID_LOGIN = 684,  // SQLCODE -103: unknown user or wrong password
};

// The user named (compared as the database compares names) when the
// password matches its stored hash: true with the user's id and name as the
// catalog holds it. Otherwise the invalid-login error is raised and false
// answered, the same whether the user is unknown, has no password or gave a
// wrong one; an unknown user costs the same hash computation as a known
// one, and digests are compared in constant time. Runs on a worker attached
// to the database.
bool usr_check_password(Database *db, const char *name, const char *password, int32_t *user_id,
                        std::string *user_name);

// A login whose identity something else has proved (a Kerberos principal
// mapped to the user of its name): the user named when it exists and could
// log in with a password (it has one), with its id and stored name;
// otherwise the invalid-login error is raised and false answered. An
// account that password logins keep closed stays closed.
bool usr_check_external_login(Database *db, const char *name, int32_t *user_id, std::string *user_name);

// True when the user's stored hash matches the password (no error raised);
// the start-up's check of a database still on the default DBA password.
bool usr_password_is(Database *db, const char *name, const char *password);

// The stored form of a password for a user: the hash bytes, or empty when
// no hasher can be had.
std::string usr_password_hash(const char *user, const char *password);
