// The whole-value coding built-ins of the string family: compress and
// decompress (zlib deflate with the zlib or gzip wrapper), encrypt and
// decrypt (the stored encrypted-value format over the crypto provider's
// block encrypter), hash (hex digest of the provider's block hasher),
// base64_encode/_decode, http_ and html_ encode/decode and unistr.
//
// Every callback streams: it reads its argument through the value string's
// input stream and writes a new temporary string through its output stream,
// in pieces of at most 8192 bytes, so no value is ever held in one piece.
// A result that spills goes to temporary pages under the connection's
// temporary-space limit: a long decompressed value (a small "bomb") fails
// with that limit's error (row 139) instead of exhausting memory.
//
// Encrypted value format (stored in user tables; fixed for all releases):
//   bytes 0-15  header, encrypted as one block with kCryptChainConstant:
//               marker (8 bytes: kCryptMarkerRandom or kCryptMarkerFixed),
//               u32 plain length, u32 chaining value (little-endian);
//   bytes 16-   the data in pieces of at most 8192 bytes, the last padded
//               with zero bytes to a multiple of 16, each piece encrypted
//               with the header's chaining value (marker R: drawn from the
//               system's random source; marker F: the fixed constant).
// The key is used as given (no key stretching), the value carries no
// integrity check, and marker F encrypts equal plain values to equal
// bytes: that is the stored format, kept so every stored value decrypts.
#pragma once

#include <stdint.h>

class a_string;
class CryptoBlockEncrypter;
class DbMutableString;
class dfm_CallFrame;

extern const uint8_t kCryptMarkerRandom[8];
extern const uint8_t kCryptMarkerFixed[8];
extern const uint32_t kCryptChainConstant;

enum : int { ZLIB_WRAP_AUTO = 1, ZLIB_WRAP_ZIP = 2, ZLIB_WRAP_GZIP = 3 };

// Deflates or inflates the input into the output string; false with the
// error raised (177 when decompressing, 178 when compressing, or the
// output's own error such as the temporary-space limit).
bool fcn_zlib_stream(a_string *input, DbMutableString *output, void *connection, int wrapper, bool compress);
// Writes (encrypt) or reads (decrypt) the encrypted value format; with cut
// the output's length becomes the plain length of the header. False with
// the error raised (277, or the output's own).
bool fcn_crypt_stream(CryptoBlockEncrypter *encrypter, a_string *input, DbMutableString *output, void *connection,
                      bool encrypt, bool cut, bool random_chaining);
// Base64 without line breaks (encode) or skipping them (decode).
bool fcn_base64_stream(a_string *input, DbMutableString *output, void *connection, bool encode);

int fcn_compress(dfm_CallFrame *frame);
int fcn_decompress(dfm_CallFrame *frame);
int fcn_encrypt(dfm_CallFrame *frame);
int fcn_decrypt(dfm_CallFrame *frame);
int fcn_hash(dfm_CallFrame *frame);
int fcn_base64_encode(dfm_CallFrame *frame);
int fcn_base64_decode(dfm_CallFrame *frame);
int fcn_http_encode(dfm_CallFrame *frame);
int fcn_http_decode(dfm_CallFrame *frame);
int fcn_html_encode(dfm_CallFrame *frame);
int fcn_html_decode(dfm_CallFrame *frame);
int fcn_unistr(dfm_CallFrame *frame);
