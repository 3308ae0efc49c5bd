// Users over an in-memory catalog: lookups by name, id and object id, the
// cache and its references, authorities (cached bits for the connection's
// own user, the catalog's rows for others) and groups, stored password
// hashes, the minimal user set, the creator of a database being created
// (only that user gets DBA before the user table can be read), concurrent
// lookups of one uncached name from several tasks making one user.
#include <gtest/gtest.h>

#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "engine/request/request_context.h"
#include "engine/values/password_hash.h"
#include "engine/values/user_def.h"
#include "utils/tasking/task.h"

namespace {

// One row of the in-memory user table. An empty hash means that the user has no password; read()
// reports it as a null pointer.
struct CatalogUser {
    uint32_t id;
    uint64_t object_id;
    std::string name;
    std::vector<uint8_t> hash;
};

// The database as the user code sees it, with plain containers for tables and flags for its
// special states. The three ReadUser calls go through read(), which counts them, so a test can
// tell a cache hit from a catalog read.
class MemoryCatalog final : public UserDatabase {
public:
    MemoryCatalog() { user_cache_init(&cache); }
    // Frees the cached users whatever their reference counts are, so a UserDef pointer must not be
    // used after its catalog is gone.
    ~MemoryCatalog() override { user_cache_free_all(&cache); }
    UserCache *Users() override { return &cache; }
    int CompareNames(const char *a, const char *b) override { return strncasecmp(a, b, 128); }
    bool MinimalUserSet() override { return minimal; }
    bool BeingCreated() override { return being_created; }
    // An empty creator is reported as null, which is how the test below says that there is none.
    const char *CreatorName() override { return creator.empty() ? nullptr : creator.c_str(); }
    int ReadUserByName(const char *name, UserRow *row) override {
        return read([&](const CatalogUser &u) { return strcasecmp(u.name.c_str(), name) == 0; }, row);
    }
    int ReadUserById(uint32_t id, UserRow *row) override {
        return read([&](const CatalogUser &u) { return u.id == id; }, row);
    }
    int ReadUserByObjectId(uint64_t oid, UserRow *row) override {
        return read([&](const CatalogUser &u) { return u.object_id == oid; }, row);
    }
    void ReadAuthorities(uint32_t id, void (*fn)(void *, const char *, uint32_t), void *arg) override {
        // Indexing the map creates an empty list for an unknown id, so a user without rows simply
        // gets no callbacks.
        for (const std::string &a : authorities[id]) fn(arg, a.data(), uint32_t(a.size()));
    }
    bool FirstUserWithAuthority(const char *authority, uint32_t *id) override {
        // The map is ordered by id, so the lowest user id holding the authority is returned. Case
        // is ignored: the stored "publish" matches "PUBLISH".
        for (auto &[uid, list] : authorities)
            for (const std::string &a : list)
                if (strcasecmp(a.c_str(), authority) == 0) {
                    *id = uid;
                    return true;
                }
        return false;
    }
    void ReadGroups(uint32_t id, std::vector<uint32_t> *groups) override { *groups = memberships[id]; }
    const UserDef *CurrentUser() override { return current; }

    // Finds the first matching user and returns 1 with the row filled, 0 when nobody matches, or
    // -1 when the table cannot be read at all. The call is counted before any of these, so failed
    // reads count too.
    template <class F>
    int read(F match, UserRow *row) {
        reads.fetch_add(1);
        // 20 ms in each read keep the concurrent lookups inside the catalog long enough to
        // overlap.
        if (slow_reads) usleep(20000);
        if (no_cursor) return -1;
        for (const CatalogUser &u : users) {
            if (!match(u)) continue;
            row->user_id = u.id;
            row->object_id = u.object_id;
            // The row only points into users and copies nothing, so its pointers hold until that
            // vector or its entry changes.
            row->name = u.name.c_str();
            row->name_length = uint32_t(u.name.size());
            row->password_hash = u.hash.empty() ? nullptr : u.hash.data();
            row->password_hash_length = uint32_t(u.hash.size());
            return 1;
        }
        return 0;
    }
    // Walks the cache list without a lock; the tests call it when no lookup is running.
    int cached() const {
        int n = 0;
        for (UserDef *u = cache.head; u != nullptr; u = u->next) ++n;
        return n;
    }

