// What the log reading tests share: string values of any length the value
// layer holds in one piece, made the way the value reader makes them.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/values/value.h"
#include "engine/values/value_string.h"

// A string value of any length, made the way the value reader makes one
// (appending to a temporary string stops at what its first piece holds).
inline void set_text(a_value &v, int domain, const std::string &s) {
    std::vector<uint8_t> b;
    const uint32_t n = uint32_t(s.size());
    if (n > 254) {
        b = {255, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    } else {
        b = {uint8_t(n)};
    }
    b.insert(b.end(), s.begin(), s.end());
    val_release(v);
    val_init(v);
    v.domain = uint8_t(domain);
    v.owner = VAL_OWNER_STRING;
    ASSERT_TRUE(val_read_binary(v, b.data(), b.size(), nullptr)) << n << " bytes, piece limit " << dbstr_piece_limit();
    ASSERT_EQ(val_binary_size(v), b.size());
}
