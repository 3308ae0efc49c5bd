// Loading provider modules: the version rule, required and optional entry
// points, missing files, FIPS mode, stub mode with dll_name, and failing
// environments. The modules under testlib/ are built from the same source as
// the real ones with other versions or entry points left out.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/crypto_module_search.h"
#include "engine/crypto/option_list.h"
#include "engine/crypto/provider_set.h"
#include "tests/engine/crypto/test_util.h"
#include "tests/support/test_files.h"

namespace {

std::string testlib(const std::string &file) {
    const char *b = std::getenv("ORV_BINARY_DIR");
    return std::string(b ? b : ".") + "/testlib/" + file;
}

// A stub-mode set started with dll_name pointing at file. Returns start's result.
struct StubSet {
    CryptoProviderSet set{true};
    OptionListImpl list;
    CryptoOption *chain = nullptr;
    CryptoError err;
    FileMessages msgs;
    int start(const std::string &options) {
        crypto_error_init(&err);
        EXPECT_EQ(list.parse(options.c_str()), 0);
        crypto_option_chain_build(&list, crypto_host_callbacks(), nullptr, &chain);
        return set.start(false, "OV Server", chain, &err);
    }
    std::string text() {
        char buf[512];
        crypto_error_format(&err, &msgs, buf, sizeof buf, nullptr);
        return buf;
    }
    ~StubSet() {
        set.shutdown();
        crypto_option_chain_free(&chain, crypto_host_callbacks(), nullptr);
        crypto_error_free_messages(&err);
    }
};

struct VersionCase {
    const char *file;
    bool loads;
    uint32_t code;
};

TEST(ModuleLoading, VersionRuleAndEntryPoints) {
    const VersionCase cases[] = {
        {"libovcistub_v1907.so", true, 0},  // second and fourth numbers are not checked
        {"libovcistub_v2.so", false, 0x8000001B},
        {"libovcistub_impl1.so", false, 0x8000001B},
        {"libovcistub_noopt.so", true, 0},  // optional entry points may be missing
        {"libovcistub_badopt.so", false, 0x8000001A},
        {"libovcistub_noconn.so", false, 0x8000001A},
    };
    for (const auto &c : cases) {
        StubSet s;
        std::string path = testlib(c.file);
        ASSERT_EQ(s.start("dll_name=" + path), 0) << c.file;  // module 0 is the built-in one
        EXPECT_NE(s.list.find_first("dll_name", 0)->flags() & OPT_UNCONSUMED, 0u);
        crypto_option_chain_return_marks(s.chain, &s.list);
        EXPECT_EQ(s.list.find_first("dll_name", 0)->flags() & OPT_UNCONSUMED, 0u);
        int ok = s.set.ensure_module(3, &s.err);
        EXPECT_EQ(ok, c.loads ? 1 : 0) << c.file;
        EXPECT_EQ(s.err.code, c.code) << c.file;
        if (c.code == 0x8000001A) {
            EXPECT_EQ(s.text(), "Crypto module '" + path + "' could not be loaded");
        }
        if (!c.loads) {
            CryptoModule *m = s.set.module(3);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->loaded, 0);
            EXPECT_EQ(m->library, nullptr);
            EXPECT_EQ(m->env_if.create, nullptr);
        }
    }
}

TEST(ModuleLoading, StubModeSendsEveryRequestToTheStub) {
    StubSet s;
    ASSERT_EQ(s.start("dll_name=" + testlib("libovcistub_v1907.so")), 0);
    // A digest the built-in provider does not know: the stub decides.
    CryptoBlockHasher *h = s.set.block_hasher("SHA512", &s.err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version().api_minor, 9);
    h->reset();
    h->update("abc", 3);
    uint8_t out[64];
    ASSERT_EQ(h->final(out, sizeof out), 0);
    EXPECT_EQ(to_hex(out, 8), "ddaf35a193617aba");
    delete h;
    EXPECT_EQ(s.set.hash_supported("SHA512"), 1);
    EXPECT_EQ(s.set.hash_supported("no-such-digest"), 0);
    EXPECT_EQ(s.set.block_hasher("no-such-digest", &s.err), nullptr);
    EXPECT_EQ(s.err.code, 0x80000016u);
    // The stub has no block encrypter table: refused, not crashed.
    EXPECT_EQ(s.set.block_encrypter("AES", "key", 3, 0, &s.err), nullptr);
    EXPECT_EQ(s.err.code, 0x80000015u);
    EXPECT_EQ(s.set.tls_kind_supported("rsa_tls"), 1);
    EXPECT_EQ(s.set.tls_kind_supported("dsa_tls"), 0);
    // The default module is still the built-in one.
    EXPECT_EQ(s.set.module(0)->library, nullptr);
    EXPECT_EQ(s.set.module(0)->loaded, 1);
}