    UserCache cache;
    std::vector<CatalogUser> users;
    std::map<uint32_t, std::vector<std::string>> authorities;
    std::map<uint32_t, std::vector<uint32_t>> memberships;
    // While this is null no user counts as the connection's own, so HasAuthority goes by the
    // catalog's rows.
    const UserDef *current = nullptr;
    bool minimal = false, being_created = false, no_cursor = false, slow_reads = false;
    std::string creator;
    // Atomic because eight tasks raise it at the same time in the concurrent test.
    std::atomic<int> reads{0};
};

std::vector<uint8_t> hash_of(const char *user, const char *password) {
    std::vector<uint8_t> h(pwd_hash_buffer_size());
    h.resize(
        pwd_hash(h.data(), uint32_t(h.size()), user, uint32_t(strlen(user)), password, uint32_t(strlen(password))));
    return h;
}

// gtest builds a new fixture for each test, so each starts with an empty cache and these four
// users. Bob and Staff have no password, and Alice is a member of group 200, which is Staff. The
// authority names are in mixed case on purpose: they must be matched without regard to it.
struct Users : ::testing::Test {
    MemoryCatalog db;
    void SetUp() override {
        db.users = {{1, 1001, "DBA", hash_of("DBA", "sql")},
                    {101, 1101, "Alice", hash_of("Alice", "wonder land")},
                    {102, 1102, "Bob", {}},
                    {200, 1200, "Staff", {}}};
        db.authorities = {
            {1, {"DBA", "RESOURCE"}}, {101, {"resource", "Backup"}}, {200, {"GROUP"}}, {102, {"publish"}}};
        db.memberships = {{101, {200}}};
    }
};

TEST_F(Users, FoundByNameIdAndObjectIdAndCached) {
    UserDef *a = nullptr;
    ASSERT_TRUE(FindUserByName(&db, "ALICE", &a));
    EXPECT_EQ(a->UserId(), 101u);
    EXPECT_STREQ(a->UserName(), "Alice");
    EXPECT_EQ(a->ObjectId(), 1101u);
    EXPECT_EQ(a->Authorities(), USER_AUTH_RESOURCE | USER_AUTH_BACKUP);
    EXPECT_EQ(a->References(), 1u);
    // Remembers the read count after the first lookup. The next two go by other keys and must
    // leave it unchanged.
    int reads = db.reads.load();
    UserDef *b = nullptr, *c = nullptr;
    ASSERT_TRUE(FindUserById(&db, 101, &b));
    ASSERT_TRUE(user_find_by_object_id(&db, 1101, &c));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(db.reads.load(), reads) << "the cache answers";
    // Each successful lookup adds a reference, even when the cache answers, and needs its own
    // Release.
    EXPECT_EQ(a->References(), 3u);
    EXPECT_EQ(a->Release(), 2u);
    EXPECT_EQ(a->Release(), 1u);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(user_find_by_name(&db, "alice"), a) << "a user released to 0 stays cached";
    a->Release();
    // Starts from a valid pointer so that the null below proves the failed lookup cleared it.
    UserDef *none = a;
    EXPECT_FALSE(FindUserByName(&db, "Nobody", &none));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(user_find_by_id(&db, 999), nullptr);
    // The two failed lookups leave nothing behind in the cache.
    EXPECT_EQ(db.cached(), 1);
}

TEST_F(Users, AuthoritiesAndGroups) {
    UserDef *alice = user_find_by_name(&db, "alice");
    UserDef *staff = user_find_by_name(&db, "staff");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(staff, nullptr);
    EXPECT_TRUE(alice->IsMemberOf(200));
    EXPECT_FALSE(alice->IsMemberOf(101));
    EXPECT_FALSE(staff->IsMemberOf(200));
    // From here on Alice is the connection's own user, answered from the bits read when she was
    // cached, while Staff is still answered from the rows.
    db.current = alice;
    struct {
        uint32_t bits;
        bool alice;
    } cases[] = {{USER_AUTH_ANY, true},  {USER_AUTH_RESOURCE, true}, {USER_AUTH_BACKUP, true},
                 {USER_AUTH_DBA, false}, {USER_AUTH_GROUP, false},   {USER_AUTH_VALIDATE, false}};
    for (auto &c : cases) EXPECT_EQ(alice->HasAuthority(c.bits), c.alice) << c.bits;
    // Another user's authorities come from the catalog's rows as they are now.
    EXPECT_TRUE(staff->HasAuthority(USER_AUTH_GROUP));
    db.authorities[200] = {};
    EXPECT_FALSE(staff->HasAuthority(USER_AUTH_GROUP));
    // USER_AUTH_ANY asks for no particular authority and holds even for a user with no rows left.
    EXPECT_TRUE(staff->HasAuthority(USER_AUTH_ANY));
    // The connection's own user keeps its cached bits.
    db.authorities[101] = {};
    EXPECT_TRUE(alice->HasAuthority(USER_AUTH_BACKUP));
    alice->Release();
    staff->Release();
}

TEST_F(Users, PasswordHashesVerify) {
    UserDef *alice = user_find_by_name(&db, "Alice");
    UserDef *dba = user_find_by_id(&db, 1);
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(dba, nullptr);
    EXPECT_TRUE(alice->VerifyPassword("wonder land"));
    EXPECT_FALSE(alice->VerifyPassword("Wonder land"));
    EXPECT_FALSE(alice->VerifyPassword(""));
    EXPECT_TRUE(dba->VerifyPassword("sql"));
    // The size protocol: too small reports the length and copies nothing.
    uint8_t out[64];
    // size carries the capacity in and the length out: 36 goes in, the copy is refused and 37
    // comes back.
    uint32_t size = pwd_hash_length() - 1;
    EXPECT_FALSE(alice->GetPasswordHash(out, &size));
    EXPECT_EQ(size, pwd_hash_length());
    EXPECT_FALSE(alice->GetPasswordHash(out, nullptr));
    size = sizeof out;
    ASSERT_TRUE(alice->GetPasswordHash(out, &size));
    // The hash was made for "Alice" and is checked with "alice", which works because the name is
    // folded.
    EXPECT_TRUE(pwd_verify(out, size, "alice", "wonder land"));
    // A second hash of one password differs (its salt) and both verify.
    std::vector<uint8_t> again = hash_of("Alice", "wonder land");
    EXPECT_NE(std::vector<uint8_t>(out, out + size), again);
    EXPECT_TRUE(pwd_verify(again.data(), uint32_t(again.size()), "Alice", "wonder land"));
    // Setting a password on a user without one; a held hash is not replaced.
    UserDef *bob = user_find_by_name(&db, "bob");
    EXPECT_FALSE(bob->VerifyPassword("anything"));
    std::vector<uint8_t> h = hash_of("bob", "builder");
    bob->SetPasswordHash(h.data(), uint32_t(h.size()));
    EXPECT_TRUE(bob->VerifyPassword("builder"));
    std::vector<uint8_t> other = hash_of("bob", "other");
    // Ignored, since a hash is already held; it takes ClearPasswordHash to drop the first one.
    bob->SetPasswordHash(other.data(), uint32_t(other.size()));
    EXPECT_TRUE(bob->VerifyPassword("builder"));
    bob->ClearPasswordHash();
    EXPECT_FALSE(bob->VerifyPassword("builder"));
    for (UserDef *u : {alice, dba, bob}) u->Release();
}

TEST_F(Users, AClearPasswordIsHeldOnlyUntilClearedWithTheSizeProtocol) {
    UserDef *alice = user_find_by_name(&db, "Alice");
    ASSERT_NE(alice, nullptr);
    char out[32];
    uint32_t size = sizeof out;
    EXPECT_FALSE(alice->GetPassword(out, &size)) << "none held";
    alice->SetPassword("wonder land", 11);
    EXPECT_FALSE(alice->GetPassword(out, nullptr));
    size = 11;  // one less than the length and its NUL
    memset(out, 'x', sizeof out);
    EXPECT_FALSE(alice->GetPassword(out, &size));
    EXPECT_EQ(size, 11u) << "the length is reported";
    EXPECT_EQ(out[0], 'x') << "nothing copied";
    size = 0;
    // With no buffer and a capacity of 0 the call serves to ask for the length.
    EXPECT_FALSE(alice->GetPassword(nullptr, &size));
    EXPECT_EQ(size, 11u);
    // 11 characters and the NUL are exactly enough.
    size = 12;
    ASSERT_TRUE(alice->GetPassword(out, &size));
    EXPECT_STREQ(out, "wonder land");
    // A held password is not replaced; once cleared a new one is kept.
    alice->SetPassword("other", 5);
    size = sizeof out;
    ASSERT_TRUE(alice->GetPassword(out, &size));
    EXPECT_STREQ(out, "wonder land");
    alice->ClearPassword();
    size = sizeof out;
    EXPECT_FALSE(alice->GetPassword(out, &size));
    // Bytes after a NUL and a password longer than a page are kept whole.
    std::string long_password(5000, 'p');
    long_password[10] = 0;
    alice->SetPassword(long_password.data(), uint32_t(long_password.size()));
    std::vector<char> back(long_password.size() + 1);
    // The capacity includes room for the NUL, but after success size is the length without it,
    // 5000. The comparison uses that length, because a read up to the first NUL would stop after
    // 10 bytes.
    size = uint32_t(back.size());
    ASSERT_TRUE(alice->GetPassword(back.data(), &size));
    EXPECT_EQ(std::string(back.data(), size), long_password);
    EXPECT_TRUE(alice->VerifyPassword("wonder land")) << "the stored hash is untouched";
    alice->Release();  // the cache wipes the held password when it frees the user
}

// With the minimal set, DBA and sys are made without the catalog and even a user who has a row
// there is not found.
TEST_F(Users, MinimalUserSet) {
    db.minimal = true;
    UserDef *d = user_find_by_name(&db, "DBA");
    UserDef *s = user_find_by_name(&db, "sys");
    ASSERT_NE(d, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(d->UserId(), USER_ID_DBA);
    EXPECT_EQ(s->UserId(), USER_ID_SYS);
    EXPECT_EQ(d->Authorities(), USER_AUTH_DBA);
    EXPECT_EQ(user_find_by_name(&db, "Alice"), nullptr);
    EXPECT_EQ(user_find_by_name(&db, "dba"), d) << "made once, then cached";
    EXPECT_EQ(db.reads.load(), 0) << "the catalog is not read";
    // Two releases for d, since the lookup of "dba" returned the same object with another
    // reference.
    d->Release();
    d->Release();
    s->Release();
}

TEST_F(Users, OnlyTheCreatorGetsDbaWhileTheDatabaseIsCreated) {
    db.being_created = true;
    // Makes read() return -1, the state in which the user table cannot be read yet.
    db.no_cursor = true;
    db.creator = "Founder";
    EXPECT_EQ(user_find_by_name(&db, "Mallory"), nullptr) << "any other name gets nothing";
    UserDef *f = user_find_by_name(&db, "FOUNDER");
    ASSERT_NE(f, nullptr);
    // No row was read, so there is no real id; the creator gets 0 and a fixed set of authorities.
    EXPECT_EQ(f->UserId(), 0u);
    EXPECT_EQ(f->Authorities(), USER_AUTH_DBA | USER_AUTH_RESOURCE | USER_AUTH_GROUP);
    f->Release();
    db.creator.clear();
    EXPECT_EQ(user_find_by_name(&db, "Other"), nullptr) << "no creator: nobody";
}

// The resolver is a plain function without an argument, so the catalog reaches it through this
// global.
MemoryCatalog *g_current = nullptr;
UserDatabase *current_catalog() { return g_current; }

TEST_F(Users, LookupsOnTheCurrentDatabase) {
    a_request request;
    // Makes request the current one, so that errors raised by the lookups land in its error field.
    RequestScope scope(&request);
    // No resolver, then a resolver without a database: nobody is found.
    EXPECT_EQ(user_current_database(), nullptr);
    EXPECT_EQ(user_find_by_name("Alice"), nullptr);
    user_set_database_resolver(current_catalog);
    EXPECT_EQ(user_find_by_id(101), nullptr);
    EXPECT_EQ(user_find_by_object_id_current(1101), nullptr);
    // The get form raises an error for an unknown user, where the find forms above only return
    // null.
    EXPECT_EQ(user_get_by_name("Alice"), nullptr);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_UNKNOWN_USER));
    // Cleared so that the pending check below reflects only the successful lookups.
    req_clear_error(&request.error);

