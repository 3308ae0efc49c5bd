// Comma lists (tcpip(port=2638),shmem) and typed option lists (the
// name=value;... texts inside their brackets). A comma list parse gives
// elements with a name and the raw text between the brackets; an option-list
// parse fills a caller's table of typed rows and reports errors by row.
// Results are codes: 0 success, else the codes listed with each function.
#pragma once
#include <cstddef>
#include <cstdint>

struct a_cs_list_element {
    char *name = nullptr;       // heap copy
    char *arguments = nullptr;  // heap copy, null when the item had no brackets
    a_cs_list_element *next = nullptr;
    ~a_cs_list_element();
};

// Elements in text order. Owns them; never locks (its owner does).
struct a_cs_list_element_list {
    a_cs_list_element *first = nullptr;
    a_cs_list_element *last = nullptr;
    unsigned count = 0;
    a_cs_list_element_list() = default;
    a_cs_list_element_list(const a_cs_list_element_list &) = delete;
    a_cs_list_element_list &operator=(const a_cs_list_element_list &) = delete;
    ~a_cs_list_element_list() { delete_all(); }
    void append(a_cs_list_element *e);
    void delete_all();
};

struct a_cs_list_element_iter {
    explicit a_cs_list_element_iter(const a_cs_list_element_list &list) : cur(list.first) {}
    a_cs_list_element *next() {
        a_cs_list_element *e = cur;
        if (e) cur = e->next;
        return e;
    }
    a_cs_list_element *cur;
};

// 0; 1 out of memory; 4 text after a closing bracket; 6 bracket not closed or
// a closing bracket without opener. delimiters: characters that end a name
// (null: ",{()}").
int cs_list_parse(const char *text, a_cs_list_element_list *list, const char *delimiters = nullptr);
// name or name{arguments}, separated by ','; null for an empty list. free() it.
char *cs_list_to_text(const a_cs_list_element_list *list);

// Typed option rows; a table ends with a row whose name is null.
enum : uint8_t {
    OPT_BOOL = 0,
    OPT_BYTE = 1,
    OPT_U16 = 2,
    OPT_U16_LIST = 3,
    OPT_I32 = 4,
    OPT_ADDRESS_LIST = 5,
    OPT_TEXT = 6,
    OPT_TEXT_LIST = 7,
    OPT_WHOLE_TEXT = 8,
    OPT_SIZE = 9,
};
constexpr size_t OPT_ADDRESS_SIZE = 11;

struct option_row {
    const char *name;
    const char *alias;
    union {
        uintptr_t word;  // truth value, byte, 16- or 32-bit number
        void *pointer;   // text, or array of values (types 3, 5, 6, 7, 8)
    } value;
    uint32_t count;  // values held, 0 = not given
    uint8_t type;
};

// Error codes; value errors carry the row index in the low byte.
enum : int {
    OPT_ERR_REPEATED = 256,
    OPT_ERR_VALUE = 512,
    OPT_ERR_NO_EQUALS = 1024,
    OPT_ERR_UNKNOWN = 2048,
    OPT_ERR_MEMORY = 4096,
};

int option_list_parse(const char *text, option_row *rows);
// The message for an error code with a line feed appended, cut to size.
// catalog: the message catalog to take texts from (null: the configuration
// default, see cfg_msg_format_in).
struct msg_catalog;
void option_list_message(int code, char *buffer, size_t size, msg_catalog *catalog, const option_row *rows);
void option_value_free(option_row *row);
void option_values_free(option_row *rows);
bool cfg_option_is_off(const option_row *row);
bool cfg_option_is_on(const option_row *row);

// Address helpers. Reads count bytes (decimal 0-254) separated by sep.
bool option_read_bytes(const char *text, char sep, unsigned count, uint8_t *out, const char **end);
// a:b:c:d:e:f/g:h:i:j -> the four bytes after '/', the six before it, a zero.
bool option_read_address(const char *text, uint8_t out[OPT_ADDRESS_SIZE]);
// The written form a:b:c:d:e:f/g:h:i:j of a stored address.
void option_write_address(const uint8_t address[OPT_ADDRESS_SIZE], char *buffer, size_t size);
