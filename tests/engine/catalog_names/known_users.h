// The users of a test database, given by the test: ids, names and group
// memberships, answered through the user catalog interface.
#pragma once

#include <string.h>
#include <strings.h>

#include <map>
#include <string>
#include <vector>

#include "engine/values/user_def.h"

class KnownUsers final : public UserDatabase {
public:
    KnownUsers() { user_cache_init(&cache); }
    ~KnownUsers() override { user_cache_free_all(&cache); }
    UserCache *Users() override { return &cache; }
    int CompareNames(const char *a, const char *b) override { return strncasecmp(a, b, 128); }
    bool MinimalUserSet() override { return false; }
    bool BeingCreated() override { return false; }
    const char *CreatorName() override { return nullptr; }
    int ReadUserByName(const char *name, UserRow *row) override {
        for (auto &[id, n] : names)
            if (strcasecmp(n.c_str(), name) == 0) return fill(id, row);
        return 0;
    }
    int ReadUserById(uint32_t id, UserRow *row) override { return names.count(id) ? fill(id, row) : 0; }
    int ReadUserByObjectId(uint64_t, UserRow *) override { return 0; }
    void ReadAuthorities(uint32_t, void (*)(void *, const char *, uint32_t), void *) override {}
    bool FirstUserWithAuthority(const char *, uint32_t *) override { return false; }
    void ReadGroups(uint32_t id, std::vector<uint32_t> *groups) override { *groups = memberships[id]; }
    const UserDef *CurrentUser() override { return nullptr; }

    int fill(uint32_t id, UserRow *row) {
        *row = UserRow{id, 1000 + id, names[id].c_str(), uint32_t(names[id].size()), nullptr, 0};
        return 1;
    }
    UserCache cache;
    std::map<uint32_t, std::string> names;
    std::map<uint32_t, std::vector<uint32_t>> memberships;
};

// The users some tests share: alice and bob in the groups sales and staff,
// carol in staff, and a user in no group.
inline void known_users_sample(KnownUsers *users, const char *lone) {
    users->names = {{4, "carol"}, {5, "alice"}, {6, "bob"}, {7, "sales"}, {9, "staff"}, {8, lone}};
    users->memberships = {{5, {7, 9}}, {6, {7, 9}}, {4, {9}}};
}

// Makes the users those of the current database (none: no users).
inline KnownUsers *&known_users_installed() {
    static KnownUsers *users = nullptr;
    return users;
}
inline UserDatabase *known_users_resolve() { return known_users_installed(); }
inline void known_users_install(KnownUsers *users) {
    known_users_installed() = users;
    user_set_database_resolver(users != nullptr ? known_users_resolve : nullptr);
}
