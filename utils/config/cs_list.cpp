// Comma lists and typed option lists. Option-list errors keep the start of the
// faulty piece for the message in a per-thread buffer, so parses on different
// threads never see each other's text.
#include "utils/config/cs_list.h"
#include "utils/config/cfg_params.h"
#include "utils/config/cfg_text.h"

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Parses two notations: comma lists with optional bracketed arguments, and semicolon-separated
// name=value options converted by the type of their row. option_list_parse splits the text and
// finds the row, parse_value converts and stores, and option_list_message later turns the returned
// code into words. A value error carries the row index in the low byte of the code, while a piece
// that matched no row is remembered per thread, so the message must be made on the parsing thread
// before its next parse. Rows own what they point to until option_value_free releases it.
a_cs_list_element::~a_cs_list_element() {
    free(name);
    free(arguments);
}

void a_cs_list_element_list::append(a_cs_list_element *e) {
    e->next = nullptr;
    if (last)
        last->next = e;
    else
        first = e;
    last = e;
    ++count;
}

void a_cs_list_element_list::delete_all() {
    while (first) {
        a_cs_list_element *e = first;
        first = e->next;
        delete e;
    }
    last = nullptr;
    count = 0;
}

// Gives one element per item: "a, b{1,2}" yields a, and b with the arguments 1,2. Elements parsed
// before an error stay in the list, so the caller still has to release them.
int cs_list_parse(const char *text, a_cs_list_element_list *list, const char *delimiters) {
    if (!text) return 0;
    if (!delimiters) delimiters = ",{()}";
    const char *p = text;
    for (;;) {
        while (cfg_is_space(*p)) ++p;
        // A trailing comma adds no element, but "a,,b" adds one with an empty name between the
        // two.
        if (!*p) return 0;
        const char *d = strpbrk(p, delimiters);
        const char *name_end = d ? d : p + strlen(p);
        const char *args = nullptr;
        const char *args_end = nullptr;
        const char *next;
        if (d && (*d == ')' || *d == '}')) return 6;
        if (d && (*d == '(' || *d == '{')) {
            // Takes the first matching bracket, so groups do not nest, and a comma inside stays
            // part of the arguments.
            const char *close = strchr(d + 1, *d == '(' ? ')' : '}');
            if (!close) return 6;
            args = d + 1;
            args_end = close;
            const char *q = close + 1;
            while (cfg_is_space(*q)) ++q;
            // Only a comma or the end may follow a group, whatever delimiters were passed.
            if (*q == ',')
                next = q + 1;
            else if (!*q)
                next = q;
            else
                return 4;
        } else {
            next = d ? d + 1 : name_end;
        }
        while (name_end > p && cfg_is_space(name_end[-1])) --name_end;
        a_cs_list_element *e = new (std::nothrow) a_cs_list_element;
        if (!e) return 1;
        e->name = cfg_strndup(p, name_end - p);
        if (args) e->arguments = cfg_strndup(args, args_end - args);
        if (!e->name || (args && !e->arguments)) {
            delete e;
            return 1;
        }
        list->append(e);
        p = next;
    }
}

char *cs_list_to_text(const a_cs_list_element_list *list) {
    if (!list || !list->first) return nullptr;
    size_t total = 0;
    for (const a_cs_list_element *e = list->first; e; e = e->next)
        total += strlen(e->name) + 1 + (e->arguments ? strlen(e->arguments) + 2 : 0);
    char *out = static_cast<char *>(malloc(total + 1));
    if (!out) return nullptr;
    char *w = out;
    for (const a_cs_list_element *e = list->first; e; e = e->next) {
        if (w != out) *w++ = ',';
        size_t n = strlen(e->name);
        memcpy(w, e->name, n);
        w += n;
        // Groups are written with braces, also those read from round brackets.
        if (e->arguments) {
            *w++ = '{';
            n = strlen(e->arguments);
            memcpy(w, e->arguments, n);
            w += n;
            *w++ = '}';
        }
    }
    *w = 0;
    return out;
}

// ---- typed option lists ----

