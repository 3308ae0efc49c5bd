// Compression, encryption, hashing and the text coders (see codec_builtins.h).
#include "engine/builtins/codec_builtins.h"

#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <zlib.h>

#include <string>

#include "engine/builtins/builtin_value_io.h"
#include "engine/crypto/crypto_error.h"
#include "engine/crypto/crypto_objects.h"
#include "engine/crypto/provider_set.h"
#include "engine/ddl/options.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/containers/mem_alloc.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_context.h"
#include "utils/streams/html_url_escape.h"
#include "utils/streams/ut_stream.h"
#include "utils/unix/base64_stream.h"

// Fixed for every release: values encrypted by any build decrypt in every
// later one (pinned by the tests on a stored sample).
const uint8_t kCryptMarkerRandom[8] = {0x8E, 0x21, 0xC4, 0x5B, 0x7A, 0x03, 0xF9, 0x66};
// Opens the header of a value encrypted without a random chaining value. Decryption tells the two
// forms apart by these eight bytes alone, so the two markers must stay different.
const uint8_t kCryptMarkerFixed[8] = {0x3D, 0x94, 0x0B, 0xE7, 0x52, 0xA8, 0x1F, 0xC0};
// Chains the header in both forms, and the data too in the fixed form. The header cannot be
// chained with the random value, because that value is stored inside it.
const uint32_t kCryptChainConstant = 0x5EC7A4B1u;

