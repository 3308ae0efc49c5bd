// The text holder's own operations (see builtin_support.h).
#include <stdio.h>
#include <string.h>

#include <string>

#include "engine/builtins/builtin_support.h"
#include "engine/request/conn_settings.h"
#include "engine/request/connection.h"
#include "engine/values/datetime.h"
#include "engine/values/datetime_text.h"
#include "engine/values/value_string.h"

namespace {

// Fills a text holder, which owns one reference to a string of bounded length, from bytes,
// numbers, flags, timestamps or another string. Nearly every setter ends in put, which cuts the
// bytes to max_length and swaps the string; text_holder_set_string shares a string that already
// fits. A holder must be initialised before any setter, because the setters release whatever
// string it holds.
enum : uint32_t { HOLDER_MAX = 255, TIMESTAMP_TEXT_MAX = 254, PICTURE_LIMIT = 256 };

// The option timestamp_format's default picture.
const char kDefaultTimestampPicture[] = "YYYY-MM-DD HH:NN:SS.SSS";

void put(a_text_holder *h, const void *bytes, size_t length) {
    if (length > h->max_length) length = h->max_length;
    // The new string is made before the old one is released, so bytes that lie inside the old
    // string can still be read.
    a_string *s = dbstr_new_temp_from_bytes(static_cast<const uint8_t *>(bytes), uint32_t(length), nullptr);
    string_ref_release(&h->string);
    h->string = s;
}

std::string held(const a_text_holder *h) {
    std::string t;
    if (h->string == nullptr) return t;
    t.resize(h->string->length);
    // The second resize keeps just the bytes that dbstr_read reports as read.
    t.resize(dbstr_read(h->string, 0, reinterpret_cast<uint8_t *>(&t[0]), uint32_t(t.size())));
    return t;
}

}  // namespace

void string_ref_release(a_string **string) {
    // Takes the pointer's address so it can be cleared, which makes a second release do nothing.
    if (string == nullptr || *string == nullptr) return;
    dbstr_release(*string);
    *string = nullptr;
}

void text_holder_init(a_text_holder *holder) { text_holder_init_bounded(holder, HOLDER_MAX, nullptr); }

void text_holder_init_bounded(a_text_holder *holder, uint32_t requested, Connection *connection) {
    // Must be cleared before put, which would otherwise release an uninitialised pointer.
    holder->string = nullptr;
    holder->connection = connection;
    // A request for 1000 bytes becomes 255, while 40 stays 40.
    holder->max_length = requested > HOLDER_MAX ? HOLDER_MAX : requested;
    put(holder, "", 0);
}

// max_length is kept, so the holder can be filled again afterwards.
void text_holder_release(a_text_holder *holder) { string_ref_release(&holder->string); }

void text_holder_set_bytes(a_text_holder *holder, const void *bytes, size_t length) { put(holder, bytes, length); }

void text_holder_set_cstr(a_text_holder *holder, const char *text) {
    put(holder, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

void text_holder_set_yes_no(a_text_holder *holder, bool flag) { text_holder_set_cstr(holder, flag ? "Yes" : "No"); }

void text_holder_set_on_off(a_text_holder *holder, bool flag) { text_holder_set_cstr(holder, flag ? "On" : "Off"); }

void text_holder_set_int32(a_text_holder *holder, int32_t number) {
    // The longest number, -2147483648, needs 12 bytes with its terminator.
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
    // Six significant digits are kept: 1234567 becomes 1.23457e+06.
    snprintf(text, sizeof text, "%g", number);
    text_holder_set_cstr(holder, text);
}

void text_holder_set_string(a_text_holder *holder, a_string *string) {
    if (string == nullptr) {
        put(holder, "", 0);
        return;
    }
    // A longer string cannot be shared, so its first max_length bytes are copied.
    if (string->length > holder->max_length) {
        std::string t(holder->max_length, '\0');
        t.resize(dbstr_read(string, 0, reinterpret_cast<uint8_t *>(&t[0]), uint32_t(t.size())));
        put(holder, t.data(), t.size());
        return;
    }
    // The reference is taken before the old one is dropped, so passing the holder's own string
    // works.
    a_string *s = dbstr_ref(string);
    string_ref_release(&holder->string);
    holder->string = s;
}

size_t connection_timestamp_text(const Connection *connection, const a_timestamp &time, char *buffer, size_t size) {
    if (size == 0) return 0;
    // Set early so that the return for an overlong picture leaves an empty text.
    buffer[0] = '\0';
    const char *picture = kDefaultTimestampPicture;
    if (connection != nullptr && connection->settings != nullptr && !connection->settings->timestamp_format.empty())
        picture = connection->settings->timestamp_format.c_str();
    if (strlen(picture) >= PICTURE_LIMIT) return 0;
    const a_date_names *names = connection != nullptr ? connection->date_names : nullptr;
    a_datetime_parts parts;
    dt_timestamp_to_parts(time, &parts);
    char text[TIMESTAMP_TEXT_MAX + 1];
    parts.format_terminated(text, sizeof text, picture, names != nullptr ? names->tables[0] : dt_english_names(),
                            names != nullptr ? names->collation : nullptr);
    snprintf(buffer, size, "%s", text);
    // Counts what was kept after a cut to size - 1 bytes, which the return value of snprintf would
    // not tell.
    return strlen(buffer);
}

void text_holder_set_timestamp(a_text_holder *holder, const Connection *connection, const a_timestamp &time) {
    char text[TIMESTAMP_TEXT_MAX + 1];
    const size_t n = connection_timestamp_text(connection, time, text, sizeof text);
    put(holder, text, n);
}

void text_holder_append(a_text_holder *holder, const char *text) {
    if (text == nullptr || *text == '\0') return;
    // The joined text is cut at the end: 250 bytes held plus 10 new ones, under a limit of 255,
    // lose the last 5.
    const std::string joined = held(holder) + text;
    put(holder, joined.data(), joined.size());
}