namespace {

thread_local char kept_piece[16];

void keep_piece(const char *text) {
    size_t n = strnlen(text, 15);
    memcpy(kept_piece, text, n);
    kept_piece[n] = 0;
}

const char *skip_space(const char *p) {
    while (cfg_is_space(*p)) ++p;
    return p;
}

// Whole decimal number (blanks around allowed) up to max.
bool read_decimal(const char *p, const char *end, uint32_t max, uint32_t *out) {
    while (p < end && cfg_is_space(*p)) ++p;
    while (end > p && cfg_is_space(end[-1])) --end;
    if (p == end) return false;
    uint64_t v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Checked at each digit, so a long run of digits stops before v can overflow.
        if (v > max) return false;
    }
    *out = (uint32_t)v;
    return true;
}

bool single_valued(uint8_t type) {
    return type == OPT_BOOL || type == OPT_BYTE || type == OPT_U16 || type == OPT_I32 || type == OPT_TEXT ||
           type == OPT_SIZE;
}

// Makes room for add more elements; the pointer must be null or the row's earlier block. On
// failure that block stays with the row and its values can still be freed. On success it may have
// moved, so callers must read the pointer again.
bool grow(option_row *row, size_t elem, size_t add) {
    void *p = realloc(row->value.pointer, (row->count + add) * elem);
    if (!p) return false;
    row->value.pointer = p;
    return true;
}

// Parses one value of row; returns 0 or an error code (without the row index).
int parse_value(option_row *row, const char *value) {
    if (single_valued(row->type)) {
        if (row->count) return OPT_ERR_REPEATED;
        // A comma counts as a second value, so a single-valued text cannot contain one either.
        if (strchr(value, ',')) return OPT_ERR_REPEATED;
    }
    const char *end = value + strlen(value);
    switch (row->type) {
    case OPT_BOOL: {
        const char *p = skip_space(value);
        const char *e = end;
        while (e > p && cfg_is_space(e[-1])) --e;
        char word[8];
        if (e - p >= (long)sizeof word) return OPT_ERR_VALUE;
        memcpy(word, p, e - p);
        word[e - p] = 0;
        bool v;
        if (!cfg_bool_parse(word, &v, true)) return OPT_ERR_VALUE;
        row->value.word = v;
        row->count = 1;
        return 0;
    }
    case OPT_BYTE:
    case OPT_U16: {
        uint32_t v;
        if (!read_decimal(value, end, row->type == OPT_BYTE ? 254 : 65535, &v)) return OPT_ERR_VALUE;
        row->value.word = v;
        row->count = 1;
        return 0;
    }
    case OPT_I32:
    case OPT_SIZE: {
        uint32_t v;
        if (!cfg_parse_size(value, row->type == OPT_SIZE, &v)) return OPT_ERR_VALUE;
        row->value.word = v;
        row->count = 1;
        return 0;
    }
    case OPT_U16_LIST: {
        const char *p = value;
        for (;;) {
            const char *item_end = strchr(p, ',');
            if (!item_end) item_end = end;
            // A range includes both ends: "1-3,7" stores 1, 2, 3 and 7. A reversed range such as
            // 3-1 is refused before any room is made for it.
            const char *dash = static_cast<const char *>(memchr(p, '-', item_end - p));
            uint32_t lo, hi;
            if (dash) {
                if (!read_decimal(p, dash, 65535, &lo) || !read_decimal(dash + 1, item_end, 65535, &hi) || hi < lo)
                    return OPT_ERR_VALUE;
            } else {
                if (!read_decimal(p, item_end, 65535, &lo)) return OPT_ERR_VALUE;
                hi = lo;
            }
            if (!grow(row, sizeof(uint16_t), hi - lo + 1)) return OPT_ERR_MEMORY;
            uint16_t *a = static_cast<uint16_t *>(row->value.pointer);
            // v is wider than the elements, so a range ending at 65535 stops instead of wrapping
            // to 0.
            for (uint32_t v = lo; v <= hi; ++v) a[row->count++] = (uint16_t)v;
            // True for the last item only. A trailing comma therefore leads to one more, empty
            // item, which read_decimal refuses.
            if (item_end == end) return 0;
            p = item_end + 1;
        }
    }
    case OPT_ADDRESS_LIST: {
        const char *p = value;
        for (;;) {
            const char *item_end = strchr(p, ',');
            if (!item_end) item_end = end;
            char item[64];
            while (p < item_end && cfg_is_space(*p)) ++p;
            const char *e = item_end;
            while (e > p && cfg_is_space(e[-1])) --e;
            if (e - p >= (long)sizeof item) return OPT_ERR_VALUE;
            memcpy(item, p, e - p);
            item[e - p] = 0;
            uint8_t addr[OPT_ADDRESS_SIZE];
            if (!option_read_address(item, addr)) return OPT_ERR_VALUE;
            if (!grow(row, OPT_ADDRESS_SIZE, 1)) return OPT_ERR_MEMORY;
            memcpy(static_cast<uint8_t *>(row->value.pointer) + row->count * OPT_ADDRESS_SIZE, addr, OPT_ADDRESS_SIZE);
            ++row->count;
            if (item_end == end) return 0;
            p = item_end + 1;
        }
    }
    case OPT_TEXT:
    case OPT_WHOLE_TEXT: {
        char *copy = cfg_strdup(skip_space(value));
        if (!copy) return OPT_ERR_MEMORY;
        free(row->value.pointer);  // a repeated whole text replaces the earlier one
        row->value.pointer = copy;
        row->count = 1;
        return 0;
    }
    case OPT_TEXT_LIST: {
        const char *p = value;
        for (;;) {
            p = skip_space(p);
            const char *item_end = strchr(p, ',');
            if (!item_end) item_end = end;
            char *copy = cfg_strndup(p, item_end - p);
            // The copy belongs to the row only once it is stored, so a failed grow has to free it
            // here.
            if (!copy || !grow(row, sizeof(char *), 1)) {
                free(copy);
                return OPT_ERR_MEMORY;
            }
            static_cast<char **>(row->value.pointer)[row->count++] = copy;
            if (item_end == end) return 0;
            p = item_end + 1;
        }
    }
    default:
        return OPT_ERR_UNKNOWN;
    }
}

}  // namespace

