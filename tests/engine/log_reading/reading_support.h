// What the log reading tests share: string values of any length, made the
// way the record reader makes them.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log/log_reader.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"

// A string value of any length, made the way the record reader makes one
// (held in pieces when one heap piece cannot hold it).
inline void set_text(a_value &v, int domain, const std::string &s) {
    val_release(v);
    val_init(v);
    a_string *str = log_string_of_bytes(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    ASSERT_NE(str, nullptr) << s.size() << " bytes";
    val_set_string(v, str, domain);
    ASSERT_EQ(val_binary_size(v), s.size() + (s.size() > 254 ? 5 : 1));
}
