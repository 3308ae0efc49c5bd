// The text holder's own operations (see builtin_support.h).
#include <stdio.h>
#include <string.h>

#include <string>

#include "engine/builtins/builtin_support.h"
#include "engine/values/value_string.h"

namespace {

enum : uint32_t { HOLDER_MAX = 255 };

void put(a_text_holder *h, const void *bytes, size_t length) {
    if (length > h->max_length) length = h->max_length;
    a_string *s = dbstr_new_temp_from_bytes(static_cast<const uint8_t *>(bytes), uint32_t(length), nullptr);
    string_ref_release(&h->string);
    h->string = s;
}

std::string held(const a_text_holder *h) {
    std::string t;
    if (h->string == nullptr) return t;
    t.resize(h->string->length);
    t.resize(dbstr_read(h->string, 0, reinterpret_cast<uint8_t *>(&t[0]), uint32_t(t.size())));
    return t;
}

}  // namespace

void string_ref_release(a_string **string) {
    if (string == nullptr || *string == nullptr) return;
    dbstr_release(*string);
    *string = nullptr;
}

void text_holder_init(a_text_holder *holder) { text_holder_init_bounded(holder, HOLDER_MAX, nullptr); }

void text_holder_init_bounded(a_text_holder *holder, uint32_t requested, Connection *connection) {
    holder->string = nullptr;
    holder->connection = connection;
    holder->max_length = requested > HOLDER_MAX ? HOLDER_MAX : requested;
    put(holder, "", 0);
}

void text_holder_release(a_text_holder *holder) { string_ref_release(&holder->string); }

void text_holder_set_bytes(a_text_holder *holder, const void *bytes, size_t length) { put(holder, bytes, length); }

void text_holder_set_cstr(a_text_holder *holder, const char *text) {
    put(holder, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

void text_holder_set_yes_no(a_text_holder *holder, bool flag) { text_holder_set_cstr(holder, flag ? "Yes" : "No"); }

void text_holder_set_on_off(a_text_holder *holder, bool flag) { text_holder_set_cstr(holder, flag ? "On" : "Off"); }

void text_holder_set_int32(a_text_holder *holder, int32_t number) {
    char text[16];
    snprintf(text, sizeof text, "%d", int(number));
    text_holder_set_cstr(holder, text);
}

void text_holder_set_uint32(a_text_holder *holder, uint32_t number) {
    char text[16];
    snprintf(text, sizeof text, "%u", unsigned(number));
    text_holder_set_cstr(holder, text);
}

void text_holder_set_double(a_text_holder *holder, double number) {
    char text[17];
    snprintf(text, sizeof text, "%g", number);
    text_holder_set_cstr(holder, text);
}

void text_holder_set_string(a_text_holder *holder, a_string *string) {
    if (string == nullptr) {
        put(holder, "", 0);
        return;
    }
    if (string->length > holder->max_length) {
        std::string t(holder->max_length, '\0');
        t.resize(dbstr_read(string, 0, reinterpret_cast<uint8_t *>(&t[0]), uint32_t(t.size())));
        put(holder, t.data(), t.size());
        return;
    }
    a_string *s = dbstr_ref(string);
    string_ref_release(&holder->string);
    holder->string = s;
}

void text_holder_append(a_text_holder *holder, const char *text) {
    if (text == nullptr || *text == '\0') return;
    const std::string joined = held(holder) + text;
    put(holder, joined.data(), joined.size());
}