int option_list_parse(const char *text, option_row *rows) {
    // Cleared first, so a message never shows a piece from an earlier parse.
    kept_piece[0] = 0;
    if (!text) return 0;
    // The pieces are cut with zero bytes in place, so this works on a copy. parse_value duplicates
    // the texts it keeps, which lets the copy go at the end.
    char *copy = cfg_strdup(text);
    if (!copy) return OPT_ERR_MEMORY;
    int code = 0;
    char *piece = copy;
    while (piece && !code) {
        char *semi = strchr(piece, ';');
        // Each ';' ends a piece, so no value, not even an OPT_WHOLE_TEXT one, can hold it.
        if (semi) *semi = 0;
        char *p = const_cast<char *>(skip_space(piece));
        char *next = semi ? semi + 1 : nullptr;
        piece = next;
        if (!*p) continue;
        // '#' separates only in a piece without '='; "a#b=c" therefore has the name a#b.
        char *sep = strchr(p, '=');
        if (!sep) sep = strchr(p, '#');
        if (!sep) {
            keep_piece(p);
            code = OPT_ERR_NO_EQUALS;
            break;
        }
        char *name_end = sep;
        while (name_end > p && cfg_is_space(name_end[-1])) --name_end;
        *name_end = 0;
        int index = -1;
        for (int i = 0; rows[i].name; ++i)
            if (!strcasecmp(rows[i].name, p)) {
                index = i;
                break;
            }
        // Aliases are tried after all names, so a row's name wins over the same alias on an
        // earlier row.
        if (index < 0)
            for (int i = 0; rows[i].name; ++i)
                if (rows[i].alias && !strcasecmp(rows[i].alias, p)) {
                    index = i;
                    break;
                }
        if (index < 0) {
            keep_piece(p);
            code = OPT_ERR_UNKNOWN;
            break;
        }
        // Rows filled before a failing piece keep their values, which the caller releases with
        // option_values_free.
        int r = parse_value(&rows[index], sep + 1);
        // Joins the error flag with the row index, so that option_list_message can name the row:
        // for row 3 the low byte is 3.
        if (r) code = r | (index & 0xFF);
    }
    free(copy);
    return code;
}