TEST(ModuleLoading, MissingFilesAndFips) {
    {
        StubSet s;
        ASSERT_EQ(s.start("dll_name=libno_such_module_r.so"), 0);
        EXPECT_EQ(s.set.ensure_module(3, &s.err), 0);
        EXPECT_EQ(s.err.code, 0x8000001Au);
        EXPECT_STREQ(crypto_error_message(&s.err, 0), "libno_such_module_r.so");
        // A relative path is never looked up from the current directory.
        EXPECT_EQ(s.set.start(false, "x", nullptr, &s.err), 0);
    }
    {
        StubSet s;
        std::string junk = scratch_dir("junk") + "/libjunk.so";
        write_file(junk, "not a library", 13);
        ASSERT_EQ(s.start("dll_name=" + junk), 0);
        EXPECT_EQ(s.set.ensure_module(3, &s.err), 0);
        EXPECT_EQ(s.err.code, 0x8000001Au);
        // A failed load is tried again by the next request, and fails the same way.
        EXPECT_EQ(s.set.ensure_module(3, &s.err), 0);
        EXPECT_EQ(s.err.code, 0x8000001Au);
    }
    {
        CryptoProviderSet set(false);
        CryptoError err;
        crypto_error_init(&err);
        EXPECT_EQ(set.start(true, "OV Server", nullptr, &err), 1);
        EXPECT_EQ(err.code, 0x80000019u);
        EXPECT_STREQ(crypto_error_message(&err, 0), "liborvfips_r.so");
        FileMessages msgs;
        char buf[256];
        crypto_error_format(&err, &msgs, buf, sizeof buf, nullptr);
        EXPECT_STREQ(buf, "FIPS crypto module 'liborvfips_r.so' could not be loaded");
        EXPECT_EQ(set.block_hasher("SHA1", &err), nullptr);
        EXPECT_EQ(err.code, 0x80000019u);
        crypto_error_free_messages(&err);
    }
}

TEST(ModuleLoading, RealModulesLoadFromTheInstallation) {
    CryptoProviderSet set(false);
    CryptoError err;
    crypto_error_init(&err);
    ASSERT_EQ(set.start(false, "OV Server", nullptr, &err), 0);
    EXPECT_TRUE(set.rsa_available());
    EXPECT_TRUE(set.ecc_available());
    EXPECT_EQ(set.tls_kind_supported("rsa_tls"), 1);
    EXPECT_EQ(set.tls_kind_supported("ecc_tls"), 1);
    EXPECT_EQ(set.tls_type_supported(3), 1);
    EXPECT_EQ(set.tls_type_supported(2), 1);
    EXPECT_EQ(set.tls_type_supported(4), 0);
    EXPECT_NE(set.module(1)->library, nullptr);
    EXPECT_EQ(set.module(1)->version.api_major, 1);
    CryptoStream *st = set.stream_by_type(nullptr, nullptr, 2, &err);
    ASSERT_NE(st, nullptr);
    delete st;
    EXPECT_EQ(set.stream_by_type(nullptr, nullptr, 7, &err), nullptr);
    EXPECT_EQ(err.code, 0x80000015u);
    crypto_error_free_messages(&err);
}