    g_current = &db;
    UserDef *a = user_find_by_name("alice");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(user_find_by_id(101), a);
    EXPECT_EQ(user_find_by_object_id_current(1101), a);
    EXPECT_EQ(user_get_by_name("ALICE"), a);
    EXPECT_FALSE(req_error_pending(&request.error));
    // One reference each from the lookups by name, id and object id and from the get form.
    EXPECT_EQ(a->References(), 4u);
    for (int i = 0; i < 4; ++i) a->Release();
    EXPECT_EQ(user_find_by_object_id_current(9999), nullptr);
    // The catalog dies with the fixture, so neither the global nor the resolver may stay set for
    // later tests.
    g_current = nullptr;
    user_set_database_resolver(nullptr);
}

TEST_F(Users, MissingUserRaisesUnknownUser) {
    a_request request;
    RequestScope scope(&request);
    EXPECT_EQ(user_get_by_name(&db, "ghost"), nullptr);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_UNKNOWN_USER));
    // Parameter 0 of the error is the name as it was asked for.
    EXPECT_STREQ(req_error_param(&request.error, 0), "ghost");
}

TEST_F(Users, FirstDbaPublisherAndNames) {
    UserDef *d = user_first_dba(&db);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->UserId(), 1u);
    d->Release();
    uint32_t pub = 0;
    ASSERT_TRUE(user_publisher_id(&db, &pub));
    // Bob, id 102, is the only user with a publish row.
    EXPECT_EQ(pub, 102u);
    char buf[4];
    user_name_by_id(&db, 101, buf, sizeof buf);
    // A buffer of 4 holds three characters and the NUL, so "Alice" is cut to "Ali". An unknown id
    // then overwrites it with an empty string.
    EXPECT_STREQ(buf, "Ali");
    user_name_by_id(&db, 999, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    // The authority table in order, ending with bit 0 and no name.
    std::vector<std::string> names;
    const char *name = nullptr;
    // Walks the table by passing back the last bit received: 0 asks for the first entry, and a
    // returned 0 ends the walk.
    for (uint32_t bit = user_authority_next(0, &name); bit != 0; bit = user_authority_next(bit, &name))
        names.push_back(name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"DBA", "GROUP", "RESOURCE", "BACKUP", "REMOTE DBA", "PUBLISH", "VALIDATE"}));
    EXPECT_EQ(user_authority_next(0x8000, &name), 0u);
    EXPECT_EQ(name, nullptr);
    EXPECT_STREQ(user_authority_name(USER_AUTH_REMOTE_DBA), "REMOTE DBA");
    EXPECT_EQ(user_authority_name(0x2), nullptr);
}

