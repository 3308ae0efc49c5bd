// The command-line switch parser: arguments split into switches and
// positional items (database files); each switch matched by prefix against a
// primary table (whole server) or, after a positional item, a secondary table
// (that item), and its value parsed by the row's type. "@name" arguments are
// replaced by the tokens of a variable or an option file, with nested
// references, cycles refused and tokens bounded to SWITCH_TOKEN_MAX.
// Single-threaded start-up code; faults are reported by parse's result.
#pragma once
#include "utils/containers/c_utils_list.h"

#include <stdint.h>

constexpr int SWITCH_TOKEN_MAX = 255;  // longest token of an option file
constexpr int SWITCH_FILE_DEPTH = 16;  // nested @ references at most

enum : int16_t { SWITCH_BOOL = 0, SWITCH_NUMBER = 1, SWITCH_NUMBER_KM = 2, SWITCH_SIZE = 3, SWITCH_TEXT = 4 };

// A table ends with a row whose name is null.
struct switch_row {
    const char *name;  // switch text without the dash, matched as a prefix
    const char *label;
    int16_t type;  // SWITCH_*; any other value is text
    int16_t spare;
    const char *default_text;  // parsed as the value when the switch is not given
};

struct switch_value {
    uint8_t flag;
    uint32_t number;
    char *text;  // mem_strdup copy or null
    void *spare;
};

class c_utils_name : public c_utils_link {
public:
    c_utils_name(const char *text, int32_t index);
    ~c_utils_name() override;
    char *text;
    int32_t index;
};
typedef c_utils_typed_list<c_utils_name> c_utils_name_list;
typedef c_utils_typed_iter<c_utils_name> c_utils_name_iter;

class c_utils_option : public c_utils_link {
public:
    c_utils_option(int32_t scope, int32_t row, switch_value *value, bool given);
    ~c_utils_option() override;
    int32_t scope;  // -1: primary table; else the positional item it follows
    int32_t row;
    switch_value *value;
    bool given;  // from the command line, not a default
};
typedef c_utils_typed_list<c_utils_option> c_utils_option_list;
typedef c_utils_typed_iter<c_utils_option> c_utils_option_iter;

// Parses text as a value of type into value; false when it does not parse.
bool switch_value_parse(switch_value *value, int16_t type, const char *text);

class SwitchParser {
public:
    SwitchParser() = default;
    ~SwitchParser();
    SwitchParser(const SwitchParser &) = delete;
    SwitchParser &operator=(const SwitchParser &) = delete;

    // 0; -1 when argv holds only the program name; else the position of the
    // first faulty item (for an @ argument that cannot be read: its index in argv).
    int32_t parse(int argc, char **argv, const switch_row *primary, const switch_row *secondary);
    // Appends the tokens of variable or file name to list: 0, or 1 when it
    // cannot be read, a token is too long, or references nest in a cycle or too deep.
    static int read_option_file(const char *name, c_utils_name_list *list);

    int32_t table_rows(int32_t scope) const { return scope == -1 ? primary_rows : secondary_rows; }
    const char *row_name(int32_t row, int32_t scope) const;
    int is_given(int32_t row, int32_t scope) const;
    int value_of(int32_t row, int32_t scope, switch_value **value);
    int32_t get_positional_count() const { return positional_count; }
    const char *positional_name(int32_t index) const;

    c_utils_name_list items;
    int32_t positional_count = 0;
    int32_t secondary_rows = 0;
    int32_t primary_rows = 0;
    c_utils_option_list options;
    c_utils_option_list spare_options;
    const switch_row *primary_table = nullptr;
    const switch_row *secondary_table = nullptr;
    c_utils_name_list positionals;

private:
    void clear();
};
