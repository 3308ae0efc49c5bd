// The engine services object: interface queries by the 20-byte ids (a
// different version word fails), module registration (numbers 0-2, once
// each) and unloading newest first at destruction, then the analytic
// module; the clock and timestamp text, type ids, date-part names, path
// resolution, memory figures, and the operations forwarded to the host.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/store/heap.h"
#include "engine/store/tarrow_store.h"
#include "engine/values/datetime.h"
#include "engine/values/engine_support.h"
#include "utils/containers/os_dynlib.h"

namespace {

std::vector<int> g_released;

// Instances live on the stack, so Release only records the number and DeleteThis frees nothing.
// References are not counted: one Release call is one entry in the list.
class FakeModule final : public OVUnknown {
public:
    explicit FakeModule(int n) : n(n) {}
    int QueryInterface(const void *, void **) override { return 0; }
    int32_t AddRef() override { return 1; }
    int32_t Release() override {
        g_released.push_back(n);
        return 0;
    }
    void DeleteThis() override {}
    int n;
};

// shut stores how + 1, which separates a shutdown with 0, stored as 1, from no call at all, which
// leaves 0.
struct FakeAnalytic final : IAnalyticModule {
    void Shutdown(int how) override { shut = how + 1; }
    int shut = 0;
};

TEST(EngineSupport, QueryByInterfaceId) {
    ORVAEngineSupport s;
    void *out = nullptr;
    ASSERT_TRUE(s.QueryInterface(&kIORVAEngineSupportId, &out));
    // The pointer must be that of the interface part of the object, hence the cast before
    // comparing.
    EXPECT_EQ(out, static_cast<IORVAEngineSupport *>(&s));
    EXPECT_TRUE(s.QueryInterface(&kOVUnknownId, &out));
    // Memory order of the GUID: first three groups little-endian.
    const uint8_t want[16] = {0x83, 0xC2, 0x90, 0x9B, 0x0C, 0x3F, 0xD0, 0x11,
                              0xBE, 0x57, 0x00, 0x00, 0xC0, 0xBF, 0x4C, 0x92};
    // The text 9B90C283-3F0C-11D0 becomes 83 C2 90 9B, 0C 3F, D0 11, while the last eight bytes
    // keep the order of the text.
    EXPECT_EQ(memcmp(kIORVAEngineSupportId.guid, want, 16), 0);
    a_interface_id other = kIORVAEngineSupportId;
    other.version = 4;
    // The queries above left a pointer here; clearing it lets the check below show that a refused
    // query hands out nothing.
    out = nullptr;
    EXPECT_FALSE(s.QueryInterface(&other, &out)) << "another version word";
    EXPECT_EQ(out, nullptr);
    other = kIORVAEngineSupportId;
    // One flipped bit in the last byte, with the version word correct again, shows that the whole
    // id is compared.
    other.guid[15] ^= 1;
    EXPECT_FALSE(s.QueryInterface(&other, &out));
    uint8_t g[16];
    // The first text is one digit short; the second has the right length but ends in a character
    // that is not hexadecimal.
    EXPECT_FALSE(guid_parse("9B90C283-3F0C-11D0-BE57-0000C0BF4C9", g));
    EXPECT_FALSE(guid_parse("9B90C283-3F0C-11D0-BE57-0000C0BF4C9Z", g));
}

TEST(EngineSupport, ModulesRegisterOnceAndUnloadNewestFirst) {
    g_released.clear();
    // Declared outside the inner block, so the modules are still alive when the services object
    // releases them in its destructor.
    FakeModule m0(0), m1(1), m2(2), m3(3);
    FakeAnalytic analytic;
    auto *extra = static_cast<a_extra_module *>(heap_alloc_current(sizeof(a_extra_module)));
    extra->library = os_dlopen("libm.so.6");
    ASSERT_NE(extra->library, nullptr);
    extra->object = &analytic;
    // The services object gets the address of this pointer, which is how the check after the block
    // can find it set to null.
    a_extra_module *slot = extra;
    {
        ORVAEngineSupport s;
        s.set_extra_module(&slot);
        EXPECT_TRUE(s.RegisterModule(&m1, nullptr, nullptr, 1));
        EXPECT_FALSE(s.RegisterModule(&m3, nullptr, nullptr, 3)) << "numbers above 2";
        EXPECT_FALSE(s.RegisterModule(&m3, nullptr, nullptr, 1)) << "a number already used";
        // 0x10000 cut to 16 bits is 0, so this registers module 0.
        EXPECT_TRUE(s.RegisterModule(&m0, nullptr, nullptr, 0x10000)) << "the number is 16 bits";
        EXPECT_TRUE(s.RegisterModule(&m2, &m2, nullptr, 2));
        // The list starts with the newest registration, here number 2, and its data is the second
        // argument that was passed.
        EXPECT_EQ(s.modules()->number, 2u);
        EXPECT_EQ(s.modules()->data, &m2);
    }
    // Registered as 1, 0, 2 and released in reverse. Module 3 was refused twice and is absent, so
    // a refusal does not release the caller's object.
    EXPECT_EQ(g_released, (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(analytic.shut, 1) << "shut down with 0";
    EXPECT_EQ(slot, nullptr);
}

// Whether the library is still mapped in the process.
bool library_loaded(const char *path) {
    // RTLD_NOLOAD returns a handle only when the library is already mapped. A successful call also
    // adds a reference, which has to be closed again or the library would stay loaded because of
    // this check.
    void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
}

TEST(EngineSupport, StoreModulesLoadFromLibrariesAndAWrongVersionIsRefused) {
    const int *releases = nullptr;
    void *keep = nullptr;
    {
        ORVAEngineSupport s;
        // Refused outright: module 0 is built in, numbers above 2, no file.
        EXPECT_FALSE(s.LoadStoreModule(STORE_MODULE_GOOD, 0, 3715, 0, 0));
        EXPECT_FALSE(s.LoadStoreModule(STORE_MODULE_GOOD, 3, 3715, 0, 0));
        EXPECT_FALSE(s.LoadStoreModule("/nonexistent/dir/no module.so", 1, 3715, 0, 0));
        // A library without the entry point.
        EXPECT_FALSE(s.LoadStoreModule("libm.so.6", 1, 3715, 0, 0));
        // The module answers 0 for a version it was not built for: closed again.
        EXPECT_FALSE(s.LoadStoreModule(STORE_MODULE_OLDVERSION, 1, 3715, 0, 0));
        // A refused load must give back its open of the library, or this check would still find it
        // mapped.
        EXPECT_FALSE(library_loaded(STORE_MODULE_OLDVERSION));
        EXPECT_FALSE(s.LoadStoreModule(STORE_MODULE_GOOD, 1, 3716, 0, 0)) << "an engine version it does not know";
        EXPECT_FALSE(library_loaded(STORE_MODULE_GOOD));
        // None of the refused loads above may leave an entry in the module list.
        EXPECT_EQ(s.modules(), nullptr);
        // Registering under another number than the one given: refused, and
        // what it registered is released before its library closes.
        EXPECT_FALSE(s.LoadStoreModule(STORE_MODULE_WRONGNUMBER, 1, 3715, 0, 0));
        EXPECT_EQ(s.modules(), nullptr);
        EXPECT_FALSE(library_loaded(STORE_MODULE_WRONGNUMBER));

        ASSERT_TRUE(s.LoadStoreModule(STORE_MODULE_GOOD, 2, 3715, 0, 0));
        ASSERT_NE(s.modules(), nullptr);
        EXPECT_EQ(s.modules()->number, 2u);
        EXPECT_NE(s.ModuleObject(2), nullptr);
        EXPECT_EQ(s.ModuleObject(1), nullptr);
        EXPECT_TRUE(library_loaded(STORE_MODULE_GOOD));
        // The module publishes a pointer to its release counter as its data. The counter lies in
        // the library's memory and can be read only while the library is mapped.
        releases = static_cast<const int *>(s.modules()->data);
        ASSERT_NE(releases, nullptr);
        EXPECT_EQ(*releases, 0);
        EXPECT_FALSE(s.LoadStoreModule(STORE_MODULE_GOOD, 2, 3715, 0, 0)) << "the number is taken";
        // The failed second load closed only its own open of the library.
        EXPECT_TRUE(library_loaded(STORE_MODULE_GOOD));
        // An open of our own keeps the release counter readable after unload.
        keep = dlopen(STORE_MODULE_GOOD, RTLD_NOW);
        ASSERT_NE(keep, nullptr);
    }
    EXPECT_EQ(*releases, 1) << "the object is released once at unload";
    // The counter is read before this close and the mapping is checked after it, since our own
    // open would keep the library loaded.
    dlclose(keep);
    EXPECT_FALSE(library_loaded(STORE_MODULE_GOOD)) << "the services object closed its open of the library";
}

TEST(EngineSupport, ClockTextTypesAndDateParts) {
    ORVAEngineSupport s;
    a_timestamp now = s.CurrentTimestamp();
    EXPECT_GT(now.minutes, dt_minutes_from_ymd(2020, 1, 1));
    a_timestamp_pair pair = timestamp_pair(now);
    EXPECT_EQ(pair.minutes, now.minutes);
    EXPECT_EQ(pair.micros, now.micros);
    a_timestamp_pair whole = now_timestamp_pair_whole();
    EXPECT_EQ(whole.micros % 1000000, 0u) << "no fraction of a second";
    // The whole-second reading is taken after now, so it may fall in the next minute but not in an
    // earlier one.
    EXPECT_GE(whole.minutes, now.minutes);
    EXPECT_LE(whole.minutes, now.minutes + 1);
    a_datetime_parts p;
    dt_parts_of_date(2005, 1, 1, &p);
    p.hour = 12;
    p.minute = 34;
    p.second = 56;
    p.micros = 789123;
    a_timestamp ts;
    p.to_timestamp(&ts);
    char text[ENGSUP_TIMESTAMP_TEXT];
    // The text stops at milliseconds: 789123 microseconds print as .789, giving 23 characters
    // before the terminator.
    EXPECT_EQ(s.FormatTimestamp(ts, text), 23);
    EXPECT_STREQ(text, "2005-01-01 12:34:56.789");
    struct {
        // A domain of -1 means that the type id has no domain, as for 15 or for ids outside the
        // range, such as -1.
        int id, domain;
    } types[] = {{0, 0},   {1, 3},   {2, 5},   {7, 13},  {13, 27}, {17, 28}, {24, 1}, {38, 30},
                 {15, -1}, {16, -1}, {18, -1}, {25, -1}, {26, -1}, {39, -1}, {-1, -1}};
    for (auto &t : types) EXPECT_EQ(s.DomainOfTypeId(t.id), t.domain) << t.id;
    // In the pairs checked, the even number is the long name and the next odd one its
    // abbreviation: 0 is year and 1 is yy. Number 28 is past the end and gives null.
    EXPECT_STREQ(s.DatePartName(1), "yy");
    EXPECT_STREQ(s.DatePartName(0), "year");
    EXPECT_STREQ(s.DatePartName(3), "mm");
    EXPECT_STREQ(s.DatePartName(2), "month");
    EXPECT_STREQ(s.DatePartName(27), "cdw");
    EXPECT_STREQ(s.DatePartName(26), "caldayofweek");
    EXPECT_EQ(s.DatePartName(28), nullptr);
    EXPECT_GT(s.FreeMemory(), 0);
    EXPECT_GT(s.CacheAddressSpace(), 0);
    EXPECT_EQ(s.ServerText(), nullptr);
    s.set_server_text("-n demo");
    EXPECT_STREQ(s.ServerText(), "-n demo");
}

TEST(EngineSupport, ResolvePath) {
    ORVAEngineSupport s;
    char buf[64];
    struct {
        // want is the full path left in the buffer; answer is the returned string, which lacks the
        // directory taken from base. The extension gets a dot if it has none and is skipped when
        // the name already has one. A null name uses the base's own name without its extension,
        // and an absolute name ignores the base's directory.
        const char *base, *name, *ext, *want, *answer;
    } cases[] = {
        {"/data/db/main.db", "store", "log", "/data/db/store.log", "store.log"},
        {"/data/db/main.db", "store.x", "log", "/data/db/store.x", "store.x"},
        {"/data/db/main.db", nullptr, "log", "/data/db/main.log", "main.log"},
        {"/data/db/main.db", "/abs/file", ".tmp", "/abs/file.tmp", "/abs/file.tmp"},
        {"main.db", "other", nullptr, "other", "other"},
    };
    for (auto &c : cases) {
        const char *r = s.ResolvePath(c.base, c.name, c.ext, buf, sizeof buf);
        ASSERT_NE(r, nullptr) << c.want;
        EXPECT_STREQ(buf, c.want);
        EXPECT_STREQ(r, c.answer);
    }
    // /data/db/store.log has 18 characters, so this buffer lacks room for the terminator and the
    // call gives null; one more byte is enough.
    char small[18];
    EXPECT_EQ(s.ResolvePath("/data/db/main.db", "store", "log", small, sizeof small), nullptr)
        << "18 characters need 19 bytes";
    char exact[19];
    EXPECT_NE(s.ResolvePath("/data/db/main.db", "store", "log", exact, sizeof exact), nullptr);
}

// Answers depend on the arguments, mode 1 for preparing and kind 2 for executing, so the test can
// tell that arguments and results pass through unchanged. The statement pointer is a mere marker
// and is not dereferenced.
struct FakeHost final : EngineSupportHost {
    bool PrepareStatement(const char *sql, int mode, void **st) override {
        *st = mode == 1 ? reinterpret_cast<void *>(0x10) : nullptr;
        return mode == 1;
    }
    void DropStatement(void *) override { ++drops; }
    bool ExecuteStatement(int kind, const char *) override { return kind == 2; }
    void *CurrentConnection() override { return this; }
    void ReportError(const char *a, const char *b) override { error = std::string(a) + "/" + b; }
    int FormatMessage(uint32_t m, char *buf, size_t size, const char *const *args, int count) override {
        return snprintf(buf, size, "message %u: %s", m, count > 0 ? args[0] : "");
    }
    void PrintText(const char *text) override { printed.push_back(text); }
    int drops = 0;
    std::string error;
    std::vector<std::string> printed;
};

TEST(EngineSupport, RequestOperationsGoToTheHost) {
    ORVAEngineSupport s;
    // Starts non-null so that the check can see the failed call clear it.
    void *st = reinterpret_cast<void *>(1);
    EXPECT_FALSE(s.PrepareStatement("select 1", 1, &st)) << "no host: nothing";
    EXPECT_EQ(st, nullptr);
    EXPECT_EQ(s.CurrentConnection(), nullptr);
    char buf[32];
    // Without a host the result is negative, which cannot be mistaken for a length.
    EXPECT_LT(s.FormatMessage(5101, buf, sizeof buf, nullptr, 0), 0);
    FakeHost host;
    s.set_host(&host);
    EXPECT_TRUE(s.PrepareStatement("select 1", 1, &st));
    s.DropStatement(st);
    EXPECT_EQ(host.drops, 1);
    EXPECT_TRUE(s.ExecuteStatement(2, "commit"));
    EXPECT_FALSE(s.ExecuteStatement(1, "commit"));
    EXPECT_EQ(s.CurrentConnection(), &host);
    s.ReportError("a", "b");
    EXPECT_EQ(host.error, "a/b");
    // Printing takes two host calls: FormatMessage builds "message 42: arg", and PrintText
    // receives the finished text.
    s.PrintMessage(42, "arg");
    EXPECT_EQ(host.printed, (std::vector<std::string>{"message 42: arg"}));
}

}  // namespace
