// The scrambled form of hidden definitions (see hidden_definitions.h).
#include "engine/ddl/hidden_definitions.h"

#include <stdint.h>
#include <string.h>

#include "utils/config/base64.h"

namespace {

constexpr char kMarker[] = "h1";
constexpr size_t kMarkerLength = 2;

// The key stream: each step mixes in the byte before (of the plain text),
// so a byte's key depends on everything ahead of it.
struct KeyStream {
    explicit KeyStream(uint32_t length) : state(0x9E3779B9u ^ length) {}
    uint8_t next(uint8_t previous_plain) {
        state = state * 1103515245u + 12345u + previous_plain;
        return uint8_t(state >> 24);
    }
    uint32_t state;
};

uint32_t check_word(const uint8_t *bytes, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}

void put32(std::string *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(char(uint8_t(v >> (8 * i))));
}

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::string hidden_def_encode(const char *text, size_t length) {
    const uint8_t *plain = reinterpret_cast<const uint8_t *>(text);
    std::string bytes;
    bytes.reserve(length + 8);
    put32(&bytes, uint32_t(length));
    KeyStream keys{uint32_t(length)};
    uint8_t previous = 0;
    for (size_t i = 0; i < length; ++i) {
        bytes.push_back(char(plain[i] ^ keys.next(previous)));
        previous = plain[i];
    }
    put32(&bytes, check_word(plain, length));
    std::string out(kMarker);
    std::string encoded(b64_encoded_size(bytes.size(), 0), '\0');
    long n = b64_encode_block(&encoded[0], reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), 0);
    if (n < 0) return std::string();
    encoded.resize(size_t(n));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    out += encoded;
    return out;
}

bool hidden_def_decode(const char *hidden, size_t length, std::string *out) {
    out->clear();
    if (hidden == nullptr || length < kMarkerLength || memcmp(hidden, kMarker, kMarkerLength) != 0) return false;
    std::string padded(hidden + kMarkerLength, length - kMarkerLength);
    // Only the alphabet: the block decoder skips line ends, which a form
    // never holds.
    if (padded.find_first_of("\r\n=") != std::string::npos || padded.size() % 4 == 1) return false;
    while (padded.size() % 4 != 0) padded.push_back('=');
    std::string bytes(padded.size() / 4 * 3, '\0');
    long n = b64_decode_block(reinterpret_cast<uint8_t *>(&bytes[0]), padded.data(), padded.size());
    if (n < 8) return false;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(bytes.data());
    const uint32_t text_length = get32(b);
    if (size_t(n) != size_t(text_length) + 8) return false;
    std::string plain(text_length, '\0');
    KeyStream keys(text_length);
    uint8_t previous = 0;
    for (uint32_t i = 0; i < text_length; ++i) {
        const uint8_t c = uint8_t(b[4 + i] ^ keys.next(previous));
        plain[i] = char(c);
        previous = c;
    }
    if (get32(b + 4 + text_length) != check_word(reinterpret_cast<const uint8_t *>(plain.data()), text_length))
        return false;
    // Only the one form this text has: base64's spare bits in the last
    // group must be as the encoder left them.
    if (hidden_def_encode(plain.data(), plain.size()) != std::string(hidden, length)) return false;
    out->swap(plain);
    return true;
}