// Records each test asked and grants only what it was told to.
struct RecordingPermissions final : UserPermissionLayer {
    bool CheckPermission(const UserDef *user, uint32_t permission) override {
        asked.push_back("perm " + std::string(user->UserName()) + " " + std::to_string(permission));
        return permission == 7;
    }
    bool CheckObjectPermission(const UserDef *user, uint32_t kind, uint64_t id, uint32_t rights) override {
        asked.push_back("object " + std::string(user->UserName()) + " " + std::to_string(kind) + " " +
                        std::to_string(id) + " " + std::to_string(rights));
        // The id needs more than 32 bits. Cut to 32 bits it would become 1, which is refused, so a
        // layer call that lost the upper half would fail the test.
        return id == 0x100000001ull;
    }
    bool CheckColumnPermission(const UserDef *user, uint32_t table, uint32_t column, uint32_t rights) override {
        asked.push_back("column " + std::string(user->UserName()) + " " + std::to_string(table) + " " +
                        std::to_string(column) + " " + std::to_string(rights));
        return column == 3;
    }
    std::vector<std::string> asked;
};

TEST_F(Users, InterfaceQueryAndPermissionTestsGoToThePermissionLayer) {
    UserDef *a = user_find_by_name(&db, "alice");
    ASSERT_NE(a, nullptr);
    // IUserDef's id in memory order, version 4; another version is refused.
    const uint8_t guid[16] = {0xDD, 0xCB, 0x4D, 0xD0, 0xA6, 0x94, 0xD0, 0x11,
                              0xBB, 0x3A, 0x00, 0x80, 0xC7, 0x89, 0xE3, 0x83};
    EXPECT_EQ(memcmp(kIUserDefId.guid, guid, 16), 0);
    EXPECT_EQ(kIUserDefId.version, 4u);
    void *out = nullptr;
    ASSERT_TRUE(a->QueryInterface(&kIUserDefId, &out));
    EXPECT_EQ(out, a);
    EXPECT_EQ(a->References(), 2u) << "a query adds a reference";
    ASSERT_TRUE(a->QueryInterface(&kOVUnknownId, &out));
    // Same guid, version 3 instead of 4: the version is part of the match. The refused query sets
    // out to null and adds no reference, so the count stays at 3.
    a_interface_id other = kIUserDefId;
    other.version = 3;
    EXPECT_FALSE(a->QueryInterface(&other, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(a->References(), 3u);
    a->Release();
    a->Release();

    // No layer installed: every test is refused.
    EXPECT_FALSE(a->CheckPermission(7));
    EXPECT_FALSE(a->CheckObjectPermission(1, 0x100000001ull, 4));
    EXPECT_FALSE(a->CheckColumnPermission(5, 3, 2));
    RecordingPermissions layer;
    // The layer is a local object and has to be uninstalled before the test returns.
    user_set_permission_layer(&layer);
    EXPECT_TRUE(a->CheckPermission(7));
    EXPECT_FALSE(a->CheckPermission(8));
    EXPECT_TRUE(a->CheckObjectPermission(1, 0x100000001ull, 4));
    EXPECT_FALSE(a->CheckObjectPermission(1, 1, 4));
    EXPECT_TRUE(a->CheckColumnPermission(5, 3, 2));
    EXPECT_FALSE(a->CheckColumnPermission(5, 4, 2));
    user_set_permission_layer(nullptr);
    EXPECT_FALSE(a->CheckPermission(7)) << "refused again once the layer is gone";
    // Six entries for the six calls made while the layer was installed; those before and after
    // were refused without asking it.
    EXPECT_EQ(layer.asked,
              (std::vector<std::string>{"perm Alice 7", "perm Alice 8", "object Alice 1 4294967297 4",
                                        "object Alice 1 1 4", "column Alice 5 3 2", "column Alice 5 4 2"}));
    a->Release();
}

// Shared by the eight lookup tasks and the test. Each task writes only its own slot in found, and
// the slots may be read once done has reached 8.
struct Race {
    MemoryCatalog *db;
    UserDef *found[8];
    std::atomic<int> done{0};
    std::atomic<int> started{0};
};
Race *g_race;

// Waits until all eight tasks have started, so that their lookups of the uncached name run
// together. The result is stored before done is raised, which is what lets the test read it
// afterwards.
void race_task(uintptr_t i) {
    g_race->started.fetch_add(1);
    while (g_race->started.load() < 8) usleep(100);
    g_race->found[i] = user_find_by_name(g_race->db, "bob");
    g_race->done.fetch_add(1);
}

TEST_F(Users, ConcurrentLookupsOfOneNameMakeOneUser) {
    db.slow_reads = true;
    Race race;
    race.db = &db;
    g_race = &race;
    for (uintptr_t i = 0; i < 8; ++i) ASSERT_NE(tsk_create_task(race_task, i, 256 * 1024, "lookup"), nullptr);
    // Polls every 5 ms for at most 20 seconds, so a stuck lookup fails the test instead of hanging
    // it.
    for (int waited = 0; race.done.load() < 8 && waited < 20000; waited += 5) usleep(5000);
    ASSERT_EQ(race.done.load(), 8);
    EXPECT_EQ(db.cached(), 1);
    for (UserDef *u : race.found) EXPECT_EQ(u, race.found[0]);
    ASSERT_NE(race.found[0], nullptr);
    // All eight lookups return the one cached user, each with its own reference.
    EXPECT_EQ(race.found[0]->References(), 8u);
    // Several tasks may miss the cache and read the row before the first user is entered, so up to
    // one read per task is allowed; only the number of users made has to be one.
    EXPECT_LE(db.reads.load(), 8);
}

}  // namespace