void option_list_message(int code, char *buffer, size_t size, msg_catalog *catalog, const option_row *rows) {
    if (!buffer || size == 0) return;
    const char *first_name = rows && rows[0].name ? rows[0].name : "";
    auto row_name = [&]() -> const char * {
        int idx = code & 0xFF;
        for (int i = 0; rows && rows[i].name; ++i)
            if (i == idx) return rows[i].name;
        return "";
    };
    // The first flag that matches decides the message. When no piece was kept, the first row's
    // name is shown in its place.
    if (code & OPT_ERR_MEMORY)
        cfg_msg_format_in(catalog, 6408, buffer, size, "");
    else if (code & OPT_ERR_UNKNOWN)
        cfg_msg_format_in(catalog, 6409, buffer, size, kept_piece[0] ? kept_piece : first_name);
    else if (code & OPT_ERR_VALUE)
        cfg_msg_format_in(catalog, 8537, buffer, size, row_name());
    else if (code & OPT_ERR_NO_EQUALS)
        cfg_msg_format_in(catalog, 6411, buffer, size, kept_piece[0] ? kept_piece : first_name);
    else if (code & OPT_ERR_REPEATED)
        cfg_msg_format_in(catalog, 8546, buffer, size, row_name());
    else
        buffer[0] = 0;
    size_t n = strlen(buffer);
    // The newline is added only if it and the terminator still fit; a message that fills the
    // buffer goes without.
    if (n + 1 < size) {
        buffer[n] = '\n';
        buffer[n + 1] = 0;
    }
}

void option_value_free(option_row *row) {
    if (!row) return;
    switch (row->type) {
    case OPT_TEXT_LIST:
        for (uint32_t i = 0; i < row->count; ++i) free(static_cast<char **>(row->value.pointer)[i]);
        [[fallthrough]];
    case OPT_U16_LIST:
    case OPT_ADDRESS_LIST:
    case OPT_TEXT:
    case OPT_WHOLE_TEXT:
        free(row->value.pointer);
        // Null again, so that a later grow allocates afresh instead of resizing freed memory.
        row->value.pointer = nullptr;
        break;
    default:
        break;
    }
    row->count = 0;
}

void option_values_free(option_row *rows) {
    for (option_row *r = rows; r && r->name; ++r) option_value_free(r);
}

static bool option_has_sense(const option_row *row, bool on) {
    // A row without a value is neither on nor off, so cfg_option_is_on and cfg_option_is_off can
    // both be false.
    if (!row || row->count == 0) return false;
    bool v;
    switch (row->type) {
    case OPT_BOOL:
        return (row->value.word != 0) == on;
    case OPT_TEXT:
        return cfg_bool_parse(static_cast<const char *>(row->value.pointer), &v, true) && v == on;
    // Only the first text of the list decides; the count test above ensures that it exists.
    case OPT_TEXT_LIST:
        return cfg_bool_parse(static_cast<char **>(row->value.pointer)[0], &v, true) && v == on;
    default:
        return false;
    }
}

bool cfg_option_is_off(const option_row *row) { return option_has_sense(row, false); }
bool cfg_option_is_on(const option_row *row) { return option_has_sense(row, true); }

bool option_read_bytes(const char *text, char sep, unsigned count, uint8_t *out, const char **end) {
    const char *p = text;
    for (unsigned i = 0; i < count; ++i) {
        if (i) {
            if (*p != sep) return false;
            ++p;
        }
        if (*p < '0' || *p > '9') return false;
        unsigned v = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            v = v * 10 + (*p - '0');
            // 254 is the largest value accepted, so 255 is refused, and stopping early keeps v
            // from overflowing.
            if (v > 254) return false;
        }
        out[i] = (uint8_t)v;
    }
    if (end) *end = p;
    return true;
}

bool option_read_address(const char *text, uint8_t out[OPT_ADDRESS_SIZE]) {
    const char *p;
    uint8_t six[6], four[4];
    if (!option_read_bytes(text, ':', 6, six, &p) || *p != '/') return false;
    if (!option_read_bytes(p + 1, ':', 4, four, &p) || *p) return false;
    // The text has the six numbers first, but the four are stored first: "1:2:3:4:5:6/7:8:9:10"
    // becomes 7, 8, 9, 10, 1, 2, 3, 4, 5, 6 and a closing 0.
    memcpy(out, four, 4);
    memcpy(out + 4, six, 6);
    out[10] = 0;
    return true;
}

// Reverses option_read_address: a[4] to a[9] are written before the slash and a[0] to a[3] after
// it, while a[10] is not shown. The text is cut to size.
void option_write_address(const uint8_t a[OPT_ADDRESS_SIZE], char *buffer, size_t size) {
    snprintf(buffer, size, "%u:%u:%u:%u:%u:%u/%u:%u:%u:%u", a[4], a[5], a[6], a[7], a[8], a[9], a[0], a[1], a[2], a[3]);
}
