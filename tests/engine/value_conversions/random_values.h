// Random values of every domain for the key-order tests: numerics from
// text, byte and bit strings, and a generator that mixes small ranges with
// full ones so that equal values and close neighbours occur.
#pragma once

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/values/compare_convert.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"

namespace value_test {

// Builds values for ordering tests, both from explicit text, bytes or bits and from random draws.
// Control starts in Gen::make, which looks up the storage class of a domain, draws a suitable
// payload and either packs it into the two data words or passes it through the free helpers. Those
// helpers take their buffers from the owner of the RequestHeap that Gen holds by reference, so
// that heap must outlive the generator. The engine has a fixed seed, so the same sequence of calls
// yields the same values on every run.
inline a_value numeric_value(const RequestHeap &heap, const char *text) {
    uint8_t d[DEC_MAX_BYTES + 2];
    EXPECT_TRUE(dec_from_text(text, strlen(text), d, 40, nullptr)) << text;
    a_numeric_buffer *b = eval_new_numeric_buffer(heap.owner(), d[0] + 2);
    memcpy(b->payload, d, size_t(d[0]) + 2);
    a_value v = fresh();
    val_set_buffer(v, b, 9, 0);
    return v;
}

inline a_value bytes_value(const RequestHeap &heap, int domain, const std::string &bytes) {
    a_value v = fresh();
    EXPECT_TRUE(val_set_bytes(v, domain, heap.owner(), reinterpret_cast<const uint8_t *>(bytes.data()),
                              uint32_t(bytes.size())));
    return v;
}

// A bit string of `bits` bits from the given bytes (storage order); bits
// beyond the count are zero, as stored bit strings keep them.
inline std::string bit_string(std::vector<uint8_t> data, uint32_t bits) {
    // Rounds up to whole 32-bit words: 33 bits give 64 / 32 * 4 = 8 bytes and 0 bits give none.
    // The resize also cuts input that is longer than that.
    data.resize((bits + 31) / 32 * 4, 0);
    // Bits count from the top of each byte. For 10 bits, 10 % 8 = 2, so the mask is 0xFF << 6, cut
    // to 0xC0, and data[1] keeps its two highest bits. The next loop then clears from byte 2 on.
    if (bits % 8) data[bits / 8] &= uint8_t(0xFF << (8 - bits % 8));
    for (size_t i = (bits + 7) / 8; i < data.size(); i++) data[i] = 0;
    std::vector<uint8_t> area(16 + data.size() * 2);
    UTBufOStream out(area.data(), area.size());
    out.Write(&bits, 4);
    BitRunWriter w(&out);
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32_t word;
        memcpy(&word, &data[i], 4);
        w.PutWord(word);
    }
    // Must come before out.Length(), so that a run the writer still holds is counted in the
    // result.
    w.Flush();
    return std::string(reinterpret_cast<char *>(area.data()), out.Length());
}

// Random values of one domain.
struct Gen {
    std::mt19937 rng{20261215};
    const RequestHeap &heap;
    explicit Gen(const RequestHeap &h) : heap(h) {}

    uint32_t u32() { return rng(); }
    uint64_t u64() { return (uint64_t(rng()) << 32) | rng(); }
    // Yields 0 to n - 1; n must be positive, since 0 would divide by zero.
    int pick(int n) { return int(rng() % unsigned(n)); }

