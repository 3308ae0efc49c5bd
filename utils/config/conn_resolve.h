// Resolving a connection request: the keyword or positional form, gaps filled
// from the SQLCONNECT environment variable and from an ODBC data source, the
// Encryption value checked and normalised; and the typed connection settings
// (booleans and bounded numbers with defaults) kept beside the texts.
// Results are the codes of cfg_params.h; the failing text lands in the set's
// error buffer.
#pragma once
#include "utils/config/cfg_params.h"

class c_encrypt_level;

// One typed slot: index, kind, default and bounds.
struct cfg_typed_row {
    unsigned index;
    bool is_bool;
    int32_t default_value;
    int32_t minimum;
    int32_t maximum;
    bool units;      // k, m, g allowed
    bool zero_kept;  // 0 stays 0 although below the minimum
};
extern const cfg_typed_row *const cfg_conn_typed;
extern const unsigned cfg_conn_typed_count;

// Initialises set (41 slots) and parses either form of a connection text.
int cfg_params_parse_connect(const char *text, cfg_params *set);
// cfg_params_parse_connect, then SQLCONNECT, the data source and the
// Encryption check. set is initialised here and must be freed.
int cfg_params_resolve(const char *text, cfg_params *set);
// Moves values into the empty slots of target; order_out (order_cap entries,
// ends with -1) receives the indexes taken.
void cfg_params_fill_gaps(cfg_params *target, cfg_params *source, int *order_out = nullptr, unsigned order_cap = 0);
// Reads the data source named by target's DataSourceName (or the "ODBC"
// section of its FileDataSourceName) into source_set, initialised here with
// 41 slots. remote: read the 7 remote data-source keywords instead.
int cfg_params_read_data_source(cfg_params *target, cfg_params *source_set, bool *found, bool remote = false);

class cfg_conn_settings {
public:
    cfg_conn_settings() { reset(); }
    ~cfg_conn_settings() { free(); }
    cfg_conn_settings(const cfg_conn_settings &) = delete;
    cfg_conn_settings &operator=(const cfg_conn_settings &) = delete;

    void reset();
    int parse(const char *text, bool resolve);
    // The parameters as a connection text, secrets included (for connecting).
    const char *text();
    // The same text with every secret shown as "********" (free() it).
    char *display_text() const;
    const char *value(unsigned index) const { return cfg_params_value(&params, index); }
    bool is_set(unsigned index) const;
    int32_t bool_value(unsigned index) const;
    int32_t number_value(unsigned index) const;
    bool set_bool(unsigned index, bool value);
    bool set_number(unsigned index, int32_t value);
    bool set_text(unsigned index, const char *text);
    bool reset_to_default(unsigned index);
    bool is_positional() const { return params.positional; }
    void free();

    cfg_params params;
    int32_t bools[CFG_CONNECTION_COUNT];
    int32_t numbers[CFG_CONNECTION_COUNT];

private:
    void drop_text();
    char *text_cache = nullptr;
    bool parsed = false;
};

// Fills level from the Encryption value; "none" and 0 when there is none.
int cfg_params_get_encryption(const cfg_conn_settings &settings, c_encrypt_level *level);