namespace {

enum : int {
    ERR_CRYPTO_FAILED = 154,
    ERR_CRYPTO_MODULE = 161,
    ERR_PARAMETER_TEXT = 164,
    ERR_BASE64 = 176,
    ERR_DECOMPRESS = 177,
    ERR_COMPRESS = 178,
    ERR_DECRYPT = 277,
    ERR_UNKNOWN_ALGORITHM = 659,
};
enum : uint32_t {
    MSG_ZLIB_FAILED = 5072,
    MSG_ZLIB_MEMORY = 5076,
    MSG_DECRYPT_LENGTH = 13767,
    MSG_ZLIB_DATA = 13770,
    MSG_DECRYPT_TRUNCATED = 14314,
    MSG_DECRYPT_WRONG_KEY = 14315,
};
// Size of each read and of the work buffers. Encryption needs a multiple of 16: then only the last
// piece is padded, and decryption, which reads pieces of the same size after the header, cuts the
// data at the same places.
enum : uint32_t { PIECE = 8192 };

// Stores the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. get32
// must read the same order.
void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
// The upper bytes are widened before the shift, since a byte of 0x80 or more shifted by 24 as an
// int would run into the sign bit.
uint32_t get32(const uint8_t *p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A heap buffer of the engine allocator (task stacks are small).
struct HeapBuffer {
    explicit HeapBuffer(uint32_t n) : p(static_cast<uint8_t *>(mem_alloc(n))) {}
    ~HeapBuffer() { mem_free(p); }
    // A copy would make two destructors free the same block.
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;
    uint8_t *p;
};

// zlib's allocation hooks: the engine allocator, not the connection's heap.
voidpf zlib_alloc(voidpf, uInt count, uInt size) {
    // The product is formed in 64 bits because 65536 items of 65536 bytes would wrap to 0 in 32
    // bits. Above 2147483647 bytes zlib is told that there is no memory.
    const uint64_t n = uint64_t(count) * size;
    return n > 0x7FFFFFFFu ? Z_NULL : mem_alloc(uint32_t(n));
}
void zlib_free(voidpf, voidpf p) { mem_free(p); }

// Compressed data that simply ends too early is not Z_DATA_ERROR but Z_BUF_ERROR, so it gets the
// general message.
uint32_t zlib_message(int rc) {
    if (rc == Z_DATA_ERROR) return MSG_ZLIB_DATA;
    if (rc == Z_MEM_ERROR) return MSG_ZLIB_MEMORY;
    return MSG_ZLIB_FAILED;
}

// Zero bytes count as written without touching the stream, as a zlib step may consume input and
// produce nothing.
bool write_all(UTBufferedOStream *out, const uint8_t *p, uint32_t n) {
    return n == 0 || (ut_write_inline(out, p, n) == n && !out->Failed());
}

// A wrapper name by the case-insensitive comparison: 2 zip, 3 gzip, 0 other.
int wrapper_of(const std::string &name) {
    if (strcasecmp(name.c_str(), "zip") == 0) return ZLIB_WRAP_ZIP;
    if (strcasecmp(name.c_str(), "gzip") == 0) return ZLIB_WRAP_GZIP;
    return 0;
}

// The raise rule of a failed provider factory (encrypt, decrypt and hash).
void raise_provider_error(CryptoError *err, uint32_t unknown_code, const std::string &name) {
    // Three outcomes: the caller's own "unknown" code names the algorithm, a module that did not
    // load names the error's first item, and the rest give the formatted text. The texts are read
    // from err, so callers free its messages only after this returns.
    const uint32_t code = crypto_code_number(err->code);
    if (code == unknown_code) {
        err_raise2(ERR_UNKNOWN_ALGORITHM, name.c_str(), "");
    } else if (code == CRYPTO_MODULE_LOAD) {
        const char *item = crypto_error_message(err, 0);
        err_raise1(ERR_CRYPTO_MODULE, item != nullptr ? item : "");
    } else {
        char text[256];
        crypto_error_format(err, nullptr, text, sizeof text, nullptr);
        // When formatting gives no text, the error's first item stands in, and an empty string if
        // there is none.
        if (text[0] == '\0') {
            const char *item = crypto_error_message(err, 0);
            snprintf(text, sizeof text, "%s", item != nullptr ? item : "");
        }
        err_raise1(ERR_CRYPTO_FAILED, text);
    }
}

uint32_t random_chaining_value() {
    uint32_t v = 0;
    size_t got = 0;
    uint8_t *p = reinterpret_cast<uint8_t *>(&v);
    // A call that fails or is interrupted adds nothing and is repeated, so the value is returned
    // only once all four bytes are filled.
    while (got < sizeof v) {
        ssize_t r = getrandom(p + got, sizeof v - got, 0);
        if (r > 0) got += size_t(r);
    }
    return v;
}

// The database character set of the class (national for nstring), or UTF-8.
const CharsetDef *charset_of_class(int storage_class) {
    const CharsetDef *cs = dtype_charset_info(dtype_class(storage_class));
    return cs != nullptr ? cs : cs_context().utf8();
}

// One of the four stream coders over the first argument.
enum Coder { URL_ENCODE, URL_DECODE, HTML_ENCODE, HTML_DECODE };
// A null argument gives a null result before any output is set up. The coders write straight into
// the temporary output, which Finish then turns into the result.
int run_coder(dfm_CallFrame *frame, Coder coder) {
    a_string *s = blt_arg_string(frame, 0);
    if (s == nullptr) return blt_result_null(frame);
    BltTempOutput out(frame, 1);
    if (!out.ok()) return blt_result_null(frame);
    DbStringReader in(s);
    switch (coder) {
    case URL_ENCODE: url_encode_stream(in.get(), out.get()); break;
    case URL_DECODE: url_decode_stream(in.get(), out.get()); break;
    case HTML_ENCODE: html_escape_stream(in.get(), out.get()); break;
    case HTML_DECODE:
        // Entities can name characters outside ASCII, so this coder also needs the character set,
        // taken from the class of the argument's domain.
        cs_context().DecodeEntities(in.get(), out.get(), charset_of_class(val_class_of_domain(frame->GetArg(0)->domain)));
        break;
    }
    return out.Finish(frame);
}

// The UTF-8 form of a code point; 0 for one that has none (surrogates,
// above 10FFFF).
int utf8_encode(uint32_t c, uint8_t *out) {
    // The length of the form follows from the size of the code point: 0x20AC takes three bytes, E2
    // 82 AC, and 0x1F600 takes four, F0 9F 98 80.
    if (c < 0x80) {
        out[0] = uint8_t(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = uint8_t(0xC0 | c >> 6);
        out[1] = uint8_t(0x80 | (c & 0x3F));
        return 2;
    }
    // Must come before the three-byte case, whose range would otherwise take the surrogates in.
    if (c >= 0xD800 && c <= 0xDFFF) return 0;
    if (c < 0x10000) {
        out[0] = uint8_t(0xE0 | c >> 12);
        out[1] = uint8_t(0x80 | (c >> 6 & 0x3F));
        out[2] = uint8_t(0x80 | (c & 0x3F));
        return 3;
    }
    if (c > 0x10FFFF) return 0;
    out[0] = uint8_t(0xF0 | c >> 18);
    out[1] = uint8_t(0x80 | (c >> 12 & 0x3F));
    out[2] = uint8_t(0x80 | (c >> 6 & 0x3F));
    out[3] = uint8_t(0x80 | (c & 0x3F));
    return 4;
}

// The value of n hexadecimal digits at p, or -1.
int64_t hex_value(const uint8_t *p, int n) {
    // Signed and wider than the digits need, so that -1 cannot be mistaken for a value; "001F"
    // gives 31.
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
        int d = hex_digit_value(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The length test comes first and keeps the later reads inside the available bytes: four digits
// need 6 bytes, six digits need 8.
bool is_u_escape(const uint8_t *p, size_t avail, int digits) {
    return avail >= size_t(2 + digits) && p[0] == '\\' && (p[1] == 'u' || p[1] == 'U') && hex_value(p + 2, digits) >= 0;
}

}  // namespace

// Runs the whole input through zlib piece by piece into the output string, in either direction.
// Returns false with an error raised when zlib or the output fails; bytes written before the
// failure may already be in the output.
bool fcn_zlib_stream(a_string *input, DbMutableString *output, void *connection, int wrapper, bool compress) {
    const int entry = compress ? ERR_COMPRESS : ERR_DECOMPRESS;
    z_stream z;
    memset(&z, 0, sizeof z);
    z.zalloc = zlib_alloc;
    z.zfree = zlib_free;
    // zlib's window argument also selects the wrapper: 15 is the largest window with a zlib
    // header, adding 16 (31) selects gzip, and adding 32 (47) lets inflate detect either one. The
    // last is valid for decompression only.
    const int bits = wrapper == ZLIB_WRAP_GZIP ? 31 : wrapper == ZLIB_WRAP_AUTO ? 47 : 15;
    // zlib compares the first character of the version text and the structure size with its own
    // and refuses to start when they differ.
    int rc = compress ? deflateInit2_(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY, "1.2.1",
                                      int(sizeof z))
                      : inflateInit2_(&z, bits, "1.2.1", int(sizeof z));
    // Returning here is possible because the output stream is not open yet and a failed init
    // leaves nothing to end.
    if (rc != Z_OK) {
        err_raise_fmt(entry, rc == Z_MEM_ERROR ? MSG_ZLIB_MEMORY : MSG_ZLIB_FAILED);
        return false;
    }
    a_dbstr_stream_storage out_storage;
    IDbOStream *out = output->open_ostream(&out_storage, connection);
    HeapBuffer inbuf(PIECE), outbuf(PIECE);
    bool eof = false, out_failed = out == nullptr;
    int flush = Z_NO_FLUSH;
    {
        DbStringReader in(input);
        while (!out_failed) {
            // New input is read only when zlib has used up the last piece; a full output buffer
            // brings the loop round with input still waiting. A short read marks the end. Input of
            // exactly 8192 bytes therefore needs a second read, of 0 bytes, before compression
            // gets Z_FINISH.
            if (z.avail_in == 0 && !eof) {
                const uint32_t n = dbstr_read_full(in.get(), inbuf.p, PIECE);
                if (n < PIECE) {
                    eof = true;
                    if (compress) flush = Z_FINISH;
                }
                z.next_in = inbuf.p;
                z.avail_in = n;
            }
            z.next_out = outbuf.p;
            z.avail_out = PIECE;
            rc = compress ? deflate(&z, flush) : inflate(&z, Z_NO_FLUSH);
            // The last call returns Z_STREAM_END and can still carry output, so it is written too.
            // Output from a failing call is dropped.
            if (rc == Z_OK || rc == Z_STREAM_END) out_failed = !write_all(out, outbuf.p, PIECE - z.avail_out);
            // Z_OK under Z_FINISH means that more output is waiting, so the loop goes on until
            // Z_STREAM_END or an error.
            if (rc != Z_OK) break;
        }
    }
    // The stream's state is read before it is destroyed. It was opened on out_storage, so its
    // destructor is called directly and nothing is deleted.
    if (out != nullptr) {
        out_failed = out_failed || out->Failed();
        out->~IDbOStream();
    }
    if (compress)
        deflateEnd(&z);
    else
        inflateEnd(&z);
    if (out_failed) {
        // The output's own error (the temporary-space limit) is the one told.
        if (!err_pending()) err_raise_fmt(entry, MSG_ZLIB_FAILED);
        return false;
    }
    // Only Z_STREAM_END means a complete result. Compressed input that stops early leaves the loop
    // with another code and fails here, even though part of the output was written.
    if (rc != Z_STREAM_END) {
        err_raise_fmt(entry, zlib_message(rc));
        return false;
    }
    return true;
}

// The encrypted form is a 16-byte header (marker, plain length, chaining value) followed by the
// data padded to blocks of 16. Twenty bytes become 16 + 32 = 48, and empty input becomes the
// header alone. Decryption reads the chaining form from the header, so random_chaining matters
// only when encrypting. The encrypter stays the caller's to delete.
bool fcn_crypt_stream(CryptoBlockEncrypter *encrypter, a_string *input, DbMutableString *output, void *connection,
                      bool encrypt, bool cut, bool random_chaining) {
    a_dbstr_stream_storage out_storage;
    IDbOStream *out = output->open_ostream(&out_storage, connection);
    if (out == nullptr) return false;
    HeapBuffer buf(PIECE);
    bool ok = true;
    uint32_t plain = 0, written = 0;
    DbStringReader in(input);
    if (encrypt) {
        const uint32_t chain = random_chaining ? random_chaining_value() : kCryptChainConstant;
        memcpy(buf.p, random_chaining ? kCryptMarkerRandom : kCryptMarkerFixed, 8);
        // Padding is zero bytes, which could also be real data, so the true length has to travel
        // in the header.
        put32(buf.p + 8, input->length);
        put32(buf.p + 12, random_chaining ? chain : 0);
        // Always the constant here: decryption must open the header before it can know the
        // chaining value of the data.
        encrypter->encrypt(buf.p, 16, kCryptChainConstant);
        ok = write_all(out, buf.p, 16);
        while (ok) {
            uint32_t n = dbstr_read_full(in.get(), buf.p, PIECE);
            if (n == 0) break;
            // Rounds up to whole blocks: 20 gives 35 with the low four bits cleared, 32. A full
            // piece stays 8192, so the padding never runs past the buffer.
            const uint32_t padded = (n + 15) & ~15u;
            memset(buf.p + n, 0, padded - n);
            encrypter->encrypt(buf.p, padded, chain);
            ok = write_all(out, buf.p, padded);
        }
    } else {
        uint32_t chain = kCryptChainConstant;
        // Even an empty value has a full header, so fewer than 16 bytes cannot be an encrypted
        // value.
        if (dbstr_read_full(in.get(), buf.p, 16) < 16) {
            err_raise_fmt(ERR_DECRYPT, MSG_DECRYPT_TRUNCATED);
            ok = false;
        } else {
            encrypter->decrypt(buf.p, 16, kCryptChainConstant);
            // The marker doubles as the key check: under another key the header decrypts to other
            // bytes, matches neither marker, and no data is written.
            if (memcmp(buf.p, kCryptMarkerRandom, 8) == 0) {
                plain = get32(buf.p + 8);
                chain = get32(buf.p + 12);
            } else if (memcmp(buf.p, kCryptMarkerFixed, 8) == 0) {
                // The chaining field is 0 in this form and is not read; chain keeps the constant
                // set above.
                plain = get32(buf.p + 8);
            } else {
                err_raise_fmt(ERR_DECRYPT, MSG_DECRYPT_WRONG_KEY);
                ok = false;
            }
        }
        while (ok) {
            uint32_t n = dbstr_read_full(in.get(), buf.p, PIECE);
            if (n == 0) break;
            // The cipher works on whole blocks. Encrypted data is a multiple of 16 in every piece,
            // including the last.
            if (n % 16 != 0) {
                err_raise_fmt(ERR_DECRYPT, MSG_DECRYPT_TRUNCATED);
                ok = false;
                break;
            }
            encrypter->decrypt(buf.p, n, chain);
            // Only bytes up to the plain length are written: the padding
            // never reaches the output.
            uint32_t keep = plain - written < n ? plain - written : n;
            // With a plain length of 20 and one piece of 32, keep is 20. Once the plain length is
            // reached, keep is 0 and later pieces add nothing.
            ok = write_all(out, buf.p, keep);
            written += keep;
        }
        // Data cut at a block boundary decrypts to fewer bytes than the
        // header says: a failure, never a shorter value.
        if (ok && written < plain) {
            err_raise_fmt(ERR_DECRYPT, MSG_DECRYPT_TRUNCATED);
            ok = false;
        }
    }
    // Writes can be buffered, so a failure may show only in the stream's state, which must be read
    // before the destructor runs.
    ok = ok && !out->Failed();
    out->~IDbOStream();
    if (ok && !encrypt && cut && written > plain) output->truncate(plain);
    return ok;
}

// Codes the input in either direction. It can return false without raising an error itself, which
// is why its callers check for a pending one.
bool fcn_base64_stream(a_string *input, DbMutableString *output, void *connection, bool encode) {
    a_dbstr_stream_storage out_storage;
    IDbOStream *out = output->open_ostream(&out_storage, connection);
    if (out == nullptr) return false;
    bool ok;
    {
        // The reader lives in its own block, so it is released before the output stream is closed.
        DbStringReader in(input);
        uint32_t count = 0;
        ok = encode ? b64_encode_stream(out, in.get(), 0, false) : b64_decode_stream(out, in.get(), &count);
    }
    ok = ok && !out->Failed();
    out->~IDbOStream();
    return ok;
}

namespace {
// compress and decompress: the data, then the wrapper's name when given
// (the default wrapper otherwise).
int zlib_call(dfm_CallFrame *frame, int default_wrapper, bool compressing) {
    a_string *data = blt_arg_string(frame, 0);
    if (data == nullptr) return blt_result_null(frame);
    int wrapper = default_wrapper;
    if (frame->ArgCount() > 1) {
        std::string name;
        if (!blt_arg_text(frame, 1, &name)) {
            err_raise1(ERR_PARAMETER_TEXT, "Parameter 2");
            return blt_result_null(frame);
        }
        wrapper = wrapper_of(name);
        // An unrecognized name is an error and does not fall back to the default wrapper.
        if (wrapper == 0) {
            err_raise2(ERR_UNKNOWN_ALGORITHM, name.c_str(), "");
            return blt_result_null(frame);
        }
    }
    BltTempOutput out(frame, 1, false);
    if (!out.ok() || !fcn_zlib_stream(data, out.string(), blt_connection(frame), wrapper, compressing))
        return blt_result_null(frame);
    return out.Finish(frame);
}
}  // namespace

// Without a second argument the result gets the zlib wrapper, which this interface calls "zip".
int fcn_compress(dfm_CallFrame *frame) { return zlib_call(frame, ZLIB_WRAP_ZIP, true); }

// Without a second argument the wrapper is detected from the data, so the output of either form of
// compress can be read back. A named wrapper must match the data.
int fcn_decompress(dfm_CallFrame *frame) { return zlib_call(frame, ZLIB_WRAP_AUTO, false); }

namespace {

// encrypt and decrypt: the key, the optional algorithm, the encrypter.
int crypt_call(dfm_CallFrame *frame, bool encrypt) {
    a_string *data = blt_arg_string(frame, 0);
    std::string key, algorithm;
    if (data == nullptr) return blt_result_null(frame);
    if (!blt_arg_text(frame, 1, &key)) {
        err_raise1(ERR_PARAMETER_TEXT, "Parameter 2");
        return blt_result_null(frame);
    }
    key.resize(strlen(key.c_str()));  // up to the first zero byte
    if (key.empty()) {
        // An empty key would encrypt with a key everybody knows.
        frame->RaiseBadArgument(encrypt ? "encrypt" : "decrypt", 1);
        return 0;
    }
    const bool named = frame->ArgCount() > 2;
    if (named) {
        if (!blt_arg_text(frame, 2, &algorithm)) {
            err_raise1(ERR_PARAMETER_TEXT, "Parameter 3");
            return blt_result_null(frame);
        }
        // Only ASCII letters are changed, independent of the locale, so "aes" and "AES" ask the
        // provider for the same name.
        for (char &c : algorithm)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    // Rejects a bad length before a key is set up. Empty data passes this test and fails later for
    // want of a header.
    if (!encrypt && data->length % 16 != 0) {
        err_raise_fmt(ERR_DECRYPT, MSG_DECRYPT_LENGTH);
        return blt_result_null(frame);
    }
    CryptoError err;
    crypto_error_init(&err);
    CryptoBlockEncrypter *enc =
        named ? crypto_providers().block_encrypter(algorithm.c_str(), key.data(), uint32_t(key.size()), 0, &err)
              : crypto_providers().block_encrypter_by_type(OVCI_CIPHER_AES, key.data(), uint32_t(key.size()), 0, &err);
    if (enc == nullptr) {
        // The error needs a name even when the caller gave none, so the default cipher is reported
        // as AES.
        raise_provider_error(&err, CRYPTO_NOT_SUPPORTED, named ? algorithm : std::string("AES"));
        crypto_error_free_messages(&err);
        return blt_result_null(frame);
    }
    crypto_error_free_messages(&err);
    // The option is consulted only for encryption, since decryption learns the form from the
    // header. Without a connection the random form is used.
    bool random_chaining = true;
    if (encrypt) {
        Connection *c = static_cast<Connection *>(blt_connection(frame));
        random_chaining = c == nullptr || opt_get(&c->options, OPT_ENCRYPT_AES_RANDOM_IV) != 0;
    }
    BltTempOutput out(frame, 254, false);
    bool ok = out.ok() && fcn_crypt_stream(enc, data, out.string(), blt_connection(frame), encrypt, true,
                                           random_chaining);
    // Deleted before the result is tested, so that success and failure both release it.
    delete enc;
    if (!ok) return blt_result_null(frame);
    return out.Finish(frame);
}

}  // namespace

int fcn_encrypt(dfm_CallFrame *frame) { return crypt_call(frame, true); }
int fcn_decrypt(dfm_CallFrame *frame) { return crypt_call(frame, false); }

// Hashes the argument piece by piece and returns the digest as lower-case hexadecimal text, two
// characters a byte. The algorithm is MD5 unless the second argument names another; an empty
// string is hashed like any other value.
int fcn_hash(dfm_CallFrame *frame) {
    a_string *data = blt_arg_string(frame, 0);
    if (data == nullptr) return blt_result_null(frame);
    std::string name = "MD5";
    if (frame->ArgCount() > 1 && !blt_arg_text(frame, 1, &name)) {
        err_raise1(ERR_PARAMETER_TEXT, "Parameter 2");
        return blt_result_null(frame);
    }
    // The provider knows the underscore spellings only by their hyphens.
    std::string asked = name;
    if (strcasecmp(asked.c_str(), "SHA_1") == 0) asked = "SHA-1";
    if (strcasecmp(asked.c_str(), "SHA_256") == 0) asked = "SHA-256";
    CryptoError err;
    crypto_error_init(&err);
    CryptoBlockHasher *h = crypto_providers().block_hasher(asked.c_str(), &err);
    if (h == nullptr) {
        // Reports the name as the caller wrote it, not the hyphenated spelling sent to the
        // provider.
        raise_provider_error(&err, CRYPTO_HASH_NOT_SUPPORTED, name);
        crypto_error_free_messages(&err);
        return blt_result_null(frame);
    }
    crypto_error_free_messages(&err);
    const uint32_t block = h->size_answer();
    uint32_t piece = PIECE;
    // Cuts the piece to a whole number of the hasher's units: a size of 100 gives 8192 - 92 =
    // 8100, and 64 leaves 8192. A size of 0 or above PIECE changes nothing.
    if (block != 0 && block <= PIECE) piece -= piece % block;
    HeapBuffer buf(PIECE);
    h->reset();
    {
        DbStringReader in(data);
        for (;;) {
            uint32_t n = dbstr_read_full(in.get(), buf.p, piece);
            if (n == 0) break;
            h->update(buf.p, n);
            // A short read is the last one, which saves another read that would return nothing.
            if (n < piece) break;
        }
    }
    const uint32_t dlen = h->digest_length();
    uint8_t digest[64];
    char hex[2 * sizeof digest + 1];
    // The length is tested first, so a digest longer than the 64-byte buffer is never written into
    // it.
    const bool ok = dlen <= sizeof digest && h->final(digest, dlen) == 0;
    delete h;
    if (!ok) {
        err_raise1(ERR_CRYPTO_FAILED, "");
        return blt_result_null(frame);
    }
    static const char kDigits[] = "0123456789abcdef";
    // High half first: the byte 0x4F becomes "4f". No terminator is added, because the result is
    // passed with its length.
    for (uint32_t i = 0; i < dlen; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return blt_result_bytes(frame, reinterpret_cast<const uint8_t *>(hex), 2 * dlen);
}

int fcn_base64_encode(dfm_CallFrame *frame) {
    a_string *data = blt_arg_string(frame, 0);
    if (data == nullptr) return blt_result_null(frame);
    // Every three bytes, the last group rounded up, become four characters: 10 bytes give 12 / 3 *
    // 4 = 16.
    BltTempOutput out(frame, uint32_t((uint64_t(data->length) + 2) / 3 * 4), false);
    if (!out.ok() || !fcn_base64_stream(data, out.string(), blt_connection(frame), true)) {
        // An error already raised by the output or the coder is kept; the general one is added
        // only when there is none.
        if (!err_pending()) err_raise(ERR_BASE64);
        return blt_result_null(frame);
    }
    return out.Finish(frame);
}

int fcn_base64_decode(dfm_CallFrame *frame) {
    a_string *data = blt_arg_string(frame, 0);
    if (data == nullptr) return blt_result_null(frame);
    // Four characters carry at most three bytes, so 16 characters give 12; padding can make the
    // real result shorter.
    BltTempOutput out(frame, uint32_t((uint64_t(data->length) + 3) / 4 * 3), false);
    if (!out.ok() || !fcn_base64_stream(data, out.string(), blt_connection(frame), false)) {
        if (!err_pending()) err_raise(ERR_BASE64);
        return blt_result_null(frame);
    }
    return out.Finish(frame);
}

int fcn_http_encode(dfm_CallFrame *frame) { return run_coder(frame, URL_ENCODE); }
int fcn_http_decode(dfm_CallFrame *frame) { return run_coder(frame, URL_DECODE); }
int fcn_html_encode(dfm_CallFrame *frame) { return run_coder(frame, HTML_ENCODE); }
int fcn_html_decode(dfm_CallFrame *frame) { return run_coder(frame, HTML_DECODE); }

int fcn_unistr(dfm_CallFrame *frame) {
    a_string *s = blt_arg_string(frame, 0);
    if (s == nullptr) return blt_result_null(frame);
    BltTempOutput out(frame, 1);
    if (!out.ok()) return blt_result_null(frame);
    // LONGEST is a surrogate pair, two escapes of 6 bytes. At most 11 bytes are left when more is
    // read, so the window always has room for READ more.
    enum : size_t { READ = 1024, LONGEST = 12 };
    uint8_t work[READ + LONGEST];
    size_t have = 0;
    bool eof = false;
    DbStringReader in(s);
    UTBufferedOStream *o = out.get();
    while (!o->Failed()) {
        if (!eof && have < LONGEST) {
            // The unprocessed tail stays at the front; more is read behind it.
            uint32_t n = dbstr_read_full(in.get(), work + have, READ);
            if (n < READ) eof = true;
            have += n;
        }
        if (have == 0) break;
        size_t at = 0;
        // Leave a possibly cut escape for the next read unless input ended.
        while (at < have && (eof || have - at >= LONGEST)) {
            const uint8_t *p = work + at;
            const size_t avail = have - at;
            uint8_t enc[4];
            int len = 0;
            size_t used = 1;
            if (is_u_escape(p, avail, 6) && hex_value(p + 2, 6) <= 0x10FFFF &&
                (len = utf8_encode(uint32_t(hex_value(p + 2, 6)), enc)) > 0) {
                used = 8;
            } else if (is_u_escape(p, avail, 4)) {
                uint32_t c = uint32_t(hex_value(p + 2, 4));
                used = 6;
                // A high surrogate has no UTF-8 form alone, so the next escape is checked for its
                // low half. The earlier match proves that 6 bytes exist, so avail - 6 cannot wrap.
                if (c >= 0xD800 && c <= 0xDBFF && is_u_escape(p + 6, avail - 6, 4)) {
                    uint32_t low = uint32_t(hex_value(p + 8, 4));
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        // Each half carries ten bits: D83D and DE00 give 61 * 1024 + 512 + 65536 =
                        // 128512, which is U+1F600.
                        c = (c - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
                        used = 12;
                    }
                }
                len = utf8_encode(c, enc);
                if (len == 0) used = 1;  // no encoding: the backslash is copied
            }
            if (len > 0 && used > 1) {
                ut_write_inline(o, enc, unsigned(len));
            } else {
                // Moves on by one byte only, so the text after a backslash that could not be
                // encoded is examined and copied in turn.
                used = 1;
                ut_write_inline(o, p, 1);
            }
            at += used;
        }
        // The areas can overlap, which memmove allows and memcpy does not.
        memmove(work, work + at, have - at);
        have -= at;
        if (eof && have == 0) break;
    }
    return out.Finish(frame);
}
