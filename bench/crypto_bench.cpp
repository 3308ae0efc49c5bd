// The built-in provider's cipher and digests, and page encoding with AES
// and checksums, beside libcrypto's EVP interface used directly (and zlib's
// CRC-32 for the checksums).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "engine/crypto/builtin_provider.h"
#include "engine/crypto/crypto_error.h"
#include "engine/crypto/hashes.h"
#include "engine/crypto/provider_set.h"
#include "engine/store/db_page.h"
#include "engine/store/page_encoding.h"

namespace {

// A multiple of the 16-byte AES block, so a whole page passes through CBC without padding and
// keeps its length.
constexpr size_t kPage = 4096;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {7, 0, 0, 0, 7, 0, 0, 0, 7, 0, 0, 0, 7, 0, 0, 0};

// The shifted term keeps the pattern from repeating every 256 bytes: 256 * 31 is 0 modulo 256, so
// byte 0 is 0 but byte 256 is 0 + 1 = 1.
std::vector<uint8_t> filled(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + (i >> 8));
    return v;
}

void *host_alloc(void *, size_t n) { return malloc(n); }
void host_free(void *, void *p) { free(p); }

// The built-in provider's block encrypter, made through its interfaces.
struct BuiltinCipher {
    // A member rather than a constructor local, so the callbacks stay at one address for as long
    // as env and enc exist.
    OVCIHostCallbacks host{};
    OVCIEnvIface env_if{};
    OVCIBlockEncrypterIface enc_if{};
    void *env = nullptr;
    void *enc = nullptr;
    BuiltinCipher() {
        host.allocate = host_alloc;
        host.free = host_free;
        // The two interface tables must be filled before the create calls below, which go through
        // their function pointers.
        builtin_get_env_iface(&env_if);
        builtin_get_block_encrypter_iface(&enc_if);
        CryptoError err;
        crypto_error_init(&err);
        env = env_if.create(&host, nullptr, nullptr, "builtin", &err);
        // The encrypter is made from env, so env comes first; 13 is the length of the key text
        // without its terminator.
        enc = enc_if.create_by_type(env, OVCI_CIPHER_AES, "page key text", 13, 0, &err);
    }
    // Reverse order of creation: the encrypter goes before the environment it was made from.
    ~BuiltinCipher() {
        enc_if.destroy(enc);
        env_if.destroy(env);
    }
};

// Sets the cipher, key and direction (1 encrypts, 0 decrypts) once, outside the timed loops. The
// IV is left null because evp_cbc supplies it on each call. The caller frees the context.
EVP_CIPHER_CTX *evp_context(int encrypt) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, nullptr, encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return ctx;
}

// Transforms buf in place. The null cipher and key and the -1 keep what evp_context set, so only
// the IV is restarted and each call is a chain of its own. With padding off and n a multiple of
// 16, the update writes all n bytes and no final call is needed.
void evp_cbc(EVP_CIPHER_CTX *ctx, uint8_t *buf, size_t n) {
    int out = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kIv, -1);
    EVP_CipherUpdate(ctx, buf, &out, buf, int(n));
}