    // Small ranges as well as full ones, so that equal values and close
    // neighbours occur.
    uint64_t bits64() {
        switch (pick(4)) {
        case 0:
            // Gives -3 to 3 in two's complement: a draw of 0 wraps to 2^64 - 3, which reads as -3
            // in the signed classes and as a huge number in the unsigned ones.
            return uint64_t(pick(7)) - 3;
        case 1:
            return uint64_t(int64_t(int32_t(u32())));
        default:
            return u64();
        }
    }
    std::string bytes(int max_len, int alphabet) {
        std::string s(size_t(pick(max_len + 1)), '\0');
        // Any alphabet other than 256 is a count of leading characters of the literal, so 4 means
        // a, b, space and 0x01. It must not exceed the six listed bytes.
        for (char &c : s) c = char(alphabet == 256 ? pick(256) : "ab \x01\xFE\xFF"[pick(alphabet)]);
        return s;
    }
    double real() {
        switch (pick(5)) {
        case 0:
            return double(pick(5)) - 2.0;
        case 1:
            return ldexp(double(int32_t(u32())), pick(200) - 100);
        case 2: {
            double d;
            uint64_t b = u64();
            memcpy(&d, &b, 8);
            // A NaN has no place in an ordering, so it becomes 1.0; infinities stay.
            return isnan(d) ? 1.0 : d;
        }
        case 3:
            // Case 0 can give +0.0, so both zeros turn up: equal as numbers, different in their
            // bits.
            return -0.0;
        default:
            return double(int32_t(u32())) / 7.0;
        }
    }
    std::string decimal_text() {
        std::string s = pick(2) ? "-" : "";
        const int ip = pick(14), fp = pick(10);
        // One time in four the first digit is forced to 0, since pick(1) can only return 0. This
        // gives numbers with leading zeros.
        for (int i = 0; i < ip; i++) s += char('0' + pick(i == 0 && pick(4) == 0 ? 1 : 10));
        if (ip == 0) s += '0';
        if (fp) {
            s += '.';
            for (int i = 0; i < fp; i++) s += char('0' + (pick(3) ? 0 : pick(10)));
        }
        return s;
    }

    a_value make(int domain) {
        a_value v = fresh();
        if (pick(20) == 0) {  // NULL
            v.domain = uint8_t(domain);
            return v;
        }
        const uint64_t x = bits64();
        switch (val_class_of_domain(domain)) {
        case 1:
            val_set_data(v, uint32_t(x) & 1, 0, domain, false);
            break;
        case 2:
            val_set_data(v, uint32_t(x) & 0xFF, 0, domain, false);
            break;
        case 3:
            val_set_data(v, uint32_t(int32_t(int16_t(x))), 0, domain, false);
            break;
        case 4:
            val_set_data(v, uint32_t(x) & 0xFFFF, 0, domain, false);
            break;
        case 5:
        case 6:
        case 17:
            val_set_data(v, uint32_t(x), 0, domain, false);
            break;
        case 7:
        case 8:
            val_set_data(v, uint32_t(x), uint32_t(x >> 32), domain, false);
            break;
        case 9: {
            v = numeric_value(heap, decimal_text().c_str());
            // numeric_value sets domain 9; the requested domain replaces it because several
            // domains can share this class.
            v.domain = uint8_t(domain);
            break;
        }
        case 10: {
            float f = float(real());
            if (isnan(f)) f = 0;
            uint32_t b;
            memcpy(&b, &f, 4);
            val_set_data(v, b, 0, domain, false);
            break;
        }
        case 11: {
            const double d = real();
            uint64_t b;
            memcpy(&b, &d, 8);
            val_set_data(v, uint32_t(b), uint32_t(b >> 32), domain, false);
            break;
        }
        case 12:
        case 13:
        case 21:
            v = bytes_value(heap, domain, bytes(12, 4));
            break;
        case 14:
        case 15:
            v = bytes_value(heap, domain, bytes(10, pick(2) ? 6 : 256));
            break;
        case 16:
        case 18:
            val_set_data(v, pick(3) ? u32() % 4000u : u32(), pick(2) ? u32() % 60000000u : 0, domain, false);
            break;
        case 19: {
            const uint32_t page = pick(3) ? u32() % 8 : u32() & 0x0FFFFFFFu;
            const uint32_t dbspace = pick(2) ? pick(3) : pick(16);
            const uint32_t slot = pick(2) ? pick(300) : (u32() & 0xFFFF);
            // The second word holds the slot in its upper half and the dbspace in its lower: slot
            // 5 in dbspace 2 gives 0x00050002.
            val_set_data(v, page, dbspace | (slot << 16), domain, false);
            break;
        }
        case 20: {
            std::vector<uint8_t> data(12);
            for (auto &b : data) b = uint8_t(pick(3) ? "\x00\x59\x5A\x5B\x5C\xFF"[pick(6)] : pick(256));
            // pick(97) gives 0 to 96 bits, and 96 is exactly the 12 bytes drawn above.
            v = bytes_value(heap, domain, bit_string(data, uint32_t(pick(97))));
            break;
        }
        default:
            break;
        }
        return v;
    }
};

// One domain per storage class (both numeric domains and the uncommon ones
// too), plus the record id.
constexpr int kDomains[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 17, 20, 21, 22, 24, 25, 26, 27, 28, 29, 31, 33};

}  // namespace value_test
