// The option table's rows, the option set with its defaults, and the
// display text of values by kind.
#include "engine/ddl/options.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "engine/parser/keywords.h"

namespace {

bool valid_number(uint32_t option) { return (option & 1) == 0 && option / 2 < OPT_BUILTIN_ROWS; }

// The machine's offset from UTC in minutes now, daylight saving included.
int32_t local_offset_minutes() {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return 0;
    return int32_t(local.tm_gmtoff / 60);
}

// The word a value of a word kind shows: its own, else the kind's other
// word; null when the kind lists neither.
const char *show_word(uint32_t kind, uint32_t value) {
    const char *other = nullptr;
    for (const a_option_word &w : kOptionShowWords) {
        if (w.kind != kind) continue;
        if (w.other) other = w.word;
        else if (w.value == value) return w.word;
    }
    return other;
}

// The words of the set bits in table order, joined by ",".
std::string bit_words(uint32_t kind, uint32_t value) {
    std::string s;
    for (const a_option_word &w : kOptionShowWords) {
        if (w.kind != kind || w.other || (value & w.value) == 0) continue;
        if (!s.empty()) s += ',';
        s += w.word;
    }
    return s;
}

std::string keyword_list_text(const std::string *set) {
    std::string s;
    if (set == nullptr || set->size() < PA_KEYWORD_SET_BYTES) return s;
    const uint8_t *bits = reinterpret_cast<const uint8_t *>(set->data());
    for (int t = PA_KEYWORD_RESERVED_FIRST; t <= PA_KEYWORD_LAST; ++t) {
        if (!pa_keyword_set_has(bits, t)) continue;
        if (!s.empty()) s += ',';
        s += pa_keyword_text_of(t);
    }
    return s;
}

size_t put(const std::string &text, char *buffer, size_t size) {
    if (size > 0) {
        size_t n = text.size() < size - 1 ? text.size() : size - 1;
        memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}

}  // namespace

const a_option_row *opt_row(uint32_t row) { return row < OPT_BUILTIN_ROWS ? &kOptionRows[row] : nullptr; }

bool opt_kind_is_text(uint32_t kind) {
    return kind == OPT_KIND_TEXT || kind == OPT_KIND_COLLATION || kind == OPT_KIND_CONVERSION_FAILURE ||
           kind == OPT_KIND_SIZE;
}

a_option_set::a_option_set() {
    for (uint32_t r = 0; r < OPT_BUILTIN_ROWS; ++r) {
        const a_option_row &row = kOptionRows[r];
        entries[r].level = OPT_LEVEL_DEFAULT;
        entries[r].value = row.default_value;
        if (opt_kind_is_text(row.kind) && row.default_text != nullptr) {
            texts[r] = row.default_text;
            entries[r].value = 1;
        }
    }
    entries[OPT_TIME_ZONE_ADJUSTMENT / 2].value = uint32_t(local_offset_minutes());
}

uint32_t opt_get(const a_option_set *set, uint32_t option) {
    if (set == nullptr || !valid_number(option)) return 0;
    return set->entries[option / 2].value;
}

uint32_t opt_level(const a_option_set *set, uint32_t option) {
    if (set == nullptr || !valid_number(option)) return OPT_LEVEL_DEFAULT;
    return set->entries[option / 2].level;
}

const char *opt_text(const a_option_set *set, uint32_t option) {
    if (set == nullptr || !valid_number(option)) return nullptr;
    uint32_t r = option / 2;
    if (!opt_kind_is_text(kOptionRows[r].kind) || set->entries[r].value == 0) return nullptr;
    return set->texts[r].c_str();
}

void opt_set(a_option_set *set, uint32_t option, uint32_t value, uint32_t level) {
    if (set == nullptr || !valid_number(option)) return;
    uint32_t r = option / 2;
    if (opt_kind_is_text(kOptionRows[r].kind)) set->texts[r].clear();
    set->entries[r].value = value;
    set->entries[r].level = level;
}

void opt_set_text(a_option_set *set, uint32_t option, const char *text, uint32_t level) {
    if (set == nullptr || !valid_number(option)) return;
    uint32_t r = option / 2;
    if (!opt_kind_is_text(kOptionRows[r].kind)) return;
    set->texts[r] = text != nullptr ? text : "";
    set->entries[r].value = text != nullptr ? 1 : 0;
    set->entries[r].level = level;
}

void opt_set_keyword_set(a_option_set *set, uint32_t option, const uint8_t *bits, uint32_t level) {
    if (set == nullptr || !valid_number(option)) return;
    uint32_t r = option / 2;
    if (kOptionRows[r].kind != OPT_KIND_KEYWORD_LIST) return;
    if (bits != nullptr) set->texts[r].assign(reinterpret_cast<const char *>(bits), PA_KEYWORD_SET_BYTES);
    else set->texts[r].clear();
    set->entries[r].value = bits != nullptr ? 1 : 0;
    set->entries[r].level = level;
}

size_t opt_value_text(uint32_t kind, bool hidden, uint32_t value, const std::string *text, char *buffer,
                      size_t size) {
    if (hidden) return put(std::string(), buffer, size);
    char number[16];
    switch (kind) {
    case OPT_KIND_INTEGER:
    case OPT_KIND_TIME_ZONE_OFFSET:
    case OPT_KIND_PERCENT:
        snprintf(number, sizeof number, "%d", int32_t(value));
        return put(number, buffer, size);
    case OPT_KIND_UNSIGNED:
        snprintf(number, sizeof number, "%u", value);
        return put(number, buffer, size);
    case OPT_KIND_TEXT:
    case OPT_KIND_CONVERSION_FAILURE:
    case OPT_KIND_SIZE:
        return put(text != nullptr ? *text : std::string(), buffer, size);
    case OPT_KIND_COLLATION:
        return put(text != nullptr ? *text : std::string("Internal"), buffer, size);
    case OPT_KIND_KEYWORD_LIST:
        return put(keyword_list_text(text), buffer, size);
    case OPT_KIND_LOGIN_MODES:
        return put(bit_words(kind, value), buffer, size);
    default: {
        const char *word = show_word(kind, value);
        return put(word != nullptr ? word : "", buffer, size);
    }
    }
}

size_t opt_row_text(const a_option_set *set, uint32_t row, char *buffer, size_t size, const char **name) {
    const a_option_row *r = opt_row(row);
    if (name != nullptr) *name = nullptr;
    if (r == nullptr || r->name[0] == '\0' || set == nullptr) return put(std::string(), buffer, size);
    if (name != nullptr) *name = r->name;
    const a_option_entry &e = set->entries[row];
    const std::string *text = nullptr;
    if (opt_kind_is_text(r->kind) || r->kind == OPT_KIND_KEYWORD_LIST) text = e.value != 0 ? &set->texts[row] : nullptr;
    return opt_value_text(r->kind, (r->flags & OPT_FLAG_HIDDEN) != 0, e.value, text, buffer, size);
}