// One direction of the cipher over a page, through the provider's
// encrypter (ours) or a keyed EVP context (peer).
void aes_ours(benchmark::State &state, bool encrypt) {
    BuiltinCipher c;
    auto page = filled(kPage);
    // Picked before the loop, so the choice of direction is not timed.
    auto run = encrypt ? c.enc_if.encrypt : c.enc_if.decrypt;
    for (auto _ : state) {
        // Works in place, so each iteration takes the previous one's output as its input.
        // Decryption therefore runs over bytes that were never encrypted, which unpadded CBC
        // accepts.
        run(c.enc, page.data(), kPage, 7);
        benchmark::DoNotOptimize(page.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPage);
}
void aes_peer(benchmark::State &state, bool encrypt) {
    EVP_CIPHER_CTX *ctx = evp_context(encrypt ? 1 : 0);
    auto page = filled(kPage);
    for (auto _ : state) {
        evp_cbc(ctx, page.data(), kPage);
        benchmark::DoNotOptimize(page.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * kPage);
}

// An encrypted database page with checksums written and read back.
void page_write_read_ours(benchmark::State &state) {
    CryptoProviderSet set{false};
    CryptoError err;
    crypto_error_init(&err);
    // Zero means started; the set has to be running before the encrypter below is created from it.
    if (set.start(false, "OV Server", nullptr, &err) != 0) {
        state.SkipWithError("the provider set did not start");
        return;
    }
    OrvengBlockEncrypter *e = encrypter_create(ENCRYPTION_AES, "page key text", 13, &err, 0x1235, &set);
    PageEncodingSettings s;
    s.stamp = 1;
    s.page_size = kPage;
    s.checksums_on = 1;
    s.encrypter = e;
    std::vector<uint8_t> img(kPage);
    page_format(img.data(), kPage, 300, PAGE_USAGE_HEAP, true);
    // Fills only the body, leaving the header and trailer as page_format laid them out.
    for (size_t i = PAGE_HEADER_SIZE; i < kPage - PAGE_TRAILER_SIZE; ++i) img[i] = uint8_t(i * 31);
    for (auto _ : state) {
        page_encode(&s, img.data(), 300, false, false);
        // Decoding restores the page in place, so the next iteration encodes a plain page again. A
        // failure breaks out rather than returning, so the cleanup below still runs.
        if (!page_decode(&s, img.data(), 300, false, false, true, false)) {
            state.SkipWithError("page did not decode");
            break;
        }
        benchmark::DoNotOptimize(img.data());
    }
    // The encrypter was created from the set, so it is deleted before the set shuts down.
    delete e;
    set.shutdown();
}
void page_write_read_peer(benchmark::State &state) {
    EVP_CIPHER_CTX *enc = evp_context(1), *dec = evp_context(0);
    auto page = filled(kPage);
    for (auto _ : state) {
        // The inner call returns zlib's starting value. The sum covers the first 4092 bytes,
        // leaving the last four to hold it.
        uLong crc = crc32(crc32(0L, Z_NULL, 0), page.data(), kPage - 4);
        memcpy(page.data() + kPage - 4, &crc, 4);
        // Leaves 16 bytes plain at each end, the stored checksum among them; the 4064 bytes
        // between are 254 whole AES blocks.
        evp_cbc(enc, page.data() + 16, kPage - 32);
        evp_cbc(dec, page.data() + 16, kPage - 32);
        // Summed over the decrypted bytes, as a reader of the page would; the sink below keeps the
        // compiler from dropping it.
        uLong back = crc32(crc32(0L, Z_NULL, 0), page.data(), kPage - 4);
        benchmark::DoNotOptimize(back);
        benchmark::DoNotOptimize(page.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
}

constexpr size_t kMeg = 1 << 20;

// The functions are template arguments, so one loop serves each digest and the calls can be bound
// at compile time.
template <class Ctx, bool (*Init)(Ctx *), void (*Update)(Ctx *, const void *, size_t), bool (*Final)(Ctx *, uint8_t *)>
void digest_ours(benchmark::State &state) {
    auto data = filled(kMeg);
    // Room for the longest digest used here, SHA-256 with 32 bytes; MD5 fills 16 and SHA-1 fills
    // 20.
    uint8_t out[32];
    Ctx c;
    for (auto _ : state) {
        Init(&c);
        Update(&c, data.data(), data.size());
        Final(&c, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMeg);
}
// Adapts md5_update's long length to the size_t signature that digest_ours requires of its Update
// argument.
void md5_update_sized(Md5Context *c, const void *d, size_t n) { md5_update(c, d, long(n)); }

void digest_peer(benchmark::State &state, const char *name) {
    auto data = filled(kMeg);
    // Fetched once, so looking the algorithm up by name stays out of the timed loop.
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    for (auto _ : state) {
        // Starts a new digest in the same context, so no iteration pays for an allocation of the
        // context.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(int64_t(state.iterations()) * kMeg);
}

}  // namespace

BENCHMARK_CAPTURE(aes_ours, encrypt, true)->Name("aes_cbc_encrypt_4k/ours");
BENCHMARK_CAPTURE(aes_peer, encrypt, true)->Name("aes_cbc_encrypt_4k/peer");
BENCHMARK_CAPTURE(aes_ours, decrypt, false)->Name("aes_cbc_decrypt_4k/ours");
BENCHMARK_CAPTURE(aes_peer, decrypt, false)->Name("aes_cbc_decrypt_4k/peer");
BENCHMARK(page_write_read_ours)->Name("page_encode_decode_aes/ours");
BENCHMARK(page_write_read_peer)->Name("page_encode_decode_aes/peer");
BENCHMARK(digest_ours<Md5Context, md5_init, md5_update_sized, md5_final>)->Name("md5_1m/ours");
BENCHMARK_CAPTURE(digest_peer, md5, "MD5")->Name("md5_1m/peer");
BENCHMARK(digest_ours<Sha1Context, sha1_init, sha1_update, sha1_final>)->Name("sha1_1m/ours");
BENCHMARK_CAPTURE(digest_peer, sha1, "SHA1")->Name("sha1_1m/peer");
BENCHMARK(digest_ours<Sha256Context, sha256_init, sha256_update, sha256_final>)->Name("sha256_1m/ours");
BENCHMARK_CAPTURE(digest_peer, sha256, "SHA256")->Name("sha256_1m/peer");

BENCHMARK_MAIN();