TEST(ModuleLoading, FailingEnvKeepsModuleErrorAndUnloads) {
    StubSet s;
    ASSERT_EQ(s.start("dll_name=" + testlib("libovcistub_v1907.so") + ";stub_fail_env=env refused"), 0);
    EXPECT_EQ(s.set.ensure_module(3, &s.err), 0);
    EXPECT_EQ(s.err.code, OVCI_FLAG | 2u);
    EXPECT_EQ(s.err.owns, 1u);  // engine copies, so the unloaded module's memory is not needed
    EXPECT_EQ(s.err.module, nullptr);
    EXPECT_STREQ(crypto_error_message(&s.err, 0), "env refused");
    EXPECT_EQ(s.text(), "Crypto provider error: env refused");
    EXPECT_EQ(s.set.module(3)->loaded, 0);
}

}  // namespace

namespace {

// A library planted in the current directory or on LD_LIBRARY_PATH is not
// loaded; the same file in a configured installation directory is.
TEST(ModuleLoading, NeverLoadsFromTheCurrentDirectory) {
    std::string dir = scratch_dir("planted");
    ASSERT_EQ(run_program({"cp", testlib("libovcistub_v1907.so"), dir + "/libplanted_r.so"}), 0);
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
    {
        StubSet s;
        ASSERT_EQ(s.start("dll_name=libplanted_r.so"), 0);
        EXPECT_EQ(s.set.ensure_module(3, &s.err), 0);
        EXPECT_EQ(s.err.code, 0x8000001Au);
        StubSet rel;
        ASSERT_EQ(rel.start("dll_name=./libplanted_r.so"), 0);
        EXPECT_EQ(rel.set.ensure_module(3, &rel.err), 0);
    }
    crypto_set_module_dirs(dir.c_str());
    {
        StubSet s;
        ASSERT_EQ(s.start("dll_name=libplanted_r.so"), 0);
        EXPECT_EQ(s.set.ensure_module(3, &s.err), 1);
    }
    crypto_set_module_dirs(nullptr);
    unsetenv("LD_LIBRARY_PATH");
    ASSERT_EQ(chdir(old_cwd), 0);
}

// Many first users at once: the module is loaded once, every caller gets a
// working object from the same env.
TEST(ModuleLoading, ConcurrentFirstUseLoadsOnce) {
    for (int round = 0; round < 5; ++round) {
        StubSet s;
        ASSERT_EQ(s.start("dll_name=" + testlib("libovcistub_v1907.so")), 0);
        const int threads = 8;
        std::vector<std::thread> ts;
        std::vector<void *> envs(threads, nullptr);
        std::vector<int> ok(threads, 0);
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                CryptoError e;
                crypto_error_init(&e);
                for (int i = 0; i < 20; ++i) {
                    CryptoBlockHasher *h = s.set.block_hasher("SHA256", &e);
                    if (!h) return;
                    envs[size_t(t)] = h->module()->env;
                    h->reset();
                    h->update("abc", 3);
                    uint8_t out[32];
                    if (h->final(out, 32) == 0 && to_hex(out, 4) == "ba7816bf") ++ok[size_t(t)];
                    delete h;
                }
                crypto_error_free_messages(&e);
            });
        for (auto &t : ts) t.join();
        for (int t = 0; t < threads; ++t) {
            EXPECT_EQ(ok[size_t(t)], 20) << t;
            EXPECT_EQ(envs[size_t(t)], s.set.module(3)->env) << t;
        }
    }
}

}  // namespace

namespace {

// The host locks handed to modules exclude each other across real threads.
TEST(HostCallbacks, LocksExcludeAcrossThreads) {
    const OVCIHostCallbacks *host = crypto_host_callbacks();
    void *lock = host->create_lock();
    ASSERT_NE(lock, nullptr);
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                host->lock(nullptr, lock);
                long v = counter;
                if (i % 100 == 0) std::this_thread::yield();
                counter = v + 1;
                host->unlock(nullptr, lock);
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(counter, 8000);
    host->destroy_lock(nullptr, lock);
    void *p = host->allocate(nullptr, 10);
    ASSERT_NE(p, nullptr);
    p = host->reallocate(nullptr, p, 100);
    ASSERT_NE(p, nullptr);
    host->free(nullptr, p);
    EXPECT_NE(host->thread_id(), 0ul);
}

}  // namespace
