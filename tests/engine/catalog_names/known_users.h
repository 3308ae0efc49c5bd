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

