// Remote servers, capabilities and external logins over their catalog
// rows: found by name and id, capabilities saved (insert once, then
// update; "?" for no value; unknown ids not saved), and a login's password
// kept sealed: neither the cached pages of the database nor its file after a
// flush hold the password, the stored bytes open only under the key they
// were sealed with, and without a key nothing is stored.
#include <string.h>

#include <fstream>
#include <iterator>

#include "engine/catalog/remote_password.h"
#include "engine/catalog/remote_server.h"
#include "engine/store/cache_flush.h"
#include "engine/store/page_cache.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/catalog_services/catalog_fixture.h"

namespace {

using catalog_test::CatalogTables;

// Stores remote servers, external logins and capabilities, then reads them back through
// reference-counted interfaces. A password needs a key installed first; storing the login seals
// it, and the sealed bytes come back from the login to be opened under the key in force at that
// moment. This clear text is then searched for in the page cache and the database file, next to
// strings that must be found there. Keys outlive a single call, so the fixture clears them after
// each test.
const char kSecret[] = "Tr0ub4dor&3-remote";

class RemoteServers : public CatalogTables {
protected:
    void TearDown() override {
        // Both keys go before the base teardown, while db can still be used. A server key left
        // behind would let the test that expects no key store its password.
        remote_password_set_server_key(nullptr, 0);
        remote_password_set_database_key(db, nullptr, 0);
        CatalogTables::TearDown();
    }
    // Whether any cached page image holds the bytes.
    static bool cache_holds(const std::string &bytes) {
        CacheImpl *c = g_cache_impl;
        const size_t page = size_t(1) << c->page_size_log2;
        // Each image is searched on its own, so bytes split across two pages would not be found.
        // Entries without an image are skipped.
        for (uint32_t i = 0; i < c->entry_count; i++) {
            const uint8_t *image = c->entries[i].image;
            if (image && memmem(image, page, bytes.data(), bytes.size())) return true;
        }
        return false;
    }
    bool file_holds(const std::string &bytes) {
        std::ifstream in(main_path, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An unreadable or empty file would otherwise pass as one that does not hold the password.
        EXPECT_GT(all.size(), 0u);
        return all.find(bytes) != std::string::npos;
    }
};

TEST_F(RemoteServers, ServersAndLoginsAreFoundAndThePasswordStaysSealed) {
    const uint8_t key[] = "the database's own key";
    // The length leaves out the string's terminating zero, here and for the other keys.
    remote_password_set_database_key(db, key, sizeof key - 1);
    session([&](table_test::Session &s) {
        s.begin();
        ASSERT_TRUE(cat_store_server(db, 3, "remote_a", "ODBC", "dsn=alpha", false));
        ASSERT_TRUE(cat_store_server(db, 4, "remote_b", "DIRECT", nullptr, true));
        ASSERT_TRUE(cat_store_extern_login(db, 101, 3, "alice", kSecret));
        ASSERT_TRUE(cat_store_extern_login(db, 102, 3, "bob", nullptr));
        s.commit();

        IServer *a = nullptr, *b = nullptr, *none = nullptr;
        ASSERT_EQ(cat_find_server_by_name(db, "remote_a", &a), 1);
        EXPECT_EQ(a->ServerId(), 3);
        EXPECT_STREQ(a->ServerName(), "remote_a");
        EXPECT_STREQ(a->ServerClass(), "ODBC");
        EXPECT_STREQ(a->ServerInfo(), "dsn=alpha");
        EXPECT_EQ(a->IsReadOnly(), 0);
        ASSERT_EQ(cat_find_server_by_id(db, 4, &b), 1);
        EXPECT_STREQ(b->ServerName(), "remote_b");
        EXPECT_EQ(b->ServerInfo(), nullptr);
        EXPECT_EQ(b->IsReadOnly(), 1);
        EXPECT_EQ(cat_find_server_by_name(db, "remote_c", &none), 0);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(cat_find_server_by_id(db, 5, &none), 0);
        void *q = nullptr;
        EXPECT_EQ(a->QueryInterface(&kIServerId, &q), 1);
        EXPECT_EQ(q, a);
        EXPECT_EQ(a->QueryInterface(&kIExternLoginId, &q), 0);
        // The lookup gave one reference and the successful QueryInterface a second, while the
        // refused one added none, so one is left after this release.
        EXPECT_EQ(a->Release(), 1);

        IExternLogin *login = nullptr;
        ASSERT_EQ(cat_find_extern_login(db, 101, 3, &login), 1);
        EXPECT_EQ(login->UserId(), 101);
        EXPECT_EQ(login->ServerId(), 3);
        EXPECT_STREQ(login->RemoteLogin(), "alice");
        uint16_t length = 0;
        const uint8_t *stored = login->RemotePassword(&length);
        ASSERT_NE(stored, nullptr);
        // The stored form is longer than the password because sealing adds data of its own, such
        // as the IV.
        ASSERT_GT(length, strlen(kSecret));
        // Built with an explicit length, since sealed bytes may contain zeros. The copy also
        // serves as the source for the altered version below.
        const std::string sealed(reinterpret_cast<const char *>(stored), length);
        EXPECT_EQ(sealed.find(kSecret), std::string::npos);
        std::string clear;
        ASSERT_TRUE(static_cast<ExternLogin *>(login)->OpenPassword(&clear));
        EXPECT_EQ(clear, kSecret);
        remote_password_wipe(&clear);

        // Not in any page image, and not in the file once flushed.
        EXPECT_FALSE(cache_holds(kSecret));
        EXPECT_TRUE(cache_holds("alice")) << "the row is cached, so the search looks in the right place";
        // The cached pages are written out under exclusive access, so the file search that follows
        // sees the rows stored above.
        WorkerContext *w = wrk_current();
        wrk_begin_exclusive(w, 0);
        FlushCache(db->Number(), 1);
        wrk_end_exclusive(w);
        EXPECT_FALSE(file_holds(kSecret));
        // Finding the server's name shows that the rows did reach the file, which gives the failed
        // search for the password its meaning.
        EXPECT_TRUE(file_holds("remote_a"));

        // Under another key the stored bytes do not open; a changed byte
        // does not open either.
        const uint8_t other[] = "someone else's key";
        // The login was found under the first key and still fails to open now, so the key is
        // looked up at each open and not kept in the login.
        remote_password_set_database_key(db, other, sizeof other - 1);
        EXPECT_FALSE(static_cast<ExternLogin *>(login)->OpenPassword(&clear));
        EXPECT_TRUE(clear.empty());
        // The right key is back before the next check, so that only the changed byte can make the
        // open fail.
        remote_password_set_database_key(db, key, sizeof key - 1);
        std::string tampered = sealed;
        tampered[20] = char(tampered[20] ^ 1);
        EXPECT_FALSE(remote_password_open(db, reinterpret_cast<const uint8_t *>(tampered.data()), tampered.size(),
                                          &clear));
        // The untouched bytes open under the same key, which pins the refusal above on the single
        // flipped bit. The pointer belongs to the login, so this has to come before its release.
        EXPECT_TRUE(remote_password_open(db, stored, length, &clear));
        EXPECT_EQ(login->Release(), 0);

        IExternLogin *nopass = nullptr;
        ASSERT_EQ(cat_find_extern_login(db, 102, 3, &nopass), 1);
        EXPECT_EQ(nopass->RemotePassword(&length), nullptr);
        // The variable still held the sealed length from the first login, so 0 shows that the call
        // writes it even when there is no password.
        EXPECT_EQ(length, 0);
        EXPECT_FALSE(static_cast<ExternLogin *>(nopass)->OpenPassword(&clear));
        nopass->Release();
        // User 101 and server 4 both exist, but a login is found only by the two together.
        EXPECT_EQ(cat_find_extern_login(db, 101, 4, &nopass), 0);
        b->Release();
    });
}

TEST_F(RemoteServers, WithoutAnyKeyNoPasswordIsStored) {
    session([&](table_test::Session &s) {
        s.begin();
        EXPECT_FALSE(cat_store_extern_login(db, 7, 3, "carol", kSecret));
        IExternLogin *login = nullptr;
        // The refused store leaves no row behind, not even one without a password.
        EXPECT_EQ(cat_find_extern_login(db, 7, 3, &login), 0);
        // The server's key serves a database without one; the same bytes
        // then open with it only.
        const uint8_t server_key[] = "server key setting";
        remote_password_set_server_key(server_key, sizeof server_key - 1);
        ASSERT_TRUE(cat_store_extern_login(db, 7, 3, "carol", kSecret));
        ASSERT_EQ(cat_find_extern_login(db, 7, 3, &login), 1);
        std::string clear;
        EXPECT_TRUE(static_cast<ExternLogin *>(login)->OpenPassword(&clear));
        EXPECT_EQ(clear, kSecret);
        // Two seals of one password differ (a fresh IV each time).
        std::vector<uint8_t> one, two;
        ASSERT_TRUE(remote_password_seal(db, reinterpret_cast<const uint8_t *>(kSecret), strlen(kSecret), &one));
        ASSERT_TRUE(remote_password_seal(db, reinterpret_cast<const uint8_t *>(kSecret), strlen(kSecret), &two));
        // Equal bytes would reveal that two logins share a password.
        EXPECT_NE(one, two);
        // One byte over the limit; a key is installed by now, so the length alone causes the
        // refusal.
        const std::string too_long(REMOTE_PASSWORD_MAX + 1, 'p');
        EXPECT_FALSE(remote_password_seal(db, reinterpret_cast<const uint8_t *>(too_long.data()), too_long.size(),
                                          &one));
        login->Release();
        s.commit();
    });
}

TEST_F(RemoteServers, CapabilitiesAreSavedOnceAndThenUpdated) {
    session([&](table_test::Session &s) {
        s.begin();
        ASSERT_TRUE(cat_store_server(db, 3, "remote_a", "ODBC", nullptr, false));
        // These rows define the known capabilities: 11 and 12 can be set below, 99 cannot.
        insert(CATID_ISYSCAPABILITYNAME, {I(11), S("order by")});
        insert(CATID_ISYSCAPABILITYNAME, {I(12), S("joins")});
        IServer *srv = nullptr;
        ASSERT_EQ(cat_find_server_by_id(db, 3, &srv), 1);
        ICapabilities *cap = nullptr;
        EXPECT_EQ(srv->CapabilityById(0, &cap), 0);
        EXPECT_EQ(srv->CapabilityById(11, &cap), 0) << "no row for this server yet";
        ASSERT_EQ(srv->NewCapability(&cap), 1);
        // The new and changed states are read from the concrete class, as the test does for
        // OpenPassword on logins.
        auto *c = static_cast<Capabilities *>(cap);
        EXPECT_TRUE(c->is_new());
        EXPECT_EQ(cap->SetCapabilityId(99), 0) << "not a known capability";
        // Save answers 1 here as well, so its result does not prove that a row was written.
        EXPECT_EQ(cap->Save(), 1);  // nothing is stored
        EXPECT_EQ(cap->SetCapabilityId(11), 1);
        ASSERT_EQ(cap->Save(), 1);  // no value: stored as "?"
        EXPECT_FALSE(c->is_new());
        EXPECT_FALSE(c->changed());
        cap->SetValue("T");
        ASSERT_EQ(cap->Save(), 1);  // an update, not a second row
        cap->Release();

        ICapabilities *read = nullptr;
        // The lookup goes from the name to id 11 through the name rows, then to this server's row.
        ASSERT_EQ(srv->CapabilityByName("order by", &read), 1);
        EXPECT_EQ(read->CapabilityId(), 11);
        EXPECT_EQ(read->ServerId(), 3);
        EXPECT_STREQ(read->Value(), "T");
        read->Release();
        a_catalog_cursor *k = cat_catalog_cursor(db, CATID_ISYSCAPABILITY);
        // Save has returned 1 three times by now, yet only one row may exist. The count is taken
        // before capability 12 adds another.
        int rows = 0;
        while (catcur_fetch_next(k)) rows++;
        catcur_free(k);
        EXPECT_EQ(rows, 1);

        ASSERT_EQ(srv->NewCapability(&cap), 1);
        cap->SetCapabilityId(12);
        // Saved without a value and read back below, because the "?" of capability 11 was
        // overwritten by "T" before it was ever read.
        ASSERT_EQ(cap->Save(), 1);
        cap->Release();
        ASSERT_EQ(srv->CapabilityById(12, &read), 1);
        EXPECT_STREQ(read->Value(), "?");
        read->Release();
        EXPECT_EQ(srv->CapabilityByName("unheard of", &read), 0);
        srv->Release();
        s.commit();
    });
}

}  // namespace
