// The built-in provider through the provider-set factories: block
// encrypters, hashers, the password hasher, capability queries and error
// records with their texts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <string>

#include "engine/crypto/aes.h"
#include "engine/crypto/crypto_error.h"
#include "engine/crypto/hashes.h"
#include "engine/crypto/option_list.h"
#include "engine/crypto/provider_set.h"
#include "tests/engine/crypto/test_util.h"

namespace {

// The fixture gives each test its own provider set, built outside stub mode and started without
// options. Every factory call in a test writes to the one shared err, so a code has to be checked
// before the next call replaces it.
class BuiltinProvider : public ::testing::Test {
protected:
    void SetUp() override {
        // err is initialised before the assertion below can fail: a fatal failure in SetUp skips
        // the test body, but TearDown still runs and frees the messages of err.
        crypto_error_init(&err);
        ASSERT_EQ(set.start(false, "OV Server", nullptr, &err), 0);
    }
    void TearDown() override { crypto_error_free_messages(&err); }
    std::string text(const CryptoError &e) {
        char buf[512];
        // The null last argument means no module name is put in place of the one in the record;
        // FormatAssignAndMessages shows the other case.
        crypto_error_format(&e, &msgs, buf, sizeof buf, nullptr);
        return buf;
    }
    CryptoProviderSet set{false};
    CryptoError err;
    FileMessages msgs;
};

std::string digest(CryptoBlockHasher *h, const std::string &data) {
    // The reset lets this helper work on a hasher that has already finished a message as well as
    // on a new one.
    h->reset();
    h->update(data.data(), uint32_t(data.size()));
    // 32 bytes fit the longest digest used here, SHA-256. A case with a longer digest needs a
    // larger buffer, since digest_length() bytes are read from it below.
    uint8_t out[32];
    EXPECT_EQ(h->final(out, sizeof out), 0);
    return to_hex(out, h->digest_length());
}

struct HasherCase {
    const char *name;
    int type;
    uint32_t length;
    uint32_t size_answer;
    // Lowercase hex of the digest of "abc", two characters for each of the length bytes: 40 for
    // SHA-1, 64 for SHA-256.
    const char *abc;
};

TEST_F(BuiltinProvider, HashersByNameAndType) {
    // A null name selects SHA-1. The other rows vary letter case and the dash, both of which the
    // factory accepts.
    const HasherCase cases[] = {
        {nullptr, OVCI_HASH_SHA1, 20, 64, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha-1", OVCI_HASH_SHA1, 20, 64, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA256", OVCI_HASH_SHA256, 32, 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"Sha-256", OVCI_HASH_SHA256, 32, 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"md5", OVCI_HASH_MD5, 16, 0, "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const auto &c : cases) {
        CryptoBlockHasher *h = set.block_hasher(c.name, &err);
        ASSERT_NE(h, nullptr) << (c.name ? c.name : "(none)");
        EXPECT_EQ(h->type(), c.type);
        EXPECT_EQ(h->digest_length(), c.length);
        EXPECT_EQ(h->size_answer(), c.size_answer);
        EXPECT_EQ(digest(h, "abc"), c.abc);
        EXPECT_EQ(h->version().api_major, 1);
        delete h;
        // The type reported by the named hasher must lead back to the same algorithm, so the
        // second half repeats the check with a hasher made from the number.
        CryptoBlockHasher *t = set.block_hasher_by_type(c.type, &err);
        ASSERT_NE(t, nullptr);
        // A new hasher starts a message without a reset; a finished one answers
        // a failure, not a digest of nothing, until it is reset.
        uint8_t out[32];
        t->update("abc", 3);
        ASSERT_EQ(t->final(out, sizeof out), 0);
        EXPECT_EQ(to_hex(out, t->digest_length()), c.abc);
        EXPECT_NE(t->final(out, sizeof out), 0);
        EXPECT_EQ(digest(t, "abc"), c.abc);
        delete t;
    }
}

TEST_F(BuiltinProvider, RefusalsAndTheirTexts) {
    // The factory accepts SHA_256 but the provider itself does not: the
    // provider's refusal comes back in the record.
    EXPECT_EQ(set.block_hasher("SHA_256", &err), nullptr);
    EXPECT_EQ(err.code, OVCI_FLAG | CRYPTO_HASH_NOT_SUPPORTED);
    EXPECT_EQ(set.block_hasher("SHA512", &err), nullptr);
    // The literal pins the numeric value, so renumbering the constants would fail here even where
    // the symbolic comparison above still passed.
    EXPECT_EQ(err.code, 0x80000016u);
    EXPECT_EQ(text(err), "The hash algorithm is not supported");
    EXPECT_EQ(set.block_hasher_by_type(2, &err), nullptr);
    EXPECT_EQ(err.code, 0x80000016u);
    EXPECT_EQ(set.block_encrypter("DES", "k", 1, 0, &err), nullptr);
    EXPECT_EQ(err.code, 0x80000015u);
    EXPECT_EQ(set.block_encrypter_by_type(3, "k", 1, 0, &err), nullptr);
    EXPECT_EQ(err.code, 0x80000015u);
    // With a null cipher name the call gets past the choice of cipher and is refused for the
    // missing key instead, hence a different code from the "DES" case.
    EXPECT_EQ(set.block_encrypter(nullptr, nullptr, 0, 0, &err), nullptr);
    EXPECT_EQ(err.code, OVCI_FLAG | CRYPTO_NO_KEY);
    EXPECT_EQ(text(err), "No encryption key was given");
    EXPECT_EQ(set.password_hasher_by_type(3, &err), nullptr);
    EXPECT_EQ(err.code, 0x80000016u);
    // A TLS kind that cannot be served and a null kind are refused with the same code as an
    // unknown cipher.
    EXPECT_EQ(set.tls_stream(nullptr, nullptr, "rsa_tls_fips", &err), nullptr);
    EXPECT_EQ(err.code, 0x80000015u);
    EXPECT_EQ(set.tls_stream(nullptr, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err.code, 0x80000015u);
    // A later success clears the record.
    CryptoBlockHasher *h = set.block_hasher("MD5", &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(err.code, 0u);
    uint8_t small[8];
    // MD5 needs 16 bytes and gets 8, so final returns 1. The reason goes to the hasher's own
    // record, not to the err passed to the factory.
    EXPECT_EQ(h->final(small, sizeof small), 1);
    EXPECT_EQ(h->last_error()->code, OVCI_FLAG | CRYPTO_FAILED);
    // The 0 in the text is not the code of the record, which was just checked to be nonzero.
    EXPECT_EQ(text(*h->last_error()), "Crypto operation failed (code 0)");
    delete h;
}

TEST_F(BuiltinProvider, CapabilityQueries) {
    EXPECT_EQ(set.cipher_supported("aes"), 1);
    EXPECT_EQ(set.cipher_supported("DES"), 0);
    // Type 2 is AES, the number a block encrypter made by name reports in the next test.
    EXPECT_EQ(set.cipher_type_supported(2), 1);
    EXPECT_EQ(set.cipher_type_supported(1), 0);
    EXPECT_EQ(set.hash_supported("sha_1"), 1);
    EXPECT_EQ(set.hash_supported("SHA256"), 1);
    EXPECT_EQ(set.hash_supported("SHA-256"), 0);  // accepted by the factory, not by the query lists
    // The factory does make MD5 hashers, so an answer of 0 here does not mean that block_hasher
    // would refuse the name.
    EXPECT_EQ(set.hash_supported("MD5"), 0);
    EXPECT_EQ(set.hash_type_supported(5), 1);
    EXPECT_EQ(set.hash_type_supported(4), 0);
    EXPECT_EQ(set.tls_kind_supported("bogus"), 0);
}

// The key derivation written out from its definition, independently of the
// provider's code: fold 16-byte zero-padded chunks through AES.
void reference_key(const std::string &text, uint8_t key[16]) {
    uint8_t h[16] = {0};
    for (size_t off = 0; off < text.size(); off += 16) {
        uint8_t chunk[16] = {0};
        // The last chunk may be short: the 17 characters of "seventeen bytes!!" give a full chunk
        // at offset 0, then one character followed by 15 zero bytes at offset 16.
        std::memcpy(chunk, text.data() + off, std::min<size_t>(16, text.size() - off));
        // Each chunk is used twice, first XORed into the running state and then as the AES key
        // that encrypts this state in place. The result carries over to the next chunk, so their
        // order matters.
        for (int i = 0; i < 16; ++i) h[i] ^= chunk[i];
        AesSchedule s;
        aes_set_key(&s, chunk, 128);
        aes_encrypt_block(&s, h, h);
    }
    std::memcpy(key, h, 16);
}

TEST_F(BuiltinProvider, BlockEncrypterMatchesOpensslAndKeepsTail) {
    // The lengths sit around the 16-byte chunk of the derivation: below it, exactly on it, one
    // past it, and 40 characters, which fold as 16, 16 and 8.
    const std::string keys[] = {"", "short", "exactly16bytes!!", "seventeen bytes!!", std::string(40, 'k')};
    std::string dir = scratch_dir("page");
    for (const auto &k : keys) {
        // The length 999 is far beyond every key in the list, so the comparison with reference_key
        // holds only if the key text is read up to its NUL.
        CryptoBlockEncrypter *e = set.block_encrypter("aes", k.c_str(), 999, 0, &err);
        ASSERT_NE(e, nullptr) << k;
        EXPECT_EQ(e->type(), 2);
        EXPECT_EQ(e->block_size(), 16u);
        uint8_t buf[40];
        // 40 bytes are two whole AES blocks and a tail of 8, which covers both the encrypted part
        // and the part left as it is.
        for (int i = 0; i < 40; ++i) buf[i] = uint8_t(i * 7);
        uint8_t orig[40];
        std::memcpy(orig, buf, 40);
        const uint32_t iv_word = 0x01020304;
        ASSERT_EQ(e->encrypt(buf, 40, iv_word), 0);
        EXPECT_NE(std::memcmp(buf, orig, 32), 0);
        EXPECT_EQ(std::memcmp(buf + 32, orig + 32, 8), 0);  // the short tail stays as it is
        // The same bytes from the openssl tool: derived key, IV = word four times.
        uint8_t key[16];
        reference_key(k, key);
        // Only the 32 bytes of whole blocks go to openssl. With -nopad it needs a multiple of 16
        // and returns as many bytes as it got.
        write_file(dir + "/p.bin", orig, 32);
        int st = 0;
        // The IV word 0x01020304 appears in the command as 04030201 because its low byte comes
        // first in the IV. od and tr turn the binary output into one hex string in the form to_hex
        // gives.
        std::string out = run_command("openssl enc -aes-128-cbc -nopad -K " + to_hex(key, 16) +
                                          " -iv 04030201040302010403020104030201 -in '" + dir +
                                          "/p.bin' | od -An -v -tx1 | tr -d ' \\n'",
                                      &st);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(out, to_hex(buf, 32)) << k;
        ASSERT_EQ(e->decrypt(buf, 40, iv_word), 0);
        EXPECT_EQ(std::memcmp(buf, orig, 40), 0);
        delete e;
    }
}

TEST_F(BuiltinProvider, KeyTextEndsAtNulAndIvSpoilsFirstBlockOnly) {
    const char k1[] = "secret\0one";
    const char k2[] = "secret\0two";
    // sizeof counts 11 bytes, including the embedded NUL and the text after it. The two keys
    // differ only after that NUL, so equal ciphertexts show that the rest is ignored.
    CryptoBlockEncrypter *a = set.block_encrypter_by_type(2, k1, sizeof k1, 0, &err);
    CryptoBlockEncrypter *b = set.block_encrypter_by_type(2, k2, sizeof k2, 0, &err);
    ASSERT_TRUE(a && b);
    uint8_t x[48] = {1, 2, 3}, y[48] = {1, 2, 3};
    a->encrypt(x, 48, 7);
    b->encrypt(y, 48, 7);
    EXPECT_EQ(std::memcmp(x, y, 48), 0);
    uint8_t z[48];
    std::memcpy(z, x, 48);
    // In CBC the IV is XORed into the first block only, while later blocks depend on the
    // ciphertext before them, which is unchanged. Bytes 0 to 15 therefore come out wrong and bytes
    // 16 to 47 come out right.
    a->decrypt(z, 48, 8);  // wrong IV word
    uint8_t plain[48] = {1, 2, 3};
    EXPECT_NE(std::memcmp(z, plain, 16), 0);
    EXPECT_EQ(std::memcmp(z + 16, plain + 16, 32), 0);
    // Less than one block would come back unchanged: reported as a failure.
    uint8_t tiny[8] = {0};
    EXPECT_EQ(a->encrypt(tiny, 8, 0), 1);
    EXPECT_EQ(a->last_error()->code, OVCI_FLAG | CRYPTO_FAILED);
    delete a;
    delete b;
}

TEST_F(BuiltinProvider, PasswordHasherIsSha256) {
    CryptoPasswordHasher *p = set.password_hasher(&err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type(), 1);
    EXPECT_EQ(p->hash_length(), 32u);
    uint8_t out[32];
    ASSERT_EQ(p->hash("abc", 3, out, 32), 0);
    EXPECT_EQ(to_hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A caller has to test the return value here: the record alone would look like success.
    EXPECT_EQ(p->hash("abc", 3, out, 20), 1);
    EXPECT_EQ(p->last_error()->code, 0u);  // no code for a wrong out length
    delete p;
    CryptoPasswordHasher *q = set.password_hasher_by_type(1, &err);
    ASSERT_NE(q, nullptr);
    delete q;
}

TEST(BuiltinProviderOptions, FipsOptionIsConsumed) {
    CryptoProviderSet set(false);
    OptionListImpl list;
    ASSERT_EQ(list.parse("FIPS=yes;unknown=1"), 0);
    CryptoOption *chain = nullptr;
    ASSERT_EQ(crypto_option_chain_build(&list, crypto_host_callbacks(), nullptr, &chain), 0);
    CryptoError err;
    crypto_error_init(&err);
    ASSERT_EQ(set.start(false, "OV Server", chain, &err), 0);
    // Consumption is noted on the chain during start and reaches the list only through this call,
    // so the flags must be checked after it.
    crypto_option_chain_return_marks(chain, &list);
    EXPECT_EQ(list.find_first("fips", 0)->flags() & OPT_UNCONSUMED, 0u);
    EXPECT_NE(list.find_first("unknown", 0)->flags() & OPT_UNCONSUMED, 0u);
    set.shutdown();
    crypto_option_chain_free(&chain, crypto_host_callbacks(), nullptr);
}

// The process-wide set reads OV_USE_OVCI_STUB once, at first use: a forked
// child with the variable set sees stub mode, one without does not.
TEST(BuiltinProviderOptions, StubModeFromEnvironment) {
    for (int with : {0, 1}) {
        // Each case needs a new process because the choice is made once per process. The parent
        // must not call crypto_providers() before the fork, or the children would inherit its
        // choice.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (with)
                setenv("OV_USE_OVCI_STUB", "1", 1);
            else
                unsetenv("OV_USE_OVCI_STUB");
            bool stub = crypto_providers().stub_mode();
            setenv("OV_USE_OVCI_STUB", "1", 1);  // later changes do not count
            // _exit ends the child without running the parent's exit handlers or the remaining
            // tests. The exit status carries the result, since a failed expectation in the child
            // would not reach the parent.
            _exit(stub == (with == 1) && crypto_providers().stub_mode() == stub ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << with;
    }
}

TEST(CryptoErrorRecord, FormatAssignAndMessages) {
    FileMessages msgs;
    CryptoError e, f;
    crypto_error_init(&e);
    crypto_error_init(&f);
    char buf[512];
    // A record with code 0 formats as an empty string, not as a generic failure.
    crypto_error_format(&e, &msgs, buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "");
    e.code = OVCI_FLAG | CRYPTO_MODULE_LOAD;
    ASSERT_TRUE(crypto_error_add_message(&e, "liborvrsa_r.so"));
    crypto_error_format(&e, &msgs, buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "Crypto module 'liborvrsa_r.so' could not be loaded");
    // A name passed as the last argument takes the place of the one stored in the record.
    crypto_error_format(&e, &msgs, buf, sizeof buf, "other.so");
    EXPECT_STREQ(buf, "Crypto module 'other.so' could not be loaded");
    crypto_error_assign(&f, &e);
    // e is reset before f is read, so f must hold its own copy of the message.
    crypto_error_reset(&e);
    EXPECT_STREQ(crypto_error_message(&f, 0), "liborvrsa_r.so");
    EXPECT_EQ(f.code, 0x8000001Au);
    // A plain module code lists the module's messages one per line.
    f.code = 42;
    f.detail = 7;
    // f still has the message copied from e, so this one becomes number 2 in the list.
    crypto_error_add_message(&f, "second");
    crypto_error_format(&f, &msgs, buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "Crypto operation failed (code 42, detail 7)\n1: liborvrsa_r.so\n2: second");
    crypto_error_format(&f, &msgs, buf, 20, nullptr);  // cut, and still terminated
    EXPECT_EQ(std::strlen(buf), 19u);
    // The length is still 19 because the buffer keeps the cut text of the call before.
    crypto_error_format(&f, nullptr, buf, sizeof buf, nullptr);  // no context: nothing written
    EXPECT_EQ(std::strlen(buf), 19u);
    // Assigning from null does not leave f as it was or clear it, but gives it an error code of
    // its own.
    crypto_error_assign(&f, nullptr);
    EXPECT_EQ(f.code, 0x8000001Eu);
    crypto_error_free_messages(&f);
}

}  // namespace

#include "utils/messages/msg_catalog.h"
#include "utils/messages/tres_res_file.h"

namespace {

// Error texts through the engine's message catalog, from the message file
// the build makes of utils/messages/messages.txt.
TEST(CryptoErrorRecord, TextsFromTheMessageCatalog) {
    const char *b = std::getenv("ORV_BINARY_DIR");
    UTTresResFile file;
    // open reports success as 1, unlike set.start, where 0 is success.
    ASSERT_EQ(file.open((std::string(b ? b : ".") + "/res/orvlgen10.res").c_str()), 1);
    msg_catalog catalog;
    msg_catalog_init(&catalog, nullptr);
    UTResFile *files[] = {&file};
    msg_catalog_set_files(&catalog, files, 1);
    CatalogMessageSource src(&catalog);
    CryptoError e;
    crypto_error_init(&e);
    e.code = OVCI_FLAG | CRYPTO_MODULE_LOAD;
    crypto_error_add_message(&e, "liborvecc_r.so");
    char buf[256];
    crypto_error_format(&e, &src, buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "Crypto module 'liborvecc_r.so' could not be loaded");
    e.code = OVCI_FLAG | 123;  // beyond the table: the generic failure with the detail
    e.detail = 5;
    crypto_error_format(&e, &src, buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "Crypto operation failed (code 5)");
    crypto_error_free_messages(&e);
    // The catalog was given a pointer to file, so it is destroyed while file is still in scope.
    msg_catalog_destroy(&catalog);
}

}  // namespace
